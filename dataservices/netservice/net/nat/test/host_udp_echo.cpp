/*
 * Binds a UDP socket to a loopback port the system picks, then sends datagrams back to their
 * senders from a thread that runs until destruction.
 */
#include "host_udp_echo.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

struct host_udp_echo::impl {
  int fd = -1;
  uint16_t port = 0;
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> echoed{0};
  std::thread t;
};

host_udp_echo::host_udp_echo() : impl_(new impl) {
  impl &e = *impl_;
  e.fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // A failure here leaves port() at 0 and starts no thread.
  if (e.fd < 0 || bind(e.fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
      getsockname(e.fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
    return;
  e.port = ntohs(a.sin_port);
  e.t = std::thread([&e] {
    while (!e.stop) {
      pollfd p{e.fd, POLLIN, 0};
      // The 100 ms limit lets an idle loop notice stop, so the destructor's join is not left
      // waiting for traffic.
      if (poll(&p, 1, 100) != 1) continue;
      char buf[2048];
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      const ssize_t n = recvfrom(e.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fl);
      // An empty datagram gets no reply and is not counted.
      if (n > 0 && sendto(e.fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr *>(&from), fl) == n) e.echoed++;
    }
  });
}

host_udp_echo::~host_udp_echo() {
  impl_->stop = true;
  // The thread uses the socket and impl_, so it must end before either goes.
  if (impl_->t.joinable()) impl_->t.join();
  if (impl_->fd >= 0) close(impl_->fd);
}

uint16_t host_udp_echo::port() const { return impl_->port; }
uint32_t host_udp_echo::echoed() const { return impl_->echoed; }
