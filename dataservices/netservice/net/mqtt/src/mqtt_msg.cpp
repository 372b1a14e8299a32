// The message side of the MQTT client: publish with QoS 0 to 2, subscribe
// and unsubscribe with per-topic callbacks, both directions of the
// acknowledgement exchanges, the dispatch of a received packet and the
// topic-filter match. Callers hold the connection's mutex (the API calls
// take it; the driver holds it around the dispatch).
#include <string.h>

#include "f3_msg.h"
#include "mqtt_packet.h"
#include "mqttc.h"
#include "net_os.h"

namespace {

bool id_in_use(const mqtt_conn *c, uint16_t id) {
  for (const mqtt_tx_record *r = c->tx; r; r = r->next)
    if (r->msg_id == id) return true;
  for (const mqtt_sub_group *g = c->subs; g; g = g->next)
    if (g->msg_id == id) return true;
  return false;
}

// An id still awaiting its acknowledgement is not drawn again: the broker
// would take the new packet for a duplicate of the old.
uint16_t fresh_id(const mqtt_conn *c) {
  uint16_t id = mqtt_new_msg_id();
  for (int i = 0; i < 16 && id_in_use(c, id); i++) id = mqtt_new_msg_id();
  return id;
}

// The whole queue is looked at: a record past the first ten (eleven QoS 2
// messages awaiting their PUBREL) was never found, so its PUBREL left it
// queued for good and the broker's DUP copy was delivered again.
mqtt_tx_record **find_tx(mqtt_conn *c, uint8_t awaited, uint16_t id, bool by_id) {
  for (mqtt_tx_record **p = &c->tx; *p; p = &(*p)->next)
    if ((*p)->awaited == awaited && (!by_id || (*p)->msg_id == id)) return p;
  return nullptr;
}

// Removes the record awaiting this acknowledgement; -1 when none is queued.
int mqtt_process_tx_cb(mqtt_conn *c, uint8_t awaited, uint16_t id, bool by_id) {
  mqtt_tx_record **p = find_tx(c, awaited, id, by_id);
  if (!p) {
    F3_MSG_2(F3_SSID_DFLT, F3_LVL_ERROR, "mqtt: no record awaits type %d id %d", awaited, id);
    return -1;
  }
  mqtt_tx_record *r = *p;
  *p = r->next;
  net_free(r->buf);
  net_free(r);
  return 0;
}

// Sends a packet now when the queue is idle; queues it (awaiting `awaited`,
// or dropped once sent) when it must wait for an acknowledgement or did
// not go out whole. The packet buffer belongs to the queue or is freed.
int send_or_queue(mqtt_conn *c, uint8_t *buf, uint32_t len, uint8_t awaited, bool always_queue, uint16_t id,
                  uint8_t qos, uint8_t *reason) {
  uint32_t sent = 0;
  if (mqtt_send_now(c, buf, len, &sent, reason) != 0) {
    net_free(buf);
    return -1;
  }
  if (!always_queue && sent == len) {
    net_free(buf);
    *reason = MQTT_R_OK;
    return 0;
  }
  mqtt_tx_record *r = mqtt_new_txcb(always_queue ? awaited : MQTT_TX_NONE, buf, len, sent, id, qos);
  if (!r || mqtt_add_txcb(c, r) != 0) {
    net_free(r);
    net_free(buf);
    mqtt_stats.err_memory++;
    *reason = MQTT_R_NO_MEMORY;
    return -1;
  }
  *reason = MQTT_R_OK;
  return 0;
}

// A PUBACK, PUBREC or PUBCOMP for an id not in flight is the broker's
// answer to a copy we sent again (a PUBLISH or PUBREL) after its first
// answer had already come: the exchange is over, so the packet is logged
// and dropped, and the connection stays.
int not_in_flight(uint8_t type, uint16_t id) {
  F3_MSG_2(F3_SSID_DFLT, F3_LVL_MED, "mqtt: type %d for id %d not in flight, ignored", type, id);
  return 0;
}

int send_ack(mqtt_conn *c, mqttp_type type, uint16_t id, uint8_t awaited, bool always_queue, uint8_t *reason) {
  auto *buf = static_cast<uint8_t *>(net_zalloc(4));
  if (!buf) {
    *reason = MQTT_R_NO_MEMORY;
    return -1;
  }
  if (mqttp_serialize_ack(buf, 4, type, id) != 4) {
    net_free(buf);
    *reason = MQTT_R_SERIALISE;
    return -1;
  }
  return send_or_queue(c, buf, 4, awaited, always_queue, id, 2, reason);
}

mqtt_sub_entry *find_entry(mqtt_conn *c, const char *topic, uint32_t len) {
  for (mqtt_sub_group *g = c->subs; g; g = g->next)
    for (uint32_t i = 0; i < g->count; i++) {
      mqtt_sub_entry &e = g->entries[i];
      if (e.topic && e.topic_len == len && !memcmp(e.topic, topic, len)) return &e;
    }
  return nullptr;
}

void clear_entry(mqtt_sub_entry &e) {
  net_free(e.topic);
  e.topic = nullptr;
  e.topic_len = 0;
  e.cb_count = 0;
}

// Groups whose entries are all gone and that await no SUBACK are freed.
void prune_groups(mqtt_conn *c) {
  for (mqtt_sub_group **p = &c->subs; *p;) {
    mqtt_sub_group *g = *p;
    bool live = false;
    for (uint32_t i = 0; i < g->count; i++)
      if (g->entries[i].topic || g->entries[i].granted == MQTT_GRANTED_PENDING) live = true;
    if (live) {
      p = &g->next;
      continue;
    }
    *p = g->next;
    net_free(g);
  }
}

void save_if_kept(mqtt_conn *c) {
  if (!c->clean_session) mqtt_save_persist(c);
}

int on_suback(mqtt_conn *c, const uint8_t *pkt, uint32_t len) {
  uint16_t id = 0;
  int count = 0;
  uint8_t codes[MQTT_MAX_TOPICS];
  if (mqttp_deserialize_suback(&id, MQTT_MAX_TOPICS, &count, codes, pkt, len) != 1) return -1;
  if (mqtt_process_tx_cb(c, MQTTP_SUBACK, id, true) != 0) return -1;
  mqtt_sub_group *g = mqtt_find_subcb_by_id(c, id);
  // A SUBACK answers every topic of its SUBSCRIBE: fewer codes would leave
  // topics unanswered (and past the packet).
  if (!g || static_cast<uint32_t>(count) != g->count) return -1;
  for (uint32_t i = 0; i < g->count; i++) {
    mqtt_sub_entry &e = g->entries[i];
    e.granted = codes[i];
    for (uint32_t k = 0; k < e.cb_count; k++) {
      mqtt_sub_cb &cb = e.cbs[k];
      if (cb.state != MQTT_CB_AWAITING) continue;
      const bool granted = codes[i] != MQTT_GRANTED_REFUSED;
      cb.state = granted ? MQTT_CB_ACTIVE : MQTT_CB_REFUSED;
      if (cb.cb) cb.cb(c, granted ? 1 : 0, e.topic, e.topic_len, nullptr, 0, codes[i], cb.value);
    }
  }
  save_if_kept(c);
  return 0;
}

int on_publish(mqtt_conn *c, const uint8_t *pkt, uint32_t len) {
  mqttp_publish p{};
  if (mqttp_deserialize_publish(&p, pkt, len) != 1) return -1;
  if (p.qos > 2 || (p.qos && p.packet_id == 0)) return -1;
  uint8_t reason = 0;
  if (p.qos == 1 && mqtt_puback2(c, p.packet_id, &reason) != 0) return -1;
  if (p.qos == 2) {
    // A QoS 2 message is delivered once: a broker's DUP copy while our
    // PUBREC still awaits its PUBREL is answered again, not delivered.
    if (find_tx(c, MQTTP_PUBREL, p.packet_id, true)) {
      return send_ack(c, MQTTP_PUBREC, p.packet_id, MQTT_TX_NONE, false, &reason);
    }
    if (mqtt_pubrec2(c, p.packet_id, &reason) != 0) return -1;
  }
  uint32_t called = 0;
  for (mqtt_sub_group *g = c->subs; g; g = g->next)
    for (uint32_t i = 0; i < g->count; i++) {
      mqtt_sub_entry &e = g->entries[i];
      if (!e.topic || e.granted == MQTT_GRANTED_REFUSED) continue;
      if (!mqtt_topic_match(e.topic, e.topic_len, p.topic.data, p.topic.len)) continue;
      for (uint32_t k = 0; k < e.cb_count; k++)
        if (e.cbs[k].state == MQTT_CB_ACTIVE && e.cbs[k].cb) {
          e.cbs[k].cb(c, 2, p.topic.data, p.topic.len, p.payload, p.payload_len, p.qos, e.cbs[k].value);
          called++;
        }
    }
  if (!called && c->deliver_unmatched && c->subs && c->subs->count && c->subs->entries[0].cb_count &&
      c->subs->entries[0].cbs[0].cb)
    c->subs->entries[0].cbs[0].cb(c, 2, p.topic.data, p.topic.len, p.payload, p.payload_len, p.qos,
                                  c->subs->entries[0].cbs[0].value);
  F3_MSG_2(F3_SSID_DFLT, F3_LVL_LOW, "\n dup = %d, retain = %d ", p.dup, p.retain);
  return 0;
}

}  // namespace

