// The file system's handle on the system timer and its failure words.
#include <gtest/gtest.h>

#include "efs_fail_info.h"
#include "efs_timetick.h"
#include "kernel_fixture.h"
#include "timetick.h"

namespace {

// Checks that attaching yields a usable handle on the running timer, and that the failure words
// live in one shared record which clear resets.
TEST(EfsTimetick, AttachGivesTheFileSystemAWorkingSystemTimerHandle) {
  kt::run([] {
    dalsys();
    efs_timetick_attach();
    DalDeviceHandle *h = efs_timetick_handle();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->magic, DAL_HANDLE_MAGIC);
    uint64_t first = 0, second = 0;
    EXPECT_EQ(timetick_read_count64(h, &first), DAL_SUCCESS);
    // Sleeping a tick lets the counter advance, so the strict comparison below can hold.
    tx_thread_sleep(1);
    EXPECT_EQ(timetick_read_count64(h, &second), DAL_SUCCESS);
    EXPECT_GT(second, first) << "the handle reads the running system timer";
    DalDev_Detach(h);
    dalsys_deinit();
  });
}

TEST(EfsFailInfo, ClearZeroesTheThreeWordsThatGetPointsAt) {
  efs_fail_info_type *info = efs_fail_info_get();
  ASSERT_NE(info, nullptr);
  // Repeated calls give the same record, so the pointer taken earlier sees the clear.
  EXPECT_EQ(efs_fail_info_get(), info);
  *info = efs_fail_info_type{1, 2, 3};
  efs_fail_info_clear();
  EXPECT_EQ(info->word0, 0u);
  EXPECT_EQ(info->word1, 0u);
  EXPECT_EQ(info->word2, 0u);
}

}  // namespace
