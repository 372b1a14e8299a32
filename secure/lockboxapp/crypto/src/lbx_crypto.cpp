// lockboxapp over tessera's software crypto: the operation's hash, HMAC and
// cipher contexts, PKCS #7, the key-blob AES-GCM, device key derivation and
// the big numbers of the RSA row.
#include "lbx_crypto.h"

#include <cstring>

#include "koru_bigint.h"
#include "koru_object.h"
#include "koru_rsa.h"
#include "koru_services.h"
#include "koru_sw.h"
#include "koru_utils.h"
#include "lbx_errors.h"
#include "tessera.h"

namespace {

// tessera's buffer type has a non-const pointer for input and output alike, hence the cast.
// Nothing is copied, so the memory has to outlive the call that uses the descriptor.
koru_sw_buf one_buf(const void *p, uint32_t len) { return koru_sw_buf{const_cast<void *>(p), len}; }

// Cipher algorithm index by key size in bits, or -1.
int32_t cipher_index_for_bits(uint32_t bits) {
  switch (bits) {
  case 128: return KORU_SW_AES128;
  case 192: return KORU_SW_AES192;
  case 256: return KORU_SW_AES256;
  default: return -1;
  }
}

// Translates the key-parameter mode into tessera's numbering. *out is left untouched when the mode
// is unknown, so callers must test the result first.
int32_t mode_to_sw(uint32_t mode, uint32_t *out) {
  switch (mode) {
  case LBX_MODE_ECB: *out = KORU_SW_MODE_ECB; return 0;
  case LBX_MODE_CBC: *out = KORU_SW_MODE_CBC; return 0;
  case LBX_MODE_CTR: *out = KORU_SW_MODE_CTR; return 0;
  case LBX_MODE_GCM: *out = KORU_SW_MODE_GCM; return 0;
  default: return LBX_ERR_UNSUPPORTED_BLOCK_MODE;
  }
}

// The inverse of mode_to_sw, used when a mode is read back from a cipher context.
int32_t mode_from_sw(uint32_t sw, uint32_t *out) {
  switch (sw) {
  case KORU_SW_MODE_ECB: *out = LBX_MODE_ECB; return 0;
  case KORU_SW_MODE_CBC: *out = LBX_MODE_CBC; return 0;
  case KORU_SW_MODE_CTR: *out = LBX_MODE_CTR; return 0;
  case KORU_SW_MODE_GCM: *out = LBX_MODE_GCM; return 0;
  default: return LBX_ERR_UNSUPPORTED_BLOCK_MODE;
  }
}

// The cipher wrappers return tessera's codes negated, so a code of 5 becomes -5. The hash and HMAC
// wrappers return them unchanged. Callers should therefore test for nonzero and not for a sign.
int32_t negated(uint32_t sw) { return -static_cast<int32_t>(sw); }

}  // namespace

// The table is indexed by the digest value itself, so its order must follow the LBX_DIGEST
// constants: value 4, SHA-256, gives 256. No digest and unknown values both give 0.
uint32_t lbx_digest_bits(uint32_t digest) {
  static const uint32_t bits[] = {0, 128, 160, 224, 256, 384, 512};
  return digest <= LBX_DIGEST_SHA_2_512 ? bits[digest] : 0;
}

// Zero stands for no usable hash. The init functions and lbx2_hmac turn it into an
// unsupported-digest error, which also covers LBX_DIGEST_NONE.
uint32_t lbx_digest_hash_id(uint32_t digest) {
  switch (digest) {
  case LBX_DIGEST_MD5: return KORU_SW_MD5;
  case LBX_DIGEST_SHA1: return KORU_SW_SHA1;
  case LBX_DIGEST_SHA_2_224: return KORU_SW_SHA224;
  case LBX_DIGEST_SHA_2_256: return KORU_SW_SHA256;
  case LBX_DIGEST_SHA_2_384: return KORU_SW_SHA384;
  case LBX_DIGEST_SHA_2_512: return KORU_SW_SHA512;
  default: return 0;
  }
}

// ---- hash and HMAC contexts ----

