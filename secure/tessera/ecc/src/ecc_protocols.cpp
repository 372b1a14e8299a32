// ECDSA and ECDH on the generic engine, and the koru_SW_GENERIC_* exports.
#include <string.h>

#include "ecc_internal.h"
#include "prov.h"

namespace {

constexpr uint32_t N = ECC_BIGVAL_LIMBS;

// Internal results of this front end.
enum : int {
  // ecc_domain_new and ecc_domain_delete return these numbers unchanged, so their values must
  // agree with the list in ecc_internal.h. The signing and verifying exports reduce them to -1.
  kOk = 0,
  kFail = 1,
  kGate = 2,
  kDigestUnsupported = 4,
  kNoMemory = 15,
  kBadArgument = 16,
  kBadDigest = 20,
};

bool gate_open() { return prov_gate_allows(prov_default_env(), 1); }

bool strict_mode() {
  prov_env *env = prov_default_env();
  // A missing environment or a missing callback counts as not strict, and only an answer of
  // exactly 1 turns the mode on.
  return env != nullptr && env->strict_mode != nullptr && env->strict_mode() == 1;
}

// A pool of scratch numbers, wiped when the pool goes.
template <int Count> struct scratch_pool {
  ecc_bigval slot[Count] = {};
  // One bit per slot, so Count can be at most 32.
  uint32_t used = 0;
  // Hands out the lowest free slot, zeroed at construction. Slots are not given back one by one,
  // and a null comes back once all are taken, so Count must cover every take() of the function
  // that owns the pool.
  ecc_bigval *take() {
    for (int i = 0; i < Count; i++) {
      if ((used >> i & 1) == 0) {
        used |= 1u << i;
        return &slot[i];
      }
    }
    return nullptr;
  }
  // The destructor covers every way out of the owning function, so early returns need no wiping of
  // their own for pool numbers.
  ~scratch_pool() { ecc_wipe(slot, sizeof slot); }
};

// The koru digest ids of the _ex exports, as provider algorithms and sizes.
bool digest_of(uint32_t id, uint32_t *alg, uint32_t *size) {
  static const uint32_t k_algs[][2] = {{PROV_HASH_SHA1, 20},   {PROV_HASH_SHA256, 32}, {PROV_HASH_SHA224, 28},
                                       {PROV_HASH_SHA384, 48}, {PROV_HASH_SHA512, 64}, {PROV_HASH_MD5, 16}};
  // Ids start at 2 and index the table in its order, in which SHA-256 (3) comes before SHA-224
  // (4).
  if (id < 2 || id > 7) return false;
  *alg = k_algs[id - 2][0];
  *size = k_algs[id - 2][1];
  return true;
}

int hash_result(prov_result r) {
  // Indexed by the provider's result number, so the order of the entries has to follow that
  // enumeration. Anything past the table becomes a plain failure.
  static const int k_map[] = {kOk, kFail, kBadArgument, 17, kFail, kDigestUnsupported, kFail, kNoMemory};
  return r < 8 ? k_map[r] : kFail;
}

// Hashes a message with a HASH object; the digest buffer comes from the heap.
int hash_message(uint32_t id, const uint8_t *msg, uint32_t len, uint8_t **out, uint32_t *out_len) {
  uint32_t alg, size;
  if (!digest_of(id, &alg, &size)) return kDigestUnsupported;
  prov_env *env = prov_default_env();
  auto *buf = static_cast<uint8_t *>(prov_alloc(env, size));
  if (buf == nullptr) return kNoMemory;
  prov_handle h = prov_hash_new(env);
  if (h == 0) {
    prov_free(env, buf);
    return kNoMemory;
  }
  prov_result r = PROV_ERR_UNSUPPORTED;
  const uint32_t kinds[] = {2, 1, 4};
  // The kinds are tried in this order, and only an unsupported answer moves on to the next. Any
  // other error ends the search and is reported. If all three are refused, r still says
  // unsupported.
  for (uint32_t kind : kinds) {
    r = prov_hash_init(h, alg, kind);
    if (r != PROV_ERR_UNSUPPORTED) break;
  }
  // An empty message skips the update, since msg may then be null, and still gets its proper
  // digest from the final call.
  if (r == PROV_OK && len > 0) r = prov_hash_update(h, msg, len);
  if (r == PROV_OK) r = prov_hash_final(h, buf, size);
  prov_hash_free(h);
  if (r != PROV_OK) {
    // The caller owns the buffer only when kOk is returned. On this path it is wiped and freed
    // here, and the output pointers stay untouched.
    prov_wipe_free(env, buf, size);
    return hash_result(r);
  }
  *out = buf;
  *out_len = size;
  return kOk;
}

int pairwise_test(const ecc_bigval *priv, const ecc_affine_point *pub, const ecc_domain *d) {
  static const uint8_t k_digest[32] = {0x70, 0x61, 0x69, 0x72, 0x77, 0x69, 0x73, 0x65, 0x20, 0x63, 0x6f,
                                       0x6e, 0x73, 0x69, 0x73, 0x74, 0x65, 0x6e, 0x63, 0x79, 0x20, 0x74,
                                       0x65, 0x73, 0x74, 0x20, 0x64, 0x69, 0x67, 0x65, 0x73, 0x74};
  ecc_bigval sig[2];
  // Signs with priv and verifies with pub, so a public point that does not belong to the private
  // scalar makes the test fail. Going through the exports also exercises the digest conversion and
  // the full import of the point.
  int rc = koru_SW_GENERIC_ECDSA_sign(k_digest, sizeof k_digest, priv, sig, d);
  if (rc == 0) rc = koru_SW_GENERIC_ECDSA_verify(k_digest, sizeof k_digest, pub, sig, d);
  ecc_wipe(sig, sizeof sig);
  return rc == 0 ? 0 : 1;
}

}  // namespace

