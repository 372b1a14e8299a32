/* Sample application of the data-service calls: makes a handle, gives the
 * network manager a region for the handle's events, starts a dual-stack call
 * on the APN of its settings, and once told both families are up sends a
 * line over TCP to the settings' host and port (when a port is set) and
 * reads it back; then stops the call and, told it is down, releases the
 * handle. The settings come from "/datatx/dss_app.ini" (hx_settings.h):
 * without one the APN is "internet" and the host 10.0.2.2 (the modem's
 * gateway: the host's loopback), with no port; a host that sets param
 * before the start names the port instead. The events come to on_event on
 * the module's callback thread, which takes each step. The console says
 * what it starts and, at the end, "dss_app: done" and what it did, or
 * "dss_app: failed:", the step that failed and its result.
 *
 * Mailbox: state 1 once done (2 if the call went down without coming up); counter the
 * events seen, one bit each; callbacks their number; last_data the last
 * event; words[0] handle, words[1] region registration, words[2]
 * parameters, words[3] start, words[4] 1 when the line came back whole,
 * words[5] 1 when the device name was "rmnet_data0", words[6] an MTU
 * read into memory outside the module, words[7] stop, words[8] release;
 * result 1 when every event's payload was the registered region's empty
 * pair and its user data the one given. */
#include "hx_app.h"
#include "hx_print.h"
#include "hx_settings.h"

__attribute__((section(".hx_mailbox"), used)) hx_mailbox hx_mb;

#define USER_DATA 0x5A5Au

static zubo_dss_payload region[8];
static char settings_path[] = "/datatx/dss_app.ini";
static hx_settings settings = {.host = "10.0.2.2", .apn = "internet"};
static volatile uint32_t good_payloads = 1;

static int32_t call(uint32_t id, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4) {
  uint32_t args[10] = {a3, a4};
  return hx_kernel_call(id, a1, a2, args);
}

static uint16_t swap16(uint16_t v) { return (uint16_t)((v << 8) | (v >> 8)); }

static int same(const char *a, const char *b, uint32_t n) {
  for (uint32_t i = 0; i < n; i++)
    if (a[i] != b[i]) return 0;
  return 1;
}

static uint32_t tcp_round_trip(uint32_t host, uint16_t port) {
  /* In the module's data: a kernel call takes no pointer into its code. */
  static char line[] = "data call from a module\n";
  char back[sizeof line];
  uint32_t got = 0, ok = 0;
  int32_t d = call(ZUBO_SOCKET_ID_SOCKET, ZUBO_AF_INET, ZUBO_SOCK_STREAM, 0, 0);
  if (d < 0) return 0;
  zubo_sockaddr_in to = {ZUBO_AF_INET, swap16(port), host, {0}};
  if (call(ZUBO_SOCKET_ID_CONNECT, (uint32_t)d, (uint32_t)&to, sizeof to, 0) == 0 &&
      call(ZUBO_SOCKET_ID_SEND, (uint32_t)d, (uint32_t)line, sizeof line, 0) == (int32_t)sizeof line) {
    while (got < sizeof line) {
      int32_t k = call(ZUBO_SOCKET_ID_RECV, (uint32_t)d, (uint32_t)(back + got), sizeof line - got, 0);
      if (k <= 0) break;
      got += (uint32_t)k;
    }
    ok = got == sizeof line && same(back, line, sizeof line);
  }
  call(ZUBO_SOCKET_ID_CLOSE, (uint32_t)d, 0, 0, 0);
  return ok;
}

