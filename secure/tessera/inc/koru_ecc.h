/* Elliptic curves over prime fields: the generic engine's numbers, points
 * and curve domains, and the ECDSA, ECDH and ECIES exports on them. */
#ifndef KORU_ECC_H
#define KORU_ECC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ECC_BIGVAL_LIMBS 18u

/* A number of up to 576 bits, 32-bit limbs, least significant first. */
typedef struct ecc_bigval {
  uint32_t v[ECC_BIGVAL_LIMBS];
} ecc_bigval;

#define ECC_POINT_INFINITY 0x40u

/* A caller's point: plain coordinates; for a compressed input the parity of
 * y sits in the lowest bit of y. */
typedef struct ecc_affine_point {
  ecc_bigval x;
  ecc_bigval y;
  uint32_t flags;
} ecc_affine_point;

/* Internal point: Jacobian coordinates in Montgomery form. */
#define ECC_JPOINT_AFFINE 0x20u
#define ECC_JPOINT_FROM_X 0x04u
typedef struct ecc_jpoint {
  ecc_bigval X;
  ecc_bigval Y;
  ecc_bigval Z;
  uint32_t flags;
} ecc_jpoint;

typedef struct ecc_modulus {
  uint32_t flags;
  uint32_t capacity;
  uint32_t limbs;
  uint32_t bits;
  ecc_bigval *m;
  ecc_bigval *r;
  ecc_bigval *r2;
  uint32_t mprime;
  uint32_t shift;
  uint32_t reserved;
  uint32_t recip[2];
} ecc_modulus;

/* A curve y^2 = x^3 + ax + b over GF(p) with a base point G of order n. */
typedef struct ecc_domain {
  uint32_t version;
  uint32_t reserved;
  ecc_modulus pmod;
  ecc_bigval p, p_r, p_r2;
  ecc_modulus nmod;
  ecc_bigval n, n_r, n_r2;
  ecc_bigval a, b, a_m, b_m;
  ecc_affine_point G;
  ecc_jpoint G_m;
  ecc_bigval sqrt_c;
  uint32_t cofactor[2];
} ecc_domain;

/* Generic exports: 0 on success, -1 on failure unless said otherwise. */
int32_t koru_SW_GENERIC_ECC_init(ecc_domain *domain, const char *p, const char *a, const char *b, const char *gx,
                                 const char *gy, const char *n, uint32_t cofactor);
int32_t koru_SW_GENERIC_ECC_keypair_generate(ecc_bigval *priv, ecc_affine_point *pub, const ecc_domain *domain);
int32_t koru_SW_GENERIC_ECC_pubkey_generate(const ecc_bigval *priv, ecc_affine_point *pub, const ecc_domain *domain);
int32_t koru_SW_GENERIC_ECDSA_sign(const uint8_t *digest, uint32_t digest_len, const ecc_bigval *priv,
                                   ecc_bigval sig[2], const ecc_domain *domain);
int32_t koru_SW_GENERIC_ECDSA_sign_ex(uint32_t digest_alg, const uint8_t *msg, uint32_t msg_len,
                                      const ecc_bigval *priv, ecc_bigval sig[2], const ecc_domain *domain);
/* 0 when the signature is valid. */
int32_t koru_SW_GENERIC_ECDSA_verify(const uint8_t *digest, uint32_t digest_len, const ecc_affine_point *pub,
                                     const ecc_bigval sig[2], const ecc_domain *domain);
int32_t koru_SW_GENERIC_ECDSA_verify_ex(uint32_t digest_alg, const uint8_t *msg, uint32_t msg_len,
                                        const ecc_affine_point *pub, const ecc_bigval sig[2],
                                        const ecc_domain *domain);
int32_t koru_SW_GENERIC_ECDH_shared_key_derive(ecc_bigval *shared_x, const ecc_bigval *priv,
                                               const ecc_affine_point *peer, const ecc_domain *domain);
/* mode 7: a digest, truncated to n's bit length; else big-endian bytes. */
int32_t koru_SW_GENERIC_ECC_binary_to_bigval(ecc_bigval *out, const uint8_t *in, uint32_t len,
                                             const ecc_domain *domain, uint32_t mode);
/* field 1 to 4: sized by p; 5 to 9: by n. */
int32_t koru_SW_GENERIC_ECC_bigval_to_binary(uint8_t *out, uint32_t len, const ecc_bigval *value,
                                             const ecc_domain *domain, uint32_t field);
