// NAND command lists over the QPIC BAM: each page, block and identify
// operation is built as command elements for the controller and data
// descriptors, queued on the command, read and write pipes and polled to
// completion; the processor never touches the controller's registers.
#include "nand_hal.h"

#include <string.h>

#include <initializer_list>

#include "err.h"
#include "memheap.h"

namespace {

// Builds each NAND operation as lists in memory and lets the BAM run them. A page, block or
// identify function first calls configure to turn the settings into register values, then lays
// command elements into the work area with head, address and the per-codeword steps. It submits
// the lists, waits for them, and decodes the status words the controller wrote back into that same
// area. The area is reused from its start by every operation, so one must finish before the next
// begins. The order of calls is nand_hal_create, then prepare through the ops table, then the
// operations.
constexpr uint32_t kBamPa = 0x07984000u;
constexpr uint32_t kPipeWrite = 0, kPipeRead = 1, kPipeCmd = 2;
// The command ring holds one page operation of eight codewords; the data
// rings one page's main and spare descriptors (the controller's own 96-byte
// rings hold only four codewords' worth, too few for 4096-byte pages).
constexpr uint32_t kCmdFifo = 176, kDataFifo = 176;
constexpr uint32_t kPipeOptions = 0x01000039u;
constexpr uint32_t kMaxPolls = 100000;

// Controller registers, as the command elements name them.
constexpr uint32_t kCmd = 0x30000, kAddr0 = 0x30004, kAddr1 = 0x30008, kExec = 0x30010, kStatus = 0x30014,
                   kCfg0 = 0x30020, kCfg1 = 0x30024, kEcc = 0x30028, kId = 0x30040, kReadStatus = 0x30044,
                   kEcwCfg = 0x300E8, kEcwStatus = 0x300EC, kReadLoc0 = 0x30F20, kReadLoc1 = 0x30F40;

// Descriptor flags as the controller's lists carry them.
constexpr uint16_t kDfInt = 0x8000, kDfEot = 0x4000, kDfNwd = 0x1000, kDfCmd = 0x0800, kDfLock = 0x0400,
                   kDfUnlock = 0x0200;

// Two groups of six, one per page size; layout() picks the entry within a group from the bus width
// and ECC mode.
constexpr nand_hal_layout kLayouts[12] = {
    {4, 0}, {4, 4}, {4, 4}, {4, 4}, {4, 4}, {4, 4},   // 2048-byte pages
    {8, 0}, {8, 4}, {8, 4}, {8, 4}, {8, 4}, {8, 4},   // 4096-byte pages
};

struct strength_row {
  uint32_t bits, cw_bytes, sel, parity8, parity16, m3_spare, m2_spare8, m2_spare16, m1_spare8, m1_spare16;
};
// Rows rise by correction strength, which strength() relies on. On an 8-bit bus, user bytes,
// parity and spare fill all but one byte of the codeword: 516 + 7 + 4 = 527 of 528 in
// main-and-spare mode, or 512 + 7 + 8 = 527 in main mode.
constexpr strength_row kStrength[] = {
    {4, 528, 0, 7, 8, 4, 8, 6, 9, 8},
    {8, 532, 1, 13, 14, 2, 6, 4, 7, 6},
    {16, 544, 3, 26, 26, 1, 5, 4, 6, 6},
};

// Rounds the request up to the next row, so 5 bits gets the 8-bit row. Anything above 16 falls
// back to the 16-bit row.
const strength_row &strength(uint32_t bits) {
  for (const strength_row &r : kStrength)
    if (bits <= r.bits) return r;
  return kStrength[2];
}

// One operation's three descriptor lists.
struct desc_list {
  uint32_t pa[40];
  uint16_t size[40];
  uint16_t flags[40];
  uint32_t n;
  void add(uint32_t a, uint32_t s, uint16_t f) {
    // An eight-codeword page read needs 19 command descriptors (lock group, address, read
    // location, two per codeword) and at most 16 for data, so reaching 40 means a list was built
    // wrongly.
    if (n >= 40) ERR_FATAL(n, s, f);
    pa[n] = a;
    size[n] = (uint16_t)s;
    flags[n] = f;
    n++;
  }
};

// The pointer value itself goes to the BAM as a physical address, so the work area, the rings and
// the caller's data buffers must lie in memory mapped one to one.
uint32_t pa_of(const void *p) { return (uint32_t)(uintptr_t)p; }

// The work area: status words first, then the command elements.
struct work {
  uint32_t *status;     // n + 1 status words
  uint32_t *ecw_status; // n erased-codeword status words
  uint32_t *id;         // one word
  uint8_t *ce;          // command elements
  uint32_t ce_used;
};

// Offsets depend on cw_per_page and must match what prepare reserved; after page_size changes,
// prepare has to run again. With four codewords the status words start at word 0, the erased words
// at 5 and the id at 9. The command elements start at byte 96, which is 72 rounded up to 32. A
// fresh work has ce_used at 0, so new elements overwrite those of the last operation.
work area_of(nand_hal_instance *h) {
  work w{};
  uint32_t n = h->cfg.cw_per_page ? h->cfg.cw_per_page : 1;
  uint32_t *words = reinterpret_cast<uint32_t *>(h->area);
  w.status = words;
  w.ecw_status = words + n + 1;
  w.id = words + 2 * n + 1;
  w.ce = h->area + ((4 * (2 * n + 2 + 8) + 31) & ~31u);
  return w;
}

// Elements are 16 bytes and contiguous. Callers keep the address of a group's first element and
// cover the whole group with one descriptor, so no other element may be added in between.
uint8_t *ce_add(work &w, uint32_t reg, uint32_t cmd, uint32_t value) {
  uint8_t *at = w.ce + 16 * w.ce_used;
  // A read element carries the address that receives the register in its
  // data word.
  bam_fill_ce(w.ce, w.ce_used, reg, cmd, value, 0xFFFFFFFFu, 0);
  w.ce_used++;
  return at;
}
uint8_t *ce_write(work &w, uint32_t reg, uint32_t v) { return ce_add(w, reg, 0, v); }
uint8_t *ce_read(work &w, uint32_t reg, const uint32_t *dst) { return ce_add(w, reg, 1, pa_of(dst)); }

// The event value tells the failures apart: 0xFF for a failed poll, 0xFE for a refused descriptor,
// 0 for polls that ran out, otherwise the BAM's own event.
void collect_debug_and_die(nand_hal_instance *h, uint32_t pipe, uint32_t event) {
  bam_info_type info{};
  bam_get_info(h->bam, &info);
  ERR_FATAL_FILE("flash_bam_wrapper", pipe, event, info.num_pipes);
}

// Events of earlier descriptors carry user_data 0 and are passed over, each using up one poll. The
// wait ends at the descriptor that queue() tagged with 1, the last of its list.
void wait_pipe(nand_hal_instance *h, bam_pipe_handle p, uint32_t which) {
  for (uint32_t i = 0; i < kMaxPolls; i++) {
    bam_result_type r{};
    if (bam_pipe_poll(p, &r) != BAM_SUCCESS) collect_debug_and_die(h, which, 0xFF);
    if (r.event == BAM_EVENT_OUT_OF_DESC || r.event == BAM_EVENT_ERROR) collect_debug_and_die(h, which, r.event);
    if ((r.event == BAM_EVENT_EOT || r.event == BAM_EVENT_DESC_DONE) && r.user_data == 1) return;
  }
  h->error_flags |= 8;
  collect_debug_and_die(h, which, 0);
}

// The lists hold flags at their hardware bit positions while the transfer call takes them four
// bits lower, so kDfCmd goes from 0x0800 to 0x0080.
void queue(nand_hal_instance *h, bam_pipe_handle p, const desc_list &l, uint32_t which) {
  for (uint32_t i = 0; i < l.n; i++)
    if (bam_pipe_transfer(p, l.pa[i], l.size[i], (uint16_t)(l.flags[i] >> 4), i + 1 == l.n ? 1 : 0) != BAM_SUCCESS)
      collect_debug_and_die(h, which, 0xFE);
}

// Command list first, then the read and the write data, then each waited
// out in the same order.
void submit(nand_hal_instance *h, const desc_list &cmd, const desc_list &rd, const desc_list &wr) {
  queue(h, h->cmd_pipe, cmd, kPipeCmd);
  if (rd.n) queue(h, h->read_pipe, rd, kPipeRead);
  if (wr.n) queue(h, h->write_pipe, wr, kPipeWrite);
  wait_pipe(h, h->cmd_pipe, kPipeCmd);
  if (rd.n) wait_pipe(h, h->read_pipe, kPipeRead);
  if (wr.n) wait_pipe(h, h->write_pipe, kPipeWrite);
}

// Derives the cached register values afresh from cfg. Every operation calls it first, so a changed
// setting takes effect with the next operation and nothing cached has to be invalidated.
void configure(nand_hal_instance *h) {
  const nand_hal_cfg &c = h->cfg;
  bool serial = c.kind == NAND_HAL_KIND_SERIAL;
  h->cfg0 = serial ? 0x00540010u : 0x80540000u;
  h->cfg1 = serial ? 0x00280000u : 0x0004001Cu;
  h->ecc_cfg = serial ? 0x42000700u : 0x42000D10u;
  h->ecw_cfg = 3;
  h->cmd_valid = serial ? 13u : 0xEC00001Du;
  // c refers to the same cfg, and both area_of and the codeword loops depend on this count: 2048
  // bytes give 4, 4096 give 8.
  h->cfg.cw_per_page = c.page_size >> 9;
  uint32_t n = h->cfg.cw_per_page;
  bool x16 = c.width == 16;
  if (x16) h->cfg1 |= 0x2;
  h->cfg1 |= 1u << 27;
  const strength_row &s = strength(c.ecc_strength);
  h->cw_size = s.cw_bytes;
  h->parity_bytes = x16 ? s.parity16 : s.parity8;
  // The base constants already hold values in these fields, so each is cleared before it is set.
  // The parallel base 0x42000D10 becomes 0x42000700 for 4-bit ECC with 7 parity bytes.
  h->ecc_cfg = (h->ecc_cfg & ~0x30u) | s.sel << 4;
  h->ecc_cfg = (h->ecc_cfg & ~(0x1Fu << 8)) | (h->parity_bytes & 0x1F) << 8;
  uint32_t ud, spare;
  switch (c.ecc_mode) {
  case NAND_HAL_ECC_MAIN_SPARE:
    ud = 516;
    spare = s.m3_spare;
    h->spare_per_cw = 4;
    break;
  case NAND_HAL_ECC_MAIN:
    ud = 512;
    spare = x16 ? s.m2_spare16 : s.m2_spare8;
    h->spare_per_cw = 0;
    break;
  default:
    // Raw mode, and any mode value not listed above, spreads main and spare evenly over the
    // codewords: (2048 + 64) / 4 = 528 bytes. The inner test avoids dividing by zero when the page
    // is smaller than 512 bytes.
    ud = (c.page_size + c.spare_size) / (n ? n : 1);
    spare = x16 ? s.m1_spare16 : s.m1_spare8;
    h->spare_per_cw = 0;
    h->ecc_cfg |= 1;
    h->cfg1 |= 1u << 16;
    break;
  }
  // The ECC field stops at 516 bytes, while cfg0 below takes the full count, 528 in raw mode.
  h->ecc_cfg = (h->ecc_cfg & ~(0x3FFu << 16)) | (ud > 516 ? 516 : ud) << 16;
  h->cfg0 = (h->cfg0 & ~(0x3FFu << 9)) | (ud & 0x3FF) << 9;
  h->cfg0 = (h->cfg0 & ~(0xFu << 23)) | (spare & 0xF) << 23;
  // Where column page_size, the bad-block marker, falls inside the last codeword, counted from
  // one: 2048 - 3 * 528 + 1 = 465. It needs cw_size, so it must come after the strength row is
  // applied.
  h->cfg1 = (h->cfg1 & ~(0x3FFu << 6)) | ((c.page_size - (n - 1) * h->cw_size + 1) & 0x3FF) << 6;
  h->cfg0 = (h->cfg0 & ~(0x7u << 27)) | ((c.col_cycles + c.row_cycles) & 7) << 27;
}

// Returns null for page sizes other than 2048 and 4096. A 4096-byte page on an 8-bit bus in mode 3
// gives index 6 + 1, the entry {8, 4}.
const nand_hal_layout *layout(uint32_t page_size, uint32_t width, uint32_t ecc_mode) {
  uint32_t base;
  if (page_size == 2048) base = 0;
  else if (page_size == 4096) base = 6;
  else return nullptr;
  uint32_t idx;
  if (width == 16) idx = ecc_mode == 3 ? 5 : 4;
  else idx = ecc_mode == 3 ? 1 : 0;
  return &kLayouts[base + idx];
}

// Zero pages counts as one, which also keeps the unsigned pages - 2 from wrapping. Three 2048-byte
// pages give 3716 + 724 = 4440; any size other than 4096 uses this second formula.
uint32_t transfer_size(uint32_t page_size, uint32_t pages) {
  if (page_size == 4096) return pages <= 1 ? 3048 : 6144 + 1380 * (pages - 2);
  return pages <= 1 ? 2048 : 3716 + 724 * (pages - 2);
}

// Sizes the area for the current page_size and records it in the instance only if it fits; on
// NAND_HAL_NO_SPACE the instance is unchanged. For 2048-byte pages that is 96 status bytes plus 57
// elements of 16, 1008, rounded up to 1024. The leading part must be computed exactly as in
// area_of.
uint32_t prepare(nand_hal_instance *h, uint8_t *area, uint32_t area_pa, uint32_t size) {
  uint32_t n = h->cfg.page_size >> 9;
  if (!n) n = 4;
  uint32_t status_bytes = (4 * (2 * n + 2 + 8) + 31) & ~31u;
  uint32_t ce_count = 6 + 2 + 2 * n + 2 + 2 + 16 + 1 + 2 + 2 + 4 * n;
  uint32_t need = status_bytes + 16 * ce_count;
  need = (need + 31) & ~31u;
  if (need > size) return NAND_HAL_NO_SPACE;
  h->area = area;
  h->area_pa = area_pa;
  h->area_size = need;
  // These eight words lie just behind the status, erased and id words and are still inside the
  // part that area_of skips before the elements.
  uint32_t *fill = reinterpret_cast<uint32_t *>(area) + 2 * n + 2;
  for (int i = 0; i < 8; i++) fill[i] = 0xFFFFFFFFu;
  return 0;
}

// The head of every list: the configuration group (lock) and the clearing
// of the status registers.
void head(nand_hal_instance *h, work &w, desc_list &cmd, uint32_t cfg0) {
  uint8_t *first = ce_write(w, kCfg0, cfg0);
  ce_write(w, kCfg1, h->cfg1);
  ce_write(w, kEcc, h->ecc_cfg | 0x2);
  ce_write(w, kEcc, h->ecc_cfg);
  ce_write(w, kEcwCfg, 3);
  ce_write(w, kEcwCfg, h->ecw_cfg & ~1u);
  ce_write(w, kStatus, 0);
  ce_write(w, kReadStatus, 0);
  cmd.add(pa_of(first), 8 * 16, kDfCmd | kDfLock);
}

void address(nand_hal_instance *h, work &w, desc_list &cmd, uint32_t row, uint32_t column) {
  // The column fills the low cycles and the row follows. With two column cycles, row 0x12345 at
  // column 0 gives 0x23450000 in the first register and 1 in the second, hence the 64-bit value.
  uint64_t a = (uint64_t)column | (uint64_t)row << (8 * h->cfg.col_cycles);
  uint8_t *first = ce_write(w, kAddr0, (uint32_t)a);
  ce_write(w, kAddr1, (uint32_t)(a >> 32));
  cmd.add(pa_of(first), 32, kDfCmd);
}

uint32_t op_code(nand_hal_instance *h, uint32_t code) {
  return h->cfg.kind == NAND_HAL_KIND_SERIAL ? (code | 0x78000000u) : code;
}

uint32_t cfg0_for(nand_hal_instance *h, uint32_t codewords) {
  // The field holds the count minus one in three bits, so codewords must be 1 to 8; eight is
  // stored as 7.
  return (h->cfg0 & ~(0x7u << 6)) | ((codewords - 1) & 7) << 6;
}

// Per codeword: command and execute (the engine waits for it), then the
// status words.
void codeword_steps(nand_hal_instance *h, work &w, desc_list &cmd, uint32_t code, uint32_t n) {
  for (uint32_t k = 0; k < n; k++) {
    uint8_t *c = ce_write(w, kCmd, code);
    ce_write(w, kExec, 1);
    cmd.add(pa_of(c), 32, kDfCmd | kDfNwd);
    uint8_t *s = ce_read(w, kStatus, &area_of(h).status[k]);
    ce_read(w, kEcwStatus, &area_of(h).ecw_status[k]);
    bool last = k + 1 == n;
    cmd.add(pa_of(s), 32, last ? (kDfCmd | kDfInt | kDfUnlock) : kDfCmd);
  }
}

void read_location(nand_hal_instance *h, work &w, desc_list &cmd, uint32_t bytes, uint32_t offset) {
  // Bit 31 marks the last location, with the length from bit 16 and the offset below: 516 bytes at
  // offset 0 is 0x82040000.
  uint32_t v = 0x80000000u | bytes << 16 | offset;
  uint8_t *first = ce_write(w, kReadLoc0, v);
  uint32_t len = 16;
  if (h->version >= 0x20000000u) {
    ce_write(w, kReadLoc1, v);
    len = 32;
  }
  cmd.add(pa_of(first), len, kDfCmd);
}

// Bits 12 to 15 must hold the codeword's own number, bit 5 must be set, and bit 8 and the low five
// bits must be clear. For codeword 3 the masked value is 0x3020.
bool good(uint32_t st, uint32_t k) { return (st & 0xF13F) == (0x20u | k << 12); }

// A codeword that fails the check is forgiven if the controller flagged it as erased. The page
// counts as erased only when all n codewords were; a mix of good and erased ones is NAND_HAL_OK.
// The walk runs from the last codeword down, so with several failures the highest one decides the
// result.
uint32_t decode_read(nand_hal_instance *h, uint32_t n) {
  work w = area_of(h);
  uint32_t erased = 0;
  for (uint32_t i = n; i-- > 0;) {
    uint32_t st = w.status[i];
    if (good(st, i)) continue;
    if (st & 0x100) return NAND_HAL_OP_ERR;
    if (((st >> 12) & 0xF) != i) return NAND_HAL_CW_ORDER;
    if (w.ecw_status[i] & 0x40) {
      erased++;
      continue;
    }
    return NAND_HAL_UNCORRECTABLE;
  }
  return erased == n ? NAND_HAL_ERASED : NAND_HAL_OK;
}

// Bit 5 is forced on for all but a parallel chip's last codeword, so its absence there is no
// failure. The chip's verdict on the whole page is taken from the last codeword: on serial parts
// either of bits 18 and 19 means failure, on parallel ones a clear bit 23 does.
uint32_t decode_program(nand_hal_instance *h, uint32_t n) {
  work w = area_of(h);
  bool serial = h->cfg.kind == NAND_HAL_KIND_SERIAL;
  for (uint32_t i = 0; i < n; i++) {
    uint32_t st = w.status[i];
    bool last = i + 1 == n;
    if (!last || serial) st |= 0x20;
    if (good(st, i)) {
      if (last && (serial ? (w.status[i] & 0xC0000u) != 0 : !(w.status[i] & (1u << 23))))
        return NAND_HAL_PROG_ERASE_FAIL;
      continue;
    }
    if (st & 0x100) return NAND_HAL_OP_ERR;
    return ((st >> 12) & 0xF) == i ? NAND_HAL_FAIL : NAND_HAL_CW_ORDER;
  }
  return NAND_HAL_OK;
}

uint32_t read_page(nand_hal_instance *h, uint32_t row, const nand_hal_buffers *b, uint32_t spare_bytes) {
  h->error_flags = 0;
  configure(h);
  work w = area_of(h);
  uint32_t n = h->cfg.cw_per_page;
  bool raw = h->cfg.ecc_mode == NAND_HAL_ECC_RAW;
  uint32_t main_cw = raw ? (h->cfg.page_size + h->cfg.spare_size) / n : 512;
  // spare_bytes acts as a yes or no. Any nonzero value in main-and-spare mode delivers four bytes
  // per codeword, so the spare buffer needs 16 bytes for a 2048-byte page even if fewer were asked
  // for.
  uint32_t spare_cw = (!raw && spare_bytes) ? h->spare_per_cw : 0;
  desc_list cmd{}, rd{}, wr{};
  head(h, w, cmd, cfg0_for(h, n));
  address(h, w, cmd, row, 0);
  read_location(h, w, cmd, main_cw + spare_cw, 0);
  for (uint32_t k = 0; k < n; k++) {
    rd.add(pa_of(b->main) + main_cw * k, main_cw, 0);
    if (spare_cw) rd.add(pa_of(b->spare) + spare_cw * k, spare_cw, 0);
  }
  // The interrupt goes on the final data descriptor, the one wait_pipe looks for.
  rd.flags[rd.n - 1] |= kDfInt;
  uint32_t code = h->cfg.ecc_mode == NAND_HAL_ECC_MAIN_SPARE ? 51 : (h->cfg.kind == NAND_HAL_KIND_SERIAL ? 50 : 52);
  codeword_steps(h, w, cmd, op_code(h, code), n);
  submit(h, cmd, rd, wr);
  return decode_read(h, n);
}

uint32_t read_raw(nand_hal_instance *h, uint32_t row, uint32_t column, uint32_t len, uint8_t *out) {
  h->error_flags = 0;
  uint32_t mode = h->cfg.ecc_mode;
  // Raw mode is set just long enough for configure to derive raw register values. The caller's
  // mode is back before anything can fail, and the next operation's configure replaces the raw
  // values.
  h->cfg.ecc_mode = NAND_HAL_ECC_RAW;
  configure(h);
  h->cfg.ecc_mode = mode;
  work w = area_of(h);
  desc_list cmd{}, rd{}, wr{};
  // The read runs as a single codeword from the given column, so there is one status word to
  // judge, and erased bytes come back as plain data instead of NAND_HAL_ERASED.
  head(h, w, cmd, cfg0_for(h, 1));
  address(h, w, cmd, row, column);
  read_location(h, w, cmd, len, 0);
  rd.add(pa_of(out), len, kDfInt);
  codeword_steps(h, w, cmd, op_code(h, 50), 1);
  submit(h, cmd, rd, wr);
  uint32_t st = w.status[0];
  if (good(st, 0)) return NAND_HAL_OK;
  return (st & 0x100) ? NAND_HAL_OP_ERR : NAND_HAL_FAIL;
}

uint32_t program_page(nand_hal_instance *h, uint32_t row, const nand_hal_buffers *b) {
  h->error_flags = 0;
  configure(h);
  work w = area_of(h);
  uint32_t n = h->cfg.cw_per_page;
  bool raw = h->cfg.ecc_mode == NAND_HAL_ECC_RAW;
  uint32_t main_cw = raw ? (h->cfg.page_size + h->cfg.spare_size) / n : 512;
  uint32_t spare_cw = raw ? 0 : h->spare_per_cw;
  desc_list cmd{}, rd{}, wr{};
  head(h, w, cmd, cfg0_for(h, n));
  address(h, w, cmd, row, 0);
  for (uint32_t k = 0; k < n; k++) {
    // Each codeword's data ends with an end-of-transfer flag, placed on the spare piece when there
    // is one and on the main piece otherwise.
    wr.add(pa_of(b->main) + main_cw * k, main_cw, spare_cw ? 0 : kDfEot);
    if (spare_cw) wr.add(pa_of(b->spare) + spare_cw * k, spare_cw, kDfEot);
  }
  wr.flags[wr.n - 1] |= kDfInt;
  uint32_t code = (h->cfg.kind == NAND_HAL_KIND_SERIAL || h->cfg.ecc_mode == NAND_HAL_ECC_MAIN_SPARE) ? 54 : 57;
  codeword_steps(h, w, cmd, op_code(h, code), n);
  submit(h, cmd, rd, wr);
  return decode_program(h, n);
}

// row is a page row, as in the page operations, not a block number; the caller converts.
uint32_t erase_block(nand_hal_instance *h, uint32_t row) {
  h->error_flags = 0;
  configure(h);
  work w = area_of(h);
  desc_list cmd{}, rd{}, wr{};
  head(h, w, cmd, cfg0_for(h, 1));
  address(h, w, cmd, row, 0);
  codeword_steps(h, w, cmd, op_code(h, 58), 1);
  submit(h, cmd, rd, wr);
  uint32_t st = w.status[0];
  if ((st & 0xF13F) != 0x20) return (st & 0x100) ? NAND_HAL_OP_ERR : NAND_HAL_FAIL;
  if (h->cfg.kind == NAND_HAL_KIND_SERIAL && (st & 0xC0000u)) return NAND_HAL_PROG_ERASE_FAIL;
  return NAND_HAL_OK;
}

// Writes four bytes to id_out even when it returns NAND_HAL_FAIL, so the result must be checked
// before the id is used. The work area must have been prepared first, as for any other operation.
uint32_t identify(nand_hal_instance *h, uint32_t address_byte, uint8_t *id_out, bool reset) {
  h->error_flags = 0;
  configure(h);
  work w = area_of(h);
  desc_list cmd{}, rd{}, wr{};
  head(h, w, cmd, cfg0_for(h, 1));
  uint8_t *a = ce_write(w, kAddr0, address_byte);
  ce_write(w, kAddr1, 0);
  cmd.add(pa_of(a), 32, kDfCmd);
  if (reset) {
    uint8_t *r = ce_write(w, kCmd, op_code(h, 13));
    ce_write(w, kExec, 1);
    // The reset shares the locked list with the id command, and this flag makes the engine wait
    // for it to finish before the id is requested.
    cmd.add(pa_of(r), 32, kDfCmd | kDfNwd);
  }
  uint8_t *c = ce_write(w, kCmd, op_code(h, 11));
  ce_write(w, kExec, 1);
  cmd.add(pa_of(c), 32, kDfCmd | kDfNwd);
  uint8_t *s = ce_read(w, kId, w.id);
  ce_read(w, kStatus, &w.status[0]);
  cmd.add(pa_of(s), 32, kDfCmd | kDfInt | kDfUnlock);
  submit(h, cmd, rd, wr);
  memcpy(id_out, w.id, 4);
  return good(w.status[0], 0) ? NAND_HAL_OK : NAND_HAL_FAIL;
}

uint32_t reset_identify(nand_hal_instance *h, uint8_t *id_out) { return identify(h, 0, id_out, true); }
uint32_t identify_at(nand_hal_instance *h, uint32_t address_byte, uint8_t *id_out) {
  return identify(h, address_byte, id_out, false);
}

// Parameter page copy `copy` (256 bytes) into out.
uint32_t read_param_page(nand_hal_instance *h, uint32_t copy, uint8_t *out) {
  h->error_flags = 0;
  configure(h);
  work w = area_of(h);
  desc_list cmd{}, rd{}, wr{};
  head(h, w, cmd, cfg0_for(h, 1));
  // Copies sit 256 bytes apart, so copy 2 starts at column 512.
  address(h, w, cmd, 0, 256 * copy);
  uint8_t *l = ce_write(w, kReadLoc0, 0x81000000u);  // 256 bytes, last
  cmd.add(pa_of(l), 16, kDfCmd);
  rd.add(pa_of(out), 256, kDfInt);
  codeword_steps(h, w, cmd, op_code(h, 53), 1);
  submit(h, cmd, rd, wr);
  return good(w.status[0], 0) ? NAND_HAL_OK : NAND_HAL_OP_ERR;
}

// The operations have internal linkage, so other files reach them through this table. Null slots
// must not be called.
constexpr nand_hal_ops kOps = {
    .run_sequence = nullptr,
    .reserved1 = nullptr,
    .configure = configure,
    .reserved3 = nullptr,
    .begin_sequence = nullptr,
    .end_sequence = nullptr,
    .layout = layout,
    .transfer_size = transfer_size,
    .reserved8 = nullptr,
    .prepare = prepare,
    .reserved10 = nullptr,
    .reset_identify = reset_identify,
    .identify_at = identify_at,
    .read_param_page = read_param_page,
    .read_page = read_page,
    .read_raw = read_raw,
    .program_page = program_page,
    .erase_block = erase_block,
    .sequence_status = nullptr,
};

// Returns null if the pipe cannot be set up, which nand_hal_create checks for all three pipes
// together. ring must be 8-byte aligned and stay allocated until the pipe is closed.
bam_pipe_handle open_pipe(bam_handle bam, uint32_t num, uint8_t dir, uint8_t *ring, uint32_t size) {
  bam_pipe_config_type c{};
  c.options = kPipeOptions;
  c.dir = dir;
  c.mode = BAM_MODE_SYSTEM;
  c.desc_base_va = pa_of(ring);
  c.desc_base_pa = pa_of(ring);
  c.desc_size = size;
  bam_pipe_handle p = bam_pipe_init(bam, num, &c, nullptr);
  if (p) bam_pipe_setirqmode(p, 0, kPipeOptions);
  return p;
}

nand_hal_instance g_instance;
bool g_instance_used;

}  // namespace

