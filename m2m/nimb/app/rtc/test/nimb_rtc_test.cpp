// The RTC API and its family over the time services' system time: the time
// set in seconds or broken down reads back either way, descriptors of
// "/dev/rtc0" only, and family 19 reaching them under the application's
// handles.
#include <gtest/gtest.h>

#include "nimb_os_env.h"
#include "nimb_rm.h"
#include "nimb_rtc.h"
#include "time_genoff.h"

extern "C" void time_genoff_init_bases(void);

namespace {

// A PMIC RTC that cannot be read: the time is what the test sets.
int rtc_unreadable(uint32_t command, time_julian_type *) { return command == 0 ? 0 : 9; }
const time_genoff_hooks kNoRtc = {.set_display_mode = nullptr, .unused = nullptr, .rtc_rw = rtc_unreadable,
                                  .check_julian = nullptr, .file_get = nullptr, .file_put = nullptr};

void rtc_boot(const std::function<void()> &body) {
  nimbt::boot([&] {
    nimb_rtc_reset_state();
    time_genoff_reset_state();
    time_genoff_set_hooks(&kNoRtc);
    time_genoff_init_bases();
    body();
    time_genoff_reset_state();
  });
}

TEST(NimbRtc, TheTimeSetInSecondsReadsBackBrokenDownAndTheOtherWay) {
  rtc_boot([] {
    EXPECT_EQ(nimb_rtc_open("/dev/rtc1", 0), -1);
    EXPECT_EQ(nimb_rtc_open("/dev/rtc", 0), -1);
    const int32_t fd = nimb_rtc_open(NIMB_RTC_PATH, 0);
    ASSERT_GE(fd, 0);
    uint32_t secs = 1388534400u + 3723;  // 2014-01-01 01:02:03, a Wednesday
    ASSERT_EQ(nimb_rtc_ioctl(fd, NIMB_RTC_SET_SECONDS, &secs), 0);
    nimb_rtc_time t{};
    ASSERT_EQ(nimb_rtc_ioctl(fd, NIMB_RTC_GET_TIME, &t), 0);
    EXPECT_EQ(t.year, 2014);
    EXPECT_EQ(t.month, 1);
    EXPECT_EQ(t.day, 1);
    EXPECT_EQ(t.hour, 1);
    EXPECT_EQ(t.minute, 2);
    EXPECT_LE(t.second, 4);  // the clock runs on
    EXPECT_EQ(t.day_of_week, 2);
    nimb_rtc_time set{2020, 2, 29, 23, 59, 30, 0, -12, 0};
    ASSERT_EQ(nimb_rtc_ioctl(fd, NIMB_RTC_SET_TIME, &set), 0);
    ASSERT_EQ(nimb_rtc_ioctl(fd, NIMB_RTC_GET_SECONDS, &secs), 0);
    EXPECT_GE(secs, 1583020770u);  // 2020-02-29 23:59:30
    EXPECT_LE(secs, 1583020771u);
    ASSERT_EQ(nimb_rtc_ioctl(fd, NIMB_RTC_GET_TIME, &t), 0);
    EXPECT_EQ(t.zone, -12);
    EXPECT_EQ(t.day_of_week, 5);
    // Before the clock's start, an unknown request, a null place: refused.
    secs = 315964799u;
    EXPECT_EQ(nimb_rtc_ioctl(fd, NIMB_RTC_SET_SECONDS, &secs), -1);
    // Before the clock's start, or past its end (the last second its count
    // since 1970 holds): a set there would read back as another date.
    nimb_rtc_time refused[] = {{1980, 1, 5, 0, 0, 0, 0, 0, 0},
                               {2106, 2, 7, 6, 28, 16, 0, 0, 0},
                               {2117, 1, 1, 0, 0, 0, 0, 0, 0},
                               {2200, 6, 1, 12, 0, 0, 0, 0, 0}};
    for (nimb_rtc_time &r : refused) EXPECT_EQ(nimb_rtc_ioctl(fd, NIMB_RTC_SET_TIME, &r), -1) << r.year;
    nimb_rtc_time last{2106, 2, 7, 6, 28, 0, 0, 0, 0};
    ASSERT_EQ(nimb_rtc_ioctl(fd, NIMB_RTC_SET_TIME, &last), 0);
    ASSERT_EQ(nimb_rtc_ioctl(fd, NIMB_RTC_GET_SECONDS, &secs), 0);
    EXPECT_GE(secs, 0xFFFFFFFFu - 15);
    EXPECT_EQ(nimb_rtc_ioctl(fd, 2, &secs), -1);
    EXPECT_EQ(nimb_rtc_ioctl(fd, NIMB_RTC_GET_SECONDS, nullptr), -1);
    EXPECT_EQ(nimb_rtc_close(fd), 0);
    EXPECT_EQ(nimb_rtc_close(fd), -1);
    EXPECT_EQ(nimb_rtc_ioctl(fd, NIMB_RTC_GET_SECONDS, &secs), -1) << "a closed descriptor";
  });
}

// Family 19: the descriptor is paired with the application's handle (0
// included as a descriptor), a second open under it and handle 0 pair
// nothing, and a stopped module's descriptors close.
TEST(NimbRtc, TheFamilyReachesTheDescriptorUnderTheApplicationsHandle) {
  rtc_boot([] {
    nimb_rm_context ctx{};
    auto call = [&](uint16_t sub, uint32_t handle, uint32_t command = 0, const void *pointer = nullptr) {
      nimb_dev_req q{sizeof q, 0, handle, command, 0, reinterpret_cast<uint32_t>(pointer), 0};
      nimb_rm_word_resp resp{sizeof resp, 0, 0xEEEEEEEEu};
      EXPECT_EQ(nimb_rtc_dispatcher_req_priv(sub, &q, &resp, &ctx), 0u) << sub;
      return static_cast<int32_t>(resp.result);
    };
    EXPECT_EQ(call(NIMB_RTC_SUB_OPEN, 0x19, 0, NIMB_RTC_PATH), 0) << "the first descriptor";
    EXPECT_EQ(call(NIMB_RTC_SUB_OPEN, 0x19, 0, NIMB_RTC_PATH), -1) << "the handle is taken";
    EXPECT_EQ(call(NIMB_RTC_SUB_OPEN, 0, 0, NIMB_RTC_PATH), -1);
    uint32_t secs = 1600000000u;
    EXPECT_EQ(call(NIMB_RTC_SUB_IOCTL, 0x19, NIMB_RTC_SET_SECONDS, &secs), 0);
    secs = 0;
    EXPECT_EQ(call(NIMB_RTC_SUB_IOCTL, 0x19, NIMB_RTC_GET_SECONDS, &secs), 0);
    EXPECT_GE(secs, 1600000000u);
    EXPECT_EQ(call(NIMB_RTC_SUB_IOCTL, 0x20, NIMB_RTC_GET_SECONDS, &secs), -1) << "no such handle";
    EXPECT_EQ(call(NIMB_RTC_SUB_CLOSE, 0x19), 0);
    EXPECT_EQ(call(NIMB_RTC_SUB_CLOSE, 0x19), -1);
    // The descriptors the second open took and gave back are free again.
    EXPECT_EQ(call(NIMB_RTC_SUB_OPEN, 0x21, 0, NIMB_RTC_PATH), 0);
    nimb_rtc_release_context(&ctx);
    EXPECT_EQ(nimb_rtc_open(NIMB_RTC_PATH, 0), 0) << "released with the context";
    nimb_dev_req q{sizeof q, 0, 0, 0, 0, 0, 0};
    nimb_rm_word_resp resp{sizeof resp, 0, 0xEEEEEEEEu};
    EXPECT_EQ(nimb_rtc_dispatcher_req_priv(3, &q, &resp, &ctx), NIMB_REQIND_ERROR_SUBFAMILY);
    EXPECT_EQ(resp.result, 0xEEEEEEEEu);
  });
}

}  // namespace
