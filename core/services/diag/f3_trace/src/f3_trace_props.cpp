// The F3 trace ring's device configuration: tracing on, arguments and time
// stamps stored, every level kept (the values the ring starts with).
#include "dalprop.h"

namespace {
const DalPropSourceEntry kEntries[] = {
    {"diag_f3_trace_control", 0, DALPROP_SRC_UINT32, 0x01, nullptr, nullptr, 0},
    {"diag_f3_trace_detail", 0, DALPROP_SRC_UINT32, 0xFF, nullptr, nullptr, 0},
};
}  // namespace

extern "C" const DalPropDeviceSource dalprop_src_diag_f3_trace = {"diag_f3_trace", 0, nullptr,
                                                                  sizeof kEntries / sizeof kEntries[0], kEntries};