nand_hal_instance *nand_hal_create(uint32_t kind, uint32_t clock) {
  (void)clock;  // the controller's clock is the boot chain's; nothing here sets it
  // There is one static instance, so a second create returns null until the first is destroyed.
  // The flag is set only after everything has succeeded, which lets a failed create be tried
  // again.
  if (g_instance_used) return nullptr;
  nand_hal_instance *h = &g_instance;
  *h = nand_hal_instance{};
  h->ops = &kOps;
  h->cfg.kind = kind;
  h->cfg.width = 8;
  h->cfg.ecc_mode = NAND_HAL_ECC_MAIN_SPARE;
  h->cfg.ecc_strength = 4;
  h->cfg.col_cycles = 2;
  h->cfg.row_cycles = 3;
  h->cfg.page_size = 2048;
  h->cfg.spare_size = 64;
  h->cfg.cw_per_page = 4;
  h->cw_size = 528;
  h->version = 0x10000000u;  // the QPIC revision of this chip: one read location
  bam_config_type bc{};
  bc.bam_pa = kBamPa;
  h->bam = bam_init(&bc, nullptr);
  if (!h->bam) return nullptr;
  h->fifos = static_cast<uint8_t *>(sys_malloc(kCmdFifo + 2 * kDataFifo + 8));
  if (!h->fifos) {
    bam_deinit(h->bam, 0);
    return nullptr;
  }
  // The 8 extra bytes allocated above leave room to round up, for example from 0x1004 to 0x1008.
  // h->fifos keeps the unrounded pointer because that is the one to free.
  uint8_t *ring = reinterpret_cast<uint8_t *>((pa_of(h->fifos) + 7) & ~7u);
  memset(ring, 0, kCmdFifo + 2 * kDataFifo);
  h->cmd_pipe = open_pipe(h->bam, kPipeCmd, BAM_DIR_CONSUMER, ring, kCmdFifo);
  h->read_pipe = open_pipe(h->bam, kPipeRead, BAM_DIR_PRODUCER, ring + kCmdFifo, kDataFifo);
  h->write_pipe = open_pipe(h->bam, kPipeWrite, BAM_DIR_CONSUMER, ring + kCmdFifo + kDataFifo, kDataFifo);
  if (!h->cmd_pipe || !h->read_pipe || !h->write_pipe) {
    // destroy skips pipes that are null, so it also cleans up when only some of them opened.
    nand_hal_destroy(h);
    g_instance_used = false;
    return nullptr;
  }
  g_instance_used = true;
  return h;
}

