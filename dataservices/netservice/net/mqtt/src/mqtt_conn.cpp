// MQTT client connections: connect (blocking or in the background), the
// socket reads and writes every flow goes through, disconnect and destroy.
#include <string.h>

#include "f3_msg.h"
#include "mqtt_packet.h"
#include "mqttc.h"
#include "net_os.h"
#include "zubo_socket.h"
#include "zubo_ssl.h"

mqtt_conn *mqtt_conn_list;
mqtt_port_mutex *mqtt_client_lock;
mqtt_port_signal *mqtt_wake_signal;
mqtt_stats_t mqtt_stats;

namespace {

constexpr const char *kStateNames[] = {"DORMANT",         "TCP_CONNECTING",   "TCP_CONNECTED",  "SSL_CONNECTING",
                                       "SSL_CONNECTED",   "MQTT_CONNECTING",  "MQTT_CONNECTED", "MQTT_TERMINATING",
                                       "SSL_TERMINATING", "TCP_TERMINATING",  "DYING",          "DEAD"};

uint32_t addr_len(const uint8_t *sa) {
  uint16_t family;
  memcpy(&family, sa, 2);
  return family == ZUBO_AF_INET6 ? sizeof(zubo_sockaddr_in6) : sizeof(zubo_sockaddr_in);
}

uint16_t family_of(const uint8_t *sa) {
  uint16_t f;
  memcpy(&f, sa, 2);
  return f;
}

// Local addresses match when family, port and address agree; a zero local
// port or address stands for any.
bool same_local(const uint8_t *a, const uint8_t *b) {
  if (family_of(a) != family_of(b)) return false;
  uint16_t pa, pb;
  memcpy(&pa, a + 2, 2);
  memcpy(&pb, b + 2, 2);
  if (pa && pb && pa != pb) return false;
  const uint32_t off = family_of(a) == ZUBO_AF_INET6 ? 8u : 4u, n = family_of(a) == ZUBO_AF_INET6 ? 16u : 4u;
  static const uint8_t zero[16] = {};
  if (!memcmp(a + off, zero, n) || !memcmp(b + off, zero, n)) return true;
  return !memcmp(a + off, b + off, n);
}

bool same_remote(const uint8_t *a, const uint8_t *b) {
  const uint32_t n = addr_len(a);
  return family_of(a) == family_of(b) && !memcmp(a + 2, b + 2, n == sizeof(zubo_sockaddr_in) ? 6u : 22u);
}

void *dup_bytes(const void *src, uint32_t n) {
  if (!src || !n) return nullptr;
  auto *p = static_cast<uint8_t *>(net_zalloc(n + 1));
  if (p) memcpy(p, src, n);
  return p;
}

char *dup_name(const char *name) {
  return name ? static_cast<char *>(dup_bytes(name, static_cast<uint32_t>(strnlen(name, 255)))) : nullptr;
}

int32_t sock_error(int32_t sock, bool *ok = nullptr) {
  int32_t err = 0;
  uint32_t len = sizeof err;
  int32_t rc = zubo_getsockopt(sock, 0xFFFF, ZUBO_SO_ERROR, &err, &len);
  if (ok) *ok = rc == 0;
  return rc == 0 ? err : -1;
}

int32_t set_opt_word(int32_t sock, int32_t name, int32_t v) { return zubo_setsockopt(sock, 0xFFFF, name, &v, 4); }

// Reads exactly n bytes from a blocking socket (the CONNACK of a blocking
// connect): a short read is not an answer.
bool read_full(mqtt_conn *c, uint8_t *buf, uint32_t n, uint8_t *reason) {
  uint32_t got = 0;
  while (got < n) {
    int32_t r = mqtt_rd_sock(c, buf + got, n - got, 0, reason);
    if (r <= 0) {
      if (r == 0) *reason = MQTT_R_SOCKET;  // the CONNACK wait ran out
      return false;
    }
    got += static_cast<uint32_t>(r);
  }
  return true;
}

int serialise_connect(mqtt_conn *c, uint8_t **out, uint32_t *len) {
  mqttp_connect_opts o{};
  o.client_id = {c->client_id, static_cast<uint16_t>(c->client_id_len)};
  o.keep_alive_s = static_cast<uint16_t>(c->keep_alive / MQTT_CTICKS_PER_SEC);
  o.clean_session = c->clean_session;
  if (c->will_topic) {
    o.will_flag = 1;
    o.will_topic = {c->will_topic, static_cast<uint16_t>(c->will_topic_len)};
    o.will_message = c->will_msg;
    o.will_message_len = static_cast<uint16_t>(c->will_msg_len);
    o.will_qos = c->will_qos;
    o.will_retain = c->will_retain;
  }
  if (c->user) {
    o.has_user_name = 1;
    o.user_name = {c->user, static_cast<uint16_t>(c->user_len)};
  }
  if (c->password) {
    o.has_password = 1;
    o.password = c->password;
    o.password_len = static_cast<uint16_t>(c->password_len);
  }
  const uint32_t size = 16 + c->client_id_len + c->will_topic_len + c->will_msg_len + c->user_len + c->password_len +
                        12;
  auto *buf = static_cast<uint8_t *>(net_zalloc(size));
  if (!buf) return MQTT_R_NO_MEMORY;
  int n = mqttp_serialize_connect(buf, size, &o);
  if (n <= 0) {
    net_free(buf);
    return MQTT_R_SERIALISE;
  }
  *out = buf;
  *len = static_cast<uint32_t>(n);
  return MQTT_R_OK;
}

void count_connected(mqtt_conn *c) {
  if (!(c->flags & MQTT_CF_COUNTED)) {
    c->flags |= MQTT_CF_COUNTED;
    mqtt_stats.connects++;
  }
}

// Persistence once a CONNACK accepted the session (both connect paths).
int after_connack(mqtt_conn *c, uint8_t session_present) {
  if (c->clean_session) {
    mqtt_save_persist(c);
    return MQTT_R_OK;
  }
  if (!c->restored) return MQTT_R_OK;
  if (!session_present) {
    mqtt_save_persist(c);
    return MQTT_R_OK;
  }
  return mqtt_restore_session(c) == 0 ? MQTT_R_OK : MQTT_R_RESTORE;
}

// A DYING connection's socket is dead: reconnecting means a new socket,
// a fresh assembler, and only the QoS exchanges still open: the publishes
// and PUBRELs awaiting their acknowledgement, sent again from the start
// once connected, and the messages to us awaiting their PUBREL.
void revive(mqtt_conn *c) {
  // The TLS connection of the dead socket ends with it; the new socket
  // gets a new one (and its full handshake or resumption).
  mqtt_conn_close_net(c);
  net_free(c->rx.buf);
  memset(&c->rx, 0, sizeof c->rx);
  c->pings = 0;
  c->flags &= ~MQTT_CF_DYING_TOLD;
  for (mqtt_tx_record **p = &c->tx; *p;) {
    mqtt_tx_record *r = *p;
    if (r->awaited == MQTTP_PUBACK || r->awaited == MQTTP_PUBREC || r->awaited == MQTTP_PUBCOMP) {
      r->flags |= MQTT_TXF_RESEND;
      r->sent = r->len;
      r->retransmits = 0;
      p = &r->next;
      continue;
    }
    // A QoS 2 message to us that awaits its PUBREL was delivered already:
    // its record stays (not sent again), so the broker's DUP copy after
    // the reconnect is answered, not delivered a second time.
    if (r->awaited == MQTTP_PUBREL) {
      r->sent = r->len;
      p = &r->next;
      continue;
    }
    *p = r->next;
    net_free(r->buf);
    net_free(r);
  }
  c->sock = zubo_socket(family_of(c->remote), ZUBO_SOCK_STREAM, 0);
  if (c->sock < 0) return;
  if (zubo_bind(c->sock, c->local, addr_len(c->local)) != 0 || set_opt_word(c->sock, 0x1016, 1) != 0 ||
      (zubo_connect(c->sock, c->remote, addr_len(c->remote)) != 0 && sock_error(c->sock) != ZUBO_EINPROGRESS)) {
    zubo_socketclose(c->sock);
    c->sock = -1;
    return;
  }
  c->state = MQTT_TCP_CONNECTING;
}

// A connect that finds its identity's connection still being set up
// looks again after this long.
constexpr uint32_t kJoinPollMs = 10;

int refused_code(uint8_t rc) { return rc >= 1 && rc <= 5 ? 3 + rc : 3; }

}  // namespace

