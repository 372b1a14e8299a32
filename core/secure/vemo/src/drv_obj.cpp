// The local object-handle table shared by the secure-channel driver and the
// invoke layer. Invokes run outside the table's mutex.
#include <string.h>

#include "vekt.h"
#include "vemo_object.h"

namespace {
struct entry {
  ObjectInvoke invoke;
  void *context;
  uint32_t in_use;
  uint32_t owner;
};
entry g_table[DRV_OBJ_ENTRIES];
vekt_mutex_t g_lock;
uint32_t g_users;
}  // namespace

extern "C" int drv_obj_init(void) {
  if (g_users++ == 0) {
    memset(g_table, 0, sizeof g_table);
    if (vekt_pimutex_init(&g_lock) != 0) {
      g_users = 0;
      return -1;
    }
  }
  return 0;
}

extern "C" int drv_obj_open(ObjectInvoke invoke, void *context, uint32_t owner) {
  if (!g_users || !invoke) return DRV_OBJ_ERR_UNKNOWN;
  vekt_pimutex_lock(&g_lock);
  int index = -1;
  for (int i = 0; i < DRV_OBJ_ENTRIES; i++) {
    if (!g_table[i].in_use) {
      g_table[i] = {invoke, context, 1, owner};
      index = i;
      break;
    }
  }
  vekt_pimutex_unlock(&g_lock);
  if (index < 0) return DRV_OBJ_ERR_FULL;
  invoke(context, Object_OP_retain, nullptr, 0);
  return index + DRV_OBJ_BASE;
}

extern "C" int drv_obj_recover(int handle, Object *obj, uint32_t *owner) {
  const int i = handle - DRV_OBJ_BASE;
  if (!g_users || !obj || i < 0 || i >= DRV_OBJ_ENTRIES) return DRV_OBJ_ERR_UNKNOWN;
  vekt_pimutex_lock(&g_lock);
  entry e = g_table[i];
  // The reference is taken before a removal could release the table's own
  // (a retain only counts, so it may run under the table's mutex).
  if (e.in_use) e.invoke(e.context, Object_OP_retain, nullptr, 0);
  vekt_pimutex_unlock(&g_lock);
  if (!e.in_use) return DRV_OBJ_ERR_UNKNOWN;
  obj->invoke = e.invoke;
  obj->context = e.context;
  if (owner) *owner = e.owner;
  return 0;
}

extern "C" int drv_obj_remove(int handle, uint32_t owner) {
  const int i = handle - DRV_OBJ_BASE;
  if (!g_users || i < 0 || i >= DRV_OBJ_ENTRIES) return 1;
  vekt_pimutex_lock(&g_lock);
  entry e = g_table[i];
  bool mine = e.in_use && e.owner == owner;
  if (mine) memset(&g_table[i], 0, sizeof g_table[i]);
  vekt_pimutex_unlock(&g_lock);
  if (!mine) return 1;
  e.invoke(e.context, Object_OP_release, nullptr, 0);
  return 0;
}

extern "C" void drv_obj_reset_for_test(void) {
  for (int i = 0; i < DRV_OBJ_ENTRIES; i++)
    if (g_table[i].in_use) drv_obj_remove(i + DRV_OBJ_BASE, g_table[i].owner);
  if (g_users) vekt_pimutex_destroy(&g_lock);
  g_users = 0;
}
