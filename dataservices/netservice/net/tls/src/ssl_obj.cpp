// TLS objects and connections: random handles over two ten-slot tables,
// the configuration of a connection, its socket, the handshake's wait, and
// the plain read, fragmented write and shutdown. Lock 11 guards the tables
// and is never held while lock 4 is taken; lock 4 is held around the
// engine whenever a socket is involved and let go while a handshake waits.
#include <string.h>

#include <stdio.h>

#include "efs.h"
#include "f3_msg.h"
#include "memheap.h"
#include "net_socket.h"
#include "ssl_internal.h"
#include "time_genoff.h"
#include "zubo_handles.h"
#include "zubo_socket.h"

static_assert(sizeof(SSL_config) == 96, "the configuration record is 96 bytes");

namespace {

#define TLOG(fmt, ...) F3_MSG_SPRINTF(F3_SSID_DFLT, F3_LVL_HIGH, fmt, ##__VA_ARGS__)
#define TERR(fmt, ...) F3_MSG_SPRINTF(F3_SSID_DFLT, F3_LVL_ERROR, fmt, ##__VA_ARGS__)

constexpr uint16_t kInputBufferSize = 5000;
constexpr uint16_t kServerMaxFragment = 16384;
constexpr uint32_t kTicksPerMs = 19200;
constexpr uint32_t kHandleDraws = 64;
constexpr uint32_t kWriteBatch = 16384;

struct handle_map_entry {
  uint32_t slot;
  uint32_t handle;
};

struct ssl_tables {
  ssl_con_rec **cons;  // 11, index 0 unused
  ssl_obj_rec **objs;
};
ssl_tables *g_tables;
handle_map_entry g_obj_map[SSL_MAX_OBJECTS];
handle_map_entry g_con_map[SSL_MAX_CONNECTIONS];

// A firmware client working on behalf of a module (the MQTT client inside a
// module's kernel call) keeps its objects the firmware's, so that its own
// task can drive them later.
thread_local int t_firmware_scope;

const void *caller() { return t_firmware_scope > 0 ? nullptr : zubo_handles::caller_module(); }

uint32_t slot_of(const handle_map_entry *map, uint32_t handle) {
  if (!handle) return 0;
  for (uint32_t i = 0; i < 10; i++)
    if (map[i].slot && map[i].handle == handle) return map[i].slot;
  return 0;
}

// A fresh non-zero handle from the secure world, unused in the map; stored
// with the slot. -1 when the generator fails or the map is full.
int draw_handle(handle_map_entry *map, uint32_t slot, uint32_t *out) {
  uint32_t free_entry = 10;
  for (uint32_t i = 0; i < 10; i++)
    if (!map[i].slot) {
      free_entry = i;
      break;
    }
  if (free_entry == 10) {
    TERR("Random ID-Mapping is full!!! %d\n", 10);
    return -1;
  }
  // A generator that keeps answering 0 (a failed call) gives up after a
  // bounded number of draws rather than spinning the caller forever.
  for (uint32_t n = 0; n < kHandleDraws; n++) {
    uint32_t v = secure_random_u32();
    if (!v) continue;
    if (slot_of(map, v)) continue;
    map[free_entry] = {slot, v};
    *out = v;
    return 0;
  }
  TERR("SSL: get random value for SSL object failure %d\n", -1);
  return -1;
}

void clear_handle(handle_map_entry *map, uint32_t handle) {
  for (uint32_t i = 0; i < 10; i++)
    if (map[i].slot && map[i].handle == handle) map[i] = {};
}

void release_item(ssl_item &item, uint32_t kind) {
  if (item.data) ssl_store_release(kind, item.data);
  item = ssl_item{};
}

bool is_ip_literal(const char *name, size_t n) {
  char buf[64];
  if (n >= sizeof buf) return false;
  memcpy(buf, name, n);
  buf[n] = 0;
  return ssl_is_ip_literal(buf);
}

bool kind_accepts(uint8_t kind, uint16_t version) {
  if (kind == SSL_PROTOCOL_TLS) return version == 0x31 || version == 0x32 || version == 0x33;
  return version == 0xEF || version == 0xED;
}

uint16_t datagram_size(const ssl_con_rec *c) { return c->so && c->so->so_family == 2 ? 1460 : 1280; }

void compute_fragment(ssl_con_rec *c) {
  if (c->kind == SSL_PROTOCOL_TLS) {
    uint16_t overhead = SharkSslCon_getRecordOverhead(c->engine);
    uint16_t room = static_cast<uint16_t>(overhead < 1460 ? 1460 - overhead : 1);
    c->fragment_length = room < c->max_fragment ? room : c->max_fragment;
  } else {
    uint16_t overhead = SharkSslCon_getRecordOverhead(c->engine);
    uint16_t d = datagram_size(c);
    // A datagram holds the record with its header and the IP and UDP headers.
    uint16_t room = static_cast<uint16_t>(d > overhead + 48 ? d - overhead - 48 : 1);
    c->fragment_length = room < c->max_fragment ? room : c->max_fragment;
  }
  if (!c->fragment_length) c->fragment_length = 1;
}

// The saved session's file: beside the object's first credential (its
// first certificate, else its CA list, else its PSK table).
bool session_path(const ssl_con_rec *c, char out[SSL_CERT_PATH_MAX]) {
  if (!c->session_file[0]) return false;
  const ssl_obj_rec *o = c->obj;
  const char *base = o->certs[0].data ? o->certs[0].path : o->ca.data ? o->ca.path : o->psk.data ? o->psk.path : nullptr;
  if (!base) {
    TLOG("SSL_session_load: no file name got\n");
    return false;
  }
  const int n = snprintf(out, SSL_CERT_PATH_MAX, "%s_%s.session", base, c->session_file);
  return n > 0 && n < SSL_CERT_PATH_MAX;
}

// The 100-byte record of a saved session (decrypted form).
constexpr uint32_t kSessionRecord = 100;
void session_to_record(const SharkSslSession &s, uint32_t lifetime, uint8_t r[kSessionRecord]) {
  memset(r, 0, kSessionRecord);
  memcpy(r, s.id, s.id_len < 32 ? s.id_len : 32);
  memcpy(r + 32, &s.cipher_suite, 2);
  memcpy(r + 34, s.master, 48);
  memcpy(r + 84, &s.created, 4);
  // The engine's bits in the low half, the id's length above them.
  const uint32_t word = s.flags | static_cast<uint32_t>(s.id_len) << 16;
  memcpy(r + 92, &word, 4);
  memcpy(r + 96, &lifetime, 4);
}

void wipe(void *p, size_t n) {
  volatile uint8_t *v = static_cast<volatile uint8_t *>(p);
  for (size_t i = 0; i < n; i++) v[i] = 0;
}

// A session saved by an earlier object or boot, when it may be resumed:
// 1 with *s and its creation time filled.
int session_load(const ssl_con_rec *c, const char *path, SharkSslSession *s) {
  const uint8_t *d = nullptr;
  uint32_t n = 0;
  efs_stat_type st;
  if (efs_stat(path, &st) != 0 || ssl_store_get(SSL_CERT_KIND_SESSION, path, &d, &n) != 0) return 0;
  int ok = 0;
  uint32_t word = 0, lifetime = 0;
  *s = SharkSslSession{};
  if (n != kSessionRecord) {
    TERR("SSL_session_load: session files content length wrong:%d\n", n);
  } else {
    memcpy(&s->cipher_suite, d + 32, 2);
    memcpy(&s->created, d + 84, 4);
    memcpy(&word, d + 92, 4);
    memcpy(&lifetime, d + 96, 4);
    bool chosen = c->cipher_count == 0;
    for (uint32_t i = 0; i < c->cipher_count; i++) chosen = chosen || c->ciphers[i] == s->cipher_suite;
    const uint32_t now = ssl_unix_now();
    if (!sharkssl_isSupportedSuite(s->cipher_suite)) {
      TERR("SSL_session_load: invalid cipher-id(0x%x)\n", s->cipher_suite);
    } else if (!chosen) {
      TLOG("SSL_session_load: cipher-id(0x%x) is not configured in SSL config, will not load session\n",
           s->cipher_suite);
    } else if (now < s->created || now - s->created >= lifetime) {
      TLOG("SSL_session_load: delete expired session(lifetime:%d)", lifetime);
      ssl_store_release(SSL_CERT_KIND_SESSION, d);
      efs_unlink(path);
      return 0;
    } else {
      s->id_len = static_cast<uint8_t>((word >> 16) > 32 ? 32 : word >> 16);
      s->flags = static_cast<uint16_t>(word);
      memcpy(s->id, d, 32);
      memcpy(s->master, d + 34, 48);
      ok = 1;
      TLOG("SSL_session_load: success load session to cache\n");
    }
  }
  ssl_store_release(SSL_CERT_KIND_SESSION, d);
  return ok;
}

// After a full client handshake the session is saved for later objects and
// boots; a handshake that ended in a fatal alert has its saved one deleted.
void session_after_handshake(ssl_con_rec *c, int32_t rc) {
  char path[SSL_CERT_PATH_MAX];
  if (c->obj->role != SharkSsl_Client || !session_path(c, path)) return;
  if (c->drop_session) {
    TLOG("SharkSslCon_deleteSession: session delete\n");
    efs_unlink(path);
    c->drop_session = 0;
    return;
  }
  if (rc != SSL_OK_HS || !c->session_lifetime || c->session_saved || SharkSslCon_isResumed(c->engine)) return;
  c->session_saved = 1;
  SharkSslSession s;
  if (SharkSsl_cachedSession(c->obj->engine, 0, &s) != 1) return;
  s.created = c->obj->session_made;
  uint8_t r[kSessionRecord];
  session_to_record(s, c->session_lifetime, r);
  ssl_store_write(path, r, sizeof r);
  wipe(r, sizeof r);
  wipe(&s, sizeof s);
}

int32_t handshake_steps(uint32_t handle) {
  ssl_con_rec *c;
  {
    net_lock_guard l(NET_LOCK_TLS);
    c = ssl_con_of(handle);
  }
  if (!c) return SSL_ERR_INVALID;
  int32_t rc;
  {
    net_lock_guard l(NET_LOCK_CORE);
    // A handshake asked for again answers what its end was judged: a
    // server that failed the check does not pass on a second ask.
    if (SharkSslCon_isHandshakeComplete(c->engine)) return c->hs_reported ? c->hs_result : SSL_OK_HS;
    if (!c->so) return SSL_ERR_FAILURE;
    c->waiting = 1;
    vekt_signal_clear(&c->event, 3u);
    rc = ssl_process(c, nullptr, 0, nullptr, nullptr);
    // Bytes that reached the socket before it carried the connection are
    // judged by the engine too, a client's as a server's: left there, a
    // peer that spoke first (a plain server) would hold the handshake to
    // its time-out, and its bytes would later read as plain data.
    if (rc == SSL_ERR_MORE_DATA) rc = ssl_take_buffered(c);
    if (rc != SSL_ERR_MORE_DATA) {
      c->waiting = 0;
      return rc;
    }
  }
  if (c->kind == SSL_PROTOCOL_TLS) {
    uint32_t bits = ssl_wait(c, c->handshake_timeout);
    net_lock_guard l(NET_LOCK_CORE);
    c->waiting = 0;
    if (!(bits & 1u)) return SSL_ERR_TIMEOUT;
    if (c->last_result == SSL_ERR_MORE_DATA) compute_fragment(c);
    return c->last_result;
  }
  // DTLS: the engine's retransmission time-out paces the waits; each one
  // that passes resends the last flight, until the handshake's own time-out.
  uint32_t spent = 0;
  for (;;) {
    uint32_t t;
    {
      net_lock_guard l(NET_LOCK_CORE);
      t = SharkSslCon_getDtlsTimeout(c->engine) * 1000u;
    }
    if (!t) t = 1000;
    bool last = c->handshake_timeout <= spent + t;
    if (last) t = c->handshake_timeout > spent ? c->handshake_timeout - spent : 1;
    uint32_t bits = ssl_wait(c, t);
    spent += t;
    net_lock_guard l(NET_LOCK_CORE);
    if (bits & 1u) {
      c->waiting = 0;
      if (c->last_result == SSL_ERR_MORE_DATA) compute_fragment(c);
      return c->last_result;
    }
    if (bits & 2u) {
      spent -= t;  // progress: the peer answers, the flight's clock starts again
      continue;
    }
    if (last) {
      c->waiting = 0;
      return SSL_ERR_TIMEOUT;
    }
    SharkSslCon_dtlsTimerExpired(c->engine);
    rc = ssl_process(c, nullptr, 0, nullptr, nullptr);
    if (rc == SSL_OK_HS || (rc != SSL_ERR_MORE_DATA && rc != 0)) {
      c->waiting = 0;
      return rc;
    }
  }
}

int32_t handshake(uint32_t handle) {
  const int32_t rc = handshake_steps(handle);
  ssl_con_rec *c;
  {
    net_lock_guard l(NET_LOCK_TLS);
    c = ssl_con_of(handle);
  }
  if (c) session_after_handshake(c, rc);
  return rc;
}

void free_con(ssl_con_rec *c) {
  if (c->engine) SharkSsl_terminateCon(c->obj->engine, c->engine);
  if (c->obj && c->obj->connections) c->obj->connections--;
  net_event_destroy(&c->event);
  vekt_pimutex_destroy(&c->write_mutex);
  if (c->sni_name) sys_free(c->sni_name);
  sys_free(c);
}

}  // namespace