/* -1 when a < b (or an argument is null), else 0. */
int32_t koru_SW_GENERIC_ECC_compare(const ecc_bigval *a, const ecc_bigval *b, const ecc_modulus *modulus);
int32_t koru_SW_GENERIC_ECC_convert_input_to_bigval(ecc_bigval *out, const void *in, uint32_t len,
                                                    uint32_t radix);
/* 1 when the point has coordinates below p and lies on the curve. */
int32_t koru_SW_GENERIC_ECC_affine_point_on_curve(const ecc_affine_point *point, const ecc_domain *domain);

/* NIST P-256 with 9-limb numbers: limbs 0 to 7 hold the value, limb 8 is a
 * signed carry (0 in every reduced value). */
typedef struct p256_bigval {
  uint32_t v[9];
} p256_bigval;

typedef struct p256_affine_point {
  p256_bigval x;
  p256_bigval y;
  uint32_t infinity; /* 1: the point at infinity */
} p256_affine_point;

int32_t koru_SW_ECC_PubPrivate_Key_generate(p256_affine_point *pub, p256_bigval *priv);
/* The whole shared point d Q, for a peer point that passes validation. */
int32_t koru_SW_ECDH_Shared_Key_Derive(p256_affine_point *shared, const p256_bigval *priv,
                                       const p256_affine_point *peer);
/* sig: r then s. */
int32_t koru_SW_ECDSA_Sign(const p256_bigval *digest, const p256_bigval *priv, p256_bigval sig[2]);
/* 0 when the signature is valid. */
int32_t koru_SW_ECDSA_Verify(const p256_bigval *digest, const p256_affine_point *pub, const p256_bigval sig[2]);
/* The first min(len, 32) digest bytes as one big-endian number; returns out. */
p256_bigval *koru_ECC_hash_to_bigval(p256_bigval *out, const uint8_t *digest, uint32_t len);
/* 1 for a point on the curve or at infinity, else 0. */
int32_t koru_in_curveP(const p256_affine_point *point);
/* Inverts one random bit of the buffer: 0, 16 for a null buffer or zero
 * length, -1 when the random source fails. */
int32_t koru_toggle_random_bit(uint8_t *buf, uint32_t len);
/* 0, or -1 for a null buffer, zero length or a short delivery. */
int32_t koru_get_random_bytes(void *buf, uint32_t len);

/* ECIES: a domain of one of the carried curves and the scheme's choices:
 * curve 0 P-224, 1 P-256, 2 P-384, 3 P-521, 4 brainpoolP256r1; key
 * derivation 1 HKDF-SHA-256, 2 SHA-1 counter from 0, 3 SHA-256 counter
 * from 0, 4 SHA-1 counter from 1, 5 SHA-256 counter from 1; MAC hash 1 MD5,
 * 2 SHA-1, 3 SHA-224, 4 SHA-256, 5 SHA-384, 6 SHA-512; cipher 0, 1, 2 for
 * AES-128, -192, -256 in CBC mode. */
typedef struct ecies_ctx {
  ecc_domain domain;
  uint32_t curve;
  uint32_t kdf;
  uint32_t mac_hash;
  uint32_t cipher;
} ecies_ctx;

#define KORU_ECIES_ENCRYPT 0u
#define KORU_ECIES_DECRYPT 1u

/* Results: 0 success, 1 failure, 15 no memory, 16 bad argument, 17 output
 * too small (the size needed is stored) or unknown mode, 20 bad length
 * field, 21 key agreement or MAC failure. */
uint32_t koru_SW_ECIES_init(ecies_ctx *ctx, const uint32_t params[4]);
/* Encrypt: *key is the recipient's ecc_affine_point, *shared_info and
 * *shared_len the shared info to bind. Decrypt: *key is the recipient's
 * ecc_bigval private key; the message's shared info is returned through
 * *shared_info and *shared_len. *out_len holds the output capacity and
 * receives the length written (or needed). */
uint32_t koru_SW_ECIES_update(ecies_ctx *ctx, const void **key, uint32_t mode, const uint8_t *in, uint32_t in_len,
                              const uint8_t **shared_info, uint32_t *shared_len, uint8_t *out, uint32_t *out_len);
uint32_t koru_SW_ECIES_finish(ecies_ctx *ctx);

#ifdef __cplusplus
}
#endif

#endif
