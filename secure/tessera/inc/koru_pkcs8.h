/* The PKCS #8 private-key parser of tessera: an unencrypted PrivateKeyInfo
 * in DER holding an RSA key or a P-256 EC key. Nothing is copied: the
 * result points into the caller's buffer. */
#ifndef KORU_PKCS8_H
#define KORU_PKCS8_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { KORU_PKCS8_KEY_RSA = 0, KORU_PKCS8_KEY_EC = 1 };

/* Result codes, returned negated. */
enum {
  KORU_PKCS8_OK = 0,
  KORU_PKCS8_ERR_LENGTH = 1,      /* the outer SEQUENCE does not end where the input does */
  KORU_PKCS8_ERR_UNSUPPORTED = 4, /* version, algorithm, curve or EC key version */
  KORU_PKCS8_ERR_NULL = 16,
  KORU_PKCS8_ERR_PARSE = 21
};

/* RSA view; numbers big-endian without their leading zero bytes. */
typedef struct koru_pkcs8_key {
  uint8_t version;
  uint32_t key_type;
  uint8_t inner_version;
  uint16_t n_len;
  const uint8_t *n;
  uint16_t e_len;
  const uint8_t *e;
  uint16_t d_len;
  const uint8_t *d;
  uint16_t p_len;
  const uint8_t *p;
  uint16_t q_len;
  const uint8_t *q;
  uint16_t dp_len;
  const uint8_t *dp;
  uint16_t dq_len;
  const uint8_t *dq;
  uint16_t qinv_len;
  const uint8_t *qinv;
} koru_pkcs8_key;

/* EC view of the same record: the private key, the public point's halves,
 * the point format (4, uncompressed; 0 with no point) in the first byte of
 * p_len and the curve (7, P-256) in the two bytes after it. */
typedef struct koru_pkcs8_ec_key {
  uint8_t version;
  uint32_t key_type;
  uint8_t inner_version;
  uint16_t priv_len;
  const uint8_t *priv;
  uint16_t x_len;
  const uint8_t *x;
  uint16_t y_len;
  const uint8_t *y;
  uint8_t point_format;
  uint16_t curve;
} koru_pkcs8_ec_key;

typedef union koru_pkcs8_record {
  koru_pkcs8_key rsa;
  koru_pkcs8_ec_key ec;
} koru_pkcs8_record;

enum { KORU_PKCS8_CURVE_P256 = 7, KORU_PKCS8_POINT_UNCOMPRESSED = 4 };

int koru_secpkcs8_parse(const uint8_t *der, uint32_t der_len, koru_pkcs8_key *out);

#ifdef __cplusplus
}
#endif

#endif
