// What the two bus OS layers share: handle kinds, the event record and the
// contiguous blocks in board RAM.
#ifndef BUSOS_COMMON_H
#define BUSOS_COMMON_H

#include <stdint.h>

#include "vekt.h"

namespace busos {

enum : uint8_t { kKindEvent = 0, kKindCritSec = 1 };

struct event {
  uint8_t kind;
  vekt_signal_t first, second;
};

struct critsec {
  uint8_t kind;
  vekt_mutex_t mutex;
};

// Copies at most dst_size of size bytes; false when that was fewer.
bool copy(void *dst, uint32_t dst_size, const void *src, uint32_t size);

event *event_new();
void event_delete(event *e);
// Waits for bits on the second signal, at most timeout_ms (0: no limit).
// 0 when set, 1 on time-out, -1 on another error.
int event_wait(event *e, uint32_t bits, uint32_t timeout_ms);

// Contiguous memory for descriptor rings and command lists: a block of the
// system heap, which lives in DDR where a physical address is the pointer.
void *contig_alloc(uint32_t size, uint32_t *phys);
void contig_free(void *block);

}  // namespace busos

#endif
