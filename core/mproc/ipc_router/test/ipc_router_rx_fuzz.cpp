// The router's receive path as fuzz entry: a fresh router with a local
// client, a local server and one link is fed a sequence of packets from the
// link (each a 16-bit length and its bytes), then torn down. Whatever the
// peer sends, nothing may be touched after it is freed, nor leak; ports
// answer confirmations as a reader would.
#include <stdint.h>
#include <string.h>

#include "fuzz_replay.h"
#include "ipc_router_internal.h"

namespace {

int xopen(void *, ipc_router_xport *, void **handle) {
  *handle = nullptr;
  return 0;
}
int xclose(void *) { return 0; }
int xsend(void *, ipc_router_packet *packet) {
  ipc_router_packet_free(packet);
  return 0;
}
const ipc_router_xport_ops kOps = {xopen, xclose, xsend};

void rx(ipc_router_port_handle port, void *, ipc_router_packet *packet, const ipc_router_address *src, uint32_t,
        uint32_t confirm) {
  ipc_router_packet_free(packet);
  if (confirm) ipc_router_core_read_done(port, src);
}
void event(ipc_router_port_handle port, void *, uint32_t ev, const void *data) {
  // A port that hears of a new server sends it a datagram, as a client would.
  if (ev == IPC_ROUTER_EVENT_NEW_SERVER) {
    const auto *s = static_cast<const ipc_router_server_event *>(data);
    ipc_router_core_send(port, &s->addr, "hi", 2);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ipc_router_core_init(IPC_ROUTER_LOCAL_NODE_ID);
  ipc_router_port_handle client = nullptr, server = nullptr;
  ipc_router_core_open(&client, 0, rx, nullptr, event, nullptr, nullptr);
  ipc_router_core_open(&server, 0, rx, nullptr, event, nullptr, nullptr);
  const ipc_router_name name{15, 1};
  ipc_router_core_reg_server(server, &name);
  ipc_router_xport *x = ipc_router_xport_register(&kOps, nullptr, 0, "FUZZ");
  ipc_router_xport_opened(x);
  for (size_t at = 0; at + 2 <= size;) {
    size_t n = data[at] | data[at + 1] << 8;
    at += 2;
    if (n > size - at) n = size - at;
    ipc_router_packet *p = ipc_router_packet_new(0, (uint32_t)n);
    ipc_router_packet_append(&p, data + at, (uint32_t)n);
    ipc_router_xport_rx(p, x);
    at += n;
  }
  ipc_router_xport_closed(x);
  ipc_router_core_reset_state();
  return 0;
}
