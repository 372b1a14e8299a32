// A day of idle board time on a fresh state: the processor spends it in the
// deepest low-power mode, with the watchdog switched off only while it
// sleeps, and the image counts its own wake-ups. Its device map gives no
// service a UART: an open UART keeps its clock, and with it the processor
// out of the deepest mode, until the low-power UART service exists.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "image.h"

namespace {

void put_map_without_uarts(const std::string &state) {
  std::string text =
      "#Format Version:145.4.2\n"
      "#------HEADER: May be removed------\n"
      "1,RDM_UART1_DEV, ,RDM_DUN_SRVC,\n"
      "2,RDM_UART2_DEV, ,RDM_DUN_SRVC,\n";
  text.resize(2048, '\0');
  std::string host = state + "-rdm_config.csv";
  std::ofstream(host, std::ios::binary) << text;
  harness::image_result r = harness::run_hxfs({"--state", state, "put", host, "/rdm_config.csv"});
  unlink(host.c_str());
  ASSERT_EQ(r.exit_status, 0) << r.console;
}

TEST(Sleep, ADayOfIdleBoardTimeIsSpentInTheDeepestMode) {
  std::string state = harness::fresh_state_dir("sleep_day");
  put_map_without_uarts(state);
  harness::image_result r = harness::run_image({"--clock", "virtual", "--for", "24h", "--console", "--state", state});
  ASSERT_EQ(r.exit_status, 0) << r.console;
  EXPECT_NE(r.console.find("[86400.000000] board: --for time reached"), std::string::npos) << r.console;
  EXPECT_EQ(r.console.find("watchdog"), std::string::npos) << r.console;
  size_t at = r.console.find("sleep: ");
  ASSERT_NE(at, std::string::npos) << r.console;
  unsigned reports = 0, mode0 = 0, mode1 = 0, mode2 = 0;
  ASSERT_EQ(std::sscanf(r.console.c_str() + at,
                        "sleep: %u wake-ups from low-power modes (mode 0: %u, mode 1: %u, mode 2: %u)", &reports,
                        &mode0, &mode1, &mode2),
            4)
      << r.console.substr(at, 120);
  // The first idle second after start-up already sleeps in mode 0; nothing
  // in an idle image is short enough for the shallower modes.
  EXPECT_GE(mode0, 1u);
  EXPECT_EQ(mode1 + mode2, 0u);
  // Each sleep is a power collapse of the board's processor; no kick of the
  // watchdog breaks the day into 100 ms pieces any more.
  size_t collapses = 0;
  for (size_t p = r.console.find("board: power collapse"); p != std::string::npos;
       p = r.console.find("board: power collapse", p + 1))
    collapses++;
  EXPECT_EQ(collapses, mode0);
  EXPECT_LT(mode0, 1000u);
  EXPECT_GE(reports + 1, mode0);  // the last wake-up's report may follow the count
}

}  // namespace
