// The zubo I2C master kernel calls: a loaded application opens an I2C
// device by instance number and gets a handle of its own table; transfers
// are asynchronous and end in the application's callback on its callback
// thread. Every pointer it passes must lie in its own memory.
#include <string.h>

#include "dal.h"
#include "i2c.h"
#include "memheap.h"
#include "vekt.h"
#include "zubo_handles.h"
#include "zubo_registry.h"

namespace {

// Gives a loaded application asynchronous access to I2C devices through zubo_I2CM_Handler, which
// routes each kernel call by id. Opening attaches and opens the device and files it in g under the
// calling module, and later calls find it again by that module and handle. A transfer is checked,
// copied into kernel structures and started; its pending block lives until transfer_done has
// called the application back. One lock guards the table and stays held while a found device is
// used.
constexpr uint32_t kCallbackType = 60;
constexpr uint32_t kKind = 3;

struct open_device {
  DalDeviceHandle *h;
};

struct state {
  zubo_handles::family_lock lock;
  zubo_handles::table<open_device, 8, 8, kKind> handles;
};
state g;

// Maps three runs of instances: 1 to 5 start at 0x2000021, so 2 gives 0x2000022; 6 stands alone; 7
// to 12 start at 0x20000C6, so 12 gives 0x20000CB. The result 0 means no device, which covers 13
// to 24, although zubo_I2CM_Open lets that range through its first check.
uint32_t device_of(uint32_t instance) {
  if (instance >= 1 && instance <= 5) return 0x2000021 + instance - 1;
  if (instance == 6) return 0x2000064;
  if (instance >= 7 && instance <= 12) return 0x20000C6 + instance - 7;
  return 0;
}

bool copy_in(void *dst, uint32_t src, uint32_t size) {
  if (!zubo_handles::in_app_memory(src, size)) return false;
  memcpy(dst, reinterpret_cast<const void *>(static_cast<uintptr_t>(src)), size);
  return true;
}

bool copy_out(uint32_t dst, const void *src, uint32_t size) {
  return zubo_handles::in_app_memory(dst, size) &&
         vekt_user_copy(reinterpret_cast<void *>(static_cast<uintptr_t>(dst)), size, src, size) == 0;
}

int32_t zubo_I2CM_Open(uint32_t instance, uint32_t out) {
  // Only the low byte counts: 0x102 opens instance 2.
  instance &= 0xFF;
  if (instance < 1 || instance > 24 || !zubo_handles::in_app_memory(out, 4)) return ZUBO_I2C_ERR_INSTANCE;
  uint32_t id = device_of(instance);
  DalDeviceHandle *h = nullptr;
  if (!id || DalDev_AttachByIdChecked(0, id, I2C_INTERFACE_VERSION, &h) != 0) return ZUBO_I2C_ERR_NO_DEVICE;
  if (h->iface->Open(h, 1) != 0) {
    DalDev_Detach(h);
    return ZUBO_I2C_ERR_OPEN;
  }
  zubo_handles::guard l(g.lock);
  uint32_t handle = g.handles.add(zubo_handles::caller_module(), open_device{h});
  // A zero handle means the table did not take the entry. Either failure undoes the open in
  // reverse order, so no device stays open under a handle the application was not given.
  if (!handle || !copy_out(out, &handle, 4)) {
    if (handle) g.handles.remove(zubo_handles::caller_module(), handle);
    h->iface->Close(h);
    DalDev_Detach(h);
    return handle ? ZUBO_I2C_ERR_INSTANCE : ZUBO_I2C_ERR_NO_DEVICE;
  }
  return ZUBO_I2C_OK;
}

// What an asynchronous transfer carries back to the application.
struct pending {
  zubo_callback_fn callback;
  uint32_t context;
  I2cIoResult result;
};

void transfer_done(uint32_t result, void *ctx) {
  auto *p = static_cast<pending *>(ctx);
  // The callback and its context are read from p, so the block is freed only after the callback
  // returns.
  p->callback(result, p->context, 0, 0, 0, 0, 0, 0);
  sys_free(p);
}

int32_t zubo_I2CM_Transfer(uint32_t handle, uint32_t cfg_addr, uint32_t desc_addr, uint32_t count, uint32_t cb_addr,
                 uint32_t ctx) {
  // The checks work on a kernel copy, so the length and buffer that pass them are the ones used
  // below.
  zubo_I2C_Descriptor desc{};
  if (!desc_addr || !copy_in(&desc, desc_addr, sizeof desc) || desc.length == 0) return ZUBO_I2C_ERR_INVALID;
  if (!zubo_handles::in_app_memory(desc.buffer, desc.length)) return ZUBO_I2C_ERR_BUFFER;
  zubo_handles::guard l(g.lock);
  open_device *dev = g.handles.find(zubo_handles::caller_module(), handle);
  if (!dev) return ZUBO_I2C_ERR_HANDLE;
  zubo_I2C_Config cfg{};
  if (!cfg_addr || !copy_in(&cfg, cfg_addr, sizeof cfg)) return ZUBO_I2C_ERR_CONFIG;
  if ((count & 0xFFFF) == 0) return ZUBO_I2C_ERR_COUNT;
  if (!cb_addr) return ZUBO_I2C_ERR_CALLBACK;
  // With both flags set the read wins.
  bool read = desc.flags & ZUBO_I2C_FLAG_READ, write = desc.flags & ZUBO_I2C_FLAG_WRITE;
  if (!read && !write) return ZUBO_I2C_ERR_INVALID;
  auto *p = static_cast<pending *>(sys_malloc(sizeof(pending)));
  if (!p) return ZUBO_I2C_ERR_INVALID;
  memset(p, 0, sizeof *p);
  p->context = ctx;
  if (zubo_callback_create(kCallbackType, handle, 0, nullptr,
                           reinterpret_cast<void *>(static_cast<uintptr_t>(cb_addr)), &p->callback, nullptr) != 0) {
    sys_free(p);
    return ZUBO_I2C_ERR_CALLBACK;
  }
  I2cBuffDesc seg = {reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(desc.buffer)), desc.length};
  I2cTransfer t = {&seg, 1, desc.length, (uint8_t)cfg.slave_address, (uint8_t)(read ? I2C_READ : I2C_WRITE),
                   I2C_SEQ_ALONE, 0};
  I2cClientConfig c = {cfg.bus_khz, cfg.byte_timeout_us ? cfg.byte_timeout_us : 2500, cfg.setting_word2,
                       cfg.setting_word3};
  int rc = read ? DalI2C_AsyncRead(dev->h, &t, &c, &p->result, transfer_done, p)
                : DalI2C_AsyncWrite(dev->h, &t, &c, &p->result, transfer_done, p);
  // A refused transfer frees its block here; an accepted one leaves that to transfer_done.
  if (rc != 0) sys_free(p);
  return rc;
}

