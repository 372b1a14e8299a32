// The trace funnels: a source's path is a list of hops {funnel, port}; a
// port is on when every hop of its path is enabled.
#include <string.h>

#include "kelp_hal_internal.h"

namespace {

using namespace kelp_hal;

// The device configuration: "num_tfunnels", "tfunnel_phys_addrs" and one
// property a port whose value is its path.
constexpr uint32_t kMaxFunnels = 8, kMaxHops = 8, kPortsPerFunnel = 8;
constexpr uint32_t kCtl = 0x000, kPriority = 0x004;

struct funnel_state {
  props cfg;
  uint32_t count;
  uint32_t base[kMaxFunnels];
};
funnel_state g;

// A port's path as its property gives it: null when the port is unknown or
// a hop names a funnel or port that does not exist.
struct port_path {
  const funnel_hop *hops[kMaxHops];
  uint32_t hop_count;
};
bool find(const char *name, port_path *out) {
  if (!name || !g.cfg.handle) return false;
  uint32_t bytes = 0;
  const auto *h = static_cast<const funnel_hop *>(g.cfg.data(name, &bytes));
  if (!h || bytes < sizeof *h) return false;
  out->hop_count = 0;
  for (; h; h = h->next) {
    if (out->hop_count == kMaxHops || h->funnel >= g.count || h->port >= kPortsPerFunnel) return false;
    out->hops[out->hop_count++] = h;
  }
  return out->hop_count > 0;
}

void set_port(const funnel_hop &h, bool on) {
  uint32_t base = g.base[h.funnel];
  unlock(base);
  claim(base, 1);
  uint32_t v = rd(base, kCtl);
  wr(base, kCtl, on ? v | (1u << h.port) : v & ~(1u << h.port));
  release(base, 1);
  lock(base);
}

bool path_on(const port_path &p) {
  for (uint32_t i = 0; i < p.hop_count; i++)
    if (!(rd(g.base[p.hops[i]->funnel], kCtl) & (1u << p.hops[i]->port))) return false;
  return true;
}

int control(DalDeviceHandle *, uint32_t param, TFunnelControlParam *c) {
  port_path path;
  if (!c || !find(c->port_name, &path)) return -1;
  const port_path *p = &path;
  switch (param) {
  case TFUNNEL_PORT_ENABLE:
    if (c->value == 1)
      for (uint32_t i = 0; i < p->hop_count; i++) set_port(*p->hops[i], true);
    else if (c->value == 0)
      set_port(*p->hops[0], false);  // the shared hops further on may carry other sources
    return 0;
  case TFUNNEL_PORT_PRIORITY: {
    uint32_t base = g.base[p->hops[0]->funnel], shift = 3 * p->hops[0]->port;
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
  for (uint32_t i = 0; i < g.count; i++) unlock(g.base[i]);
  for (uint32_t i = 0; i < g.count; i++) wr(g.base[i], kCtl, rd(g.base[i], kCtl) & 0xF00u);
  for (uint32_t i = 0; i < g.count; i++) lock(g.base[i]);
  return 0;
}

// The STM's path is on from the start, so software trace reaches the sink
// before anyone asks for it.
int device_init(DalDeviceHandle *h) {
  const props p(h);
  uint32_t count = 0, bytes = 0;
  if (!p.u32("num_tfunnels", &count) || count == 0 || count > kMaxFunnels) return -1;
  const auto *phys = static_cast<const uint32_t *>(p.data("tfunnel_phys_addrs", &bytes));
  if (!phys || bytes < count * sizeof *phys) return -1;
  g = funnel_state{p, 0, {}};
  for (uint32_t i = 0; i < count; i++)
    if (map_page(phys[i], &g.base[i]) != 0) return -1;
  g.count = count;
  port_path stm;
  if (!find("port_stm", &stm)) return -1;
  if (!path_on(stm)) {
    for (uint32_t i = 0; i < g.count; i++) {
      unlock(g.base[i]);
      release(g.base[i], 0xF);
      claim(g.base[i], 1);
      lock(g.base[i]);
    }
    for (uint32_t i = 0; i < stm.hop_count; i++) set_port(*stm.hops[i], true);
  }
  return 0;
}

DalDeviceContext g_device;
// The DAL runs it at the driver's first use in a boot: the registers it
// knew, its mutex and its one-time set-ups went with the last boot.
int driver_init(DalDriverContext *) {
  g = funnel_state{};
  return 0;
}
DalDriverContext g_driver = {driver_init, nullptr, 1, sizeof(DalDeviceContext), 0, 0, &g_device};
DalClientContext g_client;
extern const TFunnelInterface kInterface;
constexpr dal_stub_desc kStub = {&g_driver, &g_client, 0, &kInterface.base, KELP_HAL_VERSION, device_init, nullptr,
                                 DAL_ERROR, false};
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
