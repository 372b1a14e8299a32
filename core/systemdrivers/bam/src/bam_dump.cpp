// The BAM core dump: a header, the BAM records (this BAM, then each distinct
// peer), and one pipe record per requested pipe, with optional copies of
// the FIFOs, in a buffer whose size is checked against the whole need first.
#include <string.h>

#include "bam_internal.h"
#include "board.h"

namespace {

// Sizes in bytes: a header is 6 words, a BAM record 67 and a pipe record 30. They must match the
// highest word index written below, 66 and 29. kNoEe marks a peer BAM, whose per-EE registers are
// not read.
constexpr uint32_t kHeader = 24, kBamRecord = 268, kPipeRecord = 120, kNoEe = 4;
// The order here is the order in the record, so moving an entry changes the dump's layout.
constexpr uint32_t kBamRegs[] = {0x0000, 0x1000, 0x0008, 0x0014, 0x0018, 0x001C, 0x1024, 0x1028, 0x102C, 0x1008, 0x007C};
constexpr uint32_t kPipeRegs[] = {0x13000, 0x13008, 0x13018, 0x13010, 0x13014, 0x13024, 0x13028, 0x1382C,
                                  0x13818, 0x13800, 0x13824, 0x1381C, 0x13828, 0x13820, 0x13834, 0x13838,
                                  0x13830, 0x13804, 0x13808, 0x1380C, 0x13810, 0x13814};

struct entry {
  uint32_t pipe, peer_pipe, peer_pa, peer_va;
};

uint32_t g_last_dump;

uint32_t *words(uint32_t addr) { return reinterpret_cast<uint32_t *>(static_cast<uintptr_t>(addr)); }
uint32_t rd(uint32_t base, uint32_t off) { return board_reg_read32(base + off); }

uint32_t popcount(uint32_t v) { return (uint32_t)__builtin_popcount(v); }

// The BAM record of pa, written at the first free place, or the one there is.
uint32_t bam_record(uint32_t buf, uint32_t pa, uint32_t va, uint32_t ee) {
  // A first word of 1 marks a BAM record, and the search ends at the first other value. It
  // therefore relies on a zeroed buffer and on all BAM records being written before any pipe
  // record.
  uint32_t at = buf + kHeader;
  for (; words(at)[0] == 1; at += kBamRecord)
    if (words(at)[1] == pa) return at;
  uint32_t *w = words(at);
  w[0] = 1;
  w[1] = pa;
  for (uint32_t i = 0; i < 11; i++) w[2 + i] = rd(va, kBamRegs[i]);
  if (ee != kNoEe) w[13] = rd(va, 0x300C + 0x1000 * ee);
  w[14] = rd(va, 0x1004);
  // Each selector is written and its value read back, filling words 19 to 66. Word 15 is read
  // after the loop, so it shows the selector register as this loop left it.
  for (uint32_t sel = 0; sel < 48; sel++) {
    board_reg_write32(va + 0x1010, sel);
    w[19 + sel] = rd(va, 0x1014);
  }
  w[15] = rd(va, 0x1010);
  if (ee != kNoEe)
    for (uint32_t i = 0; i < 3; i++) w[16 + i] = rd(va, 0x3000 + 4 * i + 0x1000 * ee);
  return at;
}

uint32_t free_pipe_place(uint32_t buf) {
  uint32_t at = buf + kHeader;
  while (words(at)[0] == 1) at += kBamRecord;
  while (words(at)[0] == 2) at += kPipeRecord;
  return at;
}

void pipe_registers(uint32_t *w, uint32_t va, uint32_t pipe, uint32_t bam_rec) {
  // Tag 2 marks a pipe record. Words 24 to 27 and 29 stay zero here; bam_core_dump fills them when
  // it copies FIFOs or links a peer.
  w[0] = 2;
  w[1] = pipe;
  for (uint32_t i = 0; i < 22; i++) w[2 + i] = rd(va, kPipeRegs[i] + 0x1000 * pipe);
  w[28] = bam_rec;
}

}  // namespace

