// The sleep framework: every time the processor has nothing to run the
// idle thread calls the hook, and the plugin the latency constraints chose
// either waits for an interrupt or asks the solver for a low-power mode and
// enters it with interrupts off until the processor has left it.
#include "sleep_os.h"

#include <string.h>

#include "board.h"
#include "clock.h"
#include "dal.h"
#include "err.h"
#include "intctl.h"
#include "npa_resource.h"
#include "rcecb.h"
#include "rpm.h"
#include "sleep_stats.h"
#include "tick_timer.h"
#include "timer.h"
#include "timetick.h"
#include "tx_api.h"
#include "vekt_boot.h"

namespace {

// The log levels, from warnings (0) up; nothing here logs at warning level.
constexpr uint32_t kRequests = 1, kInfo = 2, kProfiling = 3, kDebug = 4;
// Stands for no deadline at all: the kernel has no time-out, or a sum of ticks would have
// overflowed.
constexpr uint64_t kNever = ~0ull;
// 19.2 MHz over 32768 Hz is 585.94, rounded up. Limits arrive in sleep-clock ticks and are
// compared in timeticks, so one of 100 becomes 58600.
constexpr uint32_t kSclk = 586;  // timeticks per sleep-clock tick

const sleep_target_config kTarget = {2072, 1224, 10000, 300000};

// State shared by the NPA callbacks, the idle hook and the solver cycle. Deadlines are absolute
// timetick counts, while kernel_timer_duration is relative and is renewed at each call of the
// hook. The handles stay null until start-up has found their resources, so cpu_frequency and swfi
// test theirs before use.
struct os_state {
  // With 0 here, holdoff_callback leaves the tick-only plugin in force and sleep_os_perform_lpm
  // returns without sleeping.
  uint8_t sleep_enabled = 1;
  uint32_t cycle_id = 0;
  void (*volatile idle_function)(void) = nullptr;
  DalDeviceHandle *timetick = nullptr;
  DalDeviceHandle *intc = nullptr;
  DalDeviceHandle *clock = nullptr;
  const sleep_target_config *target = nullptr;
  npa_query_handle latency = nullptr;
  npa_query_handle lpr = nullptr;
  npa_query_handle cpu_clock = nullptr;
  // Set just before CLprm_enter and cleared when it returns, so sleep_os_offset_deadline can move
  // the wake-up of a sleep that is being entered.
  CLprm *volatile current_mode = nullptr;
  uint64_t kernel_timer_duration = kNever;
  uint64_t hard_deadline = 0;
  uint64_t timer_deadline = 0;
  const sleep_solver_type *solver = nullptr;
  npa_client_handle holdoff = nullptr;
  npa_client_handle os_latency = nullptr;
  npa_client_handle lpr_client = nullptr;
  uint32_t mode_entries[SLEEP_SYNTH_MODES] = {};
};
os_state S;

// ---- plugin aggregation -------------------------------------------------------

struct plugin_state {
  // The latest value from each kind of client of the idle plugin resource, folded into one plugin
  // number by plugin_update. Latencies are in timeticks.
  uint32_t required = 0;
  uint32_t latency_plugin = 0;
  // Starts at 1, which forces the tick-only plugin until holdoff_callback issues its request of 0
  // and brings the count down to 0.
  int32_t holdoff = 1;
  // The minimum latencies start at the maximum, so any finite restriction rules out low-power
  // modes until real minimums have arrived. With no restriction the comparison is equal and the
  // default plugin stays allowed.
  uint32_t min_mode_latency = 0xFFFFFFFFu;
  uint32_t latency_restriction = 0xFFFFFFFFu;
  uint32_t min_sleep_latency = 0xFFFFFFFFu;
};
plugin_state P;

// The idle function of each latency plugin, indexed by SLEEP_PLUGIN_*.
void (*const kPlugins[3])(void) = {sleep_os_perform_lpm, sleep_os_swfi_only, sleep_os_tick_only};
// The order is more than an index: plugin_update treats a higher number as the more restrictive
// plugin and lets the highest win.
static_assert(SLEEP_PLUGIN_DEFAULT == 0 && SLEEP_PLUGIN_SWFI_ONLY == 1 && SLEEP_PLUGIN_TICK_ONLY == 2,
              "the plugin table's order");

// Stores the request in the field for its client type, then works out the plugin again from all
// the fields. The custom latency types keep just the last value, so a second client of the same
// type would overwrite the first. The latency limit picks SWFI or the default, a holdoff raises
// that to tick-only, and a required request can raise the result but not lower it.
npa_resource_state plugin_update(npa_resource *r, npa_client *c) {
  uint32_t request = NPA_PENDING_REQUEST(c).state;
  switch (c->type) {
  case NPA_CLIENT_CUSTOM3: P.min_sleep_latency = request; break;
  case NPA_CLIENT_CUSTOM1: P.min_mode_latency = request; break;
  case NPA_CLIENT_CUSTOM2: {
    // Widened to 64 bits and clamped, because requests from 7329296 sleep-clock ticks up no longer
    // fit in 32 bits. The unlimited value 0xFFFFFFFF therefore stays unlimited.
    uint64_t t = (uint64_t)request * kSclk;
    P.latency_restriction = t > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)t;
    break;
  }
  // Each request moves the count by one, whatever its size: nonzero adds a hold, 0 releases one.
  // Holders must pair their requests, since nothing here remembers who raised the count.
  case NPA_CLIENT_CUSTOM4: P.holdoff += request ? 1 : -1; break;
  case NPA_CLIENT_REQUIRED: P.required = npa_plugin_max.update_fcn(r, c); break;
  default: break;
  }
  // The comparison is strict, so a limit equal to the minimum still permits sleep. With a minimum
  // sleep latency of 3000, a limit of 5 sleep-clock ticks is 2930 and selects SWFI, while 6 is
  // 3516 and passes.
  uint32_t latency = (P.latency_restriction < P.min_mode_latency || P.latency_restriction < P.min_sleep_latency)
                         ? SLEEP_PLUGIN_SWFI_ONLY
                         : SLEEP_PLUGIN_DEFAULT;
  if (latency != P.latency_plugin) {
    P.latency_plugin = latency;
    sleep_log_printf(kRequests, 5,
                     "Requesting idle plugin (reason: latency restriction changed) (plugin: %s) (min mode latency: "
                     "0x%x) (min sleep latency: 0x%x) (latency restriction: 0x%x)",
                     latency ? "SWFI only" : "Default", P.min_mode_latency, P.min_sleep_latency,
                     P.latency_restriction);
  }
  uint32_t state = P.latency_plugin;
  if (P.holdoff >= 1 && state < SLEEP_PLUGIN_TICK_ONLY) state = SLEEP_PLUGIN_TICK_ONLY;
  if (P.required > state) state = P.required;
  return state;
}

