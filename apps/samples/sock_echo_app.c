/* Sample application of the socket calls: echoes TCP on port 7100 and UDP
 * on port 7101 to whoever sends, waiting in select for both. The mailbox
 * reports what it did; a host that sets param to 1 before the start gets
 * the probe instead (sockets opened until the table is full and left to
 * the module's stop, and the calls on a descriptor it names in words[4],
 * which another module holds), and
 * param 2 at any time ends the echo with every socket closed. Param 3
 * runs the benchmark loops over the loopback instead: commands
 * {kind, count} to UDP port 7199 (1: count datagrams of 512 bytes to
 * itself, 2: count bytes through a TCP connection to itself), each
 * answered when done.
 *
 * Mailbox: state 1 listening, 2 probe done, 3 ended, 4 benchmark ready; counter bytes echoed
 * over TCP; words[0] datagrams echoed, words[1] connections accepted,
 * words[2] sockets the probe opened, words[3] the result of the one that
 * failed, words[5] and words[6] close and select of the other's
 * descriptor; result the last failing call's errno. */
#include "hx_app.h"
#include "hx_print.h"

__attribute__((section(".hx_mailbox"), used)) hx_mailbox hx_mb;

#define TCP_PORT 7100
#define UDP_PORT 7101
#define MAX_CONNS 4

static uint8_t buf[1460];

static int32_t call(uint32_t id, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5, uint32_t a6) {
  uint32_t args[10] = {a3, a4, a5, a6};
  return hx_kernel_call(id, a1, a2, args);
}

static uint16_t swap16(uint16_t v) { return (uint16_t)((v << 8) | (v >> 8)); }

static int32_t open_bound(int32_t type, uint16_t port) {
  int32_t d = call(ZUBO_SOCKET_ID_SOCKET, ZUBO_AF_INET, (uint32_t)type, 0, 0, 0, 0);
  if (d < 0) return -1;
  uint32_t on = 1;
  call(ZUBO_SOCKET_ID_SETSOCKOPT, (uint32_t)d, 0xFFFF, ZUBO_SO_REUSEADDR, (uint32_t)&on, 4, 0);
  zubo_sockaddr_in a = {ZUBO_AF_INET, swap16(port), 0, {0}};
  if (call(ZUBO_SOCKET_ID_BIND, (uint32_t)d, (uint32_t)&a, sizeof a, 0, 0, 0) != 0) {
    hx_mb.result = (uint32_t)call(ZUBO_SOCKET_ID_ERRNO, (uint32_t)d, 0, 0, 0, 0, 0);
    call(ZUBO_SOCKET_ID_CLOSE, (uint32_t)d, 0, 0, 0, 0, 0);
    return -1;
  }
  return d;
}

static void probe(void) {
  int32_t mine[ZUBO_SOCK_MAX + 1];
  uint32_t n = 0;
  for (; n <= ZUBO_SOCK_MAX; n++) {
    mine[n] = call(ZUBO_SOCKET_ID_SOCKET, ZUBO_AF_INET, ZUBO_SOCK_DGRAM, 0, 0, 0, 0);
    if (mine[n] < 0) break;
  }
  hx_mb.words[2] = n;
  hx_mb.words[3] = n <= ZUBO_SOCK_MAX ? (uint32_t)mine[n] : 0;
  int32_t other = (int32_t)hx_mb.words[4];
  zubo_fd_set_t set;
  call(ZUBO_SOCKET_ID_FD_ZERO, (uint32_t)&set, 0, 0, 0, 0, 0);
  set.fd_count = 1;
  set.fd_array[0] = other;
  hx_mb.words[6] = (uint32_t)call(ZUBO_SOCKET_ID_SELECT, (uint32_t)&set, 0, 0, 0, 0, 0);
  hx_mb.words[5] = (uint32_t)call(ZUBO_SOCKET_ID_CLOSE, (uint32_t)other, 0, 0, 0, 0, 0);
  /* Its sockets stay open: the module's stop closes them. */
  hx_mb.state = 2;
}

static int32_t send_all(int32_t d, const uint8_t *p, int32_t n) {
  while (n > 0) {
    int32_t k = call(ZUBO_SOCKET_ID_SEND, (uint32_t)d, (uint32_t)p, (uint32_t)n, 0, 0, 0);
    if (k <= 0) return -1;
    p += k;
    n -= k;
  }
  return 0;
}

