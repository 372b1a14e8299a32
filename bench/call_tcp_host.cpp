#include "call_tcp_host.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

struct host_sink {
  int listener = -1;
  uint16_t port = 0;
  std::atomic<uint64_t> count{0};
  std::atomic<bool> stopping{false};
  std::thread acceptor;
  std::vector<std::thread> readers;
};

host_sink *host_sink_start() {
  auto *s = new host_sink;
  s->listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof a;
  if (s->listener < 0 || bind(s->listener, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
      listen(s->listener, 8) != 0 || getsockname(s->listener, reinterpret_cast<sockaddr *>(&a), &alen) != 0) {
    if (s->listener >= 0) close(s->listener);
    delete s;
    return nullptr;
  }
  s->port = ntohs(a.sin_port);
  s->acceptor = std::thread([s] {
    for (;;) {
      const int fd = accept4(s->listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0 || s->stopping) {
        if (fd >= 0) close(fd);
        return;
      }
      s->readers.emplace_back([s, fd] {
        std::vector<uint8_t> buf(65536);
        for (;;) {
          const ssize_t n = read(fd, buf.data(), buf.size());
          if (n <= 0) break;
          s->count += (uint64_t)n;
        }
        close(fd);
      });
    }
  });
  return s;
}

void host_sink_stop(host_sink *s) {
  if (!s) return;
  s->stopping = true;
  // Wakes the acceptor with a connection of its own.
  host_close(host_connect(s->port));
  s->acceptor.join();
  for (auto &t : s->readers) t.join();
  close(s->listener);
  delete s;
}

uint16_t host_sink_port(const host_sink *s) { return s->port; }
uint64_t host_sink_count(const host_sink *s) { return s->count; }

bool host_sink_wait(const host_sink *s, uint64_t total) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (s->count < total) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

int host_connect(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

bool host_send_all(int fd, const uint8_t *buf, size_t len) {
  for (size_t pos = 0; pos < len;) {
    const ssize_t n = write(fd, buf + pos, len - pos);
    if (n <= 0) return false;
    pos += (size_t)n;
  }
  return true;
}

bool host_recv_all(int fd, uint8_t *buf, size_t len) {
  for (size_t pos = 0; pos < len;) {
    const ssize_t n = read(fd, buf + pos, len - pos);
    if (n <= 0) return false;
    pos += (size_t)n;
  }
  return true;
}

void host_close(int fd) {
  if (fd >= 0) close(fd);
}

namespace {

constexpr char kGuestDev[] = "hxguest0";
constexpr char kGuestAddr[] = "10.0.2.100", kGuestMask[] = "255.255.255.0", kSlirpHost[] = "10.0.2.2";

std::string sys_error(const char *what) { return std::string(what) + ": " + strerror(errno); }

// A note, and the descriptor fd with it when fd >= 0.
bool send_fd(int sock, const std::string &note, int fd) {
  iovec iov{const_cast<char *>(note.data()), note.size()};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))] = {};
  if (fd >= 0) {
    m.msg_control = ctl;
    m.msg_controllen = sizeof ctl;
    cmsghdr *c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &fd, sizeof fd);
  }
  return sendmsg(sock, &m, MSG_NOSIGNAL) == (ssize_t)note.size();
}

// A note and the descriptor that came with it (-1 none); false when the
// other end is gone or silent for timeout_ms.
bool recv_fd(int sock, std::string *note, int *fd, int timeout_ms) {
  *fd = -1;
  pollfd p{sock, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) != 1) return false;
  char buf[256];
  iovec iov{buf, sizeof buf};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))];
  m.msg_control = ctl;
  m.msg_controllen = sizeof ctl;
  const ssize_t n = recvmsg(sock, &m, MSG_CMSG_CLOEXEC);
  if (n <= 0) return false;
  for (cmsghdr *c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len == CMSG_LEN(sizeof(int)))
      memcpy(fd, CMSG_DATA(c), sizeof *fd);
  note->assign(buf, (size_t)n);
  return true;
}

bool write_file(const char *path, const std::string &text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size();
  close(fd);
  return ok;
}

bool set_addr(int s, unsigned long request, const char *addr) {
  ifreq ifr{};
  memcpy(ifr.ifr_name, kGuestDev, sizeof kGuestDev);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, addr, &a.sin_addr);
  memcpy(&ifr.ifr_addr, &a, sizeof a);
  return ioctl(s, request, &ifr) == 0;
}

