// A small algorithm table of the application's own over tessera's software
// crypto: AES-GCM and HMAC keys, the key-blob cipher, the one-shot HMAC and
// the device key derivation. It waits for the key operations library (the
// RSA, EC, AES and HMAC rows, the crypto wrappers and the algorithm table),
// which takes its place when that library is built beside this one.
#include <cstring>

#include "koru_services.h"
#include "koru_sw.h"
#include "lbx_crypto.h"
#include "lbx_internal.h"

namespace {

// Serves AES-GCM and HMAC keys through a table of function rows, and supplies the key-blob cipher,
// one-shot HMAC and device key derivation around them. A caller finds a row by algorithm and runs
// begin, then update as often as needed, then finish or abort. Between these calls the state lives
// in op->algCtx: the cipher or HMAC handle, the nonce and the bytes held back as a possible tag.
// What a key permits is read from keyblob.teeParams and its bytes from keyblob.keyMaterial. Both
// finish functions release the handle whether they succeed or fail.
uint8_t g_empty[1];

uint32_t hash_id(uint32_t digest) { return lbx_digest_hash_id(digest); }

bool listed(const uint32_t *list, uint32_t n, uint32_t v) {
  for (uint32_t i = 0; i < n; ++i)
    if (list[i] == v) return true;
  return false;
}

// The buffer is attached to the key only after the generator has delivered the full count, so a
// short draw leaves no partial key behind. The size is in bytes, while key parameters are in bits:
// a 256-bit key asks for 32.
int32_t random_material(lbx_operation *key, uint32_t bytes) {
  auto *m = static_cast<uint8_t *>(koru_malloc(bytes));
  if (m == nullptr) return LBX_ERROR_MEMORY_ALLOCATION_FAILED;
  if (koru_prng_getdata(m, bytes) != bytes) {
    lbx_wipe(m, bytes);
    koru_free(m);
    return LBX_ERROR_RANDOM_SHORT;
  }
  key->keyblob.keyMaterial = lbx_key_material{m, bytes};
  return 0;
}

int32_t raw_import(uint32_t format, lbx_operation *key, const uint8_t *data, uint32_t len) {
  if (format != LBX_KEY_FORMAT_RAW) {
    LBX_LOG("Unsupported key import format in %s", "raw_import");
    LBX_LOG("key format: %u", format);
    return LBX_ERROR_UNSUPPORTED_KEY_FORMAT;
  }
  lbx_tee_params &k = key->keyblob.teeParams;
  // A declared size must match the data, so 16 bytes fit only a keySize of 128. Without a
  // declaration the size is taken from the data and recorded.
  if (k.keySize_present && k.keySize != len * 8) return LBX_ERROR_IMPORT_PARAMETER_MISMATCH;
  k.keySize_present = 1;
  k.keySize = len * 8;
  auto *m = static_cast<uint8_t *>(koru_malloc(len));
  if (m == nullptr) return LBX_ERROR_MEMORY_ALLOCATION_FAILED;
  std::memcpy(m, data, len);
  // The key now owns the copy, and the caller's data is no longer needed.
  key->keyblob.keyMaterial = lbx_key_material{m, len};
  return 0;
}

// Refuses whatever format is asked for, and reports a length of 0 so that a caller reading it
// finds no output.
int32_t no_export(uint32_t, lbx_operation *, uint8_t *, uint32_t, uint32_t *written) {
  if (written) *written = 0;
  return LBX_ERROR_UNSUPPORTED_KEY_FORMAT;
}

// These keys are symmetric and have no public half, so the answer is 0 for any operation.
int32_t secret_only(lbx_operation *, uint8_t *answer) {
  *answer = 0;
  return 0;
}

// The material of a symmetric key is secret from end to end, so the whole of data goes through the
// blob cipher with no part left out.
int32_t protect_all(lbx_operation *key, uint32_t direction, uint32_t, uint8_t *data, uint32_t len,
                    const uint8_t *nonce, uint32_t nonce_len, uint8_t *tag, uint32_t tag_len) {
  return encryptDecryptKeyBlob(direction, data, len, nonce, nonce_len, tag, tag_len, key);
}

// AES: GCM only, until the key operations library brings the other modes.

uint32_t aes_index(uint32_t bits) { return bits == 128 ? KORU_SW_AES128 : bits == 192 ? KORU_SW_AES192 : KORU_SW_AES256; }
bool aes_size_ok(uint32_t bits) { return bits == 128 || bits == 192 || bits == 256; }

int32_t fb_aes_generate(lbx_operation *key) {
  const lbx_tee_params &k = key->keyblob.teeParams;
  if (!k.keySize_present || !aes_size_ok(k.keySize)) return LBX_ERROR_UNSUPPORTED_KEY_SIZE;
  // Only a key that allows GCM needs a minimum tag length. It must be 64 to 128 bits in whole
  // bytes: 96 passes, 100 does not.
  if (listed(k.modes, k.modeCount, LBX_MODE_GCM)) {
    if (!k.minMacLength_present) return LBX_ERROR_MISSING_MIN_MAC_LENGTH;
    if (k.minMacLength < 64 || k.minMacLength > 128 || k.minMacLength % 8)
      return LBX_ERROR_UNSUPPORTED_MIN_MAC_LENGTH;
  }
  return random_material(key, k.keySize / 8);
}

int32_t fb_aes_import(uint32_t format, lbx_operation *key, const uint8_t *data, uint32_t len) {
  // Other formats skip the size check, so that raw_import reports the format as the error and not
  // the size.
  if (format == LBX_KEY_FORMAT_RAW && !aes_size_ok(len * 8)) return LBX_ERROR_UNSUPPORTED_KEY_SIZE;
  return raw_import(format, key, data, len);
}

// Zeroing the handle makes a repeated call harmless, for instance an abort after finish has
// already released it.
int32_t fb_aes_release(lbx_operation *op) {
  if (op->algCtx.cipherHandle) koru_SW_Cipher_DeInit(&op->algCtx.cipherHandle);
  op->algCtx.cipherHandle = 0;
  return 0;
}

// The order of the checks decides which error a caller sees: a value is first tested for being
// usable here, then for being permitted by the key. Nothing is allocated until the purpose, mode,
// tag length and padding value have passed.
int32_t fb_aes_begin(lbx_operation *op) {
  const lbx_tee_params &k = op->keyblob.teeParams;
  lbx_alg_ctx &a = op->algCtx;
  if (!a.purpose_present || a.purpose > LBX_PURPOSE_DECRYPT) return LBX_ERROR_UNSUPPORTED_PURPOSE;
  if (!listed(k.purposes, k.purposeCount, a.purpose)) return LBX_ERROR_INCOMPATIBLE_PURPOSE;
  if (!a.mode_present) return LBX_ERROR_UNSUPPORTED_BLOCK_MODE;
  if (!listed(k.modes, k.modeCount, a.mode)) return LBX_ERROR_INCOMPATIBLE_BLOCK_MODE;
  if (a.mode != LBX_MODE_GCM) return LBX_ERROR_UNSUPPORTED_BLOCK_MODE;
  // The limit of 128 bits keeps a tag within 16 bytes, the size of the scratch buffer in
  // fb_aes_update. Raising one means raising the other.
  if (a.macLength < 8 || a.macLength > 128 || a.macLength % 8) return LBX_ERROR_UNSUPPORTED_MAC_LENGTH;
  if (k.minMacLength_present && a.macLength < k.minMacLength) return LBX_ERROR_INVALID_MAC_LENGTH;
  if (!a.padding_present || a.padding != LBX_PAD_NONE) return LBX_ERROR_INCOMPATIBLE_PADDING_MODE;
  if (a.purpose == LBX_PURPOSE_ENCRYPT) {
    // A caller may choose the nonce only if the key says so, because repeating a GCM nonce under
    // one key breaks both secrecy and authentication.
    if (a.nonce && !k.callerNonce) return LBX_ERROR_CALLER_NONCE_PROHIBITED;
    if (a.nonce && a.nonceLen != 12) return LBX_ERROR_INVALID_NONCE;
    if (a.nonce == nullptr) {
      // The generated nonce stays in the operation's state, since decryption will need the same 12
      // bytes.
      if ((a.nonce = static_cast<uint8_t *>(koru_malloc(12))) == nullptr) return LBX_ERROR_MEMORY_ALLOCATION_FAILED;
      a.nonceLen = 12;
      if (koru_prng_getdata(a.nonce, 12) != 12) return LBX_ERROR_RANDOM_SHORT;
    }
  } else if (a.nonce == nullptr || a.nonceLen != 12) {
    // Decryption cannot make up a nonce; it needs the one the data was encrypted with.
    return LBX_ERROR_INVALID_NONCE;
  }
  if (!listed(k.paddings, k.paddingCount, a.padding)) return LBX_ERROR_INCOMPATIBLE_PADDING_MODE;
  const lbx_key_material &m = op->keyblob.keyMaterial;
  // This check must come before aes_index, which maps any size other than 128 or 192 bits to
  // AES-256.
  if (!aes_size_ok(m.key_material_size * 8)) return LBX_ERROR_RANDOM_SHORT;
  const uint32_t dir = a.purpose == LBX_PURPOSE_ENCRYPT ? KORU_SW_ENCRYPT : KORU_SW_DECRYPT;
  const uint32_t mode = KORU_SW_MODE_GCM;
  uint32_t r = koru_SW_Cipher_Init(&a.cipherHandle, aes_index(m.key_material_size * 8));
  // Each step runs only if those before it succeeded, so r keeps the first error and a single
  // branch below cleans up.
  if (r == 0) r = koru_SW_Cipher_SetParam(a.cipherHandle, KORU_SW_PARAM_DIRECTION, &dir, 4);
  if (r == 0) r = koru_SW_Cipher_SetParam(a.cipherHandle, KORU_SW_PARAM_MODE, &mode, 4);
  if (r == 0) r = koru_SW_Cipher_SetParam(a.cipherHandle, KORU_SW_PARAM_KEY, m.key_material, m.key_material_size);
  if (r == 0) r = koru_SW_Cipher_SetParam(a.cipherHandle, KORU_SW_PARAM_IV, a.nonce, a.nonceLen);
  if (r != 0) {
    fb_aes_release(op);
    return LBX_ERROR_RANDOM_SHORT;
  }
  if (dir == KORU_SW_DECRYPT) {
    // Decryption sets aside room for exactly one tag, 16 bytes for a macLength of 128. Encryption
    // needs none, and overflowBufOffset counts the bytes held.
    a.overflowBufSize = a.macLength / 8;
    a.overflowBuf = static_cast<uint8_t *>(koru_malloc(a.overflowBufSize));
    if (a.overflowBuf == nullptr) return LBX_ERROR_MEMORY_ALLOCATION_FAILED;
  }
  return 0;
}

int32_t ae_update(lbx_operation *op, const uint8_t *in, uint32_t len, uint8_t *out, uint32_t room) {
  // Returning before the buffer check allows a null out when there is nothing to process, as
  // happens while decryption is still only filling the held bytes.
  if (len == 0) return 0;
  if (out == nullptr || room < len) return LBX_ERROR_INSUFFICIENT_BUFFER_SPACE;
  koru_sw_buf i{const_cast<uint8_t *>(in), len}, o{out, room};
  koru_sw_buf_list ol{&o, 1};
  const uint32_t r = koru_SW_AE_UpdateData(op->algCtx.cipherHandle, &i, 1, &ol);
  // The wrapper's codes are positive, and are negated so that callers see a negative error.
  return r ? -static_cast<int32_t>(r) : 0;
}

int32_t fb_aes_update(lbx_operation *op, const uint8_t *in, uint32_t len, uint8_t *out, uint32_t *out_len,
                   uint32_t *consumed) {
  if (op == nullptr || out_len == nullptr || consumed == nullptr) return LBX_ERROR_INVALID_ARGUMENT;
  lbx_alg_ctx &a = op->algCtx;
  // On entry out_len carries the capacity and on return the bytes written, so it must be read
  // before it is cleared.
  const uint32_t room = *out_len;
  *out_len = 0;
  if (len == 0) {
    *consumed = 0;
    return 0;
  }
  int32_t r = 0;
  if (a.purpose == LBX_PURPOSE_ENCRYPT) {
    r = ae_update(op, in, len, out, room);
    if (r == 0) *out_len = len;
  } else {
    // The last tag-length bytes received may be the tag: they stay behind.
    const uint32_t t = a.overflowBufSize, held = a.overflowBufOffset;
    // With a 16-byte tag, a first call of 20 bytes releases 4 and holds 16. A second call of 10
    // makes 26 in total, so 10 held bytes are released, and the other 6 join the 10 new ones.
    const uint32_t total = held + len;
    const uint32_t release = total > t ? total - t : 0;
    const uint32_t from_held = release < held ? release : held;
    // Held bytes arrived earlier, so they must go through the cipher before the new input or the
    // ciphertext would be out of order.
    r = ae_update(op, a.overflowBuf, from_held, out, room);
    if (r == 0) r = ae_update(op, in, release - from_held, out + from_held, room - from_held);
    if (r == 0) {
      // What stays is put together apart from overflowBuf, because the remaining held bytes move
      // to its front and could overlap their old place. The two parts never add up to more than
      // the tag length.
      uint8_t keep[16];
      const uint32_t keep_held = held - from_held, keep_in = len - (release - from_held);
      std::memcpy(keep, a.overflowBuf + from_held, keep_held);
      std::memcpy(keep + keep_held, in + (release - from_held), keep_in);
      std::memcpy(a.overflowBuf, keep, keep_held + keep_in);
      a.overflowBufOffset = keep_held + keep_in;
      lbx_wipe(keep, sizeof keep);
      *out_len = release;
    }
  }
  if (r != 0) {
    *out_len = 0;
    *consumed = 0;
    return r;
  }
  *consumed = len;
  return 0;
}

int32_t fb_aes_finish(lbx_operation *op, const uint8_t *in, uint32_t len, const uint8_t *, uint32_t, uint8_t *out,
                   uint32_t *out_len) {
  lbx_alg_ctx &a = op->algCtx;
  const uint32_t room = out ? *out_len : 0;
  // Goes into fb_aes_update as the capacity and comes back as the bytes written. The caller's
  // out_len is thus untouched until success.
  uint32_t produced = room, consumed = 0;
  int32_t r = 0;
  if (in && len) {
    r = fb_aes_update(op, in, len, out, &produced, &consumed);
    if (r == 0 && consumed != len) r = LBX_ERROR_INVALID_INPUT_LENGTH;
  } else {
    produced = 0;
  }
  const uint32_t t = a.macLength / 8;
  koru_sw_buf i{g_empty, 0}, o{g_empty, 0};
  koru_sw_buf_list ol{&o, 1};
  if (r == 0 && a.purpose == LBX_PURPOSE_ENCRYPT) {
    // Encryption appends the tag to the ciphertext, so a last input of 20 bytes with a 128-bit tag
    // needs 36 bytes of room.
    const uint32_t f = koru_SW_AE_FinalData(a.cipherHandle, &i, 1, &ol);
    if (f) r = -static_cast<int32_t>(f);
    else if (out == nullptr || room - produced < t) r = LBX_ERROR_INSUFFICIENT_BUFFER_SPACE;
    else if (koru_SW_Cipher_GetParam(a.cipherHandle, KORU_SW_PARAM_TAG, out + produced, t) != 0) r = LBX_ERROR_UNKNOWN;
    else produced += t;
  } else if (r == 0) {
    // Once the input has ended, the held bytes are the tag. Fewer than t means the whole message
    // was shorter than a tag, for example 10 bytes where 16 are due.
    if (a.overflowBufOffset != t) {
      LBX_LOG("Aead tag not set %s", "fb_aes_finish");
      r = LBX_ERROR_UNSUPPORTED_MAC_LENGTH;
    } else if (koru_SW_Cipher_SetParam(a.cipherHandle, KORU_SW_PARAM_TAG, a.overflowBuf, t) != 0 ||
               koru_SW_AE_FinalData(a.cipherHandle, &i, 1, &ol) != 0) {
      // A tag that cannot be set and one that does not match give the same error. Plaintext handed
      // out by earlier updates must be discarded in this case, as GCM vouches for it only here.
      r = LBX_ERROR_VERIFICATION_FAILED;
    }
  }
  fb_aes_release(op);
  if (r == 0) *out_len = produced;
  return r;
}

// HMAC

int32_t fb_hmac_generate(lbx_operation *key) {
  const lbx_tee_params &k = key->keyblob.teeParams;
  // Exactly one digest is required, because fb_hmac_begin takes the first in the list without
  // asking the caller.
  if (k.digestCount != 1 || hash_id(k.digests[0]) == 0) return LBX_ERROR_UNSUPPORTED_DIGEST;
  // Keys are at least 64 bits long and made of whole bytes, since the size is divided by 8 below.
  if (!k.keySize_present || k.keySize < 64 || k.keySize % 8) {
    LBX_LOG("%s: lbx_is_key_size_valid failed keysize:%u ", "fb_hmac_generate", k.keySize);
    return LBX_ERROR_UNSUPPORTED_KEY_SIZE;
  }
  if (!k.minMacLength_present) return LBX_ERROR_MISSING_MIN_MAC_LENGTH;
  if (k.minMacLength < 64 || k.minMacLength % 8) return LBX_ERROR_UNSUPPORTED_MIN_MAC_LENGTH;
  return random_material(key, k.keySize / 8);
}

// May be called twice, like fb_aes_release, because the handle is zeroed.
int32_t fb_hmac_abort(lbx_operation *op) {
  if (op->algCtx.hmacHandle) koru_SW_Hmac_Deinit(&op->algCtx.hmacHandle);
  op->algCtx.hmacHandle = 0;
  return 0;
}

int32_t fb_hmac_begin(lbx_operation *op) {
  const lbx_tee_params &k = op->keyblob.teeParams;
  lbx_alg_ctx &a = op->algCtx;
  if (!a.purpose_present || (a.purpose != LBX_PURPOSE_SIGN && a.purpose != LBX_PURPOSE_VERIFY))
    return LBX_ERROR_UNSUPPORTED_PURPOSE;
  if (!listed(k.purposes, k.purposeCount, a.purpose)) return LBX_ERROR_INCOMPATIBLE_PURPOSE;
  // The digest comes from the key and replaces whatever the operation asked for.
  a.digest_present = 1;
  a.digest = k.digestCount ? k.digests[0] : 0;
  const uint32_t id = hash_id(a.digest);
  if (id == 0) return LBX_ERROR_INCOMPATIBLE_DIGEST;
  // Only signing needs a requested length, at most that of the digest: 256 bits pass for SHA-256
  // and 264 do not. Verification takes its length from the signature given to finish.
  if (a.purpose == LBX_PURPOSE_SIGN) {
    if (a.macLength == 0 || a.macLength % 8 || a.macLength > lbx_digest_bits(a.digest))
      return LBX_ERROR_UNSUPPORTED_MAC_LENGTH;
    if (k.minMacLength_present && a.macLength < k.minMacLength) return LBX_ERROR_INVALID_MAC_LENGTH;
  }
  const lbx_key_material &m = op->keyblob.keyMaterial;
  uint32_t r = koru_SW_Hmac_Init(&a.hmacHandle, id);
  if (r == 0) r = koru_SW_Hash_SetParam(a.hmacHandle, KORU_SW_HASH_PARAM_HMAC_KEY, m.key_material, m.key_material_size, id);
  if (r != 0) fb_hmac_abort(op);
  return static_cast<int32_t>(r);
}

// Absorbs the input whole and produces no output. out_len may be null, which fb_hmac_finish makes
// use of.
int32_t fb_hmac_update(lbx_operation *op, const uint8_t *in, uint32_t len, uint8_t *, uint32_t *out_len,
                    uint32_t *consumed) {
  if (op == nullptr || consumed == nullptr) return LBX_ERROR_INVALID_ARGUMENT;
  if (in && len) {
    koru_sw_buf b{const_cast<uint8_t *>(in), len};
    const uint32_t r = koru_SW_Hmac_Update(op->algCtx.hmacHandle, &b, 1);
    if (r) return static_cast<int32_t>(r);
  }
  if (out_len) *out_len = 0;
  *consumed = len;
  return 0;
}

int32_t fb_hmac_finish(lbx_operation *op, const uint8_t *in, uint32_t len, const uint8_t *sig, uint32_t sig_len,
                    uint8_t *out, uint32_t *out_len) {
  lbx_alg_ctx &a = op->algCtx;
  uint32_t consumed = 0;
  int32_t r = in && len ? fb_hmac_update(op, in, len, nullptr, nullptr, &consumed) : 0;
  // 64 bytes hold the longest digest in the table, 512 bits.
  uint8_t mac[64] = {};
  if (r == 0) {
    // The full digest is computed first and shortened afterwards: a macLength of 128 with SHA-256
    // hands out the first 16 of 32 bytes.
    koru_sw_buf b{mac, lbx_digest_bits(a.digest) / 8};
    koru_sw_buf_list l{&b, 1};
    r = static_cast<int32_t>(koru_SW_Hmac_Final(a.hmacHandle, &l));
  }
  fb_hmac_abort(op);
  const lbx_tee_params &k = op->keyblob.teeParams;
  if (r == 0 && a.purpose == LBX_PURPOSE_SIGN) {
    const uint32_t t = a.macLength / 8;
    if (out == nullptr || *out_len < t) r = LBX_ERROR_INSUFFICIENT_BUFFER_SPACE;
    else {
      std::memcpy(out, mac, t);
      *out_len = t;
    }
  } else if (r == 0) {
    // A signature below the key's minimum, 16 bytes for 128 bits, is a length error and is turned
    // away before any comparison.
    if (sig == nullptr || sig_len < (k.minMacLength_present ? k.minMacLength / 8 : 0)) r = LBX_ERROR_INVALID_MAC_LENGTH;
    else if (sig_len > sizeof mac || !lbx_equal_ct(sig, mac, sig_len)) r = LBX_ERROR_VERIFICATION_FAILED;
    if (out_len) *out_len = 0;
  }
  // Wiped on failure too, since after a failed verification it holds the correct MAC for the
  // message.
  lbx_wipe(mac, sizeof mac);
  return r;
}

// The entries are positional and must follow the field order of lbx_alg_ops. The last three are
// null, so a caller has to test public_key_info, signature_algorithm and key_upgrade before
// calling them.
const lbx_alg_ops kRows[] = {
    {LBX_ALG_AES, fb_aes_generate, fb_aes_begin, fb_aes_update, fb_aes_finish, fb_aes_release, fb_aes_import, no_export, secret_only,
     protect_all, nullptr, nullptr, nullptr},
    {LBX_ALG_HMAC, fb_hmac_generate, fb_hmac_begin, fb_hmac_update, fb_hmac_finish, fb_hmac_abort, raw_import, no_export,
     secret_only, protect_all, nullptr, nullptr, nullptr},
};

}  // namespace

