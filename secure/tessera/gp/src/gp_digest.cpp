// GP digest operations over the koru_SW hash contexts.
#include "gp_operation.h"
#include "koru_sw.h"

namespace {

uint32_t hash_id_of(uint32_t alg) {
  switch (alg & 0xFFu) {
  case 1: return KORU_SW_MD5;
  case 2: return KORU_SW_SHA1;
  case 3: return KORU_SW_SHA224;
  case 4: return KORU_SW_SHA256;
  case 5: return KORU_SW_SHA384;
  case 6: return KORU_SW_SHA512;
  default: return 0;
  }
}

gp_op_record *digest_record(TEE_OperationHandle operation) {
  TEE_Result r = GPCrypto_isTEEOperationHandleValid(operation, TEE_OPERATION_DIGEST);
  if (r != TEE_SUCCESS) GPC_PANIC("GPCrypto_isTEEOperationHandleValid() failed.", r);
  return gp_record(gp_container(operation));
}

}  // namespace

uint32_t gp_hash_id_of(uint32_t alg) { return hash_id_of(alg); }

extern "C" {

void TEE_DigestUpdate(TEE_OperationHandle operation, const void *chunk, uint32_t chunkSize) {
  gp_op_record *rec = digest_record(operation);
  // An empty chunk adds nothing; only a missing one of some length is wrong.
  if (chunkSize != 0) {
    koru_sw_buf b{const_cast<void *>(chunk), chunkSize};
    if (koru_SW_Hash_Update(rec->context, &b, 1) != KORU_SW_OK) {
      koru_SW_Hash_Deinit(&rec->context);
      GPC_PANIC("Failed, result =", TEE_ERROR_GENERIC);
    }
  }
  rec->operationState = TEE_OPERATION_STATE_ACTIVE;
}

TEE_Result TEE_DigestDoFinal(TEE_OperationHandle operation, const void *chunk, uint32_t chunkLen, void *hash,
                             uint32_t *hashLen) {
  gp_op_record *rec = digest_record(operation);
  if (chunk != nullptr) TEE_DigestUpdate(operation, chunk, chunkLen);
  if (hashLen == nullptr) GPC_PANIC0(TEE_ERROR_BAD_PARAMETERS);
  if (*hashLen < rec->digestLength) {
    // The caller learns the size needed; the chunk stays absorbed.
    *hashLen = rec->digestLength;
    return TEE_ERROR_SHORT_BUFFER;
  }
  if (hash == nullptr) GPC_PANIC0(TEE_ERROR_BAD_PARAMETERS);
  // Exactly the digest is written, whatever room the caller gave.
  koru_sw_buf out{hash, rec->digestLength};
  koru_sw_buf_list list{&out, 1};
  if (koru_SW_Hash_Final(rec->context, &list) != KORU_SW_OK || koru_SW_Hash_Deinit(&rec->context) != KORU_SW_OK ||
      koru_SW_Hash_Init(&rec->context, hash_id_of(rec->algorithm)) != KORU_SW_OK)
    GPC_PANIC("Failed, result =", TEE_ERROR_GENERIC);
  *hashLen = rec->digestLength;
  rec->finalised = 1;
  rec->operationState = TEE_OPERATION_STATE_INITIAL;
  return TEE_SUCCESS;
}

}  // extern "C"
