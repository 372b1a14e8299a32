// The CoAP bridge of the client core. It owns the core's socket, the
// engine context and the tables of the core's outgoing requests: four
// request slots used in turn, and the tokens of the observations the core
// placed itself.
#include "coap_abstraction.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define LWM2M_SRC "coap_abstraction_engine"
#include "dtls_abstraction.h"
#include "lwm2m_util_skerry.h"
#include "nimb_os.h"
#include "ostra_lwm2m_utils_debug.h"

namespace {

CoapInfo *g_info;

int handle_request(dm_coap_packet *request, dm_coap_packet *response, uint8_t *buffer, uint16_t preferred,
                   int32_t *offset);
dm_coap_service g_service = {{nullptr, nullptr}, handle_request};

int to_decimal(uint8_t code) { return (code >> 5) * 100 + (code & 31); }
uint8_t to_coap(int code) { return (uint8_t)(((code / 100) & 7) << 5 | ((code % 100) & 31)); }

// "/" and the text, with a NUL, into a buffer of size bytes; false when it does not fit.
bool slash_text(char *out, size_t size, const char *text, size_t len, char lead) {
  if (len + 2 > size) return false;
  out[0] = lead;
  memcpy(out + 1, text, len);
  out[len + 1] = 0;
  return true;
}

int handle_request(dm_coap_packet *req, dm_coap_packet *rsp, uint8_t *buffer, uint16_t preferred, int32_t *) {
  CoapContext *c = g_info ? g_info->context : nullptr;
  if (c == nullptr || c->handler == nullptr) return 1;
  const char *path;
  int path_len = dm_coap_get_uri_path(req, &path);
  rsp->code = DM_COAP_400_BAD_REQUEST;
  if (path_len <= 0) return 1;
  CoapRequest r;
  memset(&r, 0, sizeof r);
  r.core = c->core;
  if (c->engine->sender) NetworkAddress_ToPeer(c->engine->sender, &r.peer);
  // A path or query that does not fit its buffer is refused, never cut:
  // a cut path would name another resource.
  if (!slash_text(r.path, sizeof r.path, path, (size_t)path_len, '/')) return 1;
  const char *query;
  int query_len = dm_coap_get_uri_query(req, &query);
  if (!slash_text(r.query, sizeof r.query, query_len > 0 ? query : "", query_len > 0 ? (size_t)query_len : 0, '?'))
    return 1;
  r.token = req->token;
  r.token_len = req->token_len;
  r.payload_len = dm_coap_get_payload(req, &r.payload);
  CoapResponse out;
  memset(&out, 0, sizeof out);
  out.buffer = buffer;
  out.length = preferred;
  out.code = 400;
  uint16_t v = 0;
  bool call = true;
  switch (req->code) {
  case DM_COAP_GET: {
    r.content_format = dm_coap_get_accept(req, &v) ? (int16_t)v : (int16_t)-1;
    uint32_t obs = 0;
    if (!dm_coap_get_observe(req, &obs)) {
      r.kind = COAP_REQUEST_READ;
      LWM2M_LOG("Coap GET for %s", r.path);
    } else if (obs == 0) {
      r.kind = COAP_REQUEST_OBSERVE;
      LWM2M_LOG("Coap OBSERVE for %s", r.path);
      dm_coap_set_observe(rsp, 1);
    } else if (obs == 1) {
      r.kind = COAP_REQUEST_CANCEL_OBSERVE;
      LWM2M_LOG("Coap CANCEL OBSERVE for %s", r.path);
    } else {
      call = false;
    }
    break;
  }
  case DM_COAP_POST:
    r.content_format = dm_coap_get_content_format(req, &v) ? (int16_t)v : (int16_t)-1;
    r.kind = COAP_REQUEST_POST;
    LWM2M_LOG("Coap POST for %s", r.path);
    break;
  case DM_COAP_PUT:
    r.content_format = dm_coap_get_content_format(req, &v) ? (int16_t)v : (int16_t)-1;
    r.kind = COAP_REQUEST_WRITE;
    LWM2M_LOG("Coap PUT for %s", r.path);
    break;
  case DM_COAP_DELETE:
    r.content_format = -1;
    r.kind = COAP_REQUEST_DELETE;
    LWM2M_LOG("Coap DELETE for %s", r.path);
    break;
  default:
    LWM2M_ERR("COAP HandleRequest Undefined method %d requestContent %s", (int)req->code, r.path);
    call = false;
    break;
  }
  if (!call) return 1;
  c->handler(&r, &out);
  LWM2M_LOG("Coap Response code %d", out.code);
  if (out.code == COAP_NO_RESPONSE) {
    dm_coap_set_no_response(rsp);
    return 1;
  }
  if (out.length < 0 || out.length > (int)preferred) out.length = 0;
  rsp->code = to_coap(out.code);
  if (out.length > 0) {
    if (req->code == DM_COAP_GET) {
      dm_coap_set_content_format(rsp, (uint16_t)out.content_format);
      if (out.code == 205) dm_coap_set_payload(rsp, out.buffer, (uint32_t)out.length);
    } else if (req->code == DM_COAP_POST && out.code == 201) {
      // The created instance's path, kept beside the payload area.
      out.buffer[out.length < (int)preferred ? out.length : (int)preferred - 1] = 0;
      dm_coap_set_location_path(rsp, reinterpret_cast<const char *>(out.buffer));
    } else if (out.code == 205) {
      dm_coap_set_payload(rsp, out.buffer, (uint32_t)out.length);
    }
  }
  return 1;
}

void CoapRequestCallback(void *data, dm_coap_packet *p) {
  auto *slot = static_cast<CoapRequestSlot *>(data);
  if (slot == nullptr || slot->callback == nullptr) {
    LWM2M_ERR("CoapRequestCallback failed. INVALID CALLBACK");
    return;
  }
  char path[COAP_PATH_SIZE];
  const char *loc = nullptr;
  int loc_len = p ? dm_coap_get_location_path(p, &loc) : 0;
  // A location too long for the path buffer falls back to the request's path.
  if (loc_len <= 0 || !slash_text(path, sizeof path, loc, (size_t)loc_len, '/'))
    slash_text(path, sizeof path, slot->path, strnlen(slot->path, sizeof path - 2), '/');
  slot->in_use = 0;
  slot->transaction = nullptr;
  if (p == nullptr) {
    slot->callback(slot->context, slot, path, 0, 0, nullptr, 0);
    return;
  }
  uint16_t cf = 0;
  dm_coap_get_content_format(p, &cf);
  const uint8_t *payload = nullptr;
  int len = dm_coap_get_payload(p, &payload);
  slot->callback(slot->context, slot, path, to_decimal(p->code), cf, payload, len);
}

void coap_NotifyResponseCallback(void *data, dm_coap_packet *p) {
  auto *rec = static_cast<CoapNotifyRecord *>(data);
  if (rec == nullptr) {
    LWM2M_ERR("callback_data NULL");
    return;
  }
  int type = p == nullptr ? 0 : p->type == DM_COAP_ACK ? 1 : p->type == DM_COAP_RST ? 2 : 0;
  if (p == nullptr) LWM2M_ERR("coap_response NULL, failed receive coap ack");
  if (rec->info == nullptr) {
    LWM2M_ERR("callbackData->curInfo NULL");
  } else if (rec->info->context == nullptr) {
    LWM2M_ERR("coapCtx NULL");
  } else if (rec->info->context->core == nullptr) {
    LWM2M_ERR("context NULL");
  } else if (rec->info->context->ops && rec->info->context->ops->notify_answer) {
    PeerAddress peer;
    NetworkAddress_ToPeer(rec->address, &peer);
    rec->info->context->ops->notify_answer(rec->info->context->core, &peer, p ? p->mid : rec->mid, rec, type);
  }
  NetworkAddress_Free(&rec->address);
  nimb_os_free(rec);
}

// Path (after the authority's first "/", up to "?") and query of a URI.
bool split_uri(const char *uri, char *path, size_t psize, char *query, size_t qsize) {
  path[0] = query[0] = 0;
  const char *auth = strstr(uri, "://");
  const char *p = auth ? strchr(auth + 3, '/') : nullptr;
  if (p == nullptr) return true;
  ++p;
  const char *q = strchr(p, '?');
  size_t pl = q ? (size_t)(q - p) : strlen(p);
  if (pl >= psize) return false;
  memcpy(path, p, pl);
  path[pl] = 0;
  if (q) {
    size_t ql = strlen(q + 1);
    if (ql >= qsize) return false;
    memcpy(query, q + 1, ql + 1);
  }
  return true;
}

uint32_t new_token(const CoapContext *c) {
  for (;;) {
    uint32_t t = ((uint32_t)rand() << 16) ^ (uint32_t)rand();
    if (t == 0) continue;
    bool used = false;
    for (const auto &e : c->tokens) used = used || e.token == t;
    if (!used) return t;
  }
}

}  // namespace

