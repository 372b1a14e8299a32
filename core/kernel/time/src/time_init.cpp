// The time services' start: the configuration read from the device
// configuration, the system timer they count on, and the count at start-up.
#include <string.h>

#include "err.h"
#include "kernel_platform.h"
#include "time_svc.h"

const char *const time_cfg_flag_names[TIME_CFG_FLAG_COUNT] = {
    "image",
    "cdma_1x",
    "hdr",
    "gsm",
    "gps_one",
    "mflo",
    "multiproc_sync",
    "tod_multiproc_sync",
    "wince_oal",
    "wince_bootloader",
    "htorpc",
    "oncrpc",
    "export_time_remote_atom",
    "oncrpc_server_cleanup_support",
    "sec_time",
    "sec_time_v2",
    "pm1000_rtc",
    "tod_sync_pmic_rtc",
    "time_tod_as_rtc_offset",
    "use_pmic_rtc",
    "time_dem_sync",
    "use_timer_task",
    "use_os_memory_protection",
    "timer_trace_enabled",
    "timer_requires_odd_write",
    "rex_apc",
    "timetick_int_edge_triggerred",
    "define_active_timer",
    "build_boot_chain",
    "sec_time_mu",
    "no_tai_wrapper",
    "linux",
    "sectime_mu",
    "smartfon",
    "use_time_vu",
    "time_umts_target",
    "power_collapse",
    "t_quasar",
    "t_qsc60X0",
    "t_quasarX",
};

namespace {

constexpr uint32_t kTicksPerMs = 19200;

struct time_state {
  time_cfg_type cfg;
  void *timetick;
  uint64_t start_count;
} g_time;

bool read_u32(const void *set, const char *name, uint32_t *out) {
  uint32_t v = 0;
  if (kernel_props()->read_u32(set, name, &v) != 0) return false;
  *out = v;
  return true;
}

uint64_t count_now() {
  uint64_t now = 0;
  if (g_time.timetick) kernel_system_timer()->read_count(g_time.timetick, &now);
  return now;
}

}  // namespace

extern "C" void time_cfg_read_from(const void *handle, time_cfg_type *cfg) {
  if (!handle || !cfg) return;
  uint32_t v;
  if (read_u32(handle, "os", &v)) cfg->os = v;
  if (read_u32(handle, "processor", &v)) cfg->processor = (uint16_t)v;
  for (uint32_t i = 0; i < TIME_CFG_FLAG_COUNT; i++)
    if (read_u32(handle, time_cfg_flag_names[i], &v)) cfg->flags[i] = (uint8_t)v;
}

extern "C" void time_cfg_read(time_cfg_type *cfg) {
  // Before the image registers the properties the device is not found:
  // every field stays as it was, as on a chip without them.
  kernel_prop_set h;
  if (kernel_props()->open_by_id(TIME_CFG_DEVICE_ID, &h) != 0) return;
  time_cfg_read_from(&h, cfg);
}

extern "C" void time_init(void) {
  // Once per boot: nothing of an earlier boot (a test's) is kept.
  g_time = time_state{};
  time_cfg_read(&g_time.cfg);
  // Before the image registers the system timer the attach fails, which is
  // fatal as a missing device always was.
  if (kernel_system_timer()->attach(&g_time.timetick) != 0) ERR_FATAL(0, 0, 0);
  g_time.start_count = count_now();
}

extern "C" const time_cfg_type *time_cfg_get(void) { return &g_time.cfg; }

extern "C" uint64_t time_get_uptime_ms(void) {
  return g_time.timetick ? (count_now() - g_time.start_count) / kTicksPerMs : 0;
}

extern "C" uint32_t time_get_uptime_secs(void) { return (uint32_t)(time_get_uptime_ms() / 1000); }
