// The ADC and TSENS kernel calls as applications make them: handles of the
// caller's own table, the device's results as the family's statuses, and a
// close that gives the TSENS client block back.
#include <gtest/gtest.h>
#include <string.h>

#include "adc.h"
#include "board_sensors.h"
#include "dal.h"
#include "pm_env.h"
#include "tsens.h"
#include "vadc.h"
#include "zubo_registry.h"
#include "zubo_test_app.h"

namespace {

struct app_memory {
  zubo_request_args args;
  uint32_t handle;
  adc_input_props props;
  adc_result result;
  char name[16];
  int32_t value;
};

struct app {
  alignas(8) app_memory mem{};
  zbt::data_module module{&mem, sizeof mem};
  int32_t call(uint32_t id, uint32_t a1, uint32_t a2, std::initializer_list<uint32_t> words = {}) {
    return zbt::call(&module, &mem.args, id, a1, a2, words);
  }
};

void with_calls(const std::function<void()> &body) {
  pmt::run([&] {
    vadc_reset_state();
    adc_reset_state();
    tsens_reset_state();
    zubo_adc_reset_state();
    zubo_registry_init();
    body();
    zubo_adc_reset_state();
    tsens_reset_state();
    adc_reset_state();
    vadc_reset_state();
  });
}

TEST(ZuboAdc, HandlesAreTheCallersOwnAndReadsMapTheDevicesResults) {
  with_calls([] {
    app a, b;
    ASSERT_EQ(a.call(ZUBO_ADC_OPEN, zbt::addr(&a.mem.handle), 0), 0);
    uint32_t h = a.mem.handle;
    EXPECT_EQ(h >> 28, 6u) << "a table entry, not an address";
    strcpy(a.mem.name, "VPH_PWR");
    ASSERT_EQ(a.call(ZUBO_ADC_GET_PROPERTIES, h, zbt::addr(a.mem.name), {8, zbt::addr(&a.mem.props)}), 0);
    EXPECT_EQ(a.mem.props.channel_idx, 0u);
    board_vadc_set_input(0x83, 2812500);
    ASSERT_EQ(a.call(ZUBO_ADC_READ, h, zbt::addr(&a.mem.props), {zbt::addr(&a.mem.result)}), 0);
    EXPECT_EQ(a.mem.result.uMicrovolts, 2812500u);
    strcpy(a.mem.name, "NO_SUCH");
    EXPECT_EQ(a.call(ZUBO_ADC_GET_PROPERTIES, h, zbt::addr(a.mem.name), {8, zbt::addr(&a.mem.props)}), -1);
    a.mem.props = {1, 0};
    EXPECT_EQ(a.call(ZUBO_ADC_READ, h, zbt::addr(&a.mem.props), {zbt::addr(&a.mem.result)}), -190015);
    a.mem.props = {0, 10};
    EXPECT_EQ(a.call(ZUBO_ADC_READ, h, zbt::addr(&a.mem.props), {zbt::addr(&a.mem.result)}), -190016);
    EXPECT_EQ(a.call(ZUBO_ADC_READ, h, zbt::addr(&a.mem.props), {0x1000}), -2) << "firmware memory";
    EXPECT_EQ(a.call(0x101FD, h, 0), -1);
    EXPECT_EQ(b.call(ZUBO_ADC_READ, h, zbt::addr(&b.mem.props), {zbt::addr(&b.mem.result)}), -2)
        << "another application's handle";
    EXPECT_EQ(a.call(ZUBO_ADC_CLOSE, h, 0), 0);
    EXPECT_EQ(a.call(ZUBO_ADC_CLOSE, h, 0), -2) << "a closed handle is gone";
  });
}

TEST(ZuboTsens, CloseGivesTheClientBlockBack) {
  with_calls([] {
    DalDeviceHandle *engine = nullptr;
    ASSERT_EQ(DalDev_AttachById(DALDEVICEID_TSENS, &engine), 0) << "the thermal engine's block";
    app a;
    uint32_t h[3] = {};
    ASSERT_EQ(a.call(ZUBO_TSENS_OPEN, zbt::addr(&a.mem.handle), 0), 0);
    h[0] = a.mem.handle;
    ASSERT_EQ(a.call(ZUBO_TSENS_OPEN, zbt::addr(&a.mem.handle), 0), 0);
    h[1] = a.mem.handle;
    EXPECT_EQ(a.call(ZUBO_TSENS_OPEN, zbt::addr(&a.mem.handle), 0), -1) << "three blocks in all";
    board_tsens_set_temp(2, 41);
    ASSERT_EQ(a.call(ZUBO_TSENS_GET_TEMP, h[0], 2, {zbt::addr(&a.mem.value)}), 0);
    EXPECT_EQ(a.mem.value, 41);
    EXPECT_EQ(a.call(ZUBO_TSENS_GET_TEMP, h[0], 5, {zbt::addr(&a.mem.value)}), -2);
    EXPECT_EQ(a.call(ZUBO_TSENS_CHECK_CAL, h[0], 1), 0);
    EXPECT_EQ(a.call(ZUBO_TSENS_CHECK_CAL, h[0], 9), -8);
    EXPECT_EQ(a.call(ZUBO_TSENS_CLOSE, h[1], 0), 0);
    ASSERT_EQ(a.call(ZUBO_TSENS_OPEN, zbt::addr(&a.mem.handle), 0), 0) << "the closed handle's block is free again";
    h[2] = a.mem.handle;
    EXPECT_EQ(a.call(ZUBO_TSENS_CLOSE, h[0], 0), 0);
    EXPECT_EQ(a.call(ZUBO_TSENS_CLOSE, h[2], 0), 0);
    DalDev_Detach(engine);
  });
}

}  // namespace
