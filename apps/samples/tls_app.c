/* Sample application of the TLS calls: a TLS 1.2 connection to the server
 * at 192.168.225.2, port param, checked against the stored CA list "root",
 * the name "localhost" and the certificates' dates; it sends a line, reads
 * the server's answer, and tries the calls with buffers that are not its
 * own.
 *
 * Mailbox: state 1 connected and line sent, 2 done; words[0] the
 * connect's result, words[1] the write's, words[2] 1 when "pong" came
 * back, words[3] to words[5] the write, read and configure with foreign
 * buffers; counter the bytes read; words[6] a bit a TLS buffer call
 * that answered as it should (0xFF all). Bit 16 of param leaves the
 * connection, its object, its socket and a TLS buffer to the module's
 * stop. */
#include "hx_app.h"
#include "hx_print.h"
#include "zubo_ssl.h"

__attribute__((section(".hx_mailbox"), used)) hx_mailbox hx_mb;

static uint8_t buf[512];
static SSL_config cfg;
/* In the module's data: the kernel calls take buffers of its memory only. */
static char line[] = "hello from the app\n";
static char root[] = "root";

static int32_t call(uint32_t id, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4) {
  uint32_t args[10] = {a3, a4};
  return hx_kernel_call(id, a1, a2, args);
}

static uint16_t swap16(uint16_t v) { return (uint16_t)((v << 8) | (v >> 8)); }

static int has_pong(const uint8_t *p, int32_t n) {
  for (int32_t i = 0; i + 4 <= n; i++)
    if (p[i] == 'p' && p[i + 1] == 'o' && p[i + 2] == 'n' && p[i + 3] == 'g') return 1;
  return 0;
}

void hx_module_start(uint32_t param) {
  (void)param;
  hx_mb.magic = HX_MAILBOX_MAGIC;
  hx_print("tls_app: TLS to 192.168.225.2:%u", (unsigned)(hx_mb.param & 0xFFFFu));
  int32_t d = call(ZUBO_SOCKET_ID_SOCKET, ZUBO_AF_INET, ZUBO_SOCK_STREAM, 0, 0);
  zubo_sockaddr_in to = {ZUBO_AF_INET, swap16((uint16_t)hx_mb.param), 0x02E1A8C0u, {0}};
  const int leave = (hx_mb.param & 0x10000u) != 0;
  call(ZUBO_SOCKET_ID_CONNECT, (uint32_t)d, (uint32_t)&to, sizeof to, 0);
  uint32_t obj = (uint32_t)call(0x102B3, SSL_ROLE_CLIENT, 0, 0, 0);
  call(0x102B8, obj, 2, (uint32_t)root, 0);
  uint32_t con = (uint32_t)call(0x102B4, obj, SSL_PROTOCOL_TLS, 0, 0);
  call(0x102BA, con, (uint32_t)d, 0, 0);
  cfg.domain_check = 1;
  cfg.time_check = 1;
  static const char name[] = "localhost";
  for (uint32_t i = 0; i < sizeof name; i++) cfg.match_name[i] = name[i];
  call(0x102B5, con, (uint32_t)&cfg, 0, 0);
  hx_mb.words[0] = (uint32_t)call(0x102BC, con, 0, 0, 0);
  hx_mb.words[1] = (uint32_t)call(0x102C0, con, (uint32_t)line, sizeof line - 1, 0);
  /* Buffers outside the module's memory (the firmware's low pages, a
   * length past its end). */
  hx_mb.words[3] = (uint32_t)call(0x102C0, con, 0x1000u, 16, 0);
  hx_mb.words[4] = (uint32_t)call(0x102BF, con, (uint32_t)buf, 0x10000000u, 0);
  hx_mb.words[5] = (uint32_t)call(0x102B5, con, 0x1000u, 0, 0);
  /* The TLS buffers: a handle of its own, copies only of its own memory
   * and only inside the buffer. */
  uint32_t ok = 0;
  int32_t h = call(0x102A3, 64, 0, 0, 0);
  ok |= (h != 0) << 0;
  uint32_t args[10] = {(uint32_t)line, sizeof line - 1, 0};
  ok |= (hx_kernel_call(0x102A5, (uint32_t)h, 0, args) == 0) << 1;
  ok |= (hx_kernel_call(0x102A5, (uint32_t)h, 50, args) == -1) << 2;
  uint32_t foreign[10] = {0x1000u, 4, 0};
  ok |= (hx_kernel_call(0x102A5, (uint32_t)h, 0, foreign) == -1) << 3;
  ok |= (hx_kernel_call(0x102A5, (uint32_t)h + 1, 0, args) == -1) << 4;
  ok |= (call(0x102A4, (uint32_t)h, 0, 0, 0) == 0) << 5;
  ok |= (call(0x102A4, (uint32_t)h, 0, 0, 0) == -1) << 6;
  ok |= (call(0x102A3, 16, 3, 0, 0) == 0) << 7;
  hx_mb.words[6] = ok;
  if (leave) call(0x102A3, 256, 1, 0, 0);
  hx_mb.state = 1;
  int32_t got = 0;
  while (got < (int32_t)sizeof buf && !has_pong(buf, got)) {
    int32_t n = call(0x102BF, con, (uint32_t)(buf + got), sizeof buf - (uint32_t)got, 0);
    if (n <= 0) break;
    got += n;
  }
  hx_mb.counter = (uint32_t)got;
  hx_mb.words[2] = (uint32_t)has_pong(buf, got);
  if (!leave) {
    call(0x102BD, con, 0, 0, 0);
    call(0x102BE, obj, 0, 0, 0);
    call(ZUBO_SOCKET_ID_CLOSE, (uint32_t)d, 0, 0, 0);
  }
  hx_mb.state = 2;
  const unsigned port = (unsigned)(hx_mb.param & 0xFFFFu);
  if ((int32_t)hx_mb.words[0] != SSL_OK_HS)
    hx_print("tls_app: failed: the TLS handshake with 192.168.225.2:%u, result %d", port, (int)hx_mb.words[0]);
  else if (hx_mb.words[1] != sizeof line - 1)
    hx_print("tls_app: failed: the write, result %d", (int)hx_mb.words[1]);
  else if (!hx_mb.words[2])
    hx_print("tls_app: failed: reading \"pong\" back, %d bytes came", (int)got);
  else
    hx_print("tls_app: done: TLS 1.2 with 192.168.225.2:%u, \"pong\" came back", port);
}