const npa_resource_plugin g_plugin_plugin = {
    .update_fcn = plugin_update,
    .supported_clients =
        NPA_CLIENT_CUSTOM1 | NPA_CLIENT_CUSTOM2 | NPA_CLIENT_CUSTOM3 | NPA_CLIENT_CUSTOM4 | NPA_CLIENT_REQUIRED,
    .create_client_fcn = nullptr,
    .destroy_client_fcn = nullptr,
    .create_client_ex_fcn = nullptr,
    .cancel_client_fcn = nullptr,
};

// The state indexes kPlugins, so it is checked first. A required request above the last plugin
// number ends here in a fatal error.
npa_resource_state plugin_driver(npa_resource *, npa_client *, npa_resource_state state) {
  if (state > SLEEP_PLUGIN_TICK_ONLY) ERR_FATAL(state, 0, 0);
  sleep_os_set_idle_function(kPlugins[state]);
  return state;
}

// The maximum is left wide open because clients of this resource send latencies in ticks as well
// as plugin numbers.
npa_resource_definition g_plugin_res = {
    .name = "/sleep/idle/plugin",
    .units = "plugin_type",
    .max = 0xFFFFFFFFu,
    .plugin = &g_plugin_plugin,
    .attributes = NPA_RESOURCE_GLOBAL_MARKER,
    .data = nullptr,
    .query_fcn = nullptr,
    .link_query_fcn = nullptr,
    .handle = nullptr,
};
npa_node_definition g_plugin_node = {
    .name = "/node/sleep/idle/plugin",
    .driver_fcn = plugin_driver,
    .attributes = 0,
    .data = nullptr,
    .dependency_count = 0,
    .dependencies = nullptr,
    .resource_count = 1,
    .resources = &g_plugin_res,
};

// ---- latency --------------------------------------------------------------------

// The minimum plug-in folds a request of 0 as no request: with none left
// the processor's latency is not restricted.
npa_resource_state latency_driver(npa_resource *r, npa_client *c, npa_resource_state state) {
  // The initial state is not forwarded, and it need not be: P.latency_restriction already starts
  // as unlimited.
  if (c->type == NPA_CLIENT_INITIALIZE) return state;
  npa_resource_state forwarded = state ? state : 0xFFFFFFFFu;
  npa_issue_request(r->node->dependencies[0].handle, forwarded);
  return forwarded;
}

npa_query_status latency_query(npa_resource *r, unsigned int id, npa_query_type *q) {
  switch (id) {
  case 0:
  case 0x1002:
    q->type = NPA_QUERY_TYPE_STATE;
    q->data.state = r->active_state;
    return NPA_QUERY_SUCCESS;
  case 0x1003: {
    // Converts the plugin's limit back to sleep-clock ticks, rounding down. The clamped value
    // 0xFFFFFFFF yields 7329295, so this query reports no more than that even when nothing
    // restricts the latency.
    uint32_t dep = P.latency_restriction / kSclk;
    q->type = NPA_QUERY_TYPE_STATE;
    q->data.state = r->active_state < dep ? r->active_state : dep;
    return NPA_QUERY_SUCCESS;
  }
  default: return NPA_QUERY_UNSUPPORTED_QUERY_ID;
  }
}

