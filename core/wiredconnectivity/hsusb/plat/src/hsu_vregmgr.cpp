// The USB PHY rail (an NPA client of the PMIC) with its supply GPIO, and
// VBUS detection: the PMIC's notification is moved to the adaptation task,
// filtered for duplicates and handed to the bus layer as a software event.
#include "dal.h"
#include "err.h"
#include "hsu_al_task.h"
#include "hsu_log.h"
#include "hsu_os.h"
#include "hsu_os_bus.h"
#include "hsu_plat.h"
#include "hsu_plat_internal.h"
#include "pmapp_vbus.h"
#include "tlmm.h"

namespace {

constexpr uint32_t kSupplyGpio = 0x2007c1d0u;
constexpr uint8_t kTimerIdVbus = 24;
constexpr uint32_t kVbusSimMs = 500;
constexpr uint32_t kRailActive = 1, kRailStandby = 2, kRailOff = 0;

struct hsu_vregmgr_state {
  npa_client_handle client;
  uint8_t rail_on, inert;
  DalDeviceHandle *gpio;
  uint8_t vbus_known, vbus_high;
  hsu_timer_handle_type sim_timer;
  uint32_t dupes;
};

hsu_vregmgr_state g;
hsu_plat_config g_config = {0, 1, 1, {0, 0, 0, 0}, 0, 0};

void hsusb_vregmgr_vbus_callback_al_queued(uint32_t is_high) {
  is_high = is_high ? 1 : 0;
  if (g.vbus_known && g.vbus_high == is_high) {
    if (is_high) HSU_ULOG_FN(HSU_LOG_BUS, "%s, high_pmic_usb_vbus, dupe_filtered, core_index %u", 0u);
    else HSU_ULOG_FN(HSU_LOG_BUS, "%s, low_pmic_usb_vbus, dupe_filtered, core_index %u", 0u);
    hsu_bus_event_log(is_high ? 61 : 62, 0);
    g.dupes++;
    return;
  }
  hsu_os_bus_lpm_exit_for_access(0);
  g.vbus_known = 1;
  if (is_high) HSU_ULOG_FN(HSU_LOG_BUS, "%s, high_pmic_usb_vbus, core_index %u", 0u);
  else HSU_ULOG_FN(HSU_LOG_BUS, "%s, low_pmic_usb_vbus, core_index %u", 0u);
  g.vbus_high = static_cast<uint8_t>(is_high);
  hsu_os_bus_vbus_event(0, is_high ? HSU_OS_BUS_SW_VBUS_HIGH : HSU_OS_BUS_SW_VBUS_LOW);
}

void vbus_sim_expired(uint32_t) { hsusb_vregmgr_vbus_callback(1); }

void pmic_vbus(uint32_t vbus) { hsusb_vregmgr_vbus_callback(vbus); }

} // namespace

extern "C" void hsu_plat_config_set(const hsu_plat_config *config) {
  if (config) g_config = *config;
}
extern "C" const hsu_plat_config *hsu_plat_config_get(void) { return &g_config; }

extern "C" void hsu_vregmgr_init(void) {
  if (g_config.platform_kind == HSU_PLATFORM_INERT) {
    g.inert = 1;
    return;
  }
  g.client = npa_create_sync_client("/pmic/client/usb_hs1", "hsusb", NPA_CLIENT_REQUIRED, 0, nullptr);
  if (g.client == nullptr) ERR_FATAL(0, 0, 0);
  if (g.gpio == nullptr && (DalDev_AttachById(DALDEVICEID_TLMM, &g.gpio) != 0 || g.gpio == nullptr))
    ERR_FATAL(0, 0, 0);
}

extern "C" void hsu_vregmgr_turn_on(uint32_t vreg_id) {
  if (vreg_id != 0 || g.inert) return;
  if (g.client == nullptr) ERR_FATAL(vreg_id, 0, 0);
  if (!g.rail_on) {
    npa_issue_request(g.client, kRailActive);
    HSU_ULOG_FN(HSU_LOG_BUS, "%s, pmic_npa_mode_id_usb_hs_peri_lpm_0_active, vreg_id %u", vreg_id);
  }
  TLMM_ConfigGpio(g.gpio, kSupplyGpio, 1);
  if (TLMM_GpioOut(g.gpio, kSupplyGpio, 1) != 0) ERR_FATAL(vreg_id, 0, 0);
  g.rail_on = 1;
}

extern "C" void hsu_vregmgr_turn_off(uint32_t vreg_id) {
  if (vreg_id != 0 || g.inert) return;
  if (g.client == nullptr) ERR_FATAL(vreg_id, 0, 0);
  if (!g.rail_on) return;
  // Powering the rail off is always allowed here (the low-power layer says
  // so); standby would be request 2.
  TLMM_GpioOut(g.gpio, kSupplyGpio, 0);
  if (TLMM_ConfigGpio(g.gpio, kSupplyGpio, 0) != 0) ERR_FATAL(vreg_id, 0, 0);
  npa_issue_request(g.client, kRailOff);
  HSU_ULOG_FN(HSU_LOG_BUS, "%s, pmic_npa_mode_id_usb_power_off, vreg_id %u", vreg_id);
  g.rail_on = 0;
  (void)kRailStandby;
}

extern "C" int hsu_vregmgr_is_on(void) { return g.rail_on; }

extern "C" void hsu_vregmgr_pmic_vbus_register(void) {
  g.vbus_known = 0;
  g.vbus_high = 0;
  if (g_config.platform_kind != 4 && g_config.platform_kind != 5) {
    int rc = pmapp_usb_vbus_register(pmic_vbus);
    // The modem's notifier (120) and the PMIC interrupt (101) are not the
    // USB callback's concern: the callback is registered all the same.
    if (rc != 0 && rc != 120 && rc != 101) ERR_FATAL(static_cast<uint32_t>(rc), 0, 0);
    return;
  }
  HSU_ULOG_FN(HSU_LOG_BUS, "%s, entry");
  g.sim_timer = hsu_timer_init(kTimerIdVbus, HSU_TIMER_F_GIANT, vbus_sim_expired, 0);
  hsu_timer_set(&g.sim_timer, kVbusSimMs, HSU_TIMER_UNIT_MS);
}

extern "C" void hsusb_vregmgr_vbus_callback(uint32_t is_high) {
  HSU_ULOG_FN(HSU_LOG_BUS, "%s, pmic_usb_vbus_isr, is_high %u", is_high);
  hsu_al_task_enqueue_cmd_with_lock(hsusb_vregmgr_vbus_callback_al_queued, is_high ? 1 : 0);
}

extern "C" int hsu_vregmgr_is_vbus_high(void) { return g.vbus_high; }
extern "C" uint32_t hsu_vregmgr_vbus_dupes(void) { return g.dupes; }

extern "C" int hsu_boot_dload_check_request(uint32_t code) { return code == 0x81 ? 0 : -95; }

namespace {
uint8_t g_fixed[4] = {255, 255, 255, 255};
}
extern "C" uint8_t hsu_fixed_interface_number(uint32_t index) { return index < 4 ? g_fixed[index] : 255; }
extern "C" int hsu_is_fixed_interface_number(uint8_t number) {
  for (uint8_t n : g_fixed)
    if (n != 255 && n == number) return 1;
  return 0;
}

void hsu_vregmgr_reset() { g = hsu_vregmgr_state{}; }

extern "C" void hsu_plat_reset(void) {
  hsu_clkmgr_reset();
  hsu_vregmgr_reset();
  g_config = {0, 1, 1, {0, 0, 0, 0}, 0, 0};
}
