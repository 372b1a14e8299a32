// The router core: nodes and their ports, flow control between ports,
// sending and delivering datagrams, and the ports' events. Links and their
// control messages are in ipc_router_link.cpp.
//
// Ports are counted: a lookup takes a reference and its holder drops it;
// the database's own reference is the count 0, so a record is destroyed
// when the count falls below zero. Callbacks run with no lock of the core
// held, except the broadcast of a server registration under the global
// mutex.
#include <string.h>

#include <initializer_list>

#include "f3_msg.h"
#include "ipc_router_core_internal.h"
#include "ipc_router_os.h"

ipc_router_state g_ipcr;

namespace {

// The last id the automatic allocation hands out; 0 means "pick one".
constexpr uint32_t kAutoPortLast = IPC_ROUTER_V3_SHORT_RESERVED - 1u;

uint32_t name4(const char *s) {
  uint32_t v = 0;
  for (int i = 0; i < 4 && s[i]; i++) v |= (uint32_t)(uint8_t)s[i] << (8 * i);
  return v;
}

ipc_router_node *find_node_locked(uint32_t id) {
  for (ipc_router_node *n = g_ipcr.nodes; n; n = n->next)
    if (n->id == id) return n;
  return nullptr;
}

ipc_router_node *node_locked(uint32_t id, ipc_router_xport *xport) {
  if (ipc_router_node *n = find_node_locked(id)) return n;
  auto *n = static_cast<ipc_router_node *>(ipc_router_os_calloc(sizeof(ipc_router_node)));
  if (!n) return nullptr;
  n->id = id;
  n->xport = xport;
  n->next = g_ipcr.nodes;
  g_ipcr.nodes = n;
  return n;
}

ipc_router_port *find_in_node(ipc_router_node *n, uint32_t port_id) {
  for (ipc_router_port *p = n->buckets[port_id & 3]; p; p = p->next)
    if (p->addr.port_id == port_id) return p;
  return nullptr;
}

ipc_router_port *port_new(const ipc_router_address &addr, ipc_router_xport *xport) {
  auto *p = static_cast<ipc_router_port *>(ipc_router_os_calloc(sizeof(ipc_router_port)));
  if (!p) return nullptr;
  p->addr = addr;
  p->scope = IPC_ROUTER_DEFAULT_SCOPE;
  p->xport = xport;
  p->tx_quota = IPC_ROUTER_DEFAULT_QUOTA;
  p->confirm_threshold = IPC_ROUTER_DEFAULT_CONFIRM;
  p->quota_mutex = ipc_router_os_mutex_create();
  p->affinity_mutex = ipc_router_os_mutex_create();
  return p;
}

void insert_locked(ipc_router_node *n, ipc_router_port *p) {
  uint32_t b = p->addr.port_id & 3;
  p->next = n->buckets[b];
  n->buckets[b] = p;
  n->counts[b]++;
}

bool unlink_locked(ipc_router_port *p) {
  ipc_router_node *n = find_node_locked(p->addr.node_id);
  if (!n) return false;
  for (ipc_router_port **at = &n->buckets[p->addr.port_id & 3]; *at; at = &(*at)->next) {
    if (*at == p) {
      *at = p->next;
      n->counts[p->addr.port_id & 3]--;
      p->next = nullptr;
      return true;
    }
  }
  return false;
}

// The last holder is gone: senders waiting on the port are told it takes
// packets again (their next send finds no destination), then the port
// itself hears it is released.
void destroy(ipc_router_port *p) {
  ipc_router_waiter *w = p->waiters;
  p->waiters = nullptr;
  while (w) {
    ipc_router_waiter *next = w->next;
    ipcr_notify_port(&w->addr, IPC_ROUTER_EVENT_RESUME_TX, &p->addr);
    ipc_router_os_free(w);
    w = next;
  }
  if (p->event_cb) p->event_cb(p, p->event_cookie, IPC_ROUTER_EVENT_CLOSED, &p->addr);
  ipc_router_os_mutex_destroy(p->quota_mutex);
  ipc_router_os_mutex_destroy(p->affinity_mutex);
  ipc_router_os_free(p);
}

}  // namespace

