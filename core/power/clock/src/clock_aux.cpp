// The clock device's operations beyond enables and plan frequencies:
// dividers, inversion, resets, state and frequency queries, measurement,
// per-clock configuration, external sources, fractional settings, power
// domains and the comma-separated state dump.
#include <string.h>

#include "clock_internal.h"
#include "err.h"
#include "memheap.h"
#include "tracer.h"

namespace {

// An id is simply the record's address, so this cast is the whole lookup. Callers reject only a
// null id; any other value has to be one the driver handed out.
ClockRecord *clock_of(ClockIdType id) { return reinterpret_cast<ClockRecord *>(id); }
PowerDomainRecord *pd_of(ClockPowerDomainIdType id) { return reinterpret_cast<PowerDomainRecord *>(id); }

// Holds the driver lock from its declaration to the end of the enclosing scope, so every later
// return releases it. Functions that declare it after their parameter checks can refuse a call
// without locking. ctx is kept for the logging calls.
struct guard {
  ClockDriverContext *ctx;
  guard() : ctx(Clock_GetDriverContext()) { Clock_Lock(ctx); }
  ~guard() { Clock_Unlock(ctx); }
};

// own_flag is tested on the clock or power domain and global_flag on the driver context; either
// one is enough. They are separate parameters because the two flag words may use different bits,
// as for inversion. Clock_DisablePowerDomain also uses this for its always-on rule, not for
// logging.
bool logs(uint32_t own, uint32_t own_flag, uint32_t global_flag) {
  return (own & own_flag) || (Clock_GetDriverContext()->flags & global_flag);
}

// Euclid's method: gcd(16, 400) steps through (400, 16) and (16, 0) and returns 16.
uint32_t gcd(uint32_t a, uint32_t b) {
  while (b) {
    uint32_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}

}  // namespace

int Clock_SetClockDivider(DalDeviceHandle *, ClockIdType id, uint32_t divider) {
  ClockRecord *c = clock_of(id);
  if (!c) return CLOCK_ERROR_INVALID_PARAMETER;
  guard g;
  HAL_clk_ConfigClockDivider(c->hal, divider);
  if (logs(c->flags, CLOCK_FLAG_LOG_CONFIG_CHANGE, CLOCK_FLAG_LOG_CONFIG_CHANGE))
    Clock_Log(g.ctx, "%s (Divider: %lu)", c->name, divider);
  return 0;
}

int Clock_InvertClock(DalDeviceHandle *, ClockIdType id, uint32_t invert) {
  ClockRecord *c = clock_of(id);
  if (!c) return CLOCK_ERROR_INVALID_PARAMETER;
  if (!HAL_clk_IsClockSupported(c->hal, HAL_CLK_OP_INVERT)) return CLOCK_ERROR_NOT_SUPPORTED;
  guard g;
  // Any nonzero invert counts as true for the hardware, while the log shows the caller's raw
  // value.
  HAL_clk_InvertClock(c->hal, invert != 0);
  if (logs(c->flags, CLOCK_FLAG_LOG_INVERT_CLOCK, CLOCK_GLOBAL_FLAG_LOG_INVERT))
    Clock_Log(g.ctx, "%s (Inverted: %lu)", c->name, invert);
  return 0;
}

// CLOCK_RESET_PULSE satisfies both tests below, so it asserts and then deasserts under one hold of
// the lock. The order of the two blocks is what leaves a pulsed clock out of reset.
int Clock_ResetClock(DalDeviceHandle *, ClockIdType id, uint32_t reset) {
  ClockRecord *c = clock_of(id);
  if (!c) return CLOCK_ERROR_INVALID_PARAMETER;
  guard g;
  bool log = logs(c->flags, CLOCK_FLAG_LOG_RESET, CLOCK_FLAG_LOG_RESET);
  if (reset == CLOCK_RESET_ASSERT || reset == CLOCK_RESET_PULSE) {
    HAL_clk_ResetClock(c->hal, true);
    if (log) Clock_Log(g.ctx, "%s (Reset: 1)", c->name);
  }
  if (reset == CLOCK_RESET_DEASSERT || reset == CLOCK_RESET_PULSE) {
    HAL_clk_ResetClock(c->hal, false);
    if (log) Clock_Log(g.ctx, "%s (Reset: 0)", c->name);
  }
  return 0;
}

int Clock_IsClockEnabled(DalDeviceHandle *, ClockIdType id, uint32_t *out) {
  ClockRecord *c = clock_of(id);
  if (!c || !out) return CLOCK_ERROR_INVALID_PARAMETER;
  guard g;
  *out = HAL_clk_IsClockEnabled(c->hal);
  return 0;
}

int Clock_IsClockOn(DalDeviceHandle *, ClockIdType id, uint32_t *out) {
  ClockRecord *c = clock_of(id);
  if (!c || !out) return CLOCK_ERROR_INVALID_PARAMETER;
  guard g;
  *out = HAL_clk_IsClockOn(c->hal);
  return 0;
}

// Answers from the driver's records when the domain has a plan, and otherwise works the rate out
// from the mux setting found in hardware. *hz is zeroed first, so a failure after the parameter
// check leaves 0 there.
int Clock_GetClockFrequency(DalDeviceHandle *, ClockIdType id, uint32_t *hz) {
  ClockRecord *c = clock_of(id);
  if (!c || !hz) return CLOCK_ERROR_INVALID_PARAMETER;
  *hz = 0;
  ClockDomainRecord *d = c->domain;
  if (!d) return CLOCK_ERROR_INTERNAL;
  guard g;
  if (d->plan) {
    // A domain with a plan but no active entry has not been given a frequency yet, so there is
    // nothing to report.
    if (!d->active) return CLOCK_ERROR_NOT_ALLOWED;
    *hz = d->active->hz;
    return 0;
  }
  // Without a plan no entry records the rate: the mux is read back, its source mapped to a record,
  // and the source rate put through the mux's division.
  HALClockMuxConfig mux;
  HAL_clk_DetectClockMuxConfig(d->hal, &mux);
  ClockSourceRecord *s = Clock_MapSource(g.ctx, mux.source);
  if (!s) return CLOCK_ERROR_INTERNAL;
  *hz = Clock_ApplyDivision(Clock_SourceHz(s), mux);
  return 0;
}

// Unlike Clock_GetClockFrequency, this has the HAL work out the rate and ignores the domain's plan
// and active entry, which is why the self-tests can compare its result with the plan.
int Clock_CalcClockFrequency(DalDeviceHandle *, ClockIdType id, uint32_t *hz) {
  ClockRecord *c = clock_of(id);
  if (!c || !hz) return CLOCK_ERROR_INVALID_PARAMETER;
  HAL_clk_CalcClockFrequency(c->hal, hz);
  return 0;
}

int Clock_ConfigClock(DalDeviceHandle *, ClockIdType id, uint32_t config) {
  ClockRecord *c = clock_of(id);
  if (!c) return CLOCK_ERROR_INVALID_PARAMETER;
  if (config < 1 || config > 11) return CLOCK_ERROR_OUT_OF_RANGE;
  guard g;
  HAL_clk_ConfigClock(c->hal, config);
  return 0;
}

// Routes the domain to one of four external inputs, 0 to 3, which are mux sources 14 to 17. The
// divider and M/N settings come from the caller; the plan is searched only for a voltage level and
// an entry to record as active. With hz 0 or no plan, the level is 0 and no entry becomes active.
int Clock_SelectExternalSource(DalDeviceHandle *, ClockIdType id, uint32_t hz, uint32_t source, uint32_t div2x,
                               uint32_t m, uint32_t n, uint32_t d2) {
  ClockRecord *c = clock_of(id);
  if (!c || source > 3) return CLOCK_ERROR_INVALID_PARAMETER;
  ClockDomainRecord *d = c->domain;
  if (!d) return CLOCK_ERROR_INTERNAL;
  guard g;
  const FreqPlanEntry *found = nullptr;
  if (hz && d->plan) {
    const FreqPlanEntry *last = nullptr;
    // Takes the first supported external entry that is fast enough, or else the last one seen,
    // which relies on the plan rising in frequency. With external entries at 10 and 20 MHz, a
    // request for 15 picks 20, and so does a request for 50.
    for (const FreqPlanEntry *e = d->plan; e->hz; e++) {
      if (e->mux.source < 14 || e->mux.source > 17 || !Clock_IsBSPSupported(&e->version)) continue;
      last = e;
      if (e->hz >= hz) {
        found = e;
        break;
      }
    }
    if (!found) found = last;
  }
  bool voting = (d->refs || d->refs_suppressible) && !(d->flags & CLOCK_FLAG_DOMAIN_NO_VOTE);
  RailVote vote = {(uint8_t)(found ? found->level : 0), (uint8_t)(d->refs == 0)};
  // A higher level is requested before the mux moves and a lower one only after it, so the rail
  // covers both the old and the new rate during the switch. An equal level needs no request.
  if (voting && vote.level > d->vote.level) Clock_VoltageRequest(g.ctx, &d->vote, vote);
  HALClockMuxConfig mux = {14 + source, div2x, m, n, d2};
  HAL_clk_ConfigClockMux(d->hal, &mux);
  if (voting && vote.level < d->vote.level) Clock_VoltageRequest(g.ctx, &d->vote, vote);
  // The old source is given up only once the mux has left it. The null source recorded next makes
  // Clock_LogState print 0 for this domain's source.
  if (d->source && d->refs) Clock_DisableSourceInternal(g.ctx, d->source, d->flags & CLOCK_FLAG_SUPPRESSIBLE, false);
  d->source = nullptr;
  d->active = found;
  return 0;
}

// Derives a rate from the source feeding ref's domain, as source * m / n, with m / n being 16a
// over div2x * b / 2 in lowest terms. For a source of 800 MHz, div2x 4, a 1 and b 200, p is 16 and
// q is 400, which reduce to 1 / 25 and give 32 MHz.
int Clock_SetFractionalFrequency(DalDeviceHandle *, ClockIdType id, ClockIdType ref, uint32_t a, uint32_t b,
                                 uint32_t *hz) {
  ClockRecord *c = clock_of(id), *r = clock_of(ref);
  if (!c || !r || !hz) return CLOCK_ERROR_INVALID_PARAMETER;
  *hz = 0;
  if (!c->domain || !r->domain || !r->domain->active) return CLOCK_ERROR_INTERNAL;
  const void *v;
  if (Clock_GetPropertyValue("UARTClockConfig", &v) != 0) return CLOCK_ERROR_INTERNAL;
  const FreqPlanEntry *uart = static_cast<const FreqPlanEntry *>(v);
  guard g;
  const FreqPlanEntry *re = r->domain->active;
  ClockSourceRecord *s = Clock_MapSource(g.ctx, re->mux.source);
  if (!s) return 0;
  uint32_t p = 16 * a, q = (re->mux.div2x * b) / 2;
  uint32_t k = gcd(p, q);
  if (k == 0) return CLOCK_ERROR;
  uint32_t m = p / k, n = q / k;
  // The product needs 64 bits: 800 MHz times an m of 16 is already beyond 32 bits.
  uint32_t f = (uint32_t)((uint64_t)Clock_SourceHz(s) * m / n);
  // The entry is on the heap because the domain configuration has to outlive this call. It is
  // freed here only when Clock_SetDomainConfig refuses it.
  auto *e = static_cast<FreqPlanEntry *>(sys_calloc(1, sizeof(FreqPlanEntry)));
  if (!e) {
    ERR_FATAL(0, 0, 0);
    return CLOCK_ERROR_INSUFFICIENT_BUFFER;
  }
  *e = {f, {re->mux.source, 0, m, n, n}, CLOCK_VREG_LEVEL_NOMINAL, {}, nullptr};
  // The level starts at nominal and is replaced by that of the first table entry at least as fast
  // as f. If f is above the whole table, nominal stays. An entry with hz 0 ends the table.
  for (const FreqPlanEntry *u = uart; u->hz; u++)
    if (u->hz >= f) {
      e->level = u->level;
      break;
    }
  if (Clock_SetDomainConfig(g.ctx, c->domain, e) != 0) {
    sys_free(e);
    return CLOCK_ERROR_INTERNAL;
  }
  if (logs(c->flags, CLOCK_FLAG_LOG_FREQ_CHANGE, CLOCK_FLAG_LOG_FREQ_CHANGE)) Clock_Log(g.ctx, "%s (Freq: %lu)", c->name, f);
  c->domain->flags |= CLOCK_FLAG_DOMAIN_DYNAMIC_CONFIG;
  *hz = f;
  return 0;
}

// ---- power domains ----------------------------------------------------------

int Clock_GetPowerDomainId(DalDeviceHandle *, const char *name, ClockPowerDomainIdType *id) {
  if (!name || !id) return CLOCK_ERROR_INVALID_PARAMETER;
  ClockDriverContext *ctx = Clock_GetDriverContext();
  // The id returned is the address of the table entry, so the table must stay in place for as long
  // as ids are in use.
  for (uint32_t i = 0; i < ctx->power_count; i++)
    if (strcmp(ctx->power_domains[i].name, name) == 0) {
      *id = reinterpret_cast<ClockPowerDomainIdType>(&ctx->power_domains[i]);
      return 0;
    }
  return CLOCK_ERROR_NOT_FOUND;
}

int Clock_EnablePowerDomain(DalDeviceHandle *, ClockPowerDomainIdType id) {
  PowerDomainRecord *p = pd_of(id);
  if (!p) return CLOCK_ERROR_INVALID_PARAMETER;
  if (p->flags & CLOCK_FLAG_INTERNAL_CONTROL) return CLOCK_ERROR;
  guard g;
  // enabled is tracked apart from refs because an always-on domain can reach zero references while
  // still powered. The next enable then only counts and leaves the hardware alone.
  if (p->refs == 0 && !p->enabled) {
    HAL_clk_EnablePowerDomain(p->hal);
    p->enabled = 1;
    if (logs(p->flags, CLOCK_FLAG_LOG_STATE_CHANGE, CLOCK_GLOBAL_FLAG_LOG_POWER_DOMAIN))
      Clock_Log(g.ctx, "%s (Enabled: 1)", p->name);
  }
  p->refs++;
  return 0;
}

int Clock_DisablePowerDomain(DalDeviceHandle *, ClockPowerDomainIdType id) {
  PowerDomainRecord *p = pd_of(id);
  if (!p) return CLOCK_ERROR_INVALID_PARAMETER;
  if (p->flags & CLOCK_FLAG_INTERNAL_CONTROL) return CLOCK_ERROR;
  guard g;
  // Power goes off with the last reference, unless the domain or the driver is marked always on.
  // The test also admits a count of 0, so a domain marked enabled without references is switched
  // off too.
  if (p->refs <= 1 && !logs(p->flags, CLOCK_FLAG_LEAVE_ALWAYS_ON, CLOCK_GLOBAL_FLAG_POWER_DOMAIN_ALWAYS_ON) &&
      p->enabled) {
    HAL_clk_DisablePowerDomain(p->hal);
    p->enabled = 0;
    if (logs(p->flags, CLOCK_FLAG_LOG_STATE_CHANGE, CLOCK_GLOBAL_FLAG_LOG_POWER_DOMAIN))
      Clock_Log(g.ctx, "%s (Enabled: 0)", p->name);
  }
  // The test keeps an extra disable from wrapping the unsigned count.
  if (p->refs) p->refs--;
  return 0;
}

// ---- the state dump ---------------------------------------------------------

int Clock_LogState(DalDeviceHandle *, void *handle, uint32_t flags) {
  ULogHandle log = static_cast<ULogHandle>(handle);
  if (!log) return CLOCK_ERROR_INVALID_PARAMETER;
  ClockDriverContext *ctx = Clock_GetDriverContext();
  if (ULogFront_Printf(log, 0, ",CLOCK,ON,ENABLED,RESET,REF COUNT,FREQ CONFIG,FREQ CALC,VOLTAGE,SOURCE") != 0)
    return CLOCK_ERROR_INTERNAL;
  for (uint32_t i = 0; i < ctx->clock_count; i++) {
    ClockRecord *c = &ctx->clocks[i];
    int on, enabled, reset;
    int32_t freq, level, source;
    {
      // The hardware bits and domain fields of one clock are read under a single hold of the lock,
      // so they belong together. The block ends before measuring and printing, which keeps that
      // slower work outside the lock. A column reads -1 where the clock lacks the operation.
      guard g;
      on = HAL_clk_IsClockSupported(c->hal, HAL_CLK_OP_IS_ON) ? HAL_clk_IsClockOn(c->hal) : -1;
      enabled = HAL_clk_IsClockSupported(c->hal, HAL_CLK_OP_IS_ENABLED) ? HAL_clk_IsClockEnabled(c->hal) : -1;
      reset = HAL_clk_IsClockSupported(c->hal, HAL_CLK_OP_RESET) ? HAL_clk_IsClockReset(c->hal) : -1;
      ClockDomainRecord *d = c->domain;
      freq = d && d->active ? (int32_t)d->active->hz : 0;
      level = d ? d->vote.level : 0;
      source = d && d->source ? (int32_t)d->source->id : 0;
    }
    int rc;
    if ((flags & CLOCK_LOG_STATE_CLOCK_FREQUENCY) && HAL_clk_IsClockSupported(c->hal, HAL_CLK_OP_MEASURE)) {
      uint32_t hz = 0;
      HAL_clk_CalcClockFrequency(c->hal, &hz);
      rc = ULogFront_Printf(log, 9, ",%s,%d,%d,%d,%d,%u,%u,%d,%d", c->name, on, enabled, reset, c->refs, freq, hz,
                            level, source);
      tracer_event_simple_args(CLOCK_TRACE_STATE_MEASURED, 9, HAL_clk_GetDebugId(c->hal), on, enabled, reset, c->refs,
                               freq, hz, level, source);
    } else {
      // The literal -1 fills the FREQ CALC column when no measurement was asked for or the clock
      // can't be measured, so the columns still line up with the header.
      rc = ULogFront_Printf(log, 8, ",%s,%d,%d,%d,%d,%u,-1,%d,%d", c->name, on, enabled, reset, c->refs, freq, level,
                            source);
      tracer_event_simple_args(CLOCK_TRACE_STATE, 8, HAL_clk_GetDebugId(c->hal), on, enabled, reset, c->refs, freq,
                               level, source);
    }
    if (rc != 0) return CLOCK_ERROR_INTERNAL;
  }
  if (ULogFront_Printf(log, 0, "") != 0 || ULogFront_Printf(log, 0, "") != 0 ||
      ULogFront_Printf(log, 0, ",POWER DOMAIN,ON,ENABLED,REF COUNT") != 0)
    return CLOCK_ERROR_INTERNAL;
  for (uint32_t i = 0; i < ctx->power_count; i++) {
    PowerDomainRecord *p = &ctx->power_domains[i];
    if (ULogFront_Printf(log, 4, ",%s,%d,%d,%d", p->name, HAL_clk_IsPowerDomainOn(p->hal),
                         HAL_clk_IsPowerDomainEnabled(p->hal), p->refs) != 0)
      return CLOCK_ERROR_INTERNAL;
  }
  return 0;
}