// The custom type makes plugin_update take the value as a latency limit in sleep-clock ticks, not
// as a plugin number.
npa_node_dependency g_latency_deps[1] = {{"/sleep/idle/plugin", NPA_CLIENT_CUSTOM2, nullptr}};
npa_resource_definition g_latency_res = {
    .name = "/core/cpu/latency",
    .units = "sclks",
    .max = 0xFFFFFFFFu,
    .plugin = &npa_plugin_min,
    .attributes = NPA_RESOURCE_GLOBAL_MARKER,
    .data = nullptr,
    .query_fcn = latency_query,
    .link_query_fcn = nullptr,
    .handle = nullptr,
};
npa_node_definition g_latency_node = {
    .name = "/node/core/cpu/latency",
    .driver_fcn = latency_driver,
    .attributes = 0,
    .data = nullptr,
    .dependency_count = 1,
    .dependencies = g_latency_deps,
    .resource_count = 1,
    .resources = &g_latency_res,
};

// Converts microseconds to sleep-clock ticks of about 31 us, rounding up: 100 gives 130 / 31 = 4.
// Rounding up also keeps a request of 1 from becoming 0, which the latency resource takes as no
// request. The resource's own state stays in microseconds.
npa_resource_state usec_driver(npa_resource *r, npa_client *c, npa_resource_state state) {
  if (c->type == NPA_CLIENT_INITIALIZE) return state;
  npa_resource_state sclks = state ? (state + 30) / 31 : 0;
  npa_issue_request(r->node->dependencies[0].handle, sclks);
  return state;
}

npa_node_dependency g_usec_deps[1] = {{"/core/cpu/latency", NPA_CLIENT_REQUIRED, nullptr}};
npa_resource_definition g_usec_res = {
    .name = "/core/cpu/latency/usec",
    .units = "usec",
    .max = 0xFFFFFFFFu,
    .plugin = &npa_plugin_min,
    .attributes = NPA_RESOURCE_GLOBAL_MARKER,
    .data = nullptr,
    .query_fcn = nullptr,
    .link_query_fcn = nullptr,
    .handle = nullptr,
};
npa_node_definition g_usec_node = {
    .name = "/node/core/cpu/latency/usec",
    .driver_fcn = usec_driver,
    .attributes = 0,
    .data = nullptr,
    .dependency_count = 1,
    .dependencies = g_usec_deps,
    .resource_count = 1,
    .resources = &g_usec_res,
};

// ---- wake-up requests -------------------------------------------------------------

// Each client with a request keeps its deadline (sleep-clock count, never
// 0) as its resource data; the state is the nearest one still worth waking
// for. A deadline more than 32768 sleep-clock ticks past is dropped.
npa_resource_state wakeup_update(npa_resource *r, npa_client *c) {
  uint32_t now = (uint32_t)timetick_get_sclk64();
  uint32_t request = NPA_PENDING_REQUEST(c).state;
  // The count is cut to 32 bits and wraps freely. With now at 0xFFFFFFF0, a request of 0x20 gives
  // the deadline 0x10, and the subtraction below still yields 0x20 ticks left.
  uint32_t deadline = request + now;
  // A deadline that lands on 0 is moved to 1, because a null resource_data marks a client without
  // a request and a state of 0 means no deadline.
  c->resource_data = request ? reinterpret_cast<npa_user_data>((uintptr_t)(deadline ? deadline : 1)) : nullptr;
  uint32_t best = 0, best_left = 0xFFFFFFFFu;
  for (npa_client *k = r->clients; k; k = k->next) {
    if (!k->resource_data) continue;
    uint32_t d = (uint32_t)reinterpret_cast<uintptr_t>(k->resource_data);
    uint32_t left = d - now;
    // A distance in the upper half of the 32-bit range is read as a deadline already past, so a
    // request has to be below 0x80000000 ticks to count as future. A past deadline cannot become
    // the state, but it stays stored until it is more than 32768 ticks, one second, old.
    if (left >= 0x80000000u) {
      if (now - d > 32768u) k->resource_data = nullptr;
      continue;
    }
    if (left < best_left) {
      best_left = left;
      best = d;
    }
  }
  return best;
}

const npa_resource_plugin g_wakeup_plugin = {
    .update_fcn = wakeup_update,
    .supported_clients = NPA_CLIENT_REQUIRED | 0x100u,
    .create_client_fcn = nullptr,
    .destroy_client_fcn = nullptr,
    .create_client_ex_fcn = nullptr,
    .cancel_client_fcn = nullptr,
};

// Turns the initial state given by sleep_init, 0xFFFFFFFF, into 0, which wakeup_query reads as no
// deadline.
npa_resource_state wakeup_driver(npa_resource *, npa_client *c, npa_resource_state state) {
  return c->type == NPA_CLIENT_INITIALIZE ? 0 : state;
}