extern "C" const char *mqtt_state_name(uint8_t state) { return state <= MQTT_DEAD ? kStateNames[state] : "?"; }

extern "C" int mqtt_client_init(void) {
  // Once per boot: what an earlier boot held lived in its heap.
  mqtt_conn_list = nullptr;
  memset(&mqtt_stats, 0, sizeof mqtt_stats);
  mqtt_wake_signal = mqtt_port_signal_new();
  if (!mqtt_wake_signal) return -1;
  mqtt_client_lock = mqtt_port_mutex_new();
  return mqtt_client_lock ? 0 : -1;
}

extern "C" void mqtt_client_reset(void) {
  while (mqtt_conn_list) mqtt_conn_destroy(mqtt_conn_list, 0);
  mqtt_port_mutex_free(mqtt_client_lock);
  mqtt_port_signal_free(mqtt_wake_signal);
  mqtt_client_lock = nullptr;
  mqtt_wake_signal = nullptr;
  memset(&mqtt_stats, 0, sizeof mqtt_stats);
}

extern "C" void mqtt_conn_close_net(mqtt_conn *c) {
  mqtt_ssl_release(c);
  if (c->sock >= 0) zubo_socketclose(c->sock);
  c->sock = -1;
}

extern "C" int32_t mqtt_rd_sock(mqtt_conn *c, void *buf, uint32_t len, int32_t flags, uint8_t *reason) {
  // A secured connection reads the plain data its TLS connection put in
  // the socket's buffer (the would-block state is the socket's own).
  int32_t n = c->tls_conn ? mqtt_ssl_read(c, buf, len) : zubo_recv(c->sock, buf, static_cast<int32_t>(len), flags);
  if (n > 0) return n;
  if (n == 0) {
    *reason = MQTT_R_PEER_CLOSED;
    return -1;
  }
  int32_t err = sock_error(c->sock);
  if (err == ZUBO_EWOULDBLOCK) {
    *reason = MQTT_R_WOULD_BLOCK;
    return 0;
  }
  *reason = MQTT_R_SOCKET;
  mqtt_stats.err_socket++;
  return -1;
}

