// The router's links: transport registration, the hello that brings a link
// up, control messages in and out, forwarding, and a link going down.
// Control messages come from the peer: each is honoured only for ports and
// servers reached through the link it arrived on.
#include <string.h>

#include "f3_msg.h"
#include "ipc_router_core_internal.h"
#include "ipc_router_os.h"

namespace {

// Direction mark for the log helpers: 1 goes with what a link sent, 2 with what arrived.
constexpr uint32_t kTx = 1, kRx = 2;

// Scope 0 counts as 3, the highest level a link can register with, so a server of scope 0 is
// announced at all levels, while one of scope 2 reaches levels 1 and 2.
uint32_t effective_scope(uint32_t scope) { return scope == 0 ? 3 : scope; }

// The transports in registration order, for sending to all of them.
uint32_t snapshot_links(ipc_router_xport **out, uint32_t room) {
  // The pointers are copied under the list mutex and the sends come later, so no transport's send
  // runs with that mutex held.
  uint32_t n = 0;
  ipc_router_os_mutex_lock(g_ipcr.xport_mutex);
  for (ipc_router_xport *x = g_ipcr.xports; x && n < room; x = x->next) out[n++] = x;
  ipc_router_os_mutex_unlock(g_ipcr.xport_mutex);
  return n;
}
// Bounds one broadcast: the first eight links in registration order take part.
constexpr uint32_t kMaxLinks = 8;

// Sends this node's hello, whose first word carries a checksum in place of the magic.
int send_hello(ipc_router_xport *x) {
  ipc_router_ctrl_msg m{IPC_ROUTER_MSG_HELLO, {IPC_ROUTER_HELLO_MAGIC, IPC_ROUTER_HELLO_CAPS, 0, 0}};
  uint8_t b[IPC_ROUTER_CTRL_MSG_SIZE];
  ipc_router_ctrl_msg_format(&m, b);
  // The sum is taken while word 0 still holds the magic, and then replaces it. handle_hello runs
  // the same function over the received bytes and expects the magic to come out, so the two steps
  // cannot be swapped.
  m.w[0] = ipc_router_hello_checksum(b);
  return ipcr_send_ctrl(x, &m, nullptr);
}

// The whole name table as new-server messages, but not what the link
// itself told us nor servers whose scope does not reach the link.
void send_name_table(ipc_router_xport *x) {
  // A private copy is walked, so the table's mutex is free while messages go out.
  ipc_router_server_entry *all = ipc_router_names_all();
  for (ipc_router_server_entry *e = all; e; e = e->next) {
    // The test is on bits, so servers learnt from another link that shares a bit with this one are
    // held back too.
    if (e->xport && (e->xport->link_bit & x->link_bit)) continue;
    ipc_router_port *p = ipcr_find_port(&e->addr);
    const uint32_t scope = p ? p->scope : IPC_ROUTER_DEFAULT_SCOPE;
    ipcr_release_port(p);
    // A server of scope 1 is not told to a link of level 2. Servers behind other links have scope
    // 0 from ipcr_register_server and pass.
    if (scope != 0 && scope < x->link_level) continue;
    ipc_router_ctrl_msg m{IPC_ROUTER_MSG_NEW_SERVER, {e->name.service, e->name.instance, e->addr.node_id,
                                                      e->addr.port_id}};
    ipcr_send_ctrl(x, &m, nullptr);
  }
  ipc_router_names_free(all);
}

void link_down(ipc_router_xport *x) {
  // Cleared before the ports go: with link_up 0, ipcr_send_ctrl drops anything but a hello for
  // this link, so announcements made during the clean-up are not sent into it.
  x->link_up = 0;
  x->hello_sent = 0;
  constexpr uint32_t kBatch = 64;
  ipc_router_address ports[kBatch];
  // Remove-client processing for every port behind the link, a batch at a
  // time (each removal unlinks its port).
  for (;;) {
    uint32_t n = ipcr_ports_of_link(x, ports, kBatch);
    if (n > kBatch) n = kBatch;
    uint32_t removed = 0;
    for (uint32_t i = 0; i < n; i++) removed += ipcr_remove_client(&ports[i]) == 0;
    // A batch that is not full was the last: 130 ports go as 64, 64 and 2. A full batch from which
    // nothing could be removed also ends the loop, which would otherwise fetch the same ports for
    // ever.
    if (n < kBatch || removed == 0) break;
  }
  ipcr_forget_nodes_of(x);
}

void handle_hello(ipc_router_xport *x, const ipc_router_header *h, const uint8_t *raw, const ipc_router_ctrl_msg *m) {
  // A peer cannot be this node: its ports would shadow ours.
  if (h->src_node_id == g_ipcr.local_node) {
    F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "ipc_router: hello from node %d refused", h->src_node_id);
    return;
  }
  // When the sum does not come out as the magic, the capability word is not read and the link
  // keeps the version it has.
  if (ipc_router_hello_checksum(raw) == IPC_ROUTER_HELLO_MAGIC) {
    if (!(m->w[1] & IPC_ROUTER_HELLO_CAPS)) {
      F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "ipc_router: hello without known capabilities 0x%x", m->w[1]);
      return;
    }
    if (m->w[1] & IPC_ROUTER_CAP_V3) x->version = 3;
  }
  // Stored before anything is sent, as ipcr_send_ctrl addresses its messages to these two when
  // given no destination.
  x->remote_node_id = h->src_node_id;
  x->remote_port_id = h->src_port_id;
  // ipcr_register_server holds the same mutex while it adds and announces a server. A server is
  // thus either in the table sent below or announced after link_up is set, and does not fall
  // between the two.
  ipc_router_os_mutex_lock(g_ipcr.global_mutex);
  x->link_up = 1;
  // A hello is answered just once per link session; answering each one would have two routers
  // greet each other without end. If the send fails the flag is cleared, so the peer's next hello
  // gets an answer.
  if (!x->hello_sent) {
    x->hello_sent = 1;
    if (send_hello(x) != 0) {
      x->hello_sent = 0;
      ipc_router_os_mutex_unlock(g_ipcr.global_mutex);
      return;
    }
  }
  send_name_table(x);
  ipc_router_os_mutex_unlock(g_ipcr.global_mutex);
}