// The two queries differ in unit. 0x1000 gives the sleep-clock ticks left to the nearest requested
// deadline, 0x1001 the timeticks to the next hard wake-up, clamped to 32 bits. The latter also
// refreshes S.timer_deadline through sleep_os_get_hard_wakeup_duration.
npa_query_status wakeup_query(npa_resource *r, unsigned int id, npa_query_type *q) {
  switch (id) {
  case 0x1000:
    q->type = NPA_QUERY_TYPE_VALUE;
    q->data.value = r->active_state ? r->active_state - (uint32_t)timetick_get_sclk64() : 0xFFFFFFFFu;
    return NPA_QUERY_SUCCESS;
  case 0x1001: {
    uint64_t d = sleep_os_get_hard_wakeup_duration();
    q->type = NPA_QUERY_TYPE_VALUE;
    q->data.value = d > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)d;
    return NPA_QUERY_SUCCESS;
  }
  default: return NPA_QUERY_UNSUPPORTED_QUERY_ID;
  }
}

npa_resource_definition g_wakeup_res = {
    .name = "/core/cpu/wakeup",
    .units = "sclk",
    .max = 0xFFFFFFFFu,
    .plugin = &g_wakeup_plugin,
    .attributes = NPA_RESOURCE_GLOBAL_MARKER,
    .data = nullptr,
    .query_fcn = wakeup_query,
    .link_query_fcn = nullptr,
    .handle = nullptr,
};
npa_node_definition g_wakeup_node = {
    .name = "/node/core/cpu/wakeup",
    .driver_fcn = wakeup_driver,
    .attributes = 0,
    .data = nullptr,
    .dependency_count = 0,
    .dependencies = nullptr,
    .resource_count = 1,
    .resources = &g_wakeup_res,
};

// ---- the rails' low-power resources ------------------------------------------------

// Each registers its resource at the initialisation call and then applies
// the initial state like any later one.
npa_resource_state cpu_vdd_driver(npa_resource *r, npa_client *c, npa_resource_state state) {
  npa_client_handle lpr = r->node->dependencies[0].handle;
  if (c->type == NPA_CLIENT_INITIALIZE) sleep_lpr_register_by_name("cpu_vdd", lpr);
  if (state == 0) npa_issue_request(lpr, 1);
  else npa_complete_request(lpr);
  return state;
}

// Votes for the low-power mode while the highest millivolt request is at most 1100: a client
// asking for 1100 leaves the vote in place, one asking for 1101 cancels it. As above, registration
// precedes the first vote.
npa_resource_state vdd_dig_driver(npa_resource *r, npa_client *c, npa_resource_state state) {
  npa_client_handle lpr = r->node->dependencies[0].handle;
  if (c->type == NPA_CLIENT_INITIALIZE) sleep_lpr_register_by_name("vdd_dig", lpr);
  if (state < 1101) npa_issue_request(lpr, 1);
  else npa_cancel_request(lpr);
  return state;
}

npa_node_dependency g_cpu_vdd_deps[1] = {{SLEEP_LPR_RESOURCE, NPA_CLIENT_REQUIRED, nullptr}};
npa_resource_definition g_cpu_vdd_res = {
    .name = "/core/cpu/vdd",
    .units = "active/off",
    .max = 1,
    .plugin = &npa_plugin_binary,
    .attributes = 0,
    .data = nullptr,
    .query_fcn = nullptr,
    .link_query_fcn = nullptr,
    .handle = nullptr,
};
npa_node_definition g_cpu_vdd_node = {
    .name = "/node/core/cpu/vdd",
    .driver_fcn = cpu_vdd_driver,
    .attributes = 0,
    .data = nullptr,
    .dependency_count = 1,
    .dependencies = g_cpu_vdd_deps,
    .resource_count = 1,
    .resources = &g_cpu_vdd_res,
};
npa_node_dependency g_vdd_dig_deps[1] = {{SLEEP_LPR_RESOURCE, NPA_CLIENT_REQUIRED, nullptr}};
npa_resource_definition g_vdd_dig_res = {
    .name = "/rail/vdd_dig",
    .units = "millivolts",
    .max = 2000,
    .plugin = &npa_plugin_max,
    .attributes = 0,
    .data = nullptr,
    .query_fcn = nullptr,
    .link_query_fcn = nullptr,
    .handle = nullptr,
};
npa_node_definition g_vdd_dig_node = {
    .name = "/node/rail/vdd_dig",
    .driver_fcn = vdd_dig_driver,
    .attributes = 0,
    .data = nullptr,
    .dependency_count = 1,
    .dependencies = g_vdd_dig_deps,
    .resource_count = 1,
    .resources = &g_vdd_dig_res,
};

// ---- the idle cycle ----------------------------------------------------------------

// The kernel's next time-out wakes the processor through the tick frame,
// which the idle thread stopped before calling the hook.
void arm_kernel_wakeup(uint64_t at) {
  // The compare value is in place before the frame is enabled, so a match left from an earlier
  // cycle is not what it starts with.
  tick_timer_set_compare(at, nullptr);
  tick_timer_enable(1);
}

// Turns the kernel's relative time-out into an absolute compare value. A sum smaller than now has
// wrapped, and the latest possible count is used instead. Without a time-out the frame is left
// stopped.
void arm_kernel_timer() {
  if (S.kernel_timer_duration == kNever) return;
  uint64_t now = 0;
  tick_timer_read_count(&now);
  uint64_t at = now + S.kernel_timer_duration;
  arm_kernel_wakeup(at < now ? kNever : at);
}

