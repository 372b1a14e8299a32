/* Sample application of TLS over a data call: starts a data call on the APN
 * of its settings ("/datatx/tls_call_app.ini", hx_settings.h; without one
 * 10.0.2.2, the modem's gateway to the host's loopback, port 4433, APN
 * "internet"), stores the CA certificate a user put in
 * "/datatx/tls_call_app_ca.pem" (PEM, at most 4 KB) as the store's CA list
 * "root" (sealed there under the key-management application's key; the
 * plain file is then removed), and once the call is up makes a TLS 1.2
 * connection to the host, checked against "root" and the name "localhost".
 * It sends "gnop\n" and reads until "pong" comes back (a server that
 * reverses lines answers so), then closes and stops the call.
 *
 * A client certificate for servers that ask for one: a certificate and its
 * RSA private key the user put in "/datatx/tls_call_app_cert.pem" and
 * "/datatx/tls_call_app_key.pem" (PEM) are stored as "client"; the store
 * takes the key into the key-management application, which signs the
 * handshakes from then on, and both plain files are removed (the key's copy
 * in this module is wiped). A "client" stored earlier is loaded.
 *
 * Once the call is down again it prints "tls_call_app: done" and what it
 * did, or "tls_call_app: failed:", the call that failed and its result,
 * and writes its words to
 * "/datatx/tls_call_app.out": 0 the CA store (0, or 1 when no PEM file was
 * there and the list stored earlier is used), 1 the call's start, 2 the
 * TLS connect's result (SSL_OK_HS once the handshake is done), 3 the write, 4 1 when "pong" came back,
 * 5 the client certificate's store (0, 1 when no files were there, or the
 * store's error), 6 its load into the connection's object (0, or 1 when
 * none is stored). */
#include "hx_app.h"
#include "hx_io.h"
#include "hx_castore.h"
#include "hx_print.h"
#include "hx_settings.h"
#include "zubo_ssl.h"

__attribute__((section(".hx_mailbox"), used)) hx_mailbox hx_mb;

static char settings_path[] = "/datatx/tls_call_app.ini";
static char ca_path[] = "/datatx/tls_call_app_ca.pem";
static char out_path[] = "/datatx/tls_call_app.out";
static char root[] = "root";
static char client[] = "client";
static char cert_path[] = "/datatx/tls_call_app_cert.pem";
static char key_path[] = "/datatx/tls_call_app_key.pem";
static char line[] = "gnop\n";
static uint8_t buf[256];
static SSL_config cfg;
static uint32_t out[8];
static hx_settings settings = {.host = "10.0.2.2", .apn = "internet", .port = 4433};
static zubo_dss_payload region[8];
static int started;
/* What failed, in words, and its result: the console's line at the end. */
static const char *failed;
static int32_t failed_result;

static void fail(const char *what, int32_t result) {
  if (!failed) {
    failed = what;
    failed_result = result;
  }
}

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

/* The host's dotted address in network order (0 when it is not one). */
static uint32_t address_of(const char *s) {
  uint32_t a = 0, part = 0, parts = 0;
  for (;; s++) {
    if (*s >= '0' && *s <= '9') {
      part = part * 10 + (uint32_t)(*s - '0');
      if (part > 255) return 0;
    } else if (*s == '.' || *s == 0) {
      a |= part << (8 * parts++);
      part = 0;
      if (!*s || parts == 4) break;
    } else {
      return 0;
    }
  }
  return parts == 4 ? a : 0;
}

/* The store's record for a certificate with its key (the firmware's
 * layout). */
typedef struct {
  uint8_t kind;
  const uint8_t *cert_buf;
  uint32_t cert_size;
  const uint8_t *key_buf;
  uint32_t key_size;
  const char *pass_key;
} cert_info;
static cert_info client_info;
static uint8_t cert_pem[HX_CA_PEM_MAX], key_pem[HX_CA_PEM_MAX];

static int32_t read_pem(const char *path, uint8_t *to) {
  int32_t fd = -1, done = 0;
  if (call(ZUBO_FS_OPEN, (uint32_t)path, 0, (uint32_t)&fd, 0) != ZUBO_FS_OK) return -1;
  call(ZUBO_FS_READ, (uint32_t)fd, (uint32_t)to, HX_CA_PEM_MAX, (uint32_t)&done);
  call(ZUBO_FS_CLOSE, (uint32_t)fd, 0, 0, 0);
  return done > 0 ? done : -1;
}

static void wipe(volatile uint8_t *p, uint32_t n) {
  for (uint32_t i = 0; i < n; i++) p[i] = 0;
}

/* 0 stored, 1 no files, or the store's error. */
static int32_t store_client(void) {
  const int32_t cert_size = read_pem(cert_path, cert_pem);
  const int32_t key_size = cert_size > 0 ? read_pem(key_path, key_pem) : -1;
  if (cert_size <= 0 || key_size <= 0) {
    wipe(key_pem, sizeof key_pem);
    return 1;
  }
  client_info.kind = 1;
  client_info.cert_buf = cert_pem;
  client_info.cert_size = (uint32_t)cert_size;
  client_info.key_buf = key_pem;
  client_info.key_size = (uint32_t)key_size;
  const int32_t rc = call(0x102C1, (uint32_t)&client_info, (uint32_t)client, 0, 0);
  wipe(key_pem, sizeof key_pem);
  if (rc == 0) {
    call(ZUBO_FS_UNLINK, (uint32_t)key_path, 0, 0, 0);
    call(ZUBO_FS_UNLINK, (uint32_t)cert_path, 0, 0, 0);
  }
  return rc;
}

static void write_out(void) {
  hx_file_write(out_path, out, sizeof out);
}

