// The zubo MQTT family: five client slots for loaded applications, the
// translation of an application's configuration into the client's own, the
// event adapters that run on the task "mqtt", and the kernel-call handler.
// A handle is the address of its context, but only a handle found in the
// slot table is ever used: an application's word is never dereferenced.
#include <string.h>

#include "mqtt_packet.h"
#include "net_os.h"
#include "net_util.h"
#include "vekt_mem.h"
#include "zubo_handles.h"
#include "zubo_mqtt_internal.h"
#include "zubo_socket.h"

#include <stddef.h>

// The record is copied byte for byte out of an application's memory, so a field that moved would
// be read from the wrong place without any other error.
static_assert(sizeof(zubo_mqtt_config) == 368 && offsetof(zubo_mqtt_config, client_id_len) == 204 &&
                  offsetof(zubo_mqtt_config, will_topic) == 216 && offsetof(zubo_mqtt_config, user) == 236 &&
                  offsetof(zubo_mqtt_config, tls_config) == 264 && offsetof(zubo_mqtt_config, client_cert) == 364,
              "the configuration's layout is shared with loaded applications");

namespace {

// What a handle stands for between kernel calls. The callbacks and TLS options are collected here
// before the connect, and the slot index leads back to the table entry that holds the connection.
struct zubo_mqtt_ctx {
  uint32_t slot;
  uint8_t deliver_unmatched;
  zubo_mqtt_config config;
  // One bit per option given through the TLS option call: 1 for cert_kind, 2 for cert_name, 4 for
  // tls_option.
  uint8_t tls_flags;
  uint8_t cert_kind;
  // An address in the application, not a copy of the text, which therefore has to stay in place
  // until the connect reads it.
  uint32_t cert_name;
  uint32_t tls_option;
  uint8_t state;
  zubo_callback_fn cb[4]; /* connect event, subscription result, message, publish event */
  // The module whose memory the event copies may write into.
  const vekt_module_mem_areas *module;
};
// Indexes into cb. The callback types 74 to 77 in the kernel-call handler follow the same order.
enum { CB_CONNECT, CB_SUBSCRIBE, CB_MESSAGE, CB_PUBLISH };

// One client. The slot owns the context and the kept exchanges, and holds the connection until
// mqtt_disconnect gives it back.
struct slot {
  zubo_mqtt_ctx *ctx;
  mqtt_conn *conn;
  // The open QoS exchanges of a session that is not clean, from its
  // disconnect to the connect that takes it up again.
  mqtt_restored *persist;
};
slot g_slots[ZUBO_MQTT_SLOTS];
// The context whose blocking connect runs on this thread: its events come
// before the slot holds the connection.
zubo_mqtt_ctx *g_connecting;
// Compared in ctx_of_conn, so that an event raised on another thread during the connect is not
// credited to the connecting context.
uint32_t g_connecting_tid;

uint32_t handle_of(const zubo_mqtt_ctx *ctx) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ctx)); }
void *ptr(uint32_t a) { return reinterpret_cast<void *>(static_cast<uintptr_t>(a)); }

// Compares the word with the addresses of the live contexts and returns the table's own pointer.
// Zero, a stale handle or a made-up one finds nothing.
zubo_mqtt_ctx *ctx_of(uint32_t handle) {
  if (!handle) return nullptr;
  for (slot &s : g_slots)
    if (s.ctx && handle_of(s.ctx) == handle) return s.ctx;
  return nullptr;
}

// The slot table is asked first. An event from inside mqtt_connect has no slot entry yet and falls
// back to g_connecting, on the connecting thread alone.
zubo_mqtt_ctx *ctx_of_conn(const mqtt_conn *conn) {
  for (slot &s : g_slots)
    if (s.ctx && s.conn == conn) return s.ctx;
  if (g_connecting && g_connecting_tid == mqtt_port_thread_id()) return g_connecting;
  return nullptr;
}

// Callbacks take eight words, the handle first and unused ones zero. An event whose callback was
// not set is dropped here.
void call(zubo_mqtt_ctx *ctx, int which, unsigned long a2, unsigned long a3 = 0, unsigned long a4 = 0,
          unsigned long a5 = 0, unsigned long a6 = 0) {
  if (ctx->cb[which]) ctx->cb[which](handle_of(ctx), a2, a3, a4, a5, a6, 0, 0);
}