int ecc_keypair(ecc_bigval *priv, ecc_affine_point *pub, const ecc_domain *d) {
  if (priv == nullptr || pub == nullptr || !ecc_domain_ok(d)) return -1;
  ecc_jpoint Q;
  int rc = ecc_random_below(priv, 1, &d->nmod);
  if (rc == 0) rc = ecc_scalar_mult(&Q, priv, &d->G_m, d, 0);
  if (rc == 0) rc = ecc_point_export(pub, &Q, d);
  ecc_wipe(&Q, sizeof Q);
  // The scalar is erased if any later step failed, so the caller cannot keep a private key that
  // has no public point.
  if (rc != 0) ecc_wipe(priv, sizeof *priv);
  return rc;
}

int ecc_ecdsa_sign(ecc_bigval sig[2], const ecc_bigval *e_in, const ecc_bigval *priv, const ecc_domain *d) {
  if (!ecc_domain_ok(d) || ecc_check_below(priv, 1, &d->nmod) != 0) return -1;
  const ecc_modulus *n = &d->nmod;
  scratch_pool<8> pool;
  ecc_bigval *k = pool.take(), *c = pool.take(), *t = pool.take(), *tinv = pool.take();
  ecc_bigval *r = pool.take(), *m = pool.take(), *u = pool.take(), *e = pool.take();
  ecc_jpoint R;
  ecc_affine_point Ra;
  int rc = 0;
  // The digest number may be as large as or larger than n, and the modular additions below need
  // reduced operands.
  ecc_reduce_full(e, e_in, n);
  // Each pass computes r as the x of k G mod n, and s = (e + r d) / k mod n. A zero r or s is not
  // a valid signature, so the loop starts again with a fresh nonce.
  for (;;) {
    // Failures are collected with |=, so a later success cannot hide an earlier error, and the
    // guarded steps are skipped once one has failed.
    rc |= ecc_random_below(k, 1, n);
    if (rc == 0) rc |= ecc_scalar_mult(&R, k, &d->G_m, d, 0);
    // The nonce is only ever used blinded: 1/k = c / (k c).
    if (rc == 0) rc |= ecc_random_below(c, 1, n);
    // With n = 13, k = 5 and c = 3, t is 2 and its inverse is 7. Multiplying by c later gives 21
    // mod 13 = 8, which is 1/5, although k itself was never inverted.
    if (rc == 0) rc |= ecc_mod_mul(t, k, c, n);
    // R and t now hold all that is needed from the nonce, so it is wiped before the remaining
    // steps. Anyone who learned k could compute the private key from the signature.
    ecc_wipe(k, sizeof *k);
    if (rc == 0) rc |= ecc_mod_div(tinv, nullptr, t, n);
    if (rc == 0) rc |= ecc_point_export(&Ra, &R, d);
    if (rc != 0) break;
    ecc_reduce_full(r, &Ra.x, n);
    if (ecc_is_zero(r, n->limbs)) continue;
    // r d without ever multiplying d alone: r (d + m) - r m.
    rc |= ecc_random_below(m, 0, n);
    // For n = 13, d = 4, m = 6 and r = 3: (4 + 6) * 3 is 4, r m is 5, and 4 - 5 gives 12, which
    // equals 3 * 4.
    ecc_mod_add(u, priv, m, n);
    rc |= ecc_mod_mul(u, u, r, n);
    rc |= ecc_mod_mul(t, r, m, n);
    ecc_mod_sub(u, u, t, n);
    // e must be added before the factors c and tinv are applied, because both e and r d have to be
    // divided by k.
    ecc_mod_add(u, u, e, n);
    rc |= ecc_mod_mul(u, u, c, n);
    rc |= ecc_mod_mul(&sig[1], tinv, u, n);
    // The blinded steps above run without individual guards. This test stops their result from
    // being accepted if any of them failed.
    if (rc != 0) break;
    if (ecc_is_zero(&sig[1], n->limbs)) continue;
    sig[0] = *r;
    break;
  }
  ecc_wipe(&R, sizeof R);
  ecc_wipe(&Ra, sizeof Ra);
  // sig[1] may already hold an intermediate value when a step fails, so both halves are cleared.
  if (rc != 0) ecc_wipe(sig, 2 * sizeof *sig);
  return rc != 0 ? -1 : 0;
}

