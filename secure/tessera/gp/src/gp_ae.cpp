// GP authenticated encryption (AES-GCM, AES-CCM) over the koru_SW AE
// calls: the lengths announced at init are counted and enforced here.
#include <cstring>

#include "gp_operation.h"
#include "koru_sw.h"

namespace {

// Runs one AEAD message at a time on an operation handle, which leads to a gp_op_record holding
// the announced lengths, the running counts and the cipher context. TEE_AEInit stores the lengths
// and sets mode, nonce and payload length in the context; the update calls feed data and add to
// the counts; a final call requires counts and announced lengths to match, then produces or checks
// the tag. Init needs the key set and the state INITIAL, updates make it ACTIVE, and a successful
// final puts it back and sets finalised. Misuse panics; a short buffer or wrong tag is returned.
bool is_ccm(const gp_op_record *rec) { return rec->algorithm == TEE_ALG_AES_CCM; }

gp_op_record *ae_record(TEE_OperationHandle operation) {
  if (operation == nullptr) GPC_PANIC0(TEE_ERROR_BAD_PARAMETERS);
  gp_op_record *rec = gp_record(gp_container(operation));
  if (rec == nullptr) GPC_PANIC("Invalid chandle", TEE_ERROR_BAD_PARAMETERS);
  return rec;
}

void check_ready(const gp_op_record *rec) {
  if (!(rec->handleState & TEE_HANDLE_FLAG_INITIALIZED)) GPC_PANIC("Not initialized", TEE_ERROR_BAD_PARAMETERS);
  if (rec->algoClass != TEE_OPERATION_AE) GPC_PANIC("Not AE", TEE_ERROR_BAD_PARAMETERS);
  // Set by a successful final and cleared by TEE_AEInit, so a finished message takes no more
  // payload and no second final until a new init.
  if (rec->finalised) GPC_PANIC0(TEE_ERROR_NOT_SUPPORTED);
}

void check_totals(const gp_op_record *rec, uint32_t srcLen) {
  // srcLen is the final call's own chunk. With 48 bytes announced and 32 received, only a final
  // chunk of 16 passes. For GCM this is the first place where the counts are compared, since the
  // update calls test only CCM.
  if (rec->payloadReceived + srcLen != rec->payloadLen || rec->aadReceived != rec->aadLen) {
    koru_log(KORU_LOG_ERROR, "[%s] payload %u vs %u, aad %u vs %u", "TEE_AE*Final",
             static_cast<unsigned>(rec->payloadReceived + srcLen), static_cast<unsigned>(rec->payloadLen),
             static_cast<unsigned>(rec->aadReceived), static_cast<unsigned>(rec->aadLen));
    GPC_PANIC("Wrong lengths", TEE_ERROR_BAD_PARAMETERS);
  }
}

void drop_aad(gp_op_record *rec) {
  if (rec->aadBuf == nullptr) return;
  // Wiped before it is freed. The size comes from aadLen, so that field must still describe this
  // buffer when the function runs.
  secure_fill(rec->aadBuf, 0, rec->aadLen);
  TEE_Free(rec->aadBuf);
  rec->aadBuf = nullptr;
}

// The final's parameter rules, shared by both directions.
void check_final_params(const void *srcData, uint32_t srcLen, const void *destData, const uint32_t *destLen,
                        bool tag_missing) {
  // destLen is tested before it is read. A null source is allowed only with length 0 and a null
  // destination only with *destLen of 0; srcLen must be whole 16-byte blocks, so 0 and 32 pass and
  // 20 panics.
  if ((srcData == nullptr && srcLen != 0) || srcLen % 16 != 0 || destLen == nullptr || tag_missing ||
      (destData == nullptr && *destLen != 0))
    GPC_PANIC("Invalid parameters", TEE_ERROR_BAD_PARAMETERS);
}

}  // namespace

