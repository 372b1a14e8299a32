// The device configuration of this chip's trace blocks, as the DAL
// properties the drivers read at initialisation, and the reader they share.
#include "dalprop.h"
#include "dal_stub.h"
#include "kelp_hal.h"
#include "kelp_hal_internal.h"

namespace {

const DalDeviceId kStmCfgIds[] = {DALDEVICEID_STM_CONFIG};
// The STM configuration driver's device_init returns -1 when either name is missing, so both
// entries must stay. It keeps only the low four bits of the tag, the same four that claim()
// compares when it reads the claim register back.
const DalPropSourceEntry kStmCfgEntries[] = {
    {"stm_claim_tag", 0, DALPROP_SRC_UINT32, 0x1u, nullptr, nullptr, 0},
    {"stm_phys_addr", 0, DALPROP_SRC_UINT32, 0x06002000u, nullptr, nullptr, 0},
};

// Ports 448 to 511 form the DMA range.
const DalDeviceId kStmTraceIds[] = {DALDEVICEID_STM_TRACE};
// The DMA range has to end inside the port range: 448 + 64 = 512, the total given by
// stm_num_ports, so these values change together.
const DalPropSourceEntry kStmTraceEntries[] = {
    {"stm_sp_base_addr", 0, DALPROP_SRC_UINT32, 0x06080000u, nullptr, nullptr, 0},
    {"stm_base_port", 0, DALPROP_SRC_UINT32, 0, nullptr, nullptr, 0},
    {"stm_num_ports", 0, DALPROP_SRC_UINT32, 512, nullptr, nullptr, 0},
    {"stm_base_port_dma", 0, DALPROP_SRC_UINT32, 448, nullptr, nullptr, 0},
    {"stm_num_ports_dma", 0, DALPROP_SRC_UINT32, 64, nullptr, nullptr, 0},
};

// The name is stored inside the record as a 64-byte array, not as a pointer, so one record takes
// 68 bytes and the table 136.
const kelp_hal::cti_block kCtiBlocks[] = {{"apps_cti", 0x06010000u}, {"kelp_cti", 0x06011000u}};
// The _len property counts records (2 here), while the last field of the struct entry is the
// table's size in bytes (136). Both come from sizeof, so adding a block updates them together.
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
// Each pair is a register address and its value. The closing zero pair is counted as well, so
// hwevent_config_size is 3, and its address 0 lies in neither range of kHweRanges.
const kelp_hal::hwevent_pair kHweConfig[] = {{0x06051000u, 0x1u}, {0x06050010u, 0x3u}, {0, 0}};
// Both bounds of a checked range are inclusive: 0x06050000 to 0x06050FFF is exactly one 4 KB page.
const DalPropSourceEntry kHweEntries[] = {
    {"hwevent_config", 0, DALPROP_SRC_STRUCT, 0, nullptr, kHweConfig, sizeof kHweConfig},
    {"hwevent_config_size", 0, DALPROP_SRC_UINT32, sizeof kHweConfig / sizeof kHweConfig[0], nullptr, nullptr, 0},
    {"hwevent_addr_check", 0, DALPROP_SRC_STRUCT, 0, nullptr, kHweRanges, sizeof kHweRanges},
    {"hwevent_addr_check_size", 0, DALPROP_SRC_UINT32, sizeof kHweRanges / sizeof kHweRanges[0], nullptr, nullptr,
     0},
};

// One funnel in front of the ETB; every source is one hop away from it.
const uint32_t kFunnelPhys[] = {0x06021000u};
// Each path is a linked list of funnel, port and next hop, ended by null. The property's size
// covers the first hop alone; a longer path would be reached through its next pointer.
const kelp_hal::funnel_hop kPortRpm = {0, 0, nullptr}, kPortRpmItm = {0, 1, nullptr}, kPortMpss = {0, 2, nullptr},
                           kPortBimc = {0, 3, nullptr}, kPortAppsEtm = {0, 4, nullptr},
                           kPortPeripheralNoc = {0, 5, nullptr}, kPortTpdaKelp = {0, 6, nullptr},
                           kPortStm = {0, 7, nullptr};
const DalDeviceId kFunnelIds[] = {DALDEVICEID_TFUNNEL};
const DalPropSourceEntry kFunnelEntries[] = {
    {"num_tfunnels", 0, DALPROP_SRC_UINT32, sizeof kFunnelPhys / sizeof kFunnelPhys[0], nullptr, nullptr, 0},
    {"tfunnel_phys_addrs", 0, DALPROP_SRC_STRUCT, 0, nullptr, kFunnelPhys, sizeof kFunnelPhys},
    {"port_rpm", 0, DALPROP_SRC_STRUCT, 0, nullptr, &kPortRpm, sizeof kPortRpm},
    {"port_rpm_itm", 0, DALPROP_SRC_STRUCT, 0, nullptr, &kPortRpmItm, sizeof kPortRpmItm},
    {"port_mpss", 0, DALPROP_SRC_STRUCT, 0, nullptr, &kPortMpss, sizeof kPortMpss},
    {"port_bimc", 0, DALPROP_SRC_STRUCT, 0, nullptr, &kPortBimc, sizeof kPortBimc},
    {"port_apps_etm", 0, DALPROP_SRC_STRUCT, 0, nullptr, &kPortAppsEtm, sizeof kPortAppsEtm},
    {"port_peripheral_noc", 0, DALPROP_SRC_STRUCT, 0, nullptr, &kPortPeripheralNoc, sizeof kPortPeripheralNoc},
    {"port_tpda_kelp", 0, DALPROP_SRC_STRUCT, 0, nullptr, &kPortTpdaKelp, sizeof kPortTpdaKelp},
    {"port_stm", 0, DALPROP_SRC_STRUCT, 0, nullptr, &kPortStm, sizeof kPortStm},
};

// The aggregator "kelp" gathers the two generators and enters the funnel on
// its own port.
const kelp_hal::tpda_port kKelpTpdaPorts[] = {{"kelp", 0}, {"vsense", 1}};
// The tables are joined by strings: "port_tpda_kelp" is spelled exactly as the property in
// kFunnelEntries, so renaming one means renaming the other.
const kelp_hal::tpda_entry kTpdas[] = {
    {0x06004000u, "kelp", 65, 0, "port_tpda_kelp", kKelpTpdaPorts, sizeof kKelpTpdaPorts / sizeof kKelpTpdaPorts[0]},
};
const DalPropSourceEntry kTpdaEntries[] = {
    {"tpda_device_list", 0, DALPROP_SRC_STRUCT, 0, nullptr, kTpdas, sizeof kTpdas},
    {"tpda_device_list_len", 0, DALPROP_SRC_UINT32, sizeof kTpdas / sizeof kTpdas[0], nullptr, nullptr, 0},
};
// The second string names the aggregator as kTpdas spells it, and the first matches an entry of
// kKelpTpdaPorts: "vsense" feeds "kelp" on port 1. The generator and the aggregator called "kelp"
// are separate blocks at different addresses.
const kelp_hal::tpdm_entry kTpdms[] = {
    {0x06006000u, "kelp", "kelp", TPDM_DATASET_DSB | TPDM_DATASET_CMB, 0},
    {0x06007000u, "vsense", "kelp", TPDM_DATASET_TC | TPDM_DATASET_BC | TPDM_DATASET_IMPL, 0},
};
const DalPropSourceEntry kTpdmEntries[] = {
    {"tpdm_device_attributes", 0, DALPROP_SRC_STRUCT, 0, nullptr, kTpdms, sizeof kTpdms},
    {"tpdm_device_attributes_len", 0, DALPROP_SRC_UINT32, sizeof kTpdms / sizeof kTpdms[0], nullptr, nullptr, 0},
};

}  // namespace