static void echo(void) {
  int32_t listener = open_bound(ZUBO_SOCK_STREAM, TCP_PORT);
  int32_t udp = open_bound(ZUBO_SOCK_DGRAM, UDP_PORT);
  const int32_t listening =
      listener < 0 || udp < 0 ? -1 : call(ZUBO_SOCKET_ID_LISTEN, (uint32_t)listener, 4, 0, 0, 0, 0);
  if (listening != 0) {
    hx_mb.state = 9;
    hx_print("sock_echo_app: failed: %s, result %d",
             listener < 0 ? "the TCP socket on port 7100" : udp < 0 ? "the UDP socket on port 7101" : "the listen",
             (int)(listener < 0 ? listener : udp < 0 ? udp : listening));
    return;
  }
  hx_mb.words[7] = (uint32_t)listener;
  hx_mb.state = 1;
  hx_print("sock_echo_app: echoing TCP on port %u and UDP on port %u", (unsigned)TCP_PORT, (unsigned)UDP_PORT);
  int32_t conns[MAX_CONNS];
  for (int i = 0; i < MAX_CONNS; i++) conns[i] = -1;
  while (hx_mb.param != 2) {
    zubo_fd_set_t rd;
    call(ZUBO_SOCKET_ID_FD_ZERO, (uint32_t)&rd, 0, 0, 0, 0, 0);
    call(ZUBO_SOCKET_ID_FD_SET, (uint32_t)listener, (uint32_t)&rd, 0, 0, 0, 0);
    call(ZUBO_SOCKET_ID_FD_SET, (uint32_t)udp, (uint32_t)&rd, 0, 0, 0, 0);
    for (int i = 0; i < MAX_CONNS; i++)
      if (conns[i] >= 0) call(ZUBO_SOCKET_ID_FD_SET, (uint32_t)conns[i], (uint32_t)&rd, 0, 0, 0, 0);
    /* A bounded wait: the host's end request is seen within it. */
    int32_t ready = call(ZUBO_SOCKET_ID_SELECT, (uint32_t)&rd, 0, 0, 200, 0, 0);
    if (ready <= 0) continue;
    if (call(ZUBO_SOCKET_ID_FD_ISSET, (uint32_t)udp, (uint32_t)&rd, 0, 0, 0, 0) == 1) {
      zubo_sockaddr_in from;
      uint32_t fromlen = sizeof from;
      int32_t n = call(ZUBO_SOCKET_ID_RECVFROM, (uint32_t)udp, (uint32_t)buf, sizeof buf, 0, (uint32_t)&from,
                       (uint32_t)&fromlen);
      if (n > 0 && call(ZUBO_SOCKET_ID_SENDTO, (uint32_t)udp, (uint32_t)buf, (uint32_t)n, 0, (uint32_t)&from,
                        fromlen) == n)
        hx_mb.words[0]++;
    }
    if (call(ZUBO_SOCKET_ID_FD_ISSET, (uint32_t)listener, (uint32_t)&rd, 0, 0, 0, 0) == 1) {
      zubo_sockaddr_in peer;
      uint32_t peerlen = sizeof peer;
      int32_t c = call(ZUBO_SOCKET_ID_ACCEPT, (uint32_t)listener, (uint32_t)&peer, (uint32_t)&peerlen, 0, 0, 0);
      int placed = 0;
      for (int i = 0; c >= 0 && i < MAX_CONNS && !placed; i++)
        if (conns[i] < 0) {
          conns[i] = c;
          placed = 1;
        }
      if (c >= 0 && !placed) call(ZUBO_SOCKET_ID_CLOSE, (uint32_t)c, 0, 0, 0, 0, 0);
      if (c >= 0) hx_mb.words[1]++;
    }
    for (int i = 0; i < MAX_CONNS; i++) {
      if (conns[i] < 0 || call(ZUBO_SOCKET_ID_FD_ISSET, (uint32_t)conns[i], (uint32_t)&rd, 0, 0, 0, 0) != 1) continue;
      int32_t n = call(ZUBO_SOCKET_ID_RECV, (uint32_t)conns[i], (uint32_t)buf, sizeof buf, 0, 0, 0);
      if (n > 0 && send_all(conns[i], buf, n) == 0) {
        hx_mb.counter += (uint32_t)n;
        continue;
      }
      if (n < 0) hx_mb.result = (uint32_t)call(ZUBO_SOCKET_ID_ERRNO, (uint32_t)conns[i], 0, 0, 0, 0, 0);
      call(ZUBO_SOCKET_ID_CLOSE, (uint32_t)conns[i], 0, 0, 0, 0, 0);
      conns[i] = -1;
    }
  }
  for (int i = 0; i < MAX_CONNS; i++)
    if (conns[i] >= 0) call(ZUBO_SOCKET_ID_CLOSE, (uint32_t)conns[i], 0, 0, 0, 0, 0);
  call(ZUBO_SOCKET_ID_CLOSE, (uint32_t)listener, 0, 0, 0, 0, 0);
  call(ZUBO_SOCKET_ID_CLOSE, (uint32_t)udp, 0, 0, 0, 0, 0);
  hx_mb.state = 3;
  hx_print("sock_echo_app: done: %u bytes echoed over TCP in %u connections, %u datagrams", (unsigned)hx_mb.counter,
           (unsigned)hx_mb.words[1], (unsigned)hx_mb.words[0]);
}

