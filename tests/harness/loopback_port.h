// A free port of 127.0.0.1 for a server a test starts, the kernel's pick.
// A fixed port is shared by tests that run at once: the LwM2M test server
// binds with SO_REUSEADDR, so a second one on the same port (or on the
// DTLS port above another's) starts without a fault and the client's
// datagrams go to whichever socket the kernel chooses.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace harness {

inline uint16_t free_loopback_port(int type = SOCK_DGRAM) {
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  if (fd >= 0) close(fd);
  return port;
}

// The first of n ports of 127.0.0.1 in a row that nothing holds now, for a
// server that takes a port and the ones above it (0 if none was found).
inline uint16_t free_loopback_ports(unsigned n, int type = SOCK_DGRAM) {
  for (int tries = 0; tries < 100; tries++) {
    const uint16_t first = free_loopback_port(type);
    if (first == 0 || first > 65535u - n) continue;
    bool all = true;
    for (unsigned i = 1; i < n && all; i++) {
      const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(first + i));
      all = fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
      if (fd >= 0) close(fd);
    }
    if (all) return first;
  }
  return 0;
}

}  // namespace harness