extern "C" int mqtt_topic_match(const char *filter, uint32_t flen, const char *topic, uint32_t tlen) {
  uint32_t f = 0, t = 0;
  while (f < flen) {
    const char ch = filter[f];
    if (ch == '#') return f + 1 == flen && (f == 0 || filter[f - 1] == '/');
    if (ch == '+') {
      // One level: up to the next '/' of the topic, never across it.
      while (t < tlen && topic[t] != '/') t++;
      f++;
      continue;
    }
    if (t >= tlen) {
      // "a/#" also matches "a": the parent level of a multi-level wildcard.
      return flen - f == 2 && filter[f] == '/' && filter[f + 1] == '#';
    }
    if (ch != topic[t]) return 0;
    f++;
    t++;
  }
  return t == tlen;
}

extern "C" uint32_t mqtt_topic_count(const mqtt_conn *c) {
  uint32_t n = 0;
  for (const mqtt_sub_group *g = c->subs; g; g = g->next)
    for (uint32_t i = 0; i < g->count; i++)
      if (g->entries[i].topic) n++;
  return n;
}

extern "C" void mqtt_free_groups(mqtt_sub_group *groups) {
  for (mqtt_sub_group *g = groups, *n; g; g = n) {
    n = g->next;
    for (uint32_t i = 0; i < g->count; i++) net_free(g->entries[i].topic);
    net_free(g);
  }
}

