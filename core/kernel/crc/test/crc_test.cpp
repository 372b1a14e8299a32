// CRC forms against the published check values and a bit-serial reference
// model that shares nothing with the tables.
#include "crc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "board.h"

// The error-fatal path ends the process as a chip reset.
#define EXPECT_FATAL(statement) EXPECT_EXIT(statement, ::testing::ExitedWithCode(BOARD_EXIT_RESET), "")

namespace {

// Checks the CRC functions against catalogue values for the digits 1 to 9, against a model that
// works one bit at a time, and against themselves for split and empty input. Each crc_model
// constant holds one CRC's parameters, and reference_crc interprets them. The tests share only
// constants, so their order does not matter.
const uint8_t kCheck[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};

// The textbook parameter model: an MSB-first register fed one message bit
// at a time; reflected CRCs feed each byte lowest bit first and reverse the
// register at the end.
struct crc_model {
  unsigned width;
  // Written MSB-first without the top term, even for reflected CRCs: X-25 has 0x1021 here, where
  // crc.cpp uses the bit-reversed 0x8408.
  uint32_t poly;
  // Not read by reference_crc, which takes its start value as an argument so that a test can pass
  // another seed.
  uint32_t init;
  bool reflected;
  uint32_t xorout;
};

// Mirrors the low width bits and drops the rest: 0x31 over 8 bits becomes 0x8C.
uint32_t reflect(uint32_t v, unsigned width) {
  uint32_t r = 0;
  for (unsigned i = 0; i < width; i++)
    if (v & (1u << i)) r |= 1u << (width - 1 - i);
  return r;
}

uint32_t reference_crc(const crc_model &m, uint32_t init, const uint8_t *data, uint32_t bits) {
  // Width 32 is handled apart because shifting a 32-bit one by 32 is undefined.
  const uint32_t mask = m.width == 32 ? 0xFFFFFFFFu : (1u << m.width) - 1;
  uint32_t crc = init & mask;
  for (uint32_t n = 0; n < bits; n++) {
    uint8_t byte = data[n / 8];
    unsigned pos = n % 8;
    // For n = 9 the byte is data[1], and the bit is bit 1 in reflected order or bit 6 otherwise.
    uint32_t bit = m.reflected ? (byte >> pos) & 1 : (byte >> (7 - pos)) & 1;
    uint32_t top = (crc >> (m.width - 1)) & 1;
    crc = (crc << 1) & mask;
    // The top bit was saved before the shift pushed it out; the polynomial goes in when it differs
    // from the message bit.
    if (top ^ bit) crc ^= m.poly & mask;
  }
  if (m.reflected) crc = reflect(crc, m.width);
  return (crc ^ m.xorout) & mask;
}

const crc_model kX25 = {16, 0x1021, 0xFFFF, true, 0xFFFF};
const crc_model kGenibus = {16, 0x1021, 0xFFFF, false, 0xFFFF};
// The same polynomial that crc.cpp gets by masking the x^30 term off 0x6030B9C7.
const crc_model kCdma30 = {30, 0x2030B9C7, 0x3FFFFFFF, false, 0x3FFFFFFF};
const crc_model kMpeg2 = {32, 0x04C11DB7, 0xFFFFFFFF, false, 0};

uint8_t reverse_byte(uint8_t b) { return (uint8_t)reflect(b, 8); }

TEST(Crc, CheckValuesMatchPublishedCatalogue) {
  // CRC-32/ISO-HDLC is the same register as MPEG-2 with the bytes and the
  // result reflected and a final XOR, so it checks the CRC-32 table too.
  uint8_t reversed[sizeof kCheck];
  for (size_t i = 0; i < sizeof kCheck; i++) reversed[i] = reverse_byte(kCheck[i]);
  uint32_t iso_hdlc = reflect(crc32_calc_bits(reversed, 72, 0xFFFFFFFF), 32) ^ 0xFFFFFFFF;

  // The calls mix units: 72 is a length in bits and 9 a length in bytes, both covering the nine
  // digits.
  struct {
    const char *name;
    uint32_t got;
    uint32_t want;
  } cases[] = {
      {"CRC-16/X-25 calc", crc16_reflected_calc(kCheck, 72), 0x906E},
      {"CRC-16/X-25 step", crc16_reflected_step(0, kCheck, 9), 0x906E},
      {"CRC-16/GENIBUS", crc16_step(0, kCheck, 9), 0xD64E},
      {"CRC-16/CCITT-FALSE", (uint16_t)~crc16_step(0, kCheck, 9), 0x29B1},
      {"CRC-30/CDMA calc", crc30_calc(kCheck, 72), 0x04C34ABF},
      {"CRC-30/CDMA step", crc30_step(0, kCheck, 72), 0x04C34ABF},
      {"CRC-32/MPEG-2", crc32_calc_bits(kCheck, 72, 0xFFFFFFFF), 0x0376E6E7},
      {"CRC-32/ISO-HDLC", iso_hdlc, 0xCBF43926},
  };
  for (const auto &c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(Crc, EveryFormMatchesBitSerialReferenceAtAnyBitLength) {
  // A fixed seed gives the same data on every run, so a failing bit length can be reproduced.
  std::mt19937 rng(1321);
  std::vector<uint8_t> data(40);
  // The longest case, 311 bits, touches 39 bytes and so stays inside the 40-byte vector.
  for (uint32_t bits = 0; bits <= 8 * 38 + 7; bits++) {
    for (auto &b : data) b = (uint8_t)rng();
    const uint8_t *d = data.data();
    ASSERT_EQ(crc16_reflected_calc(d, (uint16_t)bits), reference_crc(kX25, kX25.init, d, bits)) << bits;
    ASSERT_EQ(crc30_calc(d, (uint16_t)bits), reference_crc(kCdma30, kCdma30.init, d, bits)) << bits;
    ASSERT_EQ(crc32_calc_bits(d, (uint16_t)bits, 0xFFFFFFFF), reference_crc(kMpeg2, kMpeg2.init, d, bits)) << bits;
    // An arbitrary start value shows that the seed enters the CRC-32 register unchanged.
    ASSERT_EQ(crc32_calc_bits(d, (uint16_t)bits, 0x1234ABCD), reference_crc(kMpeg2, 0x1234ABCD, d, bits)) << bits;
    ASSERT_EQ(crc30_calc(d, (uint16_t)bits) & 0xC0000000u, 0u) << bits;
    // The 16-bit step forms count bytes, so they can be compared only at whole-byte lengths.
    if (bits % 8 == 0) {
      ASSERT_EQ(crc16_reflected_step(0, d, bits / 8), reference_crc(kX25, kX25.init, d, bits)) << bits;
      ASSERT_EQ(crc16_step(0, d, (uint16_t)(bits / 8)), reference_crc(kGenibus, kGenibus.init, d, bits)) << bits;
    }
  }
}

TEST(Crc, TrailingPartialBitsOfEveryFormAffectTheResult) {
  // 8 + 3 bits: the three leftover bits are the low bits of the second byte
  // in reflected order and its high bits in MSB-first order.
  const uint8_t low_a[] = {0x5A, 0x01}, low_b[] = {0x5A, 0x00};
  // The inputs differ in bit 0 of the second byte, one of the three low bits that count.
  EXPECT_NE(crc16_reflected_calc(low_a, 11), crc16_reflected_calc(low_b, 11));
  const uint8_t high_a[] = {0x5A, 0x20}, high_b[] = {0x5A, 0x00};
  // 0x20 is bit 5, the last of the three high bits that count.
  EXPECT_NE(crc30_calc(high_a, 11), crc30_calc(high_b, 11));
  EXPECT_NE(crc32_calc_bits(high_a, 11, 0xFFFFFFFF), crc32_calc_bits(high_b, 11, 0xFFFFFFFF));
  // Bits beyond the length do not.
  const uint8_t beyond[] = {0x5A, 0x08};
  // 0x08 is bit 3, the first bit past the end in reflected order; 0x10 below is bit 4, the first
  // past it in MSB-first order.
  EXPECT_EQ(crc16_reflected_calc(beyond, 11), crc16_reflected_calc(low_b, 11));
  const uint8_t beyond_high[] = {0x5A, 0x10};
  EXPECT_EQ(crc30_calc(beyond_high, 11), crc30_calc(high_b, 11));
  EXPECT_EQ(crc32_calc_bits(beyond_high, 11, 0), crc32_calc_bits(high_b, 11, 0));
}

TEST(Crc, StepFormsContinueAcrossASplit) {
  std::vector<uint8_t> data(300);
  for (size_t i = 0; i < data.size(); i++) data[i] = (uint8_t)(i * 37 + 11);
  const uint8_t *d = data.data();
  for (uint32_t cut : {0u, 1u, 63u, 150u, 300u}) {
    uint32_t rest = 300 - cut;
    // Cuts at 0 and 300 leave one piece empty, which must hand the seed through unchanged.
    EXPECT_EQ(crc16_reflected_step(crc16_reflected_step(0, d, cut), d + cut, rest), crc16_reflected_step(0, d, 300));
    EXPECT_EQ(crc16_step(crc16_step(0, d, (uint16_t)cut), d + cut, (uint16_t)rest), crc16_step(0, d, 300));
    // Every piece ends on a whole byte, as each call starts at the first bit of its own buffer.
    // The full 2400 bits fit the 16-bit length.
    EXPECT_EQ(crc30_step(crc30_step(0, d, (uint16_t)(8 * cut)), d + cut, (uint16_t)(8 * rest)), crc30_calc(d, 2400));
    // Only the first piece gets 0xFFFFFFFF; its raw result is the seed of the second.
    EXPECT_EQ(crc32_calc_bits(d + cut, (uint16_t)(8 * rest), crc32_calc_bits(d, (uint16_t)(8 * cut), 0xFFFFFFFF)),
              crc32_calc_bits(d, 2400, 0xFFFFFFFF));
  }
}

TEST(Crc, EmptyInputsAndSeedsGiveTheirDefinedValues) {
  const uint8_t zeros[16] = {};
  // With no data the register stays at 0xFFFF, and its complement is 0.
  EXPECT_EQ(crc16_reflected_calc(zeros, 0), 0x0000);
  EXPECT_EQ(crc16_reflected_step(0xBEEF, zeros, 0), 0xBEEF);
  EXPECT_EQ(crc16_step(0xBEEF, zeros, 0), 0xBEEF);
  // The seed fits in 30 bits, so complementing it twice gives it back whole.
  EXPECT_EQ(crc30_step(0x12345678, zeros, 0), 0x12345678u);
  // A zero register fed zero bits never takes in the polynomial, so from seed 0 leading zeros
  // leave no trace.
  EXPECT_EQ(crc32_calc_bits(zeros, 128, 0), 0u);
  EXPECT_EQ(crc32_calc_bits(zeros, 0, 0xCAFEF00D), 0xCAFEF00Du);
}

TEST(CrcDeathTest, NullBufferIsFatal) {
  // This style re-executes the test program for each death test instead of only forking, which is
  // more robust when threads are running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_FATAL(crc16_reflected_calc(nullptr, 8));
  EXPECT_FATAL(crc16_reflected_step(0, nullptr, 1));
  EXPECT_FATAL(crc16_step(0, nullptr, 1));
  // Covers crc30_step as well, since crc30_calc leaves the null check to it.
  EXPECT_FATAL(crc30_calc(nullptr, 8));
  EXPECT_FATAL(crc32_calc_bits(nullptr, 8, 0));
}

}  // namespace
