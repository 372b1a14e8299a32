/* Bit-field packing for coders of bit-packed messages. A buffer is one bit
 * stream: bit 0 is the most significant bit of byte 0, bit 8 the most
 * significant bit of byte 1, and a field's most significant bit comes first. */
#ifndef BIT_H
#define BIT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Positions and lengths count bits. Packing stores the low `length` bits of
 * the value and keeps every other bit of the bytes it touches; unpacking
 * answers the field right-aligned. A null buffer, or a length wider than the
 * member's value, is a fatal error; a length of 0 touches nothing. */
void bit_pack8(uint8_t value, uint8_t *buffer, uint32_t position, uint16_t length);
void bit_pack16(uint16_t value, uint8_t *buffer, uint32_t position, uint16_t length);
void bit_pack32(uint32_t value, uint8_t *buffer, uint32_t position, uint16_t length);
void bit_pack64(uint64_t value, uint8_t *buffer, uint32_t position, uint16_t length);

uint8_t bit_unpack8(const uint8_t *buffer, uint32_t position, uint16_t length);
uint16_t bit_unpack16(const uint8_t *buffer, uint32_t position, uint16_t length);
uint32_t bit_unpack32(const uint8_t *buffer, uint32_t position, uint16_t length);
/* The out value is cleared before the field is read into it. */
void bit_unpack64(const uint8_t *buffer, uint32_t position, uint16_t length, uint64_t *value);

/* Copies a field of any length between two buffers that do not overlap;
 * the destination keeps its bits outside the field. */
void bit_copy(const uint8_t *source, uint32_t source_position, uint8_t *destination, uint32_t destination_position,
              uint16_t length);
/* As bit_copy, for a source of 16-bit little-endian words whose bit stream
 * runs from the high byte of each word to its low byte. */
void bit_copy_swapped(const uint16_t *source, uint32_t source_position, uint8_t *destination,
                      uint32_t destination_position, uint16_t length);
void bit_copy_swapped_from1(const uint16_t *source, uint8_t *destination, uint16_t length);
void bit_copy_swapped_from2(const uint16_t *source, uint8_t *destination, uint16_t length);

#ifdef __cplusplus
}
#endif

#endif
