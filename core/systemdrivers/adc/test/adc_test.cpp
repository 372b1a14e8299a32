// The ADC device over the board's voltage ADC: channel look-up by name, the
// read checks, a failed conversion, and reads from two threads at once.
#include <gtest/gtest.h>
#include <string.h>

#include "adc.h"
#include "board_sensors.h"
#include "dal.h"
#include "pm_env.h"
#include "vadc.h"
#include "vekt.h"

namespace {

// Runs each case on a freshly reset converter and ADC device, and resets both afterwards so that
// no state reaches the next case. The body gets an attached handle and must not detach it. An
// ASSERT that fails in the body returns from the body alone, so the detach and resets still run;
// if the attach itself fails, they are skipped. The cases set the board's simulated inputs, then
// check what comes back through the public calls.
void with_adc(const std::function<void(DalDeviceHandle *)> &body) {
  pmt::run([&] {
    vadc_reset_state();
    adc_reset_state();
    DalDeviceHandle *h = nullptr;
    ASSERT_EQ(DalDev_AttachByIdChecked(0, DALDEVICEID_ADC, ADC_INTERFACE_VERSION, &h), 0);
    body(h);
    DalDev_Detach(h);
    adc_reset_state();
    vadc_reset_state();
  });
}

TEST(Adc, ChannelNamesGiveTheirDeviceAndChannel) {
  with_adc([](DalDeviceHandle *h) {
    struct {
      const char *name;
      int rc;
      uint32_t dev, ch;
    } rows[] = {{"PA_THERM", 0, 0, 8}, {"XO_THERM_GPS", 0, 0, 9}, {"VPH_PWR", 0, 0, 0}, {"PA_THERM1", -1, 0, 0}};
    for (auto r : rows) {
      // Starting from 7 shows that the look-up really wrote the expected zeros.
      adc_input_props p{7, 7};
      EXPECT_EQ(Adc_GetInputProperties(h, r.name, (uint32_t)strlen(r.name) + 1, &p), r.rc) << r.name;
      if (r.rc == 0) {
        EXPECT_EQ(p.device_idx, r.dev) << r.name;
        EXPECT_EQ(p.channel_idx, r.ch) << r.name;
      }
    }
    EXPECT_EQ(Adc_GetInputProperties(h, "VPH_PWR", 8, nullptr), -1);
  });
}

TEST(Adc, ReadChecksAndAFailedConversion) {
  with_adc([](DalDeviceHandle *h) {
    adc_result r;
    // Both are the first index past the end: the converter has channels 0 to 9, and the board has
    // only device 0.
    adc_input_props bad_ch{0, 10}, bad_dev{1, 0}, vph{0, 0};
    EXPECT_EQ(Adc_Read(h, &bad_ch, &r), ADC_ERROR_CHANNEL);
    EXPECT_EQ(Adc_Read(h, &bad_dev, &r), ADC_ERROR_DEVICE);
    EXPECT_EQ(Adc_Read(h, nullptr, &r), ADC_ERROR_NULL);
    board_vadc_set_input(0x83, 2812500);
    ASSERT_EQ(Adc_Read(h, &vph, &r), 0);
    EXPECT_EQ(r.eStatus, ADC_RESULT_VALID);
    EXPECT_EQ(r.uMicrovolts, 2812500u);
    // 2812500 microvolts are 2812.5 millivolts, which round up to 2813.
    EXPECT_EQ(r.nPhysical, 2813);
    board_vadc_force_code(0x83, 0x8000);
    // With every byte set beforehand, the zeros checked below can only come from the read.
    memset(&r, 0xFF, sizeof r);
    ASSERT_EQ(Adc_Read(h, &vph, &r), 0) << "a failed conversion is a result, not an error";
    EXPECT_EQ(r.eStatus, ADC_RESULT_INVALID);
    EXPECT_EQ(r.nPhysical, 0);
    EXPECT_EQ(r.uMicrovolts, 0u);
    EXPECT_EQ(r.uCode, 0u);
    EXPECT_EQ(r.channel_idx, 0u);
  });
}

struct reader_args {
  DalDeviceHandle *h;
  adc_input_props props;
  int bad = 0;
  vekt_signal_t *done;
};

void *reader(void *arg) {
  reader_args *a = static_cast<reader_args *>(arg);
  for (int i = 0; i < 20; i++) {
    adc_result r{};
    if (Adc_Read(a->h, &a->props, &r) != 0 || r.eStatus != ADC_RESULT_VALID) a->bad++;
    else if (a->props.channel_idx == 0 && r.uCode != 14450) a->bad++;
    else if (a->props.channel_idx == 3 && r.uCode != 2627) a->bad++;
  }
  // Set last, so bad is final when the test reads it. Channel 0 sets bit value 1 and channel 3
  // sets 8, which together make the 9 the test waits for.
  vekt_signal_set(a->done, 1u << a->props.channel_idx);
  return nullptr;
}

TEST(Adc, ReadsFromTwoThreadsNeverMixTheirChannels) {
  with_adc([](DalDeviceHandle *h) {
    // The two inputs convert to different codes, 14450 and 2627, so a read that picked up the
    // other thread's channel is counted as bad.
    board_vadc_set_input(0x83, 2812500);
    board_vadc_set_input(0x4D, 170454);  // code 2627
    vekt_signal_t done;
    vekt_signal_init(&done);
    reader_args a{h, {0, 0}, 0, &done}, b{h, {0, 3}, 0, &done};
    vekt_thread_t ta, tb;
    vekt_thread_attr_t attr;
    vekt_thread_attr_init(&attr);
    vekt_thread_attr_set_stack_size(&attr, 0x2000);
    vekt_thread_attr_set_priority(&attr, 100);
    vekt_thread_attr_set_name(&attr, "adc_a");
    ASSERT_EQ(vekt_thread_create(&ta, &attr, reader, &a), 0);
    vekt_thread_attr_set_name(&attr, "adc_b");
    ASSERT_EQ(vekt_thread_create(&tb, &attr, reader, &b), 0);
    uint32_t bits = 0;
    ASSERT_EQ(vekt_signal_wait_timed(&done, 9, VEKT_SIGNAL_ALL, &bits, 60ull * 19200000), 0);
    EXPECT_EQ(a.bad, 0);
    EXPECT_EQ(b.bad, 0);
    vekt_signal_destroy(&done);
  });
}

}  // namespace
