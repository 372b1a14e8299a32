// The network manager's shims: memory from the system heap and the vekt
// mutex and signal set, each operation logged.
#include "netmgr_platform.h"

#include <cstring>

#include "ds_log.h"
#include "ds_platform.h"
#include "memheap.h"

extern "C" void *netmgr_malloc(size_t size) {
  void *p = sys_malloc(size);
  if (!p) DS_LOG("Failed to allocate memory");
  else DS_LOG("Allocated memory at location[%p] of size[%d]", p, (int)size);
  return p;
}

extern "C" void netmgr_free(void *pointer) {
  if (!pointer) {
    DS_LOG("Attempt to free NULL pointer");
    return;
  }
  sys_free(pointer);
  DS_LOG("Memory successfully freed at location[%p]", pointer);
}

extern "C" void netmgr_memset(void *pointer, int value, size_t size) {
  if (!pointer) {
    DS_LOG("Attempt to clear NULL pointer");
    return;
  }
  memset(pointer, value, size);
  DS_LOG("Memory successfully cleared at location[%p] of size[%d]", pointer, (int)size);
}

extern "C" void netmgr_memcpy(void *destination, const void *source, size_t size) {
  if (!destination || !source) {
    DS_LOG("Attempt to copy from a NULL pointer");
    return;
  }
  memcpy(destination, source, size);
  DS_LOG("Memory successfully copied from location[%p] to location[%p]", source, destination);
}

extern "C" int netmgr_mutex_init(vekt_mutex_t *mutex) {
  DS_LOG("INIT MUTEX %p", (void *)mutex);
  return ds_mutex_init(mutex);
}
extern "C" int netmgr_mutex_lock(vekt_mutex_t *mutex) {
  DS_LOG("LOCK MUTEX %p", (void *)mutex);
  return ds_mutex_lock(mutex);
}
extern "C" int netmgr_mutex_unlock(vekt_mutex_t *mutex) {
  DS_LOG("UNLOCK MUTEX %p", (void *)mutex);
  return ds_mutex_unlock(mutex);
}
extern "C" int netmgr_cond_init(vekt_signal_t *cond) {
  DS_LOG("INIT COND %p", (void *)cond);
  return ds_cond_init(cond);
}
extern "C" int netmgr_cond_wait(vekt_signal_t *cond, uint32_t bits) {
  DS_LOG("WAIT COND %p", (void *)cond);
  return ds_cond_wait(cond, bits);
}
extern "C" int netmgr_cond_signal(vekt_signal_t *cond, uint32_t bits) {
  DS_LOG("SIGNAL COND %p", (void *)cond);
  return ds_cond_signal(cond, bits);
}
extern "C" int netmgr_cond_destroy(vekt_signal_t *cond) {
  DS_LOG("DESTROY COND %p", (void *)cond);
  return ds_cond_destroy(cond);
}
