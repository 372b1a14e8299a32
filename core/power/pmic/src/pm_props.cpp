// The PMIC's board data: "/apps/pmic/common" (register tables and voltage
// ranges of every peripheral kind) and "/apps/tolsey", the directory of the
// PMIC model 36 this board carries (per-PMIC peripheral counts, the power
// key's long press).
#include "dalprop.h"
#include "pm_internal.h"

namespace {

// The entry keeps the address of data and not a copy, so pass only objects with static storage; a
// temporary would leave the entry pointing at a dead object. T is deduced from a reference, so an
// array keeps its full type and sizeof(T) is its whole size: kClkReg, with 8 uint16_t entries,
// gives 16 bytes.
template <typename T>
constexpr DalPropSourceEntry by_id(uint32_t id, const T &data) {
  return {nullptr, id, DALPROP_SRC_STRUCT, 0, nullptr, &data, sizeof(T)};
}

// Base, stride, then the register offsets.
const uint16_t kSmpsReg[] = {0x1400, 0x300, 0x08, 0x0B, 0x00, 0x45, 0x48, 0x46, 0x40, 0x41, 0x44, 0x00,
                             0x50,   0x63,  0x4C, 0x51, 0x05, 0x00, 0xDB, 0x61, 0x6C, 0x47, 0x42, 0x43,
                             0x68,   0x69,  0x6B, 0x39, 0xA0};
// Position gives each entry its meaning, so this table has the same 29 places as kSmpsReg. The
// zeros at 12 to 15 and at 19 stand where the SMPS table has offsets; dropping one would shift the
// rest, such as the 0x05 that both tables hold at index 16.
const uint16_t kLdoReg[] = {0x4000, 0x100, 0x08, 0x0B, 0x00, 0x45, 0x48, 0x46, 0x40, 0x41, 0x44, 0x00,
                            0x00,   0x00,  0x00, 0x00, 0x05, 0x00, 0xDB, 0x00, 0x6C, 0x47, 0x42, 0x43,
                            0x68,   0x69,  0x6B, 0x39, 0xA0};
const uint16_t kClkReg[] = {0x5000, 0x100, 0x44, 0x46, 0x48, 0x43, 0x08, 0x49};
const uint16_t kGpioReg[] = {0xC000, 0x100, 0x08, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x18, 0x19,
                             0x1A,   0x1B,  0x40, 0x42, 0x43, 0x45, 0x41, 0x46, 0x44};
const uint16_t kMppReg[] = {0xA000, 0x100, 0x40, 0x42, 0x43, 0x41, 0x46, 0x4C, 0x4A, 0x48};
// pm_rtc.cpp picks entries from this table by fixed index, so the order must match its constants.
// The offsets from 0x140 up already reach the alarm registers from the base at 0x6000, so no
// stride is added to them: index 12 is 0x6000 + 0x146 = 0x6146.
const uint16_t kRtcReg[] = {0x6000, 0x100, 0x40, 0x41, 0x42, 0x43, 0x44, 0x46, 0x48, 0x49, 0x4A,
                            0x4B,   0x146, 0x147, 0x148, 0x149, 0x14A, 0x140, 0x141, 0x142, 0x143};
const uint16_t kVbusReg[] = {0x0D00, 0x100, 0x08, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x18, 0x19, 0x1A, 0x1B};

// The leading number counts the triples in use. A triple holds a low end, a high end and a step,
// and its span is a whole number of steps: 1275000 / 5000 = 255.
const pm_range_table kRange6 = {2, {{0, 1275000, 5000}, {0, 2550000, 10000}}};
const pm_range_table kRange24 = {2, {{80000, 1355000, 5000}, {160000, 2200000, 10000}}};
// The two spans overlap between 1550000 and 1562500, so a value there fits either one.
const pm_range_table kRange7 = {2, {{375000, 1562500, 12500}, {1550000, 3125000, 25000}}};
const pm_range_table kRange28 = {2, {{375000, 1562500, 12500}, {750000, 1525000, 25000}}};
const pm_range_table kRange29 = {1, {{1550000, 3125000, 25000}, {0, 0, 0}}};

const uint8_t kClkMap[14] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
// Must stay equal to the length of kClkMap, since it is published as a property of its own.
const uint32_t kClkCount = 14;

const DalPropSourceEntry kCommon[] = {
    by_id(PM_PROP_CLK_REG, kClkReg),   by_id(PM_PROP_SMPS_REG, kSmpsReg), by_id(PM_PROP_LDO_REG, kLdoReg),
    by_id(PM_PROP_RANGE_6, kRange6),   by_id(PM_PROP_RANGE_7, kRange7),   by_id(PM_PROP_CLK_COUNT, kClkCount),
    by_id(PM_PROP_CLK_MAP, kClkMap),   by_id(PM_PROP_GPIO_REG, kGpioReg), by_id(PM_PROP_MPP_REG, kMppReg),
    by_id(PM_PROP_RTC_REG, kRtcReg),   by_id(PM_PROP_RANGE_24, kRange24), by_id(PM_PROP_VBUS_REG, kVbusReg),
    by_id(PM_PROP_RANGE_28, kRange28), by_id(PM_PROP_RANGE_29, kRange29),
};

// PMIC 0 carries 2 SMPS, 7 LDO, 4 GPIO, no MPP, 1 RTC and no VBUS block.
const pm_counts kSmpsNum = {{2}};
const pm_counts kLdoNum = {{7}};
const pm_counts kGpioNum = {{4}};
const pm_counts kMppNum = {{0}};
// pm_rtc_driver_init treats a count of zero as fatal, so this must be non-zero for a PMIC whose
// RTC is registered.
const pm_counts kRtcNum = {{1}};
const pm_counts kVbusNum = {{0}};
const pm_pwrkey_cfg kPwrKey = {2500};

const DalPropSourceEntry kTolsey[] = {
    by_id(PM_PROP_PWRKEY, kPwrKey),   by_id(PM_PROP_SMPS_NUM, kSmpsNum), by_id(PM_PROP_LDO_NUM, kLdoNum),
    by_id(PM_PROP_GPIO_NUM, kGpioNum), by_id(PM_PROP_MPP_NUM, kMppNum),  by_id(PM_PROP_RTC_NUM, kRtcNum),
    by_id(PM_PROP_VBUS_NUM, kVbusNum),
};

}  // namespace

// A namespace-scope const has internal linkage by default; the extern "C" on the declaration makes
// it visible to other translation units. The entry count comes from the array, so a new property
// needs no second edit.
extern "C" const DalPropDeviceSource dalprop_src_pmic_common = {"/apps/pmic/common", 0, nullptr,
                                                                sizeof kCommon / sizeof kCommon[0], kCommon};
extern "C" const DalPropDeviceSource dalprop_src_pmic_tolsey = {"/apps/tolsey", 0, nullptr,
                                                                sizeof kTolsey / sizeof kTolsey[0], kTolsey};
