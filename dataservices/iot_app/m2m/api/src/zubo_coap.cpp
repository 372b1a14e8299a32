// The zubo CoAP family: sessions named by client id, their connections,
// messages built option by option, confirmable and non-confirmable sends,
// and the module-call handler through which loaded applications reach it.
#include "zubo_coap.h"

#include <stddef.h>
#include <string.h>

#include "coap_engine.h"
#include "zubo_handles.h"
#include "zubo_registry.h"
#include "zubo_socket.h"
#include "zubo_ssl.h"

#define FILE_NAME "zubo_coap"

static_assert(sizeof(coap_session_config) == 36 && offsetof(coap_session_config, ack_random_factor) == 16 &&
                  offsetof(coap_session_config, receive_cb) == 32,
              "the session configuration is shared with loaded applications");
static_assert(sizeof(coap_connection_config) == 44 && offsetof(coap_connection_config, family) == 22 &&
                  offsetof(coap_connection_config, ssl_config) == 32 &&
                  offsetof(coap_connection_config, disable_close_notify) == 40,
              "the connection configuration is shared with loaded applications");
static_assert(sizeof(coap_send_params) == 20 && offsetof(coap_send_params, transaction_cb) == 12,
              "the send parameters are shared with loaded applications");
static_assert(sizeof(coap_block_info) == 12 && offsetof(coap_block_info, size) == 6 &&
                  offsetof(coap_block_info, offset) == 8,
              "the block record is shared with loaded applications");
static_assert(sizeof(coap_transaction_report) == 32 && offsetof(coap_transaction_report, ack_received) == 18 &&
                  offsetof(coap_transaction_report, send_count) == 24 &&
                  offsetof(coap_transaction_report, deadline_ms) == 28,
              "the report is shared with loaded applications");
static_assert(sizeof(SSL_config) == 96, "the TLS configuration is copied whole");