// Waits for an interrupt with the kernel's wake-up armed. The plain board wait covers the time
// before the clock driver is attached and a refusal by the driver. The tick is not resumed here:
// callers do that afterwards.
void swfi() {
  arm_kernel_timer();
  if (!S.clock || DalClock_ProcessorSleep(S.clock, CLOCK_SLEEP_MODE_HALT, 0) != 0) board_cpu_wfi();
}

// An interrupt that arrives while interrupts are masked stays pending in the controller, so asking
// it is how the idle cycle notices one before committing to a sleep.
bool interrupt_pending() {
  uint32_t pending = 0;
  if (IntCtl_IsAnyPending(S.intc, &pending) != 0) ERR_FATAL(0, 0, 0);
  return pending != 0;
}

uint64_t add_saturating(uint64_t a, uint64_t b) { return a + b < a ? kNever : a + b; }

// The current /core/cpu/latency state in timeticks, clamped like the plugin's limit so that an
// unrestricted state stays at the 32-bit maximum.
uint32_t latency_budget() {
  npa_query_type q{};
  if (npa_query(S.latency, NPA_QUERY_CURRENT_STATE, &q) != NPA_QUERY_SUCCESS) ERR_FATAL(0, 0, 0);
  uint64_t b = (uint64_t)q.data.state * kSclk;
  return b > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)b;
}

CLprRegistry *registry() {
  npa_query_type q{};
  if (npa_query(S.lpr, SLEEP_LPR_QUERY_REGISTRY, &q) != NPA_QUERY_SUCCESS || q.type != SLEEP_LPR_QUERY_TYPE_REFERENCE)
    ERR_FATAL(q.type, 0, 0);
  return static_cast<CLprRegistry *>(q.data.reference);
}

// Returns 0 until /clk/cpu is defined; the cycle then looks up its table under frequency 0.
uint32_t cpu_frequency() {
  if (!S.cpu_clock) return 0;
  npa_query_type q{};
  if (npa_query(S.cpu_clock, NPA_QUERY_CURRENT_STATE, &q) != NPA_QUERY_SUCCESS) ERR_FATAL(0, 0, 0);
  return q.data.state;
}

// Offering no mode makes sleep_os_perform_lpm fall back to a plain wait for interrupt.
void identity_solve(const sleep_solver_input *, sleep_solver_output *out) { out->mode_count = 0; }

// ---- start-up ------------------------------------------------------------------------

// The image's own count of its sleeps, on the console at shutdown.
void report_at_shutdown(void *) {
  board_trace("sleep: %u wake-ups from low-power modes (mode 0: %u, mode 1: %u, mode 2: %u)",
              sleep_stats_report_count(), S.mode_entries[0], S.mode_entries[1], S.mode_entries[2]);
}

// Releases the hold that plugin_state starts with: the request of 0 takes the count from 1 to 0,
// and plugin_update may then pick the default plugin. Low-power modes stay out of reach until this
// has run.
void holdoff_callback() {
  S.holdoff = npa_create_sync_client("/sleep/idle/plugin", "SleepRcinitHoldoff", NPA_CLIENT_CUSTOM4, 0, nullptr);
  if (!S.holdoff) ERR_FATAL(0, 0, 0);
  if (S.sleep_enabled) npa_issue_request(S.holdoff, 0);
}

// Defining the two rail nodes runs their drivers, which register cpu_vdd and vdd_dig. The rpm
// resource has no node here, so it is registered through a client of its own, again before that
// client's request.
void lpr_ready(void *, unsigned int, void *, unsigned int) {
  npa_resource_state zero = 0;
  npa_define_node(&g_cpu_vdd_node, &zero, nullptr, nullptr);
  npa_define_node(&g_vdd_dig_node, &zero, nullptr, nullptr);
  S.lpr_client = npa_create_sync_client(SLEEP_LPR_RESOURCE, "core/power/sleep", NPA_CLIENT_REQUIRED, 0, nullptr);
  if (!S.lpr_client) ERR_FATAL(0, 0, 0);
  sleep_lpr_register_by_name("rpm", S.lpr_client);
  npa_issue_request(S.lpr_client, 0xFFFFFFFFu);
}

void cpu_clock_ready(void *, unsigned int, void *, unsigned int) {
  // The solver reads the processor's frequency; the frequency request of
  // the sleep path is left out (see the component note).
  S.cpu_clock = npa_find_defined_resource("/clk/cpu");
  if (!S.cpu_clock) ERR_FATAL(0, 0, 0);
}

const sleep_target_config *sleep_target_init() {
  if (DalDev_AttachById(DALDEVICEID_INTERRUPTCONTROLLER, &S.intc) != DAL_SUCCESS || !S.intc) ERR_FATAL(0, 0, 0);
  if (DalDev_AttachById(DALDEVICEID_CLOCK, &S.clock) != DAL_SUCCESS || !S.clock) ERR_FATAL(0, 0, 0);
  // The timers of the default group may wait for the processor to wake.
  timer_group_set_deferrable(&timer_default_group, 1);
  npa_resource_available(SLEEP_LPR_RESOURCE, lpr_ready, nullptr);
  return &kTarget;
}

}  // namespace

