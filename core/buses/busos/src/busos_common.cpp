// The bus OS layers' shared records: events on two RTOS signals, and
// contiguous blocks for the BAM rings.
#include "busos_common.h"

#include <string.h>

#include "memheap.h"
#include "tx_port.h"

namespace busos {

bool copy(void *dst, uint32_t dst_size, const void *src, uint32_t size) {
  uint32_t n = size < dst_size ? size : dst_size;
  memcpy(dst, src, n);
  return n == size;
}

event *event_new() {
  auto *e = static_cast<event *>(sys_malloc(sizeof(event)));
  if (!e) return nullptr;
  memset(e, 0, sizeof *e);
  e->kind = kKindEvent;
  if (vekt_signal_init(&e->first) != VEKT_OK || vekt_signal_init(&e->second) != VEKT_OK) {
    sys_free(e);
    return nullptr;
  }
  return e;
}

void event_delete(event *e) {
  vekt_signal_destroy(&e->first);
  vekt_signal_destroy(&e->second);
  sys_free(e);
}

int event_wait(event *e, uint32_t bits, uint32_t timeout_ms) {
  if (!timeout_ms) {
    vekt_signal_wait(&e->second, bits, VEKT_SIGNAL_ANY);
    return 0;
  }
  // Rounded up to whole kernel ticks: a wait shorter than half a tick would
  // otherwise end at once, before the hardware had any time.
  uint64_t counts = (uint64_t)timeout_ms * VEKT_COUNTS_PER_MS;
  counts = (counts + TX_PORT_COUNTS_PER_TICK - 1) / TX_PORT_COUNTS_PER_TICK * TX_PORT_COUNTS_PER_TICK;
  uint32_t seen = 0;
  int rc = vekt_signal_wait_timed(&e->second, bits, VEKT_SIGNAL_ANY, &seen, counts);
  if (rc == 0) return 0;
  return rc == VEKT_ERR_TIMEOUT ? 1 : -1;
}

// The block's own start is kept in the word before the aligned area, so the
// caller's handle is the heap block.
void *contig_alloc(uint32_t size, uint32_t *phys) {
  void *raw = sys_malloc(size + 32);
  if (!raw) return nullptr;
  uint32_t at = (static_cast<uint32_t>(reinterpret_cast<uintptr_t>(raw)) + 31) & ~31u;
  memset(reinterpret_cast<void *>(static_cast<uintptr_t>(at)), 0, size);
  *phys = at;
  return raw;
}

void contig_free(void *block) { sys_free(block); }

}  // namespace busos
