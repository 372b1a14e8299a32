/* Sample application of the nimb socket family (5) over a PDP context
 * (family 4): brings cid 1 up, sends a line over TCP to the host and port
 * of its settings ("/datatx/sock_app.ini", hx_settings.h; without one
 * 10.0.2.2, the modem's gateway to the host's loopback, port 7) and reads
 * it back, then a datagram over UDP to the same port number, read back in
 * non-blocking mode after a select; a few bad calls show the errors; then
 * the context goes down. What it got goes to "/datatx/sock.out", and it
 * prints "sock_app: done" and what came back, or "sock_app: failed:", the
 * first call that failed and its result.
 *
 * Words: 0 open (0), 1 PDP init (1), 2 activation (1), 3 told up (1), 4 TCP
 * socket (its handle), 5 connect (0), 6 send (the line's length), 7 the
 * line came back whole (1), 8 TCP close (0), 9 UDP socket (its handle), 10
 * non-blocking set (0), 11 recv with nothing there (-1), 12 its errno (35,
 * would block), 13 sendto (the datagram's length), 14 select (1), 15
 * recvfrom (the length), 16 the sender was the server (1), 17 send on a
 * handle never made (-1), 18 its errno (27, not a socket), 19 send from a
 * buffer outside the module, 20 connect to an address outside it, 21 recv
 * of a negative length (each 0xEE0B: refused by the dispatcher), 22 UDP
 * close (0), 23 deactivation (1). */
#include "hx_app.h"
#include "hx_io.h"
#include "hx_nimb.h"
#include "hx_print.h"
#include "hx_settings.h"

__attribute__((section(".hx_mailbox"), used)) hx_mailbox hx_mb;

#define PDP 0x1001u
#define TCP 0x3001u
#define UDP 0x3002u

static nimb_app app;
static uint32_t out[24];
static char out_path[] = "/datatx/sock.out";
static char settings_path[] = "/datatx/sock_app.ini";
static hx_settings settings = {.host = "10.0.2.2", .apn = "internet", .port = 7};
static volatile uint32_t up;
static char line[] = "a line through the nimb sockets\n";
static char back[64];
static char datagram[] = "a datagram";

static uint32_t on_delivery(uint32_t id, uint32_t descriptor, uint32_t record) {
  (void)id;
  (void)descriptor;
  if (hx_nimb_pdp_up(record)) up = 1;
  return 0;
}

static uint32_t sock(uint16_t sub, uint32_t handle, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3,
                     uint32_t a4) {
  return hx_nimb_sock(&app, sub, handle, a0, a1, a2, a3, a4);
}

static uint32_t pdp(uint16_t sub) { return hx_nimb_pdp(&app, sub, PDP, 1, settings.apn); }

static int same(const char *a, const char *b, uint32_t n) {
  for (uint32_t i = 0; i < n; i++)
    if (a[i] != b[i]) return 0;
  return 1;
}

static void write_out(void) {
  hx_file_write(out_path, out, sizeof out);
}

/* The calls a user's sample makes, in order, and what each gives when it
 * works (the bad calls' errors are the file's to show). */
static const struct {
  uint8_t word;
  uint32_t want;
  const char *what;
} steps[] = {{0, 0, "opening the nimb API"},
             {1, 1, "the PDP init"},
             {2, 1, "the activation of cid 1"},
             {3, 1, "waiting 60 s for cid 1 to come up"},
             {4, TCP, "the TCP socket"},
             {5, 0, "the TCP connect"},
             {6, sizeof line - 1, "the TCP send"},
             {7, 1, "reading the line back"},
             {8, 0, "the TCP close"},
             {9, UDP, "the UDP socket"},
             {10, 0, "setting the UDP socket non-blocking"},
             {13, sizeof datagram - 1, "the UDP sendto"},
             {14, 1, "the select for the answer (5 s)"},
             {15, sizeof datagram - 1, "the UDP recvfrom"},
             {16, 1, "the answer coming from the server"},
             {22, 0, "the UDP close"},
             {23, 1, "the deactivation"}};

static void say(void) {
  for (uint32_t i = 0; i < sizeof steps / sizeof steps[0]; i++)
    if (out[steps[i].word] != steps[i].want) {
      hx_print("sock_app: failed: %s, result %d", steps[i].what, (int)out[steps[i].word]);
      return;
    }
  hx_print("sock_app: done: a line over TCP and a datagram over UDP came back from %s:%u", settings.host,
           (unsigned)settings.port);
}

static uint16_t swap16(uint16_t v) { return (uint16_t)((v << 8) | (v >> 8)); }

