/* lockboxapp's algorithm operation table, its four rows (RSA, EC, AES,
 * HMAC) and the plug-in hooks. Every routine returns 0 or a negative
 * key-management error number. */
#ifndef LBX_ALG_H
#define LBX_ALG_H

#include <stdint.h>

#include "lbx_der.h"
#include "lbx_operation.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Functions of a row are called through these pointer types, after lbx_get_alg_ops has picked the
   row by algorithm value. An lbx_operation is the one parameter all of them take, so state that
   one step leaves for a later one travels in it. Changing a type here means changing its column in
   lbx_alg_ops and the matching routine of each family declared below. */
typedef int32_t (*lbx_generate_fn)(lbx_operation *key);
typedef int32_t (*lbx_begin_fn)(lbx_operation *operation);
/* Input taken and output produced are counted separately, so a row can report through consumed
   that it took less than input_length. The finish type has no such count and cannot report a
   partial take. */
typedef int32_t (*lbx_update_fn)(lbx_operation *operation, const uint8_t *input, uint32_t input_length,
                                 uint8_t *output, uint32_t *output_length, uint32_t *consumed);
/* signature is const and so is only read here; whatever the operation produces goes to output.
   Rows with no use for a signature still carry the two parameters because the type is shared. */
typedef int32_t (*lbx_finish_fn)(lbx_operation *operation, const uint8_t *input, uint32_t input_length,
                                 const uint8_t *signature, uint32_t signature_length, uint8_t *output,
                                 uint32_t *output_length);
typedef int32_t (*lbx_abort_fn)(lbx_operation *operation);
typedef int32_t (*lbx_import_fn)(uint32_t key_format, lbx_operation *key, const uint8_t *key_data,
                                 uint32_t key_length);
/* The byte count comes back through written because the return value is reserved for 0 or a
   negative error. */
typedef int32_t (*lbx_export_fn)(uint32_t key_format, lbx_operation *key, uint8_t *output, uint32_t capacity,
                                 uint32_t *written);
/* A return of 0 means only that the question was answered; the yes or no itself is in *answer and
   must not be read from the return value. */
typedef int32_t (*lbx_public_op_fn)(lbx_operation *operation, uint8_t *answer);
/* data is the whole key material in the algorithm's layout; the row
 * protects its secret part in place (direction 0 encrypt, 1 decrypt). */
typedef int32_t (*lbx_protect_fn)(lbx_operation *key, uint32_t direction, uint32_t unused, uint8_t *data,
                                  uint32_t data_length, const uint8_t *nonce, uint32_t nonce_length, uint8_t *tag,
                                  uint32_t tag_length);
/* spki_parts holds pointers, not copies of the bytes, so what a routine points them at must stay
   alive until the parts have been used, for example by lbx_spki_export. */
typedef int32_t (*lbx_spki_fn)(lbx_operation *operation, spki_parts *parts);
typedef int32_t (*lbx_upgrade_fn)(lbx_operation *key);

/* The order of the columns matters to any initializer written by position. generate, begin, abort
   and key_upgrade have the same signature, as do public_key_info and signature_algorithm, so the
   compiler accepts two of them swapped. */
typedef struct lbx_alg_ops {
  /* The values are sparse (1, 3, 32, 128), so one cannot serve directly as an index into a table
     of four rows. */
  uint32_t algorithm;
  lbx_generate_fn generate;
  lbx_begin_fn begin;
  lbx_update_fn update;
  lbx_finish_fn finish;
  lbx_abort_fn abort;
  lbx_import_fn import;
  lbx_export_fn export_key;
  /* Only the RSA and EC families declare a routine for this column and for the two spki columns,
     so code handling any row must not count on an AES or HMAC routine here. */
  lbx_public_op_fn is_public_operation;
  /* Works in place and has no parameter for a new length, so the material keeps its size in both
     directions; the tag travels separately. */
  lbx_protect_fn protect_key_material;
  lbx_spki_fn public_key_info;
  lbx_spki_fn signature_algorithm;
  /* Of the four families, only RSA declares a routine for this, rsa_key_upgrade. */
  lbx_upgrade_fn key_upgrade;
} lbx_alg_ops;

/* The row of an algorithm value, or null (the callers answer -4). */
const lbx_alg_ops *lbx_get_alg_ops(uint32_t algorithm);

