// The generic curve engine: numbers of up to 18 limbs, of which a modulus's
// first L take part (L leaves at least 24 bits of headroom above the modulus,
// so sums and halvings never leave the active limbs); field values in
// Montgomery form; Jacobian points; a windowed scalar multiplication that
// reads every table entry and randomises its coordinates for secret scalars.
#include <string.h>

#include "ecc_internal.h"
#include "ecc_mont.h"
#include "koru_services.h"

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

void jp_double(ecc_jpoint *out, const ecc_jpoint *P, const field &f) {
  const uint32_t L = f.p.L;
  if (jp_inf(P) || is_zero_n(P->Y.v, L)) {
    set_inf(out, f);
    return;
  }
  uint32_t XX[N], YY[N], YYYY[N], ZZ[N], S[N], M[N], t[N];
  mmul(YY, P->Y.v, P->Y.v, f.p);
  mmul(YYYY, YY, YY, f.p);
  mmul(ZZ, P->Z.v, P->Z.v, f.p);
  mmul(S, P->X.v, YY, f.p);
  madd(S, S, S, f.p);
  madd(S, S, S, f.p);
  if (f.a_minus3) {
    // 3 X^2 - 3 Z^4 = 3 (X - Z^2)(X + Z^2)
    msub(t, P->X.v, ZZ, f.p);
    madd(XX, P->X.v, ZZ, f.p);
    mmul(XX, t, XX, f.p);
    madd(M, XX, XX, f.p);
    madd(M, M, XX, f.p);
  } else {
    mmul(XX, P->X.v, P->X.v, f.p);
    madd(M, XX, XX, f.p);
    madd(M, M, XX, f.p);
    mmul(t, ZZ, ZZ, f.p);
    mmul(t, t, f.a_m, f.p);
    madd(M, M, t, f.p);
  }
  uint32_t Z3[N];
  mmul(Z3, P->Y.v, P->Z.v, f.p);
  madd(Z3, Z3, Z3, f.p);
  uint32_t X3[N];
  mmul(X3, M, M, f.p);
  msub(X3, X3, S, f.p);
  msub(X3, X3, S, f.p);
  uint32_t Y3[N];
  msub(t, S, X3, f.p);
  mmul(Y3, M, t, f.p);
  madd(YYYY, YYYY, YYYY, f.p);
  madd(YYYY, YYYY, YYYY, f.p);
  madd(YYYY, YYYY, YYYY, f.p);
  msub(Y3, Y3, YYYY, f.p);
  memset(out, 0, sizeof *out);
  memcpy(out->X.v, X3, 4 * L);
  memcpy(out->Y.v, Y3, 4 * L);
  memcpy(out->Z.v, Z3, 4 * L);
  out->flags = 0;
  uint32_t *tmp[] = {XX, YY, YYYY, ZZ, S, M, t, X3, Y3, Z3};
  for (uint32_t *p : tmp) ecc_wipe(p, 4 * L);
}

void jp_add(ecc_jpoint *out, const ecc_jpoint *P, const ecc_jpoint *Q, const field &f) {
  const uint32_t L = f.p.L;
  if (jp_inf(P)) {
    *out = *Q;
    return;
  }
  if (jp_inf(Q)) {
    *out = *P;
    return;
  }
  // Q's Z is one when it is affine (a table entry): the products with it
  // are the values themselves.
  const bool q_affine = (Q->flags & ECC_JPOINT_AFFINE) != 0;
  uint32_t Z1Z1[N], Z2Z2[N], U1[N], U2[N], S1[N], S2[N], H[N], r[N];
  mmul(Z1Z1, P->Z.v, P->Z.v, f.p);
  if (q_affine) {
    memcpy(U1, P->X.v, 4 * L);
    memcpy(S1, P->Y.v, 4 * L);
  } else {
    mmul(Z2Z2, Q->Z.v, Q->Z.v, f.p);
    mmul(U1, P->X.v, Z2Z2, f.p);
    mmul(S1, P->Y.v, Q->Z.v, f.p);
    mmul(S1, S1, Z2Z2, f.p);
  }
  mmul(U2, Q->X.v, Z1Z1, f.p);
  mmul(S2, Q->Y.v, P->Z.v, f.p);
  mmul(S2, S2, Z1Z1, f.p);
  msub(H, U2, U1, f.p);
  msub(r, S2, S1, f.p);
  if (is_zero_n(H, L)) {
    if (is_zero_n(r, L)) jp_double(out, P, f);
    else set_inf(out, f);
    uint32_t *tmp[] = {Z1Z1, Z2Z2, U1, U2, S1, S2, H, r};
    for (uint32_t *p : tmp) ecc_wipe(p, 4 * L);
    return;
  }
  uint32_t HH[N], HHH[N], V[N], X3[N], Y3[N], Z3[N], t[N];
  mmul(HH, H, H, f.p);
  mmul(HHH, H, HH, f.p);
  mmul(V, U1, HH, f.p);
  mmul(X3, r, r, f.p);
  msub(X3, X3, HHH, f.p);
  msub(X3, X3, V, f.p);
  msub(X3, X3, V, f.p);
  msub(t, V, X3, f.p);
  mmul(Y3, r, t, f.p);
  mmul(t, S1, HHH, f.p);
  msub(Y3, Y3, t, f.p);
  if (q_affine) {
    mmul(Z3, P->Z.v, H, f.p);
  } else {
    mmul(Z3, P->Z.v, Q->Z.v, f.p);
    mmul(Z3, Z3, H, f.p);
  }
  memset(out, 0, sizeof *out);
  memcpy(out->X.v, X3, 4 * L);
  memcpy(out->Y.v, Y3, 4 * L);
  memcpy(out->Z.v, Z3, 4 * L);
  out->flags = 0;
  uint32_t *tmp[] = {Z1Z1, Z2Z2, U1, U2, S1, S2, H, r, HH, HHH, V, X3, Y3, Z3, t};
  for (uint32_t *p : tmp) ecc_wipe(p, 4 * L);
}

