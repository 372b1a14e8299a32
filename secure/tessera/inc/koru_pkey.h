/* The public-key provider: SM2 (signature, encryption, key exchange) with
 * SM3, on PKEY provider objects named by handles. Results are the
 * provider's codes: 0 success (a valid signature), 1 conversion or
 * integrity failure, 2 missing key, identity, domain or buffer, 5 not
 * supported, 7 no memory, 0x900006 a signature that does not verify,
 * 0x90000B a point at infinity, 0x90000C and 0x90000D numbers that do not
 * convert or fit. */
#ifndef KORU_PKEY_H
#define KORU_PKEY_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Control commands of koru_pkey_ctrl. Numbers are big-endian bytes, points
 * x || y of two equal halves, the cofactor 8 bytes least significant first. */
enum {
  KORU_PKEY_CTRL_P = 2,
  KORU_PKEY_CTRL_PUBLIC = 3,
  KORU_PKEY_CTRL_PRIVATE = 4,
  KORU_PKEY_CTRL_PEER_PUBLIC = 5,
  KORU_PKEY_CTRL_A = 10,
  KORU_PKEY_CTRL_B = 11,
  KORU_PKEY_CTRL_GX = 12,
  KORU_PKEY_CTRL_GY = 13,
  KORU_PKEY_CTRL_N = 14,
  KORU_PKEY_CTRL_COFACTOR = 15,
  KORU_PKEY_CTRL_OWN_ID = 16,
  KORU_PKEY_CTRL_PEER_ID = 17,
  KORU_PKEY_CTRL_POINT_SIZE = 18,
  KORU_PKEY_CTRL_OWN_EPHEMERAL = 19,
  KORU_PKEY_CTRL_PEER_EPHEMERAL = 20,
  KORU_PKEY_CTRL_INITIATOR = 21
};

uint32_t koru_pkey_new(void);
uint32_t koru_pkey_init(uint32_t h, uint32_t variant, uint32_t kind);
uint32_t koru_pkey_reset(uint32_t h);
uint32_t koru_pkey_free(uint32_t h);
uint32_t koru_pkey_ctrl(uint32_t h, uint32_t cmd, uint32_t value, void *buf, uint32_t len, uint32_t *len_out);
uint32_t koru_pkey_keygen(uint32_t h, void *arg);
uint32_t koru_pkey_sign(uint32_t h, const void *msg, uint32_t msg_len, void *sig, uint32_t sig_cap, uint32_t *sig_len);
uint32_t koru_pkey_verify(uint32_t h, const void *msg, uint32_t msg_len, const void *sig, uint32_t sig_len);
uint32_t koru_pkey_encrypt(uint32_t h, const void *msg, uint32_t msg_len, void *out, uint32_t cap, uint32_t *out_len);
uint32_t koru_pkey_decrypt(uint32_t h, const void *ct, uint32_t ct_len, void *out, uint32_t plain_len,
                           uint32_t *plain_out);
uint32_t koru_pkey_derive(uint32_t h, void *key, uint32_t key_len, uint32_t *key_out);

#ifdef __cplusplus
}
#endif

#endif