// [address, address + size) in the context's module (data or shared area).
bool in_module(const zubo_mqtt_ctx *ctx, uint32_t address, uint32_t size) {
  const vekt_module_mem_areas *m = ctx->module;
  if (!m || !address) return false;
  // The end is computed in 64 bits so that it cannot wrap: 0xFFFFFFF0 plus 0x20 is 0x100000010,
  // not 0x10. The range must lie wholly in one of the two areas; one that straddles them is
  // refused.
  const uint64_t end = static_cast<uint64_t>(address) + size;
  return (address >= m->data_start && end <= m->data_end) ||
         (m->shared_start != m->shared_end && address >= m->shared_start && end <= m->shared_end);
}

void on_conn_event(mqtt_conn *conn, int32_t code) {
  zubo_mqtt_ctx *ctx = ctx_of_conn(conn);
  // The kept exchanges stay whatever the event: a dead connection is what
  // they are kept for.
  if (!ctx) return;
  call(ctx, CB_CONNECT, static_cast<unsigned long>(code));
}

void on_pub_event(mqtt_conn *conn, uint32_t type, uint32_t qos, uint32_t id) {
  zubo_mqtt_ctx *ctx = ctx_of_conn(conn);
  if (ctx) call(ctx, CB_PUBLISH, type, qos, id);
}

// Serves both as the message callback and as the result callback of subscriptions, including
// restored ones; event 2 marks a message. Without a shared-memory entry the client's own addresses
// are passed on. With one, the texts are first copied into the module's buffers.
void on_sub(mqtt_conn *conn, int32_t event, const char *topic, uint32_t topic_len, const uint8_t *payload,
            uint32_t payload_len, int32_t qos, uint32_t value) {
  zubo_mqtt_ctx *ctx = ctx_of_conn(conn);
  if (!ctx) return;
  const bool message = event == 2;
  uint32_t t = reinterpret_cast<uintptr_t>(topic), p = reinterpret_cast<uintptr_t>(payload);
  net_shm_entry *shm = net_shm_find(handle_of(ctx), 1);
  if (shm) {
    // The region holds two addresses, the topic buffer and the payload buffer. They are copied out
    // once, so the addresses checked are the ones written to even if the application changes the
    // region meanwhile.
    uint32_t pair[2];
    if (!in_module(ctx, shm->region, sizeof pair)) return;
    memcpy(pair, ptr(shm->region), sizeof pair);
    const uint32_t size = shm->word;
    // A buffer that is too small or outside the module drops the whole event: the callback is not
    // called with a shortened topic.
    if (size < topic_len || !in_module(ctx, pair[0], topic_len)) return;
    // Clears one byte past the topic when there is room, which terminates it: a 10-byte topic in a
    // size of 64 clears 11 bytes and fills 10. A topic that fills the size exactly gets no
    // terminator, so the length passed along is what counts.
    memset(ptr(pair[0]), 0, topic_len + 1 <= size && in_module(ctx, pair[0], topic_len + 1) ? topic_len + 1 : topic_len);
    memcpy(ptr(pair[0]), topic, topic_len);
    t = pair[0];
    if (message) {
      // The size covers topic and payload together: with 64 and a 10-byte topic, up to 54 payload
      // bytes pass. The subtraction cannot wrap, because a size below topic_len has already
      // returned.
      if (size - topic_len < payload_len || (payload_len && !in_module(ctx, pair[1], payload_len))) return;
      if (payload_len) memcpy(ptr(pair[1]), payload, payload_len);
      p = pair[1];
    }
  }
  if (message)
    call(ctx, CB_MESSAGE, 2, t, topic_len, p, payload_len);
  else
    call(ctx, CB_SUBSCRIBE, static_cast<unsigned long>(event), t, topic_len, static_cast<unsigned long>(qos), value);
}

// Folds the client's reason byte into the family's negative range: reason 5 becomes
// -(ZUBO_MQTT_ERR_BASE + 5).
int32_t err(uint8_t reason) { return -(ZUBO_MQTT_ERR_BASE + reason); }

}  // namespace

void zubo_mqtt_set_callback(uint32_t handle, uint32_t which, zubo_callback_fn fn) {
  zubo_mqtt_ctx *ctx = ctx_of(handle);
  if (ctx && which < 4) ctx->cb[which] = fn;
}

