// The device-information family's kernel calls (ten ids from 0x1032C).
//
// A handle made through a kernel call belongs to the module that made it:
// another module naming it is refused as an unknown handle, so one
// application cannot read through or release another's handle. Every
// pointer is checked to lie in the calling module's memory for the length
// the operation uses, and the record the operation reads is copied in
// first. A module's change callback is a callback object (type 84): the
// record goes into the region the module registered for the handle
// (application type 8) before the module is called, and the next
// notification waits for the module's answer, as the region is reused.
#include <string.h>

#include "ds_log.h"
#include "net_util.h"
#include "tx_api.h"
#include "txm_module.h"
#include "vekt_mem.h"
#include "zubo_device_info.h"
#include "zubo_handles.h"
#include "zubo_registry.h"

namespace {

constexpr uint32_t kCallbackType = 84;
constexpr ULONG kAnswerTicks = 500;

struct app_handle {
  bool in_use;
  zubo_Device_Info_Hndl handle;
  const void *module;
  zubo_callback_fn callback;
};

app_handle g_apps[DEVICE_INFO_MAX_CLIENTS];
zubo_handles::family_lock g_lock;
TX_SEMAPHORE g_answered;
bool g_ready;

void *ptr(uint32_t a) { return reinterpret_cast<void *>(static_cast<uintptr_t>(a)); }
bool mine(uint32_t address, uint32_t size) { return zubo_handles::in_app_memory(address, size); }

void on_answer(unsigned long) { tx_semaphore_put(&g_answered); }

// The calling module's own handle.
bool owned(zubo_Device_Info_Hndl handle) {
  const void *m = zubo_handles::caller_module();
  zubo_handles::guard g(g_lock);
  for (const app_handle &a : g_apps)
    if (a.in_use && a.handle == handle && a.module == m) return true;
  return false;
}

bool in_module_data(const void *module, uint32_t start, uint32_t size) {
  const auto *m = static_cast<const vekt_module_mem_areas *>(module);
  const uint64_t end = (uint64_t)start + size;
  return start >= m->data_start && end <= m->data_end;
}

// The kernel side of every module handle's change callback.
void app_record(zubo_Device_Info_Hndl handle, const device_info_rec *record) {
  app_handle a{};
  {
    zubo_handles::guard g(g_lock);
    for (const app_handle &e : g_apps)
      if (e.in_use && e.handle == handle) a = e;
  }
  if (!a.in_use || !a.callback || !g_ready) return;
  if (txm_module_manager_callbacks_bound(static_cast<const TXM_MODULE_INSTANCE *>(a.module)) == 0) return;
  uint32_t region = 0;
  if (net_shm_lookup(handle, ZUBO_DEVICE_INFO_APP_TYPE, &region) != 0 ||
      !in_module_data(a.module, region, sizeof(device_info_rec))) {
    DS_LOG("ZUBO_DEVICE_INFO : User space pool pointer is invalid \n");
    return;
  }
  memcpy(ptr(region), record, sizeof *record);
  while (tx_semaphore_get(&g_answered, TX_NO_WAIT) == TX_SUCCESS) {
  }
  a.callback(handle, region, 0, 0, 0, 0, 0, 0);
  if (tx_semaphore_get(&g_answered, kAnswerTicks) != TX_SUCCESS)
    DS_LOG("Device info handle[%p] did not answer", (void *)(uintptr_t)handle);
}

void forget(zubo_Device_Info_Hndl handle) {
  {
    zubo_handles::guard g(g_lock);
    for (app_handle &a : g_apps)
      if (a.in_use && a.handle == handle) a = app_handle{};
  }
  // The handle's region goes before the handle (a notification meanwhile
  // finds no region).
  if (net_shm_reg) net_shm_remove(net_shm_reg, handle, ZUBO_DEVICE_INFO_APP_TYPE);
}

int32_t init(uint32_t out) {
  if (!out || !mine(out, 4)) return DEVICE_INFO_EINVAL;
  const void *m = zubo_handles::caller_module();
  int slot = -1;
  {
    zubo_handles::guard g(g_lock);
    for (int i = 0; i < (int)DEVICE_INFO_MAX_CLIENTS && slot < 0; i++)
      if (!g_apps[i].in_use) slot = i;
    if (slot < 0) return DEVICE_INFO_ENOSLOT;
    g_apps[slot] = app_handle{true, 0, m, nullptr};
  }
  zubo_Device_Info_Hndl h = 0;
  const int rc = zubo_Device_Info_Init(&h);
  zubo_handles::guard g(g_lock);
  if (rc != 0) {
    g_apps[slot] = app_handle{};
    return rc;
  }
  g_apps[slot].handle = h;
  memcpy(ptr(out), &h, 4);
  return 0;
}

int32_t set_callback(zubo_Device_Info_Hndl h, uint8_t item, uint32_t function) {
  if (!function) return zubo_Device_Info_Set_Callback(h, item, nullptr);
  int slot = -1;
  {
    zubo_handles::guard g(g_lock);
    for (int i = 0; i < (int)DEVICE_INFO_MAX_CLIENTS; i++)
      if (g_apps[i].in_use && g_apps[i].handle == h) slot = i;
  }
  if (slot < 0) return DEVICE_INFO_EHNDL;
  // One callback object a table slot: the slot's next callback rebinds it.
  zubo_callback_fn cb = nullptr;
  const int32_t made = zubo_callback_create(kCallbackType, (uint32_t)slot, 0, nullptr, ptr(function), &cb, on_answer);
  if (made != 0) return made;
  {
    zubo_handles::guard g(g_lock);
    g_apps[slot].callback = cb;
  }
  return zubo_Device_Info_Set_Callback(h, item, app_record);
}

}  // namespace

