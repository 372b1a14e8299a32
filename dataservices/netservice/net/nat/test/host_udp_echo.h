// A UDP echo on the host's loopback, answered from a host thread (kept
// apart from the stack's headers, whose socket names clash with the host's).
#ifndef HOST_UDP_ECHO_H
#define HOST_UDP_ECHO_H

#include <stdint.h>

#include <memory>

class host_udp_echo {
 public:
  host_udp_echo();
  ~host_udp_echo();
  uint16_t port() const;
  uint32_t echoed() const;

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

#endif
