// The rail driver over the RPM model: corner votes clamped to the rail's
// floor reach the RPM as its voltage level, lowering goes fire-and-forget,
// and the device sets a CPU's corner.
#include <gtest/gtest.h>

#include "board_rpm.h"
#include "dal.h"
#include "kernel_fixture.h"
#include "npa.h"
#include "rpm.h"
#include "rpm_test_env.h"
#include "vcs.h"

namespace {

constexpr uint32_t kSmpa = RPM_KEY('s', 'm', 'p', 'a');
constexpr uint32_t kVlvl = RPM_KEY('v', 'l', 'v', 'l');

void run(const std::function<void()> &body) {
  rpm_test::run([&] {
    vcs_init();
    vcs_cpr();
    body();
  });
}

TEST(Vcs, CornerThreeOnCxReachesTheRpmAsLevel128OnSmpa3) {
  run([] {
    npa_client_handle c = npa_create_sync_client("/vdd/cx", "clock", NPA_CLIENT_REQUIRED, 0, nullptr);
    ASSERT_NE(c, nullptr);
    npa_issue_request(c, VCS_CORNER_LOW_MIN);  // below the floor: LOW
    EXPECT_EQ(board_rpm_value32(RPM_ACTIVE_SET, kSmpa, 3, kVlvl, 0), 128u);
    npa_query_type q{};
    ASSERT_EQ(npa_query_by_name("/vdd/cx", 4098, &q), NPA_QUERY_SUCCESS);
    EXPECT_EQ(q.data.value, (uint32_t)VCS_CORNER_LOW);
    npa_issue_request(c, VCS_CORNER_TURBO);
    EXPECT_EQ(board_rpm_value32(RPM_ACTIVE_SET, kSmpa, 3, kVlvl, 0), 384u);
    EXPECT_TRUE(rpm_all_acked());  // raising waited for the RPM
    // Table of corners to levels.
    const uint32_t levels[] = {0, 16, 32, 48, 64, 128, 192, 256, 320, 384};
    for (uint32_t i = 0; i < 10; i++) EXPECT_EQ(vcs_corner_to_rpm(i), levels[i]);
  });
}

TEST(Vcs, LoweringIsFireAndForgetRaisingWaits) {
  run([] {
    npa_client_handle c = npa_create_sync_client("/vdd/mx", "clock", NPA_CLIENT_REQUIRED, 0, nullptr);
    npa_issue_request(c, VCS_CORNER_TURBO);
    board_rpm_hold_acks(1);
    npa_issue_request(c, VCS_CORNER_LOW);  // returns with the RPM's answer outstanding
    EXPECT_FALSE(rpm_all_acked());
    EXPECT_EQ(board_rpm_value32(RPM_ACTIVE_SET, RPM_KEY('l', 'd', 'o', 'a'), 12, kVlvl, 0), 128u);
    board_rpm_hold_acks(0);
    board_rpm_release_acks(0);
    rpm_test::settle();
    EXPECT_TRUE(rpm_all_acked());
  });
}

TEST(Vcs, SetCpuCornerChecksItsArgumentsAndVotesOnTheRail) {
  run([] {
    DalDeviceHandle *h = nullptr;
    ASSERT_EQ(DalDev_AttachByName(VCS_DEVICE_NAME, &h), DAL_SUCCESS);
    EXPECT_EQ(VCS_SetCPUCorner(h, 6, 5), -24);
    EXPECT_EQ(VCS_SetCPUCorner(h, 2, 10), -24);
    EXPECT_EQ(VCS_SetCPUCorner(h, 1, 5), -42);
    EXPECT_EQ(VCS_SetCPUCorner(h, 2, VCS_CORNER_NOMINAL), 0);
    uint32_t messages = board_rpm_message_count();
    EXPECT_EQ(VCS_SetCPUCorner(h, 2, VCS_CORNER_NOMINAL), 0);  // unchanged: nothing sent
    EXPECT_EQ(board_rpm_message_count(), messages);
    npa_query_type q{};
    ASSERT_EQ(npa_query_by_name("/vdd/cx", 4098, &q), NPA_QUERY_SUCCESS);
    EXPECT_EQ(q.data.value, (uint32_t)VCS_CORNER_NOMINAL);
    DalDev_Detach(h);
  });
}

}  // namespace
