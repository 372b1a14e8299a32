// The bytes a bit field touches, and the share of each, for the packing and
// copying members.
#ifndef BIT_SPAN_H
#define BIT_SPAN_H

#include <stdint.h>

namespace bit_span {

// Calls fn(byte, start, stop) for each byte the field covers, first to last;
// the field holds bits start to stop - 1 of that byte, counted from its most
// significant bit.
template <typename Fn>
void for_each_byte(uint32_t position, uint32_t length, Fn fn) {
  const uint64_t end = static_cast<uint64_t>(position) + length;
  for (uint64_t bit = position; bit < end;) {
    const uint64_t base = bit & ~uint64_t{7};
    const unsigned start = static_cast<unsigned>(bit - base);
    const unsigned stop = end - base >= 8 ? 8u : static_cast<unsigned>(end - base);
    fn(static_cast<uint32_t>(base / 8), start, stop);
    bit = base + stop;
  }
}

}  // namespace bit_span

#endif
