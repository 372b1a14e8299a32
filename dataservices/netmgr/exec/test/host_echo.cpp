// The host's echo server of the data-call tests.
#include "host_echo.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <thread>

// Runs a one-connection TCP echo on the host's loopback, and opens and polls loopback UDP sockets.
// Starting binds and listens before the thread exists, so a client may connect as soon as the port
// is known. The thread and its owner share this record: the count is atomic, and the deleter joins
// before freeing.
struct host_echo {
  int fd = -1;
  uint16_t port = 0;
  std::thread t;
  std::atomic<size_t> echoed{0};
};

void host_echo_deleter::operator()(host_echo *e) const {
  // The accept gives up after its time-out if no connection came.
  if (e->t.joinable()) e->t.join();
  // Closed only after the join, since the thread's accept uses this descriptor.
  if (e->fd >= 0) close(e->fd);
  delete e;
}

host_echo_ptr host_echo_start() {
  host_echo_ptr e(new host_echo);
  e->fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  timeval tv{120, 0};
  // Port 0 lets the kernel choose; getsockname then overwrites a with the port it chose. The
  // receive time-out also bounds accept.
  if (e->fd < 0 || bind(e->fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(e->fd, 1) != 0 ||
      getsockname(e->fd, reinterpret_cast<sockaddr *>(&a), &n) != 0 ||
      setsockopt(e->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
    return nullptr;
  e->port = ntohs(a.sin_port);
  // The thread keeps a plain pointer because ownership moves to the caller on return.
  host_echo *raw = e.get();
  e->t = std::thread([raw] {
    const int c = accept(raw->fd, nullptr, nullptr);
    if (c < 0) return;
    timeval tv2{120, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv2, sizeof tv2);
    char buf[4096];
    // Ends on the peer's close (0), or on an error or time-out (-1).
    for (ssize_t r; (r = read(c, buf, sizeof buf)) > 0;) {
      if (write(c, buf, (size_t)r) != r) break;
      raw->echoed += (size_t)r;
    }
    close(c);
  });
  return e;
}

uint16_t host_echo_port(const host_echo *e) { return e->port; }
size_t host_echo_count(const host_echo *e) { return e->echoed.load(); }

int host_udp_open(uint16_t *port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

bool host_udp_take(int fd, std::string *datagram) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 0) != 1) return false;
  char buf[2048];
  const ssize_t n = recv(fd, buf, sizeof buf, 0);
  // A zero-length datagram gives true and an empty string; on false the string is untouched.
  datagram->assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
  return true;
}

void host_udp_close(int fd) { close(fd); }
