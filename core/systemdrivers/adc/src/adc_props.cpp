// Device 0x2000067 of this build: the PMIC's voltage ADC behind it.
#include "adc.h"
#include "dalprop.h"

namespace {

// Supplies the "ADC_BSP" property that device_init reads; the converter's place in kDevices makes
// it device_idx 0.
const adc_device_entry kDevices[] = {{"DALDEVICEID_VADC", 0}};
const adc_work_loop_entry kWorkLoops[] = {{"ADC_WORK_LOOP", 10}};
// The counts must match the arrays above, as device_init loops up to num_devices.
const adc_bsp kBsp = {kDevices, 1, kWorkLoops, 1};
const DalDeviceId kIds[] = {DALDEVICEID_ADC};

const DalPropSourceEntry kEntries[] = {
    {"ADC_BSP", 0, DALPROP_SRC_STRUCT, 0, nullptr, &kBsp, sizeof kBsp},
};

}  // namespace

extern "C" const DalPropDeviceSource dalprop_src_adc = {
    .device_name = nullptr,
    .id_count = 1,
    .ids = kIds,
    .entry_count = sizeof kEntries / sizeof kEntries[0],
    .entries = kEntries,
};
