// The GPIO interrupt controller's board data: this processor's summary
// line, the pin controller's interrupt registers and the eight direct-connect
// lines, index 0 on line 248 down to index 7 on line 241, all free at start.
#include "dalprop.h"
#include "gpioint.h"

namespace {

const GPIOIntConfigMap kDirectConnectMap[] = {
    {GPIOINT_MAP_FREE, 0, 248}, {GPIOINT_MAP_FREE, 1, 247}, {GPIOINT_MAP_FREE, 2, 246}, {GPIOINT_MAP_FREE, 3, 245},
    {GPIOINT_MAP_FREE, 4, 244}, {GPIOINT_MAP_FREE, 5, 243}, {GPIOINT_MAP_FREE, 6, 242}, {GPIOINT_MAP_FREE, 7, 241},
};
static_assert(sizeof(GPIOIntConfigMap) == 12, "a direct-connect map entry is 12 bytes");

// The flash devices share this block in the system's blob.
const DalDeviceId kIds[] = {DALDEVICEID_GPIOINT, 0x2000050u, 0x200013Fu};

const DalPropSourceEntry kEntries[] = {
    {"PROCESSOR", 0, DALPROP_SRC_UINT32, 4, nullptr, nullptr, 0},
    {"XO_SHUTDOWN_RSRC", 0, DALPROP_SRC_STRING, 0, "/xo/cxo", nullptr, 0},
    {"GPIOINT_PHYSICAL_ADDRESS", 0, DALPROP_SRC_UINT32, 0x01000000, nullptr, nullptr, 0},
    {"INTERRUPT_PLATFORM", 0, DALPROP_SRC_UINT32, 1, nullptr, nullptr, 0},
    {"NUMBER_OF_DIRECT_CONNECT_INTERRUPTS", 0, DALPROP_SRC_UINT32, 8, nullptr, nullptr, 0},
    {"SUMMARY_INTR_ID", 0, DALPROP_SRC_UINT32, 240, nullptr, nullptr, 0},
    {"DIRECT_CONNECT_CONFIG_MAP", 0, DALPROP_SRC_STRUCT, 0, nullptr, kDirectConnectMap, sizeof kDirectConnectMap},
};

}  // namespace

extern "C" const DalPropDeviceSource dalprop_src_gpioint = {
    nullptr, sizeof kIds / sizeof kIds[0], kIds, sizeof kEntries / sizeof kEntries[0], kEntries,
};
