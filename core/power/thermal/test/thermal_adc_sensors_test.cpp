// The thermistor sensors over the ADC device and the board's voltage ADC: a
// sensor without a channel leaves the others registered, and a failed
// conversion is no reading.
#include <gtest/gtest.h>
#include <limits.h>

#include "adc.h"
#include "board_sensors.h"
#include "pm_env.h"
#include "thermal.h"
#include "thermal_internal.h"
#include "tsens.h"
#include "vadc.h"

namespace {

void with_sensors(const std::function<void()> &body) {
  pmt::run([&] {
    thermal_reset_state();
    vadc_reset_state();
    adc_reset_state();
    tsens_reset_state();
    sensors_manager_init();
    sensors_init();
    body();
  });
  thermal_reset_state();
  vadc_reset_state();
  adc_reset_state();
  tsens_reset_state();
}

TEST(ThermalAdcSensors, ASensorWithoutAChannelLeavesTheRestOfItsSet) {
  with_sensors([] {
    EXPECT_NE(sensors_manager_find("PA_THERM"), nullptr);
    EXPECT_EQ(sensors_manager_find("PA_THERM1"), nullptr) << "no such channel";
    EXPECT_NE(sensors_manager_find("XO_THERM"), nullptr) << "registered although PA_THERM1 failed";
  });
}

TEST(ThermalAdcSensors, AFailedConversionIsNoReading) {
  with_sensors([] {
    sensor_client *c = sensors_manager_reg_clnt("PA_THERM");
    ASSERT_NE(c, nullptr);
    int32_t t = sensors_manager_read(c);
    EXPECT_GE(t, 20);
    EXPECT_LE(t, 30) << "the board's thermistor at rest";
    board_vadc_force_code(0x55, 0x8000);
    EXPECT_EQ(sensors_manager_read(c), INT_MIN) << "not 0 degrees";
    EXPECT_EQ(sensors_manager_read(c), t);
    sensors_manager_dereg_clnt(c);
  });
}

}  // namespace
