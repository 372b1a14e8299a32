// The log's pages: records packed until the next would not fit, the end
// marker, sequence and CRC that make a page valid, and the sequence's wrap.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "fs_log.h"
#include "fs_osal.h"

namespace {

constexpr uint32_t kPage = 512;

struct captured {
  std::vector<std::vector<uint8_t>> pages;
};

uint32_t capture(void *ctx, fs_log *log) {
  static_cast<captured *>(ctx)->pages.emplace_back(log->buf, log->buf + kPage);
  return log->queue[log->current];
}

struct log_fixture {
  fs_log log{};
  captured out;
  log_fixture() {
    fs_malloc_init();
    fs_log_init(&log, kPage, capture, nullptr, &out);
    log.ring.pages_per_block = 64;
    for (uint32_t p = 1; p < 60; p++) fs_log_push_ahead(&log, p);
  }
};

TEST(FsLog, ARecordThatDoesNotFitStartsANewPageAndEveryPageChecks) {
  log_fixture f;
  uint32_t args[3] = {1, 2, 3};
  // 8 bytes of header, then 13 bytes a record: 38 fit in 512 with room for
  // the end marker and the CRC; the 39th opens the next page.
  for (int i = 0; i < 39; i++) fs_log_add(&f.log, FS_LOG_WRITE_REPLACE, args);
  ASSERT_EQ(f.out.pages.size(), 1u);
  EXPECT_EQ(f.log.off, 8u + 13);
  fs_log_write_page(&f.log);
  ASSERT_EQ(f.out.pages.size(), 2u);
  uint32_t seq = 0;
  for (uint32_t i = 0; i < 2; i++) {
    EXPECT_TRUE(fs_log_page_valid(f.out.pages[i].data(), kPage, &seq));
    EXPECT_EQ(seq, i + 1);
  }
  EXPECT_EQ(f.out.pages[0][8 + 38 * 13], FS_LOG_PAGE_END);
  EXPECT_EQ(fs_log_pages_written(&f.log), 2u);
  fs_log_write_page(&f.log);  // empty: nothing programmed
  EXPECT_EQ(f.out.pages.size(), 2u);
}

TEST(FsLog, APageWithAChangedByteABadTailOrErasedRecordsIsInvalid) {
  log_fixture f;
  uint32_t args[2] = {7, 9};
  fs_log_add(&f.log, FS_LOG_WRITE, args);
  fs_log_add(&f.log, FS_LOG_TXN_END, nullptr);
  fs_log_write_page(&f.log);
  const std::vector<uint8_t> good = f.out.pages[0];
  uint32_t seq;
  ASSERT_TRUE(fs_log_page_valid(good.data(), kPage, &seq));
  struct {
    uint32_t at;
    uint8_t value;
  } spoilt[] = {{9, 0x55}, {0, 0x02}, {kPage - 1, 0x01}, {8, 0xFF}};
  for (const auto &s : spoilt) {
    std::vector<uint8_t> p = good;
    p[s.at] = s.value;
    EXPECT_FALSE(fs_log_page_valid(p.data(), kPage, &seq)) << s.at;
  }
  std::vector<uint8_t> p = good;
  p[4] = 0;  // bytes 4 to 7 are outside the CRC
  EXPECT_TRUE(fs_log_page_valid(p.data(), kPage, &seq));
}

TEST(FsLog, TheSequenceNumberAfter0xFFFFFFFEIsOne) {
  log_fixture f;
  f.log.seq = 0xFFFFFFFDu;
  for (int i = 0; i < 3; i++) {
    fs_log_add(&f.log, FS_LOG_TXN_BEGIN, nullptr);
    fs_log_write_page(&f.log);
  }
  uint32_t seq[3];
  for (int i = 0; i < 3; i++) ASSERT_TRUE(fs_log_page_valid(f.out.pages[i].data(), kPage, &seq[i]));
  EXPECT_EQ(seq[0], 0xFFFFFFFEu);
  EXPECT_EQ(seq[1], 1u);
  EXPECT_EQ(seq[2], 2u);
}

TEST(FsLogDeathTest, ARecordWithArgumentsButNoneGivenIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        log_fixture f;
        fs_log_add(&f.log, FS_LOG_WRITE, nullptr);
      },
      "err_fatal_raise fs_log.cpp:[0-9]+ \\(133 0 0\\)");
}

}  // namespace
