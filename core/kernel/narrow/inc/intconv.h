/* Narrowing conversions for coders of numeric fields: each answers the
 * converted value, never clamped or refused, and notes when the conversion
 * changed it, naming the caller's source file and line. */
#ifndef INTCONV_H
#define INTCONV_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The low `bits` bits of value as a two's-complement field, or as an
 * unsigned field. bits must be below 32; 32 or more is a fatal error. */
int64_t intconv_signed_field(int64_t value, uint32_t bits);
uint64_t intconv_unsigned_field(uint64_t value, uint32_t bits);

/* To a field of `bits` bits. */
int32_t intconv_int8_to_signed_field(int8_t value, uint32_t bits, const char *file, uint32_t line);
int32_t intconv_int16_to_signed_field(int16_t value, uint32_t bits, const char *file, uint32_t line);
int32_t intconv_int32_to_signed_field(int32_t value, uint32_t bits, const char *file, uint32_t line);
int32_t intconv_int64_to_signed_field(int64_t value, uint32_t bits, const char *file, uint32_t line);
int32_t intconv_uint8_to_signed_field(uint8_t value, uint32_t bits, const char *file, uint32_t line);
int32_t intconv_uint16_to_signed_field(uint16_t value, uint32_t bits, const char *file, uint32_t line);
int32_t intconv_uint32_to_signed_field(uint32_t value, uint32_t bits, const char *file, uint32_t line);
int32_t intconv_uint64_to_signed_field(uint64_t value, uint32_t bits, const char *file, uint32_t line);
uint32_t intconv_int8_to_unsigned_field(int8_t value, uint32_t bits, const char *file, uint32_t line);
uint32_t intconv_int16_to_unsigned_field(int16_t value, uint32_t bits, const char *file, uint32_t line);
uint32_t intconv_int32_to_unsigned_field(int32_t value, uint32_t bits, const char *file, uint32_t line);
uint32_t intconv_int64_to_unsigned_field(int64_t value, uint32_t bits, const char *file, uint32_t line);
uint32_t intconv_uint8_to_unsigned_field(uint8_t value, uint32_t bits, const char *file, uint32_t line);
uint32_t intconv_uint16_to_unsigned_field(uint16_t value, uint32_t bits, const char *file, uint32_t line);
uint32_t intconv_uint32_to_unsigned_field(uint32_t value, uint32_t bits, const char *file, uint32_t line);
uint32_t intconv_uint64_to_unsigned_field(uint64_t value, uint32_t bits, const char *file, uint32_t line);

/* Signed to signed: the low bits, read as signed. */
int8_t intconv_int16_to_int8(int16_t value, const char *file, uint32_t line);
int8_t intconv_int32_to_int8(int32_t value, const char *file, uint32_t line);
int16_t intconv_int32_to_int16(int32_t value, const char *file, uint32_t line);
int8_t intconv_int64_to_int8(int64_t value, const char *file, uint32_t line);
int16_t intconv_int64_to_int16(int64_t value, const char *file, uint32_t line);
int32_t intconv_int64_to_int32(int64_t value, const char *file, uint32_t line);

/* Unsigned to signed: a value at or above the target's sign bit counts as
 * changed even when its bits survive. */
int8_t intconv_uint8_to_int8(uint8_t value, const char *file, uint32_t line);
int8_t intconv_uint16_to_int8(uint16_t value, const char *file, uint32_t line);
int8_t intconv_uint32_to_int8(uint32_t value, const char *file, uint32_t line);
int16_t intconv_uint16_to_int16(uint16_t value, const char *file, uint32_t line);
int16_t intconv_uint32_to_int16(uint32_t value, const char *file, uint32_t line);
int32_t intconv_uint32_to_int32(uint32_t value, const char *file, uint32_t line);
int8_t intconv_uint64_to_int8(uint64_t value, const char *file, uint32_t line);
int16_t intconv_uint64_to_int16(uint64_t value, const char *file, uint32_t line);
int32_t intconv_uint64_to_int32(uint64_t value, const char *file, uint32_t line);
int64_t intconv_uint64_to_int64(uint64_t value, const char *file, uint32_t line);

/* Signed to unsigned: a negative value counts as changed. */
uint8_t intconv_int8_to_uint8(int8_t value, const char *file, uint32_t line);
uint8_t intconv_int16_to_uint8(int16_t value, const char *file, uint32_t line);
uint8_t intconv_int32_to_uint8(int32_t value, const char *file, uint32_t line);
uint16_t intconv_int16_to_uint16(int16_t value, const char *file, uint32_t line);
uint16_t intconv_int32_to_uint16(int32_t value, const char *file, uint32_t line);
uint32_t intconv_int32_to_uint32(int32_t value, const char *file, uint32_t line);
uint8_t intconv_int64_to_uint8(int64_t value, const char *file, uint32_t line);
uint16_t intconv_int64_to_uint16(int64_t value, const char *file, uint32_t line);
uint32_t intconv_int64_to_uint32(int64_t value, const char *file, uint32_t line);
uint64_t intconv_int64_to_uint64(int64_t value, const char *file, uint32_t line);

/* Unsigned to unsigned. */
uint8_t intconv_uint16_to_uint8(uint16_t value, const char *file, uint32_t line);
uint8_t intconv_uint32_to_uint8(uint32_t value, const char *file, uint32_t line);
uint16_t intconv_uint32_to_uint16(uint32_t value, const char *file, uint32_t line);
uint8_t intconv_uint64_to_uint8(uint64_t value, const char *file, uint32_t line);
uint16_t intconv_uint64_to_uint16(uint64_t value, const char *file, uint32_t line);

/* From a 32-bit float, toward zero. Beyond the 32-bit range (the 64-bit
 * range for the uint64 member) the value saturates at its limits, NaN gives
 * 0, and the 8- and 16-bit members keep the low bits of that 32-bit result. */
int8_t intconv_float_to_int8(float value, const char *file, uint32_t line);
int16_t intconv_float_to_int16(float value, const char *file, uint32_t line);
int32_t intconv_float_to_int32(float value, const char *file, uint32_t line);
uint8_t intconv_float_to_uint8(float value, const char *file, uint32_t line);
uint16_t intconv_float_to_uint16(float value, const char *file, uint32_t line);
uint32_t intconv_float_to_uint32(float value, const char *file, uint32_t line);
uint64_t intconv_float_to_uint64(float value, const char *file, uint32_t line);

#ifdef __cplusplus
}
#endif

#endif
