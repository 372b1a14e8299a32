/* A copy of the key operations library's header, for builds without that
 * library: it waits for the key operations library, whose own header takes
 * its place when the library is built beside this core. */
#ifndef LBX_ALG_H
#define LBX_ALG_H

#include <stdint.h>

#include "lbx_operation.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct spki_parts spki_parts;

typedef int32_t (*lbx_generate_fn)(lbx_operation *key);
typedef int32_t (*lbx_begin_fn)(lbx_operation *operation);
typedef int32_t (*lbx_update_fn)(lbx_operation *operation, const uint8_t *input, uint32_t input_length,
                                 uint8_t *output, uint32_t *output_length, uint32_t *consumed);
typedef int32_t (*lbx_finish_fn)(lbx_operation *operation, const uint8_t *input, uint32_t input_length,
                                 const uint8_t *signature, uint32_t signature_length, uint8_t *output,
                                 uint32_t *output_length);
typedef int32_t (*lbx_abort_fn)(lbx_operation *operation);
typedef int32_t (*lbx_import_fn)(uint32_t key_format, lbx_operation *key, const uint8_t *key_data,
                                 uint32_t key_length);
typedef int32_t (*lbx_export_fn)(uint32_t key_format, lbx_operation *key, uint8_t *output, uint32_t capacity,
                                 uint32_t *written);
typedef int32_t (*lbx_public_op_fn)(lbx_operation *operation, uint8_t *answer);
/* data is the whole key material in the algorithm's layout; the row
 * protects its secret part in place (direction 0 encrypt, 1 decrypt). */
typedef int32_t (*lbx_protect_fn)(lbx_operation *key, uint32_t direction, uint32_t unused, uint8_t *data,
                                  uint32_t data_length, const uint8_t *nonce, uint32_t nonce_length, uint8_t *tag,
                                  uint32_t tag_length);
typedef int32_t (*lbx_spki_fn)(lbx_operation *operation, spki_parts *parts);
typedef int32_t (*lbx_upgrade_fn)(lbx_operation *key);

typedef struct lbx_alg_ops {
  uint32_t algorithm;
  lbx_generate_fn generate;
  lbx_begin_fn begin;
  lbx_update_fn update;
  lbx_finish_fn finish;
  lbx_abort_fn abort;
  lbx_import_fn import;
  lbx_export_fn export_key;
  lbx_public_op_fn is_public_operation;
  lbx_protect_fn protect_key_material;
  lbx_spki_fn public_key_info;
  lbx_spki_fn signature_algorithm;
  lbx_upgrade_fn key_upgrade;
} lbx_alg_ops;

/* The row of an algorithm value, or null (the callers answer -4). */
const lbx_alg_ops *lbx_get_alg_ops(uint32_t algorithm);

/* Plug-in hooks used by the command handlers. */
uint8_t lbx_is_spu_key(const lbx_operation *key);
int32_t generateKeySpu(lbx_operation *key);
uint64_t spu_shared_buffer_address(void);
uint32_t spu_shared_buffer_length(void);
int32_t spu_plugin_release(lbx_operation *key);

#ifdef __cplusplus
}
#endif

#endif
