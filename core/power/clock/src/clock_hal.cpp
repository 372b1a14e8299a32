// The clock HAL's common half: the lists of installed domains, power domains
// and sources, the dispatch of every operation through its control table,
// the bounded waits and the frequency measurement through the debug mux.
#include "clock_hal.h"

#include "board.h"

namespace {

// Copied by value in HAL_clk_Init, so the caller's structure need not outlive that call. While it
// is zeroed, waits take no time and the chip version reads 0.
HALClockEnv g_env;
// Heads of singly linked lists threaded through the descriptors' own next fields. The HAL
// allocates nothing, so installed descriptors must stay in place and writable until HAL_clk_Reset
// drops them.
HALClockDomainDesc *g_domains;
HALPowerDomainDesc *g_power_domains;
uint32_t g_domain_count, g_clock_count, g_power_count;
HALSourceSlot g_sources[HAL_CLK_NUM_SOURCES];

// Gives null both for an id past the table and for an entry with no control table, so the source
// calls below need one test before they use s->ctl.
const HALSourceSlot *slot(uint32_t id) {
  if (id >= HAL_CLK_NUM_SOURCES || !g_sources[id].ctl) return nullptr;
  return &g_sources[id];
}

}  // namespace

// Drops the list heads without touching the descriptors, whose addresses stay rebased. They need
// fresh offsets before they are installed again.
void HAL_clk_Reset() {
  g_env = {};
  g_domains = nullptr;
  g_power_domains = nullptr;
  g_domain_count = g_clock_count = g_power_count = 0;
  for (HALSourceSlot &s : g_sources) s = {};
}

// The reset comes first, because the install step adds to the lists and counts. The environment is
// set before the install. A null env is accepted and leaves the zeroed one in place.
void HAL_clk_Init(const HALClockEnv *env) {
  HAL_clk_Reset();
  if (env) g_env = *env;
  HAL_clk_PlatformInstall();
}

// Turns offsets into addresses in place, so a list may go through here once per fresh copy; a
// second pass would add the base twice. Each domain is pushed at the head, so a walk yields the
// last installed first: installing A, B, C is walked as C, B, A.
void HAL_clk_InstallClockDomains(HALClockDomainDesc *list, uint32_t count, uint32_t base) {
  for (uint32_t i = 0; i < count; i++) {
    HALClockDomainDesc *d = &list[i];
    // Offset 0 means the descriptor has no such register. It must stay 0 after the install, since
    // branch operations test vote_reg against 0 to choose their register.
    if (d->root) d->root += base;
    for (uint32_t c = 0; c < d->clock_count; c++) {
      HALClockDesc &k = d->clocks[c];
      if (k.cbcr) k.cbcr += base;
      if (k.bcr) k.bcr += base;
      if (k.vote_reg) k.vote_reg += base;
    }
    d->next = g_domains;
    g_domains = d;
    g_clock_count += d->clock_count;
    g_domain_count++;
  }
}

void HAL_clk_InstallPowerDomains(HALPowerDomainDesc *list, uint32_t count, uint32_t base) {
  for (uint32_t i = 0; i < count; i++) {
    // Unlike the clock registers, an offset of 0 is rebased too, so reg has no value here that
    // means absent.
    list[i].reg += base;
    list[i].next = g_power_domains;
    g_power_domains = &list[i];
    g_power_count++;
  }
}

void HAL_clk_InstallSource(uint32_t id, const HALSourceControl *ctl, void *ctx) {
  // An id outside the table is dropped silently. Installing an id again replaces its slot.
  if (id < HAL_CLK_NUM_SOURCES) g_sources[id] = {id, ctl, ctx};
}

void HAL_clk_InstallPLL(uint32_t id, const HALSourceControl *ctl, HALPLLContext *ctx, uint32_t base) {
  // The context is rebased even when the PLL does not get a slot. Without a slot, the calls by
  // source id find nothing and answer false.
  ctx->base += base;
  if (ctx->vote_reg) ctx->vote_reg += base;
  if (ctx->mode == HAL_PLL_CONTROLLED_HERE) HAL_clk_InstallSource(id, ctl, ctx);
}

