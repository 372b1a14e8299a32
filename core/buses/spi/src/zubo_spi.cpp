// The zubo SPI master kernel calls: a loaded application opens an SPI
// device by instance and gets a handle of its own table; full-duplex
// transfers end in the application's callback on its callback thread.
#include <string.h>

#include "dal.h"
#include "memheap.h"
#include "spi.h"
#include "spi_log.h"
#include "vekt.h"
#include "zubo_handles.h"
#include "zubo_registry.h"

namespace {

// Takes SPI calls from loaded applications by number, checks their arguments and passes them to
// the DAL device behind the handle. Open attaches a device and stores it in a table under the
// calling module; the later calls look it up there, holding the one lock in g. A transfer
// configures the device, then hands the driver a heap record with the callback, which the
// completion routine frees.
constexpr uint32_t kCallbackType = 61, kKind = 4;

struct open_device {
  DalDeviceHandle *h;
};

struct state {
  zubo_handles::family_lock lock;
  zubo_handles::table<open_device, 8, 8, kKind> handles;
};
state g;

// Gives 0 for instances above 6, which Open turns into the no-device error, although its own range
// check lets instances up to 24 through.
uint32_t device_of(uint32_t instance) {
  static const uint32_t kDevices[] = {0, 0x2000048, 0x20000B9, 0x20000BA, 0x20000BB, 0x20000BC, 0x200012A};
  return instance < 7 ? kDevices[instance] : 0;
}

int32_t zubo_SPIM_Open(uint32_t instance, uint32_t out) {
  instance &= 0xFF;
  if (instance == 0 || instance > 24 || !zubo_handles::in_app_memory(out, 4)) return ZUBO_SPI_ERR_INVALID;
  uint32_t id = device_of(instance);
  DalDeviceHandle *h = nullptr;
  if (!id || DalDev_AttachByIdChecked(0, id, SPI_INTERFACE_VERSION, &h) != 0) return ZUBO_SPI_ERR_NO_DEVICE;
  zubo_handles::guard l(g.lock);
  uint32_t handle = g.handles.add(zubo_handles::caller_module(), open_device{h});
  // The handle must exist before it can be copied out, so a failed copy removes it again; a
  // refused add (handle 0) needs only the detach.
  if (!handle || vekt_user_copy(reinterpret_cast<void *>(static_cast<uintptr_t>(out)), 4, &handle, 4) != 0) {
    if (handle) g.handles.remove(zubo_handles::caller_module(), handle);
    DalDev_Detach(h);
    return ZUBO_SPI_ERR_NO_DEVICE;
  }
  return 0;
}

// Carries one transfer's callback and context to its completion. The transfer call owns it until
// the driver accepts, then transfer_done does.
struct pending {
  zubo_callback_fn callback;
  uint32_t context;
};

void transfer_done(uint32_t state, void *ctx) {
  auto *p = static_cast<pending *>(ctx);
  p->callback(state, p->context, 0, 0, 0, 0, 0, 0);
  sys_free(p);
}

int32_t zubo_SPIM_Full_Duplex(uint32_t handle, uint32_t cfg_addr, uint32_t desc_addr, uint32_t cb_addr, uint32_t ctx) {
  zubo_SPI_Descriptor desc{};
  if (!zubo_handles::in_app_memory(desc_addr, sizeof desc)) return ZUBO_SPI_ERR_INVALID;
  memcpy(&desc, reinterpret_cast<const void *>(static_cast<uintptr_t>(desc_addr)), sizeof desc);
  if (desc.length == 0) {
    SPI_LOG_ERROR(0, "zubo_SPIM_Full_Duplex() invalid input parameters");
    return ZUBO_SPI_ERR_INVALID;
  }
  // The bounds the callers have always been held to: four bytes per byte
  // moved, so that a word-sized transfer cannot leave the buffers.
  uint64_t span = 4ull * desc.length;
  // The product is 64 bits wide, so a length of 0x40000000 gives 0x100000000 and is refused here,
  // where a 32-bit product would wrap to 0.
  if (span > 0xFFFFFFFFu || !zubo_handles::in_app_memory(desc.tx, (uint32_t)span) ||
      !zubo_handles::in_app_memory(desc.rx, (uint32_t)span))
    return ZUBO_SPI_ERR_BUFFER;
  if (!cb_addr) return -1;
  // Held until the return, so a close on another thread can't detach the device between the lookup
  // and the start of the transfer.
  zubo_handles::guard l(g.lock);
  open_device *dev = g.handles.find(zubo_handles::caller_module(), handle);
  zubo_SPI_Config cfg{};
  if (!dev || !zubo_handles::in_app_memory(cfg_addr, sizeof cfg)) {
    SPI_LOG_ERROR(0, "zubo_SPIM_Full_Duplex() invalid input parameters");
    return ZUBO_SPI_ERR_INVALID;
  }
  memcpy(&cfg, reinterpret_cast<const void *>(static_cast<uintptr_t>(cfg_addr)), sizeof cfg);
  // Polarity is the mode's high bit and phase the inverse of its low bit: mode 0 gives 0 and 1,
  // mode 3 gives 1 and 0.
  static const uint8_t kPolarity[4] = {0, 0, 1, 1}, kPhase[4] = {1, 0, 1, 0};
  if (cfg.mode > 3) return ZUBO_SPI_ERR_INVALID;
  SpiConfig c{};
  c.clock_polarity = kPolarity[cfg.mode];
  c.phase = kPhase[cfg.mode];
  c.deassert_ns = cfg.deassert_ns;
  c.hz = cfg.hz;
  c.cs_polarity = cfg.cs_polarity;
  c.cs_mode = cfg.cs_mode;
  c.cs_index = cfg.cs_index;
  c.bits_per_word = cfg.bits_per_word;
  c.word13 = cfg.word13;
  if (DalSpi_ConfigureDevice(dev->h, &c) != 0) return ZUBO_SPI_ERR_CONFIG;
  auto *p = static_cast<pending *>(sys_malloc(sizeof(pending)));
  if (!p) return ZUBO_SPI_ERR_TRANSFER;
  p->context = ctx;
  if (zubo_callback_create(kCallbackType, handle, 0, nullptr,
                           reinterpret_cast<void *>(static_cast<uintptr_t>(cb_addr)), &p->callback, nullptr) != 0) {
    sys_free(p);
    return -1;
  }
  int rc = DalSpi_TransferAsync(dev->h, reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(desc.tx)),
                                desc.length, reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(desc.rx)),
                                desc.length, transfer_done, p);
  // Codes 1 to 3 count as accepted: the record now belongs to transfer_done, and freeing it here
  // as well would free it twice.
  if (rc >= 1 && rc <= 3) return 0;
  sys_free(p);
  return ZUBO_SPI_ERR_TRANSFER;
}

