// SMD's board data: which processors' SMD interrupts are in use (this
// processor and the modem on this chip).
#include "dalprop.h"

namespace {
const DalPropSourceEntry kEntries[] = {
    {"smd_intr_enabled", 0, DALPROP_SRC_UINT32, 0x3, nullptr, nullptr, 0},
};
}  // namespace

extern "C" const DalPropDeviceSource dalprop_src_smd = {"/core/mproc/smd", 0, nullptr,
                                                        sizeof kEntries / sizeof kEntries[0], kEntries};