int ecc_ecdsa_verify(const ecc_bigval sig[2], const ecc_bigval *e_in, const ecc_affine_point *pub,
                     const ecc_domain *d, uint32_t mode) {
  if (!ecc_domain_ok(d) || sig == nullptr || e_in == nullptr || pub == nullptr) return -1;
  // The x-only mode is refused because verification depends on which of the two roots y is.
  if (mode != kEccImportFull && mode != kEccImportCompressed) return -1;
  const ecc_modulus *n = &d->nmod;
  // Both halves must lie in 1..n-1. A zero s would have no inverse.
  if (ecc_check_below(&sig[0], 1, n) != 0 || ecc_check_below(&sig[1], 1, n) != 0) return -1;
  if ((pub->flags & ECC_POINT_INFINITY) != 0) return -1;
  ecc_jpoint Q, X1, X2, X;
  if (ecc_point_import(&Q, pub, d, mode) != 0) return -1;
  scratch_pool<5> pool;
  ecc_bigval *w = pool.take(), *u1 = pool.take(), *u2 = pool.take(), *e = pool.take(), *x = pool.take();
  ecc_reduce_full(e, e_in, n);
  // With w = 1/s, u1 = e w and u2 = r w, the point u1 G + u2 Q equals the signer's k G if the
  // signature is genuine.
  int rc = ecc_mod_div(w, nullptr, &sig[1], n);
  if (rc == 0) rc |= ecc_mod_mul(u1, e, w, n);
  if (rc == 0) rc |= ecc_mod_mul(u2, &sig[0], w, n);
  // Scalars and points here are public, so the multiplications may skip randomisation and wiping.
  if (rc == 0) rc |= ecc_scalar_mult(&X1, u1, &d->G_m, d, kEccPublic);
  if (rc == 0) rc |= ecc_scalar_mult(&X2, u2, &Q, d, kEccPublic);
  if (rc != 0) return -1;
  ecc_point_add(&X, &X1, &X2, d);
  // Infinity has no x coordinate to compare with r.
  if ((X.flags & ECC_POINT_INFINITY) != 0) return -1;
  ecc_affine_point Xa;
  if (ecc_to_affine(&X, d) != 0 || ecc_point_export(&Xa, &X, d) != 0) return -1;
  // The signer reduced x modulo n, so the same must be done here before comparing, as a coordinate
  // below p can still exceed n.
  ecc_reduce_full(x, &Xa.x, n);
  // Both numbers are fully reduced, so equal values have equal limbs. A mismatch gives 1, while
  // malformed input and failed steps give -1.
  return memcmp(x->v, sig[0].v, 4 * n->limbs) == 0 ? 0 : 1;
}