extern "C" int32_t mqtt_wr_sock(mqtt_conn *c, const void *buf, uint32_t len, int32_t flags, uint8_t *reason) {
  if (c->tls_conn) {
    // A record is sent whole or the stream is broken: no would-block here.
    int32_t n = mqtt_ssl_write(c, buf, len);
    if (n == static_cast<int32_t>(len)) {
      c->last_send = net_cticks();
      return n;
    }
    *reason = MQTT_R_SOCKET;
    mqtt_stats.err_socket++;
    return -1;
  }
  int32_t n = zubo_send(c->sock, buf, static_cast<int32_t>(len), flags);
  if (n >= 0) {
    if (n > 0) c->last_send = net_cticks();
    return n;
  }
  int32_t err = sock_error(c->sock);
  if (err == ZUBO_EWOULDBLOCK || err == ZUBO_ENOBUFS) {
    *reason = MQTT_R_WOULD_BLOCK;
    return 0;
  }
  *reason = MQTT_R_SOCKET;
  mqtt_stats.err_socket++;
  return -1;
}

extern "C" mqtt_conn *mqtt_connect(const mqtt_client_config *cfg, mqtt_restored *restored, uint8_t *reason,
                                   uint8_t *session_present) {
  uint8_t scratch = 0;
  if (!reason) return nullptr;
  if (!cfg || cfg->client_id_len > MQTT_CLIENT_ID_MAX || cfg->keep_alive_s > 0xFFFF ||
      cfg->will_topic_len > 0xFFFF || cfg->will_msg_len > 0xFFFF || cfg->user_len > 0xFFFF ||
      cfg->password_len > 0xFFFF || (cfg->sock_opt_count && !cfg->sock_opts)) {
    *reason = MQTT_R_INVALID;
    return nullptr;
  }
  if (!session_present) session_present = &scratch;
  *session_present = 0;
  *reason = MQTT_R_OK;

  for (;;) {
    MQTT_LOCK(mqtt_client_lock);
    // A connection its last holder disconnected is on its way out (its
    // DISCONNECT may still wait in the queue, and the driver frees it once
    // that is sent): it is never handed out again.
    mqtt_conn *c = mqtt_conn_list;
    while (c && (c->refs == 0 || !same_remote(c->remote, cfg->remote) || !same_local(c->local, cfg->local) ||
                 c->client_id_len != cfg->client_id_len || memcmp(c->client_id, cfg->client_id, c->client_id_len)))
      c = c->next;
    if (c && c->setting_up) {
      // Its connect is still running (and may fail and free it): that is
      // waited for without the list lock, so the driver and other callers
      // go on, and the look-up is made again once it is over.
      MQTT_UNLOCK(mqtt_client_lock);
      net_sleep_ms(kJoinPollMs);
      continue;
    }
    if (!c) {
      MQTT_UNLOCK(mqtt_client_lock);
      break;
    }
    MQTT_LOCK(c->mutex);
    c->refs++;
    if (c->state == MQTT_DYING) revive(c);
    MQTT_UNLOCK(c->mutex);
    MQTT_UNLOCK(mqtt_client_lock);
    // A shared connection keeps the session it has.
    mqtt_free_restored(restored);
    mqtt_port_wake(mqtt_wake_signal);
    return c;
  }

  if (cfg->clean_session && restored) {
    *reason = MQTT_R_INVALID;
    return nullptr;
  }
  auto *c = static_cast<mqtt_conn *>(net_zalloc(sizeof(mqtt_conn)));
  if (!c) {
    *reason = MQTT_R_NO_MEMORY;
    mqtt_stats.err_memory++;
    return nullptr;
  }
  c->sock = -1;
  c->mutex = mqtt_port_mutex_new();
  c->will_topic = static_cast<char *>(dup_bytes(cfg->will_topic, cfg->will_topic_len));
  c->will_msg = static_cast<uint8_t *>(dup_bytes(cfg->will_msg, cfg->will_msg_len));
  c->user = static_cast<char *>(dup_bytes(cfg->user, cfg->user_len));
  c->password = static_cast<uint8_t *>(dup_bytes(cfg->password, cfg->password_len));
  if (!c->mutex || (cfg->will_topic_len && !c->will_topic) || (cfg->will_msg_len && !c->will_msg) ||
      (cfg->user_len && !c->user) || (cfg->password_len && !c->password)) {
    mqtt_conn_destroy(c, 0);
    *reason = MQTT_R_NO_MEMORY;
    mqtt_stats.err_memory++;
    return nullptr;
  }
  memcpy(c->local, cfg->local, 36);
  memcpy(c->remote, cfg->remote, 36);
  c->nonblocking = cfg->nonblocking;
  memcpy(c->client_id, cfg->client_id, cfg->client_id_len);
  c->client_id_len = cfg->client_id_len;
  c->keep_alive = cfg->keep_alive_s * MQTT_CTICKS_PER_SEC;
  c->clean_session = cfg->clean_session;
  c->will_topic_len = c->will_topic ? cfg->will_topic_len : 0;
  c->will_msg_len = c->will_msg ? cfg->will_msg_len : 0;
  c->will_qos = cfg->will_qos;
  c->will_retain = cfg->will_retain;
  c->user_len = c->user ? cfg->user_len : 0;
  c->password_len = c->password ? cfg->password_len : 0;
  c->deliver_unmatched = cfg->deliver_unmatched;
  c->connack_wait_s = cfg->connack_wait_s;
  c->sock_opt_count = cfg->sock_opt_count;
  c->sock_opts = cfg->sock_opts;
  c->tls_flags = cfg->tls_flags;
  c->cert_kind = cfg->cert_kind;
  c->ca_list = dup_name(cfg->ca_list);
  c->client_cert = dup_name(cfg->client_cert);
  c->cert = dup_name(cfg->cert);
  // The TLS configuration is kept with the connection's own copy of its
  // SNI name: a background connect starts TLS after the caller returned.
  memcpy(c->tls_config, cfg->tls_config, sizeof c->tls_config);
  uint16_t sni_len = 0;
  const char *sni = nullptr;
  memcpy(&sni_len, c->tls_config + 90, 2);
  memcpy(&sni, c->tls_config + 92, sizeof sni);
  if (sni_len && sni) {
    c->sni_name = static_cast<char *>(dup_bytes(sni, sni_len));
    if (!c->sni_name) {
      mqtt_conn_destroy(c, 0);
      *reason = MQTT_R_NO_MEMORY;
      mqtt_stats.err_memory++;
      return nullptr;
    }
  }
  memcpy(c->tls_config + 92, &c->sni_name, sizeof c->sni_name);
  auto lost = [](const char *given, const char *copy) { return given && *given && !copy; };
  if (lost(cfg->ca_list, c->ca_list) || lost(cfg->client_cert, c->client_cert) || lost(cfg->cert, c->cert)) {
    mqtt_conn_destroy(c, 0);
    *reason = MQTT_R_NO_MEMORY;
    mqtt_stats.err_memory++;
    return nullptr;
  }
  c->event = cfg->event;
  c->restored = restored;

  c->sock = zubo_socket(family_of(c->remote), ZUBO_SOCK_STREAM, 0);
  if (c->sock < 0) {
    c->restored = nullptr;  // the caller keeps what it gave on a failure
    mqtt_conn_destroy(c, 0);
    *reason = MQTT_R_NO_MEMORY;
    return nullptr;
  }
  if (zubo_bind(c->sock, c->local, addr_len(c->local)) != 0) {
    sock_error(c->sock);
    c->restored = nullptr;
    mqtt_conn_destroy(c, 0);
    *reason = MQTT_R_BIND;
    mqtt_stats.err_socket++;
    return nullptr;
  }
  c->state = MQTT_DORMANT;
  c->refs = 1;
  c->setting_up = 1;
  MQTT_LOCK(c->mutex);
  MQTT_LOCK(mqtt_client_lock);
  c->next = mqtt_conn_list;
  mqtt_conn_list = c;
  MQTT_UNLOCK(mqtt_client_lock);
  // Once set up the connection may be shared.
  auto set_up = [&]() -> mqtt_conn * {
    MQTT_UNLOCK(c->mutex);
    MQTT_LOCK(mqtt_client_lock);
    c->setting_up = 0;
    MQTT_UNLOCK(mqtt_client_lock);
    mqtt_port_wake(mqtt_wake_signal);
    return c;
  };

  auto fail = [&](uint8_t why) -> mqtt_conn * {
    *reason = why;
    c->restored = nullptr;
    MQTT_UNLOCK(c->mutex);
    mqtt_conn_destroy(c, 1);
    return nullptr;
  };
  if (c->nonblocking && set_opt_word(c->sock, 0x1016, 1) != 0) return fail(MQTT_R_SOCKET);
  for (uint32_t i = 0; i < c->sock_opt_count; i++) {
    const mqtt_sock_opt &o = c->sock_opts[i];
    if (zubo_setsockopt(c->sock, o.level, o.name, o.value, o.len) != 0) return fail(MQTT_R_SOCKET);
  }
  // The options' values are the caller's: they are not kept past the call.
  c->sock_opts = nullptr;
  if (zubo_connect(c->sock, c->remote, addr_len(c->remote)) != 0 && sock_error(c->sock) != ZUBO_EINPROGRESS)
    return fail(MQTT_R_CONNECT);

  if (c->nonblocking) {
    c->state = MQTT_TCP_CONNECTING;
    return set_up();
  }

  c->state = MQTT_TCP_CONNECTED;
  if (c->tls_flags || c->cert_kind) {
    c->state = MQTT_SSL_CONNECTING;
    if (mqtt_ssl_cert_load(c) != 0 || mqtt_start_ssl_connection(c) != SSL_OK_HS) {
      mqtt_stats.err_tls++;
      return fail(MQTT_R_TLS);
    }
    c->state = MQTT_SSL_CONNECTED;
  }

  uint8_t *pkt = nullptr;
  uint32_t len = 0;
  uint8_t why = static_cast<uint8_t>(serialise_connect(c, &pkt, &len));
  if (why != MQTT_R_OK) return fail(why);
  uint32_t sent = 0;
  while (sent < len) {
    int32_t n = mqtt_wr_sock(c, pkt + sent, len - sent, 0, &why);
    if (n <= 0) {
      net_free(pkt);
      return fail(n == 0 ? uint8_t{MQTT_R_WOULD_BLOCK} : why);
    }
    sent += static_cast<uint32_t>(n);
  }
  net_free(pkt);
  mqtt_stats.sent[MQTTP_CONNECT][0]++;
  c->state = MQTT_MQTT_CONNECTING;

  int32_t tv[2] = {static_cast<int32_t>(c->connack_wait_s), 0};
  zubo_setsockopt(c->sock, 0xFFFF, ZUBO_SO_RCVTIMEO, tv, sizeof tv);
  uint8_t head[5] = {};
  if (!read_full(c, head, 2, &why)) return fail(why);
  if ((head[0] >> 4) != MQTTP_CONNACK) return fail(MQTT_R_NOT_CONNACK);
  uint32_t hlen = 2;
  while ((head[hlen - 1] & 0x80u) && hlen < 5) {
    if (!read_full(c, head + hlen, 1, &why)) return fail(why);
    hlen++;
  }
  uint32_t remaining = 0;
  // A CONNACK is 4 bytes: a broker's longer claim is not read into memory.
  if (mqttp_decode_remaining(head + 1, hlen - 1, &remaining) <= 0 || remaining > 2) {
    mqtt_stats.err_parse++;
    return fail(MQTT_R_CONNACK_PARSE);
  }
  uint8_t packet[8] = {};
  memcpy(packet, head, hlen);
  if (remaining && !read_full(c, packet + hlen, remaining, &why)) return fail(why);
  uint8_t rc = 0;
  if (mqttp_deserialize_connack(session_present, &rc, packet, hlen + remaining) != 1) {
    mqtt_stats.err_parse++;
    return fail(MQTT_R_CONNACK_PARSE);
  }
  mqtt_stats.received[MQTTP_CONNACK][0]++;
  if (rc != 0) {
    mqtt_stats.err_refused++;
    if (c->event) c->event(c, refused_code(rc));
    c->flags |= MQTT_CF_DYING_TOLD;
    return fail(MQTT_R_REFUSED);
  }
  set_opt_word(c->sock, 0x1016, 1);
  c->state = MQTT_MQTT_CONNECTED;
  count_connected(c);
  why = static_cast<uint8_t>(after_connack(c, *session_present));
  if (why != MQTT_R_OK) {
    mqtt_stats.err_restore++;
    return fail(why);
  }
  return set_up();
}

