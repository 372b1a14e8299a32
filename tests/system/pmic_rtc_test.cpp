// The PMIC's battery-backed RTC across runs of the image on one state
// directory: it counts board time while the image runs and keeps its count,
// its running state and its alarm in the state directory in between.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "image.h"

namespace {

// Reads whitespace-separated name and value pairs until one fails to parse. A missing file gives
// an empty map, and looking up an absent name with [] then yields 0.
std::map<std::string, unsigned long> read_rtc(const std::string &state) {
  std::map<std::string, unsigned long> v;
  std::ifstream in(state + "/pmic_rtc");
  std::string key;
  unsigned long value;
  while (in >> key >> value) v[key] = value;
  return v;
}

TEST(PmicRtc, TheCountGoesOnFromWhereTheLastRunLeftIt) {
  std::string state = harness::fresh_state_dir("pmic-rtc");
  const unsigned long start = 1482000000ul;  // 2026-12-27 as the RTC counts
  // The temporary stream closes at the end of this statement, so the whole file is on disk before
  // the image starts.
  std::ofstream(state + "/pmic_rtc") << "seconds " << start << "\nrunning 1\nalarm 4294967295\nalarm_armed 0\n";
  harness::image_result first = harness::run_image({"--clock", "virtual", "--for", "5s", "--console", "--state", state});
  ASSERT_EQ(first.exit_status, 0) << first.console;
  EXPECT_NE(first.console.find("board: PMIC RTC at " + std::to_string(start) + " s (running)"), std::string::npos)
      << first.console;
  auto after_first = read_rtc(state);
  // Fails on a missing file too, since running would then read as 0, so the bounds below work on a
  // count the image really kept.
  ASSERT_EQ(after_first["running"], 1ul);
  EXPECT_GE(after_first["seconds"], start + 5);
  // The count may run past the 5 s asked for: anything from 1482000005 to 1482000040 passes.
  EXPECT_LE(after_first["seconds"], start + 40);
  harness::image_result second = harness::run_image({"--clock", "virtual", "--for", "5s", "--console", "--state", state});
  ASSERT_EQ(second.exit_status, 0) << second.console;
  // The second run has to report exactly the count the first one left, with nothing added for the
  // time between them.
  EXPECT_NE(second.console.find("board: PMIC RTC at " + std::to_string(after_first["seconds"]) + " s (running)"),
            std::string::npos)
      << second.console;
  auto after_second = read_rtc(state);
  EXPECT_GE(after_second["seconds"], after_first["seconds"] + 5);
  std::filesystem::remove_all(state);
}

TEST(PmicRtc, AStoppedRtcKeepsItsCountAndAFreshStateLeavesNoFile) {
  std::string state = harness::fresh_state_dir("pmic-rtc-stopped");
  harness::image_result fresh = harness::run_image({"--clock", "virtual", "--for", "2s", "--state", state});
  ASSERT_EQ(fresh.exit_status, 0) << fresh.console;
  // Has to come before the next statement, which creates the file itself.
  EXPECT_FALSE(std::filesystem::exists(state + "/pmic_rtc"));  // nothing set it
  std::ofstream(state + "/pmic_rtc") << "seconds 1000\nrunning 0\nalarm 0\nalarm_armed 0\n";
  harness::image_result r = harness::run_image({"--clock", "virtual", "--for", "2s", "--state", state});
  ASSERT_EQ(r.exit_status, 0) << r.console;
  auto v = read_rtc(state);
  // An absent entry would read as 0, so 1000 also shows that the file is still there and readable.
  EXPECT_EQ(v["seconds"], 1000ul);
  EXPECT_EQ(v["running"], 0ul);
  // A failed ASSERT returns before this line and leaves the state directory on disk.
  std::filesystem::remove_all(state);
}

}  // namespace
