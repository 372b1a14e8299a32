// The clock self-tests: every clock through enable, each plan frequency,
// measurement and disable, and the processor's levels through "/clk/cpu",
// each reported line by line into its ULog.
#include "clock_internal.h"
#include "npa_resource.h"

namespace {

// The log say and say_s write to. Clock_TestClock and Clock_RunBIST point it at the clock log,
// Clock_RunCPUBIST at the processor's. While it is null, output is dropped and the tests still
// run.
ULogHandle g_log;

// count is the number of values the format uses, at most two. Both are always passed on, so a
// wrong count shows up only in the log text.
void say(const char *format, uint32_t count = 0, uint32_t a = 0, uint32_t b = 0) {
  if (!g_log) return;
  ULogFront_Printf(g_log, count, format, a, b);
}
void say_s(const char *format, const char *s) {
  if (g_log) ULogFront_Printf(g_log, 1, format, s);
}

ClockIdType id_of(ClockRecord *c) { return reinterpret_cast<ClockIdType>(c); }

// The log is created on the first call and reused later, so running single tests adds to the same
// log. A size of 0 becomes 65536. Callers may ignore the result because say copes with a null log.
bool open_log(ClockDriverContext *ctx) {
  if (!ctx->bist_log) {
    if (ctx->bist_log_size == 0) ctx->bist_log_size = 65536;
    ULogFront_CreateLog(&ctx->bist_log, "Clock BIST Log", ctx->bist_log_size, CLOCK_ULOG_FLAGS, ULOG_LOCK_OS);
    if (ctx->bist_log) ULogCore_SetHeader(ctx->bist_log, "Content-Type: text/tagged-log-1.0;");
  }
  g_log = ctx->bist_log;
  return g_log != nullptr;
}

// The measurement's verdict: 1000 Hz always passes, beyond that 100 Hz
// per MHz of the expected frequency.
bool measure(ClockRecord *c, uint32_t expected, bool compare) {
  uint32_t hz = 0;
  if (Clock_CalcClockFrequency(nullptr, id_of(c), &hz) != 0) {
    say("   CalcClockFrequency: ERROR");
    return false;
  }
  say("   CalcClockFrequency: %d Hz", 1, hz);
  if (!compare) return true;
  // The smaller value is taken from the larger because an unsigned difference would otherwise
  // wrap.
  uint32_t error = hz > expected ? hz - expected : expected - hz;
  // The division drops the fraction of a MHz: 19,200,000 Hz gives 19 * 100, a margin of 1900 Hz. A
  // reading of 19,201,500 is 1500 Hz off, past the flat 1000 but within the margin, and passes. Up
  // to 10 MHz the flat 1000 decides alone.
  uint32_t margin = expected / 1000000 * 100;
  if (error <= 1000) {
    say("   Frequency error %d Hz is within error tolerance of %d Hz", 2, error, 1000);
  } else if (error > margin) {
    say("   Frequency error %d Hz exceeds error margin of %d Hz", 2, error, margin);
    return false;
  } else {
    say("   Frequency error %d Hz is within error margin of %d Hz", 2, error, margin);
  }
  return true;
}

// Polls "on" with a 1 us wait before each read, up to 151 reads.
bool wait_on(ClockRecord *c, bool want) {
  for (int i = 0; i < 151; i++) {
    HAL_clk_BusyWait(1);
    uint32_t on = 0;
    if (Clock_IsClockOn(nullptr, id_of(c), &on) != 0) {
      say("   IsClockOn: ERROR");
      return false;
    }
    if ((on != 0) == want) return true;
  }
  return false;
}

// An enabled clock must read on.
bool check_on(ClockRecord *c) {
  uint32_t on = 0;
  if (Clock_IsClockOn(nullptr, id_of(c), &on) != 0) {
    say("   IsClockOn: ERROR");
    return false;
  }
  say("   IsClockOn: %d", 1, on);
  if (!on) {
    say("   IsClockOn: status mismatch");
    return false;
  }
  return true;
}

// Exact mode is requested and the returned rate is still compared, so a rounded result counts as a
// failure.
bool set_exact(ClockDriverContext *ctx, ClockRecord *c, const FreqPlanEntry *e) {
  uint32_t got = 0;
  if (Clock_SetClockFrequencyRecord(ctx, c, e->hz, CLOCK_FREQUENCY_HZ_EXACT, &got) != 0) {
    say("   SetClockFrequency: ERROR");
    return false;
  }
  say("   SetClockFrequency:  %d Hz", 1, got);
  if (got != e->hz) {
    say("   Frequency mismatch -- wanted: %d Hz vs got: %d Hz", 2, e->hz, got);
    return false;
  }
  return true;
}

// Takes a disabled clock through a full cycle: give its domain a rate if it has none, enable, try
// each supported plan entry, disable, and check that it stops. Once enabled, a failure only clears
// pass, so control still reaches the disable and the reference taken here is given back.
bool enable_test(ClockDriverContext *ctx, ClockRecord *c, bool can_on, bool can_measure) {
  ClockDomainRecord *d = c->domain;
  bool pass = true;
  if (d && d->plan && !d->active) {
    say("   Initializing clock domain");
    // Only the first supported entry is applied, just enough to give the domain a configuration
    // before the enable.
    for (const FreqPlanEntry *e = d->plan; e->hz; e++) {
      if (!Clock_IsBSPSupported(&e->version)) continue;
      pass = set_exact(ctx, c, e);
      break;
    }
  }
  if (Clock_EnableClockRecord(ctx, c) != 0) {
    say("   EnableClock: ERROR");
    return false;
  }
  say("   EnableClock: SUCCESS");
  uint32_t enabled = 0;
  if (Clock_IsClockEnabled(nullptr, id_of(c), &enabled) != 0) {
    say("   IsClockEnabled: ERROR");
    pass = false;
  } else if (!enabled) {
    pass = false;
  } else {
    say("   IsClockEnabled: %d", 1, enabled);
    if (can_on && !check_on(c)) pass = false;
  }
  if (pass) {
    if (!d || !d->plan) {
      say("   SetClockFrequency: NOT SUPPORTED");
      if (can_measure) pass = measure(c, 0, false);
    } else {
      for (const FreqPlanEntry *e = d->plan; e->hz && pass; e++) {
        if (!Clock_IsBSPSupported(&e->version)) continue;
        if (!set_exact(ctx, c, e)) {
          pass = false;
          break;
        }
        // The status bit may lag behind a switch, so the clock is polled before its rate is
        // measured.
        if (can_on && !wait_on(c, true)) {
          say_s("   Unable to turn ON clock: %s.", c->name);
          pass = false;
          break;
        }
        if (can_measure && !measure(c, e->hz, true)) pass = false;
      }
    }
  }
  // This runs even when pass is already false, to balance the enable above.
  if (Clock_DisableClockRecord(ctx, c) != 0) {
    say("   DisableClock: ERROR");
    return false;
  }
  say("   DisableClock: SUCCESS");
  if (Clock_IsClockEnabled(nullptr, id_of(c), &enabled) != 0) {
    say("   IsClockEnabled: ERROR");
    return false;
  }
  say("   IsClockEnabled: %d", 1, enabled);
  if (enabled) return false;
  if (can_on) {
    bool off = wait_on(c, false);
    uint32_t now = 0;
    // This read is only for the log; the verdict comes from the polling before it.
    Clock_IsClockOn(nullptr, id_of(c), &now);
    say("   IsClockOn: %d", 1, now);
    if (!off) {
      say_s("   Unable to turn OFF clock: %s.", c->name);
      return false;
    }
  }
  return pass;
}

}  // namespace

