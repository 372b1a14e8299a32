// The HTTP client's kernel calls for loaded applications. A session made
// through a kernel call belongs to the module that made it: every later
// call naming it must come from that module. Every text and record is
// checked to lie in the caller's memory and copied into the firmware
// before the client reads it.
#include <string.h>

#include "httpc_i.h"
#include "net_os.h"
#include "net_util.h"
#include "zubo_handles.h"

namespace {

void *ptr(uint32_t a) { return reinterpret_cast<void *>(static_cast<uintptr_t>(a)); }
bool mine(uint32_t address, uint32_t size) { return zubo_handles::in_app_memory(address, size); }

// A NUL-terminated text wholly in the caller's memory, copied (nullptr
// when it is not, or longer than max).
char *app_text(uint32_t address, uint32_t max) {
  if (!address) return nullptr;
  for (uint32_t i = 0; i <= max; i++) {
    if (!mine(address + i, 1)) return nullptr;
    if (static_cast<const char *>(ptr(address))[i] == 0) {
      char *copy = static_cast<char *>(net_zalloc(i + 1));
      if (copy) memcpy(copy, ptr(address), i);
      return copy;
    }
  }
  return nullptr;
}

struct text {
  char *p;
  text(uint32_t address, uint32_t max) : p(app_text(address, max)) {}
  ~text() { net_free(p); }
};

// The session, when the calling module made it.
bool owned(uint32_t handle) {
  httpc_session *s = httpc_lock_session(handle);
  const bool ok = s && s->module && s->module == zubo_handles::caller_module();
  httpc_unlock_session(s);
  return ok;
}

// The client's sockets and TLS connections are the firmware's, whichever
// thread makes the call: the task "httpc" reads them afterwards.
struct firmware_sockets {
  firmware_sockets() {
    zubo_socket_firmware_scope(1);
    ssl_firmware_scope(1);
  }
  ~firmware_sockets() {
    ssl_firmware_scope(0);
    zubo_socket_firmware_scope(0);
  }
};

void placeholder(void *, int32_t, void *) {}

// One completion a slot: it tells which session's region is free again.
void answered0(unsigned long) { httpc_app_answered(0); }
void answered1(unsigned long) { httpc_app_answered(1); }
void answered2(unsigned long) { httpc_app_answered(2); }
void answered3(unsigned long) { httpc_app_answered(3); }
constexpr zubo_callback_done_fn kAnswered[HTTPC_MAX_SESSIONS] = {answered0, answered1, answered2, answered3};

uint32_t new_session(uint32_t timeout, uint32_t tls, uint32_t function, uint32_t arg, uint32_t body,
                     uint32_t header) {
  const void *module = zubo_handles::caller_module();
  if (!module || !function) return 0;
  // The TLS object must be the module's own: the session's connection is
  // made on it in the firmware's name.
  if (tls) {
    ssl_firmware_scope(0);
    const int32_t mine = SSL_obj_is_mine(tls);
    ssl_firmware_scope(1);
    if (!mine) return 0;
  }
  // Deliveries go to the application's callback object only; the entry
  // given to the client is never called for its session.
  const uint32_t h = zubo_httpc_new_session(timeout, tls, placeholder, ptr(arg), body, header);
  if (!h) return 0;
  httpc_session *s = httpc_lock_session(h);
  const uint32_t slot = s ? s->index : 0;
  httpc_unlock_session(s);
  // One callback object a slot: the slot's next session rebinds it.
  zubo_callback_fn cb = nullptr;
  if (zubo_callback_create(HTTPC_CALLBACK_TYPE, slot, 0, nullptr, ptr(function), &cb, kAnswered[slot]) != 0 ||
      !cb) {
    zubo_httpc_free_session(h);
    return 0;
  }
  httpc_set_app(h, module, cb);
  return h;
}

int32_t configure(uint32_t handle, uint32_t address) {
  if (!address || !mine(address, sizeof(httpc_config))) return HTTPC_ERR_ARG;
  httpc_config c;
  memcpy(&c, ptr(address), sizeof c);
  const uint32_t opts = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(c.sock_opts));
  if (c.sock_opt_count > 16 || (c.sock_opt_count && !mine(opts, c.sock_opt_count * sizeof(httpc_sock_opt))))
    return HTTPC_ERR_ARG;
  httpc_sock_opt o[16];
  if (c.sock_opt_count) memcpy(o, ptr(opts), c.sock_opt_count * sizeof(httpc_sock_opt));
  for (uint32_t k = 0; k < c.sock_opt_count; k++) {
    const uint32_t v = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(o[k].value));
    // An option's value is read when the socket is made: it stays in the
    // application's memory, which it must be.
    if (o[k].length && (!v || !mine(v, o[k].length))) return HTTPC_ERR_ARG;
  }
  c.sock_opts = c.sock_opt_count ? o : nullptr;
  return zubo_httpc_configure(handle, &c);
}

}  // namespace

