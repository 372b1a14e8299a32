// The thermal engine on a booted image: the module cooled through the
// board's control socket restricts its rails' voltage, which reaches the RPM
// as an active floor, and warming takes the restriction back.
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

}  // namespace