void ipc_router_log_event(const char *text, uint32_t value) {
  uint32_t w[6] = {};
  memcpy(w, text, strnlen(text, 20));
  w[5] = value;
  ipc_router_os_smem_log(0xF0003u, w, 6);
  F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "ipc_router: event %d", value);
}

void ipcr_log_packet(uint32_t direction, const ipc_router_header *h, const ipc_router_xport *xport) {
  const uint32_t w[6] = {(h->src_port_id & 0xFFFFFFu) | (h->src_node_id << 24),
                         (h->dst_port_id & 0xFFFFFFu) | (h->dst_node_id << 24),
                         (h->type << 24) | ((h->confirm_rx & 1u) << 16) | (h->size & 0xFFFFu),
                         name4(xport ? xport->name : "LOCL"), ipc_router_os_thread_id(), ipc_router_os_thread_name4()};
  ipc_router_os_smem_log(0xD0000u + direction, w, 6);
}

void ipcr_log_ctrl(uint32_t direction, const ipc_router_ctrl_msg *m) {
  uint32_t w[3];
  if (m->type == IPC_ROUTER_MSG_NEW_SERVER || m->type == IPC_ROUTER_MSG_REMOVE_SERVER) {
    w[0] = (m->w[3] & 0xFFFFFFu) | (m->w[2] << 24);
    w[1] = m->w[0];
    w[2] = m->w[1];
  } else if (m->type == IPC_ROUTER_MSG_REMOVE_CLIENT || m->type == IPC_ROUTER_MSG_RESUME_TX) {
    w[0] = m->w[0];
    w[1] = m->w[1];
    w[2] = m->type;
  } else {
    return;
  }
  ipc_router_os_smem_log(0xD0000u + (m->type << 8) + direction, w, 3);
}

ipc_router_port *ipcr_find_port(const ipc_router_address *addr) {
  ipc_router_os_mutex_lock(g_ipcr.db_mutex);
  ipc_router_port *p = nullptr;
  if (ipc_router_node *n = find_node_locked(addr->node_id)) p = find_in_node(n, addr->port_id);
  if (p) p->ref_count++;
  ipc_router_os_mutex_unlock(g_ipcr.db_mutex);
  return p;
}

ipc_router_port *ipcr_find_or_create_port(const ipc_router_address *addr, ipc_router_xport *xport) {
  ipc_router_os_mutex_lock(g_ipcr.db_mutex);
  ipc_router_node *n = node_locked(addr->node_id, xport);
  ipc_router_port *p = n ? find_in_node(n, addr->port_id) : nullptr;
  if (n && !p && (p = port_new(*addr, n->xport)) != nullptr) insert_locked(n, p);
  if (p) p->ref_count++;
  ipc_router_os_mutex_unlock(g_ipcr.db_mutex);
  return p;
}

void ipcr_release_port(ipc_router_port *p) {
  if (!p) return;
  ipc_router_os_mutex_lock(g_ipcr.db_mutex);
  const bool last = --p->ref_count < 0;
  ipc_router_os_mutex_unlock(g_ipcr.db_mutex);
  if (last) destroy(p);
}

ipc_router_xport *ipcr_link_of_node(uint32_t node_id) {
  ipc_router_os_mutex_lock(g_ipcr.db_mutex);
  ipc_router_node *n = find_node_locked(node_id);
  ipc_router_xport *x = n ? n->xport : nullptr;
  ipc_router_os_mutex_unlock(g_ipcr.db_mutex);
  return x;
}

void ipcr_note_affinity(ipc_router_port *p, ipc_router_xport *link) {
  ipc_router_os_mutex_lock(p->affinity_mutex);
  if (p->affinity == ipc_router_affinity::none) {
    p->affinity = ipc_router_affinity::one;
    p->affinity_link = link;
  } else if (p->affinity == ipc_router_affinity::one && p->affinity_link != link) {
    p->affinity = ipc_router_affinity::several;
  }
  ipc_router_os_mutex_unlock(p->affinity_mutex);
}

void ipcr_notify_port(const ipc_router_address *addr, uint32_t event, const void *data) {
  if (addr->node_id != g_ipcr.local_node) return;
  ipc_router_port *p = ipcr_find_port(addr);
  if (!p) return;
  if (p->event_cb) p->event_cb(p, p->event_cookie, event, data);
  ipcr_release_port(p);
}

