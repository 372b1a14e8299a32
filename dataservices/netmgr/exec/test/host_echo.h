// A server on the host's loopback that echoes what one connection sends,
// kept apart from the stack's headers (its socket names are the host's).
#ifndef HOST_ECHO_H
#define HOST_ECHO_H

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>

struct host_echo;
struct host_echo_deleter {
  void operator()(host_echo *e) const;
};
using host_echo_ptr = std::unique_ptr<host_echo, host_echo_deleter>;
// Listening on 127.0.0.1 at an ephemeral port, serving one connection on a
// host thread; null when it cannot listen.
host_echo_ptr host_echo_start();
uint16_t host_echo_port(const host_echo *e);
size_t host_echo_count(const host_echo *e);

// A datagram socket on 127.0.0.1 at an ephemeral port (-1 when none);
// host_udp_take reads one datagram without waiting (empty when none came).
int host_udp_open(uint16_t *port);
bool host_udp_take(int fd, std::string *datagram);
void host_udp_close(int fd);

#endif