extern "C" int mqtt_tx_connect(mqtt_conn *c, uint8_t *reason) {
  const bool secured = c->tls_flags || c->cert_kind;
  if (c->state != (secured ? MQTT_SSL_CONNECTED : MQTT_TCP_CONNECTED)) {
    *reason = MQTT_R_NOT_CONNECTED;
    return -1;
  }
  uint8_t *pkt = nullptr;
  uint32_t len = 0;
  uint8_t why = static_cast<uint8_t>(serialise_connect(c, &pkt, &len));
  if (why != MQTT_R_OK) {
    *reason = why;
    return -1;
  }
  uint32_t sent = 0;
  if (mqtt_send_now(c, pkt, len, &sent, reason) != 0) {
    net_free(pkt);
    return -1;
  }
  mqtt_tx_record *r = mqtt_new_txcb(MQTTP_CONNACK, pkt, len, sent, 0, 0);
  if (!r || mqtt_add_txcb(c, r) != 0) {
    net_free(r);
    net_free(pkt);
    *reason = MQTT_R_NO_MEMORY;
    return -1;
  }
  c->state = MQTT_MQTT_CONNECTING;
  *reason = MQTT_R_OK;
  return 0;
}

extern "C" void mqtt_connack_done(mqtt_conn *c, uint8_t session_present, uint8_t rc) {
  if (rc != 0) {
    mqtt_stats.err_refused++;
    net_free(c->rx.buf);
    c->rx.buf = nullptr;
    c->state = MQTT_DYING;
    c->flags |= MQTT_CF_DYING_TOLD;
    if (c->event) c->event(c, refused_code(rc));
    return;
  }
  c->state = MQTT_MQTT_CONNECTED;
  count_connected(c);
  mqtt_restored *had = c->restored;
  if (after_connack(c, session_present) != MQTT_R_OK) {
    mqtt_stats.err_restore++;
    c->state = MQTT_DYING;
    return;
  }
  // The restored subscriptions are the connection's own now: their
  // callbacks learn they are active again.
  if (had && session_present) {
    for (mqtt_sub_group *g = c->subs; g; g = g->next)
      for (uint32_t i = 0; i < g->count; i++) {
        mqtt_sub_entry &e = g->entries[i];
        for (uint32_t k = 0; k < e.cb_count; k++)
          if (e.cbs[k].cb) e.cbs[k].cb(c, 1, e.topic, e.topic_len, nullptr, 0, e.granted, e.cbs[k].value);
      }
  }
  if (c->event) c->event(c, MQTT_EV_CONNECTED);
}