// Returns 0 for a pass and -1 for a failure. A clock found disabled gets the full enable_test; one
// found enabled may be in use, so it is only read and measured, never switched or retuned.
int Clock_TestClock(ClockDriverContext *ctx, ClockRecord *c) {
  open_log(ctx);
  if (!c) {
    say("   INVALID CONFIGURATION DETECTED -- test aborted");
    return -1;
  }
  say_s("Testing %s...", c->name);
  bool can_enable = HAL_clk_IsClockSupported(c->hal, HAL_CLK_OP_ENABLE);
  bool can_on = HAL_clk_IsClockSupported(c->hal, HAL_CLK_OP_IS_ON);
  bool can_measure = HAL_clk_IsClockSupported(c->hal, HAL_CLK_OP_MEASURE);
  uint32_t enabled = 0, on = 0;
  if (Clock_IsClockEnabled(nullptr, id_of(c), &enabled) != 0) {
    say("   IsClockEnabled: ERROR");
    return -1;
  }
  bool pass = true;
  // The order of this chain matters, since its conditions also do work: one reads the status into
  // on, and the next logs it before testing it.
  if (!enabled) {
    if (!can_enable) {
      say("   EnableClock: NOT SUPPORTED");
    } else if (can_on && Clock_IsClockOn(nullptr, id_of(c), &on) != 0) {
      say("   IsClockOn: ERROR");
      pass = false;
    } else if (can_on && (say("   IsClockOn: %d", 1, on), on)) {
      say("   IsClockOn: status mismatch -- test aborted");
      // A clock that runs although it is not enabled ends here with 0, so Clock_RunBIST does not
      // count it as failed.
      return 0;
    } else {
      pass = enable_test(ctx, c, can_on, can_measure);
    }
  } else {
    say("   IsClockEnabled: %d", 1, enabled);
    if (!can_on) say("   IsClockOn: NOT SUPPORTED");
    else if (!check_on(c)) pass = false;
    if (!can_measure) say("   CalcClockFrequency: NOT SUPPORTED");
    else if (!measure(c, 0, false)) pass = false;
  }
  say_s(pass ? "   Clock %s BIST Passed!" : "   Clock %s BIST Failed!", c->name);
  return pass ? 0 : -1;
}

