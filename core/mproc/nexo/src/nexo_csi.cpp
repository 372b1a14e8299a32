// The NEXO service framework: services registered on every service
// transport, their remote clients and pending requests, requests decoded
// and dispatched on the service's thread, responses and indications encoded
// and sent. Lock order: services, then clients, then requests; the
// transport's own client-list mutex comes after all three.
#include "nexo_csi.h"

#include <string.h>

#include "f3_msg.h"
#include "memheap.h"
#include "nexo_list.h"
#include "smem_log.h"

struct csi_service;
struct csi_client;

struct nexo_csi_xport {
  const nexo_csi_xport_ops *ops;
  uint32_t addr_len;
  void *handle;
  csi_service *service;
  uint32_t slot;
};

namespace {

constexpr uint32_t kPooledReqs = 5;
constexpr uint32_t kHdr = NEXO_HEADER_SIZE;

struct csi_req {
  csi_req *prev, *next;   // the client's pending list
  csi_req *gprev, *gnext; // the global list
  nexo_csi_req_handle handle;
  csi_client *client;
  uint16_t txn_id;
  uint16_t msg_id;
  uint8_t pooled;
};
using req_list = nexo_list<csi_req, &csi_req::prev, &csi_req::next>;
using req_glist = nexo_list<csi_req, &csi_req::gprev, &csi_req::gnext>;

}  // namespace

struct csi_client {
  csi_client *prev, *next;
  csi_client *gprev, *gnext;
  nexo_csi_client_handle handle;
  nexo_csi_xport *binding;
  uint8_t addr[NEXO_CSI_ADDR_LEN];
  void *connection;
  req_list pending;
  req_list pool;
  csi_req records[kPooledReqs];
  csi_service *service;
  uint16_t next_ind_txn;
};

namespace {
using client_list = nexo_list<csi_client, &csi_client::prev, &csi_client::next>;
using client_glist = nexo_list<csi_client, &csi_client::gprev, &csi_client::gnext>;
}  // namespace

struct csi_service {
  csi_service *prev, *next;
  nexo_csi_service_handle handle;
  const nexo_idl_service_object *object;
  nexo_csi_connect connect_cb;
  nexo_csi_disconnect disconnect_cb;
  nexo_csi_process_req request_cb;
  nexo_csi_raw_req raw_cb;
  nexo_csi_resume_ind resume_cb;
  nexo_csi_req_handler_entry *table;
  uint32_t table_entries;
  nexo_csi_log_msg log_cb;
  uint8_t deferred;
  uint8_t closing;
  void *data;
  nexo_csi_xport_options xopts;
  nexo_csi_xport *bindings[NEXO_CSI_MAX_XPORTS];
  uint32_t live;
  client_list clients;
  uint32_t service_id;
  uint32_t instance_id;
  uint32_t instance; // (instance id << 8) | IDL major version
};

