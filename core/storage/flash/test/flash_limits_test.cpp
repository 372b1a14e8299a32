// Every bound of the NAND driver taken at exactly its limit and one past:
// page runs against the partition and the block, erase vectors and block
// states against the last block, per-page main and spare sizes against the
// page, partition table slots, bounds and names, and the application
// handles of the partition layer.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "board.h"
#include "flash_env.h"
#include "flash_part.h"
#include "fs_device.h"
#include "fs_osal.h"
#include "smem.h"

namespace {

constexpr uint32_t kPpb = 64, kBlocks = 384, kPages = kBlocks * kPpb;  // "zod2apps": block 128 to 512
constexpr uint8_t kUntouched = 0xA5;

uint32_t va(const void *p) { return (uint32_t)(uintptr_t)p; }

// One run with the caller's own per-page sizes.
int rw(flt::part &p, bool write, uint32_t mode, uint32_t start, uint32_t count, void *main, uint32_t main_size,
       void *spare = nullptr, uint32_t spare_size = 0) {
  flash_page_iovec run{start, count, main_size, spare_size};
  flash_dma_iovec bufs[2] = {{va(main), 0, main_size * count, count}, {va(spare), 0, spare_size * count, count}};
  return write ? p.ops->write_pages(p.c, mode, bufs, &run) : p.ops->read_pages(p.c, mode, bufs, &run);
}

std::vector<uint8_t> pattern(uint32_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (uint32_t i = 0; i < n; i++) v[i] = (uint8_t)(seed + i * 11 + i / 256);
  return v;
}

TEST(FlashLimits, PageRunsEndAtThePartitionAndTheBlockAndNeverWrap) {
  flt::run(flt::fresh_dir("lim-runs"), [] {
    flt::part p("0:ZOD2APPS");
    ASSERT_EQ(p.info.block_count, kBlocks);
    std::vector<uint8_t> buf((kPpb + 1) * 2048);
    struct {
      uint32_t start, count;
      int want;
    } reads[] = {
        {0, kPpb, -5},          {0, kPpb + 1, -6},           {1, kPpb - 1, -5},         {1, kPpb, -6},
        {kPages - kPpb, kPpb, -5}, {kPages - 1, 1, -5},      {kPages, 1, -6},           {kPages - 1, 2, -6},
        {5, 0xFFFFFFFFu, -6},   {kPages - 1, 0xFFFFFFFFu, -6}, {0xFFFFFFFFu, 1, -6},
    };
    for (auto &k : reads)
      EXPECT_EQ(rw(p, false, FLASH_READ_MAIN, k.start, k.count, buf.data(), 2048), k.want) << k.start << "+" << k.count;
    for (auto &k : reads)
      EXPECT_EQ(rw(p, true, FLASH_READ_MAIN, k.start, k.count, buf.data(), 2048) == -6, k.want == -6)
          << "write " << k.start << "+" << k.count;
    int32_t result = 0;
    flash_block_vector last{kBlocks - 1, 1, &result};
    ASSERT_EQ(p.ops->erase_blocks(p.c, &last, 1), 0);
    // Copies: both runs are checked before any page moves.
    std::vector<uint8_t> data = pattern(2048, 1), got(2048);
    ASSERT_EQ(rw(p, true, FLASH_READ_MAIN, kPages - 2 * kPpb, 1, data.data(), 2048), 0);
    struct {
      uint32_t src, dst, count;
      int want;
    } copies[] = {
        {kPages - 2 * kPpb, kPages, 1, -6},
        {kPages, kPages - 3 * kPpb, 1, -6},
        {kPages - 2 * kPpb, kPages - 3 * kPpb, kPpb + 1, -6},
        {kPages - 2 * kPpb, 0xFFFFFFFFu, 1, -6},
        {kPages - 2 * kPpb, kPages - 1, 1, 0},
    };
    for (auto &k : copies) {
      flash_page_copy c{k.src, k.dst, k.count};
      EXPECT_EQ(p.ops->copy_pages(p.c, &c, 1), k.want) << k.src << "->" << k.dst << "+" << k.count;
    }
    EXPECT_EQ(rw(p, false, FLASH_READ_MAIN, kPages - 3 * kPpb, 1, got.data(), 2048), -5);  // refused: not copied
    EXPECT_EQ(rw(p, false, FLASH_READ_MAIN, kPages - 1, 1, got.data(), 2048), 0);
    EXPECT_EQ(got, data);
  });
}

TEST(FlashLimits, EraseVectorsAndBlockStatesEndAtTheLastBlockAndARefusalErasesNothing) {
  flt::run(flt::fresh_dir("lim-blocks"), [] {
    flt::part p("0:ZOD2APPS");
    std::vector<uint8_t> data = pattern(2048, 2), got(2048);
    uint32_t last = kBlocks - 1;
    int32_t results[8] = {};
    struct {
      uint32_t start, count;
      int want;
    } cases[] = {{last, 2, -6}, {kBlocks, 1, -6}, {kBlocks, 0, -6}, {1, 0xFFFFFFFFu, -6}, {0xFFFFFFFFu, 1, -6}, {last - 2, 3, 0}};
    ASSERT_EQ(rw(p, true, FLASH_READ_MAIN, last * kPpb, 1, data.data(), 2048), 0);
    for (auto &k : cases) {
      flash_block_vector v{k.start, k.count, results};
      EXPECT_EQ(p.ops->erase_blocks(p.c, &v, 1), k.want) << k.start << "+" << k.count;
      EXPECT_EQ(rw(p, false, FLASH_READ_MAIN, last * kPpb, 1, got.data(), 2048), k.want ? 0 : -5) << k.start;
      if (k.want) {
        EXPECT_EQ(got, data);
      }
    }
    // A later vector out of range refuses the whole call before the first.
    ASSERT_EQ(rw(p, true, FLASH_READ_MAIN, 0, 1, data.data(), 2048), 0);
    int32_t r2[2] = {};
    flash_block_vector two[2] = {{0, 1, results}, {last, 2, r2}};
    EXPECT_EQ(p.ops->erase_blocks(p.c, two, 2), -6);
    EXPECT_EQ(rw(p, false, FLASH_READ_MAIN, 0, 1, got.data(), 2048), 0);
    uint32_t st = 0;
    EXPECT_EQ(p.ops->block_get_state(p.c, last, &st), 0);
    EXPECT_EQ(st, FLASH_BLOCK_OK);
    EXPECT_EQ(p.ops->block_get_state(p.c, kBlocks, &st), -6);
    EXPECT_EQ(p.ops->block_set_state(p.c, kBlocks, FLASH_BLOCK_BAD), -6);
    EXPECT_EQ(p.ops->block_set_state(p.c, last, FLASH_BLOCK_BAD), 0);
    EXPECT_EQ(p.ops->block_get_state(p.c, last, &st), 0);
    EXPECT_EQ(st, FLASH_BLOCK_BAD);
  });
}

// The caller's per-page sizes stride its buffers: the driver moves at most
// a page (a raw page, the spare bytes ECC leaves) and never a byte beyond
// the caller's size.
TEST(FlashLimits, PerPageSizesBoundWhatIsMovedToAndFromTheCaller) {
  flt::run(flt::fresh_dir("lim-sizes"), [] {
    flt::part p("0:ZOD2APPS");
    const uint32_t ps = p.info.page_size, total = p.info.total_page_size, ms = p.info.max_spare_udata_bytes;
    ASSERT_EQ(ms, 16u);
    std::vector<uint8_t> data = pattern(2 * ps, 3), spare = pattern(2 * (ms + 1), 9);
    // Page 0 and 1 written with spare bytes of ms + 1 each: the extra byte is not taken.
    ASSERT_EQ(rw(p, true, FLASH_READ_MAIN_SPARE, 0, 1, data.data(), ps, spare.data(), ms + 1), 0);
    ASSERT_EQ(rw(p, true, FLASH_READ_MAIN_SPARE, 1, 1, data.data() + ps, ps, spare.data() + ms + 1, ms + 1), 0);
    for (uint32_t main_size : {ps - 1, ps, ps + 1}) {
      SCOPED_TRACE(main_size);
      std::vector<uint8_t> got(2 * main_size + 1, kUntouched);
      ASSERT_EQ(rw(p, false, FLASH_READ_MAIN, 0, 2, got.data(), main_size), 0);
      uint32_t n = main_size < ps ? main_size : ps;
      for (uint32_t k = 0; k < 2; k++) {
        EXPECT_EQ(memcmp(got.data() + k * main_size, data.data() + k * ps, n), 0) << k;
        for (uint32_t i = n; i < main_size; i++) ASSERT_EQ(got[k * main_size + i], kUntouched) << k << ":" << i;
      }
      EXPECT_EQ(got[2 * main_size], kUntouched);
    }
    for (uint32_t spare_size : {ms - 1, ms, ms + 1}) {
      SCOPED_TRACE(spare_size);
      std::vector<uint8_t> main(2 * ps), got(2 * spare_size + 1, kUntouched);
      ASSERT_EQ(rw(p, false, FLASH_READ_MAIN_SPARE, 0, 2, main.data(), ps, got.data(), spare_size), 0);
      uint32_t n = spare_size < ms ? spare_size : ms;
      for (uint32_t k = 0; k < 2; k++) {
        EXPECT_EQ(memcmp(got.data() + k * spare_size, spare.data() + k * (ms + 1), n), 0) << k;
        for (uint32_t i = n; i < spare_size; i++) ASSERT_EQ(got[k * spare_size + i], kUntouched) << k;
      }
      EXPECT_EQ(got[2 * spare_size], kUntouched);
    }
    // Raw: the whole page and spare area, and no byte past it.
    std::vector<uint8_t> raw(total + 1, kUntouched), cells(total);
    ASSERT_EQ(rw(p, false, FLASH_READ_RAW, 0, 1, raw.data(), total + 1), 0);
    ASSERT_EQ(board_nand_peek(128 * 64, cells.data(), total), 0);
    EXPECT_EQ(memcmp(raw.data(), cells.data(), total), 0);
    EXPECT_EQ(raw[total], kUntouched);
  });
}

board_nand_partition entry(const char *name, uint32_t first, uint32_t blocks) {
  board_nand_partition e{};
  memcpy(e.name, name, strnlen(name, sizeof e.name));
  e.first_block = first;
  e.blocks = blocks;
  e.attr[0] = e.attr[1] = e.attr[2] = 0xFF;
  return e;
}

// 32 slots fill the item; the last one is found, and the count word, not
// the bytes after it, says how many there are.
TEST(FlashLimits, PartitionTableSlotsBoundsAndNamesEndWhereTheTableSays) {
  std::vector<board_nand_partition> table;
  table.push_back(entry("zod2apps", 128, 0xFFFFFFFFu));
  table.push_back(entry("edge", 511, 1));
  table.push_back(entry("over", 500, 13));
  table.push_back(entry("beyond", 512, 1));
  table.push_back(entry("whole", 500, 12));
  table.push_back(entry("abcdefghijklmnop", 10, 2));  // all 16 bytes, no NUL
  while (table.size() < 31) table.push_back(entry(("p" + std::to_string(table.size())).c_str(), 1, 1));
  table.push_back(entry("last", 20, 4));
  ASSERT_EQ(table.size(), 32u);
  board_nand_set_partitions(table.data(), (int)table.size());
  flt::run(
      flt::fresh_dir("lim-table"),
      [] {
        flash_client *c = flash_client_attach(FLASH_DEVICE_ID);
        ASSERT_NE(c, nullptr);
        const flash_ops *ops = flash_client_ops(c);
        struct {
          const char *name;
          int want;
          uint32_t first, blocks;
        } cases[] = {
            {"edge", 0, 511, 1},     {"over", -1, 0, 0},     {"beyond", -1, 0, 0},
            {"whole", 0, 500, 12},   {"last", 0, 20, 4},     {"abcdefghijklmnop", 0, 10, 2},
            {"abcdefghijklmnopq", 0, 10, 2},  // the first 16 characters decide
            {"abcdefghijklmno", -1, 0, 0},
        };
        for (auto &k : cases) {
          EXPECT_EQ(ops->open_partition(c, k.name), k.want) << k.name;
          if (k.want) continue;
          flash_info info{};
          ops->get_info(c, 0, &info);
          EXPECT_EQ(info.first_block, k.first) << k.name;
          EXPECT_EQ(info.block_count, k.blocks) << k.name;
        }
        auto *item = static_cast<uint8_t *>(smem_alloc_item(9, 912));
        ASSERT_NE(item, nullptr);
        uint32_t count = 31;
        memcpy(item + 12, &count, 4);
        EXPECT_EQ(ops->open_partition(c, "last"), -1);
        EXPECT_EQ(ops->open_partition(c, "edge"), 0);
        count = 33;  // more than the item holds: only its 32 slots are read
        memcpy(item + 12, &count, 4);
        EXPECT_EQ(ops->open_partition(c, "last"), 0);
        count = 0xFFFFFFFFu;
        memcpy(item + 12, &count, 4);
        EXPECT_EQ(ops->open_partition(c, "last"), 0);
        EXPECT_EQ(ops->open_partition(c, "nosuch"), -1);
        ops->close(c);
        flash_client_detach(c);
      },
      false);
}

// Three application handles, as many as partitions can be open; the
// fourth is refused and gives its partition open back.
TEST(FlashLimits, ThreeApplicationHandlesAndTheFourthLeavesNothingOpen) {
  const board_nand_partition parts[] = {entry("fota", 80, 48), entry("zod2apps", 256, 0xFFFFFFFFu)};
  board_nand_set_partitions(parts, 2);
  flt::run(
      flt::fresh_dir("lim-handles"),
      [] {
        fs_device_reset_state();
        fs_osal_reset_state();
        flash_part_reset_state();
        zubo_flash_handle h[4] = {};
        for (int i = 0; i < 3; i++) ASSERT_EQ(zubo_Flash_Open(&h[i], "fota"), 0) << i;
        EXPECT_EQ(zubo_Flash_Open(&h[3], "fota"), -1);
        EXPECT_EQ(h[3], 0u);
        flash_part_handle probe = nullptr;
        ASSERT_EQ(flash_part_open(&probe, "fota"), 0);
        flash_part_handle kept = probe;
        for (int i = 0; i < 3; i++) EXPECT_EQ(zubo_Flash_Close(&h[i]), 0) << i;
        std::vector<uint8_t> buf(2048);
        EXPECT_EQ(flash_part_read(kept, 0, 1, buf.data()), 0);  // open once more: the probe's
        EXPECT_EQ(flash_part_close(&probe), 0);
        EXPECT_EQ(flash_part_read(kept, 0, 1, buf.data()), -2);  // nothing open: the fourth gave its open back
        flash_part_reset_state();
      },
      false);
}

}  // namespace