namespace {

struct session_lock {
  vekt_mutex_t *m;
  explicit session_lock(coap_session *s) : m(s->mutex) { coap_mutex_lock(m, FILE_NAME, __LINE__); }
  ~session_lock() { coap_mutex_unlock(m, FILE_NAME, __LINE__); }
};

int32_t conn_result(int32_t r, bool reconnect) {
  if (r == COAP_CONN_SOCKET) {
    coap_log(FILE_NAME, __LINE__, COAP_LOG_ERROR,
             reconnect ? "COAP:Failed create CoAP Connection failed in TCP\n"
                       : "COAP:Failed create CoAP Connection failed at TCP\n");
    return ZUBO_COAP_SOCKET_FAILURE;
  }
  if (r == COAP_CONN_TLS) {
    coap_log(FILE_NAME, __LINE__, COAP_LOG_ERROR,
             reconnect ? "COAP:Failed create CoAP Connection failed in SSL\n"
                       : "COAP:Failed create CoAP Connection failed at SSL\n");
    return ZUBO_COAP_TLS_FAILURE;
  }
  return r;
}

coap_session *find(uint32_t client_id) {
  coap_session *s = coap_find_session_by_client_id(client_id);
  if (!s) coap_log(FILE_NAME, __LINE__, COAP_LOG_ERROR, "COAP:Failed to retrieve Context from CID\n");
  return s;
}

int32_t codec(int r) { return r < 0 ? -1 : 0; }

void *ptr(uint32_t a) { return reinterpret_cast<void *>(static_cast<uintptr_t>(a)); }
uint32_t word(const void *p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

}  // namespace

extern "C" {

int32_t zubo_Coap_Create_Session(uint32_t *client_id, coap_session_config *config) {
  coap_log(FILE_NAME, __LINE__, COAP_LOG_INFO, "COAP: zubo_Coap_Create_Session\n");
  if (!client_id || !config) {
    coap_log(FILE_NAME, __LINE__, COAP_LOG_ERROR, "COAP:Invalid Params Passed\n");
    return ZUBO_COAP_INVALID_PARAMS;
  }
  coap_session *s = coap_engine_mutex ? coap_create_session(config) : nullptr;
  if (!s) {
    coap_log(FILE_NAME, __LINE__, COAP_LOG_ERROR, "COAP: zubo_Coap_Create_Session Failed with context as NULL\n");
    return ZUBO_COAP_NO_MEMORY;
  }
  *client_id = s->client_id;
  return s->client_id == 0 ? -1 : 0;
}

int32_t zubo_Coap_Destroy_Session(uint32_t client_id) {
  if (!client_id) return ZUBO_COAP_INVALID_PARAMS;
  coap_session *s = find(client_id);
  if (!s) return ZUBO_COAP_NO_SESSION;
  return coap_close(s);
}

int32_t zubo_Coap_Close_Connection(uint32_t client_id) {
  coap_session *s = find(client_id);
  if (!s) return ZUBO_COAP_NO_SESSION;
  session_lock hold(s);
  coap_close_connection(s->conn, s, 1);
  return 0;
}

int32_t zubo_Coap_Create_Connection(uint32_t client_id, coap_connection_config *config) {
  if (!config) return ZUBO_COAP_INVALID_PARAMS;
  coap_session *s = find(client_id);
  if (!s) return ZUBO_COAP_NO_SESSION;
  session_lock hold(s);
  // A second connect replaces the first: its socket and record go first.
  if (s->conn) {
    coap_close_connection(s->conn, s, 1);
    coap_connection_free(s->conn);
    s->conn = nullptr;
  }
  return conn_result(connection_create(s, config), false);
}

int32_t zubo_Coap_Reconnect(uint32_t client_id, const char *local_ip, int32_t idle_time) {
  coap_session *s = find(client_id);
  if (!s) return ZUBO_COAP_NO_SESSION;
  session_lock hold(s);
  return conn_result(coap_reconnect(s, s->conn, local_ip, idle_time), true);
}

int32_t zubo_Coap_Init_Message(uint32_t client_id, void **message, uint8_t type, uint8_t code) {
  if (!message) return ZUBO_COAP_INVALID_PARAMS;
  coap_session *s = find(client_id);
  if (!s) return ZUBO_COAP_NO_SESSION;
  int found = 1;
  coap_pool *pool = coap_session_pool(s, &found);
  if (!found) return ZUBO_COAP_NO_MEMORY;
  auto *p = static_cast<coap_packet *>(coap_mem_alloc(pool, sizeof(coap_packet)));
  if (!p) return ZUBO_COAP_NO_MEMORY;
  session_lock hold(s);
  coap_packet_init(p, type, code, coap_next_mid(s));
  *message = p;
  return 0;
}

int32_t zubo_Coap_Free_Message(uint32_t client_id, void *message) {
  if (!client_id || !message) return ZUBO_COAP_INVALID_PARAMS;
  coap_session *s = find(client_id);
  if (!s) return ZUBO_COAP_NO_SESSION;
  auto *p = static_cast<coap_packet *>(message);
  coap_log(FILE_NAME, __LINE__, COAP_LOG_INFO, "COAP: zubo_Coap_Free_Message for Message ID %d\n", p->mid);
  int found = 1;
  coap_session_pool(s, &found);
  if (!found) return 0;
  session_lock hold(s);
  coap_free_received(s, p);
  return 0;
}

int32_t zubo_Coap_Set_Payload(uint32_t client_id, void *message, const void *data, uint32_t length) {
  // The record holds a 16-bit length: a longer payload would go out cut.
  if (!client_id || !message || !data || !length || length > 0xFFFFu) return ZUBO_COAP_INVALID_PARAMS;
  coap_session *s = find(client_id);
  if (!s) return ZUBO_COAP_NO_SESSION;
  int found = 1;
  coap_pool *pool = coap_session_pool(s, &found);
  if (!found) return ZUBO_COAP_NO_MEMORY;
  auto *copy = static_cast<uint8_t *>(coap_mem_alloc(pool, length));
  if (!copy) return ZUBO_COAP_NO_MEMORY;
  memcpy(copy, data, length);
  auto *p = static_cast<coap_packet *>(message);
  session_lock hold(s);
  coap_mem_free(pool, p->payload);
  return coap_packet_set_payload(p, copy, length) == length ? 0 : -1;
}

int32_t zubo_Coap_Set_Header(uint32_t client_id, void *message, uint8_t type, const void *value, uint32_t length) {
  if (!message || (!value && type != ZUBO_COAP_HDR_NONE)) return ZUBO_COAP_INVALID_PARAMS;
  coap_session *s = find(client_id);
  if (!s) return ZUBO_COAP_NO_SESSION;
  int found = 1;
  coap_pool *pool = coap_session_pool(s, &found);
  if (!found) return ZUBO_COAP_NO_SESSION;
  auto *p = static_cast<coap_packet *>(message);
  const auto *text = static_cast<const char *>(value);
  uint32_t u32 = 0;
  if (value && (type == ZUBO_COAP_HDR_CONTENT_FORMAT || type == ZUBO_COAP_HDR_OBSERVE ||
                type == ZUBO_COAP_HDR_MAX_AGE || type == ZUBO_COAP_HDR_SIZE1 || type == ZUBO_COAP_HDR_SIZE))
    memcpy(&u32, value, 4);
  coap_block_info b{};
  if (type == ZUBO_COAP_HDR_BLOCK1 || type == ZUBO_COAP_HDR_BLOCK2) memcpy(&b, value, sizeof b);
  session_lock hold(s);
  switch (type) {
  case ZUBO_COAP_HDR_URI_PATH: return codec(coap_packet_set_uri_path(p, text, pool));
  case ZUBO_COAP_HDR_URI_QUERY: return codec(coap_packet_set_uri_query(p, text, pool));
  case ZUBO_COAP_HDR_CONTENT_FORMAT: return codec(coap_packet_set_content_format(p, static_cast<uint16_t>(u32)));
  case ZUBO_COAP_HDR_TOKEN:
    return codec(coap_packet_set_token(p, static_cast<const uint8_t *>(value), length > 8 ? 8 : length));
  case ZUBO_COAP_HDR_OBSERVE: return codec(coap_packet_set_observe(p, u32));
  case ZUBO_COAP_HDR_LOCATION_PATH: return codec(coap_packet_set_location_path(p, text, pool));
  case ZUBO_COAP_HDR_CODE: return codec(coap_packet_set_code(p, *static_cast<const uint8_t *>(value)));
  case ZUBO_COAP_HDR_NONE: return 0;
  case ZUBO_COAP_HDR_BLOCK1: return codec(coap_packet_set_block1(p, b.num, b.more, static_cast<uint16_t>(b.size / 2)));
  case ZUBO_COAP_HDR_BLOCK2: return codec(coap_packet_set_block2(p, b.num, b.more, static_cast<uint16_t>(b.size / 2)));
  case ZUBO_COAP_HDR_ETAG:
    return codec(coap_packet_set_etag(p, static_cast<const uint8_t *>(value), length > 8 ? 8 : length));
  case ZUBO_COAP_HDR_LOCATION_QUERY: return codec(coap_packet_set_location_query(p, text));
  case ZUBO_COAP_HDR_MAX_AGE: return codec(coap_packet_set_max_age(p, u32));
  case ZUBO_COAP_HDR_ACCEPT: {
    uint16_t v;
    memcpy(&v, value, 2);
    return codec(coap_packet_add_accept(p, v));
  }
  case ZUBO_COAP_HDR_URI_HOST: return codec(coap_packet_set_uri_host(p, text));
  case ZUBO_COAP_HDR_SIZE1: return codec(coap_packet_set_size1(p, u32));
  case ZUBO_COAP_HDR_SIZE: return codec(coap_packet_set_size(p, u32));
  default: return 0;
  }
}

int32_t zubo_Coap_Get_Header(uint32_t client_id, void *message, uint8_t type, void **value, uint32_t *length) {
  if (!message || !value) return ZUBO_COAP_INVALID_PARAMS;
  coap_session *s = find(client_id);
  if (!s) return ZUBO_COAP_NO_SESSION;
  int found = 1;
  coap_pool *pool = coap_session_pool(s, &found);
  if (!found) return ZUBO_COAP_NO_SESSION;
  auto *p = static_cast<coap_packet *>(message);
  session_lock hold(s);
  int r = 0;
  uint32_t len = 0;
  auto out_u32 = [&](int rc, uint32_t v) {
    if (rc >= 0 && *value) memcpy(*value, &v, 4);
    len = 4;
    return rc;
  };
  switch (type) {
  case ZUBO_COAP_HDR_URI_PATH:
  case ZUBO_COAP_HDR_URI_QUERY:
  case ZUBO_COAP_HDR_LOCATION_PATH: {
    char *text = nullptr;
    r = type == ZUBO_COAP_HDR_URI_PATH    ? coap_packet_get_uri_path(p, &text, pool)
        : type == ZUBO_COAP_HDR_URI_QUERY ? coap_packet_get_uri_query(p, &text, pool)
                                          : coap_packet_get_location_path(p, &text, pool);
    if (r >= 0) *value = text, len = static_cast<uint32_t>(r);
    break;
  }
  case ZUBO_COAP_HDR_CONTENT_FORMAT: {
    uint32_t v = 0;
    r = out_u32(coap_packet_get_content_format(p, &v), v);
    break;
  }
  case ZUBO_COAP_HDR_TOKEN: {
    const uint8_t *t = nullptr;
    r = coap_packet_get_token(p, &t);
    if (r >= 0) *value = const_cast<uint8_t *>(t), len = static_cast<uint32_t>(r);
    break;
  }
  case ZUBO_COAP_HDR_OBSERVE: {
    uint32_t v = 0;
    r = out_u32(coap_packet_get_observe(p, &v), v);
    break;
  }
  case ZUBO_COAP_HDR_BLOCK1:
  case ZUBO_COAP_HDR_BLOCK2: {
    coap_block_info b{};
    r = type == ZUBO_COAP_HDR_BLOCK1 ? coap_packet_get_block1(p, &b.num, &b.more, &b.size, &b.offset)
                                     : coap_packet_get_block2(p, &b.num, &b.more, &b.size, &b.offset);
    if (r >= 0 && *value) memcpy(*value, &b, sizeof b);
    len = sizeof b;
    break;
  }
  case ZUBO_COAP_HDR_ETAG: {
    const uint8_t *e = nullptr;
    r = coap_packet_get_etag(p, &e);
    if (r >= 0) *value = const_cast<uint8_t *>(e), len = static_cast<uint32_t>(r);
    break;
  }
  case ZUBO_COAP_HDR_LOCATION_QUERY: {
    const char *q = nullptr;
    r = coap_packet_get_location_query(p, &q);
    if (r >= 0) *value = const_cast<char *>(q), len = static_cast<uint32_t>(r);
    break;
  }
  case ZUBO_COAP_HDR_MAX_AGE: {
    uint32_t v = 0;
    r = out_u32(coap_packet_get_max_age(p, &v), v);
    break;
  }
  case ZUBO_COAP_HDR_ACCEPT: {
    const uint16_t *a = nullptr;
    r = coap_packet_get_accept(p, &a);
    if (r > 0 && *value) memcpy(*value, a, 2);
    len = 2;
    break;
  }
  case ZUBO_COAP_HDR_URI_HOST: {
    const char *h = nullptr;
    r = coap_packet_get_uri_host(p, &h);
    if (r >= 0) *value = const_cast<char *>(h), len = static_cast<uint32_t>(r);
    break;
  }
  case ZUBO_COAP_HDR_SIZE1: {
    uint32_t v = 0;
    r = out_u32(coap_packet_get_size1(p, &v), v);
    break;
  }
  case ZUBO_COAP_HDR_SIZE: {
    uint32_t v = 0;
    r = out_u32(coap_packet_get_size(p, &v), v);
    break;
  }
  default: break;
  }
  if (length) *length = r < 0 ? 0 : len;
  return codec(r);
}

int32_t zubo_Coap_Get_Exchange_Lifetime(uint32_t client_id, uint32_t *lifetime) {
  if (!lifetime) return ZUBO_COAP_INVALID_PARAMS;
  coap_session *s = find(client_id);
  if (!s) return ZUBO_COAP_NO_SESSION;
  session_lock hold(s);
  *lifetime = coap_exchange_lifetime(s);
  return 0;
}

int32_t zubo_Coap_Set_Extended_Config_Option(uint32_t client_id, uint8_t option, const void *value, uint32_t length) {
  (void)option;
  (void)length;
  if (!client_id || !value) return ZUBO_COAP_INVALID_PARAMS;
  coap_session *s = find(client_id);
  if (!s) return ZUBO_COAP_NO_SESSION;
  session_lock hold(s);
  return 0;
}

int32_t zubo_Coap_Send_Message(uint32_t client_id, void *message, coap_send_params *params) {
  if (!message || !params) return ZUBO_COAP_INVALID_PARAMS;
  auto *p = static_cast<coap_packet *>(message);
  const bool request = p->code >= 1 && p->code <= 4, response = p->code >= 65 && p->code <= 165;
  if ((request && (p->type == COAP_TYPE_ACK || p->type == COAP_TYPE_RST)) || (response && p->type == COAP_TYPE_RST) ||
      (p->code == 0 && p->type == COAP_TYPE_NON))
    return ZUBO_COAP_INVALID_PARAMS;
  coap_session *s = find(client_id);
  if (!s) return ZUBO_COAP_NO_SESSION;
  session_lock hold(s);
  int32_t rc;
  const auto *token = static_cast<const uint8_t *>(ptr(params->token));
  if (p->type == COAP_TYPE_CON) {
    coap_log(FILE_NAME, __LINE__, COAP_LOG_INFO, "COAP:Sending CON Message\n");
    uint8_t len = params->token_len > 8 ? 8 : params->token_len;
    const uint8_t *use = token;
    if (coap_option_is_set(p, COAP_OPT_TOKEN) && p->token_len) {
      if (len == 0) use = nullptr;  // keep the message's own
      else if (!token) len = p->token_len;
    } else if (len == 0) {
      len = 4;
    }
    coap_transaction *t = coap_transaction_new(s, use, p, len);
    if (!t) return -1;
    t->callback = reinterpret_cast<zubo_coap_transaction_cb>(ptr(params->transaction_cb));
    t->user_data = params->user_data;
    t->session_handle = s->conn;
    rc = transaction_send(s, t);
  } else {
    if (p->type == COAP_TYPE_NON && token) {
      if (params->token_len == 0) params->token_len = 4;
      coap_packet_set_token(p, token, params->token_len > 8 ? 8 : params->token_len);
    }
    uint16_t mid = 0;
    rc = coap_send_message(s, p, s->conn, &mid);
    if (params->mid_out) memcpy(ptr(params->mid_out), &mid, 2);
  }
  if (rc == COAP_SEND_RESUMPTION_FAILED || rc == ZUBO_COAP_RESUMPTION_FAILED) {
    coap_log(FILE_NAME, __LINE__, COAP_LOG_ERROR, "COAP:Failed as DTLS Resumption Failed\n");
    return ZUBO_COAP_RESUMPTION_FAILED;
  }
  return rc;
}

}  // extern "C"

namespace {

using zubo_handles::in_app_memory;

bool module_caller() { return zubo_handles::caller_module() != nullptr; }

// A record or output named by a loaded application lies in its memory.
bool mine(uint32_t address, uint32_t size) { return !module_caller() || in_app_memory(address, size); }

bool app_text(uint32_t address, uint32_t max) {
  if (!address) return false;
  if (!module_caller()) return true;
  for (uint32_t i = 0; i < max; i++) {
    if (!in_app_memory(address + i, 1)) return false;
    if (*static_cast<const char *>(ptr(address + i)) == '\0') return true;
  }
  return false;
}

// A message a module names is one of its session's records in its pool.
bool app_message(uint32_t address) { return address && mine(address, sizeof(coap_packet)); }

int32_t bind(uint32_t type, uint32_t function, uint32_t dispatcher, uint32_t *out) {
  if (!module_caller()) {
    *out = function;
    return 0;
  }
  if (!function) return -1;
  zubo_callback_fn fn = nullptr;
  if (zubo_callback_create(type, 0, 0, dispatcher ? ptr(dispatcher) : nullptr, ptr(function), &fn, nullptr) != 0)
    return -1;
  *out = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(fn));
  return 0;
}

struct firmware_scope {
  firmware_scope() {
    zubo_socket_firmware_scope(1);
    ssl_firmware_scope(1);
  }
  ~firmware_scope() {
    ssl_firmware_scope(0);
    zubo_socket_firmware_scope(0);
  }
};

constexpr int32_t kRefused = ZUBO_COAP_INVALID_PARAMS;

}  // namespace

