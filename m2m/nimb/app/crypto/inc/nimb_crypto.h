/* The crypto library of the application API: every key, cipher, digest and
 * MAC state lives in the crypto trusted application of the secure world
 * (service 4096); the normal world keeps a context record per object and
 * sends one command per operation. Results: 1 success, 0 failure (memory,
 * not delivered, a command error), -1 a rejected argument, or the secure
 * world's own result. Also the normal world's SHA-1 and SHA-256 and the hash
 * context over them. */
#ifndef NIMB_CRYPTO_H
#define NIMB_CRYPTO_H

#include <stdint.h>

#include "vemo_object.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct nimb_crypto_ctx {
  uint32_t ctx_id;
  uint32_t algo;
  uint32_t param;
  uint32_t param2;
  uint32_t key_size;
} nimb_crypto_ctx;

#define NIMB_CRYPTO_ALGO_HMAC 9u
#define NIMB_CRYPTO_ALGO_CMAC 10u
#define NIMB_CRYPTO_ALGO_RSA 11u
#define NIMB_CRYPTO_ALGO_ECC 12u
#define NIMB_CRYPTO_ALGO_AES 13u
#define NIMB_CRYPTO_ALGO_DES 14u

/* The head of an ordinary command request: the command id, then the
 * context's id (or the command's first argument). */
typedef struct crypto_req_hdr {
  uint32_t cmd;
  uint32_t ctx_id;
} crypto_req_hdr;

/* The response header of every ordinary command. */
typedef struct crypto_rsp_hdr {
  uint32_t cmd;
  int32_t cmd_result;
  int32_t nimb_result;
} crypto_rsp_hdr;

/* The log fetch's response (command 71). */
typedef struct tz_log_rsp {
  uint32_t cmd;
  uint32_t unused[2];
  char log[2048]; /* lines separated by line feeds, up to the first NUL */
  uint32_t log_len;
} tz_log_rsp;

/* The head of an extended command block (command 72); the response area
 * {cmd, nimb_result, tee_err, data_len, data} follows at the 32-byte
 * boundary (req_len + 39) & ~31. */
typedef struct tee_cmd_block {
  uint32_t cmd;
  uint32_t req_len;
} tee_cmd_block;

#define NIMB_CRYPTO_SERVICE 4096u
#define NIMB_CRYPTO_APP_PATH "/firmware/image"
#define NIMB_CRYPTO_APP_NAME "com_test_app"
#define NIMB_CRYPTO_TZ_LOG_RSP 2064u
/* A response that came back shorter than asked for. */
#define NIMB_CRYPTO_ERR_SHORT_RSP (-61)

/* ---- the command path */
int init_crypto_lib(void);
int deinit_crypto_lib(void);
/* 0 when the command and the log fetch went through; the response is the
 * secure world's. A response shorter than asked is NIMB_CRYPTO_ERR_SHORT_RSP. */
int send_cmd_to_tz(const void *req, uint32_t req_len, void *rsp, uint32_t rsp_len);
uint32_t crypto_get_algo(nimb_crypto_ctx *ctx);
uint32_t nimb_crypto_get_algo(nimb_crypto_ctx *ctx);
uint32_t crypto_ctx_serialize(const nimb_crypto_ctx *ctx, void *dst);
void crypto_trace_tza_call_fail(int code, const char *function);
void crypto_trace_tza_fail(int32_t cmd_result, int32_t nimb_result, const char *function);
void crypto_trace_result(int result, const char *name);

/* The extended command channel (command 72) of the secure storage. */
void *tee_cmd_aligned_alloc(uint32_t size);
void tee_cmd_aligned_free(void *block);
void *tee_cmd_alloc(uint32_t cmd, uint32_t payload_len, uint32_t capacity);
uint8_t *tee_cmd_ctx_records(const nimb_crypto_ctx *first, const nimb_crypto_ctx *second, uint32_t items_len,
                             uint32_t capacity, uint8_t **payload);
int32_t tee_send(void *payload, void *output, uint32_t *status);
/* As tee_send, with the reply's length as the secure world gave it (the
 * bytes copied are never more than the capacity). */
