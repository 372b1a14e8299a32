// The rail driver's board data in this build: "/vdd/cx" on the RPM's smpa 3
// and "/vdd/mx" on ldoa 12, both from LOW to TURBO starting at NOMINAL, and
// one CPU on the CX rail.
#include "dalprop.h"
#include "rpm.h"
#include "vcs.h"

namespace {

constexpr uint32_t kSmpa = RPM_KEY('s', 'm', 'p', 'a');
constexpr uint32_t kLdoa = RPM_KEY('l', 'd', 'o', 'a');

// Every chip version.
const VCSCornerConfig kRailCorners[] = {
    {VCS_CORNER_LOW, VCS_CORNER_TURBO, VCS_CORNER_NOMINAL, 0, nullptr, 0, {0, 0xFFFFFFFFu, 0}},
};

const VCSRailConfig kRails[] = {
    {1, "/vdd/cx", kRailCorners, 1, {"/vdd/cx/active_floor", kSmpa, 3, "vfl"}, {"/vdd/cx/vlvl", kSmpa, 3, "vlvl"},
     {0, 1}, {0, 0}},
    {2, "/vdd/mx", kRailCorners, 1, {"/vdd/mx/active_floor", kLdoa, 12, "vfl"}, {"/vdd/mx/vlvl", kLdoa, 12, "vlvl"},
     {0, 1}, {0, 0}},
};

const VCSCPUConfig kCpus[] = {{2, "/vdd/cpu", 1}};

const VCSBSPConfig kConfig = {kRails, 2, kCpus, 1};
const uint32_t kLogDefaults[] = {1024};
const uint8_t kStubConfig[] = {0};

const DalPropSourceEntry kEntries[] = {
    {"VCSBSPConfig", 0, DALPROP_SRC_STRUCT, 0, nullptr, &kConfig, sizeof kConfig},
    {"VCSLogDefaults", 0, DALPROP_SRC_STRUCT, 0, nullptr, kLogDefaults, sizeof kLogDefaults},
    {"VCSStubConfig", 0, DALPROP_SRC_STRUCT, 0, nullptr, kStubConfig, sizeof kStubConfig},
};

}  // namespace

extern "C" const DalPropDeviceSource dalprop_src_vcs = {VCS_DEVICE_NAME, 0, nullptr,
                                                         sizeof kEntries / sizeof kEntries[0], kEntries};