// A random nonzero field element (any value below p is some Montgomery form).
int random_field(uint32_t *out, const ecc_domain *d) {
  ecc_bigval r;
  if (ecc_random_below(&r, 1, &d->pmod) != 0) return -1;
  memcpy(out, r.v, 4 * d->pmod.limbs);
  ecc_wipe(&r, sizeof r);
  return 0;
}

// Makes the table affine with a single division, blinded by a random r.
int batch_affine(ecc_jpoint *T, uint32_t count, const ecc_domain *d, bool secret) {
  field f = fview(d);
  const uint32_t L = f.p.L;
  uint32_t prefix[9][N] = {};
  uint32_t inv[N] = {}, r[N] = {}, t[N] = {};
  memcpy(prefix[0], T[0].Z.v, 4 * L);
  for (uint32_t i = 1; i < count; i++) mmul(prefix[i], prefix[i - 1], T[i].Z.v, f.p);
  int rc = random_field(r, d);
  if (rc == 0) {
    mmul(t, prefix[count - 1], r, f.p);
    if (f.p.p256) {
      p256_inv(inv, t, f.p);
    } else {
      ecc_bigval num = d->p_r2, den = {}, q = {};
      memcpy(den.v, t, 4 * L);
      rc = ecc_mod_div(&q, &num, &den, &d->pmod);
      memcpy(inv, q.v, 4 * L);
      ecc_wipe(&q, sizeof q);
    }
    mmul(inv, inv, r, f.p);  // the inverse of the product, Montgomery form
  }
  if (rc == 0) {
    for (uint32_t i = count; i-- > 0;) {
      uint32_t zinv[N] = {}, z2[N] = {};
      if (i > 0) {
        mmul(zinv, inv, prefix[i - 1], f.p);
        mmul(inv, inv, T[i].Z.v, f.p);
      } else {
        memcpy(zinv, inv, 4 * L);
      }
      mmul(z2, zinv, zinv, f.p);
      mmul(T[i].X.v, T[i].X.v, z2, f.p);
      mmul(z2, z2, zinv, f.p);
      mmul(T[i].Y.v, T[i].Y.v, z2, f.p);
      memset(T[i].Z.v, 0, sizeof T[i].Z.v);
      memcpy(T[i].Z.v, f.p.r, 4 * L);
      T[i].flags = ECC_JPOINT_AFFINE;
      ecc_wipe(zinv, sizeof zinv);
      ecc_wipe(z2, sizeof z2);
    }
  }
  if (secret) {
    ecc_wipe(prefix, sizeof prefix);
    ecc_wipe(inv, sizeof inv);
    ecc_wipe(r, sizeof r);
    ecc_wipe(t, sizeof t);
  }
  return rc;
}

// The table point for an odd digit: all entries read under masks in secret
// mode, starting at entry rot (random, drawn by the caller).
void ecc_table_lookup(ecc_jpoint *out, const ecc_jpoint *T, int digit, const field &f, bool secret, uint8_t rot) {
  const uint32_t L = f.p.L;
  uint32_t neg = digit < 0 ? 1u : 0u;
  uint32_t idx = static_cast<uint32_t>(digit < 0 ? -digit : digit) >> 1;
  memset(out, 0, sizeof *out);
  if (!secret) {
    memcpy(out->X.v, T[idx].X.v, 4 * L);
    memcpy(out->Y.v, T[idx].Y.v, 4 * L);
    if (neg) mneg(out->Y.v, out->Y.v, f.p);
  } else {
    for (uint32_t s = 0; s < 8; s++) {
      uint32_t j = (s + rot) & 7;
      uint32_t diff = j ^ idx;
      uint32_t mask = 0u - (((diff | (0u - diff)) >> 31) ^ 1u);  // all ones when j == idx
      for (uint32_t w = 0; w < L; w++) {
        out->X.v[w] |= T[j].X.v[w] & mask;
        out->Y.v[w] |= T[j].Y.v[w] & mask;
      }
    }
    uint32_t ny[N] = {};
    mneg(ny, out->Y.v, f.p);
    uint32_t m = 0u - neg;
    for (uint32_t w = 0; w < L; w++) out->Y.v[w] = (ny[w] & m) | (out->Y.v[w] & ~m);
    ecc_wipe(ny, sizeof ny);
  }
  memcpy(out->Z.v, f.p.r, 4 * L);
  out->flags = ECC_JPOINT_AFFINE;
}

}  // namespace