// Searches from the last row to the first; testing i before the decrement takes effect ends the
// loop at row 0 without the unsigned index wrapping into use. The returned row is static and not
// to be freed.
const lbx_alg_ops *lbx_get_alg_ops(uint32_t algorithm) {
  // RSA and EC rows wait for the key operations library.
  for (uint32_t i = sizeof kRows / sizeof kRows[0]; i-- > 0;)
    if (kRows[i].algorithm == algorithm) return &kRows[i];
  return nullptr;
}

// Works on data in place. Direction 0 encrypts and writes tag; direction 1 decrypts and reads it.
// After a failed decryption data may already have been overwritten, so the caller must not use it.
int32_t LBX2_Cipher_keyBlob(uint32_t direction, const uint8_t *key, uint32_t key_len, const uint8_t *nonce,
                            uint32_t nonce_len, uint8_t *tag, uint32_t tag_len, uint8_t *data, uint32_t data_len) {
  if (key_len != 16 && key_len != 24 && key_len != 32) {
    LBX_LOG("Unsupported key size: %u", key_len);
    return LBX_ERROR_UNSUPPORTED_KEY_SIZE;
  }
  uint32_t h = 0;
  uint32_t r = koru_SW_Cipher_Init(&h, aes_index(key_len * 8));
  if (r != 0) {
    LBX_LOG("%s: koru_SW_Cipher_Init: ret: %d", "LBX2_Cipher_keyBlob", static_cast<int>(r));
    return LBX_ERROR_RANDOM_SHORT;
  }
  const uint32_t dir = direction, mode = KORU_SW_MODE_GCM;
  r = koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_DIRECTION, &dir, 4);
  if (r == 0) r = koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_MODE, &mode, 4);
  if (r == 0) r = koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_KEY, key, key_len);
  if (r == 0) r = koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_IV, nonce, nonce_len);
  // The nonce is authenticated as additional data as well as being the IV. Both directions have to
  // do this, or blobs written by one would fail the tag check in the other.
  if (r == 0) r = koru_SW_AE_UpdateAAD(h, nonce, nonce_len);
  // The expected tag must be in place before the final call, which does the comparison.
  if (r == 0 && direction == 1) r = koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_TAG, tag, tag_len);
  // Input and output share the same memory. An empty blob gets the address of g_empty, so that the
  // wrapper is not handed a null pointer.
  koru_sw_buf i{data_len ? data : g_empty, data_len}, o{data_len ? data : g_empty, data_len};
  koru_sw_buf_list ol{&o, 1};
  if (r == 0 && data_len) r = koru_SW_AE_UpdateData(h, &i, 1, &ol);
  koru_sw_buf e{g_empty, 0}, eo{g_empty, 0};
  koru_sw_buf_list eol{&eo, 1};
  if (r == 0) r = koru_SW_AE_FinalData(h, &e, 1, &eol);
  if (r != 0) LBX_LOG("%s: koru_SW_AE_FinalData failed re: %d", "LBX2_Cipher_keyBlob", static_cast<int>(r));
  // When encrypting, the tag exists only after the final call.
  if (r == 0 && direction == 0) r = koru_SW_Cipher_GetParam(h, KORU_SW_PARAM_TAG, tag, tag_len);
  // Reached on success and on failure alike once Init has succeeded, so the handle does not leak.
  koru_SW_Cipher_DeInit(&h);
  return static_cast<int32_t>(r);
}