int32_t lbx_hash_init(lbx_operation *operation) {
  // The digest has to be set in the algorithm context beforehand. The new handle is kept there for
  // the update and final calls.
  uint32_t id = lbx_digest_hash_id(operation->algCtx.digest);
  if (id == 0) return LBX_ERR_UNSUPPORTED_DIGEST;
  return static_cast<int32_t>(koru_SW_Hash_Init(&operation->algCtx.hashHandle, id));
}

// A failed update closes the context at once, so the caller must start again from lbx_hash_init.
// The error of the update is what is returned, not the result of closing.
int32_t lbx_hash_update(lbx_operation *operation, const uint8_t *data, uint32_t length) {
  koru_sw_buf b = one_buf(data, length);
  uint32_t rc = koru_SW_Hash_Update(operation->algCtx.hashHandle, &b, 1);
  if (rc != KORU_SW_OK) koru_SW_Hash_Deinit(&operation->algCtx.hashHandle);
  return static_cast<int32_t>(rc);
}

// Closes the context whether or not the final call succeeded. length is the room in output, so it
// has to suit the digest; lbx_digest_bits divided by 8 gives its size.
int32_t lbx_hash_final(lbx_operation *operation, uint8_t *output, uint32_t length) {
  koru_sw_buf b = one_buf(output, length);
  koru_sw_buf_list l{&b, 1};
  uint32_t rc = koru_SW_Hash_Final(operation->algCtx.hashHandle, &l);
  koru_SW_Hash_Deinit(&operation->algCtx.hashHandle);
  return static_cast<int32_t>(rc);
}

// For cleanup of an operation that may never have opened a hash: a zero handle counts as success.
int32_t lbx_hash_release(lbx_operation *operation) {
  if (operation->algCtx.hashHandle == 0) return 0;
  return static_cast<int32_t>(koru_SW_Hash_Deinit(&operation->algCtx.hashHandle));
}

// Opens the HMAC context and then gives it the operation's key. The two steps go together, so if
// setting the key fails the context is closed again and no half-prepared one stays open.
int32_t lbx2_hmac_init(lbx_operation *operation) {
  uint32_t id = lbx_digest_hash_id(operation->algCtx.digest);
  if (id == 0) return LBX_ERR_UNSUPPORTED_DIGEST;
  uint32_t rc = koru_SW_Hmac_Init(&operation->algCtx.hmacHandle, id);
  if (rc != KORU_SW_OK) {
    koru_log(KORU_LOG_ERROR, "%s: koru_SW_Hmac_Init failed with ret: %d", "lbx2_hmac_init", static_cast<int>(rc));
    return static_cast<int32_t>(rc);
  }
  const lbx_key_material &km = operation->keyblob.keyMaterial;
  koru_log(KORU_LOG_PROGRESS, "%s: operation->keyblob.keyMaterial.key_material_size: %u", "lbx2_hmac_init",
           static_cast<unsigned>(km.key_material_size));
  rc = koru_SW_Hash_SetParam(operation->algCtx.hmacHandle, KORU_SW_HASH_PARAM_HMAC_KEY, km.key_material,
                             km.key_material_size, id);
  if (rc != KORU_SW_OK) {
    koru_log(KORU_LOG_ERROR, "%s: koru_SW_Hash_SetParam failed with ret: %d", "lbx2_hmac_init", static_cast<int>(rc));
    koru_SW_Hmac_Deinit(&operation->algCtx.hmacHandle);
    return static_cast<int32_t>(rc);
  }
  koru_log(KORU_LOG_TRACE, "koru_SW_Hash_SetParam done");
  return 0;
}

// Unlike lbx_hash_update, a failure here leaves the context open. It is closed by lbx2_hmac_final
// or lbx2_hmac_release.
int32_t lbx2_hmac_update(lbx_operation *operation, const uint8_t *data, uint32_t length) {
  koru_sw_buf b = one_buf(data, length);
  return static_cast<int32_t>(koru_SW_Hmac_Update(operation->algCtx.hmacHandle, &b, 1));
}

int32_t lbx2_hmac_final(lbx_operation *operation, uint8_t *output, uint32_t length) {
  koru_sw_buf b = one_buf(output, length);
  koru_sw_buf_list l{&b, 1};
  uint32_t rc = koru_SW_Hmac_Final(operation->algCtx.hmacHandle, &l);
  // Closing comes after the result is saved in rc, so the caller learns how the final call went.
  koru_SW_Hmac_Deinit(&operation->algCtx.hmacHandle);
  return static_cast<int32_t>(rc);
}

