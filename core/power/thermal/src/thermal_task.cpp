// The "thermal" task: logs, devices, sensors, the settings (built in, then
// the file) and the threshold monitor, in the order each needs the last.
#include <stdlib.h>
#include <string.h>

#include "efs.h"
#include "err.h"
#include "fs_lib.h"
#include "memheap.h"
#include "rcinit.h"
#include "thermal_internal.h"

// Defined beside the state they reset, for thermal_reset_state alone; a changed signature must be
// changed here too.
void devices_manager_reset(void);
void sensors_manager_reset(void);
void thermal_monitor_reset(void);
void thermal_devices_reset(void);

namespace {

// Static, which keeps a buffer of this size off the task's stack.
char g_text[THERMAL_CONFIG_BUF];
thermal_setting_list g_list;
// This and the sensor names are what the parser checks a file against. After a successful load
// both arrays stay allocated.
tmd_description *g_tmd_info;
char (*g_ts_info)[THERMAL_NAME_LEN];

// Settings start out zeroed, whether they are built in or come from the file.
void *heap_zalloc(uint32_t n) { return sys_calloc(1, n); }

}  // namespace

// Stops the system on a chip family other than 6, before any setting is added.
extern "C" void thermal_monitor_init_data(thermal_setting_list *list) {
  if (thermal_chip_family_code() != 6) {
    thermal_log_printf(THERMAL_LOG_ERROR, 1, "%s: ERROR Uknown device", "thermal_monitor_init_data");
    ERR_FATAL(0, 0, 0);
  }
  thermal_add_builtin_settings(list, heap_zalloc);
}

// Reads the file into g_text and parses it over the settings already in the list. A null path
// means the default one. It returns THERMAL_ERR_IO for a missing, empty or unreadable file and
// THERMAL_ERR_FAULT for a later failure.
extern "C" int load_config(thermal_setting_list *list, const char *path) {
  if (!path) path = THERMAL_CONFIG_PATH;
  efs_stat_type st;
  if (efs_stat(path, &st) != 0) return THERMAL_ERR_IO;
  // A longer file is cut to one byte less than the buffer, which leaves room for the final zero.
  uint32_t want = st.st_size < THERMAL_CONFIG_BUF - 1 ? (uint32_t)st.st_size : THERMAL_CONFIG_BUF - 1;
  memset(g_text, 0, sizeof g_text);
  int got = want ? efs_get(path, g_text, want) : 0;
  g_text[THERMAL_CONFIG_BUF - 1] = 0;
  if (got < 1) {
    thermal_log_printf(THERMAL_LOG_ERROR, 1, "Unable to open config file '%s'", path);
    return THERMAL_ERR_IO;
  }
  uint32_t ns = 0, nd = 0;
  // Stays a fault through the whole chain below; only the branch that has parsed and completed the
  // list sets it to 0.
  int rc = THERMAL_ERR_FAULT;
  if (sensors_manager_get_list(nullptr, &ns) != 0) {
    thermal_log_printf(THERMAL_LOG_ERROR, 0, "Failed to get sensor list length");
  } else if (!(g_ts_info = static_cast<char(*)[THERMAL_NAME_LEN]>(sys_calloc(ns ? ns : 1, THERMAL_NAME_LEN)))) {
    thermal_log_printf(THERMAL_LOG_ERROR, 0, "Failed to alloc ts_info_arr");
  } else if (sensors_manager_get_list(g_ts_info, &ns) != 0) {
    thermal_log_printf(THERMAL_LOG_ERROR, 0, "Failed to get sensor list");
  } else if (devices_manager_get_list(nullptr, &nd) != 0) {
    thermal_log_printf(THERMAL_LOG_ERROR, 0, "Failed to get tmd list length");
  } else if (!(g_tmd_info = static_cast<tmd_description *>(sys_calloc(nd ? nd : 1, sizeof(tmd_description))))) {
    thermal_log_printf(THERMAL_LOG_ERROR, 0, "Failed to alloc tmd_info_arr");
  } else if (devices_manager_get_list(g_tmd_info, &nd) != 0) {
    thermal_log_printf(THERMAL_LOG_ERROR, 0, "Failed to get tmd list");
  } else {
    thermal_parse_ctx ctx{
        .sensors = g_ts_info, .num_sensors = ns, .devices = g_tmd_info, .num_devices = nd, .alloc = heap_zalloc};
    if (thermal_config_parse(list, g_text, (uint32_t)got, &ctx) != 0) {
      thermal_log_printf(THERMAL_LOG_ERROR, 1, "Failed to parse config file '%s'", path);
    } else {
      thermal_config_complete(list);
      rc = 0;
    }
  }
  if (rc != 0) {
    sys_free(g_ts_info);
    sys_free(g_tmd_info);
    g_ts_info = nullptr;
    g_tmd_info = nullptr;
  }
  return rc;
}

// Brings the engine up and then never returns.
extern "C" void thermal_task(uint32_t) {
  thermal_log_init();
  devices_manager_init();
  devices_init();
  // Requested before any sensor exists, so these three devices are held at 1 while the temperature
  // is still unknown.
  const char *const kHeld[3] = {"vdd_restriction", "mx_min_request", "cx_min_request"};
  device_client *held[3] = {};
  for (uint32_t i = 0; i < 3; i++) {
    held[i] = devices_manager_reg_clnt(kHeld[i]);
    if (!held[i]) {
      thermal_log_printf(THERMAL_LOG_ERROR, 2, "%s: Error creating client to %s", "thermal_task", kHeld[i]);
      continue;
    }
    int32_t one = 1;
    device_clnt_request(held[i], &one);
  }
  sensors_manager_init();
  rcinit_handshake_startup();
  sensors_init();
  g_list = thermal_setting_list{-1, nullptr, 0};
  thermal_monitor_init_data(&g_list);
  // The result is not needed: without a file the engine runs on the built-in settings.
  load_config(&g_list, nullptr);
  thermal_monitor(&g_list);
  // Let go only after thermal_monitor has made its own requests for the same devices, so on a
  // successful start there is no gap between the two holds.
  for (device_client *c : held)
    if (c) devices_manager_dereg_clnt(c);
  vekt_signal_t sig;
  vekt_signal_init(&sig);
  for (;;) vekt_signal_wait(&sig, 2, VEKT_SIGNAL_ANY);
}

// A test boot starts the engine afresh: the heap and the kernel of the last
// run are gone.
extern "C" void thermal_reset_state(void) {
  // These calls drop pointers and free nothing, in keeping with a heap that no longer exists.
  thermal_log_forget();
  devices_manager_reset();
  sensors_manager_reset();
  thermal_monitor_reset();
  thermal_devices_reset();
  // -1 means that no default sampling time has been given.
  g_list = thermal_setting_list{-1, nullptr, 0};
  g_tmd_info = nullptr;
  g_ts_info = nullptr;
}