extern "C" void sleep_os_idle_hook(uint64_t duration) {
  S.kernel_timer_duration = duration;
  // The pointer is volatile and can change at any time, so it is read once: the test and the call
  // then see the same function. The plugins resume the tick themselves, hence the resume in the
  // fallback branch alone.
  void (*f)(void) = S.idle_function;
  if (f) f();
  else {
    swfi();
    vekt_tick_resume();
  }
}

extern "C" void sleep_os_set_idle_function(void (*plugin)(void)) { S.idle_function = plugin; }

extern "C" uint64_t sleep_os_get_time(void) {
  // Attaches on first use, so the time can be read before the rest of start-up is done. sleep_init
  // clears the handle and the next call attaches again.
  if (!S.timetick && DalDev_AttachByName(TIMETICK_DEVICE_NAME, &S.timetick) != DAL_SUCCESS) ERR_FATAL(0, 0, 0);
  uint64_t t = 0;
  Timetick_GetTimetick64(S.timetick, &t);
  return t;
}

extern "C" uint64_t sleep_os_get_hard_deadline(void) { return S.hard_deadline; }
extern "C" uint64_t sleep_os_get_timer_deadline(void) { return S.timer_deadline; }
extern "C" uint32_t sleep_os_cycle_id(void) { return S.cycle_id; }
extern "C" uint32_t sleep_os_mode_entries(uint32_t i) { return i < SLEEP_SYNTH_MODES ? S.mode_entries[i] : 0; }

// Moves the wake-up of the cycle in progress. The mode's own copy is touched just while
// S.current_mode is set; S.timer_deadline stays as it was.
extern "C" void sleep_os_offset_deadline(uint64_t delta) {
  S.hard_deadline += delta;
  if (CLprm *m = S.current_mode) m->wakeup_time += delta;
}

// Takes the nearer of the first non-deferrable timer and the kernel's time-out; deferrable timers
// do not shorten a sleep. S.timer_deadline is updated on the way and covers the timers alone, so
// it can lie beyond the deadline that the returned duration implies.
extern "C" uint64_t sleep_os_get_hard_wakeup_duration(void) {
  uint64_t ats = timer_ticks_to_first_non_deferrable();
  uint64_t tx = S.kernel_timer_duration;
  S.timer_deadline = add_saturating(sleep_os_get_time(), ats);
  sleep_log_printf(kDebug, 4, "Hard wakeup durations (ATS Timer Duration: 0x%llx) (TX Timer Duration: 0x%llx)", ats,
                   tx);
  return ats < tx ? ats : tx;
}

// Shuts the old solver down before the new one starts. A null solver, or one without a solve
// function, is replaced by the identity solver, so S.solver->solve can be called without a test. A
// name is required because it is logged.
extern "C" void sleep_solver_set(const sleep_solver_type *solver) {
  static const sleep_solver_type kIdentity = {
      .init = nullptr, .deinit = nullptr, .solve = identity_solve, .name = "Default"};
  if (S.solver && S.solver->deinit) S.solver->deinit();
  if (!solver || !solver->solve) solver = &kIdentity;
  if (!solver->name) ERR_FATAL(0, 0, 0);
  S.solver = solver;
  if (solver->init) solver->init();
  sleep_log_printf(kInfo, 1, "Sleep solver set (name: %s)", solver->name);
}

extern "C" void sleep_os_tick_only(void) {
  // The processor waits for an interrupt as the idle thread does without a
  // hook: on this board the virtual clock moves on only while it waits.
  arm_kernel_timer();
  board_cpu_wfi();
  vekt_tick_resume();
}

extern "C" void sleep_os_swfi_only(void) {
  // If the plugin changed after the hook picked this one, the wait is skipped and the idle thread
  // comes back to the new choice. The tick is resumed either way.
  if (S.idle_function == sleep_os_swfi_only) swfi();
  vekt_tick_resume();
}

