// The hardware-event register writer: writes only into the allowed ranges,
// unlocking a CoreSight page (range kind 85) around the write, and applies
// the start-up selection of hardware events.
#include "kelp.h"
#include "kelp_hal_internal.h"

namespace {

using namespace kelp_hal;

struct addr_range {
  uint32_t first, last, kind;
};
struct config_pair {
  uint32_t addr, value;
};
// The device configuration: "hwevent_addr_check" and "hwevent_config".
constexpr uint32_t kKindCoreSight = 85;
constexpr addr_range kRanges[] = {{0x06050000u, 0x06050FFFu, kKindCoreSight}, {0x06051000u, 0x06051FFFu, 0}};
constexpr config_pair kConfig[] = {{0x06051000u, 0x1u}, {0x06050010u, 0x3u}, {0, 0}};

struct page_map {
  uint32_t page, virt;
};
page_map g_pages[sizeof kConfig / sizeof kConfig[0]];

const addr_range *allowed(uint32_t addr) {
  for (const addr_range &r : kRanges)
    if (addr >= r.first && addr <= r.last) return &r;
  return nullptr;
}

void write_in(const addr_range &r, uint32_t virt_page, uint32_t addr, uint32_t value) {
  const uint32_t off = addr & (kPage - 1);
  if (r.kind == kKindCoreSight) unlock(virt_page);
  board_reg_write32(virt_page + off, value);
  if (r.kind == kKindCoreSight) wr(virt_page, kLockAccess, 0);
}

int set_register(DalDeviceHandle *, uint32_t addr, uint32_t value, uint32_t *status) {
  uint32_t dummy;
  if (!status) status = &dummy;
  if (!kelp_fuse_check()) {
    *status = HWEVENT_STATUS_NO_DEBUG;
    return -1;
  }
  const addr_range *r = allowed(addr);
  if (!r) {
    *status = HWEVENT_STATUS_NOT_ALLOWED;
    return -1;
  }
  uint32_t virt = 0;
  if (map_page(addr, &virt) != 0) return -1;
  write_in(*r, virt, addr, value);
  *status = HWEVENT_STATUS_OK;
  return 0;
}

int config_apply(DalDeviceHandle *) {
  for (uint32_t i = 0; kConfig[i].addr; i++) {
    const addr_range *r = allowed(kConfig[i].addr);
    if (r && g_pages[i].virt) write_in(*r, g_pages[i].virt, kConfig[i].addr, kConfig[i].value);
  }
  return 0;
}

// Every page of the configuration is mapped once, a pair whose page is 0
// ending the scan.
int device_init(DalDeviceHandle *) {
  for (uint32_t i = 0; kConfig[i].addr; i++) {
    const uint32_t page = kConfig[i].addr & ~(kPage - 1);
    uint32_t virt = 0;
    for (uint32_t j = 0; j < i && !virt; j++)
      if (g_pages[j].page == page) virt = g_pages[j].virt;
    if (!virt && map_page(page, &virt) != 0) return -1;
    g_pages[i] = page_map{page, virt};
  }
  return 0;
}

DalDeviceContext g_device;
DalDriverContext g_driver = {nullptr, nullptr, 1, sizeof(DalDeviceContext), 0, 0, &g_device};
DalClientContext g_client;
extern const HWEventInterface kInterface;
constexpr dal_stub_desc kStub = {&g_driver, &g_client, 0, &kInterface.base, KELP_HAL_VERSION, device_init, nullptr,
                                 DAL_ERROR, true};
constexpr HWEventInterface kInterface = {.base = dal_stub<kStub>::base, .SetRegister = set_register, .ConfigApply = config_apply};

const HWEventInterface *ops(DalDeviceHandle *h) {
  const DalInterface *t = DalDev_Iface(h, 0);
  return t == &kInterface.base ? &kInterface : nullptr;
}

}  // namespace

const DalDriverInfo kelp_hwevent_driver_info = {.attach = dal_stub<kStub>::attach, .id_count = 0, .ids = nullptr};

extern "C" int HWEvent_SetRegister(DalDeviceHandle *h, uint32_t addr, uint32_t value, uint32_t *status) {
  const HWEventInterface *o = ops(h);
  return o ? o->SetRegister(h, addr, value, status) : -1;
}

extern "C" int HWEvent_ConfigApply(DalDeviceHandle *h) {
  const HWEventInterface *o = ops(h);
  return o ? o->ConfigApply(h) : -1;
}
