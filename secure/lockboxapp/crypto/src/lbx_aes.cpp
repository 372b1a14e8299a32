// AES keys: generation, raw import, and ECB, CBC, CTR and GCM operations.
// Each update hands whole pieces to tessera's cipher context as complete
// passes and carries the IV or counter between them itself; partial blocks
// wait in the operation's overflow buffer, and on GCM decryption the last
// tag-length bytes are always held back because they may be the tag.
#include <cstring>

#include "koru_services.h"
#include "koru_sw.h"
#include "koru_utils.h"
#include "lbx_alg.h"
#include "lbx_crypto.h"
#include "lbx_errors.h"
#include "tessera.h"

namespace {

// This is also the size of the overflow buffer for ECB, CBC and CTR. GCM decryption sizes that
// buffer by its tag length instead.
constexpr uint32_t k_block = 16;
constexpr uint32_t k_gcm_nonce = 12;
constexpr uint32_t k_iv = 16;

// Logs the code and hands it back unchanged, so a caller can log and return in one statement.
int32_t failed(const char *where, int32_t rc) {
  koru_log(KORU_LOG_ERROR, "%s: %d", where, static_cast<int>(rc));
  return rc;
}

// Looks a value up in one of the key description's lists. The count is clamped to the array's
// capacity first, so a count larger than the array cannot make the loop read past its end. An
// empty list matches nothing, which means a key without any listed purpose, mode or padding is
// refused.
bool listed(const uint32_t *list, uint32_t count, uint32_t cap, uint32_t value) {
  if (count > cap) count = cap;
  for (uint32_t i = 0; i < count; i++)
    if (list[i] == value) return true;
  return false;
}

bool valid_key_bits(uint32_t bits) { return bits == 128 || bits == 192 || bits == 256; }

// A tag length in bits has to be whole bytes, from low up to 128. With low = 64, 96 passes, 100
// fails because it is not a multiple of 8, and 56 fails as too short. Begin passes 8 as the low
// bound; key generation passes 64 for the key's minimum.
bool valid_mac_bits(uint32_t bits, uint32_t low) { return bits >= low && bits <= 128 && bits % 8 == 0; }

uint32_t nonce_length_for(uint32_t mode) { return mode == LBX_MODE_GCM ? k_gcm_nonce : k_iv; }

// Replaces the operation's nonce with random bytes of the length the mode needs. The new buffer is
// filled before the old one is touched, so on failure c.nonce still holds what it held before. On
// success the operation owns the new buffer.
int32_t generateRandomNonce(lbx_operation *op) {
  lbx_alg_ctx &c = op->algCtx;
  uint32_t len = nonce_length_for(c.mode);
  uint8_t *n = static_cast<uint8_t *>(koru_malloc(len));
  if (n == nullptr) return LBX_ERR_MEMORY_ALLOCATION_FAILED;
  if (koru_prng_getdata(n, len) != len) {
    koru_log(KORU_LOG_ERROR, "%s: lbx_platform_prng_getdata failed", "generateRandomNonce");
    koru_free(n);
    return LBX_ERR_UNKNOWN_ERROR;
  }
  // The old buffer is wiped with its own nonceLen, so this has to run before nonceLen is
  // overwritten below.
  if (c.nonce != nullptr) {
    secure_fill(c.nonce, 0, c.nonceLen);
    koru_free(c.nonce);
  }
  c.nonce = n;
  c.nonceLen = len;
  return 0;
}

// Settles which nonce the operation runs with. Decryption must be given one of the exact length,
// 12 bytes for GCM and 16 for CBC and CTR, since a generated nonce could not match the ciphertext.
// Encryption takes the caller's nonce when the key allows it, and otherwise generates one.
int32_t nonceValidations(lbx_operation *op) {
  lbx_alg_ctx &c = op->algCtx;
  uint32_t want = nonce_length_for(c.mode);
  bool given = c.nonce != nullptr && c.nonceLen != 0;
  if (c.purpose == LBX_PURPOSE_DECRYPT) return given && c.nonceLen == want ? 0 : LBX_ERR_INVALID_NONCE;
  if (given) {
    // The permission is tested before the length, so a key without callerNonce gives the same
    // answer for a nonce of any length.
    if (!op->keyblob.teeParams.callerNonce) return LBX_ERR_CALLER_NONCE_PROHIBITED;
    return c.nonceLen == want ? 0 : LBX_ERR_INVALID_NONCE;
  }
  return generateRandomNonce(op);
}

// Checks the begin parameters against the key description: first the purpose, then the mode, then
// the mode's own rules, then the padding. An unknown value gives an "unsupported" code, and a
// known value that the key does not list gives an "incompatible" one. This may also store a
// generated nonce, so a begin that is refused later for its padding can still leave one in the
// operation.
int32_t aes_begin_checks(lbx_operation *op) {
  lbx_alg_ctx &c = op->algCtx;
  const lbx_tee_params &p = op->keyblob.teeParams;
  if (!c.purpose_present || c.purpose > LBX_PURPOSE_DECRYPT) return LBX_ERR_UNSUPPORTED_PURPOSE;
  if (!listed(p.purposes, p.purposeCount, LBX_MAX_PURPOSES, c.purpose)) return LBX_ERR_INCOMPATIBLE_PURPOSE;
  if (!c.mode_present) return failed("blockModeValid", LBX_ERR_UNSUPPORTED_BLOCK_MODE);
  if (!listed(p.modes, p.modeCount, LBX_MAX_MODES, c.mode)) return failed("blockModeValid", LBX_ERR_INCOMPATIBLE_BLOCK_MODE);
  int32_t rc = 0;
  switch (c.mode) {
  case LBX_MODE_ECB:
    break;
  case LBX_MODE_CBC:
    rc = nonceValidations(op);
    break;
  case LBX_MODE_CTR:
    // Counter mode needs no whole blocks, so padding is refused. The value is compared here, while
    // the presence flag is tested after the switch.
    if (c.padding != LBX_PAD_NONE) return LBX_ERR_INCOMPATIBLE_PADDING_MODE;
    rc = nonceValidations(op);
    break;
  case LBX_MODE_GCM:
    if (!valid_mac_bits(c.macLength, 8)) return LBX_ERR_UNSUPPORTED_MAC_LENGTH;
    // The request must also reach the key's own minimum, if it has one. With a minimum of 96 bits,
    // a request for 64 passes the line above but is refused here.
    if (c.macLength < (p.minMacLength_present ? p.minMacLength : 0)) return LBX_ERR_INVALID_MAC_LENGTH;
    if (c.padding != LBX_PAD_NONE) return LBX_ERR_INCOMPATIBLE_PADDING_MODE;
    rc = nonceValidations(op);
    break;
  default:
    return LBX_ERR_UNSUPPORTED_BLOCK_MODE;
  }
  if (rc != 0) return rc;
  if (!c.padding_present || (c.padding != LBX_PAD_NONE && c.padding != LBX_PAD_PKCS7))
    return LBX_ERR_UNSUPPORTED_PADDING_MODE;
  // PKCS #7 can get this far with ECB and CBC alone, because CTR and GCM have already insisted on
  // no padding.
  if (!listed(p.paddings, p.paddingCount, LBX_MAX_PADDINGS, c.padding)) return LBX_ERR_INCOMPATIBLE_PADDING_MODE;
  return 0;
}

// Opens the cipher context and sets direction, mode, key and, outside ECB, the IV, stopping at the
// first failure. It relies on aes_begin_checks having validated the purpose and the mode and
// having put a nonce of the right length in place.
int32_t setup_cipher(lbx_operation *op) {
  lbx_alg_ctx &c = op->algCtx;
  const lbx_key_material &km = op->keyblob.keyMaterial;
  // The purpose doubles as the cipher direction: 0 encrypts and 1 decrypts. The begin checks have
  // already refused anything above 1.
  uint32_t direction = c.purpose;
  int32_t rc = LBX2_SW_CipherInit(op);
  if (rc == 0) rc = LBX2_SW_SetParam(op, KORU_SW_PARAM_DIRECTION, &direction, sizeof direction);
  // No value is passed because LBX2_SW_SetParam fills in the mode from the operation's algorithm
  // context.
  if (rc == 0) rc = LBX2_SW_SetParam(op, KORU_SW_PARAM_MODE, nullptr, 0);
  if (rc == 0) rc = LBX2_SW_SetParam(op, KORU_SW_PARAM_KEY, km.key_material, km.key_material_size);
  if (rc == 0 && c.mode != LBX_MODE_ECB) rc = LBX2_SW_SetParam(op, KORU_SW_PARAM_IV, c.nonce, c.nonceLen);
  // A context that was opened is closed again, and whichever step failed, the caller sees one
  // general code. The handle is zeroed so that a later abort does not close it twice.
  if (rc != 0) {
    if (c.cipherHandle != 0) koru_SW_Cipher_DeInit(&c.cipherHandle);
    c.cipherHandle = 0;
    return LBX_ERR_UNKNOWN_ERROR;
  }
  return 0;
}

// ---- overflow buffer ----

int32_t prefillOverFlowBuf(lbx_operation *op, const uint8_t *input, uint32_t length, uint32_t *consumed,
                           uint32_t unit) {
  // Tops up the overflow buffer from the front of the input and reports in *consumed how much it
  // took. With 10 of 16 bytes held and 20 offered, it takes 6. The buffer is allocated on first
  // use and keeps that size, so unit must stay the same for the whole operation.
  lbx_alg_ctx &c = op->algCtx;
  *consumed = 0;
  if (c.overflowBuf == nullptr) {
    c.overflowBuf = static_cast<uint8_t *>(koru_malloc(unit));
    if (c.overflowBuf == nullptr) return LBX_ERR_MEMORY_ALLOCATION_FAILED;
    std::memset(c.overflowBuf, 0, unit);
    c.overflowBufSize = unit;
    c.overflowBufOffset = 0;
  }
  // A full buffer gives room = 0. Nothing is taken then, and the caller has to empty the buffer
  // before it can cache more.
  uint32_t room = c.overflowBufSize - c.overflowBufOffset;
  uint32_t n = length < room ? length : room;
  if (n != 0) std::memcpy(c.overflowBuf + c.overflowBufOffset, input, n);
  c.overflowBufOffset += n;
  *consumed = n;
  return 0;
}

int32_t cacheOverflowData(lbx_operation *op, const uint8_t *input, uint32_t length, uint32_t *consumed) {
  // Stores what a processor left of the input, from *consumed to the end, behind the bytes already
  // held. On success *consumed equals length, so an update that succeeds has taken its whole
  // input.
  lbx_alg_ctx &c = op->algCtx;
  if (*consumed == length) return 0;
  uint32_t n = length - *consumed;
  // The remainder has to fit. The processors see to this by emptying the buffer and handing whole
  // blocks on first, so this test guards that rule rather than an ordinary input.
  if (c.overflowBuf == nullptr || n > c.overflowBufSize - c.overflowBufOffset) return LBX_ERR_INVALID_ARGUMENT;
  std::memcpy(c.overflowBuf + c.overflowBufOffset, input + *consumed, n);
  c.overflowBufOffset += n;
  *consumed = length;
  return 0;
}

// Runs one complete cipher pass for ECB, CBC or CTR. The IV is loaded from c.nonce before the pass
// and read back after it, which lets separate passes chain as one long message. Output is as long
// as the input, so the capacity is checked against length.
int32_t processAesData(lbx_operation *op, const uint8_t *data, uint32_t length, uint8_t *output, uint32_t capacity) {
  if (length == 0) return 0;
  if (output == nullptr || capacity < length) return LBX_ERR_INSUFFICIENT_BUFFER_SPACE;
  lbx_alg_ctx &c = op->algCtx;
  int32_t rc = 0;
  if (c.mode != LBX_MODE_ECB && (rc = LBX2_SW_SetParam(op, KORU_SW_PARAM_IV, c.nonce, c.nonceLen)) != 0) return rc;
  if ((rc = LBX2_SW_CipherData(op, data, length, output, capacity)) != 0) return rc;
  // After a partial CTR block the IV is not read back. c.nonce then still points at that block's
  // counter, and processStreamCiphers needs this to encipher the block again once more bytes
  // arrive.
  if (length % k_block == 0 && c.mode != LBX_MODE_ECB)
    rc = LBX2_SW_GetParam(op, KORU_SW_PARAM_IV, c.nonce, c.nonceLen);
  return rc;
}

// GCM runs as one continuous stream inside the cipher context. Unlike in processAesData, the IV is
// set once in begin and must not be loaded again between pieces.
int32_t processAesAeadData(lbx_operation *op, const uint8_t *data, uint32_t length, uint8_t *output,
                           uint32_t capacity) {
  if (length == 0) return 0;
  if (output == nullptr || capacity < length) return LBX_ERR_INSUFFICIENT_BUFFER_SPACE;
  return LBX2_SW_UpdateData(op, data, length, output, capacity);
}

// Each processor writes into out with *room left, lowering it by what it wrote.
int32_t encryptBlockCiphers(lbx_operation *op, const uint8_t *in, uint32_t len, uint8_t *out, uint32_t *room,
                            uint32_t *consumed) {
  // Joins held bytes with new input and enciphers whole blocks. With an empty buffer and 40 bytes
  // of input, 16 go through the overflow buffer, the next 16 are enciphered straight from the
  // input, and the last 8 are cached for the next update or the finish.
  lbx_alg_ctx &c = op->algCtx;
  int32_t rc = prefillOverFlowBuf(op, in, len, consumed, k_block);
  if (rc != 0) return rc;
  uint8_t *w = out;
  if (c.overflowBufOffset == k_block) {
    if ((rc = processAesData(op, c.overflowBuf, k_block, w, *room)) != 0) return rc;
    w += k_block;
    *room -= k_block;
    c.overflowBufOffset = 0;
  }
  // If rest is not zero, the prefill has filled the buffer and it has just been emptied, so there
  // is room for the remainder below.
  uint32_t rest = len - *consumed;
  if (rest >= k_block) {
    uint32_t n = rest - rest % k_block;
    if ((rc = processAesData(op, in + *consumed, n, w, *room)) != 0) return rc;
    *room -= n;
    *consumed += n;
  }
  return cacheOverflowData(op, in, len, consumed);
}

int32_t decryptBlockCiphers(lbx_operation *op, const uint8_t *in, uint32_t len, uint8_t *out, uint32_t *room,
                            uint32_t *consumed) {
  // Works like the encrypting version but, with PKCS #7, never releases a block that may be the
  // last. For 32 bytes of input the first block is decrypted and the second stays in the buffer.
  // Without padding both are decrypted at once.
  lbx_alg_ctx &c = op->algCtx;
  int32_t rc = prefillOverFlowBuf(op, in, len, consumed, k_block);
  if (rc != 0) return rc;
  uint8_t *w = out;
  bool unpadded = c.padding == LBX_PAD_NONE;
  uint32_t rest = len - *consumed;
  // With PKCS #7 the last whole block must stay behind for the finish.
  if ((rest > 0 || unpadded) && c.overflowBufOffset == k_block) {
    if ((rc = processAesData(op, c.overflowBuf, k_block, w, *room)) != 0) return rc;
    w += k_block;
    *room -= k_block;
    c.overflowBufOffset = 0;
  }
  if (rest >= k_block) {
    uint32_t n = rest - rest % k_block;
    // The input ends on a block boundary, so its final block is kept back and cached whole. With
    // rest = 16 this makes n zero, and processAesData then does nothing.
    if (!unpadded && rest % k_block == 0) n -= k_block;
    if ((rc = processAesData(op, in + *consumed, n, w, *room)) != 0) return rc;
    *room -= n;
    *consumed += n;
  }
  return cacheOverflowData(op, in, len, consumed);
}

int32_t processStreamCiphers(lbx_operation *op, const uint8_t *in, uint32_t len, uint8_t *out, uint32_t *room,
                             uint32_t *consumed) {
  lbx_alg_ctx &c = op->algCtx;
  // The number of held bytes whose output an earlier update has already delivered. It must be read
  // before the prefill changes the offset.
  uint32_t before = c.overflowBufOffset;
  int32_t rc = prefillOverFlowBuf(op, in, len, consumed, k_block);
  if (rc != 0) return rc;
  uint8_t *w = out;
  if (c.overflowBufOffset != 0) {
    // The held partial block is enciphered again from the same counter;
    // only the bytes behind what the last update delivered are new.
    uint8_t block[k_block];
    if ((rc = processAesData(op, c.overflowBuf, c.overflowBufOffset, block, sizeof block)) != 0) return rc;
    // If 4 bytes were held and 10 arrive, 14 are enciphered, the first 4 results are dropped and
    // bytes 4 to 13 go to the output.
    uint32_t fresh = c.overflowBufOffset - before;
    if (fresh > *room) {
      secure_fill(block, 0, sizeof block);
      return LBX_ERR_INSUFFICIENT_BUFFER_SPACE;
    }
    std::memcpy(w, block + before, fresh);
    secure_fill(block, 0, sizeof block);
    w += fresh;
    *room -= fresh;
    // A full block has moved the counter on, so its bytes are finished with. A partial one stays
    // for the next update.
    if (c.overflowBufOffset == k_block) c.overflowBufOffset = 0;
  }
  uint32_t rest = len - *consumed;
  if (rest >= k_block) {
    uint32_t n = rest - rest % k_block;
    if ((rc = processAesData(op, in + *consumed, n, w, *room)) != 0) return rc;
    w += n;
    *room -= n;
    *consumed += n;
    rest -= n;
  }
  // The tail is delivered now and also cached below, so that the next update can repeat it from
  // the same counter. *consumed is therefore left alone here: raising it would make
  // cacheOverflowData skip these bytes.
  if (rest > 0) {
    if ((rc = processAesData(op, in + *consumed, rest, w, *room)) != 0) return rc;
    *room -= rest;
  }
  return cacheOverflowData(op, in, len, consumed);
}

int32_t processAeadCiphers(lbx_operation *op, const uint8_t *in, uint32_t len, uint8_t *out, uint32_t *room,
                           uint32_t *consumed) {
  // Encryption passes the input straight through. Decryption keeps the newest t bytes in the
  // overflow buffer, where t is the tag length in bytes, and releases whatever is older. With t =
  // 16 and a first input of 40 bytes, 24 are decrypted and 16 are held.
  lbx_alg_ctx &c = op->algCtx;
  *consumed = 0;
  if (in == nullptr || len == 0) return 0;
  int32_t rc = 0;
  if (c.purpose == LBX_PURPOSE_ENCRYPT) {
    if ((rc = processAesAeadData(op, in, len, out, *room)) != 0) return rc;
    *room -= len;
    *consumed = len;
    return 0;
  }
  uint32_t t = c.macLength / 8;
  if ((rc = prefillOverFlowBuf(op, in, len, consumed, t)) != 0) return rc;
  uint32_t r = len - *consumed;
  // All the input fitted into the buffer, so nothing is yet known to be ciphertext rather than
  // tag.
  if (r == 0) return 0;
  // The buffer is full: release its oldest bytes, and of the input all but
  // the last t bytes, which refill the buffer.
  uint8_t *w = out;
  // As many old bytes leave as new ones arrive, up to the whole buffer. With 16 held and 10 new
  // bytes, the 10 oldest are decrypted, the other 6 move to the front and the 10 new ones are
  // cached behind them.
  uint32_t first = r < t ? r : t;
  if ((rc = processAesAeadData(op, c.overflowBuf, first, w, *room)) != 0) return rc;
  w += first;
  *room -= first;
  std::memmove(c.overflowBuf, c.overflowBuf + first, t - first);
  c.overflowBufOffset = t - first;
  if (r > t) {
    if ((rc = processAesAeadData(op, in + *consumed, r - t, w, *room)) != 0) return rc;
    *room -= r - t;
    *consumed += r - t;
  }
  return cacheOverflowData(op, in, len, consumed);
}

using aes_processor = int32_t (*)(lbx_operation *, const uint8_t *, uint32_t, uint8_t *, uint32_t *, uint32_t *);

// Picks the update routine from mode and purpose. ECB and CBC differ by direction because
// unpadding needs a block held back; CTR uses one routine for both directions, and the GCM routine
// looks at the purpose itself.
int32_t processor_for(const lbx_alg_ctx &c, aes_processor *out) {
  if (c.purpose > LBX_PURPOSE_DECRYPT) {
    koru_log(KORU_LOG_ERROR, "Invalid Purpose:%u", static_cast<unsigned>(c.purpose));
    return LBX_ERR_INCOMPATIBLE_PURPOSE;
  }
  switch (c.mode) {
  case LBX_MODE_ECB:
  case LBX_MODE_CBC:
    *out = c.purpose == LBX_PURPOSE_ENCRYPT ? encryptBlockCiphers : decryptBlockCiphers;
    return 0;
  case LBX_MODE_CTR:
    *out = processStreamCiphers;
    return 0;
  case LBX_MODE_GCM:
    *out = processAeadCiphers;
    return 0;
  default:
    koru_log(KORU_LOG_ERROR, "Invalid Mode: %u for purpose:%u", static_cast<unsigned>(c.mode),
             static_cast<unsigned>(c.purpose));
    return LBX_ERR_INCOMPATIBLE_BLOCK_MODE;
  }
}

// Closes the context if one is open. Zeroing the handle makes a second call, such as an abort
// after a finish, do nothing.
void release_cipher(lbx_operation *op) {
  if (op->algCtx.cipherHandle != 0) koru_SW_Cipher_DeInit(&op->algCtx.cipherHandle);
  op->algCtx.cipherHandle = 0;
}

// Completes the operation after the last input has gone through aes_update. It writes the padded
// block, the unpadded remainder or the tag, according to mode and purpose, and reports the number
// of bytes in *written.
int32_t finish_step(lbx_operation *op, uint8_t *out, uint32_t room, uint32_t *written) {
  lbx_alg_ctx &c = op->algCtx;
  *written = 0;
  int32_t rc = 0;
  if (c.purpose > LBX_PURPOSE_DECRYPT) {
    koru_log(KORU_LOG_ERROR, "Invalid Purpose:%u", static_cast<unsigned>(c.purpose));
    return LBX_ERR_INCOMPATIBLE_PURPOSE;
  }
  switch (c.mode) {
  case LBX_MODE_ECB:
  case LBX_MODE_CBC:
    if (c.purpose == LBX_PURPOSE_ENCRYPT && c.padding == LBX_PAD_PKCS7) {
      // No update ran, so the message is empty. It still gets a full block of padding, sixteen
      // bytes of value 16.
      if (c.overflowBuf == nullptr) {
        c.overflowBuf = static_cast<uint8_t *>(koru_malloc(k_block));
        if (c.overflowBuf == nullptr) return LBX_ERR_MEMORY_ALLOCATION_FAILED;
        std::memset(c.overflowBuf, 0, k_block);
        c.overflowBufSize = k_block;
        c.overflowBufOffset = 0;
      }
      if (lbx2_pkcs7_pad(c.overflowBuf, c.overflowBufSize, &c.overflowBufOffset) != 0) return LBX_ERR_INVALID_ARGUMENT;
      if ((rc = processAesData(op, c.overflowBuf, k_block, out, room)) != 0) return rc;
      c.overflowBufOffset = 0;
      *written = k_block;
      return 0;
    }
    if (c.purpose == LBX_PURPOSE_DECRYPT && c.padding == LBX_PAD_PKCS7) {
      // The update leaves exactly one whole block here if the ciphertext was a non-empty multiple
      // of 16 bytes. Any other offset means that the total length was wrong.
      if (c.overflowBuf == nullptr || c.overflowBufOffset != k_block) {
        koru_log(KORU_LOG_ERROR, "Invalid last blk size in %s: %u %u %u", "aes_finish", static_cast<unsigned>(c.purpose),
                 static_cast<unsigned>(c.mode), static_cast<unsigned>(c.overflowBufOffset));
        return LBX_ERR_INVALID_INPUT_LENGTH;
      }
      uint8_t block[k_block];
      if ((rc = processAesData(op, c.overflowBuf, k_block, block, sizeof block)) != 0) return rc;
      uint32_t pad = 0;
      if (lbx2_pkcs7_unpad(block, k_block, &pad) != 0) {
        koru_log(KORU_LOG_ERROR, "pad_len: %u", static_cast<unsigned>(block[k_block - 1]));
        secure_fill(block, 0, sizeof block);
        return LBX_ERR_INVALID_ARGUMENT;
      }
      // The block goes through a local buffer because the caller may have room for the unpadded
      // bytes alone. A pad of 16 gives n = 0, and a null output is then accepted.
      uint32_t n = k_block - pad;
      if (n > room || (n != 0 && out == nullptr)) {
        secure_fill(block, 0, sizeof block);
        return LBX_ERR_INSUFFICIENT_BUFFER_SPACE;
      }
      if (n != 0) std::memcpy(out, block, n);
      secure_fill(block, 0, sizeof block);
      c.overflowBufOffset = 0;
      *written = n;
      return 0;
    }
    // Without padding the total must be whole blocks: 20 bytes would leave 4 here and fail.
    if (c.overflowBufOffset != 0) {
      koru_log(KORU_LOG_ERROR, "%s: overflowBufOffset: %u", "aes_finish", static_cast<unsigned>(c.overflowBufOffset));
      return LBX_ERR_INVALID_INPUT_LENGTH;
    }
    return 0;
  case LBX_MODE_CTR:
    // Nothing is left to write, because each update already delivered output for its partial
    // block.
    return 0;
  case LBX_MODE_GCM: {
    uint32_t t = c.macLength / 8;
    if (c.purpose == LBX_PURPOSE_ENCRYPT) {
      // The tag can be read once the final call has closed the message, so these steps must stay
      // in this order.
      if ((rc = LBX2_SW_FinalData(op, nullptr, 0, nullptr, 0)) != 0) return rc;
      if (out == nullptr || room < t) return LBX_ERR_INSUFFICIENT_BUFFER_SPACE;
      if ((rc = LBX2_SW_GetParam(op, KORU_SW_PARAM_TAG, out, t)) != 0) return rc;
      *written = t;
      return 0;
    }
    // The held bytes are the tag only if there are exactly t of them. A total input shorter than
    // the tag ends here.
    if (c.overflowBuf == nullptr || c.overflowBufOffset != t) {
      koru_log(KORU_LOG_ERROR, "Aead tag not set %s", "aes_finish");
      return LBX_ERR_UNSUPPORTED_MAC_LENGTH;
    }
    // The expected tag has to be set before the final call, which compares it. A failure of either
    // step is reported as a failed verification.
    if (LBX2_SW_SetParam(op, KORU_SW_PARAM_TAG, c.overflowBuf, t) != 0 ||
        LBX2_SW_FinalData(op, nullptr, 0, nullptr, 0) != 0)
      return LBX_ERR_VERIFICATION_FAILED;
    return 0;
  }
  default:
    koru_log(KORU_LOG_ERROR, "Invalid Mode: %u for purpose:%u", static_cast<unsigned>(c.mode),
             static_cast<unsigned>(c.purpose));
    return LBX_ERR_INCOMPATIBLE_BLOCK_MODE;
  }
}

}  // namespace

