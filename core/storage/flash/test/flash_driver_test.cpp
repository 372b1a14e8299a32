// The NAND driver over the board's controller and chip: probing, the
// partition table, ECC reads, erased pages, bad-block markers, injected
// failures and power cuts, and the image file across runs.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "board.h"
#include "flash_env.h"
#include "flash_internal.h"
#include "vekt.h"

namespace {

std::vector<uint8_t> pattern(uint32_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (uint32_t i = 0; i < n; i++) v[i] = (uint8_t)(seed + i * 7);
  return v;
}

TEST(FlashDriver, ProbesTheW25NAndOpensTheFileSystemPartitionByItsTableName) {
  flt::run(flt::fresh_dir("probe"), [] {
    flt::part p("0:ZOD2APPS");
    EXPECT_STREQ(p.info.device_name, "W25N512GW");
    EXPECT_EQ(p.info.maker_id, 0xEFu);
    EXPECT_EQ(p.info.device_id, 0xBAu);
    EXPECT_EQ(p.info.family, FLASH_NAND);
    EXPECT_EQ(p.info.first_block, 128u);
    EXPECT_EQ(p.info.block_count, 384u);  // length 0xFFFFFFFF: to the last block
    EXPECT_EQ(p.info.page_size, 2048u);
    EXPECT_EQ(p.info.total_page_size, 2112u);
    EXPECT_EQ(p.info.max_spare_udata_bytes, 16u);
    EXPECT_EQ(p.ops->get_info(p.c, 1, &p.info), -1);
    EXPECT_EQ(p.ops->open_partition(p.c, "nosuch"), -1);
    EXPECT_EQ(p.ops->open_partition(p.c, "all"), 0);
    flash_info all{};
    p.ops->get_info(p.c, 0, &all);
    EXPECT_EQ(all.block_count, 512u);
    EXPECT_EQ(all.first_block, 0u);
  });
}

TEST(FlashDriver, ErasedPagesReadMinusFiveAndAllOnesWhileWrittenOnesReadBack) {
  flt::run(flt::fresh_dir("erased"), [] {
    flt::part p("0:ZOD2APPS");
    std::vector<uint8_t> buf(2 * 2048, 0);
    EXPECT_EQ(p.read(0, buf.data()), -5);
    for (uint32_t i = 0; i < 2048; i++) ASSERT_EQ(buf[i], 0xFF) << i;
    std::vector<uint8_t> data = pattern(2048, 3), spare = pattern(16, 9);
    ASSERT_EQ(p.write(1, data.data(), 1, FLASH_READ_MAIN_SPARE, spare.data()), 0);
    // An erased page before a good one keeps the run's result at -5.
    EXPECT_EQ(p.read(0, buf.data(), 2), -5);
    EXPECT_EQ(memcmp(buf.data() + 2048, data.data(), 2048), 0);
    std::vector<uint8_t> got(2048), gspare(16);
    EXPECT_EQ(p.read(1, got.data(), 1, FLASH_READ_MAIN_SPARE, gspare.data()), 0);
    EXPECT_EQ(got, data);
    EXPECT_EQ(gspare, spare);
    // On the chip: the partition's page 1 is device page 128 * 64 + 1.
    std::vector<uint8_t> raw(2112);
    ASSERT_EQ(board_nand_peek(128 * 64 + 1, raw.data(), 2112), 0);
    EXPECT_EQ(memcmp(raw.data(), data.data(), 2048), 0);
    EXPECT_EQ(raw[2048], 0xFF);  // the marker column stays untouched
    // The page takes one program per erase.
    EXPECT_EQ(p.write(1, data.data()), -1);
    EXPECT_EQ(p.erase(0), 0);
    EXPECT_EQ(p.read(1, got.data()), -5);
  });
}

TEST(FlashDriver, RunsOutsideThePartitionOrAcrossABlockAreRefused) {
  flt::run(flt::fresh_dir("range"), [] {
    flt::part p("0:ZOD2APPS");
    std::vector<uint8_t> buf(2 * 2048);
    uint32_t total = 384 * 64;
    struct {
      uint32_t start, count;
      int want;
    } cases[] = {{63, 2, -6}, {62, 2, -5}, {total - 1, 1, -5}, {total, 1, -6}, {total - 1, 2, -6}};
    for (auto &k : cases) EXPECT_EQ(p.read(k.start, buf.data(), k.count), k.want) << k.start << "+" << k.count;
    int32_t result = 0;
    flash_block_vector v{383, 2, &result};
    EXPECT_EQ(p.ops->erase_blocks(p.c, &v, 1), -6);
  });
}

TEST(FlashDriver, BadBlockMarkersAreReadAndWrittenRaw) {
  std::string dir = flt::fresh_dir("markers");
  flt::run(dir, [] {
    board_nand_factory_bad(130);  // partition block 2
    flt::part p("0:ZOD2APPS");
    uint32_t st = 0;
    EXPECT_EQ(p.ops->block_get_state(p.c, 2, &st), 0);
    EXPECT_EQ(st, FLASH_BLOCK_BAD);
    EXPECT_EQ(p.ops->block_get_state(p.c, 3, &st), 0);
    EXPECT_EQ(st, FLASH_BLOCK_OK);
    std::vector<uint8_t> data = pattern(2048, 1);
    ASSERT_EQ(p.write(3 * 64, data.data()), 0);
    EXPECT_EQ(p.ops->block_set_state(p.c, 3, FLASH_BLOCK_BAD), 0);
    EXPECT_EQ(p.ops->block_get_state(p.c, 3, &st), 0);
    EXPECT_EQ(st, FLASH_BLOCK_BAD);
    EXPECT_EQ(p.ops->block_set_state(p.c, 3, 7), -1);
    // A bad block refuses to erase, so its marker stays.
    EXPECT_EQ(p.erase(3), -1);
  });
}

TEST(FlashDriver, InjectedFailuresAndBitFlipsReachTheCaller) {
  flt::run(flt::fresh_dir("inject"), [] {
    flt::part p("0:ZOD2APPS");
    std::vector<uint8_t> data = pattern(2048, 5), got(2048);
    // A failed program is a result the caller relocates after, not a crash.
    board_nand_fail_program(128 * 64 + 10);
    EXPECT_EQ(p.write(10, data.data()), -1);
    EXPECT_EQ(p.write(11, data.data()), 0);
    board_nand_fail_erase(129);
    EXPECT_EQ(p.erase(1), -1);
    EXPECT_EQ(p.erase(1), 0);
    // Up to the ECC strength the controller corrects; beyond it the read fails.
    board_nand_bit_flips(128 * 64 + 11, 4);
    EXPECT_EQ(p.read(11, got.data()), 0);
    EXPECT_EQ(got, data);
    board_nand_bit_flips(128 * 64 + 11, 5);
    EXPECT_EQ(p.read(11, got.data()), -1);
    // An erased page with a flipped bit still reads as erased, all ones.
    board_nand_bit_flips(128 * 64 + 12, 2);
    EXPECT_EQ(p.read(12, got.data()), -5);
    for (uint8_t b : got) ASSERT_EQ(b, 0xFF);
  });
}

TEST(FlashDriver, AProgramAfterAPowerCutIsNotOnTheFile) {
  std::string dir = flt::fresh_dir("powercut");
  // Host memory only on the stack here: the run ends with the power, and the
  // test's thread is not unwound.
  static uint8_t a[2048], b[2048];
  for (uint32_t i = 0; i < 2048; i++) {
    a[i] = (uint8_t)(1 + i * 7);
    b[i] = (uint8_t)(2 + i * 7);
  }
  flt::run(dir, [] {
    flt::part p("0:ZOD2APPS");
    board_nand_power_cut_after(1);
    EXPECT_EQ(p.write(0, a), 0);
    EXPECT_FALSE(board_nand_powered());
    board_lock();
    EXPECT_TRUE(board_stop_requested_locked());
    board_unlock();
    EXPECT_EQ(p.write(1, b), -1);
  });
  std::vector<uint8_t> img = flt::file_bytes(dir + "/nand.img");
  ASSERT_EQ(img.size(), (size_t)512 * 64 * 2112);
  size_t first = (size_t)128 * 64 * 2112;
  EXPECT_EQ(memcmp(img.data() + first, a, 2048), 0);
  for (size_t i = 0; i < 2112; i++) ASSERT_EQ(img[first + 2112 + i], 0xFF) << i;
}

TEST(FlashDriver, TheImageIsUnchangedByACleanRestartWithoutWrites) {
  std::string dir = flt::fresh_dir("restart");
  std::vector<uint8_t> data = pattern(2048, 4);
  flt::run(dir, [&] {
    flt::part p("0:ZOD2APPS");
    ASSERT_EQ(p.write(5, data.data()), 0);
  });
  std::vector<uint8_t> before = flt::file_bytes(dir + "/nand.img");
  flt::run(dir, [&] {
    flt::part p("0:ZOD2APPS");
    std::vector<uint8_t> got(2048);
    EXPECT_EQ(p.read(5, got.data()), 0);
    EXPECT_EQ(got, data);
    uint32_t st;
    EXPECT_EQ(p.ops->block_get_state(p.c, 0, &st), 0);
  });
  EXPECT_TRUE(flt::file_bytes(dir + "/nand.img") == before);
}

// A power-on has no device lock until the first client attaches; from then
// on one client's operation keeps every other client's out until it is done.
TEST(FlashDriver, AnOperationWaitsWhileAnotherClientHoldsTheDevice) {
  flt::run(flt::fresh_dir("held"), [] {
    flt::part p("0:ZOD2APPS");
    ASSERT_NE(p.c, nullptr);
    static flt::part *shared;
    static int result;
    static bool returned;
    static vekt_signal_t done;
    shared = &p;
    result = 99;
    returned = false;
    vekt_signal_init(&done);
    ASSERT_EQ(vekt_pimutex_lock(&g_flash_dev.mutex), VEKT_OK) << "the device is held, as an operation holds it";
    vekt_thread_t t;
    vekt_thread_attr_t attr;
    vekt_thread_attr_init(&attr);
    vekt_thread_attr_set_name(&attr, "other client");
    vekt_thread_attr_set_priority(&attr, 10);  // above the test's thread: it runs at once
    vekt_thread_attr_set_stack_size(&attr, 0x2000);
    ASSERT_EQ(vekt_thread_create(
                  &t, &attr,
                  [](void *) -> void * {
                    uint32_t st = 0;
                    result = shared->ops->block_get_state(shared->c, 0, &st);
                    returned = true;
                    vekt_signal_set(&done, 1);
                    return nullptr;
                  },
                  nullptr),
              0);
    vekt_thread_yield();
    EXPECT_FALSE(returned) << "the other client's operation ran while the device was held";
    vekt_pimutex_unlock(&g_flash_dev.mutex);
    vekt_signal_wait(&done, 1, 0);
    EXPECT_EQ(result, 0);
  });
}

TEST(FlashDriver, NoPartitionTableLeavesNamedOpensFailingAndTheDeviceUnattached) {
  flt::run(flt::fresh_dir("notable"), [] {
    EXPECT_EQ(flash_boot_flash_state(), 2u);
    EXPECT_EQ(nand_cfg_get(1), 3072u);
    EXPECT_EQ(nand_cfg_get(99), 0xFFFFFFFFu);
  });
  board_nand_partition other[] = {{"modem", 0, 0xFFFFFFFFu, {0xFF, 0xFF, 0xFF}}};
  board_nand_set_partitions(other, 1);
  flt::run(
      flt::fresh_dir("notable2"),
      [] {
        EXPECT_EQ(flash_boot_flash_state(), 3u);
        EXPECT_EQ(flash_client_attach(FLASH_DEVICE_ID), nullptr);
      },
      false);
  board_nand_set_partitions(nullptr, -1);
  flt::run(
      flt::fresh_dir("notable3"),
      [] {
        EXPECT_EQ(flash_boot_flash_state(), 3u);  // no table: state 1, which counts as 3
        EXPECT_EQ(flash_client_attach(FLASH_DEVICE_ID_2), nullptr);
      },
      false);
}

}  // namespace