// Acts on one control message that ended at this node. The caller keeps the packet; only its
// copied bytes come here.
void handle_ctrl(ipc_router_xport *x, const ipc_router_header *h, const uint8_t *raw) {
  ipc_router_ctrl_msg m;
  ipc_router_ctrl_msg_parse(raw, &m);
  ipcr_log_ctrl(kRx, &m);
  switch (h->type) {
  case IPC_ROUTER_MSG_HELLO:
    handle_hello(x, h, raw, &m);
    break;
  case IPC_ROUTER_MSG_BYE:
    link_down(x);
    break;
  case IPC_ROUTER_MSG_NEW_SERVER: {
    const ipc_router_name name{m.w[0], m.w[1]};
    const ipc_router_address addr{m.w[2], m.w[3]};
    // A peer cannot announce a server at an address of this node.
    int rc = addr.node_id == g_ipcr.local_node ? IPC_ROUTER_STATUS_INVALID_ADDR
                                               : ipcr_register_server(&name, &addr, x);
    if (rc != 0) {
      F3_MSG_3(F3_SSID_DFLT, F3_LVL_ERROR, "ipc_router: new server %d:%d refused (%d)", name.service, name.instance,
               rc);
    }
    break;
  }
  case IPC_ROUTER_MSG_REMOVE_SERVER: {
    const ipc_router_name name{m.w[0], m.w[1]};
    const ipc_router_address addr{m.w[2], m.w[3]};
    // Passing x limits the removal to an entry learnt over this link. If there is none, neither
    // the event nor the broadcast happens, so a repeated message dies out here.
    if (!ipc_router_names_remove(&name, &addr, x)) break;
    ipc_router_server_event ev{name, addr};
    ipcr_notify_local_ports(IPC_ROUTER_EVENT_REMOVE_SERVER, &ev, &addr);
    ipcr_broadcast_ctrl(&m, x->link_bit, 3);
    break;
  }
  case IPC_ROUTER_MSG_REMOVE_CLIENT: {
    const ipc_router_address addr{m.w[0], m.w[1]};
    ipc_router_port *p = ipcr_find_port(&addr);
    // Compared while the reference from ipcr_find_port is still held. A port of this node has a
    // null xport and so never matches.
    const bool theirs = p && p->xport == x;
    ipcr_release_port(p);
    if (theirs) ipcr_remove_client(&addr);
    break;
  }
  case IPC_ROUTER_MSG_RESUME_TX: {
    const ipc_router_address addr{m.w[0], m.w[1]};
    ipc_router_port *p = ipcr_find_port(&addr);
    // The peer may reopen the quota of its own ports only; the reference is held until the reset
    // is done.
    if (p && p->xport == x) ipcr_reset_quota(p);
    ipcr_release_port(p);
    break;
  }
  default:
    break;
  }
}