/* RSA (algorithm 1). */
int32_t rsa_generate(lbx_operation *key);
int32_t rsa_begin(lbx_operation *operation);
int32_t rsa_update(lbx_operation *operation, const uint8_t *input, uint32_t input_length, uint8_t *output,
                   uint32_t *output_length, uint32_t *consumed);
int32_t rsa_finish(lbx_operation *operation, const uint8_t *input, uint32_t input_length, const uint8_t *signature,
                   uint32_t signature_length, uint8_t *output, uint32_t *output_length);
int32_t rsa_abort(lbx_operation *operation);
int32_t rsa_import(uint32_t key_format, lbx_operation *key, const uint8_t *key_data, uint32_t key_length);
int32_t rsa_export(uint32_t key_format, lbx_operation *key, uint8_t *output, uint32_t capacity, uint32_t *written);
int32_t rsa_is_public_operation(lbx_operation *operation, uint8_t *answer);
int32_t rsa_encrypt_decrypt_secret(lbx_operation *key, uint32_t direction, uint32_t unused, uint8_t *data,
                                   uint32_t data_length, const uint8_t *nonce, uint32_t nonce_length, uint8_t *tag,
                                   uint32_t tag_length);
int32_t rsa_public_key_info(lbx_operation *operation, spki_parts *parts);
int32_t rsa_signature_algorithm(lbx_operation *operation, spki_parts *parts);
int32_t rsa_key_upgrade(lbx_operation *key);
/* RSA key-material header: eight {offset, length} pairs, little-endian. */
enum { LBX_RSA_N, LBX_RSA_E, LBX_RSA_D, LBX_RSA_P, LBX_RSA_Q, LBX_RSA_QINV, LBX_RSA_DP, LBX_RSA_DQ, LBX_RSA_PARTS };
/* Eight pairs of two 4-byte words: 8 * 8 = 64, the size of lbx_rsa_key_blob_new_type_t. A further
   entry before LBX_RSA_PARTS would grow the struct to 72 and leave this number behind. */
#define LBX_RSA_HEADER_SIZE 64u
typedef struct lbx_rsa_part_ref {
  uint32_t offset; /* from the start of the material; 0 with length 0 when absent */
  /* In bytes. offset + length can wrap in 32 bits (0xFFFFFFF0 + 0x20 gives 0x10), so a range check
     has to compare length with the size minus offset, once offset is known to be within the size. */
  uint32_t length;
} lbx_rsa_part_ref;
/* The header of RSA key material, little-endian; the numbers follow it,
 * big-endian, in the same order. */
typedef struct lbx_rsa_key_blob_new_type_t {
  /* Indexed by LBX_RSA_N to LBX_RSA_DQ, which is not the order of lbx_pkcs8_key.rsa. There the
     version comes first and qinv last, so n to q move down by one (1..5 to 0..4), dp and dq stay
     at 6 and 7, and qinv goes from 8 to 5. */
  lbx_rsa_part_ref parts[LBX_RSA_PARTS];
} lbx_rsa_key_blob_new_type_t;

/* EC (algorithm 3). */
int32_t ecc_generate(lbx_operation *key);
int32_t ecc_begin(lbx_operation *operation);
int32_t ecc_update(lbx_operation *operation, const uint8_t *input, uint32_t input_length, uint8_t *output,
                   uint32_t *output_length, uint32_t *consumed);
int32_t ecc_finish(lbx_operation *operation, const uint8_t *input, uint32_t input_length, const uint8_t *signature,
                   uint32_t signature_length, uint8_t *output, uint32_t *output_length);
int32_t ecc_abort(lbx_operation *operation);
int32_t ecc_import(uint32_t key_format, lbx_operation *key, const uint8_t *key_data, uint32_t key_length);
int32_t ecc_export(uint32_t key_format, lbx_operation *key, uint8_t *output, uint32_t capacity, uint32_t *written);
int32_t ecc_is_public_operation(lbx_operation *operation, uint8_t *answer);
int32_t ecc_encrypt_decrypt_secret(lbx_operation *key, uint32_t direction, uint32_t unused, uint8_t *data,
                                   uint32_t data_length, const uint8_t *nonce, uint32_t nonce_length, uint8_t *tag,
                                   uint32_t tag_length);
/* For EC, part1 is X and part2 is Y, and the curve is named separately through curveOid. */
int32_t ecc_public_key_info(lbx_operation *operation, spki_parts *parts);
int32_t ecc_signature_algorithm(lbx_operation *operation, spki_parts *parts);
#define LBX_EC_HEADER_SIZE 28u

