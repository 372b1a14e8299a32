// The subscriptions of sessions that are not clean, kept per client
// identifier in "/datatx/mqtt/mqtt_restore_persist": one 20136-byte record
// per identifier, each subscription group a block of big-endian words in
// one of its ten 2000-byte slots. The file is read back as outside input:
// every count and length is checked against its slot.
#include <string.h>

#include "efs.h"
#include "f3_msg.h"
#include "mqtt_packet.h"
#include "mqttc.h"
#include "net_os.h"

mqtt_sub_fn mqtt_restored_cb;

namespace {

constexpr uint32_t kIdBytes = 128;
constexpr uint32_t kSlotsAt = 136;

void put32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
uint32_t get32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}
uint32_t padded(uint32_t len) { return (len / 4 + 1) * 4; }

uint32_t live_entries(const mqtt_sub_group *g) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < g->count; i++)
    if (g->entries[i].topic) n++;
  return n;
}

// One group as a block; 0 when it does not fit a slot (it is not stored).
uint32_t build_block(const mqtt_sub_group *g, uint8_t *slot) {
  uint32_t size = 16;
  for (uint32_t i = 0; i < g->count; i++) {
    const mqtt_sub_entry &e = g->entries[i];
    if (!e.topic) continue;
    size += 4 + padded(e.topic_len) + 12 + 12 * e.cb_count;
    if (size >= MQTT_PERSIST_SLOT) return 0;
  }
  uint8_t *p = slot;
  put32(p, 0);
  put32(p + 4, size);
  put32(p + 8, live_entries(g));
  put32(p + 12, g->msg_id & 0xFFFFu);
  p += 16;
  for (uint32_t i = 0; i < g->count; i++) {
    const mqtt_sub_entry &e = g->entries[i];
    if (!e.topic) continue;
    put32(p, e.topic_len);
    memcpy(p + 4, e.topic, e.topic_len);
    p += 4 + padded(e.topic_len);
    put32(p, static_cast<uint32_t>(e.qos));
    put32(p + 4, static_cast<uint32_t>(e.granted));
    put32(p + 8, e.cb_count);
    p += 12;
    for (uint32_t k = 0; k < e.cb_count; k++) {
      put32(p, e.cbs[k].value);
      put32(p + 4, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(e.cbs[k].cb)));
      put32(p + 8, e.cbs[k].state);
      p += 12;
    }
  }
  return size;
}

// A block back into a group; null when it does not parse inside its slot.
mqtt_sub_group *parse_block(const uint8_t *slot) {
  const uint32_t size = get32(slot + 4), count = get32(slot + 8);
  if (size < 16 || size >= MQTT_PERSIST_SLOT || count < 1 || count > MQTT_MAX_TOPICS) return nullptr;
  auto *g = static_cast<mqtt_sub_group *>(net_zalloc(sizeof(mqtt_sub_group) + (count - 1) * sizeof(mqtt_sub_entry)));
  if (!g) return nullptr;
  g->msg_id = get32(slot + 12) & 0xFFFFu;
  uint32_t at = 16;
  for (uint32_t i = 0; i < count; i++) {
    mqtt_sub_entry &e = g->entries[i];
    if (at + 4 > size) goto bad;
    e.topic_len = get32(slot + at);
    if (e.topic_len < 1 || e.topic_len > size || at + 4 + padded(e.topic_len) + 12 > size) goto bad;
    e.topic = static_cast<char *>(net_zalloc(e.topic_len + 1));
    g->count = i + 1;
    if (!e.topic) goto bad;
    memcpy(e.topic, slot + at + 4, e.topic_len);
    at += 4 + padded(e.topic_len);
    e.qos = static_cast<int32_t>(get32(slot + at));
    e.granted = static_cast<int32_t>(get32(slot + at + 4));
    e.cb_count = get32(slot + at + 8);
    at += 12;
    if (e.qos < 0 || e.qos > 2 || e.cb_count > 2 || at + 12 * e.cb_count > size) goto bad;
    for (uint32_t k = 0; k < e.cb_count; k++) {
      // The stored code reference was this boot's or another's: the
      // callbacks come back through the application layer's adapter.
      e.cbs[k].value = get32(slot + at);
      e.cbs[k].cb = mqtt_restored_cb;
      e.cbs[k].state = get32(slot + at + 8);
      if (e.cbs[k].state < MQTT_CB_ADDING || e.cbs[k].state > MQTT_CB_REFUSED) goto bad;
      at += 12;
    }
  }
  return g;
bad:
  mqtt_free_groups(g);
  return nullptr;
}

bool id_matches(const uint8_t *record, const char *id, uint32_t len) {
  uint8_t want[kIdBytes] = {};
  memcpy(want, id, len < kIdBytes ? len : kIdBytes);
  return !memcmp(record, want, kIdBytes);
}

}  // namespace

