// The HTTP client's sessions: start and stop, the four session slots,
// configuration, connecting (directly, through a plain proxy or through a
// CONNECT tunnel), and building and sending requests on the caller's
// thread. The response task is in httpc_rsp.cpp.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "f3_msg.h"
#include "httpc_i.h"
#include "net_os.h"
#include "net_resolv.h"
#include "httpc_resolver.h"

#define HLOG(...) F3_MSG_SPRINTF(F3_SSID_DFLT, F3_LVL_HIGH, __VA_ARGS__)
#define HERR(...) F3_MSG_SPRINTF(F3_SSID_DFLT, F3_LVL_ERROR, __VA_ARGS__)

httpc_client httpc_g;

namespace {

constexpr uint32_t kTaskStack = 8192;
constexpr uint16_t kTaskPriority = 110;

struct client_guard {
  client_guard() { httpc_mutex_lock(&httpc_g.mutex, HTTPC_WAIT_FOREVER, 1); }
  ~client_guard() { httpc_mutex_unlock(&httpc_g.mutex, 1); }
};

// Caller texts go into the request as they are: a CR, LF or other control
// byte in them would end a line and let the caller's value write header
// fields (or a second request) of its own.
bool clean_text(const char *t, bool allow_space) {
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(t); *p; p++)
    if (*p < 0x20 || *p == 0x7F || (!allow_space && *p == ' ')) return false;
  return true;
}

bool field_name_ok(const char *n) {
  if (!*n) return false;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(n); *p; p++)
    if (*p <= 0x20 || *p >= 0x7F || *p == ':') return false;
  return true;
}

bool handle_taken(uint32_t h) {
  for (const httpc_slot &sl : httpc_g.slots)
    if (sl.session && sl.session->handle == h) return true;
  return false;
}

// A handle from the secure world; without one (no secure world answers)
// the board's count makes it, so that a session is never refused for it:
// an application reaches only its own sessions whatever their number.
uint32_t new_handle(uint32_t slot) {
  for (int i = 0; i < 8; i++) {
    const uint32_t h = secure_random_u32();
    if (h && !handle_taken(h)) return h;
  }
  uint32_t h = static_cast<uint32_t>(httpc_timetick() >> 4) * 2654435761u + slot;
  while (!h || handle_taken(h)) h += 0x9E3779B9u;
  return h;
}

void reset_session(httpc_session *s) {
  if (!(s->flags & HTTPC_F_RECONNECT)) {
    memset(s->host, 0, sizeof s->host);
    s->port = 0;
    s->family = 0;
    s->ipv6_literal = 0;
  }
  s->method = 0;
  s->request_pending = 0;
  s->flags &= static_cast<uint8_t>(~(HTTPC_F_HEADER_DONE | HTTPC_F_CHUNKED | HTTPC_F_UNTIL_CLOSE));
  s->resp_code = s->header_length = s->content_length = s->remaining = 0;
  s->chunk_phase = HTTPC_CHUNK_SIZE;
  s->cont_len = 0;
  memset(s->cont, 0, sizeof s->cont);
  s->deliver_header = nullptr;
  s->deliver_header_len = 0;
  memset(s->body, 0, s->body_size);
  s->body_len = 0;
  memset(s->header, 0, s->header_size);
  s->header_len = 0;
  memset(s->rx, 0, HTTPC_RX_BUFFER_SIZE);
  s->rx_len = 0;
  HLOG("HTTP session[%d] is reset\n", static_cast<int>(s->index));
}

void free_session_memory(httpc_session *s) {
  net_free(s->body);
  net_free(s->header);
  net_free(s->rx);
  net_free(s->ssl_config);
  if (s->config) net_free(const_cast<httpc_sock_opt *>(s->config->sock_opts));
  net_free(s->config);
  net_free(s);
}

}  // namespace

httpc_session *httpc_lock_session(uint32_t handle) {
  if (!handle) return nullptr;
  for (httpc_slot &sl : httpc_g.slots) {
    httpc_mutex_lock(&sl.mutex, HTTPC_WAIT_FOREVER, 1);
    if (sl.session && sl.session->handle == handle) return sl.session;
    httpc_mutex_unlock(&sl.mutex, 1);
  }
  return nullptr;
}

void httpc_unlock_session(httpc_session *s) {
  if (s) httpc_mutex_unlock(&httpc_g.slots[s->index].mutex, 1);
}

namespace {
struct session_guard {
  httpc_session *s;
  explicit session_guard(uint32_t handle) : s(httpc_lock_session(handle)) {}
  ~session_guard() { httpc_unlock_session(s); }
};
}  // namespace

// ---- start and stop ---------------------------------------------------------

extern "C" int httpc_init(void) {
  // A fresh boot: whatever an earlier boot held lived in its heap.
  memset(&httpc_g, 0, sizeof httpc_g);
  httpc_mutex_init(&httpc_g.mutex);
  for (httpc_slot &sl : httpc_g.slots) httpc_mutex_init(&sl.mutex);
  zubo_register_handler_range(ZUBO_HTTPC_ID_BASE, ZUBO_HTTPC_ID_COUNT, zubo_httpc_kcall_handler);
  if (zubo_httpc_start() != 0) {
    HERR("HTTP client initialization - starting the HTTP client failed\n");
    return -1;
  }
  return 0;
}

