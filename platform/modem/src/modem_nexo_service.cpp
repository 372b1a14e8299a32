// The peer's NEXO services over its router node (see modem_nexo_service.h).
#include "modem_nexo_service.h"

#include <string.h>

#include <algorithm>
#include <memory>

#include "ipc_router_xport.h"

struct modem_nexo_service {
  const nexo_idl_service_object *idl = nullptr;
  ipc_router_port_handle port = nullptr;
  modem_nexo_handler handler;
  std::vector<ipc_router_address> clients;
  uint32_t served = 0;
};

namespace {

// A request larger than any the peer's services take is no request.
constexpr uint32_t kMaxRequest = 64 * 1024;

std::vector<std::unique_ptr<modem_nexo_service>> g_services;
modem_nexo_local_sink g_local_sink;

uint16_t get16(const uint8_t *b) { return (uint16_t)(b[0] | b[1] << 8); }
void put16(uint8_t *b, uint32_t v) {
  b[0] = (uint8_t)v;
  b[1] = (uint8_t)(v >> 8);
}

bool same(const ipc_router_address &a, const ipc_router_address &b) {
  return a.node_id == b.node_id && a.port_id == b.port_id;
}

void remember(modem_nexo_service *svc, const ipc_router_address &client) {
  for (const ipc_router_address &c : svc->clients)
    if (same(c, client)) return;
  svc->clients.push_back(client);
}

void on_rx(ipc_router_port_handle port, void *cookie, ipc_router_packet *packet, const ipc_router_address *src,
           uint32_t size, uint32_t confirm) {
  auto *svc = static_cast<modem_nexo_service *>(cookie);
  if (size > kMaxRequest) {
    ipc_router_packet_free(packet);
    if (confirm) ipc_router_core_read_done(port, src);
    return;
  }
  std::vector<uint8_t> in(size);
  ipc_router_packet *p = packet;
  const uint32_t got = ipc_router_packet_pull(&p, in.data(), size);
  ipc_router_packet_free(p);
  if (confirm) ipc_router_core_read_done(port, src);
  if (got != size || size < NEXO_HEADER_SIZE || in[0] != NEXO_CTL_REQUEST) return;
  const uint32_t len = get16(&in[5]);
  if (len > size - NEXO_HEADER_SIZE) return;
  modem_nexo_request req;
  req.txn = get16(&in[1]);
  req.msg_id = get16(&in[3]);
  req.body.assign(in.begin() + NEXO_HEADER_SIZE, in.begin() + NEXO_HEADER_SIZE + len);
  req.client = *src;
  remember(svc, *src);
  svc->served++;
  svc->handler(svc, req);
}

void on_event(ipc_router_port_handle, void *cookie, uint32_t event, const void *data) {
  if (event != IPC_ROUTER_EVENT_REMOVE_CLIENT || !data) return;
  auto *svc = static_cast<modem_nexo_service *>(cookie);
  const auto *gone = static_cast<const ipc_router_address *>(data);
  svc->clients.erase(std::remove_if(svc->clients.begin(), svc->clients.end(),
                                    [&](const ipc_router_address &c) { return same(c, *gone); }),
                     svc->clients.end());
}

// One message to a client: over the router, or through the local sink.
int deliver(modem_nexo_service *svc, const ipc_router_address &to, const uint8_t *msg, uint32_t len) {
  if (to.node_id == kNexoLocalNode) {
    if (!g_local_sink) return -1;
    g_local_sink(svc->idl->service_id, to.port_id, std::vector<uint8_t>(msg, msg + len));
    return 0;
  }
  return ipc_router_core_send(svc->port, &to, msg, len) == 0 ? 0 : -1;
}

int send_as(modem_nexo_service *svc, const nexo_idl_service_object *idl, const ipc_router_address &to, uint8_t ctl,
            uint16_t txn, uint16_t msg_id, const void *c_struct, uint32_t c_struct_len, uint32_t kind) {
  uint32_t max = 0;
  if (nexo_idl_get_max_message_len(idl, kind, msg_id, &max) != 0) return -1;
  std::vector<uint8_t> out(NEXO_HEADER_SIZE + max);
  uint32_t n = 0;
  if (nexo_idl_message_encode(idl, kind, msg_id, c_struct, c_struct_len, out.data() + NEXO_HEADER_SIZE, max, &n) != 0)
    return -1;
  out[0] = ctl;
  put16(&out[1], txn);
  put16(&out[3], msg_id);
  put16(&out[5], n);
  return deliver(svc, to, out.data(), NEXO_HEADER_SIZE + n);
}

int send(modem_nexo_service *svc, const ipc_router_address &to, uint8_t ctl, uint16_t txn, uint16_t msg_id,
         const void *c_struct, uint32_t c_struct_len, uint32_t kind) {
  return send_as(svc, svc->idl, to, ctl, txn, msg_id, c_struct, c_struct_len, kind);
}

}  // namespace

