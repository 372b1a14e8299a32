// Properties of the system device (id 0): settings of the framework itself
// and of the DAL global context.
#include "dalprop.h"

namespace {

// This processor's DAL target: the applications processor of chip key
// 0x2013, with no further options.
const uint32_t kTargetCfg[] = {1, 0x2013, 0, 0};

const DalDeviceId kIds[] = {0};

const DalPropSourceEntry kEntries[] = {
    {"NumSysWorkLoops", 0, DALPROP_SRC_UINT32, 0, nullptr, nullptr, 0},
    {"DalEnv", 0, DALPROP_SRC_UINT32, 0x20000001, nullptr, nullptr, 0},
    {"TargetCfg", 0, DALPROP_SRC_WORDS, 0, nullptr, kTargetCfg, sizeof kTargetCfg / sizeof kTargetCfg[0]},
    // The hardware mutex that guards the global context across processors.
    {"GlbCtxtHWMutexNumber", 0, DALPROP_SRC_UINT32, 9, nullptr, nullptr, 0},
};

}  // namespace

extern "C" const DalPropDeviceSource dalprop_src_system = {
    .device_name = nullptr,
    .id_count = 1,
    .ids = kIds,
    .entry_count = sizeof kEntries / sizeof kEntries[0],
    .entries = kEntries,
};