ssl_obj_rec *ssl_obj_of(uint32_t handle) {
  if (!g_tables) return nullptr;
  uint32_t slot = slot_of(g_obj_map, handle);
  ssl_obj_rec *o = slot ? g_tables->objs[slot] : nullptr;
  return o && o->owner == caller() ? o : nullptr;
}

// Any caller's object: for a firmware client's connection on an object a
// module handed it (the module's kernel call checked the object is its own).
ssl_obj_rec *ssl_obj_any(uint32_t handle) {
  if (!g_tables) return nullptr;
  uint32_t slot = slot_of(g_obj_map, handle);
  return slot ? g_tables->objs[slot] : nullptr;
}

ssl_con_rec *ssl_con_of(uint32_t handle) {
  if (!g_tables) return nullptr;
  uint32_t slot = slot_of(g_con_map, handle);
  ssl_con_rec *c = slot ? g_tables->cons[slot] : nullptr;
  return c && c->owner == caller() ? c : nullptr;
}

ssl_con_rec *ssl_con_of_socket(const sock_record *so) {
  if (!so || !so->so_ssl) return nullptr;
  return static_cast<ssl_con_rec *>(so->so_ssl);
}

extern "C" void ssl_firmware_scope(int enter) { t_firmware_scope += enter ? 1 : -1; }