extern "C" void mqtt_conn_establish(mqtt_conn *c) {
  const bool secured = c->tls_flags || c->cert_kind;
  uint8_t reason = 0;
  switch (c->state) {
  case MQTT_TCP_CONNECTING: {
    bool ok = false;
    int32_t err = sock_error(c->sock, &ok);
    if (ok && err == ZUBO_EINPROGRESS) return;
    // A socket that reports no error may still be connecting: only a
    // connected peer address ends the wait.
    uint8_t peer[36];
    uint32_t plen = sizeof peer;
    if (ok && err == 0 && zubo_getpeername(c->sock, peer, &plen) != 0) return;
    if (!ok || err != 0) {
      c->state = MQTT_DYING;
      if (c->event) c->event(c, MQTT_EV_TCP_FAILED);
      return;
    }
    if (secured) {
      c->state = MQTT_SSL_CONNECTING;
      return;
    }
    c->state = MQTT_TCP_CONNECTED;
    if (mqtt_tx_connect(c, &reason) != 0) c->state = MQTT_DYING;
    return;
  }
  case MQTT_SSL_CONNECTING: {
    int32_t rc = mqtt_ssl_cert_load(c) == 0 ? mqtt_start_ssl_connection(c) : -1;
    if (rc == SSL_OK_HS) {
      c->state = MQTT_SSL_CONNECTED;
      if (mqtt_tx_connect(c, &reason) != 0) c->state = MQTT_DYING;
    } else {
      // A server whose dates, name or chain failed the check is never
      // talked to (the wrapper closed the connection), and a handshake
      // that failed does not come back: either way the connect failed.
      mqtt_stats.err_tls++;
      c->state = MQTT_DYING;
    }
    return;
  }
  default: return;
  }
}