// A source is keyed either by name, with no id list, as here, or by a device id with a null name,
// as for the funnel and STM. Without extern these const objects would have internal linkage and
// could not be linked from elsewhere.
extern "C" const DalPropDeviceSource dalprop_src_kelp_tpda = {
    KELP_TPDA_DEVICE_NAME, 0, nullptr, sizeof kTpdaEntries / sizeof kTpdaEntries[0], kTpdaEntries};
extern "C" const DalPropDeviceSource dalprop_src_kelp_tpdm = {
    KELP_TPDM_DEVICE_NAME, 0, nullptr, sizeof kTpdmEntries / sizeof kTpdmEntries[0], kTpdmEntries};
extern "C" const DalPropDeviceSource dalprop_src_kelp_tfunnel = {
    nullptr, 1, kFunnelIds, sizeof kFunnelEntries / sizeof kFunnelEntries[0], kFunnelEntries};
extern "C" const DalPropDeviceSource dalprop_src_kelp_stm_cfg = {
    nullptr, 1, kStmCfgIds, sizeof kStmCfgEntries / sizeof kStmCfgEntries[0], kStmCfgEntries};
extern "C" const DalPropDeviceSource dalprop_src_kelp_stm_trace = {
    nullptr, 1, kStmTraceIds, sizeof kStmTraceEntries / sizeof kStmTraceEntries[0], kStmTraceEntries};
extern "C" const DalPropDeviceSource dalprop_src_kelp_cti = {
    KELP_CTI_DEVICE_NAME, 0, nullptr, sizeof kCtiEntries / sizeof kCtiEntries[0], kCtiEntries};
extern "C" const DalPropDeviceSource dalprop_src_kelp_hwevent = {
    KELP_HWEVENT_DEVICE_NAME, 0, nullptr, sizeof kHweEntries / sizeof kHweEntries[0], kHweEntries};

namespace kelp_hal {

// Only the address of the device's property handle is kept, so this object must not outlive the
// device behind h.
props::props(DalDeviceHandle *h) : handle(&dal_stub_device(h)->prop) {}

// On failure *out is left untouched, so the caller's initial value survives. A structure property
// asked for here also fails, which keeps an address from being taken for a number.
bool props::u32(const char *name, uint32_t *out) const {
  DalPropValue v{};
  if (DalProp_GetValue(handle, name, 0, &v) != 0 || v.type != DALPROP_ATTR_TYPE_UINT32) return false;
  *out = v.value;
  return true;
}

// Returns the address held by the property itself, not a copy. A wrong type or a zero address
// counts as missing, and *bytes is then not written; bytes may be null when the size is not
// needed.
const void *props::data(const char *name, uint32_t *bytes) const {
  DalPropValue v{};
  if (DalProp_GetValue(handle, name, 0, &v) != 0 || v.type != DALPROP_ATTR_TYPE_STRUCT_PTR || v.value == 0)
    return nullptr;
  if (bytes) *bytes = v.length;
  // Nothing in the value tells the record layout, so the caller must cast to the type the table
  // was built from, such as tpdm_entry for "tpdm_device_attributes".
  return reinterpret_cast<const void *>(uintptr_t(v.value));
}

}  // namespace kelp_hal
