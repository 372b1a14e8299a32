// The NAND controller of the QPIC block and the NAND chip behind it. The
// controller runs an operation at the execute write, one codeword each, so
// a driver that reads the status next finds it done; the chip's pages live
// in <state>/nand.img, mapped shared, so the file always holds what the chip
// holds, a power cut included.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "board_internal.h"
#include "board_nand.h"
#include "board_nand_internal.h"
#include "board_tcsr.h"

namespace {

struct chip_desc {
  const char *name;
  board_nand_geometry geo;
  bool serial;
};

constexpr chip_desc kChips[] = {
    {"W25N512GW", {512, 64, 2048, 64, 4, {0xEF, 0xBA, 0x20, 0x00}}, true},
    {"TC58NYG2S0HBAI4", {2048, 64, 4096, 256, 8, {0x98, 0xAC, 0x90, 0x26}}, false},
};

struct nand_state {
  const chip_desc *chip;
  uint8_t *image;
  size_t image_size;
  bool mapped;  // image is the file's shared mapping
  std::string path;
  bool opened;
  bool powered;
  uint32_t cut_after;  // 0: disarmed
  uint32_t tear_at;    // the next ECC program keeps this many data bytes (0: whole)
  uint32_t programs, erases;
  std::map<uint32_t, uint32_t> flips;
  std::vector<uint32_t> fail_program, fail_erase;
  // Controller registers.
  uint32_t cmd, addr0, addr1, cs, cfg0, cfg1, ecc, erased_cfg, read_loc[2];
  uint32_t status, erased_status, read_status, id;
  uint32_t cw_next;    // next codeword of the page operation in progress
  uint32_t raw_cursor; // raw reads stream on from here
  std::vector<uint8_t> wbuf;  // program data delivered, not yet taken
  std::vector<uint8_t> page_build;
};

nand_state g_nand;
board_nand_chip g_next_chip = BOARD_NAND_W25N512GW;
std::vector<board_nand_partition> g_parts;
// 0 the default table, 1 a test's, -1 none. None until asked: the shared-
// memory tests take item 9 for a free item.
int g_parts_mode = -2;
std::string g_dir_override;
bool g_dir_overridden;

const board_nand_geometry &geo() { return g_nand.chip->geo; }
uint32_t total_page() { return geo().page_size + geo().spare_size; }
uint32_t codewords() { return geo().page_size / 512; }
uint32_t parity_bytes() { return geo().ecc_bits > 4 ? 13 : 7; }
uint32_t parity_off(uint32_t k) {
  return geo().page_size + BOARD_NAND_USER_SPARE_OFFSET + BOARD_NAND_USER_SPARE_PER_CW * codewords() + parity_bytes() * k;
}
uint32_t spare_off(uint32_t k) { return geo().page_size + BOARD_NAND_USER_SPARE_OFFSET + BOARD_NAND_USER_SPARE_PER_CW * k; }
uint32_t pages() { return geo().blocks * geo().pages_per_block; }
uint8_t *page_at(uint32_t page) { return g_nand.image + (size_t)page * total_page(); }

void blank(uint8_t *p, size_t n) { memset(p, 0xFF, n); }

constexpr char kImageName[] = "nand.img";
constexpr char kNewImageName[] = "nand.img.new";

// A new chip's file is made blank under another name and only then renamed
// into place: a process killed while blanking it (tens of megabytes) leaves
// no file of the chip's size whose unwritten zeros would read as bad-block
// markers and programmed pages at the next boot. What an earlier attempt
// left under that name goes first, never written through. Null with errno.
uint8_t *make_blank_image(int dir) {
  if (unlinkat(dir, kNewImageName, 0) != 0 && errno != ENOENT) return nullptr;
  int fd = board_state_file_open(dir, kNewImageName, O_RDWR | O_CREAT | O_EXCL, 0644);
  if (fd < 0) return nullptr;
  uint8_t *image = nullptr;
  int err = 0;
  if (ftruncate(fd, (off_t)g_nand.image_size) != 0) {
    err = errno;
  } else {
    void *m = mmap(nullptr, g_nand.image_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED) {
      err = errno;
    } else {
      image = static_cast<uint8_t *>(m);
      blank(image, g_nand.image_size);
      if (renameat(dir, kNewImageName, dir, kImageName) != 0) {
        err = errno;
        munmap(m, g_nand.image_size);
        image = nullptr;
      }
    }
  }
  close(fd);
  if (!image) {
    unlinkat(dir, kNewImageName, 0);
    errno = err;
  }
  return image;
}

// The image opens at first use, so a board that never touches the flash
// leaves no file behind. Only a missing file makes a blank chip (a state's
// first boot): a file of another size is another chip's image or one cut
// short, and formatting it would lose every file on it; anything but a
// regular file in its place would be written through or kept nowhere. The
// board refuses those and stops, the file as it was.
void ensure_image() {
  if (g_nand.opened) return;
  g_nand.opened = true;
  g_nand.image_size = (size_t)pages() * total_page();
  const board_config *cfg = board_get_config();
  const char *dir = g_dir_overridden ? g_dir_override.c_str() : (cfg ? cfg->state_dir : nullptr);
  if (dir && dir[0]) {
    g_nand.path = std::string(dir) + "/" + kImageName;
    const char *path = g_nand.path.c_str();
    int dfd = board_state_dir_open(dir, nullptr);
    if (dfd < 0) board_state_refuse("board: NAND image directory %s cannot be used: %s", dir, strerror(errno));
    int fd = board_state_file_open(dfd, kImageName, O_RDWR, 0);
    if (fd < 0 && errno == ENOENT) {
      g_nand.image = make_blank_image(dfd);
      if (!g_nand.image) board_state_refuse("board: NAND image %s cannot be made: %s", path, strerror(errno));
    } else if (fd < 0) {
      board_state_refuse("board: NAND image %s %s: refused", path,
                         board_state_what(dfd, kImageName, errno, false).c_str());
    } else {
      struct stat st {};
      if (fstat(fd, &st) != 0) board_state_refuse("board: NAND image %s cannot be read: %s", path, strerror(errno));
      if ((uint64_t)st.st_size != (uint64_t)g_nand.image_size)
        board_state_refuse("board: NAND image %s has %lld bytes, not the %zu of the %s chip: refused (remove it for a "
                           "blank chip)",
                           path, (long long)st.st_size, g_nand.image_size, g_nand.chip->name);
      void *m = mmap(nullptr, g_nand.image_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (m == MAP_FAILED) board_state_refuse("board: NAND image %s cannot be mapped: %s", path, strerror(errno));
      g_nand.image = static_cast<uint8_t *>(m);
      close(fd);
    }
    close(dfd);
    g_nand.mapped = true;
  }
  if (!g_nand.image) {
    void *m = mmap(nullptr, g_nand.image_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) board_fatal("board: no memory for the NAND image: %s", strerror(errno));
    g_nand.image = static_cast<uint8_t *>(m);
    blank(g_nand.image, g_nand.image_size);
  }
}

void close_image() {
  if (!g_nand.image) return;
  // A shared mapping is the file: the host's page cache holds what the chip
  // holds, whatever ends the process.
  munmap(g_nand.image, g_nand.image_size);
  g_nand.image = nullptr;
}

bool all_ff(const uint8_t *p, uint32_t n) {
  for (uint32_t i = 0; i < n; i++)
    if (p[i] != 0xFF) return false;
  return true;
}

// The chip's ECC is modelled by a check value over the codeword's user bytes;
// it tells a good codeword from a damaged one, and flips up to the strength
// are corrected from the stored bytes.
void parity_of(const uint8_t *main, const uint8_t *spare, uint8_t *out) {
  uint32_t h = 0x811C9DC5u, g = 0x12345678u;
  for (uint32_t i = 0; i < 512 + BOARD_NAND_USER_SPARE_PER_CW; i++) {
    uint8_t b = i < 512 ? main[i] : spare[i - 512];
    h = (h ^ b) * 16777619u;
    g = (g + b) * 2654435761u;
  }
  for (uint32_t i = 0; i < parity_bytes(); i++) out[i] = (uint8_t)((i < 4 ? h >> (8 * i) : g >> (8 * (i & 3))) & 0x7F);
}

bool block_marked_bad(uint32_t block) {
  for (uint32_t pg = 0; pg < 2; pg++)
    if (page_at(block * geo().pages_per_block + pg)[geo().page_size] != 0xFF) return true;
  return false;
}

bool take_injected(std::vector<uint32_t> &list, uint32_t v) {
  for (size_t i = 0; i < list.size(); i++)
    if (list[i] == v) {
      list.erase(list.begin() + (long)i);
      return true;
    }
  return false;
}

void op_done() {
  if (!g_nand.cut_after || --g_nand.cut_after) return;
  g_nand.powered = false;
  board_trace("board: NAND power cut after %u programs, %u erases", g_nand.programs, g_nand.erases);
  board_request_stop_locked(BOARD_NAND_EXIT_POWER_CUT);
}

uint32_t row() { return (g_nand.addr0 >> 16) | (g_nand.addr1 << 16); }
bool ecc_on() { return !(g_nand.ecc & 1); }
uint32_t loc_size(uint32_t loc) { return (loc >> 16) & 0x3FF; }
uint32_t loc_offset(uint32_t loc) { return loc & 0x3FF; }

// The page as the chip's cells read it, injected flips included.
std::vector<uint8_t> sensed(uint32_t page) {
  std::vector<uint8_t> p(page_at(page), page_at(page) + total_page());
  auto f = g_nand.flips.find(page);
  if (f != g_nand.flips.end())
    for (uint32_t b = 0; b < f->second; b++) {
      uint32_t at = b == 0 ? parity_off(0) : (b * 67) % 512;
      p[at] ^= (uint8_t)(1u << (b % 8));
    }
  return p;
}

void exec_read() {
  uint32_t k = g_nand.cw_next++;
  uint32_t n = ((g_nand.cfg0 >> 6) & 7) + 1;
  uint32_t size = loc_size(g_nand.read_loc[0]);
  std::vector<uint8_t> out(size, 0);
  uint32_t page = row();
  if (!g_nand.powered || page >= pages() || k >= n) {
    g_nand.status = k << 12;
    g_nand.erased_status = 0;
    board_qpic_bam_produce(out.data(), size);
    return;
  }
  std::vector<uint8_t> p = sensed(page);
  if (!ecc_on()) {
    if (k == 0) g_nand.raw_cursor = g_nand.addr0 & 0xFFFF;
    for (uint32_t i = 0; i < size; i++) {
      uint32_t at = g_nand.raw_cursor + i;
      out[i] = at < total_page() ? p[at] : 0xFF;
    }
    g_nand.raw_cursor += size;
    g_nand.status = BOARD_NANDC_ST_DONE | k << 12;
    g_nand.erased_status = all_ff(out.data(), size) ? BOARD_NANDC_ERASED_CW : 0;
  } else {
    uint8_t cw[512 + BOARD_NAND_USER_SPARE_PER_CW];
    memcpy(cw, p.data() + 512 * k, 512);
    memcpy(cw + 512, p.data() + spare_off(k), BOARD_NAND_USER_SPARE_PER_CW);
    const uint8_t *par = p.data() + parity_off(k);
    bool erased = all_ff(cw, sizeof cw) && all_ff(par, parity_bytes());
    const uint8_t *stored = page_at(page);
    uint8_t want[13];
    parity_of(stored + 512 * k, stored + spare_off(k), want);
    bool intact = memcmp(want, stored + parity_off(k), parity_bytes()) == 0;
    auto f = g_nand.flips.find(page);
    uint32_t flipped = (f != g_nand.flips.end() && k == 0) ? f->second : 0;
    g_nand.erased_status = 0;
    if (erased) {
      g_nand.status = BOARD_NANDC_ST_DONE | BOARD_NANDC_ST_UNCORRECTABLE | k << 12;
      g_nand.erased_status = BOARD_NANDC_ERASED_CW;
    } else if (intact && flipped <= geo().ecc_bits) {
      memcpy(cw, stored + 512 * k, 512);
      memcpy(cw + 512, stored + spare_off(k), BOARD_NAND_USER_SPARE_PER_CW);
      g_nand.status = BOARD_NANDC_ST_DONE | k << 12;
    } else {
      g_nand.status = BOARD_NANDC_ST_DONE | BOARD_NANDC_ST_UNCORRECTABLE | k << 12;
    }
    uint32_t off = loc_offset(g_nand.read_loc[0]);
    for (uint32_t i = 0; i < size; i++) out[i] = off + i < sizeof cw ? cw[off + i] : 0xFF;
  }
  board_qpic_bam_produce(out.data(), size);
}

// A program codeword waits until its bytes have come down the write pipe.
bool exec_program() {
  uint32_t k = g_nand.cw_next;
  uint32_t n = ((g_nand.cfg0 >> 6) & 7) + 1;
  uint32_t need = ecc_on() ? ((g_nand.cfg0 >> 9) & 0x3FF) : total_page() / n;
  if (g_nand.wbuf.size() < need) return false;
  g_nand.cw_next++;
  if (k == 0) g_nand.page_build.clear();
  g_nand.page_build.insert(g_nand.page_build.end(), g_nand.wbuf.begin(), g_nand.wbuf.begin() + need);
  g_nand.wbuf.erase(g_nand.wbuf.begin(), g_nand.wbuf.begin() + need);
  uint32_t page = row();
  // Without power the chip answers nothing: its ready and pass bits read as
  // a failed program.
  if (!g_nand.powered || page >= pages()) {
    g_nand.status = BOARD_NANDC_ST_DONE | BOARD_NANDC_ST_CHIP_FAIL | k << 12;
    return true;
  }
  g_nand.status = BOARD_NANDC_ST_DONE | k << 12;
  if (k + 1 < n) return true;
  uint8_t *dst = page_at(page);
  bool fail = take_injected(g_nand.fail_program, page);
  if (ecc_on()) {
    // Pages take one program per erase with ECC on: the parity of a second
    // one would not match the cells.
    if (!all_ff(dst, total_page())) fail = true;
    if (!fail) {
      uint32_t ud = need, keep = g_nand.tear_at ? g_nand.tear_at : 0xFFFFFFFFu;
      g_nand.tear_at = 0;
      for (uint32_t c = 0; c < n && c < codewords() && keep; c++) {
        const uint8_t *src = g_nand.page_build.data() + ud * c;
        if (keep < 512) {
          memcpy(dst + 512 * c, src, keep);  // torn inside this codeword: no parity
          break;
        }
        keep -= 512;
        memcpy(dst + 512 * c, src, 512);
        if (ud > 512) memcpy(dst + spare_off(c), src + 512, BOARD_NAND_USER_SPARE_PER_CW);
        parity_of(dst + 512 * c, dst + spare_off(c), dst + parity_off(c));
      }
    }
  } else if (!fail) {
    // Raw programs only clear bits, as the cells do: how markers are set.
    uint32_t col = g_nand.addr0 & 0xFFFF;
    for (size_t i = 0; i < g_nand.page_build.size() && col + i < total_page(); i++) dst[col + i] &= g_nand.page_build[i];
  }
  if (fail) g_nand.status |= BOARD_NANDC_ST_CHIP_FAIL;
  g_nand.programs++;
  op_done();
  return true;
}

void exec_erase() {
  uint32_t block = row() / geo().pages_per_block;
  if (!g_nand.powered || block >= geo().blocks) {
    g_nand.status = BOARD_NANDC_ST_DONE | BOARD_NANDC_ST_CHIP_FAIL;
    return;
  }
  g_nand.status = BOARD_NANDC_ST_DONE;
  if (take_injected(g_nand.fail_erase, block) || block_marked_bad(block)) {
    g_nand.status |= BOARD_NANDC_ST_CHIP_FAIL;
  } else {
    blank(page_at(block * geo().pages_per_block), (size_t)geo().pages_per_block * total_page());
  }
  g_nand.erases++;
  op_done();
}

bool execute() {
  ensure_image();
  uint32_t op = g_nand.cmd & 0xFF;
  switch (op) {
  case 11:  // identify: bytes at the address given (0: the maker's id)
    g_nand.id = 0;
    if ((g_nand.addr0 & 0xFF) == 0 && g_nand.powered)
      memcpy(&g_nand.id, g_nand.chip->geo.id, 4);
    g_nand.status = BOARD_NANDC_ST_DONE;
    return true;
  case 13:
    g_nand.status = BOARD_NANDC_ST_DONE;
    return true;
  case 50:
  case 51:
  case 52:
  case 53:  // no parameter page on these chips: the bytes read as zero
    if (op == 53) {
      std::vector<uint8_t> z(loc_size(g_nand.read_loc[0]), 0);
      g_nand.status = BOARD_NANDC_ST_DONE;
      board_qpic_bam_produce(z.data(), (uint32_t)z.size());
      return true;
    }
    exec_read();
    return true;
  case 54:
  case 57: return exec_program();
  case 58:
    exec_erase();
    return true;
  default:
    g_nand.status = BOARD_NANDC_ST_DONE | BOARD_NANDC_ST_OP_ERR;
    return true;
  }
}

uint32_t reg_read(uint32_t reg) {
  switch (reg) {
  case BOARD_NANDC_CMD: return g_nand.cmd;
  case BOARD_NANDC_ADDR0: return g_nand.addr0;
  case BOARD_NANDC_ADDR1: return g_nand.addr1;
  case BOARD_NANDC_CHIP_SELECT: return g_nand.cs;
  case BOARD_NANDC_STATUS: return g_nand.status;
  case BOARD_NANDC_CFG0: return g_nand.cfg0;
  case BOARD_NANDC_CFG1: return g_nand.cfg1;
  case BOARD_NANDC_ECC_CFG: return g_nand.ecc;
  case BOARD_NANDC_ID: return g_nand.id;
  case BOARD_NANDC_READ_STATUS: return g_nand.read_status;
  case BOARD_NANDC_ERASED_CFG: return g_nand.erased_cfg;
  case BOARD_NANDC_ERASED_STATUS: return g_nand.erased_status;
  case BOARD_NANDC_VERSION: return 0x10000000u;
  case BOARD_NANDC_READ_LOC0: return g_nand.read_loc[0];
  case BOARD_NANDC_READ_LOC1: return g_nand.read_loc[1];
  default: return 0;
  }
}

bool reg_write(uint32_t reg, uint32_t v) {
  switch (reg) {
  case BOARD_NANDC_CMD: g_nand.cmd = v; break;
  case BOARD_NANDC_ADDR0:
    g_nand.addr0 = v;
    g_nand.cw_next = 0;
    break;
  case BOARD_NANDC_ADDR1: g_nand.addr1 = v; break;
  case BOARD_NANDC_CHIP_SELECT: g_nand.cs = v; break;
  case BOARD_NANDC_EXEC: return execute();
  case BOARD_NANDC_STATUS: g_nand.status = v; break;
  case BOARD_NANDC_CFG0: g_nand.cfg0 = v; break;
  case BOARD_NANDC_CFG1: g_nand.cfg1 = v; break;
  case BOARD_NANDC_ECC_CFG: g_nand.ecc = v; break;
  case BOARD_NANDC_READ_STATUS: g_nand.read_status = v; break;
  case BOARD_NANDC_ERASED_CFG: g_nand.erased_cfg = v; break;
  case BOARD_NANDC_READ_LOC0: g_nand.read_loc[0] = v; break;
  case BOARD_NANDC_READ_LOC1: g_nand.read_loc[1] = v; break;
  default: break;
  }
  return true;
}

uint32_t nandc_read(void *, uint32_t off, unsigned) { return reg_read(off + BOARD_NANDC_REG_FIRST); }
void nandc_write(void *, uint32_t off, uint32_t v, unsigned) { reg_write(off + BOARD_NANDC_REG_FIRST, v); }
const board_mmio_ops kNandcOps = {.read = nandc_read, .write = nandc_write};

void put32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }

// The boot chain's partition table is shared memory item 9, which the modem
// lays out at reset; a test that asks for another table (or none) has it
// written over that item in place, never anywhere else in the region.
void write_partition_table() {
  if (g_parts_mode == -2) return;
  static const board_nand_partition kDefault[] = {
      {"sbl", 0, 8, {0xFF, 0xFF, 0xFF}},      {"tz", 8, 8, {0xFF, 0xFF, 0xFF}},
      {"rpm", 16, 4, {0xFF, 0xFF, 0xFF}},     {"apps", 20, 24, {0xFF, 0x01, 0xFF}},
      // The firmware update's: its state record, the NV backup image and
      // "scrub", which holds the apps backup copy, the package behind it
      // and the backup sectors of the agents at its end.
      {"t_fota_stat", 44, 4, {0xFF, 0x01, 0xFF}}, {"ico", 48, 12, {0xFF, 0x01, 0xFF}},
      {"scrub", 60, 68, {0xFF, 0x01, 0xFF}},  {"zod2apps", 128, 0xFFFFFFFFu, {0xFF, 0x01, 0xFF}},
  };
  uint8_t *smem = static_cast<uint8_t *>(board_phys_to_host(BOARD_SMEM_BASE, BOARD_SMEM_SIZE));
  if (!smem) return;
  const uint8_t *toc = smem + BOARD_SMEM_TOC_OFFSET + 16 * 9;
  uint32_t allocated, offset, size;
  memcpy(&allocated, toc, 4);
  memcpy(&offset, toc + 4, 4);
  memcpy(&size, toc + 8, 4);
  if (allocated != 1 || size < 16 || offset > BOARD_SMEM_SIZE || size > BOARD_SMEM_SIZE - offset) return;
  uint8_t *t = smem + offset;
  memset(t, 0, size);
  if (g_parts_mode == -1) return;
  const board_nand_partition *parts = g_parts_mode ? g_parts.data() : kDefault;
  uint32_t count = g_parts_mode ? (uint32_t)g_parts.size() : (uint32_t)(sizeof kDefault / sizeof kDefault[0]);
  if (count > (size - 16) / 28) count = (size - 16) / 28;
  put32(t, 0x55EE73AAu);
  put32(t + 4, 0xE35EBDDBu);
  put32(t + 8, 4);
  put32(t + 12, count);
  for (uint32_t i = 0; i < count; i++) {
    uint8_t *e = t + 16 + 28 * i;
    memcpy(e, parts[i].name, 16);
    put32(e + 16, parts[i].first_block);
    put32(e + 20, parts[i].blocks);
    memcpy(e + 24, parts[i].attr, 3);
  }
}

template <typename F>
void locked(F f) {
  board_lock_guard lock;
  ensure_image();
  f();
}

}  // namespace