// One idle cycle, as a chain of checks that get dearer: RPM messages, the nearest deadline,
// pending interrupts, the frequency's table, a rough estimate, the solver, and the time left after
// it. Failing one ends in a short wait for interrupt or an immediate return. Past the first test,
// each branch arms the kernel's wake-up, and all meet at one exit that resumes the tick before the
// statistics and table work are done.
extern "C" void sleep_os_perform_lpm(void) {
  if (!S.sleep_enabled || S.idle_function != sleep_os_perform_lpm) {
    vekt_tick_resume();
    return;
  }
  // The idle thread calls the hook with interrupts masked already.
  sleep_log_printf(kProfiling, 0, "Sleep entry");
  bool report = false, add_table = false;
  sleep_wakeup_report rep{};
  sleep_freq_lut *lut = nullptr;
  uint32_t frequency = 0;
  if (!rpm_all_acked()) {
    sleep_log_printf(kDebug, 0, "Short SWFI (reason: RPM message in flight)");
    swfi();
  } else if (S.idle_function != sleep_os_perform_lpm) {
    arm_kernel_timer();
    sleep_log_printf(kInfo, 0, "Sleep cycle skipped (reason: Idle Plugin state changed)");
  } else {
    uint64_t now = sleep_os_get_time();
    sleep_solver_input in{};
    in.hard_duration = sleep_os_get_hard_wakeup_duration();
    // No soft limit is used, so the minimum taken below is the hard duration.
    in.soft_duration = kNever;
    in.latency_budget = latency_budget();
    S.hard_deadline = add_saturating(now, in.hard_duration);
    uint64_t min_duration = in.hard_duration < in.soft_duration ? in.hard_duration : in.soft_duration;
    bool pending = interrupt_pending();
    if (min_duration == 0 || pending) {
      arm_kernel_timer();
      sleep_log_printf(kInfo, 3, "Early wakeup (min_duration: 0x%llx) (ints pending: %s)", min_duration,
                       pending ? "true" : "false");
    } else {
      CLprRegistry *reg = registry();
      // The identifier skips 0 when it wraps, so 0 keeps meaning that no cycle has got this far.
      if (++S.cycle_id == 0) S.cycle_id = 1;
      frequency = cpu_frequency();
      if (!freq_lut_find(frequency, &lut)) {
        // No sleep in this cycle: the table is added once interrupts are on.
        add_table = true;
        arm_kernel_timer();
      } else {
        bool enabled = lpr_registry_has_enabled_mode(reg, 0) != 0;
        uint64_t min_latency = lpr_registry_min_mode_latency(reg, lut);
        const sleep_target_config *t = S.target;
        // A cheap filter before the solver runs. Even the quickest mode, with the framework's
        // overheads, must end before the deadline, and its exit must fit the latency budget.
        // Equality counts as failure: with overheads of 3000 in sum and a mode latency of 65000, a
        // duration of 68000 is refused and 68001 passes the first test.
        if (!enabled || t->enter_overhead + t->exit_overhead + min_latency >= min_duration ||
            t->enter_overhead + 10u >= min_duration || t->exit_overhead + min_latency >= in.latency_budget) {
          sleep_log_printf(kDebug, 6,
                           "Short SWFI (hard duration: 0x%llx) (soft duration: 0x%llx) (latency budget: 0x%08x) "
                           "(Enabled LPRs: %d)",
                           in.hard_duration, in.soft_duration, in.latency_budget, enabled ? 1 : 0);
          swfi();
        } else {
          in.registry = reg;
          in.one = 1;
          in.cycle_id = S.cycle_id;
          in.freq_lut = lut;
          now = sleep_os_get_time();
          sleep_log_printf(kInfo, 6,
                           "Solver entry (cpu frequency: %u) (hard duration: 0x%llx) (soft duration: 0x%llx) "
                           "(latency budget: 0x%x)",
                           frequency, S.hard_deadline - now, in.soft_duration, in.latency_budget);
          sleep_solver_output out{};
          S.solver->solve(&in, &out);
          sleep_log_printf(kInfo, 0, "Solver exit");
          // The solver itself has used up time, so the clock is read again for the checks against
          // the deadline.
          now = sleep_os_get_time();
          if (out.mode_count == 0) {
            sleep_log_printf(kInfo, 5,
                             "Short SWFI (hard duration: 0x%llx) (soft duration: 0x%llx) (latency budget: 0x%08x)",
                             in.hard_duration, in.soft_duration, in.latency_budget);
            swfi();
          } else if (interrupt_pending()) {
            arm_kernel_timer();
            sleep_log_printf(kInfo, 0, "Early wakeup (ints pending: true)");
          } else if ((uint64_t)out.enter_latency + out.exit_latency + 3000u >= S.hard_deadline - now) {
            sleep_log_printf(kInfo, 4,
                             "Short SWFI (reason: not enough time to enter & exit) (enter time: 0x%08x) (exit time: "
                             "0x%08x) (time til deadline: 0x%llx)",
                             out.enter_latency, out.exit_latency, S.hard_deadline - now);
            swfi();
          } else {
            // A solver must answer with no mode or with a single combined one; only one mode is
            // entered and left per cycle.
            if (out.mode_count != 1) ERR_FATAL(out.mode_count, 0, 0);
            CLprm *mode = out.modes[0];
            // Held back until the undefer call below, which both the early wake-up and the
            // completed sleep reach. A return added in between would leave the match interrupt
            // deferred.
            timer_defer_match_interrupt_64();
            S.current_mode = mode;
            // The wake-up is planned early by the time it takes to come back: a deadline of
            // 1000000 with a backoff of 35000 gives 965000.
            uint64_t backoff_deadline = S.hard_deadline - out.backoff;
            arm_kernel_timer();
            // The last look before the mode is entered, for an interrupt that came up since the
            // previous check. The mode is dropped without being entered, so its exit is not called
            // and nothing is reported.
            if (interrupt_pending()) {
              sleep_log_printf(kInfo, 0, "Early wakeup (ints pending: true)");
              S.current_mode = nullptr;
            } else {
              sleep_log_printf(kInfo, 8,
                               "Entering modes (hard deadline: 0x%llx) (backoff deadline: 0x%llx) (backoff: 0x%llx) "
                               "(sleep duration: 0x%llx)",
                               S.hard_deadline, backoff_deadline, (uint64_t)out.backoff, backoff_deadline - now);
              // Returns when the processor is running again. The data slot ties the mode's figures
              // to the current frequency, so entry and exit must be given the same one.
              CLprm_enter(mode, backoff_deadline, (int32_t)lut->data_slot);
              S.current_mode = nullptr;
              sleep_log_printf(kInfo, 0, "Exiting modes");
              CLprm_exit(mode, (int32_t)lut->data_slot);
              CLpr *l = lpr_registry_get_synth_lpr(reg, 0);
              // The solver hands back a pointer into the combined resource's modes, so its index
              // is found by comparing addresses.
              for (uint32_t i = 0; i < SLEEP_SYNTH_MODES; i++)
                if (l->modes[i] == mode) S.mode_entries[i]++;
              report = true;
              rep.mode = mode;
              rep.freq_lut = lut;
              // Read after the sleep, so a shift made by sleep_os_offset_deadline is included;
              // backoff_deadline was computed before it and is not shifted.
              rep.hard_deadline = S.hard_deadline;
              rep.expected = backoff_deadline;
            }
            timer_undefer_match_interrupt();
          }
        }
      }
    }
  }
  sleep_log_printf(kProfiling, 0, "Sleep exit");
  uint64_t exit_time = sleep_os_get_time();
  vekt_tick_resume();
  if (report) {
    // The reason and time were stored while the mode was being entered or left, by power_collapse
    // or, with the RPM's record, by sleep_rpm_sync_exit.
    rep.actual = sleep_stats_take_wakeup_time(0);
    rep.reason = (uint8_t)sleep_stats_take_wakeup_reason(0);
    rep.ints_pending = 0xFFFFFFFFu;
    rep.sleep_exit = exit_time;
    sleep_stats_report(&rep);
  }
  // The lut is passed on as the failed freq_lut_find left it. The next cycle at this frequency can
  // then find a table and go on to the solver.
  if (add_table) freq_lut_add(lut, frequency, registry());
}

