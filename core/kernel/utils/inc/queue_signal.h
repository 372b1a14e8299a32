/* Hand an item to a consumer thread: queue it and raise the consumer's
 * signal in one call. */
#ifndef QUEUE_SIGNAL_H
#define QUEUE_SIGNAL_H

#include <stdint.h>

#include "queue.h"
#include "vekt.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  queue_link_type link; /* the item itself is what gets queued */
  queue_type *queue;    /* null: not queued */
  vekt_signal_t *signal; /* null: nobody signalled */
  uint32_t mask;
} queue_signal_item_type;

void queue_put_and_signal(queue_signal_item_type *item);

#ifdef __cplusplus
}
#endif

#endif