extern "C" uint32_t bam_core_dump(bam_handle h, const bam_coredump_config_type *cfg) {
  auto *c = reinterpret_cast<bam_client *>(h);
  if (!c || !cfg) {
    bam_log(3, "Corrupted user input  bamhandle:0x%X, coredump_cfg:0x%X\n", (uint32_t)h, (uint32_t)(uintptr_t)cfg);
    return BAM_FAILED;
  }
  if (!cfg->user_buffer) {
    bam_log(3, "Corrupted user Buffer  user_buffer:0x%X\n", cfg->user_buffer);
    return BAM_FAILED;
  }
  bam_log(3, "Vailid BAM core dump config ptr   coredump_cfg:0x%X\n", (uint32_t)(uintptr_t)cfg);
  bam_log(2, "Core dump user Buffer,  bufptr:0x%X, buf_size:%d\n", cfg->user_buffer, cfg->buf_size);
  bam_info_type info;
  if (bam_get_info(h, &info) != BAM_SUCCESS) {
    bam_log(3, "bam_get_info: BAM return error \n");
    return BAM_FAILED;
  }
  bam_dev *d = c->dev;
  bam_core_info core{};
  if (bamcore_check(d->cfg.bam_va, &core, bam_ee_index(d->tgt)) != BAM_SUCCESS) {
    bam_log(3, "bamcore_check: BAM is not enable\n");
    return BAM_FAILED;
  }
  if (!cfg->pipe_mask) {
    bam_log(3, "Invalid Pipe Mask pipemask:0x%X\n", cfg->pipe_mask);
    return BAM_FAILED;
  }
  // A shift by 32 is undefined in C++, so 32 or more pipes are handled apart; 8 pipes give 0xFF.
  uint32_t below = info.num_pipes >= 32 ? 0xFFFFFFFFu : (1u << info.num_pipes) - 1;
  entry entries[32];
  uint32_t n = 0, peers[32], npeers = 0;
  for (uint32_t pipe = 0; pipe < info.num_pipes && pipe < 32; pipe++) {
    if (!(cfg->pipe_mask & (1u << pipe))) continue;
    bam_pipe *p = d->pipes ? d->pipes[pipe] : nullptr;
    bool active = p && (d->active & (1u << pipe));
    if (active && p->cfg.mode == BAM_MODE_BAM2BAM && (cfg->peer_pipe_mask & (1u << pipe))) {
      entries[n++] = {pipe, p->cfg.peer_pipe_num, p->cfg.peer_base_pa, bam_mapped_va(p->cfg.peer_base_pa)};
      // A peer pipe on this same BAM needs no further record, as the BAM's own is already counted
      // by the + 1 below.
      bool known = p->cfg.peer_base_pa == d->cfg.bam_pa;
      for (uint32_t i = 0; i < npeers; i++) known |= peers[i] == p->cfg.peer_base_pa;
      if (!known) peers[npeers++] = p->cfg.peer_base_pa;
    } else {
      entries[n++] = {pipe, 0xFFFFFFFFu, 0, 0};
    }
  }
  // An upper bound: peer bits count even if their pipe gets no peer record. Two pipes, one with a
  // peer on another BAM, need 120 * 3 + 268 * 2 + 24 = 920 bytes.
  uint32_t needed = kPipeRecord * (n + popcount(cfg->peer_pipe_mask & below)) + kBamRecord * (npeers + 1) + kHeader;
  if (cfg->buf_size < needed) {
    bam_log(3, "Invailid BAM core dump buffer size  bufsize:%d, buf_size:%d\n", needed, cfg->buf_size);
    return BAM_DUMP_TOO_SMALL;
  }
  bam_log(2, "BAM core dump Desc buffer info  descfifo:0x%X, fifo_size:%d\n", cfg->descfifo_buf, cfg->descfifo_size);
  bam_log(2, "BAM core dump Desc buffer info  datafifo:0x%X, fifo_size:%d\n", cfg->datafifo_buf, cfg->datafifo_size);
  // The zeroes are needed, not cosmetic: bam_record and free_pipe_place take the first untagged
  // word as the free place.
  memset(words(cfg->user_buffer), 0, cfg->buf_size);
  if (cfg->peer_pipe_mask) {
    if (cfg->descfifo_buf) memset(words(cfg->descfifo_buf), 0, cfg->descfifo_size);
    if (cfg->datafifo_buf) memset(words(cfg->datafifo_buf), 0, cfg->datafifo_size);
  }
  uint32_t *hdr = words(cfg->user_buffer);
  hdr[0] = 0x00010102;
  hdr[1] = cfg->pipe_mask;
  hdr[2] = cfg->peer_pipe_mask;
  hdr[3] = kHeader;
  hdr[4] = kBamRecord;
  hdr[5] = kPipeRecord;
  g_last_dump = cfg->user_buffer;
  const bam_target_config_type *tgt = bam_tgt_getcfg(d->cfg.bam_pa);
  if (!tgt) {
    bam_log(3, "bam_tgt_getcfg has returned NULL  tgt_cfg:0x%X, user_buffer:0x%X\n", 0, cfg->user_buffer);
    return BAM_FAILED;
  }
  uint32_t own = bam_record(cfg->user_buffer, d->cfg.bam_pa, d->cfg.bam_va, bam_ee_index(tgt));
  // Peer BAMs can be read only when this driver has them mapped: a peer
  // without a mapping gets no record, and its pipes none either.
  if (cfg->peer_pipe_mask)
    for (uint32_t i = 0; i < n; i++) {
      // Peer BAM records are all written in this pass, ahead of the pipe records; bam_record
      // returns the existing one when two pipes share a peer.
      const entry &e = entries[i];
      if (e.peer_pipe == 0xFFFFFFFFu || !(cfg->peer_pipe_mask & (1u << e.pipe)) || e.peer_pa == d->cfg.bam_pa ||
          !e.peer_va)
        continue;
      bam_record(cfg->user_buffer, e.peer_pa, e.peer_va, kNoEe);
    }
  uint32_t desc_used = 0, data_used = 0;
  for (uint32_t i = 0; i < n; i++) {
    const entry &e = entries[i];
    bam_pipe *p = d->pipes ? d->pipes[e.pipe] : nullptr;
    uint32_t *w = words(free_pipe_place(cfg->user_buffer));
    pipe_registers(w, d->cfg.bam_va, e.pipe, own);
    if (!p || p->cfg.mode == BAM_MODE_SYSTEM || !cfg->peer_pipe_mask) {
      bam_log(2, "Pipehandle may be NULL or Pipe in system mode, handle:0x%X,pipe:%d\n", (uint32_t)(uintptr_t)p,
              e.pipe);
      continue;
    }
    if (!(cfg->peer_pipe_mask & (1u << e.pipe))) {
      bam_log(2, "BAM pipe of peer info in not requested, pipe:%d\n", e.pipe);
      continue;
    }
    // desc_used grows only by sizes that fitted, so the subtraction cannot wrap. A ring that does
    // not fit is skipped with its words left zero, and a smaller one after it may still be copied.
    if (cfg->descfifo_buf && p->cfg.desc_size <= cfg->descfifo_size - desc_used && p->desc_va) {
      memcpy(words(cfg->descfifo_buf + desc_used), words(p->desc_va), p->cfg.desc_size);
      w[24] = cfg->descfifo_buf + desc_used;
      w[26] = p->cfg.desc_size;
      desc_used += p->cfg.desc_size;
      bam_log(2, "BAM Desc buffer info, pipe:%d, descptr:0x%X, buf_size:0x%X\n", e.pipe, w[24], desc_used);
    } else {
      bam_log(3, "Invailid BAM Desc buffer size, buf_size:%d\n", cfg->descfifo_size);
    }
    if (cfg->datafifo_buf && p->cfg.data_size <= cfg->datafifo_size - data_used && p->cfg.data_base_va) {
      memcpy(words(cfg->datafifo_buf + data_used), words(p->cfg.data_base_va), p->cfg.data_size);
      w[25] = cfg->datafifo_buf + data_used;
      w[27] = p->cfg.data_size;
      data_used += p->cfg.data_size;
      bam_log(2, "BAM Data buffer info, pipe:%d,dataptr:0x%X,buf_size:0x%X\n", e.pipe, w[25], data_used);
    } else {
      bam_log(3, "Invailid BAM Data fifo buffer size, buf_size:%d\n", cfg->datafifo_size);
    }
    // The peer pipe's record follows its pipe's, each pointing at the other.
    if (e.peer_pipe == 0xFFFFFFFFu || !e.peer_va) continue;
    // The earlier pass has already written this peer's record, so the call just finds it. Adding
    // one now would land on the pipe records.
    uint32_t peer_bam = e.peer_pa == d->cfg.bam_pa ? own : bam_record(cfg->user_buffer, e.peer_pa, e.peer_va, kNoEe);
    uint32_t *pw = w + kPipeRecord / 4;
    pipe_registers(pw, e.peer_va, e.peer_pipe, peer_bam);
    // Both ends share the same rings, so the peer's record points at the same copies.
    for (uint32_t k = 24; k < 28; k++) pw[k] = w[k];
    pw[29] = (uint32_t)(uintptr_t)w;
    w[29] = (uint32_t)(uintptr_t)pw;
  }
  return BAM_SUCCESS;
}