// Builds the framework in dependency order: cleared state, resources, the registry of low-power
// modes, the solver, then the target's devices and clients. The tick-only plugin is in force
// throughout, and the idle hook goes in last, when the handles used by the idle cycle have been
// set up.
extern "C" void sleep_init(void) {
  S = os_state{};
  P = plugin_state{};
  sleep_log_reset();
  sleep_log_set_level(4);
  npa_resource_state never = 0xFFFFFFFFu;
  // The definitions are static and outlive the cleared state, so handles from an earlier
  // initialisation are dropped before the nodes are defined again.
  g_wakeup_res.handle = g_latency_res.handle = g_usec_res.handle = g_plugin_res.handle = nullptr;
  g_cpu_vdd_res.handle = g_vdd_dig_res.handle = nullptr;
  npa_define_node(&g_wakeup_node, &never, nullptr, nullptr);
  npa_define_node(&g_latency_node, &never, nullptr, nullptr);
  npa_define_node(&g_usec_node, nullptr, nullptr, nullptr);
  npa_resource_state tick_only = SLEEP_PLUGIN_TICK_ONLY;
  npa_define_node(&g_plugin_node, &tick_only, nullptr, nullptr);
  sleep_os_set_idle_function(kPlugins[SLEEP_PLUGIN_TICK_ONLY]);
  sleep_lpr_init();
  sleep_stats_init();
  S.lpr = npa_find_defined_resource(SLEEP_LPR_RESOURCE);
  if (!S.lpr) ERR_FATAL(0, 0, 0);
  sleep_solver_set(&sleep_lookup_table_solver);
  S.target = sleep_target_init();
  if (!S.target) ERR_FATAL(0, 0, 0);
  rcecb_register_name("initgroups", holdoff_callback);
  S.latency = npa_find_defined_resource("/core/cpu/latency");
  if (!S.latency) ERR_FATAL(0, 0, 0);
  npa_resource_available("/clk/cpu", cpu_clock_ready, nullptr);
  S.os_latency = npa_create_sync_client("/sleep/idle/plugin", "SleepOsLatencyClient", NPA_CLIENT_CUSTOM3, 0, nullptr);
  if (!S.os_latency) ERR_FATAL(0, 0, 0);
  // Gives plugin_update the least latency a sleep can cost. A limit below the sum of the two
  // overheads then selects SWFI without running the solver at all.
  npa_issue_request(S.os_latency, S.target->enter_overhead + S.target->exit_overhead);
  // Group 0's termination callbacks, joined directly: the start-up
  // framework's own registration takes an initialiser for a stranger.
  rcecb_register_parm_name("rci:tfcb:0", report_at_shutdown, nullptr);
  vekt_idle_hook_set(sleep_os_idle_hook);
}
