/* DSM watermark queues: packets from a producer to a consumer, counted in
 * bytes, with low, high and do-not-exceed marks and their callbacks. */
#ifndef DSM_QUEUE_H
#define DSM_QUEUE_H

#include <stdint.h>

#include "dsm_pool.h"
#include "queue.h"
#include "vekt.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DSM_WM_MAGIC 0xff51de5u
#define DSM_WM_NO_PACKET_LIMIT 0xFFFFFFFFu

struct dsm_watermark_struct;
/* Event callbacks: (queue record, their data word), with the record's lock held. */
typedef void (*dsm_wm_cb_type)(struct dsm_watermark_struct *wm, void *data);
/* Called for every dropped packet before it is freed. */
typedef void (*dsm_wm_discard_cb_type)(struct dsm_watermark_struct *wm, dsm_item_type *packet);

typedef struct dsm_watermark_struct {
  uint32_t low_mark;
  uint32_t high_mark;
  uint32_t limit;        /* do-not-exceed bytes */
  uint32_t packet_limit; /* an enqueue finding more packets queued is dropped */
  uint32_t count;
  uint32_t peak;
  uint64_t total;
  uint32_t limit_drops;
  uint32_t packet_limit_drops;
  uint32_t limit_drop_bytes;
  uint32_t packet_limit_drop_bytes;
  dsm_wm_cb_type on_each_enqueue;
  void *each_enqueue_data;
  dsm_wm_cb_type on_low;
  void *low_data;
  dsm_wm_cb_type on_gone_empty;
  void *gone_empty_data;
  dsm_wm_cb_type on_non_empty;
  void *non_empty_data;
  dsm_wm_cb_type on_high;
  void *high_data;
  dsm_wm_discard_cb_type on_discard;
  queue_type *queue;
  uint8_t lock_made;
  vekt_mutex_t *lock; /* a 64-byte block of the system heap */
  uint32_t magic;
} dsm_watermark_type;

void dsm_queue_init(dsm_watermark_type *wm, uint32_t limit, queue_type *queue);
void dsm_enqueue(dsm_watermark_type *wm, dsm_item_type **packet, const char *file, uint32_t line);
void dsm_simple_enqueue_isr(dsm_watermark_type *wm, dsm_item_type **packet, const char *file, uint32_t line);
dsm_item_type *dsm_dequeue(dsm_watermark_type *wm, const char *file, uint32_t line);
void dsm_empty_queue(dsm_watermark_type *wm, const char *file, uint32_t line);
int dsm_is_wm_empty(dsm_watermark_type *wm);
uint32_t dsm_queue_cnt(dsm_watermark_type *wm);
void dsm_set_low_wm(dsm_watermark_type *wm, uint32_t bytes);
void dsm_set_hi_wm(dsm_watermark_type *wm, uint32_t bytes);
void dsm_set_dne(dsm_watermark_type *wm, uint32_t bytes);
void dsm_set_dne_q_cnt(dsm_watermark_type *wm, uint32_t packets);
void dsm_queue_destroy(dsm_watermark_type *wm, const char *file, uint32_t line);

#ifdef __cplusplus
}
#endif

#endif
