// The "SystemTimer" device: conversions, the count, the compare value of its
// frame, and the busy-wait.
#include <gtest/gtest.h>

#include "board.h"
#include "dal.h"
#include "kernel_fixture.h"
#include "timetick.h"

namespace {

constexpr uint64_t F = 19200000;
constexpr uint32_t kFrame = BOARD_SYSTEM_TIMER_FRAME_BASE;

// Runs body with the device attached; detaches and takes the framework down.
void with_timer(const std::function<void(DalDeviceHandle *)> &body, board_clock_mode clock = BOARD_CLOCK_VIRTUAL) {
  kt::run(
      [&] {
        dalsys();
        DalDeviceHandle *h = nullptr;
        ASSERT_EQ(DalDev_AttachByName("SystemTimer", &h), DAL_SUCCESS);
        body(h);
        DalDev_Detach(h);
        dalsys_deinit();
      },
      {.clock = clock});
}

struct cvt_case {
  uint32_t unit;
  uint64_t value;
  uint64_t ticks;
};

TEST(Timetick, ConvertsEachUnitToTicksMultiplyingFirst) {
  const cvt_case cases[] = {
      {TIMETICK_UNIT_TICK, 12345, 12345},
      {TIMETICK_UNIT_USEC, 1, 19},
      {TIMETICK_UNIT_USEC, 1000, 19200},
      {TIMETICK_UNIT_MSEC, 3, 57600},
      {TIMETICK_UNIT_SEC, 2, 2 * F},
      {TIMETICK_UNIT_MIN, 1, 60 * F},
      {TIMETICK_UNIT_HOUR, 2, 7200 * F},
      // 30 days in microseconds: the plain product would pass 2^64.
      {TIMETICK_UNIT_USEC, 2592000000000ull, 2592000ull * F},
      {6, 777, 777},
      {0x7FFFFFFF, 5, 5},
  };
  with_timer([&](DalDeviceHandle *h) {
    for (const cvt_case &c : cases) {
      uint64_t ticks = 0;
      EXPECT_EQ(Timetick_CvtToTimetick64(h, c.value, c.unit, &ticks), 0);
      EXPECT_EQ(ticks, c.ticks) << "unit " << c.unit << " value " << c.value;
    }
  });
}

TEST(Timetick, ConvertsTicksBackTruncatingExceptMillisecondsWhichRound) {
  const cvt_case cases[] = {
      {TIMETICK_UNIT_TICK, 99, 99},
      {TIMETICK_UNIT_USEC, 0, 19},
      {TIMETICK_UNIT_USEC, 1, 20},
      {TIMETICK_UNIT_MSEC, 1, 19200},
      {TIMETICK_UNIT_MSEC, 1, 9600},
      {TIMETICK_UNIT_MSEC, 0, 9599},
      {TIMETICK_UNIT_MSEC, 100000001, F * 100000 + 9600},
      {TIMETICK_UNIT_SEC, 1, 2 * F - 1},
      {TIMETICK_UNIT_MIN, 0, 60 * F - 1},
      {TIMETICK_UNIT_HOUR, 1, 3600 * F},
      // Twenty days of ticks in microseconds: past 2^64 / 10^6 ticks.
      {TIMETICK_UNIT_USEC, 1728000000000ull, 1728000ull * F},
      {6, 4242, 4242},
  };
  with_timer([&](DalDeviceHandle *h) {
    for (const cvt_case &c : cases) {
      uint64_t value = 0;
      EXPECT_EQ(Timetick_CvtFromTimetick64(h, c.ticks, c.unit, &value), 0);
      EXPECT_EQ(value, c.value) << "unit " << c.unit << " ticks " << c.ticks;
    }
  });
}

TEST(Timetick, MatchIsWrittenToTheVirtualCompareAndRaisesLine38) {
  with_timer([](DalDeviceHandle *h) {
    uint32_t freq = 0, zero = 7;
    EXPECT_EQ(timetick_get_freq(h, &freq), 0);
    EXPECT_EQ(freq, F);
    EXPECT_EQ(timetick_min_rearm_ticks(h, &zero), 0);
    EXPECT_EQ(zero, 0u);
    zero = 7;
    EXPECT_EQ(timetick_offset(h, &zero), 0);
    EXPECT_EQ(zero, 0u);
    EXPECT_EQ(timetick_noop(h), 0);
    uint64_t now = 0, written = 0;
    EXPECT_EQ(timetick_read_count64(h, &now), 0);
    EXPECT_EQ(now, board_clock_now());
    const uint64_t match = 0x0000000123456789ull;
    EXPECT_EQ(timetick_program_match64(h, match, now, &written), 0);
    EXPECT_EQ(written, match);
    EXPECT_EQ(board_reg_read32(kFrame + 0x30), 0x23456789u);
    EXPECT_EQ(board_reg_read32(kFrame + 0x34), 0x1u);
    // Enable keeps the mask bit as it was.
    board_reg_write32(kFrame + 0x3C, 2);
    EXPECT_EQ(timetick_match_interrupt_enable(h, 1), 0);
    EXPECT_EQ(board_reg_read32(kFrame + 0x3C) & 3u, 3u);
    EXPECT_EQ(timetick_match_interrupt_enable(h, 0), 0);
    EXPECT_EQ(board_reg_read32(kFrame + 0x3C) & 3u, 2u);
    // Unmasked and enabled, a compare already passed asserts line 38.
    board_reg_write32(kFrame + 0x3C, 0);
    timetick_program_match64(h, now, now, nullptr);
    timetick_match_interrupt_enable(h, 1);
    board_lock();
    EXPECT_TRUE(board_irq_is_pending(BOARD_SYSTEM_TIMER_FRAME_IRQ));
    board_unlock();
    timetick_match_interrupt_enable(h, 0);
  });
}

TEST(Timetick, CallsOnANullOrForeignHandleFail) {
  with_timer([](DalDeviceHandle *) {
    DalDeviceHandle *intc = nullptr;
    ASSERT_EQ(DalDev_AttachById(DALDEVICEID_INTERRUPTCONTROLLER, &intc), DAL_SUCCESS);
    uint64_t v = 0;
    for (DalDeviceHandle *h : {static_cast<DalDeviceHandle *>(nullptr), intc}) {
      EXPECT_EQ(timetick_read_count64(h, &v), -1);
      EXPECT_EQ(timetick_program_match64(h, 1, 0, &v), -1);
      EXPECT_EQ(Timetick_CvtToTimetick64(h, 1, 1, &v), -1);
      EXPECT_EQ(timetick_noop(h), -1);
    }
    DalDev_Detach(intc);
  });
}

TEST(Busywait, ReturnsAtOnceBeforeItsStartUpEntry) {
  // On the virtual clock a spin would never end.
  kt::run([] { busywait_us(1000); });
}

TEST(Busywait, WaitsAtLeastTheTicksOfItsMicroseconds) {
  kt::run(
      [] {
        dalsys();
        busywait();
        uint64_t t0 = board_clock_now();
        busywait_us(0);
        busywait_us(1);
        uint64_t t1 = board_clock_now();
        EXPECT_GE(t1 - t0, 19u);
        busywait_us(2000);
        EXPECT_GE(board_clock_now() - t1, 38400u);
      },
      {.clock = BOARD_CLOCK_REAL});
}

}  // namespace
