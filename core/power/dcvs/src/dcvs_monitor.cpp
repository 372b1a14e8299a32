// The CPU monitor: on its own period and at every clock change it logs the
// share of the span the processor was idle and the MIPS that load used.
#include <string.h>

#include "core_utils.h"
#include "dcvs_internal.h"
#include "err.h"

// Works in spans: mark_start stores the opening counters here, and monitor_sample closes the span,
// logs it, opens the next one and arms the timer again. dcvs_monitor_start reads the parameters,
// creates the log and hooks monitor_sample to a timer slot and, through monitor_clock_changed, to
// the clock event. A LogSize of 0 leaves the monitor disabled, with neither hook running.
struct cpu_monitor_state {
  uint32_t enabled;
  uint32_t sample_period;
  ULogHandle log;
  uint64_t sys_start, sys_stop, idle_start, idle_stop;
  int32_t idle_pct;
  int32_t idle_override;
  int32_t mips_without_override;
  int32_t mips_with_override;
  uint32_t clock_state;
  uint32_t timer_slot;
};

namespace {

constexpr uint32_t kClockFailed = 0xFFFF;

void mark_start(cpu_monitor_state *m) {
  dcvs_load_sample now = dcvs_load_now();
  m->idle_start = now.idle;
  m->sys_start = now.sys;
}

void monitor_sample(dcvs_ctx *ctx) {
  cpu_monitor_state *m = ctx->monitor;
  if (!m || !m->enabled) return;
  npa_resource *r = dcvs_cpu_resource(ctx);
  // Timer and clock-change samples share the same marks, so the resource's lock keeps one from
  // interleaving with the other.
  npa_resource_lock(r);
  // A sample taken at a clock change drops the pending expiry, so the next span gets a full
  // period.
  dcvs_kernel_stop_timer(ctx, m->timer_slot);
  dcvs_load_sample now = dcvs_load_now();
  m->idle_stop = now.idle;
  m->sys_stop = now.sys;
  int64_t dsys = (int64_t)(m->sys_stop - m->sys_start), didle = (int64_t)(m->idle_stop - m->idle_start);
  // With 720000 idle ticks out of 960000 this gives 75. An empty span reads as 0 and a negative
  // one as -1, which also avoids dividing by zero.
  m->idle_pct = dsys >= 1 ? (int32_t)(didle * 100 / dsys) : dsys == 0 ? 0 : -1;
  m->idle_override = 100;
  npa_query_type q{};
  m->clock_state = ctx->core && npa_query(ctx->core->clock_query, NPA_QUERY_CURRENT_STATE, &q) == NPA_QUERY_SUCCESS
                       ? q.data.state
                       : kClockFailed;
  int32_t mips = (int32_t)(m->clock_state / 1000);
  // At 75% idle and 806400 kHz this is 25 * 806 / 100 = 201, the fraction being cut off.
  m->mips_without_override = (100 - m->idle_pct) * mips / 100;
  // With the override at 100, only a fully idle span takes the second branch, and that yields 0.
  m->mips_with_override =
      m->idle_pct < m->idle_override ? m->mips_without_override : (100 - m->idle_override) * mips / 100;
  ULogFront_Printf(m->log, 9,
                   "CPU_MONITOR (sysStartTick: %llu) (sysStopTick: %llu) (sysIdlePct: %d) (idleOverride: %d) "
                   "(clock state: %d) (mipsWithIdleOverride: %d) (mipsWithoutIdleOverride: %d)",
                   m->sys_start, m->sys_stop, m->idle_pct, m->idle_override, m->clock_state, m->mips_with_override,
                   m->mips_without_override);
  mark_start(m);
  dcvs_kernel_start_timer(ctx, m->timer_slot, m->sample_period);
  npa_resource_unlock(r);
}

void monitor_clock_changed(uint32_t, void *, void *argument) { monitor_sample(static_cast<dcvs_ctx *>(argument)); }

}  // namespace

void dcvs_monitor_start(dcvs_ctx *ctx) {
  dcvs_write_monitor_defaults();
  auto *m = static_cast<cpu_monitor_state *>(Core_Malloc(sizeof(cpu_monitor_state)));
  if (!m) ERR_FATAL(0, 0, 0);
  memset(m, 0, sizeof(*m));
  ctx->monitor = m;
  uint32_t size = dcvs_param_u32(&dcvs_params_monitor, "LogSize");
  m->enabled = size != 0;
  if (m->enabled) {
    char name[8] = "CPUMon0";
    name[6] = (char)('0' + ctx->core_id);
    int rc = ULogFront_CreateLog(&m->log, name, size, ULOG_FLAG_HEAP | ULOG_FLAG_READABLE | ULOG_FLAG_MANAGED,
                                 ULOG_LOCK_NONE);
    // A log left from an earlier start is found by name and reused.
    if (rc == ULOG_ERR_ALREADY_CREATED) m->log = ULogCore_FindLog(name);
    else if (rc != ULOG_SUCCESS && rc != ULOG_ERR_NO_MEMORY) m->enabled = 0;
    if (m->log) ULogCore_SetHeader(m->log, "Content-Type: text/tagged-log-1.0; title=CPU Monitor");
  }
  m->sample_period = dcvs_param_u32(&dcvs_params_monitor, "SamplePeriod");
  m->timer_slot = dcvs_kernel_register_timer(ctx, monitor_sample);
  if (!m->enabled) return;
  dcvs_event_register(DCVS_EVENT_CLOCK_CHANGED, monitor_clock_changed, ctx);
  // The counters are marked before the timer starts, so the first span begins here and not at
  // zero.
  mark_start(m);
  dcvs_kernel_start_timer(ctx, m->timer_slot, m->sample_period);
}
