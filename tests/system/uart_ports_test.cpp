// The ports a user finds on the running image: the board names each UART's
// pty in <state>/ports and on its console, each opens as a terminal, the USB
// device's USB/IP port follows them, and the list goes with the image.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "image.h"

namespace {

std::vector<std::pair<std::string, std::string>> read_ports(const std::string &path) {
  std::vector<std::pair<std::string, std::string>> ports;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string name, pty, extra;
    words >> name >> pty;
    EXPECT_FALSE(words >> extra) << line;
    ports.emplace_back(name, pty);
  }
  return ports;
}

TEST(UartPorts, TheImageNamesAPtyForEachUartAndTheyOpenAsTerminals) {
  std::string state = harness::fresh_state_dir("uart-ports");
  std::vector<std::pair<std::string, std::string>> seen;
  harness::image_result r = harness::run_image_acting(
      {"--clock", "real", "--console", "--state", state}, {"rcinit: initialization ends"},
      {[&](int pid, const std::string &) {
        seen = read_ports(state + "/ports");
        for (const auto &p : seen) {
          if (p.first == "USB") continue;
          int fd = open(p.second.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
          EXPECT_GE(fd, 0) << p.second;
          if (fd < 0) continue;
          EXPECT_TRUE(isatty(fd)) << p.second;
          termios t;
          EXPECT_EQ(tcgetattr(fd, &t), 0);
          // A user types at a port nothing in the image listens on yet.
          EXPECT_EQ(write(fd, "AT\r", 3), 3);
          close(fd);
        }
        kill(pid, SIGTERM);
      }});
  ASSERT_EQ(r.exit_status, 0) << r.console;
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].first, "UART1");
  EXPECT_EQ(seen[1].first, "UART2");
  EXPECT_NE(seen[0].second, seen[1].second);
  EXPECT_EQ(seen[2].first, "USB");
  EXPECT_EQ(seen[2].second.rfind("127.0.0.1:", 0), 0u) << seen[2].second;
  EXPECT_NE(r.console.find("board: port USB " + seen[2].second), std::string::npos) << r.console;
  seen.pop_back();
  for (const auto &p : seen) {
    EXPECT_EQ(p.second.rfind("/dev/pts/", 0), 0u) << p.second;
    EXPECT_NE(r.console.find("board: port " + p.first + " " + p.second), std::string::npos) << r.console;
  }
  // The ptys went with the image, and so did the list that named them.
  struct stat st;
  EXPECT_NE(stat((state + "/ports").c_str(), &st), 0);
}

}  // namespace