int32_t lbx2_hmac_release(lbx_operation *operation) {
  if (operation->algCtx.hmacHandle == 0) return 0;
  return static_cast<int32_t>(koru_SW_Hmac_Deinit(&operation->algCtx.hmacHandle));
}

// Computes an HMAC in a single call from an explicit key. It touches no operation, so it can be
// used while an operation has its own HMAC context open.
int32_t lbx2_hmac(uint32_t digest, const uint8_t *message, uint32_t length, const uint8_t *key, uint32_t key_length,
                  uint8_t *output, uint32_t output_length) {
  uint32_t id = lbx_digest_hash_id(digest);
  if (id == 0) return LBX_ERR_UNSUPPORTED_DIGEST;
  koru_sw_buf msg = one_buf(message, length);
  koru_sw_buf out = one_buf(output, output_length);
  koru_sw_buf_list l{&out, 1};
  return static_cast<int32_t>(koru_SW_Hmac(key, key_length, &msg, 1, &l, id));
}

// ---- cipher context of an AES operation ----

int32_t LBX2_SW_CipherInit(lbx_operation *operation) {
  // The cipher variant is chosen by the described key size, not by the length of the key material.
  // The two must agree, which aes_generate and aes_import ensure by sizing the buffer as keySize /
  // 8.
  int32_t idx = cipher_index_for_bits(operation->keyblob.teeParams.keySize);
  if (idx < 0) {
    koru_log(KORU_LOG_ERROR, "Unsupported key size: %u", static_cast<unsigned>(operation->keyblob.teeParams.keySize));
    return LBX_ERR_UNSUPPORTED_KEY_SIZE;
  }
  uint32_t rc = koru_SW_Cipher_Init(&operation->algCtx.cipherHandle, static_cast<uint32_t>(idx));
  if (rc != KORU_SW_OK) {
    koru_log(KORU_LOG_ERROR, "koru_SW_Cipher_Init failed");
    return negated(rc);
  }
  return 0;
}

// Sets one cipher parameter on the operation's context. For the mode, the caller's value and size
// are ignored and replaced by the translated mode of the algorithm context, which is why
// setup_cipher can pass a null pointer.
int32_t LBX2_SW_SetParam(lbx_operation *operation, uint32_t id, const void *value, uint32_t size) {
  uint32_t mode = 0;
  if (id == KORU_SW_PARAM_MODE) {
    int32_t m = mode_to_sw(operation->algCtx.mode, &mode);
    if (m != 0) return m;
    value = &mode;
    size = sizeof mode;
  }
  uint32_t rc = koru_SW_Cipher_SetParam(operation->algCtx.cipherHandle, id, value, size);
  if (rc != KORU_SW_OK) {
    koru_log(KORU_LOG_ERROR, "koru_SW_Cipher_SetParam failed");
    return negated(rc);
  }
  return 0;
}

// Reads one cipher parameter. processAesData uses it to fetch the running IV after a pass.
int32_t LBX2_SW_GetParam(lbx_operation *operation, uint32_t id, void *buffer, uint32_t size) {
  uint32_t rc = koru_SW_Cipher_GetParam(operation->algCtx.cipherHandle, id, buffer, size);
  if (rc != KORU_SW_OK) {
    koru_log(KORU_LOG_ERROR, "koru_SW_Cipher_GetParam failed");
    return negated(rc);
  }
  // A mode comes back in tessera's numbering and is translated in place. It goes through memcpy
  // since the caller's buffer need not be aligned for a 32-bit value. Buffers too small to hold
  // one are left as they are.
  if (id == KORU_SW_PARAM_MODE && buffer != nullptr && size >= sizeof(uint32_t)) {
    uint32_t sw = 0;
    std::memcpy(&sw, buffer, sizeof sw);
    uint32_t mode = 0;
    int32_t m = mode_from_sw(sw, &mode);
    if (m != 0) return m;
    std::memcpy(buffer, &mode, sizeof mode);
  }
  return 0;
}

