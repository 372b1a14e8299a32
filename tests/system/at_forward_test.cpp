// The AT forwarding kernel calls of a loaded application: the sample
// atfwd_app registers "+HXFWD" and answers what a terminal types on the
// AT port.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "image.h"

namespace {

namespace fs = std::filesystem;
using bytes = std::vector<uint8_t>;

bytes read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

int put(const std::string &state, const bytes &data, const std::string &path) {
  std::string host = state + ".put";
  std::ofstream(host, std::ios::binary).write(reinterpret_cast<const char *>(data.data()), (std::streamsize)data.size());
  int status = harness::run_hxfs({"--state", state, "put", host, path}).exit_status;
  fs::remove(host);
  return status;
}

// UART1's pty as the board's console line names it ("board: port UART1
// /dev/pts/N"), before the ports file is written.
std::string uart1_pty(const std::string &console) {
  const std::string key = "board: port UART1 ";
  const size_t at = console.find(key);
  if (at == std::string::npos) return "";
  const size_t end = console.find_first_of("\r\n", at);
  return console.substr(at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size());
}

// A terminal's command reaches the application that registered it through
// the AT forwarding kernel calls, with its name and parameters in the
// application's own buffers, and the application's answer comes back; the
// application cannot answer for, send URCs under or deregister a name it
// does not own, nor hand over a text outside its memory.
TEST(AtForward, ACommandAModuleRegisteredIsAnsweredByItAndItsCallsStayItsOwn) {
  std::string state = harness::fresh_state_dir("at-forward-app");
  ASSERT_EQ(put(state, read_file(std::string(HX_APPS_DIR) + "/atfwd_app.mbn"), "/mod/atfwd_app.mbn"), 0);
  const std::string ini = "[m2m]\nrun=1\ndelay=0\n[exe]\nname=atfwd_app.mbn\ndelay=0\nrun=1\n";
  ASSERT_EQ(put(state, bytes(ini.begin(), ini.end()), "/mod/appcfg.ini"), 0);
  std::string out, second;
  harness::image_result r = harness::run_image_acting(
      {"--clock", "real", "--console", "--state", state}, {"txm: module skerry_module started"},
      {[&](int pid, const std::string &console) {
        int fd = open(uart1_pty(console).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        EXPECT_GE(fd, 0);
        if (fd >= 0) {
          termios t;
          tcgetattr(fd, &t);
          cfmakeraw(&t);
          tcsetattr(fd, TCSANOW, &t);
          auto ask = [&](const std::string &line, int seconds) {
            std::string got;
            EXPECT_EQ(write(fd, line.data(), line.size()), (ssize_t)line.size());
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
            while (got.find("OK\r\n") == std::string::npos && got.find("ERROR\r\n") == std::string::npos &&
                   std::chrono::steady_clock::now() < end) {
              pollfd p{fd, POLLIN, 0};
              if (poll(&p, 1, 500) <= 0) continue;
              char buf[256];
              ssize_t n = read(fd, buf, sizeof buf);
              if (n > 0) got.append(buf, static_cast<size_t>(n));
            }
            return got;
          };
          // Until the registration has reached the modem the command is
          // the modem's unknown one (ERROR), and until the serial bridge
          // has the port what is typed goes nowhere or comes in part.
          auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
          while (out.find("+HXFWD: 7") == std::string::npos && std::chrono::steady_clock::now() < end) {
            out = ask("AT+HXFWD=7\r", 5);
            if (out.find("+HXFWD: 7") == std::string::npos) usleep(100000);
          }
          // A second command gets its own parameters in the same buffers.
          second = ask("AT+HXFWD=42\r", 30);
          close(fd);
        }
        kill(pid, SIGTERM);
      }});
  EXPECT_EQ(r.exit_status, 0) << r.console;
  EXPECT_NE(out.find("\r\n+HXFWD: 7 mine=1 others=-7,-7,-7 outside=-4\r\n\r\nOK\r\n"), std::string::npos)
      << out << "\n" << r.console;
  EXPECT_NE(second.find("+HXFWD: 42 mine=1 "), std::string::npos) << second;
  fs::remove_all(state);
}

}  // namespace
