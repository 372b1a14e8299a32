// The device configuration of this chip's trace blocks, as the DAL
// properties the drivers read at initialisation, and the reader they share.
#include "dalprop.h"
#include "dal_stub.h"
#include "kelp_hal.h"
#include "kelp_hal_internal.h"

namespace {

const DalDeviceId kStmCfgIds[] = {DALDEVICEID_STM_CONFIG};
const DalPropSourceEntry kStmCfgEntries[] = {
    {"stm_claim_tag", 0, DALPROP_SRC_UINT32, 0x1u, nullptr, nullptr, 0},
    {"stm_phys_addr", 0, DALPROP_SRC_UINT32, 0x06002000u, nullptr, nullptr, 0},
};

// Ports 448 to 511 form the DMA range.
const DalDeviceId kStmTraceIds[] = {DALDEVICEID_STM_TRACE};
const DalPropSourceEntry kStmTraceEntries[] = {
    {"stm_sp_base_addr", 0, DALPROP_SRC_UINT32, 0x06080000u, nullptr, nullptr, 0},
    {"stm_base_port", 0, DALPROP_SRC_UINT32, 0, nullptr, nullptr, 0},
    {"stm_num_ports", 0, DALPROP_SRC_UINT32, 512, nullptr, nullptr, 0},
    {"stm_base_port_dma", 0, DALPROP_SRC_UINT32, 448, nullptr, nullptr, 0},
    {"stm_num_ports_dma", 0, DALPROP_SRC_UINT32, 64, nullptr, nullptr, 0},
};

const kelp_hal::cti_block kCtiBlocks[] = {{"apps_cti", 0x06010000u}, {"kelp_cti", 0x06011000u}};
const DalPropSourceEntry kCtiEntries[] = {
    {"num_channels", 0, DALPROP_SRC_UINT32, 4, nullptr, nullptr, 0},
    {"num_triggers", 0, DALPROP_SRC_UINT32, 8, nullptr, nullptr, 0},
    {"cti_phys_addrs_len", 0, DALPROP_SRC_UINT32, sizeof kCtiBlocks / sizeof kCtiBlocks[0], nullptr, nullptr, 0},
    {"cti_phys_addrs", 0, DALPROP_SRC_STRUCT, 0, nullptr, kCtiBlocks, sizeof kCtiBlocks},
};

// The CoreSight page of the hardware-event multiplexer (unlocked around each
// write) and its plain page; the start-up selection is written into both.
const kelp_hal::hwevent_range kHweRanges[] = {{0x06050000u, 0x06050FFFu, kelp_hal::kHweKindCoreSight},
                                              {0x06051000u, 0x06051FFFu, 0}};
const kelp_hal::hwevent_pair kHweConfig[] = {{0x06051000u, 0x1u}, {0x06050010u, 0x3u}, {0, 0}};
const DalPropSourceEntry kHweEntries[] = {
    {"hwevent_config", 0, DALPROP_SRC_STRUCT, 0, nullptr, kHweConfig, sizeof kHweConfig},
    {"hwevent_config_size", 0, DALPROP_SRC_UINT32, sizeof kHweConfig / sizeof kHweConfig[0], nullptr, nullptr, 0},
    {"hwevent_addr_check", 0, DALPROP_SRC_STRUCT, 0, nullptr, kHweRanges, sizeof kHweRanges},
    {"hwevent_addr_check_size", 0, DALPROP_SRC_UINT32, sizeof kHweRanges / sizeof kHweRanges[0], nullptr, nullptr,
     0},
};

}  // namespace

extern "C" const DalPropDeviceSource dalprop_src_kelp_stm_cfg = {
    nullptr, 1, kStmCfgIds, sizeof kStmCfgEntries / sizeof kStmCfgEntries[0], kStmCfgEntries};
extern "C" const DalPropDeviceSource dalprop_src_kelp_stm_trace = {
    nullptr, 1, kStmTraceIds, sizeof kStmTraceEntries / sizeof kStmTraceEntries[0], kStmTraceEntries};
extern "C" const DalPropDeviceSource dalprop_src_kelp_cti = {
    KELP_CTI_DEVICE_NAME, 0, nullptr, sizeof kCtiEntries / sizeof kCtiEntries[0], kCtiEntries};
extern "C" const DalPropDeviceSource dalprop_src_kelp_hwevent = {
    KELP_HWEVENT_DEVICE_NAME, 0, nullptr, sizeof kHweEntries / sizeof kHweEntries[0], kHweEntries};

namespace kelp_hal {

props::props(DalDeviceHandle *h) : handle(&dal_stub_device(h)->prop) {}

bool props::u32(const char *name, uint32_t *out) const {
  DalPropValue v{};
  if (DalProp_GetValue(handle, name, 0, &v) != 0 || v.type != DALPROP_ATTR_TYPE_UINT32) return false;
  *out = v.value;
  return true;
}

const void *props::data(const char *name, uint32_t *bytes) const {
  DalPropValue v{};
  if (DalProp_GetValue(handle, name, 0, &v) != 0 || v.type != DALPROP_ATTR_TYPE_STRUCT_PTR || v.value == 0)
    return nullptr;
  if (bytes) *bytes = v.length;
  return reinterpret_cast<const void *>(uintptr_t(v.value));
}

}  // namespace kelp_hal