int32_t tee_send_reply(void *payload, void *output, uint32_t *status, uint32_t *reply_len);
/* The block that holds a payload (tests). */
uint8_t *tee_cmd_block_of(void *payload);

/* Tests: the library forgotten as a new boot forgets it. */
void crypto_lib_reset_for_test(void);

/* The secure channel's application entries. In the image the start entry
 * loads nothing and answers -14. */
int zubo_KORUCom_start_app(void **handle, const char *path, const char *name, uint32_t size);
int zubo_KORUCom_shutdown_app(void *handle);
#define ZUBO_KORUCOM_NOT_AVAILABLE (-14)

/* ---- AES, DES and triple DES */
int32_t nimb_crypto_aes_init(nimb_crypto_ctx **ctx);
int32_t nimb_crypto_aes_generate_key(nimb_crypto_ctx *ctx, uint32_t keybits);
int32_t nimb_crypto_aes_cbc_encdec(nimb_crypto_ctx *ctx, uint32_t dir, const uint8_t *in, uint8_t *out, uint32_t len,
                                   uint8_t *iv);
int32_t nimb_crypto_aes_ecb_encdec(nimb_crypto_ctx *ctx, uint32_t dir, const uint8_t *in, uint8_t *out);
int32_t nimb_crypto_aes_externalkey_import(nimb_crypto_ctx *ctx, const uint8_t *key, uint32_t key_len);
int32_t nimb_crypto_aes_keyblob_import(nimb_crypto_ctx *ctx, const uint8_t *blob, uint32_t blob_len);
int32_t nimb_crypto_aes_keyblob_export(nimb_crypto_ctx *ctx, uint8_t *blob, uint32_t *len);
int32_t nimb_crypto_aes_deinit(nimb_crypto_ctx *ctx);
int32_t nimb_crypto_des_init(nimb_crypto_ctx **ctx, uint32_t des_type);
int32_t nimb_crypto_des_generate_key(nimb_crypto_ctx *ctx, uint32_t param);
int32_t nimb_crypto_des_cbc_encdec(nimb_crypto_ctx *ctx, uint32_t dir, const uint8_t *in, uint8_t *out, uint32_t len,
                                   uint8_t *iv);
int32_t nimb_crypto_des_ecb_encdec(nimb_crypto_ctx *ctx, uint32_t dir, const uint8_t *in, uint8_t *out);
int32_t nimb_crypto_des_externalkey_import(nimb_crypto_ctx *ctx, const uint8_t *key);
int32_t nimb_crypto_3des_2externalkey_import(nimb_crypto_ctx *ctx, const uint8_t *key);
int32_t nimb_crypto_3des_3externalkey_import(nimb_crypto_ctx *ctx, const uint8_t *key);
int32_t nimb_crypto_des_keyblob_import(nimb_crypto_ctx *ctx, const uint8_t *blob, uint32_t blob_len);
int32_t nimb_crypto_des_keyblob_export(nimb_crypto_ctx *ctx, uint8_t *blob, uint32_t *len);
int32_t nimb_crypto_des_deinit(nimb_crypto_ctx *ctx);

/* ---- digests, HMAC, CMAC, random data */
uint32_t nimb_crypto_md_digest_length(uint32_t type);
int32_t nimb_crypto_md_init(nimb_crypto_ctx **ctx);
int32_t nimb_crypto_md_setup(nimb_crypto_ctx *ctx, uint32_t type);
int32_t nimb_crypto_md_update(nimb_crypto_ctx *ctx, const uint8_t *data, uint32_t len);
int32_t nimb_crypto_md_final(nimb_crypto_ctx *ctx, uint8_t *out);
uint8_t *nimb_crypto_md(uint32_t type, const uint8_t *data, uint32_t len, uint8_t *out);
int32_t nimb_crypto_md_deinit(nimb_crypto_ctx *ctx);
int32_t nimb_crypto_hmac_init(nimb_crypto_ctx **ctx);
int32_t nimb_crypto_hmac_setup(nimb_crypto_ctx *ctx, uint32_t type, const uint8_t *key, uint32_t key_len);
int32_t nimb_crypto_hmac_update(nimb_crypto_ctx *ctx, const uint8_t *data, uint32_t len);
int32_t nimb_crypto_hmac_final(nimb_crypto_ctx *ctx, uint8_t *out);
uint8_t *nimb_crypto_hmac(uint32_t type, const uint8_t *key, uint32_t key_len, const uint8_t *data, uint32_t len,
                          uint8_t *out);
