// The nimb API's networking end to end: a sample module loaded by the image
// from its file system brings a PDP context up through family 4 over the
// modem peer's data call, shares it between two handles, reads its address
// and takes it down again; what it got is in the file it writes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <signal.h>
#include <string.h>

#include <filesystem>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "modem_client.h"
#include "system_boot.h"

namespace {

namespace fs = std::filesystem;
using sysboot::bytes;
using sysboot::put;
using sysboot::read_file;

using sysboot::get;
using sysboot::word;

// Boots state with the module of the image's loader list and stops the
// image once the module has printed done_text (or the bound has passed).
harness::image_result boot_module(const std::string &state, const std::string &module, const char *done_text) {
  EXPECT_EQ(put(state, read_file(std::string(HX_APPS_DIR) + "/" + module), "/datatx/" + module), 0);
  EXPECT_EQ(put(state, bytes(module.begin(), module.end()), "/datatx/oem_app_path.ini"), 0);
  return harness::run_image_acting({"--clock", "real", "--for", "150s", "--console", "--state", state}, {done_text},
                                   {[](int pid, const std::string &) { kill(pid, SIGTERM); }});
}

// Two handles on cid 1: one data call, both told it is up; the first to
// deactivate is told at once and the call stays up for the other, whose
// deactivation stops it and tells it through the call's own end.
TEST(NimbNet, TwoHandlesShareACidsCallAndEachIsToldOfItsEnd) {
  std::string state = harness::fresh_state_dir("nimb-pdp");
  harness::image_result r = boot_module(state, "pdp_app.mbn", "pdp_app: done");
  ASSERT_NE(r.console.find("pdp_app: done"), std::string::npos) << r.console;
  bytes out = get(state, "/datatx/pdp.out");
  ASSERT_EQ(out.size(), 84u) << r.console;
  struct row {
    const char *what;
    uint32_t want;
  } rows[] = {{"context opened", 0},
              {"first init", 1},
              {"second init", 1},
              {"first activation", 1},
              {"second activation joins", 1},
              {"both told up", 3},
              {"state up", 1},
              {"address read", 1},
              {},
              {},
              {"first deactivation", 1},
              {"the first told down, the second not", 1},
              {"second deactivation", 1},
              {"both told down", 3},
              {"state down after the end", 0},
              {"an APN outside the module refused by the dispatcher", 0xEE00u + 11},
              {"a handle never made", 0},
              {"class 7", 1},
              {"class 7's cid", 6}};
  for (size_t i = 0; i < sizeof rows / sizeof rows[0]; i++) {
    if (rows[i].what) {
      EXPECT_EQ(word(out, i), rows[i].want) << rows[i].what;
    }
  }
  EXPECT_NE(word(out, 8), 0u) << "the call's IPv4 address";
  EXPECT_EQ(word(out, 19), 4u) << "two ups and two downs, no more";
  EXPECT_EQ(word(out, 20), 1u) << "the call still up for the second handle";
  fs::remove_all(state);
}

// The network information from the modem peer's scenario (LTE M1, full
// service: registered, RAT 7; its signal, operator, cells, networks and
// eDRX settings), then its change at run time: limited service told as the
// registration indication (state 2, no RAT given) and a new signal level
// in the next answer.
TEST(NimbNet, TheNetworkInformationFollowsTheModemsScenario) {
  std::string state = harness::fresh_state_dir("nimb-net");
  const std::string module = "net_app.mbn";
  ASSERT_EQ(put(state, read_file(std::string(HX_APPS_DIR) + "/" + module), "/datatx/" + module), 0);
  ASSERT_EQ(put(state, bytes(module.begin(), module.end()), "/datatx/oem_app_path.ini"), 0);
  const std::string control = state + "/modem/control.sock";
  std::string set;
  harness::image_result r = harness::run_image_acting(
      {"--clock", "real", "--for", "150s", "--console", "--state", state}, {"net_app: ready", "net_app: done"},
      {[&](int, const std::string &) {
         set = modem_client::ask(control, "scenario set nas.signal -61") + "; " +
               modem_client::ask(control, "scenario set nas.lte 1");
       },
       [](int pid, const std::string &) { kill(pid, SIGTERM); }});
  ASSERT_NE(r.console.find("net_app: done"), std::string::npos) << set << r.console;
  bytes out = get(state, "/datatx/net.out");
  ASSERT_EQ(out.size(), 120u) << r.console;
  const uint32_t none = 0xFF;
  struct row {
    const char *what;
    uint32_t want;
  } rows[] = {{"context opened", 0},
              {"init", 1},
              {"status answered", 1},
              {"answered", 0},
              {"registered", 1},
              {"on LTE M1", 7},
              {"indication enabled", 1},
              {"limited service", 2},
              {"no RAT while limited", none},
              {"signal answered", 1},
              {"mode 2 refused", 0},
              {"every answer and one indication", 10},
              {"deinit", 1},
              {"signal on LTE", 9},
              {"RSSI", static_cast<uint32_t>(-85)},
              {"RSRP", static_cast<uint32_t>(-95)},
              {"no error rate on LTE", none},
              {"MCC", 1},
              {"MNC", 1},
              {"operator on LTE M1", 7},
              {"serving cell and one neighbour", 2},
              {"serving PCI", 101},
              {"serving RSRP in dB, truncated", static_cast<uint32_t>(-95)},
              {"the neighbour, not the serving cell's own row", 102},
              {"one network", 1},
              {"the current one", 2},
              {"on LTE", 9},
              {"eDRX set accepted", 1},
              {"eDRX read back", 0x47},
              {"the new RSSI in the next answer", static_cast<uint32_t>(-61)}};
  static_assert(sizeof rows / sizeof rows[0] == 30);
  for (size_t i = 0; i < sizeof rows / sizeof rows[0]; i++) EXPECT_EQ(word(out, i), rows[i].want) << rows[i].what;
  fs::remove_all(state);
}

// A TCP and a UDP echo of the test's own on one port of 127.0.0.1; each
// counts what it echoed.
class echo_servers {
public:
  bool start() {
    tcp_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    udp_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (tcp_ < 0 || udp_ < 0 || bind(tcp_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(tcp_, 2) != 0 ||
        getsockname(tcp_, reinterpret_cast<sockaddr *>(&a), &len) != 0 ||
        bind(udp_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
      return false;
    port_ = ntohs(a.sin_port);
    tcp_thread_ = std::thread([this] {
      for (int c; (c = accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; close(c)) {
        char buf[256];
        for (ssize_t n; (n = recv(c, buf, sizeof buf, 0)) > 0;)
          if (send(c, buf, (size_t)n, MSG_NOSIGNAL) == n) tcp_bytes_ += (int)n;
      }
    });
    udp_thread_ = std::thread([this] {
      char buf[512];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      for (ssize_t n; (n = recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len)) > 0;
           len = sizeof from)
        if (sendto(udp_, buf, (size_t)n, 0, reinterpret_cast<sockaddr *>(&from), len) == n) datagrams_++;
    });
    return true;
  }
  uint16_t port() const { return port_; }
  int tcp_bytes() const { return tcp_bytes_; }
  int datagrams() const { return datagrams_; }
  ~echo_servers() {
    for (int fd : {tcp_, udp_})
      if (fd >= 0) shutdown(fd, SHUT_RDWR);
    if (tcp_thread_.joinable()) tcp_thread_.join();
    if (udp_thread_.joinable()) udp_thread_.join();
    for (int fd : {tcp_, udp_})
      if (fd >= 0) close(fd);
  }

private:
  int tcp_ = -1, udp_ = -1;
  uint16_t port_ = 0;
  std::thread tcp_thread_, udp_thread_;
  std::atomic<int> tcp_bytes_{0}, datagrams_{0};
};

// A module's TCP and UDP sockets reach the test's servers on the host's
// loopback through the modem's gateway, over the context it brought up; a
// receive with nothing there in non-blocking mode says it would block; bad
// handles, buffers, addresses and lengths get their errors and nothing is
// written outside the module.
TEST(NimbNet, AModulesSocketsReachTheHostsLoopbackWithTheFamilysErrors) {
  echo_servers servers;
  ASSERT_TRUE(servers.start());
  std::string state = harness::fresh_state_dir("nimb-sock");
  const std::string ini = "host=10.0.2.2\nport=" + std::to_string(servers.port()) + "\n";
  ASSERT_EQ(put(state, bytes(ini.begin(), ini.end()), "/datatx/sock_app.ini"), 0);
  harness::image_result r = boot_module(state, "sock_app.mbn", "sock_app: done");
  ASSERT_NE(r.console.find("sock_app: done"), std::string::npos) << r.console;
  bytes out = get(state, "/datatx/sock.out");
  ASSERT_EQ(out.size(), 96u) << r.console;
  const uint32_t refused = 0xEE00u + 11, failed = 0xFFFFFFFFu;
  struct row {
    const char *what;
    uint32_t want;
  } rows[] = {{"open", 0},
              {"PDP init", 1},
              {"activation", 1},
              {"told up", 1},
              {"TCP socket under its handle", 0x3001},
              {"connect", 0},
              {"send", 32},
              {"the line came back", 1},
              {"TCP close", 0},
              {"UDP socket under its handle", 0x3002},
              {"non-blocking", 0},
              {"recv with nothing there", failed},
              {"would block", 35},
              {"sendto", 10},
              {"select: readable", 1},
              {"recvfrom", 10},
              {"from the server's port", 1},
              {"send on a handle never made", failed},
              {"not a socket", 27},
              {"a buffer outside the module", refused},
              {"an address outside the module", refused},
              {"a negative length", refused},
              {"UDP close", 0},
              {"deactivation", 1}};
  for (size_t i = 0; i < sizeof rows / sizeof rows[0]; i++) EXPECT_EQ(word(out, i), rows[i].want) << rows[i].what;
  EXPECT_EQ(servers.tcp_bytes(), 32);
  EXPECT_EQ(servers.datagrams(), 1);
  fs::remove_all(state);
}

}  // namespace