modem_nexo_service *modem_nexo_service_add(const nexo_idl_service_object *idl, uint32_t instance,
                                           modem_nexo_handler handler) {
  auto svc = std::make_unique<modem_nexo_service>();
  svc->idl = idl;
  svc->handler = std::move(handler);
  if (ipc_router_core_open(&svc->port, 0, on_rx, svc.get(), on_event, svc.get(), nullptr) != 0) return nullptr;
  const ipc_router_name name{idl->service_id, instance << 8 | (idl->idl_version & 0xFF)};
  if (ipc_router_core_reg_server(svc->port, &name) != 0) {
    ipc_router_core_close(svc->port);
    return nullptr;
  }
  g_services.push_back(std::move(svc));
  return g_services.back().get();
}

int32_t modem_nexo_decode(const modem_nexo_service *svc, const modem_nexo_request &req, void *c_struct,
                          uint32_t c_struct_len) {
  return nexo_idl_message_decode(svc->idl, NEXO_IDL_REQUEST, req.msg_id, req.body.data(),
                                 (uint32_t)req.body.size(), c_struct, c_struct_len);
}

int modem_nexo_respond(modem_nexo_service *svc, const modem_nexo_request &req, const void *c_struct,
                       uint32_t c_struct_len) {
  return send(svc, req.client, NEXO_CTL_RESPONSE, req.txn, req.msg_id, c_struct, c_struct_len, NEXO_IDL_RESPONSE);
}

int modem_nexo_respond_as(modem_nexo_service *svc, const nexo_idl_service_object *idl, const modem_nexo_request &req,
                          const void *c_struct, uint32_t c_struct_len) {
  return send_as(svc, idl, req.client, NEXO_CTL_RESPONSE, req.txn, req.msg_id, c_struct, c_struct_len,
                 NEXO_IDL_RESPONSE);
}

int modem_nexo_respond_body(modem_nexo_service *svc, const modem_nexo_request &req, const std::vector<uint8_t> &body) {
  if (body.size() > 0xFFFF) return -1;
  std::vector<uint8_t> out(NEXO_HEADER_SIZE + body.size());
  out[0] = NEXO_CTL_RESPONSE;
  put16(&out[1], req.txn);
  put16(&out[3], req.msg_id);
  put16(&out[5], (uint16_t)body.size());
  if (!body.empty()) memcpy(out.data() + NEXO_HEADER_SIZE, body.data(), body.size());
  return deliver(svc, req.client, out.data(), (uint32_t)out.size());
}

int modem_nexo_respond_error(modem_nexo_service *svc, const modem_nexo_request &req, uint16_t error) {
  uint8_t out[NEXO_HEADER_SIZE + 16];
  if (nexo_idl_encode_resp_tlv(1, error, out + NEXO_HEADER_SIZE, sizeof out - NEXO_HEADER_SIZE) != 0) return -1;
  const uint32_t n = nexo_idl_resp_tlv_len();
  out[0] = NEXO_CTL_RESPONSE;
  put16(&out[1], req.txn);
  put16(&out[3], req.msg_id);
  put16(&out[5], n);
  return deliver(svc, req.client, out, NEXO_HEADER_SIZE + n);
}

int modem_nexo_indicate_to(modem_nexo_service *svc, const ipc_router_address &client, uint16_t msg_id,
                           const void *c_struct, uint32_t c_struct_len) {
  return send(svc, client, NEXO_CTL_INDICATION, 0, msg_id, c_struct, c_struct_len, NEXO_IDL_INDICATION) == 0 ? 1
                                                                                                             : 0;
}

