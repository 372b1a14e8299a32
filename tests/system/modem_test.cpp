// The image and its modem peer as a user runs them: they start and stop
// together whatever ends the image, the firmware's state bits are seen on
// the modem's control socket, and a killed modem comes back while the image
// keeps running.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "image.h"
#include "modem_client.h"
#include "modem_layout.h"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <vector>

namespace {

struct run {
  std::string state;
  std::string sock() const { return state + "/modem/control.sock"; }
  harness::image_process image;
  explicit run(const std::string &name) : state(harness::fresh_state_dir(name)) {}
  bool start(const std::string &seconds) {
    return image.start({"--clock", "real", "--for", seconds, "--console", "--state", state});
  }
  int peer_pid() {
    std::string a = modem_client::ask_until(sock(), "pid", "OK ");
    return a.rfind("OK ", 0) == 0 ? std::stoi(a.substr(3)) : -1;
  }
};

TEST(Modem, ThePeerStartsWithTheImageSeesItsBitsAndEndsWithIt) {
  run r("modem-together");
  // Ended by a signal once the firmware's bits are seen, not by a guess of
  // how long a loaded host takes to get there.
  ASSERT_TRUE(r.start("600s"));
  int peer = r.peer_pid();
  ASSERT_GT(peer, 0);
  EXPECT_EQ(modem_client::ask_until(r.sock(), "smsm", "OK apps 0x08000009"), "OK apps 0x08000009 modem 0x00000001");
  kill(r.image.pid(), SIGTERM);
  harness::image_result res = r.image.wait();
  EXPECT_EQ(res.exit_status, 0) << res.console;
  EXPECT_NE(res.console.find("board: modem up, pid " + std::to_string(peer)), std::string::npos) << res.console;
  // The shared-memory users' start-up entries ran to their end, in order,
  // against the region the modem laid out.
  size_t at = 0;
  for (const char *name : {"7a3bd func_name smem", "3c366f7 func_name smem_log", "7a49d func_name smsm",
                           "7a4390 func_name smp2p"}) {
    at = res.console.find(std::string("rcinit: function exit group 0 func_hash ") + name, at);
    ASSERT_NE(at, std::string::npos) << name << "\n" << res.console;
  }
  EXPECT_TRUE(modem_client::wait_gone(peer));
}

TEST(Modem, TheNetworkManagerOpensTheModemsDataPortAtStartUp) {
  run r("modem-netmgr");
  ASSERT_TRUE(r.start("600s"));
  // The start-up task "netmgr_dss" waits for DPM and opens the data port once.
  EXPECT_EQ(modem_client::ask_until(r.sock(), "netsvc", "OK wds 0 nipd 0 dfs 0 wda 0 dpm 1"),
            "OK wds 0 nipd 0 dfs 0 wda 0 dpm 1");
  kill(r.image.pid(), SIGTERM);
  harness::image_result res = r.image.wait();
  EXPECT_EQ(res.exit_status, 0) << res.console;
}

TEST(Modem, NoPeerIsLeftWhenASignalEndsTheImage) {
  for (int sig : {SIGTERM, SIGKILL}) {
    run r("modem-signal");
    ASSERT_TRUE(r.start("600s"));
    int peer = r.peer_pid();
    ASSERT_GT(peer, 0) << sig;
    kill(r.image.pid(), sig);
    r.image.wait();
    EXPECT_TRUE(modem_client::wait_gone(peer)) << "signal " << sig;
  }
}

TEST(Modem, ACorruptModemItemStopsTheImageByItsFatalPathAndTheModemWithIt) {
  run r("modem-corrupt");
  ASSERT_TRUE(r.start("600s"));
  int peer = r.peer_pid();
  ASSERT_GT(peer, 0);
  // Both sides are up first: the modem writes its item's header when it
  // allocates it, which would wipe a corruption made before, and the firmware
  // takes no ring before its own start-up.
  ASSERT_EQ(modem_client::ask_until(r.sock(), "smp2p", "OK link open").rfind("OK link open", 0), 0u);
  // The modem's SMP2P item is the first in the partition it shares with
  // this processor: its header loses the canary.
  int fd = open((r.state + "/modem/smem").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  const uint8_t zero[2] = {0, 0};
  ASSERT_EQ(pwrite(fd, zero, 2, MODEM_PARTITION_OFFSET + 32), 2);
  close(fd);
  // Rung until the image has stopped: a ring before the firmware's SMP2P
  // start-up is not taken; the peer goes with the image.
  EXPECT_EQ(modem_client::ask(r.sock(), "ring smp2p"), "OK");
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (std::chrono::steady_clock::now() < end && modem_client::ask(r.sock(), "ring smp2p") == "OK") usleep(100000);
  if (std::chrono::steady_clock::now() >= end) kill(r.image.pid(), SIGKILL);  // a failure, not a hang
  harness::image_result res = r.image.wait();
  EXPECT_EQ(res.exit_status, 3) << res.console;
  // The fatal error's own text, which only the dump holds, is shown with
  // the console.
  EXPECT_NE(res.console.find("/dump/err_crash_record.bin: smem_partition.cpp:"), std::string::npos) << res.console;
  EXPECT_TRUE(modem_client::wait_gone(peer));
}

TEST(Modem, AKilledModemGoesDownAndComesBackWhileTheImageRuns) {
  run r("modem-restart");
  ASSERT_TRUE(r.start("600s"));
  int first = r.peer_pid();
  ASSERT_GT(first, 0);
  // The firmware has come up to its SMSM word (SMD ready, bit 0x8) before
  // the modem goes down.
  ASSERT_EQ(modem_client::ask_until(r.sock(), "smsm", "OK apps 0x08000009"), "OK apps 0x08000009 modem 0x00000001");
  kill(first, SIGKILL);
  int second = -1;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while ((second <= 0 || second == first) && std::chrono::steady_clock::now() < end) {
    second = r.peer_pid();
    if (second <= 0 || second == first) usleep(20000);
  }
  EXPECT_NE(second, first);
  ASSERT_GT(second, 0);
  // The firmware's word is as it was: the image did not restart.
  EXPECT_EQ(modem_client::ask(r.sock(), "smsm"), "OK apps 0x08000009 modem 0x00000001");
  kill(r.image.pid(), SIGTERM);
  harness::image_result res = r.image.wait();
  EXPECT_EQ(res.exit_status, 0) << res.console;
  EXPECT_NE(res.console.find("board: modem down (killed by signal 9)"), std::string::npos) << res.console;
  EXPECT_NE(res.console.find("board: modem back, pid " + std::to_string(second)), std::string::npos);
  EXPECT_TRUE(modem_client::wait_gone(second));
}

int connect_unix(const std::string &path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.c_str(), path.size());
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads to the end of the stream (the peer closes it).
std::string read_to_end(int fd) {
  std::string text;
  char buf[128];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  return text;
}

TEST(Modem, AClientPastTheLastSlotIsToldAndClosedAndTheSlotsServeOn) {
  run r("modem-clients");
  ASSERT_TRUE(r.start("600s"));
  ASSERT_GT(r.peer_pid(), 0);
  // Eight idle clients take every slot; each answered a line, so each is
  // held by the peer, not waiting in the listener's backlog.
  std::vector<int> idle;
  for (int i = 0; i < 8; i++) {
    int fd = connect_unix(r.sock());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "pid\n", 4), 4);
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n') {
    }
    idle.push_back(fd);
  }
  int extra = connect_unix(r.sock());
  ASSERT_GE(extra, 0);
  EXPECT_EQ(read_to_end(extra), "ERROR too many control clients\n");
  close(extra);
  close(idle.back());
  idle.pop_back();
  // A freed slot takes the next client.
  EXPECT_EQ(modem_client::ask_until(r.sock(), "pid", "OK ").rfind("OK ", 0), 0u);
  for (int fd : idle) close(fd);
  kill(r.image.pid(), SIGTERM);
  EXPECT_EQ(r.image.wait().exit_status, 0);
}

TEST(Modem, ACtrlCOnTheTerminalReachesOnlyTheImageWhichEndsThePeer) {
  run r("modem-ctrl-c");
  ASSERT_TRUE(r.start("600s"));
  int peer = r.peer_pid();
  ASSERT_GT(peer, 0);
  // A terminal signals its foreground job's whole process group.
  ASSERT_EQ(kill(-r.image.pid(), SIGINT), 0);
  harness::image_result res = r.image.wait();
  EXPECT_EQ(res.exit_status, 0) << res.console;
  EXPECT_EQ(res.console.find("modem down"), std::string::npos) << res.console;
  EXPECT_TRUE(modem_client::wait_gone(peer));
  EXPECT_FALSE(std::filesystem::exists(r.sock())) << "the peer's orderly end removes its socket";
}

}  // namespace
