/* RSA of tessera on the fixed-size big integers: raw operations with CRT and
 * blinding, PKCS #1 v1.5, OAEP and PSS, and key generation. Every export
 * returns 0 or a negated result code. */
#ifndef KORU_RSA_H
#define KORU_RSA_H

#include <stdint.h>

#include "koru_bigint.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The numbers are the caller's records (koru_util_init_s_bigint). */
typedef struct koru_rsa_key {
  uint32_t type;
  uint32_t bits;
  s_bigint *e;
  s_bigint *d;
  s_bigint *n;
  s_bigint *p;
  s_bigint *q;
  s_bigint *qinv;
  s_bigint *dp;
  s_bigint *dq;
} koru_rsa_key;

enum {
  KORU_RSA_KEY_PUBLIC = 0,
  KORU_RSA_KEY_PRIVATE = 1,
  KORU_RSA_KEY_PRIVATE_CRT = 2,
  KORU_RSA_KEY_PAIR = 3,
  KORU_RSA_KEY_PAIR_CRT = 4
};

enum {
  KORU_RSA_PAD_PKCS1_SIGN = 1,
  KORU_RSA_PAD_PKCS1_ENCRYPT = 2,
  KORU_RSA_PAD_OAEP = 3,
  KORU_RSA_PAD_PSS = 4,
  KORU_RSA_NO_PAD = 5,
  KORU_RSA_PAD_PSS_ANY_SALT = 6
};

enum {
  KORU_HASH_IDX_NONE = 1,
  KORU_HASH_IDX_SHA1 = 2,
  KORU_HASH_IDX_SHA256 = 3,
  KORU_HASH_IDX_SHA224 = 4,
  KORU_HASH_IDX_SHA384 = 5,
  KORU_HASH_IDX_SHA512 = 6,
  KORU_HASH_IDX_MD5 = 7
};

/* Result codes, returned negated. */
enum {
  KORU_RSA_OK = 0,
  KORU_RSA_ERR_FAILURE = 1,
  KORU_RSA_ERR_SELFTEST = 2,
  KORU_RSA_ERR_SIZE = 4,
  KORU_RSA_ERR_NO_MEMORY = 5,
  KORU_RSA_ERR_INVALID = 6,
  KORU_RSA_ERR_SIGNATURE = 0x1000,
  KORU_RSA_ERR_INPUT_LENGTH = 0x1002,
  KORU_RSA_ERR_MESSAGE_LENGTH = 0x1004
};

/* OAEP rows 2..11: label hash and MGF1 hash (rows 7..11 use MGF1 with SHA-1:
 * MD5, SHA-256, SHA-224, SHA-384, SHA-512). */
typedef struct koru_rsa_oaep_pad_info {
  uint32_t hashidx;
  const uint8_t *label;
  uint32_t labellen;
} koru_rsa_oaep_pad_info;

typedef struct koru_rsa_pss_pad_info {
  uint32_t hashidx;
  uint32_t saltlen;
} koru_rsa_pss_pad_info;

int koru_rsa_exptmod(koru_rsa_key *key, const uint8_t *in, uint32_t inlen, uint8_t *out, uint32_t *outlen,
                     uint32_t which);
int koru_rsa_encrypt(koru_rsa_key *key, uint32_t padding, const koru_rsa_oaep_pad_info *info, const uint8_t *msg,
                     uint32_t msglen, uint8_t *out, uint32_t *outlen);
int koru_rsa_decrypt(koru_rsa_key *key, uint32_t padding, const koru_rsa_oaep_pad_info *info, const uint8_t *in,
                     uint32_t inlen, uint8_t *out, uint32_t *outlen);
int koru_rsa_sign_hash(koru_rsa_key *key, uint32_t padding, const koru_rsa_pss_pad_info *info, uint32_t hashidx,
                       const uint8_t *hash, uint32_t hashlen, uint8_t *sig, uint32_t *siglen);
int koru_rsa_sign_ex(koru_rsa_key *key, uint32_t padding, const koru_rsa_pss_pad_info *info, uint32_t hashidx,
                     const uint8_t *msg, uint32_t msglen, uint8_t *sig, uint32_t *siglen);
int koru_rsa_verify_signature(koru_rsa_key *key, uint32_t padding, const koru_rsa_pss_pad_info *info,
                              uint32_t hashidx, const uint8_t *hash, uint32_t hashlen, const uint8_t *sig,
                              uint32_t siglen);
int koru_rsa_verify_signature_ex(koru_rsa_key *key, uint32_t padding, const koru_rsa_pss_pad_info *info,
                                 uint32_t hashidx, const uint8_t *msg, uint32_t msglen, const uint8_t *sig,
                                 uint32_t siglen);
int koru_rsa_key_gen(koru_rsa_key *key, uint32_t size_bytes, const uint8_t *pubexp, uint32_t pubexp_len);

#ifdef __cplusplus
}
#endif

#endif
