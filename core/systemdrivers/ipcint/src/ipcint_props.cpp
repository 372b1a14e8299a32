// The IPC interrupt device's board data: this processor's number and where
// its outgoing IPC register lies.
#include "dalprop.h"
#include "ipcint.h"

namespace {

const DalDeviceId kIds[] = {DALDEVICEID_IPCINT};

const DalPropSourceEntry kEntries[] = {
    {"SourceProc", 0, DALPROP_SRC_UINT32, IPCINT_PROC_APPS, nullptr, nullptr, 0},
    {"IPCINT_PHYSICAL_ADDRESS", 0, DALPROP_SRC_UINT32, 0x0B000000, nullptr, nullptr, 0},
    {"IPCINT_OFFSET", 0, DALPROP_SRC_UINT32, 0x11008, nullptr, nullptr, 0},
};

}  // namespace

extern "C" const DalPropDeviceSource dalprop_src_ipcint = {
    .device_name = nullptr,
    .id_count = 1,
    .ids = kIds,
    .entry_count = sizeof kEntries / sizeof kEntries[0],
    .entries = kEntries,
};
