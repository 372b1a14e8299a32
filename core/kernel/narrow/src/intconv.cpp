// The narrowing conversions: integers keep their low bits, fields go through
// the two field functions, floats convert toward zero; a conversion that
// changed the value is noted with the caller's file and line.
#include "intconv.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "err.h"
#include "f3_msg.h"
#include "intconv_check.h"

namespace {

constexpr uint32_t kFieldBitsLimit = 32;

// The truncation messages, by the kinds' print forms: one F3 record each.
#define INTCONV_MSG(name, text)                                                                    \
  alignas(4) constexpr char name##_text[] = text;                                                  \
  constexpr f3_msg_const_full name##_rec = {{__LINE__, F3_SSID_DFLT, F3_LVL_ERROR, {name##_text}}, __FILE_NAME__}; \
  constexpr const f3_msg_const_full *name = &name##_rec
INTCONV_MSG(kIToI, "Value truncated from %i to %i (%s, %u)\n");
INTCONV_MSG(kLliToI, "Value truncated from %lli to %i (%s, %u)\n");
INTCONV_MSG(kUToI, "Value truncated from %u to %i (%s, %u)\n");
INTCONV_MSG(kLluToI, "Value truncated from %llu to %i (%s, %u)\n");
INTCONV_MSG(kLluToLli, "Value truncated from %llu to %lli (%s, %u)\n");
INTCONV_MSG(kIToU, "Value truncated from %i to %u (%s, %u)\n");
INTCONV_MSG(kLliToU, "Value truncated from %lli to %u (%s, %u)\n");
INTCONV_MSG(kLliToLlu, "Value truncated from %lli to %llu (%s, %u)\n");
INTCONV_MSG(kUToU, "Value truncated from %u to %u (%s, %u)\n");
INTCONV_MSG(kLluToU, "Value truncated from %llu to %u (%s, %u)\n");
INTCONV_MSG(kFToI, "Value truncated from %f to %i (%s, %u)\n");
INTCONV_MSG(kFToU, "Value truncated from %f to %u (%s, %u)\n");
INTCONV_MSG(kFToLlu, "Value truncated from %f to %llu (%s, %u)\n");

template <typename T>
auto promoted(T v) {
  if constexpr (std::is_floating_point_v<T>) return static_cast<double>(v);
  else if constexpr (sizeof(T) == 8) return v;
  else if constexpr (std::is_signed_v<T>) return static_cast<int>(v);
  else return static_cast<unsigned>(v);
}

template <typename From, typename To>
To noted(From value, To result, const f3_msg_const_full *format, const char *file, uint32_t line) {
  if (!intconv_lossless(value, result)) {
    // Promoted as the print forms expect them: floats as doubles, the
    // 64-bit kinds whole, the narrower ones as int.
    f3_msg_sprintf(format, promoted(value), promoted(result), file ? file : "", (unsigned)line);
  }
  return result;
}

template <typename To, typename From>
To narrowed(From value, const f3_msg_const_full *format, const char *file, uint32_t line) {
  return noted(value, static_cast<To>(value), format, file, line);
}

template <typename From>
int32_t to_signed_field(From value, uint32_t bits, const f3_msg_const_full *format, const char *file, uint32_t line) {
  int32_t field = static_cast<int32_t>(intconv_signed_field(static_cast<int64_t>(value), bits));
  return noted(value, field, format, file, line);
}

template <typename From>
uint32_t to_unsigned_field(From value, uint32_t bits, const f3_msg_const_full *format, const char *file, uint32_t line) {
  uint32_t field = static_cast<uint32_t>(intconv_unsigned_field(static_cast<uint64_t>(value), bits));
  return noted(value, field, format, file, line);
}

// Toward zero with the results out of range defined: saturated, NaN 0.
template <typename To>
To float_toward_zero(float value) {
  if (std::isnan(value)) return 0;
  if constexpr (std::is_signed_v<To>) {
    if (value <= static_cast<float>(std::numeric_limits<To>::min())) return std::numeric_limits<To>::min();
  } else {
    if (value <= 0.0f) return 0;
  }
  // The maximum rounds up to the power of two above it: the first float out
  // of range.
  if (value >= static_cast<float>(std::numeric_limits<To>::max())) return std::numeric_limits<To>::max();
  return static_cast<To>(value);
}

template <typename To>
To from_float(float value, const f3_msg_const_full *format, const char *file, uint32_t line) {
  To result;
  if constexpr (std::is_signed_v<To>)
    result = static_cast<To>(float_toward_zero<int32_t>(value));
  else if constexpr (sizeof(To) < sizeof(uint64_t))
    result = static_cast<To>(float_toward_zero<uint32_t>(value));
  else
    result = float_toward_zero<uint64_t>(value);
  return noted(value, result, format, file, line);
}

}  // namespace

