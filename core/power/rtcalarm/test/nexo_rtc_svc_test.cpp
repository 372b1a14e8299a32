// The RTC alarm service's answers on the board's PMIC RTC: a set arms
// alarm 1 at now + expiration, a zero expiration or a failed step answers
// -1 and stores nothing, a delete forgets the stored alarm, and the
// expiry check sees the alarm's time come.
#include <gtest/gtest.h>

#include "board_pmic.h"
#include "nexo_rtc_svc.h"
#include "pm.h"
#include "pm_env.h"

namespace {

void set_rtc(uint32_t seconds) {
  ASSERT_EQ(pm_set_rtc_display_mode(1), 0);
  pm_rtc_julian j{};
  pm_rtc_app_rtc_secs_to_julian(seconds, &j);
  ASSERT_EQ(pm_rtc_rw_cmd(0, &j), 0);
}

TEST(NexoRtcSvc, SetArmsTheAlarmAtNowPlusTheExpirationAndDeleteForgetsIt) {
  pmt::run([] {
    nexo_rtc_svc_reset_state();
    set_rtc(1000);
    nexo_rtc_alarm_resp r{};
    nexo_rtc_set_alarm_req zero{0};
    nexo_rtc_svc_set_alarm(&zero, &r);
    EXPECT_EQ(r.status, NEXO_RTC_STATUS_FAILED);
    EXPECT_EQ(nexo_rtc_svc_stored_expiry(nullptr), 0);
    nexo_rtc_set_alarm_req req{60};
    nexo_rtc_svc_set_alarm(&req, &r);
    EXPECT_EQ(r.status, NEXO_RTC_STATUS_SET);
    EXPECT_EQ(r.result, 0);
    board_pmic_rtc_state rtc{};
    board_pmic_rtc_get(&rtc);
    EXPECT_EQ(rtc.alarm, 1060u);
    EXPECT_EQ(rtc.alarm_armed, 1);
    uint32_t stored = 0;
    EXPECT_EQ(nexo_rtc_svc_stored_expiry(&stored), 1);
    EXPECT_EQ(stored, 60u);
    uint8_t armed = 0, expired = 1;
    EXPECT_EQ(nexo_rtc_svc_check_alarm(&armed, &expired), 0);
    EXPECT_EQ(armed, 1);
    EXPECT_EQ(expired, 0);
    pmt::sleep_ms(61000);
    EXPECT_EQ(nexo_rtc_svc_check_alarm(&armed, &expired), 0);
    EXPECT_EQ(expired, 1) << "the alarm's second has come";
    nexo_rtc_svc_send_alarm_ind(NEXO_RTC_ALARM_IND, NEXO_RTC_STATUS_EXPIRED);
    EXPECT_EQ(nexo_rtc_svc_check_alarm(&armed, &expired), 0);
    EXPECT_EQ(armed, 0) << "an expired alarm is forgotten";
    nexo_rtc_svc_set_alarm(&req, &r);
    ASSERT_EQ(nexo_rtc_svc_stored_expiry(nullptr), 1);
    nexo_rtc_svc_delete_alarm(&r);
    EXPECT_EQ(r.status, NEXO_RTC_STATUS_DELETED);
    EXPECT_EQ(nexo_rtc_svc_stored_expiry(nullptr), 0);
    board_pmic_rtc_get(&rtc);
    EXPECT_EQ(rtc.alarm_armed, 0);
  });
}

// Alarm write fault: a set whose alarm write failed still answered 1 and
// stored the expiry, so the modem waited for a wake-up that was never armed.
TEST(NexoRtcSvc, AFailedAlarmWriteAnswersFailureAndStoresNothing) {
  pmt::run([] {
    nexo_rtc_svc_reset_state();
    set_rtc(1000);
    // The commands of the reset and the read go through; the alarm's write fails.
    uint32_t before = board_spmi_commands();
    ASSERT_EQ(pm_reset_rtc_alarm(1), 0);
    pm_rtc_julian j{};
    ASSERT_EQ(pm_rtc_rw_cmd(1, &j), 0);
    uint32_t steps = board_spmi_commands() - before;
    board_spmi_fail_after(steps, 50, 2);
    nexo_rtc_alarm_resp r{};
    nexo_rtc_set_alarm_req req{60};
    nexo_rtc_svc_set_alarm(&req, &r);
    board_spmi_fail_next(0, 0, 0);
    EXPECT_EQ(r.status, NEXO_RTC_STATUS_FAILED);
    EXPECT_EQ(nexo_rtc_svc_stored_expiry(nullptr), 0);
  });
}

}  // namespace
