// Limb-array arithmetic and Montgomery multiplication shared by the big
// integer records, modular exponentiation, RSA and the elliptic curves. Every
// product is a 64-bit value; nothing here allocates.
#include <cstring>

#include "koru_bigint.h"

namespace {

// Montgomery scratch: the blinded ladder works on moduli of k + 3 limbs.
constexpr uint32_t mont_max = BIGINT_LIMBS + 16;
// Long division: the conversion into Montgomery form divides 2k limbs.
constexpr uint32_t div_max_a = 2 * mont_max;
constexpr uint32_t div_max_b = mont_max;

uint32_t lo(uint64_t v) { return static_cast<uint32_t>(v); }
uint32_t hi(uint64_t v) { return static_cast<uint32_t>(v >> 32); }

int clz32(uint32_t v) {
  int n = 0;
  if (v == 0) return 32;
  while ((v & 0x80000000u) == 0) {
    v <<= 1;
    ++n;
  }
  return n;
}

// Scratch that held operands is cleared before the frame goes; the volatile
// store keeps the compiler from dropping it.
void secure_wipe(void *p, uint32_t n) {
  volatile uint8_t *b = static_cast<volatile uint8_t *>(p);
  for (uint32_t i = 0; i < n; ++i) b[i] = 0;
}

uint32_t limb_at(const uint32_t *a, uint32_t k, int64_t i) { return i >= 0 && i < static_cast<int64_t>(k) ? a[i] : 0; }

}  // namespace

