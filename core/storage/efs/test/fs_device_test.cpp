// The flash device layer on "0:ZOD2APPS" over the NAND driver and the
// board's chip, with its counters; and the glue's calendar and pool.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "flash_env.h"
#include "fs_counters.h"
#include "fs_device.h"
#include "fs_osal.h"
#include "fs_util.h"

namespace {

// One handle carries state from step to step: page 7 must still be erased when first checked, is
// then programmed, copied to page 64 and wiped with block 0, and the counter checks at the end add
// up the calls made on the way. Moving or adding a read, write or erase changes those sums.
TEST(FsDevice, TheZod2DeviceFillsItsTableFromThePartition) {
  flt::run(flt::fresh_dir("fsdev"), [] {
    fs_counters_init();
    fs_device_t d = fs_device_open(0, 0);
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(fs_device_is_nand(d));
    EXPECT_STREQ(d->ops.device_name(d), "W25N512GW");
    // 384 blocks of 64 pages make 24576 pages, numbered 0 to 24575.
    EXPECT_EQ(d->ops.block_count(d), 384u);
    EXPECT_EQ(d->ops.pages_per_block(d), 64u);
    EXPECT_EQ(d->ops.page_size(d), 2048u);
    EXPECT_EQ(d->ops.spare_bytes(d), 16u);
    EXPECT_EQ(d->ops.ecc_word(d), 1);
    EXPECT_EQ(d->ops.reserved_35(d), 6);  // untouched defaults
    EXPECT_EQ(d->ops.reserved_36(d), 2);
    EXPECT_EQ(d->ops.begin_erase(d, 0), -1);
    EXPECT_EQ(fs_device_open(3, 0), nullptr);
    alignas(128) static uint8_t page[2048], got[2048];
    for (uint32_t i = 0; i < 2048; i++) page[i] = (uint8_t)i;
    EXPECT_EQ(d->ops.is_page_erased(d, 7), 1);
    // The failed read of the erased page is still counted, which is why two reads are expected
    // below for the fourth argument 1.
    EXPECT_EQ(fs_device_read_page(d, 7, got, 1, 0), -5);
    EXPECT_EQ(fs_device_write_page(d, 7, page, 1), 0);
    EXPECT_EQ(fs_device_read_page(d, 7, got, 1, 1), 0);
    EXPECT_EQ(memcmp(got, page, 2048), 0);
    EXPECT_EQ(d->ops.is_page_erased(d, 7), 0);
    EXPECT_EQ(d->ops.is_block_erased(d, 0), 0);
    // A block past the end answers 0, the same as a block holding data, so 0 does not prove that
    // the block exists.
    EXPECT_EQ(d->ops.is_block_erased(d, 384), 0);
    // Page 64 is the first page of block 1, outside the block of page 7. The next target, 384 * 64
    // = 24576, is one past the last page and is refused.
    EXPECT_EQ(d->ops.copy_page(d, 7, 64), 0);
    EXPECT_EQ(d->ops.copy_page(d, 7, 384 * 64), -1);
    EXPECT_EQ(fs_device_read_page(d, 64, got, 3, 1), 0);
    EXPECT_EQ(memcmp(got, page, 2048), 0);
    EXPECT_EQ(fs_device_erase_block(d, 0, 2), 0);
    EXPECT_EQ(d->ops.is_block_erased(d, 0), 1);
    EXPECT_EQ(d->ops.bad_block_check(d, 5), 0);
    EXPECT_EQ(d->ops.mark_block_bad(d, 5), 0);
    EXPECT_EQ(d->ops.bad_block_check(d, 5), FS_DEVICE_BAD_BLOCK);
    EXPECT_EQ(fs_counters_count(FS_FOP_READ, 1), 2u);
    EXPECT_EQ(fs_counters_count(FS_FOP_READ, 3), 1u);
    EXPECT_EQ(fs_counters_count(FS_FOP_WRITE, 1), 1u);
    EXPECT_EQ(fs_counters_count(FS_FOP_ERASE, 2), 1u);
    uint32_t totals[6];
    fs_counters_totals(totals);
    EXPECT_EQ(totals[0], 1u);  // program first, then partial, read, erase
    // Three reads came through fs_device_read_page. The copy went through ops directly and leaves
    // the program total at 1.
    EXPECT_EQ(totals[2], 3u);
    EXPECT_EQ(totals[3], 1u);
    fs_device_close(d);
  });
}

TEST(FsUtil, CalendarAndDosDates) {
  fs_julian j;
  fs_util_to_julian(315532800u, &j);  // 1980-01-01, a Tuesday
  EXPECT_EQ(j.year, 1980);
  EXPECT_EQ(j.month, 1);
  EXPECT_EQ(j.day, 1);
  // Days count from Monday as 0, so Tuesday is 1.
  EXPECT_EQ(j.day_of_week, 1);
  // A DOS date packs (year - 1980) * 512 + month * 32 + day, so the first day is 0 + 32 + 1 = 33.
  // The next check shows that a time before 1980 is clamped to that day.
  EXPECT_EQ(fs_util_dos_date(315532800u), 33);
  EXPECT_EQ(fs_util_dos_date(100), 33);
  EXPECT_EQ(fs_util_dos_date(951782400u), 20 * 512 + 2 * 32 + 29);  // 2000-02-29
  // 2100 is divisible by 4 but is no leap year, so a plain four-year rule would give 29 February
  // here. The value is also above the signed 32-bit range.
  fs_util_to_julian(4107542400u, &j);                              // 2100-03-01
  EXPECT_EQ(j.year, 2100);
  EXPECT_EQ(j.month, 3);
  EXPECT_EQ(j.day, 1);
  fs_julian back = {2024, 7, 15, 13, 45, 30, 0};
  int64_t s = fs_util_from_julian(&back);
  fs_util_to_julian((uint32_t)s, &j);
  EXPECT_EQ(j.year, 2024);
  EXPECT_EQ(j.month, 7);
  EXPECT_EQ(j.day, 15);
  EXPECT_EQ(j.hour, 13);
  EXPECT_EQ(j.minute, 45);
  EXPECT_EQ(j.second, 30);
  // DOS time holds seconds in steps of two: 15 stands for 30. An odd second would not survive the
  // round trip.
  EXPECT_EQ(fs_util_from_dos(13 * 2048 + 45 * 32 + 15, (uint16_t)((2024 - 1980) * 512 + 7 * 32 + 15)), (uint32_t)s);
  uint8_t a[4] = {1, 2, 3, 4}, b[4];
  EXPECT_EQ(fs_util_copy_checked(b, 4, a, 4), 0);
  EXPECT_EQ(fs_util_copy_checked(b, 3, a, 4), -3);
  // Source and destination overlap by two bytes, which is refused although the size fits.
  EXPECT_EQ(fs_util_copy_checked(a + 1, 3, a, 3), -3);
  EXPECT_EQ(fs_util_fill(nullptr, 0, 1), -3);
}

TEST(FsMalloc, ThePoolAlignsAndRefusesWhatDoesNotFit) {
  fs_malloc_init();
  uint8_t *a = static_cast<uint8_t *>(fs_malloc_any(3));
  uint8_t *b = static_cast<uint8_t *>(fs_malloc_128(10));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ((uintptr_t)b % 128, 0u);
  EXPECT_GE(b, a + 3);
  // The whole pool size cannot fit after the two blocks above. The request that follows shows that
  // a refusal leaves the pool usable.
  EXPECT_EQ(fs_malloc_aligned(FS_MALLOC_POOL_SIZE, 4), nullptr);
  EXPECT_NE(fs_malloc_aligned(64, 4), nullptr);
}

}  // namespace
