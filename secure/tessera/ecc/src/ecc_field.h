// The curve engine's arithmetic, shared by its files: limb arrays, a modulus's
// Montgomery operations and a domain's field. Every file gets its own copy, so
// the products inline into the point formulas as they did in one file.
#pragma once

#include <string.h>

#include "ecc_internal.h"
#include "ecc_mont.h"

// Each file uses some of these; the rest are dropped unused.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"

namespace {

constexpr uint32_t N = ECC_BIGVAL_LIMBS;

// ---- limb arrays ----------------------------------------------------------

uint32_t add_n(uint32_t *r, const uint32_t *a, const uint32_t *b, uint32_t L) {
  uint64_t c = 0;
  for (uint32_t i = 0; i < L; i++) {
    c += static_cast<uint64_t>(a[i]) + b[i];
    r[i] = static_cast<uint32_t>(c);
    c >>= 32;
  }
  return static_cast<uint32_t>(c);
}

uint32_t sub_n(uint32_t *r, const uint32_t *a, const uint32_t *b, uint32_t L) {
  uint64_t borrow = 0;
  for (uint32_t i = 0; i < L; i++) {
    uint64_t d = static_cast<uint64_t>(a[i]) - b[i] - borrow;
    r[i] = static_cast<uint32_t>(d);
    borrow = (d >> 32) & 1;
  }
  return static_cast<uint32_t>(borrow);
}

// r = r - m when r >= m, without a branch on the values.
void cond_sub(uint32_t *r, const uint32_t *m, uint32_t L) {
  uint32_t t[N];
  uint32_t borrow = sub_n(t, r, m, L);
  uint32_t keep = 0u - borrow;  // all ones: r < m, keep r
  for (uint32_t i = 0; i < L; i++) r[i] = (r[i] & keep) | (t[i] & ~keep);
}

bool is_zero_n(const uint32_t *a, uint32_t L) {
  uint32_t acc = 0;
  for (uint32_t i = 0; i < L; i++) acc |= a[i];
  return acc == 0;
}

int cmp_n(const uint32_t *a, const uint32_t *b, uint32_t L) {
  for (uint32_t i = L; i-- > 0;)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

void shr1(uint32_t *a, uint32_t L) {
  for (uint32_t i = 0; i < L; i++) a[i] = a[i] >> 1 | (i + 1 < L ? a[i + 1] << 31 : 0);
}

uint32_t top_bit_index(const uint32_t *a, uint32_t L) {
  for (uint32_t i = L; i-- > 0;)
    if (a[i] != 0) return 32 * i + 31 - static_cast<uint32_t>(__builtin_clz(a[i]));
  return 0;
}

uint32_t bit_length(const uint32_t *a, uint32_t L) { return is_zero_n(a, L) ? 0 : top_bit_index(a, L) + 1; }

// ---- a modulus -------------------------------------------------------------

struct mod {
  const uint32_t *m, *r, *r2;
  uint32_t L, mp;
  bool p256;  // the P-256 prime: its sparse form gets a product of its own
};

// p = 2^256 - 2^224 + 2^192 + 2^96 - 1, least significant limb first.
constexpr uint32_t k_p256[8] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0, 0, 0, 1, 0xFFFFFFFFu};

bool is_p256(const uint32_t *m, uint32_t L) {
  if (L != 9 || m[8] != 0) return false;
  for (uint32_t i = 0; i < 8; i++)
    if (m[i] != k_p256[i]) return false;
  return true;
}

mod view(const ecc_modulus *c) {
  return mod{c->m->v, c->r->v, c->r2->v, c->limbs, c->mprime, is_p256(c->m->v, c->limbs)};
}

// Loops over a limb count known at compile time, unrolled: every index is
// a constant and the limbs stay in registers.
#define ECC_UNROLL _Pragma("GCC unroll 18")

// One limb of a sum or difference with its carry or borrow (0 or 1): 32-bit
// operations with the overflow flags, which g++ turns into add/adc where
// 64-bit sums on a 32-bit target become register shuffles.
inline uint32_t add_limb(uint32_t a, uint32_t b, uint32_t &carry) {
  uint32_t s;
  const uint32_t c1 = __builtin_add_overflow(a, b, &s);
  const uint32_t c2 = __builtin_add_overflow(s, carry, &s);
  carry = c1 | c2;
  return s;
}

inline uint32_t sub_limb(uint32_t a, uint32_t b, uint32_t &borrow) {
  uint32_t d;
  const uint32_t b1 = __builtin_sub_overflow(a, b, &d);
  const uint32_t b2 = __builtin_sub_overflow(d, borrow, &d);
  borrow = b1 | b2;
  return d;
}

// Sum and difference for a limb count known at compile time (the loops
// unroll); the generic routines take the others.
template <uint32_t L> void madd_fixed(uint32_t *r, const uint32_t *a, const uint32_t *b, const uint32_t *m) {
  uint32_t s[L], t[L];
  uint32_t carry = 0, borrow = 0;
  ECC_UNROLL for (uint32_t i = 0; i < L; i++) s[i] = add_limb(a[i], b[i], carry);
  ECC_UNROLL for (uint32_t i = 0; i < L; i++) t[i] = sub_limb(s[i], m[i], borrow);
  const uint32_t keep = 0u - borrow;  // all ones: the sum is below m
  ECC_UNROLL for (uint32_t i = 0; i < L; i++) r[i] = (s[i] & keep) | (t[i] & ~keep);
}

template <uint32_t L> void msub_fixed(uint32_t *r, const uint32_t *a, const uint32_t *b, const uint32_t *m) {
  uint32_t s[L];
  uint32_t borrow = 0, carry = 0;
  ECC_UNROLL for (uint32_t i = 0; i < L; i++) s[i] = sub_limb(a[i], b[i], borrow);
  const uint32_t fix = 0u - borrow;  // all ones: add m back
  ECC_UNROLL for (uint32_t i = 0; i < L; i++) r[i] = add_limb(s[i], m[i] & fix, carry);
}

void madd(uint32_t *r, const uint32_t *a, const uint32_t *b, const mod &m) {
  if (m.L == 9) {
    madd_fixed<9>(r, a, b, m.m);
    return;
  }
  add_n(r, a, b, m.L);
  cond_sub(r, m.m, m.L);
}

void msub(uint32_t *r, const uint32_t *a, const uint32_t *b, const mod &m) {
  if (m.L == 9) {
    msub_fixed<9>(r, a, b, m.m);
    return;
  }
  uint32_t t[N];
  uint32_t borrow = sub_n(r, a, b, m.L);
  add_n(t, r, m.m, m.L);
  uint32_t fix = 0u - borrow;
  for (uint32_t i = 0; i < m.L; i++) r[i] = (t[i] & fix) | (r[i] & ~fix);
}

// The Montgomery product for a limb count known at compile time: the loops
// unroll and the operands stay in registers, where the generic routine
// calls out for each row. The result is the same fully reduced value.
template <uint32_t L>
void mont_mul_fixed(uint32_t *r, const uint32_t *a, const uint32_t *b, const uint32_t *m, uint32_t mp) {
  uint32_t t[L + 2];
  for (uint32_t j = 0; j < L + 2; j++) t[j] = 0;
  for (uint32_t i = 0; i < L; i++) {
    const uint64_t ai = a[i];
    uint64_t c = 0;
    for (uint32_t j = 0; j < L; j++) {
      c += ai * b[j] + t[j];
      t[j] = static_cast<uint32_t>(c);
      c >>= 32;
    }
    c += t[L];
    t[L] = static_cast<uint32_t>(c);
    t[L + 1] = static_cast<uint32_t>(c >> 32);
    const uint64_t u = static_cast<uint32_t>(t[0] * mp);
    c = (u * m[0] + t[0]) >> 32;
    for (uint32_t j = 1; j < L; j++) {
      c += u * m[j] + t[j];
      t[j - 1] = static_cast<uint32_t>(c);
      c >>= 32;
    }
    c += t[L];
    t[L - 1] = static_cast<uint32_t>(c);
    t[L] = t[L + 1] + static_cast<uint32_t>(c >> 32);
  }
  // t < 2m: keep t - m unless that borrows out of the top limb as well.
  uint32_t d[L];
  uint64_t borrow = 0;
  for (uint32_t j = 0; j < L; j++) {
    uint64_t x = static_cast<uint64_t>(t[j]) - m[j] - borrow;
    d[j] = static_cast<uint32_t>(x);
    borrow = (x >> 32) & 1;
  }
  const uint32_t keep = 0u - (static_cast<uint32_t>(borrow) & (t[L] ^ 1u));  // all ones: t < m
  for (uint32_t j = 0; j < L; j++) r[j] = (t[j] & keep) | (d[j] & ~keep);
  ecc_wipe(t, sizeof t);
  ecc_wipe(d, sizeof d);
}

// Montgomery reduction (R = 2^288) of a 512-bit product t[0..15] for the
// P-256 prime, fully reduced into r[0..8]; t is the only scratch, and is
// wiped. -p^-1 mod 2^32 is 1 and p = 2^256 - 2^224 + 2^192 + 2^96 - 1, so
// adding u_k p at limb k takes u_k from limb k (clearing it), adds it at
// k + 3, k + 6 and k + 8 and takes it from k + 7: one signed column sum per
// limb instead of nine passes over the number. The u_k take the limbs of t
// already summed; the result takes those whose u is no longer needed. Each
// column's terms are summed apart from the running carry, which keeps the
// carry's chain to one addition a limb.
inline void mont_redc_p256(uint32_t *r, uint32_t *t) {
  int64_t acc = 0;
  ECC_UNROLL for (int k = 0; k < 9; k++) {
    int64_t col = t[k];
    if (k >= 3) col += t[k - 3];
    if (k >= 6) col += t[k - 6];
    if (k >= 8) col += t[k - 8];
    if (k >= 7) col -= t[k - 7];
    acc += col;
    t[k] = static_cast<uint32_t>(acc);  // u_k
    acc = (acc - t[k]) >> 32;           // exact: the column is now a multiple of 2^32
  }
  ECC_UNROLL for (int k = 9; k < 18; k++) {
    int64_t col = k < 16 ? t[k] : 0;
    if (k - 3 <= 8) col += t[k - 3];
    if (k - 6 <= 8) col += t[k - 6];
    if (k - 8 <= 8) col += t[k - 8];
    if (k - 7 <= 8) col -= t[k - 7];
    acc += col;
    t[k - 9] = static_cast<uint32_t>(acc);  // u_{k-9} took its last part in column k - 1
    acc >>= 32;
  }
  // t[0..8] < 2p: subtract p unless that borrows.
  uint32_t borrow = 0;
  ECC_UNROLL for (int j = 0; j < 9; j++) r[j] = sub_limb(t[j], j < 8 ? k_p256[j] : 0u, borrow);
  const uint32_t keep = 0u - borrow;  // all ones: t < p
  ECC_UNROLL for (int j = 0; j < 9; j++) r[j] = (t[j] & keep) | (r[j] & ~keep);
  ecc_wipe(t, 16 * sizeof *t);
}

// The Montgomery product for the P-256 prime. Field values are below p, so
// their ninth limbs are zero and the product is 8 x 8 limbs, summed column
// by column into three words. (A squaring of its own, with each cross
// product once, came out no faster from g++ on 32-bit x86.)
void mont_mul_p256(uint32_t *r, const uint32_t *a, const uint32_t *b) {
  uint32_t t[16];
  uint32_t c0 = 0, c1 = 0, c2 = 0;
  ECC_UNROLL for (int k = 0; k < 15; k++) {
    ECC_UNROLL for (int i = 0; i < 8; i++) {
      if (k - i < 0 || k - i > 7) continue;
      const uint64_t p = static_cast<uint64_t>(a[i]) * b[k - i];
      uint32_t hi = static_cast<uint32_t>(p >> 32);
      hi += __builtin_add_overflow(c0, static_cast<uint32_t>(p), &c0);  // hi < 2^32 - 1: no wrap
      c2 += __builtin_add_overflow(c1, hi, &c1);
    }
    t[k] = c0;
    c0 = c1;
    c1 = c2;
    c2 = 0;
  }
  t[15] = c0;
  mont_redc_p256(r, t);
}

void mmul(uint32_t *r, const uint32_t *a, const uint32_t *b, const mod &m) {
  // The sparse product needs inputs below 2^256 (values of the field are).
  if (m.p256 && (a[8] | b[8]) == 0) {
    mont_mul_p256(r, a, b);
    return;
  }
  switch (m.L) {
  case 8: mont_mul_fixed<8>(r, a, b, m.m, m.mp); return;
  case 9: mont_mul_fixed<9>(r, a, b, m.m, m.mp); return;
  case 13: mont_mul_fixed<13>(r, a, b, m.m, m.mp); return;
  case 18: mont_mul_fixed<18>(r, a, b, m.m, m.mp); return;
  default:
    bn_mont_mul(r, a, b, m.m, m.L, m.mp);
    cond_sub(r, m.m, m.L);
  }
}

// r = z^(p - 2) = 1/z for the P-256 prime (Montgomery form in and out), a
// fixed chain of 255 squares and 12 products: constant time, and several
// times cheaper than the binary division. p - 2 in bits, from the top: 32
// ones, 31 zeros and a one, 96 zeros, 94 ones, a zero and a one.
void p256_inv(uint32_t *r, const uint32_t *z, const mod &m) {
  auto sqr_n = [&m](uint32_t *t, uint32_t n) {
    for (uint32_t i = 0; i < n; i++) mmul(t, t, t, m);
  };
  uint32_t x2[N] = {}, x3[N] = {}, x6[N] = {}, x12[N] = {}, x15[N] = {}, x30[N] = {}, x32[N] = {}, t[N] = {};
  mmul(x2, z, z, m);
  mmul(x2, x2, z, m);  // 2^2 - 1
  mmul(x3, x2, x2, m);
  mmul(x3, x3, z, m);  // 2^3 - 1
  memcpy(x6, x3, sizeof x6);
  sqr_n(x6, 3);
  mmul(x6, x6, x3, m);
  memcpy(x12, x6, sizeof x12);
  sqr_n(x12, 6);
  mmul(x12, x12, x6, m);
  memcpy(x15, x12, sizeof x15);
  sqr_n(x15, 3);
  mmul(x15, x15, x3, m);
  memcpy(x30, x15, sizeof x30);
  sqr_n(x30, 15);
  mmul(x30, x30, x15, m);
  memcpy(x32, x30, sizeof x32);
  sqr_n(x32, 2);
  mmul(x32, x32, x2, m);  // 2^32 - 1
  memcpy(t, x32, sizeof t);
  sqr_n(t, 32);
  mmul(t, t, z, m);
  sqr_n(t, 128);
  mmul(t, t, x32, m);
  sqr_n(t, 32);
  mmul(t, t, x32, m);
  sqr_n(t, 30);
  mmul(t, t, x30, m);
  sqr_n(t, 2);
  mmul(r, t, z, m);
  uint32_t *tmp[] = {x2, x3, x6, x12, x15, x30, x32, t};
  for (uint32_t *q : tmp) ecc_wipe(q, sizeof x2);
}

void mneg(uint32_t *r, const uint32_t *a, const mod &m) {
  uint32_t zero[N] = {};
  msub(r, zero, a, m);
}

void to_mont(uint32_t *r, const uint32_t *a, const mod &m) { mmul(r, a, m.r2, m); }
void from_mont(uint32_t *r, const uint32_t *a, const mod &m) {
  uint32_t one[N] = {1};
  mmul(r, a, one, m);
}

// r = base^e (Montgomery form in and out; e plain, public).
void mpow(uint32_t *r, const uint32_t *base, const uint32_t *e, uint32_t eL, const mod &m) {
  uint32_t acc[N];
  memcpy(acc, m.r, 4 * m.L);
  if (!is_zero_n(e, eL)) {
    for (uint32_t i = top_bit_index(e, eL) + 1; i-- > 0;) {
      mmul(acc, acc, acc, m);
      if ((e[i / 32] >> (i % 32) & 1) != 0) mmul(acc, acc, base, m);
    }
  }
  memcpy(r, acc, 4 * m.L);
}

int ecc_modulus_setup(ecc_modulus *c, ecc_bigval *storage_r, ecc_bigval *storage_r2) {
  uint32_t *m = c->m->v;
  if (is_zero_n(m, N)) return -1;
  uint32_t t = top_bit_index(m, N);
  if (t < 40) return -1;
  uint32_t L = (t + 56) / 32;
  if (L > N) return -1;
  c->capacity = N;
  c->limbs = L;
  c->bits = t + 1;
  c->r = storage_r;
  c->r2 = storage_r2;
  memset(storage_r, 0, sizeof *storage_r);
  memset(storage_r2, 0, sizeof *storage_r2);
  if ((m[0] & 1) == 0) return -1;
  c->mprime = bn_mont_mprime(m[0]);
  mod v{m, storage_r->v, storage_r2->v, L, c->mprime, false};
  // R mod m and R^2 mod m by doubling 1.
  uint32_t x[N] = {1};
  for (uint32_t i = 0; i < 32 * L; i++) madd(x, x, x, v);
  memcpy(storage_r->v, x, 4 * L);
  for (uint32_t i = 0; i < 32 * L; i++) madd(x, x, x, v);
  memcpy(storage_r2->v, x, 4 * L);
  c->shift = 0;
  return 0;
}

bool modulus_ok(const ecc_modulus *c, const ecc_bigval *m, const ecc_bigval *r, const ecc_bigval *r2) {
  return c->m == m && c->r == r && c->r2 == r2 && c->capacity == N && c->limbs >= 2 && c->limbs <= N &&
         (m->v[0] & 1) != 0;
}

// ---- points -----------------------------------------------------------------

struct field {
  mod p;
  const uint32_t *a_m;
  bool a_minus3;  // a = -3 (the NIST curves): doubling takes two products fewer
};

field fview(const ecc_domain *d) {
  field f{view(&d->pmod), d->a_m.v, false};
  uint32_t t[N];
  madd(t, f.a_m, f.p.r, f.p);
  madd(t, t, f.p.r, f.p);
  madd(t, t, f.p.r, f.p);
  f.a_minus3 = is_zero_n(t, f.p.L);
  return f;
}

bool jp_inf(const ecc_jpoint *P) { return (P->flags & ECC_POINT_INFINITY) != 0; }

void set_inf(ecc_jpoint *P, const field &f) {
  memset(P, 0, sizeof *P);
  memcpy(P->X.v, f.p.r, 4 * f.p.L);
  memcpy(P->Y.v, f.p.r, 4 * f.p.L);
  P->flags = ECC_POINT_INFINITY;
}

}  // namespace

#pragma GCC diagnostic pop