extern "C" void mqtt_free_restored(mqtt_restored *r) {
  if (!r) return;
  mqtt_free_groups(r->groups);
  for (mqtt_tx_record *t = r->tx, *n; t; t = n) {
    n = t->next;
    net_free(t->buf);
    net_free(t);
  }
  net_free(r);
}

extern "C" mqtt_sub_group *mqtt_find_subcb_by_id(mqtt_conn *c, uint32_t id) {
  for (mqtt_sub_group *g = c->subs; g; g = g->next)
    if (g->msg_id == id) return g;
  F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "mqtt: no subscription with id %d", id);
  return nullptr;
}

extern "C" int mqtt_publish2(mqtt_conn *c, const char *topic, uint32_t topic_len, const uint8_t *payload,
                             int32_t payload_len, int32_t qos, int32_t retain, uint8_t *reason,
                             mqtt_pub_event_fn cb, uint16_t *msg_id) {
  if (!reason) return -1;
  if (!c || !topic || topic_len < 1 || topic_len > 0xFFFF || !payload || payload_len < 0 || qos < 0 || qos > 2 ||
      static_cast<uint32_t>(payload_len) > MQTTP_MAX_REMAINING - 4 - topic_len) {
    *reason = MQTT_R_INVALID;
    return -1;
  }
  MQTT_LOCK(c->mutex);
  int rc = -1;
  if (c->state != MQTT_MQTT_CONNECTED) {
    *reason = MQTT_R_NOT_CONNECTED;
  } else {
    c->pub_event = cb;
    mqttp_publish p{};
    p.qos = static_cast<uint8_t>(qos);
    p.retain = retain ? 1 : 0;
    p.packet_id = qos ? fresh_id(c) : 0;
    p.topic = {topic, static_cast<uint16_t>(topic_len)};
    p.payload = payload;
    p.payload_len = static_cast<uint32_t>(payload_len);
    const uint32_t len = mqttp_packet_len(2 + topic_len + (qos ? 2u : 0u) + static_cast<uint32_t>(payload_len));
    auto *buf = static_cast<uint8_t *>(net_zalloc(len));
    if (!buf) {
      *reason = MQTT_R_NO_MEMORY;
    } else if (mqttp_serialize_publish(buf, len, &p) != static_cast<int>(len)) {
      net_free(buf);
      *reason = MQTT_R_SERIALISE;
    } else {
      if (msg_id) *msg_id = p.packet_id;
      const uint8_t awaited = qos == 0 ? uint8_t{MQTT_TX_NONE} : qos == 1 ? uint8_t{MQTTP_PUBACK} : uint8_t{MQTTP_PUBREC};
      rc = send_or_queue(c, buf, len, awaited, qos > 0, p.packet_id, static_cast<uint8_t>(qos), reason);
    }
  }
  MQTT_UNLOCK(c->mutex);
  if (rc == 0) mqtt_port_wake(mqtt_wake_signal);
  return rc;
}