bool board_nandc_command(uint32_t reg, uint32_t cmd, uint32_t value) {
  if (cmd == 1) {
    uint32_t v = reg_read(reg);
    if (void *dst = board_phys_to_host(value, 4)) memcpy(dst, &v, 4);
    return true;
  }
  return reg_write(reg, value);
}

void board_nandc_take_data(const uint8_t *data, uint32_t len) { g_nand.wbuf.insert(g_nand.wbuf.end(), data, data + len); }

static void board_nand_init(void) {
  g_nand = nand_state{};
  g_nand.chip = &kChips[g_next_chip];
  g_nand.powered = true;
  board_qpic_bam_reset();
  board_mmio_add("QPIC_BAM", BOARD_QPIC_BAM_BASE, BOARD_QPIC_BAM_SIZE, &board_qpic_bam_ops, nullptr);
  board_mmio_add("QPIC_NANDC", BOARD_QPIC_BASE + BOARD_NANDC_REG_FIRST, 0x10000, &kNandcOps, nullptr);
  write_partition_table();
}

static void board_nand_fini(void) {
  close_image();
  g_nand = nand_state{};
}

extern const board_model board_model_nand = {.name = "NAND", .init = board_nand_init, .fini = board_nand_fini};

extern "C" void board_nand_select_chip(board_nand_chip chip) {
  board_lock_guard lock;
  if ((unsigned)chip < sizeof kChips / sizeof kChips[0]) g_next_chip = chip;
}

