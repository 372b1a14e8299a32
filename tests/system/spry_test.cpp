// The Spry client in the image: a location client (gnss_nmea_app) starts
// it; the engine's ask for data (the modem peer's location service, with
// its server list) makes it bring the data call up and download the file
// from python3's HTTP server on the host's loopback through the modem's
// gateway, and the service takes exactly the file's bytes.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "modem_client.h"
#include "system_boot.h"

namespace {

namespace fs = std::filesystem;
using namespace sysboot;

int free_loopback_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  int port = -1;
  if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr *>(&a), &n) == 0)
    port = ntohs(a.sin_port);
  close(s);
  return port;
}

bool listening(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

uint64_t fnv1a(const std::string &b) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : b) h = (h ^ c) * 1099511628211ull;
  return h;
}

TEST(Spry, TheEnginesAskDownloadsTheFileOverTheDataCallAndTheEngineTakesItsBytes) {
  std::string state = harness::fresh_state_dir("spry");
  const std::string www = state + "/www";
  fs::create_directories(www);
  // The name the client asks for: the 72-hour file of "spry3.bin".
  std::string file(50000, 0);
  for (size_t i = 0; i < file.size(); i++) file[i] = (char)((i * 37 + 11) % 256);
  std::ofstream(www + "/spry3_72h.bin", std::ios::binary) << file;
  const int port = free_loopback_port();
  ASSERT_GT(port, 0);
  pid_t server = fork();
  if (server == 0) {
    execlp("python3", "python3", "-m", "http.server", std::to_string(port).c_str(), "--bind", "127.0.0.1",
           "--directory", www.c_str(), (char *)nullptr);
    _exit(127);
  }
  for (int i = 0; i < 100 && !listening(port); i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(listening(port));

  ASSERT_NO_FATAL_FAILURE(leave_uart1_to_the_application(state));
  // No calendar clock on a fresh board: the daily checks are left out.
  const std::string conf = "SPRY_TEST_ENABLED=1\nSPRY_THROTTLE_ENABLED=0\n";
  ASSERT_EQ(put(state, bytes(conf.begin(), conf.end()), "/location/location.conf"), 0);
  ASSERT_EQ(install_app(state, "gnss_nmea_app"), 0);
  const std::string sock = state + "/modem/control.sock";
  const std::string want = "spry 1 bytes " + std::to_string(file.size()) + " hash ";
  char hash[17];
  snprintf(hash, sizeof hash, "%016llx", (unsigned long long)fnv1a(file));
  std::string loc, asked;
  harness::image_result r = harness::run_image_acting(
      {"--clock", "real", "--console", "--state", state}, {"txm: module gnss_nmea_app.mbn started"},
      {[&](int pid, const std::string &) {
        // The ask is refused until the Spry adapter's events are registered.
        asked = modem_client::ask_until(
            sock, "loc spry-request http://10.0.2.2:" + std::to_string(port) + "/spry3.bin", "OK", 60);
        for (int i = 0; i < 900; i++) {
          loc = modem_client::ask(sock, "loc");
          if (loc.find(want) != std::string::npos) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        kill(pid, SIGTERM);
      }});
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  EXPECT_EQ(asked, "OK") << r.console;
  EXPECT_NE(loc.find(want + hash), std::string::npos) << loc << "\n" << r.console;
  EXPECT_EQ(r.exit_status, 0) << r.console;
  fs::remove_all(state);
}

}  // namespace