// ---- shared helpers ----------------------------------------------------------

bool ecc_random_bytes(void *buf, uint32_t len) { return koru_prng_getdata(buf, len) == len; }

// memset, then a barrier that tells the compiler the zeros are read, so the
// clearing is not dropped as a dead store. (explicit_bzero takes glibc's
// "rep stos" path, whose start-up cost was a tenth of a scalar
// multiplication: the field temporaries are cleared after every product.)
void ecc_wipe(void *p, uint32_t n) {
  memset(p, 0, n);
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

int ecc_cmp(const ecc_bigval *a, const ecc_bigval *b, uint32_t limbs) { return cmp_n(a->v, b->v, limbs); }
bool ecc_is_zero(const ecc_bigval *a, uint32_t limbs) { return is_zero_n(a->v, limbs); }

// The limbs above the modulus's count are zero in every result.
static void clear_above(ecc_bigval *out, uint32_t L) {
  for (uint32_t i = L; i < N; i++) out->v[i] = 0;
}

void ecc_mod_add(ecc_bigval *out, const ecc_bigval *a, const ecc_bigval *b, const ecc_modulus *m) {
  mod v = view(m);
  madd(out->v, a->v, b->v, v);
  clear_above(out, v.L);
}

void ecc_mod_sub(ecc_bigval *out, const ecc_bigval *a, const ecc_bigval *b, const ecc_modulus *m) {
  mod v = view(m);
  msub(out->v, a->v, b->v, v);
  clear_above(out, v.L);
}

int ecc_mod_mul(ecc_bigval *out, const ecc_bigval *a, const ecc_bigval *b, const ecc_modulus *m) {
  mod v = view(m);
  uint32_t t[N] = {};
  mmul(t, a->v, b->v, v);
  mmul(out->v, t, v.r2, v);
  clear_above(out, v.L);
  ecc_wipe(t, sizeof t);
  return 0;
}

void ecc_reduce_full(ecc_bigval *out, const ecc_bigval *in, const ecc_modulus *m) {
  mod v = view(m);
  uint32_t r[N] = {};
  for (uint32_t i = 32 * N; i-- > 0;) {
    add_n(r, r, r, v.L);
    r[0] |= in->v[i / 32] >> (i % 32) & 1;
    cond_sub(r, v.m, v.L);
  }
  memset(out, 0, sizeof *out);
  memcpy(out->v, r, 4 * v.L);
  ecc_wipe(r, sizeof r);
}

int ecc_mod_div(ecc_bigval *out, const ecc_bigval *num, const ecc_bigval *den, const ecc_modulus *m) {
  mod v = view(m);
  const uint32_t L = v.L;
  uint32_t u[N] = {}, w[N] = {}, x1[N] = {}, x2[N] = {};
  memcpy(u, den->v, 4 * L);
  memcpy(w, v.m, 4 * L);
  if (num != nullptr) memcpy(x1, num->v, 4 * L);
  else x1[0] = 1;
  int rc = 0;
  if (is_zero_n(u, L) || cmp_n(u, v.m, L) >= 0 || (den->v[L - 1] >> 31) != 0) rc = -1;
  uint32_t one[N] = {1};
  uint32_t steps = 0;
  while (rc == 0 && cmp_n(u, one, L) != 0 && cmp_n(w, one, L) != 0) {
    if (is_zero_n(u, L) || is_zero_n(w, L) || ++steps > 128 * L) {
      rc = -1;
      break;
    }
    while ((u[0] & 1) == 0) {
      shr1(u, L);
      if ((x1[0] & 1) != 0) add_n(x1, x1, v.m, L);
      shr1(x1, L);
    }
    while ((w[0] & 1) == 0) {
      shr1(w, L);
      if ((x2[0] & 1) != 0) add_n(x2, x2, v.m, L);
      shr1(x2, L);
    }
    if (cmp_n(u, w, L) >= 0) {
      sub_n(u, u, w, L);
      msub(x1, x1, x2, v);
    } else {
      sub_n(w, w, u, L);
      msub(x2, x2, x1, v);
    }
  }
  if (rc == 0) {
    memset(out, 0, sizeof *out);
    memcpy(out->v, cmp_n(u, one, L) == 0 ? x1 : x2, 4 * L);
  }
  ecc_wipe(u, sizeof u);
  ecc_wipe(w, sizeof w);
  ecc_wipe(x1, sizeof x1);
  ecc_wipe(x2, sizeof x2);
  return rc;
}

// ---- square roots -------------------------------------------------------------

// r = a square root of v (Montgomery form), or -2.
static int ecc_mod_sqrt(uint32_t *r, const uint32_t *v, const ecc_domain *d) {
  mod m = view(&d->pmod);
  const uint32_t L = m.L;
  uint32_t e[N] = {}, t[N] = {}, chk[N] = {};
  if ((m.m[0] & 3) == 3) {
    // (p + 1) / 4
    uint32_t one[N] = {1};
    add_n(e, m.m, one, L);
    shr1(e, L);
    shr1(e, L);
    mpow(r, v, e, L, m);
    mmul(chk, r, r, m);
    return cmp_n(chk, v, L) == 0 ? 0 : -2;
  }
  // Tonelli-Shanks: p - 1 = q 2^s.
  uint32_t q[N] = {};
  memcpy(q, m.m, 4 * L);
  q[0] &= ~1u;
  uint32_t s = 0;
  while ((q[0] & 1) == 0) {
    shr1(q, L);
    s++;
  }
  if (is_zero_n(v, L)) {
    memset(r, 0, 4 * L);
    return 0;
  }
  uint32_t c[N] = {}, R[N] = {}, b[N] = {};
  memcpy(c, d->sqrt_c.v, 4 * L);
  mpow(t, v, q, L, m);
  uint32_t q1[N] = {1};
  add_n(q1, q, q1, L);
  shr1(q1, L);
  mpow(R, v, q1, L, m);
  uint32_t M = s;
  while (cmp_n(t, m.r, L) != 0) {
    uint32_t i = 0;
    memcpy(chk, t, 4 * L);
    while (cmp_n(chk, m.r, L) != 0) {
      mmul(chk, chk, chk, m);
      if (++i >= M) return -2;
    }
    memcpy(b, c, 4 * L);
    for (uint32_t j = 0; j + 1 < M - i; j++) mmul(b, b, b, m);
    M = i;
    mmul(c, b, b, m);
    mmul(t, t, c, m);
    mmul(R, R, b, m);
  }
  memcpy(r, R, 4 * L);
  return 0;
}

// ---- domain ---------------------------------------------------------------------

int ecc_domain_setup(ecc_domain *d, const char *p, const char *a, const char *b, const char *gx, const char *gy,
                     const char *n, uint64_t cofactor, uint32_t radix) {
  if (d == nullptr || (radix != 16 && radix != 10)) return -1;
  ecc_bigval v[6];
  int rc = 0;
  rc |= ecc_text_to_bigval(&v[0], p, 0, radix);
  rc |= ecc_text_to_bigval(&v[1], a, 0, radix);
  rc |= ecc_text_to_bigval(&v[2], b, 0, radix);
  rc |= ecc_text_to_bigval(&v[3], gx, 0, radix);
  rc |= ecc_text_to_bigval(&v[4], gy, 0, radix);
  rc |= ecc_text_to_bigval(&v[5], n, 0, radix);
  if (rc != 0) {
    memset(d, 0, sizeof *d);
    return -1;
  }
  return ecc_domain_setup_values(d, v, cofactor);
}

int ecc_domain_setup_values(ecc_domain *d, const ecc_bigval v[6], uint64_t cofactor) {
  if (d == nullptr || v == nullptr) return -1;
  memset(d, 0, sizeof *d);
  d->version = 1;
  d->pmod.m = &d->p;
  d->nmod.m = &d->n;
  d->p = v[0];
  d->a = v[1];
  d->b = v[2];
  d->G.x = v[3];
  d->G.y = v[4];
  d->n = v[5];
  int rc = 0;
  rc |= ecc_modulus_setup(&d->pmod, &d->p_r, &d->p_r2);
  rc |= ecc_modulus_setup(&d->nmod, &d->n_r, &d->n_r2);
  if (rc != 0) return -1;
  const uint32_t L = d->pmod.limbs;
  // Everything must be below p (and its limbs above L zero).
  const ecc_bigval *below[] = {&d->n, &d->a, &d->b, &d->G.x, &d->G.y};
  for (const ecc_bigval *v : below)
    if (cmp_n(v->v, d->p.v, N) >= 0) rc = -1;
  if (rc != 0 || cofactor == 0) return -1;
  mod m = view(&d->pmod);
  to_mont(d->a_m.v, d->a.v, m);
  to_mont(d->b_m.v, d->b.v, m);
  to_mont(d->G_m.X.v, d->G.x.v, m);
  to_mont(d->G_m.Y.v, d->G.y.v, m);
  memcpy(d->G_m.Z.v, d->p_r.v, 4 * L);
  d->G_m.flags = ECC_JPOINT_AFFINE;
  d->cofactor[0] = static_cast<uint32_t>(cofactor);
  d->cofactor[1] = static_cast<uint32_t>(cofactor >> 32);
  uint32_t low = d->p.v[0] & 3;
  if (low == 1) {
    // A non-residue c; the constant is c^q with p - 1 = q 2^s.
    uint32_t e[N] = {}, q[N] = {};
    memcpy(e, d->p.v, 4 * L);
    e[0] &= ~1u;
    memcpy(q, e, 4 * L);
    shr1(e, L);
    while ((q[0] & 1) == 0) shr1(q, L);
    uint32_t pm1[N] = {};
    mneg(pm1, m.r, m);  // -1 in Montgomery form
    bool found = false;
    for (int tries = 0; tries < 256 && !found; tries++) {
      ecc_bigval c;
      if (ecc_random_below(&c, 2, &d->pmod) != 0) return -1;
      uint32_t cm[N] = {}, t[N] = {};
      to_mont(cm, c.v, m);
      mpow(t, cm, e, L, m);
      if (cmp_n(t, pm1, L) == 0) {
        mpow(d->sqrt_c.v, cm, q, L, m);
        found = true;
      }
    }
    if (!found) return -1;
  } else if (low != 3) {
    return -1;
  }
  return 0;
}

bool ecc_domain_ok(const ecc_domain *d) {
  return d != nullptr && d->version == 1 && modulus_ok(&d->pmod, &d->p, &d->p_r, &d->p_r2) &&
         modulus_ok(&d->nmod, &d->n, &d->n_r, &d->n_r2);
}

// ---- conversions -------------------------------------------------------------------

int ecc_text_to_bigval(ecc_bigval *out, const void *in, uint32_t len, uint32_t radix) {
  if (out == nullptr || in == nullptr) return -1;
  memset(out, 0, sizeof *out);
  int rc = 0;
  if (radix == 16) {
    const char *s = static_cast<const char *>(in);
    size_t n = strlen(s);
    uint32_t nib = 0;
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
      if (nib >= 8 * N) {
        if (v != 0) rc = -1;
      } else {
        out->v[nib / 8] |= v << (4 * (nib % 8));
      }
      nib++;
    }
  } else if (radix == 10) {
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
    if (rc == 0 && scale > 1) flush();
  } else if (radix == 256) {
    rc = ecc_bytes_to_bigval(out, static_cast<const uint8_t *>(in), len);
  } else {
    rc = -1;
  }
  if (rc == 0 && (out->v[N - 1] >> 31) != 0) rc = -1;
  if (rc != 0) memset(out, 0, sizeof *out);
  return rc;
}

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
  if (static_cast<uint64_t>(len) * 8 <= T) return ecc_bytes_to_bigval(out, digest, len);
  if (T % 8 == 0) return ecc_bytes_to_bigval(out, digest, T / 8);
  // The leftmost T bits, most significant first.
  memset(out, 0, sizeof *out);
  for (uint32_t i = 0; i < T; i++) {
    uint32_t bit = digest[i / 8] >> (7 - i % 8) & 1;
    uint32_t pos = T - 1 - i;
    out->v[pos / 32] |= bit << (pos % 32);
  }
  return 0;
}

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
  bool high = false;
  for (uint32_t i = 1; i < L; i++) high = high || v->v[i] != 0;
  return high || v->v[0] >= min ? 0 : -1;
}

