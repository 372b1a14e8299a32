// The STM configuration: trace enable, time stamps, synchronisation and the
// hardware-event controls, each sequence under the STM's claim bits.
#include "kelp_hal_internal.h"

namespace {

using namespace kelp_hal;

constexpr uint32_t kHweEnable = 0xD00, kHweTrigger = 0xD20, kHweMaster = 0xD64, kSper = 0xE00, kPortSelect = 0xE60,
                   kMasterSelect = 0xE64, kTrigControl = 0xE70, kTcsr = 0xE80, kTsFreq = 0xE8C, kSync = 0xE90,
                   kFeatures = 0xEA0;
constexpr uint32_t kTcsrKeep = 0x00FF0027u;

struct cfg_state {
  uint32_t base;
  uint32_t claim_bits;  // "stm_claim_tag"
  uint32_t features0;
  bool configured;  // the one-time set-up of the first enable ran
};
cfg_state g;

void take() {
  unlock(g.base);
  claim(g.base, g.claim_bits);
}

void give() {
  release(g.base, g.claim_bits);
  lock(g.base);
}

void tcsr_update(uint32_t set, uint32_t clear) {
  uint32_t v = rd(g.base, kTcsr) & kTcsrKeep;
  wr(g.base, kTcsr, (v & ~clear) | set);
}

void sync_set(uint32_t mode, uint32_t value) {
  if (mode == 1) value = value < 12 ? 12 : value > 27 ? 27 : value;
  wr(g.base, kSync, (mode << 12) | ((value * 4) & 0xFFF));
}

void first_enable() {
  wr(g.base, kMasterSelect, rd(g.base, kMasterSelect) & 0x007F8000u);
  wr(g.base, kPortSelect, rd(g.base, kPortSelect) & ~0xFFFFFu);
  wr(g.base, kSper, 0xFFFFFFFFu);
  tcsr_update(1u << 1 | 16u << 16, 0x7Fu << 16);
  wr(g.base, kTrigControl, (rd(g.base, kTrigControl) & 0x1F) | 0x10);
  sync_set(0, 4095);
  g.configured = true;
}

int set_param(DalDeviceHandle *, uint32_t id, uint32_t value) {
  int rc = 0;
  take();
  const bool on = value != 0;
  switch (id) {
  case STM_PARAM_ENABLE:
    if (on && !g.configured) first_enable();
    tcsr_update(on ? 1u : 0u, on ? 0u : 1u);
    break;
  case STM_PARAM_PORT_ENABLE: wr(g.base, kSper, on ? 0xFFFFFFFFu : 0); break;
  case STM_PARAM_HWEVENT_ENABLE: wr(g.base, kHweMaster, (rd(g.base, kHweMaster) & ~0xBu) | (on ? 1u : 0u)); break;
  case STM_PARAM_COMPRESSION: tcsr_update(on ? 1u << 5 : 0, on ? 0 : 1u << 5); break;
  case STM_PARAM_TIMESTAMP: tcsr_update(on ? 1u << 1 : 0, on ? 0 : 1u << 1); break;
  case STM_PARAM_TS_FREQ: wr(g.base, kTsFreq, value); break;
  case STM_PARAM_TS_FREQ_RESTORE:
    if (on) wr(g.base, kTsFreq, rd(g.base, kTsFreq));
    break;
  case STM_PARAM_SYNC_ENABLE:
    // Sync control exists only on STMs whose feature record says so; none
    // of this chip's does, so the request changes nothing.
    break;
  case STM_PARAM_SYNC_PERIOD_BYTES:
    if (on) sync_set(0, value);
    break;
  case STM_PARAM_SYNC_PERIOD_2N:
    if (on) sync_set(1, value);
    break;
  case STM_PARAM_HWEVENT_ENABLE_MASK: wr(g.base, kHweEnable, value); break;
  case STM_PARAM_HWEVENT_TRIGGER_MASK: wr(g.base, kHweTrigger, value); break;
  default: rc = -1; break;
  }
  give();
  return rc;
}

int get_param(DalDeviceHandle *, uint32_t id, uint32_t *value) {
  if (!value) return -1;
  take();
  int rc = 0;
  if (id == STM_PARAM_ENABLE)
    *value = rd(g.base, kTcsr) & 1;
  else if (id == STM_PARAM_HWEVENT_ENABLE)
    *value = rd(g.base, kHweMaster) & 1;
  else
    rc = -1;
  give();
  return rc;
}

// Fails on a part whose debug fuses are blown: non-secure non-invasive debug
// must be implemented and enabled.
int device_init(DalDeviceHandle *h) {
  const props p(h);
  uint32_t phys = 0, tag = 0;
  if (!p.u32("stm_phys_addr", &phys) || !p.u32("stm_claim_tag", &tag)) return -1;
  g.claim_bits = tag & 0xF;
  if (map_page(phys, &g.base) != 0) return -1;
  unlock(g.base);
  g.features0 = rd(g.base, kFeatures) & 0x00C00000u;
  uint32_t auth = rd(g.base, kAuthStatus);
  lock(g.base);
  if (((auth >> 2) & 3) != 3) return -1;
  return 0;
}

DalDeviceContext g_device;
// The DAL runs it at the driver's first use in a boot: the registers it
// knew, its mutex and its one-time set-ups went with the last boot.
int driver_init(DalDriverContext *) {
  g = cfg_state{};
  return 0;
}
DalDriverContext g_driver = {driver_init, nullptr, 1, sizeof(DalDeviceContext), 0, 0, &g_device};
DalClientContext g_client;
extern const StmCfgInterface kInterface;
constexpr dal_stub_desc kStub = {&g_driver, &g_client, 0, &kInterface.base, KELP_HAL_VERSION, device_init, nullptr,
                                 DAL_ERROR, false};
constexpr StmCfgInterface kInterface = {.base = dal_stub<kStub>::base, .SetParam = set_param, .GetParam = get_param};
const DalDeviceId kIds[] = {DALDEVICEID_STM_CONFIG};

const StmCfgInterface *ops(DalDeviceHandle *h) {
  return reinterpret_cast<const StmCfgInterface *>(DalDev_Iface(h, DALDEVICEID_STM_CONFIG));
}

}  // namespace

const DalDriverInfo kelp_stm_cfg_driver_info = {.attach = dal_stub<kStub>::attach, .id_count = 1, .ids = kIds};

extern "C" int StmCfg_SetParam(DalDeviceHandle *h, uint32_t id, uint32_t value) {
  const StmCfgInterface *t = ops(h);
  return t ? t->SetParam(h, id, value) : -1;
}

extern "C" int StmCfg_GetParam(DalDeviceHandle *h, uint32_t id, uint32_t *value) {
  const StmCfgInterface *t = ops(h);
  return t ? t->GetParam(h, id, value) : -1;
}
