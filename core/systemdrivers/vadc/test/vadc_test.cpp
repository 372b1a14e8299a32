// The voltage ADC driver on the board's PMIC: conversions and their scaling,
// invalid codes, the averaged crystal channel and the conversion time-out.
#include <gtest/gtest.h>
#include <limits.h>
#include <string.h>

#include "board.h"
#include "board_control.h"
#include "board_pmic.h"
#include "board_sensors.h"
#include "dal.h"
#include "pm_env.h"
#include "vadc.h"

namespace {

// Runs the driver against a simulated board and checks results, status codes and register state.
// Each test body runs inside the PMIC environment with a freshly attached handle, and driver state
// is reset before and after so that messages and dump counts do not carry over. Tests set an
// input, force a code or stall a conversion through the board, then read through the public calls.
// The last test needs no device and checks the timing and interpolation functions directly.
void with_vadc(const std::function<void(DalDeviceHandle *)> &body) {
  pmt::run([&] {
    vadc_reset_state();
    DalDeviceHandle *h = nullptr;
    ASSERT_EQ(DalDev_AttachByNameChecked(0, VADC_DEVICE_NAME, VADC_INTERFACE_VERSION, &h), 0);
    body(h);
    DalDev_Detach(h);
    vadc_reset_state();
  });
}

uint32_t channel(DalDeviceHandle *h, const char *name) {
  uint32_t i = 0xFFFFFFFF;
  EXPECT_EQ(VAdc_GetChannel(h, name, &i), 0) << name;
  return i;
}

// Fills the result with 0xA5 first, so a field the driver fails to write shows up, and opens and
// closes the handle around each read as the driver expects.
vadc_result read(DalDeviceHandle *h, uint32_t index, int expect_rc = 0) {
  vadc_result r;
  memset(&r, 0xA5, sizeof r);
  h->iface->Open(h, 0);
  EXPECT_EQ(VAdc_ReadChannel(h, index, &r), expect_rc);
  h->iface->Close(h);
  return r;
}

TEST(VAdc, SupplyCodeScalesToMicrovoltsThroughThePrescaler) {
  with_vadc([](DalDeviceHandle *h) {
    uint32_t n = 0;
    EXPECT_EQ(VAdc_GetNumChannels(h, &n), 0);
    EXPECT_EQ(n, 10u) << "nine channels and the averaged one";
    EXPECT_EQ(channel(h, "XO_THERM_GPS"), 9u);
    uint32_t i;
    EXPECT_EQ(VAdc_GetChannel(h, "vph_pwr", &i), -1) << "names are exact";
    ASSERT_EQ(board_control_command("adc vph_pwr 2812500"), "OK");
    vadc_result r = read(h, channel(h, "VPH_PWR"));
    EXPECT_EQ(r.eStatus, VADC_RESULT_VALID);
    // 14450 is half of the full-scale code 28900. The physical value is in millivolts, and 2812.5
    // rounds up to 2813.
    EXPECT_EQ(r.uCode, 14450u);
    EXPECT_EQ(r.uMicrovolts, 2812500u);
    EXPECT_EQ(r.nPhysical, 2813);
    EXPECT_EQ(r.uPercent, 14450u * 65535 / 28900);
  });
}

TEST(VAdc, CodesAtTheEdgesOfTheConverter) {
  with_vadc([](DalDeviceHandle *h) {
    uint32_t vph = channel(h, "VPH_PWR"), xo = channel(h, "XO_THERM"), id = channel(h, "BATT_ID");
    board_vadc_force_code(0x83, 0x8000);
    uint32_t dumps = vadc_register_dumps();
    vadc_result r = read(h, vph);
    EXPECT_EQ(r.eStatus, VADC_RESULT_FAILED) << "0x8000 is no conversion";
    // Exactly one dump per failed conversion.
    EXPECT_EQ(vadc_register_dumps(), dumps + 1);
    EXPECT_STREQ(vadc_last_message(), "VAdc - invalid ADC code read");
    // The top bit is set but the code is not 0x8000, so it counts as a negative reading and not as
    // a failure.
    board_vadc_force_code(0x83, 0x9000);
    r = read(h, vph);
    EXPECT_EQ(r.eStatus, VADC_RESULT_VALID);
    EXPECT_EQ(r.uMicrovolts, 0u) << "below zero reads as zero";
    struct {
      uint32_t code;
      int32_t physical;
    } rows[] = {{28900, -40960}, {28899, -40960}};
    // At 28900 the resistance becomes INT_MAX; at 28899 the divisor is 1, which makes it 28899
    // times the pull-up. Both lie past the same end of the table.
    for (auto row : rows) {
      board_vadc_force_code(0x4C, (int32_t)row.code);
      EXPECT_EQ(read(h, xo).nPhysical, row.physical) << row.code << ": an open thermistor is the coldest point";
    }
    board_vadc_force_code(0x4D, 14450);
    EXPECT_EQ(read(h, id).nPhysical, 100000) << "half scale is the pull-up";
    // Indices 0 to 9 exist, so 10 is the first one out of range.
    read(h, 10, -1);
    EXPECT_EQ(read(h, 10, -1).eStatus, VADC_RESULT_BAD_INDEX);
  });
}

TEST(VAdc, AveragedCrystalChannelPicksOrBlendsByTheMiddleReading) {
  with_vadc([](DalDeviceHandle *h) {
    uint32_t avg = channel(h, "XO_THERM_GPS"), med = channel(h, "XO_THERM_GPS_MED"),
             high = channel(h, "XO_THERM_GPS_HIGH");
    board_vadc_set_input(0x4C, 1037946);  // about 20 degrees
    vadc_result m = read(h, med), a = read(h, avg);
    // These limits are the band in which the middle channel is used alone; the assertions make
    // sure the chosen input falls inside it.
    ASSERT_GE(m.nPhysical, 15360);
    ASSERT_LE(m.nPhysical, 32768);
    EXPECT_EQ(memcmp(&m, &a, sizeof m), 0) << "the middle reading alone";
    board_vadc_set_input(0x4C, 625000);  // about 40 degrees
    // The high channel gets an input of its own, so the blend can differ from the middle reading.
    board_vadc_set_input(0x2C, 1150000);
    m = read(h, med);
    vadc_result hi = read(h, high);
    a = read(h, avg);
    ASSERT_GT(m.nPhysical, 32768);
    ASSERT_LT(m.nPhysical, 43008);
    // Repeats the driver's rounding by adding half the divisor: 5120 for the span 43008 - 32768 =
    // 10240, and 500 for the thousandths below.
    int64_t w = ((int64_t)(m.nPhysical - 32768) * 1000 + 5120) / 10240;
    int64_t blend = ((int64_t)m.nPhysical * (1000 - w) + (int64_t)hi.nPhysical * w + 500) / 1000;
    EXPECT_EQ(a.eStatus, VADC_RESULT_VALID);
    EXPECT_EQ(a.nPhysical, blend);
    EXPECT_EQ(a.uCode, (m.uCode + hi.uCode) / 2);
    // Rules out a pass in which the middle reading was simply copied.
    EXPECT_NE(a.nPhysical, m.nPhysical);
  });
}

TEST(VAdc, ConversionThatNeverEndsTimesOutAfterTheMaximumWait) {
  with_vadc([](DalDeviceHandle *h) {
    uint32_t vph = channel(h, "VPH_PWR");
    board_vadc_stall_next(1);
    uint64_t start = board_clock_now();
    // The read is expected to return 0 even though it fails; only the status shows the time-out.
    vadc_result r = read(h, vph);
    uint64_t waited_us = (board_clock_now() - start) / 19;  // 19.2 counts a microsecond, rounded down
    EXPECT_EQ(r.eStatus, VADC_RESULT_FAILED);
    EXPECT_STREQ(vadc_last_message(), "VAdc - conversion timed out");
    EXPECT_GE(waited_us, 500000u);
    EXPECT_EQ(read(h, vph).eStatus, VADC_RESULT_VALID) << "the handle stays usable";
  });
}

// The converter is enabled for one conversion only: whatever ends it (a
// code, no end of conversion, a code that is no conversion, the averaged
// channel's middle reading failing) leaves it disabled again.
TEST(VAdc, EveryConversionEndsWithTheConverterDisabledAlsoWhenItFails) {
  with_vadc([](DalDeviceHandle *h) {
    const uint32_t vph = channel(h, "VPH_PWR"), avg = channel(h, "XO_THERM_GPS");
    // Only the averaged channel turns a failed conversion into an error return, hence the single
    // -1.
    const struct {
      const char *what;
      uint32_t index;
      void (*fault)();
      int rc;
      uint32_t status;
    } cases[] = {
        {"a valid code", vph, [] {}, 0, VADC_RESULT_VALID},
        {"no end of conversion", vph, [] { board_vadc_stall_next(1); }, 0, VADC_RESULT_FAILED},
        {"the invalid code", vph, [] { board_vadc_force_code(0x83, 0x8000); }, 0, VADC_RESULT_FAILED},
        {"the averaged channel's middle reading", avg, [] { board_vadc_stall_next(1); }, -1, VADC_RESULT_FAILED},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      c.fault();
      // Counted after the fault is set up, so the difference covers the read alone. For the
      // averaged channel it also shows that no second conversion follows a failed middle one.
      const uint32_t before = board_vadc_conversions();
      EXPECT_EQ(read(h, c.index, c.rc).eStatus, c.status);
      EXPECT_EQ(board_vadc_conversions(), before + 1) << "one conversion, started with the converter enabled";
      EXPECT_EQ(board_pmic_peek(0, BOARD_VADC_PERIPHERAL << 8 | 0x46) & 0x80, 0);
    }
  });
}

TEST(VAdc, ExpectedTimeAndInterpolation) {
  vadc_channel ch{};
  ch.conv_length = 2;
  ch.settle = 10;
  EXPECT_EQ(vadc_expected_us(&ch, 0, 0), 1000u + 567);
  EXPECT_EQ(vadc_expected_us(&ch, 5, 0), 1000u + 567) << "code 10 is 1000 us on either revision";
  ch.settle = 12;
  ch.avg = 2;
  // avg 2 means four samples, and the three further ones cost half a conversion each: 567 * 3 / 2
  // = 850.
  EXPECT_EQ(vadc_expected_us(&ch, 0, 0), 4000u + 567 + 567 * 3 / 2);
  EXPECT_EQ(vadc_expected_us(&ch, 5, 0), 4000u + 567 + 567 * 3 / 2);
  ch.settle = 19;
  ch.avg = 0;
  // The same setting differs by revision: 4.2 is held at 10000 us, while 5.2 takes the table's
  // last entry.
  EXPECT_EQ(vadc_expected_us(&ch, 4, 2), 10000u + 567);
  EXPECT_EQ(vadc_expected_us(&ch, 5, 2), 128000u + 567);
  const vadc_point up[] = {{0, 0}, {10, 100}, {20, 300}};
  const vadc_point down[] = {{20, -5}, {10, 5}, {0, 25}};
  vadc_table a = {up, 3}, d = {down, 3};
  EXPECT_EQ(vadc_interpolate(&a, -1), 0);
  EXPECT_EQ(vadc_interpolate(&a, 15), 200);
  EXPECT_EQ(vadc_interpolate(&a, 99), 300);
  EXPECT_EQ(vadc_interpolate(&d, 25), -5);
  // On the falling table x = 5 lies between 10 and 0, so the result is 5 + 20 * -5 / -10 = 15.
  EXPECT_EQ(vadc_interpolate(&d, 5), 15);
  EXPECT_EQ(vadc_interpolate(&d, -3), 25);
}

}  // namespace