namespace {

using service_list = nexo_list<csi_service, &csi_service::prev, &csi_service::next>;

struct common_handler {
  common_handler *next;
  uint32_t msg_id;
  nexo_csi_common_handler fn;
};

struct xport_entry {
  const nexo_csi_xport_ops *ops;
  void *data;
};

struct framework {
  bool inited;
  vekt_mutex_t services_mutex, clients_mutex, requests_mutex;
  xport_entry xports[NEXO_CSI_MAX_XPORTS];
  uint32_t n_xports;
  service_list services;
  client_glist clients;
  req_glist requests;
  uint32_t service_counter, client_counter, request_counter;
  common_handler *common;
};
framework g;

void fw_init() {
  if (g.inited) return;
  g = framework{};
  vekt_pimutex_init(&g.services_mutex);
  vekt_pimutex_init(&g.clients_mutex);
  vekt_pimutex_init(&g.requests_mutex);
  g.inited = true;
}

uint16_t get16(const uint8_t *b) { return (uint16_t)(b[0] | b[1] << 8); }
void put16(uint8_t *b, uint32_t v) {
  b[0] = (uint8_t)v;
  b[1] = (uint8_t)(v >> 8);
}

void put_header(uint8_t *b, uint8_t ctl, uint32_t txn, uint32_t msg_id, uint32_t len) {
  b[0] = ctl;
  put16(b + 1, txn);
  put16(b + 3, msg_id);
  put16(b + 5, len);
}

// The shared-memory trace of a message sent (0xf0004) or received (0xf0005).
void trace(uint32_t id, const uint8_t *hdr, uint32_t service_id, const void *addr, uint32_t addr_len) {
  uint32_t a[3] = {};
  memcpy(a, addr, addr_len < sizeof a ? addr_len : sizeof a);
  smem_log_event6(0, id, (uint32_t)hdr[0] << 16 | get16(hdr + 1), (uint32_t)get16(hdr + 3) << 16 | get16(hdr + 5),
                  service_id, a[0], a[1], a[2]);
}

uint32_t xport_send(nexo_csi_xport *b, const void *addr, const uint8_t *msg, uint32_t len, uint32_t flags) {
  if (b->ops->send_with_flags) return b->ops->send_with_flags(b->handle, addr, msg, len, flags);
  if (b->ops->send) return b->ops->send(b->handle, addr, msg, len, nullptr);
  return NEXO_CSI_INTERNAL_ERR;
}

void send_error(nexo_csi_xport *b, const void *addr, uint32_t txn, uint32_t msg_id, uint32_t error) {
  uint8_t m[14];
  put_header(m, NEXO_CTL_RESPONSE, txn, msg_id, 7);
  const uint8_t tlv[] = {NEXO_RESULT_TLV_TYPE, 0x04, 0x00, 0x01, 0x00};
  memcpy(m + kHdr, tlv, sizeof tlv);
  put16(m + 12, error);
  trace(0xf0004u, m, b->service ? b->service->service_id : 0, addr, b->addr_len);
  xport_send(b, addr, m, sizeof m, 0);
}

uint32_t map_cb_result(uint32_t r) {
  static const uint16_t kMap[] = {0, 5, 2, 3, 94, 3};
  return r < 6 ? kMap[r] : 3;
}

uint32_t map_status(uint32_t s) {
  static const uint16_t kMap[] = {0, 5, 3, 3, 3, 58, 58, 2, 3, 0};
  return s < 10 ? kMap[s] : 3;
}

uint32_t map_codec(int32_t rc) {
  if (rc > 0) return (uint32_t)rc;
  switch (rc) {
  case NEXO_IDL_LIB_ERR_MISSING_TLV: return 17;
  case NEXO_IDL_LIB_ERR_LENGTH_INCONSISTENCY:
  case NEXO_IDL_LIB_ERR_DUPLICATE_TLV: return 1;
  case NEXO_IDL_LIB_ERR_MSG_ID_NOT_FOUND: return 57;
  case NEXO_IDL_LIB_ERR_EXCEEDS_MAX: return 19;
  default: return 58;
  }
}

csi_service *service_of(nexo_csi_service_handle h) {
  for (csi_service *s = g.services.head; s; s = s->next)
    if (s->handle == h) return s;
  return nullptr;
}

csi_client *client_of(nexo_csi_client_handle h) {
  for (csi_client *c = g.clients.head; c; c = c->gnext)
    if (c->handle == h) return c;
  return nullptr;
}

csi_client *client_at(nexo_csi_xport *b, const void *addr) {
  if (!b->service) return nullptr;
  for (csi_client *c = b->service->clients.head; c; c = c->next)
    if (c->binding == b && !memcmp(c->addr, addr, b->addr_len)) return c;
  return nullptr;
}

csi_req *req_of(nexo_csi_req_handle h) {
  for (csi_req *r = g.requests.head; r; r = r->gnext)
    if (r->handle == h) return r;
  return nullptr;
}

// Requests mutex held.
void free_req(csi_req *r) {
  csi_client *c = r->client;
  c->pending.remove(r);
  g.requests.remove(r);
  if (r->pooled) c->pool.append(r);
  else sys_free(r);
}

// Clients mutex held: the client leaves every list, its requests with it.
void unlink_client(csi_client *c) {
  c->service->clients.remove(c);
  g.clients.remove(c);
  vekt_mutex_guard rq(&g.requests_mutex);
  while (c->pending.head) free_req(c->pending.head);
}

csi_client *new_client(csi_service *s, nexo_csi_xport *b, const void *addr) {
  auto *c = static_cast<csi_client *>(sys_calloc(1, sizeof(csi_client)));
  if (!c) return nullptr;
  *c = csi_client{};
  c->binding = b;
  memcpy(c->addr, addr, b->addr_len);
  c->service = s;
  c->next_ind_txn = 1;
  for (csi_req &r : c->records) {
    r.pooled = 1;
    r.client = c;
    c->pool.append(&r);
  }
  c->handle = ++g.client_counter;
  s->clients.append(c);
  g.clients.append(c);
  return c;
}

const nexo_csi_req_handler_entry *find_entry(const csi_service *s, uint32_t msg_id) {
  uint32_t lo = 0, hi = s->table_entries;
  while (lo < hi) {
    const uint32_t mid = (lo + hi) / 2;
    if (s->table[mid].msg_id == msg_id) return &s->table[mid];
    if (s->table[mid].msg_id < msg_id) lo = mid + 1;
    else hi = mid;
  }
  return nullptr;
}

nexo_csi_common_handler find_common(uint32_t msg_id) {
  for (common_handler *h = g.common; h; h = h->next)
    if (h->msg_id == msg_id) return h->fn;
  return nullptr;
}

// The error code to answer, 0 when the service will answer itself.
uint32_t dispatch(csi_service *s, uint32_t msg_id, const uint8_t *payload, uint32_t len, void *conn,
                  nexo_csi_req_handle req) {
  if (s->raw_cb) {
    const uint32_t r = s->raw_cb(conn, req, msg_id, len ? payload : nullptr, len, s->data);
    if (r == NEXO_CSI_CB_REQ_HANDLED) return 0;
    if (r != 0) return 94;
  }
  const nexo_csi_req_handler_entry *entry = s->table ? find_entry(s, msg_id) : nullptr;
  const nexo_csi_common_handler common = (!entry && msg_id < 32) ? find_common(msg_id) : nullptr;
  const bool decode = entry ? entry->decode != 0 : (!s->table || common);
  void *st = nullptr;
  uint32_t st_len = 0;
  if (decode) {
    int32_t rc = nexo_idl_get_message_c_struct_len(s->object, NEXO_IDL_REQUEST, (uint16_t)msg_id, &st_len);
    if (rc != 0) return map_codec(rc);
    if (st_len) {
      st = sys_calloc(1, st_len);
      if (!st) return 2;
      rc = nexo_idl_message_decode(s->object, NEXO_IDL_REQUEST, (uint16_t)msg_id, payload, len, st, st_len);
      if (rc != 0) {
        sys_free(st);
        return map_codec(rc);
      }
    }
  }
  uint32_t error;
  if (common && common(s->object, s->instance_id, msg_id, req, st, st_len) == 0) error = 0;
  else if (!s->table) error = map_cb_result(s->request_cb(conn, req, msg_id, st, st_len, s->data));
  else if (!entry) error = 94;
  else if (decode) error = map_cb_result(entry->handler(conn, req, msg_id, st, st_len, s->data));
  else error = map_cb_result(entry->handler(conn, req, msg_id, len ? const_cast<uint8_t *>(payload) : nullptr, len,
                                            s->data));
  if (st) sys_free(st);
  return error;
}

// Sends one response or indication: to one client, or to every client of
// the service when c is null (its result then only reports encoding).
uint32_t send_msg(csi_service *s, csi_client *c, uint32_t kind, uint32_t txn, uint32_t msg_id, const void *st,
                  uint32_t len, bool encode) {
  uint32_t max_len = len;
  if (encode) {
    uint32_t st_size = 0;
    if (nexo_idl_get_message_c_struct_len(s->object, kind, (uint16_t)msg_id, &st_size) != 0) return 5;
    if (len != 0 && len != st_size) return 5;
    if (nexo_idl_get_max_message_len(s->object, kind, (uint16_t)msg_id, &max_len) != 0) return 5;
  }
  const bool body = st && len;
  auto *m = static_cast<uint8_t *>(sys_malloc(body ? max_len + kHdr : kHdr));
  if (!m) return NEXO_CSI_NO_MEM;
  uint32_t plen = 0;
  if (body && encode) {
    if (nexo_idl_message_encode(s->object, kind, (uint16_t)msg_id, st, len, m + kHdr, max_len, &plen) != 0) {
      sys_free(m);
      return 5;
    }
  } else if (body) {
    memcpy(m + kHdr, st, len);
    plen = len;
  }
  if (s->log_cb) s->log_cb(s->object, kind, msg_id, m + kHdr, plen, txn);
  put_header(m, kind == NEXO_IDL_RESPONSE ? NEXO_CTL_RESPONSE : NEXO_CTL_INDICATION, txn, msg_id, plen);
  const uint32_t flags = kind == NEXO_IDL_INDICATION ? NEXO_CSI_SEND_IND : 0;
  uint32_t rc = 0;
  if (c) {
    trace(0xf0004u, m, s->service_id, c->addr, c->binding->addr_len);
    rc = xport_send(c->binding, c->addr, m, kHdr + plen, flags);
  } else {
    for (csi_client *each = s->clients.head; each; each = each->next) {
      trace(0xf0004u, m, s->service_id, each->addr, each->binding->addr_len);
      xport_send(each->binding, each->addr, m, kHdr + plen, flags);
    }
  }
  sys_free(m);
  return rc;
}

uint32_t send_resp(nexo_csi_req_handle h, uint32_t msg_id, const void *resp, uint32_t len, bool encode) {
  if (!g.inited) return NEXO_CSI_INVALID_HANDLE;
  vekt_mutex_guard rq(&g.requests_mutex);
  csi_req *r = req_of(h);
  if (!r || msg_id > 0xFFFF || msg_id != r->msg_id || !r->client->binding) return NEXO_CSI_INVALID_HANDLE;
  const uint32_t rc = send_msg(r->client->service, r->client, NEXO_IDL_RESPONSE, r->txn_id, msg_id, resp, len, encode);
  // A response that could not be made leaves the request for another try.
  if (rc != 5 && rc != NEXO_CSI_NO_MEM) free_req(r);
  return rc;
}

uint32_t send_ind(nexo_csi_client_handle h, uint32_t msg_id, const void *ind, uint32_t len, bool encode) {
  if (!g.inited) return NEXO_CSI_INVALID_HANDLE;
  if (msg_id > 0xFFFF) return NEXO_CSI_INVALID_ARGS;
  vekt_mutex_guard cl(&g.clients_mutex);
  csi_client *c = client_of(h);
  if (!c || !c->binding) return NEXO_CSI_INVALID_HANDLE;
  const uint32_t rc = send_msg(c->service, c, NEXO_IDL_INDICATION, c->next_ind_txn, msg_id, ind, len, encode);
  if (rc == 0) c->next_ind_txn = c->next_ind_txn == 0xFFFF ? 1 : (uint16_t)(c->next_ind_txn + 1);
  return rc;
}

uint32_t send_broadcast(nexo_csi_service_handle h, uint32_t msg_id, const void *ind, uint32_t len, bool encode) {
  if (!g.inited) return NEXO_CSI_INVALID_HANDLE;
  if (msg_id > 0xFFFF) return NEXO_CSI_INVALID_ARGS;
  vekt_mutex_guard sv(&g.services_mutex);
  csi_service *s = service_of(h);
  if (!s) return NEXO_CSI_INVALID_HANDLE;
  vekt_mutex_guard cl(&g.clients_mutex);
  return send_msg(s, nullptr, NEXO_IDL_INDICATION, 0, msg_id, ind, len, encode);
}

// Sorts the copied handler table by message id (a stable merge sort).
void sort_table(nexo_csi_req_handler_entry *t, nexo_csi_req_handler_entry *tmp, uint32_t n) {
  if (n < 2) return;
  const uint32_t half = n / 2;
  sort_table(t, tmp, half);
  sort_table(t + half, tmp, n - half);
  uint32_t i = 0, j = half, k = 0;
  while (i < half && j < n) tmp[k++] = t[j].msg_id < t[i].msg_id ? t[j++] : t[i++];
  while (i < half) tmp[k++] = t[i++];
  while (j < n) tmp[k++] = t[j++];
  memcpy(t, tmp, n * sizeof *t);
}

void free_service(csi_service *s) {
  if (s->table) sys_free(s->table);
  sys_free(s);
}

}  // namespace

