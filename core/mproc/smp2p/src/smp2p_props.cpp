// SMP2P's board data: one enable byte per remote processor (the modem only
// on this chip).
#include "dalprop.h"

namespace {
const uint8_t kEnabled[] = {0, 1, 0, 0, 0, 0, 0};
const DalPropSourceEntry kEntries[] = {
    {"smp2p_intr_enabled", 0, DALPROP_SRC_BYTES, 0, nullptr, kEnabled, sizeof kEnabled},
};
}  // namespace

extern "C" const DalPropDeviceSource dalprop_src_smp2p = {"/core/mproc/smp2p", 0, nullptr,
                                                          sizeof kEntries / sizeof kEntries[0], kEntries};
