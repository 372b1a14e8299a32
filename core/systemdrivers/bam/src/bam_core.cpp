// The BAM core layer: register-level start-up, checks, pipe programming,
// interrupt status and ring offsets of one BAM, by its mapped base.
#include "bam_internal.h"
#include "board.h"

namespace {

constexpr uint32_t kCtrl = 0x0000, kThresh = 0x0008, kStatus = 0x0014, kClear = 0x0018, kEnable = 0x001C,
                   kCfg = 0x007C, kRevision = 0x1000, kNumPipes = 0x1008, kErrCtrl = 0x1024, kErrAddr = 0x1028,
                   kErrData = 0x102C;
// EE and pipe registers repeat every 0x1000 bytes, so register 0x13000 of pipe 2 is at 0x15000.
constexpr uint32_t ee_reg(uint32_t reg, uint32_t ee) { return reg + 0x1000 * ee; }
constexpr uint32_t p_reg(uint32_t reg, uint32_t pipe) { return reg + 0x1000 * pipe; }

uint32_t rd(uint32_t base, uint32_t off) { return board_reg_read32(base + off); }
void wr(uint32_t base, uint32_t off, uint32_t v) {
  // Logged before the write, so the log still shows the last access if the write itself hangs.
  bam_log(0, "data.set 0x%x %%LONG 0x%x\n", base + off, v);
  board_reg_write32(base + off, v);
}
// A read and a write with no lock between them, so callers must serialise changes to a shared
// register. Bits of v that do not fit the field are dropped: mask 0x60000, shift 17 and v 1 set
// 0x20000.
void wr_field(uint32_t base, uint32_t off, uint32_t mask, uint32_t shift, uint32_t v) {
  wr(base, off, (rd(base, off) & ~mask) | ((v << shift) & mask));
}
void barrier() { __sync_synchronize(); }

bool revision_ok(uint32_t r) { return (r >= 6 && r <= 11) || (r >= 19 && r <= 25) || (r >= 32 && r <= 39); }
// These accepted revisions keep an enable bit per EE; the others, such as 6 to 8, have just the
// BAM-wide one.
bool ee_enable_register(uint32_t r) { return (r >= 9 && r <= 11) || (r >= 22 && r <= 25) || (r >= 35 && r <= 39); }

}  // namespace

void bamcore_init(uint32_t base, uint32_t irq, uint32_t mask, uint32_t thresh, const bam_target_config_type *tgt) {
  // Bit 0 is the software reset. It is pulsed first so that the settings below are made on a
  // freshly reset BAM.
  wr_field(base, kCtrl, 0x1, 0, 1);
  wr_field(base, kCtrl, 0x1, 0, 0);
  wr_field(base, kCtrl, 0x60000, 17, (tgt->options & BAM_TGT_CFG_CTRL_0) ? 0 : 1);
  wr_field(base, kCtrl, 0x2, 1, 1);
  wr(base, kThresh, thresh);
  wr(base, kCfg, tgt->cfg_bits);
  if (irq) bamcore_setirqmode(base, bam_ee_index(tgt), 1, mask);
}

void bamcore_deinit(uint32_t base) {
  wr_field(base, kCtrl, 0x1, 0, 1);
  wr_field(base, kCtrl, 0x2, 1, 0);
}

uint32_t bamcore_check(uint32_t base, bam_core_info *info, uint32_t ee) {
  uint32_t rev = rd(base, kRevision);
  uint32_t r = rev & 0xFF;
  // Tested before the other fields are decoded, as their layout is known only for these revisions.
  // info is left untouched on this path, but is already filled when the enable check below fails.
  if (!revision_ok(r)) {
    bam_log(3, "bamcore_check:Invalid BAM Version version:0X%x, bam_base:0X%x\n", r, base);
    return BAM_FAILED;
  }
  // Pairs of shift and width: revision word 0x00000A06 gives 0xA for {8, 4}. The loop reads the
  // first 12 pairs, and the last is a filler.
  static constexpr uint8_t kFields[13][2] = {{8, 4}, {16, 1}, {24, 8}, {19, 1}, {18, 1}, {17, 1}, {23, 1},
                                             {20, 1}, {21, 2}, {15, 1}, {14, 1}, {12, 2}, {0, 0}};
  info->revision = r;
  for (int i = 0; i < 12; i++) info->fields[i] = (rev >> kFields[i][0]) & ((1u << kFields[i][1]) - 1);
  uint32_t pipes = rd(base, kNumPipes);
  info->num_pipes = pipes & 0xFF;
  info->wide = ((pipes >> 14) & 0x3) == 1;
  if (!bamcore_is_enabled(base, r, ee)) {
    bam_log(3, "bamcore_check:BAM not enable bam_base:0X%x\n", base);
    return BAM_FAILED;
  }
  return BAM_SUCCESS;
}

