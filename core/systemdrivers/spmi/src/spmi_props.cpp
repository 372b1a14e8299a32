// "DALDEVICEID_SPMI_DEVICE" of this build: one bus, the PMIC arbiter of
// execution environment 0 with 128 channels and its interrupt on line 222.
#include "dalprop.h"
#include "spmi_internal.h"

namespace {

uint16_t g_periph_map[256];
uint16_t g_channels[128];
// Channels, then the arbiter's other parameters; the eighth is the number
// of 32-bit interrupt summary words.
const uint16_t kHwParams[] = {128, 7, 6, 4, 6, 256, 127, 4};
SpmiBusOsCfg g_os = {"PMIC_ARB", 222, "gcc_spmi_ser_clk", "gcc_spmi_ahb_clk", {0, 0}, {0, 0}};
SpmiBusCfg g_bus = {0x02000000, 127, 1, g_periph_map, g_channels, kHwParams, &g_os};

const DalPropSourceEntry kEntries[] = {
    {"owner", 0, DALPROP_SRC_UINT32, 0, nullptr, nullptr, 0},
    {"spmi_devices", 0, DALPROP_SRC_STRUCT, 0, nullptr, &spmi_devices_cfg, sizeof spmi_devices_cfg},
};

}  // namespace

SpmiDevicesCfg spmi_devices_cfg = {0, 0, 1, &g_bus};

extern "C" const DalPropDeviceSource dalprop_src_spmi = {
    .device_name = SPMI_DEVICE_NAME,
    .id_count = 0,
    .ids = nullptr,
    .entry_count = sizeof kEntries / sizeof kEntries[0],
    .entries = kEntries,
};
