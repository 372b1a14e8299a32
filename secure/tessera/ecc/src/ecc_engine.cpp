// The generic curve engine: numbers of up to 18 limbs, of which a modulus's
// first L take part (L leaves at least 24 bits of headroom above the modulus,
// so sums and halvings never leave the active limbs); field values in
// Montgomery form; Jacobian points; a windowed scalar multiplication that
// reads every table entry and randomises its coordinates for secret scalars.
#include "ecc_field.h"

#include <string.h>

#include "koru_services.h"

namespace {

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