uint32_t ssl_unix_now(void) { return time_get_secs() + 315964800u; }

extern "C" int ssl_init(void) {
  {
    net_lock_guard l(NET_LOCK_TLS);
    if (!g_tables) {
      g_tables = static_cast<ssl_tables *>(sys_calloc(1, sizeof(ssl_tables)));
      if (g_tables) {
        g_tables->cons = static_cast<ssl_con_rec **>(sys_calloc(SSL_MAX_CONNECTIONS + 1, sizeof(ssl_con_rec *)));
        g_tables->objs = static_cast<ssl_obj_rec **>(sys_calloc(SSL_MAX_OBJECTS + 1, sizeof(ssl_obj_rec *)));
      }
      if (!g_tables || !g_tables->cons || !g_tables->objs) {
        TERR("SSL: obj context allocation failed\n");
        if (g_tables) {
          sys_free(g_tables->cons);
          sys_free(g_tables->objs);
          sys_free(g_tables);
          g_tables = nullptr;
        }
        return -1;
      }
    }
  }
  if (ssl_store_init() != 0) {
    TERR("SSL Cert Store Init failed");
    TERR("SSL: Init failed\n");
    net_lock_guard l(NET_LOCK_TLS);
    sys_free(g_tables->cons);
    sys_free(g_tables->objs);
    sys_free(g_tables);
    g_tables = nullptr;
    return -1;
  }
  net_lock_guard l(NET_LOCK_TLS);
  memset(g_obj_map, 0, sizeof g_obj_map);
  memset(g_con_map, 0, sizeof g_con_map);
  return 0;
}