void ipcr_notify_local_ports(uint32_t event, const void *data, const ipc_router_address *except) {
  // A snapshot with a reference on each, so that the callbacks run with no
  // lock held and may open, close or send.
  ipc_router_os_mutex_lock(g_ipcr.db_mutex);
  ipc_router_node *n = find_node_locked(g_ipcr.local_node);
  uint32_t count = 0;
  if (n)
    for (uint32_t c : n->counts) count += c;
  ipc_router_port **ports =
      count ? static_cast<ipc_router_port **>(ipc_router_os_calloc(count * sizeof(ipc_router_port *))) : nullptr;
  uint32_t k = 0;
  if (ports)
    for (ipc_router_port *bucket : n->buckets)
      for (ipc_router_port *p = bucket; p && k < count; p = p->next)
        if (!except || p->addr.port_id != except->port_id || p->addr.node_id != except->node_id) {
          p->ref_count++;
          ports[k++] = p;
        }
  ipc_router_os_mutex_unlock(g_ipcr.db_mutex);
  if (count && !ports) ipc_router_log_event("event list short", event);
  for (uint32_t i = 0; i < k; i++) {
    if (ports[i]->event_cb) ports[i]->event_cb(ports[i], ports[i]->event_cookie, event, data);
    ipcr_release_port(ports[i]);
  }
  ipc_router_os_free(ports);
}

void ipcr_reset_quota(ipc_router_port *p) {
  ipc_router_os_mutex_lock(p->quota_mutex);
  p->tx_count = 0;
  ipc_router_waiter *w = p->waiters;
  p->waiters = nullptr;
  ipc_router_os_mutex_unlock(p->quota_mutex);
  while (w) {
    ipc_router_waiter *next = w->next;
    ipcr_notify_port(&w->addr, IPC_ROUTER_EVENT_RESUME_TX, &p->addr);
    ipc_router_os_free(w);
    w = next;
  }
}

int ipcr_remove_client(const ipc_router_address *addr) {
  ipc_router_port *p = ipcr_find_port(addr);
  if (!p) return IPC_ROUTER_STATUS_INVALID_ADDR;
  ipc_router_ctrl_msg m{IPC_ROUTER_MSG_REMOVE_CLIENT, {addr->node_id, addr->port_id, 0, 0}};
  ipc_router_os_mutex_lock(p->affinity_mutex);
  const ipc_router_affinity a = p->affinity;
  ipc_router_xport *link = p->affinity_link;
  ipc_router_os_mutex_unlock(p->affinity_mutex);
  if (a == ipc_router_affinity::several) ipcr_broadcast_ctrl(&m, p->xport ? p->xport->link_bit : 0, p->scope);
  else if (a == ipc_router_affinity::one && link) ipcr_send_ctrl(link, &m, nullptr);

  ipc_router_os_mutex_lock(g_ipcr.db_mutex);
  const bool was_there = unlink_locked(p);
  ipc_router_os_mutex_unlock(g_ipcr.db_mutex);
  ipcr_notify_local_ports(IPC_ROUTER_EVENT_REMOVE_CLIENT, addr, addr);
  if (was_there) {
    ipc_router_server_entry *names = ipc_router_names_by_address(addr);
    for (ipc_router_server_entry *e = names; e; e = e->next) {
      if (!ipc_router_names_remove(&e->name, &e->addr, nullptr)) continue;
      ipc_router_server_event ev{e->name, e->addr};
      ipcr_notify_local_ports(IPC_ROUTER_EVENT_REMOVE_SERVER, &ev, &e->addr);
    }
    ipc_router_names_free(names);
    ipcr_release_port(p); // the database's own
  }
  ipcr_release_port(p);
  return 0;
}

void ipcr_forget_nodes_of(ipc_router_xport *link) {
  for (;;) {
    ipc_router_os_mutex_lock(g_ipcr.db_mutex);
    ipc_router_node **at = &g_ipcr.nodes;
    while (*at && (*at)->xport != link) at = &(*at)->next;
    ipc_router_node *n = *at;
    if (n) *at = n->next;
    ipc_router_os_mutex_unlock(g_ipcr.db_mutex);
    if (!n) return;
    for (ipc_router_port *bucket : n->buckets) {
      while (bucket) {
        ipc_router_port *next = bucket->next;
        ipcr_release_port(bucket);
        bucket = next;
      }
    }
    ipc_router_os_free(n);
  }
}

