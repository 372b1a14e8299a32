// HMAC keys: generation, raw import, and MAC sign and verify. A key is bound
// to one digest, the first of its digest list.
#include <cstring>

#include "koru_services.h"
#include "koru_utils.h"
#include "lbx_alg.h"
#include "lbx_crypto.h"
#include "lbx_errors.h"
#include "tessera.h"

namespace {

// In bytes. 64 bytes hold a full SHA-512 MAC; hmac_finish sizes its stack buffer with this and
// refuses a longer signature before comparing.
constexpr uint32_t k_mac_buffer = 64;

// Returns the code it logs, so a caller can log and leave in one statement.
int32_t failed(const char *where, int32_t rc) {
  koru_log(KORU_LOG_ERROR, "%s: %d", where, static_cast<int>(rc));
  return rc;
}

// A range test, so it depends on the numeric order of the LBX_DIGEST constants: a digest numbered
// between the two ends is accepted without a change here.
bool valid_digest(uint32_t d) { return d >= LBX_DIGEST_MD5 && d <= LBX_DIGEST_SHA_2_512; }

}  // namespace

// All parameter checks come before the allocation, and the key material is attached only once it
// is completely filled, so a failed call leaves the key blob as it was.
int32_t hmac_generate(lbx_operation *key) {
  lbx_tee_params &p = key->keyblob.teeParams;
  if (p.digestCount != 1 || !valid_digest(p.digests[0])) return failed("hmac_generate", LBX_ERR_UNSUPPORTED_DIGEST);
  // Sizes are in bits and must be whole bytes: 256 passes and becomes 32 bytes below, 100 fails on
  // the remainder, 56 fails on the floor.
  if (p.keySize < 64 || p.keySize % 8 != 0) {
    koru_log(KORU_LOG_ERROR, "%s: lbx_is_key_size_valid failed keysize:%u ", "hmac_generate",
             static_cast<unsigned>(p.keySize));
    return LBX_ERR_UNSUPPORTED_KEY_SIZE;
  }
  if (!p.minMacLength_present) return failed("hmac_generate", LBX_ERR_MISSING_MIN_MAC_LENGTH);
  // Also in bits. This minimum is what hmac_begin later holds a signing length to, and hmac_finish
  // a signature's length.
  if (p.minMacLength < 64 || p.minMacLength % 8 != 0) {
    koru_log(KORU_LOG_ERROR, "operation->keyblob.teeParams.minMacLength: %u", static_cast<unsigned>(p.minMacLength));
    return LBX_ERR_UNSUPPORTED_MIN_MAC_LENGTH;
  }
  uint32_t size = p.keySize / 8;
  uint8_t *k = static_cast<uint8_t *>(koru_malloc(size));
  if (k == nullptr) return failed("hmac_generate", LBX_ERR_MEMORY_ALLOCATION_FAILED);
  // The generator returns a byte count, so anything but the full size is a failure. The buffer may
  // then hold part of a key and is wiped before it is freed.
  if (koru_prng_getdata(k, size) != size) {
    secure_fill(k, 0, size);
    koru_free(k);
    return failed("hmac_generate", LBX_ERR_UNKNOWN_ERROR);
  }
  // From here the key blob owns the buffer.
  key->keyblob.keyMaterial.key_material = k;
  key->keyblob.keyMaterial.key_material_size = size;
  return 0;
}

