// The LwM2M client application in the booted image: its command queue in
// group 2, its start-up and command task in group 4, and a run through to
// an orderly shutdown with and without "/datatx/lwm2m_app_autostart"; the
// client started by the host on UART1 and registered with the LwM2M server
// (hx_lwm2m_server, libcoap3) through the data call, under a storm of one
// request's copies, and after a reboot the server executed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "loopback_port.h"
#include "lwm2m_server_proc.h"
#include "system_boot.h"

namespace {

using sysboot::bytes;
using sysboot::put;

bool has(const std::vector<std::string> &lines, const std::string &text) {
  for (const auto &l : lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

TEST(Lwm2mClientSystem, TheClientStartsInItsGroupsAndTheImageShutsDownInOrderWithAndWithoutAutostart) {
  for (bool autostart : {false, true}) {
    const std::string state = harness::fresh_state_dir(autostart ? "lwm2m-client-on" : "lwm2m-client-off");
    if (autostart) {
      const std::string one = "1";
      ASSERT_EQ(put(state, bytes(one.begin(), one.end()), "/datatx/lwm2m_app_autostart"), 0);
      // Without the location client: the location engine it would start
      // keeps objects past the image's end (see README's limits).
      const std::string cfg = "{\n  ENABLE_LOCATION=0;\n}\n";
      ASSERT_EQ(put(state, bytes(cfg.begin(), cfg.end()), "/datatx/lwm2m_cfg"), 0);
    }
    harness::image_result r =
        harness::run_image({"--clock", "virtual", "--for", "20s", "--console", "--state", state});
    ASSERT_EQ(r.exit_status, 0) << r.console;
    const std::vector<std::string> lines = harness::console_lines(r.console);
    EXPECT_TRUE(has(lines, "group 2 func_hash 932bdb1 func_name lwm2m_cmdq")) << autostart;
    EXPECT_TRUE(has(lines, "func_name lwm2m_client, took")) << autostart;
    EXPECT_TRUE(has(lines, "handshake group 4 task_hash c05834b task_name lwm2m_cmdq_task")) << autostart;
    EXPECT_TRUE(has(lines, "rcinit: termination ends 0")) << autostart << r.console;
  }
}

void put_text(const std::string &state, const std::string &text, const std::string &path) {
  ASSERT_EQ(put(state, bytes(text.begin(), text.end()), path), 0) << path;
}

// The answer to line on UART1, without its echo.
std::string answer(int fd, const std::string &line) {
  const std::string got = sysboot::ask(fd, line + "\r", 30);
  const std::string echo = line + "\r";
  return got.compare(0, echo.size(), echo) == 0 ? got.substr(echo.size()) : got;
}

// The host's configuration of the client (server and security instances
// naming uri) and its start.
std::vector<std::string> start_lines(const std::string &uri) {
  return {"AT+M2MSET=\"0/0/0\",4,\"" + uri + "\",0,1", "AT+M2MSET=\"0/0/1\",8,0,0,1",
          "AT+M2MSET=\"0/0/2\",6,3,0,1",           "AT+M2MSET=\"0/0/10\",6,101,0,1",
          "AT+M2MSET=\"1/0/0\",6,101,0,1",         "AT+M2MSET=\"1/0/1\",6,300,0,1",
          "AT+M2MSET=\"1/0/7\",4,\"U\",0,1",       "AT+M2MSTART"};
}

// A confirmable GET of /3/0/0 with a 4-byte token, with Observe 0 when
// observe is set.
bytes con_get(uint16_t mid, uint32_t token, bool observe) {
  bytes d = {0x44, 0x01, static_cast<uint8_t>(mid >> 8), static_cast<uint8_t>(mid),
             static_cast<uint8_t>(token >> 24), static_cast<uint8_t>(token >> 16), static_cast<uint8_t>(token >> 8),
             static_cast<uint8_t>(token)};
  if (observe) d.push_back(0x60);                     // Observe (6), empty: register
  d.insert(d.end(), {static_cast<uint8_t>(observe ? 0x51 : 0xB1), '3', 0x01, '0', 0x01, '0'});  // Uri-Path
  return d;
}

// The server's next line that starts with one of the prefixes, from at on,
// within limit; "" when none came.
std::string next_of(hx::lwm2m_server_proc &server, const std::vector<std::string> &prefixes, size_t *at,
                    std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    for (const std::string &p : prefixes) {
      size_t from = *at;
      std::string l = server.find(p, &from);
      if (!l.empty()) {
        *at = from;
        return l;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return "";
}

// Copies of one confirmable request, all at once from the server's own
// address and port (the client's socket takes nothing from anyone else),
// after observations of as many distinct requests: the client answers a
// fresh request of the server afterwards, and the host's port goes on.
TEST(Lwm2mClientSystem, AStormOfOneRequestsCopiesLeavesTheClientAnsweringTheServer) {
  const uint16_t server_port = harness::free_loopback_port();
  ASSERT_NE(server_port, 0);
  hx::lwm2m_server_proc server(server_port, nullptr);
  const std::string state = harness::fresh_state_dir("lwm2m-storm");
  put_text(state, "1", "/datatx/lwm2m_app_autostart");
  put_text(state, "{\n  ENABLE_LOCATION=0;\n  STARTUP_MODE=1;\n  BOOTSTRAP_EP_NAME=4;\n}\n", "/datatx/lwm2m_cfg");
  const std::string uri = "coap://10.0.2.2:" + std::to_string(server_port);
  struct storm {
    int observations, copies;
  };
  const std::vector<storm> storms = {{0, 3000}, {300, 500}};

  std::vector<std::string> got, fresh, port_after;
  std::string registered, address, before;
  harness::image_result r = sysboot::run_with_uart1(state, "board: up", sysboot::pty_from::console, [&](int fd) {
    sysboot::ask_until(fd, "AT+M2MINIT\r", "\r\nOK\r\n", 90);
    for (const std::string &l : start_lines(uri)) got.push_back(answer(fd, l));
    auto idle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); };
    registered = server.wait_for("REGISTER ", idle, nullptr, std::chrono::seconds(120));
    if (registered.empty()) return;
    const std::string ep = registered.substr(9, registered.find(' ', 9) - 9);
    size_t at = 0;
    server.send("addr " + ep);
    address = server.wait_for("ADDR ", idle, &at, std::chrono::seconds(10));
    if (address.empty()) return;
    const uint16_t client_port = static_cast<uint16_t>(std::stoi(address.substr(address.rfind(' ') + 1)));
    server.send("read " + ep + " /3/0/0");
    before = next_of(server, {"RESULT", "TIMEOUT"}, &at, std::chrono::seconds(120));
    uint16_t mid = 0x7100;
    uint32_t token = 0x57000000u;
    for (const storm &w : storms) {
      const int sock = socket(AF_INET, SOCK_DGRAM, 0);
      if (sock < 0) return;
      const int on = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      sockaddr_in from{}, to{};
      from.sin_family = to.sin_family = AF_INET;
      from.sin_addr.s_addr = to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      from.sin_port = htons(server_port);
      to.sin_port = htons(client_port);
      if (bind(sock, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0) {
        close(sock);
        return;
      }
      auto send_one = [&](const bytes &d) {
        sendto(sock, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
      };
      for (int k = 0; k < w.observations; k++) send_one(con_get(mid++, token++, true));
      const bytes one = con_get(mid++, token++, false);
      for (int k = 0; k < w.copies; k++) send_one(one);
      close(sock);
      server.send("read " + ep + " /3/0/0");
      fresh.push_back(next_of(server, {"RESULT", "TIMEOUT"}, &at, std::chrono::seconds(120)));
      port_after.push_back(answer(fd, "AT+M2MEVENT?"));
    }
  });
  EXPECT_EQ(r.exit_status, 0) << r.console;
  for (const std::string &g : got) EXPECT_NE(g.find("\r\nOK\r\n"), std::string::npos) << g;
  ASSERT_FALSE(registered.empty()) << "server:\n" << server.text() << r.console;
  ASSERT_FALSE(address.empty()) << server.text();
  EXPECT_NE(before.find(" 2.05 "), std::string::npos) << before;
  ASSERT_EQ(fresh.size(), storms.size()) << server.text();
  for (size_t i = 0; i < storms.size(); i++) {
    SCOPED_TRACE(std::to_string(storms[i].observations) + " observations, " + std::to_string(storms[i].copies) +
                 " copies");
    // The same answer as before the storm (a request that outlived the
    // engine's receive buffer read the storm's path instead: 4.00).
    EXPECT_EQ(fresh[i].rfind("RESULT ", 0), 0u) << fresh[i] << "\nserver:\n" << server.text();
    EXPECT_EQ(fresh[i].substr(fresh[i].find(' ', 7)), before.substr(before.find(' ', 7))) << fresh[i];
    EXPECT_NE(port_after[i].find("\r\nOK\r\n"), std::string::npos) << port_after[i];
  }
  std::filesystem::remove_all(state);
}

// The image's exit status after a chip reset.
constexpr int kExitReset = 3;

// Boots the image of state and runs terminal on UART1 once the board is
// up; the image is to end by itself (a reset): it is stopped when UART1's
// pty has not hung up within seconds after terminal.
harness::image_result run_until_reset(const std::string &state, int seconds,
                                      const std::function<void(int fd)> &terminal) {
  return harness::run_image_acting(
      {"--clock", "real", "--console", "--state", state}, {"board: up"},
      {[&](int pid, const std::string &console) {
        const std::string pty = sysboot::uart1_pty_of_console(console);
        const int fd = open(pty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) {
          ADD_FAILURE() << pty;
          kill(pid, SIGTERM);
          return;
        }
        termios t;
        tcgetattr(fd, &t);
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
        terminal(fd);
        bool hung_up = false;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!hung_up && std::chrono::steady_clock::now() < end) {
          pollfd p{fd, POLLIN, 0};
          char buf[256];
          if (poll(&p, 1, 500) > 0) hung_up = (p.revents & POLLHUP) || read(fd, buf, sizeof buf) < 0;
        }
        close(fd);
        if (!hung_up) kill(pid, SIGTERM);
      }});
}

// The server executes the device's reboot; on the next boot the host starts
// the client again, which registers anew: the server hears REGISTER, and
// the host hears registration completed (+M2MEVENT:4) only after that.
TEST(Lwm2mClientSystem, AfterTheServersRebootTheNextBootRegistersBeforeItReportsRegistration) {
  const uint16_t server_port = harness::free_loopback_port();
  ASSERT_NE(server_port, 0);
  hx::lwm2m_server_proc server(server_port, nullptr);
  const std::string state = harness::fresh_state_dir("lwm2m-reboot");
  put_text(state, "1", "/datatx/lwm2m_app_autostart");
  put_text(state, "{\n  ENABLE_LOCATION=0;\n  STARTUP_MODE=1;\n  BOOTSTRAP_EP_NAME=4;\n}\n", "/datatx/lwm2m_cfg");
  const std::string uri = "coap://10.0.2.2:" + std::to_string(server_port);
  auto idle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); };

  std::string first, executed;
  size_t at = 0;
  harness::image_result r1 = run_until_reset(state, 60, [&](int fd) {
    sysboot::ask_until(fd, "AT+M2MINIT\r", "\r\nOK\r\n", 90);
    for (const std::string &l : start_lines(uri)) answer(fd, l);
    first = server.wait_for("REGISTER ", idle, &at, std::chrono::seconds(120));
    if (first.empty()) return;
    server.send("exec " + first.substr(9, first.find(' ', 9) - 9) + " /3/0/4");
    executed = next_of(server, {"RESULT", "TIMEOUT"}, &at, std::chrono::seconds(60));
  });
  ASSERT_FALSE(first.empty()) << "server:\n" << server.text() << r1.console;
  EXPECT_NE(executed.find(" 2.04 "), std::string::npos) << executed;
  ASSERT_EQ(r1.exit_status, kExitReset) << r1.console;

  std::string started, event, again;
  harness::image_result r2 = sysboot::run_with_uart1(state, "board: up", sysboot::pty_from::console, [&](int fd) {
    sysboot::ask_until(fd, "AT+M2MINIT\r", "\r\nOK\r\n", 90);
    answer(fd, "AT+M2MEVENT=1,0");
    started = answer(fd, "AT+M2MSTART");
    event = started + sysboot::read_until(fd, "+M2MEVENT:4\r\n", 120);
    // What the server had heard when the host was told (its line may come
    // a little after the answer it sent).
    if (event.find("+M2MEVENT:4\r\n") != std::string::npos)
      again = server.wait_for("REGISTER ", idle, &at, std::chrono::seconds(5));
  });
  EXPECT_EQ(r2.exit_status, 0) << r2.console;
  EXPECT_NE(started.find("\r\nOK\r\n"), std::string::npos) << started;
  ASSERT_NE(event.find("+M2MEVENT:4\r\n"), std::string::npos) << event << r2.console;
  EXPECT_EQ(again.rfind("REGISTER " + first.substr(9, first.find(' ', 9) - 9), 0), 0u)
      << "registration reported before the server heard REGISTER\nserver:\n" << server.text();
  std::filesystem::remove_all(state);
}

// A socket of the test's own on the server's address and port (bound after
// the server's, it takes what comes to that port until it closes).
struct server_side_socket {
  int fd = -1;
  sockaddr_in to{};
  server_side_socket(uint16_t server_port, uint16_t client_port) {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return;
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in from{};
    from.sin_family = to.sin_family = AF_INET;
    from.sin_addr.s_addr = to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    from.sin_port = htons(server_port);
    to.sin_port = htons(client_port);
    if (bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0) {
      close(fd);
      fd = -1;
    }
  }
  ~server_side_socket() {
    if (fd >= 0) close(fd);
  }
  void send(const bytes &d) { sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to); }
  // The datagrams that come until one has message id until_mid, or seconds
  // pass.
  std::vector<bytes> until(uint16_t until_mid, int seconds) {
    std::vector<bytes> got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      uint8_t b[1500];
      const ssize_t n = recv(fd, b, sizeof b, 0);
      if (n < 4) continue;
      got.emplace_back(b, b + n);
      if ((b[2] << 8 | b[3]) == until_mid) break;
    }
    return got;
  }
};