// Every remote port reached through the link, each with a reference.
uint32_t ipcr_ports_of_link(ipc_router_xport *link, ipc_router_address *out, uint32_t room) {
  uint32_t k = 0;
  ipc_router_os_mutex_lock(g_ipcr.db_mutex);
  for (ipc_router_node *n = g_ipcr.nodes; n; n = n->next)
    if (n->xport == link)
      for (ipc_router_port *bucket : n->buckets)
        for (ipc_router_port *p = bucket; p; p = p->next) {
          if (k < room) out[k] = p->addr;
          k++;
        }
  ipc_router_os_mutex_unlock(g_ipcr.db_mutex);
  return k;
}

int ipc_router_core_init(uint32_t local_node_id) {
  if (!g_ipcr.global_mutex) {
    g_ipcr.global_mutex = ipc_router_os_mutex_create();
    g_ipcr.port_id_mutex = ipc_router_os_mutex_create();
    g_ipcr.db_mutex = ipc_router_os_mutex_create();
    g_ipcr.xport_mutex = ipc_router_os_mutex_create();
    ipc_router_names_init();
  }
  g_ipcr.local_node = local_node_id;
  g_ipcr.next_port_id = 1;
  ipc_router_os_mutex_lock(g_ipcr.db_mutex);
  ipc_router_node *n = node_locked(local_node_id, nullptr);
  ipc_router_os_mutex_unlock(g_ipcr.db_mutex);
  return n ? 0 : -1;
}

void ipc_router_core_reset_state(void) {
  while (g_ipcr.xports) {
    ipc_router_xport *x = g_ipcr.xports;
    g_ipcr.xports = x->next;
    ipc_router_os_free(x);
  }
  while (ipc_router_node *n = g_ipcr.nodes) {
    g_ipcr.nodes = n->next;
    for (ipc_router_port *bucket : n->buckets) {
      while (bucket) {
        ipc_router_port *next = bucket->next;
        for (ipc_router_waiter *w = bucket->waiters; w;) {
          ipc_router_waiter *wn = w->next;
          ipc_router_os_free(w);
          w = wn;
        }
        ipc_router_os_mutex_destroy(bucket->quota_mutex);
        ipc_router_os_mutex_destroy(bucket->affinity_mutex);
        ipc_router_os_free(bucket);
        bucket = next;
      }
    }
    ipc_router_os_free(n);
  }
  ipc_router_names_reset();
  for (void **m : {&g_ipcr.global_mutex, &g_ipcr.port_id_mutex, &g_ipcr.db_mutex, &g_ipcr.xport_mutex}) {
    if (*m) ipc_router_os_mutex_destroy(*m);
    *m = nullptr;
  }
  g_ipcr = ipc_router_state{};
}

void ipc_router_core_forget(void) {
  ipc_router_names_forget();
  g_ipcr = ipc_router_state{};
}