namespace {

// The QoS exchanges a session that is not clean keeps across a disconnect
// (MQTT 3.1.1 4.1): copies of the publishes and PUBRELs awaiting their
// acknowledgement, to go again once connected, and of the messages to us
// awaiting their PUBREL, kept unsent so the broker's copy is not
// delivered twice. The originals stay queued until the record is freed.
mqtt_restored *keep_exchanges(const mqtt_conn *c) {
  auto *kept = static_cast<mqtt_restored *>(net_zalloc(sizeof(mqtt_restored)));
  if (!kept) {
    mqtt_stats.err_memory++;
    return nullptr;
  }
  mqtt_tx_record **tail = &kept->tx;
  for (const mqtt_tx_record *r = c->tx; r; r = r->next) {
    if (r->awaited != MQTTP_PUBACK && r->awaited != MQTTP_PUBREC && r->awaited != MQTTP_PUBCOMP &&
        r->awaited != MQTTP_PUBREL)
      continue;
    auto *buf = static_cast<uint8_t *>(dup_bytes(r->buf, r->len));
    mqtt_tx_record *copy = buf ? mqtt_new_txcb(r->awaited, buf, r->len, r->len, r->msg_id, r->qos) : nullptr;
    if (!copy) {
      net_free(buf);
      mqtt_stats.err_memory++;
      F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "mqtt: exchange of id %d not kept (no memory)", r->msg_id);
      continue;
    }
    *tail = copy;
    tail = &copy->next;
  }
  return kept;
}

}  // namespace

