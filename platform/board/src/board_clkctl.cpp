// The clock controller's model: root generators that take their source,
// divider and M/N/D at the update handshake, branches that run only when
// enabled (or voted), out of reset and fed by a running root, the shared
// PLL (voted or driven), the processor PLL and mux, and the frequency
// counter behind the debug multiplexer. Handshake and status bits settle
// at the register write, so a driver's polls end at once.
#include "board_clkctl.h"

#include <string.h>

#include <vector>

#include "board_internal.h"

namespace {

constexpr uint32_t kRoots = 32;
constexpr uint32_t kRootSpan = kRoots * BOARD_GCC_ROOT_STRIDE;
constexpr uint32_t kCpuSelect = 0x16A;   // debug selection that reaches the processor block
constexpr uint32_t kPrngSelect = 0x150;  // the RNG branch outside the root range

// What a root generator runs on once its update has been taken.
struct root_applied {
  uint32_t cfg, m, n, d;
};

struct clkctl_state {
  std::vector<uint32_t> gcc;  // word per register of the global controller
  root_applied roots[kRoots];
  uint32_t apcs_pll[16];      // processor PLL block, from BOARD_APCS_PLL
  uint32_t apcs_root[8];      // processor mux, from BOARD_APCS_ROOT
  root_applied cpu;
  uint32_t cpu_updates;
  int32_t skew;
};
clkctl_state g_clk;

uint32_t &gcc(uint32_t off) { return g_clk.gcc[off / 4]; }

bool is_root(uint32_t off) {
  return off >= BOARD_GCC_ROOT_BASE && off < BOARD_GCC_ROOT_BASE + kRootSpan && off % BOARD_GCC_ROOT_STRIDE == 0;
}
bool is_branch(uint32_t off) {
  if (off == BOARD_GCC_PRNG_CBCR) return true;
  uint32_t rel = (off - BOARD_GCC_ROOT_BASE) % BOARD_GCC_ROOT_STRIDE;
  return off >= BOARD_GCC_ROOT_BASE && off < BOARD_GCC_ROOT_BASE + kRootSpan && rel >= 0x40 && rel < 0x70;
}

uint64_t pll_hz(uint32_t l, uint32_t alpha, uint32_t alpha_upper) {
  uint64_t frac = ((uint64_t)(alpha_upper & 0xFF) << 32) | alpha;
  return (uint64_t)BOARD_XO_HZ * l + (((uint64_t)BOARD_XO_HZ * frac + (1ull << 39)) >> 40);
}

// The shared PLL runs when this processor votes for it or drives it fully.
uint64_t gpll0_hz() {
  uint32_t mode = gcc(BOARD_GCC_GPLL0);
  bool voted = gcc(BOARD_GCC_PLL_VOTE) & 1;
  if (!voted && (mode & 7) != 7) return 0;
  if (!(gcc(BOARD_GCC_GPLL0 + 16) & 1)) return 0;  // main output off
  return pll_hz(gcc(BOARD_GCC_GPLL0 + 4), gcc(BOARD_GCC_GPLL0 + 8), gcc(BOARD_GCC_GPLL0 + 12));
}

uint64_t apcs_pll_hz() {
  const uint32_t *p = g_clk.apcs_pll;
  if ((p[0] & 7) != 7 || !(p[4] & 1)) return 0;
  return pll_hz(p[1], p[2], p[3]) / (((p[4] >> 8) & 3) + 1);
}

uint64_t divide(uint64_t hz, const root_applied &r) {
  uint32_t div2x = (r.cfg & 31) + 1;
  if (div2x > 2) hz = hz * 2 / div2x;
  if (r.cfg & 0x3000) {  // M/N counter
    uint32_t n = r.m + ~r.n;
    if (r.m != 0 && n > r.m) hz = hz * r.m / n;
  }
  return hz;
}

uint64_t gcc_source_hz(uint32_t select) {
  switch (select) {
  case 0: return BOARD_XO_HZ;
  case 1: return gpll0_hz();
  default: return 0;  // sources of other masters: not running for this processor
  }
}

uint64_t root_hz_of(uint32_t off) {
  const root_applied &r = g_clk.roots[(off - BOARD_GCC_ROOT_BASE) / BOARD_GCC_ROOT_STRIDE];
  return divide(gcc_source_hz((r.cfg >> 8) & 7), r);
}

uint64_t cpu_hz() {
  const root_applied &r = g_clk.cpu;
  uint64_t src;
  switch ((r.cfg >> 8) & 7) {
  case 0: src = BOARD_XO_HZ; break;
  case 1: src = gpll0_hz(); break;
  case 5: src = apcs_pll_hz(); break;
  default: src = 0;
  }
  return divide(src, r);
}

uint32_t branch_root(uint32_t off) {
  if (off == BOARD_GCC_PRNG_CBCR) return BOARD_GCC_PRNG_ROOT;
  return off - (off - BOARD_GCC_ROOT_BASE) % BOARD_GCC_ROOT_STRIDE;
}

bool branch_on(uint32_t off) {
  bool enabled = gcc(off) & 1;
  if (off == BOARD_GCC_PRNG_CBCR) enabled = enabled || (gcc(BOARD_GCC_BRANCH_VOTE) & 0x100);
  uint32_t reset = off == BOARD_GCC_PRNG_CBCR ? off - 4 : off + 0x40;
  return enabled && !(gcc(reset) & 1) && root_hz_of(branch_root(off)) != 0;
}

uint64_t measured_hz() {
  uint32_t sel = gcc(BOARD_GCC_DEBUG_CTL) & 0x1FF;
  if (sel == kCpuSelect) return cpu_hz();
  uint32_t cbcr;
  if (sel == kPrngSelect) {
    cbcr = BOARD_GCC_PRNG_CBCR;
  } else if (sel >= 1 && sel <= kRoots * 12) {
    cbcr = BOARD_GCC_ROOT_BASE + (sel - 1) / 12 * BOARD_GCC_ROOT_STRIDE + 0x40 + (sel - 1) % 12 * 4;
  } else {
    return 0;
  }
  return branch_on(cbcr) ? root_hz_of(branch_root(cbcr)) : 0;
}

// The counter's count for a frequency: what the driver's conversion
// ((count x 9600 + 47171) / 65543 x 4000) turns back into the nearest 4 kHz.
uint32_t counter_count() {
  int64_t hz = (int64_t)measured_hz() + g_clk.skew;
  if (hz <= 0) return 0;
  uint64_t q = ((uint64_t)hz + 2000) / 4000;
  if (q == 0) return 0;
  uint64_t count = (q * 65543 - 47171 + 9599) / 9600;
  return (uint32_t)(count & 0x1FFFFFF);
}

uint32_t gcc_read(void *, uint32_t off, unsigned) {
  off &= ~3u;
  uint32_t v = gcc(off);
  if (is_root(off)) {
    // The update settles at once; the root is off while its source is.
    return (v & ~0x80000001u) | (root_hz_of(off) ? 0 : 0x80000000u);
  }
  if (is_branch(off)) return (v & 0x0FFFFFFFu) | (branch_on(off) ? 0 : 0x80000000u);
  if (off == BOARD_GCC_GPLL0) {
    bool voted = gcc(BOARD_GCC_PLL_VOTE) & 1;
    v &= ~(0xC0000000u | 0x400000u);
    if (voted || (v & 6) == 6) v |= 0x80000000u;  // locked
    if (voted) v |= 0x40000000u;                  // active under the vote
    return v;
  }
  if (off == BOARD_GCC_COUNTER_STATUS) {
    if (!(gcc(BOARD_GCC_COUNTER_CTL) & 0x100000)) return 0;
    return 0x2000000u | counter_count();
  }
  return v;
}

void gcc_write(void *, uint32_t off, uint32_t value, unsigned) {
  off &= ~3u;
  if (is_root(off)) {
    if (value & 1) {
      root_applied &r = g_clk.roots[(off - BOARD_GCC_ROOT_BASE) / BOARD_GCC_ROOT_STRIDE];
      r = {gcc(off + 4), gcc(off + 8), gcc(off + 12), gcc(off + 16)};
    }
    gcc(off) = value & ~1u;
    return;
  }
  gcc(off) = value;
}

uint32_t apcs_read(void *ctx, uint32_t off, unsigned) {
  uint32_t base = (uint32_t)(uintptr_t)ctx + (off & ~3u);
  if (base >= BOARD_APCS_PLL && base < BOARD_APCS_PLL + sizeof g_clk.apcs_pll) {
    uint32_t v = g_clk.apcs_pll[(base - BOARD_APCS_PLL) / 4];
    if (base == BOARD_APCS_PLL) {
      v &= ~(0x80000000u | 0x400000u);
      if ((v & 6) == 6) v |= 0x80000000u;
    }
    return v;
  }
  if (base >= BOARD_APCS_ROOT && base < BOARD_APCS_ROOT + sizeof g_clk.apcs_root) {
    uint32_t v = g_clk.apcs_root[(base - BOARD_APCS_ROOT) / 4];
    if (base == BOARD_APCS_ROOT) v = (v & ~0x80000001u) | (cpu_hz() ? 0 : 0x80000000u);
    return v;
  }
  return 0;
}

void apcs_write(void *ctx, uint32_t off, uint32_t value, unsigned) {
  uint32_t base = (uint32_t)(uintptr_t)ctx + (off & ~3u);
  if (base >= BOARD_APCS_PLL && base < BOARD_APCS_PLL + sizeof g_clk.apcs_pll) {
    g_clk.apcs_pll[(base - BOARD_APCS_PLL) / 4] = value;
  } else if (base >= BOARD_APCS_ROOT && base < BOARD_APCS_ROOT + sizeof g_clk.apcs_root) {
    uint32_t *r = g_clk.apcs_root;
    if (base == BOARD_APCS_ROOT) {
      if (value & 1) {
        g_clk.cpu = {r[1], r[2], r[3], r[4]};
        g_clk.cpu_updates++;
      }
      value &= ~1u;
    }
    r[(base - BOARD_APCS_ROOT) / 4] = value;
  }
}

const board_mmio_ops kGccOps = {.read = gcc_read, .write = gcc_write};
const board_mmio_ops kApcsOps = {.read = apcs_read, .write = apcs_write};

// What the boot chain leaves: every root on the crystal oscillator, the
// shared PLL programmed for 800 MHz with its outputs on (it runs once
// voted), the processor on the crystal oscillator and its PLL off.
void reset_state() {
  g_clk.gcc.assign(BOARD_GCC_SIZE / 4, 0);
  memset(g_clk.roots, 0, sizeof g_clk.roots);
  memset(g_clk.apcs_pll, 0, sizeof g_clk.apcs_pll);
  memset(g_clk.apcs_root, 0, sizeof g_clk.apcs_root);
  g_clk.cpu = {};
  g_clk.cpu_updates = 0;
  g_clk.skew = 0;
  gcc(BOARD_GCC_GPLL0) = 0x100000;  // under the vote state machine
  gcc(BOARD_GCC_GPLL0 + 4) = 41;
  gcc(BOARD_GCC_GPLL0 + 8) = 0xAAAAAAAA;
  gcc(BOARD_GCC_GPLL0 + 12) = 0xAA;
  gcc(BOARD_GCC_GPLL0 + 16) = 0x1000001;  // main output, fractional mode
}

void board_clkctl_init() {
  reset_state();
  board_mmio_add("CLK_CTL", BOARD_GCC_BASE, BOARD_GCC_SIZE, &kGccOps, nullptr);
  board_mmio_add("APCS_PLL", BOARD_APCS_PLL_WINDOW, 0x1000, &kApcsOps, (void *)(uintptr_t)(BOARD_APCS_PLL_WINDOW - BOARD_APCS_BASE));
  board_mmio_add("APCS_CLK_MUX", BOARD_APCS_MUX_WINDOW, 0x1000, &kApcsOps,
                 (void *)(uintptr_t)(BOARD_APCS_MUX_WINDOW - BOARD_APCS_BASE));
}

}  // namespace

