// The chip's clock controller for the clock HAL: the branch, root and PLL
// register operations and the descriptors of the global controller's and
// the processor block's domains, installed at start from constant copies.
#include <string.h>

#include "board.h"
#include "clock_hal.h"

// Added to the descriptors once, at install, but read afresh for each frequency measurement.
// Changing a base later would move the measurement registers and not the installed clocks.
uint32_t g_hal_clk_gcc_base;
uint32_t g_hal_clk_apcs_base;

namespace {

uint32_t rd(uint32_t a) { return board_reg_read32(a); }
void wr(uint32_t a, uint32_t v) { board_reg_write32(a, v); }
// A read followed by a write, as in clr below: bits outside the mask keep the value read, so
// nothing else may change the register between the two accesses.
void set(uint32_t a, uint32_t m) { wr(a, rd(a) | m); }
void clr(uint32_t a, uint32_t m) { wr(a, rd(a) & ~m); }

// ---- branches ---------------------------------------------------------------

uint32_t enable_reg(HALClockDesc *c, uint32_t *mask) {
  // Picks where a clock is requested. A voted clock uses its mask in the vote register, others bit
  // 0 of their own cbcr. Enable, disable and the enabled query share this choice and so cannot
  // disagree.
  if (c->vote_reg) {
    *mask = c->vote_mask;
    return c->vote_reg;
  }
  *mask = 1;
  return c->cbcr;
}
// Only places the request; whether the clock runs is read separately by branch_is_on.
void branch_enable(HALClockDesc *c) {
  uint32_t m, r = enable_reg(c, &m);
  set(r, m);
}
void branch_disable(HALClockDesc *c) {
  uint32_t m, r = enable_reg(c, &m);
  clr(r, m);
}
// Reports the request, not the state: a branch can be enabled here before branch_is_on sees it
// running.
bool branch_is_enabled(HALClockDesc *c) {
  uint32_t m, r = enable_reg(c, &m);
  return rd(r) & m;
}
// The state is in the top four bits of cbcr, even for a voted clock. 0x20000001 gives 2 and counts
// as on; 0x80000001 gives 8 and counts as off, although its enable bit is set.
bool branch_is_on(HALClockDesc *c) {
  uint32_t status = rd(c->cbcr) >> 28;
  return status == 0 || status == 2;
}
// The reset stays asserted until a second call with false. The caller chooses how long to hold it.
void branch_reset(HALClockDesc *c, bool assert) {
  if (assert) set(c->bcr, 1);
  else clr(c->bcr, 1);
}
bool branch_is_reset(HALClockDesc *c) { return rd(c->bcr) & 1; }
// The nine bits from bit 16 hold the divider less one, which allows 1 to 512. Divider 4 is stored
// as 3, that is 0x30000, and branch_get_divider returns 4 again. A divider of 0 is treated as 1.
void branch_set_divider(HALClockDesc *c, uint32_t divider) {
  uint32_t field = divider > 1 ? divider - 1 : 0;
  wr(c->cbcr, (rd(c->cbcr) & ~0x1FF0000u) | ((field << 16) & 0x1FF0000u));
}
uint32_t branch_get_divider(HALClockDesc *c) { return ((rd(c->cbcr) >> 16) & 0x1FF) + 1; }
// Values 0 and 1 set and clear bit 14, and 2 and 3 do the same for bit 13. Value 4 sets bit 12,
// and other values change nothing.
void branch_config_mem(HALClockDesc *c, uint32_t value) {
  switch (value) {
  case 0: set(c->cbcr, 1u << 14); break;
  case 1: clr(c->cbcr, 1u << 14); break;
  case 2: set(c->cbcr, 1u << 13); break;
  case 3: clr(c->cbcr, 1u << 13); break;
  case 4: set(c->cbcr, 1u << 12); break;
  default: break;
  }
}

// config and invert are null, so both are reported as unsupported and calls to them do nothing.
const HALClockControl kBranch = {
    .enable = branch_enable,
    .disable = branch_disable,
    .is_enabled = branch_is_enabled,
    .is_on = branch_is_on,
    .reset = branch_reset,
    .is_reset = branch_is_reset,
    .config = nullptr,
    .reserved = nullptr,
    .set_divider = branch_set_divider,
    .get_divider = branch_get_divider,
    .config_mem = branch_config_mem,
    .invert = nullptr,
};

bool always(HALClockDesc *) { return true; }
// The processor clock has no registers of its own: it runs whenever the
// processor does.
const HALClockControl kCpuClock = {
    .enable = nullptr,
    .disable = nullptr,
    .is_enabled = always,
    .is_on = always,
    .reset = nullptr,
    .is_reset = nullptr,
    .config = nullptr,
    .reserved = nullptr,
    .set_divider = nullptr,
    .get_divider = nullptr,
    .config_mem = nullptr,
    .invert = nullptr,
};

// ---- roots ------------------------------------------------------------------

void root_config_mux(HALClockDomainDesc *d, const HALClockMuxConfig *m) {
  // The map ends at source 0. An unlisted source, and source 0 itself, return before any register
  // is written, so the root keeps running as it was.
  const HALSourceMapEntry *e = d->ctl->map;
  while (e->source && e->source != m->source) e++;
  if (!e->source) return;
  uint32_t r = d->root;
  uint32_t div = m->div2x ? m->div2x - 1 : 0;
  // Replaces the divider (bits 0 to 4), the source select (8 to 10) and bits 12 and 13, and keeps
  // the rest. In a global root, source 2 with div2x 6 gives select 1 and divider field 5, so
  // 0x105.
  uint32_t cfg = (rd(r + 4) & ~0x371Fu) | (div & 31) | ((e->select << 8) & 0x700);
  // Fractional division is used only for 0 < m < n. Otherwise bit 13 stays clear from the mask
  // above and the three registers keep their old values.
  if (m->m != 0 && m->m < m->n) {
    wr(r + 8, m->m);
    // The registers take complements: m = 1, n = 4 writes 1 and ~3, and root_detect_mux recovers n
    // as 1 + 3 = 4.
    wr(r + 12, ~(m->n - m->m));
    wr(r + 16, ~m->d2);
    cfg |= 1u << 13;
  }
  // Written before bit 0 of the root is set, as that bit asks the root to take over what the
  // registers hold by then.
  wr(r + 4, cfg);
  set(r, 1);
  // Bounded where the hardware would not be: a root that never takes its
  // update leaves the old configuration running.
  HAL_clk_WaitForBitClear(r, 1, 1000);
}

void root_detect_mux(HALClockDomainDesc *d, HALClockMuxConfig *m) {
  *m = {};
  // The result was cleared above, so a select the map does not list leaves source 0 and every
  // other field 0.
  uint32_t r = d->root, cfg = rd(r + 4);
  uint32_t sel = (cfg >> 8) & 7;
  const HALSourceMapEntry *e = d->ctl->map;
  while (e->source && e->select != sel) e++;
  if (!e->source) return;
  m->source = e->source;
  // Never below 1, so a root configured with div2x 0 reads back as 1. Allow for this when
  // comparing configurations.
  m->div2x = (cfg & 31) + 1;
  if (cfg & 0x3000) {
    m->m = rd(r + 8);
    // Reverses the complements root_config_mux wrote, which is why m has to be read first.
    m->n = m->m + ~rd(r + 12);
    m->d2 = ~rd(r + 16);
  }
}

// Bit 31 set means the root is off.
bool root_is_on(HALClockDomainDesc *d) { return !(rd(d->root) & 0x80000000u); }

// Pairs of source and select. The list ends on source 0 and not on select 0, because source 1
// really uses select 0.
const HALSourceMapEntry kGccMap[] = {{1, 0}, {2, 1}, {6, 3}, {19, 6}, {20, 2}, {22, 7}, {0, 0}};
// The processor block numbers its inputs differently: source 20 is select 6 here and 2 above.
// Source 12, the processor PLL, appears only in this map, so a global root cannot be switched to
// it.
const HALSourceMapEntry kApcsMap[] = {{1, 0}, {2, 1}, {5, 2}, {6, 3}, {9, 4}, {12, 5}, {20, 6}, {22, 7}, {0, 0}};
const HALDomainControl kGccDomain = {
    .config_mux = root_config_mux, .detect_mux = root_detect_mux, .is_root_on = root_is_on, .map = kGccMap};
const HALDomainControl kApcsDomain = {
    .config_mux = root_config_mux, .detect_mux = root_detect_mux, .is_root_on = root_is_on, .map = kApcsMap};

// ---- PLLs -------------------------------------------------------------------

HALPLLContext *pll(void *ctx) { return static_cast<HALPLLContext *>(ctx); }
// Bits of the PLL's first register. kLock and kActive are polled until set, and kUpdate is set by
// software and polled until it clears. kVoteFsm hands the PLL to its vote state machine.
constexpr uint32_t kLock = 1u << 31, kActive = 1u << 30, kUpdate = 1u << 22, kVoteFsm = 1u << 20;

// All three low bits must be set. A PLL stopped halfway, as by disable modes 1 and 3 that leave
// some of them set, counts as disabled.
bool pll_is_enabled(void *ctx) { return (rd(pll(ctx)->base) & 7) == 7; }

// Each mode resumes from the state the same mode of pll_disable leaves, so the two must be paired.
// In all modes bit 0 is set last, after lock, and a lock that does not come returns false before
// that. An enabled PLL returns true whatever the mode.
bool pll_enable(void *ctx, uint32_t mode, uint32_t *word) {
  HALPLLContext *p = pll(ctx);
  uint32_t m = p->base, c20 = p->base + 20;
  if (pll_is_enabled(ctx)) return true;
  switch (mode) {
  case 0:
    set(c20, 1u << 2);
    set(m, 1u << 1);
    // Bit 2 follows bit 1 only after this delay, and lock is not polled until both are set.
    HAL_clk_BusyWait(5);
    set(m, 1u << 2);
    if (!HAL_clk_WaitForBitSet(m, kLock, 200)) return false;
    set(m, 1);
    return true;
  // Sets bits 2 and 0 but not bit 1, relying on pll_disable mode 1 having left bit 1 set. From a
  // full stop use mode 0.
  case 1:
    if (p->mode != HAL_PLL_CONTROLLED_HERE) return false;
    set(c20, 0x38);
    set(m, 1u << 2);
    if (!HAL_clk_WaitForBitSet(m, kLock, 200)) return false;
    set(m, 1);
    clr(c20, 0x38);
    return true;
  case 2:
    if (p->mode != HAL_PLL_CONTROLLED_HERE || !word) return false;
    set(m, 1u << 1);
    HAL_clk_BusyWait(5);
    // Puts back the word pll_disable saved. It is read at offset 36 and written at offset 40, so
    // the two addresses differ on purpose.
    wr(p->base + 40, *word);
    set(c20, 0x78);
    set(m, kUpdate);
    // The PLL must have taken the restored word before bit 0x40 is dropped and bit 2 is set; the
    // second update request then goes out together with bit 2.
    if (!HAL_clk_WaitForBitClear(m, kUpdate, 200)) return false;
    clr(c20, 0x40);
    set(m, kUpdate | 4);
    if (!HAL_clk_WaitForBitSet(m, kLock, 200)) return false;
    set(m, kUpdate | 5);
    clr(c20, 0x78);
    return true;
  // Undoes disable mode 3, which cleared bit 0 and set bit 1 at offset 20. Bit 0 at offset 32 is
  // held only until lock returns.
  case 3:
    if (p->mode != HAL_PLL_CONTROLLED_HERE) return false;
    set(p->base + 32, 1);
    clr(c20, 2);
    if (!HAL_clk_WaitForBitSet(m, kLock, 200)) return false;
    clr(p->base + 32, 1);
    set(m, 1);
    return true;
  default: return false;
  }
}

// Reverses the enable order: bit 0 goes first, and after a short wait come the bits the mode gives
// up. Mode 0 clears all three, mode 1 keeps bit 1, and mode 3 keeps bits 1 and 2. Nothing is
// polled, and a refused mode returns without a sign.
void pll_disable(void *ctx, uint32_t mode, uint32_t *word) {
  HALPLLContext *p = pll(ctx);
  uint32_t m = p->base, c20 = p->base + 20;
  switch (mode) {
  case 0:
    clr(m, 1);
    HAL_clk_BusyWait(1);
    clr(m, 6);
    break;
  case 1:
    if (p->mode != HAL_PLL_CONTROLLED_HERE) return;
    clr(m, 1);
    HAL_clk_BusyWait(1);
    clr(m, 4);
    break;
  case 2:
    if (p->mode != HAL_PLL_CONTROLLED_HERE || !word) return;
    clr(m, 1);
    HAL_clk_BusyWait(1);
    // The field at offset 20 is set before offset 36 is read, and the word is saved while bits 1
    // and 2 are still on. Saving it after they are cleared would break the order this mode depends
    // on.
    wr(c20, (rd(c20) & ~0x700u) | 2);
    *word = rd(p->base + 36);
    clr(m, 6);
    clr(c20, 2);
    break;
  case 3:
    if (p->mode != HAL_PLL_CONTROLLED_HERE) return;
    clr(m, 1);
    HAL_clk_BusyWait(5);
    set(c20, 2);
    break;
  default: break;
  }
}

// Options come in pairs on one bit, but the order differs: 1 sets and 2 clears kVoteFsm, while
// from 3 on the odd option clears and the even one sets. Options 7 and 8 do nothing.
void pll_config_output(void *ctx, uint32_t option) {
  uint32_t m = pll(ctx)->base, u = pll(ctx)->base + 16;
  switch (option) {
  case 1: set(m, kVoteFsm); break;
  case 2: clr(m, kVoteFsm); break;
  case 3: clr(u, 2); break;
  case 4: set(u, 2); break;
  case 5: clr(u, 4); break;
  case 6: set(u, 4); break;
  case 9: clr(u, 8); break;
  case 10: set(u, 8); break;
  case 11: clr(u, 1); break;
  case 12: set(u, 1); break;
  default: break;
  }
}

// Only fills the registers. The caller makes the change take effect, by having the PLL stopped
// around it or through pll_update.
void write_rates(HALPLLContext *p, const HALClockPLLConfig *c) {
  wr(p->base + 4, c->l);
  wr(p->base + 8, c->alpha);
  wr(p->base + 12, c->alpha_upper);
}

// Stops the PLL if it ran, rewrites rates and dividers, and brings it back as it was. A PLL that
// was off and not under the vote state machine stays off.
bool pll_config_full(void *ctx, const HALClockPLLConfig *c) {
  HALPLLContext *p = pll(ctx);
  uint32_t m = p->base, u = p->base + 16;
  bool fsm = rd(m) & kVoteFsm;
  bool was_enabled = pll_is_enabled(ctx);
  if (was_enabled) pll_disable(ctx, 0, nullptr);
  // Vote control is taken off while the registers change; the rearm sequence below sets the bit
  // again.
  if (fsm) clr(m, kVoteFsm);
  write_rates(p, c);
  // Clears the fields rebuilt below and keeps other bits, such as the outputs chosen through
  // pll_config_output. With vco 0, pre_div 2, post_div 4 and a nonzero alpha, the new bits are
  // 0x1000, 0x300 and 0x1000000.
  uint32_t user = rd(u) & ~0x1307300u;
  if (c->vco == 1) user |= 1u << 20;
  else if (c->vco == 2) user |= 1u << 21;
  // A pre_div of 0 or above 8 leaves the field at 0, which is a ratio of 1.
  if (c->pre_div >= 1 && c->pre_div - 1 < 8) user |= (c->pre_div - 1) << 12;
  if (c->post_div == 2 || c->post_div == 4 || c->post_div == 8 || c->post_div == 16) user |= (c->post_div - 1) << 8;
  // The fractional part is switched on only when there is one, so a whole-number rate runs with
  // bit 24 clear.
  if (c->alpha || c->alpha_upper) user |= 1u << 24;
  wr(u, user);
  if (fsm) {
    // Rearm the vote state machine rather than restart the PLL.
    uint32_t saved = rd(m) & ~kVoteFsm;
    // Three steps from the same saved value: bit 21 goes up alone, kVoteFsm joins it with the
    // field in bits 8 to 19 rewritten, then bit 21 drops. Merging the writes would lose the pulse
    // on bit 21 around the setting of kVoteFsm.
    wr(m, saved | 0x200000);
    wr(m, (saved & ~0xFFF00u) | 0x304000);
    wr(m, (saved & ~0x2FFF00u) | 0x104000);
  } else if (was_enabled) {
    pll_enable(ctx, 0, nullptr);
  }
  return true;
}

// In the write-only mode there is nothing to wait for. Otherwise the request bit must clear first
// and lock is polled 1 us later, each with its own limit.
bool pll_update(HALPLLContext *p, uint32_t mode) {
  if (mode != HAL_PLL_CONFIG_UPDATE) return true;
  set(p->base, kUpdate);
  if (!HAL_clk_WaitForBitClear(p->base, kUpdate, 200)) return false;
  HAL_clk_BusyWait(1);
  return HAL_clk_WaitForBitSet(p->base, kLock, 200);
}

bool pll_config_a(void *ctx, const HALClockPLLConfig *c, uint32_t mode) {
  if (mode == HAL_PLL_CONFIG_FULL) return pll_config_full(ctx, c);
  HALPLLContext *p = pll(ctx);
  // Changing a running PLL needs both a known mode and control by this processor; both are checked
  // before the first write.
  if ((mode != HAL_PLL_CONFIG_UPDATE && mode != HAL_PLL_CONFIG_WRITE_ONLY) || p->mode != HAL_PLL_CONTROLLED_HERE)
    return false;
  write_rates(p, c);
  return pll_update(p, mode);
}

// The processor PLL may also move its post-divider between 1 and 2 while it
// runs: a rise goes in before the new rate, a fall after the update.
bool pll_config_b(void *ctx, const HALClockPLLConfig *c, uint32_t mode) {
  if (mode == HAL_PLL_CONFIG_FULL) return pll_config_full(ctx, c);
  HALPLLContext *p = pll(ctx);
  if ((mode != HAL_PLL_CONFIG_UPDATE && mode != HAL_PLL_CONFIG_WRITE_ONLY) || p->mode != HAL_PLL_CONTROLLED_HERE)
    return false;
  uint32_t u = p->base + 16;
  // The register holds the ratio less one, so cur is 1 to 4. A post_div of 0 asks for 1.
  uint32_t cur = ((rd(u) >> 8) & 3) + 1, want = c->post_div ? c->post_div : 1;
  // Refused before any write, so the PLL keeps its old rate and divider.
  if (cur > 2 || want > 2) return false;
  // With the rise first, the output steps from old to old / 2 to new / 2. With the fall last it
  // goes from old / 2 to new / 2 to new. Either way no step is faster than the faster end.
  if (want > cur) wr(u, (rd(u) & ~0x300u) | ((want - 1) << 8));
  write_rates(p, c);
  if (!pll_update(p, mode)) return false;
  // Reached only after lock on the new rate. In the write-only mode the fall is not written, as
  // the old rate may still be running.
  if (mode == HAL_PLL_CONFIG_UPDATE && want < cur) wr(u, (rd(u) & ~0x300u) | ((want - 1) << 8));
  return true;
}

// The source reported is the crystal oscillator, without reading a register. Being nonzero, it
// also tells the caller of HAL_clk_DetectPLLConfig that the fields were filled.
void pll_detect(void *ctx, HALClockPLLConfig *c) {
  HALPLLContext *p = pll(ctx);
  uint32_t user = rd(p->base + 16);
  *c = {};
  c->source = HAL_CLK_SOURCE_XO;
  c->vco = (user >> 20) & 3;
  c->pre_div = ((user >> 12) & 7) + 1;
  c->post_div = ((user >> 8) & 3) + 1;
  c->l = rd(p->base + 4);
  c->alpha = rd(p->base + 8);
  c->alpha_upper = rd(p->base + 12);
}

bool pll_vote_enable(void *ctx) {
  HALPLLContext *p = pll(ctx);
  // A PLL without a vote register, such as the processor PLL, always fails here and has to be
  // enabled directly.
  if (!p->vote_reg) return false;
  set(p->vote_reg, p->vote_mask);
  // Waits for kActive in the PLL's own register, not for the lock bit the direct enable uses.
  return HAL_clk_WaitForBitSet(p->base, kActive, 200);
}
// Withdraws this vote and returns without checking whether the PLL stops.
void pll_vote_disable(void *ctx) {
  HALPLLContext *p = pll(ctx);
  if (p->vote_reg) clr(p->vote_reg, p->vote_mask);
}
bool pll_is_vote_enabled(void *ctx) {
  HALPLLContext *p = pll(ctx);
  return p->vote_reg && (rd(p->vote_reg) & p->vote_mask);
}

const HALSourceControl kPllA = {
    .enable = pll_enable,
    .disable = pll_disable,
    .is_enabled = pll_is_enabled,
    .config_output = pll_config_output,
    .config_pll = pll_config_a,
    .detect_pll = pll_detect,
    .vote_enable = pll_vote_enable,
    .vote_disable = pll_vote_disable,
    .is_vote_enabled = pll_is_vote_enabled,
};
// Differs from kPllA only in config_pll, which can also move the post-divider while the PLL runs.
const HALSourceControl kPllB = {
    .enable = pll_enable,
    .disable = pll_disable,
    .is_enabled = pll_is_enabled,
    .config_output = pll_config_output,
    .config_pll = pll_config_b,
    .detect_pll = pll_detect,
    .vote_enable = pll_vote_enable,
    .vote_disable = pll_vote_disable,
    .is_vote_enabled = pll_is_vote_enabled,
};

// ---- descriptors ------------------------------------------------------------

// Debug selections: multiplexer 1 (global controller), 1 + root x 12 +
// branch; multiplexer 2 (processor block). 0: the counter cannot resolve the
// clock's rates (the UART's fractional rates fall between its 4 kHz steps).
constexpr uint32_t root_off(uint32_t k) { return 0x50000 + k * 0x100; }
// Root k has its branch controls from 0x40 and their resets from 0x80. Root 20, branch 1 gives
// cbcr 0x51444, bcr 0x51484 and debug id 0x100F2.
constexpr uint32_t cbcr(uint32_t k, uint32_t j) { return root_off(k) + 0x40 + j * 4; }
constexpr uint32_t bcr(uint32_t k, uint32_t j) { return root_off(k) + 0x80 + j * 4; }
// Twelve selections are set aside for each root, so j must stay below 12 or the id would run into
// the next root's.
constexpr uint32_t dbg(uint32_t k, uint32_t j) { return 0x10000 | (1 + k * 12 + j); }

// Neither form sets a vote register, so these clocks are switched through bit 0 of their cbcr.
#define BR(name, k, j) {name, cbcr(k, j), bcr(k, j), 0, 0, &kBranch, dbg(k, j)}
#define BR_NODBG(name, k, j) {name, cbcr(k, j), bcr(k, j), 0, 0, &kBranch, 0}

// Clocks of one root must be adjacent and in root order, because kRootClocks addresses them by
// position; a clock added in the middle shifts all later rows. The PRNG clock is written out,
// since its registers lie outside the root layout and it is enabled by a vote.
const HALClockDesc kClocks[] = {
    // root 0: the peripheral bus, its AHB clocks
    BR("gcc_pdm_ahb_clk", 0, 0), BR("gcc_blsp1_ahb_clk", 0, 1), BR("gcc_spmi_ahb_clk", 0, 2),
    BR("gcc_crypto_ahb_clk", 0, 3), BR("gcc_boot_rom_ahb_clk", 0, 4), BR("gcc_msg_ram_ahb_clk", 0, 5),
    BR("gcc_usb_hs_ahb_clk", 0, 6), BR("gcc_qpic_ahb_clk", 0, 7), BR("gcc_sdcc1_ahb_clk", 0, 8),
    {"gcc_prng_ahb_clk", 0x13004, 0x13000, 0x45004, 0x100, &kBranch, 0x10150},
    BR("gcc_blsp1_yub1_i2c_apps_clk", 1, 0), BR("gcc_blsp1_yub2_i2c_apps_clk", 2, 0),
    BR("gcc_blsp1_yub3_i2c_apps_clk", 3, 0), BR("gcc_blsp1_yub4_i2c_apps_clk", 4, 0),
    BR("gcc_blsp1_yub1_spi_apps_clk", 5, 0), BR("gcc_blsp1_yub2_spi_apps_clk", 6, 0),
    BR("gcc_blsp1_yub3_spi_apps_clk", 7, 0), BR("gcc_blsp1_yub4_spi_apps_clk", 8, 0),
    BR_NODBG("gcc_blsp1_uart1_apps_clk", 9, 0), BR_NODBG("gcc_blsp1_uart2_apps_clk", 10, 0),
    BR_NODBG("gcc_blsp1_uart3_apps_clk", 11, 0), BR_NODBG("gcc_blsp1_uart4_apps_clk", 12, 0),
    BR("gcc_ecc_core_clk", 13, 0), BR("gcc_gp1_clk", 14, 0), BR("gcc_gp2_clk", 15, 0), BR("gcc_gp3_clk", 16, 0),
    BR("gcc_pcnoc_usb_clk", 17, 0), BR("gcc_pdm2_clk", 18, 0), BR("gcc_spmi_ser_clk", 19, 0),
    BR("gcc_crypto_clk", 20, 0), BR("gcc_crypto_axi_clk", 20, 1), BR("gcc_usb_hs_system_clk", 21, 0),
    BR("gcc_usb2a_phy_sleep_clk", 21, 1), BR("gcc_sdcc1_apps_clk", 22, 0), BR("gcc_qpic_clk", 23, 0),
    BR("gcc_qpic_axi_clk", 23, 1), BR("gcc_apss_ahb_clk", 24, 0),
    // root 25: the PDM block's counter clock, a branch of the crystal
    // oscillator its root passes undivided (the PWM counts assume 19.2 MHz)
    BR("gcc_pwm0_xo512_clk", 25, 0),
};
constexpr uint32_t kClockCount = sizeof kClocks / sizeof kClocks[0];
// First clock and count of each of the global controller's roots.
const uint8_t kRootClocks[][2] = {{0, 10},  {10, 1}, {11, 1}, {12, 1}, {13, 1}, {14, 1}, {15, 1}, {16, 1}, {17, 1},
                                  {18, 1},  {19, 1}, {20, 1}, {21, 1}, {22, 1}, {23, 1}, {24, 1}, {25, 1}, {26, 1},
                                  {27, 1},  {28, 1}, {29, 2}, {31, 2}, {33, 1}, {34, 2}, {36, 1}, {37, 1}};
// The position in kRootClocks is the root number k. Entry 20 is {29, 2}, so root 20 owns
// kClocks[29] and [30], the two crypto clocks.
constexpr uint32_t kRoots = sizeof kRootClocks / sizeof kRootClocks[0];
// Checks the totals only. A wrong first index or swapped rows would still compile, so check those
// by hand when the tables change.
static_assert(kClockCount == 38 && kRoots == 26, "the global controller's domains");

// What the install step changes: fresh copies every start.
struct install_state {
  HALClockDesc clocks[kClockCount];
  HALClockDomainDesc domains[kRoots];
  HALClockDesc cpu_clock;
  HALClockDomainDesc cpu_domain;
  HALPLLContext gpll0, apcspll0;
};
// Static, because the lists and source slots keep pointers into it after the install returns.
install_state g_inst;

}  // namespace