int Clock_RunBIST(ClockDriverContext *ctx) {
  open_log(ctx);
  uint32_t failed = 0;
  // A failing clock does not stop the run; every clock gets its test and the failures are
  // totalled.
  for (uint32_t i = 0; i < ctx->clock_count; i++)
    if (Clock_TestClock(ctx, &ctx->clocks[i]) != 0) failed++;
  if (failed == 0) say("Clock BIST Passed!");
  else say("Clock BIST Failed %d out of %d tests!", 2, failed, ctx->clock_count);
  return failed ? -1 : 0;
}

void Clock_RunCPUBIST(ClockDriverContext *ctx) {
  CpuClockContext *cpu = ctx->image;
  if (!cpu || !cpu->bsp) return;
  if (!cpu->bist_log) {
    if (cpu->bist_log_size == 0) cpu->bist_log_size = 65536;
    ULogFront_CreateLog(&cpu->bist_log, "Clock NPA BIST Log", cpu->bist_log_size, CLOCK_ULOG_FLAGS, ULOG_LOCK_OS);
    if (cpu->bist_log) ULogCore_SetHeader(cpu->bist_log, "Content-Type: text/tagged-log-1.0;");
  }
  g_log = cpu->bist_log;
  // The processor flags are cleared for the run because cpu_main would otherwise ignore the
  // requests in test mode, or pin the clock to its top rate. They are put back at the end.
  uint32_t flags = cpu->flags;
  cpu->flags = 0;
  npa_client_handle client = npa_create_sync_client("/clk/cpu", "CPU_BIST", NPA_CLIENT_SUPPRESSIBLE, 0, nullptr);
  npa_query_type q{};
  npa_query_by_name("/clk/cpu", NPA_QUERY_CURRENT_STATE, &q);
  npa_resource_state kept = q.data.state;
  const PerfLevelConfig &p = cpu->bsp->perf[0];
  // A null client makes the loop run zero times. max_level is inclusive, and level_count also
  // bounds the index into levels.
  for (uint32_t l = p.min_level; client && l <= p.max_level && l < p.level_count; l++) {
    const FreqPlanEntry *e = &cpu->bsp->cpu_plan[p.levels[l]];
    say("CPU test frequency             : %d Hz", 1, e->hz);
    npa_issue_request(client, e->hz / 1000);
    npa_query_by_name("/clk/cpu", NPA_QUERY_CURRENT_STATE, &q);
    // All ones is passed through because multiplying it would wrap. Other states go from kHz to
    // Hz, such as 800000 to 800,000,000, to be comparable with the measured rate.
    uint32_t state = q.data.state == 0xFFFFFFFFu ? q.data.state : q.data.state * 1000;
    say("CPU resource state frequency   : %d Hz", 1, state);
    uint32_t hz = 0;
    if (Clock_CalcClockFrequency(nullptr, reinterpret_cast<ClockIdType>(cpu->clock), &hz) != 0)
      say("Clock_CalcClockFrequency failed for CPU clock");
    else if (hz != state) say("CPU calculated frequency       : %d Hz", 1, hz);
    else say("CPU clock set frequency: SUCCESS");
  }
  // The client stays with the state found: the test leaves the processor
  // where it was.
  if (client) npa_issue_request(client, kept);
  cpu->flags = flags;
}