extern "C" int32_t zubo_device_info_dispatch(uint32_t id, uint32_t a1, uint32_t a2, uint32_t w0, uint32_t, uint32_t,
                                             uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
  if (id < ZUBO_DEVICE_INFO_ID_INIT || id > ZUBO_DEVICE_INFO_ID_SET) return -1;
  if (id == ZUBO_DEVICE_INFO_ID_INIT) return init(a1);
  const zubo_Device_Info_Hndl h = a1;
  const uint8_t item = static_cast<uint8_t>(a2);
  // A pointer outside the caller's memory is refused whatever the handle.
  if ((id == ZUBO_DEVICE_INFO_ID_GET2 || id == ZUBO_DEVICE_INFO_ID_SET) && w0 && !mine(w0, sizeof(device_info_rec)))
    return DEVICE_INFO_EINVAL;
  // Another module's handle is not this caller's to use.
  if (!owned(h)) return DEVICE_INFO_EHNDL;
  switch (id) {
  case ZUBO_DEVICE_INFO_ID_GET2: {
    if (!w0) return zubo_Device_Info_Get2(h, item, nullptr);
    device_info_rec local;
    memcpy(&local, ptr(w0), sizeof local);
    const int rc = zubo_Device_Info_Get2(h, item, &local);
    if (rc == 0) memcpy(ptr(w0), &local, sizeof local);
    return rc;
  }
  case ZUBO_DEVICE_INFO_ID_RELEASE: {
    forget(h);
    return zubo_Device_Info_Release(h);
  }
  case ZUBO_DEVICE_INFO_ID_SET_CALLBACK: return set_callback(h, item, w0);
  case ZUBO_DEVICE_INFO_ID_RESET: return zubo_Device_Info_Reset(h);
  case ZUBO_DEVICE_INFO_ID_SET: {
    if (!w0) return zubo_Device_Info_Set(h, item, nullptr);
    device_info_rec local;
    memcpy(&local, ptr(w0), sizeof local);
    return zubo_Device_Info_Set(h, item, &local);
  }
  default: return -1;
  }
}

extern "C" void zubo_device_info_module_stopped(const void *module) {
  zubo_Device_Info_Hndl handles[DEVICE_INFO_MAX_CLIENTS] = {};
  const uint32_t n = zubo_handles::take_module_records(g_lock, g_apps, module, handles);
  for (uint32_t i = 0; i < n; i++) {
    if (net_shm_reg) net_shm_remove(net_shm_reg, handles[i], ZUBO_DEVICE_INFO_APP_TYPE);
    zubo_Device_Info_Release(handles[i]);
  }
}

extern "C" void register_zubo_device_info_txm2(void) {
  memset(&g_answered, 0, sizeof g_answered);
  g_ready = tx_semaphore_create(&g_answered, const_cast<CHAR *>("zubo_device_info_answered"), 0) == TX_SUCCESS;
  {
    zubo_handles::guard g(g_lock);
    for (app_handle &a : g_apps) a = app_handle{};
  }
  if (zubo_register_handler_range(ZUBO_DEVICE_INFO_ID_INIT, ZUBO_DEVICE_INFO_ID_COUNT, zubo_device_info_dispatch) != 0)
    DS_LOG("register_zubo_device_info_txm2: the kernel-call family was not registered");
}
