#include "host_udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

host_udp::host_udp(void (*w)()) : fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)), wait(w) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
    port = ntohs(a.sin_port);
}

host_udp::~host_udp() {
  if (fd >= 0) close(fd);
}

std::string host_udp::receive(uint16_t *from) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (std::chrono::steady_clock::now() < end) {
    if (wait) wait();
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 1) != 1) continue;
    char buf[2048];
    sockaddr_in a{};
    socklen_t len = sizeof a;
    const ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&a), &len);
    if (n < 0) return "";
    *from = ntohs(a.sin_port);
    return std::string(buf, (size_t)n);
  }
  return "";
}

bool host_udp::send_to(uint16_t to, const std::string &bytes) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(to);
  return sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a) ==
         (ssize_t)bytes.size();
}