int ipc_router_core_open(ipc_router_port_handle *handle, uint32_t port_id, ipc_router_rx_cb rx_cb, void *rx_cookie,
                         ipc_router_event_cb event_cb, void *event_cookie, const ipc_router_port_options *options) {
  if (!handle || !rx_cb || !event_cb || port_id >= IPC_ROUTER_PORT_RESERVED || !g_ipcr.db_mutex) {
    return IPC_ROUTER_STATUS_INVALID_PARAM;
  }
  ipc_router_port *p = port_new({g_ipcr.local_node, port_id}, nullptr);
  if (!p) return IPC_ROUTER_STATUS_NO_MEM;
  p->rx_cb = rx_cb;
  p->rx_cookie = rx_cookie;
  p->event_cb = event_cb;
  p->event_cookie = event_cookie;
  if (options && (options->flags & IPC_ROUTER_OPT_SCOPE)) {
    if (options->scope <= 3) p->scope = options->scope;
    else ipc_router_log_event("scope ignored", options->scope);
  }
  if (options && (options->flags & IPC_ROUTER_OPT_TAG)) p->tag = (uint64_t)options->tag_hi << 32 | options->tag_lo;

  ipc_router_os_mutex_lock(g_ipcr.port_id_mutex);
  ipc_router_os_mutex_lock(g_ipcr.db_mutex);
  ipc_router_node *n = find_node_locked(g_ipcr.local_node);
  int rc = 0;
  if (port_id == 0) {
    rc = IPC_ROUTER_STATUS_BUSY;
    // Automatic ids stay in 1..0xFFEF: a version-3 header carries 16 bits of
    // port, and an id past them would go out as another port (65536 as 0).
    for (uint32_t tries = 0; tries < kAutoPortLast; tries++) {
      uint32_t id = g_ipcr.next_port_id;
      g_ipcr.next_port_id = id >= kAutoPortLast ? 1 : id + 1;
      if (!find_in_node(n, id)) {
        p->addr.port_id = id;
        rc = 0;
        break;
      }
    }
  } else if (find_in_node(n, port_id)) {
    rc = IPC_ROUTER_STATUS_BUSY;
  }
  if (rc == 0) insert_locked(n, p);
  ipc_router_os_mutex_unlock(g_ipcr.db_mutex);
  ipc_router_os_mutex_unlock(g_ipcr.port_id_mutex);
  if (rc != 0) {
    ipc_router_os_mutex_destroy(p->quota_mutex);
    ipc_router_os_mutex_destroy(p->affinity_mutex);
    ipc_router_os_free(p);
    return rc;
  }
  *handle = p;
  return 0;
}

int ipc_router_core_close(ipc_router_port_handle handle) {
  if (!handle) return IPC_ROUTER_STATUS_INVALID_PARAM;
  const ipc_router_address addr = handle->addr;
  return ipcr_remove_client(&addr);
}

ipc_router_address ipc_router_core_port_address(ipc_router_port_handle handle) { return handle->addr; }

// Delivers a datagram to a port of this node; the packet is taken.
int ipcr_deliver_local(ipc_router_port *dst, const ipc_router_header *h, ipc_router_packet *packet) {
  if (!dst->rx_cb) {
    ipc_router_packet_free(packet);
    return IPC_ROUTER_STATUS_FAILURE;
  }
  ipc_router_packet_trim(packet, h->size);
  const ipc_router_address src{h->src_node_id, h->src_port_id};
  dst->rx_cb(dst, dst->rx_cookie, packet, &src, h->size, h->confirm_rx);
  return 0;
}

namespace {

// Takes one credit of the destination; without one the sender waits for
// the destination's resume (listed once however often it tries).
int take_credit(ipc_router_port *dst, const ipc_router_address &sender, uint32_t *confirm) {
  *confirm = 0;
  if (dst->tx_quota == 0) return 0;
  ipc_router_os_mutex_lock(dst->quota_mutex);
  int rc = 0;
  if (dst->tx_count < dst->tx_quota) {
    dst->tx_count++;
    *confirm = dst->tx_count == dst->confirm_threshold;
  } else {
    bool listed = false;
    for (ipc_router_waiter *w = dst->waiters; w; w = w->next)
      listed = listed || (w->addr.node_id == sender.node_id && w->addr.port_id == sender.port_id);
    if (!listed) {
      auto *w = static_cast<ipc_router_waiter *>(ipc_router_os_calloc(sizeof(ipc_router_waiter)));
      if (w) {
        w->addr = sender;
        w->next = dst->waiters;
        dst->waiters = w;
      }
    }
    rc = IPC_ROUTER_STATUS_BUSY;
  }
  ipc_router_os_mutex_unlock(dst->quota_mutex);
  return rc;
}

int pad(ipc_router_packet **packet, uint32_t size) {
  static const uint8_t zeros[4] = {};
  const uint32_t extra = (4 - (size & 3)) & 3;
  return extra ? ipc_router_packet_append(packet, zeros, extra) : 0;
}

// Sends a packet of the port's to one destination port. On failure the
// caller keeps the packet.
int send_packet(ipc_router_port *port, const ipc_router_address *dest, ipc_router_packet **packet, uint32_t size) {
  ipc_router_port *dst = ipcr_find_port(dest);
  if (!dst) return IPC_ROUTER_STATUS_INVALID_ADDR;
  ipc_router_header h{};
  int rc = take_credit(dst, port->addr, &h.confirm_rx);
  if (rc != 0) {
    ipcr_release_port(dst);
    return rc;
  }
  h.version = 1;
  h.type = IPC_ROUTER_MSG_DATA;
  h.src_node_id = g_ipcr.local_node;
  h.src_port_id = port->addr.port_id;
  h.size = size;
  h.dst_node_id = dest->node_id;
  h.dst_port_id = dest->port_id;
  if (!dst->xport) {
    ipcr_log_packet(1, &h, nullptr);
    rc = ipcr_deliver_local(dst, &h, *packet);
    *packet = nullptr;
    ipcr_note_affinity(port, nullptr);
  } else {
    rc = ipcr_link_send(dst->xport, &h, packet);
    if (rc == 0) ipcr_note_affinity(port, dst->xport);
  }
  ipcr_release_port(dst);
  return rc;
}

}  // namespace