int ecc_random_below(ecc_bigval *out, uint32_t min, const ecc_modulus *m) {
  if (out == nullptr || m == nullptr || m->m == nullptr) return -1;
  uint32_t top = top_bit_index(m->m->v, N);
  uint32_t words = top / 32 + 1;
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

// ---- point import, export, curve check ---------------------------------------------------

bool ecc_on_curve(const ecc_jpoint *P, const ecc_domain *d) {
  if ((P->flags & ECC_JPOINT_AFFINE) == 0 || jp_inf(P)) return false;
  mod m = view(&d->pmod);
  uint32_t t[N] = {}, y2[N] = {};
  mmul(t, P->X.v, P->X.v, m);
  madd(t, t, d->a_m.v, m);
  mmul(t, t, P->X.v, m);
  madd(t, t, d->b_m.v, m);
  mmul(y2, P->Y.v, P->Y.v, m);
  msub(t, t, y2, m);
  return is_zero_n(t, m.L);
}

int ecc_point_import(ecc_jpoint *out, const ecc_affine_point *in, const ecc_domain *d, uint32_t flags) {
  if (out == nullptr || in == nullptr || !ecc_domain_ok(d)) return -1;
  field f = fview(d);
  if ((in->flags & ECC_POINT_INFINITY) != 0) {
    set_inf(out, f);
    return 0;
  }
  int rc = 0;
  memset(out, 0, sizeof *out);
  if (cmp_n(in->x.v, d->p.v, N) >= 0) rc = -1;
  if (rc == 0) {
    to_mont(out->X.v, in->x.v, f.p);
    memcpy(out->Z.v, f.p.r, 4 * f.p.L);
    out->flags = ECC_JPOINT_AFFINE;
    if ((flags & kEccImportFull) != 0) {
      if (cmp_n(in->y.v, d->p.v, N) >= 0) rc = -1;
      else {
        to_mont(out->Y.v, in->y.v, f.p);
        if (!ecc_on_curve(out, d)) rc = -1;
      }
    } else if ((flags & (kEccImportCompressed | kEccImportXOnly)) != 0) {
      uint32_t rhs[N] = {};
      mmul(rhs, out->X.v, out->X.v, f.p);
      madd(rhs, rhs, d->a_m.v, f.p);
      mmul(rhs, rhs, out->X.v, f.p);
      madd(rhs, rhs, d->b_m.v, f.p);
      rc = ecc_mod_sqrt(out->Y.v, rhs, d);
      if (rc == 0) {
        out->flags |= ECC_JPOINT_FROM_X;
        if ((flags & kEccImportCompressed) != 0) {
          uint32_t y[N] = {};
          from_mont(y, out->Y.v, f.p);
          if ((y[0] & 1) != (in->y.v[0] & 1)) mneg(out->Y.v, out->Y.v, f.p);
        }
      }
    } else {
      rc = -1;
    }
  }
  if (rc != 0) *out = d->G_m;
  return rc;
}

int ecc_point_export(ecc_affine_point *out, const ecc_jpoint *in, const ecc_domain *d) {
  if (out == nullptr || in == nullptr || !ecc_domain_ok(d)) return -1;
  memset(out, 0, sizeof *out);
  if (jp_inf(in)) {
    out->flags = ECC_POINT_INFINITY;
    return 0;
  }
  if ((in->flags & ECC_JPOINT_AFFINE) == 0) return -1;
  mod m = view(&d->pmod);
  from_mont(out->x.v, in->X.v, m);
  from_mont(out->y.v, in->Y.v, m);
  return 0;
}

int ecc_to_affine(ecc_jpoint *P, const ecc_domain *d) {
  field f = fview(d);
  const uint32_t L = f.p.L;
  if (jp_inf(P)) {
    memset(P->Z.v, 0, sizeof P->Z.v);
    return 0;
  }
  if ((P->flags & ECC_JPOINT_AFFINE) != 0) return 0;
  ecc_bigval num = d->p_r2, den = {}, zinv = {};
  memcpy(den.v, P->Z.v, 4 * L);
  if (f.p.p256) {
    if (is_zero_n(P->Z.v, L) || cmp_n(P->Z.v, f.p.m, L) >= 0) return -1;
    p256_inv(zinv.v, P->Z.v, f.p);
  } else if (ecc_mod_div(&zinv, &num, &den, &d->pmod) != 0) {
    return -1;
  }
  uint32_t z2[N] = {};
  mmul(z2, zinv.v, zinv.v, f.p);
  mmul(P->X.v, P->X.v, z2, f.p);
  mmul(z2, z2, zinv.v, f.p);
  mmul(P->Y.v, P->Y.v, z2, f.p);
  memset(P->Z.v, 0, sizeof P->Z.v);
  memcpy(P->Z.v, f.p.r, 4 * L);
  P->flags = (P->flags & ~ECC_POINT_INFINITY) | ECC_JPOINT_AFFINE;
  ecc_wipe(&zinv, sizeof zinv);
  ecc_wipe(z2, sizeof z2);
  return 0;
}

void ecc_point_add(ecc_jpoint *out, const ecc_jpoint *a, const ecc_jpoint *b, const ecc_domain *d) {
  field f = fview(d);
  ecc_jpoint r;
  jp_add(&r, a, b, f);
  *out = r;
}

// ---- the fixed base of P-256 -------------------------------------------------

namespace {

// The odd multiples (2j + 1) 16^i G of the P-256 base point, affine and in
// Montgomery form, for each of the 65 windows a 256-bit scalar recodes into:
// k G becomes one table addition per window and no doublings. Built once per
// process by the first multiplication of G that finds the table free (a
// second thread meanwhile takes the general path), for the G and a it was
// built from; 37 KB.
constexpr uint32_t kFbWindows = 65;
constexpr uint32_t kFbLimbs = 9;
struct fb_entry {
  uint32_t x[kFbLimbs], y[kFbLimbs];
};
struct fb_table {
  uint32_t state;  // 0 free, 1 being built, 2 ready, 3 unusable
  uint32_t gx[kFbLimbs], gy[kFbLimbs], a[kFbLimbs];
  fb_entry e[kFbWindows][8];
};
fb_table g_fb;

bool fb_matches(const ecc_domain *d) {
  return memcmp(g_fb.gx, d->G_m.X.v, sizeof g_fb.gx) == 0 && memcmp(g_fb.gy, d->G_m.Y.v, sizeof g_fb.gy) == 0 &&
         memcmp(g_fb.a, d->a_m.v, sizeof g_fb.a) == 0;
}

bool fb_build(const ecc_domain *d, const field &f) {
  ecc_jpoint B = d->G_m, T[8], D;
  for (uint32_t i = 0; i < kFbWindows; i++) {
    T[0] = B;
    jp_double(&D, &T[0], f);
    for (int j = 1; j < 8; j++) jp_add(&T[j], &T[j - 1], &D, f);
    for (auto &t : T)
      if (jp_inf(&t)) return false;
    if (batch_affine(T, 8, d, false) != 0) return false;
    for (int j = 0; j < 8; j++) {
      memcpy(g_fb.e[i][j].x, T[j].X.v, sizeof g_fb.e[i][j].x);
      memcpy(g_fb.e[i][j].y, T[j].Y.v, sizeof g_fb.e[i][j].y);
    }
    B = T[0];
    for (int j = 0; j < 4; j++) jp_double(&B, &B, f);
  }
  memcpy(g_fb.gx, d->G_m.X.v, sizeof g_fb.gx);
  memcpy(g_fb.gy, d->G_m.Y.v, sizeof g_fb.gy);
  memcpy(g_fb.a, d->a_m.v, sizeof g_fb.a);
  return true;
}

// The table for this domain's G, building it when it is free.
const fb_table *fb_for(const ecc_domain *d, const field &f) {
  uint32_t st = __atomic_load_n(&g_fb.state, __ATOMIC_ACQUIRE);
  if (st == 0) {
    uint32_t expected = 0;
    if (!__atomic_compare_exchange_n(&g_fb.state, &expected, 1u, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
      return nullptr;
    st = fb_build(d, f) ? 2u : 3u;
    __atomic_store_n(&g_fb.state, st, __ATOMIC_RELEASE);
  }
  return st == 2 && fb_matches(d) ? &g_fb : nullptr;
}

// The entry for an odd digit of window i, read as ecc_table_lookup reads.
void fb_lookup(ecc_jpoint *out, const fb_table *t, uint32_t i, int digit, const field &f, bool secret, uint8_t rot) {
  const fb_entry *row = t->e[i];
  uint32_t neg = digit < 0 ? 1u : 0u;
  uint32_t idx = static_cast<uint32_t>(digit < 0 ? -digit : digit) >> 1;
  memset(out, 0, sizeof *out);
  if (!secret) {
    memcpy(out->X.v, row[idx].x, 4 * kFbLimbs);
    memcpy(out->Y.v, row[idx].y, 4 * kFbLimbs);
    if (neg) mneg(out->Y.v, out->Y.v, f.p);
  } else {
    for (uint32_t s = 0; s < 8; s++) {
      uint32_t j = (s + rot) & 7;
      uint32_t diff = j ^ idx;
      uint32_t mask = 0u - (((diff | (0u - diff)) >> 31) ^ 1u);
      for (uint32_t w = 0; w < kFbLimbs; w++) {
        out->X.v[w] |= row[j].x[w] & mask;
        out->Y.v[w] |= row[j].y[w] & mask;
      }
    }
    uint32_t ny[N];
    mneg(ny, out->Y.v, f.p);
    uint32_t m = 0u - neg;
    for (uint32_t w = 0; w < kFbLimbs; w++) out->Y.v[w] = (ny[w] & m) | (out->Y.v[w] & ~m);
    ecc_wipe(ny, 4 * kFbLimbs);
  }
  memcpy(out->Z.v, f.p.r, 4 * kFbLimbs);
  out->flags = ECC_JPOINT_AFFINE;
}

}  // namespace

// ---- scalar multiplication ----------------------------------------------------------------

int ecc_scalar_mult(ecc_jpoint *out, const ecc_bigval *k, const ecc_jpoint *P, const ecc_domain *d, uint32_t flags) {
  if (out == nullptr || k == nullptr || P == nullptr || !ecc_domain_ok(d) || out == P) return -1;
  if (jp_inf(P)) {
    *out = *P;
    return 0;
  }
  const bool secret = (flags & kEccPublic) == 0;
  field f = fview(d);
  const uint32_t L = f.p.L;
  // P-256's own base point takes the precomputed windows.
  const fb_table *fb = nullptr;
  if (f.p.p256 && L == kFbLimbs && P == &d->G_m) fb = fb_for(d, f);
  ecc_jpoint T[8], D;
  int rc = 0;
  if (fb == nullptr) {
    T[0] = *P;
    jp_double(&D, P, f);
    for (int i = 1; i < 8; i++) jp_add(&T[i], &T[i - 1], &D, f);
    // A table entry at infinity (a point of small order) cannot be made
    // affine together with the others; such points only come in public mode.
    bool any_inf = false;
    for (auto &t : T) any_inf = any_inf || jp_inf(&t);
    if (any_inf) {
      if (secret) rc = -1;
      for (int i = 0; i < 8 && rc == 0; i++) rc = ecc_to_affine(&T[i], d);
    } else {
      rc = batch_affine(T, 8, d, secret);
    }
  } else {
    memset(T, 0, sizeof T);
    memset(&D, 0, sizeof D);
  }

  // The scalar: reduced modulo n for secret scalars, made odd; the even case
  // is corrected by adding -P at the end.
  uint32_t kk[N + 1] = {};
  if (secret) {
    ecc_bigval r;
    ecc_reduce_full(&r, k, &d->nmod);
    memcpy(kk, r.v, 4 * N);
    ecc_wipe(&r, sizeof r);
  } else {
    memcpy(kk, k->v, 4 * N);
  }
  uint32_t even = (kk[0] & 1) ^ 1u;
  {
    uint32_t add[N + 1] = {even};
    add_n(kk, kk, add, N + 1);
  }
  uint32_t bits = (secret || (flags & kEccOwnLength) == 0) ? d->nmod.bits : bit_length(kk, N + 1);
  if (!secret && bit_length(kk, N + 1) > bits) bits = bit_length(kk, N + 1);
  uint32_t W = (bits + 3) / 4 + 1;
  int8_t digits[32 * (N + 1) / 4 + 2] = {};
  for (uint32_t i = 0; i + 1 < W; i++) {
    int32_t low = static_cast<int32_t>(kk[0] & 31);
    digits[i] = static_cast<int8_t>(low - 16);
    // kk = (kk - d) / 16 = (kk - low + 16) / 16
    kk[0] = (kk[0] & ~31u) | 16u;
    for (uint32_t j = 0; j < N + 1; j++) kk[j] = kk[j] >> 4 | (j + 1 < N + 1 ? kk[j + 1] << 28 : 0);
  }
  digits[W - 1] = static_cast<int8_t>(kk[0]);
  if (fb != nullptr && W > kFbWindows) fb = nullptr, rc = -1;  // a public scalar too long for the table

  // Where each window's masked read starts: one draw for all of them (a
  // draw per window cost more than the reads).
  uint8_t rot[sizeof digits + 1] = {};
  if (rc == 0 && secret && !ecc_random_bytes(rot, W + 1)) rc = -1;
  auto lookup = [&](ecc_jpoint *pt, uint32_t i, int digit) {
    if (fb != nullptr) fb_lookup(pt, fb, i, digit, f, secret, rot[i]);
    else ecc_table_lookup(pt, T, digit, f, secret, rot[i]);
  };
  ecc_jpoint acc, Q;
  if (rc == 0) lookup(&acc, W - 1, digits[W - 1]);
  if (rc == 0 && secret) {
    uint32_t r[N] = {}, r2[N] = {};
    rc = random_field(r, d);
    if (rc == 0) {
      mmul(r2, r, r, f.p);
      mmul(acc.X.v, acc.X.v, r2, f.p);
      mmul(r2, r2, r, f.p);
      mmul(acc.Y.v, acc.Y.v, r2, f.p);
      memcpy(acc.Z.v, r, 4 * L);
      acc.flags = 0;
    }
    ecc_wipe(r, sizeof r);
    ecc_wipe(r2, sizeof r2);
  }
  for (uint32_t i = W - 1; rc == 0 && i-- > 0;) {
    if (fb == nullptr)
      for (int j = 0; j < 4; j++) jp_double(&acc, &acc, f);
    lookup(&Q, i, digits[i]);
    ecc_jpoint sum;
    jp_add(&sum, &acc, &Q, f);
    acc = sum;
  }
  if (rc == 0) {
    // Add -P always; keep the sum only for an even scalar.
    ecc_jpoint corrected;
    // (The last rotation is this read's own.)
    if (fb != nullptr) fb_lookup(&Q, fb, 0, -1, f, secret, rot[W]);
    else ecc_table_lookup(&Q, T, -1, f, secret, rot[W]);
    jp_add(&corrected, &acc, &Q, f);
    uint32_t m = 0u - even;
    uint32_t *dst = reinterpret_cast<uint32_t *>(&acc);
    const uint32_t *src = reinterpret_cast<const uint32_t *>(&corrected);
    for (uint32_t w = 0; w < sizeof acc / 4; w++) dst[w] = (src[w] & m) | (dst[w] & ~m);
    ecc_wipe(&corrected, sizeof corrected);
  }
  if (rc == 0) rc = ecc_to_affine(&acc, d);
  if (rc == 0) *out = acc;
  if (secret) {
    ecc_wipe(T, sizeof T);
    ecc_wipe(&D, sizeof D);
    ecc_wipe(&acc, sizeof acc);
    ecc_wipe(&Q, sizeof Q);
    ecc_wipe(kk, sizeof kk);
    ecc_wipe(digits, sizeof digits);
    ecc_wipe(rot, sizeof rot);
  }
  return rc;
}