int32_t nimb_crypto_hmac_reset(nimb_crypto_ctx *ctx);
int32_t nimb_crypto_hmac_deinit(nimb_crypto_ctx *ctx);
int32_t nimb_crypto_cmac_init(nimb_crypto_ctx **ctx);
int32_t nimb_crypto_cmac_setup(nimb_crypto_ctx *ctx, const uint8_t *key, uint32_t key_len);
int32_t nimb_crypto_cmac_update(nimb_crypto_ctx *ctx, const uint8_t *data, uint32_t len);
int32_t nimb_crypto_cmac_final(nimb_crypto_ctx *ctx, uint8_t *out);
uint8_t *nimb_crypto_cmac(uint32_t cipher_type, const uint8_t *key, uint32_t key_len, const uint8_t *data,
                          uint32_t len, uint8_t *out);
int32_t nimb_crypto_cmac_reset(nimb_crypto_ctx *ctx);
int32_t nimb_crypto_cmac_deinit(nimb_crypto_ctx *ctx);
uint32_t nimb_crypto_prng_get_data(uint8_t *buf, uint32_t len);

/* ---- RSA */
int32_t nimb_crypto_rsa_init(nimb_crypto_ctx **ctx, uint32_t padding, uint32_t param2);
int32_t nimb_crypto_rsa_generate_key(nimb_crypto_ctx *ctx, uint32_t key_size, uint32_t param);
int32_t nimb_crypto_rsa_encrypt(nimb_crypto_ctx *ctx, uint32_t mode, uint32_t in_len, const uint8_t *in, uint8_t *out);
int32_t nimb_crypto_rsa_public(nimb_crypto_ctx *ctx, const uint8_t *in, uint8_t *out);
int32_t nimb_crypto_rsa_decrypt(nimb_crypto_ctx *ctx, uint32_t mode, uint32_t *out_len, uint8_t *out, uint32_t cap,
                                const uint8_t *in);
int32_t nimb_crypto_rsa_private(nimb_crypto_ctx *ctx, const uint8_t *in, uint8_t *out);
int32_t nimb_crypto_rsa_sign(nimb_crypto_ctx *ctx, uint32_t p1, uint32_t p2, uint32_t hash_len, const uint8_t *hash,
                             uint8_t *sig);
int32_t nimb_crypto_rsa_verify(nimb_crypto_ctx *ctx, const uint8_t *opt, uint32_t opt_len, uint32_t param,
                               uint32_t hash_len, const uint8_t *hash, const uint8_t *sig);
int32_t nimb_crypto_rsa_externalkey_import(nimb_crypto_ctx *ctx, const uint8_t *c1, uint32_t l1, const uint8_t *c2,
                                           uint32_t l2, const uint8_t *c3, uint32_t l3, const uint8_t *c4,
                                           uint32_t l4, const uint8_t *c5, uint32_t l5, uint32_t padding);
int32_t nimb_crypto_rsa_public_key_import(nimb_crypto_ctx *ctx, const uint8_t *mod, uint32_t mod_len,
                                          const uint8_t *exp, uint32_t exp_len);
int32_t nimb_crypto_rsa_public_key_export(nimb_crypto_ctx *ctx, uint8_t *mod, uint32_t *mod_len, uint8_t *exp,
                                          uint32_t *exp_len);
int32_t nimb_crypto_rsa_keyblob_export(nimb_crypto_ctx *ctx, uint8_t *blob, uint32_t *len);
int32_t nimb_crypto_rsa_keyblob_import(nimb_crypto_ctx *ctx, const uint8_t *blob, uint32_t len);
int32_t nimb_crypto_rsa_deinit(nimb_crypto_ctx *ctx);

