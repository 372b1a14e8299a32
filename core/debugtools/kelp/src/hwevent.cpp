// The hardware-event register writer: writes only into the allowed ranges,
// unlocking a CoreSight page (range kind 85) around the write, and applies
// the start-up selection of hardware events.
#include "kelp.h"
#include "kelp_hal_internal.h"

namespace {

using namespace kelp_hal;

// The device configuration: "hwevent_addr_check" and "hwevent_config", with
// the mapping of each configuration pair's page.
constexpr uint32_t kMaxPairs = 64;
struct page_map {
  uint32_t page, virt;
};
struct hwe_state {
  const hwevent_range *ranges;
  uint32_t range_count;
  const hwevent_pair *config;
  uint32_t config_count;
  page_map pages[kMaxPairs];
};
hwe_state g;

const hwevent_range *allowed(uint32_t addr) {
  for (uint32_t i = 0; i < g.range_count; i++)
    if (addr >= g.ranges[i].first && addr <= g.ranges[i].last) return &g.ranges[i];
  return nullptr;
}

void write_in(const hwevent_range &r, uint32_t virt_page, uint32_t addr, uint32_t value) {
  const uint32_t off = addr & (kPage - 1);
  if (r.kind == kHweKindCoreSight) unlock(virt_page);
  board_reg_write32(virt_page + off, value);
  if (r.kind == kHweKindCoreSight) wr(virt_page, kLockAccess, 0);
}

int set_register(DalDeviceHandle *, uint32_t addr, uint32_t value, uint32_t *status) {
  uint32_t dummy;
  if (!status) status = &dummy;
  if (!kelp_fuse_check()) {
    *status = HWEVENT_STATUS_NO_DEBUG;
    return -1;
  }
  const hwevent_range *r = allowed(addr);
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
  for (uint32_t i = 0; i < g.config_count && g.config[i].addr; i++) {
    const hwevent_range *r = allowed(g.config[i].addr);
    if (r && g.pages[i].virt) write_in(*r, g.pages[i].virt, g.config[i].addr, g.config[i].value);
  }
  return 0;
}

// Every page of the configuration is mapped once, a pair whose page is 0
// ending the scan.
int device_init(DalDeviceHandle *h) {
  const props p(h);
  uint32_t ranges = 0, pairs = 0, range_bytes = 0, pair_bytes = 0;
  if (!p.u32("hwevent_addr_check_size", &ranges) || !p.u32("hwevent_config_size", &pairs)) return -1;
  const auto *r = static_cast<const hwevent_range *>(p.data("hwevent_addr_check", &range_bytes));
  const auto *c = static_cast<const hwevent_pair *>(p.data("hwevent_config", &pair_bytes));
  if (!r || !c || range_bytes < ranges * sizeof *r || pair_bytes < pairs * sizeof *c || pairs > kMaxPairs) return -1;
  g = hwe_state{r, ranges, c, pairs, {}};
  for (uint32_t i = 0; i < pairs && c[i].addr; i++) {
    const uint32_t page = c[i].addr & ~(kPage - 1);
    uint32_t virt = 0;
    for (uint32_t j = 0; j < i && !virt; j++)
      if (g.pages[j].page == page) virt = g.pages[j].virt;
    if (!virt && map_page(page, &virt) != 0) return -1;
    g.pages[i] = page_map{page, virt};
  }
  return 0;
}

DalDeviceContext g_device;
// The DAL runs it at the driver's first use in a boot: the registers it
// knew, its mutex and its one-time set-ups went with the last boot.
int driver_init(DalDriverContext *) {
  g = hwe_state{};
  return 0;
}
DalDriverContext g_driver = {driver_init, nullptr, 1, sizeof(DalDeviceContext), 0, 0, &g_device};
DalClientContext g_client;
extern const HWEventInterface kInterface;
constexpr dal_stub_desc kStub = {&g_driver, &g_client, 0, &kInterface.base, KELP_HAL_VERSION, device_init, nullptr,
                                 DAL_ERROR, false};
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