// A message for another node: on the destination port's link for data,
// the node's link otherwise, never back where it came from.
void forward(ipc_router_xport *x, ipc_router_header *h, ipc_router_packet *packet) {
  // Stays null until a route is found; rc carries the first failure past the later steps to the
  // one place that logs and frees.
  ipc_router_xport *out = nullptr;
  int rc = 0;
  if (h->type == IPC_ROUTER_MSG_DATA) {
    const ipc_router_address dst{h->dst_node_id, h->dst_port_id};
    ipc_router_port *d = ipcr_find_port(&dst);
    if (!d) rc = IPC_ROUTER_STATUS_INVALID_ADDR;
    else out = d->xport;
    ipcr_release_port(d);
  } else {
    out = ipcr_link_of_node(h->dst_node_id);
  }
  if (rc == 0 && !out) rc = IPC_ROUTER_STATUS_NO_ROUTE;
  // Sending it back out on its own link could make it circle between two routers.
  if (rc == 0 && out == x) rc = IPC_ROUTER_STATUS_INVALID_PARAM;
  if (rc == 0 && h->type == IPC_ROUTER_MSG_DATA) {
    const ipc_router_address src{h->src_node_id, h->src_port_id};
    // The sender is recorded as a port behind x, along with the link its data went out on. Not
    // being able to create that record does not stop the packet.
    ipc_router_port *s = ipcr_find_or_create_port(&src, x);
    if (s) ipcr_note_affinity(s, out);
    ipcr_release_port(s);
  }
  // On success the transport has the packet and the local pointer becomes null; on failure it
  // still belongs to this function, which frees it below.
  if (rc == 0) rc = ipcr_link_send(out, h, &packet);
  if (rc != 0) {
    F3_MSG_3(F3_SSID_DFLT, F3_LVL_ERROR, "ipc_router: forward to %d:%d failed (%d)", h->dst_node_id, h->dst_port_id,
             rc);
    ipc_router_packet_free(packet);
  }
}

void deliver_data(ipc_router_xport *x, const ipc_router_header *h, ipc_router_packet *packet) {
  const ipc_router_address src{h->src_node_id, h->src_port_id};
  ipc_router_port *s = ipcr_find_or_create_port(&src, x);
  // Null stands for this node, where the data is going.
  if (s) ipcr_note_affinity(s, nullptr);
  ipcr_release_port(s);
  const ipc_router_address dst{g_ipcr.local_node, h->dst_port_id};
  ipc_router_port *d = ipcr_find_port(&dst);
  if (!d) {
    F3_MSG_2(F3_SSID_DFLT, F3_LVL_ERROR, "ipc_router: no port %d for node %d", h->dst_port_id, h->src_node_id);
    ipc_router_packet_free(packet);
    return;
  }
  // The packet is handed over here, while the reference to d lasts until the delivery returns.
  ipcr_deliver_local(d, h, packet);
  ipcr_release_port(d);
}

}  // namespace

// Puts the header in front of the packet and gives it to the transport. Success takes the packet
// and nulls the caller's pointer; failure leaves it with the caller, who may retry or free it.
int ipcr_link_send(ipc_router_xport *x, ipc_router_header *h, ipc_router_packet **packet) {
  h->version = x->version;
  const uint32_t before = ipc_router_packet_length(*packet);
  if (ipc_router_header_encode(h, packet) != 0) return IPC_ROUTER_STATUS_NO_MEM;
  if (x->ops->send(x->handle, *packet) != 0) {
    // Takes off exactly what the encoding added: if 100 bytes grew to 120, 20 are pulled and the
    // payload is as before.
    const uint32_t header = ipc_router_packet_length(*packet) - before;
    ipc_router_packet_pull(packet, nullptr, header);
    return IPC_ROUTER_STATUS_FAILURE;
  }
  *packet = nullptr;
  ipcr_log_packet(kTx, h, x);
  return 0;
}

// Consumes the packet whatever the result: after a success the pointer is null and the free does
// nothing.
int ipc_router_xport_send(ipc_router_xport *xport, ipc_router_header *header, ipc_router_packet *packet) {
  int rc = ipcr_link_send(xport, header, &packet);
  ipc_router_packet_free(packet);
  return rc;
}