// In the child: the namespaces, the TAP device up with its address; its
// descriptor, or -1 with why. The host's uid and gid map to root in the
// user namespace, which gives the device's configuration its right.
int make_guest(uid_t uid, gid_t gid, std::string *why) {
  if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
    *why = sys_error("no user and network namespace (unshare)");
    return -1;
  }
  if (!write_file("/proc/self/setgroups", "deny") ||
      !write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
      !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
    *why = sys_error("the user namespace's maps");
    return -1;
  }
  const int tap = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  ifreq ifr{};
  memcpy(ifr.ifr_name, kGuestDev, sizeof kGuestDev);
  ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
  if (tap < 0 || ioctl(tap, TUNSETIFF, &ifr) != 0) {
    *why = sys_error("no TAP device (/dev/net/tun)");
    if (tap >= 0) close(tap);
    return -1;
  }
  // IPv4 only: the stack's own solicitations would only add to the call's
  // multicast.
  write_file((std::string("/proc/sys/net/ipv6/conf/") + kGuestDev + "/disable_ipv6").c_str(), "1");
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq up{};
  memcpy(up.ifr_name, kGuestDev, sizeof kGuestDev);
  bool ok = s >= 0 && set_addr(s, SIOCSIFADDR, kGuestAddr) && set_addr(s, SIOCSIFNETMASK, kGuestMask) &&
            ioctl(s, SIOCGIFFLAGS, &up) == 0;
  if (ok) {
    up.ifr_flags |= IFF_UP;
    ok = ioctl(s, SIOCSIFFLAGS, &up) == 0;
  }
  if (!ok) *why = sys_error("the TAP device's address");
  if (s >= 0) close(s);
  if (ok) return tap;
  close(tap);
  return -1;
}

// A shell command in the namespace; its exit status, or -1.
int run_in_guest(const char *command) {
  const pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", command, (char *)nullptr);
    _exit(127);
  }
  int status = 0;
  if (pid < 0) return -1;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The child's life, until the parent closes its end: a request of one byte
// 1 gets a TCP socket of its namespace; 2 followed by a command runs that
// command there and answers its exit status.
[[noreturn]] void serve_guest(int sock, uid_t uid, gid_t gid) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  std::string why;
  const int tap = make_guest(uid, gid, &why);
  if (!send_fd(sock, tap < 0 ? why : "OK", tap) || tap < 0) _exit(1);
  close(tap);
  for (;;) {
    char request[4096];
    const ssize_t n = recv(sock, request, sizeof request - 1, 0);
    if (n <= 0) _exit(0);
    if (request[0] == 2) {
      request[n] = 0;
      if (!send_fd(sock, std::to_string(run_in_guest(request + 1)), -1)) _exit(1);
      continue;
    }
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!send_fd(sock, s < 0 ? sys_error("socket") : "OK", s)) _exit(1);
    if (s >= 0) close(s);
  }
}

}  // namespace

struct ns_guest {
  pid_t pid = -1;
  int sock = -1;
  int tap = -1;
};

ns_guest *ns_guest_start(std::string *why) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
    *why = sys_error("socketpair");
    return nullptr;
  }
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  const pid_t pid = fork();
  if (pid == 0) {
    close(sv[0]);
    serve_guest(sv[1], uid, gid);
  }
  close(sv[1]);
  if (pid < 0) {
    *why = sys_error("fork");
    close(sv[0]);
    return nullptr;
  }
  auto *g = new ns_guest{pid, sv[0], -1};
  std::string note;
  if (!recv_fd(g->sock, &note, &g->tap, 30000) || g->tap < 0) {
    *why = note.empty() ? "the namespace's child did not answer" : note;
    ns_guest_stop(g);
    return nullptr;
  }
  return g;
}

void ns_guest_stop(ns_guest *g) {
  if (!g) return;
  close(g->sock);  // the child ends when its end closes
  int status;
  while (waitpid(g->pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (g->tap >= 0) close(g->tap);
  delete g;
}

bool ns_guest_hand_to_peer(ns_guest *g) {
  // Above the descriptors the board hands the peer by number (its wire is 3).
  const int high = fcntl(g->tap, F_DUPFD, 64);
  if (high < 0) return false;
  close(g->tap);
  g->tap = high;
  return setenv("HX_MODEM_BENCH_TAP", std::to_string(g->tap).c_str(), 1) == 0;
}

int ns_guest_connect(ns_guest *g, uint16_t port, std::string *why) {
  const char ask = 1;
  std::string note;
  int fd = -1;
  if (send(g->sock, &ask, 1, MSG_NOSIGNAL) != 1 || !recv_fd(g->sock, &note, &fd, 30000) || fd < 0) {
    *why = note.empty() ? "the namespace's child is gone" : note;
    return -1;
  }
  // Bounded, so that a stalled path fails the row rather than hanging it.
  timeval bound{60, 0};
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, kSlirpHost, &a.sin_addr);
  if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound) != 0 ||
      connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    *why = sys_error("connect to 10.0.2.2");
    close(fd);
    return -1;
  }
  return fd;
}

int ns_guest_run(ns_guest *g, const std::string &command, std::string *why) {
  const std::string request = std::string(1, '\2') + command;
  std::string note;
  int fd = -1;
  if (request.size() >= 4096) {
    *why = "the command is too long";
    return -1;
  }
  // Bounded like a connection's transfers.
  if (send(g->sock, request.data(), request.size(), MSG_NOSIGNAL) != (ssize_t)request.size() ||
      !recv_fd(g->sock, &note, &fd, 120000)) {
    *why = "the namespace's child is gone";
    return -1;
  }
  if (fd >= 0) close(fd);
  return atoi(note.c_str());
}