int32_t LBX2_SW_CipherDeInit(lbx_operation *operation) {
  if (cipher_index_for_bits(operation->keyblob.teeParams.keySize) < 0) return LBX_ERR_UNSUPPORTED_KEY_SIZE;
  uint32_t rc = koru_SW_Cipher_DeInit(&operation->algCtx.cipherHandle);
  // The handle is forgotten even if closing fails, so that no later call uses it again.
  operation->algCtx.cipherHandle = 0;
  if (rc != KORU_SW_OK) {
    koru_log(KORU_LOG_ERROR, "koru_SW_Cipher_DeInit failed: %d", static_cast<int>(rc));
    return negated(rc);
  }
  return 0;
}

namespace {

using sw_pass = uint32_t (*)(uint32_t, const koru_sw_buf *, uint32_t, koru_sw_buf_list *);

// Shared body of the three data calls below, which differ in the tessera function and the log
// line. It wraps plain pointers as one input and one output buffer. The result is a status alone,
// so a caller has to know the output length itself; the AES code counts on it equalling the input
// length.
int32_t one_pass(sw_pass fn, const char *failure_line, lbx_operation *operation, const uint8_t *input, uint32_t length,
                 uint8_t *output, uint32_t capacity) {
  koru_sw_buf in = one_buf(input, length);
  koru_sw_buf out = one_buf(output, capacity);
  koru_sw_buf_list l{&out, 1};
  uint32_t rc = fn(operation->algCtx.cipherHandle, &in, 1, &l);
  if (rc != KORU_SW_OK) {
    koru_log(KORU_LOG_ERROR, "%s", failure_line);
    return negated(rc);
  }
  return 0;
}

}  // namespace

// A complete pass for ECB, CBC and CTR. The running IV is not handled here but by processAesData
// around the call.
int32_t LBX2_SW_CipherData(lbx_operation *operation, const uint8_t *input, uint32_t length, uint8_t *output,
                           uint32_t capacity) {
  return one_pass(koru_SW_CipherData, "koru_SW_CipherData failed", operation, input, length, output, capacity);
}

// One piece of a GCM message. The context carries the counter and the running tag from piece to
// piece.
int32_t LBX2_SW_UpdateData(lbx_operation *operation, const uint8_t *input, uint32_t length, uint8_t *output,
                           uint32_t capacity) {
  return one_pass(koru_SW_AE_UpdateData, "koru_SW_AE_UpdateData failed", operation, input, length, output, capacity);
}

// Ends a GCM message. The AES finish passes no data here, having sent it all through
// LBX2_SW_UpdateData. When decrypting, the expected tag must already be set.
int32_t LBX2_SW_FinalData(lbx_operation *operation, const uint8_t *input, uint32_t length, uint8_t *output,
                          uint32_t capacity) {
  return one_pass(koru_SW_AE_FinalData, "koru_SW_AE_FinalData failed", operation, input, length, output, capacity);
}

// Additional data has to be fed in after the IV is set and before the first message bytes, as GCM
// authenticates it first. The code is returned without being negated, unlike in the other cipher
// wrappers.
int32_t LBX2_SW_UpdateAAD(lbx_operation *operation, const uint8_t *data, uint32_t length) {
  return static_cast<int32_t>(koru_SW_AE_UpdateAAD(operation->algCtx.cipherHandle, data, length));
}

// Fills the block up to the next multiple of 16 and moves *offset there. With 13 bytes held, three
// bytes of value 3 are added.
int32_t lbx2_pkcs7_pad(uint8_t *block, uint32_t size, uint32_t *offset) {
  if (block == nullptr || offset == nullptr) return -1;
  uint32_t p = 16 - (*offset % 16);
  // An offset already on a boundary needs 16 more bytes. In a 16-byte block, offset 0 works, but
  // offset 16 would need 32 bytes and fails, so a full block has to be processed before padding.
  if (*offset + p > size) return -1;
  std::memset(block + *offset, static_cast<int>(p), p);
  *offset += p;
  return 0;
}

// Checks the padding and reports its length without changing the block; the caller subtracts it. A
// block ending in 3, 3, 3 gives 3, while one ending in 2, 3, 3 is refused. *pad_length is set on
// success only.
int32_t lbx2_pkcs7_unpad(const uint8_t *block, uint32_t length, uint32_t *pad_length) {
  if (block == nullptr || pad_length == nullptr || length == 0) return -1;
  uint8_t p = block[length - 1];
  // Besides enforcing the valid range of 1 to 16, this keeps the loop below from reading in front
  // of the block when length is shorter than the claimed padding.
  if (p < 1 || p > 16 || p > length) return -1;
  // Checked over every pad byte without an early exit.
  uint8_t diff = 0;
  for (uint32_t i = 0; i < p; i++) diff |= static_cast<uint8_t>(block[length - 1 - i] ^ p);
  if (diff != 0) return -1;
  *pad_length = p;
  return 0;
}

