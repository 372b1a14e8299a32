/* The records that lockboxapp's command handlers and its algorithm rows
 * share: the key description (the key's parameters as the key blob keeps
 * them), the key material and plug-in data, and the operation record with
 * the algorithm context that begin, update and finish work on. */
#ifndef LBX_OPERATION_H
#define LBX_OPERATION_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Key-parameter values. */
enum { LBX_ALG_RSA = 1, LBX_ALG_EC = 3, LBX_ALG_AES = 32, LBX_ALG_HMAC = 128 };
enum { LBX_PURPOSE_ENCRYPT = 0, LBX_PURPOSE_DECRYPT = 1, LBX_PURPOSE_SIGN = 2, LBX_PURPOSE_VERIFY = 3 };
enum {
  LBX_PAD_NONE = 1,
  LBX_PAD_RSA_OAEP = 2,
  LBX_PAD_RSA_PSS = 3,
  LBX_PAD_RSA_PKCS1_1_5_ENCRYPT = 4,
  LBX_PAD_RSA_PKCS1_1_5_SIGN = 5,
  LBX_PAD_PKCS7 = 64
};
enum {
  LBX_DIGEST_NONE = 0,
  LBX_DIGEST_MD5 = 1,
  LBX_DIGEST_SHA1 = 2,
  LBX_DIGEST_SHA_2_224 = 3,
  LBX_DIGEST_SHA_2_256 = 4,
  LBX_DIGEST_SHA_2_384 = 5,
  LBX_DIGEST_SHA_2_512 = 6
};
enum { LBX_MODE_ECB = 1, LBX_MODE_CBC = 2, LBX_MODE_CTR = 3, LBX_MODE_GCM = 32 };
enum { LBX_CURVE_P_224 = 0, LBX_CURVE_P_256 = 1, LBX_CURVE_P_384 = 2, LBX_CURVE_P_521 = 3 };
enum { LBX_KEY_FORMAT_X509 = 0, LBX_KEY_FORMAT_PKCS8 = 1, LBX_KEY_FORMAT_RAW = 3 };

/* Key-blob header words and the format this build writes. */
#define LBX_KEYBLOB_MAGIC 0x4C425844u
#define LBX_KEYBLOB_FORMAT_VERSION 2u
#define LBX_KEYBLOB_FORMAT_REVISION 3u

#define LBX_MAX_PURPOSES 5u
#define LBX_MAX_MODES 5u
#define LBX_MAX_DIGESTS 8u
#define LBX_MAX_PADDINGS 8u
#define LBX_MAX_USER_SECURE_IDS 5u

/* The key description. Each optional scalar carries a presence flag
 * (`<name>_present`) in front of it; lists are an array and a count. */
typedef struct lbx_tee_params {
  uint32_t magic;
  uint32_t zero;
  uint32_t version;  /* format version, 2 */
  uint32_t revision; /* format revision, 3 */
  uint64_t keyId;

  uint32_t purposes[LBX_MAX_PURPOSES];
  uint32_t purposeCount;
  uint8_t algorithm_present;
  uint32_t algorithm;
  uint8_t keySize_present;
  uint32_t keySize; /* bits */
  uint32_t modes[LBX_MAX_MODES];
  uint32_t modeCount;
  uint32_t digests[LBX_MAX_DIGESTS];
  uint32_t digestCount;
  uint32_t paddings[LBX_MAX_PADDINGS];
  uint32_t paddingCount;

  uint8_t callerNonce;
  uint8_t minMacLength_present;
  uint32_t minMacLength; /* bits */
  uint8_t ecCurve_present;
  uint32_t ecCurve;
  uint8_t rsaPublicExponent_present;
  uint64_t rsaPublicExponent;
  uint8_t includeUniqueId;
  uint8_t blobUsage_present;
  uint32_t blobUsage;
  uint8_t minSecondsBetweenOps_present;
  uint32_t minSecondsBetweenOps;
  uint8_t maxUsesPerBoot_present;
  uint32_t maxUsesPerBoot;
  uint8_t allUsers;
  uint64_t userSecureIds[LBX_MAX_USER_SECURE_IDS];
  uint32_t userSecureIdCount;
  uint8_t noAuthRequired;
  uint8_t userAuthType_present;
  uint32_t userAuthType;
  uint8_t auth_timeout_present;
  uint32_t auth_timeout; /* milliseconds */
  uint8_t allApplications;
  uint8_t exportable;
  uint8_t origin_present;
  uint32_t origin;
  uint8_t rollbackResistant;
  uint8_t osVersion_present;
  uint32_t osVersion;
  uint8_t osPatchLevel_present;
  uint32_t osPatchLevel;

  uint8_t active_date_present;
  uint64_t active_date;
  uint8_t origination_expire_present;
  uint64_t origination_expire;
  uint8_t usage_expire_present;
  uint64_t usage_expire;
  uint8_t userId_present;
  uint32_t userId;
  uint8_t allowWhileOnBody;
  uint8_t creationDateTime_present;
  uint64_t creationDateTime;
} lbx_tee_params;

