// The USB platform layers' boot (see hsu_plat_env.h).
#include "hsu_plat_env.h"


#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "bam.h"
#include "bam_internal.h"
#include "board_control.h"
#include "board_yub.h"
#include "hsu_hal.h"
#include "buses.h"
#include "i2c_internal.h"
#include "ibusos.h"
#include "board_rpm.h"
#include "clock.h"
#include "clock_internal.h"
#include "core_mutex.h"
#include "dalglbctxt_internal.h"
#include "glink.h"
#include "glink_test_env.h"
#include "gpioint.h"
#include "gpioint_internal.h"
#include "dog.h"
#include "hsu_al_bam.h"
#include "hsu_al_task.h"
#include "hsu_log.h"
#include "hsu_os.h"
#include "hsu_os_bus.h"
#include "hsu_plat.h"
#include "jos_mem.h"
#include "npa.h"
#include "npa_resource.h"
#include "pm.h"
#include "pmapp_vbus.h"
#include "rpm.h"
#include "rpm_internal.h"
#include "hsu_test_env.h"
#include "smem_internal.h"
#include "smsm_internal.h"
#include "spmi.h"
#include "sysdrv_test_env.h"
#include "vekt.h"
#include "vekt_mem.h"
#include "xport_rpm.h"

namespace hsupt {

std::atomic<int> restarts, wakeups;
std::vector<uint32_t> modes;
void on_mode(uint32_t mode, void *) { modes.push_back(mode); }

namespace {

constexpr uint32_t key(const char *s) {
  uint32_t v = 0;
  for (int i = 0; i < 4 && s[i]; i++) v |= (uint32_t)(uint8_t)s[i] << (8 * i);
  return v;
}
// The USB PHY rail is LDO2 (1.2 V) of the PMIC, behind "/pmic/client/usb_hs1".
uint32_t ldo2_enabled_() { return board_rpm_value32(0, key("ldoa"), 2, key("swen"), 0xDEAD); }

npa_resource_state pass(npa_resource *, npa_client *, npa_resource_state state) { return state; }
npa_resource_definition g_rail_res = {"/vdd/cx", "level", 9, &npa_plugin_max, 0, nullptr, nullptr, nullptr, nullptr};
npa_node_definition g_rail_node = {"/vdd/cx", pass, 0, nullptr, 0, nullptr, 1, &g_rail_res};

// Stands in for the controller driver's interrupt where a test runs the
// layers without the driver: the software VBUS bits become the connect and
// disconnect notifications the driver sends, and it acknowledges the
// wrapper's power events as the driver does (write 1 to clear), which keeps
// their level line from holding the processor. A driver attached on these
// layers hooks itself, and the stand-in would notify each change twice.
hsu_os_bus_isr_desc g_desc;
constexpr uint32_t kPwrEvntIrqStat = 0xF8858u;
uint32_t fake_isr(void *) {
  if (uint32_t stat = hsu_hal_read32(0, kPwrEvntIrqStat)) hsu_hal_write32(0, kPwrEvntIrqStat, stat);
  return g_desc.sw_event_bits != 0 ? 1 : 0;
}
void fake_dsr(void *) {
  HSU_GIANT_LOCK();
  uint32_t bits = g_desc.sw_event_bits;
  g_desc.sw_event_bits = 0;
  if (bits & HSU_OS_BUS_SW_VBUS_LOW) hsu_os_notify(HSU_OS_NOTIFY_DEVICE_DISCONNECT, 0);
  if (bits & HSU_OS_BUS_SW_VBUS_HIGH) hsu_os_notify(HSU_OS_NOTIFY_DEVICE_CONNECT, 0);
  HSU_GIANT_UNLOCK();
}

// Stands in for the configuration selector's core restart.
void restart(uint32_t) { restarts++; }

void wakeup_host(uint32_t) { wakeups++; }


}  // namespace

uint32_t ldo2_enabled() { return ldo2_enabled_(); }

bool wait_for(const std::function<bool()> &done, uint32_t ms) {
  // Both bounds must pass: on the virtual clock the board's milliseconds
  // run out at once while every firmware thread waits on a host thread (the
  // USB/IP host taking what was sent), which a loaded machine may not run.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (uint32_t t = 0; !done() && (t < ms || std::chrono::steady_clock::now() < end); t += 10) hsu_os_delay_ms(10);
  return done();
}

void with_usb_platform(const std::function<void()> &body, controller c) {
  dalglbctxt_reset_state();
  smem_reset_state();
  hsut::boot([&] {
    coremutex_lockless_mode = 0;
    smem_reset_state();
    smsm_reset_state();
    glink_init();
    xport_rpm_init();
    hsu_os_delay_ms(5);
    sdt::start_npa();
    rpm_forget_boot();
    rpm_init();
    gpioint_init();
    Clock_Reset();
    npa_resource_state initial = 0;
    g_rail_res.handle = nullptr;
    npa_define_node(&g_rail_node, &initial, nullptr, nullptr);
    clk_regime_init();
    spmi_reset_state();
    pm_forget_state();
    pm_init();
    pmapp_vbus_reset_state();
    // The serial buses, for the charger the VBUS detection asks first.
    bam_drv_reset_state();
    bam_drv_init();
    i2c_drv_reset_state();
    IBUSOS_ResetState();
    buses_init();
    hsu_os_delay_ms(20);

    hsu_os_reset();
    hsu_log_reset();
    usb_memory_reset();
    hsu_plat_reset();
    hsu_os_bus_reset();
    // The BAM connections and the USB BAM's handle died with the last board.
    hsu_al_bam_reset_state();
    hsu_log_init(0, 0);
    void *virt = nullptr;
    uint32_t phys = 0;
    ASSERT_EQ(usb_alloc_memory(73936, &virt, &phys), 1u);
    jos_mem_config cfg{virt, phys, 73936, nullptr, 0, 0};
    jos_mem_init(&cfg);
    dog_init();  // the adaptation task is a watchdog client
    ASSERT_EQ(hsu_al_task_start(), 0);
    hsu_os_sync_init();
    hsu_os_bus_init();
    hsu_os_bus_platform_init();
    hsu_os_bus_core_ops ops{};
    ops.restart_core = restart;
    ops.wakeup_host = wakeup_host;
    hsu_os_bus_core_ops_set(&ops);
    g_desc = hsu_os_bus_isr_desc{};
    const bool stand_in = c == controller::stand_in;
    if (stand_in) hsu_os_bus_setup_intr(&g_desc, fake_isr, nullptr, fake_dsr, nullptr);
    modes.clear();
    ASSERT_EQ(hsu_bus_mode_register(0, on_mode, nullptr), 1);
    hsu_os_giant_unlock();
    body();
    if (stand_in) {
      HSU_GIANT_LOCK();
      hsu_os_bus_teardown_intr(&g_desc);
      HSU_GIANT_UNLOCK();
    }
    hsu_al_task_stop();
    hsu_os_reset();
    buses_deinit();
    bam_drv_deinit();
    pm_reset_state();
    spmi_end_state();
    gpioint::shutdown();
  });
  // The global context and shared memory outlive a board in this process.
  dalglbctxt_reset_state();
  smsm_reset_state();
  smem_reset_state();
}


}  // namespace hsupt