// The pipes are stopped before the BAM is released, and the rings are freed last, because the
// hardware reads descriptors from them while a pipe is active. The pointer refers to static
// storage that is cleared here and must not be used for operations afterwards.
void nand_hal_destroy(nand_hal_instance *h) {
  if (!h) return;
  for (bam_pipe_handle p : {h->cmd_pipe, h->read_pipe, h->write_pipe})
    if (p) {
      bam_pipe_disable(p);
      bam_pipe_deinit(p);
    }
  if (h->bam) bam_deinit(h->bam, 0);
  sys_free(h->fifos);
  *h = nand_hal_instance{};
  g_instance_used = false;
}

void nand_hal_reset_state(void) {
  // Handles and the ring pointer are dropped, not released; a live instance is given back with
  // nand_hal_destroy.
  g_instance = nand_hal_instance{};
  g_instance_used = false;
}

uint32_t nand_hal_parity_offset(const nand_hal_instance *h, uint32_t k) {
  // parity_bytes is zero until configure has run, so an operation or configure must come first.
  // With 2048-byte pages and 7 parity bytes, codeword 1 is at 2048 + 16 + 16 + 7 = 2087.
  return h->cfg.page_size + 16 + 4 * h->cfg.cw_per_page + h->parity_bytes * k;
}