int modem_nexo_indicate(modem_nexo_service *svc, uint16_t msg_id, const void *c_struct, uint32_t c_struct_len) {
  int sent = 0;
  // A copy: a send can end in a remove-client event that edits the list.
  const std::vector<ipc_router_address> to = svc->clients;
  for (const ipc_router_address &c : to) sent += modem_nexo_indicate_to(svc, c, msg_id, c_struct, c_struct_len);
  return sent;
}

void modem_nexo_set_local_sink(modem_nexo_local_sink sink) { g_local_sink = std::move(sink); }

int modem_nexo_local_request(uint32_t service_id, uint32_t client_id, const uint8_t *msg, uint32_t len) {
  if (len < NEXO_HEADER_SIZE || msg[0] != NEXO_CTL_REQUEST) return -1;
  const uint32_t body = get16(&msg[5]);
  if (body > len - NEXO_HEADER_SIZE) return -1;
  for (const auto &svc : g_services) {
    if (svc->idl->service_id != service_id) continue;
    modem_nexo_request req;
    req.txn = get16(&msg[1]);
    req.msg_id = get16(&msg[3]);
    req.body.assign(msg + NEXO_HEADER_SIZE, msg + NEXO_HEADER_SIZE + body);
    req.client = ipc_router_address{kNexoLocalNode, client_id};
    remember(svc.get(), req.client);
    svc->served++;
    svc->handler(svc.get(), req);
    return 0;
  }
  return -1;
}

void modem_nexo_local_forget(void) {
  for (const auto &svc : g_services)
    svc->clients.erase(std::remove_if(svc->clients.begin(), svc->clients.end(),
                                      [](const ipc_router_address &c) { return c.node_id == kNexoLocalNode; }),
                       svc->clients.end());
}

uint32_t modem_nexo_client_count(const modem_nexo_service *svc) { return (uint32_t)svc->clients.size(); }
uint32_t modem_nexo_served(const modem_nexo_service *svc) { return svc->served; }

// ---- clients ----

struct modem_nexo_client {
  const nexo_idl_service_object *idl = nullptr;
  uint32_t instance = 0;
  ipc_router_port_handle port = nullptr;
  uint16_t next_txn = 1;
  struct pending {
    uint16_t txn;
    uint16_t msg_id;
    ipc_router_address server;
    modem_nexo_response_cb done;
  };
  std::vector<pending> waiting;
  modem_nexo_indication_cb on_ind;
};

namespace {

std::vector<std::unique_ptr<modem_nexo_client>> g_clients;

void client_rx(ipc_router_port_handle port, void *cookie, ipc_router_packet *packet, const ipc_router_address *src,
               uint32_t size, uint32_t confirm) {
  auto *c = static_cast<modem_nexo_client *>(cookie);
  std::vector<uint8_t> in(size <= kMaxRequest ? size : 0);
  ipc_router_packet *p = packet;
  const uint32_t got = ipc_router_packet_pull(&p, in.data(), (uint32_t)in.size());
  ipc_router_packet_free(p);
  if (confirm) ipc_router_core_read_done(port, src);
  if (got != size || size < NEXO_HEADER_SIZE || (in[0] != NEXO_CTL_RESPONSE && in[0] != NEXO_CTL_INDICATION)) return;
  const uint32_t len = get16(&in[5]);
  if (len > size - NEXO_HEADER_SIZE) return;
  modem_nexo_request resp;
  resp.txn = get16(&in[1]);
  resp.msg_id = get16(&in[3]);
  resp.body.assign(in.begin() + NEXO_HEADER_SIZE, in.begin() + NEXO_HEADER_SIZE + len);
  resp.client = *src;
  if (in[0] == NEXO_CTL_INDICATION) {
    if (c->on_ind) c->on_ind(resp);
    return;
  }
  for (size_t i = 0; i < c->waiting.size(); i++) {
    if (c->waiting[i].txn != resp.txn || c->waiting[i].msg_id != resp.msg_id || !same(c->waiting[i].server, *src))
      continue;
    modem_nexo_response_cb done = std::move(c->waiting[i].done);
    c->waiting.erase(c->waiting.begin() + (long)i);
    if (done) done(0, resp);
    return;
  }
}

// A server that goes fails what waits on it.
void client_event(ipc_router_port_handle, void *cookie, uint32_t event, const void *data) {
  if ((event != IPC_ROUTER_EVENT_REMOVE_SERVER && event != IPC_ROUTER_EVENT_REMOVE_CLIENT) || !data) return;
  auto *c = static_cast<modem_nexo_client *>(cookie);
  const ipc_router_address gone = event == IPC_ROUTER_EVENT_REMOVE_SERVER
                                      ? static_cast<const ipc_router_server_event *>(data)->addr
                                      : *static_cast<const ipc_router_address *>(data);
  std::vector<modem_nexo_client::pending> failed;
  for (size_t i = 0; i < c->waiting.size();) {
    if (same(c->waiting[i].server, gone)) {
      failed.push_back(std::move(c->waiting[i]));
      c->waiting.erase(c->waiting.begin() + (long)i);
    } else {
      i++;
    }
  }
  for (modem_nexo_client::pending &f : failed)
    if (f.done) f.done(-1, modem_nexo_request{});
}

}  // namespace

