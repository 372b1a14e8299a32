/* Sample application of the HTTP client's calls: starts a data call on the
 * APN of its settings through the data-service calls and, once it is up,
 * fetches "/hello.txt" with a GET from the settings' host and port through
 * the HTTP calls, and saves the body it gets in "/datatx/http_app.txt"
 * (removed at its start, so that a page there is this run's).
 * The settings come from "/datatx/http_app.ini" (hx_settings.h); without
 * one it asks 10.0.2.2 (the modem's gateway: the host's loopback) at port
 * 8000 on the APN "internet", and a host that sets param before the start
 * names the port instead. The response comes to on_http on the module's
 * callback thread, its record, header and data in the region the module
 * registered for the session. Once the response is complete (or failed) it
 * frees the session and stops the call; told the call is down, it releases
 * the handle, and prints "http_app: done" and what it fetched, or
 * "http_app: failed:", the call that failed and its result.
 *
 * Mailbox: state 1 once done (2 if the call went down before the fetch
 * ended); counter the HTTP deliveries; callbacks the data-call events;
 * result the last response state; last_data the response code; words[0]
 * the data-call handle, words[1] the call's start, words[2] the session,
 * words[3] the session region's registration, words[4] the connect,
 * words[5] the request, words[6] the body bytes, words[7] 1 when the body
 * was "hello from the host\n" and the header was given once, with the first
 * delivery, words[8] the free. */
#include "hx_app.h"
#include "hx_settings.h"
#include "zubo_httpc.h"

__attribute__((section(".hx_mailbox"), used)) hx_mailbox hx_mb;

_Static_assert(sizeof(httpc_response) == 20, "the record the firmware writes");

static zubo_dss_payload region[8];
/* The session's deliveries: the record, then the header and the data. */
static uint32_t http_region[(20 + 2048 + 8350) / 4 + 1];
static char body[64];
static char expected[] = "hello from the host\n";
static char path[] = "/hello.txt";
static char settings_path[] = "/datatx/http_app.ini";
static char saved_path[] = "/datatx/http_app.txt";
static hx_settings settings = {.host = "10.0.2.2", .apn = "internet", .port = 8000};
static int32_t saved = -1;
static uint32_t session;
static uint32_t headers_seen, header_first;
static int started, ended;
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

static int same(const char *a, const char *b, uint32_t n) {
  for (uint32_t i = 0; i < n; i++)
    if (a[i] != b[i]) return 0;
  return 1;
}

/* The body goes to the file as it comes; a file that cannot be written
 * leaves the fetch as it is. */
static void save(const char *data, uint32_t length) {
  if (saved < 0) {
    uint32_t open_args[10] = {(uint32_t)&saved};
    if (hx_kernel_call(ZUBO_FS_OPEN, (uint32_t)saved_path, ZUBO_FS_O_WRONLY | ZUBO_FS_O_CREAT | ZUBO_FS_O_TRUNC,
                       open_args) != ZUBO_FS_OK)
      return;
  }
  int32_t done = 0;
  uint32_t write_args[10] = {length, (uint32_t)&done};
  hx_kernel_call(ZUBO_FS_WRITE, (uint32_t)saved, (uint32_t)data, write_args);
}

static void finish(void) {
  if (saved >= 0) {
    uint32_t none[10] = {0};
    hx_kernel_call(ZUBO_FS_CLOSE, (uint32_t)saved, 0, none);
  }
  hx_mb.words[8] = (uint32_t)call(ZUBO_HTTPC_ID_FREE_SESSION, session, 0, 0, 0, 0, 0);
  call(ZUBO_DSS_ID_STOP, hx_mb.words[0], 0, 0, 0, 0, 0);
}

static void on_http(unsigned long arg, unsigned long state, unsigned long record) {
  const httpc_response *r = (const httpc_response *)record;
  if (arg != 0x4854u || r != (const httpc_response *)http_region) return;
  hx_mb.counter++;
  if (r->header && r->header_length) {
    headers_seen++;
    if (hx_mb.counter == 1) header_first = 1;
  }
  hx_mb.last_data = r->resp_code;
  if (r->data && hx_mb.words[6] + r->length <= sizeof body) {
    const char *d = (const char *)r->data;
    for (uint32_t i = 0; i < r->length; i++) body[hx_mb.words[6] + i] = d[i];
  }
  if (r->data) {
    save((const char *)r->data, r->length);
    hx_mb.words[6] += r->length;
  }
  if ((int32_t)state <= 0) {
    hx_mb.result = state;
    ended = 1;
    if ((int32_t)state != HTTPC_RX_FINISHED)
      fail("the response", (int32_t)state);
    else if (r->resp_code < 200 || r->resp_code >= 300)
      fail("the GET: the server's response code", (int32_t)r->resp_code);
    hx_mb.words[7] = hx_mb.words[6] == sizeof expected - 1 && same(body, expected, sizeof expected - 1) &&
                     headers_seen == 1 && header_first;
    finish();
  }
}