int ipc_router_core_send(ipc_router_port_handle handle, const ipc_router_address *dest, const void *data,
                         uint32_t size) {
  if (!handle || !dest || (!data && size)) return IPC_ROUTER_STATUS_INVALID_PARAM;
  ipc_router_packet *packet = ipc_router_packet_new(IPC_ROUTER_HEADROOM, size + 3);
  if (!packet) return IPC_ROUTER_STATUS_NO_MEM;
  if (ipc_router_packet_append(&packet, data, size) != 0 || pad(&packet, size) != 0) {
    ipc_router_packet_free(packet);
    return IPC_ROUTER_STATUS_NO_MEM;
  }
  int rc = send_packet(handle, dest, &packet, size);
  ipc_router_packet_free(packet);
  return rc;
}

int ipc_router_core_send_packet(ipc_router_port_handle handle, const ipc_router_address *dest,
                                ipc_router_packet *packet) {
  if (!handle || !dest || !packet) return IPC_ROUTER_STATUS_INVALID_PARAM;
  const uint32_t size = ipc_router_packet_length(packet);
  if (pad(&packet, size) != 0) return IPC_ROUTER_STATUS_NO_MEM;
  ipc_router_packet *p = packet;
  int rc = send_packet(handle, dest, &p, size);
  // A refused packet goes back to its owner as it came.
  if (rc != 0 && p) ipc_router_packet_trim(p, size);
  return rc;
}

int ipc_router_core_send_to_name(ipc_router_port_handle handle, const ipc_router_name *name, const void *data,
                                 uint32_t size) {
  if (!handle || !name || (!data && size)) return IPC_ROUTER_STATUS_INVALID_PARAM;
  ipc_router_packet *packet = ipc_router_packet_new(IPC_ROUTER_HEADROOM, size + 3);
  if (!packet) return IPC_ROUTER_STATUS_NO_MEM;
  if (ipc_router_packet_append(&packet, data, size) != 0 || pad(&packet, size) != 0) {
    ipc_router_packet_free(packet);
    return IPC_ROUTER_STATUS_NO_MEM;
  }
  ipc_router_header h{1, IPC_ROUTER_MSG_DATA_TO_NAME, g_ipcr.local_node, handle->addr.port_id, 0, size,
                      name->service, name->instance};
  return ipcr_deliver_to_name(handle, &h, packet, nullptr);
}

