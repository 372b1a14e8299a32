// The NAND driver over the board's second chip, the parallel
// TC58NYG2S0HBAI4 that the parallel table lists: 2048 blocks of 64 pages of
// 4096 + 256 bytes, eight codewords a page, 8-bit ECC.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "board.h"
#include "flash_env.h"
#include "memheap.h"

namespace {

// The chip is chosen for the boots of this test only.
struct tc58_boot {
  tc58_boot() { board_nand_select_chip(BOARD_NAND_TC58NYG2S0HBAI4); }
  ~tc58_boot() { board_nand_select_chip(BOARD_NAND_W25N512GW); }
};

TEST(FlashTc58, IsProbedFromItsTableEntryAndKeepsFullPagesWithTheirSpareBytes) {
  tc58_boot chip;
  flt::run(flt::fresh_dir("tc58"), [] {
    board_nand_geometry g{};
    board_nand_get_geometry(&g);
    ASSERT_EQ(g.page_size, 4096u);
    flt::part p("0:ZOD2APPS");
    // Only the serial kind is probed; the part's own entry, not the maker
    // decoder (which reads 128 spare bytes and 1-bit ECC from its identify
    // bytes), gives its geometry.
    EXPECT_STREQ(p.info.device_name, "TC58NYG2S0HBAI4");
    EXPECT_EQ(p.info.maker_id, 0x98u);
    EXPECT_EQ(p.info.device_id, 0xACu);
    EXPECT_EQ(p.info.page_size, 4096u);
    EXPECT_EQ(p.info.total_page_size, 4096u + 256u);
    EXPECT_EQ(p.info.dev_word1 & 0x1F, 8u);  // the entry's ECC strength
    EXPECT_EQ(p.info.pages_per_block, 64u);
    EXPECT_EQ(p.info.first_block, 128u);
    EXPECT_EQ(p.info.block_count, 2048u - 128u);
    uint32_t spare_n = p.info.max_spare_udata_bytes;
    ASSERT_GT(spare_n, 0u);
    std::vector<uint8_t> buf(4096, 0);
    EXPECT_EQ(p.read(3, buf.data()), -5);
    for (uint32_t i = 0; i < 4096; i++) ASSERT_EQ(buf[i], 0xFF) << i;
    std::vector<uint8_t> data(4096), spare(spare_n);
    for (uint32_t i = 0; i < data.size(); i++) data[i] = (uint8_t)(i * 13 + 5);
    for (uint32_t i = 0; i < spare_n; i++) spare[i] = (uint8_t)(0xA0 + i);
    ASSERT_EQ(p.write(3, data.data(), 1, FLASH_READ_MAIN_SPARE, spare.data()), 0);
    std::vector<uint8_t> got(4096), gspare(spare_n);
    EXPECT_EQ(p.read(3, got.data(), 1, FLASH_READ_MAIN_SPARE, gspare.data()), 0);
    EXPECT_EQ(got, data);
    EXPECT_EQ(gspare, spare);
    // On the chip: the last codeword's bytes sit at the end of the main area.
    std::vector<uint8_t> raw(4096 + 256);
    ASSERT_EQ(board_nand_peek(128 * 64 + 3, raw.data(), (uint32_t)raw.size()), 0);
    EXPECT_EQ(memcmp(raw.data(), data.data(), 4096), 0);
    // Flipped bits within the strength are corrected on the way back.
    EXPECT_EQ(p.erase(0), 0);
    EXPECT_EQ(p.read(3, got.data()), -5);
    ASSERT_EQ(p.write(5, data.data()), 0);
    board_nand_bit_flips(128 * 64 + 5, 2);
    EXPECT_EQ(p.read(5, got.data()), 0);
    EXPECT_EQ(got, data);
  });
}

// A page the controller cannot correct is read again raw for the erased
// check: on this chip that copy is a whole 4352-byte page. A torn program
// (past its first codeword) and a worn page both fail the read, and the
// driver's neighbours in the system heap stay whole: the heap walks clean
// and the BAM pipes still carry every later operation.
TEST(FlashTc58, TornAndWornPagesFailTheReadAndTheRawCopyStaysInItsBuffer) {
  tc58_boot chip;
  flt::run(flt::fresh_dir("tc58-bad"), [] {
    flt::part p("0:ZOD2APPS");
    std::vector<uint8_t> data(4096), got(4096);
    for (uint32_t i = 0; i < data.size(); i++) data[i] = (uint8_t)(i * 29 + 1);
    board_nand_tear_next_program(1300);
    ASSERT_EQ(p.write(3, data.data()), 0);
    ASSERT_EQ(p.write(5, data.data()), 0);
    board_nand_bit_flips(128 * 64 + 5, 9);  // one beyond the 8-bit strength
    for (uint32_t page : {3u, 5u}) {
      SCOPED_TRACE(page);
      EXPECT_EQ(p.read(page, got.data()), -1);
      sysheap_debug_check();  // a broken block header is a fatal error
      ASSERT_EQ(p.write(7 + page, data.data()), 0);
      EXPECT_EQ(p.read(7 + page, got.data()), 0);
      EXPECT_EQ(got, data);
    }
    EXPECT_EQ(p.erase(0), 0);
    EXPECT_EQ(p.read(3, got.data()), -5);
  });
}

// The larger page's bounds: a raw read takes the whole 4352 bytes and no
// byte more, a spare read the 32 user bytes and no byte more.
TEST(FlashTc58, RawAndSpareReadsStopAtTheLargerPage) {
  tc58_boot chip;
  flt::run(flt::fresh_dir("tc58-sizes"), [] {
    flt::part p("0:ZOD2APPS");
    const uint32_t total = p.info.total_page_size, ms = p.info.max_spare_udata_bytes;
    ASSERT_EQ(total, 4096u + 256u);
    ASSERT_EQ(ms, 32u);
    std::vector<uint8_t> data(4096), spare(ms + 1, 0x3C);
    for (uint32_t i = 0; i < data.size(); i++) data[i] = (uint8_t)(i * 7 + 3);
    for (uint32_t i = 0; i < ms; i++) spare[i] = (uint8_t)(0x40 + i);
    ASSERT_EQ(p.write(9, data.data(), 1, FLASH_READ_MAIN_SPARE, spare.data()), 0);
    std::vector<uint8_t> raw(total + 1, 0xA5), cells(total);
    flash_page_iovec run{9, 1, total + 1, 0};
    flash_dma_iovec bufs[2] = {{(uint32_t)(uintptr_t)raw.data(), 0, total + 1, 1}, {0, 0, 0, 1}};
    ASSERT_EQ(p.ops->read_pages(p.c, FLASH_READ_RAW, bufs, &run), 0);
    ASSERT_EQ(board_nand_peek(128 * 64 + 9, cells.data(), total), 0);
    EXPECT_EQ(memcmp(raw.data(), cells.data(), total), 0);
    EXPECT_EQ(raw[total], 0xA5);
    std::vector<uint8_t> main(4096), got(ms + 1, 0xA5);
    flash_page_iovec srun{9, 1, 4096, ms + 1};
    flash_dma_iovec sbufs[2] = {{(uint32_t)(uintptr_t)main.data(), 0, 4096, 1}, {(uint32_t)(uintptr_t)got.data(), 0, ms + 1, 1}};
    ASSERT_EQ(p.ops->read_pages(p.c, FLASH_READ_MAIN_SPARE, sbufs, &srun), 0);
    EXPECT_EQ(main, data);
    EXPECT_EQ(memcmp(got.data(), spare.data(), ms), 0);
    EXPECT_EQ(got[ms], 0xA5);
  });
}

// Raw programs take the whole page of this chip: a bad-block mark and a page
// copy (raw read, raw program) both reach its last spare byte.
TEST(FlashTc58, BadBlockMarksAndRawCopiesCoverTheWholeLargerPage) {
  tc58_boot chip;
  flt::run(flt::fresh_dir("tc58-raw"), [] {
    flt::part p("0:ZOD2APPS");
    EXPECT_EQ(p.info.total_page_size, 4096u + 256u);
    std::vector<uint8_t> data(4096), spare(p.info.max_spare_udata_bytes), got(4096), gspare(spare.size());
    for (uint32_t i = 0; i < data.size(); i++) data[i] = (uint8_t)(i * 5 + 1);
    for (uint32_t i = 0; i < spare.size(); i++) spare[i] = (uint8_t)(0x80 + i);
    ASSERT_EQ(p.write(1, data.data(), 1, FLASH_READ_MAIN_SPARE, spare.data()), 0);
    flash_page_copy c{1, 70, 1};
    EXPECT_EQ(p.ops->copy_pages(p.c, &c, 1), 0);
    EXPECT_EQ(p.read(70, got.data(), 1, FLASH_READ_MAIN_SPARE, gspare.data()), 0);
    EXPECT_EQ(got, data);
    EXPECT_EQ(gspare, spare);
    std::vector<uint8_t> a(4352), b(4352);
    ASSERT_EQ(board_nand_peek(128 * 64 + 1, a.data(), 4352), 0);
    ASSERT_EQ(board_nand_peek(128 * 64 + 70, b.data(), 4352), 0);
    EXPECT_EQ(a, b);
    EXPECT_EQ(p.ops->block_set_state(p.c, 6, FLASH_BLOCK_BAD), 0);
    uint32_t st = 0;
    EXPECT_EQ(p.ops->block_get_state(p.c, 6, &st), 0);
    EXPECT_EQ(st, FLASH_BLOCK_BAD);
    EXPECT_EQ(p.ops->block_get_state(p.c, 7, &st), 0);
    EXPECT_EQ(st, FLASH_BLOCK_OK);
    EXPECT_EQ(p.erase(6), -1);  // a marked block refuses to erase
  });
}

}  // namespace
