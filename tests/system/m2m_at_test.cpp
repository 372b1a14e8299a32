// The host's +M2M commands typed on UART1's pty of the booted image: the
// modem forwards the names the LwM2M service's handler registered, and the
// handler's answers and unsolicited results come back on the port. The
// client waits for the host's start ("STARTUP_MODE=1"), so its objects are
// there to read and set until AT+M2MSTART.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "lwm2m_server_proc.h"
#include "system_boot.h"

namespace {

using namespace sysboot;

constexpr const char *kReset = "\r\n+M2MEVENT:\"Client Reset\"\r\n";

void put_text(const std::string &state, const std::string &text, const std::string &path) {
  ASSERT_EQ(put(state, bytes(text.begin(), text.end()), path), 0) << path;
}

struct row {
  std::string line;
  std::string want;  // in the answer, after the echo
};

// The answer to line, without its echo.
std::string answer(int fd, const std::string &line) {
  const std::string got = ask(fd, line + "\r", 30);
  const std::string echo = line + "\r";
  return got.compare(0, echo.size(), echo) == 0 ? got.substr(echo.size()) : got;
}

TEST(M2mAtSystem, CommandsOnUart1ReachTheHandlerAndItsAnswersAndUnsolicitedResultsComeBack) {
  const std::string state = harness::fresh_state_dir("m2m-at");
  put_text(state, "1", "/datatx/lwm2m_app_autostart");
  // Without the location client: the location engine it would start keeps
  // objects past the image's end.
  put_text(state, "{\n  ENABLE_LOCATION=0;\n  STARTUP_MODE=1;\n}\n", "/datatx/lwm2m_cfg");

  // A number padded with zeros to a line of exactly the parser's 1024
  // characters, and one character more.
  const std::string head = "AT+M2MEVENT=";
  const std::string at_limit = head + std::string(1024 - head.size() - 1, '0') + "1";
  const std::string past_limit = head + std::string(1025 - head.size() - 1, '0') + "1";
  // Thirteen parameters, one more than the handler takes.
  std::string thirteen = "AT+M2MCREATEOBJ=1000";
  for (int k = 0; k < 12; k++) thirteen += "," + std::to_string(k);
  // A value longer than the short parameter block and than one response
  // piece: it goes whole in the long block and comes back in pieces.
  const std::string long_text(150, 'v');

  const std::vector<row> rows = {
      {"AT+M2MINIT=?", "\r\nOK\r\n"},
      {"at+m2mevent?", "\r\n+M2MEVENT: 1, 0\r\n\r\nOK\r\n"},
      // Bad input of every kind answers ERROR.
      {"AT+M2MGET=", "\r\nERROR\r\n"},               // missing argument
      {"AT+M2MGETDEFATTR", "\r\nERROR\r\n"},         // missing form
      {"AT+M2MGETDEFATTR=65536", "\r\nERROR\r\n"},   // out of range
      {"AT+M2MEVENT=2", "\r\nERROR\r\n"},            // out of range
      {"AT+M2MSET=\"3/0/1\",6,5,0", "\r\nERROR\r\n"},  // wrong type for the resource
      {"AT+M2MINIT=x", "\r\nERROR\r\n"},             // not a number
      {"AT+M2MGET=\"3/0/0", "\r\nERROR\r\n"},        // unclosed quote
      {"AT+M2MSET=\"3/0/1,4,\"x\",0", "\r\nERROR\r\n"},  // a quote left open across commas
      {"AT+M2MGET=\"3/0/0/0/0\"", "\r\nERROR\r\n"},  // too many segments
      {thirteen, "\r\nERROR\r\n"},                   // too many parameters
      {past_limit, "\r\nERROR\r\n"},                 // past the line length
      {at_limit, "\r\nOK\r\n"},                      // at the line length
      // A comma inside quotes stays in the value.
      {"AT+M2MSET=\"3/0/1\",4,\"a,b\",0", "\r\nOK\r\n"},
      {"AT+M2MGET=\"3/0/1\"", "\r\n+M2MGET:\"3/0/1\", 4, \"a,b\"\r\n\r\nOK\r\n"},
      // Values staged with the more flag are set together.
      {"AT+M2MSET=\"3/0/0\",4,\"acme\",0,1", "\r\nOK\r\n"},
      {"AT+M2MSET=\"3/0/1\",4,\"" + long_text + "\",0", "\r\nOK\r\n"},
      {"AT+M2MGET=\"3/0/0\"", "\r\n+M2MGET:\"3/0/0\", 4, \"acme\"\r\n\r\nOK\r\n"},
  };

  std::vector<std::string> got;
  std::string long_get, ready, event, after, again;
  harness::image_result r = run_with_uart1(state, "board: up", pty_from::console, [&](int fd) {
    // The handler registers once the client and the modem's service are up.
    ready = ask_until(fd, "AT+M2MINIT\r", "\r\nOK\r\n", 90);
    // An answer to a retry that came late is read here, not by the table.
    ask_until(fd, "AT+M2MREQ?\r", "\r\n+M2MREQ: 1, 0\r\n\r\nOK\r\n", 30);
    for (const row &w : rows) {
      got.push_back(answer(fd, w.line));
      // The port still serves the handler's commands after each.
      got.push_back(answer(fd, "AT+M2MREQ?"));
    }
    long_get = answer(fd, "AT+M2MGET=\"3/0/1\"");
    // The client's bootstrap configuration staged by the host, then its
    // start: it cannot name itself without the modem's IMEI, so it ends and
    // starts over, which the host hears as "Client Reset".
    for (const char *l :
         {"AT+M2MEVENT=1,1", "AT+M2MSET=\"0/0/0\",4,\"coap://127.0.0.1:5683\",0,1", "AT+M2MSET=\"0/0/1\",8,0,0,1",
          "AT+M2MSET=\"0/0/2\",6,3,0,1", "AT+M2MSET=\"0/0/10\",6,101,0,1", "AT+M2MSET=\"1/0/0\",6,101,0,1",
          "AT+M2MSET=\"1/0/1\",6,300,0,1", "AT+M2MSET=\"1/0/7\",4,\"U\",0,1"})
      got.push_back(answer(fd, l));
    // The code may come in the same read as the start's result.
    event = answer(fd, "AT+M2MSTART");
    if (event.find(kReset) == std::string::npos) event += read_until(fd, kReset, 60);
    // The reset cleared the host's handle; a new AT+M2MINIT registers again.
    after = answer(fd, "AT+M2MSTOP=0");
    again = ask_until(fd, "AT+M2MINIT\r", "\r\nOK\r\n", 60);
  });
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_NE(ready.find("\r\nOK\r\n"), std::string::npos) << ready << r.console;
  ASSERT_EQ(got.size(), 2 * rows.size() + 8) << r.console;
  for (size_t i = 0; i < rows.size(); i++) {
    EXPECT_EQ(got[2 * i], rows[i].want) << rows[i].line;
    EXPECT_EQ(got[2 * i + 1], "\r\n+M2MREQ: 1, 0\r\n\r\nOK\r\n") << "after " << rows[i].line;
  }
  EXPECT_EQ(long_get.find("\r\n+M2MGET:\"3/0/1\", 4, \""), 0u) << long_get;
  EXPECT_NE(long_get.find("\r\n\r\nOK\r\n"), std::string::npos) << long_get;
  // The handler's 100-character lines: the value comes in pieces, all of it.
  std::string seen;
  for (char ch : long_get) seen += ch == 'v' ? "v" : "";
  EXPECT_EQ(seen, long_text) << long_get;
  for (size_t i = 2 * rows.size(); i < got.size(); i++) EXPECT_EQ(got[i], "\r\nOK\r\n") << i;
  // Unsolicited, after the start's result and framed as the modem's own.
  EXPECT_EQ(event, std::string("\r\nOK\r\n") + kReset);
  EXPECT_EQ(after, "\r\nERROR\r\n");
  EXPECT_NE(again.find("\r\nOK\r\n"), std::string::npos) << again;
  std::filesystem::remove_all(state);
}

// The client configured and started by the host registers with the LwM2M
// server through the data call; the server's read of an object the host
// owns reaches the port as +M2MREQ, and the host's answer is the server's.
// With the USB stack in the image nothing else wakes the idle processor,
// so every pause on the client's way to the server has to.
TEST(M2mAtSystem, TheHostsClientRegistersAndTheServersReadIsAnsweredByTheHost) {
  constexpr uint16_t kPort = 47981;
  hx::lwm2m_server_proc server(kPort, "unused-key");
  const std::string state = harness::fresh_state_dir("m2m-reg");
  put_text(state, "1", "/datatx/lwm2m_app_autostart");
  put_text(state, "{\n  ENABLE_LOCATION=0;\n  STARTUP_MODE=1;\n  BOOTSTRAP_EP_NAME=4;\n}\n", "/datatx/lwm2m_cfg");
  const std::string uri = "coap://10.0.2.2:" + std::to_string(kPort);

  std::vector<std::string> got;
  std::string created, registered, request, sent, result;
  auto idle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); };
  harness::image_result r = run_with_uart1(state, "board: up", pty_from::console, [&](int fd) {
    ask_until(fd, "AT+M2MINIT\r", "\r\nOK\r\n", 90);
    created = answer(fd, "AT+M2MCREATEOBJ=1000,0");
    for (const std::string &l :
         {std::string("AT+M2MSET=\"0/0/0\",4,\"") + uri + "\",0,1", std::string("AT+M2MSET=\"0/0/1\",8,0,0,1"),
          std::string("AT+M2MSET=\"0/0/2\",6,3,0,1"), std::string("AT+M2MSET=\"0/0/10\",6,101,0,1"),
          std::string("AT+M2MSET=\"1/0/0\",6,101,0,1"), std::string("AT+M2MSET=\"1/0/1\",6,300,0,1"),
          std::string("AT+M2MSET=\"1/0/7\",4,\"U\",0,1"), std::string("AT+M2MSTART")})
      got.push_back(answer(fd, l));
    registered = server.wait_for("REGISTER ", idle, nullptr, std::chrono::seconds(120));
    if (registered.empty()) return;
    const std::string ep = registered.substr(9, registered.find(' ', 9) - 9);
    size_t at = 0;
    server.send("read " + ep + " /1000/0/1");
    // The line as the modem frames it: "+M2MREQ:<operation>, <id>, <path>".
    request = read_until(fd, "+M2MREQ:", 60);
    if (request.find("\r\n", request.find("+M2MREQ:")) == std::string::npos) request += read_until(fd, "\r\n", 30);
    const size_t line = request.find("+M2MREQ:");
    if (line == std::string::npos) return;
    const std::string req = request.substr(line + 8, request.find("\r\n", line) - line - 8);
    const size_t a = req.find(", ") + 2;
    const std::string id = req.substr(a, req.find(',', a) - a);
    sent = answer(fd, "AT+M2MSENDMSG=" + id + ",69");
    result = server.wait_for("RESULT", idle, &at, std::chrono::seconds(60));
  });
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_NE(created.find("+M2MCREATEOBJ: 0"), std::string::npos) << created;
  for (const std::string &g : got) EXPECT_NE(g.find("\r\nOK\r\n"), std::string::npos) << g;
  ASSERT_FALSE(registered.empty()) << r.console;
  EXPECT_EQ(registered.rfind("REGISTER urn:imei:", 0), 0u) << registered;
  EXPECT_NE(registered.find("</1000/0>"), std::string::npos) << registered;
  EXPECT_NE(request.find("+M2MREQ:1, "), std::string::npos) << request;
  EXPECT_NE(request.find("\"1000/0/1\""), std::string::npos) << request;
  EXPECT_EQ(sent, "\r\nOK\r\n");
  EXPECT_NE(result.find(" 2.05 "), std::string::npos) << result;
  std::filesystem::remove_all(state);
}

}  // namespace