static void talk(void) {
  int32_t d = call(ZUBO_SOCKET_ID_SOCKET, ZUBO_AF_INET, ZUBO_SOCK_STREAM, 0, 0);
  if (d < 0) fail("the TCP socket", d);
  zubo_sockaddr_in to = {ZUBO_AF_INET, swap16((uint16_t)settings.port), address_of(settings.host), {0}};
  const int32_t connected = call(ZUBO_SOCKET_ID_CONNECT, (uint32_t)d, (uint32_t)&to, sizeof to, 0);
  if (connected != 0) fail("the TCP connect", connected);
  uint32_t obj = (uint32_t)call(0x102B3, SSL_ROLE_CLIENT, 0, 0, 0);
  if (!obj) fail("the TLS object", 0);
  const int32_t loaded = call(0x102B8, obj, 2, (uint32_t)root, 0);
  if (loaded != 0) fail("loading the CA list \"root\"", loaded);
  out[6] = call(0x102C3, (uint32_t)client, 1, 0, 0) == 0 ? (uint32_t)call(0x102B8, obj, 1, (uint32_t)client, 0) : 1;
  if (out[6] > 1) fail("loading the client certificate \"client\"", (int32_t)out[6]);
  uint32_t con = (uint32_t)call(0x102B4, obj, SSL_PROTOCOL_TLS, 0, 0);
  if (!con) fail("the TLS connection's object", 0);
  call(0x102BA, con, (uint32_t)d, 0, 0);
  cfg.domain_check = 1;
  static const char name[] = "localhost";
  for (uint32_t i = 0; i < sizeof name; i++) cfg.match_name[i] = name[i];
  call(0x102B5, con, (uint32_t)&cfg, 0, 0);
  out[2] = (uint32_t)call(0x102BC, con, 0, 0, 0);
  out[3] = (uint32_t)call(0x102C0, con, (uint32_t)line, sizeof line - 1, 0);
  int32_t got = 0;
  while ((int32_t)out[2] == SSL_OK_HS && got < (int32_t)sizeof buf && !has_pong(buf, got)) {
    int32_t n = call(0x102BF, con, (uint32_t)(buf + got), sizeof buf - (uint32_t)got, 0);
    if (n <= 0) break;
    got += n;
  }
  out[4] = (uint32_t)has_pong(buf, got);
  if ((int32_t)out[2] != SSL_OK_HS)
    fail("the TLS handshake (the server's certificate against \"root\", its name \"localhost\")", (int32_t)out[2]);
  else if (out[3] != sizeof line - 1)
    fail("the write", (int32_t)out[3]);
  else if (!out[4])
    fail("reading \"pong\" back", got);
  call(0x102BD, con, 0, 0, 0);
  call(0x102BE, obj, 0, 0, 0);
  call(ZUBO_SOCKET_ID_CLOSE, (uint32_t)d, 0, 0, 0);
}

static void on_event(unsigned long handle, unsigned long user_data, unsigned long event, unsigned long payload,
                     unsigned long link) {
  (void)user_data;
  (void)payload;
  (void)link;
  if (event == ZUBO_DSS_EVT_NET_NEWADDR && !started) {
    started = 1;
    talk();
    write_out();
    call(ZUBO_DSS_ID_STOP, handle, 0, 0, 0);
  } else if (event == ZUBO_DSS_EVT_NET_NO_NET) {
    call(ZUBO_DSS_ID_REL_HNDL, handle, 0, 0, 0);
    if (!started) write_out();
    if (!started)
      hx_print("tls_call_app: failed: the data call on APN %s did not come up, start result %d", settings.apn,
               (int)out[1]);
    else if (out[0] > 1)
      hx_print("tls_call_app: failed: storing the CA list from %s, result %d", ca_path, (int)out[0]);
    else if (out[5] > 1)
      hx_print("tls_call_app: failed: storing the client certificate, result %d", (int)out[5]);
    else if (failed)
      hx_print("tls_call_app: failed: %s, result %d", failed, (int)failed_result);
    else
      hx_print("tls_call_app: done: TLS 1.2 with %s:%u, \"pong\" came back", settings.host, (unsigned)settings.port);
  }
}

void hx_module_start(uint32_t param) {
  (void)param;
  hx_mb.magic = HX_MAILBOX_MAGIC;
  hx_settings_read(settings_path, &settings);
  hx_print("tls_call_app: starting a data call on APN %s for TLS to %s:%u", settings.apn, settings.host,
           (unsigned)settings.port);
  out[0] = (uint32_t)hx_ca_store(ca_path, root);
  out[5] = (uint32_t)store_client();
  uint32_t handle = 0;
  uint32_t args[10] = {(uint32_t)&handle};
  hx_kernel_call(ZUBO_DSS_ID_GET_HNDL, (uint32_t)on_event, 0x5A5Au, args);
  call(NET_SHM_ID_REGISTER, handle, ZUBO_DSS_APP_TYPE, (uint32_t)region, 0);
  uint32_t apn_length = 0;
  while (settings.apn[apn_length]) apn_length++;
  zubo_dss_param_value v_apn = {(uint32_t)settings.apn, (int32_t)apn_length},
                       v_family = {0, ZUBO_DSS_IP_FAMILY_V4V6};
  call(ZUBO_DSS_ID_SET_PARAM, handle, ZUBO_DSS_PARAM_APN, (uint32_t)&v_apn, 0);
  call(ZUBO_DSS_ID_SET_PARAM, handle, ZUBO_DSS_PARAM_IP_FAMILY, (uint32_t)&v_family, 0);
  out[1] = (uint32_t)call(ZUBO_DSS_ID_START, handle, 0, 0, 0);
}
