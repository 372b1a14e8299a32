// VBUS off and on through the board's control socket, on the board's PMIC,
// RPM and clock models: the bus layer takes the connection down into LPM
// (clocks, bus votes, oscillator and the PHY rail voted off through NPA,
// which the RPM shows) and back up again, asking for a core restart, with
// the bus events counted and the lines in the "usb_bus" channel.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "bam.h"
#include "bam_internal.h"
#include "board_control.h"
#include "board_yub.h"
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

namespace {

constexpr uint32_t key(const char *s) {
  uint32_t v = 0;
  for (int i = 0; i < 4 && s[i]; i++) v |= (uint32_t)(uint8_t)s[i] << (8 * i);
  return v;
}
// The USB PHY rail is LDO2 (1.2 V) of the PMIC, behind "/pmic/client/usb_hs1".
uint32_t ldo2_enabled() { return board_rpm_value32(0, key("ldoa"), 2, key("swen"), 0xDEAD); }

npa_resource_state pass(npa_resource *, npa_client *, npa_resource_state state) { return state; }
npa_resource_definition g_rail_res = {"/vdd/cx", "level", 9, &npa_plugin_max, 0, nullptr, nullptr, nullptr, nullptr};
npa_node_definition g_rail_node = {"/vdd/cx", pass, 0, nullptr, 0, nullptr, 1, &g_rail_res};

// Stands in for the controller driver's interrupt: the software VBUS bits
// become the connect and disconnect notifications it sends.
hsu_os_bus_isr_desc g_desc;
uint32_t fake_isr(void *) { return g_desc.sw_event_bits != 0 ? 1 : 0; }
void fake_dsr(void *) {
  HSU_GIANT_LOCK();
  uint32_t bits = g_desc.sw_event_bits;
  g_desc.sw_event_bits = 0;
  if (bits & HSU_OS_BUS_SW_VBUS_LOW) hsu_os_notify(HSU_OS_NOTIFY_DEVICE_DISCONNECT, 0);
  if (bits & HSU_OS_BUS_SW_VBUS_HIGH) hsu_os_notify(HSU_OS_NOTIFY_DEVICE_CONNECT, 0);
  HSU_GIANT_UNLOCK();
}

// Stands in for the configuration selector's core restart.
std::atomic<int> g_restarts;
void restart(uint32_t) { g_restarts++; }

std::atomic<int> g_wakeups;
void wakeup_host(uint32_t) { g_wakeups++; }

std::vector<uint32_t> g_modes;
void on_mode(uint32_t mode, void *) { g_modes.push_back(mode); }

template <typename F> bool wait_for(F done, uint32_t ms = 5000) {
  for (uint32_t t = 0; t < ms && !done(); t += 10) hsu_os_delay_ms(10);
  return done();
}

void with_usb_platform(const std::function<void()> &body) {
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
    pm_reset_state();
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
    hsu_plat_reset();
    hsu_os_bus_reset();
    hsu_log_init(0, 0);
    void *virt = nullptr;
    uint32_t phys = 0;
    ASSERT_EQ(usb_alloc_memory(73936, &virt, &phys), 1u);
    jos_mem_config cfg{virt, phys, 73936, nullptr, 0, 0};
    jos_mem_init(&cfg);
    ASSERT_EQ(hsu_al_task_start(), 0);
    hsu_os_sync_init();
    hsu_os_bus_init();
    hsu_os_bus_platform_init();
    hsu_os_bus_core_ops ops{};
    ops.restart_core = restart;
    ops.wakeup_host = wakeup_host;
    hsu_os_bus_core_ops_set(&ops);
    g_desc = hsu_os_bus_isr_desc{};
    hsu_os_bus_setup_intr(&g_desc, fake_isr, nullptr, fake_dsr, nullptr);
    g_modes.clear();
    ASSERT_EQ(hsu_bus_mode_register(0, on_mode, nullptr), 1);
    hsu_os_giant_unlock();
    body();
    HSU_GIANT_LOCK();
    hsu_os_bus_teardown_intr(&g_desc);
    HSU_GIANT_UNLOCK();
    hsu_al_task_stop();
    hsu_os_reset();
    buses_deinit();
    bam_drv_deinit();
    pm_reset_state();
    spmi_reset_state();
    gpioint::shutdown();
  });
  // The global context and shared memory outlive a board in this process.
  dalglbctxt_reset_state();
  smsm_reset_state();
  smem_reset_state();
}

