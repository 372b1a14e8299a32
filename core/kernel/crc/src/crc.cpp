// Byte-at-a-time CRC tables and the bit-length forms over them. Whole bytes
// go through the tables; a trailing 1 to 7 bits are shifted in one at a time.
#include "crc.h"

#include <array>

#include "err.h"

namespace {

// Computes CRC-16, CRC-30 and CRC-32 by table lookup, one byte per step, over four tables built at
// compile time. Each public function rejects a null buffer, loads the register from a fixed start
// value or the caller's seed, then runs whole bytes through a table; the bit-length forms shift
// any leftover bits in singly. The 16-bit and 30-bit step forms take and return the complemented
// register, so a result can serve as the next seed. No call leaves state behind for another.
constexpr uint16_t kCrc16Poly = 0x1021;
constexpr uint16_t kCrc16ReflectedPoly = 0x8408;
constexpr uint32_t kCrc30Mask = 0x3FFFFFFF;
// The generator's x^30 term lies outside the 30-bit register.
constexpr uint32_t kCrc30Poly = 0x6030B9C7 & kCrc30Mask;
constexpr uint32_t kCrc30Top = 1u << 29;
constexpr uint32_t kCrc32Poly = 0x04C11DB7;

// Entry i is what eight shifts leave of byte i placed in the register's top bits. Entry 1 is
// 0x1021: its single bit reaches bit 15 only for the last shift, which XORs the polynomial in
// once.
constexpr std::array<uint16_t, 256> make_crc16_table() {
  std::array<uint16_t, 256> t{};
  for (uint32_t i = 0; i < 256; i++) {
    uint16_t crc = (uint16_t)(i << 8);
    for (int b = 0; b < 8; b++) crc = (uint16_t)((crc & 0x8000) ? (crc << 1) ^ kCrc16Poly : crc << 1);
    t[i] = crc;
  }
  return t;
}

constexpr std::array<uint16_t, 256> make_crc16_reflected_table() {
  std::array<uint16_t, 256> t{};
  for (uint32_t i = 0; i < 256; i++) {
    uint16_t crc = (uint16_t)i;
    for (int b = 0; b < 8; b++) crc = (uint16_t)((crc & 1) ? (crc >> 1) ^ kCrc16ReflectedPoly : crc >> 1);
    t[i] = crc;
  }
  return t;
}

constexpr std::array<uint32_t, 256> make_crc30_table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; i++) {
    // Shifting by 22 puts the byte in bits 22 to 29, the top of the 30-bit register.
    uint32_t crc = i << 22;
    for (int b = 0; b < 8; b++) crc = ((crc & kCrc30Top) ? (crc << 1) ^ kCrc30Poly : crc << 1) & kCrc30Mask;
    t[i] = crc;
  }
  return t;
}

constexpr std::array<uint32_t, 256> make_crc32_table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t crc = i << 24;
    for (int b = 0; b < 8; b++) crc = (crc & 0x80000000u) ? (crc << 1) ^ kCrc32Poly : crc << 1;
    t[i] = crc;
  }
  return t;
}

constexpr auto crc16_table = make_crc16_table();
constexpr auto crc16_reflected_table = make_crc16_reflected_table();
constexpr auto crc30_table = make_crc30_table();
constexpr auto crc32_table = make_crc32_table();

// Runs before the length is looked at, so a null buffer is fatal even for zero bits.
void check_buffer(const uint8_t *buf) {
  if (buf == nullptr) ERR_FATAL_FILE("crc", 0, 0, 0);
}

// Works on the raw register: the caller complements it on the way in and out.
uint32_t crc30_run(uint32_t crc, const uint8_t *buf, uint16_t len_bits) {
  uint32_t bits = len_bits;
  for (; bits >= 8; bits -= 8) crc = (crc30_table[((crc >> 22) ^ *buf++) & 0xFF] ^ (crc << 8)) & kCrc30Mask;
  // The leftover bits are the high-order bits of the next byte.
  uint32_t data = bits ? (uint32_t)*buf << 22 : 0;
  for (; bits > 0; bits--, data <<= 1)
    crc = (((crc ^ data) & kCrc30Top) ? (crc << 1) ^ kCrc30Poly : crc << 1) & kCrc30Mask;
  return crc;
}

}  // namespace

extern "C" uint16_t crc16_reflected_calc(const uint8_t *buf, uint16_t len_bits) {
  check_buffer(buf);
  uint32_t bits = len_bits;
  uint16_t crc = 0xFFFF;
  // The reflected register shifts right, so its low byte meets the next data byte.
  for (; bits >= 8; bits -= 8) crc = (uint16_t)(crc16_reflected_table[(crc ^ *buf++) & 0xFF] ^ (crc >> 8));
  // Reflected order: the leftover bits are the low-order bits of the next
  // byte, taken lowest first, so every bit of the data counts.
  uint32_t data = bits ? *buf : 0;
  for (; bits > 0; bits--, data >>= 1)
    crc = (uint16_t)(((crc ^ data) & 1) ? (crc >> 1) ^ kCrc16ReflectedPoly : crc >> 1);
  return (uint16_t)~crc;
}

extern "C" uint16_t crc16_reflected_step(uint16_t seed, const uint8_t *buf, uint32_t len_bytes) {
  check_buffer(buf);
  // Undoes the final complement of an earlier result; seed 0 becomes the start value 0xFFFF.
  uint16_t crc = (uint16_t)~seed;
  for (uint32_t i = 0; i < len_bytes; i++)
    crc = (uint16_t)(crc16_reflected_table[(crc ^ buf[i]) & 0xFF] ^ (crc >> 8));
  return (uint16_t)~crc;
}

extern "C" uint16_t crc16_step(uint16_t seed, const uint8_t *buf, uint16_t len_bytes) {
  check_buffer(buf);
  uint16_t crc = (uint16_t)~seed;
  for (uint32_t i = 0; i < len_bytes; i++) crc = (uint16_t)(crc16_table[((crc >> 8) ^ buf[i]) & 0xFF] ^ (crc << 8));
  return (uint16_t)~crc;
}

extern "C" uint32_t crc30_calc(const uint8_t *buf, uint16_t len_bits) { return crc30_step(0, buf, len_bits); }

extern "C" uint32_t crc30_step(uint32_t seed, const uint8_t *buf, uint16_t len_bits) {
  check_buffer(buf);
  // The mask drops bits 30 and 31 of the seed, and the result stays within 30 bits.
  return crc30_run(~seed & kCrc30Mask, buf, len_bits) ^ kCrc30Mask;
}

extern "C" uint32_t crc32_calc_bits(const uint8_t *buf, uint16_t len_bits, uint32_t seed) {
  check_buffer(buf);
  uint32_t bits = len_bits;
  uint32_t crc = seed;
  for (; bits >= 8; bits -= 8) crc = crc32_table[((crc >> 24) ^ *buf++) & 0xFF] ^ (crc << 8);
  // With no leftover bits, buf may already point past the data, so it is read only when bits
  // remain.
  uint32_t data = bits ? (uint32_t)*buf << 24 : 0;
  for (; bits > 0; bits--, data <<= 1) crc = ((crc ^ data) & 0x80000000u) ? (crc << 1) ^ kCrc32Poly : crc << 1;
  return crc;
}
