// Thread attributes as vekt_thread_create reads them.
#include <stddef.h>
#include <string.h>

#include "vekt_internal.h"

// Fills the 32-byte attribute record. Init comes first, because each setter writes its own field
// and leaves the rest alone. The assertion stops the build if the layout moves.
static_assert(offsetof(vekt_thread_attr_t, priority) == 20 && offsetof(vekt_thread_attr_t, stack_size) == 24 &&
              offsetof(vekt_thread_attr_t, stack_addr) == 28 && sizeof(vekt_thread_attr_t) == 32);

extern "C" int vekt_thread_attr_init(vekt_thread_attr_t *attr) {
  if (!attr) return VEKT_ERR_INVALID;
  memset(attr, 0, sizeof *attr);
  attr->priority = VEKT_THREAD_DEFAULT_PRIORITY;
  return VEKT_OK;
}

extern "C" int vekt_thread_attr_set_name(vekt_thread_attr_t *attr, const char *name) {
  if (!attr || !name) return VEKT_ERR_INVALID;
  // strncpy adds no terminator when the name fills the space, hence the next line; longer names
  // are cut.
  strncpy(attr->name, name, VEKT_THREAD_NAME_LEN - 1);
  attr->name[VEKT_THREAD_NAME_LEN - 1] = '\0';
  return VEKT_OK;
}

extern "C" int vekt_thread_attr_set_priority(vekt_thread_attr_t *attr, uint16_t priority) {
  if (!attr) return VEKT_ERR_INVALID;
  // Stored unchecked; vekt_thread_create refuses values of TX_MAX_PRIORITIES and up.
  attr->priority = priority;
  return VEKT_OK;
}

extern "C" int vekt_thread_attr_set_stack_size(vekt_thread_attr_t *attr, uint32_t size) {
  if (!attr) return VEKT_ERR_INVALID;
  attr->stack_size = size;
  return VEKT_OK;
}
