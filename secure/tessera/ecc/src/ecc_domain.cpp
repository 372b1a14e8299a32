// Curve domains: their setup and check, the division, full reduction and square
// roots they need, and points imported into and exported from one.
#include "ecc_field.h"

#include <string.h>

// Reduces by doubling, from the top bit down. r is below m before each step, so 2r + 1 is below 2m
// and one conditional subtraction is enough. For 13 mod 5 the bits 1101 take r through 1, 3, 1, 3.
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

// Computes num / den mod m by the binary extended Euclidean method; a null num gives the inverse.
// Throughout, x1 * den = u * num and x2 * den = w * num mod m, so once u or w is 1 its partner is
// the quotient. For 1/3 mod 7, w goes 7, 4, 2, 1 while x2 goes 0, 6, 3, 5, and 3 * 5 = 15 = 1.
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
    // A common factor of den and m makes u or w reach zero without passing 1, so no quotient
    // exists. The step limit bounds the loop in any case.
    if (is_zero_n(u, L) || is_zero_n(w, L) || ++steps > 128 * L) {
      rc = -1;
      break;
    }
    while ((u[0] & 1) == 0) {
      shr1(u, L);
      // m is odd, so adding it to an odd x1 gives an even number of the same residue, which can
      // then be halved exactly.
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
  // The work values derive from the operands, so they are wiped on failure too. In that case out
  // is left as it was.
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
    // A non-square also gives a result here, but it squares to -v. With p = 7 the exponent is 2: v
    // = 2 gives 4, and 16 = 2; v = 3 gives 2, and 4 is not 3, hence -2.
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
  // Zero needs its own exit: its powers never become one, so the loop below would report it as a
  // non-square.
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
  // R * R = v * t holds on every round, so R is the root once t is one. Each round lowers M, which
  // ends the loop.
  while (cmp_n(t, m.r, L) != 0) {
    uint32_t i = 0;
    memcpy(chk, t, 4 * L);
    while (cmp_n(chk, m.r, L) != 0) {
      mmul(chk, chk, chk, m);
      // i counts the squarings that bring t to one. For a square this takes fewer than M, so
      // reaching M means v has no root.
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
  // The length is 0 because text in radix 10 or 16 is read up to its terminating zero.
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
  // The moduli point into d itself, so a plain struct copy would still refer to the source domain.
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
    // By Euler's criterion c is a non-residue when c^((p-1)/2) is -1. Half of all candidates
    // qualify for a prime p, so 256 misses in a row are practically ruled out. For p = 13, c = 2
    // gives 2^6 = -1, q is 3 and the constant is 8.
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

// ---- point import, export, curve check ---------------------------------------------------

bool ecc_on_curve(const ecc_jpoint *P, const ecc_domain *d) {
  // Infinity and points not in affine form count as not on the curve, so callers must handle them
  // first.
  if ((P->flags & ECC_JPOINT_AFFINE) == 0 || jp_inf(P)) return false;
  mod m = view(&d->pmod);
  uint32_t t[N] = {}, y2[N] = {};
  // Evaluates (x * x + a) * x + b and compares it with y * y, all in Montgomery form.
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
    // The flag must be set before ecc_on_curve, which refuses a point without it.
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
          // Parity belongs to the ordinary value, so y leaves Montgomery form first. p is odd, so
          // y and p - y differ in parity: for p = 7 the roots 2 and 5. An x-only import keeps
          // whichever root came out.
          from_mont(y, out->Y.v, f.p);
          if ((y[0] & 1) != (in->y.v[0] & 1)) mneg(out->Y.v, out->Y.v, f.p);
        }
      }
    } else {
      rc = -1;
    }
  }
  // On failure out holds the generator, a usable point, so only the return code tells the caller
  // that the import failed. -2 means that x has no matching y.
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
  // No division by Z happens here, so a point in general Jacobian form must be made affine first.
  if ((in->flags & ECC_JPOINT_AFFINE) == 0) return -1;
  mod m = view(&d->pmod);
  from_mont(out->x.v, in->X.v, m);
  from_mont(out->y.v, in->Y.v, m);
  return 0;
}
