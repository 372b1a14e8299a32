// The threshold monitor: one state per enabled monitor setting, evaluated on
// "thermMon" when its sensor leaves the window around the current level;
// thresholds with hysteresis, and the actions of the highest one triggered.
#include <limits.h>
#include <string.h>
#include <strings.h>

#include "err.h"
#include "memheap.h"
#include "thermal_internal.h"

namespace {

// Both limits are tied to 32-bit masks: pending has one bit per state and active_devices one bit
// per slot. kMaxStates is already at the width of its mask, so raising it needs a wider type as
// well.
constexpr uint32_t kMaxStates = 32, kSlots = 16;

// What the monitor knows of one setting. dev_clients, dev_info and slot_used are parallel arrays:
// one slot stands for one distinct device, however many thresholds name it, and the device_index
// of an action is a slot of this state only.
struct tm_state {
  setting_info *setting;
  // From 0, no threshold raised, to num_thresholds, the last one raised. Level k sits above
  // threshold k - 1 and below threshold k.
  int32_t last_level;
  // Bit s is set while this state has applied an action to the device in slot s.
  uint32_t active_devices;
  // 1 from the moment the trigger is reached until the clear level is reached, 0 otherwise.
  // Between the two levels it keeps its value, which is the hysteresis.
  int32_t thresh_state[THERMAL_MAX_THRESHOLDS];
  device_client *dev_clients[kSlots];
  tmd_description dev_info[kSlots];
  bool slot_used[kSlots];
  ::sensor_client *sensor_client;
  // Set when the sensor or a device could not be had. The state stays in the array, so the indexes
  // of the others do not move.
  uint8_t disabled;
};

struct monitor {
  tm_state states[kMaxStates];
  uint32_t tm_cnt;
  // One bit per state that waits for evaluation. It is written from other threads through
  // sensor_thresh_notify, so it is touched under mutex only.
  uint32_t pending;
  vekt_mutex_t mutex;
  vekt_cond_t cond;
  vekt_thread_t thread;
  tmd_description *device_info_arr;
  uint32_t device_count;
  // Requests held from start until the first pass over all states is done.
  device_client *startup[4];
  uint32_t evaluations;
};
// Zero at start, which thermal_monitor relies on: it appends states from tm_cnt upwards.
monitor g;

// Finds or makes this state's slot for a device and returns its index, or -1. Names compare
// without regard to case. A device seen before gives its old slot back, so two thresholds that
// name "cpu" share one client, and the later request takes the place of the earlier.
int add_device_to_list(tm_state &st, const char *name) {
  for (uint32_t i = 0; i < kSlots; i++)
    if (st.slot_used[i] && strncasecmp(st.dev_info[i].name, name, THERMAL_NAME_LEN) == 0) return (int)i;
  uint32_t free_slot = kSlots;
  for (uint32_t i = 0; i < kSlots && free_slot == kSlots; i++)
    if (!st.slot_used[i]) free_slot = i;
  if (free_slot == kSlots) {
    thermal_log_printf(THERMAL_LOG_ERROR, 2, "%s: No room for device %s", "add_device_to_list", name);
    return -1;
  }
  const tmd_description *info = nullptr;
  for (uint32_t i = 0; i < g.device_count && !info; i++)
    if (strncasecmp(g.device_info_arr[i].name, name, THERMAL_NAME_LEN) == 0) info = &g.device_info_arr[i];
  // An empty name is refused as well. The parser leaves one for an action it does not know, and so
  // such a setting ends up disabled.
  if (!info || !name[0]) return -1;
  device_client *c = devices_manager_reg_clnt(info->name);
  if (!c) return -1;
  // The slot is marked used only once the client exists, so a failure above leaves it free.
  st.slot_used[free_slot] = true;
  st.dev_info[free_slot] = *info;
  st.dev_clients[free_slot] = c;
  return (int)free_slot;
}

// Resolves each action's device name to a slot and stores it in the setting, so evaluate needs no
// name lookups. One device that can't be resolved fails the whole state.
int create_device_clnts(tm_state &st) {
  thermal_tm_setting &tm = st.setting->data.tm;
  for (int32_t t = 0; t < tm.num_thresholds; t++)
    for (int32_t a = 0; a < tm.t[t].num_actions && a < THERMAL_MAX_ACTIONS; a++) {
      int idx = add_device_to_list(st, tm.t[t].actions[a].device);
      if (idx < 0) {
        thermal_log_printf(THERMAL_LOG_ERROR, 2, "%s: Error adding device %s", "create_device_clnts",
                           tm.t[t].actions[a].device);
        return THERMAL_ERR_FAULT;
      }
      tm.t[t].actions[a].device_index = idx;
    }
  return 0;
}

// Asks the sensor for a call when the temperature leaves the window of the given level. Needs at
// least one threshold, since t[0] and t[n - 1] are read. type serves the log only.
void sensor_update_thresholds(uint32_t index, int type, int32_t level) {
  tm_state &st = g.states[index];
  thermal_tm_setting &tm = st.setting->data.tm;
  if (!st.sensor_client) {
    thermal_log_printf(THERMAL_LOG_ERROR, 1, "%s: Unexpected NULL", "sensor_update_thresholds");
    return;
  }
  int32_t n = tm.num_thresholds;
  sensor_thresh_req req{};
  req.notify = sensor_thresh_notify;
  req.notify_data = reinterpret_cast<void *>(static_cast<uintptr_t>(index));
  req.interval_valid = 1;
  req.interval = tm.sampling;
  uint8_t upper_valid = 1, lower_valid = 1;
  int32_t upper, lower;
  // With triggers 80000 and 90000 and clear levels 75000 and 85000, level 0 gives only an upper
  // bound of 80000, level 1 gives 75000 to 90000, and level 2 gives only a lower bound of 85000.
  // The bound without a valid flag still gets a number, but it doesn't count.
  if (level >= n) {
    upper = tm.t[n - 1].lvl_trig;
    upper_valid = 0;
  } else {
    upper = tm.t[level].lvl_trig;
  }
  if (level < 1) {
    lower = tm.t[0].lvl_clr;
    lower_valid = 0;
  } else {
    lower = tm.t[level - 1].lvl_clr;
  }
  // For a descending setting a worse level is a colder one, so the next trigger becomes the low
  // bound and the clear level the high one.
  if (!tm.descending) {
    req.hi = upper, req.hi_valid = upper_valid, req.lo = lower, req.lo_valid = lower_valid;
  } else {
    req.lo = upper, req.lo_valid = upper_valid, req.hi = lower, req.hi_valid = lower_valid;
  }
  thermal_log_printf(THERMAL_LOG_DEBUG, 5, "%s: TM Id %s Sensor %s threshold_type %d, level %d", "sensor_update_thresholds",
                     st.setting->desc, tm.sensor, type, (int)level);
  sensors_manager_set_thresh_lvl(st.sensor_client, &req);
}

// Withdraws this state's requests from the devices it has acted on. Direct and no-op devices get
// only a log line, yet their active bits are dropped too.
void clear_all_alarms(tm_state &st) {
  for (uint32_t i = 0; i < kSlots; i++) {
    if (!st.dev_clients[i] || !(st.active_devices >> i & 1)) continue;
    if (st.dev_info[i].kind == DEV_KIND_LEVEL || st.dev_info[i].kind == DEV_KIND_OP_VALUE)
      device_clnt_cancel_request(st.dev_clients[i]);
    else
      thermal_log_printf(THERMAL_LOG_DEBUG, 2, "%s: No clearing of action %s", "clear_all_alarms", st.dev_info[i].name);
  }
  st.active_devices = 0;
}

void clear_pending(uint32_t i) {
  vekt_pimutex_lock(&g.mutex);
  g.pending &= ~(1u << i);
  vekt_pimutex_unlock(&g.mutex);
}

// Reads the sensor, updates the state of each threshold, derives the new level, sets the sensor's
// next window and, if a threshold changed, moves the device requests to match. It runs on the
// monitor thread, which alone changes the states once it has started.
void evaluate(uint32_t i) {
  tm_state &st = g.states[i];
  thermal_tm_setting &tm = st.setting->data.tm;
  if (tm.num_thresholds < 1 || st.disabled) {
    // The bit must go even when there is nothing to do: left set, it would keep monitor_main from
    // ever blocking again.
    clear_pending(i);
    return;
  }
  int32_t temp = sensors_manager_read(st.sensor_client);
  // A failed read says nothing of the temperature: the state keeps its
  // level and its window until the next good reading.
  if (temp == INT_MIN) {
    thermal_log_printf(THERMAL_LOG_ERROR, 2, "%s: TM Id %s no reading", "handle_thresh_sig", st.setting->desc);
    clear_pending(i);
    // The window is set again at the old level, so that the sensor has a request through which it
    // can report later.
    sensor_update_thresholds(i, 0, st.last_level);
    return;
  }
  g.evaluations++;
  thermal_log_printf(THERMAL_LOG_DEBUG, 4, "TM Id %s Sensor %s Reading %d.%d", st.setting->desc, tm.sensor,
                     (int)(temp / 1000), (int)((temp % 1000) / 100));
  thermal_log_printf(THERMAL_LOG_DEBUG, 4, "%s: TM Id %s Sensor %s Temp %d", "handle_thresh_sig", st.setting->desc,
                     tm.sensor, (int)temp);
  int32_t n = tm.num_thresholds, max_trig = -1, min_clr = INT_MAX;
  bool raised = false, cleared = false;
  // All thresholds are checked, not just the next one, since a reading may jump over several: from
  // 70000 to 91000 with triggers 80000 and 90000 raises both, and max_trig is 1.
  for (int32_t t = n - 1; t >= 0; t--) {
    bool trig = tm.descending ? temp <= tm.t[t].lvl_trig : temp >= tm.t[t].lvl_trig;
    if (trig) {
      if (st.thresh_state[t] == 0) {
        st.thresh_state[t] = 1;
        raised = true;
        thermal_log_printf(THERMAL_LOG_INFO, 5, "TM Id '%s' Sensor '%s' - alarm raised %d at %d.%d degC", st.setting->desc,
                           tm.sensor, (int)(t + 1), (int)(temp / 1000), (int)((temp % 1000) / 100));
      }
      // Counts thresholds that were raised before too, so max_trig is the highest one reached, not
      // the highest one new.
      if (t > max_trig) max_trig = t;
    }
    bool clr = tm.descending ? temp >= tm.t[t].lvl_clr : temp <= tm.t[t].lvl_clr;
    if (clr) {
      if (st.thresh_state[t] == 1) {
        st.thresh_state[t] = 0;
        cleared = true;
        thermal_log_printf(THERMAL_LOG_INFO, 5, "TM Id '%s' Sensor '%s' - alarm cleared %d at %d.%d degC", st.setting->desc,
                           tm.sensor, (int)(t + 1), (int)(temp / 1000), (int)((temp % 1000) / 100));
      }
      if (t < min_clr) min_clr = t;
    }
  }
  int type = 0;
  int32_t level = st.last_level;
  // A raise wins over a clear. With triggers 80000 and 90000 and clear levels 75000 and 85000,
  // 91000 gives level 2; 84000 then clears the second threshold and gives level 1; 74000 clears
  // the first and gives level 0. At 87000 on the way down nothing changes.
  if (raised) {
    type = 1;
    level = max_trig + 1;
  } else if (cleared) {
    type = -1;
    level = min_clr;
  }
  st.last_level = level;
  // Cleared before the new window is set: a sensor already outside that window may report at once,
  // and clearing afterwards would wipe out that report.
  clear_pending(i);
  sensor_update_thresholds(i, type, level);
  if (!raised && !cleared) return;
  int32_t top = -1;
  // The highest threshold still raised decides the actions; those of lower thresholds are not
  // applied again.
  for (int32_t t = n - 1; t >= 0 && top < 0; t--)
    if (st.thresh_state[t] == 1) top = t;
  if (top >= 0) {
    // The devices the new level no longer names lose this state's request:
    // a threshold that clears takes its mitigation with it.
    uint32_t wanted = 0;
    for (int32_t j = 0; j < tm.t[top].num_actions && j < THERMAL_MAX_ACTIONS; j++)
      wanted |= 1u << tm.t[top].actions[j].device_index;
    // Runs only when something cleared. On a plain raise, a device named by a lower threshold
    // alone keeps its request.
    for (uint32_t s = 0; cleared && s < kSlots; s++) {
      if (!(st.active_devices >> s & 1) || (wanted >> s & 1) || !st.dev_clients[s]) continue;
      if (st.dev_info[s].kind == DEV_KIND_LEVEL || st.dev_info[s].kind == DEV_KIND_OP_VALUE)
        device_clnt_cancel_request(st.dev_clients[s]);
      // Dropped for direct and no-op devices too, though they have no request cancelled.
      st.active_devices &= ~(1u << s);
    }
    for (int32_t j = 0; j < tm.t[top].num_actions && j < THERMAL_MAX_ACTIONS; j++) {
      thermal_action &a = tm.t[top].actions[j];
      uint32_t slot = (uint32_t)a.device_index;
      if (slot >= kSlots || !st.slot_used[slot]) continue;
      thermal_log_printf(THERMAL_LOG_DEBUG, 6, "j=%d i=%d TM Id %s Sensor %s: Action %s value %d", (int)j, (int)top,
                         st.setting->desc, tm.sensor, st.dev_info[slot].name, (int)a.info);
      st.active_devices |= 1u << slot;
      switch (st.dev_info[slot].kind) {
      case DEV_KIND_LEVEL:
      case DEV_KIND_OP_VALUE:
      case DEV_KIND_DIRECT: device_clnt_request(st.dev_clients[slot], &a.info); break;
      case DEV_KIND_NOOP: break;
      default: thermal_log_printf(THERMAL_LOG_ERROR, 1, "Unknown action %s", st.dev_info[slot].name); break;
      }
    }
  }
  // The lowest threshold has cleared, so the state is back at level 0 and gives up everything it
  // still holds.
  if (cleared && min_clr == 0) {
    thermal_log_printf(THERMAL_LOG_DEBUG, 0, "Clearing all alarms");
    clear_all_alarms(st);
  }
}

// Takes the mutex just to test the bit, because evaluate locks it again in clear_pending. A bit
// set for a state already passed stays for the next round.
void handle_thresh_sig() {
  for (uint32_t i = 0; i < g.tm_cnt; i++) {
    vekt_pimutex_lock(&g.mutex);
    bool pending = g.pending >> i & 1;
    vekt_pimutex_unlock(&g.mutex);
    if (pending) evaluate(i);
  }
}

// Marks all states pending first, so each is read once and gets its first window; until then no
// sensor has a request from the monitor.
void *monitor_main(void *) {
  vekt_pimutex_lock(&g.mutex);
  // Three states give 0b111. The full count is a case of its own because shifting a 32-bit value
  // by 32 is undefined.
  g.pending = g.tm_cnt >= 32 ? 0xFFFFFFFFu : (1u << g.tm_cnt) - 1;
  vekt_pimutex_unlock(&g.mutex);
  handle_thresh_sig();
  // Released only now, when the first readings have been turned into requests where needed.
  for (device_client *&c : g.startup)
    if (c) {
      devices_manager_dereg_clnt(c);
      c = nullptr;
    }
  // The bits themselves are the condition, so a report that comes between two waits is not lost:
  // the loop then doesn't block.
  for (;;) {
    thermal_log_printf(THERMAL_LOG_DEBUG, 1, "%s: Wait for EV", "sensor_monitor");
    vekt_pimutex_lock(&g.mutex);
    while (!g.pending) vekt_cond_wait(&g.cond, &g.mutex);
    vekt_pimutex_unlock(&g.mutex);
    thermal_log_printf(THERMAL_LOG_DEBUG, 1, "%s: Thresh EVT", "sensor_monitor");
    handle_thresh_sig();
  }
  return nullptr;
}

}  // namespace