extern "C" int64_t intconv_signed_field(int64_t value, uint32_t bits) {
  if (bits >= kFieldBitsLimit) ERR_FATAL_FILE("intconv", bits, 0, 0);
  if (bits == 0) return 0;
  int64_t field = static_cast<int64_t>(static_cast<uint64_t>(value) & ((uint64_t{1} << bits) - 1));
  return field < (int64_t{1} << (bits - 1)) ? field : field - (int64_t{1} << bits);
}

extern "C" uint64_t intconv_unsigned_field(uint64_t value, uint32_t bits) {
  if (bits >= kFieldBitsLimit) ERR_FATAL_FILE("intconv", bits, 0, 0);
  return value & ((uint64_t{1} << bits) - 1);
}

#define INTCONV_FIELD(name, From, To, convert, format)                                              \
  extern "C" To name(From value, uint32_t bits, const char *file, uint32_t line) {                 \
    return convert(value, bits, format, file, line);                                               \
  }
#define INTCONV_KIND(name, From, To, format)                                                        \
  extern "C" To name(From value, const char *file, uint32_t line) {                                \
    return narrowed<To>(value, format, file, line);                                                \
  }
#define INTCONV_FLOAT(name, To, format)                                                             \
  extern "C" To name(float value, const char *file, uint32_t line) { return from_float<To>(value, format, file, line); }

INTCONV_FIELD(intconv_int8_to_signed_field, int8_t, int32_t, to_signed_field, kIToI)
INTCONV_FIELD(intconv_int16_to_signed_field, int16_t, int32_t, to_signed_field, kIToI)
INTCONV_FIELD(intconv_int32_to_signed_field, int32_t, int32_t, to_signed_field, kIToI)
INTCONV_FIELD(intconv_int64_to_signed_field, int64_t, int32_t, to_signed_field, kLliToI)
INTCONV_FIELD(intconv_uint8_to_signed_field, uint8_t, int32_t, to_signed_field, kUToI)
INTCONV_FIELD(intconv_uint16_to_signed_field, uint16_t, int32_t, to_signed_field, kUToI)
INTCONV_FIELD(intconv_uint32_to_signed_field, uint32_t, int32_t, to_signed_field, kUToI)
INTCONV_FIELD(intconv_uint64_to_signed_field, uint64_t, int32_t, to_signed_field, kLluToI)
INTCONV_FIELD(intconv_int8_to_unsigned_field, int8_t, uint32_t, to_unsigned_field, kIToU)
INTCONV_FIELD(intconv_int16_to_unsigned_field, int16_t, uint32_t, to_unsigned_field, kIToU)
INTCONV_FIELD(intconv_int32_to_unsigned_field, int32_t, uint32_t, to_unsigned_field, kIToU)
INTCONV_FIELD(intconv_int64_to_unsigned_field, int64_t, uint32_t, to_unsigned_field, kLliToU)
INTCONV_FIELD(intconv_uint8_to_unsigned_field, uint8_t, uint32_t, to_unsigned_field, kUToU)
INTCONV_FIELD(intconv_uint16_to_unsigned_field, uint16_t, uint32_t, to_unsigned_field, kUToU)
INTCONV_FIELD(intconv_uint32_to_unsigned_field, uint32_t, uint32_t, to_unsigned_field, kUToU)
INTCONV_FIELD(intconv_uint64_to_unsigned_field, uint64_t, uint32_t, to_unsigned_field, kLluToU)

