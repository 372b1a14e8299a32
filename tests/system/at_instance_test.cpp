// The AT paths of applications in the image: the sample ati_app sends "ATI"
// on its AT instance, the AT parser has the modem's AT processor run it
// over the modem's AT service, and the answer (the scenario's identity)
// comes back to the application, which writes it on the first UART; the
// sample atp_app registers "+HXAPP", and a terminal on the AT port gets its
// answer from the application.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "system_boot.h"

namespace {

namespace fs = std::filesystem;
using namespace sysboot;

TEST(AtInstance, AnApplicationsAtiIsAnsweredByTheModemsAtProcessor) {
  std::string state = harness::fresh_state_dir("at-instance");
  ASSERT_NO_FATAL_FAILURE(leave_uart1_to_the_application(state));
  fs::create_directories(state + "/modem");
  std::ofstream(state + "/modem/scenario") << "manufacturer Test Maker\nmodel HX300-T\nrevision R42\n";
  ASSERT_EQ(install_app(state, "ati_app"), 0);
  std::string out;
  harness::image_result r = run_with_uart1(state, "board: port UART2", pty_from::console,
                                           [&](int fd) { out = read_until(fd, "end\r\n", 90); });
  EXPECT_EQ(r.exit_status, 0) << r.console;
  EXPECT_NE(out.find("ati\r\n\r\nTest Maker HX300-T\r\nRevision: R42\r\n\r\nOK\r\nend\r\n"), std::string::npos)
      << out << "\n" << r.console;
  fs::remove_all(state);
}

TEST(AtInstance, ACommandAnApplicationRegisteredIsAnsweredByItOnTheAtPort) {
  std::string state = harness::fresh_state_dir("at-parser-app");
  ASSERT_EQ(install_app(state, "atp_app"), 0);
  std::string out;
  harness::image_result r = run_with_uart1(state, "txm: module atp_app.mbn started", pty_from::console,
                                           [&](int fd) { out = ask_until(fd, "AT+HXAPP=7\r", "+HXAPP: 7"); });
  EXPECT_EQ(r.exit_status, 0) << r.console;
  EXPECT_NE(out.find("\r\n+HXAPP: 7\r\n\r\nOK\r\n"), std::string::npos) << out << "\n" << r.console;
  fs::remove_all(state);
}

}  // namespace