static HALRegion g_regions[] = {
    {0x0B000000u, 0x200000u, &g_hal_clk_apcs_base},
    {0x01800000u, 0x100000u, &g_hal_clk_gcc_base},
    {0, 0, nullptr},
};

// Walk the list until mapped is null; phys and size are 0 in that last entry.
const HALRegion *HAL_clk_GetHWIORegions() { return g_regions; }

// Needs both base variables set and the lists empty, which HAL_clk_Init sees to for the lists.
void HAL_clk_PlatformInstall() {
  // The copy brings back plain offsets. Without it, a second start would add the bases to
  // addresses that already contain them.
  memcpy(g_inst.clocks, kClocks, sizeof kClocks);
  for (uint32_t k = 0; k < kRoots; k++)
    g_inst.domains[k] = {root_off(k), &g_inst.clocks[kRootClocks[k][0]], kRootClocks[k][1], &kGccDomain, nullptr};
  // Has no registers, so the install rebases nothing in it. Its debug id selects mux 2, input 0.
  g_inst.cpu_clock = {"brisa_clk_internal", 0, 0, 0, 0, &kCpuClock, 0x20000};
  g_inst.cpu_domain = {0x10008, &g_inst.cpu_clock, 1, &kApcsDomain, nullptr};
  g_inst.gpll0 = {.base = 0x21000, .vote_reg = 0x45000, .vote_mask = 0x1, .mode = HAL_PLL_CONTROLLED_HERE};
  // Without a vote register, this PLL is reachable only through the direct enable and disable.
  g_inst.apcspll0 = {.base = 0x8018, .vote_reg = 0, .vote_mask = 0, .mode = HAL_PLL_CONTROLLED_HERE};
  HAL_clk_InstallPLL(HAL_CLK_SOURCE_GPLL0, &kPllA, &g_inst.gpll0, g_hal_clk_gcc_base);
  HAL_clk_InstallPLL(HAL_CLK_SOURCE_APCSPLL0, &kPllB, &g_inst.apcspll0, g_hal_clk_apcs_base);
  // Installed before the global domains and so found last: a walk begins with root 25, goes down
  // to root 0 and ends with the processor domain.
  HAL_clk_InstallClockDomains(&g_inst.cpu_domain, 1, g_hal_clk_apcs_base);
  // A count of 0 means the null list is never read. The chip describes no power domains, so their
  // count stays 0.
  HAL_clk_InstallPowerDomains(nullptr, 0, g_hal_clk_apcs_base);
  HAL_clk_InstallClockDomains(g_inst.domains, kRoots, g_hal_clk_gcc_base);
  HAL_clk_InstallPowerDomains(nullptr, 0, g_hal_clk_gcc_base);
}
