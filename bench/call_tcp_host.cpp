#include "call_tcp_host.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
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

void host_close(int fd) {
  if (fd >= 0) close(fd);
}