// Null both for an unknown handle and for a context that has no connection.
mqtt_conn *zubo_mqtt_conn_of(uint32_t handle) {
  zubo_mqtt_ctx *ctx = ctx_of(handle);
  return ctx ? g_slots[ctx->slot].conn : nullptr;
}

extern "C" void zubo_mqtt_reset(void) {
  // The contexts and kept exchanges lived in an earlier boot's heap:
  // forgotten, not freed.
  for (slot &s : g_slots) s = slot{};
  // Cleared with the slots, or ctx_of_conn could hand out a context of the old heap. The thread id
  // may stay, as it is read only while g_connecting is set.
  g_connecting = nullptr;
}

extern "C" void zubo_mqtt_module_stopped(const void *module) {
  if (!module) return;
  zubo_socket_firmware_scope(1);
  // Destroying a context clears just its own slot, so the walk can go on through the table.
  for (slot &s : g_slots)
    if (s.ctx && s.ctx->module == module) zubo_mqtt_destroy(handle_of(s.ctx));
  zubo_socket_firmware_scope(0);
}

extern "C" int32_t zubo_mqtt_new(uint32_t *handle) {
  if (!handle) return -1;
  // Slots fill from the top: with all five free, the first handle gets slot 4.
  for (int i = ZUBO_MQTT_SLOTS - 1; i >= 0; i--) {
    if (g_slots[i].ctx) continue;
    auto *ctx = static_cast<zubo_mqtt_ctx *>(net_zalloc(sizeof(zubo_mqtt_ctx)));
    if (!ctx) return -1;
    ctx->slot = static_cast<uint32_t>(i);
    // Fixed at creation, because the adapters later run on the task "mqtt", where the caller is no
    // longer the application. With a null module, in_module refuses every range and
    // zubo_mqtt_module_stopped passes the context by.
    ctx->module = static_cast<const vekt_module_mem_areas *>(zubo_handles::caller_module());
    g_slots[i] = slot{ctx, nullptr, 0};
    *handle = handle_of(ctx);
    return 0;
  }
  return -1;
}

// The connection goes first, while the slot still leads its events to the context. The slot is
// emptied before the context is freed, so the handle stops resolving before its memory is gone.
extern "C" int32_t zubo_mqtt_destroy(uint32_t handle) {
  zubo_mqtt_ctx *ctx = ctx_of(handle);
  if (!ctx) return -1;
  slot &s = g_slots[ctx->slot];
  if (s.conn) {
    uint8_t reason = 0;
    // The null argument means that no exchanges are kept, whatever the session's kind. The result
    // is not looked at: the slot is given up in any case.
    mqtt_disconnect(s.conn, nullptr, &reason);
  }
  mqtt_free_restored(s.persist);
  s = slot{};
  net_free(ctx);
  return 0;
}

