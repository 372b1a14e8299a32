// The no-ECM BAM state machine: bus modes of core 0, queued to the
// adaptation task, drive the BAM pipes of the core. One event at a time,
// under the giant mutex.
#include "err.h"
#include "hsu_al_bam.h"
#include "hsu_al_task.h"
#include "hsu_log.h"
#include "hsu_os.h"
#include "hsu_os_bus.h"

// Follows the bus modes of core 0 and starts or stops the BAM pipes to match. A mode becomes an
// event word, which is queued to the adaptation task rather than handled in the bus callback.
// There a transition filters the event, looks up the next state, lets the exit step redirect it
// and runs the entry step of the state finally reached. The entry step does the real work, and
// picks it by the event and the state just left, both of which `g` records before it runs.
void hsu_al_bam_utils_reset_state();

namespace {

constexpr uint32_t kDiscard = 5, kAccept = 3, kDone = 3, kJumped = 4;

struct hsu_no_ecm_bam_sm_state {
  // `previous` is the state the last accepted event left; a discarded event changes neither.
  uint8_t current, previous;
  void (*device_ready)(uint32_t);
  // Without it, bus resets give no event and a configuration straight after host ready starts no
  // pipes.
  uint8_t bam_enabled;
};

hsu_no_ecm_bam_sm_state g = {HSU_BAM_SM_FLOW_DISABLED_FROM_FORCE_SHUTDOWN, HSU_BAM_SM_FLOW_DISABLED_FROM_FORCE_SHUTDOWN,
                             nullptr, 0};

// An event holds its kind in the upper half and its code in the lower: 0x20006 is kind 2, code 6.
uint32_t kind_of(uint32_t e) { return e >> 16; }
uint32_t code_of(uint32_t e) { return e & 0xFFFF; }

// Drops events that mean nothing in a state before the table is asked. A resume (0x20004) is
// dropped in state 3 but accepted in state 7. An unknown state passes here and becomes fatal in
// the lookup.
uint32_t filter(uint32_t state, uint32_t e) {
  uint32_t k = kind_of(e), c = code_of(e);
  bool drop = false;
  switch (state) {
  case 1: drop = k == 2 && c != 3 && c != 5; break;
  case 3: drop = (k == 1 && c == 2) || (k == 2 && c != 6); break;
  case 5: drop = k == 2 && c != 6; break;
  case 7: drop = k == 2 && c != 4 && c != 6; break;
  case 9: drop = k == 2; break;
  default: break;
  }
  if (drop) hsu_ulog_enum(HSU_LOG_BAM, "%s, discarded_event", c, HSU_LOG_ENUM_BAM_SM_EVT, 0);
  return drop ? kDiscard : kAccept;
}

// The next state for an event kind; 0 when the state has no such transition.
uint32_t next_of(uint32_t state, uint32_t kind) {
  switch (state) {
  // The table sees only the kind, so a bus reset in state 1 gives 7, just like a suspend;
  // `exit_routine` then corrects it to 3.
  case 1: return kind == 1 ? 3 : kind == 2 ? 7 : 0;
  // Kind 2 gives 3 here, but the only such event the filter lets through is the configuration,
  // which `exit_routine` redirects to state 1.
  case 3: return kind == 1 ? 5 : kind == 2 ? 3 : 0;
  case 5: return kind == 1 ? 3 : kind == 2 ? 1 : 0;
  case 7: return kind == 1 ? 3 : kind == 2 ? 1 : kind == 4 ? 7 : 0;
  case 9: return kind == 1 ? 5 : kind == 2 ? 9 : 0;
  default: return 0;
  }
}

// Runs after the table's answer is already in `g.current`, so what it writes there wins. Example:
// 0x20006 in state 3 gives 3 from the table, then 1 from here, and the entry of state 1 runs with
// 3 as the previous state.
uint32_t exit_routine(uint32_t state, uint32_t e) {
  if (state == 3 && code_of(e) == 6) {
    g.current = HSU_BAM_SM_FLOW_ENABLED;
    return kJumped;
  }
  if (state == 1 && code_of(e) == 5) {
    g.current = HSU_BAM_SM_FLOW_DISABLED_FROM_FORCE_SHUTDOWN;
    return kJumped;
  }
  return kDone;
}

// The trace side is stopped before the BAM under it is reset. The reset clears the enabled flags,
// without which the enable would be filtered. The trace side comes back only once the USB pipes
// are up, and transfers start last.
void full_pipe_start() {
  hsu_al_bam_utils_peer_all_pipe_disable();
  hsu_al_bam_reset();
  hsu_al_bam_utils_enable_all_pipes(1, 1);
  hsu_al_bam_utils_peer_all_pipe_enable();
  hsu_al_bam_enable_read_write_infinite_kelp_bam_ep();
}

void request_lpm() { hsu_os_bus_lpm_enter_kind(0, HSU_LPM_KIND_SW); }

uint32_t entry_routine(uint32_t state, uint32_t e) {
  static constexpr uint8_t kEntryEvent[10] = {0, 33, 0, 35, 0, 37, 0, 39, 0, 41};
  // The bound keeps a state above 9 from reading past the table; the zero entries log nothing.
  if (state < 10 && kEntryEvent[state]) hsu_bus_event_log(kEntryEvent[state], 0);
  uint32_t prev = g.previous;
  switch (state) {
  case 1:
    if (kind_of(e) != 2) ERR_FATAL(e, prev, 0);
    switch (code_of(e)) {
    case 3: break;
    case 4:
      // The core leaves low power before anything else is done to the pipes. Entering suspend did
      // not disable them, so a resume only makes sure the transfers run.
      hsu_os_bus_lpm_exit_for_access(0);
      if (prev == 7) hsu_al_bam_enable_read_write_infinite_kelp_bam_ep();
      break;
    case 6:
      // From state 5 the pipes start only if BAM was enabled.
      if (prev == 5) {
        hsu_os_bus_lpm_exit_for_access(0);
        // The ECM layer's flow flags are clear without an ECM function.
        if (g.bam_enabled) full_pipe_start();
      } else if (prev == 7) {
        hsu_os_bus_lpm_exit_for_access(0);
        // Configured straight out of suspend: no BAM reset, and pipes whose flags are still set
        // are left as they are.
        hsu_al_bam_utils_peer_all_pipe_enable();
        hsu_al_bam_utils_enable_all_pipes(1, 1);
        hsu_al_bam_enable_read_write_infinite_kelp_bam_ep();
      } else if (prev == 3) {
        // Reached through the jump out of state 3, for instance when the host configures again
        // after a bus reset. The full start clears whatever pipe state the reset left behind.
        hsu_os_bus_lpm_exit_for_access(0);
        full_pipe_start();
      }
      break;
    default: ERR_FATAL(e, prev, 0);
    }
    break;
  case 3:
    // A bus reset only changes the state; pipes, the device-ready level and low power stay
    // untouched.
    if (e == HSU_BUS_RESET_EVT) break;
    if (e != HSU_HOST_READY_FALL_EVT) ERR_FATAL(e, prev, 0);
    if (prev == 1 || prev == 7) {
      // Coming from suspend the core may be in low power, so it is woken before its pipes are
      // touched. Low power is requested again last, after the pipes are down.
      if (prev == 7) hsu_os_bus_lpm_exit_for_access(0);
      hsu_al_bam_utils_peer_all_pipe_disable();
      hsu_al_bam_utils_disable_all_pipe(1, 1);
      hsu_bam_sm_set_device_ready(0);
      request_lpm();
    } else if (prev == 5) {
      request_lpm();
      hsu_bam_sm_set_device_ready(0);
    } else {
      ERR_FATAL(e, prev, 0);
    }
    break;
  case 5:
    if (e != HSU_HOST_READY_RISE_EVT) ERR_FATAL(e, prev, 0);
    // Woken first, so the core is up when device ready is announced.
    hsu_os_bus_lpm_exit_for_access(0);
    hsu_bam_sm_set_device_ready(1);
    break;
  case 7:
    if (e != HSU_BUS_SUSPEND_EVT) ERR_FATAL(e, prev, 0);
    // The wait comes before low-power entry is scheduled. The pipes are not disabled here.
    hsu_os_delay_us(100);
    hsu_os_bus_schedule_lpm_entry(0);
    break;
  case 9:
    if (e != HSU_HOST_READY_RISE_EVT) ERR_FATAL(e, prev, 0);
    break;
  default: ERR_FATAL(state, e, 0);
  }
  return kDone;
}

void queued_event(uint32_t e) { hsu_bam_sm_transition(e); }
void allow_enumeration(uint32_t core) { hsu_os_bus_allow_enumeration(core); }

// Only translates and posts; the state has not changed yet when it returns. 0 means the mode gives
// no event.
void on_mode(uint32_t mode, void *) {
  uint32_t e = 0;
  switch (mode) {
  case HSU_BUS_MODE_CONNECTED: e = HSU_HOST_READY_RISE_EVT; break;
  case HSU_BUS_MODE_DISCONNECTED: e = HSU_HOST_READY_FALL_EVT; break;
  case HSU_BUS_MODE_SUSPENDED: e = HSU_BUS_SUSPEND_EVT; break;
  case HSU_BUS_MODE_RESUME_COMPLETED: e = HSU_BUS_RESUME_EVT; break;
  case HSU_BUS_MODE_RESET: e = g.bam_enabled ? HSU_BUS_RESET_EVT : 0; break;
  case HSU_BUS_MODE_CONFIGURED: e = HSU_BUS_CONFIGURED_EVT; break;
  default: break; // resumed and unconfigured give no event
  }
  if (e) hsu_no_ecm_bam_sm_post_event(e);
}

} // namespace