extern "C" int32_t zubo_httpc_start(void) {
  client_guard g;
  if (httpc_g.started) return 0;
  for (httpc_slot &sl : httpc_g.slots) sl.session = nullptr;
  httpc_g.last_sweep = 0;
  bool ok = httpc_signal_init(&httpc_g.wake) == 0;
  if (ok) {
    httpc_g.started = 1;
    httpc_g.generation++;
    if (!httpc_g.task) {
      ok = net_task_create(httpc_task, kTaskStack, "httpc", kTaskPriority, nullptr,
                           reinterpret_cast<void *>(static_cast<uintptr_t>(httpc_g.generation)), &httpc_g.task) == 0;
      if (ok) net_task_resume(httpc_g.task);
    }
  }
  if (!ok) {
    if (httpc_g.started) httpc_signal_delete(&httpc_g.wake);
    httpc_g.started = 0;
    httpc_g.task = nullptr;
    HERR("HTTP client start failed\n");
    return -1;
  }
  HLOG("HTTP client started successfully\n");
  return 0;
}

extern "C" int32_t zubo_httpc_stop(void) {
  client_guard g;
  if (!httpc_g.started) return -1;
  for (httpc_slot &sl : httpc_g.slots) {
    httpc_mutex_lock(&sl.mutex, HTTPC_WAIT_FOREVER, 1);
    const uint32_t h = sl.session ? sl.session->handle : 0;
    httpc_mutex_unlock(&sl.mutex, 1);
    if (h) httpc_free_locked(h);
  }
  httpc_g.started = 0;
  httpc_g.task = nullptr;
  // The response task is released from its wait and sees the client stopped.
  httpc_signal_delete(&httpc_g.wake);
  HLOG("HTTP client stopped successfully\n");
  return 0;
}

// ---- sessions ---------------------------------------------------------------

extern "C" uint32_t zubo_httpc_new_session(uint32_t timeout_ms, uint32_t ssl_ctx, httpc_cb callback, void *arg,
                                           uint32_t body_size, uint32_t header_size) {
  if (!callback || !body_size || !header_size) return 0;
  if (timeout_ms && timeout_ms < HTTPC_MIN_TIMEOUT_MS) {
    HERR("HTTP client invalid rx %d msecs timeout interval (minimum %d msecs)\n", static_cast<int>(timeout_ms),
         static_cast<int>(HTTPC_MIN_TIMEOUT_MS));
    return 0;
  }
  HLOG("Create HTTP session - timeout[%d], ssl_ctx[0x%x], body_size[%d], header_size[%d]\n",
       static_cast<int>(timeout_ms), static_cast<unsigned>(ssl_ctx), static_cast<int>(body_size),
       static_cast<int>(header_size));
  client_guard g;
  if (!httpc_g.started) return 0;
  int slot = -1;
  for (int i = 0; i < HTTPC_MAX_SESSIONS && slot < 0; i++)
    if (!httpc_g.slots[i].session) slot = i;
  if (slot < 0) {
    HERR("HTTP client maximum session limit is reached\n");
    return 0;
  }
  auto *s = static_cast<httpc_session *>(net_zalloc(sizeof(httpc_session)));
  if (!s) {
    HERR("HTTP client failed to allocate memory for session context\n");
    return 0;
  }
  // One byte more than asked keeps each buffer a terminated text.
  s->body = static_cast<char *>(net_zalloc(body_size + 1));
  s->header = static_cast<char *>(net_zalloc(header_size + 1));
  s->rx = static_cast<char *>(net_zalloc(HTTPC_RX_BUFFER_SIZE + 1));
  if (!s->body || !s->header || !s->rx) {
    const uint32_t size = !s->body ? body_size : !s->header ? header_size : HTTPC_RX_BUFFER_SIZE;
    HERR("HTTP session[%d] - allocating [%d] bytes memory for HTTP body failed\n", slot, static_cast<int>(size));
    free_session_memory(s);
    return 0;
  }
  s->index = static_cast<uint32_t>(slot);
  s->body_size = body_size;
  s->header_size = header_size;
  s->timeout_ms = timeout_ms;
  s->ssl_ctx = ssl_ctx;
  s->callback = callback;
  s->callback_arg = arg;
  s->state = HTTPC_STATE_IDLE;
  s->socket = -1;
  s->chunk_phase = HTTPC_CHUNK_SIZE;
  httpc_mutex_lock(&httpc_g.slots[slot].mutex, HTTPC_WAIT_FOREVER, 1);
  s->handle = new_handle(static_cast<uint32_t>(slot));
  httpc_g.slots[slot].session = s;
  httpc_mutex_unlock(&httpc_g.slots[slot].mutex, 1);
  HLOG("HTTP client session[%d] created successfully\n", slot);
  return s->handle;
}

// The client mutex is held.
int32_t httpc_free_locked(uint32_t handle) {
  httpc_session *s = httpc_lock_session(handle);
  if (!s) return HTTPC_ERR_ARG;
  httpc_slot &sl = httpc_g.slots[s->index];
  HLOG("HTTP client session[%d] is being freed\n", static_cast<int>(s->index));
  s->stopping = 1;
  s->flags &= static_cast<uint8_t>(~HTTPC_F_RECONNECT);
  httpc_disconnect_locked(s);
  sl.session = nullptr;
  httpc_mutex_unlock(&sl.mutex, 1);
  free_session_memory(s);
  return HTTPC_OK;
}

extern "C" int32_t zubo_httpc_free_session(uint32_t handle) {
  client_guard g;
  return httpc_free_locked(handle);
}

