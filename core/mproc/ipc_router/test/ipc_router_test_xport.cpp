// The router tests' transport and port recorder.
#include "ipc_router_test_xport.h"

#include <string.h>

#include "ipc_router_internal.h"
#include "ipcr_socket.h"
#include "mproc_test_env.h"

// Plays the far end of a router link inside the test process. Packets the router transmits arrive
// in xsend, which decodes them into link::sent; the other way, hello, ctrl, data and to_name build
// frames that raw encodes and passes straight to ipc_router_xport_rx. A port_log copies what one
// local port receives into vectors, to be checked afterwards. attach has to come before the
// helpers that send, because raw uses the xport it stores, and with_router supplies the freshly
// reset router and socket layer underneath.
void ipcr_reset_state(void);

namespace irt {

namespace {

// The config given at registration is the link itself, so returning it as the handle is what lets
// xsend cast back to the link.
int xopen(void *config, ipc_router_xport *, void **handle) {
  *handle = config;
  return 0;
}
int xclose(void *) { return 0; }
int xsend(void *handle, ipc_router_packet *packet) {
  link *l = static_cast<link *>(handle);
  // A refusal returns before the packet is freed or recorded; on the accepting path the packet is
  // consumed here.
  if (l->refuse) return -1;
  ipc_router_packet *flat = ipc_router_packet_dup(packet);
  ipc_router_packet_free(packet);
  sent_msg m{};
  uint32_t header = 0;
  // header receives the encoded header's length, and h.size counts the payload without padding. A
  // packet that does not parse is left out of sent, yet the send still reports success.
  if (ipc_router_header_parse(flat->data, flat->used, &m.h, &header) == 0) {
    m.payload.assign(flat->data + header, flat->data + header + m.h.size);
    l->sent.push_back(m);
  }
  ipc_router_packet_free(flat);
  if (l->on_send) l->on_send(l);
  return 0;
}
const ipc_router_xport_ops kOps = {xopen, xclose, xsend};

// Copies the bytes out and frees the packet at once. confirm is only recorded: no read_done is
// called, so a test that wants the sender released must do that itself.
void rx_cb(ipc_router_port_handle, void *cookie, ipc_router_packet *packet, const ipc_router_address *src,
           uint32_t size, uint32_t confirm) {
  auto *log = static_cast<port_log *>(cookie);
  bytes b(size);
  ipc_router_packet_pull(&packet, b.data(), size);
  ipc_router_packet_free(packet);
  log->packets.push_back({*src, b, confirm});
}

void event_cb(ipc_router_port_handle, void *cookie, uint32_t event, const void *data) {
  auto *log = static_cast<port_log *>(cookie);
  port_log::event e{};
  e.id = event;
  // The event id decides what data points to: a server record for these two, a plain address for
  // the others. The member not filled stays zero.
  if (event == IPC_ROUTER_EVENT_NEW_SERVER || event == IPC_ROUTER_EVENT_REMOVE_SERVER) {
    e.server = *static_cast<const ipc_router_server_event *>(data);
  } else {
    e.addr = *static_cast<const ipc_router_address *>(data);
  }
  log->events.push_back(e);
}

}  // namespace

// A payload too short for a control message yields an all-zero one.
ipc_router_ctrl_msg sent_msg::ctrl() const {
  ipc_router_ctrl_msg m{};
  if (payload.size() >= IPC_ROUTER_CTRL_MSG_SIZE) ipc_router_ctrl_msg_parse(payload.data(), &m);
  return m;
}

void link::attach(const char *name) { xport = ipc_router_xport_register(&kOps, this, 0, name); }

void link::raw(const ipc_router_header &h, const bytes &body) {
  ipc_router_packet *p = ipc_router_packet_new(IPC_ROUTER_HEADROOM, (uint32_t)body.size());
  ipc_router_packet_append(&p, body.data(), (uint32_t)body.size());
  // The encoder takes a non-const header, hence the copy. Nothing compares h.size with the body,
  // so data can send lengths that disagree.
  ipc_router_header copy = h;
  ipc_router_header_encode(&copy, &p);
  ipc_router_xport_rx(p, xport);
}

void link::hello(uint32_t caps, bool magic) {
  ipc_router_ctrl_msg m{IPC_ROUTER_MSG_HELLO, {IPC_ROUTER_HELLO_MAGIC, caps, 0, 0}};
  uint8_t b[IPC_ROUTER_CTRL_MSG_SIZE];
  ipc_router_ctrl_msg_format(&m, b);
  // The checksum is taken over the message with the magic in its first word, then replaces that
  // word; so the message is formatted twice. With magic false a fixed wrong value goes there
  // instead.
  m.w[0] = magic ? ipc_router_hello_checksum(b) : 0x1234;
  ipc_router_ctrl_msg_format(&m, b);
  raw({wire_version, IPC_ROUTER_MSG_HELLO, remote_node, IPC_ROUTER_CONTROL_PORT, 0, IPC_ROUTER_CTRL_MSG_SIZE,
       IPC_ROUTER_LOCAL_NODE_ID, IPC_ROUTER_CONTROL_PORT},
      bytes(b, b + sizeof b));
}

void link::ctrl(uint32_t type, uint32_t w1, uint32_t w2, uint32_t w3, uint32_t w4) {
  ipc_router_ctrl_msg m{type, {w1, w2, w3, w4}};
  uint8_t b[IPC_ROUTER_CTRL_MSG_SIZE];
  ipc_router_ctrl_msg_format(&m, b);
  raw({wire_version, type, remote_node, IPC_ROUTER_CONTROL_PORT, 0, IPC_ROUTER_CTRL_MSG_SIZE,
       IPC_ROUTER_LOCAL_NODE_ID, IPC_ROUTER_CONTROL_PORT},
      bytes(b, b + sizeof b));
}

void link::data(uint32_t src_port, uint32_t dst_port, const bytes &payload, bool confirm, uint32_t dst_node,
                int32_t length_delta, uint32_t src_node) {
  // The body as a link carries it: padded to a word, or longer or shorter
  // than the size says by length_delta.
  bytes body = payload;
  // Five bytes travel as (5 + 3) & ~3 = 8 while the header still says 5; with length_delta -2 only
  // 3 travel.
  body.resize(length_delta == 0 ? (payload.size() + 3) & ~size_t(3) : payload.size() + length_delta);
  raw({wire_version, IPC_ROUTER_MSG_DATA, src_node ? src_node : remote_node, src_port, confirm ? 1u : 0u,
       (uint32_t)payload.size(), dst_node, dst_port},
      body);
}

void link::to_name(uint32_t src_port, uint32_t service, uint32_t instance, const bytes &payload) {
  bytes body = payload;
  body.resize((body.size() + 3) & ~size_t(3));
  // The service and instance take the header places where the other messages carry the destination
  // node and port.
  raw({wire_version, IPC_ROUTER_MSG_DATA_TO_NAME, remote_node, src_port, 0, (uint32_t)payload.size(), service,
       instance},
      body);
}

std::vector<sent_msg> link::of_type(uint32_t type) const {
  std::vector<sent_msg> out;
  for (const sent_msg &m : sent)
    if (m.h.type == type) out.push_back(m);
  return out;
}

uint32_t port_log::count(uint32_t id) const {
  uint32_t n = 0;
  for (const event &e : events) n += e.id == id;
  return n;
}

int port_log::open(uint32_t port_id) {
  // The log is the cookie of both callbacks, so it must stay at the same address while the port is
  // open.
  return ipc_router_core_open(&handle, port_id, rx_cb, this, event_cb, this, nullptr);
}

void with_router(const std::function<void()> &body) {
  mpt::with_mproc([&] {
    // Resetting first as well clears whatever earlier code left in the router. Afterwards the
    // sockets are reset before the router whose ports they use.
    ipc_router_core_reset_state();
    ipc_router_core_init(IPC_ROUTER_LOCAL_NODE_ID);
    ipcr_reset_state();
    ipcr_init();
    body();
    ipcr_reset_state();
    ipc_router_core_reset_state();
  });
}

}  // namespace irt