// ---- key-blob cipher ----

int32_t LBX2_Cipher_keyBlob(uint32_t direction, const uint8_t *key, uint32_t key_length, const uint8_t *nonce,
                            uint32_t nonce_length, uint8_t *tag, uint32_t tag_length, uint8_t *data,
                            uint32_t data_length) {
  static const char k_name[] = "LBX2_Cipher_keyBlob";
  // Encrypts or decrypts the blob's secret in place with AES-GCM, using a context of its own
  // instead of the operation's. The key length is in bytes, so 32 selects AES-256. The tag is
  // written when encrypting and checked when decrypting.
  int32_t idx = cipher_index_for_bits(key_length * 8);
  if (idx < 0) {
    koru_log(KORU_LOG_ERROR, "Unsupported key size: %u", static_cast<unsigned>(key_length));
    return LBX_ERR_UNSUPPORTED_KEY_SIZE;
  }
  uint32_t h = 0;
  uint32_t rc = koru_SW_Cipher_Init(&h, static_cast<uint32_t>(idx));
  if (rc != KORU_SW_OK) {
    koru_log(KORU_LOG_ERROR, "%s: koru_SW_Cipher_Init: ret: %d", k_name, static_cast<int>(rc));
    return LBX_ERR_UNKNOWN_ERROR;
  }
  uint32_t mode = KORU_SW_MODE_GCM;
  // The same buffer serves as input and output, so the data is overwritten as it is processed.
  koru_sw_buf io = one_buf(data, data_length);
  koru_sw_buf_list io_list{&io, 1};
  // The final call gets empty buffers because all the data has already gone through the update.
  koru_sw_buf none = one_buf(nullptr, 0);
  koru_sw_buf_list none_list{&none, 1};
  const char *failed = nullptr;
  // Each step runs only if the ones before it succeeded, so rc ends up as the first error or zero.
  // The order matters: mode and key before the IV, the nonce again as additional data before the
  // message, the expected tag before decryption ends, and the produced tag after encryption has
  // ended.
  if ((rc = koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_DIRECTION, &direction, sizeof direction)) != 0) {
    failed = "%s: koru_SW_Cipher_SetParam faile for SW_CIPHER_PARAM_DIRECTION";
  } else if ((rc = koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_MODE, &mode, sizeof mode)) != 0) {
    failed = "%s: koru_SW_Cipher_SetParam faile for SW_CIPHER_PARAM_MODE";
  } else if ((rc = koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_KEY, key, key_length)) != 0) {
    failed = "%s: koru_SW_Cipher_SetParam faile for SW_CIPHER_PARAM_KEY";
  } else if ((rc = koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_IV, nonce, nonce_length)) != 0) {
    failed = "%s: koru_SW_Cipher_SetParam faile for SW_CIPHER_PARAM_IV";
  } else if ((rc = koru_SW_AE_UpdateAAD(h, nonce, nonce_length)) != 0) {
    failed = "%s: koru_SW_AE_UpdateAAD failed for SW_CIPHER_PARAM_TAG";
  } else if (direction == KORU_SW_DECRYPT && (rc = koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_TAG, tag, tag_length)) != 0) {
    failed = "%s: koru_SW_Cipher_SetParam faile for SW_CIPHER_PARAM_TAG";
  } else if ((rc = koru_SW_AE_UpdateData(h, &io, 1, &io_list)) != 0) {
    failed = "%s: koru_SW_AE_UpdateData failed";
  } else if ((rc = koru_SW_AE_FinalData(h, &none, 1, &none_list)) != 0) {
    // This failure, which includes a tag mismatch, is logged here along with its code, so failed
    // stays null and the general log line below is skipped.
    koru_log(KORU_LOG_ERROR, "%s: koru_SW_AE_FinalData failed re: %d", k_name, static_cast<int>(rc));
  } else if (direction == KORU_SW_ENCRYPT && (rc = koru_SW_Cipher_GetParam(h, KORU_SW_PARAM_TAG, tag, tag_length)) != 0) {
    failed = "%s: koru_SW_Cipher_GetParam faile for SW_CIPHER_PARAM_TAG";
  }
  if (failed != nullptr) koru_log(KORU_LOG_ERROR, failed, k_name);
  // Reached on success and on failure, so the context does not outlive the call. Its result is
  // dropped to keep rc from the chain.
  koru_SW_Cipher_DeInit(&h);
  // A failed decryption must not leave unauthenticated plaintext behind.
  if (rc != 0 && direction == KORU_SW_DECRYPT) secure_fill(data, 0, data_length);
  return static_cast<int32_t>(rc);
}

