// Debian's lldb against the module debug server: rspcom's transport on a
// pty, socat from a loopback TCP port to it, and lldb's gdb-remote there.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>

#include "lldb_test_client.h"

// Runs a real lldb against the debug server, with the server's transport moved onto a
// pseudo-terminal that socat bridges to a loopback TCP port. The test first uses its in-process
// client to select the module and stop it at a breakpoint, then sets g_to_pty so that replies
// leave through g_master. From there one loop carries lldb's bytes from the master into rspcom
// until lldb exits. The checks read lldb's captured output and then the module's counter.
extern char **environ;

namespace {

int g_master = -1;
bool g_to_pty;  // the test's own client first, then the pty

// The three parts go out in order as one packet. A write may take only some of the bytes, so each
// part loops until done. The master is non-blocking, so a full pty also ends here as not
// connected.
int32_t pty_write(void *ctx, const uint8_t *s, uint32_t sl, const uint8_t *p, uint32_t pl, const uint8_t *t,
                  uint32_t tl) {
  if (!g_to_pty) return xwrite(ctx, s, sl, p, pl, t, tl);
  const uint8_t *parts[3] = {s, p, t};
  const uint32_t lens[3] = {sl, pl, tl};
  for (int i = 0; i < 3; i++) {
    uint32_t done = 0;
    while (done < lens[i]) {
      const ssize_t n = write(g_master, parts[i] + done, lens[i] - done);
      if (n <= 0) return RSPCOM_ERR_NOT_CONNECTED;
      done += static_cast<uint32_t>(n);
    }
  }
  return 0;
}

// Returns the child's pid, or -1 if it could not be started. The argv pointers borrow from args,
// which outlives the call.
pid_t spawn(const std::vector<std::string> &args, const std::string &out) {
  std::vector<char *> argv;
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Must follow the open of descriptor 1, so that stderr joins stdout in the same file.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// A loopback port nobody listens on now: the kernel's pick for a bound socket.
int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves port 0, which asks the kernel to choose; getsockname then reads the
  // choice back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

// Whether something listens on the loopback port (/proc/net/tcp, state 0A).
bool listening(int port) {
  std::ifstream f("/proc/net/tcp");
  char want[16];
  // The table prints ports as four uppercase hex digits, so 8080 is searched for as ":1F90".
  snprintf(want, sizeof want, ":%04X", port);
  for (std::string line; std::getline(f, line);)
    if (line.find(want) != std::string::npos && line.find(" 0A ") != std::string::npos) return true;
  return false;
}

std::string file_text(const std::string &path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(LldbPeer, LldbReadsTheSixteenRegistersThroughSocat) {
  if (system("command -v lldb >/dev/null && command -v socat >/dev/null") != 0) GTEST_SKIP() << "lldb or socat missing";
  int slave = -1;
  ASSERT_EQ(openpty(&g_master, &slave, nullptr, nullptr, nullptr), 0);
  termios tio;
  tcgetattr(slave, &tio);
  // Raw mode stops the terminal from echoing the server's replies back to it or translating bytes.
  cfmakeraw(&tio);
  tcsetattr(slave, TCSANOW, &tio);
  const std::string pty = ttyname(slave);
  // Without this, read in the loop below would block while lldb is silent, and its exit would go
  // unnoticed.
  fcntl(g_master, F_SETFL, fcntl(g_master, F_GETFL) | O_NONBLOCK);
  char dir[] = "/tmp/lldb_peer_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string d = dir;
  const int port = free_port();
  ASSERT_GT(port, 0);
  const pid_t socat = spawn({"socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr",
                             "FILE:" + pty + ",raw,echo=0"},
                            d + "/socat.log");
  ASSERT_GT(socat, 0);
  // Looks in the table instead of connecting, because socat without fork serves a single
  // connection and a probe would use it up.
  for (const double until = now() + 60; !listening(port) && now() < until;) usleep(10000);
  ASSERT_TRUE(listening(port));
  g_to_pty = false;
  with_server(
      [&](client &c) {
        start_module();
        ASSERT_EQ(select_reply(c), "OK.Module selected.");
        ASSERT_EQ(c.ask("Z0," + hex8(mailbox()->last_data) + ",4"), "OK");
        ASSERT_EQ(c.packet().substr(0, 3), "T05");
        // Switched only after the stop packet was read, since packet() sees just what xwrite
        // stored.
        g_to_pty = true;
        const pid_t lldb = spawn({"lldb", "--batch", "--no-lldbinit", "--arch", "armv7",
                                  std::string(HX_APPS_DIR) + "/debug_app.elf", "-o",
                                  "gdb-remote 127.0.0.1:" + std::to_string(port), "-o", "register read", "-o",
                                  "process detach"},
                                 d + "/lldb.log");
        ASSERT_GT(lldb, 0);
        int status = 0;
        bool done = false;
        for (const double until = now() + 120; !done && now() < until;) {
          uint8_t buf[512];
          const ssize_t n = read(g_master, buf, sizeof buf);
          if (n > 0) c.ops->rx(c.core, buf, static_cast<uint32_t>(n));
          else tx_thread_sleep(1);
          done = waitpid(lldb, &status, WNOHANG) == lldb;
        }
        if (!done) {
          // The kill keeps the blocking waitpid from hanging; done stays false, so the timeout is
          // still reported.
          kill(lldb, SIGKILL);
          waitpid(lldb, &status, 0);
        }
        const std::string out = file_text(d + "/lldb.log");
        EXPECT_TRUE(done) << out;
        for (const char *name : {"r0 = ", "r10 = ", "fp = ", "r12 = ", "sp = ", "lr = ", "pc = "})
          EXPECT_NE(out.find(name), std::string::npos) << name << "\n" << out;
        char pc[32];
        // The stop must show the breakpoint's own address, not the instruction after it.
        snprintf(pc, sizeof pc, "pc = 0x%08lx", static_cast<unsigned long>(mailbox()->last_data));
        EXPECT_NE(out.find(pc), std::string::npos) << out;
        // The detach lets the module go on.
        const ULONG counter = mailbox()->counter;
        for (int i = 0; i < 1000 && mailbox()->counter < counter + 3; i++) tx_thread_sleep(1);
        EXPECT_GE(mailbox()->counter, counter + 3);
      },
      "debug_app", pty_write);
  g_to_pty = false;
  // Until waitpid collects it, socat's pid cannot be reused, so the signal is harmless even if it
  // has already exited.
  kill(socat, SIGTERM);
  waitpid(socat, nullptr, 0);
  close(slave);
  close(g_master);
  g_master = -1;
  std::filesystem::remove_all(d);
}

}  // namespace
