// IPC interrupt driver: the bit of the outgoing IPC register that belongs to
// each (target processor, interrupt) pair, and the device's stub.
#include "ipcint.h"

#include <stddef.h>

#include "board.h"
#include "dal_drivers.h"
#include "dal_stub.h"
#include "dalprop.h"
#include "err.h"
#include "hwio.h"
#include "vekt.h"

namespace {

#define IPCINT_FATAL(p1, p2, p3) ERR_FATAL_FILE("DalIPCInt.c", p1, p2, p3)

constexpr uint32_t kInterrupts = 4;

// The device context: the framework's header words, then the driver's.
// Word 11, where the framework keeps a name for devices found by name, is
// the offset here: this device is only found by id, and Init reads the
// offset again whenever the framework has cleared the context.
struct ipcint_device {
  uint32_t refs;
  DalDeviceId id;
  uint32_t index;
  DalDriverContext *driver;
  DalPropHandle prop;
  uint32_t header_reserved[2];
  uint32_t reg;     // the IPC register as this address space sees it
  uint32_t phys;
  uint32_t mapped;
  uint32_t offset;
  vekt_mutex_t lock;
};
static_assert(sizeof(ipcint_device) == 112, "the IPC interrupt device context is 112 bytes");
static_assert(offsetof(ipcint_device, prop) == offsetof(DalDeviceContext, prop), "the framework's header");
static_assert(offsetof(ipcint_device, driver) == offsetof(DalDeviceContext, driver), "the framework's header");

uint32_t g_source;  // this processor's number, from "SourceProc"

// The first bit of a target's four, or -1 when the register cannot reach it.
int first_bit(uint32_t target) {
  switch (target) {
  case 2: return 12;
  case 4: case 8: return 0;
  case 6: case 11: return 8;
  case 9: return 16;
  case 12: return 4;
  default: return -1;
  }
}

ipcint_device *device_of(DalDeviceHandle *h) { return reinterpret_cast<ipcint_device *>(dal_stub_device(h)); }

int trigger_by_source(DalDeviceHandle *h, uint32_t source, uint32_t target, uint32_t interrupt) {
  if (target == source) return DAL_ERROR;
  int first = first_bit(target);
  if (first < 0 || interrupt >= kInterrupts) return DAL_ERROR;
  // Only the pair's own bit: a 0 in the others rings nobody.
  board_reg_write32(device_of(h)->reg, 1u << (first + (int)interrupt));
  return DAL_SUCCESS;
}

int trigger(DalDeviceHandle *h, uint32_t target, uint32_t interrupt) {
  return trigger_by_source(h, g_source, target, interrupt);
}

int is_supported_by_source(DalDeviceHandle *, uint32_t source, uint32_t target, uint32_t interrupt) {
  if (source != g_source || first_bit(target) < 0 || interrupt >= kInterrupts) return DAL_ERROR;
  return DAL_SUCCESS;
}

int is_supported(DalDeviceHandle *h, uint32_t target, uint32_t interrupt) {
  return is_supported_by_source(h, g_source, target, interrupt);
}

uint32_t required_u32(const DalPropHandle *props, const char *name) {
  DalPropValue v{};
  if (DalProp_GetValue(props, name, 0, &v) != DAL_SUCCESS) IPCINT_FATAL(0, 0, 0);
  return v.value;
}

int device_init(DalDeviceHandle *h) {
  ipcint_device *dev = device_of(h);
  if (vekt_pimutex_init(&dev->lock) != 0) IPCINT_FATAL(0, 0, 0);
  g_source = required_u32(&dev->prop, "SourceProc");
  dev->phys = required_u32(&dev->prop, "IPCINT_PHYSICAL_ADDRESS");
  dev->offset = required_u32(&dev->prop, "IPCINT_OFFSET");
  dev->mapped = dev->phys;
  DalDeviceHandle *hwio = nullptr;
  if (DalDev_AttachById(DALDEVICEID_HWIO, &hwio) == DAL_SUCCESS && hwio) {
    uint32_t virt = 0;
    if (HWIO_MapRegionByAddress(hwio, dev->phys, &virt) != DAL_SUCCESS || !virt) IPCINT_FATAL(dev->phys, 0, 0);
    dev->mapped = virt;
    // The block is mapped for good; the handle is not needed again.
    DalDev_Detach(hwio);
  }
  dev->reg = dev->mapped + dev->offset;
  return DAL_SUCCESS;
}

// The mutex goes with the last client, so that a later first client's Init
// can create it again.
int device_deinit(DalDeviceHandle *h) {
  vekt_pimutex_destroy(&device_of(h)->lock);
  return DAL_SUCCESS;
}

ipcint_device g_device;
DalDriverContext g_driver = {
    .driver_init = nullptr,
    .driver_deinit = nullptr,
    .device_count = 1,
    .device_size = sizeof(ipcint_device),
    .initialised = 0,
    .refs = 0,
    .devices = reinterpret_cast<DalDeviceContext *>(&g_device),
};
DalClientContext g_client;

extern const IPCIntInterface kInterface;
constexpr dal_stub_desc kStub = {
    .driver = &g_driver,
    .client = &g_client,
    .client_size = 0,
    .iface = &kInterface.base,
    .version = IPCINT_INTERFACE_VERSION,
    .device_init = device_init,
    .device_deinit = device_deinit,
    .sys_request_status = DAL_ERROR,
    .no_props = false,
};
constexpr IPCIntInterface kInterface = {
    .base = dal_stub<kStub>::base,
    .Trigger = trigger,
    .TriggerBySource = trigger_by_source,
    .IsSupported = is_supported,
    .IsSupportedBySource = is_supported_by_source,
};

const DalDeviceId kIds[] = {DALDEVICEID_IPCINT};

const IPCIntInterface *ops(DalDeviceHandle *h) {
  return reinterpret_cast<const IPCIntInterface *>(DalDev_Iface(h, DALDEVICEID_IPCINT));
}

}  // namespace

const DalDriverInfo ipcint_driver_info = {.attach = dal_stub<kStub>::attach, .id_count = 1, .ids = kIds};

extern "C" int IPCInt_Trigger(DalDeviceHandle *h, uint32_t target, uint32_t interrupt) {
  const IPCIntInterface *t = ops(h);
  return t ? t->Trigger(h, target, interrupt) : DAL_ERROR;
}

extern "C" int IPCInt_TriggerBySource(DalDeviceHandle *h, uint32_t source, uint32_t target, uint32_t interrupt) {
  const IPCIntInterface *t = ops(h);
  return t ? t->TriggerBySource(h, source, target, interrupt) : DAL_ERROR;
}

extern "C" int IPCInt_IsSupported(DalDeviceHandle *h, uint32_t target, uint32_t interrupt) {
  const IPCIntInterface *t = ops(h);
  return t ? t->IsSupported(h, target, interrupt) : DAL_ERROR;
}

extern "C" int IPCInt_IsSupportedBySource(DalDeviceHandle *h, uint32_t source, uint32_t target, uint32_t interrupt) {
  const IPCIntInterface *t = ops(h);
  return t ? t->IsSupportedBySource(h, source, target, interrupt) : DAL_ERROR;
}