extern "C" void ssl_reset(void) {
  if (g_tables) {
    for (uint32_t i = 1; i <= SSL_MAX_CONNECTIONS; i++)
      if (ssl_con_rec *c = g_tables->cons[i]) {
        if (c->so) c->so->so_ssl = nullptr;
        free_con(c);
      }
    for (uint32_t i = 1; i <= SSL_MAX_OBJECTS; i++)
      if (ssl_obj_rec *o = g_tables->objs[i]) {
        SharkSsl_destructor(o->engine);
        sys_free(o);
      }
    sys_free(g_tables->cons);
    sys_free(g_tables->objs);
    sys_free(g_tables);
    g_tables = nullptr;
  }
  memset(g_obj_map, 0, sizeof g_obj_map);
  memset(g_con_map, 0, sizeof g_con_map);
  ssl_buffers_reset();
  ssl_store_reset();
}

extern "C" uint32_t SSL_obj_new(uint32_t role) {
  TLOG("SSL_obj_new ");
  net_lock_guard l(NET_LOCK_TLS);
  if (!g_tables) return 0;
  uint32_t slot = 0;
  for (uint32_t i = 1; i <= SSL_MAX_OBJECTS && !slot; i++)
    if (!g_tables->objs[i]) slot = i;
  if (!slot) return 0;
  uint8_t r = static_cast<uint8_t>(role & 3u);
  if (r != SharkSsl_Server && r != SharkSsl_Client) return 0;
  uint32_t handle;
  if (draw_handle(g_obj_map, slot, &handle) != 0) {
    TERR("SSL_obj_new failure, not get random object handle ");
    return 0;
  }
  auto *o = static_cast<ssl_obj_rec *>(sys_calloc(1, sizeof(ssl_obj_rec)));
  TLOG("SharkSsl_constructor ");
  if (!o || SharkSsl_constructor(&o->engine, r, 1) != 0) {
    sys_free(o);
    clear_handle(g_obj_map, handle);
    return 0;
  }
  o->role = r;
  o->owner = caller();
  g_tables->objs[slot] = o;
  return handle;
}

extern "C" int32_t SSL_obj_is_mine(uint32_t obj) {
  net_lock_guard l(NET_LOCK_TLS);
  return ssl_obj_of(obj) ? 1 : 0;
}

extern "C" int32_t SSL_obj_free(uint32_t obj) {
  net_lock_guard l(NET_LOCK_TLS);
  ssl_obj_rec *o = ssl_obj_of(obj);
  if (!o) return 0;
  // Connections hold the engine object: an object with connections is
  // kept until they are shut down (freeing it under them would leave
  // their engine state pointing at freed credentials).
  if (o->connections) return SSL_ERR_INVALID;
  for (ssl_item &it : o->certs) release_item(it, SSL_CERT_KIND_CERT);
  for (ssl_item &it : o->di) release_item(it, SSL_CERT_KIND_DI_CERT);
  release_item(o->ca, SSL_CERT_KIND_CA_LIST);
  release_item(o->psk, SSL_CERT_KIND_PSK_TABLE);
  SharkSsl_destructor(o->engine);
  g_tables->objs[slot_of(g_obj_map, obj)] = nullptr;
  clear_handle(g_obj_map, obj);
  sys_free(o);
  return 0;
}