TEST(HsuVbus, OffAndOnThroughTheBoardTearsDownIntoLpmAndRestartsWithTheRailVoted) {
  with_usb_platform([] {
    EXPECT_EQ(ldo2_enabled(), 1u) << "the platform start turned the PHY rail on";
    EXPECT_TRUE(hsu_xo_is_voted());
    g_restarts = 0;
    ASSERT_EQ(board_control_command("vbus 0"), "OK");
    HSU_GIANT_LOCK();
    hsu_vregmgr_pmic_vbus_register();
    HSU_GIANT_UNLOCK();

    // VBUS low: disconnected, LPM scheduled for 1 s after; the controller's
    // PHY-in-L2 power event (as its driver passes it) completes the entry.
    ASSERT_TRUE(wait_for([] { return hsu_bus_mode_get(0) == HSU_BUS_MODE_DISCONNECTED; }));
    hsu_os_bus_lpm_info *lpm = hsu_os_bus_get_lpm_info(0);
    EXPECT_FALSE(lpm->in_lpm) << "the entry waits for its delay";
    hsu_os_bus_lpm_enter_kind(0, HSU_LPM_KIND_PHY_L2);
    ASSERT_TRUE(wait_for([&] { return lpm->in_lpm != 0; }));
    EXPECT_EQ(ldo2_enabled(), 0u) << "cable gone: the rail is off at the RPM";
    EXPECT_FALSE(hsu_clkmgr_is_clock_on(0));
    EXPECT_FALSE(hsu_xo_is_voted());
    EXPECT_FALSE(hsu_os_bus_core_interrupt_attached());

    // VBUS back: out of LPM (rail, votes, clocks), connected, restarted.
    ASSERT_EQ(board_control_command("vbus 1"), "OK");
    ASSERT_TRUE(wait_for([] { return g_restarts.load() == 1; }));
    EXPECT_FALSE(lpm->in_lpm);
    EXPECT_EQ(ldo2_enabled(), 1u);
    EXPECT_TRUE(hsu_clkmgr_is_clock_on(0));
    EXPECT_TRUE(hsu_clkmgr_bus_votes_are_on(0));
    EXPECT_TRUE(hsu_xo_is_voted());
    EXPECT_TRUE(hsu_os_bus_core_interrupt_attached());
    EXPECT_EQ(hsu_bus_mode_get(0), (uint32_t)HSU_BUS_MODE_CONNECTED);

    // And off once more: the same teardown, counted again.
    ASSERT_EQ(board_control_command("vbus 0"), "OK");
    ASSERT_TRUE(wait_for([] { return hsu_bus_mode_get(0) == HSU_BUS_MODE_DISCONNECTED; }));
    hsu_os_bus_lpm_enter_kind(0, HSU_LPM_KIND_PHY_L2);
    ASSERT_TRUE(wait_for([&] { return lpm->in_lpm != 0; }));
    EXPECT_EQ(ldo2_enabled(), 0u);
    EXPECT_EQ(hsu_bus_event_count(10, 0), 1u) << "clocks off with VBUS low (the first entry found them off)";
    EXPECT_EQ(hsu_bus_event_count(9, 0), 1u) << "clocks on while VBUS was still low";
    EXPECT_EQ(g_modes, (std::vector<uint32_t>{HSU_BUS_MODE_DISCONNECTED, HSU_BUS_MODE_CONNECTED,
                                              HSU_BUS_MODE_DISCONNECTED}));
    EXPECT_EQ(g_restarts.load(), 1);

    sdt::log_record bus("usb_bus");
    EXPECT_TRUE(bus.has("hsusb_vregmgr_vbus_callback, pmic_usb_vbus_isr, is_high 1"));
    EXPECT_TRUE(bus.has("hsusb_vregmgr_vbus_callback_al_queued, high_pmic_usb_vbus, core_index 0"));
    EXPECT_TRUE(bus.has("NOTIFY_DEVICE_CONNECT, hsu_os_notify_entry, core_index 0"));
  });
}

