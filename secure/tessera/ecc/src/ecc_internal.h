// The generic elliptic-curve engine as the protocol code and the tests see
// it. Results: 0 success, -1 failure, -2 no square root.
#pragma once

#include <stdint.h>

#include "koru_ecc.h"

// Scalar multiplication flags.
constexpr uint32_t kEccPublic = 0x1;      // public scalar: no randomisation, no wiping
constexpr uint32_t kEccOwnLength = 0x100; // windows from k's own length, not n's

// Point import modes.
constexpr uint32_t kEccImportCompressed = 0x2;  // y from x, parity from the given y
constexpr uint32_t kEccImportFull = 0x4;        // both coordinates, checked on the curve
constexpr uint32_t kEccImportXOnly = 0x8;       // y from x, either root

// ECDH mode bit: skip the subgroup check.
constexpr uint32_t kEccNoSubgroupCheck = 0x10;

int ecc_domain_setup(ecc_domain *d, const char *p, const char *a, const char *b, const char *gx, const char *gy,
                     const char *n, uint64_t cofactor, uint32_t radix);
// The same from numbers: p, a, b, Gx, Gy, n.
int ecc_domain_setup_values(ecc_domain *d, const ecc_bigval v[6], uint64_t cofactor);
// The domain record is usable: set up and not damaged.
bool ecc_domain_ok(const ecc_domain *d);

int ecc_text_to_bigval(ecc_bigval *out, const void *in, uint32_t len, uint32_t radix);
int ecc_hash_to_bigval(ecc_bigval *out, const uint8_t *digest, uint32_t len, const ecc_domain *d);
int ecc_bigval_to_bytes(uint8_t *out, const ecc_bigval *v, uint32_t len, const ecc_domain *d, uint32_t field);
// Big-endian bytes of a field element (p's size) or scalar, right-aligned.
int ecc_bytes_to_bigval(ecc_bigval *out, const uint8_t *in, uint32_t len);

int ecc_random_below(ecc_bigval *out, uint32_t min, const ecc_modulus *m);
int ecc_check_below(const ecc_bigval *v, uint32_t min, const ecc_modulus *m);

int ecc_point_import(ecc_jpoint *out, const ecc_affine_point *in, const ecc_domain *d, uint32_t flags);
int ecc_point_export(ecc_affine_point *out, const ecc_jpoint *in, const ecc_domain *d);
bool ecc_on_curve(const ecc_jpoint *p, const ecc_domain *d);
int ecc_scalar_mult(ecc_jpoint *out, const ecc_bigval *k, const ecc_jpoint *p, const ecc_domain *d, uint32_t flags);
void ecc_point_add(ecc_jpoint *out, const ecc_jpoint *a, const ecc_jpoint *b, const ecc_domain *d);
int ecc_to_affine(ecc_jpoint *p, const ecc_domain *d);

// Scalars modulo n and field values modulo p, plain form, fully reduced.
void ecc_mod_add(ecc_bigval *out, const ecc_bigval *a, const ecc_bigval *b, const ecc_modulus *m);
void ecc_mod_sub(ecc_bigval *out, const ecc_bigval *a, const ecc_bigval *b, const ecc_modulus *m);
// Plain product a b mod m (through the Montgomery form).
int ecc_mod_mul(ecc_bigval *out, const ecc_bigval *a, const ecc_bigval *b, const ecc_modulus *m);
// num / den mod m (num null: 1); -1 for a zero or non-invertible den.
int ecc_mod_div(ecc_bigval *out, const ecc_bigval *num, const ecc_bigval *den, const ecc_modulus *m);
// Any value of up to 18 limbs reduced modulo m.
void ecc_reduce_full(ecc_bigval *out, const ecc_bigval *in, const ecc_modulus *m);
int ecc_cmp(const ecc_bigval *a, const ecc_bigval *b, uint32_t limbs);
bool ecc_is_zero(const ecc_bigval *a, uint32_t limbs);

int ecc_keypair(ecc_bigval *priv, ecc_affine_point *pub, const ecc_domain *d);
int ecc_ecdsa_sign(ecc_bigval sig[2], const ecc_bigval *e, const ecc_bigval *priv, const ecc_domain *d);
// 0 valid, nonzero invalid.
int ecc_ecdsa_verify(const ecc_bigval sig[2], const ecc_bigval *e, const ecc_affine_point *pub,
                     const ecc_domain *d, uint32_t mode);
int ecc_ecdh(ecc_bigval *out_x, const ecc_bigval *priv, const ecc_affine_point *peer, const ecc_domain *d,
             uint32_t mode);

// Self-test entry points: 0, 1 failed, 2 refused by the gate, 15 no
// memory, 16 bad argument. Curve 1 is NIST P-384, 2 NIST P-521.
int ecc_domain_new(ecc_domain **out, uint32_t curve);
int ecc_domain_delete(ecc_domain **d);
// 0 passed, 1 failed.
int ecc_pairwise_test(const ecc_bigval *priv, const ecc_affine_point *pub, const ecc_domain *d);

// Random bytes of the crypto engine; false on a short delivery.
bool ecc_random_bytes(void *buf, uint32_t len);
void ecc_wipe(void *p, uint32_t n);

// NIST P-256 with 9-limb numbers.
int p256_random_scalar(p256_bigval *out, bool allow_zero);
int p256_scalar_mult(p256_affine_point *out, const p256_bigval *k, const p256_affine_point *Q);
int p256_keypair(p256_bigval *k, p256_affine_point *Q);

// The curves tessera carries by name.
struct ecc_curve_params {
  const char *p, *a, *b, *gx, *gy, *n;
  uint32_t size;  // coordinate bytes
};
// 0 NIST P-224, 1 P-256, 2 P-384, 3 P-521, 4 brainpoolP256r1.
const ecc_curve_params *ecc_ecies_curve(uint32_t index);
// 1 NIST P-384, 2 NIST P-521.
const ecc_curve_params *ecc_selftest_curve(uint32_t index);
