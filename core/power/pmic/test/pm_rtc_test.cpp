// The PMIC RTC on the board's model: the calendar (2100 is no leap year),
// the display modes, time written and read back and kept across a restart,
// the alarm at its time on the virtual clock, failures reported, and the
// zubo RTC kernel calls with their pointer checks.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "board.h"
#include "board_pmic.h"
#include "kernel_fixture.h"
#include "pm.h"
#include "pm_env.h"
#include "spmi.h"
#include "zubo_registry.h"
#include "zubo_test_app.h"

namespace {

// The kernel-call families this test's application calls, as the image lists them.
const zubo_family kTestFamilies[] = {
    {ZUBO_PM_RTC_ID_BASE, ZUBO_PM_RTC_ID_COUNT, zubo_PM_RTC_Handler, nullptr},
};

// Month and day count from 1. The record's last field is left 0, and same() does not compare it.
pm_rtc_julian date(uint16_t y, uint16_t mo, uint16_t d, uint16_t h = 0, uint16_t mi = 0, uint16_t s = 0) {
  return pm_rtc_julian{y, mo, d, h, mi, s, 0};
}

// Compares the six calendar fields and leaves out the last one, so a record read from the driver
// matches whatever that field holds.
bool same(const pm_rtc_julian &a, const pm_rtc_julian &b) {
  return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour && a.minute == b.minute &&
         a.second == b.second;
}

// Formats a record for the failure messages. Six numbers of at most five digits and five
// separators take 35 characters plus the terminator, which fits the 40 bytes.
std::string text(const pm_rtc_julian &j) {
  char b[40];
  snprintf(b, sizeof b, "%04u-%02u-%02u %02u:%02u:%02u", j.year, j.month, j.day, j.hour, j.minute, j.second);
  return b;
}

TEST(PmRtcCalendar, SecondsAndDatesConvertBothWaysAcrossLeapDaysAnd2100) {
  struct {
    // Seconds from 1980-01-06 00:00:00, modulo 2^32. The five days before that point wrap to the
    // top of the range: 1980-01-01 is 5 * 86400 = 432000 seconds earlier, so it is stored as
    // 4294535296.
    uint32_t seconds;
    pm_rtc_julian date;
  } cases[] = {
      {0, date(1980, 1, 6)},
      {86399, date(1980, 1, 6, 23, 59, 59)},
      {0u - 432000u, date(1980, 1, 1)},
      {631152000u - 432000u, date(2000, 1, 1)},
  };
  for (const auto &c : cases) {
    pm_rtc_julian j{};
    pm_rtc_app_rtc_secs_to_julian(c.seconds, &j);
    EXPECT_TRUE(same(j, c.date)) << c.seconds << " gave " << text(j);
    EXPECT_EQ(pm_rtc_app_julian_to_secs(&c.date), c.seconds) << text(c.date);
  }
  // One second apart across the ends of February: 2000 and 2096 have a
  // 29th, 2100 does not.
  struct {
    pm_rtc_julian before, after;
  } edges[] = {
      {date(2000, 2, 28, 23, 59, 59), date(2000, 2, 29)},
      {date(2096, 2, 29, 23, 59, 59), date(2096, 3, 1)},
      {date(2100, 2, 28, 23, 59, 59), date(2100, 3, 1)},
      {date(2100, 12, 31, 23, 59, 59), date(2101, 1, 1)},
  };
  // Steps from one side of the boundary to the other through the seconds, then converts the far
  // side back, so an error in either direction shows.
  for (const auto &e : edges) {
    uint32_t s = pm_rtc_app_julian_to_secs(&e.before);
    pm_rtc_julian j{};
    pm_rtc_app_rtc_secs_to_julian(s + 1, &j);
    EXPECT_TRUE(same(j, e.after)) << text(e.before) << " + 1 s gave " << text(j);
    EXPECT_EQ(pm_rtc_app_julian_to_secs(&e.after), s + 1) << text(e.after);
  }
  // The two dates must be one day apart; a 29 February in 2100 would make the difference 172800.
  pm_rtc_julian d0301 = date(2100, 3, 1), d0228 = date(2100, 2, 28);
  EXPECT_EQ(pm_rtc_app_julian_to_secs(&d0301) - pm_rtc_app_julian_to_secs(&d0228), 86400u);
}

TEST(PmRtc, ATimeWrittenReadsBackAndMovesOnWithBoardTime) {
  pmt::run([] {
    pm_rtc_julian j = date(2026, 12, 27, 4, 5, 6);
    // Until a display mode is chosen the driver cannot tell how to take the hour, so the write is
    // refused. The alarm call refuses too, but with its own code.
    EXPECT_EQ(pm_rtc_rw_cmd(0, &j), PM_ERR_FLAG_DISPLAY_MODE_NOT_SET);
    EXPECT_EQ(pm_rtc_alarm_rw_cmd(0, 1, &j), PM_ERR_FLAG_PARAMETER3);
    ASSERT_EQ(pm_set_rtc_display_mode(1), PM_ERR_FLAG_SUCCESS);
    // The refused mode must leave mode 1 in force: the write of hour 23 further down is only
    // accepted in 24-hour mode.
    EXPECT_EQ(pm_set_rtc_display_mode(2), PM_ERR_FLAG_PARAMETER_OUT_OF_RANGE);
    EXPECT_EQ(pm_rtc_get_boot_flag(), 1);  // the board's RTC had never run
    // The 9 is neither answer, so the 0 checked below must have been written by the call, although
    // it returns an error status.
    uint8_t running = 9;
    EXPECT_EQ(pm_rtc_get_status(0, &running), PM_ERR_FLAG_RTC_HALTED);
    EXPECT_EQ(running, 0);
    // The first successful write also starts the counter, which is why the status changes from
    // halted to running.
    ASSERT_EQ(pm_rtc_rw_cmd(0, &j), PM_ERR_FLAG_SUCCESS);
    EXPECT_EQ(pm_rtc_get_status(0, &running), PM_ERR_FLAG_SUCCESS);
    EXPECT_EQ(running, 1);
    pm_rtc_julian r{};
    ASSERT_EQ(pm_rtc_rw_cmd(1, &r), PM_ERR_FLAG_SUCCESS);
    EXPECT_TRUE(same(r, j)) << text(r);
    // The sleep advances board time, which the RTC model follows: 04:05:06 becomes 04:05:11.
    pmt::sleep_ms(5000);
    ASSERT_EQ(pm_rtc_rw_cmd(1, &r), PM_ERR_FLAG_SUCCESS);
    EXPECT_TRUE(same(r, date(2026, 12, 27, 4, 5, 11))) << text(r);
    // The counter runs from the last day of February 2100 into March.
    pm_rtc_julian feb = date(2100, 2, 28, 23, 59, 58);
    ASSERT_EQ(pm_rtc_rw_cmd(0, &feb), PM_ERR_FLAG_SUCCESS);
    // Three seconds on from 23:59:58 pass midnight by one second, and the date must go to 1 March
    // without a 29 February.
    pmt::sleep_ms(3000);
    ASSERT_EQ(pm_rtc_rw_cmd(1, &r), PM_ERR_FLAG_SUCCESS);
    EXPECT_TRUE(same(r, date(2100, 3, 1, 0, 0, 1))) << text(r);
    // The first argument selects the direction, 0 to write and 1 to read; 2 is neither.
    EXPECT_EQ(pm_rtc_rw_cmd(2, &r), PM_ERR_FLAG_PARAMETER_OUT_OF_RANGE);
    EXPECT_EQ(pm_rtc_rw_cmd(1, nullptr), PM_ERR_FLAG_PARAMETER2);
    // Each record breaks one bound: the year just below 1980 or just above 2100, month 0, day 0,
    // hour 24, minute 60. The calendar conversion itself does handle 2101-01-01; it is the driver
    // that refuses it.
    pm_rtc_julian bad[] = {date(1979, 12, 31), date(2101, 1, 1), date(2026, 0, 1), date(2026, 1, 0),
                           date(2026, 1, 1, 24), date(2026, 1, 1, 0, 60)};
    for (pm_rtc_julian &b : bad) EXPECT_EQ(pm_rtc_rw_cmd(0, &b), PM_ERR_FLAG_PARAMETER2) << text(b);
  });
}

// In mode 0 a time after noon is the 12-hour number plus 20: 1 PM is 1 + 20 = 21, which is 13 + 8,
// and 12 PM is 12 + 20 = 32.
TEST(PmRtc, TwelveHourModeReadsAfternoonsAsHourPlusEight) {
  pmt::run([] {
    ASSERT_EQ(pm_set_rtc_display_mode(1), PM_ERR_FLAG_SUCCESS);
    pm_rtc_julian j = date(2030, 6, 1, 13, 5, 0);
    ASSERT_EQ(pm_rtc_rw_cmd(0, &j), PM_ERR_FLAG_SUCCESS);
    // The mode changes between the write and the read, so the same stored 13:05 must now come back
    // as hour 21.
    ASSERT_EQ(pm_set_rtc_display_mode(0), PM_ERR_FLAG_SUCCESS);
    pm_rtc_julian r{};
    ASSERT_EQ(pm_rtc_rw_cmd(1, &r), PM_ERR_FLAG_SUCCESS);
    EXPECT_EQ(r.hour, 21);
    pm_rtc_julian noon = date(2030, 6, 1, 32, 30, 0), thirteen = date(2030, 6, 1, 13, 0, 0);
    ASSERT_EQ(pm_rtc_rw_cmd(0, &noon), PM_ERR_FLAG_SUCCESS);
    EXPECT_EQ(noon.hour, 12);  // converted in the caller's record
    ASSERT_EQ(pm_rtc_rw_cmd(1, &r), PM_ERR_FLAG_SUCCESS);
    EXPECT_EQ(r.hour, 32);
    // Hour 13 is valid in mode 1 but has no meaning in mode 0, where 1 PM has to be given as 21.
    EXPECT_EQ(pm_rtc_rw_cmd(0, &thirteen), PM_ERR_FLAG_PARAMETER2);
    ASSERT_EQ(pmapp_rtc_set_time_adjust(64), PM_ERR_FLAG_SUCCESS);
    // The value goes into the register as given, while the getter below reports the adjustment for
    // a stored 64 as 0.
    EXPECT_EQ(board_pmic_peek(0, 0x6044), 64);
    uint8_t adj = 9;
    ASSERT_EQ(pmapp_rtc_get_time_adjust(&adj), PM_ERR_FLAG_SUCCESS);
    EXPECT_EQ(adj, 0);
  });
}

// Each board_spmi_fail_after call lets the number of commands in its first argument pass and then
// fails the next one, so the counts here depend on the order of bus commands inside the driver.
// Adding or moving a command there shifts the failure to another step.
TEST(PmRtc, AFailedStepOfAWriteOrAnAlarmIsReportedAsAFailure) {
  pmt::run([] {
    ASSERT_EQ(pm_set_rtc_display_mode(1), PM_ERR_FLAG_SUCCESS);
    pm_rtc_julian j = date(2026, 1, 1);
    // The write of the counter (after the enable's read and write) fails.
    board_spmi_fail_after(2, 1, 0x3);
    EXPECT_EQ(pm_rtc_rw_cmd(0, &j), PM_ERR_FLAG_BUS_ERR);
    // The alarm's time (after its MSB guard) fails: the alarm is not armed.
    board_spmi_fail_after(1, 1, 0x3);
    EXPECT_EQ(pm_rtc_alarm_rw_cmd(0, 1, &j), PM_ERR_FLAG_BUS_ERR);
    board_pmic_rtc_state st{};
    board_pmic_rtc_get(&st);
    // The time is written before the enable, so a failure at the time must stop the sequence with
    // the alarm still off.
    EXPECT_EQ(st.alarm_armed, 0);
    // Disabling: the enable's clear fails though the guard byte is written.
    ASSERT_EQ(pm_rtc_alarm_rw_cmd(0, 1, &j), PM_ERR_FLAG_SUCCESS);
    board_spmi_fail_after(1, 1, 0x3);
    EXPECT_EQ(pm_rtc_alarm_disable(0, 0), PM_ERR_FLAG_BUS_ERR);
    board_pmic_rtc_get(&st);
    // The error and the state agree: the alarm really is still armed, so a caller must not take
    // the failed disable as done.
    EXPECT_EQ(st.alarm_armed, 1);
    // A reset of alarm 1 disarms it on this PMIC.
    EXPECT_EQ(pm_reset_rtc_alarm(1), PM_ERR_FLAG_SUCCESS);
    board_pmic_rtc_get(&st);
    EXPECT_EQ(st.alarm_armed, 0);
    EXPECT_EQ(pm_reset_rtc_alarm(2), PM_ERR_FLAG_PARAMETER_OUT_OF_RANGE);
  });
}

// The RTC service's reset and a client's alarm reach the PMIC from two
// threads at once. The disabler wakes on the virtual clock, which moves only
// in the bus's polls, so it lands inside the setter's three-step sequence;
// between the time and the arming it used to leave the guard byte armed.
TEST(PmRtc, AnAlarmSetWhileAnotherThreadDisablesItNeverArmsAWrongTime) {
  pmt::run([] {
    constexpr uint32_t kAt = 0x05F5E103;
    std::atomic<bool> stop{false}, done{false};
    std::atomic<uint32_t> disables{0};
    kt::thread disabler;
    // In ThreadX a lower number is a higher priority, so the disabler preempts the setter as soon
    // as its sleep ends.
    ASSERT_EQ(disabler.create("disabler", kt::kMainPriority - 1,
                              [&] {
                                while (!stop) {
                                  pmt::sleep_ms(1);
                                  // An EXPECT, not an ASSERT: an early return from this function
                                  // would leave done false, and the main thread would wait for it
                                  // without end.
                                  EXPECT_EQ(pm_rtc_alarm_disable(0, 0), PM_ERR_FLAG_SUCCESS);
                                  disables++;
                                }
                                done = true;
                              }),
              (UINT)TX_SUCCESS);
    // The loop ends once 100 disables have landed; the bound on i only keeps the test finite if
    // the disabler never gets to run.
    for (uint32_t i = 0; i < 200000 && disables < 100; i++) {
      ASSERT_EQ(pm_rtc_alarm_set(0, 0, &kAt), PM_ERR_FLAG_SUCCESS);
      board_pmic_rtc_state st{};
      board_pmic_rtc_get(&st);
      // Finding the alarm off is a valid outcome, since the disable may have come after the set.
      // What must not happen is an armed alarm with a time other than kAt.
      if (st.alarm_armed) {
        ASSERT_EQ(st.alarm, kAt) << "after " << disables << " disables";
      }
    }
    // Tells that the loop ended through the disables and not through its bound; without them
    // nothing would have been raced.
    EXPECT_GE(disables, 100u);
    // The disabler uses stop, done and disables by reference, so this function must not return
    // before the thread has finished with them.
    stop = true;
    while (!done) pmt::sleep_ms(1);
    // Neither thread left the driver held.
    ASSERT_EQ(pm_rtc_alarm_set(0, 0, &kAt), PM_ERR_FLAG_SUCCESS);
    uint32_t back = 0;
    ASSERT_EQ(pm_rtc_alarm_get(0, 0, &back), PM_ERR_FLAG_SUCCESS);
    EXPECT_EQ(back, kAt);
  });
}

struct alarm_hit {
  uint32_t count;
  uint64_t at;
};
// Filled by on_alarm and read by the test below, which clears it first because it outlives a
// single run.
alarm_hit g_hit;
void on_alarm(void *, uint32_t) {
  g_hit.count++;
  g_hit.at = board_clock_now();
}

TEST(PmRtc, TheAlarmFiresAtItsTimeOnTheVirtualClock) {
  pmt::run([] {
    g_hit = alarm_hit{};
    ASSERT_EQ(pm_set_rtc_display_mode(1), PM_ERR_FLAG_SUCCESS);
    pm_rtc_julian now = date(2099, 12, 31, 23, 59, 50);
    ASSERT_EQ(pm_rtc_rw_cmd(0, &now), PM_ERR_FLAG_SUCCESS);
    // Taken right after the write that starts the counter, as the base for the due time checked at
    // the end.
    uint64_t start = board_clock_now();
    DalDeviceHandle *spmi = nullptr;
    ASSERT_EQ(DalDev_AttachByName(SPMI_DEVICE_NAME, &spmi), DAL_SUCCESS);
    ASSERT_EQ(spmi->iface->Open(spmi, 1), DAL_SUCCESS);
    // The handler is in place and the interrupt configured before the alarm is armed, so the event
    // cannot come before anyone listens. 0x0061 is the upper byte of the 0x61xx registers written
    // next.
    ASSERT_EQ(Spmi_RegisterIsr(spmi, 0x0061, 0x01, on_alarm, nullptr), SPMI_SUCCESS);
    ASSERT_EQ(pm_comm_write_byte(0, 0x6111, 1, 0), 0);  // rising edge
    ASSERT_EQ(pm_comm_write_byte(0, 0x6112, 1, 0), 0);
    ASSERT_EQ(pm_comm_write_byte(0, 0x6115, 1, 0), 0);
    // Ten seconds remain to midnight and ten follow it, so the alarm also crosses into 2100.
    pm_rtc_julian at = date(2100, 1, 1, 0, 0, 10);  // 20 s on
    ASSERT_EQ(pm_rtc_alarm_rw_cmd(0, 1, &at), PM_ERR_FLAG_SUCCESS);
    uint8_t armed = 0;
    ASSERT_EQ(pm_rtc_alarm_enabled(&armed), PM_ERR_FLAG_SUCCESS);
    EXPECT_EQ(armed, 1);
    pm_rtc_julian back{};
    ASSERT_EQ(pm_rtc_alarm_rw_cmd(1, 1, &back), PM_ERR_FLAG_SUCCESS);
    EXPECT_TRUE(same(back, at)) << text(back);
    // 19 s is one second short, so nothing may have fired; the further 2 s reach 21 s, past the
    // due time, and must bring exactly one call.
    pmt::sleep_ms(19000);
    EXPECT_EQ(g_hit.count, 0u);
    pmt::sleep_ms(2000);
    ASSERT_EQ(g_hit.count, 1u);
    // The counter started at the write: the alarm is its 20th second.
    uint64_t due = start + 20 * BOARD_COUNTS_PER_SECOND;
    // Allows one millisecond either way. The tolerance is added to one side or the other, so no
    // unsigned subtraction can wrap.
    EXPECT_GE(g_hit.at + BOARD_COUNTS_PER_MS, due);
    EXPECT_LE(g_hit.at, due + BOARD_COUNTS_PER_MS);
    Spmi_UnregisterIsr(spmi, 0x0061, 0x01);
    DalDev_Detach(spmi);
  });
}

TEST(PmRtc, TheTimeSurvivesARestartOfTheBoardOnTheSameStateDirectory) {
  // Both runs get this directory, which is all that links the second board to the first.
  std::string dir = pmt::fresh_dir("restart");
  pmt::run(
      [] {
        ASSERT_EQ(pm_set_rtc_display_mode(1), PM_ERR_FLAG_SUCCESS);
        pm_rtc_julian j = date(2040, 7, 14, 10, 0, 0);
        ASSERT_EQ(pm_rtc_rw_cmd(0, &j), PM_ERR_FLAG_SUCCESS);
        pmt::sleep_ms(3000);
      },
      {.start = true, .rtc_dir = dir});
  pmt::run(
      [] {
        // The flag is 0 because the counter ran before the restart, whereas a new board answers 1.
        EXPECT_EQ(pm_rtc_get_boot_flag(), 0);
        ASSERT_EQ(pm_set_rtc_display_mode(1), PM_ERR_FLAG_SUCCESS);
        pm_rtc_julian r{};
        ASSERT_EQ(pm_rtc_rw_cmd(1, &r), PM_ERR_FLAG_SUCCESS);
        // The three seconds slept in the first run are kept, and the restart itself adds none.
        EXPECT_TRUE(same(r, date(2040, 7, 14, 10, 0, 3))) << text(r);
      },
      {.start = true, .rtc_dir = dir});
  std::filesystem::remove_all(dir);
}

// ---- zubo calls ----

struct app_memory {
  // Arguments and record lie in the one object that the data module covers, so their addresses
  // count as the application's, while those of locals in the test do not.
  zubo_request_args args;
  pm_rtc_julian record;
};

TEST(ZuboPmRtc, ATestModuleReadsTheTimeAndBadRecordsAreRefused) {
  pmt::run([] {
    // The family table must be set before zubo_registry_init, and the calls come after both.
    zubo_registry_families_set(kTestFamilies, sizeof kTestFamilies / sizeof kTestFamilies[0]);
    zubo_registry_init();
    static app_memory mem;
    zbt::data_module app(&mem, sizeof mem);
    pm_rtc_julian fw{};
    uint32_t rec = zbt::addr(&mem.record);
    EXPECT_EQ(zbt::call(&app, &mem.args, ZUBO_PM_RTC_READ_TIME, rec, 0, {}), -1);  // display mode not set
    EXPECT_EQ(zbt::call(&app, &mem.args, ZUBO_PM_SET_RTC_DISPLAY_MODE, 2, 0, {}), -2);
    EXPECT_EQ(zbt::call(&app, &mem.args, ZUBO_PM_SET_RTC_DISPLAY_MODE, 0x101, 0, {}), 0);  // its low byte
    pm_rtc_julian j = date(2031, 3, 4, 5, 6, 7);
    ASSERT_EQ(pm_rtc_rw_cmd(0, &j), PM_ERR_FLAG_SUCCESS);
    // Cleared so that the comparison can only succeed on what the kernel call stores.
    mem.record = pm_rtc_julian{};
    EXPECT_EQ(zbt::call(&app, &mem.args, ZUBO_PM_RTC_READ_TIME, rec, 0, {}), 0);
    EXPECT_TRUE(same(mem.record, j)) << text(mem.record);
    EXPECT_EQ(zbt::call(&app, &mem.args, ZUBO_PM_RTC_READ_TIME, 0, 0, {}), -2);
    EXPECT_EQ(zbt::call(&app, &mem.args, ZUBO_PM_RTC_READ_TIME, zbt::addr(&fw), 0, {}), -2);
    // The start address is inside the module but only two bytes are left there, so a check of the
    // start alone would let the record run past the end.
    EXPECT_EQ(zbt::call(&app, &mem.args, ZUBO_PM_RTC_READ_TIME, zbt::addr(&mem) + sizeof mem - 2, 0, {}), -2);
    for (uint32_t id : {0x1044Cu, 0x10451u, 0x10455u}) EXPECT_EQ(zbt::call(&app, &mem.args, id, rec, 0, {}), 0);
    // The alarm from the record, read back, and reset.
    mem.record = date(2031, 3, 4, 6, 0, 0);
    // The words are in the order of pm_rtc_alarm_rw_cmd: 0 to write, alarm 1, then the record's
    // address.
    EXPECT_EQ(zbt::call(&app, &mem.args, ZUBO_PM_RTC_ALARM_RW_CMD, 0, 1, {rec}), 0);
    board_pmic_rtc_state st{};
    board_pmic_rtc_get(&st);
    EXPECT_EQ(st.alarm, pm_rtc_app_julian_to_secs(&mem.record));
    EXPECT_EQ(st.alarm_armed, 1);
    EXPECT_EQ(zbt::call(&app, &mem.args, ZUBO_PM_RTC_ALARM_RW_CMD, 0, 2, {rec}), -1);  // only alarm 1
    // A read stores into the record, so an address outside the module has to be refused before
    // anything is written there.
    EXPECT_EQ(zbt::call(&app, &mem.args, ZUBO_PM_RTC_ALARM_RW_CMD, 1, 1, {zbt::addr(&fw)}), -2);
    EXPECT_EQ(zbt::call(&app, &mem.args, ZUBO_PM_RESET_RTC_ALARM, 0, 0, {}), 0);
    board_pmic_rtc_get(&st);
    EXPECT_EQ(st.alarm_armed, 0);
  });
}

TEST(ZuboPmRtc, BeforeTheRtcLayerIsUpEveryServedCallAnswersNotReady) {
  pmt::run(
      [] {
        zubo_registry_families_set(kTestFamilies, sizeof kTestFamilies / sizeof kTestFamilies[0]);
        zubo_registry_init();
        static app_memory mem;
        zbt::data_module app(&mem, sizeof mem);
        uint32_t rec = zbt::addr(&mem.record);
        EXPECT_EQ(zbt::call(&app, &mem.args, ZUBO_PM_RESET_RTC_ALARM, 0, 0, {}), -8);
        EXPECT_EQ(zbt::call(&app, &mem.args, ZUBO_PM_SET_RTC_DISPLAY_MODE, 1, 0, {}), -8);
        EXPECT_EQ(zbt::call(&app, &mem.args, ZUBO_PM_RTC_READ_TIME, rec, 0, {}), -8);
        EXPECT_EQ(zbt::call(&app, &mem.args, ZUBO_PM_RTC_ALARM_RW_CMD, 1, 1, {rec}), -8);
        // A null record gives -2 and not -8, so the pointer check comes before the check that the
        // RTC layer is up.
        EXPECT_EQ(zbt::call(&app, &mem.args, ZUBO_PM_RTC_READ_TIME, 0, 0, {}), -2);
      },
      {.start = false, .rtc_dir = ""});
}

}  // namespace
