/* Sample application of HTTPS: starts a data call on the APN of its
 * settings ("/datatx/https_app.ini", hx_settings.h; without one 10.0.2.2,
 * the modem's gateway to the host's loopback, port 4443, APN "internet"),
 * stores the CA certificate a user put in "/datatx/https_app_ca.pem" as the
 * store's CA list "root" (hx_castore.h), and once the call is up fetches
 * "/big.bin" with a GET over TLS 1.2, the server checked against "root",
 * the name "localhost" (sent as its name indication) and its dates by the
 * module's clock. The body goes to "/datatx/https_app.bin" as it comes
 * (removed at the start, so that a file there is this run's).
 *
 * Once the call is down again it prints "https_app: done" and what it
 * fetched, or "https_app: failed:", the call that failed and its result,
 * and writes its
 * words to "/datatx/https_app.out": 0 the CA store (0, or 1 when no PEM file
 * was there and the list stored earlier is used), 1 the call's start, 2 the
 * session, 3 the connect (0 once the handshake is done), 4 the request, 5
 * the last response state (HTTPC_RX_FINISHED when the body is complete), 6
 * the response code, 7 the body bytes. */
#include "hx_app.h"
#include "hx_io.h"
#include "hx_castore.h"
#include "hx_print.h"
#include "hx_settings.h"
#include "zubo_httpc.h"
#include "zubo_ssl.h"

__attribute__((section(".hx_mailbox"), used)) hx_mailbox hx_mb;

_Static_assert(sizeof(httpc_response) == 20, "the record the firmware writes");

#define SSL_ID_OBJ_NEW 0x102B3u
#define SSL_ID_CERT_LOAD 0x102B8u
#define SSL_ID_OBJ_FREE 0x102BEu
#define SSL_CA_LIST 2u /* the store's kind of a CA list */

static char settings_path[] = "/datatx/https_app.ini";
static char ca_path[] = "/datatx/https_app_ca.pem";
static char out_path[] = "/datatx/https_app.out";
static char saved_path[] = "/datatx/https_app.bin";
static char root[] = "root";
static char path[] = "/big.bin";
static hx_settings settings = {.host = "10.0.2.2", .apn = "internet", .port = 4443};
static zubo_dss_payload region[8];
/* The session's deliveries: the record, then the header and the data. */
static uint32_t http_region[(20 + 2048 + HTTPC_RX_BUFFER_SIZE) / 4 + 1];
static SSL_config cfg;
static uint32_t out[8];
static uint32_t handle, session, tls_obj;
static int32_t saved = -1;
static int started, finished;
/* What failed, in words, and its result: the console's line at the end. */
static const char *failed;
static int32_t failed_result;

static void fail(const char *what, int32_t result) {
  if (!failed) {
    failed = what;
    failed_result = result;
  }
}

static int32_t call(uint32_t id, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5, uint32_t a6) {
  uint32_t args[10] = {a3, a4, a5, a6};
  return hx_kernel_call(id, a1, a2, args);
}

static void write_out(void) {
  hx_file_write(out_path, out, sizeof out);
}

/* The body goes to the file as it comes; a file that cannot be written
 * leaves the fetch as it is (the byte count still says what came). */
static void save(const void *data, uint32_t length) {
  if (saved < 0 && call(ZUBO_FS_OPEN, (uint32_t)saved_path, ZUBO_FS_O_WRONLY | ZUBO_FS_O_CREAT | ZUBO_FS_O_TRUNC,
                        (uint32_t)&saved, 0, 0, 0) != ZUBO_FS_OK) {
    saved = -1;
    return;
  }
  int32_t done = 0;
  call(ZUBO_FS_WRITE, (uint32_t)saved, (uint32_t)data, length, (uint32_t)&done, 0, 0);
}

static void finish(void) {
  if (finished) return;
  finished = 1;
  if (saved >= 0) call(ZUBO_FS_CLOSE, (uint32_t)saved, 0, 0, 0, 0, 0);
  if (session) call(ZUBO_HTTPC_ID_FREE_SESSION, session, 0, 0, 0, 0, 0);
  if (tls_obj) call(SSL_ID_OBJ_FREE, tls_obj, 0, 0, 0, 0, 0);
  write_out();
  call(ZUBO_DSS_ID_STOP, handle, 0, 0, 0, 0, 0);
}

static void on_http(unsigned long arg, unsigned long state, unsigned long record) {
  const httpc_response *r = (const httpc_response *)record;
  if (arg != 0x4854u || r != (const httpc_response *)http_region) return;
  hx_mb.counter++;
  out[6] = r->resp_code;
  if (r->data && r->length) {
    save(r->data, r->length);
    out[7] += r->length;
  }
  if ((int32_t)state <= 0) {
    out[5] = state;
    if ((int32_t)state != HTTPC_RX_FINISHED)
      fail("the response", (int32_t)state);
    else if (r->resp_code < 200 || r->resp_code >= 300)
      fail("the GET: the server's response code", (int32_t)r->resp_code);
    finish();
  }
}

