// The HWIO device's properties: the base map of the register blocks the
// system's drivers use. Every block is mapped one to one, so each entry's
// fixed virtual address is its physical one.
#include "dalprop.h"
#include "hwio.h"

namespace {

const HWIOModuleType kCoreTopCsr[] = {
    {"TCSR_TCSR_MUTEX", 0x00005000, 0x00020000},
    {"TCSR_REGS_APU1132_16", 0x00036000, 0x00001000},
    {"TCSR_TCSR_REGS", 0x00037000, 0x00001000},
    {nullptr, 0, 0},
};

const HWIOModuleType kTlmm[] = {
    {"TLMM_CSR", 0x00000000, 0x00300000},
    {nullptr, 0, 0},
};

// The processor subsystem: the interrupt controller, the power controllers
// and the timer block (its access-control frame, then one frame each).
const HWIOModuleType kA7ss[] = {
    {"APCS_GIC", 0x00000000, 0x00008000},
    {"APCS_ACC", 0x00008000, 0x00001000},
    {"APCS_SAW2", 0x00009000, 0x00001000},
    {"APCS_TMR_AC", 0x00020000, 0x00001000},
    {"APCS_TMR_FRAME_0", 0x00021000, 0x00001000},
    {"APCS_TMR_FRAME_1", 0x00022000, 0x00001000},
    {"APCS_TMR_FRAME_2", 0x00023000, 0x00001000},
    {"APCS_TMR_FRAME_3", 0x00024000, 0x00001000},
    {"APCS_TMR_FRAME_4", 0x00025000, 0x00001000},
    {"APCS_TMR_FRAME_5", 0x00026000, 0x00001000},
    {"APCS_TMR_FRAME_6", 0x00027000, 0x00001000},
    {"APCS_TMR_FRAME_7", 0x00028000, 0x00001000},
    {nullptr, 0, 0},
};

// The serial block: its BAM and the two serial cores this build drives.
const HWIOModuleType kBlsp1[] = {
    {"BLSP1_BLSP_BAM", 0x00004000, 0x0002B000},
    {"BLSP1_BLSP_QUP0", 0x00035000, 0x00001000},
    {"BLSP1_BLSP_QUP1", 0x00036000, 0x00001000},
    {nullptr, 0, 0},
};

// The QPIC block: the NAND controller's BAM and its registers.
const HWIOModuleType kQpic[] = {
    {"QPIC_QPIC_BAM", 0x00004000, 0x0001A000},
    {"QPIC_EBI2CR", 0x00030000, 0x00010000},
    {nullptr, 0, 0},
};

#define HWIO_ONE_TO_ONE(name, phys, size, modules) {name, phys, size, phys, modules}

const HWIOPhysRegionType kBaseMap[] = {
    HWIO_ONE_TO_ONE("RPM_SS_MSG_RAM_START_ADDRESS", 0x00060000, 0x00003000, nullptr),
    HWIO_ONE_TO_ONE("SECURITY_CONTROL", 0x000A0000, 0x00010000, nullptr),
    HWIO_ONE_TO_ONE("PDM_PERPH_WEB", 0x000C0000, 0x00004000, nullptr),
    HWIO_ONE_TO_ONE("BIMC", 0x00400000, 0x00080000, nullptr),
    HWIO_ONE_TO_ONE("MPM2_MPM", 0x004A0000, 0x00010000, nullptr),
    HWIO_ONE_TO_ONE("PC_NOC", 0x00500000, 0x00010000, nullptr),
    HWIO_ONE_TO_ONE("TLMM", 0x01000000, 0x00400000, kTlmm),
    HWIO_ONE_TO_ONE("CLK_CTL", 0x01800000, 0x00100000, nullptr),
    HWIO_ONE_TO_ONE("CORE_TOP_CSR", 0x01900000, 0x00100000, kCoreTopCsr),
    HWIO_ONE_TO_ONE("PMIC_ARB", 0x02000000, 0x01C00000, nullptr),
    HWIO_ONE_TO_ONE("BLSP1_BLSP", 0x07880000, 0x00040000, kBlsp1),
    HWIO_ONE_TO_ONE("QPIC_QPIC", 0x07980000, 0x00040000, kQpic),
    HWIO_ONE_TO_ONE("A7SS", 0x0B000000, 0x00200000, kA7ss),
    {nullptr, 0, 0, 0, nullptr},
};

const DalDeviceId kIds[] = {DALDEVICEID_HWIO};

const DalPropSourceEntry kEntries[] = {
    {"BaseMap", 0, DALPROP_SRC_STRUCT, 0, nullptr, kBaseMap, sizeof kBaseMap},
};

}  // namespace

extern "C" const DalPropDeviceSource dalprop_src_hwio = {
    .device_name = nullptr,
    .id_count = 1,
    .ids = kIds,
    .entry_count = sizeof kEntries / sizeof kEntries[0],
    .entries = kEntries,
};