static void fetch(uint16_t port) {
  session = (uint32_t)call(ZUBO_HTTPC_ID_NEW_SESSION, 5000, 0, (uint32_t)on_http, 0x4854u, 256, 256);
  hx_mb.words[2] = session;
  if (!session) {
    fail("the HTTP session", 0);
    call(ZUBO_DSS_ID_STOP, hx_mb.words[0], 0, 0, 0, 0, 0);
    return;
  }
  hx_mb.words[3] =
      (uint32_t)call(NET_SHM_ID_REGISTER, session, HTTPC_APP_TYPE, (uint32_t)http_region,
                     (uint32_t)http_region + sizeof http_region - 1, 0, 0);
  hx_mb.words[4] = (uint32_t)call(ZUBO_HTTPC_ID_CONNECT, session, (uint32_t)settings.host, port, 0, 0, 0);
  hx_mb.words[5] = hx_mb.words[4] ? (uint32_t)-1
                                  : (uint32_t)call(ZUBO_HTTPC_ID_REQUEST, session, HTTPC_GET, (uint32_t)path, 0, 0, 0);
  /* Nothing will come: the session goes and the call with it. */
  if (hx_mb.words[4])
    fail("the connection to the server", (int32_t)hx_mb.words[4]);
  else if (hx_mb.words[5])
    fail("the GET request", (int32_t)hx_mb.words[5]);
  if (hx_mb.words[4] || hx_mb.words[5]) finish();
}

static void on_event(unsigned long handle, unsigned long user_data, unsigned long event, unsigned long payload,
                     unsigned long link) {
  (void)user_data;
  (void)payload;
  (void)link;
  hx_mb.callbacks++;
  if (event == ZUBO_DSS_EVT_NET_NEWADDR && !session) {
    started = 1;
    fetch((uint16_t)settings.port);
  } else if (event == ZUBO_DSS_EVT_NET_NO_NET) {
    call(ZUBO_DSS_ID_REL_HNDL, handle, 0, 0, 0, 0, 0);
    hx_mb.state = hx_mb.words[8] == 0 && session ? 1 : 2;
    if (!started)
      hx_print("http_app: failed: the data call on APN %s did not come up, start result %d", settings.apn,
               (int)hx_mb.words[1]);
    else if (failed)
      hx_print("http_app: failed: %s, result %d", failed, (int)failed_result);
    else if (!ended)
      hx_print("http_app: failed: the call went down before the response ended");
    else
      hx_print("http_app: done: GET http://%s:%u%s answered %u, %u bytes saved in %s", settings.host,
               (unsigned)settings.port, path, (unsigned)hx_mb.last_data, (unsigned)hx_mb.words[6], saved_path);
  }
}

void hx_module_start(uint32_t param) {
  (void)param;
  hx_mb.magic = HX_MAILBOX_MAGIC;
  uint32_t none[10] = {0};
  hx_kernel_call(ZUBO_FS_UNLINK, (uint32_t)saved_path, 0, none);
  hx_settings_read(settings_path, &settings);
  if (hx_mb.param) settings.port = hx_mb.param;
  hx_print("http_app: starting a data call on APN %s to fetch http://%s:%u%s", settings.apn, settings.host,
           (unsigned)settings.port, path);
  uint32_t handle = 0;
  int32_t rc = call(ZUBO_DSS_ID_GET_HNDL, (uint32_t)on_event, 0x5A5Au, (uint32_t)&handle, 0, 0, 0);
  hx_mb.words[0] = rc == 0 ? handle : 0;
  call(NET_SHM_ID_REGISTER, handle, ZUBO_DSS_APP_TYPE, (uint32_t)region, 0, 0, 0);
  uint32_t apn_length = 0;
  while (settings.apn[apn_length]) apn_length++;
  zubo_dss_param_value v_apn = {(uint32_t)settings.apn, (int32_t)apn_length},
                       v_family = {0, ZUBO_DSS_IP_FAMILY_V4V6};
  call(ZUBO_DSS_ID_SET_PARAM, handle, ZUBO_DSS_PARAM_APN, (uint32_t)&v_apn, 0, 0, 0);
  call(ZUBO_DSS_ID_SET_PARAM, handle, ZUBO_DSS_PARAM_IP_FAMILY, (uint32_t)&v_family, 0, 0, 0);
  hx_mb.words[1] = (uint32_t)call(ZUBO_DSS_ID_START, handle, 0, 0, 0, 0, 0);
}
