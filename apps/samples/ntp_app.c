/* Sample application of an NTP query from a module: brings cid 1 up
 * (family 4), binds a UDP socket of the socket family (5) to the context
 * and asks the NTP server of its settings ("/datatx/ntp_app.ini",
 * hx_settings.h; without one 10.0.2.2, the modem's gateway to the host's
 * loopback, port 123) for the time, the way the firmware's NTP client does:
 * one 48-byte client request (version 4, mode 3) whose transmit fraction is
 * the attempt's own mark, up to three attempts waiting 1, 2 and 4 seconds.
 * A reply counts only when it is exactly 48 bytes long, comes from the
 * server's address and port, has a version, mode 4 (server) or 5
 * (broadcast), a stratum of 1 to 15 (0 is a kiss-o'-death, 16 and above a
 * server not synchronised), no alarm leap indicator
 * (3: the server is not synchronised), its originate timestamp echoing the
 * request's transmit timestamp, and a transmit timestamp; any other reply
 * is ignored and the wait goes on. Then the context goes down.
 *
 * What it got goes to "/datatx/ntp.out", and it prints "ntp_app: time
 * <seconds since 1970>" and "ntp_app: done", or "ntp_app: no time:" and
 * what failed (the call and its result, or the attempts the server let
 * go unanswered).
 *
 * Words: 0 open (0), 1 PDP init (1), 2 activation (1), 3 told up (1), 4 UDP
 * socket (its handle), 5 bound to the context (0), 6 attempts made, 7
 * replies ignored, 8 a valid reply (1), 9 its stratum, 10 the seconds since
 * 1970, 11 the microseconds, 12 UDP close (0), 13 deactivation (1). */
#include "hx_app.h"
#include "hx_io.h"
#include "hx_nimb.h"
#include "hx_print.h"
#include "hx_settings.h"

__attribute__((section(".hx_mailbox"), used)) hx_mailbox hx_mb;

#define PDP 0x1001u
#define UDP 0x3001u
#define NTP_PACKET 48u
#define NTP_ATTEMPTS 3
/* Invalid replies an attempt takes before it gives up waiting: a server
 * that floods the socket cannot hold the module for ever. */
#define NTP_IGNORED_MAX 8u
/* Stratum 16 and above: the server's clock is not synchronised. */
#define NTP_UNSYNCHRONISED 16u
/* Seconds from 1900, NTP's era, to 1970. */
#define NTP_UNIX_OFFSET 2208988800u

static nimb_app app;
static uint32_t out[14];
static char out_path[] = "/datatx/ntp.out";
static char settings_path[] = "/datatx/ntp_app.ini";
static hx_settings settings = {.host = "10.0.2.2", .apn = "internet", .port = 123};
static volatile uint32_t up;
static uint8_t request_packet[NTP_PACKET];
static uint8_t reply[NTP_PACKET + 16];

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

static void write_out(void) {
  hx_file_write(out_path, out, sizeof out);
}

static uint16_t swap16(uint16_t v) { return (uint16_t)((v << 8) | (v >> 8)); }

static uint32_t be32(const uint8_t *p) {
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

static void put_be32(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)(v >> 24);
  p[1] = (uint8_t)(v >> 16);
  p[2] = (uint8_t)(v >> 8);
  p[3] = (uint8_t)v;
}

/* The checks of a reply to the request whose transmit fraction was mark. */
static int valid_reply(uint32_t length, uint32_t mark) {
  /* Only a bare reply: the buffer holds more, so a longer one shows. */
  if (length != NTP_PACKET) return 0;
  const uint8_t leap = reply[0] >> 6, version = (reply[0] >> 3) & 7u, mode = reply[0] & 7u;
  const uint8_t stratum = reply[1];
  if (version == 0 || (mode != 4 && mode != 5) || leap == 3 || stratum == 0 || stratum >= NTP_UNSYNCHRONISED)
    return 0;
  if (be32(reply + 24) != 0 || be32(reply + 28) != mark) return 0;
  return be32(reply + 40) != 0 && be32(reply + 44) != 0;
}

/* Microseconds of an NTP fraction: its upper 32 bits times a million. */
static uint32_t micros(uint32_t fraction) {
  return (uint32_t)(((uint64_t)fraction * 1000000u) >> 32);
}