int32_t hmac_import(uint32_t key_format, lbx_operation *key, const uint8_t *key_data, uint32_t key_length) {
  if (key_format != LBX_KEY_FORMAT_RAW) {
    koru_log(KORU_LOG_ERROR, "Unsupported key import format in %s", "hmac_import");
    koru_log(KORU_LOG_ERROR, "key format: %u", static_cast<unsigned>(key_format));
    return LBX_ERR_UNSUPPORTED_KEY_FORMAT;
  }
  // The upper bound keeps key_length * 8 within 32 bits: 536870911 bytes give 4294967288 bits,
  // while one byte more would wrap to 0.
  if (key_data == nullptr || key_length == 0 || key_length > 0xFFFFFFFFu / 8) return LBX_ERR_INVALID_ARGUMENT;
  lbx_tee_params &p = key->keyblob.teeParams;
  // A declared size of 0 counts as not declared. For 32 bytes of key data, a declared 256 passes,
  // 128 is a mismatch, and no declaration records 256.
  if (p.keySize_present && p.keySize != 0) {
    if (p.keySize != key_length * 8) {
      koru_log(KORU_LOG_ERROR, "%s: %u != %u", "hmac_import", static_cast<unsigned>(p.keySize),
               static_cast<unsigned>(key_length * 8));
      return LBX_ERR_IMPORT_PARAMETER_MISMATCH;
    }
  } else {
    p.keySize = key_length * 8;
    p.keySize_present = 1;
  }
  uint8_t *k = static_cast<uint8_t *>(koru_malloc(key_length));
  if (k == nullptr) return failed("hmac_import", LBX_ERR_MEMORY_ALLOCATION_FAILED);
  // The key keeps its own copy, so the caller's buffer need not outlive the call.
  std::memcpy(k, key_data, key_length);
  key->keyblob.keyMaterial.key_material = k;
  key->keyblob.keyMaterial.key_material_size = key_length;
  return 0;
}

// Refuses every format, but still zeroes the written count so that a caller does not read a stale
// length.
int32_t hmac_export(uint32_t, lbx_operation *, uint8_t *, uint32_t, uint32_t *written) {
  if (written != nullptr) *written = 0;
  koru_log(KORU_LOG_ERROR, "Key export not supported for HMAC in %s", "hmac_export");
  return LBX_ERR_UNSUPPORTED_KEY_FORMAT;
}

// Settles purpose, digest and MAC length before the MAC context is set up. It must run before
// hmac_finish, which reads the digest stored here to size the MAC.
int32_t hmac_begin(lbx_operation *operation) {
  lbx_alg_ctx &c = operation->algCtx;
  const lbx_tee_params &p = operation->keyblob.teeParams;
  if (!c.purpose_present || (c.purpose != LBX_PURPOSE_SIGN && c.purpose != LBX_PURPOSE_VERIFY))
    return failed("hmac_begin", LBX_ERR_UNSUPPORTED_PURPOSE);
  bool allowed = false;
  // An empty purpose list allows nothing. The second bound stops the scan at LBX_MAX_PURPOSES even
  // if purposeCount is larger.
  for (uint32_t i = 0; i < p.purposeCount && i < LBX_MAX_PURPOSES; i++) allowed = allowed || p.purposes[i] == c.purpose;
  if (!allowed) return failed("hmac_begin", LBX_ERR_INCOMPATIBLE_PURPOSE);
  // The digest comes from the key and overwrites whatever the context held, so a caller cannot
  // choose another one for this operation.
  c.digest = p.digestCount > 0 ? p.digests[0] : static_cast<uint32_t>(LBX_DIGEST_NONE);
  c.digest_present = 1;
  if (!valid_digest(c.digest)) return failed("hmac_begin", LBX_ERR_INCOMPATIBLE_DIGEST);
  // Checked for signing only; when verifying, the length is that of the signature given to
  // hmac_finish.
  if (c.purpose == LBX_PURPOSE_SIGN) {
    // With SHA-256 and a key minimum of 128 bits, 128 and 256 pass, 264 exceeds the digest, 100 is
    // not whole bytes, and 120 gets past this test but fails the next.
    if (c.macLength == 0 || c.macLength % 8 != 0 || c.macLength > lbx_digest_bits(c.digest))
      return failed("hmac_begin", LBX_ERR_UNSUPPORTED_MAC_LENGTH);
    if (c.macLength < (p.minMacLength_present ? p.minMacLength : 0))
      return failed("hmac_begin", LBX_ERR_INVALID_MAC_LENGTH);
  }
  int32_t rc = lbx2_hmac_init(operation);
  if (rc != 0) return failed("hmac_begin", rc);
  return 0;
}

