// The QoS registers of the two kinds of bus hardware, the limiter fields of
// a network-on-chip master and the halt registers. Every operation checks
// only its bounds and then writes; the arithmetic is the hardware's units
// (QoS clock in kHz, windows in ns, bandwidths in bytes per second).
#include "board.h"
#include "icb_qos_hal.h"
#include "timetick.h"

namespace {

// Translates QoS settings into register fields for BIMC ports, network-on-chip ports and limiters,
// and drives the halt registers. The init calls come first: they fill the info records with the
// port counts or block layout that the later calls use for bounds and addresses. Setters check the
// port, compute fields in the hardware's units, clamp where a field could overflow and write
// through rd and wr. A call with a bad argument returns without writing, and nothing here locks,
// so callers must serialise the read-modify-write sequences.
uint32_t rd(uint32_t a) { return board_reg_read32(a); }
void wr(uint32_t a, uint32_t v) { board_reg_write32(a, v); }

uint64_t ceil_div(uint64_t a, uint64_t b) { return b ? (a + b - 1) / b : 0; }

// ---- kind 0 ----------------------------------------------------------------

constexpr uint32_t kScaleVersion = 0x30020001, kLevelVersion = 0x20010001;
constexpr uint32_t kCfg = 0x300, kPeriod = 0x304, kCount = 0x308, kThrHigh = 0x320, kThrMed = 0x324,
                   kThrLow = 0x328;
constexpr uint32_t kKeep = 0xFF000000u;

// Each master port has a block of 0x4000 bytes: port 3 starts at base + 0x14000.
uint32_t master_block(const icb_bimc_info *info, uint32_t port) { return info->base + 0x8000 + 0x4000 * port; }

bool master_ok(const icb_bimc_info *info, uint32_t port) { return info && port < info->master_port_count; }

// Converts the distance between threshold and bandwidth into bytes per period, signed. At f 19200
// and period 19, a threshold 10000000 above the bandwidth gives 9 and one as far below gives -9,
// since the division truncates towards zero.
int16_t threshold(uint64_t thr, uint64_t bw, bool scale, uint32_t period, uint32_t f) {
  int64_t d = (int64_t)(thr - bw);
  // The distance must shrink by the same 16 as the count, or the two would be in different units.
  if (scale) d >>= 4;
  return (int16_t)(d * (int64_t)period / ((int64_t)f * 1000));
}

// The regulator of one block: the port's own (cfg at +0x300) or a level's
// (cfg at +0x0); the other registers follow at the same distances.
void set_regulator(const icb_bimc_info *info, uint32_t cfg, const icb_bimc_bandwidth *bw) {
  uint32_t f = info->qos_freq;
  if (!f) return;
  uint32_t period_reg = cfg + (kPeriod - kCfg), count_reg = cfg + (kCount - kCfg);
  uint32_t thr[3] = {cfg + (kThrHigh - kCfg), cfg + (kThrMed - kCfg), cfg + (kThrLow - kCfg)};
  bool scaled_hw = info->hw_version >= kScaleVersion;
  // Turns regulation off by zeroing period, count and thresholds. On scaling hardware the config
  // bits 1 to 23 are cleared too, while bit 0 and the top byte stay.
  if (!bw || bw->bandwidth == 0 || bw->window == 0) {
    if (scaled_hw) wr(cfg, rd(cfg) & ~0x00FFFFFEu);
    wr(period_reg, 0);
    wr(count_reg, 0);
    for (uint32_t r : thr) wr(r, 0);
    return;
  }
  uint32_t product = bw->window * f;  // the hardware's 32-bit product
  // The period is the window in QoS clock cycles: 1000 ns at 19200 kHz gives 19. The bound keeps
  // the quotient within the 10-bit field, and larger products saturate at 1023.
  uint32_t period = product < 1024000000u ? product / 1000000u : 1023;
  // Bytes allowed per period, rounded up: 100000000 bytes per second with period 19 at 19200 kHz
  // gives 99.
  uint64_t count = ceil_div(bw->bandwidth * period, (uint64_t)f * 1000);
  bool scale = false;
  // The count has to stay within 32767. Older hardware clamps it; newer hardware counts in units
  // of 16, so 40000 becomes 2500 with the scale bit set, and the clamp applies only after that.
  if (count >= 32768) {
    if (!scaled_hw) {
      count = 32767;
    } else {
      scale = true;
      count >>= 4;
      if (count > 32767) count = 32767;
    }
  }
  if (scaled_hw) wr(cfg, (rd(cfg) & (kKeep | 1u)) | ((scale ? 1u : 0u) << 4));
  wr(period_reg, period & 0x3FF);
  wr(count_reg, (uint32_t)count & 0xFFFF);
  const uint64_t values[3] = {bw->thr_high, bw->thr_med, bw->thr_low};
  // The cast keeps the two's complement pattern in the low 16 bits: -9 is written as 0xFFF7.
  for (int i = 0; i < 3; i++) wr(thr[i], (uint16_t)threshold(values[i], bw->bandwidth, scale, period, f));
}

// ---- kind 1 ----------------------------------------------------------------

uint32_t noc_block(const icb_noc_info *info, uint32_t port) {
  return info->base + info->qos_offset + info->qos_stride * port;
}
bool noc_ok(const icb_noc_info *info, uint32_t port) { return info && port < info->port_count; }
uint32_t modes_of(const icb_noc_info *info, uint32_t port) { return info->port_modes ? info->port_modes[port] : 0; }

}  // namespace