extern "C" {

TEE_Result TEE_AEInit(TEE_OperationHandle operation, const void *nonce, uint32_t nonceLen, uint32_t tagLen,
                      uint32_t AADLen, uint32_t payloadLen) {
  if (nonce == nullptr || nonceLen == 0 || operation == nullptr) GPC_PANIC0(TEE_ERROR_BAD_PARAMETERS);
  gp_op_record *rec = gp_record(gp_container(operation));
  if (rec == nullptr || !(rec->handleState & TEE_HANDLE_FLAG_KEY_SET)) GPC_PANIC0(TEE_ERROR_BAD_PARAMETERS);
  // An operation that has taken data is ACTIVE, so starting over in the middle of a message
  // panics.
  if (rec->operationState != TEE_OPERATION_STATE_INITIAL) GPC_PANIC0(TEE_ERROR_BAD_STATE);
  if (rec->algoClass != TEE_OPERATION_AE) GPC_PANIC0(TEE_ERROR_BAD_PARAMETERS);
  koru_log(KORU_LOG_TRACE, "AAD length = %u", static_cast<unsigned>(AADLen));
  koru_log(KORU_LOG_TRACE, "tagLen     = %u", static_cast<unsigned>(tagLen));
  koru_log(KORU_LOG_TRACE, "nonceLen   = %u", static_cast<unsigned>(nonceLen));
  koru_log(KORU_LOG_TRACE, "payloadLen = %u", static_cast<unsigned>(payloadLen));
  // tagLen is in bits here. CCM takes 32 to 128 in steps of 16, GCM 96 to 128 in steps of 8; 104
  // is fine for GCM and refused for CCM (104 % 16 = 8).
  bool tag_ok = is_ccm(rec) ? tagLen >= 32 && tagLen <= 128 && tagLen % 16 == 0
                            : tagLen >= 96 && tagLen <= 128 && tagLen % 8 == 0;
  if (!tag_ok) return TEE_ERROR_NOT_SUPPORTED;
  if (is_ccm(rec) && (nonceLen < 7 || nonceLen > 13)) GPC_PANIC0(TEE_ERROR_BAD_PARAMETERS);
  // Must come before aadLen is overwritten, because the wipe uses the old length.
  drop_aad(rec);
  rec->aadLen = AADLen;
  // Kept in bytes from here on: 128 bits become 16.
  rec->tagLen = (tagLen + 7) / 8;
  rec->payloadLen = payloadLen;
  rec->aadReceived = rec->payloadReceived = 0;
  rec->finalised = 0;
  // Each message rebuilds the mode state (the key is kept), so a second
  // message on the operation starts as cleanly as the first.
  uint32_t mode = is_ccm(rec) ? KORU_SW_MODE_CCM : KORU_SW_MODE_GCM;
  if (koru_SW_Cipher_SetParam(rec->context, KORU_SW_PARAM_MODE, &mode, 4) != KORU_SW_OK ||
      koru_SW_Cipher_SetParam(rec->context, KORU_SW_PARAM_IV, nonce, nonceLen) != KORU_SW_OK ||
      koru_SW_Cipher_SetParam(rec->context, KORU_SW_PARAM_CCM_PAYLOAD_LEN, &payloadLen, 4) != KORU_SW_OK)
    GPC_PANIC0(TEE_ERROR_GENERIC);
  if (is_ccm(rec)) {
    uint8_t zeros[16] = {};
    // CCM works the tag length into its first block, so it has to be set before any data. The
    // zeros only carry the length; 16 bytes are enough because tagLen is at most 128 bits.
    // Decryption sets the real tag in its final.
    if (koru_SW_Cipher_SetParam(rec->context, KORU_SW_PARAM_TAG, zeros, rec->tagLen) != KORU_SW_OK)
      GPC_PANIC0(TEE_ERROR_GENERIC);
    // Owned by the record until drop_aad releases it, at the next init or after a successful
    // final.
    rec->aadBuf = static_cast<uint8_t *>(TEE_Malloc(AADLen, 0));
    if (rec->aadBuf == nullptr) GPC_PANIC0(TEE_ERROR_OUT_OF_MEMORY);
    if (koru_SW_Cipher_SetParam(rec->context, KORU_SW_PARAM_CCM_AAD_LEN, rec->aadBuf, AADLen) != KORU_SW_OK)
      GPC_PANIC0(TEE_ERROR_GENERIC);
  }
  rec->handleState |= TEE_HANDLE_FLAG_INITIALIZED;
  return TEE_SUCCESS;
}

void TEE_AEUpdateAAD(TEE_OperationHandle operation, const void *AADdata, uint32_t AADdataLen) {
  gp_op_record *rec = ae_record(operation);
  if (!(rec->handleState & TEE_HANDLE_FLAG_INITIALIZED) || rec->algoClass != TEE_OPERATION_AE ||
      (AADdata == nullptr && AADdataLen != 0))
    GPC_PANIC0(TEE_ERROR_BAD_PARAMETERS);
  if (is_ccm(rec) && rec->aadReceived + AADdataLen > rec->aadLen) GPC_PANIC0(TEE_ERROR_BAD_PARAMETERS);
  if (AADdataLen != 0) {
    uint32_t r = koru_SW_AE_UpdateAAD(rec->context, AADdata, AADdataLen);
    if (r != KORU_SW_OK) {
      koru_log(KORU_LOG_TRACE, "%d error returned by UpdateAAD = 0x%x", __LINE__, static_cast<unsigned>(r));
      GPC_PANIC0(TEE_ERROR_GENERIC);
    }
  }
  rec->aadReceived += AADdataLen;
  rec->operationState = TEE_OPERATION_STATE_ACTIVE;
}

TEE_Result TEE_AEUpdate(TEE_OperationHandle operation, const void *srcData, uint32_t srcLen, void *destData,
                        uint32_t *destLen) {
  koru_log(KORU_LOG_TRACE, "[%s] srcLen=%zu", __func__, static_cast<size_t>(destLen ? *destLen : 0));
  if (operation == nullptr || srcData == nullptr || srcLen % 16 != 0 || destData == nullptr || destLen == nullptr)
    GPC_PANIC0(TEE_ERROR_BAD_PARAMETERS);
  // Returned before the record is touched, so the caller can repeat the call with a larger buffer.
  if (*destLen < srcLen) {
    *destLen = srcLen;
    return TEE_ERROR_SHORT_BUFFER;
  }
  gp_op_record *rec = ae_record(operation);
  check_ready(rec);
  // CCM needs all of its associated data before the first payload byte, since it authenticates
  // them in that order.
  if (is_ccm(rec) &&
      (rec->payloadReceived + srcLen > rec->payloadLen || rec->aadLen == 0 || rec->aadReceived != rec->aadLen))
    GPC_PANIC0(TEE_ERROR_BAD_PARAMETERS);
  koru_log(KORU_LOG_TRACE, "%d src length = %u", __LINE__, static_cast<unsigned>(srcLen));
  koru_log(KORU_LOG_TRACE, "%d dest length = %u", __LINE__, static_cast<unsigned>(*destLen));
  if (srcLen != 0) {
    koru_sw_buf in{const_cast<void *>(srcData), srcLen};
    koru_sw_buf out{destData, *destLen};
    koru_sw_buf_list list{&out, 1};
    uint32_t r = koru_SW_AE_UpdateData(rec->context, &in, 1, &list);
    if (r != KORU_SW_OK) {
      koru_log(KORU_LOG_TRACE, "%d error returned by UpdateData = 0x%x", __LINE__, static_cast<unsigned>(r));
      GPC_PANIC0(TEE_ERROR_GENERIC);
    }
  }
  *destLen = srcLen;
  rec->payloadReceived += srcLen;
  rec->operationState = TEE_OPERATION_STATE_ACTIVE;
  return TEE_SUCCESS;
}

TEE_Result TEE_AEEncryptFinal(TEE_OperationHandle operation, const void *srcData, uint32_t srcLen, void *destData,
                              uint32_t *destLen, void *tag, uint32_t *tagLen) {
  if (operation == nullptr) GPC_PANIC("Invalid parameters", TEE_ERROR_BAD_PARAMETERS);
  check_final_params(srcData, srcLen, destData, destLen, tag == nullptr || tagLen == nullptr);
  // A null destination counts as no room, which is enough only when srcLen is 0.
  uint32_t room = destData == nullptr ? 0 : *destLen;
  // Room for 16 tag bytes is required even when the operation's tag is shorter; the real length is
  // written back on success. Both sizes are reported together, before any state changes.
  if (room < srcLen || *tagLen < 16) {
    if (room < srcLen) *destLen = srcLen;
    if (*tagLen < 16) *tagLen = 16;
    return TEE_ERROR_SHORT_BUFFER;
  }
  gp_op_record *rec = ae_record(operation);
  check_ready(rec);
  check_totals(rec, srcLen);
  koru_log(KORU_LOG_TRACE, "%d src length        = %u", __LINE__, static_cast<unsigned>(srcLen));
  koru_log(KORU_LOG_TRACE, "%d dest length       = %u", __LINE__, static_cast<unsigned>(room));
  koru_log(KORU_LOG_TRACE, "%d tag length before = %u", __LINE__, static_cast<unsigned>(*tagLen));
  koru_sw_buf in{const_cast<void *>(srcData), srcLen};
  koru_sw_buf out{destData, room};
  koru_sw_buf_list list{&out, 1};
  uint32_t r = koru_SW_AE_FinalData(rec->context, &in, 1, &list);
  if (r != KORU_SW_OK) {
    koru_log(KORU_LOG_ERROR, "%d error returned by AE_FinalData = 0x%x", __LINE__, static_cast<unsigned>(r));
    return TEE_ERROR_GENERIC;
  }
  *destLen = srcLen;
  r = koru_SW_Cipher_GetParam(rec->context, KORU_SW_PARAM_TAG, tag, rec->tagLen);
  if (r != KORU_SW_OK) {
    koru_log(KORU_LOG_ERROR, "%d error returned by GetParam = 0x%x", __LINE__, static_cast<unsigned>(r));
    return TEE_ERROR_GENERIC;
  }
  *tagLen = rec->tagLen;
  koru_log(KORU_LOG_TRACE, "%d tag length after = %u", __LINE__, static_cast<unsigned>(*tagLen));
  drop_aad(rec);
  rec->finalised = 1;
  rec->operationState = TEE_OPERATION_STATE_INITIAL;
  return TEE_SUCCESS;
}

TEE_Result TEE_AEDecryptFinal(TEE_OperationHandle operation, const void *srcData, uint32_t srcLen, void *destData,
                              uint32_t *destLen, const void *tag, uint32_t tagLen) {
  if (operation == nullptr) GPC_PANIC("Invalid parameters", TEE_ERROR_BAD_PARAMETERS);
  check_final_params(srcData, srcLen, destData, destLen, tag == nullptr);
  gp_op_record *rec = gp_record(gp_container(operation));
  if (rec == nullptr) return TEE_ERROR_BAD_PARAMETERS;
  check_ready(rec);
  uint32_t room = destData == nullptr ? 0 : *destLen;
  if (room < srcLen) {
    *destLen = srcLen;
    return TEE_ERROR_SHORT_BUFFER;
  }
  koru_log(KORU_LOG_TRACE, "%d src length  = %u", __LINE__, static_cast<unsigned>(srcLen));
  koru_log(KORU_LOG_TRACE, "%d dest length = %u", __LINE__, static_cast<unsigned>(room));
  koru_log(KORU_LOG_TRACE, "%d tag length  = %u", __LINE__, static_cast<unsigned>(tagLen));
  // In bytes, unlike the bit count given to TEE_AEInit. A tag of the wrong length is answered like
  // a forged one, before the context is touched.
  if (tagLen != rec->tagLen) return TEE_ERROR_MAC_INVALID;
  check_totals(rec, srcLen);
  koru_log(KORU_LOG_TRACE, "%d before SetParam = 0x%x", __LINE__, 0u);
  // The expected tag must be in the context before FinalData, which does the comparison and
  // reports a mismatch as KORU_SW_FAILURE.
  uint32_t r = koru_SW_Cipher_SetParam(rec->context, KORU_SW_PARAM_TAG, tag, tagLen);
  if (r != KORU_SW_OK) {
    koru_log(KORU_LOG_ERROR, "%d error returned by SetParam = 0x%x", __LINE__, static_cast<unsigned>(r));
    return TEE_ERROR_GENERIC;
  }
  koru_sw_buf in{const_cast<void *>(srcData), srcLen};
  koru_sw_buf out{destData, room};
  koru_sw_buf_list list{&out, 1};
  koru_log(KORU_LOG_TRACE, "%d before AE_FinalData = 0x%x", __LINE__, static_cast<unsigned>(r));
  r = koru_SW_AE_FinalData(rec->context, &in, 1, &list);
  koru_log(KORU_LOG_TRACE, "%d after AE_FinalData 0x%x", __LINE__, static_cast<unsigned>(r));
  if (r == KORU_SW_FAILURE) {
    // The plaintext of a forged message never reaches the caller.
    if (destData != nullptr && srcLen != 0) secure_fill(destData, 0, srcLen);
    return TEE_ERROR_MAC_INVALID;
  }
  if (r != KORU_SW_OK) {
    koru_log(KORU_LOG_ERROR, "%d error returned by AE_FinalData = 0x%x", __LINE__, static_cast<unsigned>(r));
    return TEE_ERROR_GENERIC;
  }
  *destLen = srcLen;
  drop_aad(rec);
  // Blocks further payload calls until the next init, which the INITIAL state now allows.
  rec->finalised = 1;
  rec->operationState = TEE_OPERATION_STATE_INITIAL;
  koru_log(KORU_LOG_TRACE, "%d result of AE_FinalData = 0x%x", __LINE__, static_cast<unsigned>(r));
  return TEE_SUCCESS;
}

}  // extern "C"
