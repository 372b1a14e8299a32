// Quad words: carries and borrows across the word boundary, division with
// its remainder, shifts, and the fatal path of a null argument.
#include <gtest/gtest.h>

#include "qw.h"

namespace {

uint64_t value(const qword_type &q) { return (uint64_t)q.high << 32 | q.low; }
// The initialiser takes the low word first, whereas qw_set takes the high word first.
qword_type qw_of(uint64_t v) { return qword_type{(uint32_t)v, (uint32_t)(v >> 32)}; }

TEST(Qw, WordsAndCopies) {
  qword_type a{}, b{};
  qw_set(&a, 0x12345678, 0x9ABCDEF0);
  EXPECT_EQ(value(a), 0x123456789ABCDEF0ull);
  EXPECT_EQ(qw_hi(&a), 0x12345678u);
  EXPECT_EQ(qw_lo(&a), 0x9ABCDEF0u);
  qw_equ(&b, &a);
  EXPECT_EQ(qw_cmp(&a, &b), 0);
}

TEST(Qw, AdditionAndSubtractionCarryAcrossTheWords) {
  qword_type q = qw_of(0xFFFFFFFFull);
  qw_inc(&q, 1);
  EXPECT_EQ(value(q), 0x100000000ull);
  // Taking 2 from 0x100000000 has to borrow from the high word, which drops back to 0.
  qw_dec(&q, 2);
  EXPECT_EQ(value(q), 0xFFFFFFFEull);
  qword_type a = qw_of(0x00000001FFFFFFFFull), b = qw_of(0x0000000000000001ull), out{};
  qw_add(&out, &a, &b);
  EXPECT_EQ(value(out), 0x0000000200000000ull);
  qw_sub(&out, &b, &a);  // wraps as unsigned
  EXPECT_EQ(value(out), 0ull - 0x00000001FFFFFFFEull);
  qw_add(&a, &a, &a);  // the result may be an operand
  EXPECT_EQ(value(a), 0x00000003FFFFFFFEull);
}

TEST(Qw, MultiplicationKeepsTheLow64Bits) {
  qword_type a = qw_of(0x0000000100000001ull), out{};
  // (2^32 + 1) * (2^32 - 1) is 2^64 - 1, so this product sets all 64 bits and loses none. The next
  // one is 2^64 + 2, of which only the 2 remains.
  qw_mul(&out, &a, 0xFFFFFFFF);
  EXPECT_EQ(value(out), 0x0000000100000001ull * 0xFFFFFFFFull);
  a = qw_of(0x8000000000000001ull);
  qw_mul(&out, &a, 2);
  EXPECT_EQ(value(out), 2u);
}

TEST(Qw, DivisionAnswersTheLow16BitsOfTheRemainder) {
  struct row {
    uint64_t a;
    uint32_t d;
    uint64_t quotient;
    uint16_t remainder;
  };
  // The second row divides by 2^28: the true remainder is 0xABCDEF0 and the answer keeps 0xDEF0.
  // In the fourth, 100000 is 0x186A0, so 0x86A0 comes back.
  const row rows[] = {
      {1234567, 1000, 1234, 567},
      {0x123456789ABCDEF0ull, 0x10000000, 0x123456789ull, 0xDEF0},
      {0x0000000500000003ull, 0x100000, 0x5000ull, 3},
      {100000, 100001, 0, (uint16_t)100000},  // only the low 16 bits of 100000
      {77, 0, 0, 77},                         // division by zero, as the processor does it
  };
  for (const row &r : rows) {
    qword_type a = qw_of(r.a), out{};
    EXPECT_EQ(qw_div(&out, &a, r.d), r.remainder) << r.a << " / " << r.d;
    EXPECT_EQ(value(out), r.quotient) << r.a << " / " << r.d;
  }
}

TEST(Qw, PowerOfTwoDivisionAnswersTheBitsShiftedOut) {
  struct row {
    uint64_t a;
    uint32_t n;
    uint64_t quotient;
    uint16_t shifted_out;
  };
  // A shift by 36 drops the bits 0x89ABCDEF7, of which 0xDEF7 is answered. A count of 64 is a case
  // of its own, because C++ leaves a 64-bit shift by the full width undefined.
  const row rows[] = {
      {0x123456789ABCDEF0ull, 0, 0x123456789ABCDEF0ull, 0},
      {0x123456789ABCDEF0ull, 4, 0x0123456789ABCDEFull, 0},
      {0x123456789ABCDEF7ull, 3, 0x123456789ABCDEF7ull >> 3, 7},
      {0x123456789ABCDEF7ull, 36, 0x1234567ull, 0xDEF7},  // only the low 16 of 36 bits
      {0x123456789ABCDEF7ull, 64, 0, 0xDEF7},
  };
  for (const row &r : rows) {
    qword_type a = qw_of(r.a), out{};
    EXPECT_EQ(qw_div_by_power_of_2(&out, &a, r.n), r.shifted_out) << r.n;
    EXPECT_EQ(value(out), r.quotient) << r.n;
  }
}

TEST(Qw, ComparisonIsUnsignedOverBothWords) {
  // The low word of small is greater than that of large, so the high words must decide first; top
  // would be negative if the words were compared as signed.
  qword_type small = qw_of(0x00000001FFFFFFFFull), large = qw_of(0x0000000200000000ull),
             top = qw_of(0x8000000000000000ull);
  EXPECT_EQ(qw_cmp(&small, &large), -1);
  EXPECT_EQ(qw_cmp(&large, &small), 1);
  EXPECT_EQ(qw_cmp(&top, &large), 1);
}

TEST(Qw, ShiftGoesLeftForPositiveAndRightForNegativeCounts) {
  struct row {
    uint64_t a;
    int32_t n;
    uint64_t result;
  };
  // The first two rows move a bit across the word boundary in each direction, and counts of 64
  // either way must leave zero.
  const row rows[] = {
      {0x80000001ull, 1, 0x100000002ull}, {0x100000002ull, -1, 0x80000001ull}, {0xABCD, 0, 0xABCD},
      {1, 63, 0x8000000000000000ull},     {1, 64, 0},                          {~0ull, -64, 0},
  };
  for (const row &r : rows) {
    qword_type q = qw_of(r.a);
    // The result is both returned and stored back into the operand, so the two are checked apart.
    EXPECT_EQ(qw_shift(&q, r.n), r.result) << r.n;
    EXPECT_EQ(value(q), r.result) << r.n;
  }
}

TEST(Qw, NullArgumentIsFatal) {
  qword_type q{};
  // EXPECT_EXIT runs the call in a child process, so the fatal exit with code 3 does not end the
  // test run. The null stands in a different parameter position from call to call.
  EXPECT_EXIT(qw_set(nullptr, 0, 0), testing::ExitedWithCode(3), "");
  EXPECT_EXIT(qw_add(&q, &q, nullptr), testing::ExitedWithCode(3), "");
  EXPECT_EXIT(qw_div(nullptr, &q, 3), testing::ExitedWithCode(3), "");
  EXPECT_EXIT(qw_cmp(nullptr, &q), testing::ExitedWithCode(3), "");
}

}  // namespace
