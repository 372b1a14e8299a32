// The modem link model: shared memory and the hardware mutex registers as
// one file that the modem peer maps too, the peer process itself (started
// at reset, brought back when it ends, stopped with the run), and the
// interrupts between the two processors over a socket pair.
#include "board_modem.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "board_bam.h"
#include "board_gic.h"
#include "board_internal.h"
#include "modem_a2.h"
#include "modem_layout.h"
#include "modem_link.h"

extern char **environ;

namespace {

// A peer gets this long (host time) to lay its side out; a sanitised build
// starts slowly.
constexpr int kReadyTimeoutMs = 30000;
// A peer asked to end gets this long (host time) before it is killed.
constexpr int kEndTimeoutMs = 5000;
// A processor that masks the modem's down interrupt, or never idles, lets
// the modem come back after this long (host time) all the same.
constexpr int kDownSeenTimeoutMs = 10000;
// A modem that keeps dying is not brought back for ever.
constexpr uint32_t kMaxRestarts = 16;
// The virtual clock waits this long (host time) for the peer to report the
// work handed to it taken; a peer that makes no progress for as long is
// taken as not answering, and the clock goes on without it.
constexpr uint64_t kQuietTimeoutNs = 5000000000ull;

struct modem_state {
  modem_smem view;         // the region as the board sees it
  volatile uint32_t *mutexes;
  void *a2;                // the data engine's rings (modem_a2.h)
  pid_t pid;
  int link;                // the board's end of the wire
  int wake[2];             // tells the reader to stop
  pthread_t reader;
  bool reader_running;
  bool stopping;
  uint32_t downs, ups;
  int nudge[2];            // tells the reader a hold began
  // The work handed to the peer on this wire: words sent, words it has
  // reported taken, and the clock's hold while they differ.
  uint32_t sent, taken;
  bool ready;              // the peer is in its loop and reports quiet
  bool holding;
  bool unanswering;        // a hold ran out: none until the peer reports again
  uint64_t hold_since_ns;  // host time of the hold or its last progress
};
modem_state g = {{}, nullptr, nullptr, -1, -1, {-1, -1}, {}, false, false, 0, 0,
                 {-1, -1}, 0, 0, false, false, false, 0};
std::string g_peer_path;

void close_fd(int &fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

uint64_t host_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

void release_locked() {
  if (!g.holding) return;
  g.holding = false;
  board_clock_release_locked();
}

// The peer's work outstanding holds the virtual clock: a request and its
// time-out armed, nothing else to run, would otherwise jump to the
// time-out before the peer has read the request. Lock held.
void hold_if_busy_locked() {
  if (g.holding || !g.ready || g.unanswering || g.sent == g.taken) return;
  if (board_clock_get_mode() != BOARD_CLOCK_VIRTUAL) return;
  g.holding = true;
  g.hold_since_ns = host_ns();
  board_clock_hold_locked();
  // The reader sleeps without a bound while nothing is held.
  if (g.nudge[1] >= 0 && write(g.nudge[1], "h", 1) < 0) {
  }
}

// A word has gone to the peer on the current wire. Lock held.
void handed_locked() {
  g.sent++;
  hold_if_busy_locked();
}

// The peer's quiet word: what it has taken of what was sent. Lock held.
void quiet_locked(uint32_t word) {
  uint32_t behind = (g.sent - word) & MODEM_LINK_QUIET_SEQ_MASK;
  uint32_t taken = g.sent - behind;
  bool progress = taken != g.taken;
  g.taken = taken;
  g.unanswering = false;
  if (g.sent == g.taken) {
    release_locked();
  } else if (g.holding) {
    if (progress) g.hold_since_ns = host_ns();
  } else {
    hold_if_busy_locked();
  }
}

// A new wire, or none: nothing handed on it yet. Lock held.
void wire_reset_locked() {
  release_locked();
  g.sent = g.taken = 0;
  g.ready = false;
  g.unanswering = false;
}

// Only the modem's own lines: the peer is another processor, not a way to
// raise any line of this one.
void raise_locked(uint32_t line) {
  if (line == MODEM_IRQ_SMD || line == MODEM_IRQ_SMSM || line == MODEM_IRQ_SMP2P || line == MODEM_IRQ_GLINK)
    board_irq_pulse(line);
  // Not a line: the data engine's ring towards this processor changed.
  if (line == MODEM_A2_WORD) board_bam_a2_from_modem_locked();
}

// The data engine has transfers for the modem. Lock held.
void a2_notify() {
  uint32_t bits = 1u << MODEM_A2_NOTIFY_BIT;
  if (g.link >= 0 && send(g.link, &bits, sizeof bits, MSG_NOSIGNAL | MSG_DONTWAIT) == (ssize_t)sizeof bits)
    handed_locked();
}

// Lock held (the IPC register's listener).
void rung(void *, uint32_t value) {
  uint32_t bits = value & MODEM_IPC_BITS;
  if (!bits || g.link < 0) return;
  // The wire is a local socket with room for far more than the rings in
  // flight; a full or closed one means the modem is not listening.
  if (send(g.link, &bits, sizeof bits, MSG_NOSIGNAL | MSG_DONTWAIT) == (ssize_t)sizeof bits) handed_locked();
}

// Starts a peer on a fresh wire. Lock held.
bool spawn_locked() {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
  const char *state = board_get_config()->state_dir ? board_get_config()->state_dir : "var";
  std::string parent = std::to_string(getpid());
  // The peer reports its work taken only to a board whose clock waits for it.
  const char *clock = board_clock_get_mode() == BOARD_CLOCK_VIRTUAL ? "virtual" : "real";
  const char *argv[] = {g_peer_path.c_str(), "--state", state,  "--link", "3", "--parent", parent.c_str(),
                        "--clock",           clock,   nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, sv[1], 3);
  pid_t pid;
  // The board's threads keep SIGINT and SIGTERM blocked for its signal
  // thread; the peer must not inherit that mask, or the SIGTERM that ends it
  // would never arrive.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // In a process group of its own: a terminal's Ctrl-C goes to the image,
  // whose orderly shutdown ends the peer; the peer never takes it itself.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  int rc = posix_spawn(&pid, argv[0], &actions, &attr, const_cast<char *const *>(argv), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  close(sv[1]);
  if (rc != 0) {
    close(sv[0]);
    board_trace("board: modem peer %s cannot start: %s", argv[0], strerror(rc));
    return false;
  }
  g.pid = pid;
  g.link = sv[0];
  wire_reset_locked();
  return true;
}

// What the wire holds, at most max words, waiting at most timeout_ms (-1
// for ever) for the first or until the wake pipe says stop. The count
// read, 0 stop or time-out, -1 the peer is gone, -2 the nudge pipe (watched
// when nudged is true) says a hold began.
int read_words(int fd, uint32_t *words, size_t max, int timeout_ms, bool nudged = false) {
  size_t have = 0;
  uint8_t *p = reinterpret_cast<uint8_t *>(words);
  while (!have || have % sizeof *words) {
    pollfd fds[3] = {{fd, POLLIN, 0}, {g.wake[0], POLLIN, 0}, {g.nudge[0], POLLIN, 0}};
    // A word begun is finished whatever the bound: the peer writes whole words.
    int n = poll(fds, g.wake[0] < 0 ? 1 : have || !nudged ? 2 : 3, have ? -1 : timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || (fds[1].revents & POLLIN)) return 0;
    if (!have && (fds[2].revents & POLLIN) && !(fds[0].revents & POLLIN)) {
      char drain[16];
      while (read(g.nudge[0], drain, sizeof drain) > 0) {
      }
      return -2;
    }
    // Everything the peer wrote so far in one read, then only the rest of
    // a word the read ended inside.
    size_t want = have ? sizeof *words - have % sizeof *words : max * sizeof *words;
    ssize_t r = read(fd, p + have, want);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return -1;
    have += (size_t)r;
  }
  return (int)(have / sizeof *words);
}

int read_word(int fd, uint32_t *word, int timeout_ms) { return read_words(fd, word, 1, timeout_ms) == 1 ? 1 : 0; }

// Waits for the peer's ready word, raising the lines it rings meanwhile.
// Called with the lock held when held is true.
bool wait_ready(int fd, bool held) {
  for (;;) {
    uint32_t w;
    if (read_word(fd, &w, kReadyTimeoutMs) != 1) return false;
    if (w == MODEM_LINK_READY) return true;
    if ((w & MODEM_LINK_QUIET_TAG_MASK) == MODEM_LINK_QUIET) continue;
    if (!held) board_lock();
    raise_locked(w);
    if (!held) board_unlock();
  }
}

std::string exit_reason(int status) {
  char b[64];
  if (WIFSIGNALED(status)) {
    snprintf(b, sizeof b, "killed by signal %d", WTERMSIG(status));
  } else {
    snprintf(b, sizeof b, "exit status %d", WEXITSTATUS(status));
  }
  return b;
}

// On the chip a modem's restart takes far longer than this processor's
// reaction to its going down; a peer process is back in milliseconds, and
// on a loaded host could clear the reset bit before the processor ever
// looked (its SMSM handler compares the word with what it saw last, so the
// down would be lost). The restart waits until the processor has taken the
// down interrupt and gone idle since, its deferred handling done. Lock held.
void await_down_seen_locked() {
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  bool taken = false;
  uint64_t idle_mark = 0;
  for (;;) {
    board_intc_line_state l;
    board_intc_line_get(MODEM_IRQ_SMSM, &l);
    if (!l.enabled || g.stopping || board_stop_requested_locked()) return;
    if (!taken && !l.pending && !l.active) {
      taken = true;
      idle_mark = board_idle_count_locked();
    } else if (taken && board_idle_count_locked() != idle_mark) {
      return;
    }
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long waited_ms = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (waited_ms >= kDownSeenTimeoutMs) return;
    board_unlock();
    usleep(1000);
    board_lock();
  }
}

// The peer ended during the run: the modem went down as its watchdog bite
// leaves it (the reset bit in its SMSM word, its SMSM line raised, its
// hardware locks freed), and it comes back with the region as it was.
bool peer_down(int link) {
  int status = 0;
  pid_t pid;
  board_lock();
  pid = g.pid;
  g.pid = -1;
  if (g.link == link) g.link = -1;
  // A modem that is gone does no work: the clock goes on.
  wire_reset_locked();
  board_unlock();
  close(link);
  if (pid > 0) waitpid(pid, &status, 0);
  board_lock();
  g.downs++;
  board_trace("board: modem down (%s)", exit_reason(status).c_str());
  modem_smem_mark_reset(&g.view);
  // A modem killed inside a hardware lock would hold it for ever; the
  // restart frees what it held, as the restart service does on the chip.
  for (uint32_t n = 0; n < BOARD_TCSR_MUTEX_COUNT; n++) {
    uint32_t held = MODEM_MUTEX_ID;
    __atomic_compare_exchange_n(&g.mutexes[n], &held, 0u, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  }
  board_irq_pulse(MODEM_IRQ_SMSM);
  await_down_seen_locked();
  bool again = !g.stopping && g.downs <= kMaxRestarts && spawn_locked();
  int next = g.link;
  board_unlock();
  if (!again) return false;
  if (!wait_ready(next, false)) return true;  // the read loop sees why
  board_lock_guard lock;
  g.ups++;
  g.ready = true;
  hold_if_busy_locked();
  board_trace("board: modem back, pid %d", (int)g.pid);
  return true;
}

// How long the reader may wait for the peer's next word: for ever unless a
// hold is on. A hold whose peer made no progress for the whole bound ends
// here, the peer taken as not answering until it reports again. Lock held.
int hold_timeout_ms_locked() {
  if (!g.holding) return -1;
  uint64_t now = host_ns(), end = g.hold_since_ns + kQuietTimeoutNs;
  if (now < end) return (int)((end - now + 999999) / 1000000);
  board_trace("board: the modem peer did not report its work taken in %u s; the clock goes on",
              (unsigned)(kQuietTimeoutNs / 1000000000ull));
  g.unanswering = true;
  release_locked();
  return -1;
}

// The words of one read: every line they raise, the data engine's ring
// looked at once however many words name it, then the last quiet word (it
// counts all the ones before it). Lock held.
void take_words_locked(const uint32_t *words, int count) {
  bool a2 = false, quiet = false;
  uint32_t last_quiet = 0;
  for (int i = 0; i < count; i++) {
    uint32_t w = words[i];
    if (w == MODEM_LINK_READY) continue;
    if ((w & MODEM_LINK_QUIET_TAG_MASK) == MODEM_LINK_QUIET) {
      quiet = true;
      last_quiet = w;
    } else if (w == MODEM_A2_WORD) {
      a2 = true;
    } else {
      raise_locked(w);
    }
  }
  if (a2) raise_locked(MODEM_A2_WORD);
  if (quiet) quiet_locked(last_quiet);
}

void *reader(void *) {
  // A pass of the peer writes its words together; they are taken together.
  uint32_t words[64];
  for (;;) {
    board_lock();
    int link = g.link;
    bool stopping = g.stopping;
    int timeout_ms = hold_timeout_ms_locked();
    board_unlock();
    if (stopping || link < 0) return nullptr;
    int r = read_words(link, words, sizeof words / sizeof words[0], timeout_ms, true);
    if (r == -2) continue;
    if (r == 0) {
      // The stop, or the bound of a hold (looked at above).
      if (timeout_ms < 0) return nullptr;
      continue;
    }
    if (r < 0) {
      board_lock();
      stopping = g.stopping;
      board_unlock();
      if (stopping || !peer_down(link)) return nullptr;
      continue;
    }
    board_lock();
    take_words_locked(words, r);
    board_unlock();
  }
}

bool map_region(int fd) {
  if (ftruncate(fd, MODEM_SMEM_FILE_SIZE) != 0) return false;
  if (board_ram_add_shared("SMEM", BOARD_SMEM_BASE, BOARD_SMEM_SIZE, fd, 0) != 0) return false;
  void *page = mmap(nullptr, 0x1000, PROT_READ | PROT_WRITE, MAP_SHARED, fd, MODEM_MUTEX_PAGE_OFFSET);
  if (page == MAP_FAILED) return false;
  g.mutexes = static_cast<volatile uint32_t *>(page);
  void *a2 = mmap(nullptr, MODEM_A2_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, MODEM_A2_OFFSET);
  if (a2 == MAP_FAILED) return false;
  g.a2 = a2;
  g.view = modem_smem{static_cast<uint8_t *>(board_phys_to_host(BOARD_SMEM_BASE, BOARD_SMEM_SIZE)), BOARD_SMEM_SIZE,
                      g.mutexes, BOARD_TCSR_APPS_PROC_ID};
  return true;
}

}  // namespace

static void board_modem_init(void) {
  g.pid = -1;
  g.link = -1;
  g.stopping = false;
  g.reader_running = false;
  g.downs = g.ups = 0;
  g.holding = false;
  wire_reset_locked();
  bool peer = !g_peer_path.empty();
  int fd;
  if (peer) {
    const char *state = board_get_config()->state_dir ? board_get_config()->state_dir : "var";
    int dir = board_state_dir_open(state, MODEM_STATE_SUBDIR);
    if (dir < 0) {
      int err = errno;
      int top = board_state_dir_open(state, nullptr);
      board_state_refuse("board: state directory %s/%s %s: refused", state, MODEM_STATE_SUBDIR,
                         board_state_what(top, MODEM_STATE_SUBDIR, err, true).c_str());
    }
    // A fresh region at every reset: the modem lays it out again. The file
    // is emptied only once it is known to be the board's own.
    fd = board_state_file_open(dir, MODEM_SMEM_FILE, O_RDWR | O_CREAT, 0600);
    if (fd < 0)
      board_state_refuse("board: state file %s/%s/%s %s: refused", state, MODEM_STATE_SUBDIR, MODEM_SMEM_FILE,
                         board_state_what(dir, MODEM_SMEM_FILE, errno, false).c_str());
    close(dir);
    if (ftruncate(fd, 0) != 0) board_fatal("board: shared memory cannot be emptied: %s", strerror(errno));
  } else {
    fd = memfd_create("smem", MFD_CLOEXEC);
  }
  if (fd < 0 || !map_region(fd)) board_fatal("board: shared memory cannot be mapped: %s", strerror(errno));
  close(fd);
  board_ipc_add_listener(rung, nullptr);
  if (!peer) {
    modem_smem_layout(&g.view);
    return;
  }
  board_bam_a2_link(g.a2, a2_notify);
  if (pipe2(g.wake, O_CLOEXEC) != 0 || pipe2(g.nudge, O_CLOEXEC | O_NONBLOCK) != 0 || !spawn_locked())
    board_fatal("board: the modem peer cannot start");
  if (!wait_ready(g.link, true)) board_fatal("board: the modem peer did not come up");
  g.ups++;
  g.ready = true;
  hold_if_busy_locked();
  board_trace("board: modem up, pid %d", (int)g.pid);
  if (pthread_create(&g.reader, nullptr, reader, nullptr) != 0) board_fatal("board: no modem link thread");
  g.reader_running = true;
}

static void board_modem_fini(void) {
  board_ipc_remove_listener(rung, nullptr);
  g.stopping = true;
  if (g.pid > 0) kill(g.pid, SIGTERM);
  if (g.wake[1] >= 0 && write(g.wake[1], "x", 1) < 0) {
  }
  if (g.reader_running) {
    // The reader takes the machine lock to raise lines.
    board_unlock();
    pthread_join(g.reader, nullptr);
    board_lock();
    g.reader_running = false;
  }
  if (g.pid > 0) {
    kill(g.pid, SIGTERM);
    // A peer that does not end (hung, or stopped by a debugger) must not
    // hold the image's end: it gets a while, then is killed.
    bool gone = false;
    for (int waited_ms = 0; !gone && waited_ms < kEndTimeoutMs; waited_ms += 10) {
      gone = waitpid(g.pid, nullptr, WNOHANG) != 0;
      if (!gone) usleep(10000);
    }
    if (!gone) {
      board_trace("board: the modem peer did not end, killed");
      kill(g.pid, SIGKILL);
      waitpid(g.pid, nullptr, 0);
    }
    g.pid = -1;
  }
  close_fd(g.link);
  wire_reset_locked();
  close_fd(g.wake[0]);
  close_fd(g.wake[1]);
  close_fd(g.nudge[0]);
  close_fd(g.nudge[1]);
  if (g.mutexes) munmap(const_cast<uint32_t *>(g.mutexes), 0x1000);
  g.mutexes = nullptr;
  board_bam_a2_link(nullptr, nullptr);
  if (g.a2) munmap(g.a2, MODEM_A2_SIZE);
  g.a2 = nullptr;
}

extern "C" volatile uint32_t *board_modem_mutex_words(void) { return g.mutexes; }

extern "C" void board_modem_use_peer(const char *path) { g_peer_path = path ? path : ""; }

extern "C" int board_modem_peer_pid(void) {
  board_lock_guard lock;
  int pid = g.pid;
  return pid;
}

extern "C" uint32_t board_modem_down_count(void) {
  board_lock_guard lock;
  uint32_t n = g.downs;
  return n;
}

extern "C" uint32_t board_modem_up_count(void) {
  board_lock_guard lock;
  uint32_t n = g.ups;
  return n;
}

extern const board_model board_model_modem = {.name = "modem link", .init = board_modem_init, .fini = board_modem_fini};