int ipcr_deliver_to_name(ipc_router_port *sender, const ipc_router_header *h, ipc_router_packet *packet,
                         ipc_router_xport *arriving) {
  const ipc_router_name name{h->dst_node_id, h->dst_port_id};
  ipc_router_server_entry *servers = ipc_router_names_by_name(&name, 0xFFFFFFFFu);
  // Each local server once; one copy per link however many of its servers
  // sit behind it; never the sender itself nor back where it came from.
  constexpr uint32_t kMaxTargets = 32;
  ipc_router_server_entry *targets[kMaxTargets];
  uint32_t n = 0;
  for (ipc_router_server_entry *e = servers; e && n < kMaxTargets; e = e->next) {
    if (e->addr.node_id == sender->addr.node_id && e->addr.port_id == sender->addr.port_id) continue;
    if (e->xport && e->xport == arriving) continue;
    bool dup = false;
    for (uint32_t i = 0; i < n && e->xport; i++) dup = dup || targets[i]->xport == e->xport;
    if (!dup) targets[n++] = e;
  }
  int rc = n ? 0 : IPC_ROUTER_STATUS_FAILURE;
  for (uint32_t i = 0; i < n; i++) {
    ipc_router_packet *p = i + 1 < n ? ipc_router_packet_dup(packet) : packet;
    if (i + 1 == n) packet = nullptr;
    if (!p) {
      rc = IPC_ROUTER_STATUS_NO_MEM;
      continue;
    }
    ipc_router_header copy = *h;
    if (!targets[i]->xport) {
      ipc_router_port *dst = ipcr_find_port(&targets[i]->addr);
      if (!dst) {
        ipc_router_packet_free(p);
        continue;
      }
      copy.dst_node_id = dst->addr.node_id;
      copy.dst_port_id = dst->addr.port_id;
      if (ipcr_deliver_local(dst, &copy, p) == 0) ipcr_note_affinity(sender, nullptr);
      ipcr_release_port(dst);
    } else if (ipcr_link_send(targets[i]->xport, &copy, &p) == 0) {
      ipcr_note_affinity(sender, targets[i]->xport);
    } else {
      ipc_router_packet_free(p);
    }
  }
  ipc_router_packet_free(packet);
  ipc_router_names_free(servers);
  return rc;
}

int ipc_router_core_reg_server(ipc_router_port_handle handle, const ipc_router_name *name) {
  if (!handle || !name) return IPC_ROUTER_STATUS_INVALID_PARAM;
  return ipcr_register_server(name, &handle->addr, nullptr);
}

int ipc_router_core_dereg_server(ipc_router_port_handle handle, const ipc_router_name *name) {
  if (!handle || !name) return IPC_ROUTER_STATUS_INVALID_PARAM;
  if (!ipc_router_names_remove(name, &handle->addr, nullptr)) return IPC_ROUTER_STATUS_FAILURE;
  ipc_router_server_event ev{*name, handle->addr};
  ipcr_notify_local_ports(IPC_ROUTER_EVENT_REMOVE_SERVER, &ev, &handle->addr);
  ipc_router_ctrl_msg m{IPC_ROUTER_MSG_REMOVE_SERVER,
                        {name->service, name->instance, handle->addr.node_id, handle->addr.port_id}};
  ipcr_broadcast_ctrl(&m, 0, 3);
  return 0;
}

int ipc_router_core_find_all_servers(ipc_router_port_handle handle, const ipc_router_name *name,
                                     ipc_router_server_info *servers, uint32_t *count, uint32_t *total,
                                     uint32_t instance_mask) {
  (void)handle;
  if (!name || !count) return IPC_ROUTER_STATUS_INVALID_PARAM;
  ipc_router_server_entry *list = ipc_router_names_by_name(name, instance_mask);
  uint32_t written = 0, found = 0;
  for (ipc_router_server_entry *e = list; e; e = e->next, found++) {
    if (servers && written < *count) {
      servers[written++] = {e->name.service, e->name.instance, e->addr.node_id, e->addr.port_id};
    }
  }
  ipc_router_names_free(list);
  *count = written;
  if (total) *total = found;
  return found ? 0 : IPC_ROUTER_STATUS_FAILURE;
}

int ipc_router_core_read_done(ipc_router_port_handle handle, const ipc_router_address *source) {
  if (!handle || !source) return IPC_ROUTER_STATUS_INVALID_PARAM;
  if (source->node_id == g_ipcr.local_node) {
    ipcr_reset_quota(handle);
    return 0;
  }
  ipc_router_xport *link = ipcr_link_of_node(source->node_id);
  if (!link) return IPC_ROUTER_STATUS_INVALID_MEM;
  ipc_router_ctrl_msg m{IPC_ROUTER_MSG_RESUME_TX, {g_ipcr.local_node, handle->addr.port_id, 0, 0}};
  const ipc_router_address to{source->node_id, IPC_ROUTER_CONTROL_PORT};
  return ipcr_send_ctrl(link, &m, &to);
}