// Creates a random key of the described size. The key blob takes ownership of the new buffer
// without freeing an earlier one, so its key material must be empty on entry.
int32_t aes_generate(lbx_operation *key) {
  lbx_tee_params &p = key->keyblob.teeParams;
  if (!valid_key_bits(p.keySize)) {
    koru_log(KORU_LOG_ERROR, "%s: lbx_is_key_size_valid failed: %u", "aes_generate", static_cast<unsigned>(p.keySize));
    return LBX_ERR_UNSUPPORTED_KEY_SIZE;
  }
  // A key that lists GCM must state a minimum tag length of 64 to 128 bits in whole bytes. Keys
  // without GCM skip this check.
  for (uint32_t i = 0; i < p.modeCount && i < LBX_MAX_MODES; i++) {
    if (p.modes[i] != LBX_MODE_GCM) continue;
    if (!p.minMacLength_present || !valid_mac_bits(p.minMacLength, 64)) {
      koru_log(KORU_LOG_ERROR, "%s: lbx_is_min_mac_length_valid failed", "aes_generate");
      return p.minMacLength_present ? LBX_ERR_UNSUPPORTED_MIN_MAC_LENGTH : LBX_ERR_MISSING_MIN_MAC_LENGTH;
    }
  }
  uint32_t size = p.keySize / 8;
  uint8_t *k = static_cast<uint8_t *>(koru_malloc(size));
  if (k == nullptr) return LBX_ERR_MEMORY_ALLOCATION_FAILED;
  if (koru_prng_getdata(k, size) != size) {
    koru_log(KORU_LOG_ERROR, "%s: lbx_platform_prng_getdata failed", "aes_generate");
    secure_fill(k, 0, size);
    koru_free(k);
    return LBX_ERR_UNKNOWN_ERROR;
  }
  key->keyblob.keyMaterial.key_material = k;
  key->keyblob.keyMaterial.key_material_size = size;
  return 0;
}