// Runs in three steps: the configuration is translated, the earlier session is gathered from file
// and memory, and after a blocking connect the restored subscriptions are reported before the
// connect event. Returns 0, -1 for a bad handle or null configuration, or a code from err.
extern "C" int32_t zubo_mqtt_connect(uint32_t handle, const zubo_mqtt_config *cfg) {
  zubo_mqtt_ctx *ctx = ctx_of(handle);
  if (!ctx || !cfg) return -1;
  slot &s = g_slots[ctx->slot];
  // A handle whose connection died connects again on it: the same identity
  // revives that connection with its session, another one replaces it.
  mqtt_conn *const dead = s.conn;
  // A connection in any state but MQTT_DYING has to be disconnected before the handle can connect
  // again.
  if (dead && dead->state != MQTT_DYING) return err(MQTT_R_INVALID);
  // Kept in the context beyond this call: zubo_mqtt_disconnect reads clean_session from it to
  // decide whether the exchanges are saved.
  memcpy(&ctx->config, cfg, sizeof ctx->config);
  const zubo_mqtt_config &a = ctx->config;
  mqtt_client_config c{};
  memcpy(c.local, a.local, 36);
  memcpy(c.remote, a.broker, 36);
  c.nonblocking = a.nonblocking;
  // The text need not be terminated within its field, and the shorter of the two lengths wins:
  // "sensor-12" with a client_id_len of 6 becomes "sensor", with 40 it keeps its 9 characters.
  c.client_id_len = static_cast<uint32_t>(strnlen(a.client_id, sizeof a.client_id));
  if (a.client_id_len < c.client_id_len) c.client_id_len = a.client_id_len;
  memcpy(c.client_id, a.client_id, c.client_id_len);
  c.keep_alive_s = a.keep_alive_s;
  c.clean_session = a.clean_session;
  c.will_topic = static_cast<const char *>(ptr(a.will_topic));
  // A null address forces the length to 0, here and for the message, user and password below, so a
  // stray length does not come with a null pointer.
  c.will_topic_len = a.will_topic ? a.will_topic_len : 0;
  c.will_msg = static_cast<const uint8_t *>(ptr(a.will_msg));
  c.will_msg_len = a.will_msg ? a.will_msg_len : 0;
  c.will_qos = a.will_qos;
  c.will_retain = a.will_retain;
  c.user = static_cast<const char *>(ptr(a.user));
  c.user_len = a.user ? a.user_len : 0;
  c.password = static_cast<const uint8_t *>(ptr(a.password));
  c.password_len = a.password ? a.password_len : 0;
  c.connack_wait_s = a.connack_wait_s;
  c.sock_opt_count = a.sock_opt_count;
  c.sock_opts = static_cast<const mqtt_sock_opt *>(ptr(a.sock_opts));
  memcpy(c.tls_config, a.tls_config, sizeof c.tls_config);
  // The certificate settings come from earlier TLS option calls, not from the configuration, so
  // those calls have to precede the connect.
  c.tls_flags = ctx->tls_flags;
  c.cert_kind = ctx->cert_kind;
  c.ca_list = static_cast<const char *>(ptr(a.ca_list));
  c.client_cert = static_cast<const char *>(ptr(a.client_cert));
  c.cert = static_cast<const char *>(ptr(ctx->cert_name));
  c.deliver_unmatched = ctx->deliver_unmatched;
  c.event = on_conn_event;

  // Set before the load, because parse_block writes this pointer into each callback entry it
  // rebuilds.
  mqtt_restored_cb = on_sub;
  mqtt_restored *restored = nullptr;
  if (c.clean_session) {
    // A clean session starts with nothing of the last one.
    mqtt_free_restored(s.persist);
    s.persist = nullptr;
  } else {
    // The result can be ignored: the loader nulls its output first, so a missing file or an
    // unknown identifier just leaves restored null.
    mqtt_restore_persist_load(&restored, c.client_id);
    if (s.persist && !restored) {
      restored = s.persist;
    } else if (s.persist) {
      // Both sources exist: the subscriptions come from the file and the open exchanges from
      // memory. The list is moved and its old pointer nulled, so that freeing the old holder does
      // not free the exchanges too.
      restored->tx = s.persist->tx;
      s.persist->tx = nullptr;
      mqtt_free_restored(s.persist);
    }
    // Ownership has passed to restored. A failed connect puts it back below if it still holds
    // exchanges.
    s.persist = nullptr;
  }
  uint8_t reason = 0, session_present = 0;
  // Set just around the connect, so that events raised within it on this thread find their
  // context.
  g_connecting = ctx;
  g_connecting_tid = mqtt_port_thread_id();
  mqtt_conn *conn = mqtt_connect(&c, restored, &reason, &session_present);
  g_connecting = nullptr;
  if (!conn) {
    // The exchanges wait for the next connect; the subscriptions are read
    // again from the file then.
    if (restored) {
      // Dropped so that the next connect does not use an outdated list. With the groups gone, the
      // holder is worth keeping only for its exchanges.
      mqtt_free_groups(restored->groups);
      restored->groups = nullptr;
      if (restored->tx) s.persist = restored;
      else mqtt_free_restored(restored);
    }
    return err(reason);
  }
  if (dead) {
    // The revived connection counts this handle once; a new one lets the
    // dead one go.
    uint8_t why = 0;
    mqtt_disconnect(dead, nullptr, &why);
  }
  // From here ctx_of_conn finds the context through the table, on any thread.
  s.conn = conn;
  ctx->state = conn->state;
  // A revived connection reconnects on the task, which tells the event.
  if (c.nonblocking || conn == dead) return 0;
  // With no earlier session there are no subscriptions to report, just the connect event. After a
  // successful connect restored is tested for null but not read through.
  if (c.clean_session || !restored) {
    call(ctx, CB_CONNECT, 0);
    return 0;
  }
  // Keeps the subscription groups in place while they are walked; on_sub is called with the mutex
  // held.
  MQTT_LOCK(conn->mutex);
  if (!session_present && conn->restored) {
    // The broker kept nothing: every restored subscription is told it is gone.
    for (mqtt_sub_group *g = conn->restored->groups; g; g = g->next)
      for (uint32_t i = 0; i < g->count; i++)
        for (uint32_t k = 0; k < g->entries[i].cb_count; k++)
          on_sub(conn, 0, g->entries[i].topic, g->entries[i].topic_len, nullptr, 0, g->entries[i].granted,
                 g->entries[i].cbs[k].value);
    // Freed after the walk, because the topics handed to on_sub live in these groups.
    mqtt_free_restored(conn->restored);
    conn->restored = nullptr;
  } else if (session_present) {
    // The broker kept the session, so the groups are looked for on the connection itself, where
    // mqtt_restore_session moves them. Entries without a topic are empty places.
    for (mqtt_sub_group *g = conn->subs; g; g = g->next)
      for (uint32_t i = 0; i < g->count; i++) {
        mqtt_sub_entry &e = g->entries[i];
        if (!e.topic) continue;
        for (uint32_t k = 0; k < e.cb_count; k++) {
          const bool active = e.cbs[k].state == MQTT_CB_ACTIVE;
          // A subscription still being added, or refused, when it was stored cannot be relied on:
          // it is reported with event 0 and this value in place of a granted QoS.
          if (!active) e.qos = e.granted = MQTT_GRANTED_RESTORE_FAILED;
          on_sub(conn, active ? 1 : 0, e.topic, e.topic_len, nullptr, 0, e.granted, e.cbs[k].value);
        }
      }
  }
  MQTT_UNLOCK(conn->mutex);
  // Sent last, so the application knows the state of its subscriptions by the time it hears that
  // it is connected.
  call(ctx, CB_CONNECT, 0);
  return 0;
}

