// Bit-field packing: fields land on the right stream bits and nothing else
// changes, checked against a bit-at-a-time model of the stream.
#include "bit.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <ostream>
#include <string>

#include "board.h"

// The error-fatal path ends the process as a chip reset.
#define EXPECT_FATAL(statement) EXPECT_EXIT(statement, ::testing::ExitedWithCode(BOARD_EXIT_RESET), "")

namespace {

using buffer = std::array<uint8_t, 24>;

bool get_bit(const uint8_t *b, uint32_t p) { return (b[p / 8] >> (7 - p % 8)) & 1; }
void set_bit(uint8_t *b, uint32_t p, bool v) {
  uint8_t m = static_cast<uint8_t>(0x80 >> (p % 8));
  b[p / 8] = static_cast<uint8_t>(v ? b[p / 8] | m : b[p / 8] & ~m);
}

buffer pattern(uint8_t seed) {
  buffer b{};
  for (size_t i = 0; i < b.size(); i++) b[i] = static_cast<uint8_t>(seed * 37 + i * 101 + 0x5A);
  return b;
}

// What packing the low length bits of value at position must leave.
buffer model_pack(buffer b, uint64_t value, uint32_t position, unsigned length) {
  for (unsigned i = 0; i < length; i++) set_bit(b.data(), position + i, (value >> (length - 1 - i)) & 1);
  return b;
}

uint64_t low_bits(uint64_t v, unsigned n) { return n >= 64 ? v : v & ((uint64_t{1} << n) - 1); }

TEST(BitPack, Pack8AcrossAByteBoundaryWritesStreamBitsSixToEight) {
  buffer b{};
  bit_pack8(0x5, b.data(), 6, 3);
  EXPECT_EQ(b[0], 0x02);
  EXPECT_EQ(b[1], 0x80);
  EXPECT_EQ(b[2], 0x00);
}

struct field_case {
  unsigned width;
  uint32_t position;
  uint16_t length;
};
void PrintTo(const field_case &c, std::ostream *os) {
  *os << "pack" << c.width << " at " << c.position << " length " << c.length;
}

class BitPackFields : public testing::TestWithParam<field_case> {};

// Packs through the member of the case's width and reads the field back.
uint64_t pack_and_unpack(unsigned width, uint64_t value, uint8_t *b, uint32_t p, uint16_t n) {
  switch (width) {
  case 8:
    bit_pack8(static_cast<uint8_t>(value), b, p, n);
    return bit_unpack8(b, p, n);
  case 16:
    bit_pack16(static_cast<uint16_t>(value), b, p, n);
    return bit_unpack16(b, p, n);
  case 32:
    bit_pack32(static_cast<uint32_t>(value), b, p, n);
    return bit_unpack32(b, p, n);
  default: {
    bit_pack64(value, b, p, n);
    uint64_t out = 0;
    bit_unpack64(b, p, n, &out);
    return out;
  }
  }
}

TEST_P(BitPackFields, PackedFieldReadsBackAndLeavesEveryOtherBitAlone) {
  const field_case c = GetParam();
  for (uint64_t value : {0xFFFFFFFFFFFFFFFFull, 0x0123456789ABCDEFull, 0xA5A5A5A5A5A5A5A5ull, 0ull}) {
    uint64_t v = low_bits(value, c.width);
    buffer b = pattern(static_cast<uint8_t>(c.position));
    buffer expected = model_pack(b, v, c.position, c.length);
    EXPECT_EQ(pack_and_unpack(c.width, v, b.data(), c.position, c.length), low_bits(v, c.length))
        << std::hex << value;
    EXPECT_EQ(b, expected) << std::hex << value;
  }
}

INSTANTIATE_TEST_SUITE_P(Members, BitPackFields,
                         testing::Values(field_case{8, 0, 8}, field_case{8, 3, 1}, field_case{8, 13, 8},
                                         field_case{8, 7, 2}, field_case{16, 0, 16}, field_case{16, 5, 16},
                                         field_case{16, 17, 9}, field_case{32, 0, 32}, field_case{32, 3, 32},
                                         field_case{32, 9, 20}, field_case{64, 0, 64}, field_case{64, 7, 64},
                                         field_case{64, 12, 33}, field_case{64, 1, 1}),
                         [](const testing::TestParamInfo<field_case> &info) {
                           const field_case &c = info.param;
                           return "Pack" + std::to_string(c.width) + "At" + std::to_string(c.position) + "Length" +
                                  std::to_string(c.length);
                         });

TEST(BitPack, UnpackClearsTheOutValueAndZeroLengthTouchesNothing) {
  buffer b = pattern(1);
  const buffer before = b;
  uint64_t out = ~0ull;
  bit_unpack64(b.data(), 4, 0, &out);
  EXPECT_EQ(out, 0u);
  bit_pack32(0xFFFFFFFF, b.data(), 4, 0);
  EXPECT_EQ(b, before);
  EXPECT_EQ(bit_unpack16(b.data(), 4, 0), 0u);
}

struct copy_case {
  uint32_t from;
  uint32_t to;
  uint16_t length;
};
void PrintTo(const copy_case &c, std::ostream *os) {
  *os << "from " << c.from << " to " << c.to << " length " << c.length;
}

class BitCopyFields : public testing::TestWithParam<copy_case> {};

TEST_P(BitCopyFields, CopiesTheFieldAndKeepsTheDestinationsOtherBits) {
  const copy_case c = GetParam();
  const buffer src = pattern(7);
  buffer dst = pattern(90);
  buffer expected = dst;
  for (uint32_t i = 0; i < c.length; i++) set_bit(expected.data(), c.to + i, get_bit(src.data(), c.from + i));
  bit_copy(src.data(), c.from, dst.data(), c.to, c.length);
  EXPECT_EQ(dst, expected);

  // The same field from the source laid out as byte-swapped 16-bit words.
  std::array<uint16_t, 12> words{};
  for (size_t w = 0; w < words.size(); w++) words[w] = static_cast<uint16_t>(src[2 * w] << 8 | src[2 * w + 1]);
  dst = pattern(90);
  bit_copy_swapped(words.data(), c.from, dst.data(), c.to, c.length);
  EXPECT_EQ(dst, expected);
}

INSTANTIATE_TEST_SUITE_P(Offsets, BitCopyFields,
                         testing::Values(copy_case{0, 0, 64},    // whole bytes
                                         copy_case{3, 11, 70},   // equal offsets in the byte
                                         copy_case{5, 13, 2},    // inside one byte
                                         copy_case{1, 0, 60},    // offsets differ
                                         copy_case{6, 2, 100}, copy_case{0, 7, 9}, copy_case{9, 3, 1}),
                         [](const testing::TestParamInfo<copy_case> &info) {
                           const copy_case &c = info.param;
                           return "From" + std::to_string(c.from) + "To" + std::to_string(c.to) + "Length" +
                                  std::to_string(c.length);
                         });

TEST(BitCopy, SwappedFromOneAndTwoStartAtTheWordsHighByte) {
  const std::array<uint16_t, 2> words = {0x1234, 0x5678};  // stream 12 34 56 78
  buffer dst{};
  bit_copy_swapped_from1(words.data(), dst.data(), 16);  // stream bits 1..16
  EXPECT_EQ(dst[0], 0x24);
  EXPECT_EQ(dst[1], 0x68);
  dst = buffer{};
  bit_copy_swapped_from2(words.data(), dst.data(), 12);  // stream bits 2..13
  EXPECT_EQ(dst[0], 0x48);
  EXPECT_EQ(dst[1], 0xD0);
  EXPECT_EQ(dst[2], 0x00);
}

TEST(BitDeathTest, NullBuffersAndOverwideFieldsAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  buffer b{};
  uint64_t out = 0;
  EXPECT_FATAL(bit_pack8(1, nullptr, 0, 1));
  EXPECT_FATAL(bit_unpack32(nullptr, 0, 1));
  EXPECT_FATAL(bit_unpack64(b.data(), 0, 1, nullptr));
  EXPECT_FATAL(bit_copy(nullptr, 0, b.data(), 0, 8));
  EXPECT_FATAL(bit_copy_swapped(reinterpret_cast<const uint16_t *>(b.data()), 0, nullptr, 0, 8));
  EXPECT_FATAL(bit_pack8(1, b.data(), 0, 9));
  EXPECT_FATAL(bit_unpack16(b.data(), 0, 17));
  EXPECT_FATAL(bit_unpack64(b.data(), 0, 65, &out));
}

}  // namespace
