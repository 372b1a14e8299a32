/* Sample application for timing TLS handshakes from a module: starts a data
 * call as tls_call_app does (settings in "/datatx/tls_loop_app.ini", the CA
 * certificate a user put in "/datatx/tls_loop_app_ca.pem" stored as "root"),
 * then makes TLS_LOOP_COUNT full TLS 1.2 handshakes one after another to the
 * host, each a new connection checked against "root" and the name
 * "localhost", no session resumed (its lifetime 0), and closes each.
 *
 * It prints "tls_loop_app: start" before the first connection and
 * "tls_loop_app: done" at the end (or "tls_loop_app: failed:" and what
 * failed with its result), so that whoever reads the console can time the
 * loop, and writes "/datatx/tls_loop_app.out": words 0 the CA store, 1
 * the call's start, 2 the handshakes that completed, 3 the first failing
 * connect's result (0 when none failed). */
#include "hx_app.h"
#include "hx_io.h"
#include "hx_castore.h"
#include "hx_print.h"
#include "hx_settings.h"
#include "zubo_ssl.h"

#define TLS_LOOP_COUNT 20

__attribute__((section(".hx_mailbox"), used)) hx_mailbox hx_mb;

static char settings_path[] = "/datatx/tls_loop_app.ini";
static char ca_path[] = "/datatx/tls_loop_app_ca.pem";
static char out_path[] = "/datatx/tls_loop_app.out";
static char root[] = "root";
static SSL_config cfg;
static uint32_t out[8];
static uint32_t no_lifetime;
static hx_settings settings = {.host = "10.0.2.2", .apn = "internet", .port = 4433};
static zubo_dss_payload region[8];
static int started;

static int32_t call(uint32_t id, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4) {
  uint32_t args[10] = {a3, a4};
  return hx_kernel_call(id, a1, a2, args);
}

static uint16_t swap16(uint16_t v) { return (uint16_t)((v << 8) | (v >> 8)); }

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

static void write_out(void) {
  hx_file_write(out_path, out, sizeof out);
}

/* One full handshake on a new connection: its result. */
static int32_t handshake(uint32_t obj) {
  int32_t d = call(ZUBO_SOCKET_ID_SOCKET, ZUBO_AF_INET, ZUBO_SOCK_STREAM, 0, 0);
  zubo_sockaddr_in to = {ZUBO_AF_INET, swap16((uint16_t)settings.port), address_of(settings.host), {0}};
  call(ZUBO_SOCKET_ID_CONNECT, (uint32_t)d, (uint32_t)&to, sizeof to, 0);
  uint32_t con = (uint32_t)call(0x102B4, obj, SSL_PROTOCOL_TLS, 0, 0);
  call(0x102BA, con, (uint32_t)d, 0, 0);
  call(0x102B5, con, (uint32_t)&cfg, 0, 0);
  call(0x102C4, con, SSL_OPT_SESSION_LIFETIME, (uint32_t)&no_lifetime, sizeof no_lifetime);
  const int32_t rc = call(0x102BC, con, 0, 0, 0);
  call(0x102BD, con, 0, 0, 0);
  call(ZUBO_SOCKET_ID_CLOSE, (uint32_t)d, 0, 0, 0);
  return rc;
}

/* What failed before the loop, in words, and its result. */
static const char *failed;
static int32_t failed_result;

static void loop(void) {
  uint32_t obj = (uint32_t)call(0x102B3, SSL_ROLE_CLIENT, 0, 0, 0);
  const int32_t loaded = call(0x102B8, obj, 2, (uint32_t)root, 0);
  if (!obj || loaded != 0) {
    failed = obj ? "loading the CA list \"root\"" : "the TLS object";
    failed_result = loaded;
  }
  cfg.domain_check = 1;
  static const char name[] = "localhost";
  for (uint32_t i = 0; i < sizeof name; i++) cfg.match_name[i] = name[i];
  hx_print("tls_loop_app: start: %u handshakes with %s:%u", (unsigned)TLS_LOOP_COUNT, settings.host,
           (unsigned)settings.port);
  for (int i = 0; i < TLS_LOOP_COUNT; i++) {
    const int32_t rc = handshake(obj);
    if (rc != SSL_OK_HS) {
      out[3] = (uint32_t)rc;
      break;
    }
    out[2]++;
  }
  call(0x102BE, obj, 0, 0, 0);
}

static void on_event(unsigned long handle, unsigned long user_data, unsigned long event, unsigned long payload,
                     unsigned long link) {
  (void)user_data;
  (void)payload;
  (void)link;
  if (event == ZUBO_DSS_EVT_NET_NEWADDR && !started) {
    started = 1;
    loop();
    write_out();
    call(ZUBO_DSS_ID_STOP, handle, 0, 0, 0);
  } else if (event == ZUBO_DSS_EVT_NET_NO_NET) {
    call(ZUBO_DSS_ID_REL_HNDL, handle, 0, 0, 0);
    if (!started) write_out();
    if (!started)
      hx_print("tls_loop_app: failed: the data call on APN %s did not come up, start result %d", settings.apn,
               (int)out[1]);
    else if (out[0] > 1)
      hx_print("tls_loop_app: failed: storing the CA list from %s, result %d", ca_path, (int)out[0]);
    else if (failed)
      hx_print("tls_loop_app: failed: %s, result %d", failed, (int)failed_result);
    else if (out[2] < TLS_LOOP_COUNT)
      hx_print("tls_loop_app: failed: handshake %u of %u, result %d", (unsigned)out[2] + 1, (unsigned)TLS_LOOP_COUNT,
               (int)out[3]);
    else
      hx_print("tls_loop_app: done: %u handshakes", (unsigned)out[2]);
  }
}

void hx_module_start(uint32_t param) {
  (void)param;
  hx_mb.magic = HX_MAILBOX_MAGIC;
  hx_settings_read(settings_path, &settings);
  out[0] = (uint32_t)hx_ca_store(ca_path, root);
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
