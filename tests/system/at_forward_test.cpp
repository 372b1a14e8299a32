// The AT forwarding kernel calls of a loaded application: the sample
// atfwd_app registers "+HXFWD" and answers what a terminal types on the
// AT port.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "system_boot.h"

namespace {

using namespace sysboot;

// A terminal's command reaches the application that registered it through
// the AT forwarding kernel calls, with its name and parameters in the
// application's own buffers, and the application's answer comes back; the
// application cannot answer for, send URCs under or deregister a name it
// does not own, nor hand over a text outside its memory.
TEST(AtForward, ACommandAModuleRegisteredIsAnsweredByItAndItsCallsStayItsOwn) {
  std::string state = harness::fresh_state_dir("at-forward-app");
  ASSERT_EQ(install_app(state, "atfwd_app"), 0);
  std::string out, second;
  harness::image_result r =
      run_with_uart1(state, "txm: module atfwd_app.mbn started", pty_from::console, [&](int fd) {
        out = ask_until(fd, "AT+HXFWD=7\r", "+HXFWD: 7");
        // A second command gets its own parameters in the same buffers.
        second = ask(fd, "AT+HXFWD=42\r", 30);
      });
  EXPECT_EQ(r.exit_status, 0) << r.console;
  EXPECT_NE(out.find("\r\n+HXFWD: 7 mine=1 others=-7,-7,-7 outside=-4\r\n\r\nOK\r\n"), std::string::npos)
      << out << "\n" << r.console;
  EXPECT_NE(second.find("+HXFWD: 42 mine=1 "), std::string::npos) << second;
  std::filesystem::remove_all(state);
}

// A module that registers a command and never answers it holds up no one:
// the AT port answers its other lines meanwhile, a second forwarded command
// is refused at once, and the waiting one ends at the forwarding's time-out
// with an ERROR that says why. atp_app answers its first "+HXAPP" only.
TEST(AtForward, AnUnansweredCommandTimesOutWithWordsAndHoldsUpNoOtherLine) {
  std::string state = harness::fresh_state_dir("at-forward-pending");
  ASSERT_EQ(install_app(state, "atp_app"), 0);
  ASSERT_EQ(put(state, bytes{'1', '5'}, "/datatx/atfwd_timeout_value"), 0);
  std::string first, plain, again, ended;
  harness::image_result r =
      run_with_uart1(state, "txm: module atp_app.mbn started", pty_from::console, [&](int fd) {
        first = ask_until(fd, "AT+HXAPP=1\r", "+HXAPP: 1");
        // Typed and left waiting: its echo, and no answer yet.
        if (write(fd, "AT+HXAPP=2\r", 11) != 11) return;
        read_until(fd, "AT+HXAPP=2\r", 10);
        plain = ask(fd, "AT\r", 10);
        again = ask(fd, "AT+HXAPP=3\r", 10);
        ended = read_until(fd, "ERROR\r\n", 60);
      });
  EXPECT_EQ(r.exit_status, 0) << r.console;
  EXPECT_NE(first.find("+HXAPP: 1\r\n\r\nOK\r\n"), std::string::npos) << first;
  EXPECT_NE(plain.find("AT\r\r\nOK\r\n"), std::string::npos) << "AT while +HXAPP waits: " << plain;
  EXPECT_NE(again.find("\r\nERROR\r\n"), std::string::npos) << again;
  EXPECT_NE(ended.find("\r\nno answer to +HXAPP from its application in 15 s\r\n\r\nERROR\r\n"), std::string::npos)
      << ended << "\n" << r.console;
  std::filesystem::remove_all(state);
}

}  // namespace
