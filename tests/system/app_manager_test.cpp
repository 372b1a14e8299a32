// The application manager in the image: an application in /mod named by
// /mod/appcfg.ini is authenticated, loaded and started at boot, and the
// sample uart_echo_app echoes a line typed on the first UART's pty through
// the nimb UART API.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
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

// The SMS family reaches the modem's SMS service: the sample sms_app sends
// one message and writes the modem's answer on the first UART.
TEST(AppManager, SmsFamilySendsAMessageThroughTheModem) {
  std::string state = harness::fresh_state_dir("app-manager-sms");
  ASSERT_NO_FATAL_FAILURE(leave_uart1_to_the_application(state));
  ASSERT_EQ(install_app(state, "sms_app"), 0);
  std::string out;
  harness::image_result r = run_with_uart1(state, "txm: module sms_app.mbn started", pty_from::ports,
                                           [&](int fd) { out = read_until(fd, "end\r\n", 60); });
  EXPECT_EQ(r.exit_status, 0) << r.console;
  EXPECT_NE(out.find("sms init 1 send 1 answer 0 ref 0\r\n"), std::string::npos) << out << "\n" << r.console;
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
  // The location API's tracking session: its id, and the response callback
  // that ran in the application with the same id.
  size_t loc = out.find("loc ");
  ASSERT_NE(loc, std::string::npos) << out;
  std::string session = out.substr(loc + 4, 8), answered = out.substr(loc + 13, 8);
  EXPECT_NE(session, "00000000") << out;
  EXPECT_EQ(answered, session) << out;
  // Without a track the modem watches no geofence: no breach comes.
  EXPECT_NE(out.find("gf NONE\r\n"), std::string::npos) << out;
  // Nor has its engine a fix of its own to give as the best available
  // position: the single-shot callback says so (13) with the flag 0x200.
  size_t best = out.find("best ");
  ASSERT_NE(best, std::string::npos) << out;
  EXPECT_EQ(out.substr(best + 14, 17), "0000000D 00000200") << out << "\n" << r.console;
  fs::remove_all(state);
}

// The location API's geofence from the modem's track: gnss_app puts one of
// 50 m round its first fix, the track's first point; the track leaves it
// two seconds on, so the breaches are an entry and an exit.
TEST(AppManager, AGeofenceRoundTheFirstFixIsEnteredAndLeftAsTheTrackMovesOn) {
  std::string state = harness::fresh_state_dir("app-manager-geofence");
  ASSERT_NO_FATAL_FAILURE(leave_uart1_to_the_application(state));
  fs::create_directories(state + "/modem");
  std::ofstream(state + "/modem/scenario") << "gnss.track 0:51.5:-0.12:30:1.5:0:5:8;2:51.501:-0.12:30:1.5:0:5:8\n";
  ASSERT_EQ(install_app(state, "gnss_app"), 0);
  std::string out;
  harness::image_result r = run_with_uart1(state, "txm: module gnss_app.mbn started", pty_from::ports,
                                           [&](int fd) { out = read_until(fd, "end\r\n", 90); });
  EXPECT_EQ(r.exit_status, 0) << r.console;
  size_t loc = out.find("loc ");
  ASSERT_NE(loc, std::string::npos) << out;
  // The engine answers the tracking session's start.
  EXPECT_EQ(out.substr(loc + 22, 8), "00000000") << out;
  size_t gf = out.find("gf ");
  ASSERT_NE(gf, std::string::npos) << out << "\n" << r.console;
  EXPECT_EQ(out.substr(gf + 12, 17), "00000000 00000001") << out << "\n" << r.console;
  // The best available position is the engine's last fix, the point of
  // the tracking session's last report, with that report's time on the
  // track's clock (a second a report).
  size_t best = out.find("best ");
  ASSERT_NE(best, std::string::npos) << out << "\n" << r.console;
  EXPECT_EQ(out.substr(best + 14, 18), "00000000 0000031F ") << out << "\n" << r.console;
  const uint64_t at = strtoull(out.substr(best + 49, 16).c_str(), nullptr, 16);
  ASSERT_GE(at, 1767225600000ull) << out;
  EXPECT_EQ((at - 1767225600000ull) % 1000, 0u) << out;
  double lat = at - 1767225600000ull >= 2000 ? 51.501 : 51.5;
  uint64_t bits;
  memcpy(&bits, &lat, sizeof bits);
  char want[17];
  snprintf(want, sizeof want, "%016llX", static_cast<unsigned long long>(bits));
  EXPECT_EQ(out.substr(best + 32, 16), want) << out;
  // A session of 100 m brings its first fix once the track moved 111 m,
  // at its second point: two seconds on its own clock.
  size_t dist = out.find("dist ");
  ASSERT_NE(dist, std::string::npos) << out << "\n" << r.console;
  lat = 51.501;
  memcpy(&bits, &lat, sizeof bits);
  char far[64];
  snprintf(far, sizeof far, "00000000 %016llX %016llX", static_cast<unsigned long long>(bits),
           static_cast<unsigned long long>(1767225602000ull));
  EXPECT_EQ(out.substr(dist + 14, 42), far) << out << "\n" << r.console;
  fs::remove_all(state);
}

