/* Sample application of the nimb SSL family (6) over a socket of family 5
 * and a PDP context (family 4): brings cid 1 up, connects a TCP socket to
 * the host and port of its settings ("/datatx/ssl_app.ini", hx_settings.h;
 * without one 10.0.2.2, the modem's gateway to the host's loopback, port
 * 4433), stores the CA certificate a user put in "/datatx/ssl_app_ca.pem"
 * (PEM, at most 4 KB) as the CA list "ssl_app" (once stored, the plain
 * file is removed; a later start uses the stored list), loads it into a
 * context and makes a TLS 1.2 connection to the server named "localhost"
 * (sent as its name indication) that checks the server's certificate
 * against it, its name and its dates by the module's clock (the
 * network's time must have come), offering the one suite
 * ECDHE-ECDSA-AES128-GCM-SHA256. It sends
 * "gnop\n" and reads until "pong" comes back (a server that reverses
 * lines answers so), then shuts the connection down and takes the context
 * down. What it got goes to "/datatx/ssl.out", and it prints
 * "ssl_app: done" and what it did, or "ssl_app: failed:", the first call
 * that failed and its result.
 *
 * Words: 0 open (0), 1 PDP init (1), 2 activation (1), 3 told up (1), 4
 * TCP socket (its handle), 5 connect (0), 6 the CA list stored (0; 1 when
 * no PEM file was there), 7 context (0), 8 the list loaded (0), 9 a
 * configuration of protocol 5 (-6), 10 the configuration (0), 11 secured
 * a socket never made (-1), 12 the socket secured (0), 13 the handshake
 * (0, -1 when the server was not trusted), 14 the write (5), 15 "pong"
 * came back (1), 16 the shutdown, 17 a write on the connection after it
 * (-1), 18 the configuration deleted (0), 19 the context deleted (0), 20
 * the socket closed (0), 21 deactivation (1). */
#include "hx_app.h"
#include "hx_io.h"
#include "hx_nimb.h"
#include "hx_print.h"
#include "hx_settings.h"

__attribute__((section(".hx_mailbox"), used)) hx_mailbox hx_mb;

#define PDP 0x1001u
#define TCP 0x3001u
#define CTXT 0x6001u
#define CONFIG 0x6002u
#define CON 0x6003u

static nimb_app app;
static uint32_t out[22];
static char out_path[] = "/datatx/ssl.out";
static char settings_path[] = "/datatx/ssl_app.ini";
static char ca_path[] = "/datatx/ssl_app_ca.pem";
static char ca_name[] = "ssl_app";
static char server_name[] = "localhost";
static hx_settings settings = {.host = "10.0.2.2", .apn = "internet", .port = 4433};
static volatile uint32_t up;
static char line[] = "gnop\n";
static uint8_t back[256];
static uint8_t pem[4096];
static uint32_t ca_entry[2];
static nimb_ssl_app_cert ca;
static uint8_t suites[] = {36 /* ECDHE-ECDSA-AES128-GCM-SHA256 */};

static uint32_t on_delivery(uint32_t id, uint32_t descriptor, uint32_t record) {
  (void)id;
  (void)descriptor;
  if (hx_nimb_pdp_up(record)) up = 1;
  return 0;
}

static uint32_t request(uint16_t family, uint16_t sub, void *req) { return hx_nimb_request(&app, family, sub, req); }

static uint32_t sock(uint16_t sub, uint32_t handle, uint32_t a0, uint32_t a1, uint32_t a2) {
  return hx_nimb_sock(&app, sub, handle, a0, a1, a2, 0, 0);
}

static uint32_t ssl(uint16_t sub, uint32_t handle, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3) {
  nimb_ssl_req req = {sizeof req, 0, handle, {a0, a1, a2, a3}};
  return request(NIMB_FAMILY_SSL, sub, &req);
}

static uint32_t pdp(uint16_t sub) { return hx_nimb_pdp(&app, sub, PDP, 1, settings.apn); }

static int32_t fs_call(uint32_t id, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4) {
  uint32_t args[10] = {a3, a4};
  return hx_kernel_call(id, a1, a2, args);
}

static void write_out(void) {
  hx_file_write(out_path, out, sizeof out);
}

/* The user's CA file as the CA list; 1 when there is none. */
static uint32_t store_ca(void) {
  int32_t fd = -1, done = 0;
  if (fs_call(ZUBO_FS_OPEN, (uint32_t)ca_path, 0, (uint32_t)&fd, 0) != ZUBO_FS_OK) return 1;
  fs_call(ZUBO_FS_READ, (uint32_t)fd, (uint32_t)pem, sizeof pem - 1, (uint32_t)&done);
  fs_call(ZUBO_FS_CLOSE, (uint32_t)fd, 0, 0, 0);
  ca_entry[0] = (uint32_t)pem;
  ca_entry[1] = done > 0 ? (uint32_t)done : 0;
  ca.word[0] = 1;
  ca.word[1] = (uint32_t)ca_entry;
  uint32_t r = ssl(NIMB_SSL_SUB_CERT_STORE, 0, 0 /* CA list */, (uint32_t)ca_name, (uint32_t)&ca, 0);
  if (r == 0) fs_call(ZUBO_FS_UNLINK, (uint32_t)ca_path, 0, 0, 0);
  return r;
}