extern "C" int mqtt_pubrel2(mqtt_conn *c, uint16_t id, uint8_t *reason) {
  if (c->state != MQTT_MQTT_CONNECTED) {
    *reason = MQTT_R_NOT_CONNECTED;
    return -1;
  }
  return send_ack(c, MQTTP_PUBREL, id, MQTTP_PUBCOMP, true, reason);
}

extern "C" int mqtt_puback2(mqtt_conn *c, uint16_t id, uint8_t *reason) {
  return send_ack(c, MQTTP_PUBACK, id, MQTT_TX_NONE, false, reason);
}

extern "C" int mqtt_pubrec2(mqtt_conn *c, uint16_t id, uint8_t *reason) {
  return send_ack(c, MQTTP_PUBREC, id, MQTTP_PUBREL, true, reason);
}

extern "C" int mqtt_pubcomp2(mqtt_conn *c, uint16_t id, uint8_t *reason) {
  return send_ack(c, MQTTP_PUBCOMP, id, MQTT_TX_NONE, false, reason);
}

extern "C" int mqtt_ping2(mqtt_conn *c, uint8_t *reason) {
  if (c->state != MQTT_MQTT_CONNECTED) {
    *reason = MQTT_R_NOT_CONNECTED;
    return -1;
  }
  auto *buf = static_cast<uint8_t *>(net_zalloc(2));
  if (!buf) {
    *reason = MQTT_R_NO_MEMORY;
    return -1;
  }
  mqttp_serialize_zero(buf, 2, MQTTP_PINGREQ);
  const bool first = c->pings == 0;
  int rc = send_or_queue(c, buf, 2, MQTTP_PINGRESP, first, 0, 0, reason);
  if (rc == 0) c->pings++;
  return rc;
}

extern "C" int mqtt_chk_subscription(mqtt_conn *c, const char *topic, uint32_t len, int32_t qos, mqtt_sub_fn cb,
                                     uint32_t value) {
  if (qos < 0 || qos > 2) return 8;
  mqtt_sub_entry *e = find_entry(c, topic, len);
  if (!e) return 1;
  if (e->granted == MQTT_GRANTED_PENDING || e->granted == MQTT_GRANTED_REFUSED) return 6;
  if (e->granted < qos) {
    clear_entry(*e);
    return 1;
  }
  for (uint32_t k = 0; k < e->cb_count; k++)
    if (e->cbs[k].cb == cb && e->cbs[k].value == value && e->qos == qos) return 3;
  if (e->cb_count >= 2) return 4;
  e->cbs[e->cb_count++] = mqtt_sub_cb{value, cb, MQTT_CB_ADDING};
  return 2;
}

extern "C" void mqtt_del_subscription(mqtt_conn *c, const char *topic, uint32_t len, mqtt_sub_fn cb) {
  mqtt_sub_entry *e = find_entry(c, topic, len);
  if (!e) return;
  for (uint32_t k = 0; k < e->cb_count; k++)
    if (e->cbs[k].cb == cb) {
      for (uint32_t j = k + 1; j < e->cb_count; j++) e->cbs[j - 1] = e->cbs[j];
      e->cb_count--;
      return;
    }
}

