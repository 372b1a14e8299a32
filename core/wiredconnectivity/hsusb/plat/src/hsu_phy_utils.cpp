// The USB 2.0 PHY through the controller HAL: soft disconnect and connect,
// the core's BAM-disable bit and the vendor ULPI tuning registers.
#include "err.h"
#include "hsu_hal.h"
#include "hsu_log.h"
#include "hsu_os_bus.h"
#include "hsu_plat.h"

namespace {

constexpr uint32_t kRunStopReg = 0x140;
constexpr uint8_t kFunctionControl = 4;
constexpr uint8_t kOpModeMask = 0x18, kOpModeNonDriving = 0x08;

bool ulpi_read(uint8_t reg, uint8_t *v) { return hsu_hal_ulpi_read(0, 0, reg, v) == HSU_HAL_OK; }
bool ulpi_write(uint8_t reg, uint8_t v) { return hsu_hal_ulpi_write(0, 0, reg, v) == HSU_HAL_OK; }

void tune_reg(uint8_t reg, uint8_t keep, uint8_t fields) {
  uint8_t v = 0;
  hsu_phy_ulpi_read(reg, &v);
  hsu_phy_ulpi_write(reg, static_cast<uint8_t>((v & keep) | (fields & ~keep)));
}

void tune(uint8_t a82, uint8_t b82) {
  tune_reg(0x80, 0x88, static_cast<uint8_t>(4 << 4 | 4));
  tune_reg(0x81, 0x80, static_cast<uint8_t>(6 << 4 | 8));
  tune_reg(0x82, 0x80, static_cast<uint8_t>((a82 & 1) << 6 | (b82 & 3) << 4 | 1 << 2 | 0));
  tune_reg(0x83, 0xC0, static_cast<uint8_t>(1 << 4 | 3));
}

} // namespace

extern "C" int hsu_phy_utils_soft_disconnect(uint32_t core) {
  hsu_os_bus_lpm_disable(0);
  hsu_hal_clear_bits(static_cast<uint8_t>(core), kRunStopReg, 0x1);
  uint8_t v = 0;
  bool ok = ulpi_read(kFunctionControl, &v) &&
            ulpi_write(kFunctionControl, static_cast<uint8_t>((v & ~kOpModeMask) | kOpModeNonDriving));
  if (ok) {
    hsu_os_bus_interrupt_uninit(0);
    hsu_os_bus_interrupt_init(0);
  }
  hsu_os_bus_lpm_enable(0);
  return ok ? 1 : 0;
}

extern "C" int hsu_phy_utils_soft_connect(uint32_t core) {
  hsu_hal_set_bits(static_cast<uint8_t>(core), kRunStopReg, 0x1);
  return 1;
}

extern "C" void hsu_phy_utils_disable_BAM(void) {
  HSU_ULOG_FN(HSU_LOG_BAM, "%s, bam_diable_bit_to_1");
  hsu_hal_set_bam_disable(0, 1);
}

extern "C" void hsu_phy_utils_enable_BAM(void) {
  HSU_ULOG_FN(HSU_LOG_BAM, "%s, bam_diable_bit_to_0");
  hsu_hal_set_bam_disable(0, 0);
}

extern "C" int hsu_phy_ulpi_read(uint8_t reg, uint8_t *value) {
  if (value == nullptr || !ulpi_read(reg, value)) ERR_FATAL(reg, 0, 0);
  return 1;
}

extern "C" int hsu_phy_ulpi_write(uint8_t reg, uint8_t value) {
  if (!ulpi_write(reg, value)) ERR_FATAL(reg, value, 0);
  return 1;
}

extern "C" int hsu_phy_ulpi_read_masked(uint8_t reg, uint8_t mask, uint8_t *out) {
  uint8_t v = 0;
  hsu_phy_ulpi_read(reg, &v);
  if (out) *out = static_cast<uint8_t>(v & mask);
  return 1;
}

extern "C" int hsu_phy_ulpi_modify(uint8_t reg, uint8_t mask, uint8_t value) {
  uint8_t v = 0;
  hsu_phy_ulpi_read(reg, &v);
  hsu_phy_ulpi_write(reg, static_cast<uint8_t>((value & mask) | (v & ~mask)));
  return 0;
}

extern "C" void hsu_phy_ulpi_tune_defaults(uint32_t core) {
  (void)core;
  tune(0, 2);
}

extern "C" void hsu_phy_ulpi_tune(uint32_t core, uint32_t reload) {
  if (core != 0) return; // the primary core only
  const uint8_t *nv = hsu_plat_config_get()->phy_config;
  if (!reload || (nv[0] == 0 && nv[1] == 0 && nv[2] == 0 && nv[3] == 0)) {
    hsu_phy_ulpi_tune_defaults(core);
    return;
  }
  tune(nv[0] ? nv[1] : 0, nv[2] ? nv[3] : 2);
}