extern "C" int mqtt_disconnect(mqtt_conn *c, void *persist, uint8_t *reason) {
  if (!c || !reason) {
    if (reason) *reason = MQTT_R_INVALID;
    return -1;
  }
  // The list lock first, as everywhere: connect holds it while it takes a
  // connection's mutex.
  MQTT_LOCK(mqtt_client_lock);
  MQTT_LOCK(c->mutex);
  *reason = MQTT_R_OK;
  if (c->refs > 1) {
    c->refs--;
    *reason = MQTT_R_STILL_HELD;
    MQTT_UNLOCK(c->mutex);
    MQTT_UNLOCK(mqtt_client_lock);
    return 0;
  }
  c->refs = 0;
  if (persist && !c->clean_session) {
    auto **kept = static_cast<mqtt_restored **>(persist);
    mqtt_free_restored(*kept);
    *kept = keep_exchanges(c);
  }
  if (c->state == MQTT_DYING || c->state < MQTT_MQTT_CONNECTING || c->state > MQTT_MQTT_CONNECTED) {
    MQTT_UNLOCK(c->mutex);
    mqtt_conn_destroy(c, 0);
    MQTT_UNLOCK(mqtt_client_lock);
    return 0;
  }
  static const uint8_t kDisconnect[2] = {0xE0, 0x00};
  uint32_t sent = 0;
  uint8_t why = 0;
  int rc = mqtt_send_now(c, kDisconnect, 2, &sent, &why);
  c->state = MQTT_MQTT_TERMINATING;
  if (rc != 0 || sent == 2) {
    MQTT_UNLOCK(c->mutex);
    mqtt_conn_destroy(c, 0);
    MQTT_UNLOCK(mqtt_client_lock);
    return 0;
  }
  auto *buf = static_cast<uint8_t *>(dup_bytes(kDisconnect, 2));
  mqtt_tx_record *r = buf ? mqtt_new_txcb(MQTT_TX_NONE, buf, 2, sent, 0, 0) : nullptr;
  if (!r || mqtt_add_txcb(c, r) != 0) {
    net_free(buf);
    net_free(r);
    MQTT_UNLOCK(c->mutex);
    mqtt_conn_destroy(c, 0);
    MQTT_UNLOCK(mqtt_client_lock);
    return 0;
  }
  MQTT_UNLOCK(c->mutex);
  MQTT_UNLOCK(mqtt_client_lock);
  mqtt_port_wake(mqtt_wake_signal);
  return 0;
}

