// A UDP socket of the host on the loopback, for tests whose peer sends to
// the host (kept apart: the host's socket headers clash with the stack's).
#ifndef HOST_UDP_H
#define HOST_UDP_H

#include <stdint.h>

#include <string>

struct host_udp {
  // wait runs between looks while a receive waits (the firmware's threads
  // get the processor).
  explicit host_udp(void (*wait)());
  ~host_udp();
  host_udp(const host_udp &) = delete;
  host_udp &operator=(const host_udp &) = delete;
  // One datagram, or "" after a generous bound; *from is the sender's port.
  std::string receive(uint16_t *from);
  bool send_to(uint16_t port, const std::string &bytes);
  int fd;
  uint16_t port = 0;
  void (*wait)();
};

#endif
