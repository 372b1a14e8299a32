// The NEXO service transport over the IPC router: a router port per
// registered service. The router's callbacks only queue and signal the
// service's thread, which processes the queue through handle event; replies
// to a flow-controlled client wait in that client's queue, in order.
#include "nexo_csi_xport_ipc.h"

#include <string.h>

#include "f3_msg.h"
#include "ipc_router.h"
#include "ipc_router_xport.h"
#include "memheap.h"
#include "nexo_list.h"
#include "smem_log.h"

namespace {

constexpr uint32_t kAddrLen = 8;

struct rx_entry {
  rx_entry *prev, *next;
  ipc_router_packet *packet;
  uint32_t len;
  ipc_router_address src;
  uint8_t confirm;
  uint8_t removed;
  uint8_t resume;
  uint8_t deferred;
};
using rx_list = nexo_list<rx_entry, &rx_entry::prev, &rx_entry::next>;

struct queued_msg {
  queued_msg *prev, *next;
  uint8_t *copy;
  uint32_t len;
};
using msg_list = nexo_list<queued_msg, &queued_msg::prev, &queued_msg::next>;

struct xclient {
  ipc_router_address addr;
  uint8_t overflow;
  xclient *prev, *next;
  msg_list queue;
};
using xclient_list = nexo_list<xclient, &xclient::prev, &xclient::next>;

}  // namespace

struct nexo_csi_xport_conn {
  nexo_csi_xport *binding;
  ipc_router_port_handle port;
  vekt_signal_t *signal;
  uint32_t sig;
  vekt_mutex_t tx_mutex;
  rx_list rx;
  vekt_mutex_t client_mutex;
  xclient_list clients;
  nexo_csi_xport_options options;
};

