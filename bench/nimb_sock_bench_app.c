/* The module of bench_nimb_socket: opens its nimb context and makes two
 * UDP sockets of the socket family (5): a control socket bound to
 * 127.0.0.1 at the port in the mailbox's words[1], where it waits for a
 * count, and a sending one. For each count it sends that many 1 KiB
 * datagrams to 127.0.0.1 at the port in words[0], one request through the
 * dispatcher a send, and answers the count's sender with the number sent
 * whole. State 1 once its sockets are made, 9 when they could not be. */
#include "hx_app.h"

__attribute__((section(".hx_mailbox"), used)) hx_mailbox hx_mb;

#define UDP 0x3001u
#define CTL 0x3002u

static nimb_app app;
static uint8_t payload[1024];
static nimb_sockaddr_in sink, control, from;
static uint32_t from_length, count, sent;

static uint32_t on_delivery(uint32_t id, uint32_t descriptor, uint32_t record) {
  (void)id;
  (void)descriptor;
  (void)record;
  return 0;
}

static uint32_t sock(uint16_t sub, uint32_t handle, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4) {
  nimb_socket_req req = {sizeof req, 0, handle, {a0, a1, a2, a3, a4, 0, 0}};
  nimb_rm_word_resp resp = {sizeof resp, 0, 0};
  int32_t rc = nimb_app_request(&app, NIMB_FAMILY_SOCKET, sub, &req, &resp);
  return rc == 0 ? resp.result : 0xEE00u + (uint32_t)rc;
}

static uint16_t net16(uint32_t v) { return (uint16_t)(((v & 0xFFu) << 8) | ((v >> 8) & 0xFFu)); }

void hx_module_start(uint32_t param) {
  (void)param;
  hx_mb.magic = HX_MAILBOX_MAGIC;
  nimb_app_init(&app, on_delivery);
  sink.family = control.family = NIMB_SOCKET_AF_INET;
  sink.port = net16(hx_mb.words[0]);
  control.port = net16(hx_mb.words[1]);
  sink.address = control.address = 0x0100007Fu; /* 127.0.0.1 in network order */
  if (nimb_app_open(&app) != 0 || sock(NIMB_SOCKET_SUB_SOCKET, UDP, NIMB_SOCKET_AF_INET, 2, 0, 0, 0) != UDP ||
      sock(NIMB_SOCKET_SUB_SOCKET, CTL, NIMB_SOCKET_AF_INET, 2, 0, 0, 0) != CTL ||
      sock(NIMB_SOCKET_SUB_BIND, CTL, (uint32_t)&control, sizeof control, 0, 0, 0) != 0) {
    hx_mb.state = 9;
    return;
  }
  for (uint32_t i = 0; i < sizeof payload; i++) payload[i] = (uint8_t)i;
  hx_mb.state = 1;
  for (;;) {
    from_length = sizeof from;
    if (sock(NIMB_SOCKET_SUB_RECVFROM, CTL, (uint32_t)&count, sizeof count, 0, (uint32_t)&from,
             (uint32_t)&from_length) != sizeof count)
      continue;
    sent = 0;
    for (uint32_t i = 0; i < count; i++)
      if (sock(NIMB_SOCKET_SUB_SENDTO, UDP, (uint32_t)payload, sizeof payload, 0, (uint32_t)&sink, sizeof sink) ==
          sizeof payload)
        sent++;
    hx_mb.counter += sent;
    sock(NIMB_SOCKET_SUB_SENDTO, CTL, (uint32_t)&sent, sizeof sent, 0, (uint32_t)&from, from_length);
  }
}