void hx_module_start(uint32_t param) {
  (void)param;
  hx_mb.magic = HX_MAILBOX_MAGIC;
  hx_settings_read(settings_path, &settings);
  hx_print("sock_app: echoing over TCP and UDP with %s:%u on cid 1, APN %s", settings.host, (unsigned)settings.port,
           settings.apn);
  nimb_app_init(&app, on_delivery);
  out[0] = (uint32_t)nimb_app_open(&app);
  out[1] = pdp(NIMB_PDP_SUB_INIT);
  out[2] = pdp(NIMB_PDP_SUB_ACTIVATE);
  for (int i = 0; i < 1200 && !up; i++) hx_sleep_ms(50);
  out[3] = up;

  nimb_sockaddr_in to = {0, NIMB_SOCKET_AF_INET, swap16((uint16_t)settings.port), 0, {0}};
  hx_settings_ipv4(settings.host, &to.address);
  out[4] = sock(NIMB_SOCKET_SUB_SOCKET, TCP, NIMB_SOCKET_AF_INET, 1 /* stream */, 0, 0, 0);
  out[5] = sock(NIMB_SOCKET_SUB_CONNECT, TCP, (uint32_t)&to, sizeof to, 0, 0, 0);
  out[6] = sock(NIMB_SOCKET_SUB_SEND, TCP, (uint32_t)line, sizeof line - 1, 0, 0, 0);
  uint32_t got = 0;
  while (got < sizeof line - 1) {
    int32_t k = (int32_t)sock(NIMB_SOCKET_SUB_RECV, TCP, (uint32_t)(back + got), sizeof line - 1 - got, 0, 0, 0);
    if (k <= 0) break;
    got += (uint32_t)k;
  }
  out[7] = got == sizeof line - 1 && same(back, line, got);
  out[8] = sock(NIMB_SOCKET_SUB_CLOSE, TCP, 0, 0, 0, 0, 0);

  out[9] = sock(NIMB_SOCKET_SUB_SOCKET, UDP, NIMB_SOCKET_AF_INET, 2 /* datagram */, 0, 0, 0);
  uint32_t on = 1;
  out[10] = sock(NIMB_SOCKET_SUB_IOCTL, UDP, NIMB_SOCKET_FIONBIO, (uint32_t)&on, 0, 0, 0);
  out[11] = sock(NIMB_SOCKET_SUB_RECV, UDP, (uint32_t)back, sizeof back, 0, 0, 0);
  out[12] = sock(NIMB_SOCKET_SUB_ERRNO, 0, 0, 0, 0, 0, 0);
  out[13] = sock(NIMB_SOCKET_SUB_SENDTO, UDP, (uint32_t)datagram, sizeof datagram - 1, 0, (uint32_t)&to, sizeof to);
  static nimb_socket_fd_set readable;
  static uint32_t timeout[2] = {5, 0};
  sock(NIMB_SOCKET_SUB_FD_ZERO, 0, (uint32_t)&readable, 0, 0, 0, 0);
  sock(NIMB_SOCKET_SUB_FD_SET, UDP, (uint32_t)&readable, 0, 0, 0, 0);
  out[14] = sock(NIMB_SOCKET_SUB_SELECT, 0, 1, (uint32_t)&readable, 0, 0, (uint32_t)timeout);
  static nimb_sockaddr_in from;
  static uint32_t from_length = sizeof from;
  out[15] = sock(NIMB_SOCKET_SUB_RECVFROM, UDP, (uint32_t)back, sizeof back, 0, (uint32_t)&from, (uint32_t)&from_length);
  out[16] = from.port == to.port && from.family == NIMB_SOCKET_AF_INET && from_length == sizeof from;

  out[17] = sock(NIMB_SOCKET_SUB_SEND, 0x7777u, (uint32_t)line, 4, 0, 0, 0);
  out[18] = sock(NIMB_SOCKET_SUB_ERRNO, 0, 0, 0, 0, 0, 0);
  out[19] = sock(NIMB_SOCKET_SUB_SEND, UDP, 0x1000u, 4, 0, 0, 0);
  out[20] = sock(NIMB_SOCKET_SUB_CONNECT, UDP, 0x1000u, sizeof to, 0, 0, 0);
  out[21] = sock(NIMB_SOCKET_SUB_RECV, UDP, (uint32_t)back, 0x80000000u, 0, 0, 0);
  out[22] = sock(NIMB_SOCKET_SUB_CLOSE, UDP, 0, 0, 0, 0, 0);
  out[23] = pdp(NIMB_PDP_SUB_DEACTIVATE);
  write_out();
  hx_mb.state = 1;
  say();
}