void nexo_csi_forget_boot(void) { g = framework{}; }

uint32_t nexo_csi_register_xport(const nexo_csi_xport_ops *ops, void *xport_data) {
  fw_init();
  if (!ops || !(ops->open || ops->open_with_options) || !(ops->send || ops->send_with_flags))
    return NEXO_CSI_INVALID_ARGS;
  vekt_mutex_guard sv(&g.services_mutex);
  if (g.n_xports >= NEXO_CSI_MAX_XPORTS) return NEXO_CSI_NO_MEM;
  g.xports[g.n_xports++] = xport_entry{ops, xport_data};
  return 0;
}

uint32_t nexo_csi_register(const nexo_idl_service_object *object, nexo_csi_connect connect_cb,
                           nexo_csi_disconnect disconnect_cb, nexo_csi_process_req process_req_cb,
                           void *service_data, const nexo_csi_os_params *os_params, const nexo_csi_options *options,
                           nexo_csi_service_handle *handle) {
  if (!object || !connect_cb || !disconnect_cb || !handle) return NEXO_CSI_INVALID_ARGS;
  const uint32_t flags = options ? options->options_set : 0;
  const bool with_table = (flags & NEXO_CSI_OPT_REQ_HANDLER_CB) != 0;
  if (!process_req_cb && !(with_table && options->req_handler_tbl)) return NEXO_CSI_INVALID_ARGS;
  if (flags & NEXO_CSI_OPT_REFUSED) return NEXO_CSI_OPTIONS_ERR;
  fw_init();
  if (flags & NEXO_CSI_OPT_DEFERRED_CONN) {
    vekt_mutex_guard sv(&g.services_mutex);
    for (uint32_t i = 0; i < g.n_xports; i++)
      if (!g.xports[i].ops->resume_deferred) return NEXO_CSI_OPTIONS_ERR;
  }
  uint32_t service_id = 0, version = 0, max_len = 0;
  if (nexo_svc_obj_service_id(object, &service_id) != 0 || nexo_svc_obj_idl_version(object, &version) != 0 ||
      nexo_svc_obj_max_msg_len(object, &max_len) != 0)
    return NEXO_CSI_INTERNAL_ERR;
  auto *s = static_cast<csi_service *>(sys_calloc(1, sizeof(csi_service)));
  if (!s) return NEXO_CSI_NO_MEM;
  *s = csi_service{};
  if (with_table && options->req_handler_tbl_entries) {
    const uint32_t n = options->req_handler_tbl_entries;
    s->table = static_cast<nexo_csi_req_handler_entry *>(sys_calloc(n, sizeof(nexo_csi_req_handler_entry)));
    auto *tmp = static_cast<nexo_csi_req_handler_entry *>(sys_calloc(n, sizeof(nexo_csi_req_handler_entry)));
    if (!s->table || !tmp) {
      if (tmp) sys_free(tmp);
      free_service(s);
      return NEXO_CSI_NO_MEM;
    }
    memcpy(s->table, options->req_handler_tbl, n * sizeof *s->table);
    sort_table(s->table, tmp, n);
    sys_free(tmp);
    s->table_entries = n;
    for (uint32_t i = 0; i < n; i++)
      if (!s->table[i].handler) {
        free_service(s);
        return NEXO_CSI_INVALID_ARGS;
      }
  } else if (with_table) {
    // A table of no entries answers every request with 94.
    s->table = static_cast<nexo_csi_req_handler_entry *>(sys_calloc(1, sizeof(nexo_csi_req_handler_entry)));
    if (!s->table) {
      free_service(s);
      return NEXO_CSI_NO_MEM;
    }
  }
  s->object = object;
  s->connect_cb = connect_cb;
  s->disconnect_cb = disconnect_cb;
  s->request_cb = process_req_cb;
  s->raw_cb = (flags & NEXO_CSI_OPT_RAW_REQUEST_CB) ? options->raw_request_cb : nullptr;
  s->resume_cb = (flags & NEXO_CSI_OPT_RESUME_IND_CB) ? options->resume_ind_cb : nullptr;
  s->log_cb = (flags & NEXO_CSI_OPT_LOG_MSG_CB) ? options->log_msg_cb : nullptr;
  s->deferred = (flags & NEXO_CSI_OPT_DEFERRED_CONN) != 0;
  s->data = service_data;
  s->service_id = service_id;
  s->instance_id = (flags & NEXO_CSI_OPT_INSTANCE_ID) ? (options->instance_id & 0xFF) : 0;
  s->instance = s->instance_id << 8 | (version & 0xFF);
  s->xopts.max_outstanding_inds = NEXO_CSI_DEFAULT_MAX_INDS;
  if ((flags & NEXO_CSI_OPT_MAX_OUTSTANDING_INDS) && options->max_outstanding_inds)
    s->xopts.max_outstanding_inds = options->max_outstanding_inds;
  if (flags & NEXO_CSI_OPT_PORT_TAG) {
    s->xopts.port_tag[0] = options->port_tag[0];
    s->xopts.port_tag[1] = options->port_tag[1];
    s->xopts.tag_present = 1;
  }

  xport_entry xports[NEXO_CSI_MAX_XPORTS];
  uint32_t n_xports;
  {
    vekt_mutex_guard sv(&g.services_mutex);
    s->handle = ++g.service_counter;
    g.services.append(s);
    n_xports = g.n_xports;
    memcpy(xports, g.xports, sizeof xports);
  }
  uint32_t registered = 0;
  for (uint32_t i = 0; i < n_xports; i++) {
    auto *b = static_cast<nexo_csi_xport *>(sys_calloc(1, sizeof(nexo_csi_xport)));
    if (!b) continue;
    const nexo_csi_xport_ops *ops = xports[i].ops;
    *b = nexo_csi_xport{ops, ops->addr_len ? ops->addr_len() : 0, nullptr, s, i};
    if (b->addr_len > NEXO_CSI_ADDR_LEN) b->addr_len = NEXO_CSI_ADDR_LEN;
    {
      vekt_mutex_guard sv(&g.services_mutex);
      s->bindings[i] = b;
      s->live++;
    }
    b->handle = ops->open_with_options
                    ? ops->open_with_options(xports[i].data, b, max_len + kHdr, os_params, &s->xopts)
                    : ops->open(xports[i].data, b, max_len + kHdr, os_params);
    if (!b->handle) {
      vekt_mutex_guard sv(&g.services_mutex);
      s->bindings[i] = nullptr;
      s->live--;
      sys_free(b);
      continue;
    }
    if (ops->reg && ops->reg(b->handle, service_id, s->instance) == 0) registered++;
  }
  if (registered) {
    *handle = s->handle;
    return 0;
  }
  // Nothing took the service: what was opened is closed, and the last
  // binding's close frees the record.
  nexo_csi_xport *opened[NEXO_CSI_MAX_XPORTS] = {};
  uint32_t n_open = 0;
  {
    vekt_mutex_guard sv(&g.services_mutex);
    s->closing = 1;
    g.services.remove(s);
    for (nexo_csi_xport *b : s->bindings)
      if (b) opened[n_open++] = b;
    if (!n_open) free_service(s);
  }
  for (uint32_t i = 0; i < n_open; i++) opened[i]->ops->close(opened[i]->handle);
  *handle = 0;
  return NEXO_CSI_INTERNAL_ERR;
}

