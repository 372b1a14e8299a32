/* lockboxapp's thin layer over tessera's software cryptography: the hash,
 * HMAC and cipher contexts of an operation, PKCS #7 padding, the one-shot
 * AES-GCM of key material in key blobs, device key derivation and the big
 * numbers of the RSA row. */
#ifndef LBX_CRYPTO_H
#define LBX_CRYPTO_H

#include <stdint.h>

#include "lbx_operation.h"

#ifdef __cplusplus
extern "C" {
#endif

struct s_bigint;
struct koru_rsa_key;

/* Digest size in bits by digest value (0 for none or an unknown value). */
uint32_t lbx_digest_bits(uint32_t digest);
/* tessera's hash id for digest 1..6, 0 for any other. */
uint32_t lbx_digest_hash_id(uint32_t digest);

/* Hash and HMAC contexts of an operation (tessera's results as they are). */
int32_t lbx_hash_init(lbx_operation *operation);
int32_t lbx_hash_update(lbx_operation *operation, const uint8_t *data, uint32_t length);
int32_t lbx_hash_final(lbx_operation *operation, uint8_t *output, uint32_t length);
int32_t lbx_hash_release(lbx_operation *operation);
int32_t lbx2_hmac_init(lbx_operation *operation);
int32_t lbx2_hmac_update(lbx_operation *operation, const uint8_t *data, uint32_t length);
int32_t lbx2_hmac_final(lbx_operation *operation, uint8_t *output, uint32_t length);
int32_t lbx2_hmac_release(lbx_operation *operation);
int32_t lbx2_hmac(uint32_t digest, const uint8_t *message, uint32_t length, const uint8_t *key, uint32_t key_length,
                  uint8_t *output, uint32_t output_length);

/* The cipher context of an AES operation (tessera's results negated). */
int32_t LBX2_SW_CipherInit(lbx_operation *operation);
int32_t LBX2_SW_SetParam(lbx_operation *operation, uint32_t id, const void *value, uint32_t size);
int32_t LBX2_SW_GetParam(lbx_operation *operation, uint32_t id, void *buffer, uint32_t size);
int32_t LBX2_SW_CipherDeInit(lbx_operation *operation);
int32_t LBX2_SW_CipherData(lbx_operation *operation, const uint8_t *input, uint32_t length, uint8_t *output,
                           uint32_t capacity);
int32_t LBX2_SW_UpdateData(lbx_operation *operation, const uint8_t *input, uint32_t length, uint8_t *output,
                           uint32_t capacity);
int32_t LBX2_SW_FinalData(lbx_operation *operation, const uint8_t *input, uint32_t length, uint8_t *output,
                          uint32_t capacity);
int32_t LBX2_SW_UpdateAAD(lbx_operation *operation, const uint8_t *data, uint32_t length);

/* PKCS #7 on one 16-byte block: pad appends 16 - (offset mod 16) bytes
 * behind *offset; unpad checks the block and gives the padding length. */
int32_t lbx2_pkcs7_pad(uint8_t *block, uint32_t size, uint32_t *offset);
int32_t lbx2_pkcs7_unpad(const uint8_t *block, uint32_t length, uint32_t *pad_length);

/* One-shot AES-GCM in place over data, the nonce fed as additional data;
 * encryption (0) writes the tag, decryption (1) checks it. tessera's
 * results unchanged. */
int32_t LBX2_Cipher_keyBlob(uint32_t direction, const uint8_t *key, uint32_t key_length, const uint8_t *nonce,
                            uint32_t nonce_length, uint8_t *tag, uint32_t tag_length, uint8_t *data,
                            uint32_t data_length);

/* Device-bound key derivation through the kernel's crypto service: 0 or -1. */
int32_t lbx_crypto_device_kdf(const uint8_t *input, uint32_t input_length, uint8_t *output, uint32_t output_length);
int32_t lbx_kdf(const void *key, uint32_t key_len, const void *label, uint32_t label_len, const void *context,
                uint32_t context_len, void *out, uint32_t out_len);

/* Big numbers of the RSA row. */
int32_t lbx2_rsa_init_key(struct s_bigint **out, const uint8_t *bytes, uint32_t length);
int32_t lbx2_bigint_to_bin(uint8_t *output, uint32_t *length, const struct s_bigint *number, uint32_t limit);
int32_t lbx2_bigint_cmp_mag(const struct s_bigint *a, const struct s_bigint *b);
int32_t lbx2_util_check_msg_gt_modulus(const uint8_t *message, uint32_t length, const struct koru_rsa_key *key);
/* Wipes and frees the numbers of a working key and the record itself. */
void lbx2_rsa_free_key(struct koru_rsa_key *key);

#ifdef __cplusplus
}
#endif

#endif
