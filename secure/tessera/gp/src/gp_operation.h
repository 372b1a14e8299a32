// What the GP operation functions share beyond the handle record: the class
// wildcard of the handle check, the nested operation of a CBC-MAC or CMAC,
// and the copy of a running state.
#pragma once

#include "gp_crypto.h"

constexpr uint32_t kGpAnyClass = 0xFFFFFFFFu;

inline TEE_OperationHandle gp_nested_operation(const gp_op_record *rec) {
  return reinterpret_cast<TEE_OperationHandle>(static_cast<uintptr_t>(rec->context));
}

// The back end's running state, then the record fields from the algorithm
// to the AAD buffer, from source to destination.
void GPCrypto_CopyCryptoHandle(gp_op_record *dst, const gp_op_record *src);
void GPCrypto_CopyOperationInfo(gp_op_record *dst, const gp_op_record *src);