uint32_t nexo_csi_handle_event(nexo_csi_service_handle handle, const nexo_csi_os_params *) {
  if (!g.inited) return NEXO_CSI_INVALID_HANDLE;
  nexo_csi_xport *bindings[NEXO_CSI_MAX_XPORTS];
  uint32_t n = 0;
  {
    vekt_mutex_guard sv(&g.services_mutex);
    csi_service *s = service_of(handle);
    if (!s) return NEXO_CSI_INVALID_HANDLE;
    if (s->closing) return 0;
    for (nexo_csi_xport *b : s->bindings)
      if (b) bindings[n++] = b;
  }
  for (uint32_t i = 0; i < n; i++)
    if (bindings[i]->ops->handle_event) bindings[i]->ops->handle_event(bindings[i]->handle);
  return 0;
}

namespace {

// Clients mutex held: a request record for the client's message, listed
// as pending; null when none could be had.
csi_req *take_req_locked(csi_client *c, uint32_t txn, uint32_t msg_id, nexo_csi_req_handle *rh) {
  vekt_mutex_guard rq(&g.requests_mutex);
  csi_req *r = c->pool.pop();
  if (!r) {
    r = static_cast<csi_req *>(sys_calloc(1, sizeof(csi_req)));
    if (r) *r = csi_req{};
  }
  if (r) {
    r->client = c;
    r->txn_id = (uint16_t)txn;
    r->msg_id = (uint16_t)msg_id;
    r->handle = *rh = ++g.request_counter;
    c->pending.append(r);
    g.requests.append(r);
  }
  return r;
}

}  // namespace