int ecc_ecdh(ecc_bigval *out_x, const ecc_bigval *priv, const ecc_affine_point *peer, const ecc_domain *d,
             uint32_t mode) {
  if (out_x == nullptr) return -1;
  // Cleared before any check, so a refused call leaves zeros and not an old secret.
  memset(out_x, 0, sizeof *out_x);
  if (priv == nullptr || peer == nullptr || !ecc_domain_ok(d)) return -1;
  uint32_t base = mode & ~kEccNoSubgroupCheck;
  // The parity of y is irrelevant here: Q and -Q give results with the same x, and only x is
  // returned.
  if (base == kEccImportCompressed) base = kEccImportXOnly;
  if (base != kEccImportFull && base != kEccImportXOnly) return -1;
  // A zero or out-of-range private scalar would give a predictable secret.
  if (ecc_check_below(priv, 1, &d->nmod) != 0) return -1;
  ecc_jpoint Q, X;
  if ((peer->flags & ECC_POINT_INFINITY) != 0) return -1;
  if (ecc_point_import(&Q, peer, d, base) != 0) return -1;
  // With cofactor 1, every finite point on the curve already lies in the group of order n.
  // Otherwise n Q must come out as infinity, which shows that the peer is in the subgroup and
  // cannot leak priv modulo a small factor. The cofactor is held in two words, low word first.
  if ((mode & kEccNoSubgroupCheck) == 0 && (d->cofactor[0] != 1 || d->cofactor[1] != 0)) {
    if (ecc_scalar_mult(&X, &d->n, &Q, d, kEccPublic) != 0 || (X.flags & ECC_POINT_INFINITY) == 0) return -1;
  }
  int rc = ecc_scalar_mult(&X, priv, &Q, d, 0);
  ecc_affine_point Xa;
  if (rc == 0 && (X.flags & ECC_POINT_INFINITY) != 0) rc = -1;
  if (rc == 0) rc = ecc_point_export(&Xa, &X, d);
  // Only the limbs of p are copied, and the rest are zero from the start. The result is the bare x
  // coordinate, with no hash or key derivation applied.
  if (rc == 0) memcpy(out_x->v, Xa.x.v, 4 * d->pmod.limbs);
  ecc_wipe(&X, sizeof X);
  ecc_wipe(&Xa, sizeof Xa);
  return rc;
}

