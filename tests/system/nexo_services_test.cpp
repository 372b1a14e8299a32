// The NEXO services between this processor and the modem, on a booted
// image with the modem peer: the three service threads' services found by
// name; the RTC alarm service's thread registers it,
// answers the modem's set and tells it when the alarm's second has come,
// once; the VBUS detection reports each change to the modem.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <string>

#include "image.h"
#include "modem_client.h"

namespace {

bool console_shows(const std::string &state, const std::string &text) {
  for (auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2); std::chrono::steady_clock::now() < end;) {
    std::ifstream in(state + "/console.log");
    std::stringstream all;
    all << in.rdbuf();
    if (all.str().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(SystemNexoServices, TheModemHearsOfItsRtcAlarmOnce) {
  const std::string state = harness::fresh_state_dir("nexo-rtc");
  // A running RTC, as a module that has kept time gives.
  std::ofstream(state + "/pmic_rtc") << "seconds 100000000\nrunning 1\nalarm 4294967295\nalarm_armed 0\n";
  harness::image_process image;
  ASSERT_TRUE(image.start({"--clock", "real", "--for", "300s", "--state", state}));
  const std::string sock = state + "/modem/control.sock";
  ASSERT_EQ(modem_client::ask_until(sock, "router find 234", "OK 1 ", 180).rfind("OK 1 234:257@2:", 0), 0u);
  // The RTC's calendar is the time services' to set up during start-up
  // (its display mode, the settling reads): the modem's set comes after
  // it, and one that still finds the calendar unset (-1) is sent again.
  ASSERT_TRUE(console_shows(state, "rcinit: initialization ends"));
  std::string answer;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2); std::chrono::steady_clock::now() < end;) {
    const std::string sent = modem_client::ask(sock, "rtc set 3");
    ASSERT_EQ(sent.rfind("OK txn ", 0), 0u) << sent;
    const std::string txn = sent.substr(7);
    answer = modem_client::ask_until(sock, "rtc last", "OK " + txn + " result", 120).substr(4 + txn.size());
    if (answer != "result 0 status -1") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(answer, "result 0 status 1");
  EXPECT_EQ(modem_client::ask(sock, "rtc inds"), "OK inds 0 status 0") << "not before its time";
  EXPECT_EQ(modem_client::ask_until(sock, "rtc inds", "OK inds 1", 120), "OK inds 1 status 3");
  // The thread went back to its idle wait: no second indication.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(modem_client::ask(sock, "rtc inds"), "OK inds 1 status 3");
  kill(image.pid(), SIGTERM);
  EXPECT_EQ(image.wait().exit_status, 0);
  std::filesystem::remove_all(state);
}

// The three service threads each register their service under its name:
// the modem finds the remote file system, the RTC alarm and the AT parser.
TEST(SystemNexoServices, TheModemFindsTheThreeServicesOfThisProcessor) {
  const std::string state = harness::fresh_state_dir("nexo-svcs");
  harness::image_process image;
  ASSERT_TRUE(image.start({"--clock", "real", "--for", "300s", "--state", state}));
  const std::string sock = state + "/modem/control.sock";
  EXPECT_EQ(modem_client::ask_until(sock, "router find 229", "OK 1 ", 180).rfind("OK 1 229:", 0), 0u);
  EXPECT_EQ(modem_client::ask_until(sock, "router find 234", "OK 1 ", 180).rfind("OK 1 234:257@2:", 0), 0u);
  EXPECT_EQ(modem_client::ask_until(sock, "router find 236", "OK 1 ", 180).rfind("OK 1 236:1@2:", 0), 0u);
  kill(image.pid(), SIGTERM);
  EXPECT_EQ(image.wait().exit_status, 0);
  std::filesystem::remove_all(state);
}

// The VBUS detection runs from start-up and reports to the modem's PMIC
// application service: once when the service is found, then on each change
// of the board's VBUS input, with the level.
TEST(SystemNexoServices, TheModemHearsOfEachVbusChange) {
  const std::string state = harness::fresh_state_dir("nexo-vbus");
  harness::image_process image;
  ASSERT_TRUE(image.start({"--clock", "real", "--for", "300s", "--state", state}));
  const std::string modem = state + "/modem/control.sock", board = state + "/board.sock";
  ASSERT_TRUE(console_shows(state, "rcinit: initialization ends"));
  EXPECT_EQ(modem_client::ask_until(modem, "pmapp", "OK reports 1 ", 120), "OK reports 1 vbus 0");
  ASSERT_EQ(modem_client::ask(board, "vbus 1").rfind("OK", 0), 0u);
  EXPECT_EQ(modem_client::ask_until(modem, "pmapp", "OK reports 2 ", 120), "OK reports 2 vbus 1");
  ASSERT_EQ(modem_client::ask(board, "vbus 0").rfind("OK", 0), 0u);
  EXPECT_EQ(modem_client::ask_until(modem, "pmapp", "OK reports 3 ", 120), "OK reports 3 vbus 0");
  // A modem that comes back hears the level again, and the other clients
  // of the modem are not held up by the detection's letting go of the old
  // one (the thermal client registers anew).
  ASSERT_EQ(modem_client::ask(board, "vbus 1").rfind("OK", 0), 0u);
  EXPECT_EQ(modem_client::ask_until(modem, "pmapp", "OK reports 4 ", 120), "OK reports 4 vbus 1");
  const int peer = std::stoi(modem_client::ask_until(modem, "pid", "OK ").substr(3));
  kill(peer, SIGKILL);
  ASSERT_TRUE(modem_client::wait_gone(peer));
  EXPECT_EQ(modem_client::ask_until(modem, "pmapp", "OK reports 1 ", 120), "OK reports 1 vbus 1");
  EXPECT_EQ(modem_client::ask_until(modem, "thermal", "OK lists 1 ", 120).rfind("OK lists 1 ", 0), 0u);
  kill(image.pid(), SIGTERM);
  EXPECT_EQ(image.wait().exit_status, 0);
  std::filesystem::remove_all(state);
}

}  // namespace
