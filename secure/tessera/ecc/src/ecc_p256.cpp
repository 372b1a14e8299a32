// The NIST P-256 exports with their 9-limb numbers. They run on the generic
// engine over one P-256 domain kept for the application's lifetime.
#include <string.h>

#include "ecc_internal.h"
#include "prov.h"

namespace {

const ecc_domain *p256() {
  // The domain is set up on first use and then shared by the calls that follow. A failed setup
  // leaves ready false, so the next call tries again. Callers borrow the pointer and must not free
  // it.
  static ecc_domain domain;
  static bool ready = false;
  if (!ready) {
    const ecc_curve_params *c = ecc_ecies_curve(1);
    ready = ecc_domain_setup(&domain, c->p, c->a, c->b, c->gx, c->gy, c->n, 1, 16) == 0;
  }
  return ready ? &domain : nullptr;
}

bool gate_open() { return prov_gate_allows(prov_default_env(), 1); }

// A reduced 9-limb value (carry limb 0) as a generic number.
bool widen(ecc_bigval *out, const p256_bigval *in) {
  // This tests only that the value fits in 256 bits. A number between p or n and 2^256 still
  // passes, so range checks belong to the callers or the engine. On refusal out is left as it was.
  if (in->v[8] != 0) return false;
  memset(out, 0, sizeof *out);
  memcpy(out->v, in->v, 8 * 4);
  return true;
}

void narrow(p256_bigval *out, const ecc_bigval *in) {
  memset(out, 0, sizeof *out);
  // Coordinates and scalars of this curve are below 2^256, so eight limbs hold them whole and the
  // memset leaves the carry limb at zero, as widen requires.
  memcpy(out->v, in->v, 8 * 4);
}

bool widen_point(ecc_affine_point *out, const p256_affine_point *in) {
  memset(out, 0, sizeof *out);
  // The coordinates of an infinite point are not read. They stay zero and only the flag carries
  // the meaning.
  if (in->infinity != 0) {
    out->flags = ECC_POINT_INFINITY;
    return true;
  }
  return widen(&out->x, &in->x) && widen(&out->y, &in->y);
}

void narrow_point(p256_affine_point *out, const ecc_affine_point *in) {
  memset(out, 0, sizeof *out);
  if ((in->flags & ECC_POINT_INFINITY) != 0) {
    out->infinity = 1;
    return;
  }
  narrow(&out->x, &in->x);
  narrow(&out->y, &in->y);
}

}  // namespace

// A random scalar below n (and above 0 unless zero is allowed); -1 when the
// random source fails.
int p256_random_scalar(p256_bigval *out, bool allow_zero) {
  const ecc_domain *d = p256();
  ecc_bigval k;
  if (d == nullptr || ecc_random_below(&k, allow_zero ? 0 : 1, &d->nmod) != 0) return -1;
  narrow(out, &k);
  ecc_wipe(&k, sizeof k);
  return 0;
}

// k Q in affine form; a zero or negative k gives the point at infinity.
int p256_scalar_mult(p256_affine_point *out, const p256_bigval *k, const p256_affine_point *Q) {
  const ecc_domain *d = p256();
  memset(out, 0, sizeof *out);
  if (d == nullptr) return -1;
  ecc_bigval kk;
  bool zero = true;
  for (int i = 0; i < 8; i++) zero = zero && k->v[i] == 0;
  // Limb 8 serves as the sign: a k of -1 has all limbs set and gives infinity with result 0. For k
  // = 2^256 the low limbs are zero but limb 8 is 1, so it gets past this test and widen then
  // refuses it with -1.
  if (static_cast<int32_t>(k->v[8]) < 0 || (zero && k->v[8] == 0)) {
    out->infinity = 1;
    return 0;
  }
  ecc_affine_point q;
  ecc_jpoint J, R;
  if (!widen(&kk, k) || !widen_point(&q, Q)) return -1;
  // Each step runs only if the one before succeeded, and out is filled last, so after a failure it
  // still holds the zeros written at the top. Flags of 0 make the multiplication treat k as
  // secret.
  int rc = ecc_point_import(&J, &q, d, kEccImportFull);
  if (rc == 0) rc = ecc_scalar_mult(&R, &kk, &J, d, 0);
  ecc_affine_point r;
  if (rc == 0) rc = ecc_point_export(&r, &R, d);
  if (rc == 0) narrow_point(out, &r);
  ecc_wipe(&kk, sizeof kk);
  ecc_wipe(&R, sizeof R);
  return rc;
}

// A private key from p256_random_scalar and its public point k G.
int p256_keypair(p256_bigval *k, p256_affine_point *Q) {
  const ecc_domain *d = p256();
  if (d == nullptr || p256_random_scalar(k, false) != 0) return -1;
  // The domain's generator is narrowed so that key generation takes the same checked path as any
  // other point. The scalar is at least 1 and below n, so k G is not infinity.
  ecc_affine_point G = d->G;
  p256_affine_point g;
  narrow_point(&g, &G);
  if (p256_scalar_mult(Q, k, &g) != 0) {
    // A key whose public point could not be computed is erased, so a failed call does not hand out
    // half a pair.
    ecc_wipe(k, sizeof *k);
    return -1;
  }
  return 0;
}