extern "C" uint32_t SSL_con_new(uint32_t obj, uint32_t protocol) {
  TLOG("SSL_con_new ");
  net_lock_guard l(NET_LOCK_TLS);
  // The firmware's clients (HTTP) connect on an object a module gave them;
  // the connection is then the firmware's, which their own tasks drive.
  ssl_obj_rec *o = caller() ? ssl_obj_of(obj) : ssl_obj_any(obj);
  if (!o) return 0;
  uint32_t slot = 0;
  for (uint32_t i = 1; i <= SSL_MAX_CONNECTIONS && !slot; i++)
    if (!g_tables->cons[i]) slot = i;
  if (!slot) return 0;
  if (protocol != SSL_PROTOCOL_TLS && protocol != SSL_PROTOCOL_DTLS) {
    TERR("SSL_con_new failure, invalid protocol");
    return 0;
  }
  uint32_t handle;
  if (draw_handle(g_con_map, slot, &handle) != 0) {
    TERR("SSL_con_new failure, not get random object handle ");
    return 0;
  }
  auto *c = static_cast<ssl_con_rec *>(sys_calloc(1, sizeof(ssl_con_rec)));
  if (!c) {
    clear_handle(g_con_map, handle);
    return 0;
  }
  TLOG("SharkSsl_createCon ");
  c->engine = protocol == SSL_PROTOCOL_TLS ? SharkSsl_createCon(o->engine) : SharkSsl_createDtlsCon(o->engine);
  if (!c->engine || vekt_signal_init(&c->event) != VEKT_OK) {
    if (c->engine) SharkSsl_terminateCon(o->engine, c->engine);
    sys_free(c);
    clear_handle(g_con_map, handle);
    return 0;
  }
  if (vekt_pimutex_init(&c->write_mutex) != VEKT_OK) {
    SharkSsl_terminateCon(o->engine, c->engine);
    net_event_destroy(&c->event);
    sys_free(c);
    clear_handle(g_con_map, handle);
    return 0;
  }
  c->obj = o;
  c->kind = static_cast<uint8_t>(protocol);
  c->record_space = 1460;
  c->rx_shrink_size = 1460;
  c->input_buffer_size = kInputBufferSize;
  c->handshake_timeout = 60000;
  c->session_lifetime = 86400;
  c->verify_peer = 1;
  c->owner = caller();
  const bool client = o->role == SharkSsl_Client;
  if (protocol == SSL_PROTOCOL_TLS) {
    c->max_fragment = client ? 1024 : kServerMaxFragment;
    c->mfl_flag = client ? 0 : 1;
  } else {
    c->max_fragment = datagram_size(c);
    c->mfl_flag = 1;
  }
  o->connections++;
  g_tables->cons[slot] = c;
  return handle;
}

extern "C" int32_t SSL_fd_set(uint32_t con, int32_t fd) {
  ssl_con_rec *c;
  {
    net_lock_guard l(NET_LOCK_TLS);
    c = ssl_con_of(con);
  }
  if (!c) return SSL_ERR_INVALID;
  // The descriptor table's lock (10) comes before lock 4.
  sock_record *so = sock_fd_to_so(fd);
  net_lock_guard l(NET_LOCK_CORE);
  if (!so || sock_validate(so) != 0 || (so->so_ssl && so->so_ssl != c)) return SSL_ERR_INVALID;
  // DTLS runs over UDP or over a non-IP data call's datagrams.
  if (c->kind == SSL_PROTOCOL_TLS ? so->so_type != ZUBO_SOCK_STREAM
                                  : so->so_type != ZUBO_SOCK_DGRAM && so->so_type != ZUBO_SOCK_NONIP)
    return SSL_ERR_INVALID;
  if (so->so_family == 2 || so->so_family == 3) {
    // The receive buffer holds at least one whole record beside a segment.
    uint32_t want = 5u + c->max_fragment + c->record_space + 320u;
    int32_t size = 0;
    if (sock_getsockopt(so, 0x1015, 0x1002, &size) != 0) return SSL_ERR_INVALID;
    if (static_cast<uint32_t>(size) < want && sock_setsockopt(so, 0x1015, 0x1002, &want, sizeof want) != 0)
      return SSL_ERR_INVALID;
  }
  if (c->so && c->so != so) c->so->so_ssl = nullptr;
  so->so_ssl = c;
  c->so = so;
  c->fd = fd;
  if (c->kind == SSL_PROTOCOL_DTLS && c->max_fragment > datagram_size(c)) c->max_fragment = datagram_size(c);
  return 0;
}

