// The secure monitor's road into the secure world: the peer hx_secureworld,
// started at reset on a socket pair the board owns, gets each monitor call
// and reaches the normal world's memory through the board while it runs.
#include "board_secure.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "board_internal.h"
#include "board_wdog.h"
#include "sw_wire.h"

extern char **environ;

namespace {

// A sanitised peer starts slowly; a call may run a trusted application's
// work, so it gets no bound of its own beyond the peer's life.
constexpr int kReadyTimeoutMs = 30000;
constexpr int kEndTimeoutMs = 5000;

// The convention probe and its 64-bit form: the monitor's own answers.
constexpr uint32_t kProbe32 = 0x82000601u;
constexpr uint32_t kProbe64 = 0xC2000601u;

struct secure_state {
  std::mutex call;  // one call in the secure world at a time
  pid_t pid = -1;
  int link = -1;
};
secure_state g;
std::string g_peer_path;
board_smc_monitor_fn g_test_monitor;
// The call in the secure world now, for a reset's record: its function and
// the board count it went in at; no function while none is.
uint32_t g_in_call;
uint64_t g_in_call_since;

// 1 a packet, 0 time-out, -1 the peer is gone.
int recv_packet(int fd, std::vector<uint8_t> &buf, int timeout_ms) {
  buf.resize(SW_LINK_MAX_PACKET);
  for (;;) {
    pollfd p = {fd, POLLIN, 0};
    int n = poll(&p, 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return 0;
    if (n < 0) return -1;
    ssize_t r = recv(fd, buf.data(), buf.size(), 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return -1;
    buf.resize((size_t)r);
    return 1;
  }
}

uint32_t word(const std::vector<uint8_t> &b, size_t i) {
  uint32_t w = 0;
  if (b.size() >= (i + 1) * 4) memcpy(&w, b.data() + i * 4, 4);
  return w;
}

bool send_words(int fd, const uint32_t *w, size_t n, const void *data = nullptr, size_t len = 0) {
  std::vector<uint8_t> out(n * 4 + len);
  memcpy(out.data(), w, n * 4);
  if (len) memcpy(out.data() + n * 4, data, len);
  const bool sent = send(fd, out.data(), out.size(), MSG_NOSIGNAL) == (ssize_t)out.size();
  // What the bus carried (a key going into the secure world among it) does
  // not stay behind in the board's memory.
  explicit_bzero(out.data(), out.size());
  return sent;
}

// The peer's own memory accesses: only RAM of the normal world, whole.
bool serve_memory(int fd, const std::vector<uint8_t> &pkt) {
  uint32_t kind = word(pkt, 0), phys = word(pkt, 1), len = word(pkt, 2);
  void *host = len <= SW_LINK_MAX_DATA ? board_phys_to_host(phys, len) : nullptr;
  if (kind == SW_LINK_READ) {
    uint32_t head[2] = {SW_LINK_DATA, host ? 0u : 0xFFFFFFFFu};
    return send_words(fd, head, 2, host, host ? len : 0);
  }
  bool ok = host && pkt.size() == 12u + len;
  if (ok) memcpy(host, pkt.data() + 12, len);
  uint32_t head[2] = {SW_LINK_WRITTEN, ok ? 0u : 0xFFFFFFFFu};
  return send_words(fd, head, 2);
}

// The secure world's own register accesses, a word each: the secure
// registers only. They have a kind of their own so that no buffer address
// the normal world hands the secure world can ever name one.
bool serve_register(int fd, const std::vector<uint8_t> &pkt) {
  uint32_t kind = word(pkt, 0), phys = word(pkt, 1);
  uint32_t *reg = board_tcsr_secure_word(phys);
  if (kind == SW_LINK_REG_READ) {
    uint32_t value = reg ? __atomic_load_n(reg, __ATOMIC_SEQ_CST) : 0;
    uint32_t head[2] = {SW_LINK_DATA, reg && pkt.size() == 8 ? 0u : 0xFFFFFFFFu};
    return send_words(fd, head, 2, reg ? &value : nullptr, reg ? 4 : 0);
  }
  bool ok = reg && pkt.size() == 12;
  if (ok) __atomic_store_n(reg, word(pkt, 2), __ATOMIC_SEQ_CST);
  uint32_t head[2] = {SW_LINK_WRITTEN, ok ? 0u : 0xFFFFFFFFu};
  return send_words(fd, head, 2);
}

void stop_peer() {
  if (g.pid > 0) {
    kill(g.pid, SIGTERM);
    bool gone = false;
    for (int waited = 0; !gone && waited < kEndTimeoutMs; waited += 10) {
      gone = waitpid(g.pid, nullptr, WNOHANG) != 0;
      if (!gone) usleep(10000);
    }
    if (!gone) {
      board_trace("board: the secure-world peer did not end, killed");
      kill(g.pid, SIGKILL);
      waitpid(g.pid, nullptr, 0);
    }
  }
  g.pid = -1;
  if (g.link >= 0) close(g.link);
  g.link = -1;
}

bool spawn_peer() {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return false;
  const char *state = board_get_config()->state_dir ? board_get_config()->state_dir : "var";
  const char *argv[] = {g_peer_path.c_str(), "--state", state, "--link", "3", nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, sv[1], 3);
  // The secure world's own log lines go where the board's console goes.
  posix_spawn_file_actions_adddup2(&actions, 2, 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &actions, &attr, const_cast<char *const *>(argv), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  close(sv[1]);
  if (rc != 0) {
    close(sv[0]);
    board_trace("board: secure-world peer %s cannot start: %s", argv[0], strerror(rc));
    return false;
  }
  g.pid = pid;
  g.link = sv[0];
  std::vector<uint8_t> pkt;
  if (recv_packet(g.link, pkt, kReadyTimeoutMs) != 1 || word(pkt, 0) != SW_LINK_READY) {
    board_trace("board: the secure-world peer did not come up");
    stop_peer();
    return false;
  }
  board_trace("board: secure world up, pid %d", (int)g.pid);
  return true;
}

}  // namespace

extern "C" void board_secure_use_peer(const char *path) { g_peer_path = path ? path : ""; }

extern "C" int board_secure_peer_pid(void) { return g.pid; }

extern "C" void board_secure_set_monitor_for_test(board_smc_monitor_fn fn) { g_test_monitor = fn; }

extern "C" int32_t board_smc_call(const uint32_t regs[6], uint32_t ret[3]) {
  if (g_test_monitor) return g_test_monitor(regs, ret);
  if (regs[0] == kProbe32) {
    ret[0] = 1;  // the 32-bit register convention is offered
    return 0;
  }
  if (regs[0] == kProbe64) return 0;  // the 64-bit entry is an empty stub
  std::lock_guard<std::mutex> hold(g.call);
  if (g.link < 0) return -1;
  // The processor is in the secure world until the call returns; the time
  // the peer takes is the host's, not the chip's, and the watchdog does not
  // count it.
  struct wdog_frozen {
    static void set(int on) {
      const bool held = board_lock_held();
      if (!held) board_lock();
      board_wdog_freeze_locked(on);
      if (!held) board_unlock();
    }
    wdog_frozen() { set(1); }
    ~wdog_frozen() { set(0); }
  } frozen;
  struct in_call {
    explicit in_call(uint32_t function) {
      __atomic_store_n(&g_in_call_since, board_clock_now(), __ATOMIC_RELAXED);
      __atomic_store_n(&g_in_call, function, __ATOMIC_RELEASE);
    }
    ~in_call() { __atomic_store_n(&g_in_call, 0u, __ATOMIC_RELEASE); }
  } inside(regs[0]);
  uint32_t call[7] = {SW_LINK_CALL, regs[0], regs[1], regs[2], regs[3], regs[4], regs[5]};
  if (!send_words(g.link, call, 7)) {
    board_trace("board: the secure world is gone: call 0x%08x refused", regs[0]);
    return -1;
  }
  std::vector<uint8_t> pkt;
  for (;;) {
    if (recv_packet(g.link, pkt, -1) != 1) {
      board_trace("board: the secure world ended inside call 0x%08x", regs[0]);
      close(g.link);
      g.link = -1;
      return -1;
    }
    uint32_t kind = word(pkt, 0);
    if (kind == SW_LINK_RESULT) {
      for (int i = 0; i < 3; i++) ret[i] = word(pkt, 2 + i);
      return (int32_t)word(pkt, 1);
    }
    bool served;
    if (kind == SW_LINK_READ || kind == SW_LINK_WRITE) {
      served = serve_memory(g.link, pkt);
    } else if (kind == SW_LINK_REG_READ || kind == SW_LINK_REG_WRITE) {
      served = serve_register(g.link, pkt);
    } else {
      served = false;
    }
    if (!served) {
      board_trace("board: the secure world broke the link inside call 0x%08x", regs[0]);
      close(g.link);
      g.link = -1;
      return -1;
    }
  }
}

void board_secure_describe(char *out, size_t size) {
  const uint32_t function = __atomic_load_n(&g_in_call, __ATOMIC_ACQUIRE);
  if (!function) {
    snprintf(out, size, "secure monitor: in no call\n");
    return;
  }
  const uint64_t since = __atomic_load_n(&g_in_call_since, __ATOMIC_RELAXED);
  snprintf(out, size, "secure monitor: in call 0x%08x for %.3f ms\n", function,
           board_ms_since(board_clock_now(), since));
}

static void board_secure_init(void) {
  stop_peer();
  if (!g_peer_path.empty() && access(g_peer_path.c_str(), X_OK) == 0) spawn_peer();
}

static void board_secure_fini(void) { stop_peer(); }

extern const board_model board_model_secure = {.name = "secure", .init = board_secure_init, .fini = board_secure_fini};
