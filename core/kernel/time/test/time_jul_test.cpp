// The calendar: conversions against the host C library for every day of the
// valid years, the fixed points of the epoch, and the parameter record.
#include <gtest/gtest.h>

#include <cstddef>

#include "calendar_reference.h"
#include "kernel_fixture.h"
#include "time_jul.h"

namespace {

static_assert(sizeof(time_julian_type) == 14, "seven u16 fields");
// Six u16 fields of two bytes each come before day_of_week. The time query copies this record out
// as raw bytes, so its size and layout are visible to callers.
static_assert(offsetof(time_julian_type, day_of_week) == 12);

// day_of_week stays 0 because time_jul_to_secs does not read it.
time_julian_type jul(uint16_t y, uint16_t mo, uint16_t d, uint16_t h = 0, uint16_t mi = 0, uint16_t s = 0) {
  return time_julian_type{y, mo, d, h, mi, s, 0};
}

TEST(TimeJul, EveryDayFrom1980To2100RoundTripsAgainstTheCLibrary) {
  const std::vector<calendar_reference_day> table = calendar_reference_build();
  ASSERT_EQ(table.size(), 44195u);  // 121 years, 30 of them leap years (2100 is not)
  for (const calendar_reference_day &ref : table) {
    time_julian_type got{};
    time_jul_from_secs(ref.secs, &got);
    // The date is attached to any failure below, and the ASSERT forms stop at the first wrong day
    // instead of reporting thousands.
    SCOPED_TRACE(testing::Message() << ref.year << '-' << ref.month << '-' << ref.day);
    ASSERT_EQ(got.year, ref.year);
    ASSERT_EQ(got.month, ref.month);
    ASSERT_EQ(got.day, ref.day);
    ASSERT_EQ(got.hour, ref.hour);
    ASSERT_EQ(got.minute, ref.minute);
    ASSERT_EQ(got.second, ref.second);
    ASSERT_EQ(got.day_of_week, ref.day_of_week);
    const time_julian_type back = jul(ref.year, ref.month, ref.day, ref.hour, ref.minute, ref.second);
    // For 1 to 5 January 1980 the count is negative before the final cast, so this also checks
    // that it wraps to the same value as the reference.
    ASSERT_EQ(time_jul_to_secs(&back), ref.secs);
  }
}

TEST(TimeJul, TheYear2100HasNo29February) {
  time_julian_type got{};
  const time_julian_type feb28 = jul(2100, 2, 28, 23, 59, 59);
  const time_julian_type mar1 = jul(2100, 3, 1);
  // 28 February is day 43830 + 31 + 27 = 43888. 1 March comes to 43830 + 60 = 43890 in cycles that
  // hold a 29 February 2100, and one is taken off to give 43889, the very next day.
  ASSERT_EQ(time_jul_to_secs(&mar1), time_jul_to_secs(&feb28) + 1);
  time_jul_from_secs(time_jul_to_secs(&mar1), &got);
  EXPECT_EQ(got.month, 3);
  EXPECT_EQ(got.day, 1);
  EXPECT_EQ(got.day_of_week, 0);  // a Monday
  // 2100 has 365 days: month 13 is the day after 31 December, 2101-01-01.
  const time_julian_type jan2100 = jul(2100, 1, 1), end2100 = jul(2100, 13, 1), jan2101 = jul(2101, 1, 1);
  // Month 13 reads the last entry of the leap table, 366, and the correction for 2100 brings the
  // difference to 365. 1 January 2101 reaches the same day through the year starts, whose second
  // entry is also 366.
  EXPECT_EQ(time_jul_to_secs(&end2100) - time_jul_to_secs(&jan2100), 365u * 86400u);
  EXPECT_EQ(time_jul_to_secs(&end2100), time_jul_to_secs(&jan2101));
}

TEST(TimeJul, FixedPointsOfTheEpoch) {
  struct row {
    uint32_t secs;
    time_julian_type when;
  };
  // 4708800 plus the offset of 432000 is 5140800 seconds, or 59.5 days: day 59 of a leap year is
  // 29 February, at noon. The row for 2116 is the largest 32-bit count once the offset is added:
  // 49710 days and 23295 seconds, which is 06:28:15.
  const row rows[] = {
      {0, {1980, 1, 6, 0, 0, 0, 6}},
      {432000, {1980, 1, 11, 0, 0, 0, 4}},
      {4708800, {1980, 2, 29, 12, 0, 0, 4}},
      {4294535296u, {1980, 1, 1, 0, 0, 0, 1}},  // before the epoch: wraps
      {4294535295u, {2116, 2, 7, 6, 28, 15, 4}},  // the last second before the wrap
      {4294967295u, {1980, 1, 5, 23, 59, 59, 5}},
  };
  for (const row &r : rows) {
    time_julian_type got{};
    time_jul_from_secs(r.secs, &got);
    EXPECT_EQ(got.year, r.when.year) << r.secs;
    EXPECT_EQ(got.month, r.when.month) << r.secs;
    EXPECT_EQ(got.day, r.when.day) << r.secs;
    EXPECT_EQ(got.hour, r.when.hour) << r.secs;
    EXPECT_EQ(got.minute, r.when.minute) << r.secs;
    EXPECT_EQ(got.second, r.when.second) << r.secs;
    EXPECT_EQ(got.day_of_week, r.when.day_of_week) << r.secs;
    EXPECT_EQ(time_jul_to_secs(&r.when), r.secs);
  }
}

TEST(TimeJul, FromMillisecondsDividesTheQuadWordBy1000) {
  // 4,708,800,999 ms needs both words.
  const qword_type ms{413833703u, 1};
  time_julian_type got{};
  // The division drops the 999 ms, leaving 4708800 seconds, so the result is exactly noon and not
  // rounded up.
  time_jul_from_ms(&ms, &got);
  const time_julian_type want = jul(1980, 2, 29, 12);
  EXPECT_EQ(time_jul_to_secs(&got), time_jul_to_secs(&want));
  EXPECT_EQ(got.hour, 12);
  EXPECT_EQ(got.second, 0);
}

TEST(TimeJul, NullRecordIsFatal) {
  EXPECT_EXIT(time_jul_from_secs(0, nullptr), testing::ExitedWithCode(3), "");
  EXPECT_EXIT(time_jul_to_secs(nullptr), testing::ExitedWithCode(3), "");
}

TEST(TimeJul, ParameterRecordIsBuiltOnceWithCopiesOfTheTables) {
  kt::run([] {
    time_jul_param_reset_state();
    const time_jul_param_type *p = time_jul_param_init();
    // The init returns the record even when a table could not be allocated, with the state not set
    // to built. This must therefore stop the test before the table pointers are read.
    ASSERT_EQ(p->state, 1);
    EXPECT_EQ(p->version, 2);
    // The flag is 1 only when the platform has an RTC status hook and that hook answers that the
    // counter is halted.
    EXPECT_EQ(p->rtc_status_34, 0);
    const uint16_t values[] = {1980, 2100, 12, 6, 31, 23, 32, 1, 12, 21, 59, 59, 1980, 1461};
    for (unsigned i = 0; i < TIME_JUL_PARAM_VALUES; i++) EXPECT_EQ(p->values[i], values[i]) << i;
    // Five days of 86400 seconds, from 1 to 6 January 1980.
    EXPECT_EQ(p->epoch_offset_secs, 432000u);
    const uint16_t leap[13] = {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366};
    const uint16_t common[13] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};
    const uint16_t years[5] = {0, 366, 731, 1096, 1461};
    for (unsigned i = 0; i < 13; i++) {
      EXPECT_EQ(p->leap_month_starts[i], leap[i]);
      EXPECT_EQ(p->common_month_starts[i], common[i]);
    }
    for (unsigned i = 0; i < 5; i++) EXPECT_EQ(p->year_starts[i], years[i]);
    // Separate copies: the driver may not reach the converters' own tables.
    EXPECT_NE(p->leap_month_starts, p->common_month_starts);
    const uint16_t *tables = p->year_starts;
    // A second call finds the record built and returns before it allocates, so the table pointer
    // handed out earlier stays the same.
    EXPECT_EQ(time_jul_param_init(), p);
    EXPECT_EQ(p->year_starts, tables);
  });
}

}  // namespace
