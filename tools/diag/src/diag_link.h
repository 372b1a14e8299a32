// The tool's link to a diagnostic port: a TCP host:port, or a pty or serial
// device path, as one file descriptor of raw bytes.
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
  ~link();
  bool write_all(const uint8_t *data, size_t size);
  // Up to size bytes within timeout_ms: the count, 0 on time-out, -1 when
  // the port closed or failed.
  long read_some(uint8_t *data, size_t size, int timeout_ms);
  const std::string &error() const { return error_; }

private:
  int fd_ = -1;
  std::string error_;
};

} // namespace hxdiag

#endif