// apps/README.md's recipe that gives UART1 to uart_echo_app, run as
// written from a checkout of links to this one's scripts and build (so
// that its var/ is the test's): once the second scripts/run prints UART1's
// pty, a line typed there comes back.
TEST(AppManager, TheGuidesRecipeGivesUartEchoAppTheFirstUart) {
  std::ifstream guide(std::string(HX_SOURCE_DIR) + "/apps/README.md");
  std::string commands, line;
  while (std::getline(guide, line) && line != "## Giving UART1 to an application") {
  }
  while (std::getline(guide, line) && line != "```") {
  }
  while (std::getline(guide, line) && line != "```") commands += line + "\n";
  ASSERT_NE(commands.find("uart_echo_app.mbn scripts/run"), std::string::npos) << commands;
  std::string top = harness::fresh_state_dir("guide-uart1");
  fs::create_directories(top);
  fs::create_directory_symlink(std::string(HX_SOURCE_DIR) + "/scripts", top + "/scripts");
  fs::create_directory_symlink(HX_BUILD_DIR, top + "/build");
  std::ofstream(top + "/commands.sh") << commands;
  const std::string out_path = top + "/out.txt", run = "cd " + top + " && exec bash commands.sh";
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(out, 2);
    execl("/bin/bash", "bash", "-c", run.c_str(), (char *)nullptr);
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  // The second run's ports: scripts/run prints "UART1 /dev/pts/N" once the
  // image is up, the first run's too.
  std::string pty, out;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  while (pty.empty() && std::chrono::steady_clock::now() < until) {
    std::ifstream in(out_path);
    out.assign(std::istreambuf_iterator<char>(in), {});
    const size_t first = out.find("\nUART1 /dev/pts/");
    const size_t second = first == std::string::npos ? first : out.find("\nUART1 /dev/pts/", first + 1);
    if (second != std::string::npos && out.find('\n', second + 1) != std::string::npos)
      pty = out.substr(second + 7, out.find('\n', second + 1) - second - 7);
    else
      usleep(100000);
  }
  std::string echoed;
  if (!pty.empty()) {
    int fd = open(pty.c_str(), O_RDWR | O_NOCTTY);
    EXPECT_GE(fd, 0) << pty;
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
    echoed = ask_until(fd, "hello\r", "hello\r\n", 90);
    close(fd);
  }
  kill(-pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  // The image (the script's grandchild) removes its ports once its orderly
  // shutdown is over.
  const auto shut = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (fs::exists(top + "/var/ports") && std::chrono::steady_clock::now() < shut) usleep(100000);
  EXPECT_FALSE(fs::exists(top + "/var/ports")) << "the image ended";
  std::ifstream in(out_path);
  out.assign(std::istreambuf_iterator<char>(in), {});
  EXPECT_FALSE(pty.empty()) << out;
  EXPECT_NE(echoed.find("hello\r\n"), std::string::npos) << echoed << "\n" << out;
  fs::remove_all(top);
}

}  // namespace