// Suspended with the cable there: the software vote is cast at once, but
// power stays until the PHY reports L2 with the link in U3; a remote
// wake-up right after the suspend waits for the 10 ms minimum.
TEST(HsuBus, RemoteWakeupRightAfterSuspendWaitsForTheMinimumDelay) {
  with_usb_platform([] {
    ASSERT_EQ(board_control_command("vbus 1"), "OK");
    g_restarts = 0;
    g_wakeups = 0;
    HSU_GIANT_LOCK();
    hsu_vregmgr_pmic_vbus_register();
    HSU_GIANT_UNLOCK();
    ASSERT_TRUE(wait_for([] { return g_restarts.load() == 1; }));
    HSU_GIANT_LOCK();
    EXPECT_EQ(hsu_os_notify(HSU_OS_NOTIFY_DEVICE_SUSPEND, 0), 0);
    EXPECT_NE(hsu_bus_mode_get(0), (uint32_t)HSU_BUS_MODE_SUSPENDED) << "a suspend before any resume is ignored";
    hsu_os_notify(HSU_OS_NOTIFY_DEVICE_RESUME, 0);
    hsu_os_notify(HSU_OS_NOTIFY_DEVICE_SUSPEND, 0);
    EXPECT_EQ(hsu_bus_mode_get(0), (uint32_t)HSU_BUS_MODE_SUSPENDED);
    EXPECT_EQ(hsu_lpm_snps_get_ctx()->lpm_vote_by_sw, 1u) << "VBUS high: the vote is cast at once";
    EXPECT_FALSE(hsu_os_bus_get_lpm_info(0)->in_lpm) << "no L2 from the PHY yet";
    EXPECT_EQ(ldo2_enabled(), 1u);
    EXPECT_EQ(hsu_os_notify(HSU_OS_NOTIFY_DEVICE_REMOTE_WAKEUP, 0), -11);
    HSU_GIANT_UNLOCK();
    ASSERT_TRUE(wait_for([] { return g_wakeups.load() == 1; }));
    EXPECT_EQ(hsu_bus_event_count(0x15, 0), 1u);
    EXPECT_EQ(hsu_bus_event_count(0x16, 0), 1u);
  });
}

TEST(HsuBus, ModeCallbacksRunOncePerChangeAndTenAtMost) {
  with_usb_platform([] {
    // The fixture holds one slot.
    for (uintptr_t i = 1; i < 10; i++) EXPECT_EQ(hsu_bus_mode_register(0, on_mode, reinterpret_cast<void *>(i)), 1);
    EXPECT_EQ(hsu_bus_mode_register(0, on_mode, reinterpret_cast<void *>(99)), 0);
    hsu_bus_mode_notify(0, HSU_BUS_MODE_CONFIGURED);
    hsu_bus_mode_notify(0, HSU_BUS_MODE_CONFIGURED);
    EXPECT_EQ(g_modes.size(), 10u);
    hsu_bus_mode_unregister(0, on_mode, reinterpret_cast<void *>(5));
    EXPECT_EQ(hsu_bus_mode_register(0, on_mode, reinterpret_cast<void *>(99)), 1);
  });
}

TEST(HsuBusFatal, RegisterAccessOffItsWidthOrPastTheWindowIsFatal) {
  struct {
    const char *what;
    std::function<void()> call;
  } cases[] = {
      {"2 bytes at an odd offset", [] { hsu_os_bus_space_read_2(hsu_os_bus_alloc_resource(0, 3, 0), 1); }},
      {"at the window's end", [] { hsu_os_bus_space_read_4(hsu_os_bus_alloc_resource(0, 3, 0), 0x100000); }},
      {"another core", [] { hsu_os_bus_alloc_resource(1, 3, 0); }},
  };
  for (auto &c : cases) EXPECT_DEATH(c.call(), "err_fatal_raise hsu_os_bus.cpp:[0-9]+") << c.what;
}

} // namespace