void httpc_set_app(uint32_t handle, const void *module, zubo_callback_fn callback) {
  session_guard g(handle);
  if (!g.s) return;
  g.s->module = module;
  g.s->app_callback = callback;
}

extern "C" int32_t zubo_httpc_configure(uint32_t handle, const httpc_config *config) {
  if (!config || (config->sock_opt_count && !config->sock_opts) || config->sock_opt_count > 64) return HTTPC_ERR_ARG;
  session_guard g(handle);
  httpc_session *s = g.s;
  if (!s) return HTTPC_ERR_ARG;
  const int i = static_cast<int>(s->index);
  auto *c = static_cast<httpc_config *>(net_zalloc(sizeof(httpc_config)));
  httpc_sock_opt *opts = nullptr;
  if (c && config->sock_opt_count)
    opts = static_cast<httpc_sock_opt *>(net_zalloc(config->sock_opt_count * sizeof(httpc_sock_opt)));
  if (!c || (config->sock_opt_count && !opts)) {
    HERR("HTTP session[%d] - allocating memory for HTTP client configuration failed\n", i);
    net_free(c);
    return HTTPC_ERR_NO_MEMORY;
  }
  *c = *config;
  if (opts) memcpy(opts, config->sock_opts, config->sock_opt_count * sizeof(httpc_sock_opt));
  c->sock_opts = opts;
  if (s->config) net_free(const_cast<httpc_sock_opt *>(s->config->sock_opts));
  net_free(s->config);
  s->config = c;
  HLOG("HTTP session[%d] - configuration socket options count[%d]\n", i, static_cast<int>(c->sock_opt_count));
  for (uint32_t k = 0; k < c->sock_opt_count; k++)
    HLOG("HTTP session[%d] - configuration socket option[%d]\n", i, static_cast<int>(opts[k].name));
  HLOG("HTTP session[%d] - configuration address type[%d]\n", i, c->addr_type);
  HLOG("HTTP session[%d] - configuration send chunk[%d]\n", i, c->send_chunk);
  HLOG("HTTP session[%d] - configuration send chunk delay[%d]\n", i, c->send_chunk_delay);
  HLOG("HTTP session[%d] - configuration send chunk retries[%d]\n", i, c->send_retries);
  HLOG("HTTP session[%d] - configuration connect poll count[%d]\n", i, c->connect_polls);
  HLOG("HTTP session[%d] - configuration connect poll interval[%d]\n", i, static_cast<int>(c->connect_poll_ms));
  HLOG("HTTP session[%d] - HTTP client configuration stored successfully\n", i);
  return HTTPC_OK;
}

extern "C" int32_t zubo_httpc_configure_ssl(uint32_t handle, const void *ssl_config) {
  if (!ssl_config) return HTTPC_ERR_ARG;
  session_guard g(handle);
  if (!g.s) return HTTPC_ERR_ARG;
  // The server name indication is the caller's text: the session keeps a
  // copy of its own behind the configuration, for the connect to come.
  const auto *in = static_cast<const SSL_config *>(ssl_config);
  const size_t sni = in->sni_name && in->sni_name_len ? strnlen(in->sni_name, in->sni_name_len) : 0;
  auto *c = static_cast<SSL_config *>(net_zalloc(sizeof(SSL_config) + sni + 1));
  if (!c) {
    HERR("HTTP session[%d] - allocating memory for SSL configuration failed\n", static_cast<int>(g.s->index));
    return HTTPC_ERR_NO_MEMORY;
  }
  memcpy(c, in, sizeof *c);
  if (sni) {
    char *name = reinterpret_cast<char *>(c + 1);
    memcpy(name, in->sni_name, sni);
    c->sni_name = name;
    c->sni_name_len = static_cast<uint16_t>(sni);
  } else {
    c->sni_name = nullptr;
    c->sni_name_len = 0;
  }
  net_free(g.s->ssl_config);
  g.s->ssl_config = c;
  HLOG("HTTP session[%d] - SSL configuration stored successfully\n", static_cast<int>(g.s->index));
  return HTTPC_OK;
}

// ---- connecting -------------------------------------------------------------

namespace {

httpc_resolve_fn g_resolve = nullptr;

int32_t resolve(httpc_session *s) {
  const int i = static_cast<int>(s->index);
  if (!s->port) s->port = 80;
  s->ipv6_literal = 0;
  if (net_inet_pton(ZUBO_AF_INET, s->host, &s->addr4) == 0) {
    s->family = ZUBO_AF_INET;
    HLOG("HTTP session[%d] - IPv4 addr:%d\n", i, static_cast<int>(s->addr4));
    return 0;
  }
  if (net_inet_pton(ZUBO_AF_INET6, s->host, s->addr6) == 0) {
    s->family = ZUBO_AF_INET6;
    s->ipv6_literal = 1;
    HLOG("HTTP session[%d] - IPv6 addr:%s\n", i, s->host);
    return 0;
  }
  HLOG("HTTP session[%d] - Host name:%s\n", i, s->host);
  const uint16_t type = s->config ? s->config->addr_type : 0;
  httpc_host_addr e{};
  const uint16_t tries[2] = {type == ZUBO_AF_INET6 ? uint16_t{ZUBO_AF_INET6} : uint16_t{ZUBO_AF_INET},
                             uint16_t{ZUBO_AF_INET6}};
  const int n = type == ZUBO_AF_INET || type == ZUBO_AF_INET6 ? 1 : 2;
  for (int k = 0; k < n; k++) {
    e = httpc_host_addr{};
    e.family = tries[k];
    // No resolver registered: a host name does not resolve, a literal still connects.
    if (g_resolve && g_resolve(s->host, &e) == 0 && e.family == tries[k]) {
      s->family = e.family;
      if (e.family == ZUBO_AF_INET)
        s->addr4 = e.addr.v4;
      else
        memcpy(s->addr6, e.addr.v6, 16);
      return 0;
    }
  }
  return HTTPC_ERR_CONNECT;
}

}  // namespace

