// Numbers in and out of the engine: from text, bytes and digests, to bytes of a
// field's length, and random scalars below a modulus.
#include "ecc_field.h"

#include <string.h>

// ---- conversions -------------------------------------------------------------------

int ecc_text_to_bigval(ecc_bigval *out, const void *in, uint32_t len, uint32_t radix) {
  if (out == nullptr || in == nullptr) return -1;
  memset(out, 0, sizeof *out);
  int rc = 0;
  if (radix == 16) {
    const char *s = static_cast<const char *>(in);
    size_t n = strlen(s);
    uint32_t nib = 0;
    // Hex is read from the right, so nib is the weight of the digit and blanks do not count. On
    // any failure the result is cleared at the end of the function.
    for (size_t i = n; i-- > 0 && rc == 0;) {
      char ch = s[i];
      uint32_t v;
      if (ch == ' ' || ch == '\t') continue;
      if (ch >= '0' && ch <= '9') v = static_cast<uint32_t>(ch - '0');
      else if (ch >= 'a' && ch <= 'f') v = static_cast<uint32_t>(ch - 'a' + 10);
      else if (ch >= 'A' && ch <= 'F') v = static_cast<uint32_t>(ch - 'A' + 10);
      else {
        rc = -1;
        break;
      }
      // Digits beyond the N limbs are accepted only as leading zeros.
      if (nib >= 8 * N) {
        if (v != 0) rc = -1;
      } else {
        out->v[nib / 8] |= v << (4 * (nib % 8));
      }
      nib++;
    }
  } else if (radix == 10) {
    // Up to six digits gather in group, with scale as their power of ten. For "1234567", 123456 is
    // flushed at scale 1000000, then 7 at scale 10, giving 123456 * 10 + 7.
    const char *s = static_cast<const char *>(in);
    uint32_t group = 0, scale = 1;
    auto flush = [&]() {
      // out = out * scale + group
      uint64_t c = group;
      for (uint32_t i = 0; i < N; i++) {
        c += static_cast<uint64_t>(out->v[i]) * scale;
        out->v[i] = static_cast<uint32_t>(c);
        c >>= 32;
      }
      if (c != 0) rc = -1;
      group = 0;
      scale = 1;
    };
    for (const char *c = s; *c != 0 && rc == 0; c++) {
      if (*c == ' ' || *c == '\t') continue;
      if (*c < '0' || *c > '9') {
        rc = -1;
        break;
      }
      group = group * 10 + static_cast<uint32_t>(*c - '0');
      scale *= 10;
      if (scale == 1000000) flush();
    }
    // scale is above 1 only if digits are still waiting.
    if (rc == 0 && scale > 1) flush();
  } else if (radix == 256) {
    rc = ecc_bytes_to_bigval(out, static_cast<const uint8_t *>(in), len);
  } else {
    rc = -1;
  }
  // The top bit must stay clear, so accepted values are below 2^(32N - 1).
  if (rc == 0 && (out->v[N - 1] >> 31) != 0) rc = -1;
  if (rc != 0) memset(out, 0, sizeof *out);
  return rc;
}

// Reads big-endian bytes of any length; surplus leading bytes must be zero.
int ecc_bytes_to_bigval(ecc_bigval *out, const uint8_t *in, uint32_t len) {
  if (out == nullptr || (in == nullptr && len != 0)) return -1;
  memset(out, 0, sizeof *out);
  for (uint32_t i = 0; i < len; i++) {
    uint32_t pos = len - 1 - i;  // byte i from the end
    uint8_t byte = in[pos];
    if (i >= 4 * N) {
      if (byte != 0) {
        memset(out, 0, sizeof *out);
        return -1;
      }
      continue;
    }
    out->v[i / 4] |= static_cast<uint32_t>(byte) << (8 * (i % 4));
  }
  if ((out->v[N - 1] >> 31) != 0) {
    memset(out, 0, sizeof *out);
    return -1;
  }
  return 0;
}

int ecc_hash_to_bigval(ecc_bigval *out, const uint8_t *digest, uint32_t len, const ecc_domain *d) {
  if (out == nullptr || digest == nullptr || !ecc_domain_ok(d)) return -1;
  uint32_t T = d->nmod.bits;
  // The cast keeps len * 8 from wrapping for large lengths.
  if (static_cast<uint64_t>(len) * 8 <= T) return ecc_bytes_to_bigval(out, digest, len);
  if (T % 8 == 0) return ecc_bytes_to_bigval(out, digest, T / 8);
  // The leftmost T bits, most significant first.
  memset(out, 0, sizeof *out);
  // Reached when T is not a multiple of 8. With T = 521 and 66 bytes, the first digest bit lands
  // at position 520 and the last 7 bits are dropped. The result is not reduced below n.
  for (uint32_t i = 0; i < T; i++) {
    uint32_t bit = digest[i / 8] >> (7 - i % 8) & 1;
    uint32_t pos = T - 1 - i;
    out->v[pos / 32] |= bit << (pos % 32);
  }
  return 0;
}

// Writes big-endian, padded with zeros on the left. The value 0x0102 with len 4 gives 00 00 01 02;
// with len 1 it fails and out is zeroed.
int ecc_bigval_to_bytes(uint8_t *out, const ecc_bigval *v, uint32_t len, const ecc_domain *d, uint32_t field) {
  if (out == nullptr || v == nullptr || !ecc_domain_ok(d) || field < 1 || field > 9) return -1;
  memset(out, 0, len);
  uint32_t L = field <= 4 ? d->pmod.limbs : d->nmod.limbs;
  if ((v->v[L - 1] >> 31) != 0) return -1;
  for (uint32_t i = L; i < N; i++)
    if (v->v[i] != 0) return -1;
  for (uint32_t i = 0; i < 4 * L; i++) {
    uint8_t byte = static_cast<uint8_t>(v->v[i / 4] >> (8 * (i % 4)));
    if (i < len) {
      out[len - 1 - i] = byte;
    } else if (byte != 0) {
      memset(out, 0, len);
      return -1;
    }
  }
  return 0;
}

// ---- random scalars -------------------------------------------------------------------

int ecc_check_below(const ecc_bigval *v, uint32_t min, const ecc_modulus *m) {
  const uint32_t L = m->limbs;
  if (cmp_n(v->v, m->m->v, N) >= 0) return -1;
  // min is a single limb, so any nonzero higher limb already puts v above it.
  bool high = false;
  for (uint32_t i = 1; i < L; i++) high = high || v->v[i] != 0;
  return high || v->v[0] >= min ? 0 : -1;
}

// Draws again until the value falls in [min, m), which keeps the result uniform where a reduction
// would favour small values. The range must not be empty, or the loop would not end.
int ecc_random_below(ecc_bigval *out, uint32_t min, const ecc_modulus *m) {
  if (out == nullptr || m == nullptr || m->m == nullptr) return -1;
  uint32_t top = top_bit_index(m->m->v, N);
  uint32_t words = top / 32 + 1;
  // A shift by 32 is undefined, hence the separate case. For top = 520, words is 17 and the mask
  // 0x1FF.
  uint32_t mask = (top % 32) == 31 ? 0xFFFFFFFFu : ((1u << (top % 32 + 1)) - 1);
  for (;;) {
    memset(out, 0, sizeof *out);
    if (!ecc_random_bytes(out->v, 4 * words)) {
      ecc_wipe(out, sizeof *out);
      return -1;
    }
    out->v[words - 1] &= mask;
    if (ecc_check_below(out, min, m) == 0) return 0;
  }
}
