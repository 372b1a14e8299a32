/* A copy of the key operations library's header, for builds without that
 * library: it waits for the key operations library, whose own header takes
 * its place when the library is built beside this core. */
#ifndef LBX_CRYPTO_H
#define LBX_CRYPTO_H

#include <stdint.h>

#include "lbx_operation.h"

#ifdef __cplusplus
extern "C" {
#endif

uint32_t lbx_digest_bits(uint32_t digest);
uint32_t lbx_digest_hash_id(uint32_t digest);
int32_t lbx2_hmac(uint32_t digest, const uint8_t *message, uint32_t length, const uint8_t *key, uint32_t key_length,
                  uint8_t *output, uint32_t output_length);
int32_t LBX2_Cipher_keyBlob(uint32_t direction, const uint8_t *key, uint32_t key_length, const uint8_t *nonce,
                            uint32_t nonce_length, uint8_t *tag, uint32_t tag_length, uint8_t *data,
                            uint32_t data_length);
int32_t lbx_crypto_device_kdf(const uint8_t *input, uint32_t input_length, uint8_t *output, uint32_t output_length);

#ifdef __cplusplus
}
#endif

#endif
