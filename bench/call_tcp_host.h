// The host's side of the data-call benchmark, kept apart from the stack's
// headers (its socket names are the host's): a sink on the host's loopback
// that counts what its connections send, and a host client that fills it.
#ifndef CALL_TCP_HOST_H
#define CALL_TCP_HOST_H

#include <stddef.h>
#include <stdint.h>

#include <string>

struct host_sink;
// Listening on 127.0.0.1 at an ephemeral port, reading every connection on
// host threads; null when it cannot listen. Start it before the kernel runs:
// host threads started from a thread of the run keep to the run's one host
// CPU.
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
// Reads len bytes into buf; false when the connection fails or ends first.
bool host_recv_all(int fd, uint8_t *buf, size_t len);
void host_close(int fd);

// A second guest of the modem's gateway for the host-to-host row: a child
// process in a user and network namespace of its own holds a TAP device at
// 10.0.2.100/24 on slirp's network and makes TCP sockets of that namespace
// on request, so the host's own stack sends through the same slirp instance
// as the call (a child, since a threaded process cannot enter a user
// namespace of its own). Start it before the boot's threads, so the child
// forks from a quiet process; null with why when this host cannot.
struct ns_guest;
ns_guest *ns_guest_start(std::string *why);
void ns_guest_stop(ns_guest *g);
// Leaves the TAP device open across exec and names it in
// HX_MODEM_BENCH_TAP, where the modem peer the board starts next takes it
// as a second guest of its gateway.
bool ns_guest_hand_to_peer(ns_guest *g);
// A TCP connection from the namespace to 10.0.2.2:port (the host's
// loopback through slirp), its sends and reads bounded at a minute; -1
// with why.
int ns_guest_connect(ns_guest *g, uint16_t port, std::string *why);
// Runs a shell command in the namespace (the host's programs, 10.0.2.2 the
// host's loopback) and answers its exit status; -1 with why when the child
// is gone. Bounded at two minutes.
int ns_guest_run(ns_guest *g, const std::string &command, std::string *why);

#endif
