// What the F3 message tests share: little-endian packing of requests and
// reading of packet words.
#ifndef F3_TEST_UTIL_H
#define F3_TEST_UTIL_H

#include <stddef.h>
#include <stdint.h>

#include "diag_test_env.h"

namespace f3t {

inline void put16(dgt::bytes &b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
inline void put32(dgt::bytes &b, uint32_t v) {
  for (int i = 0; i < 4; i++) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline uint32_t get32(const dgt::bytes &b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

}  // namespace f3t

#endif