/* Owned by the record that holds it; wiped before it is freed. */
typedef struct lbx_key_material {
  uint8_t *key_material;
  uint32_t key_material_size;
} lbx_key_material;

typedef struct lbx_keyblob {
  lbx_tee_params teeParams;
  lbx_key_material keyMaterial;
  uint8_t *pluginData; /* owned; the plug-in's block kept in the blob */
  uint32_t pluginDataLen;
} lbx_keyblob;

struct koru_rsa_key;

/* The algorithm context: the begin parameters and what the algorithm row
 * keeps between begin, update and finish. Every buffer is owned by the
 * operation and wiped when it is freed. */
typedef struct lbx_alg_ctx {
  uint8_t purpose_present;
  uint32_t purpose;
  uint8_t mode_present;
  uint32_t mode;
  uint8_t padding_present;
  uint32_t padding;
  uint8_t digest_present;
  uint32_t digest;
  uint8_t *nonce; /* the caller's or a generated nonce; the running IV of CBC and CTR */
  uint32_t nonceLen;
  uint32_t macLength; /* bits */
  uint8_t userId_present;
  uint32_t userId;
  uint8_t *overflowBuf; /* bytes held back between updates */
  uint32_t overflowBufSize;
  uint32_t overflowBufOffset;
  uint32_t cipherHandle; /* software contexts of tessera, 0 when none is open */
  uint32_t hashHandle;
  uint32_t hmacHandle;
  struct koru_rsa_key *rsaKey; /* working RSA key of a finish */
} lbx_alg_ctx;

typedef struct lbx_buffer {
  uint8_t present;
  uint8_t *data;
  uint32_t len;
} lbx_buffer;

#define LBX_BOOT_STATE_SIZE 76u
#define LBX_AUTH_TOKEN_SIZE 69u

typedef struct lbx_operation {
  lbx_keyblob keyblob;
  lbx_alg_ctx algCtx;
  lbx_buffer applicationId;
  lbx_buffer applicationData;
  uint8_t bootState[LBX_BOOT_STATE_SIZE];
  uint8_t authToken[LBX_AUTH_TOKEN_SIZE];
  uint64_t handle;
  uint8_t authorised; /* a per-use token check succeeded */
} lbx_operation;

/* The key-material cipher of the key blob (direction 0 encrypts, 1
 * decrypts, in place; the tag is written or checked). The key-blob code
 * provides it; every algorithm row's key-material protection calls it. */
int32_t encryptDecryptKeyBlob(uint32_t direction, uint8_t *data, uint32_t data_len, const uint8_t *nonce,
                              uint32_t nonce_len, uint8_t *tag, uint32_t tag_len, lbx_operation *operation);

#ifdef __cplusplus
}
#endif

#endif
