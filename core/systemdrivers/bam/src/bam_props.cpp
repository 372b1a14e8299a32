// The BAM target table of this build, in the property directory
// "/core/hwengines/bam".
#include "bam.h"
#include "dalprop.h"

namespace {

// Publishes a constant table of seven target records as one struct property: the device source
// points at the entry list, whose single entry points at the table.
struct target_table {
  bam_target_config_type records[7];
};

constexpr target_table kTargets = {{
    {0x01B04000, 0x020, 0xFFFFE004, 0, 0, 0x15000},
    {0x07884000, 0x106, 0xFFFFF004, 0, 0, 0x2B000},
    {0x07984000, 0x206, 0xFFFFF004, 0, 0, 0x1A000},
    {0x06064000, 0x000, 0xFFFFF004, 0, 0, 0x15000},
    {0x04044000, 0x100, 0xFFFFF004, 0, 0, 0x19000},
    {0x00704000, 0x002, 0xFFFFF004, 1, 0, 0x20000},
    {0, 0, 0, 0, 0, 0},
}};

// The entry carries the size of the whole table in bytes, not a record count, and refers to it in
// place.
const DalPropSourceEntry kEntries[] = {
    {"bam_tgt_config", 0, DALPROP_SRC_STRUCT, 0, nullptr, &kTargets, sizeof kTargets},
};

}  // namespace

extern "C" const DalPropDeviceSource dalprop_src_bam = {
    .device_name = "/core/hwengines/bam",
    .id_count = 0,
    .ids = nullptr,
    .entry_count = sizeof kEntries / sizeof kEntries[0],
    .entries = kEntries,
};