int32_t lbx_crypto_device_kdf(const uint8_t *in, uint32_t in_len, uint8_t *out, uint32_t out_len) {
  Object svc{nullptr, 0};
  const int32_t o = koru_open(KORU_SVC_CRYPTO, &svc);
  // A null object counts as a failure even when the open call returned 0.
  if (o != 0 || Object_is_null(svc)) {
    LBX_LOG("koru_open failed: %d", static_cast<int>(o));
    return -1;
  }
  ObjectArg a[2];
  a[0].b = ObjectBuf{const_cast<uint8_t *>(in), in_len};
  a[1].b = ObjectBuf{out, out_len};
  // The counts announce one input and one output buffer, which must match the order of the entries
  // in a.
  const int32_t r = Object_invoke(svc, 2, a, ObjectCounts_pack(1, 1, 0, 0));
  // Released before the result is examined, so both outcomes below give the service back.
  Object_release(svc);
  // The service reports the written size in a[1]; a short result is a failure, for instance 16
  // bytes where 32 were asked for.
  if (r != 0 || a[1].b.size != out_len) {
    LBX_LOG("ICrypto_device_kdf failed: %d output_len_temp: %u output_len: %u", static_cast<int>(r), a[1].b.size,
            out_len);
    return -1;
  }
  return 0;
}