uint32_t nexo_csi_xport_recv(nexo_csi_xport *b, const void *addr, const uint8_t *msg, uint32_t len) {
  if (!b || !addr || !b->service || !msg || len < kHdr) return NEXO_CSI_INTERNAL_ERR;
  csi_service *s = b->service;
  const uint32_t txn = get16(msg + 1), msg_id = get16(msg + 3), plen = get16(msg + 5);
  trace(0xf0005u, msg, s->service_id, addr, b->addr_len);
  if (msg[0] != NEXO_CTL_REQUEST) {
    send_error(b, addr, txn, msg_id, 1);
    return 0;
  }
  if (plen != len - kHdr) {
    send_error(b, addr, txn, msg_id, 2);
    return 0;
  }
  csi_client *c;
  nexo_csi_client_handle ch = 0;
  void *conn = nullptr;
  csi_req *r = nullptr;
  nexo_csi_req_handle rh = 0;
  uint32_t error = 0;
  bool fresh = false, deferred = false;
  {
    vekt_mutex_guard cl(&g.clients_mutex);
    c = client_at(b, addr);
    if (c) {
      conn = c->connection;
      r = take_req_locked(c, txn, msg_id, &rh);
    } else if ((c = new_client(s, b, addr))) {
      ch = c->handle;
      fresh = true;
    } else {
      error = 2;
    }
  }
  if (fresh) {
    // The service's connect callback runs without the clients mutex.
    void *made = nullptr;
    const uint32_t rc = s->connect_cb(ch, s->data, &made);
    vekt_mutex_guard cl(&g.clients_mutex);
    c = client_of(ch);
    if (rc != 0) {
      if (c) {
        unlink_client(c);
        sys_free(c);
      }
      error = rc == NEXO_CSI_CB_NO_MEM ? 2 : 5;
    } else if (!c) {
      error = 3;
    } else {
      c->connection = made;
      deferred = s->deferred;
      if (!deferred) {
        conn = c->connection;
        r = take_req_locked(c, txn, msg_id, &rh);
      }
    }
  }
  if (deferred) return NEXO_CSI_DEFERRED;
  if (!error && !r) error = 2;
  if (error) {
    send_error(b, addr, txn, msg_id, error);
    return 0;
  }
  if (s->log_cb) s->log_cb(s->object, NEXO_IDL_REQUEST, msg_id, msg + kHdr, plen, txn);
  error = dispatch(s, msg_id, msg + kHdr, plen, conn, rh);
  if (error) {
    bool pending;
    {
      vekt_mutex_guard rq(&g.requests_mutex);
      csi_req *still = req_of(rh);
      pending = still != nullptr;
      if (still) free_req(still);
    }
    // A service that answered and still failed gets no second answer.
    if (pending) send_error(b, addr, txn, msg_id, error);
  }
  return 0;
}