extern "C" {

int32_t koru_SW_ECC_PubPrivate_Key_generate(p256_affine_point *pub, p256_bigval *priv) {
  if (!gate_open() || pub == nullptr || priv == nullptr) return -1;
  return p256_keypair(priv, pub) == 0 ? 0 : -1;
}

int32_t koru_SW_ECDH_Shared_Key_Derive(p256_affine_point *shared, const p256_bigval *priv,
                                       const p256_affine_point *peer) {
  if (!gate_open() || shared == nullptr || priv == nullptr || peer == nullptr) return -1;
  const ecc_domain *d = p256();
  ecc_bigval k;
  // The peer point: not at infinity, coordinates below p, on the curve.
  if (d == nullptr || peer->infinity != 0 || koru_in_curveP(peer) != 1 || !widen(&k, priv)) return -1;
  // The widened copy serves only this check that priv lies in 1..n-1. It is wiped at once, and the
  // multiplication reads priv itself.
  int rc = ecc_check_below(&k, 1, &d->nmod);
  ecc_wipe(&k, sizeof k);
  if (rc == 0) rc = p256_scalar_mult(shared, priv, peer);
  // koru_in_curveP answers 1 for infinity, so the flag has to be tested separately, here as for
  // the peer.
  if (rc == 0 && (shared->infinity != 0 || koru_in_curveP(shared) != 1)) rc = -1;
  if (rc != 0) memset(shared, 0, sizeof *shared);
  return rc == 0 ? 0 : -1;
}

int32_t koru_SW_ECDSA_Sign(const p256_bigval *digest, const p256_bigval *priv, p256_bigval sig[2]) {
  if (digest == nullptr || priv == nullptr || sig == nullptr) return -1;
  const ecc_domain *d = p256();
  ecc_bigval e, k, s[2];
  if (d == nullptr || !widen(&e, digest) || !widen(&k, priv)) return -1;
  int rc = ecc_ecdsa_sign(s, &e, &k, d);
  // sig is written only after success: r goes to sig[0] and s to sig[1].
  if (rc == 0) {
    narrow(&sig[0], &s[0]);
    narrow(&sig[1], &s[1]);
  }
  ecc_wipe(&k, sizeof k);
  return rc == 0 ? 0 : -1;
}

int32_t koru_SW_ECDSA_Verify(const p256_bigval *digest, const p256_affine_point *pub, const p256_bigval sig[2]) {
  if (digest == nullptr || pub == nullptr || sig == nullptr) return -1;
  const ecc_domain *d = p256();
  ecc_bigval e, s[2];
  ecc_affine_point Q;
  if (d == nullptr || !widen(&e, digest) || !widen(&s[0], &sig[0]) || !widen(&s[1], &sig[1]) || !widen_point(&Q, pub))
    return -1;
  // The public point is validated like every other (an off-curve point
  // could make a forged signature check out).
  return ecc_ecdsa_verify(s, &e, &Q, d, kEccImportFull) == 0 ? 0 : -1;
}

p256_bigval *koru_ECC_hash_to_bigval(p256_bigval *out, const uint8_t *digest, uint32_t len) {
  if (out == nullptr) return out;
  memset(out, 0, sizeof *out);
  if (digest == nullptr) return out;
  uint32_t n = len < 32 ? len : 32;
  for (uint32_t i = 0; i < n; i++) {
    uint32_t pos = n - 1 - i;
    // Byte i counts from the end of the digest, so the last byte becomes the lowest. With 20
    // bytes, i = 5 reads digest[14] into bits 8 to 15 of limb 1. Longer digests keep their first
    // 32 bytes, so limb 8 stays zero and widen accepts the result.
    out->v[i / 4] |= static_cast<uint32_t>(digest[pos]) << (8 * (i % 4));
  }
  return out;
}

int32_t koru_in_curveP(const p256_affine_point *point) {
  if (point == nullptr) return 0;
  // Infinity counts as on the curve here, whereas the generic export called below answers 0 for
  // it.
  if (point->infinity != 0) return 1;
  const ecc_domain *d = p256();
  ecc_affine_point Q;
  if (d == nullptr || !widen_point(&Q, point)) return 0;
  return koru_SW_GENERIC_ECC_affine_point_on_curve(&Q, d);
}

int32_t koru_toggle_random_bit(uint8_t *buf, uint32_t len) {
  if (buf == nullptr || len == 0) return 16;
  uint8_t r[16];
  if (!ecc_random_bytes(r, sizeof r)) return -1;
  uint64_t pick = 0;
  for (int i = 7; i >= 0; i--) pick = pick << 8 | r[i];
  // The first eight random bytes choose the byte and the ninth chooses the bit. A pick of 5 with
  // len 4 and r[8] = 0x0b flips bit 3 of buf[1].
  buf[pick % len] ^= static_cast<uint8_t>(1u << (r[8] & 7));
  ecc_wipe(r, sizeof r);
  return 0;
}

int32_t koru_get_random_bytes(void *buf, uint32_t len) {
  if (buf == nullptr || len == 0) return -1;
  return ecc_random_bytes(buf, len) ? 0 : -1;
}

}  // extern "C"