extern "C" void zubo_httpc_module_stopped(const void *module) {
  if (!module) return;
  firmware_sockets scope;
  for (httpc_slot &sl : httpc_g.slots) {
    httpc_mutex_lock(&sl.mutex, HTTPC_WAIT_FOREVER, 1);
    const uint32_t h = sl.session && sl.session->module == module ? sl.session->handle : 0;
    httpc_mutex_unlock(&sl.mutex, 1);
    if (h) {
      net_shm_remove(net_shm_reg, h, HTTPC_APP_TYPE);
      zubo_httpc_free_session(h);
    }
  }
}

extern "C" int32_t zubo_httpc_kcall_handler(uint32_t id, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4,
                                            uint32_t a5, uint32_t a6, uint32_t, uint32_t, uint32_t, uint32_t,
                                            uint32_t, uint32_t) {
  firmware_sockets scope;
  switch (id) {
  case ZUBO_HTTPC_ID_START: return zubo_httpc_start();
  case ZUBO_HTTPC_ID_STOP: return zubo_httpc_stop();
  case ZUBO_HTTPC_ID_NEW_SESSION:
    return static_cast<int32_t>(new_session(a1, a2, a3, a4, a5 & 0xFFFFu, a6 & 0xFFFFu));
  default: break;
  }
  if (id < ZUBO_HTTPC_ID_FREE_SESSION || id > ZUBO_HTTPC_ID_CONFIGURE || !owned(a1)) return -1;
  switch (id) {
  case ZUBO_HTTPC_ID_FREE_SESSION:
    net_shm_remove(net_shm_reg, a1, HTTPC_APP_TYPE);
    return zubo_httpc_free_session(a1);
  case ZUBO_HTTPC_ID_CONNECT: {
    text host(a2, HTTPC_HOST_SIZE);
    return host.p ? zubo_httpc_connect(a1, host.p, static_cast<uint16_t>(a3)) : HTTPC_ERR_ARG;
  }
  case ZUBO_HTTPC_ID_DISCONNECT: return zubo_httpc_disconnect(a1);
  case ZUBO_HTTPC_ID_REQUEST: {
    text url(a3, 0xFFFF);
    if (a3 && !url.p) return HTTPC_ERR_ARG;
    return zubo_httpc_request(a1, static_cast<uint8_t>(a2), url.p);
  }
  case ZUBO_HTTPC_ID_SET_BODY: {
    const uint32_t size = a3 & 0xFFFFu;
    if (!a2) return zubo_httpc_set_body(a1, nullptr, 0);
    if (!mine(a2, size ? size : 1)) return HTTPC_ERR_ARG;
    void *copy = net_zalloc(size ? size : 1);
    if (!copy) return HTTPC_ERR_NO_MEMORY;
    memcpy(copy, ptr(a2), size);
    const int32_t rc = zubo_httpc_set_body(a1, copy, size);
    net_free(copy);
    return rc;
  }
  case ZUBO_HTTPC_ID_SET_PARAM:
  case ZUBO_HTTPC_ID_ADD_HEADER: {
    text k(a2, 0xFFFF), v(a3, 0xFFFF);
    if (!k.p || !v.p) return HTTPC_ERR_ARG;
    return id == ZUBO_HTTPC_ID_SET_PARAM ? zubo_httpc_set_param(a1, k.p, v.p)
                                         : zubo_httpc_add_header_field(a1, k.p, v.p);
  }
  case ZUBO_HTTPC_ID_CLEAR_HEADER: return zubo_httpc_clear_header(a1);
  case ZUBO_HTTPC_ID_CONFIGURE_SSL: {
    if (!a2 || !mine(a2, sizeof(SSL_config))) return HTTPC_ERR_ARG;
    SSL_config c;
    memcpy(&c, ptr(a2), sizeof c);
    // Its name indication is read (and copied) by the client too.
    const uint32_t sni = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(c.sni_name));
    if (sni && c.sni_name_len && !mine(sni, c.sni_name_len)) return HTTPC_ERR_ARG;
    return zubo_httpc_configure_ssl(a1, &c);
  }
  case ZUBO_HTTPC_ID_PROXY_CONNECT: {
    text host(a2, HTTPC_HOST_SIZE);
    return host.p ? zubo_httpc_proxy_connect(a1, host.p, static_cast<uint16_t>(a3), static_cast<uint8_t>(a4))
                  : HTTPC_ERR_ARG;
  }
  case ZUBO_HTTPC_ID_CONFIGURE: return configure(a1, a2);
  default: return -1;
  }
}
