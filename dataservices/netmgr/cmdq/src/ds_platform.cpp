// The data services' thread, mutex and condition shims over vekt.
#include "ds_platform.h"

#include <cstring>

extern "C" int ds_thread_attr_set(vekt_thread_attr_t *attr, const char *name, uint16_t priority, uint32_t stack_size) {
  int rc = vekt_thread_attr_init(attr);
  if (rc == VEKT_OK) rc = vekt_thread_attr_set_name(attr, name);
  if (rc == VEKT_OK) rc = vekt_thread_attr_set_priority(attr, priority);
  if (rc == VEKT_OK) rc = vekt_thread_attr_set_stack_size(attr, stack_size);
  return rc;
}

extern "C" int ds_mutex_init(vekt_mutex_t *mutex) { return vekt_pimutex_init(mutex); }
extern "C" int ds_mutex_destroy(vekt_mutex_t *mutex) {
  if (!mutex) return VEKT_ERR_INVALID;
  vekt_pimutex_destroy(mutex);
  return VEKT_OK;
}
extern "C" int ds_mutex_lock(vekt_mutex_t *mutex) { return vekt_pimutex_lock(mutex); }
extern "C" int ds_mutex_unlock(vekt_mutex_t *mutex) { return vekt_pimutex_unlock(mutex); }
extern "C" int ds_cond_init(vekt_signal_t *cond) { return vekt_signal_init(cond); }
extern "C" int ds_cond_wait(vekt_signal_t *cond, uint32_t bits) {
  if (!cond) return VEKT_ERR_INVALID;
  vekt_signal_wait(cond, bits, VEKT_SIGNAL_ANY);
  return VEKT_OK;
}
extern "C" int ds_cond_signal(vekt_signal_t *cond, uint32_t bits) { return vekt_signal_set(cond, bits); }
extern "C" int ds_cond_clear(vekt_signal_t *cond, uint32_t bits) { return vekt_signal_clear(cond, bits); }
extern "C" int ds_cond_destroy(vekt_signal_t *cond) { return vekt_signal_destroy(cond); }
extern "C" vekt_thread_t ds_thread_self(void) { return vekt_thread_get_id(); }

extern "C" const char *ds_strerror(int status) {
  switch (status) {
  case VEKT_OK: return "Success";
  case VEKT_ERR_QUERY: return "Query failed";
  case VEKT_ERR_NO_MEMORY: return "Out of memory";
  case VEKT_ERR_INVALID: return "Invalid argument";
  case VEKT_ERR_TIMEOUT: return "Timed out";
  case VEKT_ERR_REFUSED: return "Refused by the kernel";
  default: return "Unknown error";
  }
}
