// The page manager over the NAND chip: format, mount and replay, stores and
// reads, transactions, info words, program failures and the fixed slots.
#include <gtest/gtest.h>
#include <string.h>

#include "board_nand.h"
#include "flash_env.h"
#include "fs_pm_env.h"

namespace {

using pmt::engine;

TEST(FsPm, AFreshDeviceIsFormattedAndMountsAgainWithItsClusters) {
  pmt::run(flt::fresh_dir("pm-fresh"), [] {
    {
      engine e;
      ASSERT_EQ(e.rc, 0);
      EXPECT_TRUE(e.pm.mount_report & FS_PM_MOUNT_FRESH);
      EXPECT_GE(e.pm.free_pages, e.pm.reserve_high);
      EXPECT_NE(e.pm.sb.current_page, FS_SB_NONE);  // the first log block ended in a copy
      EXPECT_EQ(e.first_byte(5), 0xFF);
      fs_pm_t p = e.ops();
      EXPECT_EQ(p->ops.begin_transaction(p), 1);
      e.store(5, 0x11);
      e.store(6, 0x22, 3);
      e.store(5, 0x33);
      p->ops.set_info(p, 4, 77);
      p->ops.end_transaction(p);
      EXPECT_EQ(e.first_byte(5), 0x33);
      EXPECT_EQ(e.first_byte(6), 0x22);
      pmt::close_device();
    }
    engine e;
    ASSERT_EQ(e.rc, 0);
    EXPECT_FALSE(e.pm.mount_report & FS_PM_MOUNT_FRESH);
    EXPECT_EQ(e.first_byte(5), 0x33);
    EXPECT_EQ(e.first_byte(6), 0x22);
    EXPECT_EQ(e.first_byte(7), 0xFF);
    EXPECT_EQ(e.pm.pm.ops.get_info(e.ops(), 4), 77u);
    pmt::close_device();
  });
}

}  // namespace