bool bamcore_is_enabled(uint32_t base, uint32_t revision, uint32_t ee) {
  if (ee_enable_register(revision) && ee != 0xFF) return (rd(base, ee_reg(0x300C, ee)) >> 31) & 1;
  return (rd(base, kCtrl) >> 1) & 1;
}

void bamcore_setirqmode(uint32_t base, uint32_t ee, uint32_t enable, uint32_t mask) {
  if (enable) {
    // Pending status is cleared before the enables are written, so that old events do not
    // interrupt at once. The disable path drops only bit 31 and leaves the enables as they are.
    wr_field(base, ee_reg(0x3004, ee), 0x80000000u, 31, 1);
    wr(base, kClear, mask);
    wr(base, kEnable, mask);
  } else {
    wr_field(base, ee_reg(0x3004, ee), 0x80000000u, 31, 0);
  }
}

uint32_t bamcore_irq_sources(uint32_t base, uint32_t ee, uint32_t mask) { return rd(base, ee_reg(0x3000, ee)) & mask; }

uint32_t bamcore_status(uint32_t base, uint32_t mask) {
  uint32_t s = rd(base, kStatus);
  // Clears each bit that was read, including those outside the mask, so a caller with a narrow
  // mask discards the rest.
  if (s) wr(base, kClear, s);
  return s & mask;
}

void bamcore_bus_error(uint32_t base, uint32_t *addr, uint32_t *data, uint32_t *ctrl) {
  *addr = rd(base, kErrAddr);
  *data = rd(base, kErrData);
  *ctrl = rd(base, kErrCtrl);
}

uint32_t bamcore_pipe_init(uint32_t base, uint32_t pipe, const bam_pipe_config_type *cfg, bool irq, uint32_t ee,
                           bool wide) {
  // The pipe reset is pulsed before any setting is written; the barrier keeps the two writes
  // apart.
  wr(base, p_reg(0x13004, pipe), 1);
  barrier();
  wr(base, p_reg(0x13004, pipe), 0);
  if (irq) bamcore_pipe_setirq(base, pipe, ee, true, cfg->options);
  wr_field(base, p_reg(0x13000, pipe), 0x8, 3, cfg->dir);
  wr_field(base, p_reg(0x13000, pipe), 0x20, 5, cfg->mode);
  wr_field(base, p_reg(0x13000, pipe), 0x10, 4, (cfg->options >> 16) & 1);
  wr(base, p_reg(0x13828, pipe), cfg->evt_thresh);
  wr(base, p_reg(0x1381C, pipe), cfg->desc_base_pa);
  if (wide) wr(base, p_reg(0x13914, pipe), 0);
  // One register holds both ring sizes, descriptors in the low half and data in the high half, so
  // each must fit 16 bits.
  wr_field(base, p_reg(0x13820, pipe), 0xFFFF, 0, cfg->desc_size);
  if (cfg->mode == BAM_MODE_BAM2BAM) {
    wr(base, p_reg(0x13824, pipe), cfg->data_base_pa);
    if (wide) wr(base, p_reg(0x13924, pipe), 0);
    wr_field(base, p_reg(0x13820, pipe), 0xFFFF0000u, 16, cfg->data_size);
    // The physical address of the peer pipe's write offset register, where this pipe's events go.
    // Peer base 0x10000000 and pipe 3 give 0x10016818.
    wr(base, p_reg(0x1382C, pipe), cfg->peer_base_pa + 0x13818 + 0x1000 * cfg->peer_pipe_num);
    if (wide) wr(base, p_reg(0x13934, pipe), 0);
  }
  wr_field(base, p_reg(0x13000, pipe), 0x1F0000, 16, cfg->lock_group);
  // Enabled last, when the rings and peer address are in place, and then read back to see whether
  // the hardware took it.
  wr_field(base, p_reg(0x13000, pipe), 0x2, 1, 1);
  if (!bamcore_pipe_enabled(base, pipe)) {
    bam_log(3, "bamcore_pipe_init:BAM Pipe successfully not enable bam_base:0X%x\n", base);
    return BAM_FAILED;
  }
  return BAM_SUCCESS;
}