// ---- device key derivation ----

int32_t lbx_crypto_device_kdf(const uint8_t *input, uint32_t input_length, uint8_t *output, uint32_t output_length) {
  // Derives key bytes through the platform's crypto service instead of in this code. Any failure,
  // from opening the service to a result of the wrong size, is returned as -1.
  Object crypto{nullptr, 0};
  int32_t rc = koru_open(KORU_SVC_CRYPTO, &crypto);
  if (rc != Object_OK || Object_is_null(crypto)) {
    koru_log(KORU_LOG_ERROR, "koru_open failed: %d", static_cast<int>(rc));
    return -1;
  }
  // The counts passed below declare one input and one output buffer, and the array has to hold
  // them in that order.
  ObjectArg a[2];
  a[0].b = ObjectBuf{const_cast<uint8_t *>(input), input_length};
  a[1].b = ObjectBuf{output, output_length};
  rc = Object_invoke(crypto, 2, a, ObjectCounts_pack(1, 1, 0, 0));
  // Released before the result is examined, so that the error return does not leave the service
  // object open.
  Object_release(crypto);
  // The service reports the size it produced in the argument. A shorter result counts as failure,
  // since the rest of output would not be derived key material.
  if (rc != Object_OK || a[1].b.size != output_length) {
    koru_log(KORU_LOG_ERROR, "ICrypto_device_kdf failed: %d output_len_temp: %u output_len: %u", static_cast<int>(rc),
             static_cast<unsigned>(a[1].b.size), static_cast<unsigned>(output_length));
    return -1;
  }
  return 0;
}

int32_t lbx_kdf(const void *key, uint32_t key_len, const void *label, uint32_t label_len, const void *context,
                uint32_t context_len, void *out, uint32_t out_len) {
  return koru_kdf(key, key_len, label, label_len, context, context_len, out, out_len);
}

// ---- big numbers of the RSA row ----

int32_t lbx2_rsa_init_key(s_bigint **out, const uint8_t *bytes, uint32_t length) {
  // Allocates a big number and loads big-endian bytes into it as a non-negative value. If the load
  // fails, *out stays allocated and belongs to the caller, who still has to free it.
  int rc = koru_util_init_s_bigint(out);
  if (rc != 0) {
    koru_log(KORU_LOG_ERROR, "%s: %d", "lbx2_rsa_init_key", rc);
    return rc;
  }
  rc = koru_BIGINT_read_unsigned_bin(reinterpret_cast<BIGINT *>(*out), bytes, length);
  if (rc != 0) {
    koru_log(KORU_LOG_ERROR, "%s: %d", "lbx2_rsa_init_key", rc);
    return rc;
  }
  (*out)->sign = 0;
  return 0;
}

// Writes the magnitude as big-endian bytes, whole 32-bit words at a time. Leading zero bytes are
// kept: 65537 in one word becomes 00 01 00 01 with length 4. A number without words gives length
// 0.
int32_t lbx2_bigint_to_bin(uint8_t *output, uint32_t *length, const s_bigint *number, uint32_t limit) {
  // The word count is forced into the range 0 to BIGINT_LIMBS, so a negative or oversized n cannot
  // lead to a read outside the limbs.
  uint32_t words = number->n < 0 ? 0u : static_cast<uint32_t>(number->n);
  if (words > BIGINT_LIMBS) words = BIGINT_LIMBS;
  uint32_t len = words * 4;
  if (len > limit) {
    koru_log(KORU_LOG_ERROR, "SBILEN[%d>%d]!", static_cast<int>(len), static_cast<int>(limit));
    *length = 0;
    return -1;
  }
  for (uint32_t i = 0; i < words; i++) {
    // Limbs are stored with the least significant first, so they are read from the top down.
    uint32_t w = number->limbs[words - 1 - i];
    output[4 * i] = static_cast<uint8_t>(w >> 24);
    output[4 * i + 1] = static_cast<uint8_t>(w >> 16);
    output[4 * i + 2] = static_cast<uint8_t>(w >> 8);
    output[4 * i + 3] = static_cast<uint8_t>(w);
  }
  *length = len;
  return 0;
}