/* AES (algorithm 32). */
int32_t aes_generate(lbx_operation *key);
int32_t aes_begin(lbx_operation *operation);
int32_t aes_update(lbx_operation *operation, const uint8_t *input, uint32_t input_length, uint8_t *output,
                   uint32_t *output_length, uint32_t *consumed);
int32_t aes_finish(lbx_operation *operation, const uint8_t *input, uint32_t input_length, const uint8_t *signature,
                   uint32_t signature_length, uint8_t *output, uint32_t *output_length);
int32_t aes_abort(lbx_operation *operation);
int32_t aes_import(uint32_t key_format, lbx_operation *key, const uint8_t *key_data, uint32_t key_length);
int32_t aes_export(uint32_t key_format, lbx_operation *key, uint8_t *output, uint32_t capacity, uint32_t *written);
int32_t aes_encrypt_decrypt_secret(lbx_operation *key, uint32_t direction, uint32_t unused, uint8_t *data,
                                   uint32_t data_length, const uint8_t *nonce, uint32_t nonce_length, uint8_t *tag,
                                   uint32_t tag_length);

/* HMAC (algorithm 128). */
int32_t hmac_generate(lbx_operation *key);
int32_t hmac_begin(lbx_operation *operation);
int32_t hmac_update(lbx_operation *operation, const uint8_t *input, uint32_t input_length, uint8_t *output,
                    uint32_t *output_length, uint32_t *consumed);
int32_t hmac_finish(lbx_operation *operation, const uint8_t *input, uint32_t input_length, const uint8_t *signature,
                    uint32_t signature_length, uint8_t *output, uint32_t *output_length);
int32_t hmac_abort(lbx_operation *operation);
int32_t hmac_import(uint32_t key_format, lbx_operation *key, const uint8_t *key_data, uint32_t key_length);
int32_t hmac_export(uint32_t key_format, lbx_operation *key, uint8_t *output, uint32_t capacity, uint32_t *written);
int32_t hmac_encrypt_decrypt_secret(lbx_operation *key, uint32_t direction, uint32_t unused, uint8_t *data,
                                    uint32_t data_length, const uint8_t *nonce, uint32_t nonce_length, uint8_t *tag,
                                    uint32_t tag_length);

/* Plug-in hooks. Plug-in data is of the secure-processor plug-in when its
 * first eight bytes read 0x7573655F (little-endian); the second kind reads
 * 0x5A4B5450. This build offers neither plug-in's processor. */
#define LBX_SPU_PLUGIN_KIND 0x7573655FULL
/* 64 bits wide because all eight leading bytes are compared: the data must start 50 54 4B 5A and
   then hold four zero bytes. Comparing 32 bits would also accept data whose next four bytes are
   not zero. */
#define LBX_PLUGIN2_KIND 0x5A4B5450ULL
#define LBX_SPU_PLUGIN_DATA_SIZE 197u
#define LBX_SPU_NOT_OFFERED (-10008)
#define LBX_PLUGIN_NOT_IMPLEMENTED (-100)

/* Gives an answer, not an error number: here 0 means no, whereas 0 from most routines of this
   header means success. */
uint8_t lbx_is_spu_key(const lbx_operation *key);
int32_t generateKeySpu(lbx_operation *key);
int32_t spu_sign(lbx_operation *operation, const uint8_t *message, uint32_t length, uint8_t *signature,
                 uint32_t *signature_length);
uint64_t spu_shared_buffer_address(void);
uint32_t spu_shared_buffer_length(void);
int32_t spu_plugin_release(lbx_operation *key);
int32_t spu_plugin_deserialize(const uint8_t *source, uint32_t length, lbx_operation *key);
/* room limits what may be written at blob, and added reports how much was, so a caller can move on
   by that amount. */
int32_t spu_plugin_serialize(uint8_t *blob, lbx_operation *key, uint32_t room, uint32_t *added);
void spu_plugin_cleanup(lbx_operation *operation);
/* The second plug-in kind: nothing of it is implemented. */
uint8_t plugin2_is_key(const lbx_operation *key);
int32_t plugin2_serialize(uint8_t *blob, lbx_operation *key, uint32_t room, uint32_t *added);
int32_t plugin2_deserialize(const uint8_t *source, uint32_t length, lbx_operation *key);
/* Returns nothing, unlike spu_plugin_release, so code handling both kinds has no result to check
   here. */
void plugin2_release(lbx_operation *key);

#ifdef __cplusplus
}
#endif

#endif