// Does no evaluation itself; it sets the state's bit and wakes the monitor thread. Several reports
// before the next pass fold into one, which is enough because evaluate reads the sensor afresh.
void sensor_thresh_notify(sensor_client *client, int, int32_t temperature, void *data) {
  uint32_t idx = (uint32_t)reinterpret_cast<uintptr_t>(data);
  if (!client) {
    thermal_log_printf(THERMAL_LOG_ERROR, 1, "%s: unexpected NULL", "sensor_thresh_notify");
    return;
  }
  if (idx >= g.tm_cnt) {
    thermal_log_printf(THERMAL_LOG_ERROR, 2, "%s: unexpected idx %d", "sensor_thresh_notify", (int)idx);
    return;
  }
  thermal_log_printf(THERMAL_LOG_DEBUG, 3, "%s: Update recieved %s %d", "sensor_thresh_notify", g.states[idx].setting->desc,
                     (int)temperature);
  vekt_pimutex_lock(&g.mutex);
  g.pending |= 1u << idx;
  vekt_cond_broadcast(&g.cond);
  vekt_pimutex_unlock(&g.mutex);
}

// Builds the states from the enabled monitor settings, takes the startup requests and starts the
// thread. It returns 0 if at least one state could be set up. The list must live on, since the
// states point into it.
int thermal_monitor(thermal_setting_list *list) {
  uint32_t count = 0;
  if (devices_manager_get_list(nullptr, &count) != 0) {
    thermal_log_printf(THERMAL_LOG_ERROR, 0, "Failed to get device list length");
    return THERMAL_ERR_FAULT;
  }
  // At least one record is asked for, so that null means failure and not an empty device list.
  g.device_info_arr = static_cast<tmd_description *>(sys_calloc(count ? count : 1, sizeof(tmd_description)));
  if (!g.device_info_arr) {
    thermal_log_printf(THERMAL_LOG_ERROR, 0, "Failed to alloc device_info_arr");
    return THERMAL_ERR_FAULT;
  }
  if (devices_manager_get_list(g.device_info_arr, &count) != 0) {
    thermal_log_printf(THERMAL_LOG_ERROR, 0, "Failed to get device list");
    return THERMAL_ERR_FAULT;
  }
  g.device_count = count;
  // Settings after the 32nd are not taken in.
  for (setting_info *s = list->first; s && g.tm_cnt < kMaxStates; s = s->next) {
    if (s->algo_type != THERMAL_ALGO_MONITOR || s->disabled) continue;
    thermal_log_printf(THERMAL_LOG_DEBUG, 2, "%s: Import %s", "thermal_monitor", s->desc);
    g.states[g.tm_cnt++].setting = s;
  }
  thermal_log_printf(THERMAL_LOG_INFO, 2, "%s: tm_cnt %d", "sensors_setup", (int)g.tm_cnt);
  uint32_t ok = 0;
  for (uint32_t i = 0; i < g.tm_cnt; i++) {
    tm_state &st = g.states[i];
    thermal_tm_setting &tm = st.setting->data.tm;
    thermal_log_printf(THERMAL_LOG_INFO, 4, "%s: TM Id %s Sensor %s num_thresholds %d", "sensors_setup", st.setting->desc,
                       tm.sensor, (int)tm.num_thresholds);
    st.sensor_client = sensors_manager_reg_clnt(tm.sensor);
    if (!st.sensor_client) {
      thermal_log_printf(THERMAL_LOG_ERROR, 2, "%s: Can't create client for %s.\n", "sensors_setup", tm.sensor);
      st.disabled = 1;
      continue;
    }
    if (create_device_clnts(st) != 0) {
      st.disabled = 1;
      continue;
    }
    ok++;
  }
  // One working state is enough to go on; the others stay disabled.
  if (ok == 0) {
    thermal_log_printf(THERMAL_LOG_ERROR, 0, "Failed to setup at least one sensor for monitoring");
    return THERMAL_ERR_FAULT;
  }
  // Early enough, though sensor clients exist already: the callback that uses the mutex reaches
  // the sensors only with the first window, which the new thread sets.
  vekt_pimutex_init(&g.mutex);
  vekt_cond_init(&g.cond);
  const char *const kStartup[4] = {"vdd_restriction", "mx_min_request", "cx_min_request", "cpr_cold"};
  // Taken before the thread is created, because monitor_main releases them after its first pass. A
  // device that is missing is logged and left out.
  for (uint32_t i = 0; i < 4; i++) {
    g.startup[i] = devices_manager_reg_clnt(kStartup[i]);
    if (!g.startup[i]) {
      thermal_log_printf(THERMAL_LOG_ERROR, 2, "%s: Error creating client to %s", "thermal_monitor",
                         i == 3 ? "cpr_cold_request" : kStartup[i]);
      continue;
    }
    int32_t one = 1;
    device_clnt_request(g.startup[i], &one);
  }
  vekt_thread_attr_t attr;
  vekt_thread_attr_init(&attr);
  vekt_thread_attr_set_name(&attr, "thermMon");
  vekt_thread_attr_set_stack_size(&attr, 0x1000);
  // The same priority as the thread that calls thermal_monitor.
  vekt_thread_attr_set_priority(&attr, (uint16_t)vekt_thread_get_priority(vekt_thread_get_id()));
  if (vekt_thread_create(&g.thread, &attr, monitor_main, nullptr) != 0) {
    thermal_log_printf(THERMAL_LOG_ERROR, 0, "Error initializing thermal monitor");
    ERR_FATAL(0, 0, 0);
  }
  return 0;
}

uint32_t thermal_monitor_evaluations(void) { return g.evaluations; }

// Forgets everything without releasing it, so it fits only when the heap and the thread of the
// last run are gone.
void thermal_monitor_reset(void) { g = monitor{}; }