extern const board_model board_model_clkctl = {.name = "clkctl", .init = board_clkctl_init, .fini = nullptr};

extern "C" uint32_t board_clkctl_peek(uint32_t phys) {
  board_lock_guard lock;
  uint32_t v = 0;
  if (phys >= BOARD_GCC_BASE && phys < BOARD_GCC_BASE + BOARD_GCC_SIZE) {
    v = gcc_read(nullptr, phys - BOARD_GCC_BASE, 4);
  } else if (phys >= BOARD_APCS_BASE && phys < BOARD_APCS_BASE + 0x20000) {
    v = apcs_read(nullptr, phys - BOARD_APCS_BASE, 4);
  }
  return v;
}

uint32_t board_clkctl_branch_hz_locked(uint32_t cbcr) {
  if (cbcr < BOARD_GCC_ROOT_BASE || cbcr >= BOARD_GCC_ROOT_BASE + kRoots * BOARD_GCC_ROOT_STRIDE) return 0;
  return branch_on(cbcr) ? (uint32_t)root_hz_of(branch_root(cbcr)) : 0;
}

extern "C" uint32_t board_clkctl_root_hz(uint32_t root) {
  board_lock_guard lock;
  uint32_t hz = is_root(root) ? (uint32_t)root_hz_of(root) : 0;
  return hz;
}

extern "C" uint32_t board_clkctl_cpu_hz(void) {
  board_lock_guard lock;
  uint32_t hz = (uint32_t)cpu_hz();
  return hz;
}

extern "C" uint32_t board_clkctl_cpu_mux_updates(void) {
  board_lock_guard lock;
  uint32_t n = g_clk.cpu_updates;
  return n;
}

extern "C" void board_clkctl_set_counter_skew(int32_t hz) {
  board_lock_guard lock;
  g_clk.skew = hz;
}