/* ---- elliptic curves */
typedef struct nimb_crypto_ecc_point {
  uint8_t x[33];
  uint8_t y[33];
  uint32_t tag;
  uint32_t len;
} nimb_crypto_ecc_point;
#define NIMB_CRYPTO_ECC_BRAINPOOLP256R1 0u
#define NIMB_CRYPTO_ECC_SECP256R1 1u
#define NIMB_CRYPTO_ECC_CUSTOM 2u
int32_t nimb_crypto_ecc_init(nimb_crypto_ctx **ctx, uint32_t curve);
int32_t nimb_crypto_ecc_dp_init(nimb_crypto_ctx *ctx, const char *p, const char *a, const char *b, const char *gx,
                                const char *gy, const char *n, const uint32_t *h);
int32_t nimb_crypto_ecc_dp_import(nimb_crypto_ctx *ctx, uint8_t format, uint32_t len, const uint8_t *data);
int32_t nimb_crypto_ecc_keypair_generate(nimb_crypto_ctx *ctx);
int32_t nimb_crypto_ecdh_shared_key_derive(nimb_crypto_ctx *ctx, uint8_t *out, uint16_t *len,
                                           const nimb_crypto_ecc_point *peer);
int32_t nimb_crypto_ecdsa_sign(nimb_crypto_ctx *ctx, const uint8_t *hash, uint32_t hash_len, uint8_t *sig,
                               uint32_t sig_len);
int32_t nimb_crypto_ecdsa_verify(nimb_crypto_ctx *ctx, const uint8_t *hash, uint32_t hash_len,
                                 const nimb_crypto_ecc_point *pub, const uint8_t *sig, uint32_t sig_len);
int32_t nimb_crypto_ecc_public_key_import(nimb_crypto_ctx *ctx, const nimb_crypto_ecc_point *pub);
int32_t nimb_crypto_ecc_private_key_import(nimb_crypto_ctx *ctx, const uint8_t *key, uint32_t len);
int32_t nimb_crypto_ecc_public_key_export(nimb_crypto_ctx *ctx, nimb_crypto_ecc_point *pub);
int32_t nimb_crypto_ecc_keyblob_export(nimb_crypto_ctx *ctx, uint8_t *blob, uint16_t *len);
int32_t nimb_crypto_ecc_keyblob_import(nimb_crypto_ctx *ctx, const uint8_t *blob, uint32_t len);
int32_t nimb_crypto_ecc_deinit(nimb_crypto_ctx *ctx);

/* ---- the normal world's SHA-1 and SHA-256 */
typedef struct crypto_sha_state {
  uint32_t state[8];
  uint32_t bits[2]; /* low word, high word */
} crypto_sha_state;
void crypto_sha1_init(crypto_sha_state *s);
void crypto_sha1_update(crypto_sha_state *s, uint8_t *block, uint32_t *buffered, const uint8_t *data, uint32_t len);
void crypto_sha1_final(crypto_sha_state *s, uint8_t *block, uint32_t *buffered, uint8_t digest[20]);
void crypto_sha1_transform(uint32_t state[5], const uint8_t block[64]);
void crypto_sha256_init(crypto_sha_state *s);
void crypto_sha256_update(crypto_sha_state *s, uint8_t *block, uint32_t *unused, const uint8_t *data, uint32_t len);
void crypto_sha256_pad(crypto_sha_state *s, uint8_t *block);
void crypto_sha256_final(crypto_sha_state *s, uint8_t *block, uint32_t *unused, uint8_t *digest);
void crypto_sha256_transform(uint32_t state[8], const uint8_t block[64]);

typedef struct nimb_hash_buf {
  void *data;
  uint32_t len;
} nimb_hash_buf;
typedef struct nimb_hash_out {
  nimb_hash_buf *bufs;
  uint32_t count;
} nimb_hash_out;
typedef struct nimb_hash_ctx nimb_hash_ctx;
#define NIMB_HASH_SHA1 1u
#define NIMB_HASH_SHA256 2u
#define NIMB_HASH_OK 0u
#define NIMB_HASH_NO_MEMORY 15u
#define NIMB_HASH_INVALID 16u
uint32_t nimb_hash_init(nimb_hash_ctx **ctx, uint32_t type);
uint32_t nimb_hash_update(nimb_hash_ctx *ctx, const nimb_hash_buf *bufs, uint32_t count);
uint32_t nimb_hash_final(nimb_hash_ctx *ctx, nimb_hash_out *out);

#ifdef __cplusplus
}
#endif

#endif