int32_t aes_import(uint32_t key_format, lbx_operation *key, const uint8_t *key_data, uint32_t key_length) {
  if (key_format != LBX_KEY_FORMAT_RAW) {
    koru_log(KORU_LOG_ERROR, "Unsupported key import format in %s", "aes_import");
    koru_log(KORU_LOG_ERROR, "key format: %u", static_cast<unsigned>(key_format));
    return LBX_ERR_UNSUPPORTED_KEY_FORMAT;
  }
  lbx_tee_params &p = key->keyblob.teeParams;
  // The upper bound keeps key_length * 8 from overflowing 32 bits below.
  if (key_data == nullptr || key_length == 0 || key_length > 0xFFFFFFFFu / 8) return LBX_ERR_INVALID_ARGUMENT;
  // With no size described, it is taken from the data: 32 bytes give 256 bits. An unsuitable
  // length is stored as well and then refused by the size check below, so a failed import can
  // leave keySize changed.
  if (p.keySize == 0) {
    p.keySize = key_length * 8;
    p.keySize_present = 1;
  } else if (key_length != p.keySize / 8 || p.keySize % 8 != 0) {
    koru_log(KORU_LOG_ERROR, "%s:%u: 0x%x %s 0x%x", "aes_import", static_cast<unsigned>(__LINE__),
             static_cast<unsigned>(key_length), "==", static_cast<unsigned>(p.keySize / 8));
    return LBX_ERR_IMPORT_PARAMETER_MISMATCH;
  }
  if (!valid_key_bits(p.keySize)) return LBX_ERR_UNSUPPORTED_KEY_SIZE;
  uint32_t size = p.keySize / 8;
  uint8_t *k = static_cast<uint8_t *>(koru_malloc(size));
  if (k == nullptr) return LBX_ERR_MEMORY_ALLOCATION_FAILED;
  std::memcpy(k, key_data, size);
  key->keyblob.keyMaterial.key_material = k;
  key->keyblob.keyMaterial.key_material_size = size;
  return 0;
}