extern "C" void board_nand_get_geometry(board_nand_geometry *out) {
  board_lock_guard lock;
  *out = (g_nand.chip ? g_nand.chip : &kChips[g_next_chip])->geo;
}

extern "C" void board_nand_factory_bad(uint32_t block) {
  locked([&] {
    if (block >= geo().blocks) return;
    for (uint32_t pg = 0; pg < 2; pg++) page_at(block * geo().pages_per_block + pg)[geo().page_size] = 0;
  });
}

extern "C" void board_nand_fail_program(uint32_t page) {
  locked([&] { g_nand.fail_program.push_back(page); });
}

extern "C" void board_nand_fail_erase(uint32_t block) {
  locked([&] { g_nand.fail_erase.push_back(block); });
}

extern "C" void board_nand_bit_flips(uint32_t page, uint32_t bits) {
  locked([&] {
    if (bits) g_nand.flips[page] = bits;
    else g_nand.flips.erase(page);
  });
}

extern "C" void board_nand_power_cut_after(uint32_t n) {
  locked([&] { g_nand.cut_after = n; });
}

extern "C" void board_nand_tear_next_program(uint32_t main_bytes) {
  locked([&] { g_nand.tear_at = main_bytes; });
}

extern "C" int board_nand_powered(void) {
  board_lock_guard lock;
  int p = g_nand.powered ? 1 : 0;
  return p;
}

