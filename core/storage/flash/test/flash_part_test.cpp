// Partitions by name over bad-block skipping, and the application flash
// calls with their handles and result codes.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "flash_env.h"
#include "flash_part.h"
#include "fs_device.h"
#include "fs_osal.h"
#include "vekt.h"

namespace {

// Opens named partitions on the board's NAND and checks block counts, result codes, handle
// lifetime and where data lands when blocks are bad. Each test enters through the local run, which
// installs this table, boots and clears the state of the layers above the driver. Partition calls
// count pages and blocks from the partition's start with bad blocks skipped, while the board_nand_
// calls take chip-wide numbers. The tests therefore hard-code the first blocks listed here, and
// moving an entry means changing their constants too.
const board_nand_partition kParts[] = {
    {"p33", 20, 33, {0xFF, 0x01, 0xFF}},
    {"p3", 60, 3, {0xFF, 0x01, 0xFF}},
    {"fota", 80, 48, {0xFF, 0x01, 0xFF}},
    {"apps", 200, 8, {0xFF, 0x01, 0xFF}},
    {"zod2apps", 256, 0xFFFFFFFFu, {0xFF, 0x01, 0xFF}},
};

// The table goes in first and flt::run gets false, or the default table would replace it. The
// closing flash_part reset drops partitions left open when an ASSERT ends a body early.
void run(const char *name, const std::function<void()> &body) {
  board_nand_set_partitions(kParts, 5);
  flt::run(
      flt::fresh_dir(name),
      [&] {
    fs_device_reset_state();
    fs_osal_reset_state();
    flash_part_reset_state();
    body();
    flash_part_reset_state();
      },
      false);
}

std::vector<uint8_t> pattern(uint32_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (uint32_t i = 0; i < n; i++) v[i] = (uint8_t)(seed ^ (i * 13));
  return v;
}

TEST(FlashPart, ThirtyThreeBlocksWithOneBadGiveThirtyOneUsableAndTooManyBadAreRefused) {
  run("usable", [] {
    board_nand_factory_bad(25);
    flash_part_handle h = nullptr;
    ASSERT_EQ(flash_part_open(&h, "p33"), 0);
    zubo_flash_info info{};
    ASSERT_EQ(flash_part_get_info(h, &info), 0);
    // 33 / 1.03125 + 1 - 2 = 31, so two blocks are held back. With block 25 bad, 32 good ones
    // remain and the size stays 31.
    EXPECT_EQ(info.block_count, 31u);
    EXPECT_EQ(info.page_count, 31u * 64);
    EXPECT_EQ(info.page_size_kb, 2u);
    EXPECT_EQ(info.block_size_kb, 128u);
    EXPECT_EQ(memcmp(info.device_name, "W25N512GW", 9), 0);
    EXPECT_EQ(flash_part_close(&h), 0);
    EXPECT_EQ(h, nullptr);
    // Three bad blocks of 33: more than the reserve.
    board_nand_factory_bad(26);
    board_nand_factory_bad(27);
    // 30 good blocks are left, one short of the 31 the partition has to offer.
    EXPECT_EQ(flash_part_open(&h, "p33"), -5);
    // Every block bad: the application sees -170001.
    for (uint32_t b = 60; b < 63; b++) board_nand_factory_bad(b);
    // Starts non-zero so the check below shows that a failed open clears the handle.
    zubo_flash_handle zh = 1;
    EXPECT_EQ(zubo_Flash_Open(&zh, "p3"), -170001);
    EXPECT_EQ(zh, 0u);
  });
}

TEST(FlashPart, OpensAreCountedAndTheTableHoldsThree) {
  run("table", [] {
    flash_part_handle a = nullptr, b = nullptr, c = nullptr, d = nullptr, e = nullptr;
    ASSERT_EQ(flash_part_open(&a, "fota"), 0);
    ASSERT_EQ(flash_part_open(&b, "fota"), 0);
    EXPECT_EQ(a, b);
    ASSERT_EQ(flash_part_open(&c, "apps"), 0);
    ASSERT_EQ(flash_part_open(&d, "p33"), 0);
    // Four opens so far, but both opens of fota share one entry, so fota, apps and p33 fill the
    // table and a fourth name is refused.
    EXPECT_EQ(flash_part_open(&e, "zod2apps"), -1);
    EXPECT_EQ(flash_part_open(&e, ""), -3);
    EXPECT_EQ(flash_part_open(&e, "nosuch"), -1);
    // Close clears the variable it is given, so a copy is kept to try the same handle at each
    // stage: 0 while b still holds fota open, -3 once fota is closed but others are open, -2 when
    // nothing is.
    flash_part_handle keep = a;
    EXPECT_EQ(flash_part_close(&a), 0);
    std::vector<uint8_t> buf(2048);
    EXPECT_EQ(flash_part_read(keep, 0, 1, buf.data()), 0);  // still open once
    EXPECT_EQ(flash_part_close(&b), 0);
    EXPECT_EQ(flash_part_read(keep, 0, 1, buf.data()), -3);
    EXPECT_EQ(flash_part_close(&c), 0);
    EXPECT_EQ(flash_part_close(&d), 0);
    // Every partition closed: the table is uninitialised, its lock still
    // usable by the next caller.
    EXPECT_EQ(flash_part_read(keep, 0, 1, buf.data()), -2);
    efs_flash_dev_lock();
    efs_flash_dev_unlock();
    ASSERT_EQ(flash_part_open(&a, "fota"), 0);
    EXPECT_EQ(flash_part_close(&a), 0);
  });
}

TEST(FlashPart, ReadsWritesAndErasesCheckTheirRangesAndSkipBadBlocks) {
  run("rw", [] {
    board_nand_factory_bad(81);  // fota's block 1: logical block 1 is physical 2
    flash_part_handle h = nullptr;
    ASSERT_EQ(flash_part_open(&h, "fota"), 0);
    zubo_flash_info info{};
    ASSERT_EQ(flash_part_get_info(h, &info), 0);
    std::vector<uint8_t> data = pattern(3 * 2048, 7), got(3 * 2048);
    // Erased pages read as success.
    EXPECT_EQ(flash_part_read(h, 0, 3, got.data()), 0);
    // Page 63 is the last of physical block 80; pages 64 and 65 land in block 82, because 81 is
    // skipped.
    ASSERT_EQ(flash_part_write(h, 63, 3, data.data()), 0);  // crosses into logical block 1
    EXPECT_EQ(flash_part_read(h, 63, 3, got.data()), 0);
    EXPECT_EQ(got, data);
    std::vector<uint8_t> raw(2048);
    // The first page of block 82 is logical page 64, the second page written, hence the 2048
    // offset into data.
    ASSERT_EQ(board_nand_peek(82 * 64, raw.data(), 2048), 0);
    EXPECT_EQ(memcmp(raw.data(), data.data() + 2048, 2048), 0);
    // Bytes across page boundaries.
    std::vector<uint8_t> bytes(3000);
    // Starts 100 bytes into page 63, taking 1948 bytes from it and the other 1052 from page 64,
    // across the skipped block.
    EXPECT_EQ(flash_part_read_bytes(h, 63 * 2048 + 100, 3000, bytes.data()), 0);
    EXPECT_EQ(memcmp(bytes.data(), data.data() + 100, 3000), 0);
    struct {
      uint32_t first, count;
      // An empty run, a start just past the end, a run one page too long, and the last page alone,
      // which is erased and still reads as success.
      int want;
    } cases[] = {{0, 0, -3}, {info.page_count, 1, -3}, {info.page_count - 1, 2, -3}, {info.page_count - 1, 1, 0}};
    for (auto &k : cases) EXPECT_EQ(flash_part_read(h, k.first, k.count, got.data()), k.want) << k.first;
    EXPECT_EQ(flash_part_read(h, 0, 1, nullptr), -3);
    EXPECT_EQ(flash_part_erase(h, info.block_count, 1), -3);
    EXPECT_EQ(flash_part_erase(h, 0, 0), -3);
    EXPECT_EQ(flash_part_erase(h, 0, 2), 0);
    EXPECT_EQ(flash_part_read(h, 63, 1, got.data()), 0);
    for (uint32_t i = 0; i < 2048; i++) ASSERT_EQ(got[i], 0xFF);
    EXPECT_EQ(flash_part_close(&h), 0);
  });
}

TEST(FlashPart, AFailedProgramMovesTheBlocksEarlierPagesToTheNextGoodBlock) {
  run("relocate", [] {
    flash_part_handle h = nullptr;
    ASSERT_EQ(flash_part_open(&h, "apps"), 0);
    std::vector<uint8_t> data = pattern(6 * 2048, 3), got(6 * 2048);
    // Page 4 of the partition's first block fails, so pages 0 to 3 are already programmed there
    // and have to move to block 201 before the write can go on with pages 4 and 5.
    board_nand_fail_program(200 * 64 + 4);
    ASSERT_EQ(flash_part_write(h, 0, 6, data.data()), 0);
    EXPECT_EQ(flash_part_read(h, 0, 6, got.data()), 0);
    EXPECT_EQ(got, data);
    std::vector<uint8_t> raw(2112);
    ASSERT_EQ(board_nand_peek(201 * 64 + 0, raw.data(), 2112), 0);
    EXPECT_EQ(memcmp(raw.data(), data.data(), 2048), 0);
    ASSERT_EQ(board_nand_peek(200 * 64 + 0, raw.data(), 2112), 0);
    EXPECT_EQ(raw[2048], 0x00);  // the old block is marked bad
    EXPECT_EQ(flash_part_close(&h), 0);
  });
}

TEST(FlashPart, ApplicationCallsCheckEveryPointerAndHandle) {
  run("zubo", [] {
    zubo_flash_handle h = 0;
    EXPECT_EQ(zubo_Flash_Open(nullptr, "fota"), -2);
    EXPECT_EQ(zubo_Flash_Open(&h, nullptr), -2);
    ASSERT_EQ(zubo_Flash_Open(&h, "fota"), 0);
    EXPECT_EQ(h >> 24, 0x46u);
    zubo_flash_info info{};
    EXPECT_EQ(zubo_Flash_Get_Info(h, &info), 0);
    EXPECT_EQ(info.block_count, 45u);  // 48 / 1.03125 + 1 - 2
    EXPECT_EQ(zubo_Flash_Get_Info(h, nullptr), -2);
    std::vector<uint8_t> buf(2048);
    // The codes differ by layer: an empty run is -2 here and -3 from flash_part_read.
    EXPECT_EQ(zubo_Flash_Read(h, 0, 0, buf.data()), -2);
    EXPECT_EQ(zubo_Flash_Read(h, 0, 1, nullptr), -2);
    EXPECT_EQ(zubo_Flash_Read(h ^ 0x100, 0, 1, buf.data()), -2);  // another generation
    EXPECT_EQ(zubo_Flash_Read(0x12345678u, 0, 1, buf.data()), -2);
    EXPECT_EQ(zubo_Flash_Write(h, 0, 1, buf.data()), 0);
    EXPECT_EQ(zubo_Flash_Erase(h, 0, 1), 0);
    // Close zeroes h, so only this copy can show that the old value is refused for reading and for
    // a second close.
    zubo_flash_handle stale = h;
    EXPECT_EQ(zubo_Flash_Close(&h), 0);
    EXPECT_EQ(h, 0u);
    EXPECT_EQ(zubo_Flash_Read(stale, 0, 1, buf.data()), -2);
    EXPECT_EQ(zubo_Flash_Close(&stale), -2);
    EXPECT_EQ(flash_error_to_zubo_error(-4), -3);
    EXPECT_EQ(flash_error_to_zubo_error(-2), -170000);
    EXPECT_EQ(flash_error_to_zubo_error(-9), -170002);
  });
}

// The lock is taken before the reader is created, so its read cannot get ahead of the close. The
// yield lets it run up to the lock, and got still at 99 shows that no result has come back. The
// last close then happens with the lock held, and the reader goes on only after the unlock.
TEST(FlashPart, AThreadWaitingForTheLockAtTheLastCloseGetsItAndFindsTheTableEmpty) {
  run("lastclose", [] {
    flash_part_handle h = nullptr;
    ASSERT_EQ(flash_part_open(&h, "fota"), 0);
    // Static because the thread's lambda captures nothing, as it must to convert to a plain
    // function pointer.
    static flash_part_handle shared;
    static int got;
    static vekt_signal_t done;
    shared = h;
    got = 99;
    vekt_signal_init(&done);
    efs_flash_dev_lock();
    vekt_thread_t t;
    vekt_thread_attr_t attr;
    vekt_thread_attr_init(&attr);
    vekt_thread_attr_set_name(&attr, "reader");
    vekt_thread_attr_set_priority(&attr, 20);
    vekt_thread_attr_set_stack_size(&attr, 0x2000);
    ASSERT_EQ(vekt_thread_create(
                  &t, &attr,
                  [](void *) -> void * {
                    static uint8_t buf[2048];
                    got = flash_part_read(shared, 0, 1, buf);  // waits for the lock held below
                    vekt_signal_set(&done, 1);
                    return nullptr;
                  },
                  nullptr),
              0);
    vekt_thread_yield();
    EXPECT_EQ(got, 99);  // still waiting
    EXPECT_EQ(flash_part_close(&h), 0);  // the last close, lock held
    efs_flash_dev_unlock();
    // The wait comes before got is read and before the body returns, so the reader has finished
    // its flash call by the time the state is reset.
    vekt_signal_wait(&done, 1, 0);
    EXPECT_EQ(got, -2);  // the table is uninitialised, the lock was still there
    // The emptied table can be set up again by a new open.
    ASSERT_EQ(flash_part_open(&h, "fota"), 0);
    EXPECT_EQ(flash_part_close(&h), 0);
  });
}

}  // namespace
