// Bounded copies: never more than the smaller size, and overlap-safe moves.
#include "mem_copy.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "memmove_bytes.h"

namespace {

TEST(MemcpyBounded, CopiesTheSmallerOfTheTwoSizes) {
  const struct {
    uint32_t dst_size, src_size, copied;
  } cases[] = {{4, 10, 4}, {10, 4, 4}, {6, 6, 6}, {0, 10, 0}, {10, 0, 0}};
  for (const auto &c : cases) {
    char dst[16];
    std::memset(dst, '.', sizeof dst);
    const char src[] = "ABCDEFGHIJKLMNO";
    EXPECT_EQ(memcpy_bounded(dst, c.dst_size, src, c.src_size), c.copied);
    EXPECT_EQ(std::string(dst, 16), std::string(src, c.copied) + std::string(16 - c.copied, '.'))
        << c.dst_size << "/" << c.src_size;
  }
}

TEST(SafeMemmove, OverlappingMovesComeOutRightInBothDirections) {
  const struct {
    int dst_off, src_off;
    uint32_t dst_size, src_size;
    const char *expected;
    uint32_t copied;
  } cases[] = {
      {2, 0, 6, 8, "0101234589", 6},   // destination above: copied from the top
      {0, 2, 10, 5, "2345656789", 5},  // destination below: copied from the bottom
      {3, 3, 7, 7, "0123456789", 7},   // same place: nothing moves
      {1, 0, 3, 9, "0012456789", 3},   // bounded by the destination
  };
  for (const auto &c : cases) {
    char buf[] = "0123456789";
    EXPECT_EQ(safe_memmove(buf + c.dst_off, c.dst_size, buf + c.src_off, c.src_size), c.copied);
    EXPECT_STREQ(buf, c.expected) << c.dst_off << "<-" << c.src_off;
  }
}

TEST(MemmoveBytes, MovesExactlyCountBytes) {
  char buf[] = "abcdefgh";
  memmove_bytes(buf + 1, buf, 0);
  EXPECT_STREQ(buf, "abcdefgh");
  memmove_bytes(buf + 1, buf, 7);
  EXPECT_STREQ(buf, "aabcdefg");
}

}  // namespace
