// The I2C stack's OS layer: events on bit 0x8, critical sections on
// priority-inheritance mutexes, heap and contiguous memory, busy-waits.
#include <string.h>

#include "busos_common.h"
#include "ibusos.h"
#include "memheap.h"
#include "timetick.h"

using busos::critsec;
using busos::event;

extern "C" uint32_t I2COS_Malloc(void **out, uint32_t size) {
  if (!out) return I2COS_ERROR_MEM_MALLOC_FAILED;
  *out = sys_malloc(size);
  return *out ? 0 : I2COS_ERROR_MEM_MALLOC_FAILED;
}

extern "C" uint32_t I2COS_Free(void *p) {
  sys_free(p);
  return 0;
}

extern "C" uint32_t I2COS_Memset(void *p, int value, uint32_t size) {
  memset(p, value, size);
  return 0;
}

extern "C" uint32_t I2COS_Memcpy(void *dst, uint32_t dst_size, const void *src, uint32_t size) {
  return busos::copy(dst, dst_size, src, size) ? 0 : 0xFFFFFFFFu;
}

extern "C" uint32_t I2COS_CreateEvent(I2COS_EVENT_HANDLE *out) {
  if (!out) return I2COS_ERROR_NULL_PTR;
  *out = busos::event_new();
  return *out ? 0 : I2COS_ERROR_MEM_MALLOC_FAILED;
}

extern "C" uint32_t I2COS_SetEvent(I2COS_EVENT_HANDLE h) {
  if (!h) return I2COS_ERROR_NULL_PTR;
  vekt_signal_set(&static_cast<event *>(h)->second, 0x8);
  return 0;
}

extern "C" uint32_t I2COS_ClearEvent(I2COS_EVENT_HANDLE h) {
  if (!h) return I2COS_ERROR_NULL_PTR;
  auto *e = static_cast<event *>(h);
  vekt_signal_clear(&e->first, 0x10);
  vekt_signal_clear(&e->second, 0x8);
  return 0;
}

// The time-out is in milliseconds and becomes that many milliseconds of the
// timed wait: the count the caller gives is never scaled a second time.
extern "C" uint32_t I2COS_Wait(I2COS_EVENT_HANDLE h, uint32_t timeout_ms) {
  if (!h) return I2COS_WAIT_ERROR;
  int rc = busos::event_wait(static_cast<event *>(h), 0x8, timeout_ms);
  return rc == 0 ? I2COS_WAIT_SET : rc == 1 ? I2COS_WAIT_TIMEOUT : I2COS_WAIT_ERROR;
}

extern "C" uint32_t I2COS_CreateCriticalSection(I2COS_CRITSEC_HANDLE *out) {
  if (!out) return I2COS_ERROR_NULL_PTR;
  auto *c = static_cast<critsec *>(sys_malloc(sizeof(critsec)));
  *out = c;
  if (!c) return I2COS_ERROR_MEM_MALLOC_FAILED;
  memset(c, 0, sizeof *c);
  c->kind = busos::kKindCritSec;
  vekt_pimutex_init(&c->mutex);
  return 0;
}

extern "C" uint32_t I2COS_EnterCriticalSection(I2COS_CRITSEC_HANDLE h) {
  if (!h) return I2COS_ERROR_NULL_PTR;
  vekt_pimutex_lock(&static_cast<critsec *>(h)->mutex);
  return 0;
}

extern "C" uint32_t I2COS_LeaveCriticalSection(I2COS_CRITSEC_HANDLE h) {
  if (!h) return I2COS_ERROR_NULL_PTR;
  vekt_pimutex_unlock(&static_cast<critsec *>(h)->mutex);
  return 0;
}

extern "C" uint32_t I2COS_CloseHandle(void *h) {
  if (!h) return I2COS_ERROR_NULL_PTR;
  switch (*static_cast<uint8_t *>(h)) {
  case busos::kKindEvent: busos::event_delete(static_cast<event *>(h)); return 0;
  case busos::kKindCritSec:
    vekt_pimutex_destroy(&static_cast<critsec *>(h)->mutex);
    sys_free(h);
    return 0;
  default: return I2COS_ERROR_INVALID_HANDLE_TYPE;
  }
}

extern "C" uint32_t I2COS_BusyWait(uint32_t us) {
  busywait_us(us);
  return 0;
}

extern "C" uint32_t I2COS_PhysMemAlloc(I2COS_PhysMem *mem) {
  if (!mem) return I2COS_ERROR_NULL_PTR;
  mem->region = busos::contig_alloc(mem->size, &mem->phys);
  if (!mem->region) return I2COS_ERROR_REGION_CREATE;
  mem->virt = mem->phys;
  return 0;
}

extern "C" uint32_t I2COS_PhysMemFree(I2COS_PhysMem *mem) {
  if (!mem) return I2COS_ERROR_NULL_PTR;
  if (!mem->region) return I2COS_ERROR_REGION_DELETE;
  busos::contig_free(mem->region);
  mem->region = nullptr;
  return 0;
}
