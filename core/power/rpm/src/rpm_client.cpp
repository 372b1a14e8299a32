// The RPM client: the resource table with each key's requested and last-sent
// values per set, dirty tracking so that only changes are sent, the G-Link
// channel "rpm_requests", the next-active bundle, and the receive path that
// completes messages.
#include <string.h>

#include "glink.h"
#include "memheap.h"
#include "npa_resource.h"
#include "rpm_internal.h"

void rpm_mq_forget(void);

namespace {

constexpr uint32_t kLinkBit = 0x1;
constexpr uint32_t kKvpScratch = 128;
constexpr uint32_t kMaxInFlight = 24;
constexpr uint32_t kMisc = RPM_KEY('m', 'i', 's', 'c');
constexpr uint32_t kAbortKey = RPM_KEY('a', 'b', 'r', 't');
const char *const kSetNames[RPM_NUM_SETS] = {"active", "sleep", "next active"};

// One receiver of version 0 messages. The map finds links and key through the offsets given to
// rpm_map_create, so an entry must stay allocated and keep its key while it is in the map.
struct service {
  rpm_map_links links;
  uint32_t key;
  void (*handler)(kvp_t *payload, void *context);
  void *context;
};

// All state of the client. The mutex guards the resource table, the dirty counts and the shared
// buffers; the API functions take it, and the helpers they call rely on it being held.
struct client {
  bool initialized;
  rpm_mq *mq;
  rpm_map *services;
  glink_handle_type channel;
  // Owns no bytes of its own: dispatch points it at the received message and then at the value
  // inside it, so its contents are valid only during that call.
  kvp_t *incoming;
  // Per set, the number of resources whose dirty flag is set. Zero lets rpm_force_sync skip the
  // table walk.
  uint32_t dirty[RPM_NUM_SETS];
  uint8_t *tx_buffer;
  // Next-active messages laid end to end. It grows in rpm_client_send, and rpm_force_sync sends
  // and frees it as one transmission.
  uint8_t *bundle;
  uint32_t bundle_len;
  bool up;
  vekt_mutex_t mutex;
  vekt_signal_t link_signal;
  ULogHandle log;
  // Pointers sorted by type, then id. Each record is its own heap block, so a rpm_resource pointer
  // stays good when the table is reallocated or shifted.
  rpm_resource **table;
  uint32_t table_len;
  kvp_t *scratch;
  uint32_t waiters;
};
client g;

bool valid_set(uint32_t set) { return set < RPM_NUM_SETS; }

// The requested and last-sent slots of a set.
int req_slot(uint32_t set) { return set == RPM_ACTIVE_SET ? SLOT_ACTIVE_REQ : set == RPM_SLEEP_SET ? SLOT_SLEEP_REQ : SLOT_NAS_REQ; }
// The next active set has no sent slot of its own and shares the active one. Its requests are
// therefore compared with the last active value sent, and sending one updates that value.
int sent_slot(uint32_t set) { return set == RPM_SLEEP_SET ? SLOT_SLEEP_SENT : SLOT_ACTIVE_SENT; }

bool before(const rpm_resource *r, uint32_t type, uint32_t id) { return r->type < type || (r->type == type && r->id < id); }

// Binary search for the first index whose resource does not sort before (type, id), or table_len
// if there is none. With ids 0 and 2 of one type in the table, looking up id 1 gives index 1,
// which is also where it has to be inserted.
uint32_t lower_bound(uint32_t type, uint32_t id) {
  uint32_t lo = 0, hi = g.table_len;
  while (lo < hi) {
    uint32_t mid = (lo + hi) / 2;
    if (before(g.table[mid], type, id)) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

rpm_resource *find(uint32_t type, uint32_t id) {
  uint32_t i = lower_bound(type, id);
  return i < g.table_len && g.table[i]->type == type && g.table[i]->id == id ? g.table[i] : nullptr;
}

rpm_resource *find_or_create(uint32_t type, uint32_t id) {
  if (rpm_resource *r = find(type, id)) return r;
  auto *r = static_cast<rpm_resource *>(sys_calloc(1, sizeof(rpm_resource)));
  // The result goes into a local first; g.table is replaced only after both allocations are known
  // to have succeeded.
  auto **t = static_cast<rpm_resource **>(sys_realloc(g.table, (g.table_len + 1) * sizeof(rpm_resource *)));
  if (!r || !t) RPM_FATAL(type, id, 0);
  g.table = t;
  r->type = type;
  r->id = id;
  uint32_t at = lower_bound(type, id);
  memmove(g.table + at + 1, g.table + at, (g.table_len - at) * sizeof(rpm_resource *));
  g.table[at] = r;
  g.table_len++;
  // The queue does not exist until rpm_init has created it, hence the check. This runs after the
  // insertion so that a lookup through rpm_client_find already sees the new resource.
  if (g.mq) rpm_mq_refresh(g.mq);
  return r;
}

rpm_key_rec *find_key(rpm_resource *r, uint32_t key) {
  for (uint32_t i = 0; i < r->key_count; i++)
    if (r->keys[i].key == key) return &r->keys[i];
  return nullptr;
}

// Keeps the keys in ascending order. Adding a key may move the whole array, so a rpm_key_rec
// pointer obtained earlier must not be used after this call. For a key that already exists, length
// is ignored; for a new one it is the starting capacity of all its slots.
rpm_key_rec *find_or_add_key(rpm_resource *r, uint32_t key, uint32_t length) {
  if (rpm_key_rec *k = find_key(r, key)) return k;
  auto *keys = static_cast<rpm_key_rec *>(sys_realloc(r->keys, (r->key_count + 1) * sizeof(rpm_key_rec)));
  if (!keys) RPM_FATAL(key, 0, 0);
  r->keys = keys;
  uint32_t at = 0;
  while (at < r->key_count && r->keys[at].key < key) at++;
  memmove(r->keys + at + 1, r->keys + at, (r->key_count - at) * sizeof(rpm_key_rec));
  rpm_key_rec *k = &r->keys[at];
  *k = rpm_key_rec{};
  k->key = key;
  for (rpm_slot &s : k->slots) bytearray_init(&s.value, length);
  r->key_count++;
  return k;
}

// Changes the resource's flag and the per-set count together, so that g.dirty[set] equals the
// number of flagged resources. Setting the same state twice has no effect, which keeps a resource
// from being counted twice; a count that would drop below zero is fatal.
void set_resource_dirty(rpm_resource *r, uint32_t set, bool dirty) {
  if (r->dirty[set] == dirty) return;
  if (dirty) {
    g.dirty[set]++;
  } else {
    if (g.dirty[set] == 0) RPM_FATAL(set, 0, 0);
    g.dirty[set]--;
  }
  r->dirty[set] = dirty;
}

bool same(const rpm_slot &a, const rpm_slot &b) {
  // The length test on its own settles the empty case, so memcmp is not called on an empty value.
  return a.value.length == b.value.length && (!a.value.length || memcmp(a.value.data, b.value.data, a.value.length) == 0);
}

// Serialises the dirty keys of r into the scratch buffer. Returns whether the
// resource is left with no valid key (fully invalidated).
bool serialise(rpm_resource *r, uint32_t set) {
  kvp_clear(g.scratch);
  // A resource can be dirty with no dirty key: that is how a null buffer in rpm_post_request marks
  // it. The scratch buffer then stays empty and the return value alone tells the caller to
  // invalidate.
  if (r->dirty[set]) {
    for (uint32_t i = 0; i < r->key_count; i++) {
      rpm_key_rec &k = r->keys[i];
      if (!k.dirty[set]) continue;
      rpm_slot &req = k.slots[req_slot(set)];
      if (!req.valid) {
        rpm_log("\trpm_invalidated_key (key: 0x%08x)", k.key);
        // An entry of length zero withdraws this one key while others of the resource may stay
        // valid.
        kvp_put(g.scratch, k.key, 0, nullptr);
      } else {
        rpm_log("\trpm_dirty_key (key: 0x%08x) (length: 0x%08x)", k.key, req.value.length);
        kvp_put(g.scratch, k.key, req.value.length, req.value.data);
      }
      // What is being sent becomes the new reference for later posts. An invalid request copies
      // its validity too, so the next real value for the key counts as a change.
      rpm_slot &sent = k.slots[sent_slot(set)];
      sent.valid = req.valid;
      bytearray_copy(&sent.value, &req.value);
      k.dirty[set] = 0;
    }
    set_resource_dirty(r, set, false);
  }
  for (uint32_t i = 0; i < r->key_count; i++)
    if (r->keys[i].slots[req_slot(set)].valid) return false;
  return true;
}

// Retries for as long as the transport reports a lack of resources; any other failure is fatal, so
// a return means that the transport accepted the bytes.
void transmit(const uint8_t *bytes, uint32_t length) {
  for (;;) {
    glink_err_type rc = glink_tx(g.channel, nullptr, bytes, length, 0);
    if (rc == GLINK_STATUS_SUCCESS) return;
    if (rc != GLINK_STATUS_OUT_OF_RESOURCES) RPM_FATAL(rc, length, 0);
  }
}

// Polls the transport until the message is gone from the queue; the mutex is
// given up around each poll so that the receive path can complete it.
void churn_until(bool (*done)(uint32_t), uint32_t arg) {
  while (!done(arg)) {
    vekt_pimutex_unlock(&g.mutex);
    glink_err_type rc = glink_rpm_rx_poll(g.channel);
    vekt_pimutex_lock(&g.mutex);
    if (rc != GLINK_STATUS_SUCCESS) RPM_FATAL(rc, arg, 0);
  }
}
bool retired(uint32_t id) { return !rpm_mq_contains(g.mq, id); }
bool in_flight_below(uint32_t n) { return rpm_mq_in_flight_count(g.mq) <= n; }
// Stops as soon as a different message is the oldest, even if others are still in flight.
bool oldest_gone(uint32_t id) { return rpm_mq_oldest_in_flight(g.mq) != id; }

void complete(uint32_t msg_id) { rpm_mq_completed(g.mq, msg_id); }

void req_service(kvp_t *payload, void *) {
  rpm_rx_msg m = rpm_req_parse(payload->bytes.data, payload->bytes.length);
  if (m.kind == RPM_RX_INVALID) {
    rpm_log("rpm_wire_error (error: \"invalid packet\")");
    return;
  }
  if (m.kind == RPM_RX_ERROR) {
    char text[64] = {};
    // Copies at most 63 bytes; the zeroed array supplies the terminator for longer text.
    memcpy(text, m.error_text, m.error_text_len < sizeof text - 1 ? m.error_text_len : sizeof text - 1);
    ULogFront_Printf(g.log, 2, "rpm_wire_error (msg_id: 0x%08x) (error: \"%s\")", m.msg_id, text);
  }
  // A reported error still completes the message, otherwise whoever waits for its id would not be
  // released.
  complete(m.msg_id);
}

void dispatch(const uint8_t *bytes, uint32_t length) {
  uint32_t w0;
  memcpy(&w0, bytes, 4);
  // The top byte of the first word selects the format. A version 0 message begins with its service
  // key, and a key ending in a zero character reads as version 0: "req" is 0x00716572, whose top
  // byte is 0x00.
  uint32_t version = w0 >> 24;
  if (version == 0) {
    rpm_log("rpm_msg_v0");
    kvp_swapbuffer(g.incoming, bytes, length);
    uint32_t key = 0, len = 0;
    const uint8_t *value = nullptr;
    if (!kvp_get(g.incoming, &key, &len, &value)) RPM_FATAL(length, 0, 0);
    auto *s = static_cast<service *>(rpm_map_find(g.services, key));
    if (!s) RPM_FATAL(key, 0, 0);
    // Narrows the same buffer from the whole message to the value of its first entry, so the
    // handler sees just its own payload.
    kvp_swapbuffer(g.incoming, value, len);
    s->handler(g.incoming, s->context);
    return;
  }
  if (version != 1) {
    rpm_log("rpm_msg_ver_unknown 0x%08x)", w0);
    RPM_FATAL(w0, 0, 0);
  }
  rpm_log("rpm_msg_v1");
  rpm_rx_msg m = rpm_wire_parse(bytes, length);
  switch (m.kind) {
  case RPM_RX_ACK: complete(m.msg_id); return;
  case RPM_RX_INVALID: rpm_log("rpm_wire_error (error: \"invalid packet\")"); return;
  case RPM_RX_ERROR:
    ULogFront_Printf(g.log, 1, kRpmWireErrors[m.error_code], m.msg_id);
    complete(m.msg_id);
    return;
  case RPM_RX_FATAL: RPM_FATAL(w0, m.fatal_reason, length);
  }
}

// ---- G-Link callbacks ---------------------------------------------------------------

void on_rxv(glink_handle_type h, const void *, const void *, void *iovec, size_t size, size_t,
            glink_buffer_provider_fn vprovider, glink_buffer_provider_fn) {
  if (h != g.channel || size == 0) return;
  // This is the mutex that churn_until releases around its poll; if it were kept there, a message
  // delivered on another thread could not be completed.
  vekt_mutex_guard l(&g.mutex);
  if (size > kRpmMaxRx) RPM_FATAL(size, kRpmMaxRx, 0);
  // Words rather than bytes, so the copy is aligned; 64 bytes make 16 words.
  uint32_t local[kRpmMaxRx / 4];
  size_t copied = 0;
  while (copied < size) {
    size_t len = 0;
    void *seg = vprovider(iovec, copied, &len);
    if (!seg) break;
    // Segments must be whole words and fit the local copy. Together with the exact size check
    // after the loop, this guarantees that dispatch gets a multiple of 4 and at least 4 bytes,
    // enough for its first read.
    if (len % 4 || copied + len > sizeof local) RPM_FATAL(len, copied, size);
    memcpy(reinterpret_cast<uint8_t *>(local) + copied, seg, len);
    copied += len;
  }
  if (copied != size) RPM_FATAL(copied, size, 0);
  dispatch(reinterpret_cast<const uint8_t *>(local), (uint32_t)size);
}

void on_tx_done(glink_handle_type, const void *, const void *, const void *, size_t) {}

void on_state(glink_handle_type, const void *, uint32_t event) {
  if (event != GLINK_CONNECTED) return;
  g.up = true;
  vekt_signal_set(&g.link_signal, kLinkBit);
}

void on_link(glink_link_info_type *info, void *) {
  // A channel that is already open makes a further link-up report harmless: it is not opened a
  // second time.
  if (info->link_state != GLINK_LINK_STATE_UP || g.channel) return;
  glink_open_config_type cfg{};
  cfg.remote_ss = "rpm";
  cfg.name = "rpm_requests";
  cfg.notify_rxv = on_rxv;
  cfg.notify_tx_done = on_tx_done;
  cfg.notify_state = on_state;
  glink_handle_type h = nullptr;
  if (glink_open(&cfg, &h) != GLINK_STATUS_SUCCESS) RPM_FATAL(0, 0, 0);
  g.channel = h;
}

}  // namespace

// ---- what the message queue needs ----------------------------------------------------------

bool rpm_client_up(void) { return g.up; }
glink_channel *rpm_client_channel(void) { return g.channel; }
ULogHandle rpm_client_log(void) { return g.log; }
vekt_mutex_t *rpm_client_mutex(void) { return &g.mutex; }
rpm_resource *rpm_client_find(uint32_t type, uint32_t id) { return find(type, id); }
// A delta of -1 becomes 0xFFFFFFFF, and the unsigned addition wraps, so 3 waiters become 2.
void rpm_client_wait_count(int delta) { g.waiters += (uint32_t)delta; }

// Drops the pending changes without sending them. Unlike serialise, it leaves the sent slots
// alone, so later posts are still compared with what was last serialised.
void rpm_client_autocomplete(rpm_resource *r, rpm_set_type set) {
  if (!r) return;
  for (uint32_t i = 0; i < r->key_count; i++) r->keys[i].dirty[set] = 0;
  set_resource_dirty(r, set, false);
}

int rpm_client_send(rpm_resource *r, rpm_set_type set, uint32_t msg_id) {
  if (!r) return 0;
  // Also clears the dirty flags and updates the sent values, so it must run once per message.
  bool fully_invalid = serialise(r, set);
  if (fully_invalid) rpm_log("\trpm_fully_invalidate");
  uint32_t data_len = kvp_get_raw_size(g.scratch);
  if (!fully_invalid && data_len == 0) return 0;
  // A full invalidation is a bare header of 16 bytes, whatever the scratch buffer holds. Otherwise
  // the data follows: one key with a 4-byte value takes 8 + 4 bytes, 28 in total. The 256-byte
  // buffer thus leaves 240 bytes for data.
  uint32_t total = kRpmHeaderSize + (fully_invalid ? 0 : data_len);
  rpm_log("MDA_raw_buffer_size: 0x%08x) (data_len: 0x%08x) (header_size: 0x%08x)", total, data_len, kRpmHeaderSize);
  if (total > kRpmTxBuffer) RPM_FATAL(total, kRpmTxBuffer, 0);
  uint32_t n = rpm_wire_build(g.tx_buffer, msg_id, set, r->type, r->id, kvp_get_raw_bytes(g.scratch),
                              fully_invalid ? 0 : data_len);
  if (set == RPM_NEXT_ACTIVE_SET) {
    // Only collected here; nothing reaches the channel until rpm_force_sync has gone through all
    // dirty resources of the set.
    auto *b = static_cast<uint8_t *>(sys_realloc(g.bundle, g.bundle_len + n));
    if (!b) RPM_FATAL(n, 0, 0);
    memcpy(b + g.bundle_len, g.tx_buffer, n);
    g.bundle = b;
    g.bundle_len += n;
    return 1;
  }
  // Holds back while more than 24 messages are in flight: with 25, it polls until one has
  // completed.
  if (rpm_mq_in_flight_count(g.mq) > kMaxInFlight) churn_until(in_flight_below, kMaxInFlight);
  transmit(g.tx_buffer, n);
  return 1;
}

// ---- API ---------------------------------------------------------------------------------------

void rpm_forget_boot(void) {
  g = client{};
  rpm_mq_forget();
}

// Blocks the caller until the channel is connected: the link callback opens it, and the state
// callback then sets the signal. Later calls return at once.
extern "C" void rpm_init(void) {
  if (g.initialized) return;
  g.initialized = true;
  if (vekt_pimutex_init(&g.mutex) != VEKT_OK || vekt_signal_init(&g.link_signal) != VEKT_OK) RPM_FATAL(0, 0, 0);
  int rc = ULogFront_CreateLog(&g.log, "RPMMasterLog", 4096, ULOG_FLAG_HEAP | ULOG_FLAG_READABLE | ULOG_FLAG_MANAGED,
                               ULOG_LOCK_OS);
  // A log left over under the same name is accepted.
  if (rc != ULOG_SUCCESS && rc != ULOG_ERR_ALREADY_CREATED) RPM_FATAL(rc, 0, 0);
  g.mq = rpm_mq_create();
  g.services = rpm_map_create(offsetof(service, links), offsetof(service, key));
  auto *req = static_cast<service *>(sys_calloc(1, sizeof(service)));
  if (!req) RPM_FATAL(0, 0, 0);
  req->key = kRpmServiceReq;
  req->handler = req_service;
  rpm_map_insert(g.services, req, nullptr);
  g.incoming = kvp_create(0);
  g.scratch = kvp_create(kKvpScratch);
  glink_link_id_type link{GLINK_LINK_ID_VER, nullptr, "rpm", on_link, nullptr};
  if (glink_register_link_state_cb(&link, nullptr) != GLINK_STATUS_SUCCESS) RPM_FATAL(0, 0, 0);
  g.tx_buffer = static_cast<uint8_t *>(sys_calloc(1, kRpmTxBuffer));
  if (!g.tx_buffer) RPM_FATAL(0, 0, 0);
  g.bundle = nullptr;
  g.bundle_len = 0;
  vekt_signal_wait(&g.link_signal, kLinkBit, VEKT_SIGNAL_ANY);
  if (!g.channel) RPM_FATAL(0, 0, 0);
  rpm_log("rpm_glink_up");
  npa_define_marker("/init/rpm");
}

// Records the request and works out which keys differ from what was last sent. Only a change in
// the active set is queued here; sleep and next-active changes stay in the table, and the call
// returns 0, until rpm_force_sync.
extern "C" uint32_t rpm_post_request(rpm_set_type set, uint32_t type, uint32_t id, kvp_t *kvps) {
  if (!valid_set(set)) return 0;
  vekt_mutex_guard l(&g.mutex);
  rpm_log("rpm_post_request (resource: 0x%08x) (id: 0x%08x) (set: \"%s\")", type, id, kSetNames[set]);
  rpm_resource *r = find_or_create(type, id);
  int req = req_slot(set), sent = sent_slot(set);
  if (!kvps) {
    for (uint32_t i = 0; i < r->key_count; i++) {
      rpm_key_rec &k = r->keys[i];
      k.slots[req].valid = 0;
      bytearray_clear(&k.slots[req].value);
      // For the next active set the sent slot belongs to the active set, whose record must survive
      // this.
      if (set != RPM_NEXT_ACTIVE_SET) {
        k.slots[sent].valid = 0;
        bytearray_clear(&k.slots[sent].value);
      }
      k.dirty[set] = 0;
    }
    // Set even though no key is dirty, so that the invalidation itself is sent.
    set_resource_dirty(r, set, true);
  } else {
    kvp_reset(kvps);
    uint32_t key = 0, length = 0;
    const uint8_t *value = nullptr;
    while (kvp_get(kvps, &key, &length, &value)) {
      rpm_key_rec *k = find_or_add_key(r, key, length);
      rpm_slot &rs = k->slots[req], &ss = k->slots[sent];
      if (length == 0) {
        rs.valid = 0;
        bytearray_clear(&rs.value);
        // Withdrawing a key matters to the RPM only if a value for it was sent before.
        if (ss.valid) k->dirty[set] = 1;
        continue;
      }
      bool was_valid = rs.valid || ss.valid;
      bytearray_clear(&rs.value);
      bytearray_put(&rs.value, value, length);
      rs.valid = 1;
      // Compared with the last value sent, not the last one requested. In the sleep set, with 100
      // sent, posting 200 makes the key dirty; posting 100 again before a flush makes it clean,
      // and nothing goes out for it.
      if (!was_valid || !ss.valid || !same(rs, ss)) k->dirty[set] = 1;
      else k->dirty[set] = 0;
    }
    bool any = false;
    // Looks at every key, not just those in this buffer, as earlier posts may have left others
    // dirty.
    for (uint32_t i = 0; i < r->key_count; i++) any |= r->keys[i].dirty[set] != 0;
    set_resource_dirty(r, set, any);
  }
  if (set != RPM_ACTIVE_SET || !r->dirty[set]) return 0;
  uint32_t msg_id = rpm_mq_put(g.mq, set, type, id, r);
  rpm_log("\trpm_posted (resource: 0x%08x) (id: 0x%08x) (msg_id: 0x%08x)", type, id, msg_id);
  return msg_id;
}

extern "C" uint32_t rpm_force_sync(rpm_set_type set) {
  if (!valid_set(set)) return 0;
  vekt_mutex_guard l(&g.mutex);
  rpm_log("rpm_force_sync (set: %d) (dirty: %d,%d,%d)", set, g.dirty[0], g.dirty[1], g.dirty[2]);
  // Everything in flight has to be acknowledged before the next-active bundle is built.
  if (set == RPM_NEXT_ACTIVE_SET && g.dirty[set]) churn_until(in_flight_below, 0);
  uint32_t last = 0;
  if (g.dirty[set]) {
    // Goes by type, then id, since that is the table's order. Returns the id of the last message
    // queued, the one a caller can pass to rpm_barrier.
    for (uint32_t i = 0; i < g.table_len; i++) {
      rpm_resource *r = g.table[i];
      if (!r->dirty[set]) continue;
      rpm_log("\trpm_flushing (resource: 0x%08x) (id: 0x%08x)", r->type, r->id);
      uint32_t id = rpm_mq_put(g.mq, set, r->type, r->id, r);
      if (id) last = id;
    }
    // Each message put in the queue should have cleared its resource's flag; one left over means
    // that a change was neither sent nor dropped.
    if (g.dirty[set]) RPM_FATAL(set, g.dirty[set], 0);
  }
  if (set == RPM_NEXT_ACTIVE_SET && last && g.bundle_len) {
    if (g.up) transmit(g.bundle, g.bundle_len);
    sys_free(g.bundle);
    g.bundle = nullptr;
    g.bundle_len = 0;
  }
  rpm_log("rpm_flushed (set: %d) (msg_id: 0x%08x)", set, last);
  return last;
}

extern "C" void rpm_barrier(uint32_t msg_id) {
  if (!g.initialized) return;
  vekt_mutex_guard l(&g.mutex);
  rpm_log("rpm_barrier (msg_id: 0x%08x)", msg_id);
  rpm_mq_wait(g.mq, msg_id);
  rpm_log("\trpm_barrier_return (msg_id: 0x%08x)", msg_id);
}

namespace {
// Client mutex held exactly once: churning gives it up around each poll.
void churn_queue(uint32_t msg_id) {
  rpm_log("rpm_churn_queue (msg_id: 0x%08x)", msg_id);
  if (msg_id && rpm_mq_contains(g.mq, msg_id)) {
    rpm_log("\tchurning (msg_id: 0x%08x)", msg_id);
    churn_until(retired, msg_id);
  }
  rpm_log("rpm_churning_complete (msg_id: 0x%08x)", msg_id);
}
}  // namespace

// The polling barrier of the remote resources calls this without the client
// mutex, so it takes the mutex itself: giving up a mutex it did not hold and
// taking it back would leave the caller owning the client for good.
extern "C" void rpm_churn_queue(uint32_t msg_id) {
  if (!g.initialized) return;
  vekt_mutex_guard l(&g.mutex);
  churn_queue(msg_id);
}

extern "C" void rpm_churn_queue_locked(uint32_t msg_id) {
  if (!g.initialized) return;
  vekt_mutex_guard l(&g.mutex);
  churn_queue(msg_id);
}

extern "C" void rpm_churn_oldest(void) {
  if (!g.initialized) return;
  vekt_mutex_guard l(&g.mutex);
  uint32_t oldest = rpm_mq_oldest_in_flight(g.mq);
  // An id of 0 means that nothing is in flight, so there is nothing to poll for.
  if (oldest) churn_until(oldest_gone, oldest);
}

// Predicts the size from the dirty keys without changing any state. Values are padded to whole
// words: one dirty key with a 5-byte value gives 16 + 8 + 8 = 32. A withdrawn key counts 8 bytes,
// and a clean or unknown resource gives 0.
extern "C" uint32_t rpm_next_active_message_size(rpm_set_type set, uint32_t type, uint32_t id) {
  if (!valid_set(set) || !g.initialized) return 0;
  vekt_mutex_guard l(&g.mutex);
  rpm_resource *r = find(type, id);
  if (!r || !r->dirty[set]) return 0;
  uint32_t size = kRpmHeaderSize;
  for (uint32_t i = 0; i < r->key_count; i++) {
    const rpm_key_rec &k = r->keys[i];
    if (!k.dirty[set]) continue;
    const rpm_slot &req = k.slots[req_slot(set)];
    size += 8 + (req.valid ? (req.value.length + 3u) & ~3u : 0);
  }
  return size;
}

// Creates the resource and the key ahead of time and makes room in all slots, without marking
// anything valid or dirty, so nothing is sent because of it.
extern "C" void rpm_reserve_keys(uint32_t type, uint32_t id, uint32_t key, uint32_t length) {
  if (!g.initialized) return;
  vekt_mutex_guard l(&g.mutex);
  rpm_key_rec *k = find_or_add_key(find_or_create(type, id), key, length);
  for (rpm_slot &s : k->slots) bytearray_reserve(&s.value, length ? length : 1);
}

extern "C" int rpm_is_up(void) { return g.up; }

extern "C" int rpm_all_acked(void) {
  // Before initialisation no message can be outstanding, so the answer is yes.
  if (!g.initialized) return 1;
  vekt_mutex_guard l(&g.mutex);
  return rpm_mq_in_flight_empty(g.mq);
}

extern "C" uint32_t rpm_stray_ack_count(void) {
  if (!g.initialized) return 0;
  vekt_mutex_guard l(&g.mutex);
  return rpm_mq_stray_count(g.mq);
}

extern "C" void rpm_msg_to_misc_resource_to_abort(void) {
  rpm_log("rpm_msg_to_misc_resource_to_abort");
  // Exactly one entry: 4 bytes of key, 4 of length and 4 of value.
  kvp_t *k = kvp_create(12);
  uint32_t guard = RPM_ABORT_GUARD;
  kvp_put(k, kAbortKey, 4, &guard);
  // Goes through the normal change tracking, so a repeated call with the same guard word sends
  // nothing new once the first has been sent.
  rpm_post_request(RPM_ACTIVE_SET, kMisc, 0, k);
  kvp_destroy(k);
}
