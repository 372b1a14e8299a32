// "PWM_0" of this build: two channels from the crystal oscillator.
#include "dalprop.h"
#include "pwm.h"

namespace {

constexpr DalPropSourceEntry u32(const char *name, uint32_t value) {
  return {name, 0, DALPROP_SRC_UINT32, value, nullptr, nullptr, 0};
}
constexpr DalPropSourceEntry str(const char *name, const char *value) {
  return {name, 0, DALPROP_SRC_STRING, 0, value, nullptr, 0};
}

const DalPropSourceEntry kEntries[] = {
    u32("PWM_BASE", 0xC0000),
    u32("PWM_OFFSET", 0),
    u32("PWM_TOTAL_INSTANCES", 2),
    str("PWM_AHB_CLK", "gcc_pdm_ahb_clk"),
    str("PWM_CLK", "gcc_pwm0_xo512_clk"),
    u32("PWM_CLK_DIV", 1),
};

}  // namespace

extern "C" const DalPropDeviceSource dalprop_src_pwm = {
    .device_name = PWM_DEVICE_NAME,
    .id_count = 0,
    .ids = nullptr,
    .entry_count = sizeof kEntries / sizeof kEntries[0],
    .entries = kEntries,
};
