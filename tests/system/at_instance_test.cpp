// The AT paths of applications in the image: the sample ati_app sends "ATI"
// on its AT instance, the AT parser has the modem's AT processor run it
// over the modem's AT service, and the answer (the scenario's identity)
// comes back to the application, which writes it on the first UART; the
// sample atp_app registers "+HXAPP", and a terminal on the AT port gets its
// answer from the application.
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

// The sample writes on UART1, which the AT bridge takes as its port in the
// default device map: a map that gives no service a UART leaves UART1 to
// the application alone.
void leave_uart1_to_the_application(const std::string &state) {
  std::string text =
      "#Format Version:145.4.2\n"
      "#------HEADER: May be removed------\n"
      "1,RDM_UART1_DEV, ,RDM_DUN_SRVC,\n"
      "2,RDM_UART2_DEV, ,RDM_DUN_SRVC,\n";
  text.resize(2048, '\0');
  ASSERT_EQ(put(state, bytes(text.begin(), text.end()), "/rdm_config.csv"), 0);
}

TEST(AtInstance, AnApplicationsAtiIsAnsweredByTheModemsAtProcessor) {
  std::string state = harness::fresh_state_dir("at-instance");
  leave_uart1_to_the_application(state);
  fs::create_directories(state + "/modem");
  std::ofstream(state + "/modem/scenario") << "manufacturer Test Maker\nmodel HX300-T\nrevision R42\n";
  ASSERT_EQ(put(state, read_file(std::string(HX_APPS_DIR) + "/ati_app.mbn"), "/mod/ati_app.mbn"), 0);
  const std::string ini = "[m2m]\nrun=1\ndelay=0\n[exe]\nname=ati_app.mbn\ndelay=0\nrun=1\n";
  ASSERT_EQ(put(state, bytes(ini.begin(), ini.end()), "/mod/appcfg.ini"), 0);
  std::string out;
  harness::image_result r = harness::run_image_acting(
      {"--clock", "real", "--console", "--state", state}, {"board: port UART2"},
      {[&](int pid, const std::string &console) {
        int fd = open(uart1_pty(console).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        EXPECT_GE(fd, 0);
        if (fd >= 0) {
          termios t;
          tcgetattr(fd, &t);
          cfmakeraw(&t);
          tcsetattr(fd, TCSANOW, &t);
          auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
          while (out.find("end\r\n") == std::string::npos && std::chrono::steady_clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 500) <= 0) continue;
            char buf[256];
            ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0) out.append(buf, static_cast<size_t>(n));
          }
          close(fd);
        }
        kill(pid, SIGTERM);
      }});
  EXPECT_EQ(r.exit_status, 0) << r.console;
  EXPECT_NE(out.find("ati\r\n\r\nTest Maker HX300-T\r\nRevision: R42\r\n\r\nOK\r\nend\r\n"), std::string::npos)
      << out << "\n" << r.console;
  fs::remove_all(state);
}

TEST(AtInstance, ACommandAnApplicationRegisteredIsAnsweredByItOnTheAtPort) {
  std::string state = harness::fresh_state_dir("at-parser-app");
  ASSERT_EQ(put(state, read_file(std::string(HX_APPS_DIR) + "/atp_app.mbn"), "/mod/atp_app.mbn"), 0);
  const std::string ini = "[m2m]\nrun=1\ndelay=0\n[exe]\nname=atp_app.mbn\ndelay=0\nrun=1\n";
  ASSERT_EQ(put(state, bytes(ini.begin(), ini.end()), "/mod/appcfg.ini"), 0);
  std::string out;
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
          // Until the registration has reached the modem the command is
          // the modem's unknown one (ERROR), and until the serial bridge
          // has the port what is typed goes nowhere or comes in part:
          // typed again after an answer, or after a few seconds without one.
          auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
          while (out.find("+HXAPP: 7") == std::string::npos && std::chrono::steady_clock::now() < end) {
            out.clear();
            const std::string line = "AT+HXAPP=7\r";
            EXPECT_EQ(write(fd, line.data(), line.size()), (ssize_t)line.size());
            const auto retype = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (out.find("OK\r\n") == std::string::npos && out.find("ERROR\r\n") == std::string::npos &&
                   std::chrono::steady_clock::now() < retype) {
              pollfd p{fd, POLLIN, 0};
              if (poll(&p, 1, 500) <= 0) continue;
              char buf[256];
              ssize_t n = read(fd, buf, sizeof buf);
              if (n > 0) out.append(buf, static_cast<size_t>(n));
            }
            if (out.find("+HXAPP: 7") == std::string::npos) usleep(100000);
          }
          close(fd);
        }
        kill(pid, SIGTERM);
      }});
  EXPECT_EQ(r.exit_status, 0) << r.console;
  EXPECT_NE(out.find("\r\n+HXAPP: 7\r\n\r\nOK\r\n"), std::string::npos) << out << "\n" << r.console;
  fs::remove_all(state);
}

}  // namespace