extern "C" {

uint32_t bn_limbs_add(uint32_t *r, const uint32_t *a, const uint32_t *b, uint32_t k) {
  uint64_t c = 0;
  for (uint32_t i = 0; i < k; ++i) {
    c += static_cast<uint64_t>(a[i]) + b[i];
    r[i] = lo(c);
    c >>= 32;
  }
  return static_cast<uint32_t>(c);
}

uint32_t bn_limbs_sub(uint32_t *r, const uint32_t *a, const uint32_t *b, uint32_t k) {
  uint32_t borrow = 0;
  for (uint32_t i = 0; i < k; ++i) {
    uint64_t d = static_cast<uint64_t>(a[i]) - b[i] - borrow;
    r[i] = lo(d);
    borrow = hi(d) != 0;
  }
  return borrow;
}

uint32_t bn_limbs_add_word(uint32_t *r, const uint32_t *a, uint32_t w, uint32_t k) {
  uint64_t c = w;
  for (uint32_t i = 0; i < k; ++i) {
    c += a[i];
    r[i] = lo(c);
    c >>= 32;
  }
  return static_cast<uint32_t>(c);
}

uint32_t bn_limbs_sub_word(uint32_t *r, const uint32_t *a, uint32_t w, uint32_t k) {
  uint32_t borrow = w;
  for (uint32_t i = 0; i < k; ++i) {
    uint64_t d = static_cast<uint64_t>(a[i]) - borrow;
    r[i] = lo(d);
    borrow = hi(d) != 0;
  }
  return borrow;
}

int bn_limbs_cmp(const uint32_t *a, const uint32_t *b, uint32_t k) {
  for (uint32_t i = k; i-- > 0;) {
    if (a[i] != b[i]) return a[i] > b[i] ? 1 : -1;
  }
  return 0;
}

int bn_limbs_is_zero(const uint32_t *a, uint32_t k) {
  uint32_t acc = 0;
  for (uint32_t i = 0; i < k; ++i) acc |= a[i];
  return acc == 0;
}

uint32_t bn_limbs_shl(uint32_t *r, const uint32_t *a, uint32_t k, uint32_t bits) {
  const int64_t ls = bits / 32;
  const uint32_t bs = bits % 32;
  auto limb = [&](int64_t j) {
    uint32_t v = limb_at(a, k, j - ls) << bs;
    if (bs != 0) v |= limb_at(a, k, j - ls - 1) >> (32 - bs);
    return v;
  };
  uint32_t out = limb(k);
  // Descending: every source index is at or below the one written.
  for (int64_t j = static_cast<int64_t>(k) - 1; j >= 0; --j) r[j] = limb(j);
  return out;
}

uint32_t bn_limbs_shr(uint32_t *r, const uint32_t *a, uint32_t k, uint32_t bits) {
  const int64_t ls = bits / 32;
  const uint32_t bs = bits % 32;
  auto limb = [&](int64_t j) {
    uint32_t v = limb_at(a, k, j + ls) >> bs;
    if (bs != 0) v |= limb_at(a, k, j + ls + 1) << (32 - bs);
    return v;
  };
  uint32_t out = limb(-1);
  for (int64_t j = 0; j < static_cast<int64_t>(k); ++j) r[j] = limb(j);
  return out;
}

uint32_t bn_limbs_mul_word(uint32_t *r, const uint32_t *a, uint32_t w, uint32_t k) {
  uint64_t c = 0;
  for (uint32_t i = 0; i < k; ++i) {
    c += static_cast<uint64_t>(a[i]) * w;
    r[i] = lo(c);
    c >>= 32;
  }
  return static_cast<uint32_t>(c);
}

uint32_t bn_limbs_mul_add_word(uint32_t *r, const uint32_t *a, uint32_t w, uint32_t k) {
  uint64_t c = 0;
  for (uint32_t i = 0; i < k; ++i) {
    c += static_cast<uint64_t>(a[i]) * w + r[i];
    r[i] = lo(c);
    c >>= 32;
  }
  return static_cast<uint32_t>(c);
}

uint32_t bn_limbs_div_word(uint32_t *q, const uint32_t *a, uint32_t w, uint32_t k) {
  if (w == 0) {
    // The core's divider answers 0; say so rather than trap.
    for (uint32_t i = 0; i < k; ++i) q[i] = 0;
    return 0;
  }
  uint64_t rem = 0;
  for (uint32_t i = k; i-- > 0;) {
    uint64_t cur = (rem << 32) | a[i];
    q[i] = static_cast<uint32_t>(cur / w);
    rem = cur % w;
  }
  return static_cast<uint32_t>(rem);
}

void bn_limbs_mul(uint32_t *r, const uint32_t *a, uint32_t ka, const uint32_t *b, uint32_t kb) {
  for (uint32_t i = 0; i < ka + kb; ++i) r[i] = 0;
  for (uint32_t i = 0; i < ka; ++i) r[i + kb] = bn_limbs_mul_add_word(r + i, b, a[i], kb);
}

int bn_limbs_divmod(uint32_t *q, uint32_t *rem, const uint32_t *a, uint32_t ka, const uint32_t *b, uint32_t kb) {
  if (ka > div_max_a || kb > div_max_b) return 1;
  uint32_t n = kb;
  while (n > 0 && b[n - 1] == 0) --n;
  if (n == 0) return 1;
  uint32_t m = ka;
  while (m > 0 && a[m - 1] == 0) --m;

  // The quotient goes straight to q (which must not alias a or b); the
  // remainder is built in un, so rem may be a.
  uint32_t qdummy = 0;
  uint32_t *qt = q != nullptr ? q : &qdummy;
  const uint32_t qmask = q != nullptr ? ~0u : 0u;
  for (uint32_t i = 0; q != nullptr && i < ka; ++i) q[i] = 0;
  uint32_t un[div_max_a + 1] = {};
  uint32_t vn[div_max_b] = {};
  if (m < n) {
    for (uint32_t i = 0; i < m; ++i) un[i] = a[i];
  } else if (n == 1) {
    for (uint32_t i = 0; i < m; ++i) un[i] = a[i];
    un[0] = q != nullptr ? bn_limbs_div_word(q, un, b[0], m) : bn_limbs_div_word(un, un, b[0], m);
    for (uint32_t i = 1; i <= m; ++i) un[i] = 0;
  } else {
    // Knuth's algorithm D: normalise so the divisor's top bit is set, so each
    // estimate from the top two limbs is at most two too large.
    const int s = clz32(b[n - 1]);
    bn_limbs_shl(vn, b, n, s);
    un[m] = bn_limbs_shl(un, a, m, s);
    const uint64_t base = 1ull << 32;
    for (int64_t j = static_cast<int64_t>(m) - n; j >= 0; --j) {
      uint64_t num = (static_cast<uint64_t>(un[j + n]) << 32) | un[j + n - 1];
      uint64_t qhat = num / vn[n - 1];
      uint64_t rhat = num % vn[n - 1];
      while (qhat >= base || qhat * vn[n - 2] > ((rhat << 32) | un[j + n - 2])) {
        --qhat;
        rhat += vn[n - 1];
        if (rhat >= base) break;
      }
      uint32_t borrow = 0;
      uint32_t carry = 0;
      for (uint32_t i = 0; i < n; ++i) {
        uint64_t p = qhat * vn[i] + carry;
        carry = hi(p);
        uint64_t d = static_cast<uint64_t>(un[i + j]) - lo(p) - borrow;
        un[i + j] = lo(d);
        borrow = hi(d) != 0;
      }
      uint64_t d = static_cast<uint64_t>(un[j + n]) - carry - borrow;
      un[j + n] = lo(d);
      if (hi(d) != 0) {
        // The estimate was one too large: add the divisor back.
        --qhat;
        un[j + n] += bn_limbs_add(un + j, un + j, vn, n);
      }
      qt[static_cast<uint32_t>(j) & qmask] = static_cast<uint32_t>(qhat);
    }
    bn_limbs_shr(un, un, n + 1, s);
  }
  if (rem != nullptr) {
    for (uint32_t i = 0; i < kb; ++i) rem[i] = i < n ? un[i] : 0;
  }
  secure_wipe(un, sizeof un);
  secure_wipe(vn, sizeof vn);
  return 0;
}

uint32_t bn_mont_inv32(uint32_t m0) {
  // Hensel lifting: x is the inverse modulo 2^i after step i.
  uint32_t x = 1;
  for (uint32_t i = 1; i < 32; ++i) {
    if (((x * m0) >> i) & 1u) x += 1u << i;
  }
  return x;
}

uint32_t bn_mont_mprime(uint32_t m0) { return 0u - bn_mont_inv32(m0); }

int bn_mont_mul(uint32_t *out, const uint32_t *a, const uint32_t *b, const uint32_t *m, uint32_t k, uint32_t mp) {
  if (k == 0 || k > mont_max) return -1;
  // Only the k + 2 limbs in use are cleared and wiped: the curve code
  // multiplies 8-limb values millions of times, and the whole array would
  // cost it most of its time.
  uint32_t t[mont_max + 2];
  memset(t, 0, (k + 2) * sizeof t[0]);
  for (uint32_t i = 0; i < k; ++i) {
    uint64_t s = static_cast<uint64_t>(t[k]) + bn_limbs_mul_add_word(t, b, a[i], k);
    t[k] = lo(s);
    t[k + 1] += hi(s);
    const uint32_t u = t[0] * mp;
    uint64_t c = (static_cast<uint64_t>(u) * m[0] + t[0]) >> 32;
    for (uint32_t j = 1; j < k; ++j) {
      c += static_cast<uint64_t>(u) * m[j] + t[j];
      t[j - 1] = lo(c);
      c >>= 32;
    }
    c += t[k];
    t[k - 1] = lo(c);
    t[k] = t[k + 1] + hi(c);
    t[k + 1] = 0;
  }
  int rc = 0;
  if (t[k] != 0) {
    if (bn_limbs_sub(t, t, m, k) != t[k]) rc = -1;
  }
  for (uint32_t i = 0; i < k; ++i) out[i] = t[i];
  secure_wipe(t, (k + 2) * sizeof t[0]);
  return rc;
}

void bn_mont_redc(uint32_t *out, const uint32_t *in, const uint32_t *m, uint32_t k, uint32_t mp) {
  if (k == 0 || k > mont_max) return;
  uint32_t t[mont_max + 1];
  for (uint32_t i = 0; i < k; ++i) t[i] = in[i];
  t[k] = 0;
  for (uint32_t i = 0; i < k; ++i) {
    const uint32_t u = t[0] * mp;
    uint64_t c = (static_cast<uint64_t>(u) * m[0] + t[0]) >> 32;
    for (uint32_t j = 1; j < k; ++j) {
      c += static_cast<uint64_t>(u) * m[j] + t[j];
      t[j - 1] = lo(c);
      c >>= 32;
    }
    c += t[k];
    t[k - 1] = lo(c);
    t[k] = hi(c);
  }
  for (uint32_t i = 0; i < k; ++i) out[i] = t[i];
  secure_wipe(t, (k + 1) * sizeof t[0]);
}

int bn_mont_from(uint32_t *out, const uint32_t *a, const uint32_t *m, uint32_t k, uint32_t mp) {
  if (k == 0 || k > mont_max) return -1;
  bn_mont_redc(out, a, m, k, mp);
  if (bn_limbs_cmp(out, m, k) >= 0) return static_cast<int>(bn_limbs_sub(out, out, m, k));
  return 0;
}

int bn_mont_to(uint32_t *out, const uint32_t *a, const uint32_t *m, uint32_t k) {
  if (k == 0 || k > mont_max || m[k - 1] <= 0x1FFFFFFFu) return -1;
  uint32_t wide[2 * mont_max] = {};
  for (uint32_t i = 0; i < k; ++i) wide[k + i] = a[i];
  int rc = bn_limbs_divmod(nullptr, out, wide, 2 * k, m, k) == 0 ? 0 : -1;
  secure_wipe(wide, sizeof wide);
  return rc;
}

}  // extern "C"
