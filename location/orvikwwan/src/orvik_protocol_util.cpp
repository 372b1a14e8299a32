// The Orvik protocol's bit cursor and its number codes.
#include <math.h>
#include <string.h>

#include "loc_log.h"
#include "orvik_protocol.h"

namespace {

bool fits(const OrvikBitStream *s, uint32_t n) {
  if (!s || !s->buffer || n == 0 || n > 64u - s->bitOffset) return false;
  if (s->byteOffset > s->length) return false;
  const uint64_t left = (uint64_t)(s->length - s->byteOffset) * 8u - s->bitOffset;
  return n <= left;
}

void advance(OrvikBitStream *s, uint32_t n) {
  const uint32_t bits = s->bitOffset + n;
  s->byteOffset += bits / 8u;
  s->bitOffset = (uint8_t)(bits % 8u);
}

}  // namespace

bool orvik_bits_initialize_encode(OrvikBitStream *s, uint8_t *buffer, uint32_t length) {
  if (!s || !buffer || length == 0) return false;
  memset(buffer, 0, length);
  *s = {buffer, length, 0, 0};
  return true;
}

bool orvik_bits_initialize_decode(OrvikBitStream *s, const uint8_t *buffer, uint32_t length) {
  if (!s || !buffer || length == 0) return false;
  // The decoder only reads through the cursor.
  *s = {const_cast<uint8_t *>(buffer), length, 0, 0};
  return true;
}

bool orvik_bits_insert(OrvikBitStream *s, uint32_t n, uint64_t value, bool move) {
  if (!fits(s, n)) return false;
  uint32_t byte = s->byteOffset, bit = s->bitOffset;
  for (uint32_t i = 0; i < n; i++) {
    const uint8_t mask = (uint8_t)(0x80u >> bit);
    if ((value >> (n - 1 - i)) & 1u)
      s->buffer[byte] |= mask;
    else
      s->buffer[byte] &= (uint8_t)~mask;
    if (++bit == 8) {
      bit = 0;
      byte++;
    }
  }
  if (move) advance(s, n);
  return true;
}

bool orvik_bits_extract(OrvikBitStream *s, uint32_t n, uint64_t *out) {
  if (!out || !fits(s, n)) return false;
  uint64_t v = 0;
  uint32_t byte = s->byteOffset, bit = s->bitOffset;
  for (uint32_t i = 0; i < n; i++) {
    v = v << 1 | ((s->buffer[byte] >> (7 - bit)) & 1u);
    if (++bit == 8) {
      bit = 0;
      byte++;
    }
  }
  *out = v;
  advance(s, n);
  return true;
}

void orvik_bits_align(OrvikBitStream *s) {
  if (!s || s->bitOffset == 0) return;
  s->byteOffset++;
  s->bitOffset = 0;
}

void orvik_bits_get_position(const OrvikBitStream *s, uint8_t **buffer, uint32_t *used) {
  if (!s) return;
  if (buffer) *buffer = s->buffer;
  if (used) *used = s->byteOffset + (s->bitOffset ? 1u : 0u);
}

namespace {
float unc_value(int k) { return (float)(20.0 * (pow(1.0557, k) - 1.0)); }
}  // namespace

uint8_t orvik_unc_code(double metres) {
  const uint32_t u = metres <= 0 ? 0u : metres >= 4294967295.0 ? 4294967295u : (uint32_t)metres;
  int k = 64, step = 32;
  for (int i = 0; i < 6; i++) {
    if (unc_value(k) >= (float)u)
      k -= step;
    else
      k += step;
    step /= 2;
  }
  if (unc_value(k) < (float)u) k++;
  if (k < 1) k = 1;
  if (k > 127) k = 127;
  return (uint8_t)k;
}

double orvik_unc_metres(uint8_t code) { return 20.0 * (pow(1.0557, code) - 1.0); }

uint16_t orvik_altitude_code(double metres) {
  if (metres < -500) {
    LOC_LOGD("Altitude too low. Defaulting to the NDD-defined minimum.");
    return 0;
  }
  if (metres > 15883) {
    LOC_LOGD("Altitude too high. Defaulting to the NDD-defined maximum.");
    return 16383;
  }
  return (uint16_t)lround(metres + 500);
}

uint16_t orvik_obs_value16_code(int16_t value) {
  if (value < -28800) {
    LOC_LOGD("Altitude too low. Defaulting to the NDD-defined minimum.");
    return 0;
  }
  if (value > 28800) {
    LOC_LOGD("Altitude too high. Defaulting to the NDD-defined maximum.");
    return 57600;
  }
  return (uint16_t)(value + 28800);
}