int ipcr_send_ctrl(ipc_router_xport *x, const ipc_router_ctrl_msg *m, const ipc_router_address *dest) {
  // Until the peer's hello only a hello goes out; the rest is a silent
  // success, as the link will send the whole table when it comes up.
  if (m->type != IPC_ROUTER_MSG_HELLO && !x->link_up) return 0;
  uint8_t b[IPC_ROUTER_CTRL_MSG_SIZE];
  ipc_router_ctrl_msg_format(m, b);
  ipc_router_packet *p = ipc_router_packet_new(IPC_ROUTER_HEADROOM, sizeof b);
  if (!p || ipc_router_packet_append(&p, b, sizeof b) != 0) {
    ipc_router_packet_free(p);
    return IPC_ROUTER_STATUS_NO_MEM;
  }
  // The version given here is a placeholder that ipcr_link_send replaces with the link's own.
  // Before the peer's hello the remote ids are still those set at registration, and the first
  // hello goes out with them.
  ipc_router_header h{1, m->type, g_ipcr.local_node, IPC_ROUTER_CONTROL_PORT, 0, IPC_ROUTER_CTRL_MSG_SIZE,
                      dest ? dest->node_id : x->remote_node_id, dest ? dest->port_id : x->remote_port_id};
  int rc = ipcr_link_send(x, &h, &p);
  ipc_router_packet_free(p);
  if (rc == 0) ipcr_log_ctrl(kTx, m);
  return rc;
}

// Sends m on the links that share no bit with exclude_bits and whose level is within scope; an
// exclude_bits of 0 leaves none out. A failed send does not stop the others.
void ipcr_broadcast_ctrl(const ipc_router_ctrl_msg *m, uint32_t exclude_bits, uint32_t scope) {
  ipc_router_xport *links[kMaxLinks];
  const uint32_t n = snapshot_links(links, kMaxLinks);
  for (uint32_t i = 0; i < n; i++) {
    if (links[i]->link_bit & exclude_bits) continue;
    if (links[i]->link_level > effective_scope(scope)) continue;
    ipcr_send_ctrl(links[i], m, nullptr);
  }
}

// Enters a server of this node (arriving null) or one told by a peer, then informs local ports and
// the other links. The port's references and affinity mutex are let go before the global mutex is
// taken.
int ipcr_register_server(const ipc_router_name *name, const ipc_router_address *addr, ipc_router_xport *arriving) {
  ipc_router_port *p = ipcr_find_or_create_port(addr, arriving);
  if (!p) return IPC_ROUTER_STATUS_NO_MEM;
  // The message carries no scope, so a server from a peer gets 0 and is passed on to links of any
  // level.
  if (arriving) p->scope = 0;
  // A server's removal is announced on every link.
  ipc_router_os_mutex_lock(p->affinity_mutex);
  p->affinity = ipc_router_affinity::several;
  ipc_router_os_mutex_unlock(p->affinity_mutex);
  const uint32_t scope = p->scope;
  ipcr_release_port(p);

  ipc_router_os_mutex_lock(g_ipcr.global_mutex);
  int rc = ipc_router_names_add(name, addr, arriving);
  // A name and address already in the table gives a non-zero rc and is not announced again, which
  // stops an announcement from circling through routers joined in a ring.
  if (rc == 0) {
    ipc_router_server_event ev{*name, *addr};
    ipcr_notify_local_ports(IPC_ROUTER_EVENT_NEW_SERVER, &ev, addr);
    ipc_router_ctrl_msg m{IPC_ROUTER_MSG_NEW_SERVER, {name->service, name->instance, addr->node_id, addr->port_id}};
    ipcr_broadcast_ctrl(&m, arriving ? arriving->link_bit : 0, scope);
  }
  ipc_router_os_mutex_unlock(g_ipcr.global_mutex);
  return rc;
}

// The options word holds the link bits in 0-7, the level in 8-9 and the version in 12-15. For
// example 0x3204 is version 3, level 2, link bit 4; a plain 0 gives version 1, link bit 1 and the
// default level. Null comes back before the router's mutexes exist.
ipc_router_xport *ipc_router_xport_register(const ipc_router_xport_ops *ops, void *config, uint32_t options,
                                            const char *name) {
  if (!ops || !ops->open || !ops->send || !g_ipcr.xport_mutex) return nullptr;
  const uint32_t version = (options >> 12) & 0xFu;
  if (version > 3) return nullptr;
  auto *x = static_cast<ipc_router_xport *>(ipc_router_os_calloc(sizeof(ipc_router_xport)));
  if (!x) return nullptr;
  // The record is zeroed, so leaving the last byte alone keeps a cut name terminated.
  strncpy(x->name, name ? name : "", sizeof x->name - 1);
  x->remote_node_id = IPC_ROUTER_ALL_NODES;
  x->remote_port_id = IPC_ROUTER_CONTROL_PORT;
  x->ops = ops;
  x->version = version ? version : 1;
  x->link_bit = (options & 0xFFu) ? (options & 0xFFu) : 1;
  x->link_level = ((options >> 8) & 3u) ? ((options >> 8) & 3u) : IPC_ROUTER_DEFAULT_LINK_LEVEL;
  x->link_tag = ~0ull;
  // The link is complete and on the list before open runs, as open is handed x and may already use
  // it.
  ipc_router_os_mutex_lock(g_ipcr.xport_mutex);
  ipc_router_xport **at = &g_ipcr.xports;
  while (*at) at = &(*at)->next;
  *at = x;
  ipc_router_os_mutex_unlock(g_ipcr.xport_mutex);
  // x is freed on this path, so an open that fails must not keep the pointer.
  if (ops->open(config, x, &x->handle) != 0) {
    ipc_router_xport_unregister(x);
    return nullptr;
  }
  return x;
}

