// Modular exponentiation on the big-integer records: a two-bit window for
// public and random exponents, a blinded Montgomery ladder for private ones,
// and the Miller-Rabin prime tests that key generation runs.
#include <string.h>

#include <array>

#include "koru_bigint.h"
#include "koru_services.h"
#include "koru_utils.h"
#include "tessera.h"

namespace {

constexpr uint32_t L = BIGINT_LIMBS;
// The blinded modulus carries 96 random bits above the real one.
constexpr uint32_t blind_limbs = 3;
constexpr uint32_t ladder_limbs = L + 12;

void wipe(void *p, uint32_t n) { secure_fill(p, 0, n); }

// The value's limb count without leading zeros, n clamped to the record.
uint32_t used_limbs(const BIGINT *x) {
  int32_t n = x->n < 0 ? 0 : (x->n > static_cast<int32_t>(L) ? static_cast<int32_t>(L) : x->n);
  while (n > 0 && x->limbs[n - 1] == 0) --n;
  return static_cast<uint32_t>(n);
}

// Index of the top set bit, -1 for zero.
int32_t top_bit(const uint32_t *l, uint32_t k) {
  for (uint32_t i = k; i-- > 0;) {
    if (l[i] != 0) {
      int32_t b = 31;
      while ((l[i] >> b) == 0) --b;
      return static_cast<int32_t>(32 * i) + b;
    }
  }
  return -1;
}

uint32_t bit_at(const uint32_t *l, int32_t i) { return (l[i / 32] >> (i % 32)) & 1u; }

// Heap scratch cleared before it is released.
struct heap_block {
  uint32_t *p = nullptr;
  uint32_t bytes = 0;
  explicit heap_block(uint32_t n) : p(static_cast<uint32_t *>(koru_malloc(n))), bytes(p != nullptr ? n : 0) {}
  ~heap_block() {
    if (p != nullptr) {
      wipe(p, bytes);
      koru_free(p);
    }
  }
};

// Base below m (both taken as values), the layout the Montgomery code needs.
bool modulus_usable(const BIGINT *base, const BIGINT *mod, uint32_t k) {
  if (k < 2 || k > L || (mod->limbs[0] & 1u) == 0 || mod->limbs[k - 1] < 0x40000000u) return false;
  uint32_t kb = used_limbs(base);
  if (kb > k) return false;
  uint32_t b[L] = {};
  memcpy(b, base->limbs, 4 * kb);
  bool below = bn_limbs_cmp(b, mod->limbs, k) < 0;
  wipe(b, sizeof b);
  return below;
}

// The two-bit window of the exponent: t[g] holds base^g in Montgomery form.
int window_modexp(uint32_t *out, const uint32_t *base, const uint32_t *e, uint32_t ke, const uint32_t *m,
                  uint32_t k, uint32_t *scratch) {
  uint32_t *t1 = scratch, *t2 = scratch + L, *t3 = scratch + 2 * L, *acc = scratch + 3 * L;
  const uint32_t mp = bn_mont_mprime(m[0]);
  if (bn_mont_inv32(m[0]) * m[0] != 1u) return -1;
  int32_t top = top_bit(e, ke);
  int rc = bn_mont_to(t1, base, m, k);
  rc |= bn_mont_mul(t2, t1, t1, m, k, mp);
  bool need3 = false;
  for (int32_t j = 0; 2 * j <= top; ++j) {
    uint32_t g = bit_at(e, 2 * j) | (2 * j + 1 <= top ? bit_at(e, 2 * j + 1) << 1 : 0);
    need3 |= g == 3;
  }
  if (need3) rc |= bn_mont_mul(t3, t1, t2, m, k, mp);
  const uint32_t *table[4] = {nullptr, t1, t2, t3};
  auto group = [&](int32_t j) {
    return bit_at(e, 2 * j) | (2 * j + 1 <= top ? bit_at(e, 2 * j + 1) << 1 : 0);
  };
  int32_t j = top / 2;
  memcpy(acc, table[group(j)], 4 * k);
  for (--j; j >= 0; --j) {
    rc |= bn_mont_mul(acc, acc, acc, m, k, mp);
    rc |= bn_mont_mul(acc, acc, acc, m, k, mp);
    uint32_t g = group(j);
    if (g != 0) rc |= bn_mont_mul(acc, acc, table[g], m, k, mp);
  }
  rc |= bn_mont_from(out, acc, m, k, mp);
  return rc == 0 ? 0 : -1;
}

// 2048 odd primes from 3 to 17881, for trial division of candidates.
constexpr uint32_t small_prime_count = 2048;
constexpr uint32_t small_prime_limit = 17882;
constexpr std::array<uint16_t, small_prime_count> make_small_primes() {
  // A sieve of the odd numbers keeps the compile-time evaluation short.
  std::array<bool, small_prime_limit / 2> composite{};
  for (uint32_t i = 3; i * i < small_prime_limit; i += 2) {
    if (composite[i / 2]) continue;
    for (uint32_t j = i * i; j < small_prime_limit; j += 2 * i) composite[j / 2] = true;
  }
  std::array<uint16_t, small_prime_count> out{};
  uint32_t found = 0;
  for (uint32_t c = 3; c < small_prime_limit && found < small_prime_count; c += 2) {
    if (!composite[c / 2]) out[found++] = static_cast<uint16_t>(c);
  }
  return out;
}
constexpr std::array<uint16_t, small_prime_count> small_primes = make_small_primes();
static_assert(small_primes[small_prime_count - 1] == 17881, "the table ends at the 2049th prime");

bool equals_word(const uint32_t *l, uint32_t k, uint32_t w) {
  uint32_t acc = l[0] ^ w;
  for (uint32_t i = 1; i < k; ++i) acc |= l[i];
  return acc == 0;
}

enum class draw { ok, short_read };

// A witness 2 <= w <= n - 2 by rejection. The top limb is masked to the
// candidate's bit length so that a draw is accepted at least half the time.
draw draw_witness(BIGINT *w, const BIGINT *n, uint32_t k) {
  const uint32_t top = n->limbs[k - 1];
  uint32_t mask = 0xFFFFFFFFu;
  while ((mask >> 1) >= top && mask != 0) mask >>= 1;
  BIGINT nm2{};
  memcpy(nm2.limbs, n->limbs, 4 * k);
  bn_limbs_sub_word(nm2.limbs, nm2.limbs, 2, k);
  for (;;) {
    memset(w, 0, sizeof *w);
    if (koru_prng_getdata(w->limbs, 4 * k) != 4 * k) return draw::short_read;
    w->limbs[k - 1] &= mask;
    w->n = static_cast<int32_t>(k);
    bool low = k == 1 ? w->limbs[0] < 2 : bn_limbs_is_zero(w->limbs + 1, k - 1) && w->limbs[0] < 2;
    if (!low && bn_limbs_cmp(w->limbs, nm2.limbs, k) <= 0) return draw::ok;
  }
}

// The Miller-Rabin rounds common to both tests; d and s from n - 1 = 2^s d.
// Returns 0 with *prime set, or the failure code.
int miller_rabin(BIGINT *n, uint32_t k, uint32_t rounds, bool *prime) {
  *prime = false;
  BIGINT nm1{}, d{}, w{}, y{}, two{};
  memcpy(nm1.limbs, n->limbs, 4 * k);
  nm1.n = static_cast<int32_t>(k);
  bn_limbs_sub_word(nm1.limbs, nm1.limbs, 1, k);
  d = nm1;
  uint32_t s = 0;
  while (!bn_limbs_is_zero(d.limbs, k) && (d.limbs[0] & 1u) == 0) {
    bn_limbs_shr(d.limbs, d.limbs, k, 1);
    ++s;
  }
  two.limbs[0] = 2;
  two.n = 1;
  int rc = 0;
  bool composite = false;
  for (uint32_t r = 0; r < rounds && !composite && rc == 0; ++r) {
    if (draw_witness(&w, n, k) != draw::ok) {
      rc = 1;
      break;
    }
    rc = _secmath_BIGINT_modexp(&y, &w, &d, n);
    if (rc != 0) break;
    if (equals_word(y.limbs, k, 1) || bn_limbs_cmp(y.limbs, nm1.limbs, k) == 0) continue;
    bool reached = false;
    for (uint32_t i = 1; i < s && rc == 0; ++i) {
      rc = _secmath_BIGINT_modexp(&y, &y, &two, n);
      if (rc != 0) break;
      if (bn_limbs_cmp(y.limbs, nm1.limbs, k) == 0) {
        reached = true;
        break;
      }
      if (equals_word(y.limbs, k, 1)) break;
    }
    if (!reached) composite = true;
  }
  wipe(&w, sizeof w);
  wipe(&y, sizeof y);
  wipe(&d, sizeof d);
  if (rc != 0) return rc;
  *prime = !composite;
  return 0;
}

}  // namespace