extern "C" int32_t zubo_mqtt_disconnect(uint32_t handle) {
  zubo_mqtt_ctx *ctx = ctx_of(handle);
  if (!ctx || !g_slots[ctx->slot].conn) return -1;
  slot &s = g_slots[ctx->slot];
  uint8_t reason = 0;
  // For a session that is not clean the open exchanges are handed to the slot, where the next
  // zubo_mqtt_connect picks them up.
  int rc = mqtt_disconnect(s.conn, ctx->config.clean_session ? nullptr : &s.persist, &reason);
  // Cleared even when the disconnect reports an error, so a second call returns -1 instead of
  // using the old pointer.
  s.conn = nullptr;
  if (rc != 0) return err(reason);
  return 0;
}

// A null payload is refused even with a length of 0. Argument errors and a missing connection have
// codes of their own, unlike the plain -1 of zubo_mqtt_publish.
extern "C" int32_t zubo_mqtt_publish_ext(uint32_t handle, const char *topic, const uint8_t *payload, int32_t len,
                                         int32_t qos, int32_t retain, uint16_t *msg_id) {
  zubo_mqtt_ctx *ctx = ctx_of(handle);
  if (!ctx || !topic || !payload || len < 0 || !*topic) return ZUBO_MQTT_ERR_ARG;
  mqtt_conn *conn = g_slots[ctx->slot].conn;
  if (!conn) return ZUBO_MQTT_ERR_NOT_CONNECTED;
  uint8_t reason = 0;
  uint16_t id = 0;
  if (mqtt_publish2(conn, topic, static_cast<uint32_t>(strlen(topic)), payload, len, qos, retain, &reason,
                    on_pub_event, &id) != 0)
    return err(reason);
  // Written on success alone; after an error the caller's variable is unchanged.
  if (msg_id) *msg_id = id;
  return 0;
}

extern "C" int32_t zubo_mqtt_publish(uint32_t handle, const char *topic, const uint8_t *payload, int32_t len,
                                     int32_t qos, int32_t retain) {
  zubo_mqtt_ctx *ctx = ctx_of(handle);
  // Checked here as well so that these cases give -1. What is left to the extended call, such as a
  // null payload, returns that call's code.
  if (!ctx || !topic || !*topic || !g_slots[ctx->slot].conn) return -1;
  return zubo_mqtt_publish_ext(handle, topic, payload, len, qos, retain, nullptr);
}