extern "C" int32_t SSL_configure(uint32_t con, const SSL_config *config) {
  net_lock_guard l(NET_LOCK_TLS);
  ssl_con_rec *c = ssl_con_of(con);
  if (!c || !config) return SSL_ERR_INVALID;
  const bool client = c->obj->role == SharkSsl_Client;
  if (client && config->protocol) {
    if (!kind_accepts(c->kind, config->protocol)) {
      TERR("SSL: unsupported protocol[%d] and protocol version[0x%x]", c->kind, config->protocol);
      return SSL_ERR_INVALID;
    }
    if (SharkSslCon_setProtocolVersion(c->engine, static_cast<uint8_t>(config->protocol)) != 1) return SSL_ERR_INVALID;
  }
  for (uint16_t id : config->cipher) {
    if (!id) continue;
    if (!sharkssl_isSupportedSuite(id) || c->cipher_count >= SSL_MAX_CIPHERS) return SSL_ERR_INVALID;
    if (SharkSslCon_selectCiphersuite(c->engine, id) != 0) return SSL_ERR_INVALID;
    c->ciphers[c->cipher_count++] = id;
  }
  if (config->max_frag_len) {
    const uint16_t m = config->max_frag_len;
    if (client && !config->max_frag_len_neg_disable && m != 512 && m != 1024 && m != 2048 && m != 4096)
      return SSL_ERR_INVALID;
    if (client) c->mfl_flag = config->max_frag_len_neg_disable ? 1 : 0;
    c->max_fragment = m;
    c->fragment_length = 0;
  }
  if (config->sni_name_len && config->sni_name) {
    if (!client) return SSL_ERR_INVALID;
    const size_t n = strnlen(config->sni_name, config->sni_name_len);
    if (!n) return SSL_ERR_INVALID;
    if (is_ip_literal(config->sni_name, n)) {
      char shown[64] = {};
      memcpy(shown, config->sni_name, n < sizeof shown - 1 ? n : sizeof shown - 1);
      TERR("SNI name should not be IPv4/v6 literal %s\n", shown);
      return SSL_ERR_INVALID;
    }
    char *copy = static_cast<char *>(sys_malloc(n + 1));
    if (!copy) return SSL_ERR_NO_MEMORY;
    memcpy(copy, config->sni_name, n);
    copy[n] = 0;
    if (c->sni_name) sys_free(c->sni_name);
    c->sni_name = copy;
    if (SharkSslCon_setSNI(c->engine, copy, static_cast<uint16_t>(n)) != 1) return SSL_ERR_FAILURE;
  }
  c->policy.domain_check = config->domain_check;
  c->policy.time_check = config->time_check;
  c->policy.send_alert = config->send_alert;
  memcpy(c->policy.match_name, config->match_name, SSL_MATCH_NAME_LEN);
  c->policy.match_name[SSL_MATCH_NAME_LEN - 1] = 0;
  return 0;
}

extern "C" int32_t SSL_Set_Extended_Option(uint32_t con, uint32_t option, const void *value, uint32_t length) {
  net_lock_guard l(NET_LOCK_TLS);
  ssl_con_rec *c = ssl_con_of(con);
  if (!c || !value) return SSL_ERR_INVALID;
  uint32_t word = 0;
  if (option != SSL_OPT_SESSION_NAME) {
    if (length < 1) return SSL_ERR_INVALID;
    memcpy(&word, value, length < 4 ? length : 4);
    if (length == 1) word &= 0xFFu;
    if (length == 2) word &= 0xFFFFu;
  }
  switch (option) {
  case SSL_OPT_SESSION_NAME: {
    const size_t n = strnlen(static_cast<const char *>(value), length);
    if (!n || n >= SSL_CERT_PATH_MAX) return SSL_ERR_INVALID;
    // The name becomes part of a path beside the credential: it never
    // names another folder.
    if (memchr(value, '/', n)) return SSL_ERR_INVALID;
    memcpy(c->session_file, value, n);
    c->session_file[n] = 0;
    return 0;
  }
  case SSL_OPT_SESSION_LIFETIME:
    if (word > 86400) return SSL_ERR_INVALID;
    c->session_lifetime = word;
    TLOG("SSL_Set_Extended_Option/session-lifetime: %d\n", word);
    return 0;
  case SSL_OPT_HANDSHAKE_TIMEOUT:
    if (word < 1 || word > 60) return SSL_ERR_INVALID;
    c->handshake_timeout = word * 1000u;
    return 0;
  case SSL_OPT_NO_CLOSE_NOTIFY:
    if (word > 1) return SSL_ERR_INVALID;
    c->no_close_notify = static_cast<uint8_t>(word);
    TLOG("SSL_Set_Extended_Option/disable_close_notify: %d\n", word);
    return 0;
  case SSL_OPT_VERIFY_PEER:
    if (word > 1) return SSL_ERR_INVALID;
    c->verify_peer = static_cast<uint8_t>(word);
    return 0;
  default:
    return SSL_ERR_INVALID;
  }
}