extern "C" int32_t zubo_coap_dispatch(uint32_t id, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5,
                                      uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
  // The engine's sockets and TLS objects are the firmware's, whichever
  // thread makes the call: the task "coap" reads them afterwards.
  firmware_scope scope;
  switch (id) {
  case ZUBO_COAP_CREATE_SESSION: {
    if (!a1 || !a2 || !mine(a1, 4) || !mine(a2, sizeof(coap_session_config))) return kRefused;
    coap_session_config c;
    memcpy(&c, ptr(a2), sizeof c);
    uint32_t cb = 0;
    if (c.receive_cb && bind(ZUBO_COAP_RECEIVE_CB_TYPE, c.receive_cb, a3, &cb) != 0) return -1;
    c.receive_cb = cb;
    uint32_t cid = 0;
    const int32_t r = zubo_Coap_Create_Session(&cid, &c);
    if (r == 0) memcpy(ptr(a1), &cid, 4);
    return r;
  }
  case ZUBO_COAP_DESTROY_SESSION: return zubo_Coap_Destroy_Session(a1);
  case ZUBO_COAP_CLOSE_CONNECTION: return zubo_Coap_Close_Connection(a1);
  case ZUBO_COAP_CREATE_CONNECTION: {
    if (!a2 || !mine(a2, sizeof(coap_connection_config))) return kRefused;
    coap_connection_config c;
    memcpy(&c, ptr(a2), sizeof c);
    if ((c.local_ip && !app_text(c.local_ip, 64)) || (c.peer_ip && !app_text(c.peer_ip, 64)) ||
        (c.ssl_config && !mine(c.ssl_config, sizeof(SSL_config))) ||
        (c.credential_names && !mine(c.credential_names, 16)))
      return kRefused;
    SSL_config ssl{};
    if (c.ssl_config) {
      memcpy(&ssl, ptr(c.ssl_config), sizeof ssl);
      // The name the server must present is the module's text; the SNI
      // pointer is not followed into kernel memory.
      if (module_caller() && ssl.sni_name && !mine(word(ssl.sni_name), ssl.sni_name_len ? ssl.sni_name_len : 1))
        return kRefused;
      c.ssl_config = word(&ssl);
    }
    uint32_t names[4] = {};
    if (c.credential_names) {
      memcpy(names, ptr(c.credential_names), sizeof names);
      for (uint32_t n : names)
        if (n && !app_text(n, COAP_NAME_LEN)) return kRefused;
      c.credential_names = word(names);
    }
    const int32_t r = zubo_Coap_Create_Connection(a1, &c);
    // The match name the engine may set from the device identity goes back.
    if (c.ssl_config && a2) {
      coap_connection_config orig;
      memcpy(&orig, ptr(a2), sizeof orig);
      if (orig.ssl_config && mine(orig.ssl_config, sizeof(SSL_config))) memcpy(ptr(orig.ssl_config), &ssl, sizeof ssl);
    }
    return r;
  }
  case ZUBO_COAP_INIT_MESSAGE: {
    if (!a2 || !mine(a2, 4)) return kRefused;
    void *m = nullptr;
    const int32_t r = zubo_Coap_Init_Message(a1, &m, static_cast<uint8_t>(a3), static_cast<uint8_t>(a4));
    if (r == 0) {
      const uint32_t w = word(m);
      memcpy(ptr(a2), &w, 4);
    }
    return r;
  }
  case ZUBO_COAP_SEND_MESSAGE: {
    if (!app_message(a2) || !a3 || !mine(a3, sizeof(coap_send_params))) return kRefused;
    coap_send_params p;
    memcpy(&p, ptr(a3), sizeof p);
    if ((p.mid_out && !mine(p.mid_out, 2)) || (p.token && !mine(p.token, p.token_len ? p.token_len : 1)))
      return kRefused;
    uint32_t cb = 0;
    if (p.transaction_cb && bind(ZUBO_COAP_TRANSACTION_CB_TYPE, p.transaction_cb, a4, &cb) != 0) return -1;
    p.transaction_cb = cb;
    const int32_t r = zubo_Coap_Send_Message(a1, ptr(a2), &p);
    auto *orig = static_cast<coap_send_params *>(ptr(a3));
    orig->token_len = p.token_len;
    return r;
  }
  case ZUBO_COAP_FREE_MESSAGE:
    if (!app_message(a2)) return kRefused;
    return zubo_Coap_Free_Message(a1, ptr(a2));
  case ZUBO_COAP_SET_HEADER: {
    if (!app_message(a2)) return kRefused;
    const uint8_t type = static_cast<uint8_t>(a3);
    uint32_t need = 4;
    bool text = false;
    switch (type) {
    case ZUBO_COAP_HDR_URI_PATH:
    case ZUBO_COAP_HDR_URI_QUERY:
    case ZUBO_COAP_HDR_LOCATION_PATH:
    case ZUBO_COAP_HDR_LOCATION_QUERY:
    case ZUBO_COAP_HDR_URI_HOST: text = true; break;
    case ZUBO_COAP_HDR_TOKEN:
    case ZUBO_COAP_HDR_ETAG: need = a5 > 8 ? 8 : (a5 ? a5 : 1); break;
    case ZUBO_COAP_HDR_CODE: need = 1; break;
    case ZUBO_COAP_HDR_ACCEPT: need = 2; break;
    case ZUBO_COAP_HDR_BLOCK1:
    case ZUBO_COAP_HDR_BLOCK2: need = sizeof(coap_block_info); break;
    default: break;
    }
    if (type < ZUBO_COAP_HDR_NONE || type > ZUBO_COAP_HDR_NONE) {
      if (text ? !app_text(a4, 0x10000) : (type <= ZUBO_COAP_HDR_SIZE && (!a4 || !mine(a4, need)))) return kRefused;
    }
    return zubo_Coap_Set_Header(a1, ptr(a2), type, ptr(a4), a5);
  }
  case ZUBO_COAP_GET_HEADER: {
    if (!app_message(a2) || !a4 || !mine(a4, 4) || (a5 && !mine(a5, 4))) return kRefused;
    const uint8_t type = static_cast<uint8_t>(a3);
    uint32_t target = 0;
    memcpy(&target, ptr(a4), 4);
    const bool numeric = type == ZUBO_COAP_HDR_CONTENT_FORMAT || type == ZUBO_COAP_HDR_OBSERVE ||
                         type == ZUBO_COAP_HDR_MAX_AGE || type == ZUBO_COAP_HDR_SIZE1 || type == ZUBO_COAP_HDR_SIZE;
    const uint32_t need = numeric ? 4u
                          : (type == ZUBO_COAP_HDR_BLOCK1 || type == ZUBO_COAP_HDR_BLOCK2) ? sizeof(coap_block_info)
                          : type == ZUBO_COAP_HDR_ACCEPT ? 2u
                                                         : 0u;
    if (need && target && !mine(target, need)) return kRefused;
    void *value = ptr(target);
    uint32_t len = 0;
    const int32_t r = zubo_Coap_Get_Header(a1, ptr(a2), type, &value, a5 ? &len : nullptr);
    if (!need) {
      const uint32_t w = word(value);
      memcpy(ptr(a4), &w, 4);
    }
    if (a5) memcpy(ptr(a5), &len, 4);
    return r;
  }
  case ZUBO_COAP_SET_PAYLOAD:
    if (!app_message(a2) || !a3 || !mine(a3, a4)) return kRefused;
    return zubo_Coap_Set_Payload(a1, ptr(a2), ptr(a3), a4);
  case ZUBO_COAP_GET_EXCHANGE_LIFETIME: {
    if (!a2 || !mine(a2, 4)) return kRefused;
    uint32_t life = 0;
    const int32_t r = zubo_Coap_Get_Exchange_Lifetime(a1, &life);
    if (r == 0) memcpy(ptr(a2), &life, 4);
    return r;
  }
  case ZUBO_COAP_SET_EXTENDED_CONFIG_OPTION:
    if (a3 && !mine(a3, a4 ? a4 : 1)) return kRefused;
    return zubo_Coap_Set_Extended_Config_Option(a1, static_cast<uint8_t>(a2), ptr(a3), a4);
  case ZUBO_COAP_RECONNECT:
    if (!app_text(a2, 64)) return kRefused;
    return zubo_Coap_Reconnect(a1, static_cast<const char *>(ptr(a2)), static_cast<int32_t>(a3));
  default: return -1;
  }
}

extern "C" void zubo_coap_module_stopped(const void *module) {
  if (!module || !coap_engine_mutex) return;
  firmware_scope scope;
  for (;;) {
    coap_session *victim = nullptr;
    coap_mutex_lock(coap_engine_mutex, FILE_NAME, __LINE__);
    for (coap_session *s = coap_session_list; s && !victim; s = s->next)
      if (s->module == module) victim = s;
    coap_mutex_unlock(coap_engine_mutex, FILE_NAME, __LINE__);
    if (!victim) return;
    {
      session_lock hold(victim);
      coap_close_connection(victim->conn, victim, 0);
    }
    coap_close(victim);
  }
}