extern "C" {

// Needs a mapped base. The port counts come from the hardware, and until they are read the bounds
// checks work with whatever the record holds.
void bimc_hal_init(icb_bimc_info *info) {
  if (!info) return;
  uint32_t ports = rd(info->base + 0x1020);
  info->master_port_count = ports & 0xFF;
  info->slave_port_count = (ports >> 8) & 0xFF;
  info->hw_field_16_23 = (ports >> 16) & 0xFF;
  info->addr_width = (ports >> 24) & 0xFF;
  info->hw_field_1030 = rd(info->base + 0x1030) >> 16;
  info->hw_version = rd(info->base);
}

void bimc_hal_set_mode(icb_bimc_info *info, uint32_t port, uint32_t mode) {
  if (!master_ok(info, port) || mode > 3) return;
  uint32_t cfg = master_block(info, port) + kCfg;
  // Bit 0 is cleared for mode 2 and set for the other modes; of the rest only the top byte is
  // kept.
  wr(cfg, (rd(cfg) & kKeep) | (mode == 2 ? 0u : 1u));
}

void bimc_hal_set_priority(icb_bimc_info *info, uint32_t port, uint32_t mode, const icb_bimc_priority *p) {
  if (!master_ok(info, port) || !p) return;
  uint32_t b = master_block(info, port);
  // Mode 0 gives all four level registers the same fixed priority and switches the regulator off,
  // so no old bandwidth setting lingers. Modes 1 and 3 write one register per level; mode 2 writes
  // nothing.
  if (mode == 0) {
    uint32_t v = ((p->fixed.req_prio & 3) << 8) | (p->fixed.prio & 3);
    for (uint32_t r = 0x340; r <= 0x34C; r += 4) wr(b + r, v);
    set_regulator(info, b + kCfg, nullptr);
  } else if (mode == 1 || mode == 3) {
    for (uint32_t i = 0; i < 4; i++) {
      const icb_bimc_level &l = p->levels[i];
      // The registers run downwards: level 0 is at 0x34C and level 3 at 0x340.
      wr(b + 0x34C - 4 * i, ((uint32_t)(l.level_flag & 1) << 31) | ((l.req_prio & 3) << 8) | (l.prio & 3));
    }
  }
}

void bimc_hal_set_bandwidth(icb_bimc_info *info, uint32_t port, const icb_bimc_bandwidth *bw) {
  if (!master_ok(info, port) || !bw) return;
  set_regulator(info, master_block(info, port) + kCfg, bw);
}

void bimc_hal_set_level_bandwidth(icb_bimc_info *info, uint32_t port, uint32_t level, const icb_bimc_bandwidth *bw) {
  if (!master_ok(info, port) || !bw || level < 1 || level > 3) return;
  if (info->hw_version < kLevelVersion || !info->qos_freq) return;
  // Level 1 has its regulator at +0x800, level 2 at +0x900 and level 3 at +0xA00.
  set_regulator(info, master_block(info, port) + 0x800 + 0x100 * (level - 1), bw);
}

void bimc_hal_set_slave_arbitration(icb_bimc_info *info, uint32_t slave_port, uint32_t value) {
  if (!info || slave_port >= info->slave_port_count) return;
  uint32_t b = info->base + 0x8000 * slave_port;
  if ((rd(b + 0x49020) & 0xFF) != 1) return;
  wr(b + 0x49210, value | (rd(b + 0x49210) & 0xF0000000u));
}

// Layout 3 with a nonzero stride means the record already holds its own offset and stride, which
// are kept. Layout 3 without a stride, or any larger value, falls back to layout 0.
void noc_hal_init(icb_noc_info *info) {
  if (!info) return;
  static const uint32_t pairs[3][2] = {{0x3000, 0x80}, {0x7000, 0x1000}, {0x5000, 0x80}};
  uint32_t layout = info->layout > 3 ? 0 : info->layout;
  if (layout == 3 && info->qos_stride != 0) return;
  if (layout == 3) layout = 0;
  info->qos_offset = pairs[layout][0];
  info->qos_stride = pairs[layout][1];
}

void noc_hal_set_mode(icb_noc_info *info, uint32_t port, uint32_t mode) {
  if (!noc_ok(info, port)) return;
  uint32_t allowed = modes_of(info, port);
  // A mask of exactly 1 permits only mode 0, so the mode register is left alone.
  if (allowed == 1 || mode >= 4 || !((allowed >> mode) & 1)) return;
  wr(noc_block(info, port) + 0xC, mode & 3);
}

void noc_hal_set_priority(icb_noc_info *info, uint32_t port, const icb_noc_priority *p) {
  if (!noc_ok(info, port) || !p) return;
  uint32_t r = noc_block(info, port) + 0x8;
  // Each field is changed by its own read-modify-write; priorities 1 and 1 leave 0x5 in the low
  // four bits.
  wr(r, (rd(r) & ~0xCu) | ((p->p_high & 3) << 2));
  wr(r, (rd(r) & ~0x3u) | (p->p_low & 3));
}

void noc_hal_set_bandwidth(icb_noc_info *info, uint32_t port, const icb_noc_bandwidth *bw) {
  if (!noc_ok(info, port) || !bw || !info->qos_freq || !(modes_of(info, port) & 0xA)) return;
  uint64_t f = info->qos_freq;
  uint32_t b = noc_block(info, port);
  // The limiter must not run on half-written values.
  uint32_t mode = rd(b + 0xC);
  if ((mode & 3) == 1 || (mode & 3) == 3) wr(b + 0xC, 0);
  // The highest rate the 16-bit field can express, rounded up to whole millions: 9831000000 at
  // 19200 kHz. Capping there also keeps the products below from growing with an oversized request.
  uint64_t ceiling = ceil_div(0xFFFFull * f * 2, 256000) * 1000000;
  uint64_t v = bw->bandwidth < ceiling ? bw->bandwidth : ceiling;
  uint64_t field = 0, sat = 0;
  if (bw->bandwidth) {
    // The rate in 1/256 bytes per cycle of a clock at twice f: 100000000 at 19200 kHz gives 667.
    // Because the ceiling is rounded up, the result can still pass 0xFFFF and needs its own clamp.
    field = ceil_div(v * 256, f * 2000);
    if (field > 0xFFFF) field = 0xFFFF;
    sat = ceil_div(ceil_div(v, 100000) * bw->window * f, 40960000000ull);
    if (sat > 0x3FF) sat = 0x3FF;
  }
  wr(b + 0x10, (uint32_t)field);
  wr(b + 0x14, (uint32_t)sat);
  // Puts back the mode that was read at the start, so the limiter resumes with both new values in
  // place.
  wr(b + 0xC, mode);
}

// Reverses the field arithmetic, but only approximately because of the rounding. At 19200 kHz,
// 100000000 over 1000 ns is stored as 667 and 1, which reads back as 100000000 over 2133 ns.
void noc_hal_get_bandwidth(icb_noc_info *info, uint32_t port, icb_noc_bandwidth *out) {
  if (!out) return;
  *out = {0, 0};
  if (!noc_ok(info, port) || !(modes_of(info, port) & 0xA)) return;
  uint64_t f = info->qos_freq;
  uint32_t b = noc_block(info, port);
  uint64_t field = rd(b + 0x10) & 0xFFFF, sat = rd(b + 0x14) & 0x3FF;
  out->bandwidth = field * f * 2 / 256000 * 1000000;
  out->window = out->bandwidth && f ? (uint32_t)(sat * 4096000000000000ull / (out->bandwidth * f)) : 0;
}

void noc_hal_set_limit(icb_noc_limiter *limiter, uint32_t index, uint32_t level, uint64_t bandwidth) {
  if (!limiter || index >= limiter->entry_count || level < 1 || level > 7) return;
  // The field counts whole millions of bytes per second and saturates at 65535, so an all-ones
  // bandwidth becomes the largest limit.
  uint64_t mbps = bandwidth / 1000000;
  uint32_t v = mbps > 65535 ? 65535 : (uint32_t)mbps;
  // Two levels share a word, even ones in the upper half and odd ones in the lower. Levels 2 and 3
  // are at offset 32, levels 6 and 7 at 24, and level 1 is alone at 36.
  uint32_t a = limiter->base + 0x200 * index + 24 + 4 * (3 - level / 2);
  uint32_t w = rd(a);
  wr(a, level % 2 == 0 ? (w & 0x0000FFFFu) | (v << 16) : (w & 0xFFFF0000u) | v);
}

void tcsr_hal_init(icb_tcsr_info *) {}

uint32_t tcsr_hal_halt_port(icb_tcsr_info *info, uint32_t port) {
  if (!info || port >= info->port_count) return 0;
  uint32_t halt = info->base + info->offset + info->stride * port;
  wr(halt, 1);
  // Waits for bit 0 of the next register, at most poll_count times with poll_us between reads, so
  // a silent port can't hang the caller.
  for (uint32_t i = 0; i < info->poll_count; i++) {
    if (rd(halt + 4) & 1) return 1;
    busywait_us(info->poll_us);
  }
  // Never acknowledged: the port must not stay half-halted.
  wr(halt, 0);
  return 0;
}

// Releases the port without waiting for an acknowledgement; 0 is returned only for a null record
// or a port out of range.
uint32_t tcsr_hal_unhalt_port(icb_tcsr_info *info, uint32_t port) {
  if (!info || port >= info->port_count) return 0;
  wr(info->base + info->offset + info->stride * port, 0);
  return 1;
}

}  // extern "C"
