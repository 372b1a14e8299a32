/* Software symmetric cryptography of tessera: cipher and AE contexts, digests,
 * HMAC and PBKDF2. Every function returns a KORU_SW_* result code. */
#ifndef KORU_SW_H
#define KORU_SW_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  KORU_SW_OK = 0,
  KORU_SW_FAILURE = 1,
  KORU_SW_NOT_SUPPORTED = 4,
  KORU_SW_NO_MEMORY = 15,
  KORU_SW_INVALID_ARG = 16,
  KORU_SW_WRONG_SIZE = 17
};

typedef struct koru_sw_buf {
  void *data;
  uint32_t len;
} koru_sw_buf;

typedef struct koru_sw_buf_list {
  koru_sw_buf *bufs;
  uint32_t count;
} koru_sw_buf_list;

/* Cipher algorithm index of koru_SW_Cipher_Init. */
enum { KORU_SW_AES128 = 0, KORU_SW_AES256 = 1, KORU_SW_AES192 = 2 };

/* Mode values of parameter KORU_SW_PARAM_MODE. */
enum {
  KORU_SW_MODE_ECB = 0,
  KORU_SW_MODE_CBC = 1,
  KORU_SW_MODE_CTR = 2,
  KORU_SW_MODE_GCM = 3,
  KORU_SW_MODE_CCM = 4,
  KORU_SW_MODE_CBC_CS2 = 5,
  KORU_SW_MODE_XTS = 6
};

/* Direction values of parameter KORU_SW_PARAM_DIRECTION. */
enum { KORU_SW_ENCRYPT = 0, KORU_SW_DECRYPT = 1 };

/* Parameter ids of koru_SW_Cipher_SetParam and koru_SW_Cipher_GetParam. */
enum {
  KORU_SW_PARAM_DIRECTION = 1,
  KORU_SW_PARAM_KEY = 2,
  KORU_SW_PARAM_IV = 3,
  KORU_SW_PARAM_MODE = 4,
  KORU_SW_PARAM_CCM_AAD_LEN = 8,
  KORU_SW_PARAM_TAG = 9,
  KORU_SW_PARAM_NONCE = 16,
  KORU_SW_PARAM_CCM_PAYLOAD_LEN = 17,
  KORU_SW_PARAM_XTS_UNIT = 18,
  KORU_SW_PARAM_XTS_KEY2 = 19,
  KORU_SW_PARAM_NONE = 20,
  KORU_SW_PARAM_COPY = 21
};

/* Hash ids of the digest, HMAC and PBKDF2 functions. */
enum {
  KORU_SW_SHA1 = 2,
  KORU_SW_SHA256 = 3,
  KORU_SW_SHA224 = 4,
  KORU_SW_SHA384 = 5,
  KORU_SW_SHA512 = 6,
  KORU_SW_MD5 = 7,
  KORU_SW_SM3 = 8
};

/* Parameter ids of koru_SW_Hash_SetParam. */
enum { KORU_SW_HASH_PARAM_HMAC_KEY = 3, KORU_SW_HASH_PARAM_COPY = 5, KORU_SW_HASH_PARAM_HMAC_COPY = 6 };

uint32_t koru_SW_Cipher_Init(uint32_t *handle, uint32_t alg);
uint32_t koru_SW_Cipher_DeInit(uint32_t *handle);
uint32_t koru_SW_Cipher_Reset(uint32_t handle);
uint32_t koru_SW_Cipher_SetParam(uint32_t handle, uint32_t id, const void *value, uint32_t size);
uint32_t koru_SW_Cipher_GetParam(uint32_t handle, uint32_t id, void *buf, uint32_t size);
uint32_t koru_SW_CipherData(uint32_t handle, const koru_sw_buf *in, uint32_t count, koru_sw_buf_list *out);
uint32_t koru_SW_AE_UpdateAAD(uint32_t handle, const void *aad, uint32_t len);
uint32_t koru_SW_AE_UpdateData(uint32_t handle, const koru_sw_buf *in, uint32_t count, koru_sw_buf_list *out);
uint32_t koru_SW_AE_FinalData(uint32_t handle, const koru_sw_buf *in, uint32_t count, koru_sw_buf_list *out);

/* DES contexts: the first word of the context record is the cipher handle.
 * Algorithm 0 DES, 1 triple DES. */
uint32_t koru_SW_Cipher_DES_Init(uint32_t *ctx, uint32_t alg);
uint32_t koru_SW_Cipher_DES_DeInit(uint32_t *ctx);
uint32_t koru_SW_CipherDESData(uint32_t handle, const koru_sw_buf *in, uint32_t count, koru_sw_buf_list *out);
uint32_t koru_SW_Cipher_DES_SetParam(uint32_t handle, uint32_t id, const void *value, uint32_t size);

uint32_t koru_SW_Hash_Init(uint32_t *handle, uint32_t hash_id);
uint32_t koru_SW_Hash_Update(uint32_t handle, const koru_sw_buf *bufs, uint32_t count);
uint32_t koru_SW_Hash_Final(uint32_t handle, koru_sw_buf_list *out);
uint32_t koru_SW_Hash_Reset(uint32_t handle);
uint32_t koru_SW_Hash_Deinit(uint32_t *handle);
uint32_t koru_SW_Hash_SetParam(uint32_t handle, uint32_t id, const void *value, uint32_t size, uint32_t hash_id);

uint32_t koru_SW_Hmac_Init(uint32_t *handle, uint32_t hash_id);
uint32_t koru_SW_Hmac_Update(uint32_t handle, const koru_sw_buf *msg, uint32_t flag);
uint32_t koru_SW_Hmac_Final(uint32_t handle, koru_sw_buf_list *out);
uint32_t koru_SW_Hmac_Reset(uint32_t handle);
uint32_t koru_SW_Hmac_Deinit(uint32_t *handle);
uint32_t koru_SW_Hmac(const void *key, uint32_t key_len, const koru_sw_buf *msg, uint32_t flag, koru_sw_buf_list *out,
                      uint32_t hash_id);
uint32_t koru_SW_pbkdf2(uint32_t hash_id, const void *pass, uint32_t pass_len, const void *salt, uint32_t salt_len,
                        uint32_t iterations, void *out, uint32_t out_len);

/* Entries for tessera's own RSA and ECC code. */
uint32_t koru_sw_digest(uint32_t hash_id, const void *data, uint32_t len, void *out, uint32_t out_len);
uint32_t koru_sw_hash_update1(uint32_t handle, const void *data, uint32_t len);
uint32_t koru_sw_hash_final1(uint32_t handle, void *out, uint32_t out_len);

#ifdef __cplusplus
}
#endif

#endif