// Compares two numbers by size, ignoring their signs, and returns 1, 0 or -1.
int32_t lbx2_bigint_cmp_mag(const s_bigint *a, const s_bigint *b) {
  uint32_t na = a->n < 0 ? 0u : static_cast<uint32_t>(a->n);
  uint32_t nb = b->n < 0 ? 0u : static_cast<uint32_t>(b->n);
  if (na > BIGINT_LIMBS) na = BIGINT_LIMBS;
  if (nb > BIGINT_LIMBS) nb = BIGINT_LIMBS;
  uint32_t n = na > nb ? na : nb;
  for (uint32_t i = n; i > 0; i--) {
    // Words beyond a number's own count are taken as zero. The limbs {5, 0} and {5} therefore
    // compare equal, and leading zero words do no harm.
    uint32_t wa = i <= na ? a->limbs[i - 1] : 0;
    uint32_t wb = i <= nb ? b->limbs[i - 1] : 0;
    if (wa != wb) return wa > wb ? 1 : -1;
  }
  return 0;
}

// Raw RSA needs a message smaller than the modulus. Returns 0 if it is and an error otherwise.
// Equality is refused as well: for a modulus of 3233, a message of 3232 passes and 3233 does not.
int32_t lbx2_util_check_msg_gt_modulus(const uint8_t *message, uint32_t length, const koru_rsa_key *key) {
  s_bigint *m = nullptr;
  if (koru_util_init_s_bigint(&m) != 0) {
    koru_log(KORU_LOG_ERROR, "lbx2_util_init_s_bigint failed for msg %s", "lbx2_util_check_msg_gt_modulus");
    return LBX_ERR_MEMORY_ALLOCATION_FAILED;
  }
  int32_t rc = 0;
  if (koru_BIGINT_read_unsigned_bin(reinterpret_cast<BIGINT *>(m), message, length) != 0) {
    koru_log(KORU_LOG_ERROR, "lbx2_BIGINT_read_unsigned_bin failed for msg %s", "lbx2_util_check_msg_gt_modulus");
    rc = LBX_ERR_MEMORY_ALLOCATION_FAILED;
  } else if (lbx2_bigint_cmp_mag(m, key->n) >= 0) {
    koru_log(KORU_LOG_ERROR, "Msg numerically larger than modulus %s", "lbx2_util_check_msg_gt_modulus");
    koru_log(KORU_LOG_ERROR, "key_temp->bitLength in bits: %u", static_cast<unsigned>(key->bits));
    koru_log(KORU_LOG_ERROR, "input_buf_len_temp: %u", static_cast<unsigned>(length));
    rc = LBX_ERR_INVALID_ARGUMENT;
  }
  // The number is a copy of the message, so it is wiped before it is freed, whichever way the
  // comparison went.
  secure_fill(m, 0, sizeof *m);
  koru_util_free_s_bigint(m);
  return rc;
}

// Wipes and frees the parts of the key and then the key itself. Parts that are null are skipped,
// so a public key or one that was only partly built can be passed. The caller's pointer is stale
// afterwards and must be cleared.
void lbx2_rsa_free_key(koru_rsa_key *key) {
  if (key == nullptr) return;
  s_bigint *parts[] = {key->e, key->d, key->n, key->p, key->q, key->qinv, key->dp, key->dq};
  for (s_bigint *p : parts) {
    if (p == nullptr) continue;
    secure_fill(p, 0, sizeof *p);
    koru_util_free_s_bigint(p);
  }
  // This has to follow the loop, because the wipe also erases the pointers to the parts.
  secure_fill(key, 0, sizeof *key);
  koru_free(key);
}