extern "C" int mqtt_subscribe2(mqtt_conn *c, const char *const *topics, const uint32_t *lengths,
                               const int32_t *qos, int32_t *results, uint32_t count, mqtt_sub_fn cb,
                               uint32_t value, uint8_t *reason) {
  if (!reason) return -1;
  if (!c || !topics || !lengths || !qos || !results || count < 1 || count > MQTT_MAX_TOPICS) {
    *reason = MQTT_R_INVALID;
    return -1;
  }
  for (uint32_t i = 0; i < count; i++)
    if (!topics[i] || lengths[i] < 1 || lengths[i] > 0xFFFF) {
      *reason = MQTT_R_INVALID;
      return -1;
    }
  MQTT_LOCK(c->mutex);
  int rc = -1;
  uint32_t fresh = 0;
  mqtt_sub_group *g = nullptr;
  if (mqtt_topic_count(c) + count > MQTT_MAX_TOPICS) {
    *reason = MQTT_R_INVALID;
    goto out;
  }
  if (c->state != MQTT_MQTT_CONNECTED) {
    F3_MSG_SPRINTF(F3_SSID_DFLT, F3_LVL_ERROR, "mqtt: subscribe in state %s", mqtt_state_name(c->state));
    *reason = MQTT_R_NOT_CONNECTED;
    goto out;
  }
  for (uint32_t i = 0; i < count; i++) {
    results[i] = mqtt_chk_subscription(c, topics[i], lengths[i], qos[i], cb, value);
    if (results[i] == 1) fresh++;
  }
  for (uint32_t i = 0; i < count; i++) {
    if (results[i] == 1 || results[i] == 2) continue;
    // One refused topic refuses the call: what it added is withdrawn.
    for (uint32_t j = 0; j < count; j++)
      if (results[j] == 2) {
        mqtt_sub_entry *e = find_entry(c, topics[j], lengths[j]);
        if (e && e->cb_count && e->cbs[e->cb_count - 1].state == MQTT_CB_ADDING) e->cb_count--;
      }
    *reason = MQTT_R_TOPIC_REFUSED;
    goto out;
  }
  if (fresh) {
    g = static_cast<mqtt_sub_group *>(net_zalloc(sizeof(mqtt_sub_group) + (fresh - 1) * sizeof(mqtt_sub_entry)));
    if (!g) {
      *reason = MQTT_R_NO_MEMORY;
      goto withdraw;
    }
    mqttp_str filters[MQTT_MAX_TOPICS];
    uint8_t qs[MQTT_MAX_TOPICS];
    for (uint32_t i = 0, k = 0; i < count; i++) {
      if (results[i] != 1) continue;
      mqtt_sub_entry &e = g->entries[k];
      e.topic = static_cast<char *>(net_zalloc(lengths[i] + 1));
      if (!e.topic) {
        mqtt_free_groups(g);
        *reason = MQTT_R_NO_MEMORY;
        goto withdraw;
      }
      memcpy(e.topic, topics[i], lengths[i]);
      e.topic_len = lengths[i];
      e.qos = qos[i];
      e.granted = MQTT_GRANTED_PENDING;
      e.cbs[0] = mqtt_sub_cb{value, cb, MQTT_CB_AWAITING};
      e.cb_count = 1;
      filters[k] = {e.topic, static_cast<uint16_t>(e.topic_len)};
      qs[k] = static_cast<uint8_t>(e.qos);
      g->count = ++k;
    }
    g->msg_id = fresh_id(c);
    uint32_t remaining = 2;
    for (uint32_t k = 0; k < g->count; k++) remaining += 3 + g->entries[k].topic_len;
    const uint32_t len = mqttp_packet_len(remaining);
    auto *buf = static_cast<uint8_t *>(net_zalloc(len));
    if (!buf || mqttp_serialize_subscribe(buf, len, static_cast<uint16_t>(g->msg_id), static_cast<int>(g->count),
                                          filters, qs) != static_cast<int>(len)) {
      net_free(buf);
      mqtt_free_groups(g);
      *reason = buf ? MQTT_R_SERIALISE : MQTT_R_NO_MEMORY;
      goto withdraw;
    }
    if (send_or_queue(c, buf, len, MQTTP_SUBACK, true, static_cast<uint16_t>(g->msg_id), 0, reason) != 0) {
      mqtt_free_groups(g);
      goto withdraw;
    }
    g->next = c->subs;
    c->subs = g;
  }
  for (uint32_t i = 0; i < count; i++)
    if (results[i] == 2) {
      mqtt_sub_entry *e = find_entry(c, topics[i], lengths[i]);
      for (uint32_t k = 0; e && k < e->cb_count; k++)
        if (e->cbs[k].state == MQTT_CB_ADDING) e->cbs[k].state = MQTT_CB_ACTIVE;
    }
  *reason = MQTT_R_OK;
  rc = 0;
  goto out;
withdraw:
  for (uint32_t j = 0; j < count; j++)
    if (results[j] == 2) {
      mqtt_sub_entry *e = find_entry(c, topics[j], lengths[j]);
      if (e && e->cb_count && e->cbs[e->cb_count - 1].state == MQTT_CB_ADDING) e->cb_count--;
    }
out:
  MQTT_UNLOCK(c->mutex);
  if (rc == 0) mqtt_port_wake(mqtt_wake_signal);
  return rc;
}

