// At boot the image negotiates G-Link with the RPM and opens its request
// channel before the start-up table moves on, as the console shows.
#include <gtest/gtest.h>

#include "image.h"

namespace {

size_t find_from(const std::vector<std::string> &lines, size_t from, const std::string &text) {
  for (size_t i = from; i < lines.size(); i++)
    if (lines[i].rfind(text, 0) == 0) return i;
  return std::string::npos;
}

TEST(RpmLink, ComesUpDuringGroupZero) {
  std::string state = harness::fresh_state_dir("rpm_link");
  harness::image_result r = harness::run_image({"--clock", "virtual", "--for", "5s", "--console", "--state", state});
  ASSERT_EQ(r.exit_status, 0) << r.console;
  std::vector<std::string> lines = harness::console_lines(r.console);
  const std::vector<std::string> order = {
      // Each within its own step: after the step before ends, before its
      // own ends.
      "rcinit: function exit group 0 func_hash 6e304b func_name glink, took ",
      "rpm: G-Link version 1 agreed",
      "rcinit: function exit group 0 func_hash 69a161d func_name xport_rpm, took ",
      "rpm: channel \"rpm_requests\" open",
      "rcinit: function exit group 0 func_hash 796d func_name rpm, took ",
      "rcinit: initialization begins group 1",
  };
  size_t at = 0;
  for (const std::string &step : order) {
    size_t found = find_from(lines, at, step);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << step << "\n" << r.console;
    at = found + 1;
  }
}

}  // namespace