static int has_pong(const uint8_t *p, uint32_t n) {
  for (uint32_t i = 0; i + 4 <= n; i++)
    if (p[i] == 'p' && p[i + 1] == 'o' && p[i + 2] == 'n' && p[i + 3] == 'g') return 1;
  return 0;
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
             {7, 0, "the SSL context"},
             {8, 0, "loading the CA list \"ssl_app\" (stored from ssl_app_ca.pem)"},
             {10, 0, "the TLS 1.2 configuration"},
             {12, 0, "securing the socket"},
             {13, 0,
              "the TLS handshake (the server's certificate against \"ssl_app\", its name \"localhost\", its "
              "dates)"},
             {14, sizeof line - 1, "the write"},
             {15, 1, "reading \"pong\" back"},
             {16, 0, "the shutdown"},
             {18, 0, "deleting the configuration"},
             {19, 0, "deleting the context"},
             {20, 0, "the socket's close"},
             {21, 1, "the deactivation"}};

static void say(void) {
  if (out[6] > 1) {
    hx_print("ssl_app: failed: storing the CA list from %s, result %d", ca_path, (int)out[6]);
    return;
  }
  for (uint32_t i = 0; i < sizeof steps / sizeof steps[0]; i++)
    if (out[steps[i].word] != steps[i].want) {
      hx_print("ssl_app: failed: %s, result %d", steps[i].what, (int)out[steps[i].word]);
      return;
    }
  hx_print("ssl_app: done: TLS 1.2 with %s:%u, \"pong\" came back", settings.host, (unsigned)settings.port);
}

static uint16_t swap16(uint16_t v) { return (uint16_t)((v << 8) | (v >> 8)); }

void hx_module_start(uint32_t param) {
  (void)param;
  hx_mb.magic = HX_MAILBOX_MAGIC;
  hx_settings_read(settings_path, &settings);
  hx_print("ssl_app: TLS to %s:%u on cid 1, APN %s", settings.host, (unsigned)settings.port, settings.apn);
  nimb_app_init(&app, on_delivery);
  out[0] = (uint32_t)nimb_app_open(&app);
  out[1] = pdp(NIMB_PDP_SUB_INIT);
  out[2] = pdp(NIMB_PDP_SUB_ACTIVATE);
  for (int i = 0; i < 1200 && !up; i++) hx_sleep_ms(50);
  out[3] = up;

  nimb_sockaddr_in to = {0, NIMB_SOCKET_AF_INET, swap16((uint16_t)settings.port), 0, {0}};
  hx_settings_ipv4(settings.host, &to.address);
  out[4] = sock(NIMB_SOCKET_SUB_SOCKET, TCP, NIMB_SOCKET_AF_INET, 1 /* stream */, 0);
  out[5] = sock(NIMB_SOCKET_SUB_CONNECT, TCP, (uint32_t)&to, sizeof to, 0);
  out[6] = store_ca();
  out[7] = ssl(NIMB_SSL_SUB_CREATE_CTXT, CTXT, 0, 0, 0, 0);
  out[8] = ssl(NIMB_SSL_SUB_CERT_LOAD, CTXT, 0 /* CA list */, (uint32_t)ca_name, 0, 0);
  out[9] = ssl(NIMB_SSL_SUB_CREATE_CONFIG, CONFIG + 0x100, 5, 1, 0, 0);
  out[10] = ssl(NIMB_SSL_SUB_CREATE_CONFIG, CONFIG, 2 /* TLS 1.2 */, 1, (uint32_t)suites, sizeof suites);
  out[11] = ssl(NIMB_SSL_SUB_SECURE_SOCKET, CON + 0x100, CONFIG, CTXT, 0x7777u, 0);
  out[12] = ssl(NIMB_SSL_SUB_SECURE_SOCKET, CON, CONFIG, CTXT, TCP, (uint32_t)server_name);
  out[13] = ssl(NIMB_SSL_SUB_CONNECT, CON, 0, 0, 0, 0);
  uint32_t got = 0;
  if (out[13] == 0) {
    out[14] = ssl(NIMB_SSL_SUB_WRITE, CON, (uint32_t)line, sizeof line - 1, 0, 0);
    while (got < sizeof back && !has_pong(back, got)) {
      int32_t n = (int32_t)ssl(NIMB_SSL_SUB_READ, CON, (uint32_t)(back + got), sizeof back - got, 0, 0);
      if (n <= 0) break;
      got += (uint32_t)n;
    }
    out[16] = ssl(NIMB_SSL_SUB_SHUTDOWN, CON, 0, 0, 0, 0);
  }
  out[15] = (uint32_t)has_pong(back, got);
  out[17] = ssl(NIMB_SSL_SUB_WRITE, CON, (uint32_t)line, sizeof line - 1, 0, 0);
  out[18] = ssl(NIMB_SSL_SUB_DELETE_CONFIG, CONFIG, 0, 0, 0, 0);
  out[19] = ssl(NIMB_SSL_SUB_DELETE_CTXT, CTXT, 0, 0, 0, 0);
  out[20] = sock(NIMB_SOCKET_SUB_CLOSE, TCP, 0, 0, 0);
  out[21] = pdp(NIMB_PDP_SUB_DEACTIVATE);
  write_out();
  hx_mb.state = 1;
  say();
}
