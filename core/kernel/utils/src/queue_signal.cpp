// Queue an item and wake its consumer in one call.
#include "queue_signal.h"

#include "err.h"

extern "C" void queue_put_and_signal(queue_signal_item_type *item) {
  if (item == nullptr) ERR_FATAL(0, 0, 0);
  // Queue before signalling, so the woken consumer finds the item.
  if (item->queue != nullptr) queue_put(item->queue, item);
  if (item->signal != nullptr && vekt_signal_set(item->signal, item->mask) != VEKT_OK) ERR_FATAL(item, item->mask, 0);
}
