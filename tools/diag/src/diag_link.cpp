// Opening a diagnostic port: a path is a device (set raw, 115200 baud for a
// real serial line; a pty ignores the speed), anything with a colon and no
// slash is a TCP host:port.
#include "diag_link.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

namespace hxdiag {
namespace {

int open_tcp(const std::string &host, const std::string &port, std::string &error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *res = nullptr;
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    error = host + ":" + port + ": " + gai_strerror(rc);
    return -1;
  }
  int fd = -1;
  for (addrinfo *a = res; a; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (fd < 0) continue;
    if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
    error = host + ":" + port + ": " + strerror(errno);
    close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  return fd;
}

int open_device(const std::string &path, std::string &error) {
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
  if (fd < 0) {
    error = path + ": " + strerror(errno);
    return -1;
  }
  termios t;
  if (tcgetattr(fd, &t) == 0) {
    cfmakeraw(&t);
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    t.c_cflag |= CLOCAL | CREAD;
    tcsetattr(fd, TCSANOW, &t);
  }
  return fd;
}

} // namespace

bool link::open(const std::string &port) {
  size_t colon = port.rfind(':');
  if (port.find('/') == std::string::npos && colon != std::string::npos && colon > 0)
    fd_ = open_tcp(port.substr(0, colon), port.substr(colon + 1), error_);
  else
    fd_ = open_device(port, error_);
  return fd_ >= 0;
}

link::~link() {
  if (fd_ >= 0) close(fd_);
}

bool link::write_all(const uint8_t *data, size_t size) {
  while (size) {
    ssize_t n = write(fd_, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_ = strerror(errno);
      return false;
    }
    data += n;
    size -= (size_t)n;
  }
  return true;
}

long link::read_some(uint8_t *data, size_t size, int timeout_ms) {
  pollfd p = {fd_, POLLIN, 0};
  int rc = poll(&p, 1, timeout_ms);
  if (rc == 0) return 0;
  if (rc < 0) return errno == EINTR ? 0 : -1;
  ssize_t n = read(fd_, data, size);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return 0;
  if (n <= 0) {
    error_ = n == 0 ? "port closed" : strerror(errno);
    return -1;
  }
  return n;
}

} // namespace hxdiag
