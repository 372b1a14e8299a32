// The algorithm operation table: one row per key algorithm, found by the
// key's algorithm value; the command handlers and the key blob reach every
// algorithm through it.
#pragma once

#include <cstdint>

struct lbx_operation;
struct spki_parts;

struct lbx_alg_ops {
  uint32_t algorithm;
  int32_t (*generate)(lbx_operation *key);
  int32_t (*begin)(lbx_operation *op);
  int32_t (*update)(lbx_operation *op, const uint8_t *in, uint32_t in_len, uint8_t *out, uint32_t *out_len,
                    uint32_t *consumed);
  int32_t (*finish)(lbx_operation *op, const uint8_t *in, uint32_t in_len, const uint8_t *sig, uint32_t sig_len,
                    uint8_t *out, uint32_t *out_len);
  int32_t (*abort)(lbx_operation *op);
  int32_t (*import_key)(uint32_t format, lbx_operation *key, const uint8_t *data, uint32_t len);
  int32_t (*export_key)(uint32_t format, lbx_operation *key, uint8_t *out, uint32_t capacity, uint32_t *written);
  int32_t (*is_public_operation)(lbx_operation *op, uint8_t *answer);
  int32_t (*protect)(lbx_operation *key, uint32_t direction, uint32_t zero, uint8_t *data, uint32_t len,
                     const uint8_t *nonce, uint32_t nonce_len, uint8_t *tag, uint32_t tag_len);
  int32_t (*public_key_info)(lbx_operation *op, spki_parts *parts);
  int32_t (*signature_algorithm)(lbx_operation *op, spki_parts *parts);
  int32_t (*key_upgrade)(lbx_operation *key);
};

// The row of an algorithm, or null.
const lbx_alg_ops *lbx_alg_lookup(uint32_t algorithm);

// The key-blob cipher: AES-GCM in place, the nonce also fed as additional
// data; direction 0 writes the tag, 1 checks it. tessera's results as they are.
int32_t LBX2_Cipher_keyBlob(uint32_t direction, const uint8_t *key, uint32_t key_len, const uint8_t *nonce,
                            uint32_t nonce_len, uint8_t *tag, uint32_t tag_len, uint8_t *data, uint32_t data_len);
// The kernel's device key derivation (crypto service 11, operation 2): 0 or -1.
int32_t lbx_crypto_device_kdf(const void *in, uint32_t in_len, void *out, uint32_t out_len);
// One-shot HMAC with a digest parameter value (1..6); tessera's result.
int32_t lbx_hmac_oneshot(uint32_t digest, const void *msg, uint32_t len, const void *key, uint32_t key_len, void *out,
                         uint32_t out_len);