// A discarded event returns before anything is written. An accepted one without a table entry is
// fatal.
extern "C" void hsu_bam_sm_transition(uint32_t e) {
  uint32_t cur = g.current;
  if (filter(cur, e) == kDiscard) return;
  uint32_t next = next_of(cur, kind_of(e));
  if (next == 0) ERR_FATAL(cur, e, 0);
  hsu_ulog_enum2(HSU_LOG_BAM, "%s, %s ", cur, HSU_LOG_ENUM_BAM_SM_STATE, code_of(e), HSU_LOG_ENUM_BAM_SM_EVT, 0);
  // Both fields are written before the exit and entry steps, which read or overwrite them.
  g.previous = static_cast<uint8_t>(cur);
  g.current = static_cast<uint8_t>(next);
  uint32_t rc = exit_routine(cur, e);
  if (rc == kJumped) {
    HSU_ULOG_FN(HSU_LOG_BAM, "%s, skip_next_entry_func_due_to_atomic_jump, entry_func 0x%08X", next);
    HSU_ULOG_FN(HSU_LOG_BAM, "%s, new_dest_state");
  } else if (rc != kDone) {
    ERR_FATAL(cur, rc, 0);
  }
  // Uses `g.current`, not `next`, because a jump may have replaced the table's choice.
  if (entry_routine(g.current, e) != kDone) ERR_FATAL(g.current, e, 0);
}

