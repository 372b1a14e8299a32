// The host's +M2M commands typed on UART1's pty of the booted image, and on
// the USB modem port through the tests' USB/IP host: the
// modem forwards the names the LwM2M service's handler registered, and the
// handler's answers and unsolicited results come back on the port. The
// client waits for the host's start ("STARTUP_MODE=1"), so its objects are
// there to read and set until AT+M2MSTART.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "loopback_port.h"
#include "lwm2m_server_proc.h"
#include "system_boot.h"
#include "usbip_host.h"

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

// A terminal on the USB modem port: the first ACM function of the imported
// device (a vendor-class interface with a notification endpoint), opened
// as a terminal opens it (line coding, DTR and RTS).
struct usb_terminal {
  usbip_host host;
  uint8_t in = 0, out = 0;
  uint32_t reading = 0;

  bool open(const std::string &state) {
    usbip_device dev;
    usbip_ret cfg, set, coding, lines;
    const uint16_t port = usbip_port_of_state(state);
    if (!port || !host.connect(port) || host.import("1-1", &dev) != 0 || !host.get_descriptor(2, 0, 255, &cfg) ||
        !host.set_configuration(1, &set))
      return false;
    // Alternate settings 0 with their bulk and interrupt IN endpoints.
    struct iface {
      uint8_t number, cls, bulk_in = 0, bulk_out = 0, notify = 0;
    };
    std::vector<iface> all;
    const std::vector<uint8_t> &d = cfg.data;
    bool alt0 = false;
    for (size_t i = 0; i + 5 < d.size() && d[i] >= 2; i += d[i]) {
      if (d[i + 1] == 4 && (alt0 = d[i + 3] == 0)) all.push_back({d[i + 2], d[i + 5]});
      if (d[i + 1] != 5 || !alt0 || all.empty()) continue;
      const uint8_t addr = d[i + 2], kind = d[i + 3] & 3;
      if (kind == 2) ((addr & 0x80) ? all.back().bulk_in : all.back().bulk_out) = addr & 0x0F;
      if (kind == 3 && (addr & 0x80)) all.back().notify = addr & 0x0F;
    }
    int number = -1;
    for (const iface &f : all)
      if (f.cls == 0xFF && f.notify) {
        number = f.number, in = f.bulk_in, out = f.bulk_out;
        break;
      }
    if (number < 0) return false;
    const uint8_t line_coding[7] = {0x00, 0xC2, 0x01, 0x00, 0, 0, 8};  // 115200 8N1
    host.control(0x21, 0x20, 0, static_cast<uint16_t>(number), 7, line_coding, &coding);
    host.control(0x21, 0x22, 0x0003, static_cast<uint16_t>(number), 0, nullptr, &lines);
    if (!in || !out) return false;
    reading = host.submit(in, true, nullptr, nullptr, 512);
    return reading != 0;
  }

  // Appends what the port sent within ms; false when nothing came.
  bool read_some(std::string *got, int ms) {
    usbip_ret r;
    if (!reading || !host.wait(reading, &r, ms)) return false;
    got->append(r.data.begin(), r.data.end());
    reading = host.submit(in, true, nullptr, nullptr, 512);
    return true;
  }

  std::string read_until(const std::string &until, int seconds) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (got.find(until) == std::string::npos && std::chrono::steady_clock::now() < end) read_some(&got, 1000);
    return got;
  }

  // The answer to text, without its echo: up to its final result.
  std::string answer(const std::string &text, int seconds = 30) {
    const std::string l = text + "\r";
    usbip_ret w;
    host.bulk_out(out, std::vector<uint8_t>(l.begin(), l.end()), &w, 0, 5000);
    std::string got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (got.find("OK\r\n") == std::string::npos && got.find("ERROR\r\n") == std::string::npos &&
           std::chrono::steady_clock::now() < end)
      read_some(&got, 1000);
    return got.compare(0, l.size(), l) == 0 ? got.substr(l.size()) : got;
  }

  std::string answer_until(const std::string &text, const std::string &want, int seconds) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (got.find(want) == std::string::npos && std::chrono::steady_clock::now() < end) {
      got = answer(text, 5);
      if (got.find(want) == std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return got;
  }
};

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
  EXPECT_EQ(r.exit_status, 0) << r.console;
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
  const uint16_t server_port = harness::free_loopback_port();
  ASSERT_NE(server_port, 0);
  hx::lwm2m_server_proc server(server_port, nullptr);
  const std::string state = harness::fresh_state_dir("m2m-reg");
  put_text(state, "1", "/datatx/lwm2m_app_autostart");
  put_text(state, "{\n  ENABLE_LOCATION=0;\n  STARTUP_MODE=1;\n  BOOTSTRAP_EP_NAME=4;\n}\n", "/datatx/lwm2m_cfg");
  const std::string uri = "coap://10.0.2.2:" + std::to_string(server_port);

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
  EXPECT_EQ(r.exit_status, 0) << r.console;
  EXPECT_NE(created.find("+M2MCREATEOBJ: 0"), std::string::npos) << created;
  for (const std::string &g : got) EXPECT_NE(g.find("\r\nOK\r\n"), std::string::npos) << g;
  ASSERT_FALSE(registered.empty()) << "server:\n" << server.text() << r.console;
  EXPECT_EQ(registered.rfind("REGISTER urn:imei:", 0), 0u) << registered;
  EXPECT_NE(registered.find("</1000/0>"), std::string::npos) << registered;
  EXPECT_NE(request.find("+M2MREQ:1, "), std::string::npos) << request;
  EXPECT_NE(request.find("\"1000/0/1\""), std::string::npos) << request;
  EXPECT_EQ(sent, "\r\nOK\r\n");
  EXPECT_NE(result.find(" 2.05 "), std::string::npos) << result << "server:\n" << server.text() << r.console;
  std::filesystem::remove_all(state);
}

