// The application manager in the image: an application in /mod named by
// /mod/appcfg.ini is authenticated, loaded and started at boot, and the
// sample uart_echo_app echoes a line typed on the first UART's pty through
// the nimb UART API.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "system_boot.h"

namespace {

namespace fs = std::filesystem;
using namespace sysboot;

TEST(AppManager, SampleEchoesALineTypedOnTheUartThroughTheUartApi) {
  std::string state = harness::fresh_state_dir("app-manager");
  ASSERT_NO_FATAL_FAILURE(leave_uart1_to_the_application(state));
  ASSERT_EQ(install_app(state, "uart_echo_app"), 0);
  std::string echoed;
  harness::image_result r = run_with_uart1(state, "txm: module uart_echo_app.mbn started", pty_from::ports, [&](int fd) {
    // The module opens the UART right after its start: a line typed now
    // waits on the wire for its first read.
    EXPECT_EQ(write(fd, "hello\r", 6), 6);
    echoed = read_until(fd, "hello\r\n", 60);
  });
  EXPECT_EQ(r.exit_status, 0) << r.console;
  EXPECT_NE(echoed.find("hello\r\n"), std::string::npos) << echoed << "\n" << r.console;
  // The manager loads every application under one module name; the console
  // names each by its image, from its check's load to its start.
  EXPECT_NE(r.console.find("txm: module uart_echo_app.mbn loaded at 0x"), std::string::npos) << r.console;
  EXPECT_EQ(r.console.find("skerry_module"), std::string::npos) << r.console;
  fs::remove_all(state);
}

// The information API answers from the modem's scenario: the sample
// info_app asks for the identities and writes them on the first UART.
TEST(AppManager, InformationApiAnswersTheScenariosIdentities) {
  std::string state = harness::fresh_state_dir("app-manager-info");
  ASSERT_NO_FATAL_FAILURE(leave_uart1_to_the_application(state));
  fs::create_directories(state + "/modem");
  std::ofstream(state + "/modem/scenario") << "imsi 234150000000001\nimei 356938035643809\niccid 8944100030000000002\n"
                                              "manufacturer Test Maker\n";
  ASSERT_EQ(install_app(state, "info_app"), 0);
  std::string out;
  harness::image_result r = run_with_uart1(state, "txm: module info_app.mbn started", pty_from::ports,
                                           [&](int fd) { out = read_until(fd, "end\r\n", 60); });
  EXPECT_EQ(r.exit_status, 0) << r.console;
  EXPECT_NE(out.find("imsi 23415"), std::string::npos) << out << "\n" << r.console;
  EXPECT_NE(out.find("imsi 234150000000001\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("imei 356938035643809\r\n"), std::string::npos) << out;
  // Nineteen digits: the file's last byte is 0xF2, whose 0xF nibble ends
  // the text after the digit 2.
  EXPECT_NE(out.find("iccid 8944100030000000002\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("manufacturer Test Maker\r\n"), std::string::npos) << out;
  fs::remove_all(state);
}

// The GNSS API's fix from the modem's location service: the sample gnss_app
// starts a session and writes the report's latitude and longitude.
TEST(AppManager, APositionFixComesFromTheModemsLocationService) {
  std::string state = harness::fresh_state_dir("app-manager-gnss");
  ASSERT_NO_FATAL_FAILURE(leave_uart1_to_the_application(state));
  fs::create_directories(state + "/modem");
  std::ofstream(state + "/modem/scenario") << "gnss.latitude 51.25\ngnss.longitude -0.5\n";
  ASSERT_EQ(install_app(state, "gnss_app"), 0);
  std::string out;
  harness::image_result r = run_with_uart1(state, "txm: module gnss_app.mbn started", pty_from::ports,
                                           [&](int fd) { out = read_until(fd, "end\r\n", 60); });
  EXPECT_EQ(r.exit_status, 0) << r.console;
  auto hex_of = [](double d) {
    uint64_t bits;
    memcpy(&bits, &d, sizeof bits);
    char s[17];
    snprintf(s, sizeof s, "%016llX", static_cast<unsigned long long>(bits));
    return std::string(s);
  };
  EXPECT_NE(out.find("fix " + hex_of(51.25) + " " + hex_of(-0.5) + "\r\n"), std::string::npos) << out << "\n"
                                                                                               << r.console;
  fs::remove_all(state);
}

}  // namespace