extern "C" int32_t SSL_connect(uint32_t con) {
  bool offered = false, from_file = false;
  char path[SSL_CERT_PATH_MAX];
  {
    net_lock_guard l(NET_LOCK_TLS);
    ssl_con_rec *c = ssl_con_of(con);
    if (!c) return SSL_ERR_INVALID;
    TLOG("SSL_connect, session lifetime=%d", c->session_lifetime);
    SharkSslSession s;
    if (c->session_lifetime && !SharkSslCon_isHandshakeComplete(c->engine) &&
        SharkSsl_cachedSession(c->obj->engine, 0, &s) == 1) {
      const uint32_t now = ssl_unix_now(), made = c->obj->session_made;
      if (now >= made && now - made < c->session_lifetime) offered = SharkSslCon_resumeSession(c->engine, &s) == 1;
    }
    wipe(&s, sizeof s);
    from_file = !offered && c->session_lifetime && !SharkSslCon_isHandshakeComplete(c->engine) &&
                c->obj->role == SharkSsl_Client && session_path(c, path);
  }
  if (from_file) {
    // The file is read without lock 11 (the store's decryption takes it).
    ssl_con_rec *c;
    {
      net_lock_guard l(NET_LOCK_TLS);
      c = ssl_con_of(con);
    }
    SharkSslSession s;
    if (c && session_load(c, path, &s)) {
      net_lock_guard l(NET_LOCK_TLS);
      if (ssl_con_of(con) == c && SharkSslCon_resumeSession(c->engine, &s) == 1) c->obj->session_made = s.created;
    }
    wipe(&s, sizeof s);
  }
  return handshake(con);
}

extern "C" int32_t SSL_accept(uint32_t con) { return handshake(con); }

extern "C" int32_t SSL_read(uint32_t con, void *buffer, int32_t size) {
  ssl_con_rec *c;
  {
    net_lock_guard l(NET_LOCK_TLS);
    c = ssl_con_of(con);
  }
  if (!c || !buffer || size <= 0) return SSL_ERR_INVALID;
  sock_record *so;
  {
    net_lock_guard l(NET_LOCK_CORE);
    so = c->so;
    if (!so || sock_validate(so) != 0) return SSL_ERR_FAILURE;
    // Nothing more comes over a closed connection: a read would wait for
    // ever. The peer's close reads as the end, a failure as -1.
    if (c->closed && !so->so_rcv.sb_cc) return c->last_result == SSL_ERR_ALERT ? 0 : SSL_ERR_FAILURE;
  }
  int32_t n = sock_recv(so, buffer, size, 0, nullptr, nullptr);
  if (n <= 0 && c->kind == SSL_PROTOCOL_TLS) {
    net_lock_guard l(NET_LOCK_CORE);
    // A close-notify that came while the read waited ends it as above. A
    // stream that ended without one may have been cut short by anyone on
    // the path: that reads as an error, never as the end of the data.
    if (c->closed)
      n = c->last_result == SSL_ERR_ALERT ? 0 : n;
    else if (n == 0)
      n = SSL_ERR_TRUNCATED;
  }
  return n;
}

extern "C" int32_t SSL_write(uint32_t con, const void *data, int32_t size) {
  ssl_con_rec *c;
  {
    net_lock_guard l(NET_LOCK_TLS);
    c = ssl_con_of(con);
  }
  if (!c || !data || size <= 0) return SSL_ERR_INVALID;
  uint32_t frag_len, per_record;
  {
    net_lock_guard l(NET_LOCK_CORE);
    if (c->closed) return SSL_ERR_FAILURE;
    if (!c->fragment_length) compute_fragment(c);
    frag_len = c->fragment_length;
    per_record = frag_len + SharkSslCon_getRecordOverhead(c->engine);
  }
  const auto *p = static_cast<const uint8_t *>(data);
  vekt_pimutex_lock(&c->write_mutex);
  // The records leave without lock 4 (the stream send waits for room with
  // it let go), so they are copied out of the engine first, into one batch
  // of up to kWriteBatch bytes a send: the stream then fills whole
  // segments, and the writer waits for room once a batch rather than once
  // a record. A heap that cannot give a batch gives one record's room. A
  // DTLS record is a datagram of its own.
  const uint32_t records = (static_cast<uint32_t>(size) + frag_len - 1) / frag_len;
  const uint32_t per_batch = c->kind == SSL_PROTOCOL_TLS && kWriteBatch / per_record ? kWriteBatch / per_record : 1;
  const uint32_t overhead = per_record - frag_len;
  uint32_t room = records < per_batch ? static_cast<uint32_t>(size) + records * overhead : per_batch * per_record;
  auto *batch = static_cast<uint8_t *>(sys_malloc(room));
  if (!batch && room > per_record) batch = static_cast<uint8_t *>(sys_malloc(room = per_record));
  uint32_t held = 0;
  int32_t queued = 0, rc = batch ? size : SSL_ERR_INTERNAL;
  while (batch && queued < size) {
    {
      net_lock_guard l(NET_LOCK_CORE);
      if (!c->so || sock_validate(c->so) != 0) {
        rc = SSL_ERR_FAILURE;
        break;
      }
      const uint16_t frag = static_cast<uint16_t>(size - queued < static_cast<int32_t>(frag_len) ? size - queued : frag_len);
      const uint8_t *out = nullptr;
      uint16_t n = 0;
      if (SharkSslCon_encrypt(c->engine, p + queued, frag) == SharkSslCon_Encrypted)
        n = SharkSslCon_getEncData(c->engine, &out);
      // No record is larger than its fragment and the engine's overhead.
      if (!n || held + n > room) {
        rc = SSL_ERR_INTERNAL;
        break;
      }
      memcpy(batch + held, out, n);
      held += n;
      queued += frag;
      TLOG("SSL Write: pkt_len:%d frag_len:%d buf_len:%d\n", n, frag, size);
    }
    const uint32_t next = static_cast<uint32_t>(size - queued) < frag_len ? static_cast<uint32_t>(size - queued) : frag_len;
    if (queued < size && held + next + overhead <= room) continue;
    const int32_t put = ssl_send_record(c, batch, held, 0);
    if (put != static_cast<int32_t>(held)) {
      net_lock_guard l(NET_LOCK_CORE);
      c->last_result = SSL_ERR_SEND;
      rc = SSL_ERR_SEND;
      break;
    }
    held = 0;
  }
  sys_free(batch);
  vekt_pimutex_unlock(&c->write_mutex);
  return rc;
}