static void fetch(void) {
  tls_obj = (uint32_t)call(SSL_ID_OBJ_NEW, SSL_ROLE_CLIENT, 0, 0, 0, 0, 0);
  if (tls_obj) call(SSL_ID_CERT_LOAD, tls_obj, SSL_CA_LIST, (uint32_t)root, 0, 0, 0);
  session = tls_obj ? (uint32_t)call(ZUBO_HTTPC_ID_NEW_SESSION, 30000, tls_obj, (uint32_t)on_http, 0x4854u, 256,
                                     256)
                    : 0;
  out[2] = session;
  if (!session) {
    fail(tls_obj ? "the HTTP session" : "the TLS object", 0);
    finish();
    return;
  }
  call(NET_SHM_ID_REGISTER, session, HTTPC_APP_TYPE, (uint32_t)http_region,
       (uint32_t)http_region + sizeof http_region - 1, 0, 0);
  /* The server's certificate is checked whole: its chain, its name and
   * its dates by the module's clock (the network's time must have come);
   * the name goes to the server as its name indication. */
  cfg.domain_check = 1;
  cfg.time_check = 1;
  static char name[] = "localhost";
  for (uint32_t i = 0; i < sizeof name; i++) cfg.match_name[i] = name[i];
  cfg.sni_name = name;
  cfg.sni_name_len = sizeof name - 1;
  /* A configuration refused would leave the server unchecked. */
  const int32_t configured = call(ZUBO_HTTPC_ID_CONFIGURE_SSL, session, (uint32_t)&cfg, 0, 0, 0, 0);
  if (configured != 0) {
    fail("the session's TLS configuration", configured);
    out[3] = (uint32_t)-1;
    finish();
    return;
  }
  out[3] = (uint32_t)call(ZUBO_HTTPC_ID_CONNECT, session, (uint32_t)settings.host, settings.port, 0, 0, 0);
  out[4] = out[3] ? (uint32_t)-1 : (uint32_t)call(ZUBO_HTTPC_ID_REQUEST, session, HTTPC_GET, (uint32_t)path, 0, 0, 0);
  /* Nothing will come: the session goes and the call with it. */
  if (out[3])
    fail("the TLS connection to the server (its address, its certificate against \"root\", its name \"localhost\")",
         (int32_t)out[3]);
  else if (out[4])
    fail("the GET request", (int32_t)out[4]);
  if (out[3] || out[4]) finish();
}

static void on_event(unsigned long h, unsigned long user_data, unsigned long event, unsigned long payload,
                     unsigned long link) {
  (void)user_data;
  (void)payload;
  (void)link;
  if (event == ZUBO_DSS_EVT_NET_NEWADDR && !started) {
    started = 1;
    fetch();
  } else if (event == ZUBO_DSS_EVT_NET_NO_NET) {
    call(ZUBO_DSS_ID_REL_HNDL, h, 0, 0, 0, 0, 0);
    if (!started) write_out();
    if (!started)
      hx_print("https_app: failed: the data call on APN %s did not come up, start result %d", settings.apn,
               (int)out[1]);
    else if (failed)
      hx_print("https_app: failed: %s, result %d", failed, (int)failed_result);
    else
      hx_print("https_app: done: got %u bytes of %s from %s:%u over TLS, response code %u", (unsigned)out[7], path,
               settings.host, (unsigned)settings.port, (unsigned)out[6]);
  }
}

void hx_module_start(uint32_t param) {
  (void)param;
  hx_mb.magic = HX_MAILBOX_MAGIC;
  call(ZUBO_FS_UNLINK, (uint32_t)saved_path, 0, 0, 0, 0, 0);
  hx_settings_read(settings_path, &settings);
  hx_print("https_app: starting a data call on APN %s to fetch https://%s:%u%s", settings.apn, settings.host,
           (unsigned)settings.port, path);
  out[0] = (uint32_t)hx_ca_store(ca_path, root);
  call(ZUBO_DSS_ID_GET_HNDL, (uint32_t)on_event, 0x5A5Au, (uint32_t)&handle, 0, 0, 0);
  call(NET_SHM_ID_REGISTER, handle, ZUBO_DSS_APP_TYPE, (uint32_t)region, 0, 0, 0);
  uint32_t apn_length = 0;
  while (settings.apn[apn_length]) apn_length++;
  zubo_dss_param_value v_apn = {(uint32_t)settings.apn, (int32_t)apn_length},
                       v_family = {0, ZUBO_DSS_IP_FAMILY_V4V6};
  call(ZUBO_DSS_ID_SET_PARAM, handle, ZUBO_DSS_PARAM_APN, (uint32_t)&v_apn, 0, 0, 0);
  call(ZUBO_DSS_ID_SET_PARAM, handle, ZUBO_DSS_PARAM_IP_FAMILY, (uint32_t)&v_family, 0, 0, 0);
  out[1] = (uint32_t)call(ZUBO_DSS_ID_START, handle, 0, 0, 0, 0, 0);
}
