// The application manager in the image: an application in /mod named by
// /mod/appcfg.ini is authenticated, loaded and started at boot, and the
// sample uart_echo_app echoes a line typed on the first UART's pty through
// the nimb UART API.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <string.h>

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

std::string uart1_pty(const std::string &state) {
  std::ifstream in(state + "/ports");
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string name, pty;
    words >> name >> pty;
    if (name == "UART1") return pty;
  }
  return "";
}

// The samples write on UART1, which the AT bridge takes as its port in the
// default device map, sooner or later in the boot: a map that gives no
// service a UART leaves UART1 to the application alone.
void leave_uart1_to_the_application(const std::string &state) {
  std::string text =
      "#Format Version:145.4.2\n"
      "#------HEADER: May be removed------\n"
      "1,RDM_UART1_DEV, ,RDM_DUN_SRVC,\n"
      "2,RDM_UART2_DEV, ,RDM_DUN_SRVC,\n";
  text.resize(2048, '\0');
  ASSERT_EQ(put(state, bytes(text.begin(), text.end()), "/rdm_config.csv"), 0);
}

TEST(AppManager, SampleEchoesALineTypedOnTheUartThroughTheUartApi) {
  std::string state = harness::fresh_state_dir("app-manager");
  leave_uart1_to_the_application(state);
  ASSERT_EQ(put(state, read_file(std::string(HX_APPS_DIR) + "/uart_echo_app.mbn"), "/mod/uart_echo_app.mbn"), 0);
  const std::string ini = "[m2m]\nrun=1\ndelay=0\n[exe]\nname=uart_echo_app.mbn\ndelay=0\nrun=1\n";
  ASSERT_EQ(put(state, bytes(ini.begin(), ini.end()), "/mod/appcfg.ini"), 0);
  std::string echoed;
  harness::image_result r = harness::run_image_acting(
      {"--clock", "real", "--console", "--state", state}, {"txm: module skerry_module started"},
      {[&](int pid, const std::string &) {
        int fd = open(uart1_pty(state).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        EXPECT_GE(fd, 0);
        if (fd >= 0) {
          termios t;
          tcgetattr(fd, &t);
          cfmakeraw(&t);
          tcsetattr(fd, TCSANOW, &t);
          // The module opens the UART right after its start: a line typed
          // now waits on the wire for its first read.
          EXPECT_EQ(write(fd, "hello\r", 6), 6);
          auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
          while (echoed.find("hello\r\n") == std::string::npos && std::chrono::steady_clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 500) <= 0) continue;
            char buf[64];
            ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0) echoed.append(buf, static_cast<size_t>(n));
          }
          close(fd);
        }
        kill(pid, SIGTERM);
      }});
  EXPECT_EQ(r.exit_status, 0) << r.console;
  EXPECT_NE(echoed.find("hello\r\n"), std::string::npos) << echoed << "\n" << r.console;
  fs::remove_all(state);
}

// The information API answers from the modem's scenario: the sample
// info_app asks for the identities and writes them on the first UART.
TEST(AppManager, InformationApiAnswersTheScenariosIdentities) {
  std::string state = harness::fresh_state_dir("app-manager-info");
  leave_uart1_to_the_application(state);
  fs::create_directories(state + "/modem");
  std::ofstream(state + "/modem/scenario") << "imsi 234150000000001\nimei 356938035643809\niccid 8944100030000000002\n"
                                              "manufacturer Test Maker\n";
  ASSERT_EQ(put(state, read_file(std::string(HX_APPS_DIR) + "/info_app.mbn"), "/mod/info_app.mbn"), 0);
  const std::string ini = "[m2m]\nrun=1\ndelay=0\n[exe]\nname=info_app.mbn\ndelay=0\nrun=1\n";
  ASSERT_EQ(put(state, bytes(ini.begin(), ini.end()), "/mod/appcfg.ini"), 0);
  std::string out;
  harness::image_result r = harness::run_image_acting(
      {"--clock", "real", "--console", "--state", state}, {"txm: module skerry_module started"},
      {[&](int pid, const std::string &) {
        int fd = open(uart1_pty(state).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        EXPECT_GE(fd, 0);
        if (fd >= 0) {
          termios t;
          tcgetattr(fd, &t);
          cfmakeraw(&t);
          tcsetattr(fd, TCSANOW, &t);
          auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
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
  leave_uart1_to_the_application(state);
  fs::create_directories(state + "/modem");
  std::ofstream(state + "/modem/scenario") << "gnss.latitude 51.25\ngnss.longitude -0.5\n";
  ASSERT_EQ(put(state, read_file(std::string(HX_APPS_DIR) + "/gnss_app.mbn"), "/mod/gnss_app.mbn"), 0);
  const std::string ini = "[m2m]\nrun=1\ndelay=0\n[exe]\nname=gnss_app.mbn\ndelay=0\nrun=1\n";
  ASSERT_EQ(put(state, bytes(ini.begin(), ini.end()), "/mod/appcfg.ini"), 0);
  std::string out;
  harness::image_result r = harness::run_image_acting(
      {"--clock", "real", "--console", "--state", state}, {"txm: module skerry_module started"},
      {[&](int pid, const std::string &) {
        int fd = open(uart1_pty(state).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        EXPECT_GE(fd, 0);
        if (fd >= 0) {
          termios t;
          tcgetattr(fd, &t);
          cfmakeraw(&t);
          tcsetattr(fd, TCSANOW, &t);
          auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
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