extern "C" {

int32_t koru_SW_GENERIC_ECC_init(ecc_domain *domain, const char *p, const char *a, const char *b, const char *gx,
                                 const char *gy, const char *n, uint32_t cofactor) {
  if (!gate_open()) return -1;
  if (domain == nullptr || p == nullptr || a == nullptr || b == nullptr || gx == nullptr || gy == nullptr ||
      n == nullptr)
    return -1;
  // The parameter strings are read in base 16.
  return ecc_domain_setup(domain, p, a, b, gx, gy, n, cofactor, 16) == 0 ? 0 : -1;
}

int32_t koru_SW_GENERIC_ECC_keypair_generate(ecc_bigval *priv, ecc_affine_point *pub, const ecc_domain *d) {
  if (ecc_keypair(priv, pub, d) != 0) return -1;
  // In strict mode a new pair must first sign and verify a fixed digest. A pair that fails has its
  // private scalar erased.
  if (strict_mode() && pairwise_test(priv, pub, d) != 0) {
    ecc_wipe(priv, sizeof *priv);
    return -1;
  }
  return 0;
}

int32_t koru_SW_GENERIC_ECC_pubkey_generate(const ecc_bigval *priv, ecc_affine_point *pub, const ecc_domain *d) {
  if (priv == nullptr || pub == nullptr || !ecc_domain_ok(d)) return -1;
  // A scalar in 1..n-1 guarantees a finite public point.
  if (ecc_check_below(priv, 1, &d->nmod) != 0) return -1;
  ecc_jpoint Q;
  int rc = ecc_scalar_mult(&Q, priv, &d->G_m, d, 0);
  if (rc == 0) rc = ecc_point_export(pub, &Q, d);
  // Only the working point is wiped. priv is the caller's input and stays intact even on failure.
  ecc_wipe(&Q, sizeof Q);
  if (rc == 0 && strict_mode() && pairwise_test(priv, pub, d) != 0) rc = -1;
  return rc == 0 ? 0 : -1;
}

int32_t koru_SW_GENERIC_ECDSA_sign(const uint8_t *digest, uint32_t len, const ecc_bigval *priv, ecc_bigval sig[2],
                                   const ecc_domain *d) {
  if (digest == nullptr || len == 0 || priv == nullptr || sig == nullptr || !ecc_domain_ok(d)) return -1;
  ecc_bigval e;
  if (ecc_hash_to_bigval(&e, digest, len, d) != 0) return -1;
  return ecc_ecdsa_sign(sig, &e, priv, d) == 0 ? 0 : -1;
}

int32_t koru_SW_GENERIC_ECDSA_sign_ex(uint32_t alg, const uint8_t *msg, uint32_t len, const ecc_bigval *priv,
                                      ecc_bigval sig[2], const ecc_domain *d) {
  // A null message is allowed when its length is zero, so an empty message can be signed.
  if ((msg == nullptr && len != 0) || priv == nullptr || sig == nullptr || !ecc_domain_ok(d)) return -1;
  uint8_t *digest = nullptr;
  uint32_t dlen = 0;
  if (hash_message(alg, msg, len, &digest, &dlen) != kOk) return -1;
  int32_t rc = koru_SW_GENERIC_ECDSA_sign(digest, dlen, priv, sig, d);
  // hash_message passed ownership of the digest to this function, so it is wiped and freed whether
  // or not signing succeeded.
  prov_wipe_free(prov_default_env(), digest, dlen);
  return rc;
}

int32_t koru_SW_GENERIC_ECDSA_verify(const uint8_t *digest, uint32_t len, const ecc_affine_point *pub,
                                     const ecc_bigval sig[2], const ecc_domain *d) {
  if (digest == nullptr || len == 0 || pub == nullptr || sig == nullptr || !ecc_domain_ok(d)) return -1;
  ecc_bigval e;
  if (ecc_hash_to_bigval(&e, digest, len, d) != 0) return -1;
  // A wrong signature and an unusable input both come back as -1. The engine's separate value for
  // a mismatch is not passed on.
  return ecc_ecdsa_verify(sig, &e, pub, d, kEccImportFull) == 0 ? 0 : -1;
}

int32_t koru_SW_GENERIC_ECDSA_verify_ex(uint32_t alg, const uint8_t *msg, uint32_t len, const ecc_affine_point *pub,
                                        const ecc_bigval sig[2], const ecc_domain *d) {
  if ((msg == nullptr && len != 0) || pub == nullptr || sig == nullptr || !ecc_domain_ok(d)) return -1;
  uint8_t *digest = nullptr;
  uint32_t dlen = 0;
  if (hash_message(alg, msg, len, &digest, &dlen) != kOk) return -1;
  int32_t rc = koru_SW_GENERIC_ECDSA_verify(digest, dlen, pub, sig, d);
  // Freed before returning, whatever the verdict, under the same ownership rule as in the signing
  // export.
  prov_wipe_free(prov_default_env(), digest, dlen);
  return rc;
}

int32_t koru_SW_GENERIC_ECDH_shared_key_derive(ecc_bigval *shared_x, const ecc_bigval *priv,
                                               const ecc_affine_point *peer, const ecc_domain *d) {
  // Both peer coordinates are required and checked. The subgroup check stays on because its skip
  // bit is not set.
  return ecc_ecdh(shared_x, priv, peer, d, kEccImportFull) == 0 ? 0 : -1;
}

int32_t koru_SW_GENERIC_ECC_binary_to_bigval(ecc_bigval *out, const uint8_t *in, uint32_t len, const ecc_domain *d,
                                             uint32_t mode) {
  // Mode 7 treats the input as a digest and needs the domain. Every other mode reads the bytes as
  // base-256 digits and ignores d.
  if (mode == 7) return ecc_hash_to_bigval(out, in, len, d) == 0 ? 0 : -1;
  return ecc_text_to_bigval(out, in, len, 256) == 0 ? 0 : -1;
}

int32_t koru_SW_GENERIC_ECC_bigval_to_binary(uint8_t *out, uint32_t len, const ecc_bigval *value,
                                             const ecc_domain *d, uint32_t field) {
  return ecc_bigval_to_bytes(out, value, len, d, field) == 0 ? 0 : -1;
}

int32_t koru_SW_GENERIC_ECC_compare(const ecc_bigval *a, const ecc_bigval *b, const ecc_modulus *m) {
  if (a == nullptr || b == nullptr || m == nullptr || m->limbs > N) return -1;
  // This is not a three-way result: 5 against 7 gives -1, while 7 against 5 and 5 against 5 both
  // give 0. Bad arguments also give -1, so callers must rule them out beforehand.
  return ecc_cmp(a, b, m->limbs) < 0 ? -1 : 0;
}

int32_t koru_SW_GENERIC_ECC_convert_input_to_bigval(ecc_bigval *out, const void *in, uint32_t len, uint32_t radix) {
  return ecc_text_to_bigval(out, in, len, radix) == 0 ? 0 : -1;
}

int32_t koru_SW_GENERIC_ECC_affine_point_on_curve(const ecc_affine_point *point, const ecc_domain *d) {
  if (point == nullptr || !ecc_domain_ok(d)) return 0;
  // Compared over all N limbs, so stray high limbs count too. A coordinate such as p + 1 is
  // refused, although it is congruent to 1 modulo p.
  if (ecc_cmp(&point->x, &d->p, N) >= 0 || ecc_cmp(&point->y, &d->p, N) >= 0) return 0;
  if ((point->flags & ECC_POINT_INFINITY) != 0) return 0;
  ecc_jpoint J;
  return ecc_point_import(&J, point, d, kEccImportFull) == 0 ? 1 : 0;
}

}  // extern "C"