void bamcore_pipe_deinit(uint32_t base, uint32_t pipe, bool clear_irq, uint32_t ee) {
  if (clear_irq) {
    wr(base, p_reg(0x13018, pipe), 0);
    wr_field(base, ee_reg(0x3004, ee), 1u << pipe, pipe, 0);
  }
  wr_field(base, p_reg(0x13000, pipe), 0x2, 1, 0);
}

void bamcore_pipe_setirq(uint32_t base, uint32_t pipe, uint32_t ee, bool on, uint32_t options) {
  if (on) {
    wr_field(base, ee_reg(0x3004, ee), 1u << pipe, pipe, 1);
    // Bits 6 and 7 are on whatever the options say, so options 0x01 give 0xC1; bam_pipe_isr
    // reports them as reset error and empty.
    wr(base, p_reg(0x13018, pipe), (options & 0x3F) | 0xC0);
  } else {
    wr(base, p_reg(0x13018, pipe), 0);
    wr_field(base, ee_reg(0x3004, ee), 1u << pipe, pipe, 0);
  }
}

uint32_t bamcore_pipe_irq_enable(uint32_t base, uint32_t pipe) { return rd(base, p_reg(0x13018, pipe)); }
void bamcore_pipe_set_irq_enable(uint32_t base, uint32_t pipe, uint32_t v) { wr(base, p_reg(0x13018, pipe), v); }

uint32_t bamcore_pipe_status(uint32_t base, uint32_t pipe) {
  uint32_t s = rd(base, p_reg(0x13010, pipe));
  // Writes back just the bits that were read, so an event arriving in between stays pending.
  wr(base, p_reg(0x13014, pipe), s);
  return s;
}

bool bamcore_pipe_in_ee_mask(uint32_t base, uint32_t pipe, uint32_t ee) {
  return (rd(base, ee_reg(0x3004, ee)) >> pipe) & 1;
}

void bamcore_set_write_offset(uint32_t base, uint32_t pipe, uint32_t offset, uint32_t bytes) {
  // Offset and byte count share the register: offset 24 with 4096 bytes is 0x10000018.
  wr(base, p_reg(0x13818, pipe), (offset & 0xFFFF) | bytes << 16);
}
uint32_t bamcore_write_offset(uint32_t base, uint32_t pipe) { return rd(base, p_reg(0x13818, pipe)) & 0xFFFF; }
uint32_t bamcore_hw_offset(uint32_t base, uint32_t pipe) { return rd(base, p_reg(0x13800, pipe)) & 0xFFFF; }
uint32_t bamcore_event_reg_offset(uint32_t pipe) { return p_reg(0x13818, pipe); }
bool bamcore_desc_fifo_full(uint32_t base, uint32_t pipe) { return (rd(base, p_reg(0x13024, pipe)) >> 16) & 1; }
bool bamcore_pipe_enabled(uint32_t base, uint32_t pipe) { return (rd(base, p_reg(0x13000, pipe)) >> 1) & 1; }
uint32_t bamcore_cons_sideband(uint32_t base, uint32_t pipe) {
  return rd(base, p_reg(0x13028, pipe)) & ((1u << 17) | (1u << 23));
}
uint32_t bamcore_halt(uint32_t base, uint32_t pipe) { return rd(base, p_reg(0x13008, pipe)) & 0xC; }
void bamcore_desc_fifo(uint32_t base, uint32_t pipe, uint32_t *addr, uint32_t *size) {
  *addr = rd(base, p_reg(0x1381C, pipe));
  *size = rd(base, p_reg(0x13820, pipe)) & 0xFFFF;
}
void bamcore_timer_config(uint32_t base, uint32_t pipe, uint32_t mode, uint32_t threshold) {
  wr_field(base, p_reg(0x13020, pipe), 0x20000000u, 29, mode);
  wr_field(base, p_reg(0x13020, pipe), 0xFFFF, 0, threshold);
}
void bamcore_timer_reset(uint32_t base, uint32_t pipe) {
  // Bit 31 is dropped and raised again, so the timer restarts with its mode and threshold kept.
  wr_field(base, p_reg(0x13020, pipe), 0x80000000u, 31, 0);
  wr_field(base, p_reg(0x13020, pipe), 0x80000000u, 31, 1);
}
uint32_t bamcore_timer_read(uint32_t base, uint32_t pipe) { return rd(base, p_reg(0x1301C, pipe)); }