extern "C" int mqtt_unsubscribe2(mqtt_conn *c, const char *const *topics, const uint32_t *lengths, uint32_t count,
                                 mqtt_sub_fn cb, uint8_t *reason) {
  if (!reason) return -1;
  if (!c || !topics || !lengths || count < 1 || count > MQTT_MAX_TOPICS) {
    *reason = MQTT_R_INVALID;
    return -1;
  }
  MQTT_LOCK(c->mutex);
  int rc = -1;
  if (c->state != MQTT_MQTT_CONNECTED) {
    *reason = MQTT_R_NOT_CONNECTED;
    MQTT_UNLOCK(c->mutex);
    return -1;
  }
  // Every topic is checked before any is changed: a refused call leaves
  // the subscriptions as they were.
  for (uint32_t i = 0; i < count; i++)
    if (!topics[i] || !find_entry(c, topics[i], lengths[i])) {
      *reason = MQTT_R_NOT_SUBSCRIBED;
      MQTT_UNLOCK(c->mutex);
      return -1;
    }
  mqttp_str filters[MQTT_MAX_TOPICS];
  uint32_t empty = 0, remaining = 2;
  for (uint32_t i = 0; i < count; i++) {
    mqtt_del_subscription(c, topics[i], lengths[i], cb);
    mqtt_sub_entry *e = find_entry(c, topics[i], lengths[i]);
    if (e && e->cb_count == 0) {
      filters[empty++] = {topics[i], static_cast<uint16_t>(lengths[i])};
      remaining += 2 + lengths[i];
    }
  }
  *reason = MQTT_R_OK;
  rc = 0;
  if (empty) {
    const uint32_t len = mqttp_packet_len(remaining);
    auto *buf = static_cast<uint8_t *>(net_zalloc(len));
    const uint16_t id = fresh_id(c);
    if (!buf || mqttp_serialize_unsubscribe(buf, len, id, static_cast<int>(empty), filters) != static_cast<int>(len)) {
      net_free(buf);
      *reason = buf ? MQTT_R_SERIALISE : MQTT_R_NO_MEMORY;
      rc = -1;
    } else {
      rc = send_or_queue(c, buf, len, MQTTP_UNSUBACK, true, id, 0, reason);
    }
    // Only the topics no callback holds any more are gone.
    for (uint32_t i = 0; i < count; i++) {
      mqtt_sub_entry *e = find_entry(c, topics[i], lengths[i]);
      if (e && e->cb_count == 0) clear_entry(*e);
    }
    prune_groups(c);
  }
  MQTT_UNLOCK(c->mutex);
  if (rc == 0) mqtt_port_wake(mqtt_wake_signal);
  return rc;
}

