// The daemon's modem side on a PSM wake-up: a wake-up whose last vote did
// not ask for the modem leaves it unloaded until its periodic update (TAU)
// comes near, on a timer that asks the daemon to load it; a TAU that is
// close, gone or unknown loads it at once. Also the modem's reject reasons
// as the daemon gives them to its clients.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "board_pmic.h"
#include "efs.h"
#include "nexo_client.h"
#include "psm_env.h"
#include "test_fs.h"

namespace {

constexpr uint8_t kPonRtcAlarm = 0x04;
constexpr uint8_t kPonKey = 0x01;
constexpr uint64_t kCountsPerSecond = 19200ull * 1000ull;

// The files a PSM sleep left: the flag and the backup with the modem's TAU
// as it stood `tau_age` seconds before this boot.
void leave_files(const char *flag, uint32_t tau, uint32_t tau_age, int32_t bootup_delay) {
  efs_mkdir("/ril", 0777);
  efs_mkdir(PSM_DIR, 0777);
  ASSERT_EQ(tfs::write_file(PSM_MODEM_FLAG, std::string(flag, 2)), 0);
  std::string backup = "PSM_ENABLED=1\nPSM_THRESHOLD=600\nPSM_PERIODIC_TAU_TIMER=" + std::to_string(tau) +
                       "\nPSM_PERIODIC_TAU_RCVD_TIME=" + std::to_string(psmt::kStart - tau_age) +
                       "\nPSM_BOOTUP_DELAY=" + std::to_string(bootup_delay) + "\n";
  ASSERT_EQ(tfs::write_file(PSM_NV_BACKUP, backup), 0);
}

const psm_list_node *auto_ready_vote() {
  for (const psm_list_node *n = psm_list_head(); n; n = n->next)
    if (n->client_fd == PSM_AUTO_READY_FD) return n;
  return nullptr;
}

psm_event registration(int32_t id) { return psm_event{PSM_EVENT_REGISTER, id, nullptr, 0}; }

// The board takes the power-on reason when it comes up (the run puts the
// key press back at its end).
TEST(PsmWakeup, AFarTauPutsTheModemStartOffUntilItsTimerAsksForIt) {
  board_pmic_set_power_on_reason(kPonRtcAlarm);
  psmt::run([] {
    ASSERT_EQ(nexo_client_fw_init(), 0);
    // 3600 s of TAU, 600 s of it gone: 3000 s left, the modem starts 20 s
    // (the boot-up delay) before.
    leave_files("0", 3600, 600, 20);
    ASSERT_EQ(psm_nexo_init(), 0);
    EXPECT_EQ(psm_state().modem_state, 1) << "not loaded";
    EXPECT_EQ(psm_nexo_modem_online(), 0u) << "the daemon has not spoken to the modem";
    const psm_list_node *vote = auto_ready_vote();
    ASSERT_NE(vote, nullptr) << "what is left of the TAU is the modem's vote";
    EXPECT_EQ(vote->start_psm_time, 3000u);
    EXPECT_EQ(vote->wakeup_type, 1) << "the sleep it leads to wakes with the modem";
    std::string backup = tfs::read_file(PSM_NV_BACKUP);
    EXPECT_NE(backup.find("PSM_PERIODIC_TAU_TIMER=3000\nPSM_PERIODIC_TAU_RCVD_TIME=" + std::to_string(psmt::kStart)),
              std::string::npos)
        << backup;
    psm_event reg = registration(0);
    psm_core_process_event(&reg);
    EXPECT_EQ(psmt::take_statuses(), "0:7/0 ") << "a client hears MODEM NOT LOADED";

    // The client's registration runs the daemon's health checks meanwhile.
    psm_event e{};
    do {
      if (e.payload) psm_os_free(e.payload);
      ASSERT_EQ(vekt_pipe_receive_timed(psm_state().event_pipe, &e, 10000 * kCountsPerSecond), 0) << "no load request";
    } while (e.event_id == PSM_EVENT_SERVER_HEALTH_CHECK && psmt::rtc_now() - psmt::kStart < 10000);
    uint32_t waited = psmt::rtc_now() - psmt::kStart;
    EXPECT_EQ(e.event_id, (uint32_t)PSM_EVENT_LOAD_MODEM);
    EXPECT_EQ(e.client_id, -1);
    EXPECT_GE(waited, 2980u);
    EXPECT_LE(waited, 2985u);
    // No modem answers here: the start fails and nobody is told of a load.
    psm_core_process_event(&e);
    EXPECT_EQ(psm_state().modem_state, 1);
    EXPECT_EQ(psmt::take_statuses(), "");
    nexo_client_fw_deinit();
  });
}

TEST(PsmWakeup, ATauThatIsCloseGoneOrUnknownLoadsTheModemAtOnce) {
  struct {
    const char *what;
    uint32_t tau, age;
    int32_t bootup_delay;
    uint32_t load;
  } cases[] = {
      {"3000 s left", 3600, 600, 20, 0},
      {"601 s left, above the threshold", 3600, 2999, 20, 0},
      {"600 s left, the threshold", 3600, 3000, 20, 1},
      {"expired", 3600, 3600, 20, 1},
      {"long expired", 3600, 90000, 20, 1},
      {"no TAU", 0, 0, 20, 1},
      {"700 s left, inside the boot-up delay", 3600, 2900, 700, 1},
  };
  for (const auto &c : cases) {
    psmt::run([&] {
      leave_files("0", c.tau, c.age, c.bootup_delay);
      psm_nexo_fetch_backup_psm_configuration();
      uint32_t load = 7;
      ASSERT_EQ(psm_nexo_tau_timer_evaluate_load_modem(&load), 0) << c.what;
      EXPECT_EQ(load, c.load) << c.what;
      EXPECT_EQ(auto_ready_vote() != nullptr, c.load == 0 || c.bootup_delay == 700) << c.what;
    });
  }
}

// Only a boot the RTC alarm started is a wake-up: a flag left from an
// earlier sleep does not keep the modem off on a key press.
TEST(PsmWakeup, ABootTheAlarmDidNotStartLoadsTheModem) {
  board_pmic_set_power_on_reason(kPonKey);
  psmt::run([] {
    ASSERT_EQ(nexo_client_fw_init(), 0);
    leave_files("0", 3600, 600, 20);
    psm_nexo_init();
    EXPECT_EQ(auto_ready_vote(), nullptr) << "no deferred start";
    std::string backup = tfs::read_file(PSM_NV_BACKUP);
    EXPECT_NE(backup.find("PSM_PERIODIC_TAU_TIMER=3600\n"), std::string::npos) << "the TAU as it was: " << backup;
    nexo_client_fw_deinit();
  });
}

TEST(PsmNexo, ModemRejectReasonsBecomeTheDaemonsOwnOrNone) {
  struct {
    uint32_t modem, daemon;
  } cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 0}, {0xFFFFFFFFu, 0}};
  psmt::run([&] {
    for (const auto &c : cases) EXPECT_EQ(psm_nexo_convert_reject_reason(c.modem), c.daemon) << c.modem;
  });
}

TEST(PsmNexo, TheThresholdComesFromTheBackupWhenTheModemIsNotThere) {
  psmt::run([] {
    uint32_t t = 7;
    EXPECT_EQ(psm_nexo_get_threshold_time(&t), -1) << "nothing known";
    EXPECT_EQ(t, 7u);
    leave_files("0", 3600, 0, 20);
    psm_nexo_fetch_backup_psm_configuration();
    EXPECT_EQ(psm_nexo_get_threshold_time(&t), 0);
    EXPECT_EQ(t, 600u);
  });
}

}  // namespace
