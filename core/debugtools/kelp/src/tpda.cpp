// The trace packet aggregators: each gathers its TPDMs on numbered ports and
// enters the funnel on a port of its own.
#include <string.h>

#include "kelp_hal_internal.h"

namespace {

using namespace kelp_hal;

// The device configuration ("tpda_device_list", "tpda_device_list_len").
constexpr uint32_t kMaxTpdas = 8, kMaxPorts = 32;  // a port's control register lies below the frequency's
// Port n's control register is at 0x004 + 4 * n: port 31 ends at 0x080, while port 33 would fall
// on the frequency register.
constexpr uint32_t kCtl = 0x000, kFreq = 0x088, kSync = 0x08C;

// The list is the configuration's own data, not a copy, and base[i] belongs to list[i].
struct tpda_state {
  const tpda_entry *list;
  uint32_t count;
  uint32_t base[kMaxTpdas];
};
tpda_state g;
// Attached by the first port_enable() that finds its port, then kept for later calls.
DalDeviceHandle *g_funnel;

// A null name matches nothing, and the first of two equal names wins. Callers turn -1 into their
// own code 2.
int find(const char *name) {
  for (uint32_t i = 0; name && i < g.count; i++)
    if (g.list[i].name && strcmp(g.list[i].name, name) == 0) return int(i);
  return -1;
}

// Bits are cleared before they are set, so a bit in both masks ends up set. A clear of 0 only adds
// bits; a clear of all ones replaces the register.
void update(uint32_t base, uint32_t off, uint32_t clear, uint32_t set) {
  unlock(base);
  wr(base, off, (rd(base, off) & ~clear) | set);
  lock(base);
}

// Returns 2 for an unknown TPDA or TPDM. Switching on opens the funnel path before the port;
// switching off leaves the funnel alone, as other TPDMs on this aggregator share it.
int port_enable(DalDeviceHandle *, const char *tpda, const char *tpdm, uint8_t on) {
  int i = find(tpda);
  if (i < 0 || !tpdm) return 2;
  const tpda_entry &d = g.list[i];
  const tpda_port *p = nullptr;
  for (uint32_t k = 0; k < d.port_count && !p; k++)
    if (d.ports[k].tpdm && strcmp(d.ports[k].tpdm, tpdm) == 0) p = &d.ports[k];
  if (!p) return 2;
  if (!g_funnel && DalDev_AttachByIdChecked(0, DALDEVICEID_TFUNNEL, KELP_HAL_VERSION, &g_funnel) != 0) return -1;
  TFunnelControlParam fp = {d.funnel_port, 1};
  if (on) TFunnel_Control(g_funnel, TFUNNEL_PORT_ENABLE, &fp);
  const uint32_t reg = 0x004 + 4 * p->port;
  // On replaces bits 6-7 with 2 and sets bit 0, 0x81 in all; off clears bit 0 and keeps the rest.
  update(g.base[i], reg, on ? 0xC1u : 1u, on ? (2u << 6) | 1u : 0u);
  return 0;
}

// Counts up to 4095 are stored as they are, with bit 12 clear. Larger ones set bit 12 and round up
// to 4095 times a power of two: 10000 doubles 4095 twice to 16380, e reaches 14, and 0x1680 is
// written. The exponent stops at 28, so huge values are capped.
void sync_set(uint32_t base, uint32_t value) {
  if (value < 4096) {
    update(base, kSync, 0x1FFFu, value);
    return;
  }
  uint64_t v = 4095;
  uint32_t e = 12;
  while (v < value && e < 28) v *= 2, e++;
  update(base, kSync, 0x1FFFu, 1u << 12 | ((e - 1) & 0x1F) << 7);
}

int set_param(DalDeviceHandle *, const char *tpda, uint8_t param, uint32_t value) {
  int i = find(tpda);
  if (i < 0) return 2;
  const uint32_t base = g.base[i];
  switch (param) {
  case 0: update(base, kFreq, 0xFFFFFFFFu, value); return 0;
  // Cases 1 and 2 ignore the value and just set their bit. The one-bit cases below use only its
  // lowest bit, so 2 counts as off.
  case 1: update(base, kCtl, 0, 1u << 1); return 0;
  case 2: update(base, kCtl, 0, 1u << 0); return 0;
  case 3: update(base, kCtl, 1u << 2, (value & 1) << 2); return 0;
  case 4: sync_set(base, value); return 0;
  case 5: update(base, kCtl, 1u << 4, (value & 1) << 4); return 0;
  case 6: update(base, kCtl, 1u << 3, (value & 1) << 3); return 0;
  case 7: update(base, kCtl, 1u << 5, (value & 1) << 5); return 0;
  default: return -1;
  }
}

int device_init(DalDeviceHandle *h) {
  const props p(h);
  uint32_t count = 0, bytes = 0;
  if (!p.u32("tpda_device_list_len", &count) || count > kMaxTpdas) return -1;
  const auto *list = static_cast<const tpda_entry *>(p.data("tpda_device_list", &bytes));
  if (!list || bytes < count * sizeof *list) return -1;
  // The whole list is checked before any register is touched. Ports may be null only when their
  // count is 0.
  for (uint32_t i = 0; i < count; i++) {
    if (!list[i].name || !list[i].funnel_port || (list[i].port_count && !list[i].ports)) return -1;
    for (uint32_t k = 0; k < list[i].port_count; k++)
      if (list[i].ports[k].port >= kMaxPorts) return -1;
  }
  // The count stays 0 until every TPDA is mapped, so after a failure find() matches nothing and no
  // unmapped base is used.
  g = tpda_state{list, 0, {}};
  for (uint32_t i = 0; i < count; i++) {
    if (map_page(list[i].phys, &g.base[i]) != 0) return -1;
    // The 7-bit ATID goes to bits 6-12: 0x41 gives 0x1040, and bit 20 makes it 0x101040.
    update(g.base[i], kCtl, 0x7Fu << 6, (list[i].atid & 0x7F) << 6 | 1u << 20);
    sync_set(g.base[i], 4095);
    // A starting value only; set_param() with 0 overwrites it.
    update(g.base[i], kFreq, 0xFFFFFFFFu, list[i].phys == 0x00833000u ? 19200000u : 9600000u);
  }
  g.count = count;
  return 0;
}

DalDeviceContext g_device;
// The DAL runs it at the driver's first use in a boot: the registers it
// knew, its mutex and its one-time set-ups went with the last boot.
int driver_init(DalDriverContext *) {
  g = tpda_state{};
  return 0;
}
DalDriverContext g_driver = {driver_init, nullptr, 1, sizeof(DalDeviceContext), 0, 0, &g_device};
DalClientContext g_client;
extern const TpdaInterface kInterface;
constexpr dal_stub_desc kStub = {&g_driver, &g_client, 0, &kInterface.base, KELP_HAL_VERSION, device_init, nullptr,
                                 DAL_ERROR, false};
constexpr TpdaInterface kInterface = {.base = dal_stub<kStub>::base, .PortEnable = port_enable, .SetParam = set_param};

// Null for a handle whose table is not this driver's; the wrappers then return -1.
const TpdaInterface *ops(DalDeviceHandle *h) {
  const DalInterface *t = DalDev_Iface(h, 0);
  return t == &kInterface.base ? &kInterface : nullptr;
}

}  // namespace

const DalDriverInfo kelp_tpda_driver_info = {.attach = dal_stub<kStub>::attach, .id_count = 0, .ids = nullptr};

extern "C" int Tpda_PortEnable(DalDeviceHandle *h, const char *tpda, const char *tpdm, uint8_t on) {
  const TpdaInterface *o = ops(h);
  return o ? o->PortEnable(h, tpda, tpdm, on) : -1;
}

extern "C" int Tpda_SetParam(DalDeviceHandle *h, const char *tpda, uint8_t param, uint32_t value) {
  const TpdaInterface *o = ops(h);
  return o ? o->SetParam(h, tpda, param, value) : -1;
}