extern "C" {

CoapInfo *coap_create_on(NetworkSocket *socket) {
  if (g_info != nullptr) return g_info;
  auto *info = static_cast<CoapInfo *>(nimb_os_malloc(sizeof(CoapInfo)));
  auto *c = static_cast<CoapContext *>(nimb_os_malloc(sizeof(CoapContext)));
  if (info == nullptr || c == nullptr) {
    LWM2M_ERR("Failed to allocate CoAP context");
    nimb_os_free(info);
    nimb_os_free(c);
    NetworkSocket_Free(&socket);
    return nullptr;
  }
  memset(info, 0, sizeof *info);
  memset(c, 0, sizeof *c);
  info->context = c;
  c->socket = socket;
  info->descriptor = NetworkSocket_GetDescriptor(socket);
  c->engine = dm_coap_context_new();
  if (c->engine == nullptr) {
    LWM2M_ERR("Failed to allocate CoAP context");
    coap_Destroy(info);
    return nullptr;
  }
  if (dm_coap_engine_port() == nullptr) dm_coap_engine_set_port(coap_network_port());
  dm_coap_register_resource(&g_service);
  DTLS_Init();
  g_info = info;
  return info;
}

CoapInfo *coap_Create(const char *address, uint16_t port, uint8_t secure) {
  if (g_info != nullptr) return g_info;
  NetworkSocket *s = NetworkSocket_New(address, (uint8_t)(NET_SOCKET_UDP | (secure ? NET_SOCKET_COAPS : 0)), port);
  if (s == nullptr) {
    LWM2M_ERR("Failed to bind port: %d", (int)port);
    return nullptr;
  }
  if (!NetworkSocket_StartListening(s)) {
    LWM2M_ERR("Failed to start listening");
    NetworkSocket_Free(&s);
    return nullptr;
  }
  return coap_create_on(s);
}

void coap_Destroy(CoapInfo *info) {
  if (info == nullptr) return;
  LWM2M_LOG("coap_Destroy");
  if (CoapContext *c = info->context) {
    for (auto &e : c->tokens) NetworkAddress_Free(&e.address);
    NetworkSocket_Free(&c->socket);
    if (c->engine) dm_coap_clear_all_transactions(c->engine);
    dm_coap_clear_response_cache(c->engine);
    dm_coap_context_free(c->engine);
    nimb_os_free(c);
  }
  dm_coap_unregister_resource(&g_service);
  if (g_info == info) g_info = nullptr;
  nimb_os_free(info);
}

void coap_Process(CoapInfo *info) {
  if (info == nullptr || info->context == nullptr) return;
  coap_receive(info->context->engine, info->context->socket);
  dm_coap_check_transactions(info->context->engine);
}

int coap_ClearTransactions(CoapInfo *info) {
  if (info == nullptr || info->context == nullptr) return 0;
  dm_coap_clear_all_transactions(info->context->engine);
  for (auto &s : info->context->slots) s.transaction = nullptr, s.in_use = 0;
  return 1;
}

int coap_BindSocket(CoapInfo *info, uint8_t cid) {
  return info && info->context ? NetworkSocket_BindToCid(info->context->socket, cid) : 0;
}
void coap_SetRequestHandler(CoapInfo *info, coap_request_handler handler) {
  if (info && info->context) info->context->handler = handler;
}
void coap_SetCoreContext(CoapInfo *info, void *core) {
  if (info && info->context) info->context->core = core;
}
void coap_SetCoreOps(CoapInfo *info, const coap_core_ops *ops) {
  if (info && info->context) info->context->ops = ops;
}
void coap_SetCertificate(CoapInfo *, const uint8_t *, int) {}
void coap_SetPskHook(void *first, void *second, void *third) { DTLS_SetPskHook(first, second, third); }
int coap_SocketCheck(uint8_t value) {
  CoapContext *c = g_info ? g_info->context : nullptr;
  return c ? NetworkSocket_Check(c->socket, value) : -1;
}
int32_t coap_GetDtlsAlertCount(const net_address *address) { return DTLS_GetMaxAlertCount(address); }
int32_t coap_ResetDtlsAlertCounts(const net_address *address) { return DTLS_ResetAlertCount(address); }
int coap_RegisterPath(const char *) { return 0; }
int coap_DeregisterPath(const char *) { return 0; }

void coap_createCoapRequest(int method, const char *uri, int content_format, int observe_mode, const uint8_t *payload,
                            int payload_len, coap_response_callback callback, void *context) {
  CoapContext *c = g_info ? g_info->context : nullptr;
  if (c == nullptr || uri == nullptr) return;
  net_address *to = NetworkAddress_Resolve(uri, (int)strlen(uri));
  if (to == nullptr) return;
  if (to->secure) {
    uint8_t identity[COAP_PSK_BUFFER + 1], key[COAP_PSK_BUFFER];
    int ilen = COAP_PSK_BUFFER, klen = COAP_PSK_BUFFER;
    if (c->ops && c->ops->psk_of && c->ops->psk_of(context, identity, &ilen, key, &klen) == 0 && ilen > 0 &&
        ilen <= (int)COAP_PSK_BUFFER) {
      identity[ilen] = 0;
      NetworkAddress_SetPSK(to, reinterpret_cast<char *>(identity), key, klen);
    }
    memset(key, 0, sizeof key);
  }
  char path[COAP_URI_PATH_SIZE], query[COAP_URI_QUERY_SIZE];
  if (!split_uri(uri, path, sizeof path, query, sizeof query)) {
    LWM2M_ERR("Coap request URI too long: %s", uri);
    NetworkAddress_Free(&to);
    return;
  }
  LWM2M_LOG("Coap request: %s", uri);
  dm_coap_packet p;
  uint16_t mid = dm_coap_peek_next_mid(c->engine);
  dm_coap_init_message(&p, DM_COAP_CON, (uint8_t)method, mid);
  dm_coap_set_uri_path(&p, path);
  if (query[0]) dm_coap_set_uri_query(&p, query);
  if (content_format >= 0) {
    if (method == DM_COAP_PUT || method == DM_COAP_POST) {
      dm_coap_set_content_format(&p, (uint16_t)content_format);
      if (payload && payload_len > 0) dm_coap_set_payload(&p, payload, (uint32_t)payload_len);
    } else {
      dm_coap_set_accept(&p, (uint16_t)content_format);
    }
  }
  uint8_t tok[4];
  if (observe_mode == 1 && method == DM_COAP_GET) {
    for (auto &e : c->tokens) {
      if (e.token != 0) continue;
      e.token = new_token(c);
      e.address = to;
      ++to->refs;
      snprintf(e.path, sizeof e.path, "%s", path);
      e.callback = callback;
      e.context = context;
      for (int i = 0; i < 4; ++i) tok[i] = (uint8_t)(e.token >> (24 - 8 * i));
      dm_coap_set_token(&p, tok, 4);
      dm_coap_set_observe(&p, 0);
      break;
    }
  } else if (observe_mode == 2) {
    for (auto &e : c->tokens) {
      if (e.token == 0 || e.address != to || strcmp(e.path, path) != 0) continue;
      for (int i = 0; i < 4; ++i) tok[i] = (uint8_t)(e.token >> (24 - 8 * i));
      dm_coap_set_token(&p, tok, 4);
      dm_coap_set_observe(&p, 1);
      NetworkAddress_Free(&e.address);
      memset(&e, 0, sizeof e);
      break;
    }
  }
  CoapEndpoint ep = {c->socket, to};
  dm_coap_transaction *t = dm_coap_new_transaction(c->engine, mid, &ep);
  if (t == nullptr) {
    NetworkAddress_Free(&to);
    return;
  }
  CoapRequestSlot *slot = &c->slots[c->next_slot];
  t->callback = CoapRequestCallback;
  t->callback_data = slot;
  memset(slot, 0, sizeof *slot);
  NetworkAddress_ToPeer(to, &slot->peer);
  snprintf(slot->path, sizeof slot->path, "%s", path);
  slot->callback = callback;
  slot->context = context;
  slot->in_use = 1;
  slot->transaction = t;
  t->message_len = (uint16_t)dm_coap_serialize_message(c->engine, &p, t->message);
  if (t->message_len == 0 || dm_coap_find_duplicate_transaction(t->message, t->message_len, t, c->engine)) {
    if (t->message_len != 0) LWM2M_LOG("NOT Sending transaction - duplicated request with current mid: [%d]", mid);
    dm_coap_clear_transaction(&t);
    memset(slot, 0, sizeof *slot);
    NetworkAddress_Free(&to);
    return;
  }
  dm_coap_next_mid(c->engine);
  LWM2M_LOG("Sending transaction [%d]: %p", (int)mid, (void *)t);
  dm_coap_send_transaction(t);
  c->next_slot = (c->next_slot + 1) % COAP_REQUEST_SLOTS;
  // The reference taken by the resolve stays: the transaction's endpoint
  // (and its retransmissions) use the record, and the cache keeps one
  // record per server, so the references only count requests.
}

uint16_t coap_SendNotify(CoapInfo *info, const char *uri, const uint8_t *token, int token_len, int content_format,
                         const uint8_t *payload, int payload_len, uint32_t sequence) {
  CoapContext *c = info ? info->context : nullptr;
  if (c == nullptr || uri == nullptr) return 0;
  net_address *to = NetworkAddress_Resolve(uri, (int)strlen(uri));
  if (to == nullptr) return 0;
  uint16_t mid = dm_coap_next_mid(c->engine);
  dm_coap_packet p;
  dm_coap_init_message(&p, DM_COAP_CON, DM_COAP_205_CONTENT, mid);
  if (content_format >= 0) {
    dm_coap_set_content_format(&p, (uint16_t)content_format);
    if (payload && payload_len > 0) dm_coap_set_payload(&p, payload, (uint32_t)payload_len);
  }
  dm_coap_set_token(&p, token, token_len > 0 ? (uint32_t)token_len : 0);
  dm_coap_set_observe(&p, sequence);
  CoapEndpoint ep = {c->socket, to};
  dm_coap_transaction *t = dm_coap_new_transaction(c->engine, mid, &ep);
  if (t == nullptr) {
    NetworkAddress_Free(&to);
    return 0;
  }
  auto *rec = static_cast<CoapNotifyRecord *>(nimb_os_malloc(sizeof(CoapNotifyRecord)));
  if (rec == nullptr) {
    LWM2M_ERR("Callback data allocation failure, sending transaction without callback data");
  } else {
    memset(rec, 0, sizeof *rec);
    snprintf(rec->uri, sizeof rec->uri, "%s", uri);
    rec->info = info;
    rec->address = to;
    ++to->refs;
    rec->mid = mid;
    t->callback = coap_NotifyResponseCallback;
    t->callback_data = rec;
    t->callback_data_owned = 1;
  }
  t->message_len = (uint16_t)dm_coap_serialize_message(c->engine, &p, t->message);
  if (t->message_len == 0) {
    if (rec) NetworkAddress_Free(&rec->address);
    dm_coap_clear_transaction(&t);
    NetworkAddress_Free(&to);
    return 0;
  }
  dm_coap_send_transaction(t);
  LWM2M_LOG("Coap notify: %s", uri);
  // With a record, its reference keeps the address until the answer; without
  // one, the resolve's reference stays for the transaction's endpoint.
  if (rec) NetworkAddress_Free(&to);
  return mid;
}

int32_t coap_reset_observe_by_mid(net_address *peer, uint16_t mid) {
  LWM2M_LOG("RESET Observe by MID.");
  CoapContext *c = g_info ? g_info->context : nullptr;
  if (c == nullptr) {
    LWM2M_ERR("RESET Observe by MID %d. Context Error", (int)mid);
    return -1;
  }
  if (c->core == nullptr || c->ops == nullptr || c->ops->reset_observe_by_mid == nullptr) {
    LWM2M_ERR("RESET Observe by MID %d. Info Error", (int)mid);
    return -1;
  }
  PeerAddress p;
  NetworkAddress_ToPeer(peer, &p);
  if (c->ops->reset_observe_by_mid(c->core, &p, mid) != 0) {
    LWM2M_ERR("RESET Observe by MID %d. Error", (int)mid);
    return -1;
  }
  return 0;
}

void coap_ResetDtlsSession(const char *uri) {
  if (uri == nullptr) return;
  net_address *a = NetworkAddress_Resolve(uri, (int)strlen(uri));
  if (a == nullptr) return;
  DTLS_CloseSession(a);
  NetworkAddress_Free(&a);
}

int coap_get_server_address(net_address **out, int32_t server_instance) {
  CoapContext *c = g_info ? g_info->context : nullptr;
  char uri[256];
  if (out == nullptr || c == nullptr || c->ops == nullptr || c->ops->server_uri == nullptr ||
      c->ops->server_uri(c->core, server_instance, uri, (int)sizeof uri) != 0) {
    LWM2M_ERR("coap_get_server_address: no server for instance %d", (int)server_instance);
    return -1;
  }
  net_address *a = NetworkAddress_Resolve(uri, (int)strlen(uri));
  if (a == nullptr) return -1;
  NetworkAddress_Free(out);
  *out = a;
  return 0;
}

int coap_update_sms_wakeup_timestamp(int32_t server_instance) {
  CoapContext *c = g_info ? g_info->context : nullptr;
  if (c == nullptr || c->core == nullptr || c->ops == nullptr || c->ops->sms_wakeup == nullptr) {
    LWM2M_ERR("Failed update SMS WakeUP timestamp. INVALID CONTEXT.");
    return -1;
  }
  if (c->ops->sms_wakeup(c->core, server_instance, (int64_t)Lwm2mCore_GetTickCountMs()) != 0) {
    LWM2M_ERR("Failed update SMS WakeUP timestamp for ServerInstance %d.", (int)server_instance);
    return -1;
  }
  return 0;
}

int coap_ResolveAddress(const char *uri, PeerAddress *out) {
  if (uri == nullptr || out == nullptr || strlen(uri) < 2) return 0;
  LWM2M_LOG("resolve address from Uri: %s", uri);
  net_address *a = NetworkAddress_Resolve(uri, (int)strlen(uri));
  if (a == nullptr) return 0;
  NetworkAddress_ToPeer(a, out);
  NetworkAddress_Free(&a);
  return 1;
}

}  // extern "C"
