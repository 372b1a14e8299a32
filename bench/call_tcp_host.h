// The host's side of the data-call benchmark, kept apart from the stack's
// headers (its socket names are the host's): a sink on the host's loopback
// that counts what its connections send, and a host client that fills it.
#ifndef CALL_TCP_HOST_H
#define CALL_TCP_HOST_H

#include <stddef.h>
#include <stdint.h>

struct host_sink;
// Listening on 127.0.0.1 at an ephemeral port, reading every connection on
// host threads; null when it cannot listen.
host_sink *host_sink_start();
void host_sink_stop(host_sink *s);
uint16_t host_sink_port(const host_sink *s);
// Waits until the sink has read at least total bytes; false after 120 s.
bool host_sink_wait(const host_sink *s, uint64_t total);
uint64_t host_sink_count(const host_sink *s);

// A host TCP connection to 127.0.0.1:port; -1 when it fails.
int host_connect(uint16_t port);
// Sends len bytes of buf on fd; false when the connection fails.
bool host_send_all(int fd, const uint8_t *buf, size_t len);
void host_close(int fd);

#endif
