/* The RPM client: per resource and set (active, sleep, next active) the
 * requested and last-sent value of every key, only changes sent as request
 * messages over the G-Link channel "rpm_requests", every message numbered,
 * and waits for the RPM's acknowledgement by event or by polling. Also the
 * key-value buffers the requests are made of. */
#ifndef RPM_H
#define RPM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  RPM_ACTIVE_SET = 0,
  RPM_SLEEP_SET = 1,
  RPM_NEXT_ACTIVE_SET = 2,
  RPM_NUM_SETS = 3,
} rpm_set_type;

/* Four ASCII characters, little-endian: RPM_KEY('K','H','z',0). */
#define RPM_KEY(a, b, c, d) ((uint32_t)(a) | (uint32_t)(b) << 8 | (uint32_t)(c) << 16 | (uint32_t)(d) << 24)

/* ---- key-value buffers ---------------------------------------------------- */

typedef struct {
  uint8_t external; /* 1: the bytes belong to someone else */
  uint32_t length;
  uint32_t capacity;
  uint8_t *data;
} rpm_bytearray;

typedef struct kvp {
  rpm_bytearray bytes;
  uint32_t read_offset;
} kvp_t;

kvp_t *kvp_create(uint32_t capacity);
kvp_t *kvp_create_from_data(uint32_t length, const void *data);
/* Points the buffer at an external block; the read position is reset. */
void kvp_swapbuffer(kvp_t *self, const void *bytes, uint32_t length);
void kvp_put(kvp_t *self, uint32_t key, uint32_t length, const void *value);
/* 1 and the next entry, or 0 at the end or at an entry cut short. */
int kvp_get(kvp_t *self, uint32_t *key, uint32_t *length, const uint8_t **value);
int kvp_eof(const kvp_t *self);
uint32_t kvp_remaining(const kvp_t *self);
void kvp_reset(kvp_t *self); /* rewind */
void kvp_clear(kvp_t *self);
uint32_t kvp_get_raw_size(const kvp_t *self);
const uint8_t *kvp_get_raw_bytes(const kvp_t *self);
void kvp_destroy(kvp_t *self);

/* ---- the client -------------------------------------------------------------- */

/* The start-up entry "rpm" (group 0): waits until "rpm_requests" is open, then
 * defines the marker "/init/rpm". */
void rpm_init(void);

/* The message id, or 0 when nothing was sent (or for an invalid set). A null
 * buffer invalidates every key of the resource in the set. */
uint32_t rpm_post_request(rpm_set_type set, uint32_t resource_type, uint32_t id, kvp_t *kvps);
uint32_t rpm_force_sync(rpm_set_type set);
void rpm_barrier(uint32_t msg_id);
void rpm_churn_queue(uint32_t msg_id);
void rpm_churn_queue_locked(uint32_t msg_id);
void rpm_churn_oldest(void);
uint32_t rpm_next_active_message_size(rpm_set_type set, uint32_t resource_type, uint32_t id);
void rpm_reserve_keys(uint32_t resource_type, uint32_t id, uint32_t key, uint32_t length);
int rpm_is_up(void);
int rpm_all_acked(void);
/* Asks the RPM to abort (resource "misc" 0, key "abrt"). */
void rpm_msg_to_misc_resource_to_abort(void);

/* The guard word the RPM accepts in the abort request. */
#define RPM_ABORT_GUARD 0xA5B0127Du

/* Acknowledgements for messages that were not in flight: logged, counted and
 * dropped. */
uint32_t rpm_stray_ack_count(void);

#ifdef __cplusplus
}
#endif

#endif
