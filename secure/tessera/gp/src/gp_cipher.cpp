// GP cipher operations over the koru_SW AES and triple-DES contexts: the
// operation keeps a partial block between updates, the context the chaining.
#include <cstring>

#include "gp_operation.h"
#include "koru_sw.h"

namespace {

// An operation goes through TEE_CipherInit, then TEE_CipherUpdate as often as needed, then
// TEE_CipherDoFinal, which sets finalised and hands its data to TEE_CipherUpdate. operationState
// enforces that order: Init makes it active, updates and finals panic unless it is, and a
// completed final sets it back to initial. Input passes through blockBuf while a partial block is
// pending and otherwise goes straight to run, which picks the DES or AES call by the low byte of
// the algorithm. Errors end in a panic; only a short output buffer is reported to the caller.
bool is_des(uint32_t alg) { return (alg & 0xFFu) == 0x11u || (alg & 0xFFu) == 0x13u; }
// True for ECB (mode bits 0x000) and CBC (0x100) of the cipher class, the modes whose total length
// must be whole blocks.
bool is_block_mode(uint32_t alg) {
  uint32_t m = alg & 0xF00u;
  return (m == 0x000u || m == 0x100u) && (alg >> 28) == 1u;
}

gp_op_record *cipher_record(TEE_OperationHandle operation) {
  TEE_Result r = GPMemoryMgmt_verifyHandle(operation);
  if (r != TEE_SUCCESS) GPC_PANIC0(r);
  gp_op_record *rec = gp_record(gp_container(operation));
  if (rec == nullptr) GPC_PANIC0(TEE_ERROR_BAD_PARAMETERS);
  return rec;
}

// A zero length returns before the context check, so callers can pass an empty remainder without
// testing for it.
void run(const gp_op_record *rec, const uint8_t *in, uint32_t len, uint8_t *out) {
  if (len == 0) return;
  if (rec->context == 0) GPC_PANIC("Invalid internal crypto handle", TEE_ERROR_GENERIC);
  koru_sw_buf i{const_cast<uint8_t *>(in), len};
  koru_sw_buf o{out, len};
  koru_sw_buf_list l{&o, 1};
  if (is_des(rec->algorithm)) {
    // For DES the context field is the address of a record whose first word is the koru_SW handle;
    // for AES the field is the handle itself.
    uint32_t h = reinterpret_cast<uint32_t *>(static_cast<uintptr_t>(rec->context))[0];
    if (koru_SW_CipherDESData(h, &i, 1, &l) != KORU_SW_OK) GPC_PANIC("koru_SW_CipherDESData failed", TEE_ERROR_GENERIC);
  } else if (koru_SW_CipherData(rec->context, &i, 1, &l) != KORU_SW_OK) {
    GPC_PANIC("koru_SW_CipherData failed", TEE_ERROR_GENERIC);
  }
}

// Selecting a mode rebuilds the context's mode state; the chaining value is
// carried over so that a message split over several calls stays one chain.
void select_cts_mode(const gp_op_record *rec, uint32_t mode) {
  uint8_t iv[16];
  // The IV has to be read before the mode is set; when none can be read, only the mode changes.
  bool have = koru_SW_Cipher_GetParam(rec->context, KORU_SW_PARAM_IV, iv, sizeof iv) == KORU_SW_OK;
  if (koru_SW_Cipher_SetParam(rec->context, KORU_SW_PARAM_MODE, &mode, 4) != KORU_SW_OK ||
      (have && koru_SW_Cipher_SetParam(rec->context, KORU_SW_PARAM_IV, iv, sizeof iv) != KORU_SW_OK))
    GPC_PANIC0(TEE_ERROR_GENERIC);
}

}  // namespace