uint32_t HAL_clk_GetNumberOfClockDomains() { return g_domain_count; }
uint32_t HAL_clk_GetNumberOfClocks() { return g_clock_count; }
uint32_t HAL_clk_GetNumberOfPowerDomains() { return g_power_count; }
// Null asks for the head, and the last domain yields null. A loop must stop on that null, as
// passing it back starts the walk again.
HALClockDomainDesc *HAL_clk_GetNextClockDomain(HALClockDomainDesc *d) { return d ? d->next : g_domains; }
HALPowerDomainDesc *HAL_clk_GetNextPowerDomain(HALPowerDomainDesc *p) { return p ? p->next : g_power_domains; }
HALClockDesc *HAL_clk_GetNextClockInDomain(HALClockDomainDesc *d, uint32_t i) {
  // The unsigned index is checked against the count, so callers can step i upwards from 0 until
  // null comes back.
  return d && i < d->clock_count ? &d->clocks[i] : nullptr;
}
uint32_t HAL_clk_GetNumberOfClocksInDomain(HALClockDomainDesc *d) { return d ? d->clock_count : 0; }
const char *HAL_clk_GetClockName(HALClockDesc *c) { return c ? c->name : nullptr; }
const char *HAL_clk_GetPowerDomainName(HALPowerDomainDesc *p) { return p ? p->name : nullptr; }
uint32_t HAL_clk_GetDebugId(HALClockDesc *c) { return c ? c->debug_id : 0; }

// ---- dispatch ---------------------------------------------------------------

