// The image boots through its start-up groups, runs its board time and
// shuts down in order, as a user starting it sees on its console.
#include <gtest/gtest.h>

#include <algorithm>

#include "image.h"

namespace {

// Index of the first line at or after from that starts with text, or npos.
size_t find_from(const std::vector<std::string> &lines, size_t from, const std::string &text) {
  for (size_t i = from; i < lines.size(); i++)
    if (lines[i].rfind(text, 0) == 0) return i;
  return std::string::npos;
}

TEST(Boot, GroupWalkThenBoardTimeThenShutdownFromSevenToZero) {
  std::string state = harness::fresh_state_dir("boot");
  harness::image_result r = harness::run_image({"--clock", "virtual", "--for", "5s", "--console", "--state", state});
  ASSERT_EQ(r.exit_status, 0) << r.console;
  std::vector<std::string> lines = harness::console_lines(r.console);
  // Each step must come after the one before it (a start-up step is its
  // exit line, with what it took).
  const std::vector<std::string> order = {
      "rcinit: initialization begins group 0",
      "rcinit: function exit group 0 func_hash 6a83b03 func_name dalsys, took ",
      "rcinit: function exit group 0 func_hash ee07c6b func_name vekt_timer_task, took ",
      "rcinit: task begins group 0 task_hash 6a53801 task_name tmr_slave1",
      "rcinit: handshake group 0 task_hash 6a53801 task_name tmr_slave1",
      "rcinit: task begins group 0 task_hash 7b03c2 task_name timer",
      "rcinit: function exit group 0 func_hash 6b9d func_name dsm, took ",
      "rcinit: initialization begins group 1",
      "rcinit: function exit group 1 func_hash 98603c4 func_name err_init, took ",
      "rcinit: task begins group 1 task_hash 6af77 task_name diag",
      "rcinit: handshake group 1 task_hash 6af77 task_name diag",
      "rcinit: initialization begins group 2",
      "rcinit: function exit group 2 func_hash fbb4714 func_name ulog_backend, took ",
      "rcinit: initialization begins group 3",
      "rcinit: initialization begins group 4",
      "rcinit: initialization begins group 5",
      "rcinit: initialization begins group 6",
      "rcinit: initialization begins group 7",
      "board: --for time reached",
      "rcinit: termination begins",
      "rcinit: terminate end group 7",
      "rcinit: terminate end group 6",
      "rcinit: terminate end group 5",
      "rcinit: terminate end group 4",
      "rcinit: terminate end group 3",
      "rcinit: terminate end group 2",
      "rcinit: terminate end group 1",
      "rcinit: terminate end group 0",
      "rcinit: termination ends",
  };
  size_t at = 0;
  for (const std::string &step : order) {
    size_t found = find_from(lines, at, step);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << step << "\n" << r.console;
    at = found + 1;
  }
  // The board time at the end of the walk is the --for time: shutdown is
  // quick and the run did not stop before it.
  EXPECT_NE(r.console.find("[    5.000000] board: --for time reached"), std::string::npos);
}

TEST(Boot, RunsTenMinutesOfVirtualBoardTimeAndExitsCleanly) {
  std::string state = harness::fresh_state_dir("long");
  harness::image_result r = harness::run_image({"--clock", "virtual", "--for", "10m", "--state", state});
  EXPECT_EQ(r.exit_status, 0) << r.console;
}

}  // namespace