// Just unlinks and frees the record. The ports and nodes behind a link that came up are dropped by
// ipc_router_xport_closed, which has to run first, since they point at the link.
void ipc_router_xport_unregister(ipc_router_xport *xport) {
  if (!xport) return;
  ipc_router_os_mutex_lock(g_ipcr.xport_mutex);
  for (ipc_router_xport **at = &g_ipcr.xports; *at; at = &(*at)->next) {
    if (*at == xport) {
      *at = xport->next;
      break;
    }
  }
  ipc_router_os_mutex_unlock(g_ipcr.xport_mutex);
  ipc_router_os_free(xport);
}

void ipc_router_xport_opened(ipc_router_xport *xport) {
  if (!xport || xport->hello_sent) return;
  // Set before sending, so that a peer's hello coming in meanwhile does not trigger a second one
  // from handle_hello.
  xport->hello_sent = 1;
  if (send_hello(xport) != 0) xport->hello_sent = 0;
}

void ipc_router_xport_closed(ipc_router_xport *xport) {
  if (!xport) return;
  if (xport->link_up) link_down(xport);
  // A hello the peer never answered before the link went is sent again
  // on the next open.
  xport->hello_sent = 0;
}

// Entry point for received packets, which it takes over in all cases. Checks come first, then the
// packet goes by name, to another node, to the control handler or to a local port.
void ipc_router_xport_rx(ipc_router_packet *packet, ipc_router_xport *x) {
  ipc_router_header h;
  if (!packet || !x) {
    ipc_router_packet_free(packet);
    return;
  }
  if (ipc_router_header_decode(&packet, &h) != 0) {
    F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "ipc_router: undecodable header from node %d", x->remote_node_id);
    ipc_router_packet_free(packet);
    return;
  }
  ipcr_log_packet(kRx, &h, x);
  const uint32_t len = ipc_router_packet_length(packet);
  // Up to 4 bytes beyond the stated size are accepted: for size 13, lengths 13 to 17 pass. Testing
  // len < h.size first keeps the unsigned subtraction from wrapping.
  if (len < h.size || len - h.size > 4) {
    F3_MSG_3(F3_SSID_DFLT, F3_LVL_ERROR, "ipc_router: length %d for size %d from node %d", len, h.size,
             x->remote_node_id);
    ipc_router_packet_free(packet);
    return;
  }
  // A peer speaks for its own ports only, never for this node's.
  if (h.type != IPC_ROUTER_MSG_HELLO && h.src_node_id == g_ipcr.local_node) {
    F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "ipc_router: packet claims local port %d", h.src_port_id);
    ipc_router_packet_free(packet);
    return;
  }
  // Looked at before the destination node, because this type is routed by name and must not reach
  // forward().
  if (h.type == IPC_ROUTER_MSG_DATA_TO_NAME) {
    const ipc_router_address src{h.src_node_id, h.src_port_id};
    ipc_router_port *s = ipcr_find_or_create_port(&src, x);
    if (!s) {
      ipc_router_packet_free(packet);
      return;
    }
    ipcr_deliver_to_name(s, &h, packet, x);
    ipcr_release_port(s);
    return;
  }
  // A hello is taken whatever node it names, since a peer sends its first one before it knows this
  // node's id.
  if (h.type != IPC_ROUTER_MSG_HELLO && h.dst_node_id != g_ipcr.local_node) {
    forward(x, &h, packet);
    return;
  }
  if (h.type != IPC_ROUTER_MSG_DATA) {
    uint8_t raw[IPC_ROUTER_CTRL_MSG_SIZE];
    // The message is copied out because it may be spread over several buffers; the packet is then
    // freed on both branches.
    if (ipc_router_packet_pull(&packet, raw, sizeof raw) != sizeof raw) {
      F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "ipc_router: short control message type %d", h.type);
    } else {
      handle_ctrl(x, &h, raw);
    }
    ipc_router_packet_free(packet);
    return;
  }
  deliver_data(x, &h, packet);
}