void nexo_csi_xport_disconnect(nexo_csi_xport *b, const void *addr) {
  if (!b || !addr || !b->service) return;
  csi_service *s = b->service;
  void *conn;
  {
    vekt_mutex_guard cl(&g.clients_mutex);
    csi_client *c = client_at(b, addr);
    if (!c) return;
    conn = c->connection;
    unlink_client(c);
    sys_free(c);
  }
  s->disconnect_cb(conn, s->data);
}

void nexo_csi_xport_resume_client(nexo_csi_xport *b, const void *addr) {
  if (!b || !addr || !b->service) return;
  csi_service *s = b->service;
  nexo_csi_client_handle ch;
  void *conn;
  {
    vekt_mutex_guard cl(&g.clients_mutex);
    csi_client *c = client_at(b, addr);
    if (!c) return;
    ch = c->handle;
    conn = c->connection;
  }
  if (s->resume_cb) s->resume_cb(ch, conn, s->data);
}

void nexo_csi_xport_reject_deferred(nexo_csi_xport *b, const void *addr, const uint8_t *msg, uint32_t len,
                                    uint32_t status) {
  if (!b || !addr || !msg || len < kHdr) return;
  send_error(b, addr, get16(msg + 1), get16(msg + 3), map_status(status));
}

int nexo_csi_xport_knows(nexo_csi_xport *b, const void *addr) {
  if (!b || !addr || !g.inited) return 0;
  vekt_mutex_guard cl(&g.clients_mutex);
  return client_at(b, addr) != nullptr;
}