// Input is taken whole or the call fails, so consumed equals input_length on success. No MAC bytes
// come out before hmac_finish.
int32_t hmac_update(lbx_operation *operation, const uint8_t *input, uint32_t input_length, uint8_t *,
                    uint32_t *output_length, uint32_t *consumed) {
  if (operation == nullptr || consumed == nullptr) return failed("hmac_update", LBX_ERR_INVALID_ARGUMENT);
  // Empty input succeeds without touching the MAC, and its pointer may then be null.
  if (input_length != 0) {
    if (input == nullptr) return failed("hmac_update", LBX_ERR_INVALID_ARGUMENT);
    int32_t rc = lbx2_hmac_update(operation, input, input_length);
    if (rc != 0) return failed("hmac_update", rc);
  }
  if (output_length != nullptr) *output_length = 0;
  *consumed = input_length;
  return 0;
}

int32_t hmac_finish(lbx_operation *operation, const uint8_t *input, uint32_t input_length, const uint8_t *signature,
                    uint32_t signature_length, uint8_t *output, uint32_t *output_length) {
  if (operation == nullptr || output_length == nullptr) return failed("hmac_finish", LBX_ERR_INVALID_ARGUMENT);
  lbx_alg_ctx &c = operation->algCtx;
  // output_length carries the buffer's capacity in and the MAC's length out. The capacity has to
  // be saved before the zeroing, which makes later failures report 0 bytes.
  uint32_t capacity = output == nullptr ? 0 : *output_length;
  *output_length = 0;
  if (input != nullptr && input_length != 0) {
    uint32_t consumed = 0;
    int32_t rc = hmac_update(operation, input, input_length, nullptr, nullptr, &consumed);
    if (rc != 0) return rc;
  }
  uint8_t mac[k_mac_buffer];
  std::memset(mac, 0, sizeof mac);
  // The MAC is computed at full digest length, 32 bytes for SHA-256, whatever length was asked
  // for; shortening happens afterwards.
  int32_t rc = lbx2_hmac_final(operation, mac, lbx_digest_bits(c.digest) / 8);
  if (rc != 0) return failed("hmac_finish", rc);
  if (c.purpose == LBX_PURPOSE_SIGN) {
    // Shortening keeps the leading bytes: a macLength of 128 copies out the first 16.
    uint32_t t = c.macLength / 8;
    // Errors from here on are kept in rc instead of returned, so that control reaches the wipe
    // below.
    if (output == nullptr || capacity < t) {
      rc = LBX_ERR_INSUFFICIENT_BUFFER_SPACE;
    } else {
      std::memcpy(output, mac, t);
      *output_length = t;
    }
  } else {
    const lbx_tee_params &p = operation->keyblob.teeParams;
    uint32_t minimum = p.minMacLength_present ? p.minMacLength / 8 : 0;
    // A key minimum of 128 bits demands at least 16 signature bytes; without a minimum, an empty
    // signature is still refused. The comparison covers signature_length bytes, so a shortened MAC
    // can verify. Plain memcmp would not do, since its running time may depend on where the first
    // difference lies.
    if (signature == nullptr || signature_length < minimum || signature_length == 0)
      rc = LBX_ERR_INVALID_MAC_LENGTH;
    else if (signature_length > sizeof mac || timesafe_memcmp(signature, mac, signature_length) != 0)
      rc = LBX_ERR_VERIFICATION_FAILED;
  }
  // Needed after a mismatch too, because the buffer then holds the correct MAC for the caller's
  // message.
  secure_fill(mac, 0, sizeof mac);
  if (rc != 0) return failed("hmac_finish", rc);
  return 0;
}

// Accepts null and reports success in either case, so cleanup paths can call it unconditionally.
int32_t hmac_abort(lbx_operation *operation) {
  if (operation != nullptr) lbx2_hmac_release(operation);
  return 0;
}

// The third parameter is ignored, and the key moves to the last place in the forwarded call.
int32_t hmac_encrypt_decrypt_secret(lbx_operation *key, uint32_t direction, uint32_t, uint8_t *data,
                                    uint32_t data_length, const uint8_t *nonce, uint32_t nonce_length, uint8_t *tag,
                                    uint32_t tag_length) {
  int32_t rc = encryptDecryptKeyBlob(direction, data, data_length, nonce, nonce_length, tag, tag_length, key);
  if (rc != 0) koru_log(KORU_LOG_ERROR, "%s: %d", "hmac_encrypt_decrypt_secret", static_cast<int>(rc));
  return rc;
}