extern "C" int32_t zubo_mqtt_subscribe(uint32_t handle, const char *topic, int32_t qos) {
  zubo_mqtt_ctx *ctx = ctx_of(handle);
  if (!ctx || !topic || !*topic || !g_slots[ctx->slot].conn) return -1;
  const char *topics[1] = {topic};
  const uint32_t lengths[1] = {static_cast<uint32_t>(strlen(topic))};
  const int32_t qs[1] = {qos};
  int32_t results[1] = {};
  uint8_t reason = 0;
  // A return of 0 does not carry the granted QoS: results is not passed on, and the outcome is
  // reported through on_sub, which also receives the messages.
  if (mqtt_subscribe2(g_slots[ctx->slot].conn, topics, lengths, qs, results, 1, on_sub, 0, &reason) != 0)
    return err(reason);
  return 0;
}

extern "C" int32_t zubo_mqtt_unsubscribe(uint32_t handle, const char *topic) {
  zubo_mqtt_ctx *ctx = ctx_of(handle);
  if (!ctx || !topic || !*topic || !g_slots[ctx->slot].conn) return -1;
  const char *topics[1] = {topic};
  const uint32_t lengths[1] = {static_cast<uint32_t>(strlen(topic))};
  uint8_t reason = 0;
  // Names the same on_sub that zubo_mqtt_subscribe registered.
  if (mqtt_unsubscribe2(g_slots[ctx->slot].conn, topics, lengths, 1, on_sub, &reason) != 0) return err(reason);
  return 0;
}

// ---- the kernel calls -------------------------------------------------------

namespace {

bool mine(uint32_t address, uint32_t size) { return zubo_handles::in_app_memory(address, size); }

// A NUL-terminated text wholly in the caller's memory, at most max bytes.
bool app_text(uint32_t address, uint32_t max, uint32_t *len) {
  // The bound leaves room for the terminator: with max 255 the NUL may be at index 255, the 256th
  // byte.
  for (uint32_t i = 0; i <= max; i++) {
    // Each byte is checked before it is read, so a text ending on the last byte of the caller's
    // memory passes and nothing beyond it is touched.
    if (!mine(address + i, 1)) return false;
    if (static_cast<const char *>(ptr(address))[i] == 0) {
      *len = i;
      return true;
    }
  }
  return false;
}

// Every address inside an application's configuration names its memory.
bool config_ok(const zubo_mqtt_config &c) {
  // An absent address or a zero length passes, as there is nothing to read.
  auto opt = [](uint32_t a, uint32_t n) { return !a || !n || mine(a, n); };
  if (!opt(c.will_topic, c.will_topic_len) || !opt(c.will_msg, c.will_msg_len) || !opt(c.user, c.user_len) ||
      !opt(c.password, c.password_len))
    return false;
  // The count is limited before it is multiplied, so the size is at most 16 * 16 = 256 bytes and
  // cannot wrap. The array is checked before the loop below reads it.
  if (c.sock_opt_count > 16 || (c.sock_opt_count && !mine(c.sock_opts, c.sock_opt_count * 16))) return false;
  // Four words per option, with the value's address in word 2 and its length in word 3. A length
  // without an address is refused.
  const uint32_t *o = static_cast<const uint32_t *>(ptr(c.sock_opts));
  for (uint32_t i = 0; i < c.sock_opt_count; i++)
    if (!opt(o[i * 4 + 2], o[i * 4 + 3]) || (o[i * 4 + 3] && !o[i * 4 + 2])) return false;
  // The TLS names and the SNI name of the TLS configuration are read by
  // the client (and copied) too.
  uint32_t n = 0;
  if ((c.ca_list && !app_text(c.ca_list, 255, &n)) || (c.client_cert && !app_text(c.client_cert, 255, &n)))
    return false;
  uint16_t sni_len = 0;
  uint32_t sni = 0;
  // The SNI length sits at byte 90 of the TLS configuration and its address at byte 92; both are
  // copied out rather than read through a cast pointer.
  memcpy(&sni_len, c.tls_config + 90, 2);
  memcpy(&sni, c.tls_config + 92, 4);
  return !sni || !sni_len || mine(sni, sni_len);
}

// Turns an application's function and argument into a callback the firmware can call. If that
// fails, the one set before stays.
int32_t bind_callback(uint32_t handle, uint32_t which, uint32_t type, uint32_t function, uint32_t argument) {
  zubo_mqtt_ctx *ctx = ctx_of(handle);
  if (!ctx) return -1;
  zubo_callback_fn fn = nullptr;
  if (zubo_callback_create(type, handle, 0, ptr(argument), ptr(function), &fn, nullptr) != 0) return -1;
  ctx->cb[which] = fn;
  return 0;
}

// Splits a raw PUBLISH packet without needing a connection. Both output records are written only
// when the whole packet parses.
int32_t parse_publish(uint32_t buf, uint32_t len, uint32_t topic_rec, uint32_t outs) {
  if (!buf || !len || !mine(buf, len) || !mine(topic_rec, sizeof(zubo_mqtt_topic)) ||
      !mine(outs, sizeof(zubo_mqtt_publish_out)))
    return -1;
  // Parsed from a copy: the application's other threads cannot change the
  // packet between the length checks and the reads.
  auto *copy = static_cast<uint8_t *>(net_zalloc(len));
  if (!copy) return -1;
  memcpy(copy, ptr(buf), len);
  mqttp_publish p{};
  int32_t rc = -1;
  if (mqttp_deserialize_publish(&p, copy, len) == 1) {
    // The parser's pointers lead into the copy, so they are turned back into addresses in the
    // caller's buffer. With buf at 0x1000, a QoS 0 packet with a one-byte remaining length and
    // topic "a/b" gives the topic at 0x1004 and the payload at 0x1007.
    const zubo_mqtt_topic t{buf + static_cast<uint32_t>(reinterpret_cast<const uint8_t *>(p.topic.data) - copy),
                            p.topic.len};
    const zubo_mqtt_publish_out o{p.dup, p.qos, p.retain, p.packet_id,
                                  buf + static_cast<uint32_t>(p.payload - copy), p.payload_len};
    memcpy(ptr(topic_rec), &t, sizeof t);
    memcpy(ptr(outs), &o, sizeof o);
    rc = 0;
  }
  net_free(copy);
  return rc;
}

}  // namespace