int32_t lbx2_hmac(uint32_t digest, const uint8_t *msg, uint32_t len, const uint8_t *key, uint32_t key_len, uint8_t *out,
                  uint32_t out_len) {
  // An unknown digest is turned away before the wrapper is called.
  const uint32_t id = hash_id(digest);
  if (id == 0) return LBX_ERROR_UNSUPPORTED_DIGEST;
  koru_sw_buf m{const_cast<uint8_t *>(msg), len}, o{out, out_len};
  koru_sw_buf_list ol{&o, 1};
  return static_cast<int32_t>(koru_SW_Hmac(key, key_len, &m, 1, &ol, id));
}

// Digest values index the table directly, so 4 gives KORU_SW_SHA256. Callers take 0 to mean
// unsupported, which covers both the unused first entry and values above 6.
uint32_t lbx_digest_hash_id(uint32_t digest) {
  constexpr uint32_t ids[] = {0, KORU_SW_MD5, KORU_SW_SHA1, KORU_SW_SHA224, KORU_SW_SHA256, KORU_SW_SHA384,
                              KORU_SW_SHA512};
  return digest >= 1 && digest <= 6 ? ids[digest] : 0;
}

// Uses the same numbering as lbx_digest_hash_id, so the two tables must be extended together: 4
// gives 256 bits. Callers divide by 8 for bytes.
uint32_t lbx_digest_bits(uint32_t digest) {
  constexpr uint32_t bits[] = {0, 128, 160, 224, 256, 384, 512};
  return digest < 7 ? bits[digest] : 0;
}

// No secure processor and no plug-in data in this build.
uint8_t lbx_is_spu_key(const lbx_operation *) { return 0; }
// Fails for any key, in keeping with lbx_is_spu_key, which answers 0.
int32_t generateKeySpu(lbx_operation *) { return -10008; }
uint64_t spu_shared_buffer_address(void) { return 0; }
// A length of 0 goes with the null address above: there is no shared buffer to map.
uint32_t spu_shared_buffer_length(void) { return 0; }
// Reports success, because there is nothing to release.
int32_t spu_plugin_release(lbx_operation *) { return 0; }
