// The Internet checksum's sum against RFC 1071's worked example and the
// properties that section 2 of it gives the sum.
#include "inet_cksum.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

struct sum_case {
  const char *name;
  std::vector<uint8_t> bytes;
  uint16_t sum;  // as the words lie: the low byte first
};

TEST(InetCksum, SumsMatchTheWorkedExamples) {
  const sum_case cases[] = {
      {"RFC 1071's example", {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7}, 0xf2dd},
      {"nothing", {}, 0x0000},
      {"one byte is a word's low byte", {0xab}, 0x00ab},
      {"odd tail after words", {0x34, 0x12, 0x01}, 0x1235},
      {"end-around carry", {0xff, 0xff, 0x01, 0x00}, 0x0001},
      {"negative zero stays", {0xff, 0xff, 0x00, 0x00}, 0xffff},
      {"carries that carry again", {0xff, 0xff, 0xff, 0xff, 0x01, 0x00}, 0x0001},
  };
  for (const sum_case &c : cases)
    EXPECT_EQ(inet_cksum_add(0, c.bytes.data(), static_cast<uint32_t>(c.bytes.size())), c.sum) << c.name;
  // The example's checksum is the complement, 0x220d in network order.
  const uint8_t rfc[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  const uint16_t field = static_cast<uint16_t>(~inet_cksum_add(0, rfc, sizeof rfc));
  uint8_t wire[2];
  memcpy(wire, &field, 2);
  EXPECT_EQ(wire[0], 0x22);
  EXPECT_EQ(wire[1], 0x0d);
}

TEST(InetCksum, FoldAddsEveryCarryBack) {
  EXPECT_EQ(inet_cksum_fold(0), 0x0000);
  EXPECT_EQ(inet_cksum_fold(0xffff), 0xffff);
  EXPECT_EQ(inet_cksum_fold(0x10000), 0x0001);
  EXPECT_EQ(inet_cksum_fold(0x1ffff), 0x0001) << "the first fold carries again";
  EXPECT_EQ(inet_cksum_fold(0x12345678), 0x68ac);
  EXPECT_EQ(inet_cksum_fold(0xffffffffffffull), 0xffff);
}

// Section 2: the sum is independent of byte order (swapped words give the
// swapped sum) and may be taken in pieces of whole words and added up.
TEST(InetCksum, SumIsByteOrderIndependentAndIncremental) {
  std::vector<uint8_t> data(1001);
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 37 + 11);
  const uint32_t n = static_cast<uint32_t>(data.size());
  const uint16_t whole = inet_cksum_add(0, data.data(), n);
  std::vector<uint8_t> swapped(data.size() + 1, 0);
  for (size_t i = 0; i + 1 < swapped.size(); i += 2) {
    swapped[i] = i + 1 < data.size() ? data[i + 1] : 0;
    swapped[i + 1] = data[i];
  }
  const uint16_t other = inet_cksum_add(0, swapped.data(), static_cast<uint32_t>(swapped.size()));
  EXPECT_EQ(static_cast<uint16_t>(other >> 8 | other << 8), whole);
  for (uint32_t cut : {0u, 2u, 500u, 1000u}) {
    const uint16_t head = inet_cksum_add(0, data.data(), cut);
    EXPECT_EQ(inet_cksum_add(head, data.data() + cut, n - cut), whole) << "cut at " << cut;
  }
}

}  // namespace