int32_t zubo_I2CM_Power_On(uint32_t handle) {
  zubo_handles::guard l(g.lock);
  open_device *dev = g.handles.find(zubo_handles::caller_module(), handle);
  if (!dev) return ZUBO_I2C_ERR_INVALID;
  if (dev->h->iface->Open(dev->h, 1) != 0) {
    dev->h->iface->Close(dev->h);
    return ZUBO_I2C_ERR_POWER_ON;
  }
  return ZUBO_I2C_OK;
}

// Closes the device but keeps the handle and the attachment, so zubo_I2CM_Power_On can open it
// again.
int32_t zubo_I2CM_Power_Off(uint32_t handle) {
  zubo_handles::guard l(g.lock);
  open_device *dev = g.handles.find(zubo_handles::caller_module(), handle);
  if (!dev) return ZUBO_I2C_ERR_INVALID;
  return dev->h->iface->Close(dev->h) == 0 ? ZUBO_I2C_OK : ZUBO_I2C_ERR_POWER_OFF;
}

int32_t zubo_I2CM_Close(uint32_t handle) {
  zubo_handles::guard l(g.lock);
  open_device *dev = g.handles.find(zubo_handles::caller_module(), handle);
  if (!dev) return ZUBO_I2C_ERR_CLOSE;
  // Taken out before the entry is removed, because dev refers to that entry.
  DalDeviceHandle *h = dev->h;
  g.handles.remove(zubo_handles::caller_module(), handle);
  h->iface->Close(h);
  // The result reflects the detach alone; what Close returns is not reported.
  return DalDev_Detach(h) == 0 ? ZUBO_I2C_OK : ZUBO_I2C_ERR_CLOSE;
}

}  // namespace

extern "C" int32_t zubo_I2CM_Handler(uint32_t id, uint32_t a1, uint32_t a2, uint32_t w0, uint32_t w1, uint32_t w2,
                                     uint32_t w3, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
  switch (id) {
  case ZUBO_I2CM_OPEN: return zubo_I2CM_Open(a1, a2);
  case ZUBO_I2CM_TRANSFER: return zubo_I2CM_Transfer(a1, a2, w0, w1, w2, w3);
  case ZUBO_I2CM_POWER_ON: return zubo_I2CM_Power_On(a1);
  case ZUBO_I2CM_POWER_OFF: return zubo_I2CM_Power_Off(a1);
  case ZUBO_I2CM_CLOSE: return zubo_I2CM_Close(a1);
  default: return -1;
  }
}

extern "C" void zubo_i2cm_reset(void) { g = state{}; }
