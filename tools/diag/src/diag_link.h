// The tool's link to a diagnostic port: a TCP host:port, a pty or serial
// device path, or the module's USB diagnostic function ("usb:HOST:PORT", its
// USB/IP port), as one file descriptor of raw bytes.
#ifndef HXDIAG_DIAG_LINK_H
#define HXDIAG_DIAG_LINK_H

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace hxdiag {

class link {
public:
  // Opens the port; false with error() set when it cannot.
  bool open(const std::string &port);
  link();
  link(const link &) = delete;
  link &operator=(const link &) = delete;
  ~link();
  bool write_all(const uint8_t *data, size_t size);
  // Up to size bytes within timeout_ms: the count, 0 on time-out, -1 when
  // the port closed or failed.
  long read_some(uint8_t *data, size_t size, int timeout_ms);
  const std::string &error() const { return error_; }

private:
  bool open_usb(const std::string &host, const std::string &port);

  int fd_ = -1;
  std::string error_;
  // The USB link: a thread moves bytes between the far end of a socket
  // pair and the diagnostic function's bulk endpoints.
  // (Owned; a plain pointer keeps <unistd.h>'s link() out of this header.)
  struct usb_bridge;
  usb_bridge *usb_ = nullptr;
};

} // namespace hxdiag

#endif
