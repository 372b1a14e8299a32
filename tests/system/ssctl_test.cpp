// Subsystem control between the modem and the system monitor on a booted
// image: the modem asks for the failure reason, reports a subsystem event
// and asks for the shutdown; the system monitor tells the modem's own
// service of the shutdown, refuses a second request meanwhile, and the run
// ends in order.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "image.h"
#include "modem_client.h"

namespace {

namespace fs = std::filesystem;

// Sends one request and waits for its answer.
std::string call(const std::string &sock, const std::string &line) {
  const std::string sent = modem_client::ask(sock, line);
  if (sent.rfind("OK txn ", 0) != 0) return sent;
  std::string last;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2); std::chrono::steady_clock::now() < end;) {
    last = modem_client::ask(sock, "ssctl last");
    if (last != "OK pending") return last;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return last;
}

TEST(SystemSsctl, TheModemAsksAndTheSystemMonitorEndsTheRunInOrder) {
  const std::string state = harness::fresh_state_dir("ssctl");
  harness::image_process image;
  ASSERT_TRUE(image.start({"--clock", "real", "--for", "600s", "--state", state}));
  const std::string sock = state + "/modem/control.sock";
  // Both services are known to the modem's router: its own (instance 34)
  // and the processor's.
  const std::string found = modem_client::ask_until(sock, "router find 43", "OK 2 ", 180);
  ASSERT_NE(found.find(" 43:2@2:"), std::string::npos) << found;
  ASSERT_NE(found.find(" 43:8706@0:"), std::string::npos) << found;
  EXPECT_EQ(call(sock, "ssctl sfr").rfind("OK result 0 error 0 sfr ", 0), 0u);
  EXPECT_EQ(call(sock, "ssctl event modem 1"), "OK result 0 error 0");
  EXPECT_EQ(call(sock, "ssctl event modem 9"), "OK result 1 error 57");
  EXPECT_EQ(call(sock, "ssctl shutdown"), "OK result 0 error 0");
  EXPECT_EQ(call(sock, "ssctl restart"), "OK result 1 error 57");
  // The system monitor's own request reaches the modem's service.
  EXPECT_EQ(modem_client::ask_until(sock, "ssctl", "OK served 1 last 33", 60), "OK served 1 last 33");
  const harness::image_result r = image.wait();
  EXPECT_EQ(r.exit_status, 0) << r.console;
  fs::remove_all(state);
}

}  // namespace