extern "C" void httpc_resolver_set(httpc_resolve_fn resolve) { g_resolve = resolve; }

int32_t httpc_open_socket(httpc_session *s) {
  const int i = static_cast<int>(s->index);
  int32_t rc = resolve(s);
  if (rc != 0) {
    HERR("HTTP session[%d] - resolving host name failed[%d]\n", i, static_cast<int>(rc));
    return rc;
  }
  if (s->family != ZUBO_AF_INET && s->family != ZUBO_AF_INET6) {
    HERR("HTTP session[%d] - invalid IP family[%d]\n", i, s->family);
    return HTTPC_ERR_ARG;
  }
  if (s->socket < 0) {
    HLOG("HTTP session[%d] - invalid socket desriptor (creating one)\n", i);
    s->socket = zubo_socket(s->family, ZUBO_SOCK_STREAM, 0);
    if (s->socket < 0) {
      HERR("HTTP session[%d] - creating socket failed[%d]\n", i, static_cast<int>(s->socket));
      s->socket = -1;
      return HTTPC_ERR_NO_SOCKET;
    }
    HLOG("HTTP session[%d] - socket desriptor[%d]\n", i, static_cast<int>(s->socket));
  }
  zubo_sockaddr_in a4{};
  zubo_sockaddr_in6 a6{};
  const void *to = &a4;
  uint32_t to_len = sizeof a4;
  const uint16_t port_n = static_cast<uint16_t>((s->port << 8) | (s->port >> 8));
  if (s->family == ZUBO_AF_INET) {
    a4.sin_family = ZUBO_AF_INET;
    a4.sin_port = port_n;
    a4.sin_addr = s->addr4;
    HLOG("HTTP session[%d] - address[%u], port[%u]\n", i, static_cast<unsigned>(s->addr4), s->port);
  } else {
    a6.sin6_family = ZUBO_AF_INET6;
    a6.sin6_port = port_n;
    memcpy(a6.sin6_addr, s->addr6, 16);
    a6.sin6_scope_id = s->scope_id;
    to = &a6;
    to_len = sizeof a6;
    HLOG("HTTP session[%d] - address[%s], port[%u]\n", i, s->host, s->port);
  }
  if (s->config)
    for (uint32_t k = 0; k < s->config->sock_opt_count; k++) {
      const httpc_sock_opt &o = s->config->sock_opts[k];
      rc = zubo_setsockopt(s->socket, static_cast<int32_t>(o.level), static_cast<int32_t>(o.name), o.value, o.length);
      if (rc != 0) {
        HERR("HTTP session[%d] - setting socket option[%d] failed with error[%d]\n", i, static_cast<int>(o.name),
             static_cast<int>(rc));
        return rc;
      }
    }
  const uint32_t one = 1;
  rc = zubo_setsockopt(s->socket, -1, ZUBO_SO_NBIO, &one, 4);
  if (rc != 0) {
    HERR("HTTP session[%d] - setting non-blocking socket option failed with error[%d]\n", i, static_cast<int>(rc));
    return rc;
  }
  if (zubo_connect(s->socket, to, to_len) == 0) return 0;
  const uint32_t polls = s->config && s->config->connect_polls ? s->config->connect_polls : 15;
  const uint32_t interval = s->config && s->config->connect_poll_ms ? s->config->connect_poll_ms : 500;
  auto pending = [](int32_t e) { return e == 0 || e == ZUBO_EINPROGRESS || e == ZUBO_EWOULDBLOCK; };
  int32_t err = zubo_errno(s->socket);
  for (uint32_t k = 0; k < polls && pending(err); k++) {
    httpc_sleep_ms(interval);
    // The socket's error can stay "in progress" once the handshake is
    // done: a peer name, or a connect that now succeeds, tells that it is.
    zubo_sockaddr_in6 peer{};
    uint32_t peer_len = sizeof peer;
    if (zubo_getpeername(s->socket, &peer, &peer_len) == 0) return 0;
    if (zubo_connect(s->socket, to, to_len) == 0) return 0;
    err = zubo_errno(s->socket);
  }
  HERR("HTTP session[%d] - connection request failed with sock_err[%d]\n", i, static_cast<int>(err));
  return HTTPC_ERR_CONNECT;
}

