// Montgomery multiplication of limb arrays for the curve engine, kept here
// until the shared big-integer routines are merged (same names and
// contract, so this file simply goes away then).
#include <stdint.h>

#include "ecc_mont.h"

extern "C" {

uint32_t bn_mont_mprime(uint32_t m0) {
  uint32_t x = 1;
  for (int i = 1; i < 32; i++)
    if (((x * m0) >> i & 1) != 0) x += 1u << i;
  return 0u - x;
}

int bn_mont_mul(uint32_t *out, const uint32_t *a, const uint32_t *b, const uint32_t *m, uint32_t k, uint32_t mp) {
  uint32_t t[40] = {};
  if (k == 0 || k > 36) return -1;
  for (uint32_t i = 0; i < k; i++) {
    uint64_t c = 0;
    for (uint32_t j = 0; j < k; j++) {
      uint64_t s = static_cast<uint64_t>(a[i]) * b[j] + t[j] + c;
      t[j] = static_cast<uint32_t>(s);
      c = s >> 32;
    }
    uint64_t s = static_cast<uint64_t>(t[k]) + c;
    t[k] = static_cast<uint32_t>(s);
    t[k + 1] = static_cast<uint32_t>(s >> 32);
    uint32_t u = t[0] * mp;
    c = (static_cast<uint64_t>(u) * m[0] + t[0]) >> 32;
    for (uint32_t j = 1; j < k; j++) {
      s = static_cast<uint64_t>(u) * m[j] + t[j] + c;
      t[j - 1] = static_cast<uint32_t>(s);
      c = s >> 32;
    }
    s = static_cast<uint64_t>(t[k]) + c;
    t[k - 1] = static_cast<uint32_t>(s);
    t[k] = t[k + 1] + static_cast<uint32_t>(s >> 32);
  }
  int result = 0;
  if (t[k] != 0) {
    uint64_t borrow = 0;
    for (uint32_t j = 0; j < k; j++) {
      uint64_t d = static_cast<uint64_t>(t[j]) - m[j] - borrow;
      t[j] = static_cast<uint32_t>(d);
      borrow = (d >> 32) & 1;
    }
    if (static_cast<uint32_t>(borrow) != t[k]) result = -1;
  }
  for (uint32_t j = 0; j < k; j++) out[j] = t[j];
  for (uint32_t j = 0; j < k + 2; j++) t[j] = 0;
  return result;
}

}  // extern "C"
