// The clock device's board data: the sources, the log defaults, the start
// flags, the domains' frequency plans and the processor's plan and levels.
#include "clock_internal.h"
#include "dalprop.h"

namespace {

// The rate is the source's rate times 2 / div2x, times m / n when m and n are not 0. For example,
// 800 MHz with div2x 5 is divided by 2.5 and gives 320 MHz.
#define E(hz, src, div2x, m, n, level) {hz, {src, div2x, m, n, n}, level, {}, nullptr}
#define END {0, {}, 0, {}, nullptr}

// ---- sources ----------------------------------------------------------------

#define PLL(hz, l, alpha, alpha_u, level) {hz, {1, 0, 1, 1, l, {0, 0, 0}, alpha, alpha_u}, level, {}}
// The zero PLL source tells Clock_InitSources that there is nothing to detect, so this entry
// becomes active at start without reading the hardware.
const SourceFreqEntry kXOFreq[] = {{19200000, {}, 0, {}}, {0, {}, 0, {}}};
// The rate is 19.2 MHz times 41 and a fraction. 0xAA and 0xAAAAAAAA form a 40-bit fraction of
// about 2/3, and 41.667 times 19.2 MHz is 800 MHz.
const SourceFreqEntry kGPLL0Freq[] = {PLL(800000000, 41, 0xAAAAAAAA, 0xAA, CLOCK_VREG_LEVEL_LOW), {0, {}, 0, {}}};
// Whole multiples of 19.2 MHz: 42 gives 806.4 MHz and 26 gives 499.2 MHz. The order matters,
// because kCPUPlan points at these entries by index and a request for 0 Hz takes the first.
const SourceFreqEntry kAPCSPLL0Freq[] = {
    PLL(806400000, 42, 0, 0, CLOCK_VREG_LEVEL_LOW),
    PLL(499200000, 26, 0, 0, CLOCK_VREG_LEVEL_LOW),
    {0, {}, 0, {}},
};
// The processor PLL calibrates at its top rate. Its own entries ask only
// for the PLL's floor: the processor's level is voted on its rail client.
const SourceFreqEntry kAPCSPLL0Calibration[] = {PLL(806400000, 42, 0, 0, CLOCK_VREG_LEVEL_LOW), {0, {}, 0, {}}};

// The position in this table becomes the record's index, and id 0 ends it.
const ClockSourceConfig kSources[] = {
    {HAL_CLK_SOURCE_XO, "XO", 0, kXOFreq, nullptr, 0},
    {HAL_CLK_SOURCE_GPLL0, "GPLL0", CLOCK_SOURCE_BOARD_VOTED, kGPLL0Freq, nullptr, 0},
    {HAL_CLK_SOURCE_APCSPLL0, "APCSPLL0", 0, kAPCSPLL0Freq, kAPCSPLL0Calibration, 0},
    {0, nullptr, 0, nullptr, nullptr, 0},
};

const ClockLogDefaults kLogDefaults = {1024, 0x12};

// The values are CLOCK_FLAG bits read according to the kind: 0x40000 leaves a source uncontrolled,
// 0x8000 calibrates it, and 0x600 on a domain is suppressible plus no vote.
const ClockInitFlagEntry kInitFlags[] = {
    {3, "XO", 0x40000},
    {3, "APCSPLL0", 0x8000},
    {3, "GPLL0_AUX", 0x40000},
    {2, "brisa_clk_internal", 0x600},
    {1, "gcc_pdm_ahb_clk", 0x200},
    {1, "gcc_spmi_ahb_clk", 0x4000},
    {1, "gcc_spmi_ser_clk", 0x4000},
    {0, nullptr, 0},
};

// ---- plans ------------------------------------------------------------------

const FreqPlanEntry kI2CPlan[] = {E(19200000, 1, 2, 0, 0, 5), E(50000000, 2, 32, 0, 0, 5), END};
// The slow rates need both steps: 19.2 MHz divided by 10 and then halved gives 960 kHz, and 800
// MHz divided by 10 and then by 5 gives 16 MHz.
const FreqPlanEntry kSPIPlan[] = {
    E(960000, 1, 20, 1, 2, 5),    E(4800000, 1, 8, 0, 0, 5),   E(9600000, 1, 4, 0, 0, 5),
    E(16000000, 2, 20, 1, 5, 5),  E(19200000, 1, 2, 0, 0, 5),  E(25000000, 2, 32, 1, 2, 5),
    E(50000000, 2, 32, 0, 0, 7),  END,
};
// The fractions hit serial rates exactly: 800 MHz times 72 / 15625 is 3686400 Hz. From 51.2 MHz
// upward the entries ask for the nominal level.
const FreqPlanEntry kUARTPlan[] = {
    E(3686400, 2, 2, 72, 15625, 5),   E(7372800, 2, 2, 144, 15625, 5),  E(14745600, 2, 2, 288, 15625, 5),
    E(16000000, 2, 20, 1, 5, 5),      E(19200000, 1, 2, 0, 0, 5),       E(24000000, 2, 2, 3, 100, 5),
    E(25000000, 2, 32, 1, 2, 5),      E(32000000, 2, 2, 1, 25, 5),      E(40000000, 2, 2, 1, 20, 5),
    E(46400000, 2, 2, 29, 500, 5),    E(48000000, 2, 2, 3, 50, 5),      E(51200000, 2, 2, 8, 125, 7),
    E(56000000, 2, 2, 7, 100, 7),     E(58982400, 2, 2, 1152, 15625, 7), E(60000000, 2, 2, 3, 40, 7),
    E(64000000, 2, 2, 2, 25, 7),      END,
};
const FreqPlanEntry kECCPlan[] = {E(19200000, 1, 2, 0, 0, 5), E(160000000, 2, 10, 0, 0, 5), E(320000000, 2, 5, 0, 0, 7),
                                  END};
const FreqPlanEntry kGPPlan[] = {E(19200000, 1, 2, 0, 0, 5), E(100000000, 2, 16, 0, 0, 5), E(200000000, 2, 8, 0, 0, 7),
                                 END};
// Rates that do not divide evenly are cut to whole Hz: 800 MHz over 11.5 is 69565217, and an exact
// match must use that number.
const FreqPlanEntry kUSBPlan[] = {E(19200000, 1, 2, 0, 0, 5), E(69565217, 2, 23, 0, 0, 5), E(133333333, 2, 12, 0, 0, 7),
                                  E(177777778, 2, 9, 0, 0, 9), END};
const FreqPlanEntry kPDM2Plan[] = {E(64000000, 2, 25, 0, 0, 5), END};

// ---- the processor ----------------------------------------------------------

const FreqPlanEntry kCPUPlan[] = {
    {400000000, {HAL_CLK_SOURCE_GPLL0, 4, 0, 0, 0}, CLOCK_VREG_LEVEL_LOW, {}, nullptr},
    {403200000, {HAL_CLK_SOURCE_APCSPLL0, 4, 0, 0, 0}, CLOCK_VREG_LEVEL_LOW, {}, &kAPCSPLL0Freq[0]},
    {499200000, {HAL_CLK_SOURCE_APCSPLL0, 2, 0, 0, 0}, CLOCK_VREG_LEVEL_NOMINAL, {}, &kAPCSPLL0Freq[1]},
    {806400000, {HAL_CLK_SOURCE_APCSPLL0, 2, 0, 0, 0}, CLOCK_VREG_LEVEL_TURBO, {}, &kAPCSPLL0Freq[0]},
    END,
};
const uint32_t kCPULevels[] = {0, 1, 2, 3};
const PerfLevelConfig kPerf[] = {{{}, 1, 3, kCPULevels, 4}};
// kPerf has no end entry, so the count of 1 after it must follow its length. The last three
// numbers are the sleep, boot and init levels.
const ClockImageBSP kImage = {1, kCPUPlan, kPerf, 1, {0, 0}, "/vdd/cx", 1, 0, 3};

// The plan must be passed as the array itself, because sizeof on a pointer would record the wrong
// size.
#define PLAN(name, plan) {name, 0, DALPROP_SRC_STRUCT, 0, nullptr, plan, sizeof plan}
#define STRUCT(name, data) {name, 0, DALPROP_SRC_STRUCT, 0, nullptr, &data, sizeof data}

const DalDeviceId kIds[] = {DALDEVICEID_CLOCK};

// Entries are found by name, so a plan's name has to match its clock's. Clocks with equal needs
// share one plan array.
const DalPropSourceEntry kEntries[] = {
    STRUCT("ClockSources", kSources),
    STRUCT("ClockLogDefaults", kLogDefaults),
    STRUCT("ClockInitFlags", kInitFlags),
    STRUCT("ClockImageBSP", kImage),
    PLAN("gcc_blsp1_yub1_i2c_apps_clk", kI2CPlan),
    PLAN("gcc_blsp1_yub2_i2c_apps_clk", kI2CPlan),
    PLAN("gcc_blsp1_yub3_i2c_apps_clk", kI2CPlan),
    PLAN("gcc_blsp1_yub4_i2c_apps_clk", kI2CPlan),
    PLAN("gcc_blsp1_yub1_spi_apps_clk", kSPIPlan),
    PLAN("gcc_blsp1_yub2_spi_apps_clk", kSPIPlan),
    PLAN("gcc_blsp1_yub3_spi_apps_clk", kSPIPlan),
    PLAN("gcc_blsp1_yub4_spi_apps_clk", kSPIPlan),
    PLAN("gcc_blsp1_uart1_apps_clk", kUARTPlan),
    PLAN("gcc_blsp1_uart2_apps_clk", kUARTPlan),
    PLAN("gcc_blsp1_uart3_apps_clk", kUARTPlan),
    PLAN("gcc_blsp1_uart4_apps_clk", kUARTPlan),
    PLAN("gcc_ecc_core_clk", kECCPlan),
    PLAN("gcc_gp1_clk", kGPPlan),
    PLAN("gcc_gp2_clk", kGPPlan),
    PLAN("gcc_gp3_clk", kGPPlan),
    PLAN("gcc_pcnoc_usb_clk", kUSBPlan),
    PLAN("gcc_pdm2_clk", kPDM2Plan),
};

}  // namespace

// Being declared directly with extern "C" gives this const object external linkage and an
// unmangled name. Both counts come from the arrays, so new entries need no change here.
extern "C" const DalPropDeviceSource dalprop_src_clock = {
    nullptr, sizeof kIds / sizeof kIds[0], kIds, sizeof kEntries / sizeof kEntries[0], kEntries,
};
