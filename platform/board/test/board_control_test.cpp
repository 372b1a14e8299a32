// The board's control socket: its commands on the models they drive, the
// V.24 table as the UART model will see it, and the socket itself with its
// client limit.
#include <gtest/gtest.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "board.h"
#include "board_control.h"
#include "board_tlmm.h"
#include "board_up.h"

namespace {

TEST(BoardControl, CommandsSetAndReadWhatTheyName) {
  board_up up;
  struct row {
    const char *line, *answer;
  } rows[] = {
      {"gpio 30", "OK gpio 30 0"},
      {"gpio 30 1", "OK"},
      {"gpio 30", "OK gpio 30 1"},
      {"gpio 63 1", "ERROR no GPIO 63"},
      {"gpio 30 2", nullptr},
      {"gpio -1", nullptr},
      {"key", "OK key released"},
      {"key press", "OK"},
      {"key", "OK key pressed"},
      {"key release", "OK"},
      // The host's RTS starts raised, as a terminal's.
      {"uart 1", "OK uart 1 dtr 0 rts 1 break 0 cts 0 dsr 0 dcd 0 ri 0"},
      {"uart 1 dtr 1", "OK"},
      {"uart 1 rts 0", "OK"},
      {"uart 2 break 1", "OK"},
      {"uart 1", "OK uart 1 dtr 1 rts 0 break 0 cts 0 dsr 0 dcd 0 ri 0"},
      {"uart 2", "OK uart 2 dtr 0 rts 1 break 1 cts 0 dsr 0 dcd 0 ri 0"},
      {"uart 1 dcd 1", "ERROR dcd is driven by the module"},
      {"uart 3", "ERROR no UART 3"},
      {"uart 0 dtr 1", "ERROR no UART 0"},
      {"rpm 0 smpa 3 uv", "ERROR no value held"},
      {"rpm 0 smpa x uv", nullptr},
      {"", nullptr},
      {"reset", nullptr},
  };
  for (const row &r : rows) {
    std::string a = board_control_command(r.line);
    if (r.answer) EXPECT_EQ(a, r.answer) << r.line;
    else EXPECT_EQ(a.rfind("ERROR commands:", 0), 0u) << r.line << ": " << a;
  }
  EXPECT_EQ(board_tlmm_pin_level(30), 1) << "the pad follows the level applied";
  // The module's side shows in the reading, and only the module sets it.
  EXPECT_EQ(board_v24_module_set(1, BOARD_V24_DCD, 1), 0);
  EXPECT_EQ(board_v24_module_set(1, BOARD_V24_DTR, 0), -1);
  EXPECT_EQ(board_v24_host_set(1, BOARD_V24_RI, 1), -1);
  EXPECT_EQ(board_control_command("uart 1"), "OK uart 1 dtr 1 rts 0 break 0 cts 0 dsr 0 dcd 1 ri 0");
}

struct heard {
  std::vector<std::string> changes;
};
void on_line(void *ctx, uint32_t uart, board_v24_line line, int level) {
  EXPECT_TRUE(board_lock_held()) << "the listener runs under the machine lock";
  static_cast<heard *>(ctx)->changes.push_back(std::to_string(uart) + ":" + std::to_string(line) + "=" +
                                               std::to_string(level));
}

TEST(BoardControl, TheUartListenerHearsEachChangeOfAHostLineOnce) {
  board_up up;
  heard h;
  board_v24_listen(2, on_line, &h);
  EXPECT_EQ(board_control_command("uart 2 dtr 1"), "OK");
  EXPECT_EQ(board_control_command("uart 2 dtr 1"), "OK");
  EXPECT_EQ(board_control_command("uart 2 rts 1"), "OK");  // raised already: no change
  EXPECT_EQ(board_control_command("uart 2 rts 0"), "OK");
  EXPECT_EQ(board_control_command("uart 1 dtr 1"), "OK") << "another UART's listener";
  EXPECT_EQ(board_control_command("uart 2 dtr 0"), "OK");
  EXPECT_EQ(h.changes, (std::vector<std::string>{"2:0=1", "2:1=0", "2:0=0"}));
  board_v24_listen(2, nullptr, nullptr);
}

std::string ask(int fd, const std::string &line) {
  std::string out = line + "\n";
  if (write(fd, out.data(), out.size()) != (ssize_t)out.size()) return "";
  std::string answer;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') answer.push_back(c);
  return answer;
}

int connect_to(const std::string &path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  memcpy(a.sun_path, path.c_str(), path.size());
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST(BoardControl, TheSocketServesEightClientsAndTellsTheNinth) {
  char dir[] = "/tmp/board-control-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string sock = std::string(dir) + "/" + BOARD_CONTROL_SOCKET;
  board_config cfg;
  board_config_default(&cfg);
  cfg.clock = BOARD_CLOCK_VIRTUAL;
  cfg.state_dir = dir;
  board_control_use_socket(1);
  board_init(&cfg);
  std::vector<int> fds;
  for (uint32_t i = 0; i < BOARD_CONTROL_MAX_CLIENTS; i++) {
    fds.push_back(connect_to(sock));
    ASSERT_GE(fds.back(), 0) << i;
  }
  // Every client is served, a line at a time, in any order.
  EXPECT_EQ(ask(fds[7], "gpio 12 1"), "OK");
  EXPECT_EQ(ask(fds[0], "gpio 12"), "OK gpio 12 1");
  int ninth = connect_to(sock);
  ASSERT_GE(ninth, 0);
  std::string refused;
  char c;
  while (read(ninth, &c, 1) == 1 && c != '\n') refused.push_back(c);
  EXPECT_EQ(refused, "ERROR too many control clients");
  close(ninth);
  close(fds[3]);
  // A slot given back is taken again.
  int again = -1;
  for (int i = 0; i < 200 && again < 0; i++) {
    int fd = connect_to(sock);
    std::string a = ask(fd, "key");
    if (a == "OK key released") again = fd;
    else close(fd);
  }
  EXPECT_GE(again, 0);
  if (again >= 0) close(again);
  for (int fd : fds) close(fd);
  board_shutdown();
  board_control_use_socket(0);
  EXPECT_FALSE(std::filesystem::exists(sock)) << "the socket goes with the board";
  std::filesystem::remove_all(dir);
}

// The answer line to one command, or "" when none came within the bound
// (which only a failure reaches).
std::string ask_within(int fd, const std::string &line, int bound_ms) {
  std::string out = line + "\n";
  if (write(fd, out.data(), out.size()) != (ssize_t)out.size()) return "";
  std::string answer;
  for (char c = 0; c != '\n';) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, bound_ms) != 1 || read(fd, &c, 1) != 1) return "";
    if (c != '\n') answer.push_back(c);
  }
  return answer;
}