extern "C" int mqtt_save_persist(mqtt_conn *c) {
  if (efs_mkdir("/datatx/", 0777) != 0 && efs_errno != EFS_EEXIST) return -1;
  if (efs_mkdir("/datatx/mqtt/", 0777) != 0 && efs_errno != EFS_EEXIST) return -1;
  auto *rec = static_cast<uint8_t *>(net_zalloc(MQTT_PERSIST_RECORD));
  if (!rec) return -1;
  int rc = -1;
  int fd = efs_open(MQTT_PERSIST_PATH, EFS_O_RDWR | EFS_O_CREAT, 0644);
  if (fd >= 0) {
    uint32_t index = 0;
    while (efs_read(fd, rec, MQTT_PERSIST_RECORD) == static_cast<int32_t>(MQTT_PERSIST_RECORD)) {
      if (id_matches(rec, c->client_id, c->client_id_len)) break;
      index++;
    }
    memset(rec, 0, MQTT_PERSIST_RECORD);
    memcpy(rec, c->client_id, c->client_id_len < kIdBytes ? c->client_id_len : kIdBytes);
    uint32_t blocks = 0;
    for (const mqtt_sub_group *g = c->subs; g && blocks < MQTT_PERSIST_SLOTS; g = g->next) {
      if (!live_entries(g)) continue;
      if (build_block(g, rec + kSlotsAt + blocks * MQTT_PERSIST_SLOT)) blocks++;
    }
    memcpy(rec + kIdBytes, &blocks, 4);
    if (efs_lseek(fd, static_cast<int32_t>(index * MQTT_PERSIST_RECORD), 0) >= 0 &&
        efs_write(fd, rec, MQTT_PERSIST_RECORD) == static_cast<int32_t>(MQTT_PERSIST_RECORD))
      rc = 0;
    efs_close(fd);
  }
  net_free(rec);
  if (rc != 0) F3_MSG(F3_SSID_DFLT, F3_LVL_ERROR, "mqtt: persisting the session failed");
  return rc;
}

extern "C" int mqtt_restore_persist_load(mqtt_restored **out, const char *client_id) {
  if (!out || !client_id) return -1;
  *out = nullptr;
  const uint32_t len = static_cast<uint32_t>(strnlen(client_id, MQTT_CLIENT_ID_MAX + 1));
  if (len > MQTT_CLIENT_ID_MAX) return -1;
  int fd = efs_open(MQTT_PERSIST_PATH, EFS_O_RDONLY);
  if (fd < 0) return -1;
  auto *rec = static_cast<uint8_t *>(net_zalloc(MQTT_PERSIST_RECORD));
  int rc = -1;
  while (rec && efs_read(fd, rec, MQTT_PERSIST_RECORD) == static_cast<int32_t>(MQTT_PERSIST_RECORD)) {
    if (!id_matches(rec, client_id, len)) continue;
    uint32_t blocks;
    memcpy(&blocks, rec + kIdBytes, 4);
    if (blocks > MQTT_PERSIST_SLOTS) break;
    auto *r = static_cast<mqtt_restored *>(net_zalloc(sizeof(mqtt_restored)));
    if (!r) break;
    mqtt_sub_group **tail = &r->groups;
    uint32_t topics = 0;
    bool ok = true;
    for (uint32_t i = 0; i < blocks && ok; i++) {
      mqtt_sub_group *g = parse_block(rec + kSlotsAt + i * MQTT_PERSIST_SLOT);
      if (!g || topics + g->count > MQTT_MAX_TOPICS) {
        mqtt_free_groups(g);
        ok = false;
        break;
      }
      topics += g->count;
      *tail = g;
      tail = &g->next;
    }
    if (!ok) {
      F3_MSG(F3_SSID_DFLT, F3_LVL_ERROR, "mqtt: stored session does not parse");
      mqtt_free_restored(r);
      break;
    }
    *out = r;
    rc = 0;
    break;
  }
  net_free(rec);
  efs_close(fd);
  return rc;
}

extern "C" int mqtt_restore_session(mqtt_conn *c) {
  mqtt_restored *r = c->restored;
  if (!r) {
    c->flags |= MQTT_CF_NOTHING_RESTORED;
    return -1;
  }
  mqtt_free_groups(c->subs);
  c->subs = r->groups;
  r->groups = nullptr;
  for (mqtt_tx_record *t = r->tx, *n; t; t = n) {
    n = t->next;
    if (t->awaited == MQTTP_PUBACK || t->awaited == MQTTP_PUBREC || t->awaited == MQTTP_PUBCOMP) {
      // Unsent from the start, so they go again in their order before
      // anything published after the connect (MQTT 3.1.1 4.6); the DUP
      // flag belongs to PUBLISH, a PUBREL's flags are fixed.
      t->retransmits = 0;
      t->sent = 0;
      if (t->awaited != MQTTP_PUBCOMP) t->buf[0] |= 0x08u;
      mqtt_add_txcb(c, t);
    } else if (t->awaited == MQTTP_PUBREL) {
      // A message to us already delivered: its record answers the broker's
      // copy after the reconnect, and is not sent again.
      t->sent = t->len;
      mqtt_add_txcb(c, t);
    } else {
      net_free(t->buf);
      net_free(t);
    }
  }
  r->tx = nullptr;
  mqtt_free_restored(r);
  c->restored = nullptr;
  return 0;
}
