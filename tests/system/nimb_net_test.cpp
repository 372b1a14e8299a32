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
#include <spawn.h>
#include <sys/wait.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <atomic>
#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "loopback_port.h"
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
  ASSERT_NE(r.console.find("pdp_app: done: cid 1 was up for both handles at "), std::string::npos) << r.console;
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

// What net_app wrote after the modem peer's scenario gave `scenario` at
// boot and `changes` (control lines) once the module was ready.
bytes net_app_run(const std::string &scenario, const std::vector<std::string> &changes, std::string *console) {
  std::string state = harness::fresh_state_dir("nimb-net");
  const std::string module = "net_app.mbn";
  EXPECT_EQ(put(state, read_file(std::string(HX_APPS_DIR) + "/" + module), "/datatx/" + module), 0);
  EXPECT_EQ(put(state, bytes(module.begin(), module.end()), "/datatx/oem_app_path.ini"), 0);
  fs::create_directories(state + "/modem");
  std::ofstream(state + "/modem/scenario") << scenario;
  const std::string control = state + "/modem/control.sock";
  std::string said;
  harness::image_result r = harness::run_image_acting(
      {"--clock", "real", "--for", "150s", "--console", "--state", state}, {"net_app: ready", "net_app: done"},
      {[&](int, const std::string &) {
         for (const std::string &c : changes) said += modem_client::ask(control, c) + "; ";
       },
       [](int pid, const std::string &) { kill(pid, SIGTERM); }});
  *console = said + "\n" + r.console;
  bytes out = r.console.find("net_app: done") != std::string::npos ? get(state, "/datatx/net.out") : bytes{};
  fs::remove_all(state);
  return out;
}

