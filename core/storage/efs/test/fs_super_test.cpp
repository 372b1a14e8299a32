// The superblock: the age order, the layout made at format, and the mounts
// of devices whose newest copies are bad, whose copies are all unusable, of
// an older format version, and with a format asked of a valid file system.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "board_nand.h"
#include "crc.h"
#include "f3_msg.h"
#include "flash_env.h"
#include "fs_pm_env.h"

// The F3 messages the mounts send (the test links with the sends wrapped).
std::vector<std::string> g_f3_errors;
extern "C" void __real_f3_msg_send1(const f3_msg_const *rec, uint32_t a1);
extern "C" void __real_f3_msg_send3(const f3_msg_const *rec, uint32_t a1, uint32_t a2, uint32_t a3);
extern "C" void __wrap_f3_msg_send1(const f3_msg_const *rec, uint32_t a1) {
  if (rec->level == F3_LVL_ERROR) g_f3_errors.push_back(rec->text.str);
  __real_f3_msg_send1(rec, a1);
}
extern "C" void __wrap_f3_msg_send3(const f3_msg_const *rec, uint32_t a1, uint32_t a2, uint32_t a3) {
  if (rec->level == F3_LVL_ERROR) g_f3_errors.push_back(rec->text.str);
  __real_f3_msg_send3(rec, a1, a2, a3);
}