static void query(const nimb_sockaddr_in *server) {
  static nimb_socket_fd_set readable;
  static uint32_t timeout[2];
  static nimb_sockaddr_in from;
  static uint32_t from_length;
  uint32_t wait_s = 1;
  for (int attempt = 0; attempt < NTP_ATTEMPTS && !out[8]; attempt++, wait_s *= 2) {
    for (uint32_t i = 0; i < NTP_PACKET; i++) request_packet[i] = 0;
    request_packet[0] = 0x23; /* leap 0, version 4, mode 3 */
    /* The attempt's mark: a reply to an earlier attempt does not echo it. */
    const uint32_t mark = 0x5A5A0000u + (uint32_t)attempt + 1u;
    put_be32(request_packet + 44, mark);
    out[6]++;
    if (sock(NIMB_SOCKET_SUB_SENDTO, UDP, (uint32_t)request_packet, NTP_PACKET, 0, (uint32_t)server,
             sizeof *server) != NTP_PACKET)
      return;
    for (uint32_t ignored = 0; ignored < NTP_IGNORED_MAX;) {
      timeout[0] = wait_s;
      timeout[1] = 0;
      sock(NIMB_SOCKET_SUB_FD_ZERO, 0, (uint32_t)&readable, 0, 0, 0, 0);
      sock(NIMB_SOCKET_SUB_FD_SET, UDP, (uint32_t)&readable, 0, 0, 0, 0);
      if (sock(NIMB_SOCKET_SUB_SELECT, 0, 1, (uint32_t)&readable, 0, 0, (uint32_t)timeout) != 1) break;
      from_length = sizeof from;
      const int32_t n = (int32_t)sock(NIMB_SOCKET_SUB_RECVFROM, UDP, (uint32_t)reply, sizeof reply, 0,
                                      (uint32_t)&from, (uint32_t)&from_length);
      const int from_server = from_length == sizeof from && from.family == NIMB_SOCKET_AF_INET &&
                              from.address == server->address && from.port == server->port;
      if (n > 0 && from_server && valid_reply((uint32_t)n, mark)) {
        out[8] = 1;
        out[9] = reply[1];
        out[10] = be32(reply + 40) - NTP_UNIX_OFFSET;
        out[11] = micros(be32(reply + 44));
        break;
      }
      out[7]++;
      ignored++;
    }
  }
}

void hx_module_start(uint32_t param) {
  (void)param;
  hx_mb.magic = HX_MAILBOX_MAGIC;
  hx_settings_read(settings_path, &settings);
  nimb_app_init(&app, on_delivery);
  out[0] = (uint32_t)nimb_app_open(&app);
  out[1] = pdp(NIMB_PDP_SUB_INIT);
  out[2] = pdp(NIMB_PDP_SUB_ACTIVATE);
  for (int i = 0; i < 1200 && !up; i++) hx_sleep_ms(50);
  out[3] = up;

  nimb_sockaddr_in server = {0, NIMB_SOCKET_AF_INET, swap16((uint16_t)settings.port), 0, {0}};
  hx_settings_ipv4(settings.host, &server.address);
  out[4] = sock(NIMB_SOCKET_SUB_SOCKET, UDP, NIMB_SOCKET_AF_INET, 2 /* datagram */, 17 /* UDP */, 0, 0);
  out[5] = sock(NIMB_SOCKET_SUB_SET_CID, UDP, 1, 0, 0, 0, 0);
  if (out[4] == UDP && out[5] == 0) query(&server);
  out[12] = sock(NIMB_SOCKET_SUB_CLOSE, UDP, 0, 0, 0, 0, 0);
  out[13] = pdp(NIMB_PDP_SUB_DEACTIVATE);
  write_out();

  hx_mb.state = 1;
  if (out[1] != 1)
    hx_print("ntp_app: no time: the PDP init failed, result %d", (int)out[1]);
  else if (out[2] != 1)
    hx_print("ntp_app: no time: the activation of cid 1 on APN %s failed, result %d", settings.apn, (int)out[2]);
  else if (!out[3])
    hx_print("ntp_app: no time: cid 1 did not come up in 60 s");
  else if (out[4] != UDP)
    hx_print("ntp_app: no time: the UDP socket failed, result %d", (int)out[4]);
  else if (out[5] != 0)
    hx_print("ntp_app: no time: binding the socket to cid 1 failed, result %d", (int)out[5]);
  else if (!out[8])
    hx_print("ntp_app: no time: no valid reply from %s:%u to %u requests (%u replies ignored)", settings.host,
             (unsigned)settings.port, (unsigned)out[6], (unsigned)out[7]);
  else {
    hx_print("ntp_app: time %u (stratum %u, from %s:%u)", (unsigned)out[10], (unsigned)out[9], settings.host,
             (unsigned)settings.port);
    hx_print("ntp_app: done");
  }
}