// A board whose control socket listens in a state of its own, with the
// scenario given there, for the length of a scope.
struct board_with_socket {
  std::string dir, sock;
  explicit board_with_socket(const std::string &scenario = "") {
    char tmpl[] = "/tmp/board-control-XXXXXX";
    dir = mkdtemp(tmpl) ? tmpl : "";
    sock = dir + "/" + BOARD_CONTROL_SOCKET;
    if (!scenario.empty()) {
      FILE *f = fopen((dir + "/" + BOARD_SCENARIO_FILE).c_str(), "w");
      if (f) {
        fputs(scenario.c_str(), f);
        fclose(f);
      }
    }
    board_config cfg;
    board_config_default(&cfg);
    cfg.clock = BOARD_CLOCK_VIRTUAL;
    cfg.state_dir = dir.c_str();
    board_control_use_socket(1);
    board_init(&cfg);
  }
  ~board_with_socket() {
    board_shutdown();
    board_control_use_socket(0);
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  board_with_socket(const board_with_socket &) = delete;
  board_with_socket &operator=(const board_with_socket &) = delete;
};

// A client that asks and leaves before its answer is written: the answer
// finds no reader, and the image, which does not ignore SIGPIPE, stays up.
TEST(BoardControl, AClientLeavingBeforeItsAnswerLeavesTheSocketServing) {
  board_with_socket b;
  int fd = connect_to(b.sock);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ask(fd, "key"), "OK key released") << "taken by the socket's thread";
  {
    // The command waits for the machine lock: its client is gone by then.
    board_lock_guard hold;
    const char line[] = "key\nkey\n";
    ASSERT_EQ(write(fd, line, sizeof line - 1), (ssize_t)(sizeof line - 1));
    close(fd);
  }
  int next = connect_to(b.sock);
  ASSERT_GE(next, 0);
  EXPECT_EQ(ask(next, "key"), "OK key released");
  close(next);
}

// Every command the socket takes may stand in the scenario, those that take
// the machine lock themselves too: the surroundings are set before the
// firmware runs, and the socket reads them back.
TEST(BoardControl, TheScenarioTakesEveryKindOfCommand) {
  board_with_socket b("key press\nclock cpu\ncharger 0\nvbus 1\ngpio 30 1\ntemp 0 5\n");
  EXPECT_EQ(board_control_command("key"), "OK key pressed");
  EXPECT_EQ(board_control_command("vbus"), "OK vbus 1");
  EXPECT_EQ(board_control_command("gpio 30"), "OK gpio 30 1");
  EXPECT_EQ(board_control_command("temp 0"), "OK temp 0 5");
}

// A client that sends and never reads its answers fills its socket: the
// answers wait for it, and the other clients are served meanwhile.
TEST(BoardControl, AClientThatDoesNotReadItsAnswersHoldsNoOtherBack) {
  board_with_socket b;
  const int flood = connect_to(b.sock), other = connect_to(b.sock);
  ASSERT_GE(flood, 0);
  ASSERT_GE(other, 0);
  ASSERT_EQ(ask(flood, "key"), "OK key released");
  ASSERT_EQ(ask(other, "key"), "OK key released");
  // Empty lines, each answered with the whole usage line, until the socket
  // takes no more.
  fcntl(flood, F_SETFL, fcntl(flood, F_GETFL) | O_NONBLOCK);
  const std::string lines(65536, '\n');
  size_t sent = 0;
  while (sent < (64u << 20)) {
    const ssize_t n = send(flood, lines.data(), lines.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += (size_t)n;
  }
  EXPECT_EQ(errno, EAGAIN);
  for (int i = 0; i < 20; i++) {
    const std::string a = ask_within(other, "gpio 30", 60000);
    EXPECT_EQ(a, "OK gpio 30 0") << i;
    if (a.empty()) break;
  }
  close(flood);
  close(other);
}

}  // namespace
