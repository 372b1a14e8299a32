// The time of day on the image: the modem's time service reports base 1's
// offset after the client's start, and a stopped RTC is reported within its
// bound while the boot goes on and takes the modem's time.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "image.h"

namespace {

namespace fs = std::filesystem;

// The board time of the first console line holding text, or -1.
double at(const std::string &console, const std::string &text) {
  size_t p = console.find(text);
  if (p == std::string::npos) return -1;
  size_t line = console.rfind('\n', p);
  line = line == std::string::npos ? 0 : line + 1;
  return std::stod(console.substr(console.find('[', line) + 1));
}

TEST(TimeOfDay, AStoppedRtcDoesNotHoldTheBootAndTheModemsTimeIsTaken) {
  struct {
    const char *rtc;
    bool stopped;
  } cases[] = {{"seconds 1482000000\nrunning 1\n", false}, {"seconds 1482000000\nrunning 0\n", true}};
  for (const auto &c : cases) {
    std::string state = harness::fresh_state_dir("time-of-day");
    fs::create_directories(state + "/modem");
    std::ofstream(state + "/modem/scenario") << "time.offset_ms 5000\n";
    std::ofstream(state + "/pmic_rtc") << c.rtc << "alarm 0\nalarm_armed 0\n";
    harness::image_result r = harness::run_image({"--clock", "virtual", "--for", "5s", "--console", "--state", state});
    EXPECT_EQ(r.exit_status, 0) << r.console;
    EXPECT_EQ(r.console.find("time: the RTC is stopped") != std::string::npos, c.stopped) << r.console;
    EXPECT_NE(r.console.find("time: the modem set the time of day (base 1 offset 5000 ms)"), std::string::npos)
        << r.console;
    // Group 7 begins once the time bases are up: at most the RTC's 1.1 s
    // bound after the boot, stopped or not.
    double group7 = at(r.console, "initialization begins group 7");
    EXPECT_GE(group7, 0) << r.console;
    EXPECT_LT(group7, 2.0) << r.console;
    fs::remove_all(state);
  }
}

}  // namespace
