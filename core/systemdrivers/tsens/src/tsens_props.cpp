// Device 0x20000AD of this build: five sensors on line 216, calibrated by
// the fuses or, without them, code 480 at 30 degrees and 12603/32768 degree
// a code.
#include "dalprop.h"
#include "tsens.h"

namespace {

const uint32_t kC1[5] = {480, 480, 480, 480, 480};
const uint32_t kSlope[5] = {12603, 12603, 12603, 12603, 12603};
const tsens_bsp kBsp = {5, 0x1F, 216, 150, kC1, kSlope, 30, 120};
const DalDeviceId kIds[] = {DALDEVICEID_TSENS};

const DalPropSourceEntry kEntries[] = {
    {"TSENS_BSP", 0, DALPROP_SRC_STRUCT, 0, nullptr, &kBsp, sizeof kBsp},
};

}  // namespace

extern "C" const DalPropDeviceSource dalprop_src_tsens = {
    .device_name = nullptr,
    .id_count = 1,
    .ids = kIds,
    .entry_count = sizeof kEntries / sizeof kEntries[0],
    .entries = kEntries,
};
