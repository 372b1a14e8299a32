// The F3 trace ring's records: argument widths, the time stamp, wrap-around
// at any byte, the filters, and writers on two threads at once.
#include "f3_trace.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kernel_fixture.h"

namespace {

constexpr f3_msg_const kHigh = {10, 0, F3_LVL_HIGH, {"t.c:high"}};
constexpr f3_msg_const kMed = {11, 0, F3_LVL_MED, {"t.c:med"}};

std::vector<uint8_t> ring_at(uint32_t offset, uint32_t len) {
  std::vector<uint8_t> out(len);
  for (uint32_t i = 0; i < len; i++) out[i] = f3_trace_ring.ring[(offset + i) % F3_TRACE_RING_SIZE];
  return out;
}

uint32_t get32(const std::vector<uint8_t> &b, size_t at) {
  uint32_t v;
  memcpy(&v, &b[at], 4);
  return v;
}

struct F3Trace : ::testing::Test {
  void SetUp() override { f3_trace_reset_state(); }
};

TEST_F(F3Trace, ArgumentsArePackedToTheNarrowestCommonWidth) {
  const uint32_t small[] = {5, 0x1234, 7};
  f3_trace_set_config(0x01, 0xFF & ~F3_TRACE_DETAIL_TIMESTAMP);
  f3_trace_write(&kHigh, small, 3, nullptr, 0, F3_TRACE_KIND_HASHED);
  ASSERT_EQ(f3_trace_ctl.write_offset, 10u + 3 * 2);
  auto r = ring_at(0, 16);
  EXPECT_EQ(get32(r, 0), F3_TRACE_MAGIC);
  uint16_t ctl = (uint16_t)(r[4] | r[5] << 8);
  EXPECT_EQ(ctl, 0x2000 | 3 << 8 | 2 << 2 | 1 | 1 << 4);
  EXPECT_EQ(get32(r, 6), (uint32_t)(uintptr_t)&kHigh);
  EXPECT_EQ(r[10] | r[11] << 8, 5);
  EXPECT_EQ(r[12] | r[13] << 8, 0x1234);

  const uint32_t wide[] = {5, 0x01000000, 7};
  f3_trace_write(&kHigh, wide, 3, nullptr, 0, F3_TRACE_KIND_PLAIN);
  EXPECT_EQ(f3_trace_ctl.write_offset, 16u + 10 + 12);
  const uint32_t three[] = {0x10000, 1};
  f3_trace_write(&kHigh, three, 2, nullptr, 0, F3_TRACE_KIND_PLAIN);
  EXPECT_EQ(f3_trace_ctl.write_offset, 38u + 10 + 6);
}

TEST_F(F3Trace, ARecordStraddlingTheEndContinuesAtZeroAndMarksTheWrap) {
  f3_trace_write(&kHigh, nullptr, 0, nullptr, 0, F3_TRACE_KIND_HASHED);  // sets the ring up
  f3_trace_ctl.write_offset = F3_TRACE_RING_SIZE - 3;
  const uint64_t stamp = 0x1122334455667788ull;
  const uint32_t args[] = {0xAB};
  f3_trace_write(&kHigh, args, 1, &kHigh, stamp, F3_TRACE_KIND_HASHED);
  EXPECT_EQ(f3_trace_ctl.wrapped, 1);
  EXPECT_EQ(f3_trace_ctl.write_offset, 10u + 6 + 1 - 3);
  auto r = ring_at(F3_TRACE_RING_SIZE - 3, 17);
  EXPECT_EQ(get32(r, 0), F3_TRACE_MAGIC);
  // The diagnostic-buffer record's time: bits 16-31, then 32-63.
  EXPECT_EQ(r[10] | r[11] << 8, 0x5566);
  EXPECT_EQ(get32(r, 12), 0x11223344u);
  EXPECT_EQ(r[16], 0xAB);
}

TEST_F(F3Trace, FiltersDecideWhatIsStored) {
  // Only messages that got a diagnostic-buffer record.
  f3_trace_set_config(0x09, 0xFF);
  f3_trace_write(&kHigh, nullptr, 0, nullptr, 0, F3_TRACE_KIND_HASHED);
  EXPECT_EQ(f3_trace_ctl.write_offset, 0u);
  // Level filter 0x2: a level 0x4 message is not stored, a 0x2 one is.
  f3_trace_set_config(0x01, 0x10 | 0x03);
  EXPECT_EQ(f3_trace_ctl.level_filter, 0x2u);
  f3_trace_write(&kHigh, nullptr, 0, nullptr, 0, F3_TRACE_KIND_HASHED);
  EXPECT_EQ(f3_trace_ctl.write_offset, 0u);
  f3_trace_write(&kMed, nullptr, 0, &kMed, 0, F3_TRACE_KIND_HASHED);
  EXPECT_EQ(f3_trace_ctl.write_offset, 16u);
  // Tracing off, and the kind that does not exist.
  f3_trace_set_config(0x00, 0xFF);
  f3_trace_write(&kMed, nullptr, 0, nullptr, 0, F3_TRACE_KIND_HASHED);
  f3_trace_set_config(0x01, 0xFF);
  f3_trace_write(&kMed, nullptr, 0, nullptr, 0, 3);
  EXPECT_EQ(f3_trace_ctl.write_offset, 16u);
  // The wide bits widen the filter.
  f3_trace_set_config(0x01, 0x04);
  EXPECT_EQ(f3_trace_ctl.level_filter, 0xFFFFFFE0u);
}

TEST_F(F3Trace, TwoThreadsWritingAtOnceGetDisjointRecords) {
  f3_trace_set_config(0x01, 0xFF & ~F3_TRACE_DETAIL_TIMESTAMP);
  constexpr int kEach = 500;
  kt::run([] {
    kt::thread a, b;
    auto writer = [](uint32_t tag) {
      return [tag] {
        for (int i = 0; i < kEach; i++) {
          const uint32_t args[] = {tag};
          f3_trace_write(&kHigh, args, 1, nullptr, 0, F3_TRACE_KIND_HASHED);
          if (i % 7 == 0) kt::preemption_point();
        }
      };
    };
    a.create("a", 16, writer(1), 16, TX_AUTO_START, 1);
    b.create("b", 16, writer(2), 16, TX_AUTO_START, 1);
    tx_thread_sleep(1000);
  });
  ASSERT_EQ(f3_trace_ctl.write_offset, 2u * kEach * 11);
  int counts[3] = {};
  for (uint32_t at = 0; at < 2u * kEach * 11; at += 11) {
    auto r = ring_at(at, 11);
    ASSERT_EQ(get32(r, 0), F3_TRACE_MAGIC) << at;
    ASSERT_TRUE(r[10] == 1 || r[10] == 2);
    counts[r[10]]++;
  }
  EXPECT_EQ(counts[1], kEach);
  EXPECT_EQ(counts[2], kEach);
}

TEST_F(F3Trace, TheDeviceConfigurationAppliesAndTheMissingItemsKeepIt) {
  f3_trace_set_config(0x09, 0x00);
  // The directory is the chip's: read on a running board.
  kt::run([] { diag_f3_trace_devcfg(); });
  EXPECT_EQ(f3_trace_ctl.control, 0x01);
  EXPECT_EQ(f3_trace_ctl.detail, 0xFF);
  EXPECT_EQ(f3_trace_ctl.config_source, F3_TRACE_SOURCE_DEVCFG);
  // No root file system is mounted: nothing is read, nothing changes.
  kt::run([] { diag_f3_trace_nvcfg(); });
  EXPECT_EQ(f3_trace_ctl.control, 0x01);
  EXPECT_EQ(f3_trace_ctl.config_source, F3_TRACE_SOURCE_DEVCFG);
}

}  // namespace