// AES keys are secret, so there is no public half to export. The length is zeroed for callers that
// read it despite the error.
int32_t aes_export(uint32_t, lbx_operation *, uint8_t *, uint32_t, uint32_t *written) {
  if (written != nullptr) *written = 0;
  koru_log(KORU_LOG_ERROR, "Key export not supported for AES in %s", "aes_export");
  return LBX_ERR_UNSUPPORTED_KEY_FORMAT;
}

// The checks come first because setup_cipher uses the nonce they settle on.
int32_t aes_begin(lbx_operation *operation) {
  if (operation == nullptr) return LBX_ERR_INVALID_ARGUMENT;
  int32_t rc = aes_begin_checks(operation);
  if (rc == 0) rc = setup_cipher(operation);
  if (rc != 0) return failed("aes_begin", rc);
  return 0;
}

// *output_length holds the capacity on entry and the bytes written on return. On failure both
// counts become zero, although input may already have been cached or enciphered, so a failed
// update cannot simply be repeated. The cipher context stays open until aes_finish or aes_abort
// closes it.
int32_t aes_update(lbx_operation *operation, const uint8_t *input, uint32_t input_length, uint8_t *output,
                   uint32_t *output_length, uint32_t *consumed) {
  if (operation == nullptr || output_length == nullptr || consumed == nullptr ||
      (output == nullptr && *output_length != 0) || (input == nullptr && input_length != 0)) {
    if (output_length != nullptr) *output_length = 0;
    if (consumed != nullptr) *consumed = 0;
    return failed("aes_update", LBX_ERR_INVALID_ARGUMENT);
  }
  aes_processor proc = nullptr;
  uint32_t room = *output_length;
  int32_t rc = processor_for(operation->algCtx, &proc);
  if (rc == 0) rc = proc(operation, input, input_length, output, &room, consumed);
  if (rc != 0) {
    *output_length = 0;
    *consumed = 0;
    return failed("aes_update", rc);
  }
  *output_length -= room;
  return 0;
}

