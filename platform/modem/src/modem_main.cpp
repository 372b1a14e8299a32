// The modem peer process: it maps the shared-memory file the board made,
// lays the region out at its first boot, plays its sides of SMSM and SMP2P,
// answers its control socket, and ends with the image: when its wire to the
// board closes or the board's thread goes away.
//   hx_modem --state DIR --link FD --parent PID [--clock real|virtual]
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "control_lines.h"
#include "modem_a2.h"
#include "modem_gateway.h"
#include "modem_link.h"
#include "modem_peer.h"
#include "modem_scenario.h"

namespace {

constexpr size_t kMaxClients = 8;

int g_link = -1;
// Words taken from the wire, for the quiet word (modem_link.h).
uint32_t g_taken;
// Only a board on the virtual clock waits for the quiet word; on the real
// clock each one would wake the board's reader for nothing.
bool g_report_taken = true;
volatile sig_atomic_t g_stop;
// The words for the board that one pass of the loop produced, written
// together at its end so that the board's reader takes them in one wake-up.
// The data engine's word goes once a pass however many transfers the pass
// moved: the board takes every transfer of the ring when it sees one.
std::vector<uint32_t> g_out;

void on_term(int) { g_stop = 1; }

bool write_all(const void *buf, size_t len) {
  const uint8_t *p = static_cast<const uint8_t *>(buf);
  size_t done = 0;
  while (done < len) {
    ssize_t n = write(g_link, p + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += (size_t)n;
  }
  return true;
}

// The pass's words, then w when it is not 0: false once the board is gone.
bool send_words(uint32_t w = 0) {
  if (w) g_out.push_back(w);
  bool sent = g_out.empty() || write_all(g_out.data(), g_out.size() * sizeof g_out[0]);
  g_out.clear();
  return sent;
}

// The board has made and checked the modem's directory and its region's
// file; the peer takes them again as the board does, without following a
// link below the state, so that a file put in their place meanwhile is
// never mapped or written through. The directory's descriptor, or -1 after
// saying why.
int open_state_dir(const char *state) {
  int top = open(state, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int dir = top < 0 ? -1 : openat(top, MODEM_STATE_SUBDIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  int err = errno;
  if (top >= 0) close(top);
  if (dir < 0)
    fprintf(stderr, "modem: state directory %s/%s cannot be used: %s\n", state, MODEM_STATE_SUBDIR, strerror(err));
  return dir;
}

int open_region(int dir, const char *state) {
  int fd = openat(dir, MODEM_SMEM_FILE, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != (off_t)MODEM_SMEM_FILE_SIZE)) {
    close(fd);
    fprintf(stderr, "modem: state file %s/%s/%s is not the board's shared memory: refused\n", state,
            MODEM_STATE_SUBDIR, MODEM_SMEM_FILE);
    return -1;
  }
  if (fd < 0)
    fprintf(stderr, "modem: cannot open %s/%s/%s: %s\n", state, MODEM_STATE_SUBDIR, MODEM_SMEM_FILE, strerror(errno));
  return fd;
}

int listen_control(int dir, const std::string &path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) {
    close(fd);
    return -1;
  }
  memcpy(a.sun_path, path.c_str(), path.size());
  unlinkat(dir, MODEM_CONTROL_SOCKET, 0);
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The words the board has sent so far, their bits together (each pass of a
// side looks at all its work, so rings that queued up are one ring): their
// count, or 0 once the board is gone.
uint32_t take_words(uint32_t *bits) {
  uint32_t words[64];
  ssize_t n;
  do n = read(g_link, words, sizeof words);
  while (n < 0 && errno == EINTR && !g_stop);
  if (n <= 0) return 0;
  // The board writes whole words; a read may still end inside one.
  while (n % (ssize_t)sizeof words[0]) {
    ssize_t r = read(g_link, reinterpret_cast<uint8_t *>(words) + n, sizeof words[0] - n % sizeof words[0]);
    if (r < 0 && errno == EINTR && !g_stop) continue;
    if (r <= 0) return 0;
    n += r;
  }
  uint32_t count = (uint32_t)(n / (ssize_t)sizeof words[0]);
  for (uint32_t i = 0; i < count; i++) *bits |= words[i];
  return count;
}

void rung(uint32_t bits) {
  if (bits & (1u << MODEM_IPC_GLINK_BIT)) modem_smd_rung();
  if (bits & (1u << MODEM_IPC_GLINK_SMEM_BIT)) modem_glink_rung();
  if (bits & (1u << MODEM_IPC_SMSM_BIT)) modem_smsm_rung();
  if (bits & (1u << MODEM_IPC_SMP2P_BIT)) modem_smp2p_rung();
  if (bits & (1u << MODEM_A2_NOTIFY_BIT)) {
    modem_bamdmux_rung();
    modem_netsvcs_data_path_check();
  }
}

}  // namespace

void modem_ring_apps(uint32_t line) {
  if (line == MODEM_A2_WORD && std::find(g_out.begin(), g_out.end(), line) != g_out.end()) return;
  g_out.push_back(line);
}

int main(int argc, char **argv) {
  const char *state = nullptr;
  long parent = -1;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--state")) state = argv[i + 1];
    else if (!strcmp(argv[i], "--link")) g_link = atoi(argv[i + 1]);
    else if (!strcmp(argv[i], "--parent")) parent = atol(argv[i + 1]);
    else if (!strcmp(argv[i], "--clock")) g_report_taken = strcmp(argv[i + 1], "real") != 0;
  }
  if (!state || g_link < 0) {
    fprintf(stderr, "usage: hx_modem --state DIR --link FD [--parent PID] [--clock real|virtual]\n");
    return 2;
  }
  // The modem goes with the image, whatever ends it; a parent that is gone
  // already has left the wire closed as well.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (parent > 0 && getppid() != (pid_t)parent) return 1;
  signal(SIGPIPE, SIG_IGN);
  // The board ends a run with SIGTERM: the control socket goes with the peer.
  struct sigaction term {};
  term.sa_handler = on_term;
  sigaction(SIGTERM, &term, nullptr);

  std::string dir = std::string(state) + "/" + MODEM_STATE_SUBDIR;
  int dir_fd = open_state_dir(state);
  int fd = dir_fd < 0 ? -1 : open_region(dir_fd, state);
  if (fd < 0) return 2;
  void *map = mmap(nullptr, MODEM_SMEM_FILE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (map == MAP_FAILED) {
    fprintf(stderr, "modem: cannot map shared memory: %s\n", strerror(errno));
    return 1;
  }
  uint8_t *base = static_cast<uint8_t *>(map);
  modem_smem m{base, BOARD_SMEM_SIZE, reinterpret_cast<volatile uint32_t *>(base + MODEM_MUTEX_PAGE_OFFSET),
               MODEM_MUTEX_ID};
  if (!modem_smem_laid_out(&m)) modem_smem_layout(&m);
  std::string control = dir + "/" + MODEM_CONTROL_SOCKET;
  int listener = listen_control(dir_fd, control);
  if (listener < 0) fprintf(stderr, "modem: no control socket at %s\n", control.c_str());
  modem_version_start(&m);
  modem_smsm_start(&m);
  modem_smp2p_start(&m);
  modem_smd_start(&m);
  modem_glink_start(&m);
  modem_bamdmux_start(base + MODEM_A2_OFFSET);
  std::string why;
  if (modem_scenario_load(dir + "/" + MODEM_SCENARIO_FILE, &why) != 0) fprintf(stderr, "modem: scenario: %s\n", why.c_str());
  modem_router_start();
  if (!send_words(MODEM_LINK_READY)) return 1;

  control_lines clients(kMaxClients, modem_control_command);
  while (!g_stop) {
    if (!send_words()) break;
    std::vector<pollfd> fds = {{g_link, POLLIN, 0}};
    const size_t at = clients.watch(listener, fds), gateway = fds.size();
    const int timeout = modem_loc_timeout(modem_gateway_fill(fds));
    const size_t nonip = fds.size();
    modem_nonip_fill(fds);
    if (poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) {
      uint32_t bits = 0;
      uint32_t took = take_words(&bits);
      if (!took) break;  // the board is gone
      rung(bits);
      // The rings this work produced are out: the board's clock may go on.
      g_taken += took;
      if (!send_words(g_report_taken ? MODEM_LINK_QUIET | (g_taken & MODEM_LINK_QUIET_SEQ_MASK) : 0)) break;
    }
    clients.serve(listener, fds, at);
    modem_gateway_poll(fds, gateway, false);
    modem_nonip_poll(fds, nonip);
    modem_loc_poll();
  }
  if (listener >= 0) unlinkat(dir_fd, MODEM_CONTROL_SOCKET, 0);
  return 0;
}