#define CLK_CALL(c, op, ...) \
  do {                                  \
    if (c && c->ctl && c->ctl->op) c->ctl->op(c, ##__VA_ARGS__); \
  } while (0)
// The argument is evaluated several times, so pass a plain variable. A null descriptor, table or
// entry gives 0, which the bool callers return as false. It serves clocks and power domains alike,
// since both name the table ctl.
#define CLK_ASK(c, op) ((c) && (c)->ctl && (c)->ctl->op ? (c)->ctl->op(c) : 0)

// Returns without waiting for the clock to run. HAL_clk_IsClockOn tells when it does, and the
// group calls below do that polling themselves.
void HAL_clk_EnableClock(HALClockDesc *c) { CLK_CALL(c, enable); }
void HAL_clk_DisableClock(HALClockDesc *c) { CLK_CALL(c, disable); }
bool HAL_clk_IsClockEnabled(HALClockDesc *c) { return CLK_ASK(c, is_enabled); }
bool HAL_clk_IsClockOn(HALClockDesc *c) { return CLK_ASK(c, is_on); }
void HAL_clk_ResetClock(HALClockDesc *c, bool assert) { CLK_CALL(c, reset, assert); }
bool HAL_clk_IsClockReset(HALClockDesc *c) { return CLK_ASK(c, is_reset); }
void HAL_clk_ConfigClock(HALClockDesc *c, uint32_t value) { CLK_CALL(c, config, value); }
void HAL_clk_ConfigClockDivider(HALClockDesc *c, uint32_t divider) { CLK_CALL(c, set_divider, divider); }
uint32_t HAL_clk_GetClockDivider(HALClockDesc *c) { return CLK_ASK(c, get_divider); }
void HAL_clk_ConfigClockMemory(HALClockDesc *c, uint32_t value) { CLK_CALL(c, config_mem, value); }
void HAL_clk_InvertClock(HALClockDesc *c, bool invert) { CLK_CALL(c, invert, invert); }

bool HAL_clk_IsClockSupported(HALClockDesc *c, uint32_t op) {
  if (!c) return false;
  // Measuring goes through the debug mux rather than an operation, so it is answered before the
  // table is looked at: a clock without a table can still be measurable.
  if (op == HAL_CLK_OP_MEASURE) return c->debug_id != 0;
  if (!c->ctl) return false;
  switch (op) {
  // The pointer converts to bool, so a null entry in the table is what marks an operation as
  // unsupported.
  case HAL_CLK_OP_ENABLE: return c->ctl->enable;
  case HAL_CLK_OP_DISABLE: return c->ctl->disable;
  case HAL_CLK_OP_RESET: return c->ctl->reset;
  case HAL_CLK_OP_INVERT: return c->ctl->invert;
  case HAL_CLK_OP_IS_ON: return c->ctl->is_on;
  case HAL_CLK_OP_IS_ENABLED: return c->ctl->is_enabled;
  case HAL_CLK_OP_CONFIG: return c->ctl->config;
  case HAL_CLK_OP_DIVIDER: return c->ctl->set_divider;
  default: return false;
  }
}

void HAL_clk_ConfigClockMux(HALClockDomainDesc *d, const HALClockMuxConfig *cfg) {
  // Only the domain side is checked here. The configuration is handed on as it is, so cfg must
  // point to a valid one.
  if (d && d->ctl && d->ctl->config_mux) d->ctl->config_mux(d, cfg);
}

void HAL_clk_DetectClockMuxConfig(HALClockDomainDesc *d, HALClockMuxConfig *cfg) {
  if (!cfg) return;
  // The result is zeroed here so that a caller never reads stale fields. Source 0 then means that
  // nothing was detected.
  if (!d || !d->ctl || !d->ctl->detect_mux) {
    *cfg = {};
    return;
  }
  d->ctl->detect_mux(d, cfg);
}

bool HAL_clk_IsClockDomainOn(HALClockDomainDesc *d) { return d && d->ctl && d->ctl->is_root_on && d->ctl->is_root_on(d); }
bool HAL_clk_IsDomainSupported(HALClockDomainDesc *d, uint32_t op) {
  // Operation 0 is the one domain query known here, and it asks whether HAL_clk_IsClockDomainOn
  // can give a real answer. It is not a HAL_CLK_OP value.
  return op == 0 && d && d->ctl && d->ctl->is_root_on;
}

// Declares the local s, so it can be used once in a function body and must be the last step there.
// The slot's ctx is passed in front of the caller's arguments.
#define SRC_CALL(id, op, ...) \
  const HALSourceSlot *s = slot(id); \
  if (s && s->ctl->op) s->ctl->op(s->ctx, ##__VA_ARGS__)
// Contains the return itself, so a source that is not installed, or lacks the operation, answers
// false. Callers cannot tell that from an operation that failed.
#define SRC_ASK(id, op, ...) \
  const HALSourceSlot *s = slot(id); \
  return s && s->ctl->op ? s->ctl->op(s->ctx, ##__VA_ARGS__) : false

bool HAL_clk_EnableSource(uint32_t id, uint32_t mode, uint32_t *word) { SRC_ASK(id, enable, mode, word); }
void HAL_clk_DisableSource(uint32_t id, uint32_t mode, uint32_t *word) { SRC_CALL(id, disable, mode, word); }
bool HAL_clk_IsSourceEnabled(uint32_t id) { SRC_ASK(id, is_enabled); }
void HAL_clk_ConfigSource(uint32_t id, uint32_t option) { SRC_CALL(id, config_output, option); }
bool HAL_clk_ConfigPLL(uint32_t id, const HALClockPLLConfig *cfg, uint32_t mode) { SRC_ASK(id, config_pll, cfg, mode); }
void HAL_clk_DetectPLLConfig(uint32_t id, HALClockPLLConfig *cfg) {
  if (!cfg) return;
  // Cleared before the dispatch: if no operation runs, source stays 0 and the other fields keep
  // what the caller had in them. Test source before using the rest.
  cfg->source = 0;
  SRC_CALL(id, detect_pll, cfg);
}
bool HAL_clk_EnableSourceVote(uint32_t id) { SRC_ASK(id, vote_enable); }
void HAL_clk_DisableSourceVote(uint32_t id) { SRC_CALL(id, vote_disable); }
bool HAL_clk_IsSourceVoteEnabled(uint32_t id) { SRC_ASK(id, is_vote_enabled); }

void HAL_clk_EnablePowerDomain(HALPowerDomainDesc *p) { CLK_CALL(p, enable); }
void HAL_clk_DisablePowerDomain(HALPowerDomainDesc *p) { CLK_CALL(p, disable); }
bool HAL_clk_IsPowerDomainEnabled(HALPowerDomainDesc *p) { return CLK_ASK(p, is_enabled); }
bool HAL_clk_IsPowerDomainOn(HALPowerDomainDesc *p) { return CLK_ASK(p, is_on); }

// ---- waits ------------------------------------------------------------------

void HAL_clk_BusyWait(uint32_t us) {
  // Without a callback this returns at once, and the bounded waits are then limited by their
  // number of reads, not by time.
  if (g_env.busy_wait) g_env.busy_wait(us);
}

// Reads before it counts, so tries = 0 still makes one read, and tries = 200 makes up to 201 reads
// with 200 waits of 1 us between them. With several bits in mask, one of them set is enough.
bool HAL_clk_WaitForBitSet(uint32_t reg, uint32_t mask, uint32_t tries) {
  while (!(board_reg_read32(reg) & mask)) {
    if (tries-- == 0) return false;
    HAL_clk_BusyWait(1);
  }
  return true;
}

// Counts like HAL_clk_WaitForBitSet, but all bits in mask must read 0 before it succeeds.
bool HAL_clk_WaitForBitClear(uint32_t reg, uint32_t mask, uint32_t tries) {
  while (board_reg_read32(reg) & mask) {
    if (tries-- == 0) return false;
    HAL_clk_BusyWait(1);
  }
  return true;
}

uint32_t HAL_clk_GetChipVersion() { return g_env.chip_version; }

// ---- groups -----------------------------------------------------------------

namespace {

uint32_t group_switch(HALClockDomainDesc *d, uint32_t mask, bool on) {
  if (!d) return 0;
  uint32_t changed = 0;
  // Bit i of the mask stands for clock i of the domain, so clocks from index 32 on cannot be
  // addressed.
  for (uint32_t i = 0; i < d->clock_count && i < 32; i++) {
    HALClockDesc *c = &d->clocks[i];
    // Clocks already in the wanted state are left out of the result. With clock 0 running,
    // enabling mask 0b111 returns 0b110, and disabling 0b110 later puts the group back as it was.
    if (HAL_clk_IsClockOn(c) == on) continue;
    if (mask & (1u << i)) {
      if (on) HAL_clk_EnableClock(c);
      else HAL_clk_DisableClock(c);
      changed |= 1u << i;
    }
  }
  // Waits in a second pass, after all the switches are issued, so the clocks settle side by side.
  // Each gets up to 100 polls. A clock that runs out of them is still reported, so the result
  // means switched, not settled.
  for (uint32_t i = 0; i < d->clock_count && i < 32; i++) {
    if (!(changed & (1u << i))) continue;
    for (uint32_t t = 0; t < 100 && HAL_clk_IsClockOn(&d->clocks[i]) != on; t++) HAL_clk_BusyWait(1);
  }
  return changed;
}

}  // namespace

uint32_t HAL_clk_EnableClocksInGroup(HALClockDomainDesc *d, uint32_t mask) { return group_switch(d, mask, true); }
uint32_t HAL_clk_DisableClocksInGroup(HALClockDomainDesc *d, uint32_t mask) { return group_switch(d, mask, false); }

// ---- measurement ------------------------------------------------------------

void HAL_clk_CalcClockFrequency(HALClockDesc *c, uint32_t *hz) {
  if (!hz) return;
  *hz = 0;
  if (!c) return;
  // A stopped clock is reported as 0 Hz without touching the debug mux. A clock with no on/off
  // query is measured anyway.
  if (HAL_clk_IsClockSupported(c, HAL_CLK_OP_IS_ON) && !HAL_clk_IsClockOn(c)) return;
  const uint32_t g = g_hal_clk_gcc_base, b = g_hal_clk_apcs_base;
  const uint32_t dbg = g + 0x74000, cnt = g + 0x74004, status = g + 0x74008, xo = g + 0x30034;
  // For example, debug id 0x10150 gives mux 1 and selection 0x150.
  uint32_t mux = (c->debug_id >> 16) & 0xF, sel = c->debug_id & 0x7FFF;
  // Leaves before the first register write, so there is nothing to restore. A debug id of 0 ends
  // here with 0 Hz.
  if (mux != 1 && mux != 2) return;
  // Holds the bits outside 0x3E0E00; the restore below takes that field from the register and the
  // rest from here. Past this point there is no early return, so the restore also runs after a
  // timeout.
  uint32_t saved_dbg = board_reg_read32(dbg) & ~0x3E0E00u;
  uint32_t saved_xo = board_reg_read32(xo) & 0x80000001u;
  if (mux == 2) {
    // The processor block has a mux of its own. It is pointed at the clock first, then the global
    // mux is set to selection 0x16A instead of the clock's own number.
    board_reg_write32(b + 0x1101C, (sel * 8) & 0x38);
    sel = 0x16A;
  }
  board_reg_write32(dbg, (board_reg_read32(dbg) & 0xFFC1F000u) | (sel & 0x1FF));
  board_reg_write32(dbg, (board_reg_read32(dbg) & ~0x3E0E00u) | 0x10000);
  board_reg_write32(dbg, (board_reg_read32(dbg) & ~0x3EFE00u) | 0x3000);
  board_reg_write32(xo, (board_reg_read32(xo) & 0x80000000u) | 1);
  // Bit 20 is cleared, the count 0x8000 loaded, and bit 20 set again as a separate write, so the
  // counter is loaded before it starts.
  board_reg_write32(cnt, board_reg_read32(cnt) & 0xFFFFF);
  board_reg_write32(cnt, (board_reg_read32(cnt) & 0x100000) | 0x8000);
  board_reg_write32(cnt, board_reg_read32(cnt) | 0x100000);
  HAL_clk_BusyWait(5);
  // Bounded: a counter that never finishes reads as a stopped clock.
  bool done = HAL_clk_WaitForBitSet(status, 1u << 25, 1000);
  // A finished count of 32768 gives (32768 * 9600 + 47171) / 65543 = 4800, times 4000 = 19.2 MHz.
  // Dividing before multiplying by 4000 makes results multiples of 4 kHz. The product needs 64
  // bits, as the 25-bit count times 9600 overflows 32.
  uint32_t count = done ? board_reg_read32(status) & 0x1FFFFFF : 0;
  board_reg_write32(cnt, 0);
  board_reg_write32(dbg, (board_reg_read32(dbg) & 0x3E0E00u) | saved_dbg);
  board_reg_write32(xo, (board_reg_read32(xo) & ~0x80000001u) | saved_xo);
  *hz = (uint32_t)(((uint64_t)count * 9600 + 47171) / 65543) * 4000;
}