static int32_t recv_all(int32_t d, uint8_t *p, int32_t n) {
  while (n > 0) {
    int32_t k = call(ZUBO_SOCKET_ID_RECV, (uint32_t)d, (uint32_t)p, (uint32_t)n, 0, 0, 0);
    if (k <= 0) return -1;
    p += k;
    n -= k;
  }
  return 0;
}

static uint8_t chunk[8192];

static void bench(void) {
  int32_t ctl = open_bound(ZUBO_SOCK_DGRAM, 7199), rx = open_bound(ZUBO_SOCK_DGRAM, 7198);
  int32_t tx = call(ZUBO_SOCKET_ID_SOCKET, ZUBO_AF_INET, ZUBO_SOCK_DGRAM, 0, 0, 0, 0);
  int32_t listener = open_bound(ZUBO_SOCK_STREAM, 7197);
  int32_t c = call(ZUBO_SOCKET_ID_SOCKET, ZUBO_AF_INET, ZUBO_SOCK_STREAM, 0, 0, 0, 0);
  zubo_sockaddr_in lo = {ZUBO_AF_INET, swap16(7198), 0x0100007Fu, {0}};
  zubo_sockaddr_in tcp = {ZUBO_AF_INET, swap16(7197), 0x0100007Fu, {0}};
  uint32_t peerlen = 0;
  if (ctl < 0 || rx < 0 || tx < 0 || listener < 0 || c < 0 ||
      call(ZUBO_SOCKET_ID_LISTEN, (uint32_t)listener, 1, 0, 0, 0, 0) != 0 ||
      call(ZUBO_SOCKET_ID_CONNECT, (uint32_t)c, (uint32_t)&tcp, sizeof tcp, 0, 0, 0) != 0) {
    hx_mb.state = 9;
    return;
  }
  int32_t s = call(ZUBO_SOCKET_ID_ACCEPT, (uint32_t)listener, 0, (uint32_t)&peerlen, 0, 0, 0);
  if (s < 0) {
    hx_mb.state = 9;
    return;
  }
  hx_mb.state = 4;
  for (;;) {
    uint32_t cmd[2];
    zubo_sockaddr_in from;
    uint32_t fromlen = sizeof from;
    if (call(ZUBO_SOCKET_ID_RECVFROM, (uint32_t)ctl, (uint32_t)cmd, sizeof cmd, 0, (uint32_t)&from,
             (uint32_t)&fromlen) != (int32_t)sizeof cmd)
      continue;
    int32_t rc = 0;
    if (cmd[0] == 1) {
      for (uint32_t i = 0; i < cmd[1] && rc == 0; i++) {
        if (call(ZUBO_SOCKET_ID_SENDTO, (uint32_t)tx, (uint32_t)buf, 512, 0, (uint32_t)&lo, sizeof lo) != 512 ||
            call(ZUBO_SOCKET_ID_RECV, (uint32_t)rx, (uint32_t)buf, sizeof buf, 0, 0, 0) != 512)
          rc = -1;
      }
    } else if (cmd[0] == 2) {
      for (uint32_t done = 0; done < cmd[1] && rc == 0; done += sizeof chunk)
        if (send_all(c, chunk, sizeof chunk) != 0 || recv_all(s, chunk, sizeof chunk) != 0) rc = -1;
    } else {
      break;
    }
    hx_mb.result = (uint32_t)rc;
    call(ZUBO_SOCKET_ID_SENDTO, (uint32_t)ctl, (uint32_t)&rc, sizeof rc, 0, (uint32_t)&from, fromlen);
  }
  call(ZUBO_SOCKET_ID_CLOSE, (uint32_t)s, 0, 0, 0, 0, 0);
  call(ZUBO_SOCKET_ID_CLOSE, (uint32_t)c, 0, 0, 0, 0, 0);
  call(ZUBO_SOCKET_ID_CLOSE, (uint32_t)listener, 0, 0, 0, 0, 0);
  call(ZUBO_SOCKET_ID_CLOSE, (uint32_t)tx, 0, 0, 0, 0, 0);
  call(ZUBO_SOCKET_ID_CLOSE, (uint32_t)rx, 0, 0, 0, 0, 0);
  call(ZUBO_SOCKET_ID_CLOSE, (uint32_t)ctl, 0, 0, 0, 0, 0);
  hx_mb.state = 3;
}

void hx_module_start(uint32_t param) {
  (void)param;
  hx_mb.magic = HX_MAILBOX_MAGIC;
  if (hx_mb.param == 1)
    probe();
  else if (hx_mb.param == 3)
    bench();
  else
    echo();
}
