// The trace funnels: a source's path is a list of hops {funnel, port}; a
// port is on when every hop of its path is enabled.
#include <string.h>

#include "kelp_hal_internal.h"

namespace {

using namespace kelp_hal;

struct hop {
  uint32_t funnel;
  uint32_t port;
};
struct port_path {
  const char *name;
  hop hops[2];
  uint32_t hop_count;
};

// The port properties of this chip: one funnel in front of the ETB.
constexpr uint32_t kFunnels = 1;
constexpr uint32_t kFunnelBases[kFunnels] = {kelp_hal::kFunnelPhys};
constexpr port_path kPaths[] = {
    {"port_rpm", {{0, 0}}, 1},       {"port_rpm_itm", {{0, 1}}, 1},      {"port_mpss", {{0, 2}}, 1},
    {"port_bimc", {{0, 3}}, 1},      {"port_apps_etm", {{0, 4}}, 1},     {"port_peripheral_noc", {{0, 5}}, 1},
    {"port_tpda_kelp", {{0, 6}}, 1}, {"port_stm", {{0, 7}}, 1},
};
constexpr uint32_t kCtl = 0x000, kPriority = 0x004;

uint32_t g_base[kFunnels];

const port_path *find(const char *name) {
  if (!name) return nullptr;
  for (const port_path &p : kPaths)
    if (strcmp(p.name, name) == 0) return &p;
  return nullptr;
}

void set_port(const hop &h, bool on) {
  uint32_t base = g_base[h.funnel];
  unlock(base);
  claim(base, 1);
  uint32_t v = rd(base, kCtl);
  wr(base, kCtl, on ? v | (1u << h.port) : v & ~(1u << h.port));
  release(base, 1);
  lock(base);
}

bool path_on(const port_path &p) {
  for (uint32_t i = 0; i < p.hop_count; i++)
    if (!(rd(g_base[p.hops[i].funnel], kCtl) & (1u << p.hops[i].port))) return false;
  return true;
}

int control(DalDeviceHandle *, uint32_t param, TFunnelControlParam *c) {
  const port_path *p = c ? find(c->port_name) : nullptr;
  if (!p) return -1;
  switch (param) {
  case TFUNNEL_PORT_ENABLE:
    if (c->value == 1)
      for (uint32_t i = 0; i < p->hop_count; i++) set_port(p->hops[i], true);
    else if (c->value == 0)
      set_port(p->hops[0], false);  // the shared hops further on may carry other sources
    return 0;
  case TFUNNEL_PORT_PRIORITY: {
    uint32_t base = g_base[p->hops[0].funnel], shift = 3 * p->hops[0].port;
    unlock(base);
    wr(base, kPriority, (rd(base, kPriority) & ~(7u << shift)) | ((c->value & 7) << shift));
    lock(base);
    return 0;
  }
  case TFUNNEL_PORT_STATUS: c->value = path_on(*p) ? 1 : 0; return 0;
  default: return -1;
  }
}

int disable_all(DalDeviceHandle *) {
  for (uint32_t base : g_base) unlock(base);
  for (uint32_t base : g_base) wr(base, kCtl, rd(base, kCtl) & 0xF00u);
  for (uint32_t base : g_base) lock(base);
  return 0;
}

// The STM's path is on from the start, so software trace reaches the sink
// before anyone asks for it.
int device_init(DalDeviceHandle *) {
  for (uint32_t i = 0; i < kFunnels; i++)
    if (map_page(kFunnelBases[i], &g_base[i]) != 0) return -1;
  const port_path &stm = *find("port_stm");
  if (!path_on(stm)) {
    for (uint32_t base : g_base) {
      unlock(base);
      release(base, 0xF);
      claim(base, 1);
      lock(base);
    }
    for (uint32_t i = 0; i < stm.hop_count; i++) set_port(stm.hops[i], true);
  }
  return 0;
}

DalDeviceContext g_device;
DalDriverContext g_driver = {nullptr, nullptr, 1, sizeof(DalDeviceContext), 0, 0, &g_device};
DalClientContext g_client;
extern const TFunnelInterface kInterface;
constexpr dal_stub_desc kStub = {&g_driver, &g_client, 0, &kInterface.base, KELP_HAL_VERSION, device_init, nullptr,
                                 DAL_ERROR, true};
constexpr TFunnelInterface kInterface = {.base = dal_stub<kStub>::base, .Control = control, .DisableAll = disable_all};
const DalDeviceId kIds[] = {DALDEVICEID_TFUNNEL};

const TFunnelInterface *ops(DalDeviceHandle *h) {
  return reinterpret_cast<const TFunnelInterface *>(DalDev_Iface(h, DALDEVICEID_TFUNNEL));
}

}  // namespace

const DalDriverInfo kelp_tfunnel_driver_info = {.attach = dal_stub<kStub>::attach, .id_count = 1, .ids = kIds};

extern "C" int TFunnel_Control(DalDeviceHandle *h, uint32_t param, TFunnelControlParam *p) {
  const TFunnelInterface *t = ops(h);
  return t ? t->Control(h, param, p) : -1;
}

extern "C" int TFunnel_DisableAll(DalDeviceHandle *h) {
  const TFunnelInterface *t = ops(h);
  return t ? t->DisableAll(h) : -1;
}