namespace {

int32_t tls_connect(httpc_session *s) {
  const int i = static_cast<int>(s->index);
  if (s->ssl_con) {
    HLOG("HTTP session[%d] - already connected to SSL server\n", i);
    return 0;
  }
  s->ssl_con = httpc_tls_con_new(s->ssl_ctx, s->socket);
  if (!s->ssl_con) {
    HERR("HTTP session[%d] - creating SSL connection failed[%d]\n", i, 0);
    return HTTPC_ERR_SSL;
  }
  if (s->ssl_config && SSL_configure(s->ssl_con, s->ssl_config) != 0) {
    SSL_shutdown(s->ssl_con);
    s->ssl_con = 0;
    return HTTPC_ERR_SSL_CONFIG;
  }
  // The handshake needs the socket to wait for the server's flights.
  zubo_setsockopt(s->socket, -1, ZUBO_SO_BIO, nullptr, 0);
  const int32_t rc = httpc_tls_connect(s->ssl_con);
  const uint32_t one = 1;
  zubo_setsockopt(s->socket, -1, ZUBO_SO_NBIO, &one, 4);
  if (rc != 0) {
    HERR("HTTP session[%d] - connecting to SSL server failed[%d]\n", i, static_cast<int>(rc));
    return HTTPC_ERR_SSL;
  }
  HLOG("HTTP session[%d] - connected to SSL server...\n", i);
  return 0;
}

bool store_host(httpc_session *s, const char *host, uint16_t port) {
  if (!host || !*host || strlen(host) >= sizeof s->host || !clean_text(host, false)) return false;
  memset(s->host, 0, sizeof s->host);
  memcpy(s->host, host, strlen(host));
  s->port = port;
  return true;
}

int32_t connect_locked(httpc_session *s) {
  const int i = static_cast<int>(s->index);
  s->state = HTTPC_STATE_PROXY;
  int32_t rc = httpc_open_socket(s);
  if (rc != 0) {
    HERR("HTTP session[%d] - Socket connect request failed[%d]\n", i, static_cast<int>(rc));
    httpc_disconnect_locked(s);
    return rc;
  }
  HLOG("HTTP session[%d] - Socket connect request successful\n", i);
  if (s->ssl_ctx) {
    rc = tls_connect(s);
    if (rc != 0) {
      HERR("HTTP session[%d] - SSL connect request failed[%d]\n", i, static_cast<int>(rc));
      httpc_disconnect_locked(s);
      return rc;
    }
    HLOG("HTTP session[%d] - SSL connect request successful\n", i);
  }
  s->state = HTTPC_STATE_CONNECTED;
  s->last_tick = static_cast<uint32_t>(httpc_timetick());
  return 0;
}

}  // namespace

extern "C" int32_t zubo_httpc_connect(uint32_t handle, const char *host, uint16_t port) {
  session_guard g(handle);
  httpc_session *s = g.s;
  if (!s) return HTTPC_ERR_ARG;
  if (s->state != HTTPC_STATE_IDLE) {
    HERR("HTTP session[%d] - state[%u], flags[0x%x] socket[%d] already", static_cast<int>(s->index), s->state,
         s->flags, static_cast<int>(s->socket));
    return HTTPC_ERR_CONNECTED;
  }
  if (!store_host(s, host, port)) return HTTPC_ERR_ARG;
  return connect_locked(s);
}

extern "C" int32_t zubo_httpc_proxy_connect(uint32_t handle, const char *host, uint16_t port, uint8_t secure) {
  session_guard g(handle);
  httpc_session *s = g.s;
  if (!s) return HTTPC_ERR_ARG;
  const int i = static_cast<int>(s->index);
  if (s->state > HTTPC_STATE_IDLE && s->proxy_secure != secure) {
    HERR("HTTP session[%d] - Invalid secure proxy configuration\n", i);
    return HTTPC_ERR_ARG;
  }
  if (s->state == HTTPC_STATE_IDLE) {
    if (!store_host(s, host, port)) return HTTPC_ERR_ARG;
    s->state = HTTPC_STATE_PROXY;
    const int32_t rc = httpc_open_socket(s);
    if (rc != 0) {
      HERR("HTTP session[%d] - Socket connect request failed[%d]\n", i, static_cast<int>(rc));
      httpc_disconnect_locked(s);
      return rc;
    }
    s->proxy_secure = secure;
    s->proxy = 1;
    s->last_tick = static_cast<uint32_t>(httpc_timetick());
    HLOG("HTTP session[%d] - Socket connect request successful with proxy\n", i);
    return 0;
  }
  if (s->state == HTTPC_STATE_PROXY && s->proxy) {
    // The target names the Host line and (secure) the tunnel's TLS peer.
    if (!store_host(s, host, port)) return HTTPC_ERR_ARG;
    if (!secure) {
      s->state = HTTPC_STATE_CONNECTED;
      return 0;
    }
    HLOG("HTTP session[%d] - Performing secure connection via the HTTP PROXY server\n", i);
    if (!s->ssl_ctx || tls_connect(s) != 0) {
      HERR("HTTP session[%d] - SSL connect request failed\n", i);
      httpc_disconnect_locked(s);
      return HTTPC_ERR_SSL;
    }
    HLOG("HTTP session[%d] - SSL connect request successful via HTTP PROXY server\n", i);
    s->state = HTTPC_STATE_CONNECTED;
    return 0;
  }
  if (s->state == HTTPC_STATE_PROXY)
    HERR("HTTP session[%d] - Invalid proxy configuration", i);
  else
    HERR("HTTP session[%d] - state[%u], flags[0x%x] socket[%d] already", i, s->state, s->flags,
         static_cast<int>(s->socket));
  return HTTPC_ERR_CONNECTED;
}