extern "C" void mqtt_conn_destroy(mqtt_conn *c, int take_lock) {
  if (!c) return;
  if (take_lock) MQTT_LOCK(mqtt_client_lock);
  for (mqtt_conn **p = &mqtt_conn_list; *p; p = &(*p)->next)
    if (*p == c) {
      *p = c->next;
      break;
    }
  if (take_lock) MQTT_UNLOCK(mqtt_client_lock);
  net_free(c->rx.buf);
  for (mqtt_tx_record *r = c->tx, *n; r; r = n) {
    n = r->next;
    net_free(r->buf);
    net_free(r);
  }
  mqtt_free_groups(c->subs);
  mqtt_free_restored(c->restored);
  net_free(c->will_topic);
  net_free(c->will_msg);
  net_free(c->user);
  net_free(c->password);
  if (c->tls_conn || c->tls_obj) {
    c->state = MQTT_SSL_TERMINATING;
    mqtt_ssl_release(c);
  }
  net_free(c->ca_list);
  net_free(c->client_cert);
  net_free(c->cert);
  net_free(c->sni_name);
  if (c->sock >= 0) {
    c->state = MQTT_TCP_TERMINATING;
    zubo_socketclose(c->sock);
  }
  mqtt_port_mutex_free(c->mutex);
  net_free(c);
}

extern "C" uint16_t mqtt_new_msg_id(void) {
  // The generator gives 0 when it fails: a counter of our own stands in
  // then, so that ids still differ from each other and from 0.
  static uint16_t fallback;
  uint16_t id = static_cast<uint16_t>(secure_random_u32());
  if (id == 0) {
    if (++fallback == 0) fallback = 1;
    id = fallback;
  }
  return id;
}