extern "C" int32_t SSL_shutdown(uint32_t con) {
  TLOG("sslShut\n");
  ssl_con_rec *c;
  {
    net_lock_guard l(NET_LOCK_TLS);
    c = ssl_con_of(con);
  }
  if (!c) return SSL_ERR_INVALID;
  {
    net_lock_guard l(NET_LOCK_CORE);
    if (c->no_close_notify) {
      TLOG("Close-Notify is disabled in the connection");
    } else if (!c->closed && !SharkSslCon_isClosed(c->engine) && c->so && sock_validate(c->so) == 0 &&
               c->last_result != SSL_ERR_SEND && SharkSslCon_isHandshakeComplete(c->engine)) {
      ssl_send_alert(c, SharkSsl_AlertWarning, 0);
    }
    if (c->so) c->so->so_ssl = nullptr;
    c->so = nullptr;
    // A waiter still inside the handshake is told before the record goes.
    ssl_wake(c, 1);
  }
  net_lock_guard l(NET_LOCK_TLS);
  uint32_t slot = slot_of(g_con_map, con);
  if (slot && g_tables && g_tables->cons[slot] == c) {
    g_tables->cons[slot] = nullptr;
    clear_handle(g_con_map, con);
    free_con(c);
  }
  return 0;
}

uint32_t ssl_wait(ssl_con_rec *c, uint32_t timeout_ms) {
  uint64_t ticks = static_cast<uint64_t>(timeout_ms) * kTicksPerMs;
  if (!ticks) ticks = 1;
  uint32_t bits = 0;
  if (vekt_signal_wait_timed(&c->event, 3u, VEKT_SIGNAL_ANY | VEKT_SIGNAL_CLEAR, &bits, ticks) != VEKT_OK) return 0;
  return bits & 3u;
}

void ssl_wake(ssl_con_rec *c, uint32_t value) {
  if (c->waiting) vekt_signal_set(&c->event, value);
}

// A stopped module's connections and objects go with it (its sockets are
// closed by their own family).
extern "C" void zubo_ssl_module_stopped(const void *module) {
  if (!module) return;
  ssl_buffers_module_stopped(module);
  net_lock_guard l4(NET_LOCK_CORE);
  net_lock_guard l(NET_LOCK_TLS);
  if (!g_tables) return;
  for (handle_map_entry &e : g_con_map) {
    ssl_con_rec *c = e.slot ? g_tables->cons[e.slot] : nullptr;
    // A firmware client's connection on the module's object goes too: the
    // object's engine state is freed below.
    if (!c || (c->owner != module && !(c->obj && c->obj->owner == module))) continue;
    if (c->so) c->so->so_ssl = nullptr;
    c->so = nullptr;
    ssl_wake(c, 1);
    g_tables->cons[e.slot] = nullptr;
    e = {};
    free_con(c);
  }
  for (handle_map_entry &e : g_obj_map) {
    ssl_obj_rec *o = e.slot ? g_tables->objs[e.slot] : nullptr;
    if (!o || o->owner != module) continue;
    for (ssl_item &it : o->certs) release_item(it, SSL_CERT_KIND_CERT);
    for (ssl_item &it : o->di) release_item(it, SSL_CERT_KIND_DI_CERT);
    release_item(o->ca, SSL_CERT_KIND_CA_LIST);
    release_item(o->psk, SSL_CERT_KIND_PSK_TABLE);
    SharkSsl_destructor(o->engine);
    g_tables->objs[e.slot] = nullptr;
    e = {};
    sys_free(o);
  }
}