namespace {

using pmt::engine;

// The error messages sent since the last call.
std::vector<std::string> f3_errors() {
  std::vector<std::string> out;
  out.swap(g_f3_errors);
  return out;
}

TEST(FsSuper, AgesWrapSoThatSmallAgesAfterLargeOnesAreNewer) {
  struct {
    uint16_t b, a;
    int newer;
  } cases[] = {{3, 65535, 1}, {65535, 3, 0}, {5, 4, 1}, {4, 5, 0}, {16383, 49152, 1}, {16384, 49152, 0}, {7, 7, 0}};
  for (const auto &c : cases) EXPECT_EQ(fs_super_age_newer(c.b, c.a), c.newer) << c.b << " " << c.a;
}

TEST(FsSuper, TheFormatLaysOutTheRegionsAndTheTreesOfTheDevice) {
  pmt::run(flt::fresh_dir("sb-layout"), [] {
    engine e;
    ASSERT_EQ(e.rc, 0);
    fs_super *sb = &e.pm.sb;
    EXPECT_EQ(fs_sb_get16(sb, FS_SB_VERSION), 45);
    EXPECT_EQ(fs_sb_get16(sb, FS_SB_FANOUT), 512);
    EXPECT_EQ(fs_sb_get16(sb, FS_SB_DEPTH), 2);       // 3072 pages: 6 leaves under the root
    EXPECT_EQ(fs_sb_get16(sb, FS_SB_ROOT_USED), 6);
    EXPECT_EQ(fs_sb_get(sb, FS_SB_LOG_FIRST), 40u);   // 8 blocks of 2048-byte pages
    EXPECT_EQ(fs_sb_get(sb, FS_SB_PTABLE_END), 40u);
    EXPECT_EQ(fs_sb_get(sb, FS_SB_DATA_BLOCKS), 32u);  // 6 + 2 blocks of page table
    EXPECT_EQ(e.ops()->ops.space_limit(e.ops()), 2048u * 243 / 256 - 5 * 64 - 192);
    EXPECT_EQ(e.pm.reserve_low, 192);
    EXPECT_EQ(e.pm.reserve_high, 192 + 116);
    pmt::close_device();
  });
}

// A copy of the current superblock, changed by `edit`, programmed at the
// first page of the last log block with the next age; `good_crc` false
// leaves its CRC wrong.
void plant_copy(fs_pm_data &pm, bool good_crc, void (*edit)(uint8_t *)) {
  alignas(128) static uint8_t page[2048];
  memcpy(page, pm.sb.page, 2048);
  uint16_t age = (uint16_t)(fs_sb_get16(&pm.sb, FS_SB_AGE) + 1);
  memcpy(page + FS_SB_AGE, &age, 2);
  if (edit) edit(page);
  uint32_t crc = crc30_calc(page, 2048 * 8 - 32) ^ (good_crc ? 0u : 1u);
  memcpy(page + 2044, &crc, 4);
  ASSERT_EQ(fs_device_write_page(pm.dev, 47 * 64, page, 0), 0);
}

// A formatted device with clusters 1 to 3 committed.
void commit_three(engine &e) {
  ASSERT_EQ(e.rc, 0);
  fs_pm_t p = e.ops();
  p->ops.begin_transaction(p);
  for (uint32_t c = 1; c <= 3; c++) e.store(c, (uint8_t)(0x40 + c));
  p->ops.end_transaction(p);
}

TEST(FsSuper, ABadOrUnreadableNewestCopyMountsTheOlderOneAndSaysSo) {
  for (bool unreadable : {false, true}) {
    pmt::run(flt::fresh_dir("sb-older"), [&] {
      {
        engine e;
        commit_three(e);
        plant_copy(e.pm, unreadable, nullptr);
        pmt::close_device();
      }
      // More flipped bits than the ECC mends: the page cannot be read.
      if (unreadable) board_nand_bit_flips(pmt::kFirstBlock * 64 + 47 * 64, 9);
      f3_errors();
      engine e;
      ASSERT_EQ(e.rc, 0);
      EXPECT_EQ(e.pm.mount_report, (uint32_t)FS_PM_MOUNT_OLDER_COPY);
      EXPECT_EQ(e.pm.sb.rejected_newer, unreadable ? 0u : 1u);
      EXPECT_EQ(e.pm.sb.unreadable, unreadable ? 1u : 0u);
      EXPECT_NE(e.pm.sb.current_page, 47u * 64);
      EXPECT_EQ(f3_errors(),
                std::vector<std::string>{"fs_super.cpp:superblock: %d newer copies bad, %d unreadable, mounted page %d"});
      for (uint32_t c = 1; c <= 3; c++) EXPECT_EQ(e.first_byte(c), 0x40 + c);
      pmt::close_device();
    });
  }
}

TEST(FsSuper, ADeviceWhoseCopiesAreAllUnusableIsNotFormatted) {
  pmt::run(flt::fresh_dir("sb-unusable"), [] {
    alignas(128) static uint8_t data_page[2048];
    uint32_t data_at = 0;
    {
      engine e;
      commit_three(e);
      data_at = fs_pm_ptable_nand.get_forward(&e.pm.pt, 1);
      // Every copy of a format this engine does not know (24), with good CRCs.
      plant_copy(e.pm, true, [](uint8_t *p) { p[FS_SB_VERSION] = 49; });
      for (uint32_t b = 40; b < 47; b++)
        if (e.pm.dev->ops.is_page_erased(e.pm.dev, b * 64) != 1) e.pm.dev->ops.erase_block(e.pm.dev, b);
      pmt::close_device();
    }
    f3_errors();
    engine e;
    EXPECT_EQ(e.rc, -1);
    EXPECT_EQ(e.pm.sb.status, (uint32_t)FS_SUPER_UNUSABLE);
    std::vector<std::string> said = f3_errors();
    ASSERT_FALSE(said.empty());
    EXPECT_EQ(said.back(), "fs_super.cpp:superblock: %d copies found, none usable: not formatting");
    // Nothing was erased: the planted copy and the data are where they were.
    EXPECT_EQ(e.pm.dev->ops.is_page_erased(e.pm.dev, 47 * 64), 0);
    EXPECT_EQ(fs_device_read_page(e.pm.dev, data_at, data_page, 0, 0), 0);
    EXPECT_EQ(data_page[0], 0x41);
    pmt::close_device();
  });
}

TEST(FsSuper, AFormatAskedOfAValidFileSystemMountsItInstead) {
  pmt::run(flt::fresh_dir("sb-request"), [] {
    {
      engine e;
      commit_three(e);
      pmt::close_device();
    }
    fs_super_request_format();
    f3_errors();
    engine e;
    ASSERT_EQ(e.rc, 0);
    EXPECT_EQ(e.pm.mount_report, (uint32_t)FS_PM_MOUNT_FORMAT_REFUSED);
    EXPECT_EQ(f3_errors(), std::vector<std::string>{
                               "fs_super.cpp:superblock: format asked of a valid file system, mounted page %d instead"});
    for (uint32_t c = 1; c <= 3; c++) EXPECT_EQ(e.first_byte(c), 0x40 + c);
    pmt::close_device();
    // A blank device is formatted: the request is used up, nothing refused.
    fs_device_t d = pmt::open_device();
    for (uint32_t b = 0; b < d->ops.block_count(d); b++) d->ops.erase_block(d, b);
    pmt::close_device();
    engine blank;
    ASSERT_EQ(blank.rc, 0);
    EXPECT_EQ(blank.pm.mount_report, (uint32_t)FS_PM_MOUNT_FRESH);
    EXPECT_TRUE(f3_errors().empty());
    pmt::close_device();
  });
}

TEST(FsSuper, AnOlderFormatVersionSetsItsUpgradeStepsAndIsRewrittenCurrentAfterThem) {
  pmt::run(flt::fresh_dir("sb-upgrade"), [] {
    {
      engine e;
      commit_three(e);
      plant_copy(e.pm, true, [](uint8_t *p) { p[FS_SB_VERSION] = 37; });  // format 18 on NAND
      pmt::close_device();
    }
    engine e;
    ASSERT_EQ(e.rc, 0);
    EXPECT_EQ(e.pm.sb.current_page, 47u * 64);
    // The replay took step 1; the database's step 2 is ZOD2's, step 3 the
    // repair's.
    EXPECT_FALSE(fs_upgrade_pending(&e.pm.sb, 1));
    for (uint32_t step = 2; step <= 3; step++) EXPECT_TRUE(fs_upgrade_pending(&e.pm.sb, step)) << step;
    EXPECT_EQ(e.first_byte(2), 0x42);
    fs_upgrade_clear(&e.pm.sb, 2);
    fs_pm_t p = e.ops();
    uint32_t copy = e.pm.sb.current_page;
    for (uint32_t i = 0; e.pm.sb.current_page == copy && i < 200; i++) {
      p->ops.begin_transaction(p);  // the repair takes step 3
      e.store(9, (uint8_t)i);
      p->ops.end_transaction(p);
    }
    EXPECT_FALSE(fs_upgrade_pending(&e.pm.sb, 3));
    ASSERT_NE(e.pm.sb.current_page, copy);
    EXPECT_EQ(fs_sb_get16(&e.pm.sb, FS_SB_VERSION), 45);
    p->ops.begin_transaction(p);
    e.store(10, 0x51, 4);  // stream 1 has an open block
    p->ops.end_transaction(p);
    uint32_t stream1 = e.pm.stream[1].ptr;
    pmt::close_device();
    // The next mount finds the current version: no step again, stream 1's
    // open block kept.
    engine again;
    ASSERT_EQ(again.rc, 0);
    EXPECT_EQ(fs_sb_get16(&again.pm.sb, FS_SB_VERSION), 45);
    EXPECT_EQ(again.pm.sb.upgrade, 0u);
    fs_pm_t q = again.ops();
    q->ops.begin_transaction(q);
    q->ops.end_transaction(q);
    EXPECT_EQ(again.pm.stream[1].ptr, stream1);
    EXPECT_EQ(again.first_byte(10), 0x51);
    EXPECT_EQ(again.first_byte(2), 0x42);
    pmt::close_device();
  });
}

}  // namespace