void nexo_csi_xport_closed(nexo_csi_xport *b) {
  if (!b) return;
  vekt_mutex_guard sv(&g.services_mutex);
  csi_service *s = b->service;
  if (s) {
    {
      vekt_mutex_guard cl(&g.clients_mutex);
      for (csi_client *c = s->clients.head; c;) {
        csi_client *next = c->next;
        if (c->binding == b) {
          unlink_client(c);
          sys_free(c);
        }
        c = next;
      }
    }
    if (s->bindings[b->slot] == b) {
      s->bindings[b->slot] = nullptr;
      s->live--;
    }
    if (!s->live) {
      if (!s->closing) g.services.remove(s);
      free_service(s);
    }
  }
  sys_free(b);
}

uint32_t nexo_csi_conn_complete(nexo_csi_client_handle client, uint32_t accept) {
  if (!g.inited) return NEXO_CSI_INVALID_HANDLE;
  nexo_csi_xport *b;
  uint8_t addr[NEXO_CSI_ADDR_LEN];
  {
    vekt_mutex_guard cl(&g.clients_mutex);
    csi_client *c = client_of(client);
    if (!c || !c->binding) return NEXO_CSI_INVALID_HANDLE;
    b = c->binding;
    memcpy(addr, c->addr, sizeof addr);
    if (!accept) {
      unlink_client(c);
      sys_free(c);
    }
  }
  if (!b->ops->resume_deferred) return NEXO_CSI_INTERNAL_ERR;
  b->ops->resume_deferred(b->handle, addr, accept);
  return 0;
}

