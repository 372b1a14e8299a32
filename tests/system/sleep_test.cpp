// A day of idle board time on a fresh state: the processor spends it in the
// deepest low-power mode, with the watchdog switched off only while it
// sleeps, and the image counts its own wake-ups. Its device map gives no
// service a UART: an open UART keeps its clock, and with it the processor
// out of the deepest mode, as the image has no low-power UART service to
// tell it the UART may sleep. The USB core, with no cable, waits its
// low-power entry delay (a second from the stack's start) with its clocks
// and oscillator vote on, as a core awaiting its host does: the sleeps of
// that second are the power collapse alone.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "image.h"

namespace {

// The board time of each console line holding text.
std::vector<double> stamps_of(const std::string &console, const std::string &text) {
  std::vector<double> out;
  std::istringstream in(console);
  for (std::string line; std::getline(in, line);) {
    double t = 0;
    if (line.find(text) != std::string::npos && std::sscanf(line.c_str(), "[%lf]", &t) == 1) out.push_back(t);
  }
  return out;
}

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
  // Nothing in an idle image is short enough for mode 1. The power collapse
  // alone (mode 2) serves only while the USB core waits for a host: once
  // its low-power entry lets the oscillator go, the idle processor sleeps
  // in mode 0, and a USB core that kept a vote would leave none.
  EXPECT_EQ(mode1, 0u);
  EXPECT_GE(mode0, 1u);
  std::vector<double> ends = stamps_of(r.console, "rcinit: initialization ends");
  ASSERT_EQ(ends.size(), 1u) << r.console;
  const double usb_wait_over = ends[0] + 2.0;  // the entry delay is 1 s
  // Each sleep is a power collapse of the board's processor, stamped as it
  // wakes; no kick of the watchdog breaks the day into 100 ms pieces.
  std::vector<double> collapses = stamps_of(r.console, "board: power collapse");
  size_t early = 0;
  for (double t : collapses) early += t < usb_wait_over;
  EXPECT_EQ(collapses.size(), mode0 + mode2);
  EXPECT_LE(mode2, early) << "a sleep in mode 2 after the USB core's low-power entry";
  EXPECT_LT(mode0, 1000u);
  EXPECT_GE(reports + 1, mode0 + mode2);  // the last wake-up's report may follow the count
}

}  // namespace
