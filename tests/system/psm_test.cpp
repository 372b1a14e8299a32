// A PSM cycle of the sample module psm_app from boot to wake-up: its two
// clients vote, the daemon asks the modem to enter PSM for the time the
// votes give, the modem says it entered, the daemon writes its flag, arms
// the RTC alarm and powers off; the next boot on the same state is powered
// on by the alarm, at the alarm's second, and the daemon finds its files
// again.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "image.h"
#include "modem_client.h"

namespace {

namespace fs = std::filesystem;
using bytes = std::vector<uint8_t>;

bytes read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

int put(const std::string &state, const std::string &data, const std::string &path) {
  std::string host = state + ".put";
  std::ofstream(host, std::ios::binary) << data;
  int status = harness::run_hxfs({"--state", state, "put", host, path}).exit_status;
  fs::remove(host);
  return status;
}

bytes get(const std::string &state, const std::string &path) {
  std::string host = state + ".get";
  fs::remove(host);
  harness::run_hxfs({"--state", state, "get", path, host});
  bytes b = read_file(host);
  fs::remove(host);
  return b;
}

std::map<std::string, unsigned long> read_rtc(const std::string &state) {
  std::map<std::string, unsigned long> v;
  std::ifstream in(state + "/pmic_rtc");
  std::string key;
  unsigned long value;
  while (in >> key >> value) v[key] = value;
  return v;
}

uint32_t word(const bytes &b, size_t i) {
  uint32_t v = 0;
  if ((i + 1) * 4 <= b.size()) memcpy(&v, b.data() + i * 4, 4);
  return v;
}

TEST(Psm, SampleModuleSleepsThroughItsVoteAndWakesAtTheAlarm) {
  std::string state = harness::fresh_state_dir("psm-cycle");
  const unsigned long start = 1482000000ul;
  std::ofstream(state + "/pmic_rtc") << "seconds " << start << "\nrunning 1\nalarm 4294967295\nalarm_armed 0\n";
  bytes image = read_file(std::string(HX_APPS_DIR) + "/psm_app.mbn");
  std::string module(image.begin(), image.end());
  ASSERT_FALSE(module.empty());
  ASSERT_EQ(put(state, module, "/datatx/psm_app.mbn"), 0);
  ASSERT_EQ(put(state, "psm_app.mbn", "/datatx/oem_app_path.ini"), 0);

  // (100, 400) and (300, 900) have (300, 400) in common and no later
  // window: the modem is asked for 300 s, and the default bootup delay of
  // 13 s comes off the alarm.
  std::string asked, nas;
  harness::image_result first = harness::run_image_acting(
      {"--clock", "virtual", "--for", "300s", "--console", "--state", state}, {"psm: RTC alarm in"},
      {[&](int, const std::string &) {
        asked = modem_client::ask(state + "/modem/control.sock", "psm");
        nas = modem_client::ask(state + "/modem/control.sock", "nas");
      }});
  EXPECT_EQ(first.exit_status, 0) << first.console;
  EXPECT_EQ(asked.rfind("OK enters 1 duration 300 status 1 ", 0), 0u) << asked;
  // Without its marker files the built-in test application stays out of it.
  EXPECT_EQ(nas, "OK 0 registrations 0 queries 0 indications 0");
  EXPECT_NE(first.console.find("psm: RTC alarm in 287 s, powering off"), std::string::npos) << first.console;
  EXPECT_NE(first.console.find("board: power hold released: the chip is off"), std::string::npos) << first.console;
  EXPECT_EQ(first.console.find("--for time reached"), std::string::npos) << "the power-off ends the run";
  auto rtc = read_rtc(state);
  EXPECT_EQ(rtc["alarm_armed"], 1ul);
  EXPECT_EQ(rtc["powered_off"], 1ul);
  // The alarm is 287 s after the vote, whenever in the boot that came:
  // the RTC kept at power-off is at or after it.
  EXPECT_GE(rtc["alarm"], start + 287);
  EXPECT_LE(rtc["alarm"], rtc["seconds"] + 287);
  bytes flag = get(state, "/ril/psm/modem_flag");
  EXPECT_EQ(flag, (bytes{'0', 0})) << "the vote did not ask for the modem";

  harness::image_result second =
      harness::run_image({"--clock", "virtual", "--for", "5s", "--console", "--state", state});
  EXPECT_EQ(second.exit_status, 0) << second.console;
  const std::string alarm = std::to_string(rtc["alarm"]);
  EXPECT_NE(second.console.find("board: PMIC RTC alarm at " + alarm + " s powered the chip on"), std::string::npos)
      << second.console;
  // The daemon and the module look at the RTC a little after the boot began.
  const std::string woke = "psm: woke from PSM at ";
  size_t at = second.console.find(woke);
  ASSERT_NE(at, std::string::npos) << second.console;
  unsigned long woke_at = std::stoul(second.console.substr(at + woke.size()));
  EXPECT_GE(woke_at, rtc["alarm"]);
  EXPECT_LE(woke_at, rtc["alarm"] + 3);
  EXPECT_NE(second.console.find(" s (modem flag 0, PSM enabled)", at), std::string::npos) << second.console;
  bytes out = get(state, "/datatx/psm_app.out");
  ASSERT_EQ(out.size(), 20u);
  EXPECT_EQ(word(out, 0), 2u) << "boots";
  EXPECT_GE(word(out, 1), rtc["alarm"]) << "the second boot starts at the alarm's second";
  EXPECT_LE(word(out, 1), rtc["alarm"] + 3);
  EXPECT_EQ(word(out, 2), 0u) << "registered";
  EXPECT_EQ(word(out, 3), 0u) << "first vote (of the first boot)";
  EXPECT_EQ(word(out, 4), 0u) << "second vote";
  EXPECT_FALSE(read_rtc(state).count("powered_off")) << "the chip is on again";
  fs::remove_all(state);
}

// The built-in test application, enabled by its marker file: it registers,
// waits until the modem's network service reports full LTE service (the
// query finds only limited service, the indication that follows brings it),
// then votes with the file's PSM time, and the daemon takes the chip into
// PSM for that time less the boot-up delay.
TEST(Psm, TheBuiltInTestApplicationVotesOnceTheNetworkIsInService) {
  std::string state = harness::fresh_state_dir("psm-test-app");
  std::ofstream(state + "/pmic_rtc") << "seconds 1482000000\nrunning 1\nalarm 4294967295\nalarm_armed 0\n";
  ASSERT_EQ(put(state, "TIME_IN_PSM=30\nACTIVE_TIMER=-5\n", "/ril/psm/enable_auto_test"), 0);
  fs::create_directories(state + "/modem");
  std::ofstream(state + "/modem/scenario") << "nas.lte 1\n";
  const std::string control = state + "/modem/control.sock";
  std::string waited, before, asked, nas;
  harness::image_result run = harness::run_image_acting(
      {"--clock", "virtual", "--for", "3600s", "--console", "--state", state},
      {"rcinit: initialization ends", "psm: RTC alarm in"},
      {[&](int, const std::string &) {
         waited = modem_client::ask_until(control, "nas", "OK 0 registrations 1 queries 1 ");
         before = modem_client::ask(control, "psm");
         modem_client::ask(control, "scenario set nas.lte 2");
       },
       [&](int, const std::string &) {
         asked = modem_client::ask(control, "psm");
         nas = modem_client::ask(control, "nas");
       }});
  EXPECT_EQ(run.exit_status, 0) << run.console;
  EXPECT_EQ(waited, "OK 0 registrations 1 queries 1 indications 0");
  EXPECT_EQ(before.rfind("OK enters 0 ", 0), 0u) << "limited service holds the vote back: " << before;
  // The virtual clock may move on between the vote, the daemon's turn and
  // the power-off: the time left is asked for, and the alarm comes at least
  // 13 s (the boot-up delay) before its end.
  unsigned duration = 0, alarm = 0;
  EXPECT_EQ(sscanf(asked.c_str(), "OK enters 1 duration %u status 1 active 0 ", &duration), 1) << asked;
  EXPECT_GE(duration, 20u);
  EXPECT_LE(duration, 30u);
  EXPECT_EQ(nas, "OK 0 registrations 1 queries 1 indications 1");
  size_t at = run.console.find("psm: RTC alarm in ");
  ASSERT_NE(at, std::string::npos) << run.console;
  EXPECT_EQ(sscanf(run.console.c_str() + at, "psm: RTC alarm in %u s", &alarm), 1);
  EXPECT_LE(alarm, duration - 13);
  fs::remove_all(state);
}

// With a module file beside the marker, the test application runs that
// module instead of its own cycle: the sample's two votes reach the modem.
TEST(Psm, TheTestApplicationRunsTheTestModuleInsteadOfItsOwnCycle) {
  std::string state = harness::fresh_state_dir("psm-test-module");
  std::ofstream(state + "/pmic_rtc") << "seconds 1482000000\nrunning 1\nalarm 4294967295\nalarm_armed 0\n";
  bytes image = read_file(std::string(HX_APPS_DIR) + "/psm_app.mbn");
  ASSERT_FALSE(image.empty());
  ASSERT_EQ(put(state, std::string(image.begin(), image.end()), "/ril/psm/dam_psmtest.bin"), 0);
  ASSERT_EQ(put(state, "TIME_IN_PSM=30\n", "/ril/psm/enable_auto_test"), 0);
  const std::string control = state + "/modem/control.sock";
  std::string asked, nas;
  harness::image_result run = harness::run_image_acting(
      {"--clock", "virtual", "--for", "600s", "--console", "--state", state}, {"psm: RTC alarm in"},
      {[&](int, const std::string &) {
        asked = modem_client::ask(control, "psm");
        nas = modem_client::ask(control, "nas");
      }});
  EXPECT_EQ(run.exit_status, 0) << run.console;
  EXPECT_EQ(asked.rfind("OK enters 1 duration 300 status 1 ", 0), 0u) << asked;
  EXPECT_EQ(nas, "OK 0 registrations 0 queries 0 indications 0") << "the built-in cycle did not run";
  fs::remove_all(state);
}

// A PSM wake-up whose sleep did not ask for the modem, with 3000 s of the
// modem's periodic update (TAU) left: the daemon does not take the modem
// into use until 20 s (the boot-up delay) before the update is due, then
// its client registers with the modem's device-management service. The
// client's exchanges with the peer take host time, in which the virtual
// clock stands still.
TEST(Psm, AWakeUpFarFromTheTauStartsTheModemOnlyBeforeTheUpdate) {
  std::string state = harness::fresh_state_dir("psm-deferred-modem");
  const unsigned long start = 1482000000ul, wake = start + 10;
  std::ofstream(state + "/pmic_rtc") << "seconds " << start << "\nrunning 1\nalarm " << wake
                                     << "\nalarm_armed 1\npowered_off 1\n";
  ASSERT_EQ(put(state, std::string("0", 2), "/ril/psm/modem_flag"), 0);
  ASSERT_EQ(put(state,
                "PSM_ENABLED=1\nPSM_THRESHOLD=600\nPSM_PERIODIC_TAU_TIMER=3600\nPSM_PERIODIC_TAU_RCVD_TIME=" +
                    std::to_string(wake - 600) + "\nPSM_BOOTUP_DELAY=20\n",
                "/ril/psm/psm_nv_backup.txt"),
            0);
  const std::string control = state + "/modem/control.sock";
  std::string before, after;
  harness::image_result run = harness::run_image_acting(
      {"--clock", "virtual", "--for", "3100s", "--console", "--state", state},
      {"rcinit: initialization ends", "psm: modem loaded"},
      {[&](int, const std::string &) { before = modem_client::ask(control, "dms"); },
       [&](int pid, const std::string &) {
         // Asked before the run's end takes the peer away.
         after = modem_client::ask(control, "dms");
         kill(pid, SIGTERM);
       }});
  EXPECT_EQ(run.exit_status, 0) << run.console;
  EXPECT_EQ(run.console.find("did not report its work taken"), std::string::npos) << run.console;
  // The daemon looks at the RTC up to a second into the boot.
  size_t at = run.console.find("psm: the modem will start in ");
  unsigned in = 0;
  ASSERT_NE(at, std::string::npos) << run.console;
  EXPECT_EQ(sscanf(run.console.c_str() + at, "psm: the modem will start in %u s", &in), 1);
  EXPECT_GE(in, 2978u);
  EXPECT_LE(in, 2980u);
  // The USB stack's start reads the IMEI (its serial number and MAC digits)
  // with one request: the daemon itself left the modem alone at boot.
  EXPECT_EQ(before, "OK dms 1 sim 0") << "the daemon left the modem alone at boot";
  EXPECT_EQ(after.rfind("OK dms ", 0), 0u) << after;
  EXPECT_NE(after, before) << "its client spoke to the modem once started";
  // The board's time stamp of the start: seconds since the boot.
  at = run.console.find("] psm: modem loaded");
  ASSERT_NE(at, std::string::npos) << run.console;
  at = run.console.rfind('[', at);
  double loaded = 0;
  EXPECT_EQ(sscanf(run.console.c_str() + at, "[ %lf]", &loaded), 1);
  EXPECT_GE(loaded, 2978.0);
  EXPECT_LE(loaded, 2982.0);
  fs::remove_all(state);
}

}  // namespace