/* The call's steps run on the events: the call up, then down. */
static void on_event(unsigned long handle, unsigned long user_data, unsigned long event, unsigned long payload,
                     unsigned long link) {
  (void)link;
  const zubo_dss_payload *p = (const zubo_dss_payload *)payload;
  if (handle != hx_mb.words[0] || user_data != USER_DATA || p != &region[0] || p->data || p->length)
    good_payloads = 0;
  if (event < 32) hx_mb.counter |= 1u << event;
  hx_mb.last_data = (uint32_t)event;
  hx_mb.callbacks++;
  if (event == ZUBO_DSS_EVT_NET_NEWADDR) {
    uint32_t host = 0;
    if (settings.port && hx_settings_ipv4(settings.host, &host) == 0)
      hx_mb.words[4] = tcp_round_trip(host, (uint16_t)settings.port);
    char name[16] = {0};
    hx_mb.words[5] = call(ZUBO_DSS_ID_GET_DEVICE_NAME, handle, (uint32_t)name, sizeof name, 0) == 0 &&
                     same(name, "rmnet_data0", 12);
    hx_mb.words[6] = (uint32_t)call(ZUBO_DSS_ID_GET_MTU, handle, 0x1000, 0, 0);
    hx_mb.words[7] = (uint32_t)call(ZUBO_DSS_ID_STOP, handle, 0, 0, 0);
  } else if (event == ZUBO_DSS_EVT_NET_NO_NET) {
    hx_mb.words[8] = (uint32_t)call(ZUBO_DSS_ID_REL_HNDL, handle, 0, 0, 0);
    hx_mb.result = good_payloads;
    hx_mb.state = (hx_mb.counter & (1u << ZUBO_DSS_EVT_NET_IS_CONN)) ? 1 : 2;
    if (hx_mb.state == 2)
      hx_print("dss_app: failed: the call on APN %s went down without coming up", settings.apn);
    else if (settings.port && !hx_mb.words[4])
      hx_print("dss_app: failed: the line over TCP to %s:%u did not come back whole", settings.host,
               (unsigned)settings.port);
    else if (hx_mb.words[7] || hx_mb.words[8])
      hx_print("dss_app: failed: %s, result %d", hx_mb.words[7] ? "the stop" : "the handle's release",
               (int)(hx_mb.words[7] ? hx_mb.words[7] : hx_mb.words[8]));
    else
      hx_print("dss_app: done: the call on APN %s came up and went down again%s", settings.apn,
               settings.port ? ", a line over TCP came back" : "");
  }
}

void hx_module_start(uint32_t param) {
  (void)param;
  hx_mb.magic = HX_MAILBOX_MAGIC;
  uint32_t handle = 0;
  int32_t rc = call(ZUBO_DSS_ID_GET_HNDL, (uint32_t)on_event, USER_DATA, (uint32_t)&handle, 0);
  hx_mb.words[0] = rc == 0 ? handle : 0;
  hx_mb.words[1] = (uint32_t)call(NET_SHM_ID_REGISTER, handle, ZUBO_DSS_APP_TYPE, (uint32_t)region, 0);
  hx_settings_read(settings_path, &settings);
  if (hx_mb.param) settings.port = hx_mb.param;
  uint32_t apn_length = 0;
  while (settings.apn[apn_length]) apn_length++;
  zubo_dss_param_value v_apn = {(uint32_t)settings.apn, (int32_t)apn_length},
                       v_family = {0, ZUBO_DSS_IP_FAMILY_V4V6};
  hx_mb.words[2] = (uint32_t)(call(ZUBO_DSS_ID_SET_PARAM, handle, ZUBO_DSS_PARAM_APN, (uint32_t)&v_apn, 0) |
                              call(ZUBO_DSS_ID_SET_PARAM, handle, ZUBO_DSS_PARAM_IP_FAMILY, (uint32_t)&v_family, 0));
  hx_print("dss_app: starting a dual-stack data call on APN %s", settings.apn);
  hx_mb.words[3] = (uint32_t)call(ZUBO_DSS_ID_START, handle, 0, 0, 0);
  /* A call that does not start sends no event to end on. */
  if (!hx_mb.words[0])
    hx_print("dss_app: failed: the data-service handle, result %d", (int)rc);
  else if (hx_mb.words[3])
    hx_print("dss_app: failed: the call's start, result %d", (int)hx_mb.words[3]);
}