void httpc_disconnect_locked(httpc_session *s) {
  if (s->ssl_con) {
    SSL_shutdown(s->ssl_con);
    s->ssl_con = 0;
  }
  if (s->socket >= 0 && zubo_socketclose(s->socket) != 0)
    HERR("HTTP session[%d] - closing the socket failed\n", static_cast<int>(s->index));
  s->socket = -1;
  s->proxy = 0;
  s->proxy_secure = 0;
  reset_session(s);
  s->last_tick = static_cast<uint32_t>(httpc_timetick());
  s->state = HTTPC_STATE_IDLE;
}

extern "C" int32_t zubo_httpc_disconnect(uint32_t handle) {
  session_guard g(handle);
  if (!g.s) return HTTPC_ERR_ARG;
  // The caller's own disconnect is not undone by the next request.
  g.s->flags &= static_cast<uint8_t>(~HTTPC_F_RECONNECT);
  httpc_disconnect_locked(g.s);
  HLOG("HTTP session[%d] - disconnect request successful\n", static_cast<int>(g.s->index));
  return HTTPC_OK;
}

// ---- body, parameters and header fields -------------------------------------

extern "C" int32_t zubo_httpc_set_body(uint32_t handle, const void *data, uint32_t size) {
  session_guard g(handle);
  httpc_session *s = g.s;
  if (!s) return HTTPC_ERR_ARG;
  const int i = static_cast<int>(s->index);
  if (!data) {
    memset(s->body, 0, s->body_size);
    s->body_len = 0;
    HLOG("HTTP session[%d] - clear body successful\n", i);
    return HTTPC_OK;
  }
  if (size > s->body_size) {
    HERR("HTTP session[%d] - setting the body failed[%d>%d]\n", i, static_cast<int>(size),
         static_cast<int>(s->body_size));
    return HTTPC_ERR_ARG;
  }
  memset(s->body, 0, s->body_size);
  memcpy(s->body, data, size);
  s->body_len = size;
  HLOG("HTTP session[%d] - data size[%u]\n", i, static_cast<unsigned>(size));
  HLOG("HTTP session[%d] - set body successful\n", i);
  return HTTPC_OK;
}

uint32_t httpc_url_encode(const char *in, char *out, uint32_t out_size) {
  static const char hex[] = "0123456789abcdef";
  uint32_t n = 0;
  if (!out_size) return 0;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(in); *p; p++) {
    const unsigned char c = *p;
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || c == '.' || c == '~';
    const uint32_t need = plain || c == ' ' ? 1 : 3;
    if (n + need >= out_size) break;
    if (plain)
      out[n++] = static_cast<char>(c);
    else if (c == ' ')
      out[n++] = '+';
    else {
      out[n++] = '%';
      out[n++] = hex[c >> 4];
      out[n++] = hex[c & 15];
    }
  }
  out[n] = 0;
  HLOG("HTTP client encoded URL string[%s] of length(%u)\n", out, static_cast<unsigned>(n));
  return n;
}

extern "C" int32_t zubo_httpc_set_param(uint32_t handle, const char *key, const char *value) {
  if (!key || !value) return HTTPC_ERR_ARG;
  session_guard g(handle);
  httpc_session *s = g.s;
  if (!s) return HTTPC_ERR_ARG;
  const int i = static_cast<int>(s->index);
  auto left = [s] { return s->body_size + 1 - s->body_len; }; // room, the terminator included
  if (s->body_len && left() > 1) s->body[s->body_len++] = '&';
  s->body_len += httpc_url_encode(key, s->body + s->body_len, left());
  if (left() > 1) s->body[s->body_len++] = '=';
  s->body_len += httpc_url_encode(value, s->body + s->body_len, left());
  s->body[s->body_len] = 0;
  HLOG("HTTP session[%d] - data size[%u]\n", i, static_cast<unsigned>(s->body_len));
  HLOG("HTTP session[%d] - set parameters successful\n", i);
  return HTTPC_OK;
}

extern "C" int32_t zubo_httpc_add_header_field(uint32_t handle, const char *name, const char *value) {
  if (!name || !value || !field_name_ok(name) || !clean_text(value, true)) return HTTPC_ERR_ARG;
  session_guard g(handle);
  httpc_session *s = g.s;
  if (!s) return HTTPC_ERR_ARG;
  const int i = static_cast<int>(s->index);
  const uint32_t need = static_cast<uint32_t>(strlen(name) + 2 + strlen(value) + 2);
  if (s->header_len + need > s->header_size) {
    HERR("HTTP session[%d] - adding header field failed[%d>%d]\n", i, static_cast<int>(s->header_len + need),
         static_cast<int>(s->header_size));
    return HTTPC_ERR_ARG;
  }
  snprintf(s->header + s->header_len, need + 1, "%s: %s\r\n", name, value);
  s->header_len += need;
  HLOG("HTTP session[%d] - header size[%u]\n", i, static_cast<unsigned>(s->header_len));
  HLOG("HTTP session[%d] - add header field successful\n", i);
  return HTTPC_OK;
}

extern "C" int32_t zubo_httpc_clear_header(uint32_t handle) {
  session_guard g(handle);
  if (!g.s) return HTTPC_ERR_ARG;
  memset(g.s->header, 0, g.s->header_size);
  g.s->header_len = 0;
  HLOG("HTTP session[%d] - clear header successful\n", static_cast<int>(g.s->index));
  return HTTPC_OK;
}

// ---- requests ---------------------------------------------------------------