int32_t aes_finish(lbx_operation *operation, const uint8_t *input, uint32_t input_length, const uint8_t *,
                   uint32_t, uint8_t *output, uint32_t *output_length) {
  if (operation == nullptr || output_length == nullptr) return failed("aes_finish", LBX_ERR_INVALID_ARGUMENT);
  // A null output counts as no capacity, whatever length the caller states.
  uint32_t capacity = output == nullptr ? 0 : *output_length;
  uint32_t front = 0;
  int32_t rc = 0;
  *output_length = 0;
  if (input != nullptr && input_length != 0) {
    uint32_t consumed = 0;
    // front goes in as the full capacity and comes back as the bytes the last update wrote. The
    // finish step then writes behind them into what is left.
    front = capacity;
    rc = aes_update(operation, input, input_length, output, &front, &consumed);
    if (rc == 0 && consumed != input_length) {
      koru_log(KORU_LOG_ERROR, "%s: %u %u", "aes_finish", static_cast<unsigned>(consumed),
               static_cast<unsigned>(input_length));
      rc = LBX_ERR_INVALID_INPUT_LENGTH;
    }
  }
  uint32_t tail = 0;
  if (rc == 0) rc = finish_step(operation, output == nullptr ? nullptr : output + front, capacity - front, &tail);
  // The context is closed on success and on failure alike, so the operation cannot be continued
  // after this call.
  release_cipher(operation);
  if (rc != 0) return failed("aes_finish", rc);
  *output_length = front + tail;
  return 0;
}

int32_t aes_abort(lbx_operation *operation) {
  if (operation != nullptr) release_cipher(operation);
  return 0;
}

int32_t aes_encrypt_decrypt_secret(lbx_operation *key, uint32_t direction, uint32_t, uint8_t *data,
                                   uint32_t data_length, const uint8_t *nonce, uint32_t nonce_length, uint8_t *tag,
                                   uint32_t tag_length) {
  // The secret is processed in place by the key blob's own cipher; the unnamed size argument is
  // not used.
  int32_t rc = encryptDecryptKeyBlob(direction, data, data_length, nonce, nonce_length, tag, tag_length, key);
  if (rc != 0) koru_log(KORU_LOG_ERROR, "%s: %d", "aes_encrypt_decrypt_secret", static_cast<int>(rc));
  return rc;
}
