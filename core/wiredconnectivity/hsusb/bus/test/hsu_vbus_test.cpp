// VBUS off and on through the board's control socket, on the board's PMIC,
// RPM and clock models: the bus layer takes the connection down into LPM
// (clocks, bus votes, oscillator and the PHY rail voted off through NPA,
// which the RPM shows) and back up again, asking for a core restart, with
// the bus events counted and the lines in the "usb_bus" channel.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "board_control.h"
#include "hsu_al_bam.h"
#include "hsu_log.h"
#include "hsu_os.h"
#include "hsu_os_bus.h"
#include "hsu_plat.h"
#include "hsu_plat_env.h"
#include "board.h"
#include "sysdrv_test_env.h"

namespace {

using namespace hsupt;
auto &g_restarts = restarts;
auto &g_wakeups = wakeups;
auto &g_modes = modes;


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
    board_reg_write8(0x6C0EC, 0xA5);
    hsu_os_bus_lpm_enter_kind(0, HSU_LPM_KIND_PHY_L2);
    ASSERT_TRUE(wait_for([&] { return lpm->in_lpm != 0; }));
    EXPECT_EQ(board_reg_read8(0x6C0EC), 0u) << "the power-down clears the PHY's low-power byte";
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

std::vector<uint32_t> g_ready;
void on_ready(uint32_t level) { g_ready.push_back(level); }

// The no-ECM BAM state machine on the bus modes of a whole session: host
// attach, configuration, suspend and resume, and the cable pulled.
TEST(HsuNoEcmBamSm, BusModesOfASessionDriveThePipes) {
  with_usb_platform([] {
    hsu_al_bam_reset_state();
    g_ready.clear();
    hsu_no_ecm_bam_sm_init(on_ready);
    hsu_no_ecm_bam_sm_set_bam_enabled();
    ASSERT_EQ(board_control_command("vbus 1"), "OK");
    HSU_GIANT_LOCK();
    hsu_vregmgr_pmic_vbus_register();
    HSU_GIANT_UNLOCK();
    ASSERT_TRUE(wait_for([] { return hsu_no_ecm_bam_sm_get_state() == HSU_BAM_SM_ENUMERATION_WITH_AP; }));
    EXPECT_EQ(g_ready, std::vector<uint32_t>{1});
    auto notify = [](uint32_t ev) {
      HSU_GIANT_LOCK();
      hsu_os_notify(ev, 0);
      HSU_GIANT_UNLOCK();
    };
    notify(HSU_OS_NOTIFY_DEVICE_CONFIGURED);
    ASSERT_TRUE(wait_for([] { return hsu_no_ecm_bam_sm_get_state() == HSU_BAM_SM_FLOW_ENABLED; }));
    EXPECT_EQ(hsu_al_bam_action_count(HSU_AL_BAM_ACT_RESET), 1u) << "the full pipe start";
    notify(HSU_OS_NOTIFY_DEVICE_RESUME);
    notify(HSU_OS_NOTIFY_DEVICE_SUSPEND);
    ASSERT_TRUE(wait_for([] { return hsu_no_ecm_bam_sm_get_state() == HSU_BAM_SM_FLOW_DISABLED_FROM_SUSPEND; }));
    notify(HSU_OS_NOTIFY_DEVICE_RESUME_COMPLETED);
    ASSERT_TRUE(wait_for([] { return hsu_no_ecm_bam_sm_get_state() == HSU_BAM_SM_FLOW_ENABLED; }));
    EXPECT_EQ(hsu_al_bam_action_count(HSU_AL_BAM_ACT_RESET), 1u) << "a resume restarts transfers without a reset";
    EXPECT_EQ(hsu_al_bam_action_count(HSU_AL_BAM_ACT_INFINITE), 2u);
    ASSERT_EQ(board_control_command("vbus 0"), "OK");
    ASSERT_TRUE(wait_for([] { return hsu_no_ecm_bam_sm_get_state() == HSU_BAM_SM_FLOW_DISABLED_FROM_FORCE_SHUTDOWN; }));
    EXPECT_EQ(hsu_al_bam_action_count(HSU_AL_BAM_ACT_DISABLE_ALL), 1u);
    EXPECT_EQ(g_ready, (std::vector<uint32_t>{1, 0}));
    hsu_al_bam_reset_state();
  });
}

TEST(HsuNoEcmBamSm, ConfigurationInTheStartStateJumpsToFlowEnabled) {
  with_usb_platform([] {
    hsu_al_bam_reset_state();
    hsu_no_ecm_bam_sm_init(nullptr);
    hsu_no_ecm_bam_sm_post_event(HSU_BUS_SUSPEND_EVT); // discarded in state 3
    hsu_no_ecm_bam_sm_post_event(HSU_BUS_CONFIGURED_EVT);
    ASSERT_TRUE(wait_for([] { return hsu_no_ecm_bam_sm_get_state() == HSU_BAM_SM_FLOW_ENABLED; }));
    EXPECT_EQ(hsu_no_ecm_bam_sm_previous_state(), HSU_BAM_SM_FLOW_DISABLED_FROM_FORCE_SHUTDOWN);
    EXPECT_EQ(hsu_al_bam_action_count(HSU_AL_BAM_ACT_RESET), 1u);
    EXPECT_EQ(hsu_bus_event_count(33, 0), 1u);
    EXPECT_EQ(hsu_bus_event_count(35, 0), 0u) << "state 3's entry is skipped";
    sdt::log_record bam("usb_bam");
    EXPECT_TRUE(bam.has("HSU_BUS_SUSPEND_EVT, discarded_event"));
    hsu_al_bam_reset_state();
  });
}

// The PHY through the controller HAL on the board's ULPI viewport.
TEST(HsuPhy, SoftDisconnectMakesThePhyNonDrivingAndTuningKeepsTheReservedBits) {
  with_usb_platform([] {
    HSU_GIANT_LOCK();
    uint8_t v = 0;
    ASSERT_EQ(hsu_phy_ulpi_write(4, 0x41), 1);
    EXPECT_EQ(hsu_phy_utils_soft_disconnect(0), 1);
    hsu_phy_ulpi_read(4, &v);
    EXPECT_EQ(v, 0x49) << "OpMode 01, the other bits kept";
    EXPECT_EQ(board_reg_read32(0x01A00000u + 0x140) & 1u, 0u);
    EXPECT_TRUE(hsu_os_bus_get_lpm_info(0)->lpm_allowed) << "LPM enabled again";
    ASSERT_EQ(hsu_phy_ulpi_write(0x82, 0xFF), 1);
    hsu_phy_ulpi_tune_defaults(0);
    hsu_phy_ulpi_read(0x82, &v);
    EXPECT_EQ(v, 0x80 | 0 << 6 | 2 << 4 | 1 << 2 | 0);
    EXPECT_EQ(hsu_os_bus_read_from_phy(0x82, &v, 0, 0), 1);
    HSU_GIANT_UNLOCK();
  });
}

// A wake-up line the host never answers ends in the fatal path; one it
// answers in time does not.
TEST(HsuLpmGpioFatal, HostThatNeverClearsTheFeatureIsFatal) {
  auto run = [](bool answer) {
    with_usb_platform([answer] {
      hsu_plat_config cfg = *hsu_plat_config_get();
      cfg.gpio_remote_wakeup_timeout_ms = 50;
      cfg.remote_wakeup_gpio = 20;
      hsu_plat_config_set(&cfg);
      hsu_lpm_gpio_reset();
      HSU_GIANT_LOCK();
      hsu_lpm_gpio_remote_wakeup_gpio_init();
      hsu_lpm_gpio_remote_wakeup_gpio_high();
      if (answer) hsu_lpm_gpio_log_clear_feature_for_remote_wakeup();
      HSU_GIANT_UNLOCK();
      hsu_os_delay_ms(100);
      hsu_lpm_gpio_reset();
    });
  };
  run(true);
  EXPECT_DEATH(run(false), "err_fatal_raise hsu_lpm_gpio.cpp:[0-9]+");
}

TEST(HsuAlBam, KelpConnectionsKeepTheirSlotsAndAnswerNotEmpty) {
  with_usb_platform([] {
    hsu_al_bam_reset_state();
    HSU_GIANT_LOCK();
    hsu_al_bam_init();
    EXPECT_EQ(hsu_al_bam_fifo_address(0, 2), 0x08627800u) << "connection 0's data FIFO opens pipe memory";
    EXPECT_EQ(hsu_al_bam_fifo_address(0, 3), 0x08627E00u);
    EXPECT_EQ(hsu_al_bam_fifo_address(1, 2), 0u) << "not placed in pipe memory";
    hsu_al_bam_connection a{}, b{};
    a.kind = b.kind = HSU_AL_BAM_CONN_KELP;
    EXPECT_EQ(hsu_al_bam_allocate_pipes(&a), 1);
    EXPECT_EQ(hsu_al_bam_allocate_pipes(&b), 1);
    EXPECT_EQ(a.producer_ep, HSU_AL_BAM_NO_EP);
    EXPECT_EQ(hsu_al_bam_utils_are_DL_pipes_empty(), 0) << "a KELP connection always has data to send";
    hsu_al_bam_pipe_disable_and_deinit(&a);
    EXPECT_EQ(hsu_al_bam_utils_are_DL_pipes_empty(), 0) << "the other slot stays";
    // The freed first slot is skipped, not read (the count still says two).
    hsu_al_bam_utils_peer_all_pipe_enable();
    hsu_al_bam_utils_enable_all_pipes(1, 1);
    hsu_al_bam_utils_disable_all_pipe(1, 0);
    hsu_al_bam_utils_disable_all_pipe(1, 0);
    hsu_al_bam_pipe_disable_and_deinit(&b);
    HSU_GIANT_UNLOCK();
    sdt::log_record bam("usb_bam");
    EXPECT_TRUE(bam.has("hsu_al_bam_utils_disable_all_pipe, filtered, ul"));
    EXPECT_TRUE(bam.has("hsu_al_bam_pipe_disable_and_deinit, deinit, all_pipes_deallocated"));
    hsu_al_bam_reset_state();
  });
}

// The endless KELP transfers start only for a connection in BAM mode whose
// function is enabled, and once: the others are logged and left.
int g_infinite_calls;
int count_infinite(hsu_al_bam_connection *) {
  g_infinite_calls++;
  return 0;
}
int no_dbm(hsu_al_bam_connection *, uint8_t) { return 0; }
const hsu_al_bam_function_ops kCountingOps = {
    .read_write_infinite = count_infinite, .dbm_ep_init = no_dbm, .dbm_ep_reset = no_dbm};

TEST(HsuAlBam, InfiniteKelpTransfersStartOnceForAnEnabledPortInBamMode) {
  struct {
    uint8_t bam_mode, enabled, running;
    int calls;
    const char *line;
  } cases[] = {
      {0, 1, 0, 0, "hsu_al_bam_enable_read_write_infinite_kelp_bam_ep, not_bam_mode"},
      {1, 1, 1, 0, "hsu_al_bam_enable_read_write_infinite_kelp_bam_ep, already_done"},
      {1, 0, 0, 0, "hsu_al_bam_enable_read_write_infinite_kelp_bam_ep, instance_not_enabled"},
      {1, 1, 0, 1, nullptr},
  };
  for (auto &c : cases) {
    with_usb_platform([&] {
      hsu_al_bam_reset_state();
      HSU_GIANT_LOCK();
      hsu_al_bam_init();
      hsu_al_bam_connection conn{};
      conn.kind = HSU_AL_BAM_CONN_KELP;
      conn.ops = &kCountingOps;
      conn.bam_mode = c.bam_mode;
      conn.instance_enabled = c.enabled;
      conn.infinite_running = c.running;
      g_infinite_calls = 0;
      ASSERT_EQ(hsu_al_bam_allocate_pipes(&conn), 1);
      hsu_al_bam_enable_read_write_infinite_kelp_bam_ep();
      EXPECT_EQ(g_infinite_calls, c.calls) << (c.line ? c.line : "started");
      if (c.calls) {
        EXPECT_EQ(conn.infinite_running, 1u);
        hsu_al_bam_enable_read_write_infinite_kelp_bam_ep();
        EXPECT_EQ(g_infinite_calls, 1) << "a second call finds them running";
      }
      hsu_al_bam_pipe_disable_and_deinit(&conn);
      HSU_GIANT_UNLOCK();
      if (c.line) {
        EXPECT_TRUE(sdt::log_record("usb_bam").has(c.line)) << c.line;
      }
      hsu_al_bam_reset_state();
    });
  }
}

// The KELP pipes need the USB core's BAM: a composition without it cannot
// make them, which is a broken invariant, not a pipe left half made.
TEST(HsuAlBamFatal, KelpPipesWithoutTheUsbBamAreFatal) {
  auto run = [] {
    with_usb_platform([] {
      hsu_al_bam_reset_state();
      hsu_al_bam_set_composition_uses_bam(0);
      HSU_GIANT_LOCK();
      hsu_al_bam_init();
      static hsu_al_bam_connection conn{};
      conn.kind = HSU_AL_BAM_CONN_KELP;
      hsu_al_bam_allocate_pipes(&conn);
      hsu_al_bam_init_pipes_for_ipa_and_bam(&conn);
      HSU_GIANT_UNLOCK();
    });
  };
  EXPECT_DEATH(run(), "err_fatal_raise hsu_al_bam.cpp:[0-9]+");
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