// "RST", "ACK 4.05", ... for a datagram; "" for none.
std::string kind_of(const bytes &d) {
  static const char *types[] = {"CON", "NON", "ACK", "RST"};
  if (d.size() < 4) return "";
  std::string k = types[d[0] >> 4 & 3];
  if (d[1] == 0) return k;
  char code[8];
  snprintf(code, sizeof code, " %d.%02d", d[1] >> 5, d[1] & 31);
  return k + code;
}

// Requests that RFC 7252 or LwM2M refuse, each from the server's address,
// with what the client sends back: a reset for a message it cannot read
// (nothing when it is non-confirmable), 4.05 for a method it does not know
// or a deletion only the bootstrap server may make, 4.00 for an execute
// whose arguments do not parse. Each is followed by a read whose answer
// closes what the row may get.
TEST(Lwm2mClientSystem, MalformedAndRefusedRequestsGetTheirAnswerAndNothingElse) {
  const uint16_t server_port = harness::free_loopback_port();
  ASSERT_NE(server_port, 0);
  hx::lwm2m_server_proc server(server_port, nullptr);
  const std::string state = harness::fresh_state_dir("lwm2m-refused");
  put_text(state, "1", "/datatx/lwm2m_app_autostart");
  put_text(state, "{\n  ENABLE_LOCATION=0;\n  STARTUP_MODE=1;\n  BOOTSTRAP_EP_NAME=4;\n}\n", "/datatx/lwm2m_cfg");
  const std::string uri = "coap://10.0.2.2:" + std::to_string(server_port);
  // CON (or NON) with message id mid, token 7E 7F, then rest.
  auto msg = [](bool con, uint8_t tkl_nibble, uint8_t code, uint16_t mid, bytes rest) {
    bytes d = {static_cast<uint8_t>(0x40 | (con ? 0 : 0x10) | tkl_nibble), code, static_cast<uint8_t>(mid >> 8),
               static_cast<uint8_t>(mid)};
    for (uint8_t k = 0; k < tkl_nibble; k++) d.push_back(static_cast<uint8_t>(0x7E + k));
    d.insert(d.end(), rest.begin(), rest.end());
    return d;
  };
  const bytes path_300 = {0xB1, '3', 0x01, '0', 0x01, '0'};
  const bytes path_3012 = {0xB1, '3', 0x01, '0', 0x02, '1', '2'};
  struct row {
    const char *what;
    bool con;
    uint8_t tkl, code;
    bytes rest;
    std::string want;  // kind_of the answer, "" for none
  };
  auto with = [](bytes a, bytes b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<row> rows = {
      {"a read", true, 2, 0x01, path_300, "ACK 2.05"},
      {"option delta nibble 15", true, 2, 0x01, {0xF1, 'x'}, "RST"},
      {"option length nibble 15", true, 2, 0x01, {0xBF, 'x'}, "RST"},
      {"payload marker without payload", true, 2, 0x01, with(path_300, {0xFF}), "RST"},
      {"token length 9", true, 9, 0x01, path_300, "RST"},
      {"token length 15", true, 15, 0x01, path_300, "RST"},
      {"non-confirmable with delta nibble 15", false, 2, 0x01, {0xF1, 'x'}, ""},
      {"method 0.05", true, 2, 0x05, path_300, "ACK 4.05"},
      {"method 0.31", true, 2, 0x1F, path_300, "ACK 4.05"},
      {"code 7.31", true, 2, 0xFF, path_300, "RST"},
      {"DELETE without a path", true, 2, 0x04, {}, "ACK 4.05"},
      {"DELETE of the server's own instance /1/0", true, 2, 0x04, {0xB1, '1', 0x01, '0'}, "ACK 4.05"},
      {"execute with malformed arguments", true, 2, 0x02, with(path_3012, {0xFF, 'x', '='}), "ACK 4.00"},
      {"execute with arguments", true, 2, 0x02, with(path_3012, {0xFF, '0', '=', '\'', 'a', '\'', ',', '1'}),
       "ACK 2.04"},
  };

  std::string registered, address;
  std::vector<std::vector<bytes>> got;
  std::vector<uint16_t> mids;
  harness::image_result r = sysboot::run_with_uart1(state, "board: up", sysboot::pty_from::console, [&](int fd) {
    sysboot::ask_until(fd, "AT+M2MINIT\r", "\r\nOK\r\n", 90);
    for (const std::string &l : start_lines(uri)) answer(fd, l);
    auto idle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); };
    registered = server.wait_for("REGISTER ", idle, nullptr, std::chrono::seconds(120));
    if (registered.empty()) return;
    size_t at = 0;
    server.send("addr " + registered.substr(9, registered.find(' ', 9) - 9));
    address = server.wait_for("ADDR ", idle, &at, std::chrono::seconds(10));
    if (address.empty()) return;
    server_side_socket sock(server_port, static_cast<uint16_t>(std::stoi(address.substr(address.rfind(' ') + 1))));
    if (sock.fd < 0) return;
    uint16_t mid = 0x6100;
    for (const row &w : rows) {
      mids.push_back(mid);
      sock.send(msg(w.con, w.tkl, w.code, mid++, w.rest));
      const uint16_t probe = mid++;
      sock.send(msg(true, 2, 0x01, probe, path_300));
      got.push_back(sock.until(probe, 60));
    }
  });
  EXPECT_EQ(r.exit_status, 0) << r.console;
  ASSERT_FALSE(registered.empty()) << "server:\n" << server.text() << r.console;
  ASSERT_EQ(got.size(), rows.size()) << server.text();
  for (size_t i = 0; i < rows.size(); i++) {
    SCOPED_TRACE(rows[i].what);
    std::vector<std::string> answers;  // to the row's message id
    bool probe_answered = false;
    for (const bytes &d : got[i]) {
      const uint16_t m = static_cast<uint16_t>(d[2] << 8 | d[3]);
      if (m == mids[i]) answers.push_back(kind_of(d));
      if (m == mids[i] + 1) probe_answered = kind_of(d) == "ACK 2.05";
    }
    EXPECT_TRUE(probe_answered) << "the read after it";
    const std::vector<std::string> want = rows[i].want.empty() ? std::vector<std::string>{}
                                                                 : std::vector<std::string>{rows[i].want};
    EXPECT_EQ(answers, want);
  }
  std::filesystem::remove_all(state);
}

}  // namespace
