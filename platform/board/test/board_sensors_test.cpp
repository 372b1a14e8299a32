// The analogue models: the voltage ADC's conversion of its inputs, the TSENS
// codes and comparators, and the control-socket commands that set them.
#include <gtest/gtest.h>

#include <string>

#include "board.h"
#include "board_control.h"
#include "board_pmic_internal.h"
#include "board_sensors.h"
#include "board_up.h"

namespace {

// The caller holds the board lock across the whole conversion. The status check only records a
// failure, so the two result bytes, low at 0x50 and high at 0x51, are joined and returned either
// way.
uint16_t convert_locked(uint8_t amux) {
  uint32_t b = BOARD_VADC_PERIPHERAL << 8;
  board_pmic_write_locked(0, b | 0x44, amux);
  board_pmic_write_locked(0, b | 0x46, 0x80);
  board_pmic_write_locked(0, b | 0x47, 0x80);
  EXPECT_EQ(board_pmic_read_locked(0, b | 0x08) & 3, 1) << "done at once";
  return (uint16_t)(board_pmic_read_locked(0, b | 0x50) | board_pmic_read_locked(0, b | 0x51) << 8);
}

TEST(BoardSensors, AdcInputSetThroughTheSocketConvertsAfterItsPrescaler) {
  board_up up;
  EXPECT_EQ(board_control_command("adc vph_pwr 2812500"), "OK");
  // Names match in either case and are reported back in capitals.
  EXPECT_EQ(board_control_command("adc VPH_PWR"), "OK adc VPH_PWR 2812500");
  EXPECT_EQ(board_control_command("adc 0x55 468750"), "OK");
  EXPECT_EQ(board_control_command("adc nothing 1").rfind("ERROR no ADC input", 0), 0u);
  EXPECT_EQ(board_control_command("adc pa_therm -5").rfind("ERROR commands:", 0), 0u);
  board_lock();
  EXPECT_EQ(board_pmic_read_locked(0, BOARD_VADC_PERIPHERAL << 8 | 0x04), 0x08) << "an ADC peripheral";
  // 2812500 / 3 = 937500, half of 1875000, so half of 28900. Input 0x55 is undivided: 468750 is a
  // quarter, giving 7225.
  EXPECT_EQ(convert_locked(0x83), 14450) << "a third of 2.8125 V against 1.875 V at 28900";
  EXPECT_EQ(convert_locked(0x55), 7225);
  board_unlock();
  uint16_t pairs[128];
  uint32_t n = board_pmic_peripherals(pairs, 128);
  // Must stop the test at zero, since n - 1 would wrap and index far outside pairs.
  ASSERT_GT(n, 0u);
  EXPECT_EQ(pairs[n - 1], BOARD_VADC_PERIPHERAL) << "the last channel, after the PMIC's own";
}

TEST(BoardSensors, TsensCodeFollowsTemperatureAndRaisesOnceAtAThreshold) {
  board_up up;
  board_irq_set_trigger(BOARD_TSENS_IRQ, BOARD_IRQ_EDGE);
  board_irq_enable(BOARD_TSENS_IRQ, 1);
  EXPECT_EQ(board_control_command("temp 4 30"), "OK");
  EXPECT_EQ(board_control_command("temp 4"), "OK temp 4 30");
  EXPECT_EQ(board_control_command("temp 5 30"), "ERROR no sensor 5");
  EXPECT_EQ(board_reg_read32(BOARD_TSENS_BASE + 0x9030 + 16), 480u);
  EXPECT_EQ(board_control_command("temp 4 120"), "OK");
  EXPECT_EQ(board_reg_read32(BOARD_TSENS_BASE + 0x9030 + 16), 714u);
  // Upper threshold at the code of 95 degrees, unmasked; the block is off.
  uint32_t hi = 480 + (65 * 32768 + 6301) / 12603;
  board_reg_write32(BOARD_TSENS_BASE + 0x9004 + 16, (hi << 10) | (1u << 20));
  EXPECT_EQ(board_tsens_interrupts(), 0u) << "the block is off";
  // Sensor 4 is already at 120 degrees, so switching the block on counts as the first crossing.
  board_reg_write32(BOARD_TSENS_BASE + 0x9000, 1);
  EXPECT_EQ(board_tsens_interrupts(), 1u);
  EXPECT_TRUE(board_irq_is_pending(BOARD_TSENS_IRQ));
  board_tsens_set_temp(4, 121);
  EXPECT_EQ(board_tsens_interrupts(), 1u) << "still beyond: no new edge";
  // Dropping below the threshold rearms the comparator. 95 degrees then gives exactly the
  // threshold code, which shows that reaching it is enough.
  board_tsens_set_temp(4, 25);
  board_tsens_set_temp(4, 95);
  EXPECT_EQ(board_tsens_interrupts(), 2u) << "crossed again";
}

}  // namespace