INTCONV_KIND(intconv_int16_to_int8, int16_t, int8_t, kIToI)
INTCONV_KIND(intconv_int32_to_int8, int32_t, int8_t, kIToI)
INTCONV_KIND(intconv_int32_to_int16, int32_t, int16_t, kIToI)
INTCONV_KIND(intconv_int64_to_int8, int64_t, int8_t, kLliToI)
INTCONV_KIND(intconv_int64_to_int16, int64_t, int16_t, kLliToI)
INTCONV_KIND(intconv_int64_to_int32, int64_t, int32_t, kLliToI)

INTCONV_KIND(intconv_uint8_to_int8, uint8_t, int8_t, kUToI)
INTCONV_KIND(intconv_uint16_to_int8, uint16_t, int8_t, kUToI)
INTCONV_KIND(intconv_uint32_to_int8, uint32_t, int8_t, kUToI)
INTCONV_KIND(intconv_uint16_to_int16, uint16_t, int16_t, kUToI)
INTCONV_KIND(intconv_uint32_to_int16, uint32_t, int16_t, kUToI)
INTCONV_KIND(intconv_uint32_to_int32, uint32_t, int32_t, kUToI)
INTCONV_KIND(intconv_uint64_to_int8, uint64_t, int8_t, kLluToI)
INTCONV_KIND(intconv_uint64_to_int16, uint64_t, int16_t, kLluToI)
INTCONV_KIND(intconv_uint64_to_int32, uint64_t, int32_t, kLluToI)
INTCONV_KIND(intconv_uint64_to_int64, uint64_t, int64_t, kLluToLli)

INTCONV_KIND(intconv_int8_to_uint8, int8_t, uint8_t, kIToU)
INTCONV_KIND(intconv_int16_to_uint8, int16_t, uint8_t, kIToU)
INTCONV_KIND(intconv_int32_to_uint8, int32_t, uint8_t, kIToU)
INTCONV_KIND(intconv_int16_to_uint16, int16_t, uint16_t, kIToU)
INTCONV_KIND(intconv_int32_to_uint16, int32_t, uint16_t, kIToU)
INTCONV_KIND(intconv_int32_to_uint32, int32_t, uint32_t, kIToU)
INTCONV_KIND(intconv_int64_to_uint8, int64_t, uint8_t, kLliToU)
INTCONV_KIND(intconv_int64_to_uint16, int64_t, uint16_t, kLliToU)
INTCONV_KIND(intconv_int64_to_uint32, int64_t, uint32_t, kLliToU)
INTCONV_KIND(intconv_int64_to_uint64, int64_t, uint64_t, kLliToLlu)

INTCONV_KIND(intconv_uint16_to_uint8, uint16_t, uint8_t, kUToU)
INTCONV_KIND(intconv_uint32_to_uint8, uint32_t, uint8_t, kUToU)
INTCONV_KIND(intconv_uint32_to_uint16, uint32_t, uint16_t, kUToU)
INTCONV_KIND(intconv_uint64_to_uint8, uint64_t, uint8_t, kLluToU)
INTCONV_KIND(intconv_uint64_to_uint16, uint64_t, uint16_t, kLluToU)

INTCONV_FLOAT(intconv_float_to_int8, int8_t, kFToI)
INTCONV_FLOAT(intconv_float_to_int16, int16_t, kFToI)
INTCONV_FLOAT(intconv_float_to_int32, int32_t, kFToI)
INTCONV_FLOAT(intconv_float_to_uint8, uint8_t, kFToU)
INTCONV_FLOAT(intconv_float_to_uint16, uint16_t, kFToU)
INTCONV_FLOAT(intconv_float_to_uint32, uint32_t, kFToU)
INTCONV_FLOAT(intconv_float_to_uint64, uint64_t, kFToLlu)
