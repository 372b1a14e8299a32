// Storing values into and reading them out of bit fields of a byte stream.
#include "bit.h"
#include "bit_span.h"
#include "err.h"

namespace {

void check(const void *buffer, uint32_t position, uint16_t length, unsigned width) {
  // A length wider than the value would shift past its width.
  if (buffer == nullptr || length > width) ERR_FATAL_FILE("bit", buffer, position, length);
}

void pack(uint64_t value, uint8_t *buffer, uint32_t position, uint16_t length, unsigned width) {
  check(buffer, position, length, width);
  unsigned left = length;
  bit_span::for_each_byte(position, length, [&](uint32_t byte, unsigned start, unsigned stop) {
    unsigned n = stop - start;
    left -= n;
    unsigned field = static_cast<unsigned>(value >> left) & ((1u << n) - 1);
    unsigned mask = ((1u << n) - 1) << (8 - stop);
    buffer[byte] = static_cast<uint8_t>((buffer[byte] & ~mask) | (field << (8 - stop)));
  });
}

uint64_t unpack(const uint8_t *buffer, uint32_t position, uint16_t length, unsigned width) {
  check(buffer, position, length, width);
  uint64_t result = 0;
  bit_span::for_each_byte(position, length, [&](uint32_t byte, unsigned start, unsigned stop) {
    unsigned n = stop - start;
    result = (result << n) | ((buffer[byte] >> (8 - stop)) & ((1u << n) - 1));
  });
  return result;
}

}  // namespace

extern "C" void bit_pack8(uint8_t value, uint8_t *buffer, uint32_t position, uint16_t length) {
  pack(value, buffer, position, length, 8);
}

extern "C" void bit_pack16(uint16_t value, uint8_t *buffer, uint32_t position, uint16_t length) {
  pack(value, buffer, position, length, 16);
}

extern "C" void bit_pack32(uint32_t value, uint8_t *buffer, uint32_t position, uint16_t length) {
  pack(value, buffer, position, length, 32);
}

extern "C" void bit_pack64(uint64_t value, uint8_t *buffer, uint32_t position, uint16_t length) {
  pack(value, buffer, position, length, 64);
}

extern "C" uint8_t bit_unpack8(const uint8_t *buffer, uint32_t position, uint16_t length) {
  return static_cast<uint8_t>(unpack(buffer, position, length, 8));
}

extern "C" uint16_t bit_unpack16(const uint8_t *buffer, uint32_t position, uint16_t length) {
  return static_cast<uint16_t>(unpack(buffer, position, length, 16));
}

extern "C" uint32_t bit_unpack32(const uint8_t *buffer, uint32_t position, uint16_t length) {
  return static_cast<uint32_t>(unpack(buffer, position, length, 32));
}

extern "C" void bit_unpack64(const uint8_t *buffer, uint32_t position, uint16_t length, uint64_t *value) {
  if (value == nullptr) ERR_FATAL_FILE("bit", buffer, position, length);
  *value = 0;
  *value = unpack(buffer, position, length, 64);
}