extern "C" int board_nand_peek(uint32_t page, uint8_t *out, uint32_t len) {
  int r = -1;
  locked([&] {
    if (page >= pages() || len > total_page()) return;
    memcpy(out, page_at(page), len);
    r = 0;
  });
  return r;
}

extern "C" uint32_t board_nand_program_count(void) {
  board_lock_guard lock;
  uint32_t n = g_nand.programs;
  return n;
}

extern "C" uint32_t board_nand_erase_count(void) {
  board_lock_guard lock;
  uint32_t n = g_nand.erases;
  return n;
}

extern "C" void board_nand_open(void) {
  locked([] {});
}

extern "C" const char *board_nand_image_path(void) {
  const char *p = "";
  locked([&] { p = g_nand.path.c_str(); });
  return p;
}

extern "C" void board_nand_use_dir(const char *dir) {
  board_lock_guard lock;
  g_dir_overridden = dir != nullptr;
  g_dir_override = dir ? dir : "";
}

extern "C" void board_nand_set_partitions(const board_nand_partition *parts, int count) {
  board_lock_guard lock;
  g_parts.clear();
  g_parts_mode = 0;
  if (count < 0) {
    g_parts_mode = count < -1 ? -2 : -1;
  } else if (parts && count > 0) {
    g_parts.assign(parts, parts + (count > 32 ? 32 : count));
    g_parts_mode = 1;
  }
}