namespace {

using conn = nexo_csi_xport_conn;

void log_location(uint32_t line) {
  uint32_t w[6] = {};
  memcpy(w, "nexo_csi_xport_ipc", 18);
  w[5] = line;
  smem_log_event6(0, 0xf0003u, w[0], w[1], w[2], w[3], w[4], w[5]);
  F3_MSG_1(500, F3_LVL_ERROR, "nexo_csi_xport_ipc: error at line %d", line);
}

bool same(const ipc_router_address &a, const ipc_router_address &b) {
  return a.node_id == b.node_id && a.port_id == b.port_id;
}

void signal_service(conn *x) {
  if (x->signal) vekt_signal_set(x->signal, x->sig);
}

void free_entry(rx_entry *e) {
  if (e->packet) ipc_router_packet_free(e->packet);
  sys_free(e);
}

// Client mutex held.
xclient *find_client(conn *x, const ipc_router_address &a) {
  for (xclient *c = x->clients.head; c; c = c->next)
    if (same(c->addr, a)) return c;
  return nullptr;
}

void free_client(xclient *c) {
  while (queued_msg *m = c->queue.pop()) {
    sys_free(m->copy);
    sys_free(m);
  }
  sys_free(c);
}

// Client mutex held: sends the client's queue in order until one send
// fails (it stays at the head). A queue drained after an indication was
// dropped tells the service the client takes indications again.
void flush(conn *x, xclient *c) {
  while (queued_msg *m = c->queue.head) {
    if (ipc_router_core_send(x->port, &c->addr, m->copy, m->len) != IPC_ROUTER_STATUS_SUCCESS) return;
    c->queue.remove(m);
    sys_free(m->copy);
    sys_free(m);
  }
  if (!c->overflow) return;
  c->overflow = 0;
  auto *e = static_cast<rx_entry *>(sys_calloc(1, sizeof(rx_entry)));
  if (!e) {
    log_location(__LINE__);
    return;
  }
  e->src = c->addr;
  e->resume = 1;
  {
    vekt_mutex_guard tx(&x->tx_mutex);
    x->rx.append(e);
  }
  signal_service(x);
}

// Client mutex held.
uint32_t enqueue(conn *x, xclient *c, const ipc_router_address &a, const uint8_t *msg, uint32_t len, bool ind) {
  if (!c) {
    c = static_cast<xclient *>(sys_calloc(1, sizeof(xclient)));
    if (!c) return NEXO_CSI_INVALID_HANDLE;
    *c = xclient{};
    c->addr = a;
    x->clients.append(c);
  }
  // Only indications are refused for the limit: a response is owed.
  if (ind && x->options.max_outstanding_inds && c->queue.count >= x->options.max_outstanding_inds) {
    c->overflow = 1;
    return NEXO_CSI_CONN_BUSY;
  }
  auto *m = static_cast<queued_msg *>(sys_calloc(1, sizeof(queued_msg)));
  auto *copy = static_cast<uint8_t *>(sys_malloc(len ? len : 1));
  if (!m || !copy) {
    if (m) sys_free(m);
    if (copy) sys_free(copy);
    return NEXO_CSI_NO_MEM;
  }
  memcpy(copy, msg, len);
  m->copy = copy;
  m->len = len;
  c->queue.append(m);
  flush(x, c);
  return 0;
}

void on_rx(ipc_router_port_handle, void *cookie, ipc_router_packet *packet, const ipc_router_address *src,
           uint32_t size, uint32_t confirm) {
  auto *x = static_cast<conn *>(cookie);
  auto *e = static_cast<rx_entry *>(sys_calloc(1, sizeof(rx_entry)));
  if (!x || !e) {
    if (e) sys_free(e);
    ipc_router_packet_free(packet);
    log_location(191);
    return;
  }
  e->packet = packet;
  e->len = size;
  e->src = *src;
  e->confirm = confirm != 0;
  {
    vekt_mutex_guard tx(&x->tx_mutex);
    x->rx.append(e);
  }
  signal_service(x);
}

void client_gone(conn *x, const ipc_router_address &a) {
  {
    vekt_mutex_guard cl(&x->client_mutex);
    if (xclient *c = find_client(x, a)) {
      x->clients.remove(c);
      free_client(c);
    }
  }
  // Asked without the client mutex: the framework's own locks come first.
  bool tell = nexo_csi_xport_knows(x->binding, &a) != 0;
  {
    vekt_mutex_guard tx(&x->tx_mutex);
    for (rx_entry *e = x->rx.head; e && !tell; e = e->next) tell = same(e->src, a) && !e->removed && !e->resume;
    if (!tell) return;
  }
  auto *e = static_cast<rx_entry *>(sys_calloc(1, sizeof(rx_entry)));
  if (!e) {
    log_location(256);
    return;
  }
  e->src = a;
  e->removed = 1;
  {
    vekt_mutex_guard tx(&x->tx_mutex);
    x->rx.append(e);
  }
  signal_service(x);
}

void port_closed(conn *x) {
  nexo_csi_xport_closed(x->binding);
  while (xclient *c = x->clients.pop()) free_client(c);
  while (rx_entry *e = x->rx.pop()) free_entry(e);
  vekt_pimutex_destroy(&x->tx_mutex);
  vekt_pimutex_destroy(&x->client_mutex);
  sys_free(x);
}

void on_event(ipc_router_port_handle, void *cookie, uint32_t event, const void *info) {
  auto *x = static_cast<conn *>(cookie);
  switch (event) {
  case IPC_ROUTER_EVENT_REMOVE_CLIENT:
    client_gone(x, *static_cast<const ipc_router_address *>(info));
    break;
  case IPC_ROUTER_EVENT_RESUME_TX: {
    vekt_mutex_guard cl(&x->client_mutex);
    if (xclient *c = find_client(x, *static_cast<const ipc_router_address *>(info))) flush(x, c);
    break;
  }
  case IPC_ROUTER_EVENT_CLOSED:
    port_closed(x);
    break;
  default:
    break;
  }
}

void *xopen(void *, nexo_csi_xport *binding, uint32_t, const nexo_csi_os_params *os_params,
            const nexo_csi_xport_options *options) {
  auto *x = static_cast<conn *>(sys_calloc(1, sizeof(conn)));
  if (!x) return nullptr;
  *x = conn{};
  x->binding = binding;
  if (os_params) {
    x->signal = os_params->signal;
    x->sig = os_params->sig;
  }
  if (options) x->options = *options;
  vekt_pimutex_init(&x->tx_mutex);
  vekt_pimutex_init(&x->client_mutex);
  ipc_router_port_options opts{IPC_ROUTER_OPT_TAG, 0, x->options.port_tag[0], x->options.port_tag[1]};
  if (ipc_router_core_open(&x->port, 0, on_rx, x, on_event, x, x->options.tag_present ? &opts : nullptr) != 0) {
    vekt_pimutex_destroy(&x->tx_mutex);
    vekt_pimutex_destroy(&x->client_mutex);
    sys_free(x);
    return nullptr;
  }
  return x;
}

uint32_t xreg(void *h, uint32_t service_id, uint32_t instance) {
  const ipc_router_name name{service_id, instance};
  return ipc_router_core_reg_server(static_cast<conn *>(h)->port, &name) == 0 ? 0 : NEXO_CSI_INTERNAL_ERR;
}

uint32_t xunreg(void *h, uint32_t service_id, uint32_t instance) {
  const ipc_router_name name{service_id, instance};
  return ipc_router_core_dereg_server(static_cast<conn *>(h)->port, &name) == 0 ? 0 : NEXO_CSI_INTERNAL_ERR;
}

uint32_t xsend(void *h, const void *addr, const uint8_t *msg, uint32_t len, uint32_t flags) {
  auto *x = static_cast<conn *>(h);
  ipc_router_address a;
  memcpy(&a, addr, sizeof a);
  vekt_mutex_guard cl(&x->client_mutex);
  xclient *c = find_client(x, a);
  const bool ind = (flags & NEXO_CSI_SEND_IND) != 0;
  // Behind messages already waiting, so the order of sending holds.
  if (c && c->queue.count) return enqueue(x, c, a, msg, len, ind);
  switch (ipc_router_core_send(x->port, &a, msg, len)) {
  case IPC_ROUTER_STATUS_SUCCESS:
    if (c) flush(x, c);
    return 0;
  case IPC_ROUTER_STATUS_INVALID_ADDR: return NEXO_CSI_CONN_GONE;
  case IPC_ROUTER_STATUS_BUSY: return enqueue(x, c, a, msg, len, ind);
  default: return NEXO_CSI_INTERNAL_ERR;
  }
}

// The message in the entry in place, or a copy of it (or of its header
// alone when memory is short, so the sender still gets an answer).
const uint8_t *message_of(rx_entry *e, uint8_t **copy, uint8_t *header, uint32_t *len) {
  *copy = nullptr;
  if (const uint8_t *flat = ipc_router_packet_peek(e->packet, e->len)) {
    *len = e->len;
    return flat;
  }
  ipc_router_packet *dup = ipc_router_packet_dup(e->packet);
  *copy = dup ? static_cast<uint8_t *>(sys_malloc(e->len ? e->len : 1)) : nullptr;
  if (*copy) {
    *len = ipc_router_packet_pull(&dup, *copy, e->len);
    ipc_router_packet_free(dup);
    return *copy;
  }
  if (dup) ipc_router_packet_free(dup);
  dup = ipc_router_packet_dup(e->packet);
  *len = dup ? ipc_router_packet_pull(&dup, header, NEXO_HEADER_SIZE) : 0;
  if (dup) ipc_router_packet_free(dup);
  return header;
}

void xhandle_event(void *h) {
  auto *x = static_cast<conn *>(h);
  for (;;) {
    rx_entry *e;
    {
      vekt_mutex_guard tx(&x->tx_mutex);
      e = x->rx.head;
      if (!e || e->deferred) return;
      x->rx.remove(e);
    }
    const uint32_t addr[2] = {e->src.node_id, e->src.port_id};
    if (e->removed) {
      nexo_csi_xport_disconnect(x->binding, addr);
      free_entry(e);
      continue;
    }
    if (e->resume) {
      nexo_csi_xport_resume_client(x->binding, addr);
      free_entry(e);
      continue;
    }
    if (e->confirm) {
      ipc_router_core_read_done(x->port, &e->src);
      e->confirm = 0;
    }
    uint8_t header[NEXO_HEADER_SIZE] = {}, *copy;
    uint32_t len = 0;
    const uint8_t *msg = message_of(e, &copy, header, &len);
    const uint32_t rc = nexo_csi_xport_recv(x->binding, addr, msg, len);
    if (copy) sys_free(copy);
    if (rc == NEXO_CSI_DEFERRED) {
      e->deferred = 1;
      vekt_mutex_guard tx(&x->tx_mutex);
      x->rx.push_front(e);
      return;
    }
    const ipc_router_address src = e->src;
    free_entry(e);
    vekt_mutex_guard cl(&x->client_mutex);
    if (xclient *c = find_client(x, src)) flush(x, c);
  }
}

void xresume_deferred(void *h, const void *addr, uint32_t resume) {
  auto *x = static_cast<conn *>(h);
  ipc_router_address a;
  memcpy(&a, addr, sizeof a);
  rx_entry *e;
  {
    vekt_mutex_guard tx(&x->tx_mutex);
    e = x->rx.head;
    if (!e || !e->deferred || !same(e->src, a)) return;
    e->deferred = 0;
    if (resume) e = nullptr;
    else x->rx.remove(e);
  }
  if (!e) {
    signal_service(x);
    return;
  }
  uint8_t header[NEXO_HEADER_SIZE] = {}, *copy;
  uint32_t len = 0;
  const uint8_t *msg = message_of(e, &copy, header, &len);
  const uint32_t from[2] = {a.node_id, a.port_id};
  nexo_csi_xport_reject_deferred(x->binding, from, msg, len, NEXO_CSI_CONN_GONE);
  if (copy) sys_free(copy);
  free_entry(e);
}

// The record goes when the router reports the port closed.
void xclose(void *h) { ipc_router_core_close(static_cast<conn *>(h)->port); }

uint32_t xaddr_len(void) { return kAddrLen; }

}  // namespace

const nexo_csi_xport_ops nexo_csi_xport_ipc_ops = {
    .open = nullptr,
    .reg = xreg,
    .unreg = xunreg,
    .send = nullptr,
    .handle_event = xhandle_event,
    .close = xclose,
    .addr_len = xaddr_len,
    .open_with_options = xopen,
    .send_with_flags = xsend,
    .resume_deferred = xresume_deferred,
};