uint32_t nexo_csi_unregister(nexo_csi_service_handle handle) {
  if (!g.inited) return NEXO_CSI_INVALID_HANDLE;
  nexo_csi_xport *bindings[NEXO_CSI_MAX_XPORTS];
  uint32_t n = 0, service_id, instance;
  {
    vekt_mutex_guard sv(&g.services_mutex);
    csi_service *s = service_of(handle);
    if (!s || s->closing) return NEXO_CSI_INVALID_HANDLE;
    s->closing = 1;
    g.services.remove(s);
    service_id = s->service_id;
    instance = s->instance;
    for (nexo_csi_xport *b : s->bindings)
      if (b) bindings[n++] = b;
    if (!n) {
      free_service(s);
      return 0;
    }
  }
  // Each binding is freed, and the service with the last one, when its
  // transport reports the port closed.
  for (uint32_t i = 0; i < n; i++) {
    if (bindings[i]->ops->unreg) bindings[i]->ops->unreg(bindings[i]->handle, service_id, instance);
    bindings[i]->ops->close(bindings[i]->handle);
  }
  return 0;
}

uint32_t nexo_csi_send_resp(nexo_csi_req_handle req, uint32_t msg_id, const void *resp, uint32_t resp_len) {
  if (!resp_len) return NEXO_CSI_INVALID_ARGS;
  return send_resp(req, msg_id, resp, resp_len, true);
}

uint32_t nexo_csi_send_resp_raw(nexo_csi_req_handle req, uint32_t msg_id, const void *payload, uint32_t len) {
  return send_resp(req, msg_id, payload, len, false);
}

uint32_t nexo_csi_send_ind(nexo_csi_client_handle client, uint32_t msg_id, const void *ind, uint32_t ind_len) {
  return send_ind(client, msg_id, ind, ind_len, true);
}

uint32_t nexo_csi_send_ind_raw(nexo_csi_client_handle client, uint32_t msg_id, const void *payload, uint32_t len) {
  return send_ind(client, msg_id, payload, len, false);
}

uint32_t nexo_csi_send_broadcast_ind(nexo_csi_service_handle handle, uint32_t msg_id, const void *ind,
                                     uint32_t ind_len) {
  return send_broadcast(handle, msg_id, ind, ind_len, true);
}

uint32_t nexo_csi_send_broadcast_ind_raw(nexo_csi_service_handle handle, uint32_t msg_id, const void *payload,
                                         uint32_t len) {
  return send_broadcast(handle, msg_id, payload, len, false);
}

uint32_t nexo_csi_get_txn_id(nexo_csi_req_handle req, uint32_t *txn_id) {
  if (!txn_id) return NEXO_CSI_INTERNAL_ERR;
  if (!g.inited) return NEXO_CSI_INVALID_HANDLE;
  vekt_mutex_guard rq(&g.requests_mutex);
  csi_req *r = req_of(req);
  if (!r) return NEXO_CSI_INVALID_HANDLE;
  *txn_id = r->txn_id;
  return 0;
}

uint32_t nexo_csi_register_common_handler(uint32_t msg_id, nexo_csi_common_handler handler) {
  if (msg_id >= 32 || !handler) return NEXO_CSI_INTERNAL_ERR;
  fw_init();
  auto *h = static_cast<common_handler *>(sys_calloc(1, sizeof(common_handler)));
  if (!h) return NEXO_CSI_NO_MEM;
  vekt_mutex_guard sv(&g.services_mutex);
  *h = common_handler{g.common, msg_id, handler};
  g.common = h;
  return 0;
}

void nexo_csi_deinit(void) {
  if (!g.inited) return;
  while (g.common) {
    common_handler *next = g.common->next;
    sys_free(g.common);
    g.common = next;
  }
  vekt_pimutex_destroy(&g.services_mutex);
  vekt_pimutex_destroy(&g.clients_mutex);
  vekt_pimutex_destroy(&g.requests_mutex);
  g = framework{};
}
