// The router's link to the modem over G-Link. G-Link's callbacks run inside
// its receive pass with its lock held, so they only queue packets and post
// event bits; every other G-Link call is made by the transport's worker,
// which may block there (an intent request) without stalling the pass.
// A received packet is the intent's own buffer wrapped as a router packet;
// the intent goes back to the modem when the router frees the packet.
#include "ipc_router_xport_glink.h"

#include <string.h>

#include "f3_msg.h"
#include "glink.h"
#include "ipc_router_os.h"
#include "ipc_router_worker.h"
#include "ipc_router_internal.h"
#include "ipcr_socket.h"

namespace {

enum : uint32_t {
  EV_RX = 0,
  EV_TX = 1,
  EV_TX_DONE = 2,
  EV_LINK_UP = 3,
  EV_LINK_DOWN = 4,
  EV_CONNECTED = 5,
  EV_REMOTE_DISCONNECTED = 6,
  EV_LOCAL_DISCONNECTED = 7,
  EV_CLOSED = IPC_ROUTER_WORKER_EVENT_STOP,
};

enum : uint8_t { CH_OPEN = 0, CH_CLOSED = 1, CH_OPENING = 2 };

constexpr uint32_t kRxBatch = 5;

struct glink_xport;

// One queued intent; its packet private word at G-Link.
struct rx_record {
  rx_record *next;  // on the transport's list of intents handed to the router
  rx_record *prev;
  uint32_t size;
  glink_xport *xp;
  glink_handle_type ch;  // the channel the intent belongs to
  const void *data;      // the intent's buffer while the router holds it
  ipc_router_packet *packet;
  void *copy;  // the packet's bytes once the channel went (see detach_held)
  uint8_t reuse;
  uint8_t detached;
};

struct glink_xport {
  ipc_router_xport *router;
  glink_handle_type ch;
  glink_link_handle_type link;
  volatile uint8_t closing;
  volatile uint8_t state;
  uint8_t link_down;
  ipc_router_glink_config config;
  ipc_router_packet_queue rx_queue;
  ipc_router_packet_queue tx_queue;
  ipc_router_packet_queue tx_done_queue;
  void *lock;
  ipc_router_packet *pending;
  int32_t pending_status;
  rx_record *held;  // intents whose packets the router holds
};

ipc_router_xport *g_apss;

void post(glink_xport *xp, uint32_t event) { ipc_router_os_worker_signal(xp->router, event); }

// The contiguous part of a router packet's chain at an offset.
void *packet_vprovider(void *iovec, size_t offset, size_t *size) {
  for (auto *b = static_cast<ipc_router_packet *>(iovec); b && size; b = b->next) {
    if (offset < b->used) {
      *size = b->used - offset;
      return b->data + offset;
    }
    offset -= b->used;
  }
  return nullptr;
}

void unhold_locked(glink_xport *xp, rx_record *r) {
  if (r->prev) r->prev->next = r->next;
  else if (xp->held == r) xp->held = r->next;
  if (r->next) r->next->prev = r->prev;
  r->next = r->prev = nullptr;
}

// A detached packet's release: its copy and its record go.
void rx_release_detached(void *data, void *cookie) {
  ipc_router_os_free(data);
  ipc_router_os_free(cookie);
}

void rx_release(void *data, void *cookie) {
  auto *r = static_cast<rx_record *>(cookie);
  glink_xport *xp = r->xp;
  ipc_router_os_mutex_lock(xp->lock);
  // Detached while this release waited for the lock: the packet goes with
  // this call, so the copy made for it goes too.
  if (r->detached) {
    ipc_router_os_mutex_unlock(xp->lock);
    rx_release_detached(r->copy, r);
    return;
  }
  unhold_locked(xp, r);
  // The intent is still the modem's to fill again only while its channel
  // is the open one: a record of a channel since closed only goes.
  const bool live = r->ch && r->ch == xp->ch && xp->state == CH_OPEN && !xp->closing;
  ipc_router_os_mutex_unlock(xp->lock);
  r->packet = nullptr;
  r->data = nullptr;
  if (live && r->reuse && glink_rx_done(r->ch, data, 1) == GLINK_STATUS_SUCCESS) return;
  if (live) glink_rx_done(r->ch, data, 0);
  ipc_router_os_free(r);
}

// Packets the router still holds keep their bytes when the channel goes:
// G-Link frees its intents' buffers with the channel, so each is copied to
// memory of the packet's own before the close.
void detach_held(glink_xport *xp) {
  ipc_router_os_mutex_lock(xp->lock);
  while (rx_record *r = xp->held) {
    unhold_locked(xp, r);
    ipc_router_packet *b = r->packet;
    void *copy = b ? ipc_router_os_calloc(b->capacity ? b->capacity : 1) : nullptr;
    // The record lives on with the copy: a release already on its way
    // (waiting for this lock) still names it.
    r->detached = 1;
    r->copy = copy;
    if (b && copy) {
      memcpy(copy, b->start, b->capacity);
      b->data = static_cast<uint8_t *>(copy) + (b->data - b->start);
      b->start = static_cast<uint8_t *>(copy);
    } else if (b) {
      // Without memory for the copy the packet is emptied rather than
      // left pointing at memory about to go.
      b->used = 0;
      b->capacity = 0;
    }
    if (b) {
      b->release = rx_release_detached;
      b->cookie = r;
    }
  }
  ipc_router_os_mutex_unlock(xp->lock);
}

int queue_intent(glink_xport *xp, uint32_t size, bool reuse) {
  auto *r = static_cast<rx_record *>(ipc_router_os_calloc(sizeof(rx_record)));
  if (!r) return IPC_ROUTER_STATUS_NO_MEM;
  r->size = size;
  r->xp = xp;
  r->ch = xp->ch;
  r->reuse = reuse;
  if (!xp->ch || glink_queue_rx_intent(xp->ch, r, size) != GLINK_STATUS_SUCCESS) {
    ipc_router_os_free(r);
    return IPC_ROUTER_STATUS_FAILURE;
  }
  return 0;
}

// ---- G-Link callbacks: record and post only ----

void notify_rx(glink_handle_type h, const void *, const void *pkt_priv, const void *ptr, size_t size, size_t) {
  auto *r = const_cast<rx_record *>(static_cast<const rx_record *>(pkt_priv));
  glink_xport *xp = r->xp;
  ipc_router_packet *p =
      ipc_router_packet_attach(const_cast<void *>(ptr), (uint32_t)size, rx_release, r);
  if (!p) {
    glink_rx_done(h, ptr, r->reuse);
    if (!r->reuse) ipc_router_os_free(r);
    return;
  }
  r->ch = h;
  r->data = ptr;
  r->packet = p;
  ipc_router_os_mutex_lock(xp->lock);
  r->prev = nullptr;
  r->next = xp->held;
  if (xp->held) xp->held->prev = r;
  xp->held = r;
  ipc_router_os_mutex_unlock(xp->lock);
  ipc_router_packet_queue_put(&xp->rx_queue, p);
  post(xp, EV_RX);
}

void notify_rx_abort(glink_handle_type, const void *, const void *pkt_priv) {
  ipc_router_os_free(const_cast<void *>(pkt_priv));
}

void notify_tx_done(glink_handle_type, const void *priv, const void *pkt_priv, const void *, size_t) {
  auto *xp = static_cast<glink_xport *>(const_cast<void *>(priv));
  ipc_router_packet_queue_put(&xp->tx_done_queue,
                              static_cast<ipc_router_packet *>(const_cast<void *>(pkt_priv)));
  post(xp, EV_TX_DONE);
}

void notify_tx_abort(glink_handle_type h, const void *priv, const void *pkt_priv) {
  notify_tx_done(h, priv, pkt_priv, nullptr, 0);
}

void notify_state(glink_handle_type h, const void *priv, uint32_t event) {
  auto *xp = static_cast<glink_xport *>(const_cast<void *>(priv));
  if (!xp->ch) xp->ch = h;
  switch (event) {
  case GLINK_CONNECTED: post(xp, EV_CONNECTED); break;
  case GLINK_LOCAL_DISCONNECTED: post(xp, EV_LOCAL_DISCONNECTED); break;
  case GLINK_REMOTE_DISCONNECTED: post(xp, EV_REMOTE_DISCONNECTED); break;
  default: break;
  }
}

int notify_rx_intent_req(glink_handle_type, const void *priv, size_t size) {
  auto *xp = static_cast<glink_xport *>(const_cast<void *>(priv));
  return queue_intent(xp, (uint32_t)size, false) == 0;
}

void notify_rx_intent(glink_handle_type, const void *priv, size_t) {
  post(static_cast<glink_xport *>(const_cast<void *>(priv)), EV_TX);
}

void link_state(glink_link_info_type *info, void *priv) {
  post(static_cast<glink_xport *>(priv), info->link_state == GLINK_LINK_STATE_UP ? EV_LINK_UP : EV_LINK_DOWN);
}

// ---- the worker ----

void open_channel(glink_xport *xp) {
  glink_open_config_type cfg{};
  cfg.transport = xp->config.xport;
  cfg.remote_ss = xp->config.remote_ss;
  cfg.name = xp->config.channel;
  cfg.options = xp->config.options;
  cfg.priv = xp;
  cfg.notify_rx = notify_rx;
  cfg.notify_tx_done = notify_tx_done;
  cfg.notify_state = notify_state;
  cfg.notify_rx_intent_req = notify_rx_intent_req;
  cfg.notify_rx_intent = notify_rx_intent;
  cfg.notify_rx_abort = notify_rx_abort;
  cfg.notify_tx_abort = notify_tx_abort;
  xp->state = CH_OPENING;
  glink_handle_type h = nullptr;
  if (glink_open(&cfg, &h) != GLINK_STATUS_SUCCESS) {
    xp->state = CH_CLOSED;
    return;
  }
  if (!xp->ch) xp->ch = h;
}

void free_tx_done(glink_xport *xp) {
  while (ipc_router_packet *p = ipc_router_packet_queue_get(&xp->tx_done_queue)) ipc_router_packet_free(p);
}

// What was queued for the old session is dropped: the router greets the
// next one afresh.
void drop_tx(glink_xport *xp) {
  ipc_router_packet_free(xp->pending);
  xp->pending = nullptr;
  ipc_router_packet_queue_flush(&xp->tx_queue);
}

void transmit(glink_xport *xp) {
  for (;;) {
    ipc_router_packet *p = xp->pending ? xp->pending : ipc_router_packet_queue_get(&xp->tx_queue);
    if (!p) return;
    xp->pending = nullptr;
    const glink_err_type rc = xp->state == CH_OPEN && xp->ch
                                  ? glink_txv(xp->ch, p, p, ipc_router_packet_length(p), packet_vprovider, nullptr,
                                              GLINK_TX_REQ_INTENT)
                                  : GLINK_STATUS_CH_NOT_FULLY_OPEN;
    if (rc != GLINK_STATUS_SUCCESS) {
      xp->pending = p;
      xp->pending_status = rc;
      return;
    }
  }
}

void remote_disconnected(glink_xport *xp) {
  ipc_router_xport_closed(xp->router);
  glink_handle_type h = xp->ch;
  ipc_router_os_mutex_lock(xp->lock);
  xp->ch = nullptr;
  xp->state = CH_OPENING;
  ipc_router_packet_queue_flush(&xp->rx_queue);
  xp->state = CH_CLOSED;
  ipc_router_os_mutex_unlock(xp->lock);
  drop_tx(xp);
  detach_held(xp);
  if (h) glink_close(h);
}

void worker(ipc_router_xport *router, ipc_router_worker *w) {
  // Open set the router's handle to the record before it started us.
  auto *xp = static_cast<glink_xport *>(router->handle);
  for (;;) {
    const uint32_t bits = ipc_router_os_worker_wait(w);
    if (bits & (1u << EV_CLOSED)) return;
    if (bits & (1u << EV_LINK_DOWN)) xp->link_down = 1;
    if ((bits & (1u << EV_LINK_UP)) && xp->link_down && !xp->closing) {
      xp->link_down = 0;
      open_channel(xp);
    }
    if (bits & (1u << EV_REMOTE_DISCONNECTED)) remote_disconnected(xp);
    if (bits & (1u << EV_LOCAL_DISCONNECTED)) {
      xp->state = CH_CLOSED;
      xp->ch = nullptr;
      if (xp->closing) post(xp, EV_CLOSED);
      else if (!xp->link_down) open_channel(xp);
    }
    if (bits & (1u << EV_CONNECTED)) {
      xp->state = CH_OPEN;
      for (const ipc_router_glink_intent_pool *pool = xp->config.pools; pool->size; pool++) {
        uint32_t i = 0;
        while (i < pool->count && queue_intent(xp, pool->size, true) == 0) i++;
        if (i < pool->count) break;
      }
      ipc_router_xport_opened(xp->router);
    }
    if (bits & ((1u << EV_TX) | (1u << EV_CONNECTED))) transmit(xp);
    if (bits & (1u << EV_TX_DONE)) free_tx_done(xp);
    if (bits & (1u << EV_RX)) {
      uint32_t n = 0;
      while (ipc_router_packet *p = ipc_router_packet_queue_get(&xp->rx_queue)) {
        ipc_router_xport_rx(p, xp->router);
        if (++n % kRxBatch == 0) free_tx_done(xp);
      }
    }
  }
}

void destroy(glink_xport *xp) {
  drop_tx(xp);
  free_tx_done(xp);
  ipc_router_packet_queue_flush(&xp->rx_queue);
  ipc_router_packet_queue_deinit(&xp->rx_queue);
  ipc_router_packet_queue_deinit(&xp->tx_queue);
  ipc_router_packet_queue_deinit(&xp->tx_done_queue);
  if (xp->lock) ipc_router_os_mutex_destroy(xp->lock);
  ipc_router_os_free(xp);
}

// ---- the operation table ----

int xport_open(void *config, ipc_router_xport *router, void **out) {
  if (!config || !router || !out) return IPC_ROUTER_STATUS_INVALID_PARAM;
  auto *xp = static_cast<glink_xport *>(ipc_router_os_calloc(sizeof(glink_xport)));
  if (!xp) return IPC_ROUTER_STATUS_NO_MEM;
  xp->router = router;
  xp->config = *static_cast<const ipc_router_glink_config *>(config);
  xp->config.pools[IPC_ROUTER_GLINK_MAX_POOLS] = {0, 0};
  xp->state = CH_CLOSED;
  xp->link_down = 1;
  ipc_router_packet_queue_init(&xp->rx_queue);
  ipc_router_packet_queue_init(&xp->tx_queue);
  ipc_router_packet_queue_init(&xp->tx_done_queue);
  xp->lock = ipc_router_os_mutex_create();
  *out = xp;
  const ipc_router_worker_config wc{xp->config.stack_size, xp->config.priority, worker, nullptr};
  if (ipc_router_os_worker_start(router, &wc) != 0) {
    *out = nullptr;
    destroy(xp);
    return IPC_ROUTER_STATUS_FAILURE;
  }
  glink_link_id_type id{GLINK_LINK_ID_VER, xp->config.xport, xp->config.remote_ss, link_state, nullptr};
  if (glink_register_link_state_cb(&id, xp) != GLINK_STATUS_SUCCESS) {
    xp->closing = 1;
    post(xp, EV_CLOSED);
    ipc_router_os_worker_stop(router);
    *out = nullptr;
    destroy(xp);
    return IPC_ROUTER_STATUS_FAILURE;
  }
  xp->link = id.handle;
  return 0;
}

int xport_close(void *handle) {
  auto *xp = static_cast<glink_xport *>(handle);
  if (!xp) return IPC_ROUTER_STATUS_FAILURE;
  glink_deregister_link_state_cb(xp->link);
  xp->closing = 1;
  ipc_router_xport *router = xp->router;
  // A channel that is not open has no local disconnect to come: the
  // worker is told at once.
  if (!xp->ch) {
    post(xp, EV_CLOSED);
  } else {
    detach_held(xp);
    if (glink_close(xp->ch) != GLINK_STATUS_SUCCESS) return IPC_ROUTER_STATUS_FAILURE;
  }
  ipc_router_os_worker_stop(router);
  detach_held(xp);
  ipc_router_xport_unregister(router);
  if (g_apss == router) g_apss = nullptr;
  destroy(xp);
  return 0;
}

int xport_write(void *handle, ipc_router_packet *packet) {
  auto *xp = static_cast<glink_xport *>(handle);
  if (!xp || !packet) return IPC_ROUTER_STATUS_INVALID_PARAM;
  ipc_router_packet_queue_put(&xp->tx_queue, packet);
  post(xp, EV_TX);
  return 0;
}

}  // namespace

const ipc_router_glink_config ipc_router_glink_modem_config = {
    .xport = "SMEM",
    .remote_ss = "mpss",
    .channel = "IPCRTR",
    .options = 0,
    .priority = 0x2F,
    .stack_size = 0x1000,
    .pools = {{.size = 128, .count = 16}, {.size = 512, .count = 8}, {.size = 1152, .count = 5}, {}, {}},
};

const ipc_router_xport_ops ipc_router_glink_ops = {
    .open = xport_open,
    .close = xport_close,
    .send = xport_write,
};

void ipc_router_init(void) {
  if (g_apss) return;
  ipc_router_core_init(IPC_ROUTER_LOCAL_NODE_ID);
  ipcr_init();
  g_apss = ipc_router_xport_register(&ipc_router_glink_ops, const_cast<ipc_router_glink_config *>(
                                                                 &ipc_router_glink_modem_config),
                                     0, "APSS");
  if (!g_apss) F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "ipc_router: the G-Link transport did not open (%d)", 0);
}

ipc_router_xport *ipc_router_glink_xport(void) { return g_apss; }

void ipc_router_forget_boot(void) {
  g_apss = nullptr;
  ipcr_forget();
  ipc_router_core_forget();
}
