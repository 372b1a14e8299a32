// The TSENS driver on the board's block: conversions with the board and fuse
// calibrations, the tightest threshold of three clients in the comparators,
// a crossing's callback, and the client blocks.
#include <gtest/gtest.h>

#include "board.h"
#include "board_sensors.h"
#include "dalglbctxt_internal.h"
#include "smem_internal.h"
#include "sysdrv_test_env.h"
#include "tsens.h"
#include "vekt.h"

namespace {

// Runs body on a freshly started device whose handle h owns block 0. The state is reset before as
// well as after, because a failed ASSERT_EQ on the attach returns from the lambda and skips the
// clean-up below it.
void with_tsens(const std::function<void(DalDeviceHandle *)> &body) {
  sdt::with_workers([&] {
    dalglbctxt_reset_state();
    smem_reset_state();
    dalsys();
    tsens_reset_state();
    DalDeviceHandle *h = nullptr;
    ASSERT_EQ(DalDev_AttachByIdChecked(0, DALDEVICEID_TSENS, TSENS_INTERFACE_VERSION, &h), 0);
    body(h);
    DalDev_Detach(h);
    tsens_reset_state();
    dalsys_deinit();
    dalglbctxt_reset_state();
    smem_reset_state();
  });
}

// Another client with a block of its own, or null when the driver refuses it.
DalDeviceHandle *attach() {
  DalDeviceHandle *h = nullptr;
  return DalDev_AttachById(DALDEVICEID_TSENS, &h) == 0 ? h : nullptr;
}

// Reads the comparator word straight from the board, bits 10 to 19 for the upper code, so the
// tests see what was programmed and not what the driver remembers.
uint32_t upper_code(uint32_t s) { return (board_reg_read32(BOARD_TSENS_BASE + 0x9004 + 4 * s) >> 10) & 0x3FF; }
bool upper_masked(uint32_t s) { return board_reg_read32(BOARD_TSENS_BASE + 0x9004 + 4 * s) >> 21 & 1; }

// A callback's context that lets the test thread wait for the worker. It must outlive every armed
// threshold that names it, since cb writes through the pointer.
struct waiter {
  vekt_signal_t sig;
  tsens_event last{};
  int calls = 0;
  waiter() { vekt_signal_init(&sig); }
  ~waiter() { vekt_signal_destroy(&sig); }
  static void cb(void *ctx, tsens_event *ev) {
    waiter *w = static_cast<waiter *>(ctx);
    w->last = *ev;
    w->calls++;
    // Set last, so that last and calls are already filled in when wait returns.
    vekt_signal_set(&w->sig, 1);
  }
  // Clears the signal as it takes it, so each wait needs a callback of its own; false means that
  // none came in time.
  bool wait() {
    uint32_t bits = 0;
    return vekt_signal_wait_timed(&w()->sig, 1, VEKT_SIGNAL_ANY | VEKT_SIGNAL_CLEAR, &bits, 60ull * 19200000) == 0 && bits;
  }
  waiter *w() { return this; }
};

TEST(Tsens, DefaultCalibrationConvertsCodesToDegrees) {
  with_tsens([](DalDeviceHandle *h) {
    uint32_t n = 0;
    EXPECT_EQ(Tsens_GetNumSensors(h, &n), 0);
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(Tsens_GetNumSensors(h, nullptr), TSENS_ERROR_INVALID);
    // The board calibration puts code 480 at 30 degrees. Code 0 is 480 * 12603 / 32768 = 184.6
    // degrees below that, rounded to 185, and code 1023 is 208.8 above, rounded to 209.
    struct {
      uint32_t code;
      int32_t degrees;
    } rows[] = {{480, 30}, {714, 120}, {0, 30 - 185}, {1023, 30 + 209}};
    for (auto r : rows) {
      board_tsens_set_code(2, r.code);
      int32_t d = 0;
      EXPECT_EQ(Tsens_GetTemp(h, 2, &d), 0);
      EXPECT_EQ(d, r.degrees) << r.code;
    }
    int32_t d;
    // Sensors run from 0 to 4, so 5 is the first index out of range.
    EXPECT_EQ(Tsens_GetTemp(h, 5, &d), TSENS_ERROR_INVALID);
    tsens_range range;
    EXPECT_EQ(Tsens_GetTempRange(h, 0, &range), 0);
    EXPECT_EQ(range.min, -155);
    EXPECT_EQ(range.max, 239);
  });
}

TEST(Tsens, TwoPointFuseCalibration) {
  // Mode 3, base1 100 (x4 = 400), base2 200 (x4 = 800), sensor 0 offsets 0.
  board_tsens_set_fuses(100, 0, 3u << 20 | 200u << 12);
  // The fuses are read when the device initialises, so they have to be set before this call.
  with_tsens([](DalDeviceHandle *h) {
    board_tsens_set_code(0, 800);
    int32_t d = 0;
    EXPECT_EQ(Tsens_GetTemp(h, 0, &d), 0);
    EXPECT_EQ(d, 120) << "code 800 is the second point";
    board_tsens_set_code(0, 600);
    EXPECT_EQ(Tsens_GetTemp(h, 0, &d), 0);
    // The slope is 90 * 32768 / 400 = 7372, and 200 codes above the first point give 44.995
    // degrees, rounded to 45 and added to 30.
    EXPECT_EQ(d, 75);
  });
  // Mode 0 again, so that later tests start with the board's calibration.
  board_tsens_set_fuses(0, 0, 0);
}

TEST(Tsens, TightestUpperThresholdIsProgrammedAndRearmsAfterItFires) {
  with_tsens([](DalDeviceHandle *h) {
    DalDeviceHandle *other = attach();
    ASSERT_NE(other, nullptr);
    waiter a, b;
    board_tsens_set_temp(4, 40);
    // The looser threshold goes in first, so the check on 95 shows that the value decides and not
    // the order of the calls.
    EXPECT_EQ(Tsens_SetThreshold(other, 4, TSENS_THRESHOLD_UPPER, 105, waiter::cb, &b), 0);
    EXPECT_EQ(Tsens_SetThreshold(h, 4, TSENS_THRESHOLD_UPPER, 95, waiter::cb, &a), 0);
    // The rounding of code_of written out, 6301 being half of 12603: the codes are 649 and 675.
    uint32_t code95 = 480 + (65 * 32768 + 6301) / 12603, code105 = 480 + (75 * 32768 + 6301) / 12603;
    EXPECT_EQ(upper_code(4), code95);
    EXPECT_FALSE(upper_masked(4));
    // Sensor 3 has no threshold and must stay masked while its neighbour is programmed.
    EXPECT_TRUE(upper_masked(3));
    board_tsens_set_temp(4, 96);
    ASSERT_TRUE(a.wait());
    EXPECT_EQ(a.last.type, 1);
    EXPECT_EQ(a.last.sensor, 4u);
    EXPECT_EQ(a.last.temperature, 96);
    // The service reprograms after the callbacks: wait for the block to be on.
    for (int i = 0; i < 1000000 && upper_code(4) != code105; i++) vekt_thread_yield();
    EXPECT_EQ(upper_code(4), code105) << "only 105 stays armed";
    EXPECT_EQ(b.calls, 0);
    // Above both thresholds, yet just b may be called: a has fired and was not set again.
    board_tsens_set_temp(4, 106);
    ASSERT_TRUE(b.wait());
    EXPECT_EQ(a.calls, 1) << "a fired threshold stays disarmed";
    DalDev_Detach(other);
  });
}

TEST(Tsens, ThresholdChecksAndTheNoThresholdValue) {
  with_tsens([](DalDeviceHandle *h) {
    EXPECT_EQ(Tsens_SetThreshold(h, 7, TSENS_THRESHOLD_UPPER, 99999, nullptr, nullptr), TSENS_ERROR_SENSOR)
        << "the sensor is checked before the range";
    EXPECT_EQ(Tsens_SetThreshold(h, 1, 2, 50, nullptr, nullptr), TSENS_ERROR_INVALID);
    // One degree above the 239 that code 1023 converts to.
    EXPECT_EQ(Tsens_SetThreshold(h, 1, TSENS_THRESHOLD_UPPER, 240, nullptr, nullptr), TSENS_ERROR_INVALID);
    // A null callback is accepted; the service tests for it before calling.
    EXPECT_EQ(Tsens_SetThreshold(h, 1, TSENS_THRESHOLD_UPPER, 80, nullptr, nullptr), 0);
    EXPECT_FALSE(upper_masked(1));
    EXPECT_EQ(Tsens_SetThreshold(h, 1, TSENS_THRESHOLD_UPPER, TSENS_NO_THRESHOLD, nullptr, nullptr), 0);
    EXPECT_TRUE(upper_masked(1)) << "0x7FFFFFFF disarms";
    EXPECT_EQ(Tsens_SetEnableThresholds(h, 2), TSENS_ERROR_INVALID);
  });
}

TEST(Tsens, FourthClientIsRefusedAndAReleasedBlockIsTakenAgainFresh) {
  with_tsens([](DalDeviceHandle *h) {
    DalDeviceHandle *b = attach(), *c = attach();
    ASSERT_NE(b, nullptr);
    ASSERT_NE(c, nullptr);
    // The first handle h holds block 0 and b holds block 1.
    EXPECT_EQ(tsens_client_index(c), 2);
    EXPECT_EQ(attach(), nullptr) << "three blocks, three clients";
    EXPECT_EQ(Tsens_SetEnableThresholds(b, 0), 0);
    // Setting a threshold succeeds while the client's thresholds are disabled; it is stored but
    // not programmed.
    EXPECT_EQ(Tsens_SetThreshold(b, 0, TSENS_THRESHOLD_UPPER, 90, nullptr, nullptr), 0);
    DalDev_Detach(b);
    EXPECT_TRUE(upper_masked(0)) << "a released block's thresholds go";
    DalDeviceHandle *d = attach();
    ASSERT_NE(d, nullptr);
    // The search runs from block 0 upwards, so d gets the one b gave back.
    EXPECT_EQ(tsens_client_index(d), 1);
    EXPECT_EQ(Tsens_SetThreshold(d, 0, TSENS_THRESHOLD_UPPER, 90, nullptr, nullptr), 0);
    EXPECT_FALSE(upper_masked(0)) << "the new client's thresholds are enabled";
    DalDev_Detach(c);
    DalDev_Detach(d);
    (void)h;
  });
}

}  // namespace
