// The router core's glue on this processor: its mutexes are the RTOS's
// priority-inheritance mutexes, its memory the system heap, its event-log
// records go to SMEM log 0.
#include <string.h>

#include "err.h"
#include "ipc_router_os.h"
#include "memheap.h"
#include "smem_log.h"
#include "vekt.h"

void *ipc_router_os_mutex_create(void) {
  auto *m = static_cast<vekt_mutex_t *>(sys_calloc(1, sizeof(vekt_mutex_t)));
  // Without its locks the router cannot run at all.
  if (!m || vekt_pimutex_init(m) != VEKT_OK) ERR_FATAL(0, 0, 0);
  return m;
}

void ipc_router_os_mutex_lock(void *mutex) { vekt_pimutex_lock(static_cast<vekt_mutex_t *>(mutex)); }
void ipc_router_os_mutex_unlock(void *mutex) { vekt_pimutex_unlock(static_cast<vekt_mutex_t *>(mutex)); }

void ipc_router_os_mutex_destroy(void *mutex) {
  if (!mutex) return;
  vekt_pimutex_destroy(static_cast<vekt_mutex_t *>(mutex));
  sys_free(mutex);
}

void *ipc_router_os_calloc(size_t size) { return sys_calloc(1, size); }
void ipc_router_os_free(void *p) {
  if (p) sys_free(p);
}

void ipc_router_os_smem_log(uint32_t id, const uint32_t *d, uint32_t words) {
  if (words >= 6) smem_log_event6(0, id, d[0], d[1], d[2], d[3], d[4], d[5]);
  else smem_log_event(0, id, d[0], d[1], d[2]);
}

uint32_t ipc_router_os_thread_id(void) { return (uint32_t)(uintptr_t)vekt_thread_get_id(); }

uint32_t ipc_router_os_thread_name4(void) {
  char name[VEKT_THREAD_NAME_LEN] = {};
  vekt_thread_get_name(name, sizeof name);
  uint32_t v = 0;
  memcpy(&v, name, 4);
  return v;
}
