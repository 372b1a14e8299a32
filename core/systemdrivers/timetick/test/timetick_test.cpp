// The "SystemTimer" device: conversions, the count and the millisecond count,
// the compare value of its frame, what it logs, and the busy-wait.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board.h"
#include "dal.h"
#include "kernel_fixture.h"
#include "sysdrv_test_env.h"
#include "timetick.h"
#include "../src/timetick_internal.h"

namespace {

// Exercises the timer through its device handle and checks the results against the board's own
// clock and registers. Most timer tests run their body inside with_timer, which brings the device
// up and drops the busy-wait's handle afterwards; the busy-wait tests set up their own
// environment. Conversions are driven by tables of expected values. The virtual clock, the default
// here, allows exact comparisons, while the real clock allows only lower bounds.
constexpr uint64_t F = 19200000;
constexpr uint32_t kFrame = BOARD_SYSTEM_TIMER_FRAME_BASE;

// Runs body with the device attached; detaches and takes the framework down.
void with_timer(const std::function<void(DalDeviceHandle *)> &body, board_clock_mode clock = BOARD_CLOCK_VIRTUAL) {
  sdt::with_device(
      "SystemTimer",
      [&](DalDeviceHandle *h) {
        body(h);
        // Runs even when an ASSERT fails in the body, since that returns from the body's own
        // lambda only. A handle the busy-wait still keeps is dropped here, before with_device
        // finishes.
        busywait_reset();
      },
      {.clock = clock});
}

// One pair of equal times, read in either direction: value is in the given unit, ticks in timetick
// counts. In the table for the way back, value is the expected result after truncation or
// rounding.
struct cvt_case {
  uint32_t unit;
  uint64_t value;
  uint64_t ticks;
};

TEST(Timetick, ConvertsEachUnitToTicksMultiplyingFirst) {
  // The first two microsecond rows show the order of the arithmetic: 1 us is 19.2 ticks and is cut
  // to 19, yet 1000 us must give 19,200, not 1000 times 19.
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
      // An unknown unit is no failure: the call still answers 0 and hands the value back
      // unchanged, as the rows with units 6 and 0x7FFFFFFF expect.
      EXPECT_EQ(Timetick_CvtToTimetick64(h, c.value, c.unit, &ticks), 0);
      EXPECT_EQ(ticks, c.ticks) << "unit " << c.unit << " value " << c.value;
    }
  });
}

