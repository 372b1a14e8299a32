// The NAND driver as a device of the device access layer: device 0x2000050
// has the flash driver when the boot chain's partition table makes the NAND
// the flash device, device 0x200013F has none. Each attach is one client of
// the driver, probing the chip at the first.
#include <string.h>

#include "dal_stub.h"
#include "flash_internal.h"
#include "memheap.h"

namespace {

struct flash_dal_client {
  DalClientContext base;
  flash_client fc;
};

DalDeviceContext g_devices[2];
DalDriverContext g_driver = {.driver_init = nullptr,
                             .driver_deinit = nullptr,
                             .device_count = 2,
                             .device_size = sizeof(DalDeviceContext),
                             .initialised = 0,
                             .refs = 0,
                             .devices = g_devices};

extern const DalInterface kInterface;
constexpr dal_stub_desc kStub = {.driver = &g_driver,
                                 .client = nullptr,
                                 .client_size = sizeof(flash_dal_client),
                                 .iface = &kInterface,
                                 .version = DAL_VERSION(1, 0),
                                 .device_init = nullptr,
                                 .device_deinit = nullptr,
                                 .sys_request_status = DAL_ERROR,
                                 .no_props = true};

flash_dal_client *client_of(DalDeviceHandle *h) { return reinterpret_cast<flash_dal_client *>(h->client); }

int attach(const char *name, DalDeviceId id, DalDeviceHandle **h) {
  *h = nullptr;
  // The probe lists: none for the second device; the NAND device's holds
  // the driver only in boot flash state 2.
  if (id != FLASH_DEVICE_ID || flash_boot_flash_state() != 2) return DAL_ERROR_DEVICE_NOT_FOUND;
  int r = dal_stub_attach(kStub, name, id, h);
  if (r != DAL_SUCCESS) return r;
  flash_dal_client *c = client_of(*h);
  memset(&c->fc, 0, sizeof c->fc);
  c->fc.instance = -1;
  if (flash_device_attach(&c->fc) != 0) {
    dal_stub_detach(kStub, *h);
    *h = nullptr;
    return DAL_ERROR;
  }
  return DAL_SUCCESS;
}

uint32_t detach(DalDeviceHandle *h) {
  flash_dal_client *c = client_of(h);
  {
    // The count and the close decided with the device held: no attach comes
    // between the last client's leaving and the close (the lock is the
    // owner's again inside the close).
    vekt_mutex_guard hold(&g_flash_dev.mutex);
    sys_free(c->fc.priv);
    c->fc.priv = nullptr;
    if (g_flash_dev.clients) g_flash_dev.clients--;
    if (!g_flash_dev.clients && g_flash_dev.attached) {
      c->fc.dev = &g_flash_dev;
      g_flash_ops.device_close(&c->fc);
    }
  }
  return dal_stub_detach(kStub, h);
}

constexpr DalInterface kInterface = {.Attach = attach,
                                     .Detach = detach,
                                     .Init = dal_stub<kStub>::init,
                                     .DeInit = dal_stub<kStub>::deinit,
                                     .Open = dal_stub<kStub>::open,
                                     .Close = dal_stub<kStub>::close,
                                     .Info = dal_stub<kStub>::info,
                                     .PowerEvent = dal_stub<kStub>::power_event,
                                     .SysRequest = dal_stub<kStub>::sys_request};

const DalDeviceId kIds[] = {FLASH_DEVICE_ID, FLASH_DEVICE_ID_2};

}  // namespace

extern const DalDriverInfo flash_driver_info = {attach, 2, kIds};

extern "C" flash_client *flash_client_attach(uint32_t device_id) {
  DalDeviceHandle *h = nullptr;
  if (DalDev_AttachById(device_id, &h) != DAL_SUCCESS || !h) return nullptr;
  flash_client *c = &client_of(h)->fc;
  c->dal_handle = h;
  return c;
}

extern "C" void flash_client_detach(flash_client *c) {
  if (c && c->dal_handle) DalDev_Detach(static_cast<DalDeviceHandle *>(c->dal_handle));
}