modem_nexo_client *modem_nexo_client_open(const nexo_idl_service_object *idl, uint32_t instance) {
  auto c = std::make_unique<modem_nexo_client>();
  c->idl = idl;
  c->instance = instance;
  if (ipc_router_core_open(&c->port, 0, client_rx, c.get(), client_event, c.get(), nullptr) != 0) return nullptr;
  g_clients.push_back(std::move(c));
  return g_clients.back().get();
}

int modem_nexo_client_send(modem_nexo_client *c, uint16_t msg_id, const void *c_struct, uint32_t c_struct_len,
                           modem_nexo_response_cb done) {
  const ipc_router_name name{c->idl->service_id, c->instance << 8 | (c->idl->idl_version & 0xFF)};
  ipc_router_server_info found[1];
  uint32_t n = 1, total = 0;
  ipc_router_core_find_all_servers(nullptr, &name, found, &n, &total, 0xFFFFFFFFu);
  if (!n) return -1;
  uint32_t max = 0;
  if (nexo_idl_get_max_message_len(c->idl, NEXO_IDL_REQUEST, msg_id, &max) != 0) return -1;
  std::vector<uint8_t> out(NEXO_HEADER_SIZE + max);
  uint32_t len = 0;
  if (nexo_idl_message_encode(c->idl, NEXO_IDL_REQUEST, msg_id, c_struct, c_struct_len, out.data() + NEXO_HEADER_SIZE,
                              max, &len) != 0)
    return -1;
  const uint16_t txn = c->next_txn;
  c->next_txn = c->next_txn == 0xFFFF ? 1 : (uint16_t)(c->next_txn + 1);
  out[0] = NEXO_CTL_REQUEST;
  put16(&out[1], txn);
  put16(&out[3], msg_id);
  put16(&out[5], len);
  const ipc_router_address server{found[0].node_id, found[0].port_id};
  c->waiting.push_back({txn, msg_id, server, std::move(done)});
  if (ipc_router_core_send(c->port, &server, out.data(), NEXO_HEADER_SIZE + len) != 0) {
    c->waiting.pop_back();
    return -1;
  }
  return txn;
}

void modem_nexo_client_on_indication(modem_nexo_client *c, modem_nexo_indication_cb cb) { c->on_ind = std::move(cb); }

int32_t modem_nexo_client_decode_ind(const modem_nexo_client *c, const modem_nexo_request &ind, void *c_struct,
                                     uint32_t c_struct_len) {
  return nexo_idl_message_decode(c->idl, NEXO_IDL_INDICATION, ind.msg_id, ind.body.data(), (uint32_t)ind.body.size(),
                                 c_struct, c_struct_len);
}

int32_t modem_nexo_client_decode(const modem_nexo_client *c, const modem_nexo_request &resp, void *c_struct,
                                 uint32_t c_struct_len) {
  return nexo_idl_message_decode(c->idl, NEXO_IDL_RESPONSE, resp.msg_id, resp.body.data(), (uint32_t)resp.body.size(),
                                 c_struct, c_struct_len);
}