extern "C" int mqtt_dispatch(mqtt_conn *c) {
  const uint8_t *pkt = c->rx.buf;
  const uint32_t len = c->rx.filled;
  const uint8_t type = static_cast<uint8_t>(pkt[0] >> 4);
  const uint8_t qos = type == MQTTP_PUBLISH ? static_cast<uint8_t>((pkt[0] >> 1) & 3u) : uint8_t{0};
  // A PUBLISH with both QoS bits set is malformed: the connection is closed
  // (MQTT 3.1.1), and counted as a parse failure, not under a QoS of its own.
  if (qos > 2) {
    mqtt_stats.err_parse++;
    return -1;
  }
  mqtt_stats.received[type][qos]++;
  mqttp_type seen{};
  uint16_t id = 0;
  uint8_t reason = 0;
  switch (type) {
  case MQTTP_CONNACK: {
    uint8_t sp = 0, rc = 0;
    if (c->state != MQTT_MQTT_CONNECTING || mqttp_deserialize_connack(&sp, &rc, pkt, len) != 1) return -1;
    if (mqtt_process_tx_cb(c, MQTTP_CONNACK, 0, false) != 0) return -1;
    mqtt_connack_done(c, sp, rc);
    return 0;
  }
  case MQTTP_PUBLISH:
    if (c->state != MQTT_MQTT_CONNECTED) return -1;
    return on_publish(c, pkt, len);
  case MQTTP_PUBACK:
    if (mqttp_deserialize_ack(&seen, &id, pkt, len) != 1) return -1;
    if (!find_tx(c, MQTTP_PUBACK, id, true)) return not_in_flight(MQTTP_PUBACK, id);
    mqtt_process_tx_cb(c, MQTTP_PUBACK, id, true);
    if (c->pub_event) c->pub_event(c, MQTTP_PUBACK, 1, id);
    return 0;
  case MQTTP_PUBREC: {
    if (mqttp_deserialize_ack(&seen, &id, pkt, len) != 1) return -1;
    // The PUBREC must answer one of our QoS 2 publishes; which one is first
    // in the queue (a QoS 1 publish or a PINGREQ may be) does not matter.
    mqtt_tx_record **r = find_tx(c, MQTTP_PUBREC, id, true);
    if (!r) return not_in_flight(MQTTP_PUBREC, id);
    if ((*r)->qos != 2) return -1;
    mqtt_process_tx_cb(c, MQTTP_PUBREC, id, true);
    if (mqtt_pubrel2(c, id, &reason) != 0) return -1;
    if (c->pub_event) c->pub_event(c, MQTTP_PUBREC, 2, id);
    return 0;
  }
  case MQTTP_PUBREL:
    if (mqttp_deserialize_ack(&seen, &id, pkt, len) != 1) return -1;
    // A PUBREL sent again after our PUBCOMP was lost finds no record: it is
    // answered again, as the broker waits for that PUBCOMP.
    if (find_tx(c, MQTTP_PUBREL, id, true)) mqtt_process_tx_cb(c, MQTTP_PUBREL, id, true);
    return mqtt_pubcomp2(c, id, &reason);
  case MQTTP_PUBCOMP:
    if (mqttp_deserialize_ack(&seen, &id, pkt, len) != 1) return -1;
    {
      mqtt_tx_record **r = find_tx(c, MQTTP_PUBCOMP, id, true);
      if (!r) return not_in_flight(MQTTP_PUBCOMP, id);
      if ((*r)->qos != 2) return -1;
    }
    mqtt_process_tx_cb(c, MQTTP_PUBCOMP, id, true);
    if (c->pub_event) c->pub_event(c, MQTTP_PUBCOMP, 2, id);
    return 0;
  case MQTTP_SUBACK: return on_suback(c, pkt, len);
  case MQTTP_UNSUBACK:
    if (mqttp_deserialize_ack(&seen, &id, pkt, len) != 1 || mqtt_process_tx_cb(c, MQTTP_UNSUBACK, id, true) != 0)
      return -1;
    save_if_kept(c);
    return 0;
  case MQTTP_PINGRESP:
    if (len != 2 || mqtt_process_tx_cb(c, MQTTP_PINGRESP, 0, false) != 0) return -1;
    c->pings = 0;
    return 0;
  default: mqtt_stats.err_unknown++; return 0;
  }
}