int32_t zubo_SPIM_Power_Off(uint32_t handle);

int32_t zubo_SPIM_Power_On(uint32_t handle) {
  {
    // The block ends the guard before the failure path, because zubo_SPIM_Power_Off takes the same
    // lock itself.
    zubo_handles::guard l(g.lock);
    open_device *dev = g.handles.find(zubo_handles::caller_module(), handle);
    if (!dev) return ZUBO_SPI_ERR_INVALID;
    if (dev->h->iface->Open(dev->h, 1) == 0) return 0;
  }
  SPI_LOG_ERROR(0, "zubo_SPIM_Power_On: failed ");
  zubo_SPIM_Power_Off(handle);
  return ZUBO_SPI_ERR_POWER_ON;
}

int32_t zubo_SPIM_Power_Off(uint32_t handle) {
  zubo_handles::guard l(g.lock);
  open_device *dev = g.handles.find(zubo_handles::caller_module(), handle);
  if (!dev) return ZUBO_SPI_ERR_INVALID;
  return dev->h->iface->Close(dev->h) == 0 ? 0 : ZUBO_SPI_ERR_POWER_OFF;
}

int32_t zubo_SPIM_Close(uint32_t handle) {
  zubo_handles::guard l(g.lock);
  open_device *dev = g.handles.find(zubo_handles::caller_module(), handle);
  if (!dev) return ZUBO_SPI_ERR_INVALID;
  // Read before the removal, since dev refers to the table entry. The handle is gone even if the
  // detach then fails.
  DalDeviceHandle *h = dev->h;
  g.handles.remove(zubo_handles::caller_module(), handle);
  return DalDev_Detach(h) == 0 ? 0 : ZUBO_SPI_ERR_DETACH;
}

}  // namespace

extern "C" int32_t zubo_SPIM_Handler(uint32_t id, uint32_t a1, uint32_t a2, uint32_t w0, uint32_t w1, uint32_t w2,
                                     uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
  switch (id) {
  case ZUBO_SPIM_OPEN: return zubo_SPIM_Open(a1, a2);
  case ZUBO_SPIM_FULL_DUPLEX: return zubo_SPIM_Full_Duplex(a1, a2, w0, w1, w2);
  case ZUBO_SPIM_POWER_ON: return zubo_SPIM_Power_On(a1);
  case ZUBO_SPIM_POWER_OFF: return zubo_SPIM_Power_Off(a1);
  case ZUBO_SPIM_CLOSE: return zubo_SPIM_Close(a1);
  default: return -1;
  }
}

// Replaces the lock together with the table, so no call may be in progress; bst::run does this
// before buses_init.
extern "C" void zubo_spim_reset(void) { g = state{}; }