// The client's sockets are the firmware's, whichever thread makes the
// call: the task "mqtt" drives them afterwards.
struct firmware_sockets {
  // Opened and closed by the object's lifetime, so each of the handler's many returns ends the
  // scope.
  firmware_sockets() { zubo_socket_firmware_scope(1); }
  ~firmware_sockets() { zubo_socket_firmware_scope(0); }
};

// Arguments arrive as plain words from the application. Addresses are checked against its memory
// here, because the functions called below take pointers and do not repeat that check.
extern "C" int32_t zubo_mqtt_kcall_handler(uint32_t id, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4,
                                           uint32_t a5, uint32_t a6, uint32_t a7, uint32_t, uint32_t, uint32_t,
                                           uint32_t, uint32_t) {
  firmware_sockets scope;
  uint32_t n = 0;
  switch (id) {
  case ZUBO_MQTT_ID_NEW: {
    // Checked before the context is made, so a bad output address does not use up a slot.
    if (!a1 || !mine(a1, 4)) return -1;
    uint32_t h = 0;
    if (zubo_mqtt_new(&h) != 0) return -1;
    memcpy(ptr(a1), &h, 4);
    return 0;
  }
  case ZUBO_MQTT_ID_DESTROY:
    if (!ctx_of(a1)) return -1;
    // The entry is keyed by the handle, which is a heap address: left behind, it would be found by
    // a later context placed at the same address. The handle is resolved first, so a wrong one
    // removes nothing.
    net_shm_remove(net_shm_reg, a1, 1);
    return zubo_mqtt_destroy(a1);
  case ZUBO_MQTT_ID_CONNECT: {
    if (!ctx_of(a1) || !a2 || !mine(a2, sizeof(zubo_mqtt_config))) return -1;
    zubo_mqtt_config c;
    // Copied before config_ok looks at it, so that the fields checked are the ones the connect
    // uses.
    memcpy(&c, ptr(a2), sizeof c);
    if (!config_ok(c)) return -1;
    return zubo_mqtt_connect(a1, &c);
  }
  case ZUBO_MQTT_ID_DISCONNECT: return zubo_mqtt_disconnect(a1);
  case ZUBO_MQTT_ID_PUBLISH:
  case ZUBO_MQTT_ID_PUBLISH_EXT: {
    const bool ext = id == ZUBO_MQTT_ID_PUBLISH_EXT;
    if (!ctx_of(a1)) return ext ? ZUBO_MQTT_ERR_ARG : -1;
    // An empty payload still needs a valid address, hence the one-byte check for a length of 0.
    // Lengths from 0x80000000 up are negative as signed values and are refused.
    if (!a2 || !app_text(a2, 0xFFFF, &n) || !a3 || static_cast<int32_t>(a4) < 0 || !mine(a3, a4 ? a4 : 1) ||
        (ext && a7 && !mine(a7, 2)))
      return ext ? ZUBO_MQTT_ERR_ARG : -1;
    uint16_t msg = 0;
    const auto *topic = static_cast<const char *>(ptr(a2));
    const auto *payload = static_cast<const uint8_t *>(ptr(a3));
    if (!ext)
      return zubo_mqtt_publish(a1, topic, payload, static_cast<int32_t>(a4), static_cast<int32_t>(a5), a6 != 0);
    int32_t rc =
        zubo_mqtt_publish_ext(a1, topic, payload, static_cast<int32_t>(a4), static_cast<int32_t>(a5), a6 != 0, &msg);
    // The message identifier reaches the caller only after a successful publish.
    if (rc == 0 && a7) memcpy(ptr(a7), &msg, 2);
    return rc;
  }
  case ZUBO_MQTT_ID_SUBSCRIBE:
    if (!a2 || !app_text(a2, 0xFFFF, &n)) return -1;
    return zubo_mqtt_subscribe(a1, static_cast<const char *>(ptr(a2)), static_cast<int32_t>(a3));
  case ZUBO_MQTT_ID_UNSUBSCRIBE:
    if (!a2 || !app_text(a2, 0xFFFF, &n)) return -1;
    return zubo_mqtt_unsubscribe(a1, static_cast<const char *>(ptr(a2)));
  case ZUBO_MQTT_ID_CONNECT_CB: return bind_callback(a1, CB_CONNECT, 74, a2, a3);
  case ZUBO_MQTT_ID_SUBSCRIBE_CB: return bind_callback(a1, CB_SUBSCRIBE, 75, a2, a3);
  case ZUBO_MQTT_ID_MESSAGE_CB: return bind_callback(a1, CB_MESSAGE, 76, a2, a3);
  case ZUBO_MQTT_ID_PUBLISH_CB: return bind_callback(a1, CB_PUBLISH, 77, a2, a3);
  case ZUBO_MQTT_ID_UNMATCHED: {
    zubo_mqtt_ctx *ctx = ctx_of(a1);
    if (!ctx) return -1;
    // Copied into the client's configuration by zubo_mqtt_connect, so a change takes effect at the
    // next connect.
    ctx->deliver_unmatched = a2 != 0;
    return 0;
  }
  case ZUBO_MQTT_ID_TLS_OPTION: {
    zubo_mqtt_ctx *ctx = ctx_of(a1);
    if (!ctx || a2 > 2 || !a3) return -1;
    // Option 0 takes one byte, option 1 a text of up to 255 characters and option 2 a four-byte
    // word. Each sets its flag once its argument has passed.
    if (a2 == 0) {
      if (!mine(a3, 1)) return -1;
      ctx->cert_kind = *static_cast<const uint8_t *>(ptr(a3));
      ctx->tls_flags |= 1u;
    } else if (a2 == 1) {
      if (!app_text(a3, 255, &n)) return -1;
      ctx->cert_name = a3;
      ctx->tls_flags |= 2u;
    } else {
      if (!mine(a3, 4)) return -1;
      memcpy(&ctx->tls_option, ptr(a3), 4);
      ctx->tls_flags |= 4u;
    }
    return 0;
  }
  case ZUBO_MQTT_ID_PARSE_PUBLISH: return parse_publish(a2, a3, a4, a5);
  default: return -1;
  }
}

// Both identifier ranges lead to the same handler. The second is registered even if the first
// fails, and 0 means that both succeeded.
int zubo_mqtt_register(void) {
  int a = zubo_register_handler_range(ZUBO_MQTT_ID_BASE, ZUBO_MQTT_ID_COUNT, zubo_mqtt_kcall_handler);
  int b = zubo_register_handler_range(ZUBO_MQTT_ID2_BASE, ZUBO_MQTT_ID2_COUNT, zubo_mqtt_kcall_handler);
  return a == 0 && b == 0 ? 0 : -1;
}
