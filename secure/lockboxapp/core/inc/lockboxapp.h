/* The key-management service of lockboxapp as its normal-world clients see
 * it: the service id, the methods of ILockboxApp and ICipherOperation, the
 * labels of the CBOR parameter maps and the result codes. */
#ifndef LOCKBOXAPP_H
#define LOCKBOXAPP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LBX_SERVICE_ID 121u

/* ILockboxApp */
enum {
  ILockboxApp_OP_generateKey = 0,
  ILockboxApp_OP_importKey = 1,
  ILockboxApp_OP_exportKey = 2,
  ILockboxApp_OP_getKeyCharacteristics = 3,
  ILockboxApp_OP_begin = 4,
  ILockboxApp_OP_beginCipher = 5
};

/* ICipherOperation */
enum { ICipherOperation_OP_update = 0, ICipherOperation_OP_finish = 1, ICipherOperation_OP_verify = 2 };

/* Labels of the parameter maps. */
enum {
  LBX_LABEL_APPLICATION_ID = 0,
  LBX_LABEL_ALGORITHM = 51,
  LBX_LABEL_KEY_SIZE = 52,
  LBX_LABEL_PURPOSE = 53,
  LBX_LABEL_DIGEST = 54,
  LBX_LABEL_PADDING = 55,
  LBX_LABEL_BLOCK_MODE = 56,
  LBX_LABEL_EC_CURVE = 57,
  LBX_LABEL_NONCE = 58,
  LBX_LABEL_RSA_PUBLIC_EXPONENT = 59,
  LBX_LABEL_MIN_MAC_LENGTH = 60,
  LBX_LABEL_APPLICATION_DATA = 61,
  LBX_LABEL_CALLER_NONCE = 62
};

/* Values of the enumerated parameters (the application's own code has them
 * from its shared records). */
#ifndef LBX_OPERATION_H
enum { LBX_ALG_RSA = 1, LBX_ALG_EC = 3, LBX_ALG_AES = 32, LBX_ALG_HMAC = 128 };
enum { LBX_PURPOSE_ENCRYPT = 0, LBX_PURPOSE_DECRYPT = 1, LBX_PURPOSE_SIGN = 2, LBX_PURPOSE_VERIFY = 3 };
enum {
  LBX_DIGEST_NONE = 0,
  LBX_DIGEST_MD5 = 1,
  LBX_DIGEST_SHA1 = 2,
  LBX_DIGEST_SHA224 = 3,
  LBX_DIGEST_SHA256 = 4,
  LBX_DIGEST_SHA384 = 5,
  LBX_DIGEST_SHA512 = 6
};
enum {
  LBX_PAD_NONE = 1,
  LBX_PAD_RSA_OAEP = 2,
  LBX_PAD_RSA_PSS = 3,
  LBX_PAD_RSA_PKCS1_ENCRYPT = 4,
  LBX_PAD_RSA_PKCS1_SIGN = 5,
  LBX_PAD_PKCS7 = 64
};
enum { LBX_MODE_ECB = 1, LBX_MODE_CBC = 2, LBX_MODE_CTR = 3, LBX_MODE_GCM = 32 };
enum { LBX_CURVE_P224 = 0, LBX_CURVE_P256 = 1, LBX_CURVE_P384 = 2, LBX_CURVE_P521 = 3 };
enum { LBX_KEY_FORMAT_X509 = 0, LBX_KEY_FORMAT_PKCS8 = 1, LBX_KEY_FORMAT_RAW = 3 };
#endif

/* Results: 0 or a negative key-management error. */
enum lbx_result {
  LBX_OK = 0,
  LBX_ERROR_UNSUPPORTED_PURPOSE = -2,
  LBX_ERROR_INCOMPATIBLE_PURPOSE = -3,
  LBX_ERROR_UNSUPPORTED_ALGORITHM = -4,
  LBX_ERROR_KEY_TOO_LONG = -5,
  LBX_ERROR_UNSUPPORTED_KEY_SIZE = -6,
  LBX_ERROR_UNSUPPORTED_BLOCK_MODE = -7,
  LBX_ERROR_INCOMPATIBLE_BLOCK_MODE = -8,
  LBX_ERROR_UNSUPPORTED_MAC_LENGTH = -9,
  LBX_ERROR_UNSUPPORTED_PADDING_MODE = -10,
  LBX_ERROR_INCOMPATIBLE_PADDING_MODE = -11,
  LBX_ERROR_UNSUPPORTED_DIGEST = -12,
  LBX_ERROR_INCOMPATIBLE_DIGEST = -13,
  LBX_ERROR_PARTITION_NOT_OPEN = -14,
  LBX_ERROR_UNSUPPORTED_KEY_FORMAT = -17,
  LBX_ERROR_INCOMPATIBLE_KEY_FORMAT = -18,
  LBX_ERROR_INVALID_INPUT_LENGTH = -21,
  LBX_ERROR_KEY_NOT_YET_VALID = -24,
  LBX_ERROR_KEY_EXPIRED = -25,
  LBX_ERROR_KEY_USER_NOT_AUTHENTICATED = -26,
  LBX_ERROR_INVALID_OPERATION_HANDLE = -28,
  LBX_ERROR_INSUFFICIENT_BUFFER_SPACE = -29,
  LBX_ERROR_VERIFICATION_FAILED = -30,
  LBX_ERROR_TOO_MANY_OPERATIONS = -31,
  LBX_ERROR_INVALID_KEY_BLOB = -33,
  LBX_ERROR_INVALID_ARGUMENT = -38,
  LBX_ERROR_INVALID_TAG = -40,
  LBX_ERROR_MEMORY_ALLOCATION_FAILED = -41,
  LBX_ERROR_IMPORT_PARAMETER_MISMATCH = -44,
  LBX_ERROR_RANDOM_SHORT = -49,
  LBX_ERROR_INVALID_NONCE = -52,
  LBX_ERROR_KEY_RATE_LIMIT_EXCEEDED = -54,
  LBX_ERROR_CALLER_NONCE_PROHIBITED = -55,
  LBX_ERROR_KEY_MAX_OPS_EXCEEDED = -56,
  LBX_ERROR_INVALID_MAC_LENGTH = -57,
  LBX_ERROR_MISSING_MIN_MAC_LENGTH = -58,
  LBX_ERROR_UNSUPPORTED_MIN_MAC_LENGTH = -59,
  LBX_ERROR_UNSUPPORTED_EC_CURVE = -61,
  LBX_ERROR_KEY_REQUIRES_UPGRADE = -62,
  LBX_ERROR_NOT_IMPLEMENTED = -100,
  LBX_ERROR_UNKNOWN = -1000
};

/* Object-layer results of the service's invoke functions. */
#define LBX_OBJ_START_FAILED 1
#define LBX_OBJ_INVALID 2
#define LBX_OBJ_NO_MEMORY (-97)

/* The opaque, device-bound key blob a client keeps and hands back: at most
 * 2047 bytes (the certificate store's buffer), the bytes as generateKey or
 * importKey wrote them. */
#define LBX_KEY_BLOB_MAX 2047u
typedef struct lockbox_key_blob {
  uint32_t length;
  uint8_t bytes[LBX_KEY_BLOB_MAX];
} lockbox_key_blob;

/* The blob's fixed part: a blob is 395 bytes plus its key material. */
#define LBX_BLOB_HEADER_SIZE 395u
/* The begin response buffer the normal-world client passes. */
#define LBX_BEGIN_RESPONSE_SIZE 512u
/* The characteristics response needs at least this much room. */
#define LBX_CHARACTERISTICS_MIN 395u

#ifdef __cplusplus
}
#endif

#endif
