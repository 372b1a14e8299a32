// The NEXO client transport over the IPC router: a router port per client
// connection, the router's name service for lookups, and the router's
// callbacks passed on to the client core in the router's receive context.
#include "nexo_cci_xport_ipc.h"

#include <string.h>

#include "f3_msg.h"
#include "ipc_router.h"
#include "ipc_router_xport.h"
#include "memheap.h"
#include "smem_log.h"

namespace {

constexpr uint32_t kAddrLen = 8;

struct nexo_cci_xport_conn {
  nexo_client *client;
  ipc_router_port_handle port;
  uint32_t service_id;
  uint32_t idl_version;
};

// The place of an error, as the event log carries it: the source's name
// and the line.
void log_location(const char *source, uint32_t line) {
  uint32_t w[6] = {};
  memcpy(w, source, strnlen(source, 20));
  w[5] = line;
  smem_log_event6(0, 0xe0003u, w[0], w[1], w[2], w[3], w[4], w[5]);
  F3_MSG_1(500, F3_LVL_ERROR, "nexo_cci_xport_ipc: error at line %d", line);
}

void on_rx(ipc_router_port_handle port, void *cookie, ipc_router_packet *packet, const ipc_router_address *src,
           uint32_t size, uint32_t confirm) {
  if (confirm) ipc_router_core_read_done(port, src);
  auto *conn = static_cast<nexo_cci_xport_conn *>(cookie);
  if (!conn) {
    ipc_router_packet_free(packet);
    log_location("nexo_cci_xport_ipc", 49);
    return;
  }
  const uint32_t addr[2] = {src->node_id, src->port_id};
  if (const uint8_t *flat = ipc_router_packet_peek(packet, size)) {
    nexo_client_on_recv(conn->client, addr, flat, size);
  } else if (auto *copy = static_cast<uint8_t *>(sys_malloc(size ? size : 1))) {
    ipc_router_packet_pull(&packet, copy, size);
    nexo_client_on_recv(conn->client, addr, copy, size);
    sys_free(copy);
  } else {
    // Without room for the copy the header alone still ends the
    // transaction.
    uint8_t header[NEXO_HEADER_SIZE] = {};
    const uint32_t n = ipc_router_packet_pull(&packet, header, sizeof header);
    nexo_client_on_recv(conn->client, addr, header, n);
  }
  ipc_router_packet_free(packet);
}

void on_event(ipc_router_port_handle, void *cookie, uint32_t event, const void *info) {
  auto *conn = static_cast<nexo_cci_xport_conn *>(cookie);
  switch (event) {
  case IPC_ROUTER_EVENT_NEW_SERVER:
  case IPC_ROUTER_EVENT_REMOVE_SERVER: {
    const auto *s = static_cast<const ipc_router_server_event *>(info);
    if (s->name.service != conn->service_id || (s->name.instance & 0xFF) != conn->idl_version) break;
    const uint32_t addr[2] = {s->addr.node_id, s->addr.port_id};
    if (event == IPC_ROUTER_EVENT_NEW_SERVER) nexo_client_on_new_server(conn->client, addr);
    else nexo_client_on_remove_server(conn->client, addr);
    break;
  }
  case IPC_ROUTER_EVENT_RESUME_TX:
    nexo_client_on_resume_tx(conn->client);
    break;
  case IPC_ROUTER_EVENT_CLOSED:
    nexo_client_on_closed(conn->client);
    sys_free(conn);
    break;
  default:
    break;
  }
}

void *xport_open(void *, nexo_client *client, uint32_t service_id, uint32_t idl_version, const void *, uint32_t) {
  auto *conn = static_cast<nexo_cci_xport_conn *>(sys_calloc(1, sizeof(nexo_cci_xport_conn)));
  if (!conn) return nullptr;
  *conn = nexo_cci_xport_conn{client, nullptr, service_id, idl_version};
  if (ipc_router_core_open(&conn->port, 0, on_rx, conn, on_event, conn, nullptr) != 0) {
    sys_free(conn);
    return nullptr;
  }
  return conn;
}

int32_t xport_send(void *c, const void *addr, const void *msg, uint32_t len) {
  auto *conn = static_cast<nexo_cci_xport_conn *>(c);
  ipc_router_address dest;
  memcpy(&dest, addr, sizeof dest);
  switch (ipc_router_core_send(conn->port, &dest, msg, len)) {
  case IPC_ROUTER_STATUS_SUCCESS: return 0;
  case IPC_ROUTER_STATUS_BUSY: return NEXO_XPORT_BUSY_ERR;
  case IPC_ROUTER_STATUS_INVALID_ADDR: return NEXO_SERVICE_ERR;
  default: return NEXO_CLIENT_TRANSPORT_ERR;
  }
}

// The connection is freed when the router reports its port released.
void xport_close(void *c) { ipc_router_core_close(static_cast<nexo_cci_xport_conn *>(c)->port); }

uint32_t xport_lookup(void *, uint8_t xport_id, uint32_t service_id, uint32_t idl_version, uint32_t *num_entries,
                      nexo_service_info *info) {
  const ipc_router_name name{service_id, idl_version & 0xFF};
  const uint32_t room = (info && num_entries) ? *num_entries : 0;
  ipc_router_server_info *found = nullptr;
  if (room) {
    found = static_cast<ipc_router_server_info *>(sys_calloc(room, sizeof(ipc_router_server_info)));
    if (!found) return 0;
  }
  uint32_t written = room, total = 0;
  ipc_router_core_find_all_servers(nullptr, &name, found, &written, &total, 0xFF);
  for (uint32_t i = 0; i < written; i++) {
    nexo_service_info &s = info[i];
    s = nexo_service_info{xport_id, (uint8_t)found[i].instance, (uint8_t)(found[i].instance >> 8), 0, {}};
    const uint32_t addr[2] = {found[i].node_id, found[i].port_id};
    memcpy(s.addr, addr, sizeof addr);
  }
  if (found) sys_free(found);
  if (num_entries) *num_entries = written;
  return total;
}

uint32_t xport_addr_len(void) { return kAddrLen; }

}  // namespace

const nexo_client_xport_ops nexo_cci_xport_ipc_ops = {
    .open = xport_open,
    .send = xport_send,
    .close = xport_close,
    .lookup = xport_lookup,
    .addr_len = xport_addr_len,
};
