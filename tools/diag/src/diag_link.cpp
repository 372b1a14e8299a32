// Opening a diagnostic port: a path is a device (set raw, 115200 baud for a
// real serial line; a pty ignores the speed), "usb:HOST:PORT" the module's
// USB device through USB/IP, anything else with a colon and no slash a TCP
// host:port.
#include "diag_link.h"

#include <errno.h>
#include <stdlib.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "usbip_host.h"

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

// The diagnostic port is the composition's first OBEX function: a
// vendor-class interface with bulk IN and OUT and no notification endpoint
// (the modem ports' ACM functions have one).
bool diag_endpoints(const std::vector<uint8_t> &cfg, uint8_t *in, uint8_t *out) {
  bool candidate = false, alt0 = false;
  uint8_t bulk_in = 0, bulk_out = 0, notify = 0;
  auto done = [&] { return candidate && bulk_in && bulk_out && !notify; };
  for (size_t i = 0; i + 1 < cfg.size() && cfg[i] >= 2; i += cfg[i]) {
    if (cfg[i + 1] == 4 && i + 5 < cfg.size()) {
      if (done()) break;
      alt0 = cfg[i + 3] == 0;
      if (!alt0) continue;
      candidate = cfg[i + 5] == 0xFF;
      bulk_in = bulk_out = notify = 0;
    } else if (cfg[i + 1] == 5 && alt0 && i + 3 < cfg.size()) {
      const uint8_t addr = cfg[i + 2], attr = cfg[i + 3] & 3;
      if (attr == 2 && (addr & 0x80)) bulk_in = addr & 0x0F;
      if (attr == 2 && !(addr & 0x80)) bulk_out = addr & 0x0F;
      if (attr == 3) notify = addr;
    }
  }
  if (!done()) return false;
  *in = bulk_in;
  *out = bulk_out;
  return true;
}

} // namespace

struct link::usb_bridge {
  std::thread thread;
  std::atomic<bool> quit{false};
};

link::link() = default;

bool link::open_usb(const std::string &host, const std::string &port) {
  (void)host;  // the board serves USB/IP on the loopback only
  const unsigned long number = strtoul(port.c_str(), nullptr, 10);
  auto usb = std::make_unique<usbip_host>();
  usbip_device dev;
  usbip_ret cfg, set;
  if (number == 0 || number > 65535 || !usb->connect((uint16_t)number)) {
    error_ = "usb:" + host + ":" + port + ": no USB/IP server";
    return false;
  }
  if (usb->import("1-1", &dev, 10000) != 0 || !usb->get_descriptor(2, 0, 0xFFFF, &cfg, 0) ||
      !usb->set_configuration(dev.configuration ? dev.configuration : 1, &set) || set.status != 0) {
    error_ = "usb:" + host + ":" + port + ": the device was not imported and configured";
    return false;
  }
  uint8_t in = 0, out = 0;
  if (!diag_endpoints(cfg.data, &in, &out)) {
    error_ = "usb:" + host + ":" + port + ": the composition has no diagnostic port";
    return false;
  }
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
    error_ = strerror(errno);
    return false;
  }
  fd_ = pair[0];
  const int far = pair[1];
  usb_ = new usb_bridge;
  std::atomic<bool> &quit = usb_->quit;
  usb_->thread = std::thread([&quit, far, in, out, usb = std::move(usb)]() {
    // One IN transfer always waits for the module; what the tool writes
    // goes out as bulk OUT transfers in the order written.
    uint32_t reading = usb->submit(in, true, nullptr, nullptr, 4096);
    uint8_t buf[4096];
    // A reply is waited for only once its first bytes are there (or it was
    // filed while a write waited for its own), so that no wait gives up in
    // the middle of one.
    auto deliver = [&](const usbip_ret &got) {
      for (size_t off = 0; off < got.data.size();) {
        const ssize_t n = write(far, got.data.data() + off, got.data.size() - off);
        if (n <= 0) return false;
        off += (size_t)n;
      }
      reading = usb->submit(in, true, nullptr, nullptr, 4096);
      return true;
    };
    while (!quit && reading) {
      usbip_ret got;
      if (usb->wait(reading, &got, 0)) {
        if (!deliver(got)) break;
        continue;
      }
      pollfd p[2] = {{usb->fd(), POLLIN, 0}, {far, POLLIN, 0}};
      if (poll(p, 2, 20) < 0 && errno != EINTR) break;
      if (p[0].revents) {
        if (!usb->wait(reading, &got, 60000) || !deliver(got)) break;
      }
      if (p[1].revents) {
        const ssize_t n = read(far, buf, sizeof buf);
        if (n <= 0) break;
        usbip_ret w;
        if (!usb->bulk_out(out, std::vector<uint8_t>(buf, buf + n), &w, 0, 10000) || w.status != 0) break;
      }
    }
    usb->close();
    ::close(far);
  });
  return true;
}

bool link::open(const std::string &port) {
  size_t colon = port.rfind(':');
  if (port.rfind("usb:", 0) == 0 && colon > 4)
    return open_usb(port.substr(4, colon - 4), port.substr(colon + 1));
  if (port.find('/') == std::string::npos && colon != std::string::npos && colon > 0)
    fd_ = open_tcp(port.substr(0, colon), port.substr(colon + 1), error_);
  else
    fd_ = open_device(port, error_);
  return fd_ >= 0;
}

link::~link() {
  if (usb_) usb_->quit = true;
  if (fd_ >= 0) close(fd_);
  if (usb_ && usb_->thread.joinable()) usb_->thread.join();
  delete usb_;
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
