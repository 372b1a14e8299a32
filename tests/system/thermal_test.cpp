// The thermal engine on a booted image: the module cooled through the
// board's control socket restricts its rails' voltage, which reaches the RPM
// as an active floor and the modem's mitigation service as a level, and
// warming takes the restriction back.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "image.h"
#include "modem_client.h"

namespace {

namespace fs = std::filesystem;

std::string ask(const std::string &state, const std::string &line) {
  return modem_client::ask(state + "/board.sock", line);
}

// Asks until the answer is the one wanted; the last answer otherwise, after
// two minutes of host time.
std::string until(const std::string &state, const std::string &line, const std::string &want) {
  std::string a;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2); std::chrono::steady_clock::now() < end;) {
    if ((a = ask(state, line)) == want) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return a;
}

// Asks the modem until its answer holds `part`; the last answer otherwise.
std::string modem_until(const std::string &state, const std::string &line, const std::string &part) {
  std::string a;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2); std::chrono::steady_clock::now() < end;) {
    if ((a = modem_client::ask(state + "/modem/control.sock", line)).find(part) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return a;
}

bool has(const std::string &a, const std::string &part) { return a.find(part) != std::string::npos; }

TEST(SystemThermal, ColdSensorRestrictsTheRailsAndWarmthReleasesThem) {
  std::string state = harness::fresh_state_dir("thermal-cold");
  // The CX rail's active floor: "smpa" 3, key "vfl", as the RPM holds it.
  const std::string floor = "rpm 0 smpa 3 vfl";
  std::string answers;
  harness::image_result r = harness::run_image_acting(
      {"--clock", "real", "--for", "600s", "--console", "--state", state},
      {"rcinit: handshake group 1 task_hash aec930c task_name thermal"},
      {[&](int pid, const std::string &) {
        // The start-up hold on the restriction goes once the monitor's
        // first pass is done (the module is at 25 degrees).
        answers += until(state, floor, "OK 4 00000000") + ";";
        answers += ask(state, "temp 0 5") + ";";
        answers += until(state, floor, "OK 4 00010000") + ";";
        answers += ask(state, "temp 0 20") + ";";
        answers += until(state, floor, "OK 4 00000000") + ";";
        kill(pid, SIGTERM);
      }});
  ASSERT_EQ(r.exit_status, 0) << r.console;
  EXPECT_EQ(answers, "OK 4 00000000;OK;OK 4 00010000;OK;OK 4 00000000;");
  fs::remove_all(state);
}

TEST(SystemThermal, TheModemsLevelsFollowTheColdAndAreSentAgainToAModemThatCameBack) {
  std::string state = harness::fresh_state_dir("thermal-modem");
  // A device the modem does not offer gets nothing; one it offers that the
  // firmware does not know is left alone.
  fs::create_directories(state + "/modem");
  {
    FILE *f = fopen((state + "/modem/scenario").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("tmd.devices pa:3 cpuv_restriction_cold:1 cpr_cold:1 other:2\n", f);
    fclose(f);
  }
  std::string first, cold, back, warm;
  harness::image_result r = harness::run_image_acting(
      {"--clock", "real", "--for", "600s", "--console", "--state", state},
      {"rcinit: handshake group 1 task_hash aec930c task_name thermal"},
      {[&](int pid, const std::string &) {
        // Registration sends every offered device its recorded level; the
        // restriction held at start-up goes with the monitor's first pass.
        first = modem_until(state, "thermal", "pa=0 cpuv_restriction_cold=0 cpr_cold=0 other=-1");
        ask(state, "temp 0 5");
        cold = modem_until(state, "thermal", "cpuv_restriction_cold=1");
        const std::string sock = state + "/modem/control.sock";
        const int peer = std::stoi(modem_client::ask_until(sock, "pid", "OK ").substr(3));
        kill(peer, SIGKILL);
        ASSERT_TRUE(modem_client::wait_gone(peer));
        // The new modem knows nothing; the firmware's record sends the
        // cold level again once it has registered anew.
        back = modem_until(state, "thermal", "sets 3 ");
        ask(state, "temp 0 20");
        warm = modem_until(state, "thermal", "cpuv_restriction_cold=0");
        kill(pid, SIGTERM);
      }});
  ASSERT_EQ(r.exit_status, 0) << r.console;
  EXPECT_TRUE(has(first, "pa=0 cpuv_restriction_cold=0 cpr_cold=0 other=-1")) << first;
  EXPECT_TRUE(has(cold, "cpuv_restriction_cold=1")) << cold;
  EXPECT_TRUE(has(back, "OK lists 1 sets 3 pa=0 cpuv_restriction_cold=1 cpr_cold=0 other=-1")) << back << "\n" << r.console;
  EXPECT_TRUE(has(warm, "cpuv_restriction_cold=0")) << warm;
  fs::remove_all(state);
}

void write_file(const std::string &path, const std::string &text) {
  FILE *f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr) << path;
  fputs(text.c_str(), f);
  fclose(f);
}

TEST(SystemThermal, TheBoardsScenarioStartsTheModuleColdAndABadLineRefusesTheState) {
  std::string state = harness::fresh_state_dir("thermal-scenario");
  write_file(state + "/scenario", "# a winter morning\n\ntemp 0 5\nadc VPH_PWR 3800000\n");
  std::string floor, vph;
  harness::image_result r = harness::run_image_acting(
      {"--clock", "real", "--for", "600s", "--console", "--state", state},
      {"rcinit: handshake group 1 task_hash aec930c task_name thermal"},
      {[&](int pid, const std::string &) {
        floor = until(state, "rpm 0 smpa 3 vfl", "OK 4 00010000");
        vph = ask(state, "adc VPH_PWR");
        kill(pid, SIGTERM);
      }});
  ASSERT_EQ(r.exit_status, 0) << r.console;
  EXPECT_EQ(floor, "OK 4 00010000");
  EXPECT_EQ(vph, "OK adc VPH_PWR 3800000");
  EXPECT_TRUE(has(r.console, "board: scenario " + state + "/scenario, 2 settings")) << r.console;

  write_file(state + "/scenario", "temp 0 5\ntemp 99 5\n");
  r = harness::run_image({"--clock", "virtual", "--for", "10s", "--state", state});
  EXPECT_EQ(r.exit_status, 2) << r.console;
  EXPECT_TRUE(has(r.console, "board: scenario " + state + "/scenario:2: ERROR no sensor 99")) << r.console;
  fs::remove_all(state);
}

}  // namespace