// The network information from the modem peer's scenario: by default LTE
// M1 with full service (registered, RAT 7), its signal, operator, cells,
// networks and eDRX settings; then its change at run time: limited service
// told as the registration indication (state 2, no RAT given) and a new
// signal level in the next answer. A GSM network while roaming and LTE
// NB1 give the other RATs, states and cell records.
TEST(NimbNet, TheNetworkInformationFollowsTheModemsScenario) {
  const uint32_t none = 0xFF, unset = 0xEEEE;
  auto neg = [](int v) { return static_cast<uint32_t>(v); };
  // Word: what it holds, and its value on LTE M1 by default.
  const std::vector<std::pair<const char *, uint32_t>> lte = {{"context opened", 0},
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
                                                             {"RSSI", neg(-85)},
                                                             {"RSRP", neg(-95)},
                                                             {"no error rate on LTE", none},
                                                             {"MCC", 1},
                                                             {"MNC", 1},
                                                             {"operator on LTE M1", 7},
                                                             {"serving cell and one neighbour", 2},
                                                             {"serving PCI", 101},
                                                             {"serving RSRP in dB, truncated", neg(-95)},
                                                             {"the neighbour, not the serving cell's own row", 102},
                                                             {"one network", 1},
                                                             {"the current one", 2},
                                                             {"on LTE", 9},
                                                             {"eDRX set accepted", 1},
                                                             {"eDRX read back", 0x47},
                                                             {"the new RSSI in the next answer", neg(-61)},
                                                             {"indication 3 refused", 0},
                                                             {"the mode kept after the refused 2", 0}};
  struct change {
    size_t word;
    uint32_t want;
    const char *what;
  };
  struct run {
    const char *name;
    std::string scenario;
    std::vector<std::string> changes;
    std::vector<change> differences;
  } runs[] = {
      {"LTE M1", "", {"scenario set nas.signal -61", "scenario set nas.lte 1"}, {}},
      {"GSM roaming",
       "nas.lte none\nnas.gsm 2\nnas.roaming 1\nnas.mcc 262\nnas.mnc 015\nnas.gsm_cells 77/33/60/5/30\nnas.scan\n",
       {"scenario set nas.gsm_rssi -61", "scenario set nas.gsm 1"},
       {{4, 5, "registered, roaming"},
        {5, 0, "on GSM"},
        {13, 0, "signal on GSM"},
        {14, neg(-70), "GSM RSSI"},
        {15, unset, "no additional record on GSM"},
        {16, 0, "error rate on GSM"},
        {17, 262, "MCC of three digits"},
        {18, 15, "MNC of three digits"},
        {19, 0, "operator on GSM"},
        {21, 1, "the GSM serving cell's timing advance at 16"},
        {22, neg(-70), "its received level in dBm at 20"},
        {23, 33, "the GSM neighbour's area code at 4"},
        {24, 0, "no networks"},
        {25, unset, "no first network"},
        {26, unset, "no first network"}}},
      {"LTE NB1",
       "nas.lte_mode 3\nnas.domain 4\n",
       {"scenario set nas.signal -61", "scenario set nas.roaming 1"},
       {{5, 8, "on LTE NB1"},
        {7, 5, "full service, roaming"},
        {8, 7, "LTE in the indication"},
        {19, 8, "operator on LTE NB1"}}},
  };
  for (const run &r : runs) {
    std::string console;
    const bytes out = net_app_run(r.scenario, r.changes, &console);
    ASSERT_EQ(out.size(), 128u) << r.name << "\n" << console;
    std::vector<std::pair<const char *, uint32_t>> want = lte;
    for (const change &c : r.differences) want[c.word] = {c.what, c.want};
    for (size_t i = 0; i < want.size(); i++)
      EXPECT_EQ(word(out, i), want[i].second) << r.name << ": " << want[i].first;
  }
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
  ASSERT_NE(r.console.find("sock_app: done: a line over TCP and a datagram over UDP came back from 10.0.2.2:" +
                           std::to_string(servers.port())),
            std::string::npos)
      << r.console;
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

// A directory of the test's servers, removed with the object.
struct temp_dir {
  explicit temp_dir(const char *name) : path(harness::fresh_state_dir(name)) {}
  ~temp_dir() { fs::remove_all(path); }
  std::string file(const std::string &name) const { return path + "/" + name; }
  std::string path;
};

// A server program of the test on the host, its output in a log, stopped
// with the object.
struct host_server {
  pid_t pid = -1;
  std::string log;
  bool start(const std::vector<std::string> &argv, const std::string &logfile) {
    log = logfile;
    std::string cmd = "exec";
    for (const std::string &a : argv) cmd += " '" + a + "'";
    cmd += " > '" + log + "' 2>&1";
    const char *sh[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
    return posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char **>(sh), environ) == 0;
  }
  std::string text() const {
    const bytes b = read_file(log);
    return std::string(b.begin(), b.end());
  }
  bool running() {
    int st;
    return pid > 0 && waitpid(pid, &st, WNOHANG) == 0;
  }
  ~host_server() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

// Asks 127.0.0.1:port for the time from the host until a synchronised
// server answers (chronyd's local reference takes a moment); the bound is
// a hang guard.
bool ntp_server_synchronised(uint16_t port, host_server &srv) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  timeval tv{0, 200000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool ok = false;
  while (!ok && srv.running() && std::chrono::steady_clock::now() < until) {
    uint8_t q[48] = {0x23};
    q[47] = 1;
    uint8_t r[48];
    if (sendto(fd, q, sizeof q, 0, reinterpret_cast<sockaddr *>(&a), sizeof a) != sizeof q) break;
    if (recv(fd, r, sizeof r, 0) == sizeof r) ok = r[1] != 0 && (r[0] >> 6) != 3;
    if (!ok) usleep(200000);
  }
  close(fd);
  return ok;
}

// What ntp_app wrote after asking 10.0.2.2:port, the host's loopback
// through the modem's gateway, once it printed end_text.
bytes ntp_app_run(uint16_t port, std::string *console, const char *end_text = "ntp_app: done") {
  std::string state = harness::fresh_state_dir("nimb-ntp");
  const std::string ini = "host=10.0.2.2\nport=" + std::to_string(port) + "\n";
  EXPECT_EQ(put(state, bytes(ini.begin(), ini.end()), "/datatx/ntp_app.ini"), 0);
  harness::image_result r = boot_module(state, "ntp_app.mbn", end_text);
  *console = r.console;
  bytes out = r.console.find(end_text) != std::string::npos ? get(state, "/datatx/ntp.out") : bytes{};
  fs::remove_all(state);
  return out;
}

// A module asks Debian's chronyd, serving its local clock on the host's
// loopback (local stratum 8, allow), for the time over the data call and
// gets the host's time.
TEST(NimbNet, AModuleGetsTheTimeFromChronydThroughTheDataCall) {
  if (access("/usr/sbin/chronyd", X_OK) != 0) GTEST_SKIP() << "no chronyd";
  temp_dir d("nimb-ntp-chrony");
  const uint16_t port = harness::free_loopback_port();
  ASSERT_NE(port, 0);
  // Its own clock only: no sources, no step of any clock (-x), nothing of
  // the host's files, no command port.
  std::ofstream(d.file("chrony.conf")) << "local stratum 8\nallow\nport " << port
                                       << "\nbindaddress 127.0.0.1\ncmdport 0\npidfile " << d.file("chronyd.pid")
                                       << "\ndriftfile " << d.file("drift") << "\n";
  host_server chronyd;
  ASSERT_TRUE(chronyd.start({"/usr/sbin/chronyd", "-x", "-d", "-f", d.file("chrony.conf")}, d.file("chronyd.log")));
  ASSERT_TRUE(ntp_server_synchronised(port, chronyd)) << chronyd.text();
  const uint32_t before = static_cast<uint32_t>(time(nullptr));
  std::string console;
  const bytes out = ntp_app_run(port, &console);
  const uint32_t after = static_cast<uint32_t>(time(nullptr));
  ASSERT_EQ(out.size(), 56u) << console << chronyd.text();
  EXPECT_NE(console.find("ntp_app: time "), std::string::npos) << console;
  const struct {
    size_t word;
    uint32_t want;
    const char *what;
  } rows[] = {{0, 0, "open"},          {1, 1, "PDP init"},       {2, 1, "activation"},
              {3, 1, "told up"},       {4, 0x3001, "UDP socket"}, {5, 0, "bound to the context"},
              {6, 1, "one attempt"},   {7, 0, "nothing ignored"}, {8, 1, "a valid reply"},
              {9, 8, "chronyd's local stratum"}, {12, 0, "UDP close"}, {13, 1, "deactivation"}};
  for (const auto &r : rows) EXPECT_EQ(word(out, r.word), r.want) << r.what;
  EXPECT_GE(word(out, 10), before);
  EXPECT_LE(word(out, 10), after);
  EXPECT_LT(word(out, 11), 1000000u);
}

// Against a fake server: a short reply, one whose originate timestamp does
// not echo the request, a kiss-o'-death (stratum 0), an unsynchronised
// server (stratum 16, leap 3), a 49-byte reply and a valid reply from
// another port are each ignored
// before the valid one is taken; a server that never answers is asked
// three times (waits of 1, 2 and 4 s) and no time comes.
TEST(NimbNet, AModulesNtpQueryIgnoresBadRepliesAndRetriesWhenNoneComes) {
  const struct {
    const char *plan;
    uint32_t attempts, ignored, valid, seconds, micros;
  } runs[] = {{"short,origin,stratum0,stratum16,long49,leap3,elsewhere,good", 1, 7, 1, 1767323045, 500000},
              {"none", 3, 0, 0, 0, 0}};
  for (const auto &run : runs) {
    SCOPED_TRACE(run.plan);
    temp_dir d("nimb-ntp-fake");
    const uint16_t port = harness::free_loopback_port();
    ASSERT_NE(port, 0);
    host_server fake;
    ASSERT_TRUE(fake.start({"/usr/bin/python3", HX_NTP_FAKE, "127.0.0.1", std::to_string(port), run.plan},
                           d.file("fake.log")));
    for (int i = 0; i < 3000 && fake.text().find("READY") == std::string::npos && fake.running(); i++) usleep(10000);
    ASSERT_NE(fake.text().find("READY"), std::string::npos) << fake.text();
    std::string console;
    const bytes out = ntp_app_run(port, &console, run.valid ? "ntp_app: done" : "ntp_app: no time");
    ASSERT_EQ(out.size(), 56u) << console << fake.text();
    EXPECT_EQ(word(out, 6), run.attempts) << "attempts";
    EXPECT_EQ(word(out, 7), run.ignored) << "replies ignored";
    EXPECT_EQ(word(out, 8), run.valid) << "a valid reply";
    EXPECT_EQ(word(out, 10), run.seconds) << "seconds since 1970";
    EXPECT_EQ(word(out, 11), run.micros) << "microseconds";
    EXPECT_EQ(fake.text().find("REQ " + std::to_string(run.attempts + 1)), std::string::npos) << fake.text();
    EXPECT_NE(fake.text().find("REQ " + std::to_string(run.attempts) + " 48"), std::string::npos) << fake.text();
    // It says what it got, or what failed, and done only after a time came.
    EXPECT_NE(console.find(run.valid ? "ntp_app: time 1767323045 (stratum 2, from 10.0.2.2:"
                                     : "ntp_app: no time: no valid reply from 10.0.2.2:" + std::to_string(port) +
                                           " to 3 requests (0 replies ignored)"),
              std::string::npos)
        << console;
    EXPECT_EQ(console.find("ntp_app: done") != std::string::npos, static_cast<bool>(run.valid)) << console;
    EXPECT_EQ(word(out, 13), 1u) << "deactivation";
  }
}

}  // namespace
