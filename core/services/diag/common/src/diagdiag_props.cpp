// The device configuration of the test commands: this image's id in their
// subsystem codes, and the crash injection armed at start (off as built).
#include "dalprop.h"
#include "diagdiag.h"

namespace {
const DalPropSourceEntry kDiag[] = {
    {"image_id", 0, DALPROP_SRC_UINT32, DIAGDIAG_IMAGE_ID_DEFAULT, nullptr, nullptr, 0},
};
const DalPropSourceEntry kEic[] = {
    {"eic_crash_enable", 0, DALPROP_SRC_UINT32, 0, nullptr, nullptr, 0},
    {"eic_crash_type", 0, DALPROP_SRC_UINT32, 0, nullptr, nullptr, 0},
    {"eic_crash_delay", 0, DALPROP_SRC_UINT32, 60, nullptr, nullptr, 0},
};
}  // namespace

extern "C" const DalPropDeviceSource dalprop_src_tms_diag = {"tms_diag", 0, nullptr, 1, kDiag};
extern "C" const DalPropDeviceSource dalprop_src_tms_eic = {"tms_eic", 0, nullptr, sizeof kEic / sizeof kEic[0], kEic};
