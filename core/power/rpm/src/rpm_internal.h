// The RPM client's internals: byte arrays, the request message and the
// parser of what the RPM sends back, the message queue, the intrusive queue
// and integer map it is built on, and the client records they share.
#ifndef RPM_INTERNAL_H
#define RPM_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "err.h"
#include "rpm.h"
#include "ulog.h"
#include "vekt.h"

#define RPM_FATAL(a, b, c) ERR_FATAL_FILE("rpm.c", a, b, c)

// ---- byte arrays ------------------------------------------------------------
void bytearray_init(rpm_bytearray *a, uint32_t capacity);
void bytearray_wrap(rpm_bytearray *a, const void *bytes, uint32_t length);
void bytearray_reserve(rpm_bytearray *a, uint32_t n);
void bytearray_put(rpm_bytearray *a, const void *bytes, uint32_t n);
void bytearray_clear(rpm_bytearray *a);
const uint8_t *bytearray_at(const rpm_bytearray *a, uint32_t n);
void bytearray_destroy(rpm_bytearray *a);
// Replaces a's bytes with a copy of src's (a owns its block).
void bytearray_copy(rpm_bytearray *a, const rpm_bytearray *src);

// ---- the wire ------------------------------------------------------------------
constexpr uint32_t kRpmHeaderSize = 16;
constexpr uint32_t kRpmMaxRx = 64;
constexpr uint32_t kRpmTxBuffer = 256;

// One request message into out (at least 16 + data bytes). Returns its size.
uint32_t rpm_wire_build(uint8_t *out, uint32_t msg_id, rpm_set_type set, uint32_t type, uint32_t id,
                        const uint8_t *data, uint32_t data_len);

enum rpm_rx_kind {
  RPM_RX_ACK,           // complete msg_id
  RPM_RX_ERROR,         // complete msg_id after logging error (code or text)
  RPM_RX_INVALID,       // logged and ignored ("invalid packet")
  RPM_RX_FATAL,         // the RPM broke the protocol
};
struct rpm_rx_msg {
  rpm_rx_kind kind;
  uint32_t version;
  uint32_t msg_id;
  int32_t error_code;      // version 1 errors, else -1
  const char *error_text;  // "req" service errors (terminated inside the message), else null
  uint32_t error_text_len;
  uint32_t fatal_reason;
};
constexpr uint32_t kRpmServiceReq = 0x00716572;  // "req\0"
// Parses one received message (a multiple of 4, at most 64 bytes).
rpm_rx_msg rpm_wire_parse(const uint8_t *bytes, uint32_t length);
// The "req" service payload: a key-value list with "msg#" and maybe "err".
rpm_rx_msg rpm_req_parse(const uint8_t *payload, uint32_t length);
extern const char *const kRpmWireErrors[5];

// ---- intrusive queue and integer map ---------------------------------------------
struct rpm_queue {
  size_t link_offset;
  uint32_t count;
  void *head, *tail;
};
struct rpm_queue_iter {
  rpm_queue *q;
  void *prev, *cur;
};
rpm_queue *rpm_queue_create(size_t link_offset);
void rpm_queue_destroy(rpm_queue *q);
void rpm_queue_push_back(rpm_queue *q, void *e);
void *rpm_queue_pop_front(rpm_queue *q);
void *rpm_queue_head(rpm_queue *q);
void rpm_queue_iter_init(rpm_queue_iter *it, rpm_queue *q);
void rpm_queue_iter_next(rpm_queue_iter *it);
void *rpm_queue_iter_current(rpm_queue_iter *it);
void rpm_queue_iter_insert(rpm_queue_iter *it, void *e);
void *rpm_queue_iter_remove(rpm_queue_iter *it);

struct rpm_map_links {
  void *left, *right;
  uint32_t height;
};
struct rpm_map {
  size_t link_offset, key_offset;
  uint32_t count;
  void *root;
};
rpm_map *rpm_map_create(size_t link_offset, size_t key_offset);
// 1 when inserted; *in_map is the element now in the map under that key.
int rpm_map_insert(rpm_map *m, void *e, void **in_map);
void *rpm_map_find(rpm_map *m, uint32_t key);
void rpm_map_walk_in_order(rpm_map *m, void (*cb)(void *e, void *arg), void *arg);
void rpm_map_walk_post_order(rpm_map *m, void (*cb)(void *e, void *arg), void *arg);

// ---- client records ------------------------------------------------------------------
struct rpm_slot {
  rpm_bytearray value;
  uint8_t valid;
};
enum { SLOT_ACTIVE_SENT, SLOT_ACTIVE_REQ, SLOT_SLEEP_SENT, SLOT_SLEEP_REQ, SLOT_NAS_REQ, SLOT_COUNT };
struct rpm_key_rec {
  uint32_t key;
  rpm_slot slots[SLOT_COUNT];
  uint8_t dirty[RPM_NUM_SETS];
};
struct rpm_resource {
  uint32_t id;
  uint32_t type;
  uint32_t key_count;
  rpm_key_rec *keys;
  uint8_t dirty[RPM_NUM_SETS];
};

// ---- message queue ------------------------------------------------------------------------
struct rpm_wait_event;
struct rpm_message {
  uint32_t msg_id;
  uint8_t set;
  uint32_t resource_type;
  uint32_t resource_id;
  rpm_resource *resource;
  rpm_wait_event *event;
  rpm_message *link;
};
struct rpm_mq;
rpm_mq *rpm_mq_create(void);
uint32_t rpm_mq_put(rpm_mq *q, rpm_set_type set, uint32_t type, uint32_t id, rpm_resource *r);
void rpm_mq_completed(rpm_mq *q, uint32_t msg_id);
void rpm_mq_wait(rpm_mq *q, uint32_t msg_id);
int rpm_mq_contains(rpm_mq *q, uint32_t msg_id);
int rpm_mq_in_flight_empty(rpm_mq *q);
uint32_t rpm_mq_in_flight_count(rpm_mq *q);
uint32_t rpm_mq_oldest_in_flight(rpm_mq *q);
void rpm_mq_send_held(rpm_mq *q);
void rpm_mq_refresh(rpm_mq *q);
uint32_t rpm_mq_stray_count(rpm_mq *q);

// What the queue needs of the client (client mutex held).
bool rpm_client_up(void);
ULogHandle rpm_client_log(void);
vekt_mutex_t *rpm_client_mutex(void);
void rpm_client_autocomplete(rpm_resource *r, rpm_set_type set);
// 1 sent (or added to the next-active bundle), 0 redundant.
int rpm_client_send(rpm_resource *r, rpm_set_type set, uint32_t msg_id);
rpm_resource *rpm_client_find(uint32_t type, uint32_t id);
void rpm_client_wait_count(int delta);

// Logs through the client's ULog.
template <typename... Args>
void rpm_log(const char *format, Args... args) {
  ULogFront_Printf(rpm_client_log(), sizeof...(Args), format, static_cast<uint32_t>((uintptr_t)args)...);
}

// The channel to the RPM (null before it opened).
struct glink_channel;
glink_channel *rpm_client_channel(void);

// Test hook: a later rpm_init starts afresh (tests boot many boards).
void rpm_forget_boot(void);

#endif
