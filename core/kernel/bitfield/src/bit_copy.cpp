// Copying a bit field from one buffer to another, from plain byte streams or
// from streams of byte-swapped 16-bit words.
#include <algorithm>

#include "bit.h"
#include "err.h"

namespace {

// Up to 8 bits of the source stream at position, from the one or two source
// bytes that hold them; a byte past the field is never read.
template <typename Fetch>
unsigned read_bits(Fetch fetch, uint32_t position, unsigned n) {
  uint32_t byte = position / 8;
  unsigned offset = position % 8;
  unsigned window = static_cast<unsigned>(fetch(byte)) << 8;
  if (offset + n > 8) window |= fetch(byte + 1);
  return (window >> (16 - offset - n)) & ((1u << n) - 1);
}

// Fills one destination byte at a time: whole bytes once both streams are
// byte-aligned, else each byte from two neighbouring source bytes.
template <typename Fetch>
void copy(Fetch fetch, uint32_t source_position, uint8_t *destination, uint32_t destination_position,
          uint32_t length) {
  while (length > 0) {
    unsigned offset = destination_position % 8;
    if (offset == 0 && source_position % 8 == 0 && length >= 8) {
      uint32_t from = source_position / 8, to = destination_position / 8, whole = length / 8;
      for (uint32_t i = 0; i < whole; i++) destination[to + i] = fetch(from + i);
      source_position += whole * 8;
      destination_position += whole * 8;
      length -= whole * 8;
      continue;
    }
    unsigned n = std::min<uint32_t>(8 - offset, length);
    unsigned shift = 8 - offset - n;
    unsigned mask = ((1u << n) - 1) << shift;
    uint8_t &out = destination[destination_position / 8];
    out = static_cast<uint8_t>((out & ~mask) | (read_bits(fetch, source_position, n) << shift));
    source_position += n;
    destination_position += n;
    length -= n;
  }
}

void check(const void *source, const void *destination, uint16_t length) {
  if (source == nullptr || destination == nullptr) ERR_FATAL_FILE("bit", source, destination, length);
}

}  // namespace

extern "C" void bit_copy(const uint8_t *source, uint32_t source_position, uint8_t *destination,
                         uint32_t destination_position, uint16_t length) {
  check(source, destination, length);
  copy([source](uint32_t i) { return source[i]; }, source_position, destination, destination_position, length);
}

extern "C" void bit_copy_swapped(const uint16_t *source, uint32_t source_position, uint8_t *destination,
                                 uint32_t destination_position, uint16_t length) {
  check(source, destination, length);
  // Byte k of the stream is the other byte of its little-endian word.
  const uint8_t *bytes = reinterpret_cast<const uint8_t *>(source);
  copy([bytes](uint32_t i) { return bytes[i ^ 1u]; }, source_position, destination, destination_position, length);
}

extern "C" void bit_copy_swapped_from1(const uint16_t *source, uint8_t *destination, uint16_t length) {
  bit_copy_swapped(source, 1, destination, 0, length);
}

extern "C" void bit_copy_swapped_from2(const uint16_t *source, uint8_t *destination, uint16_t length) {
  bit_copy_swapped(source, 2, destination, 0, length);
}
