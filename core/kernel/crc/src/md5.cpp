// MD5 over a streaming context: bytes collect in the context's block buffer
// and each completed 64-byte block is compressed into the state at once.
#include "md5.h"

#include <cstddef>
#include <cstring>

#include "err.h"

// Computes an MD5 digest over data that arrives in pieces. md5_init loads the starting state and
// zeroes the bit count, md5_update collects bytes and passes full blocks to md5_transform, and
// md5_final pads through md5_update before writing out the state. All progress lives in the
// caller's context, whose bit count also tells how full the block buffer is.
static_assert(sizeof(md5_context_type) == 88, "md5 context layout");
static_assert(offsetof(md5_context_type, bits_low) == 16 && offsetof(md5_context_type, buffer) == 24,
              "md5 context layout");

namespace {

// n must be 1 to 31, as a shift by 32 is undefined; the amounts in kShift run from 4 to 23.
constexpr uint32_t rotl(uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }

// Per-round shift amounts and the sine-derived additive constants.
constexpr unsigned kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};
constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

void md5_transform(uint32_t state[4], const uint8_t block[MD5_BLOCK_LEN]) {
  uint32_t x[16];
  // Assembling words byte by byte, low byte first, works on any host byte order and for unaligned
  // blocks, which matters because md5_update passes pointers straight into the caller's data.
  for (int i = 0; i < 16; i++)
    x[i] = (uint32_t)block[4 * i] | (uint32_t)block[4 * i + 1] << 8 | (uint32_t)block[4 * i + 2] << 16 |
           (uint32_t)block[4 * i + 3] << 24;

  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  // Each round of 16 steps has its own mixing function f and its own order g of reading the words:
  // steps 16, 17 and 18 read words 1, 6 and 11.
  for (int i = 0; i < 64; i++) {
    uint32_t f;
    int g;
    switch (i / 16) {
    case 0:
      f = (b & c) | (~b & d);
      g = i;
      break;
    case 1:
      f = (b & d) | (c & ~d);
      g = (5 * i + 1) % 16;
      break;
    case 2:
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
      break;
    default:
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
      break;
    }
    // The order matters: c must take b before b changes, and b's sum still needs the old a, so the
    // old d waits in t.
    uint32_t t = d;
    d = c;
    c = b;
    b = b + rotl(a + f + kSine[i] + x[g], kShift[i / 16][i % 4]);
    a = t;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

}  // namespace

extern "C" void md5_init(md5_context_type *context) {
  if (context == nullptr) ERR_FATAL_FILE("crc", 0, 0, 0);
  context->state[0] = 0x67452301;
  context->state[1] = 0xefcdab89;
  context->state[2] = 0x98badcfe;
  context->state[3] = 0x10325476;
  context->bits_low = 0;
  context->bits_high = 0;
}

extern "C" void md5_update(md5_context_type *context, const uint8_t *data, uint32_t len) {
  if (context == nullptr || data == nullptr) ERR_FATAL_FILE("crc", 0, 0, 0);
  // Taken before the count moves on. After 70 bytes the count is 560 bits, giving 70 & 63 = 6
  // bytes in the buffer.
  uint32_t used = (context->bits_low >> 3) & (MD5_BLOCK_LEN - 1);
  uint32_t old_low = context->bits_low;
  context->bits_low += len << 3;
  // A low word smaller than before has wrapped, so it carries one. The three top bits of len that
  // the shift by 3 loses are added to the high word below.
  if (context->bits_low < old_low) context->bits_high++;
  context->bits_high += len >> 29;

  uint32_t room = MD5_BLOCK_LEN - used;
  uint32_t i = 0;
  // With 60 bytes held and 100 arriving, 4 complete the buffer, 64 are compressed in place and the
  // last 32 start a new partial block.
  if (len >= room) {
    std::memcpy(&context->buffer[used], data, room);
    md5_transform(context->state, context->buffer);
    for (i = room; i + MD5_BLOCK_LEN <= len; i += MD5_BLOCK_LEN) md5_transform(context->state, &data[i]);
    used = 0;
  }
  if (len > i) std::memcpy(&context->buffer[used], &data[i], len - i);
}

extern "C" void md5_final(uint8_t digest[MD5_DIGEST_LEN], md5_context_type *context) {
  if (context == nullptr || digest == nullptr) ERR_FATAL_FILE("crc", 0, 0, 0);
  uint8_t length[8];
  // The length is saved first because the padding below also goes through md5_update, which
  // advances the count.
  for (int i = 0; i < 4; i++) {
    length[i] = (uint8_t)(context->bits_low >> (8 * i));
    length[4 + i] = (uint8_t)(context->bits_high >> (8 * i));
  }
  // Pad with 0x80 and zeros to 56 bytes into the block, then the length.
  static const uint8_t padding[MD5_BLOCK_LEN] = {0x80};
  uint32_t used = (context->bits_low >> 3) & (MD5_BLOCK_LEN - 1);
  // With 3 bytes used the pad is 53; with 60 used it is 60, which spills over to byte 56 of the
  // next block. The longest pad is 64, at 56 used, just the size of the padding array.
  uint32_t pad = used < 56 ? 56 - used : 120 - used;
  md5_update(context, padding, pad);
  // These 8 bytes fill the block exactly, so the last compression happens here and the state is
  // final.
  md5_update(context, length, 8);

  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 4; j++) digest[4 * i + j] = (uint8_t)(context->state[i] >> (8 * j));
  std::memset(context, 0, sizeof *context);
}