extern "C" {

int _secmath_BIGINT_modexp(BIGINT *out, BIGINT *base, BIGINT *exp, BIGINT *mod) {
  if (out == nullptr || base == nullptr || exp == nullptr || mod == nullptr) return 1;
  if (mod->n < 0 || mod->n > static_cast<int32_t>(L) || base->n < 0 || base->n > static_cast<int32_t>(L) ||
      exp->n < 0 || exp->n > static_cast<int32_t>(L))
    return 1;
  heap_block scratch(4 * 4 * L);
  if (scratch.p == nullptr) return 5;
  const uint32_t k = static_cast<uint32_t>(mod->n);
  for (int32_t i = base->n; i < static_cast<int32_t>(k); ++i) base->limbs[i] = 0;
  if (!modulus_usable(base, mod, k)) {
    out->n = static_cast<int32_t>(k);
    return 1;
  }
  const uint32_t ke = used_limbs(exp);
  const int32_t top = top_bit(exp->limbs, ke);
  uint32_t result[L] = {};
  int rc = 0;
  if (top < 0) {
    result[0] = 1;
  } else if (top == 0) {
    memcpy(result, base->limbs, 4 * k);
  } else {
    rc = window_modexp(result, base->limbs, exp->limbs, ke, mod->limbs, k, scratch.p);
  }
  memset(out->limbs, 0, sizeof out->limbs);
  out->n = static_cast<int32_t>(k);
  if (rc == 0) memcpy(out->limbs, result, 4 * k);
  wipe(result, sizeof result);
  return rc == 0 ? 0 : 1;
}

int secmath_BIGINT_modexp_blinded(BIGINT *out, BIGINT *base, BIGINT *exp, BIGINT *mod) {
  if (out == nullptr || base == nullptr || exp == nullptr || mod == nullptr) return 1;
  if (mod->n < 1 || mod->n > static_cast<int32_t>(L) || base->n < 0 || base->n > static_cast<int32_t>(L) ||
      exp->n < 0 || exp->n > static_cast<int32_t>(L))
    return 1;
  const uint32_t k = static_cast<uint32_t>(mod->n);
  for (int32_t i = base->n; i < static_cast<int32_t>(k); ++i) base->limbs[i] = 0;
  out->n = static_cast<int32_t>(k);
  if (k < 2 || (mod->limbs[0] & 1u) == 0 || mod->limbs[k - 1] < 0x40000000u) return 1;
  if (used_limbs(base) > k || bn_limbs_cmp(base->limbs, mod->limbs, k) >= 0) return 1;

  const uint32_t kk = k + blind_limbs;
  // x, blinded modulus, the two ladder registers, the result and the wide
  // products, each of ladder_limbs.
  heap_block block(4 * ladder_limbs * 8);
  if (block.p == nullptr) return 1;
  uint32_t *x = block.p, *mm = x + ladder_limbs, *r0 = mm + ladder_limbs, *r1 = r0 + ladder_limbs,
           *y = r1 + ladder_limbs, *wide = y + ladder_limbs;  // wide spans three arrays
  uint32_t r[2][blind_limbs] = {};
  for (auto &v : r) {
    for (uint32_t &l : v) {
      if (koru_prng_getdata(&l, 4) != 4) {
        wipe(r, sizeof r);
        return 1;
      }
    }
  }
  r[1][0] |= 1u;
  r[1][blind_limbs - 1] |= 0x80000000u;

  // X = base + m r1, M' = m r2: the same power modulo m, computed on values
  // that change with every call.
  bn_limbs_mul(wide, mod->limbs, k, r[0], blind_limbs);
  uint32_t bl[ladder_limbs] = {};
  memcpy(bl, base->limbs, 4 * k);
  bn_limbs_add(x, wide, bl, kk);
  bn_limbs_mul(mm, mod->limbs, k, r[1], blind_limbs);
  wipe(r, sizeof r);
  wipe(bl, sizeof bl);
  int rc = bn_limbs_divmod(nullptr, x, x, kk, mm, kk);
  const uint32_t mp = bn_mont_mprime(mm[0]);
  const uint32_t ke = used_limbs(exp);
  const int32_t top = top_bit(exp->limbs, ke);
  if (rc == 0 && top < 0) {
    memset(y, 0, 4 * kk);
    y[0] = 1;
  } else if (rc == 0) {
    rc |= bn_mont_to(r0, x, mm, kk);
    rc |= bn_mont_mul(r1, r0, r0, mm, kk, mp);
    for (int32_t i = top - 1; i >= 0; --i) {
      // Both branches cost one product and one square.
      if (bit_at(exp->limbs, i)) {
        rc |= bn_mont_mul(r0, r0, r1, mm, kk, mp);
        rc |= bn_mont_mul(r1, r1, r1, mm, kk, mp);
      } else {
        rc |= bn_mont_mul(r1, r0, r1, mm, kk, mp);
        rc |= bn_mont_mul(r0, r0, r0, mm, kk, mp);
      }
    }
    rc |= bn_mont_from(y, r0, mm, kk, mp);
  }
  uint32_t res[L] = {};
  if (rc == 0) rc = bn_limbs_divmod(nullptr, res, y, kk, mod->limbs, k);
  memset(out->limbs, 0, sizeof out->limbs);
  if (rc == 0) memcpy(out->limbs, res, 4 * k);
  wipe(res, sizeof res);
  return rc == 0 ? 0 : 1;
}

int _secmath_BIGINT_is_prime(BIGINT *cand, uint32_t rounds, uint8_t *verdict) {
  if (cand == nullptr || verdict == nullptr) return 1;
  *verdict = 0;
  if (cand->n < 1 || cand->n > static_cast<int32_t>(L)) return 1;
  if ((cand->limbs[0] & 1u) == 0) return 0;
  if (rounds == 0) {
    *verdict = 1;
    return 0;
  }
  // One-limb moduli are refused by the exponentiation; so is drawing a
  // witness below 3.
  const uint32_t k = static_cast<uint32_t>(cand->n);
  if (k < 2) return 1;
  bool prime = false;
  int rc = miller_rabin(cand, k, rounds, &prime);
  if (rc != 0) return rc;
  *verdict = prime ? 1 : 0;
  return 0;
}

int _secmath_BIGINT_prime_test(BIGINT *cand, uint32_t rounds, int32_t *verdict) {
  if (verdict == nullptr) return 1;
  *verdict = 0;
  if (cand == nullptr || cand->n < 0 || cand->n > static_cast<int32_t>(L)) return 1;
  const uint32_t k = used_limbs(cand);
  // Even numbers, 1 and multiples of a table prime (table primes included).
  if (k == 0 || (cand->limbs[0] & 1u) == 0 || (k == 1 && cand->limbs[0] == 1)) return 0;
  for (uint16_t p : small_primes) {
    if (_bignum_mod_uint32(cand->limbs, p, k) == 0) return 0;
  }
  if (rounds == 0) {
    *verdict = 1;
    return 0;
  }
  // The exponentiation refuses one-limb moduli.
  if (k < 2) return 1;
  BIGINT n = *cand;
  n.n = static_cast<int32_t>(k);
  bool prime = false;
  int rc = miller_rabin(&n, k, rounds, &prime);
  if (rc != 0) return 1;
  *verdict = prime ? 1 : 0;
  return 0;
}

}  // extern "C"