namespace {

int32_t send_all(httpc_session *s, const char *data, uint32_t length) {
  const int i = static_cast<int>(s->index);
  const uint32_t chunk = s->config && s->config->send_chunk ? s->config->send_chunk : 2000;
  const uint32_t delay = s->config && s->config->send_chunk_delay ? s->config->send_chunk_delay : 400;
  const uint32_t retries_max = s->config && s->config->send_retries ? s->config->send_retries : 10;
  uint32_t retries = retries_max, done = 0;
  uint64_t moved = httpc_timetick();
  while (done < length) {
    if (s->stopping) return HTTPC_ERR_SEND;
    const int32_t want = static_cast<int32_t>(length - done < chunk ? length - done : chunk);
    const int32_t n =
        s->ssl_con ? SSL_write(s->ssl_con, data + done, want) : zubo_send(s->socket, data + done, want, 0);
    if (n <= 0) {
      const int32_t err = zubo_errno(s->socket);
      HERR("HTTP session[%d] - sending data to the server failed[%d]\n", i, static_cast<int>(err));
      if (err != ZUBO_EWOULDBLOCK && err != ZUBO_ENOBUFS) return HTTPC_ERR_SEND;
      if (err == ZUBO_ENOBUFS && retries-- == 0) return HTTPC_ERR_SEND;
      // A server that takes nothing for the session's time-out is as quiet
      // as one that answers nothing: waiting on it for ever would hold the
      // session, and with it the response task and every other session.
      if (err == ZUBO_EWOULDBLOCK && s->timeout_ms && httpc_timetick() - moved >= httpc_ms_to_ticks(s->timeout_ms))
        return HTTPC_ERR_SEND;
      httpc_sleep_ms(1000);
      continue;
    }
    retries = retries_max;
    moved = httpc_timetick();
    HLOG("HTTP session[%d] - sent [%d] data bytes to the server successfully\n", i, static_cast<int>(n));
    done += static_cast<uint32_t>(n);
    if (done < length) httpc_sleep_ms(delay);
  }
  return 0;
}

// A bounded writer into the request packet.
struct packet {
  char *p;
  uint32_t size, len;
  bool put(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(p + len, size - len, fmt, ap);
    va_end(ap);
    if (n < 0 || static_cast<uint32_t>(n) >= size - len) return false;
    len += static_cast<uint32_t>(n);
    return true;
  }
  bool raw(const char *d, uint32_t n) {
    if (n >= size - len) return false;
    memcpy(p + len, d, n);
    len += n;
    return true;
  }
};

}  // namespace

extern "C" int32_t httpc_send_request(httpc_session *s, const char *target) {
  const int i = static_cast<int>(s->index);
  HLOG("HTTP session[%d] - state[%u],  flags[0x%x]\n", i, s->state, s->flags);
  HLOG("HTTP session[%d] - server URL[%s], rqst command[%u]\n", i, target, s->method);
  const uint32_t tlen = static_cast<uint32_t>(strlen(target)), hlen = static_cast<uint32_t>(strlen(s->host));
  // The target and host are counted: a long URL does not run past the packet.
  const uint32_t size = s->header_len + s->body_len + tlen + hlen + 1024;
  HLOG("HTTP session[%d] - packet size[%d], header size[%d], data size[%d]\n", i, static_cast<int>(size),
       static_cast<int>(s->header_len), static_cast<int>(s->body_len));
  char *buf = static_cast<char *>(net_zalloc(size));
  if (!buf) {
    HERR("HTTP session[%d] - allocating [%d] bytes memory to send request[%d] failed\n", i, static_cast<int>(size),
         s->method);
    return HTTPC_ERR_NO_MEMORY;
  }
  packet pk{buf, size, 0};
  const bool get_params = s->method == HTTPC_GET && s->body_len;
  const bool with_length = !get_params && s->method != HTTPC_HEAD && s->method != HTTPC_CONNECT;
  static const char *const names[] = {"", "GET", "POST", "PUT", "PATCH", "HEAD", "CONNECT"};
  bool ok = true;
  int32_t rc = 0;
  if (get_params) {
    if (size - tlen - hlen - s->header_len - 128 < s->body_len) {
      HERR("HTTP session[%d] - memory not sufficient to send request\n", i);
      net_free(buf);
      return HTTPC_ERR_NO_MEMORY;
    }
    ok = pk.put("GET %s?%s HTTP/1.1\r\n", target, s->body);
  } else {
    ok = pk.put("%s %s HTTP/1.1\r\n", names[s->method], target);
  }
  if (s->method == HTTPC_CONNECT)
    ok = ok && pk.put("Host: %s\r\n", target);
  else if (s->ipv6_literal)
    ok = ok && pk.put("Host: [%s]:%u\r\n", s->host, s->port);
  else if (s->port == 80 || s->port == 443)
    ok = ok && pk.put("Host: %s\r\n", s->host);
  else
    ok = ok && pk.put("Host: %s:%u\r\n", s->host, s->port);
  if (s->header_len) {
    if (with_length) ok = ok && pk.put("Content-length: %u\r\n", static_cast<unsigned>(s->body_len));
    ok = ok && pk.raw(s->header, s->header_len);
  } else {
    ok = ok && pk.put("Accept: text/html, */*\r\n") && pk.put("User-Agent: OKA Client\r\n") &&
         pk.put("Content-Type: application/x-www-form-urlencoded\r\n");
    if (with_length) ok = ok && pk.put("Content-length: %u\r\n", static_cast<unsigned>(s->body_len));
    ok = ok && pk.put("Connection: keep-alive\r\n") && pk.put("Cache-control: no-cache\r\n");
  }
  ok = ok && pk.put("\r\n");
  if (s->method == HTTPC_POST || s->method == HTTPC_PUT || s->method == HTTPC_PATCH)
    ok = ok && pk.raw(s->body, s->body_len);
  if (!ok) {
    rc = HTTPC_ERR_NO_MEMORY;
  } else {
    // Set before the bytes leave: the response task may read the answer
    // as soon as the last one is out.
    if (!s->stopping) s->request_pending = 1;
    s->flags &= static_cast<uint8_t>(~(HTTPC_F_HEADER_DONE | HTTPC_F_CHUNKED | HTTPC_F_UNTIL_CLOSE));
    s->rx_len = 0;
    s->chunk_phase = HTTPC_CHUNK_SIZE;
    s->cont_len = 0;
    s->remaining = s->content_length = s->resp_code = s->header_length = 0;
    rc = send_all(s, buf, pk.len);
    if (rc == 0) {
      HLOG("HTTP session[%d] - sent request packet with command[%d] successfully\n", i, s->method);
      if (s->request_pending) HLOG("HTTP session[%d] - request command[%d] pending\n", i, s->method);
    } else {
      s->request_pending = 0;
      HERR("HTTP session[%d] - sending the request packet[%d] failed\n", i, s->method);
      // Whatever part of the request left is on the wire: the connection
      // can carry no other, and the session is idle to connect again.
      httpc_disconnect_locked(s);
    }
  }
  s->last_tick = static_cast<uint32_t>(httpc_timetick());
  memset(s->body, 0, s->body_size);
  s->body_len = 0;
  memset(s->header, 0, s->header_size);
  s->header_len = 0;
  net_free(buf);
  return rc;
}