TEST(Timetick, ConvertsTicksBackTruncatingExceptMillisecondsWhichRound) {
  // Half a millisecond is 9,600 ticks, so 9,600 rounds up to 1 and 9,599 down to 0. Seconds are
  // cut instead: one tick short of two seconds is still 1.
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

TEST(Timetick, ThirtyTwoBitConversionsRoundMillisecondsAndTenthsOfThem) {
  // Results keep only the low 32 bits: 300 s are 5,760,000,000 ticks, which come out as
  // 1,465,032,704.
  const struct {
    uint32_t unit;
    uint32_t value;
    uint32_t ticks;
  } to[] = {
      {TIMETICK_UNIT_TICK, 5, 5},
      {TIMETICK_UNIT_USEC, 10, 192},
      {TIMETICK_UNIT_MSEC, 200000, 3840000000u},  // the product needs 64 bits
      {TIMETICK_UNIT_SEC, 3, 57600000},
      {TIMETICK_UNIT_SEC, 300, (uint32_t)(300 * F)},  // wraps in 32 bits
      {TIMETICK_UNIT_MIN, 2, (uint32_t)(120 * F)},
      {TIMETICK_UNIT_HOUR, 1, (uint32_t)(3600 * F)},
      {9, 31, 31},
  };
  // Microseconds come in steps of 100, each 1,920 ticks, rounded at the half: 959 ticks give 0,
  // 960 give 100. The full 32-bit range spans under 224 s, so the hour conversion can only give 0.
  const struct {
    uint32_t unit;
    uint32_t ticks;
    uint32_t value;
  } from[] = {
      {TIMETICK_UNIT_TICK, 7, 7},
      {TIMETICK_UNIT_MSEC, 19200, 1},
      {TIMETICK_UNIT_MSEC, 9600, 1},
      {TIMETICK_UNIT_MSEC, 9599, 0},
      {TIMETICK_UNIT_MSEC, 0xFFFFFFFF, 223696},
      {TIMETICK_UNIT_USEC, 1920, 100},
      {TIMETICK_UNIT_USEC, 1919, 100},
      {TIMETICK_UNIT_USEC, 959, 0},
      {TIMETICK_UNIT_USEC, 960, 100},
      {TIMETICK_UNIT_SEC, 38399999, 1},
      {TIMETICK_UNIT_MIN, (uint32_t)(120 * F), 2},
      {TIMETICK_UNIT_HOUR, 0xFFFFFFFF, 0},
      {6, 123, 123},
  };
  with_timer([&](DalDeviceHandle *h) {
    for (const auto &c : to) {
      uint32_t ticks = 0;
      EXPECT_EQ(Timetick_CvtToTimetick32(h, c.value, c.unit, &ticks), 0);
      EXPECT_EQ(ticks, c.ticks) << "unit " << c.unit << " value " << c.value;
    }
    for (const auto &c : from) {
      uint32_t value = 0;
      EXPECT_EQ(Timetick_CvtFromTimetick32(h, c.ticks, c.unit, &value), 0);
      EXPECT_EQ(value, c.value) << "unit " << c.unit << " ticks " << c.ticks;
    }
  });
}

TEST(Timetick, MicrosecondConversionsAndTicksToMicroseconds) {
  const struct {
    uint32_t unit;
    uint32_t value;
    uint64_t us;
  } to[] = {
      {TIMETICK_UNIT_TICK, 19200, 1000},
      {TIMETICK_UNIT_TICK, 19, 0},
      {TIMETICK_UNIT_USEC, 77, 77},
      {TIMETICK_UNIT_MSEC, 5, 5000},
      {TIMETICK_UNIT_SEC, 4000000000u, 4000000000000000ull},
      {TIMETICK_UNIT_MIN, 3, 180000000},
      {TIMETICK_UNIT_HOUR, 2, 7200000000ull},
      {6, 99, 99},
  };
  // These conversions cut, milliseconds included: 1,999 us are 1 ms. An unknown unit gives 0 here,
  // while the opposite direction returns its input unchanged.
  const struct {
    uint32_t unit;
    uint64_t us;
    uint32_t value;
  } from[] = {
      {TIMETICK_UNIT_TICK, 1000, 19200},
      {TIMETICK_UNIT_USEC, 12, 12},
      {TIMETICK_UNIT_MSEC, 1999, 1},
      {TIMETICK_UNIT_SEC, 2999999, 2},
      {TIMETICK_UNIT_MIN, 120000000, 2},
      {TIMETICK_UNIT_HOUR, 7199999999ull, 1},
      {6, 99, 0},
  };
  with_timer([&](DalDeviceHandle *h) {
    for (const auto &c : to) {
      uint64_t us = 0;
      EXPECT_EQ(Timetick_CvtToUsec(h, c.value, c.unit, &us), 0);
      EXPECT_EQ(us, c.us) << "unit " << c.unit << " value " << c.value;
    }
    for (const auto &c : from) {
      // Starts at a value no row expects, so the 0 for the unknown unit has to be written by the
      // call.
      uint32_t value = 7;
      EXPECT_EQ(Timetick_CvtFromUsec(h, c.us, c.unit, &value), 0);
      EXPECT_EQ(value, c.value) << "unit " << c.unit << " us " << c.us;
    }
    uint64_t us = 0;
    // The last 19,199 ticks are one short of a millisecond, 999.9 us, and are cut to 999.
    EXPECT_EQ(Timetick_TicksToUs64(h, 3 * F + 19199, &us), 0);
    EXPECT_EQ(us, 3000999u);
  });
}

TEST(Timetick, InvalidUnitIsLoggedByEachConversion) {
  with_timer([](DalDeviceHandle *h) {
    uint32_t v32 = 0;
    uint64_t v64 = 0;
    // Each call gets a different bad unit, so a log line can be matched to its call by name and
    // number.
    Timetick_CvtToTimetick32(h, 1, 6, &v32);
    Timetick_CvtFromTimetick32(h, 1, 7, &v32);
    Timetick_CvtToTimetick64(h, 1, 8, &v64);
    Timetick_CvtFromTimetick64(h, 1, 9, &v64);
    Timetick_CvtToUsec(h, 1, 10, &v64);
    Timetick_CvtFromUsec(h, 1, 11, &v32);
    const std::vector<std::string> want = {
        "Timetick_CvtToTimetick32: Invalid timetick conversion 6",
        "Timetick_CvtFromTimetick32: Invalid timetick conversion 7",
        "Timetick_CvtToTimetick64: Invalid timetick conversion 8",
        "Timetick_CvtFromTimetick64: Invalid timetick conversion 9",
        "Timetick_CvtToUsec: Invalid timetick conversion 10",
        "Timetick_CvtFromUsec: Invalid timetick conversion 11",
    };
    // Comparing the whole list fixes the order and demands exactly one line per call; an
    // additional line in this log would fail the test too.
    EXPECT_EQ(sdt::read_log("TimeTick Log"), want);
  });
}

// Virtual time stands still while the body runs and jumps while it sleeps:
// the readings can be compared with the board's count exactly.
TEST(Timetick, CountsAndMillisecondsFollowTheClockPastTheLowWordsWrap) {
  with_timer([](DalDeviceHandle *h) {
    uint32_t start = 0, ms = 0, elapsed = 0;
    ASSERT_EQ(Timetick_GetTimetick(h, &start), 0);
    EXPECT_EQ(start, (uint32_t)board_clock_now());
    // Two waits of 150 s: the low word wraps after about 223 s, and the
    // count stays exact as long as it is asked once per wrap.
    for (int i = 0; i < 2; i++) {
      // 15,000 kernel ticks of 10 ms make the 150 s. Reading the 64-bit count after each sleep
      // keeps the gap between readings below one wrap of the low word.
      tx_thread_sleep(15000);
      uint64_t now = board_clock_now(), count = 0;
      ASSERT_EQ(Timetick_GetTimetick64(h, &count), 0);
      EXPECT_EQ(count, now);
      ASSERT_EQ(Timetick_GetMs(h, &ms), 0);
      EXPECT_EQ(ms, (uint32_t)(now * 1000 / F));
    }
    EXPECT_GT(board_clock_now(), 1ull << 32);
    ASSERT_EQ(Timetick_GetElapsed(h, start, TIMETICK_UNIT_SEC, &elapsed), 0);
    // The difference is narrowed to 32 bits before the division, so a whole wrap drops out: some
    // 300 s after start the expected answer is about 76 s.
    EXPECT_EQ(elapsed, (uint32_t)((uint32_t)(board_clock_now() - start) / F));
    ASSERT_EQ(Timetick_GetDiff(h, 0xFFFFFF00u, 0x00004B00u, TIMETICK_UNIT_MSEC, &elapsed), 0);
    EXPECT_EQ(elapsed, 1u);  // 19456 ticks across the wrap
  });
}

// The 64-bit count is one register access, as the low word alone is: a
// charge's worth of each moves the virtual clock by one charge, and every
// reading is the board's count at that moment, the charge's included.
TEST(Timetick, TheWholeCountCostsOneRegisterAccessAsTheLowWordDoes) {
  with_timer([](DalDeviceHandle *h) {
    // The number of register accesses that add up to one charge, the step in which the virtual
    // clock moves for them.
    constexpr uint64_t kReads = BOARD_REGISTER_CHARGE_COUNTS / BOARD_REGISTER_ACCESS_COUNTS;
    uint32_t low = 0;
    // Up to the next charge, so that each round below starts with no debt.
    const uint64_t start = board_clock_now();
    // Less than one charge can be outstanding, so kReads accesses are enough to reach the next
    // step; the loop stops at the read that moves the clock.
    for (uint64_t i = 0; i < kReads && board_clock_now() == start; i++) Timetick_GetTimetick(h, &low);
    ASSERT_NE(board_clock_now(), start);
    for (int whole = 0; whole < 2; whole++) {
      const uint64_t before = board_clock_now();
      uint32_t wrong = 0;
      for (uint64_t i = 0; i < kReads; i++) {
        uint64_t count = 0;
        if (whole) {
          ASSERT_EQ(Timetick_GetTimetick64(h, &count), 0);
        } else {
          ASSERT_EQ(Timetick_GetTimetick(h, &low), 0);
          count = low;
        }
        // The board's count is taken after the read, so a charge triggered by that read is in both
        // numbers. Mismatches are summed to give one failure per round rather than one per
        // reading.
        wrong += count != (whole ? board_clock_now() : (uint32_t)board_clock_now());
      }
      EXPECT_EQ(wrong, 0u) << whole;
      // Had the 64-bit read cost two accesses, its round would have moved the clock by two
      // charges.
      EXPECT_EQ(board_clock_now() - before, BOARD_REGISTER_CHARGE_COUNTS) << whole;
    }
  });
}

TEST(Timetick, MatchIsWrittenToTheVirtualCompareAndRaisesLine38) {
  with_timer([](DalDeviceHandle *h) {
    // word starts at 7, and is set to 7 again below, so that the expected zeros prove the calls
    // wrote their output.
    uint32_t freq = 0, word = 7;
    EXPECT_EQ(timetick_get_freq(h, &freq), 0);
    EXPECT_EQ(freq, F);
    EXPECT_EQ(timetick_min_rearm_ticks(h, &word), 0);
    EXPECT_EQ(word, 0u);
    word = 7;
    EXPECT_EQ(timetick_offset(h, &word), 0);
    EXPECT_EQ(word, 0u);
    EXPECT_EQ(timetick_noop(h), 0);
    EXPECT_EQ(Timetick_GetIntVector(h, &word), 0);
    EXPECT_EQ(word, 38u);
    EXPECT_EQ(Timetick_SetSpare(h, 5), 0);
    // The frame allows every access once the device is up.
    EXPECT_EQ(board_reg_read32(BOARD_SYSTEM_TIMER_ACCESS_BASE + 0x40), 0x3Fu);

    uint64_t now = 0, written = 0;
    EXPECT_EQ(timetick_read_count64(h, &now), 0);
    // Reaches past 32 bits so that both halves of the compare are checked: 0x23456789 in the low
    // register and 1 in the high one.
    const uint64_t match = 0x0000000123456789ull;
    EXPECT_EQ(timetick_program_match64(h, match, now, &written), 0);
    EXPECT_EQ(written, match);
    EXPECT_EQ(board_reg_read32(kFrame + 0x30), 0x23456789u);
    EXPECT_EQ(board_reg_read32(kFrame + 0x34), 0x1u);
    EXPECT_EQ(Timetick_GetMatch64(h, &written), 0);
    EXPECT_EQ(written, match);
    EXPECT_EQ(Timetick_SetMatch32(h, 0xCAFE0000u, &word), 0);
    EXPECT_EQ(word, 0xCAFE0000u);
    EXPECT_EQ(Timetick_GetLastMatch(h, &word), 0);
    EXPECT_EQ(word, 0xCAFE0000u);
    // The 32-bit call replaced the low word only; the 1 in the high word is left from the 64-bit
    // match before it.
    EXPECT_EQ(Timetick_GetMatch64(h, &written), 0);
    EXPECT_EQ(written, 0x1CAFE0000ull);

    // Enable keeps the mask bit as it was.
    board_reg_write32(kFrame + 0x3C, 2);
    EXPECT_EQ(timetick_match_interrupt_enable(h, 1), 0);
    // Only the two low bits are compared: bit 1, set by hand above, has to survive while bit 0
    // follows the enable argument, 3 when on and 2 when off.
    EXPECT_EQ(board_reg_read32(kFrame + 0x3C) & 3u, 3u);
    EXPECT_EQ(timetick_match_interrupt_enable(h, 0), 0);
    EXPECT_EQ(board_reg_read32(kFrame + 0x3C) & 3u, 2u);
    // Unmasked and enabled, a compare already passed asserts line 38.
    board_reg_write32(kFrame + 0x3C, 0);
    // The compare is set to a count already read, so the condition holds at once and no waiting is
    // needed.
    timetick_program_match64(h, now, now, nullptr);
    timetick_match_interrupt_enable(h, 1);
    board_lock();
    EXPECT_TRUE(board_irq_is_pending(BOARD_SYSTEM_TIMER_FRAME_IRQ));
    board_unlock();
    // Turned off again so that the passed compare does not keep the interrupt asserted while the
    // device is taken down.
    timetick_match_interrupt_enable(h, 0);
  });
}

TEST(Timetick, CallsOnANullOrForeignHandleOrWithoutOutputFail) {
  with_timer([](DalDeviceHandle *timer) {
    DalDeviceHandle *intc = nullptr;
    ASSERT_EQ(DalDev_AttachById(DALDEVICEID_INTERRUPTCONTROLLER, &intc), DAL_SUCCESS);
    uint64_t v = 0;
    uint32_t w = 0;
    // The interrupt controller's handle is valid but belongs to another device, so a null check
    // alone would not pass this loop.
    for (DalDeviceHandle *h : {static_cast<DalDeviceHandle *>(nullptr), intc}) {
      EXPECT_EQ(timetick_read_count64(h, &v), -1);
      EXPECT_EQ(timetick_program_match64(h, 1, 0, &v), -1);
      EXPECT_EQ(Timetick_CvtToTimetick64(h, 1, 1, &v), -1);
      EXPECT_EQ(Timetick_GetMs(h, &w), -1);
      EXPECT_EQ(timetick_noop(h), -1);
    }
    // Here the handle is right and only the output pointer is null, which must be refused as well.
    EXPECT_EQ(Timetick_GetMs(timer, nullptr), -1);
    EXPECT_EQ(Timetick_CvtFromUsec(timer, 1, 1, nullptr), -1);
    DalDev_Detach(intc);
  });
}

TEST(Timetick, AttachesOnlyByItsNameWithoutAnId) {
  with_timer([](DalDeviceHandle *h) {
    DalDeviceHandle *again = nullptr;
    ASSERT_EQ(DalDev_AttachByName("SystemTimer", &again), DAL_SUCCESS);
    EXPECT_EQ(again, h);  // one shared client
    // Balances the second attach only; h stays attached and is used again just below.
    DalDev_Detach(again);
    // Calling Attach through the interface goes straight to the driver, so the refusals below are
    // its own and not those of the framework's lookup.
    const auto *t = reinterpret_cast<const TimetickInterface *>(h->iface);
    DalDeviceHandle *other = nullptr;
    EXPECT_EQ(t->base.Attach("SystemTimer", 0x2000070, &other), -1);
    // The extra letter shows that the whole name is compared, not just its beginning.
    EXPECT_EQ(t->base.Attach("SystemTimerX", 0, &other), -1);
  });
}

// Runs on the bare kernel without busywait_init; there is nothing to compare, and the test passes
// by returning.
TEST(Busywait, ReturnsAtOnceBeforeItsStartUpEntry) {
  // On the virtual clock a spin would never end.
  kt::run([] { busywait_us(1000); });
}

TEST(Busywait, WaitsAtLeastTheTicksOfItsMicroseconds) {
  sdt::with_dal(
      [] {
        // Without this call busywait_us returns at once, and the lower bounds below would not be
        // met.
        ASSERT_EQ(busywait_init(), 0);
        uint64_t t0 = board_clock_now();
        busywait_us(0);
        busywait_us(1);
        uint64_t t1 = board_clock_now();
        // 1 us is 19.2 ticks, cut to 19, and the wait of 0 adds nothing to the bound. Real time
        // can run on between the readings, hence no upper limit.
        EXPECT_GE(t1 - t0, 19u);
        busywait_us(2000);
        EXPECT_GE(board_clock_now() - t1, 38400u);
        busywait_reset();
      },
      {.clock = BOARD_CLOCK_REAL});
}

TEST(Busywait, MovesTheVirtualClockOnByExactlyTheTimeAsked) {
  sdt::with_dal([] {
    ASSERT_EQ(busywait_init(), 0);
    uint64_t t0 = board_clock_now();
    busywait_us(2000);
    // 2,000 us at 19.2 ticks each. Equality can be asked for because virtual time does not run on
    // by itself between the two readings.
    EXPECT_EQ(board_clock_now() - t0, 38400u);
    busywait_reset();
  });
}

}  // namespace