// The same commands on the USB modem port (the device map's default puts
// the serial bridge on it beside UART1) get the answers they get on UART1;
// a host that starts the client there hears the server's request there,
// and UART1 does not.
TEST(M2mAtSystem, OnTheUsbModemPortTheCommandsAnswerAsOnUart1AndTheServersRequestComesThere) {
  const uint16_t server_port = harness::free_loopback_port();
  ASSERT_NE(server_port, 0);
  hx::lwm2m_server_proc server(server_port, nullptr);
  const std::string state = harness::fresh_state_dir("m2m-usb");
  put_text(state, "1", "/datatx/lwm2m_app_autostart");
  put_text(state, "{\n  ENABLE_LOCATION=0;\n  STARTUP_MODE=1;\n  BOOTSTRAP_EP_NAME=4;\n}\n", "/datatx/lwm2m_cfg");
  const std::string uri = "coap://10.0.2.2:" + std::to_string(server_port);
  const std::vector<row> rows = {
      {"AT+M2MINIT=?", "\r\nOK\r\n"},                                  // a test form
      {"AT+M2MREQ=?", "\r\n+M2MREQ: (0,1), (0,1)\r\n\r\nOK\r\n"},      // a test form's ranges
      {"AT+M2MEVENT?", "\r\n+M2MEVENT: 1, 0\r\n\r\nOK\r\n"},           // a read form
      {"AT+M2MGETDEFATTR=65536", "\r\nERROR\r\n"},                       // out of range
      {"AT+M2MGET=\"3/0/0", "\r\nERROR\r\n"},                            // unclosed quote
  };

  bool opened = false;
  std::vector<std::string> on_usb, on_uart, got;
  std::string ready, created, registered, request, uart_after, sent, result;
  auto idle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); };
  harness::image_result r = run_with_uart1(state, "board: up", pty_from::console, [&](int fd) {
    usb_terminal usb;
    if (!(opened = usb.open(state))) return;
    // Until the bridge has the port and the handler is registered a line
    // gets ERROR or nothing.
    ready = usb.answer_until("AT+M2MINIT", "\r\nOK\r\n", 90);
    for (const row &w : rows) {
      on_usb.push_back(usb.answer(w.line));
      on_uart.push_back(answer(fd, w.line));
    }
    created = usb.answer("AT+M2MCREATEOBJ=1000,0");
    for (const std::string &l :
         {std::string("AT+M2MSET=\"0/0/0\",4,\"") + uri + "\",0,1", std::string("AT+M2MSET=\"0/0/1\",8,0,0,1"),
          std::string("AT+M2MSET=\"0/0/2\",6,3,0,1"), std::string("AT+M2MSET=\"0/0/10\",6,101,0,1"),
          std::string("AT+M2MSET=\"1/0/0\",6,101,0,1"), std::string("AT+M2MSET=\"1/0/1\",6,300,0,1"),
          std::string("AT+M2MSET=\"1/0/7\",4,\"U\",0,1"), std::string("AT+M2MSTART")})
      got.push_back(usb.answer(l));
    registered = server.wait_for("REGISTER ", idle, nullptr, std::chrono::seconds(120));
    if (registered.empty()) return;
    const std::string ep = registered.substr(9, registered.find(' ', 9) - 9);
    size_t at = 0;
    server.send("read " + ep + " /1000/0/1");
    request = usb.read_until("+M2MREQ:", 60);
    if (request.find("\r\n", request.find("+M2MREQ:")) == std::string::npos) request += usb.read_until("\r\n", 30);
    // Anything UART1 was sent meanwhile comes ahead of this answer.
    uart_after = answer(fd, "AT+M2MEVENT?");
    const size_t line = request.find("+M2MREQ:");
    if (line == std::string::npos) return;
    const std::string req = request.substr(line + 8, request.find("\r\n", line) - line - 8);
    const size_t a = req.find(", ") + 2;
    const std::string id = req.substr(a, req.find(',', a) - a);
    sent = usb.answer("AT+M2MSENDMSG=" + id + ",69");
    result = server.wait_for("RESULT", idle, &at, std::chrono::seconds(60));
  });
  EXPECT_EQ(r.exit_status, 0) << r.console;
  ASSERT_TRUE(opened) << r.console;
  ASSERT_NE(ready.find("\r\nOK\r\n"), std::string::npos) << ready << r.console;
  ASSERT_EQ(on_usb.size(), rows.size());
  for (size_t i = 0; i < rows.size(); i++) {
    EXPECT_EQ(on_usb[i], rows[i].want) << rows[i].line;
    EXPECT_EQ(on_uart[i], on_usb[i]) << rows[i].line;
  }
  EXPECT_NE(created.find("+M2MCREATEOBJ: 0"), std::string::npos) << created;
  for (const std::string &g : got) EXPECT_NE(g.find("\r\nOK\r\n"), std::string::npos) << g;
  ASSERT_FALSE(registered.empty()) << "server:\n" << server.text() << r.console;
  EXPECT_NE(request.find("+M2MREQ:1, "), std::string::npos) << request;
  EXPECT_NE(request.find("\"1000/0/1\""), std::string::npos) << request;
  EXPECT_EQ(uart_after, "\r\n+M2MEVENT: 1, 0\r\n\r\nOK\r\n") << "the request went to UART1 too";
  EXPECT_EQ(sent, "\r\nOK\r\n");
  EXPECT_NE(result.find(" 2.05 "), std::string::npos) << result << "server:\n" << server.text() << r.console;
  std::filesystem::remove_all(state);
}

}  // namespace
