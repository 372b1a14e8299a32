/* Sample application of the data-service calls: makes a handle, gives the
 * network manager a region for the handle's events, starts a dual-stack call
 * on the APN "internet", and once told both families are up sends a line over TCP
 * to port param (when not 0) of the gateway's host address (10.0.2.2) and
 * reads it back; then stops the call and, told it is down, releases the handle.
 * The events come to on_event on the module's callback thread, which takes
 * each step.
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

__attribute__((section(".hx_mailbox"), used)) hx_mailbox hx_mb;

#define USER_DATA 0x5A5Au

static zubo_dss_payload region[8];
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

static uint32_t tcp_round_trip(uint16_t port) {
  /* In the module's data: a kernel call takes no pointer into its code. */
  static char line[] = "data call from a module\n";
  char back[sizeof line];
  uint32_t got = 0, ok = 0;
  int32_t d = call(ZUBO_SOCKET_ID_SOCKET, ZUBO_AF_INET, ZUBO_SOCK_STREAM, 0, 0);
  if (d < 0) return 0;
  /* 10.0.2.2 in network order */
  zubo_sockaddr_in to = {ZUBO_AF_INET, swap16(port), (2u << 24) | (2u << 16) | 10u, {0}};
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
    if (hx_mb.param) hx_mb.words[4] = tcp_round_trip((uint16_t)hx_mb.param);
    char name[16] = {0};
    hx_mb.words[5] = call(ZUBO_DSS_ID_GET_DEVICE_NAME, handle, (uint32_t)name, sizeof name, 0) == 0 &&
                     same(name, "rmnet_data0", 12);
    hx_mb.words[6] = (uint32_t)call(ZUBO_DSS_ID_GET_MTU, handle, 0x1000, 0, 0);
    hx_mb.words[7] = (uint32_t)call(ZUBO_DSS_ID_STOP, handle, 0, 0, 0);
  } else if (event == ZUBO_DSS_EVT_NET_NO_NET) {
    hx_mb.words[8] = (uint32_t)call(ZUBO_DSS_ID_REL_HNDL, handle, 0, 0, 0);
    hx_mb.result = good_payloads;
    hx_mb.state = (hx_mb.counter & (1u << ZUBO_DSS_EVT_NET_IS_CONN)) ? 1 : 2;
  }
}

void hx_module_start(uint32_t param) {
  (void)param;
  hx_mb.magic = HX_MAILBOX_MAGIC;
  uint32_t handle = 0;
  int32_t rc = call(ZUBO_DSS_ID_GET_HNDL, (uint32_t)on_event, USER_DATA, (uint32_t)&handle, 0);
  hx_mb.words[0] = rc == 0 ? handle : 0;
  hx_mb.words[1] = (uint32_t)call(NET_SHM_ID_REGISTER, handle, 0, (uint32_t)region, 0);
  static char apn[] = "internet";
  zubo_dss_param_value v_apn = {(uint32_t)apn, sizeof apn - 1}, v_family = {0, 10};
  hx_mb.words[2] = (uint32_t)(call(ZUBO_DSS_ID_SET_PARAM, handle, 2, (uint32_t)&v_apn, 0) |
                              call(ZUBO_DSS_ID_SET_PARAM, handle, 8, (uint32_t)&v_family, 0));
  hx_mb.words[3] = (uint32_t)call(ZUBO_DSS_ID_START, handle, 0, 0, 0);
}