// ---- entry points of the self tests -------------------------------------------

int ecc_domain_new(ecc_domain **out, uint32_t curve) {
  if (!gate_open()) return kGate;
  if (out == nullptr) return kBadArgument;
  const ecc_curve_params *c = ecc_selftest_curve(curve);
  if (c == nullptr) return kBadArgument;
  prov_env *env = prov_default_env();
  // On success the caller owns the record and releases it with ecc_domain_delete.
  auto *d = static_cast<ecc_domain *>(prov_alloc(env, sizeof(ecc_domain)));
  if (d == nullptr) return kNoMemory;
  if (ecc_domain_setup(d, c->p, c->a, c->b, c->gx, c->gy, c->n, 1, 16) != 0) {
    // A failed setup may have filled part of the record, so it is wiped as well as freed.
    prov_wipe_free(env, d, sizeof *d);
    *out = nullptr;
    return kFail;
  }
  *out = d;
  return kOk;
}

int ecc_domain_delete(ecc_domain **d) {
  if (d == nullptr) return kBadArgument;
  // The whole record is wiped before it is freed, and the caller's pointer is then cleared so that
  // it does not dangle.
  prov_wipe_free(prov_default_env(), *d, sizeof **d);
  *d = nullptr;
  return kOk;
}

int ecc_pairwise_test(const ecc_bigval *priv, const ecc_affine_point *pub, const ecc_domain *d) {
  return pairwise_test(priv, pub, d);
}
