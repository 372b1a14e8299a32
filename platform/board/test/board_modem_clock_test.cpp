// The virtual clock and the modem peer: work rung to the modem holds the
// clock until the peer reports it taken, so a time-out armed beside a
// request cannot pass while the peer (slow on a loaded host, here stopped)
// has not even read it; a peer that stops answering or dies lets it go.
// Only such a board hears the peer report its work taken.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "board.h"
#include "board_gic.h"
#include "board_modem.h"
#include "modem_link.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kTimeoutCounts = 19200;  // 1 ms of board time
// What the stopped peer's lateness is taken to be: a short while of host
// time in which no board time may pass.
constexpr int kPeerLateMs = 300;

std::atomic<bool> g_expired;
void on_expire(board_alarm *) { g_expired = true; }

double host_s() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

class BoardModemClock : public ::testing::Test {
protected:
  void SetUp() override {
    fs::remove_all(base_);
    fs::create_directories(base_);
    state_ = base_.string();
    board_modem_use_peer(HX_MODEM_PATH);
    board_config cfg;
    board_config_default(&cfg);
    cfg.clock = BOARD_CLOCK_VIRTUAL;
    cfg.state_dir = state_.c_str();
    cfg.console = 1;
    testing::internal::CaptureStderr();
    board_init(&cfg);
    up_ = true;
    peer_ = board_modem_peer_pid();
    ASSERT_GT(peer_, 0);
  }
  void TearDown() override {
    if (up_) finish();
    board_modem_use_peer(nullptr);
    fs::remove_all(base_);
  }

  // The run's end: what the board traced.
  std::string finish() {
    if (peer_ > 0) kill(peer_, SIGCONT);
    board_shutdown();
    up_ = false;
    return testing::internal::GetCapturedStderr();
  }

  // Arms the time-out and rings the modem (as a request to it does).
  void ring_with_time_out() {
    g_expired = false;
    board_lock();
    board_alarm_remove(&alarm_);
    alarm_ = board_alarm{};
    alarm_.expire = on_expire;
    board_alarm_add(&alarm_);
    board_alarm_set(&alarm_, board_clock_now() + kTimeoutCounts);
    board_unlock();
    board_reg_write32(BOARD_IPC_REG, 1u << MODEM_IPC_SMSM_BIT);
  }

  // The peer stopped with its work unread for a while of host time, then
  // going on; the processor idles meanwhile. Whether the time-out passed
  // while the peer was late.
  bool expired_while_late() {
    std::atomic<bool> expired{false};
    std::thread late([&] {
      usleep(kPeerLateMs * 1000);
      expired = g_expired.load();
      kill(peer_, SIGCONT);
    });
    idle_until_expired();
    late.join();
    return expired;
  }

  // The processor with nothing else to run: idles until the time-out.
  void idle_until_expired() {
    board_lock();
    while (!g_expired) board_idle_wait_locked();
    board_alarm_remove(&alarm_);
    board_unlock();
  }

  int holds() {
    board_lock();
    int n = board_clock_holds_locked();
    board_unlock();
    return n;
  }

  fs::path base_ = fs::temp_directory_path() / ("hx300-modem-clock-" + std::to_string(getpid()));
  std::string state_;
  bool up_ = false;
  int peer_ = -1;
  board_alarm alarm_{};
};

// Twice: a second ring while the first may still be in the peer's hands
// must not be released by the quiet word of the first.
TEST_F(BoardModemClock, TimeStandsStillWhileThePeerHasWorkUnread) {
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    if (round == 1) board_reg_write32(BOARD_IPC_REG, 1u << MODEM_IPC_SMSM_BIT);
    ASSERT_EQ(kill(peer_, SIGSTOP), 0);
    uint64_t rung_at;
    board_lock();
    rung_at = board_clock_now();
    board_unlock();
    ring_with_time_out();
    EXPECT_FALSE(expired_while_late()) << "the time-out passed before the peer read its work";
    board_lock();
    EXPECT_GE(board_clock_now(), rung_at + kTimeoutCounts);
    board_unlock();
  }
  EXPECT_EQ(holds(), 0);
  std::string trace = finish();
  EXPECT_EQ(trace.find("did not report its work taken"), std::string::npos) << trace;
}

