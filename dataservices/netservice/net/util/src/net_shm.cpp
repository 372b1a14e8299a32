// The registry of application memory: per handle and application type, the
// region into which the firmware may deliver data for an application. The
// list runs under lock 5.
#include <string.h>

#include "f3_msg.h"
#include "net_os.h"
#include "net_util.h"
#include "vekt_mem.h"

net_shm_registry *net_shm_reg;

namespace {

// The whole word at the address must be the calling module's own data:
// the firmware later writes there on the application's behalf.
bool in_caller_memory(uint32_t address) {
  uint64_t end = static_cast<uint64_t>(address) + sizeof(uint32_t);
  if (!address || end > 0x100000000ull) return false;
  uint32_t last = static_cast<uint32_t>(end - 1);
  return vekt_module_ptr_in_range(address) && vekt_module_ptr_in_range(last) && !vekt_mem_addr_valid(address) &&
         !vekt_mem_addr_valid(last);
}

net_shm_node *find_node(net_shm_registry *r, uint32_t handle, uint32_t type) {
  for (net_shm_node *n = r->head; n; n = n->next)
    if (n->entry->handle == handle && n->entry->app_type == type) return n;
  return nullptr;
}

}  // namespace

extern "C" int net_shm_registry_init(void) {
  net_lock_guard guard(NET_LOCK_SHM);
  if (net_shm_reg) return 0;
  net_shm_registry *r = static_cast<net_shm_registry *>(net_zalloc(sizeof(net_shm_registry)));
  if (!r) {
    F3_MSG(F3_SSID_DFLT, F3_LVL_ERROR, "Unable to allocate memory for the callback command list\n");
    return -1;
  }
  net_shm_reg = r;
  return 0;
}

extern "C" int net_shm_add(net_shm_registry *header, net_shm_entry *entry) {
  if (!header || !entry) {
    F3_MSG(F3_SSID_DFLT, F3_LVL_ERROR, "Received Null list in entry delete function for shm\n");
    return -1;
  }
  net_lock_guard guard(NET_LOCK_SHM);
  if (header->count > NET_SHM_MAX_ENTRIES) {
    F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "Trying to add more calbacks than the allowed maximum : %d in the list\n",
             header->count);
    return -1;
  }
  net_shm_node *n = static_cast<net_shm_node *>(net_zalloc(sizeof(net_shm_node)));
  if (!n) {
    F3_MSG(F3_SSID_DFLT, F3_LVL_ERROR, "Failed to add the command in the list\n");
    return -1;
  }
  n->entry = entry;
  n->prev = header->tail;
  if (header->tail)
    header->tail->next = n;
  else
    header->head = n;
  header->tail = n;
  header->last = n;
  header->count++;
  return -2;
}

extern "C" int net_shm_register(uint32_t handle, uint32_t app_type, uint32_t address, uint32_t word) {
  if (app_type > NET_SHM_MAX_APP_TYPE) return -2;
  net_shm_entry *e = static_cast<net_shm_entry *>(net_zalloc(sizeof(net_shm_entry)));
  if (!e) return -3;
  e->handle = handle;
  e->region = address;
  e->app_type = app_type;
  e->word = word;
  // A registration the list refuses is reported: the caller would otherwise
  // believe its region is known and wait for data that never comes.
  if (net_shm_add(net_shm_reg, e) != -2) {
    net_free(e);
    return -1;
  }
  return 0;
}

extern "C" net_shm_entry *net_shm_find(uint32_t handle, uint32_t app_type) {
  if (!net_shm_reg) {
    F3_MSG(F3_SSID_DFLT, F3_LVL_ERROR, "List is Null : Cannot find the shm address\n");
    return nullptr;
  }
  net_lock_guard guard(NET_LOCK_SHM);
  net_shm_node *n = find_node(net_shm_reg, handle, app_type);
  if (!n) {
    F3_MSG_2(F3_SSID_DFLT, F3_LVL_ERROR, "Cannot find shared memory region for %d handle and %d apptype \n", handle,
             app_type);
    return nullptr;
  }
  return n->entry;
}

extern "C" int net_shm_remove(net_shm_registry *header, uint32_t handle, uint32_t app_type) {
  if (!header || handle == 0) {
    F3_MSG(F3_SSID_DFLT, F3_LVL_ERROR, "Received Null list in entry delete function for shm\n");
    return -1;
  }
  net_lock_guard guard(NET_LOCK_SHM);
  net_shm_node *n = find_node(header, handle, app_type);
  if (!n) {
    F3_MSG(F3_SSID_DFLT, F3_LVL_ERROR, "Can not find \n");
    return -2;
  }
  if (n->prev)
    n->prev->next = n->next;
  else
    header->head = n->next;
  if (n->next)
    n->next->prev = n->prev;
  else
    header->tail = n->prev;
  if (header->last == n) header->last = header->tail;
  header->count--;
  net_free(n->entry);
  net_free(n);
  return 0;
}

extern "C" int net_shm_lookup(uint32_t handle, uint32_t app_type, uint32_t *address) {
  net_shm_entry *e = net_shm_find(handle, app_type);
  if (!e || e->region == 0) return -1;
  *address = e->region;
  return 0;
}

extern "C" int32_t net_shm_kcall_handler(uint32_t id, uint32_t a1, uint32_t a2, uint32_t w0, uint32_t w1, uint32_t,
                                         uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
  switch (id) {
  case NET_SHM_ID_REGISTER:
    // Region and pool are where the firmware will later write for the
    // application: both must be the calling module's own memory.
    if (!in_caller_memory(w0) || (w1 != 0 && !in_caller_memory(w1))) return NET_SHM_ERR_ADDRESS;
    return net_shm_register(a1, a2, w0, w1);
  case NET_SHM_ID_LOOKUP: {
    if (!in_caller_memory(w0)) return NET_SHM_ERR_ADDRESS;
    uint32_t address = 0;
    int rc = net_shm_lookup(a1, a2 & 0xFFu, &address);
    if (rc == 0) memcpy(reinterpret_cast<void *>(static_cast<uintptr_t>(w0)), &address, sizeof address);
    return rc;
  }
  default:
    return -1;
  }
}

extern "C" void net_shm_reset(void) {
  if (!net_shm_reg) return;
  while (net_shm_reg->head) {
    net_shm_node *n = net_shm_reg->head;
    net_shm_reg->head = n->next;
    net_free(n->entry);
    net_free(n);
  }
  net_free(net_shm_reg);
  net_shm_reg = nullptr;
}