extern "C" {

void TEE_CipherInit(TEE_OperationHandle operation, const void *IV, uint32_t IVLen) {
  gp_op_record *rec = cipher_record(operation);
  if ((IV == nullptr && IVLen != 0) || !(rec->handleState & TEE_HANDLE_FLAG_KEY_SET))
    GPC_PANIC0(TEE_ERROR_BAD_PARAMETERS);
  // A message still open is dropped here, so Init may follow updates that had no DoFinal.
  if (rec->operationState != TEE_OPERATION_STATE_INITIAL) TEE_ResetOperation(operation);
  if (rec->algoClass != TEE_OPERATION_CIPHER) GPC_PANIC0(TEE_ERROR_BAD_PARAMETERS);
  rec->operationState = TEE_OPERATION_STATE_ACTIVE;
  switch (rec->algorithm) {
  case TEE_ALG_AES_CBC_NOPAD:
  case TEE_ALG_AES_CTS:
  case TEE_ALG_AES_XTS:
  case TEE_ALG_AES_CTR:
    // A null IV with a nonzero length has already panicked, so these modes always get past this
    // point with an IV.
    if (IVLen != 16) GPC_PANIC0(TEE_ERROR_BAD_PARAMETERS);
    break;
  default: break;
  }
  if (IV != nullptr && IVLen != 0) {
    uint32_t r = KORU_SW_OK;
    if (is_des(rec->algorithm))
      r = koru_SW_Cipher_DES_SetParam(reinterpret_cast<uint32_t *>(static_cast<uintptr_t>(rec->context))[0],
                                      KORU_SW_PARAM_IV, IV, IVLen);
    else if ((rec->algorithm & 0xFFu) == 0x10u)
      r = koru_SW_Cipher_SetParam(rec->context, KORU_SW_PARAM_IV, IV, IVLen);
    else
      GPC_PANIC("Invalid cipher algorithm", TEE_ERROR_BAD_PARAMETERS);
    if (r != KORU_SW_OK) GPC_PANIC0(TEE_ERROR_GENERIC);
  }
  if (rec->algorithm == TEE_ALG_AES_XTS) {
    // The context derives the tweak from the IV on its first data after a
    // reset only; without one a second message would go on from the last
    // tweak of the first instead of from its own IV.
    if (koru_SW_Cipher_Reset(rec->context) != KORU_SW_OK) GPC_PANIC0(TEE_ERROR_GENERIC);
    // The unit follows the key: a keySize of 256 gives 32, and TEE_CipherUpdate then refuses 48
    // bytes although they are whole AES blocks.
    rec->xtsUnit = rec->keySize / 8;
    if (koru_SW_Cipher_SetParam(rec->context, KORU_SW_PARAM_XTS_UNIT, &rec->xtsUnit, 4) != KORU_SW_OK)
      GPC_PANIC0(TEE_ERROR_GENERIC);
    koru_log(KORU_LOG_TRACE, "updated XTS DU");
  }
  rec->handleState |= TEE_HANDLE_FLAG_INITIALIZED;
  rec->buffered = 0;
  rec->finalised = 0;
}

TEE_Result TEE_CipherUpdate(TEE_OperationHandle operation, const void *srcData, uint32_t srcLen, void *destData,
                            uint32_t *destLen) {
  gp_op_record *rec = cipher_record(operation);
  if (rec->blockBuf == nullptr || !(rec->handleState & TEE_HANDLE_FLAG_INITIALIZED) ||
      rec->algoClass != TEE_OPERATION_CIPHER)
    GPC_PANIC0(TEE_ERROR_BAD_PARAMETERS);
  if (rec->operationState != TEE_OPERATION_STATE_ACTIVE) GPC_PANIC0(TEE_ERROR_BAD_STATE);
  if ((srcData == nullptr && srcLen != 0) || destData == nullptr || destLen == nullptr)
    GPC_PANIC0(TEE_ERROR_BAD_PARAMETERS);
  const uint32_t b = rec->blockSize;
  const bool final = rec->finalised != 0;
  // Room is demanded for all pending and new bytes, even if fewer come out: with 5 buffered and 8
  // new, 13 are required and none written. The 64-bit sum cannot wrap, so the 32-bit cap below is
  // exact.
  if (static_cast<uint64_t>(*destLen) < static_cast<uint64_t>(rec->buffered) + srcLen) {
    *destLen = rec->buffered + srcLen;
    return TEE_ERROR_SHORT_BUFFER;
  }
  if (is_block_mode(rec->algorithm) && final && (rec->buffered + srcLen) % b != 0) GPC_PANIC0(TEE_ERROR_BAD_PARAMETERS);
  if (rec->algorithm == TEE_ALG_AES_CTS) {
    if (!final && srcLen % 16 != 0) GPC_PANIC0(TEE_ERROR_BAD_PARAMETERS);
    // Until the final call CTS data is whole blocks run as plain CBC; only the final piece uses
    // ciphertext stealing.
    select_cts_mode(rec, final ? KORU_SW_MODE_CBC_CS2 : KORU_SW_MODE_CBC);
  }
  if (rec->algorithm == TEE_ALG_AES_XTS &&
      ((!final && srcLen % 16 != 0) || (rec->xtsUnit != 0 && srcLen % rec->xtsUnit != 0)))
    GPC_PANIC0(TEE_ERROR_BAD_PARAMETERS);

  // Input and output may be the same memory: the output is then built apart
  // and moved in at the end, so no input byte is overwritten before it is read.
  const auto *src = static_cast<const uint8_t *>(srcData);
  auto *dest = static_cast<uint8_t *>(destData);
  const uint32_t cap = rec->buffered + srcLen;
  // The output range counts buffered bytes too. With dest equal to src, 5 buffered and 27 new, the
  // first block reads 11 input bytes but writes 16, which would destroy input bytes 11 to 15.
  bool overlap = srcLen != 0 && dest < src + srcLen && src < dest + cap;
  uint8_t *out = dest;
  if (overlap) {
    out = static_cast<uint8_t *>(TEE_Malloc(cap, 0));
    if (out == nullptr) GPC_PANIC0(TEE_ERROR_OUT_OF_MEMORY);
  }
  uint32_t written = 0;
  if (rec->buffered != 0) {
    // Tops up the pending block: with b = 16 and 5 buffered, 20 new bytes give 11 and leave 9,
    // while 8 new bytes are all taken and the block stays pending.
    uint32_t take = b - rec->buffered < srcLen ? b - rec->buffered : srcLen;
    std::memcpy(rec->blockBuf + rec->buffered, src, take);
    rec->buffered += take;
    src += take;
    srcLen -= take;
    if (rec->buffered == b) {
      run(rec, rec->blockBuf, b, out);
      written = b;
      rec->buffered = 0;
    }
  }
  uint32_t now = srcLen;
  // CTS and XTS never use the block buffer, their lengths having been checked above. The other
  // modes run whole blocks, so 40 bytes become 32 now and 8 held back.
  if (rec->algorithm != TEE_ALG_AES_CTS && rec->algorithm != TEE_ALG_AES_XTS) {
    now = srcLen - srcLen % b;
    if (final && rec->algorithm == TEE_ALG_AES_CTR) now = srcLen;
  }
  run(rec, src, now, out + written);
  written += now;
  if (srcLen > now) {
    // Input is left over only if the pending block was completed or there was none, so buffered is
    // 0 here and the fewer than b bytes fit.
    std::memcpy(rec->blockBuf + rec->buffered, src + now, srcLen - now);
    rec->buffered += srcLen - now;
  }
  // The CTR remainder of a final is enciphered from the block buffer.
  if (final && rec->algorithm == TEE_ALG_AES_CTR && rec->buffered != 0) {
    // Reached when the final input did not fill the pending block, for example 5 buffered and 3
    // new give one run of 8 bytes.
    run(rec, rec->blockBuf, rec->buffered, out + written);
    written += rec->buffered;
    rec->buffered = 0;
  }
  if (overlap) {
    std::memcpy(dest, out, written);
    // The whole allocation is wiped before release, since the result may be plaintext.
    secure_fill(out, 0, cap);
    TEE_Free(out);
  }
  *destLen = written;
  return TEE_SUCCESS;
}

TEE_Result TEE_CipherDoFinal(TEE_OperationHandle operation, const void *srcData, uint32_t srcLen, void *destData,
                             uint32_t *destLen) {
  gp_op_record *rec = cipher_record(operation);
  if (rec->operationState != TEE_OPERATION_STATE_ACTIVE) GPC_PANIC0(TEE_ERROR_BAD_STATE);
  if (rec->algoClass != TEE_OPERATION_CIPHER || !(rec->handleState & TEE_HANDLE_FLAG_INITIALIZED))
    GPC_PANIC0(TEE_ERROR_BAD_PARAMETERS);
  // TEE_CipherUpdate reads this flag to apply the final length rules, so it must be set before the
  // call.
  rec->finalised = 1;
  TEE_Result r = TEE_CipherUpdate(operation, srcData, srcLen, destData, destLen);
  if (r == TEE_ERROR_SHORT_BUFFER) {
    // Nothing was consumed: the message stays open for a call with room.
    rec->finalised = 0;
    return r;
  }
  // Another message needs TEE_CipherInit first, which also clears finalised.
  rec->operationState = TEE_OPERATION_STATE_INITIAL;
  if (rec->blockBuf != nullptr) secure_fill(rec->blockBuf, 0, rec->blockSize);
  rec->buffered = 0;
  if (rec->algorithm == TEE_ALG_AES_XTS) {
    uint32_t none = 0;
    if (koru_SW_Cipher_SetParam(rec->context, KORU_SW_PARAM_NONE, &none, 4) != KORU_SW_OK)
      GPC_PANIC0(TEE_ERROR_GENERIC);
  }
  return r;
}

}  // extern "C"