// A stopped peer holds the clock only for the bound, which the trace tells;
// once it answers again its work holds the clock again.
TEST_F(BoardModemClock, APeerThatDoesNotAnswerLetsTheClockGoAfterItsBound) {
  ASSERT_EQ(kill(peer_, SIGSTOP), 0);
  ring_with_time_out();
  double start = host_s();
  idle_until_expired();
  EXPECT_GE(host_s() - start, 4.0) << "released before its bound";
  EXPECT_EQ(holds(), 0);
  // Going on, the peer reports its old work; from then on new work holds
  // the clock again (until it has reported, rings leave the clock free).
  bool held = false;
  for (double until = host_s() + 30; !held && host_s() < until;) {
    ASSERT_EQ(kill(peer_, SIGCONT), 0);
    usleep(10000);
    ASSERT_EQ(kill(peer_, SIGSTOP), 0);
    ring_with_time_out();
    held = holds() == 1;
    if (!held) idle_until_expired();
  }
  ASSERT_TRUE(held) << "the peer answers again, its work holds the clock";
  EXPECT_FALSE(expired_while_late());
  std::string trace = finish();
  EXPECT_NE(trace.find("board: the modem peer did not report its work taken in 5 s; the clock goes on"),
            std::string::npos)
      << trace;
}

// A peer that dies with work in its hands does no more of it: the clock goes
// on at once, not after the bound.
TEST_F(BoardModemClock, APeerThatDiesReleasesTheClock) {
  ASSERT_EQ(kill(peer_, SIGSTOP), 0);
  ring_with_time_out();
  EXPECT_EQ(holds(), 1);
  ASSERT_EQ(kill(peer_, SIGKILL), 0);
  peer_ = -1;
  idle_until_expired();
  EXPECT_EQ(holds(), 0);
  std::string trace = finish();
  EXPECT_NE(trace.find("board: modem down"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("did not report its work taken"), std::string::npos) << trace;
}

// The peer on a wire of the test's own: rung once, the wire then closed
// from this side, everything it wrote until it ended. Each quiet word tells
// a board on the virtual clock that its work was taken; on the real clock
// nothing waits for it, and each would only wake the board's reader.
TEST(ModemPeerWire, ReportsItsWorkTakenOnlyToABoardWhoseClockWaitsForIt) {
  struct row {
    const char *clock;  // the argument, or none
    uint32_t quiet;     // quiet words expected
  } rows[] = {{"virtual", 1}, {"real", 0}, {nullptr, 1}};
  const fs::path base = fs::temp_directory_path() / ("hx300-modem-wire-" + std::to_string(getpid()));
  for (const row &r : rows) {
    SCOPED_TRACE(r.clock ? r.clock : "no clock given");
    fs::remove_all(base);
    fs::create_directories(base / MODEM_STATE_SUBDIR);
    const std::string smem = (base / MODEM_STATE_SUBDIR / MODEM_SMEM_FILE).string();
    const int region = open(smem.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(region, 0);
    ASSERT_EQ(ftruncate(region, MODEM_SMEM_FILE_SIZE), 0);
    close(region);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    const std::string state = base.string();
    std::vector<const char *> argv = {HX_MODEM_PATH, "--state", state.c_str(), "--link", "3"};
    if (r.clock) argv.insert(argv.end(), {"--clock", r.clock});
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, sv[1], 3);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char *const *>(argv.data()), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(sv[1]);
    // A peer that fails to come up still ends its wire; the bound only
    // keeps a hung one from hanging the test.
    timeval bound{60, 0};
    setsockopt(sv[0], SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    auto next = [&](uint32_t *w) {
      size_t have = 0;
      while (have < sizeof *w) {
        const ssize_t n = read(sv[0], reinterpret_cast<uint8_t *>(w) + have, sizeof *w - have);
        if (n <= 0) return false;
        have += static_cast<size_t>(n);
      }
      return true;
    };
    uint32_t w = 0;
    while (next(&w) && w != MODEM_LINK_READY) {
    }
    ASSERT_EQ(w, MODEM_LINK_READY);
    const uint32_t ring = 1u << MODEM_IPC_SMSM_BIT;
    ASSERT_EQ(write(sv[0], &ring, sizeof ring), static_cast<ssize_t>(sizeof ring));
    ASSERT_EQ(shutdown(sv[0], SHUT_WR), 0);
    uint32_t quiet = 0, last = 0;
    while (next(&w))
      if ((w & MODEM_LINK_QUIET_TAG_MASK) == MODEM_LINK_QUIET) quiet++, last = w;
    close(sv[0]);
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(quiet, r.quiet);
    if (r.quiet) {
      EXPECT_EQ(last, MODEM_LINK_QUIET | 1u) << "the one word rung, taken";
    }
  }
  fs::remove_all(base);
}

}  // namespace
