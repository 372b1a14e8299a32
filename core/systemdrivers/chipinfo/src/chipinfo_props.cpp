// The chip-information properties: where the identification registers are
// and how their fields are laid out, and the chip id to assume for a part
// number the tables do not know.
#include "chipinfo.h"
#include "dalprop.h"

namespace {

constexpr DalPropSourceEntry u32(const char *name, uint32_t value) {
  return {name, 0, DALPROP_SRC_UINT32, value, nullptr, nullptr, 0};
}

const DalPropSourceEntry kEntries[] = {
    u32("HWREVNUM_PHYS_ADDR", 0x01000000),
    u32("HWREVNUM_OFFSET", 0x00110010),
    u32("SOC_HW_VERSION_PHYS_ADDR", 0x01900000),
    u32("SOC_HW_VERSION_OFFSET", 0x0004D000),
    u32("PARTNUM_BMSK", 0x0FFFF000),
    u32("PARTNUM_SHFT", 12),
    u32("VERSION_ID_BMSK", 0xF0000000),
    u32("VERSION_ID_SHFT", 28),
    u32("MAJOR_VERSION_BMSK", 0x0000FF00),
    u32("MAJOR_VERSION_SHFT", 8),
    u32("MINOR_VERSION_BMSK", 0x000000FF),
    u32("MINOR_VERSION_SHFT", 0),
    u32("ChipIdOverride", CHIPINFO_ID_VCX7705),
};

const DalDeviceId kIds[] = {DALDEVICEID_CHIPINFO};

}  // namespace

extern "C" const DalPropDeviceSource dalprop_src_chipinfo = {
    .device_name = nullptr,
    .id_count = 1,
    .ids = kIds,
    .entry_count = sizeof kEntries / sizeof kEntries[0],
    .entries = kEntries,
};

// Platform information reads nothing from its block; the device has one so
// that its Init finds a property handle like every other device's.
namespace {
const DalDeviceId kPlatformIds[] = {DALDEVICEID_PLATFORMINFO};
}

extern "C" const DalPropDeviceSource dalprop_src_platforminfo = {
    .device_name = nullptr,
    .id_count = 1,
    .ids = kPlatformIds,
    .entry_count = 0,
    .entries = nullptr,
};
