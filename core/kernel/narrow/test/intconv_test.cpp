// The narrowing conversions: the value each member answers, and whether the
// member counts the conversion as one that changed the value.
#include "intconv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "board.h"
#include "intconv_check.h"

// The error-fatal path ends the process as a chip reset.
#define EXPECT_FATAL(statement) EXPECT_EXIT(statement, ::testing::ExitedWithCode(BOARD_EXIT_RESET), "")

namespace {

constexpr const char *kFile = "coder.c";

// Runs one member and checks its result and its verdict on the value.
template <typename From, typename To>
void expect_conversion(To (*member)(From, const char *, uint32_t), From value, To expected, bool lossy) {
  To result = member(value, kFile, 7);
  EXPECT_EQ(result, expected) << +value;
  EXPECT_EQ(!intconv_lossless(value, result), lossy) << +value;
}

template <typename From, typename To>
void expect_field(To (*member)(From, uint32_t, const char *, uint32_t), From value, uint32_t bits, To expected,
                  bool lossy) {
  To result = member(value, bits, kFile, 7);
  EXPECT_EQ(result, expected) << +value << " in " << bits << " bits";
  EXPECT_EQ(!intconv_lossless(value, result), lossy) << +value << " in " << bits << " bits";
}

TEST(Intconv, FieldFunctionsReadTheLowBitsAsTwosComplementOrUnsigned) {
  struct row {
    int64_t value;
    uint32_t bits;
    int64_t signed_field;
    uint64_t unsigned_field;
  };
  const row rows[] = {
      {0x0F, 5, 15, 15},
      {0x10, 5, -16, 16},
      {0x1F, 5, -1, 31},
      {-1, 4, -1, 15},
      {0x123, 8, 0x23, 0x23},
      {0x1FF, 0, 0, 0},
      {0x40000000, 31, -0x40000000, 0x40000000},
      {0x7FFFFFFFFFFFFFFF, 31, -1, 0x7FFFFFFF},
  };
  for (const row &r : rows) {
    EXPECT_EQ(intconv_signed_field(r.value, r.bits), r.signed_field) << r.value << " in " << r.bits;
    EXPECT_EQ(intconv_unsigned_field(static_cast<uint64_t>(r.value), r.bits), r.unsigned_field)
        << r.value << " in " << r.bits;
  }
}

TEST(Intconv, IntegerKindsKeepTheLowBitsAndCountSignChangesAsLosses) {
  expect_conversion(intconv_int32_to_int8, int32_t{300}, int8_t{44}, true);
  expect_conversion(intconv_int32_to_int8, int32_t{-128}, int8_t{-128}, false);
  expect_conversion(intconv_int64_to_int32, int64_t{1} << 32, int32_t{0}, true);
  expect_conversion(intconv_int16_to_int8, int16_t{-129}, int8_t{127}, true);
  expect_conversion(intconv_int32_to_uint32, int32_t{-1}, uint32_t{0xFFFFFFFF}, true);
  expect_conversion(intconv_int8_to_uint8, int8_t{127}, uint8_t{127}, false);
  expect_conversion(intconv_int64_to_uint64, int64_t{-2}, uint64_t{0xFFFFFFFFFFFFFFFE}, true);
  expect_conversion(intconv_uint32_to_int32, uint32_t{0x80000000}, std::numeric_limits<int32_t>::min(), true);
  expect_conversion(intconv_uint8_to_int8, uint8_t{200}, int8_t{-56}, true);
  expect_conversion(intconv_uint64_to_int64, uint64_t{0x7FFFFFFFFFFFFFFF}, int64_t{0x7FFFFFFFFFFFFFFF}, false);
  expect_conversion(intconv_uint32_to_uint16, uint32_t{0x12345}, uint16_t{0x2345}, true);
  expect_conversion(intconv_uint64_to_uint8, uint64_t{0xFF}, uint8_t{0xFF}, false);
}

TEST(Intconv, FieldMembersGoThroughTheFieldFunctions) {
  expect_field(intconv_int32_to_signed_field, int32_t{-1}, 4, int32_t{-1}, false);
  expect_field(intconv_int32_to_signed_field, int32_t{8}, 4, int32_t{-8}, true);
  expect_field(intconv_int64_to_signed_field, int64_t{-8}, 4, int32_t{-8}, false);
  expect_field(intconv_uint8_to_signed_field, uint8_t{200}, 8, int32_t{-56}, true);
  expect_field(intconv_uint8_to_signed_field, uint8_t{200}, 9, int32_t{200}, false);
  expect_field(intconv_uint64_to_signed_field, uint64_t{1} << 40, 31, int32_t{0}, true);
  expect_field(intconv_int8_to_unsigned_field, int8_t{-1}, 4, uint32_t{15}, true);
  expect_field(intconv_int16_to_unsigned_field, int16_t{15}, 4, uint32_t{15}, false);
  expect_field(intconv_uint32_to_unsigned_field, uint32_t{0x80000000}, 31, uint32_t{0}, true);
}

TEST(Intconv, FloatsConvertTowardZeroAndSaturateOutOfRange) {
  expect_conversion(intconv_float_to_int32, 2.5f, int32_t{2}, true);
  expect_conversion(intconv_float_to_int32, 2.0f, int32_t{2}, false);
  expect_conversion(intconv_float_to_int16, -2.75f, int16_t{-2}, true);
  expect_conversion(intconv_float_to_int32, 3e9f, std::numeric_limits<int32_t>::max(), true);
  expect_conversion(intconv_float_to_int32, -3e9f, std::numeric_limits<int32_t>::min(), true);
  expect_conversion(intconv_float_to_int8, 300.0f, int8_t{44}, true);
  expect_conversion(intconv_float_to_uint32, -5.0f, uint32_t{0}, true);
  expect_conversion(intconv_float_to_uint8, 255.0f, uint8_t{255}, false);
  expect_conversion(intconv_float_to_uint64, 1e20f, std::numeric_limits<uint64_t>::max(), true);
  expect_conversion(intconv_float_to_uint64, 4294967296.0f, uint64_t{4294967296}, false);
  expect_conversion(intconv_float_to_uint16, std::nanf(""), uint16_t{0}, true);
}

TEST(IntconvDeathTest, FieldsOf32BitsOrMoreAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_FATAL(intconv_signed_field(1, 32));
  EXPECT_FATAL(intconv_unsigned_field(1, 40));
  EXPECT_FATAL(intconv_int32_to_signed_field(5, 32, kFile, 1));
}

}  // namespace
