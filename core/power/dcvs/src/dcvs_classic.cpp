// The classic algorithm: the load of each sample period (busy timeticks
// weighted by the clock they ran at, kept across clock changes inside the
// period) moves the plan one step when it stays below a step's lower
// threshold or above its upper one for the configured samples.
#include <string.h>

#include "core_utils.h"
#include "dcvs_classic.h"
#include "err.h"

namespace {

// Load samples drive a plan index up or down, and the index gives the MIPS that classic_request
// offers to the core. Two events close a span of measured time: the sample timer, and a clock
// change that arrives while the timer runs. Both work under the lock of the CPU resource and end
// in evaluate or in a new, shorter span. When evaluate changes the MIPS it issues an internal
// request, which comes back through classic_request.
constexpr dcvs_param kParams[] = {{"SamplePeriod", DCVS_PARAM_U32, 50, nullptr},
                                  {"SamplesToRaise", DCVS_PARAM_U32, 1, nullptr},
                                  {"SamplesToLower", DCVS_PARAM_U32, 1, nullptr}};
const dcvs_param_table kTable = {"Classic", kParams, 3};

// In tenths of a MIPS, and kept from the previous sample when a new one has no ticks to divide by.
uint32_t avg_mips_x10;

classic_state *state_of(dcvs_ctx *ctx) { return static_cast<classic_state *>(ctx->algorithm_data); }

uint32_t classic_clock_mips(dcvs_ctx *ctx, classic_state *s) {
  npa_query_type q{};
  if (!s->clock_query || npa_query(s->clock_query, NPA_QUERY_CURRENT_STATE, &q) != NPA_QUERY_SUCCESS)
    return CLASSIC_CLOCK_FAILED;
  return ctx->core->target->khz_to_mips(q.data.state);
}

// period_ms may be less than a full sample: after a clock change it is only what is left of the
// period.
void begin_sample(dcvs_ctx *ctx, classic_state *s, uint32_t period_ms) {
  dcvs_load_sample now = dcvs_load_now();
  s->idle_start = now.idle;
  s->sys_start = now.sys;
  s->running = 1;
  dcvs_kernel_start_timer(ctx, s->timer_slot, period_ms);
  s->timer_running = 1;
}

void end_sample(dcvs_ctx *ctx, classic_state *s) {
  s->running = 0;
  dcvs_kernel_stop_timer(ctx, s->timer_slot);
  s->timer_running = 0;
}

// The span since the sample began: idle is never longer than the span.
void measure(classic_state *s, uint64_t *delta_sys, uint64_t *delta_idle) {
  dcvs_load_sample now = dcvs_load_now();
  s->idle_stop = now.idle;
  s->sys_stop = now.sys;
  *delta_sys = s->sys_stop - s->sys_start;
  *delta_idle = s->idle_stop - s->idle_start;
  // Keeps the callers' unsigned subtraction of idle from system time from wrapping.
  if (*delta_idle > *delta_sys) *delta_idle = *delta_sys;
}

// Both callers hold the resource lock and set clock_mips first. If that read failed, the current
// span adds neither busy time nor ticks, and only what was accumulated earlier counts.
void evaluate(dcvs_ctx *ctx, classic_state *s) {
  uint64_t busy = 0, delta_sys = 0, delta_idle = 0;
  if (s->clock_mips != CLASSIC_CLOCK_FAILED) {
    measure(s, &delta_sys, &delta_idle);
    // The span ran at the previous clock, so it is weighted by last_clock_mips before that field
    // takes the new value. With 100 ticks, 50 of them idle, at 806 MIPS, busy is 40300 and the
    // average 40300 * 10 / 100 = 4030, or 403.0 MIPS.
    if (delta_sys > delta_idle) busy = (delta_sys - delta_idle) * s->last_clock_mips;
    s->last_clock_mips = s->clock_mips;
  }
  s->acc_busy += busy;
  s->acc_ticks += delta_sys;
  if (s->acc_ticks) avg_mips_x10 = (uint32_t)(s->acc_busy * 10 / s->acc_ticks);
  s->acc_ticks = s->acc_busy = 0;
  // Two bits per sample, newest lowest: 2 for at or below the lower threshold, 1 for above the
  // upper, 0 for between. The 32 bits hold the last 16 samples.
  s->history *= 4;
  const classic_threshold &t = s->thresholds[s->index];
  if (avg_mips_x10 <= t.lower) s->history += 2;
  else if (avg_mips_x10 > t.upper) s->history += 1;
  // A step needs an unbroken run of equal codes under the mask, and the index moves by one at
  // most. The index checks keep it inside the plan.
  if (s->index > 0 && (s->history & s->lower_mask) == s->lower_pattern) s->index--;
  else if (s->index < s->max_index && (s->history & s->raise_mask) == s->raise_pattern) s->index++;
  uint32_t next = s->plan[s->index].mips;
  ULogFront_Printf(s->log, 11,
                   "CLASSIC_ALGO (AvgMipsWPrec: %d) (SysTime: %llu) (SleepTime: %llu) (DeltaTime: %d) "
                   "(DeltaSleep: %d) (CurMips: %d) (NewMips: %d)",
                   avg_mips_x10, s->sys_stop, s->idle_stop, (uint32_t)delta_sys, (uint32_t)delta_idle,
                   s->current_mips, next);
  if (next != s->current_mips) {
    s->current_mips = next;
    // Samples taken at the old step must not count towards the next move.
    s->history = 0;
    dcvs_notify_mips_changed(ctx);
  }
  begin_sample(ctx, s, s->sample_period);
}

void classic_sample_timer(dcvs_ctx *ctx) {
  classic_state *s = state_of(ctx);
  s->running = 0;
  npa_resource *r = dcvs_cpu_resource(ctx);
  npa_resource_lock(r);
  s->clock_mips = classic_clock_mips(ctx, s);
  evaluate(ctx, s);
  npa_resource_unlock(r);
}

void classic_clock_changed(uint32_t, void *, void *argument) {
  auto *ctx = static_cast<dcvs_ctx *>(argument);
  classic_state *s = state_of(ctx);
  npa_resource *r = dcvs_cpu_resource(ctx);
  npa_resource_lock(r);
  s->clock_mips = classic_clock_mips(ctx, s);
  // The open span must be closed now, because one span can be weighted by one clock only.
  if (s->timer_running == 1 && s->clock_mips != CLASSIC_CLOCK_FAILED && s->clock_mips != s->last_clock_mips) {
    uint64_t delta_sys, delta_idle;
    end_sample(ctx, s);
    measure(s, &delta_sys, &delta_idle);
    // Ticks to milliseconds, including the spans already accumulated in this period: at 19200000
    // ticks per second, 960000 ticks are 50 ms.
    uint64_t elapsed = (s->acc_ticks + delta_sys) * 1000 / ctx->core->target->tick_rate;
    // The first test protects the unsigned subtraction. With a period of 50, 50 / 16 is 3, so at
    // 47 ms the sample is evaluated at once, while at 46 ms a 4 ms span follows. evaluate measures
    // the span again itself, so the deltas are added only in the other branch.
    if (elapsed > s->sample_period || s->sample_period - elapsed <= s->sample_period / 16) {
      evaluate(ctx, s);
    } else {
      if (delta_sys > delta_idle) s->acc_busy += (delta_sys - delta_idle) * s->last_clock_mips;
      s->acc_ticks += delta_sys;
      s->last_clock_mips = s->clock_mips;
      begin_sample(ctx, s, s->sample_period - (uint32_t)elapsed);
    }
  }
  npa_resource_unlock(r);
}

// Needs the core's log and target in place, which core_start sets before calling it.
uint32_t classic_init(dcvs_ctx *ctx) {
  auto *s = static_cast<classic_state *>(Core_Malloc(sizeof(classic_state)));
  if (!s) ERR_FATAL(0, 0, 0);
  memset(s, 0, sizeof(*s));
  s->log = ctx->core->log;
  if (!s->log) ERR_FATAL(0, 0, 0);
  s->plan = ctx->core->target->plan;
  // Must precede the two registrations, as both callbacks find their state through algorithm_data.
  ctx->algorithm_data = s;
  s->timer_slot = dcvs_kernel_register_timer(ctx, classic_sample_timer);
  dcvs_event_register(DCVS_EVENT_CLOCK_CHANGED, classic_clock_changed, ctx);
  s->current_mips = dcvs_top_mips(ctx);
  return s->current_mips;
}

void classic_configure(dcvs_ctx *ctx) {
  classic_state *s = state_of(ctx);
  s->sample_period = dcvs_param_u32(&kTable, "SamplePeriod");
  s->samples_to_lower = dcvs_param_u32(&kTable, "SamplesToLower");
  s->samples_to_raise = dcvs_param_u32(&kTable, "SamplesToRaise");
  uint32_t count = ctx->core->target->count;
  // thresholds has room for CLASSIC_MAX_LEVELS steps.
  if (count > CLASSIC_MAX_LEVELS) ERR_FATAL(count, 0, 0);
  s->max_index = count - 1;
  for (uint32_t i = 0; i < count; i++) {
    uint32_t m = s->plan[i].mips;
    // 90% of the step in tenths of a MIPS: 499 gives 4491, or 449.1.
    s->thresholds[i].upper = m * 9;
    if (i == 0) {
      s->thresholds[i].lower = 0;
    } else {
      // The lower threshold leaves a margin of 10 points beyond the gap to the step below. For 806
      // over 499 the gap is 38%, so lower is 8060 * 52 / 100 = 4191, or 419.1 MIPS. That is under
      // the 449.1 at which step 499 would raise again, so a steady load does not bounce between
      // them. Gaps must not exceed 90%, or the subtraction wraps.
      uint32_t gap = (m - s->plan[i - 1].mips) * 100 / m;
      s->thresholds[i].lower = m * 10 * (100 - (gap + 10)) / 100;
    }
  }
  s->index = s->max_index;
  s->current_mips = s->last_clock_mips = dcvs_top_mips(ctx);
  s->clock_resource = npa_find_defined_resource_record(ctx->clock_resource_name);
  s->clock_query = npa_find_defined_resource(ctx->clock_resource_name);
  if (!s->clock_resource || !s->clock_query) ERR_FATAL(0, 0, 0);
  // The masks are built in the two-bit code of history: two samples to lower give mask 15 and
  // pattern 10 (binary 1010), two to raise give pattern 5 (0101).
  s->lower_mask = s->lower_pattern = s->raise_mask = s->raise_pattern = 0;
  for (uint32_t i = 0; i < s->samples_to_lower; i++) {
    s->lower_mask = s->lower_mask * 4 + 3;
    s->lower_pattern = s->lower_pattern * 4 + 2;
  }
  for (uint32_t i = 0; i < s->samples_to_raise; i++) {
    s->raise_mask = s->raise_mask * 4 + 3;
    s->raise_pattern = s->raise_pattern * 4 + 1;
  }
  // Replaces the assumed top with the clock that is really running, since the first span is
  // weighted by it.
  s->last_clock_mips = classic_clock_mips(ctx, s);
}

uint32_t classic_start(dcvs_ctx *ctx) {
  classic_state *s = state_of(ctx);
  s->history = 0;
  s->index = s->max_index;
  s->current_mips = dcvs_top_mips(ctx);
  begin_sample(ctx, s, s->sample_period);
  return s->current_mips;
}

// An impulse jumps to the top and gives it a full period before the next evaluation. The answer is
// the larger of the algorithm's MIPS and the required floor: 403 with a floor of 499 gives 499.
uint32_t classic_request(dcvs_ctx *ctx) {
  classic_state *s = state_of(ctx);
  dcvs_cpu_state *cs = ctx->cpu_state;
  if (cs->impulse_seen) {
    dcvs_kernel_stop_timer(ctx, s->timer_slot);
    npa_resource *r = dcvs_cpu_resource(ctx);
    npa_resource_lock(r);
    s->index = s->max_index;
    s->current_mips = dcvs_top_mips(ctx);
    npa_resource_unlock(r);
    dcvs_kernel_start_timer(ctx, s->timer_slot, s->sample_period);
  }
  // index is left alone, so once the last isochronous client has gone the next evaluation returns
  // to the step the load has reached.
  if (cs->isochronous_count != 0) s->current_mips = dcvs_top_mips(ctx);
  uint32_t result = s->current_mips > cs->active_floor ? s->current_mips : cs->active_floor;
  ULogFront_Printf(s->log, 4, "CLASSIC(mips: %d) (activeFloor: %d) (activeImpulse: %d) (activeIsochronous: %d) ",
                   result, cs->active_floor, cs->impulse_seen, cs->isochronous_count);
  return result;
}

uint32_t classic_maximum(dcvs_ctx *ctx) { return dcvs_top_mips(ctx); }

// Without the timer nothing would raise the step again, so the answer is the top.
uint32_t classic_stop(dcvs_ctx *ctx) {
  end_sample(ctx, state_of(ctx));
  return dcvs_top_mips(ctx);
}

}  // namespace

const dcvs_algorithm dcvs_classic_algorithm = {
    .name = "Classic",
    .parameters = &kTable,
    .init = classic_init,
    .configure = classic_configure,
    .request = classic_request,
    .maximum = classic_maximum,
    .start = classic_start,
    .stop = classic_stop,
};

uint32_t classic_avg_mips_x10(void) { return avg_mips_x10; }