// Puts the machine back in state 3 without running that state's entry. `bam_enabled` keeps its
// value.
extern "C" void hsu_no_ecm_bam_sm_init(void (*device_ready)(uint32_t)) {
  g.current = g.previous = HSU_BAM_SM_FLOW_DISABLED_FROM_FORCE_SHUTDOWN;
  g.device_ready = device_ready;
  // A stack started again registers once, not once a start.
  hsu_bus_mode_unregister(0, on_mode, nullptr);
  hsu_bus_mode_register(0, on_mode, nullptr);
}

extern "C" void hsu_no_ecm_bam_sm_post_event(uint32_t e) { hsu_al_task_enqueue_cmd_with_lock(queued_event, e); }

// Only the value 1 counts as ready; every other value posts the fall event.
extern "C" void hsu_no_ecm_bam_sm_notify_host_ready(uint32_t ready) {
  if (ready == 1) {
    HSU_ULOG_FN(HSU_LOG_BAM, "%s, bam_sm_start_event_handler");
    // The core enumerates first, on the adaptation task like the event and
    // under the giant mutex its driver needs.
    hsu_al_task_enqueue_cmd_with_lock(allow_enumeration, 0);
    hsu_no_ecm_bam_sm_post_event(HSU_HOST_READY_RISE_EVT);
  } else {
    hsu_no_ecm_bam_sm_post_event(HSU_HOST_READY_FALL_EVT);
  }
}

extern "C" void hsu_bam_sm_set_device_ready(uint32_t level) {
  // The callback is optional; the level is logged either way.
  if (g.device_ready) g.device_ready(level);
  if (level) HSU_ULOG_FN(HSU_LOG_BAM, "%s, hi");
  else HSU_ULOG_FN(HSU_LOG_BAM, "%s, lo");
}

// Stays set until `hsu_al_bam_reset_state` clears it.
extern "C" void hsu_no_ecm_bam_sm_set_bam_enabled(void) { g.bam_enabled = 1; }
extern "C" int hsu_no_ecm_bam_sm_is_used(void) { return 1; }
extern "C" uint32_t hsu_no_ecm_bam_sm_get_state(void) { return g.current; }
extern "C" uint32_t hsu_no_ecm_bam_sm_previous_state(void) { return g.previous; }

extern "C" void hsu_al_bam_reset_state(void) {
  // Unregistered first, so no bus mode posts an event while both states are being cleared.
  hsu_bus_mode_unregister(0, on_mode, nullptr);
  g = hsu_no_ecm_bam_sm_state{HSU_BAM_SM_FLOW_DISABLED_FROM_FORCE_SHUTDOWN,
                              HSU_BAM_SM_FLOW_DISABLED_FROM_FORCE_SHUTDOWN, nullptr, 0};
  hsu_al_bam_utils_reset_state();
}