extern "C" int32_t zubo_httpc_request(uint32_t handle, uint8_t method, const char *url) {
  if (method < HTTPC_GET || method > HTTPC_CONNECT) {
    httpc_session *s = httpc_lock_session(handle);
    HERR("HTTP session[%d] - invalid request cmd[%d]\n", s ? static_cast<int>(s->index) : -1, method);
    httpc_unlock_session(s);
    return HTTPC_ERR_ARG;
  }
  if (url && !clean_text(url, true)) return HTTPC_ERR_ARG;
  const uint32_t ulen = url ? static_cast<uint32_t>(strlen(url)) : 0;
  const uint32_t size = url ? ulen + 258 : 256;
  uint32_t spaces = 0;
  for (uint32_t k = 0; k < ulen; k++) spaces += url[k] == ' ';
  if (ulen + 2 * spaces + 2 > size) {
    HERR("HTTP session[-] - send request failure (no memory to encode URL)\n");
    return HTTPC_ERR_NO_MEMORY;
  }
  char *target = static_cast<char *>(net_zalloc(size));
  if (!target) {
    HERR("HTTP session[-] - send request failure (no memory for URL)\n");
    return HTTPC_ERR_NO_MEMORY;
  }
  uint32_t n = 0;
  if (method == HTTPC_CONNECT) {
    // A tunnel's target is the authority the proxy is to reach, 443 unless
    // the caller names a port.
    if (!ulen || !clean_text(url, false) || ulen + 5 > size) {
      net_free(target);
      return HTTPC_ERR_ARG;
    }
    const bool has_port = url[0] == '[' ? strstr(url, "]:") != nullptr : strchr(url, ':') != nullptr;
    snprintf(target, size, has_port ? "%s" : "%s:443", url);
  } else if (!ulen || (url[0] != '/' && strncmp(url, "https://", 8) != 0 && strncmp(url, "http://", 7) != 0))
    target[n++] = '/';
  for (uint32_t k = 0; method != HTTPC_CONNECT && k < ulen; k++) {
    if (url[k] == ' ') {
      memcpy(target + n, "%20", 3);
      n += 3;
    } else {
      target[n++] = url[k];
    }
  }
  int32_t rc = HTTPC_ERR_ARG;
  httpc_session *s = httpc_lock_session(handle);
  if (s) {
    const int i = static_cast<int>(s->index);
    HLOG("HTTP session[%d] - request cmd[%d], URL[%s]\n", i, method, target);
    if (s->request_pending) {
      HERR("HTTP session[%d] - request pending[%d]\n", i, s->request_pending);
      rc = HTTPC_ERR_CONNECTED;
    } else {
      rc = 0;
      if ((s->flags & HTTPC_F_RECONNECT) && s->state == HTTPC_STATE_IDLE && s->host[0]) {
        s->flags &= static_cast<uint8_t>(~HTTPC_F_RECONNECT);
        rc = connect_locked(s);
      }
      if (rc == 0 && !(s->state == HTTPC_STATE_CONNECTED || (s->proxy && s->state != HTTPC_STATE_IDLE))) {
        HERR("HTTP session[%d] - invalid state[%d]\n", i, s->state);
        rc = HTTPC_ERR_ARG;
      }
      if (rc == 0) {
        s->method = method;
        rc = httpc_send_request(s, target);
        if (rc == 0) {
          HLOG("HTTP session[%d] - send request successful\n", i);
          httpc_signal_set(&httpc_g.wake, 1u);
        } else {
          HERR("HTTP session[%d] - send request failed\n", i);
        }
      }
    }
    httpc_unlock_session(s);
  }
  net_free(target);
  return rc;
}
