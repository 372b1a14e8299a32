// The HWIO device's stub in the device access layer: one static client for
// device 0x2000070, and the calls through its handles.
#include "dal_drivers.h"
#include "dal_stub.h"
#include "dalprop.h"
#include "hwio_internal.h"

namespace {

hwio_state g_state;
int g_init_status = DAL_ERROR;

// The driver comes up with its first device: the base map is read then, and
// the device's Init reports whether that worked.
int driver_init(DalDriverContext *) {
  DalPropHandle props{};
  DalPropValue map{};
  g_init_status = DalProp_GetHandleById(DALDEVICEID_HWIO, &props);
  if (g_init_status == DAL_SUCCESS) g_init_status = DalProp_GetValue(&props, "BaseMap", 0, &map);
  if (g_init_status != DAL_SUCCESS) return g_init_status;
  hwio_state_init(&g_state, reinterpret_cast<const HWIOPhysRegionType *>(static_cast<uintptr_t>(map.value)));
  return DAL_SUCCESS;
}

int driver_deinit(DalDriverContext *) {
  if (g_init_status == DAL_SUCCESS) hwio_state_deinit(&g_state);
  g_init_status = DAL_ERROR;
  return DAL_SUCCESS;
}

int device_init(DalDeviceHandle *) { return g_init_status; }

int map_region(DalDeviceHandle *, const char *name, uint32_t *virt) { return hwio_map_region(&g_state, name, virt); }
int unmap_region(DalDeviceHandle *, uint32_t virt) { return hwio_unmap_region(&g_state, virt); }
int map_by_address(DalDeviceHandle *, uint32_t phys, uint32_t *virt) {
  return hwio_map_region_by_address(&g_state, phys, virt);
}
int map_all(DalDeviceHandle *) { return hwio_map_all_regions(&g_state); }

DalDeviceContext g_device;
DalDriverContext g_driver = {
    .driver_init = driver_init,
    .driver_deinit = driver_deinit,
    .device_count = 1,
    .device_size = sizeof(DalDeviceContext),
    .initialised = 0,
    .refs = 0,
    .devices = &g_device,
};
DalClientContext g_client;

extern const HWIOInterface kInterface;
// The device's Init and DeInit do nothing beyond reporting the driver's
// start; the driver reads its own property.
constexpr dal_stub_desc kStub = {
    .driver = &g_driver,
    .client = &g_client,
    .client_size = 0,
    .iface = &kInterface.base,
    .version = DAL_VERSION(1, 0),
    .device_init = device_init,
    .device_deinit = nullptr,
    .sys_request_status = DAL_ERROR,
    .no_props = true,
};
constexpr HWIOInterface kInterface = {
    .base = dal_stub<kStub>::base,
    .MapRegion = map_region,
    .UnmapRegion = unmap_region,
    .MapRegionByAddress = map_by_address,
    .MapAllRegions = map_all,
};
static_assert(sizeof(HWIOInterface) == 13 * sizeof(void *));

const DalDeviceId kIds[] = {DALDEVICEID_HWIO};

const HWIOInterface *ops(DalDeviceHandle *h) {
  return reinterpret_cast<const HWIOInterface *>(DalDev_Iface(h, DALDEVICEID_HWIO));
}

}  // namespace

const DalDriverInfo hwio_driver_info = {.attach = dal_stub<kStub>::attach, .id_count = 1, .ids = kIds};

extern "C" int HWIO_MapRegion(DalDeviceHandle *h, const char *name, uint32_t *virt) {
  const HWIOInterface *t = ops(h);
  return t ? t->MapRegion(h, name, virt) : DAL_ERROR;
}

extern "C" int HWIO_UnmapRegion(DalDeviceHandle *h, uint32_t virt) {
  const HWIOInterface *t = ops(h);
  return t ? t->UnmapRegion(h, virt) : DAL_ERROR;
}

extern "C" int HWIO_MapRegionByAddress(DalDeviceHandle *h, uint32_t phys, uint32_t *virt) {
  const HWIOInterface *t = ops(h);
  return t ? t->MapRegionByAddress(h, phys, virt) : DAL_ERROR;
}

extern "C" int HWIO_MapAllRegions(DalDeviceHandle *h) {
  const HWIOInterface *t = ops(h);
  return t ? t->MapAllRegions(h) : DAL_ERROR;
}
