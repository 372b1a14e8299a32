// GP MAC operations: HMAC on a koru_SW HMAC context, CBC-MAC and CMAC on a
// nested GP cipher operation created by the MAC init.
#include <cstring>

#include "gp_operation.h"
#include "koru_sw.h"

// Defined in gp_digest.cpp: it maps the low byte of the algorithm, 1 to 6, to a hash and gives 0
// for the rest.
uint32_t gp_hash_id_of(uint32_t alg);

namespace {

// Apart from kInvalid, the values equal bits 8 to 11 of the algorithm id. kInvalid cannot come out
// of the mask in mac_kind_of, which clears bits 4 to 7.
enum mac_kind : uint32_t { kHmac = 0, kCbcMacNopad = 1, kCbcMacPkcs5 = 5, kCmac = 6, kInvalid = 0xFF };

// The subtraction turns the top digit of a MAC algorithm into 0, and the mask keeps that digit and
// bits 8 to 11. So 0x30000004 gives 0, kHmac, and 0x30000610 gives 6, kCmac, while 0x10000110
// gives 0xE00001 and ends as kInvalid.
uint32_t mac_kind_of(uint32_t alg) {
  uint32_t k = ((alg - 0x30000000u) >> 8) & 0xF0000Fu;
  return k == kHmac || k == kCbcMacNopad || k == kCbcMacPkcs5 || k == kCmac ? k : kInvalid;
}

gp_op_record *mac_record(TEE_OperationHandle operation) {
  TEE_Result r = GPCrypto_isTEEOperationHandleValid(operation, TEE_OPERATION_MAC);
  if (r != TEE_SUCCESS) GPC_PANIC("GPCrypto_isTEEOperationHandleValid() failed.", r);
  return gp_record(gp_container(operation));
}

uint32_t key_type_for(uint32_t alg) {
  switch (alg & 0xFFu) {
  case 0x11u: return TEE_TYPE_DES;
  case 0x13u: return TEE_TYPE_DES3;
  default: return TEE_TYPE_AES;
  }
}

// The context field holds a nested cipher handle for CBC-MAC and CMAC but a hash context for HMAC,
// so this is for the first two kinds. Clearing the field makes a second call do nothing.
void drop_nested(gp_op_record *rec) {
  if (rec->context != 0) TEE_FreeOperation(gp_nested_operation(rec));
  rec->context = 0;
}

// A temporary key object of the type and size holding the secret, or null.
TEE_ObjectHandle key_object(uint32_t type, uint32_t bits, const TEE_Attribute &secret, const char *alloc_msg,
                            const char *populate_msg) {
  TEE_ObjectHandle o = TEE_HANDLE_NULL;
  TEE_Result r = TEE_AllocateTransientObject(type, bits, &o);
  if (r != TEE_SUCCESS) {
    GPC_LOG(KORU_LOG_ERROR, alloc_msg, r);
    return TEE_HANDLE_NULL;
  }
  r = TEE_PopulateTransientObject(o, &secret, 1);
  if (r != TEE_SUCCESS) {
    GPC_LOG(KORU_LOG_ERROR, populate_msg, r);
    // The object is freed on this path, so a null result leaves the caller nothing to release; an
    // object that is returned is the caller's to free.
    TEE_FreeTransientObject(o);
    return TEE_HANDLE_NULL;
  }
  return o;
}

// L = E_K(0), then K1 and K2 by a doubling in GF(2^b) each (SP 800-38B).
void cmac_subkeys(const gp_op_record *rec, const TEE_Attribute &secret, uint8_t k1[16], uint8_t k2[16]) {
  const uint32_t b = rec->blockSize;
  std::memset(k1, 0, 16);
  std::memset(k2, 0, 16);
  if (b != 16 && b != 8) return;
  TEE_OperationHandle ecb = TEE_HANDLE_NULL;
  uint32_t bits = 8 * secret.content.ref.length;
  // L has to be a single plain block encryption. Clearing bits 8 to 11 takes a chaining cipher id
  // to ECB, as 0x10000110, AES CBC without padding, becomes 0x10000010.
  if (TEE_AllocateOperation(&ecb, rec->underlying & ~0xF00u, TEE_MODE_ENCRYPT, bits) != TEE_SUCCESS) return;
  TEE_ObjectHandle o = key_object(TEE_TYPE_AES, bits, secret, "TEE_AllocateTransientObject() failed for CMAC",
                                  "TEE_PopulateTransientObject() failed for CMAC");
  if (o == TEE_HANDLE_NULL) {
    TEE_FreeOperation(ecb);
    return;
  }
  TEE_SetOperationKey(ecb, o);
  TEE_FreeTransientObject(o);
  TEE_CipherInit(ecb, nullptr, 0);
  uint8_t zero[16] = {}, l[16] = {};
  uint32_t n = b;
  TEE_CipherDoFinal(ecb, zero, b, l, &n);
  TEE_FreeOperation(ecb);
  const uint8_t rb = b == 16 ? 0x87 : 0x1B;
  // Shifts the block left by one bit and, if a set bit fell off the top, folds it back in by xor
  // with rb. For a 16-byte block that starts with 80 and ends with 01, the last byte becomes 02,
  // and 02 xor 87 gives 85.
  auto dbl = [b, rb](const uint8_t *in, uint8_t *out) {
    uint8_t carry = in[0] >> 7;
    for (uint32_t i = 0; i + 1 < b; i++) out[i] = static_cast<uint8_t>((in[i] << 1) | (in[i + 1] >> 7));
    out[b - 1] = static_cast<uint8_t>(in[b - 1] << 1);
    if (carry) out[b - 1] ^= rb;
  };
  dbl(l, k1);
  dbl(k1, k2);
  secure_fill(l, 0, sizeof l);
}

}  // namespace

extern "C" {

// Collects message bytes into blocks and runs them through the nested CBC cipher, whose chaining
// value carries the MAC from call to call. With final set, the pending block is masked with a
// subkey and encrypted into out, which must then be given together with outLen.
TEE_Result GPCrypto_CMACAddData(TEE_OperationHandle operation, uint32_t final, const void *data, uint32_t dataLen,
                                void *out, uint32_t *outLen) {
  gp_key_container *c = gp_container(operation);
  gp_op_record *rec = gp_record(c);
  if ((data == nullptr && dataLen != 0) || (final && (out == nullptr || outLen == nullptr)))
    return TEE_ERROR_BAD_PARAMETERS;
  const uint32_t b = rec->blockSize;
  const auto *p = static_cast<const uint8_t *>(data);
  uint8_t scratch[16];
  // The last block, full or not, always stays pending for the final.
  while (dataLen > 0) {
    // A full block is encrypted once more data follows it, because the last block needs a subkey
    // first. With 16-byte blocks, 20 bytes leave 4 pending; 12 more fill the block, and it stays
    // there.
    if (rec->buffered == b) {
      uint32_t n = sizeof scratch;
      if (TEE_CipherUpdate(gp_nested_operation(rec), rec->blockBuf, b, scratch, &n) != TEE_SUCCESS)
        GPC_LOG(KORU_LOG_ERROR, "TEE_CipherUpdate() failed for CMAC", TEE_ERROR_GENERIC);
      rec->buffered = 0;
    }
    uint32_t take = b - rec->buffered < dataLen ? b - rec->buffered : dataLen;
    std::memcpy(rec->blockBuf + rec->buffered, p, take);
    rec->buffered += take;
    p += take;
    dataLen -= take;
  }
  if (!final) {
    if (outLen != nullptr) *outLen = 0;
    return TEE_SUCCESS;
  }
  uint8_t k1[16], k2[16];
  const TEE_Attribute *secret = gp_find_slot(c, TEE_ATTR_SECRET_VALUE);
  if (secret != nullptr) {
    cmac_subkeys(rec, *secret, k1, k2);
  } else {
    std::memset(k1, 0, sizeof k1);
    std::memset(k2, 0, sizeof k2);
  }
  // A short last block gets a 0x80 byte, zeros and K2; a full one gets K1 and no padding. The two
  // subkeys keep a message apart from another that already ends in those padding bytes. An empty
  // message counts as short.
  if (rec->buffered < b) {
    rec->blockBuf[rec->buffered] = 0x80;
    std::memset(rec->blockBuf + rec->buffered + 1, 0, b - rec->buffered - 1);
    for (uint32_t i = 0; i < b; i++) rec->blockBuf[i] ^= k2[i];
  } else {
    for (uint32_t i = 0; i < b; i++) rec->blockBuf[i] ^= k1[i];
  }
  secure_fill(k1, 0, sizeof k1);
  secure_fill(k2, 0, sizeof k2);
  TEE_Result r = TEE_CipherDoFinal(gp_nested_operation(rec), rec->blockBuf, b, out, outLen);
  secure_fill(rec->blockBuf, 0, b);
  rec->buffered = 0;
  return r;
}

// Sets up a fresh context for one message: a keyed HMAC context, or a nested cipher in encrypt
// mode that holds the key. It has to run before each message, since the final calls leave the
// operation outside the ACTIVE state.
void TEE_MACInit(TEE_OperationHandle operation, const void *IV, uint32_t IVLen) {
  gp_op_record *rec = mac_record(operation);
  gp_key_container *c = gp_container(operation);
  if ((IV == nullptr && IVLen != 0) || (IVLen != 0 && IVLen != rec->blockSize)) GPC_PANIC0(TEE_ERROR_BAD_PARAMETERS);
  const TEE_Attribute *secret = gp_find_slot(c, TEE_ATTR_SECRET_VALUE);
  if (secret == nullptr || !(rec->handleState & TEE_HANDLE_FLAG_KEY_SET))
    GPC_PANIC("Key not set", TEE_ERROR_BAD_PARAMETERS);
  if (rec->operationState != TEE_OPERATION_STATE_INITIAL) {
    GPC_LOG(KORU_LOG_ERROR, "TEE_ResetOperation() for operation do reset the operation", TEE_ERROR_BAD_STATE);
    TEE_ResetOperation(operation);
  }
  switch (mac_kind_of(rec->algorithm)) {
  case kHmac: {
    uint32_t id = gp_hash_id_of(rec->algorithm);
    if (id == 0) GPC_PANIC("HMAC Algo Not supported, algo=", TEE_ERROR_NOT_SUPPORTED);
    // A new message on a used operation starts on a fresh context.
    if (rec->context != 0) koru_SW_Hmac_Deinit(&rec->context);
    if (koru_SW_Hmac_Init(&rec->context, id) != KORU_SW_OK) GPC_PANIC("koru_SW_Hmac_Init() failed.", TEE_ERROR_GENERIC);
    if (gp_find_slot(c, TEE_ATTR_SECRET_VALUE) == nullptr || !(rec->handleState & TEE_HANDLE_FLAG_KEY_SET))
      GPC_PANIC("Key not set.", TEE_ERROR_BAD_PARAMETERS);
    if (koru_SW_Hash_SetParam(rec->context, KORU_SW_HASH_PARAM_HMAC_KEY, secret->content.ref.buffer,
                              secret->content.ref.length, id) != KORU_SW_OK)
      GPC_PANIC("koru_SW_Hash_SetParam() failed for set ipad hash.", TEE_ERROR_GENERIC);
    break;
  }
  case kCbcMacNopad:
  case kCbcMacPkcs5:
  case kCmac: {
    koru_log(KORU_LOG_TRACE, "[%s] Mac Init: CBC-MAC or CMAC algorithm=[0x%x]", __func__,
             static_cast<unsigned>(rec->algorithm));
    // The handle of an earlier message's cipher would be lost when the context is overwritten
    // below, so that cipher is freed first.
    drop_nested(rec);
    TEE_OperationHandle nested = TEE_HANDLE_NULL;
    TEE_Result r = TEE_AllocateOperation(&nested, rec->underlying, TEE_MODE_ENCRYPT, rec->maxKeySize);
    if (r != TEE_SUCCESS) {
      GPC_LOG(KORU_LOG_ERROR, "TEE_AllocateOperation() failed for CBC-MAC", r);
      rec->context = 0;
      return;
    }
    // Stored before the key is set, so that drop_nested can free the cipher on the failure paths
    // that follow.
    rec->context = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(nested));
    TEE_ObjectHandle o = key_object(key_type_for(rec->algorithm), rec->maxKeySize, *secret,
                                    "TEE_AllocateTransientObject() failed for CBC-MAC Key",
                                    "TEE_PopulateTransientObject() failed for CBC-MAC Key");
    // The function has no result, so a failed setup shows in the log and in the state: returning
    // here skips the switch to ACTIVE, without which TEE_MACUpdate panics.
    if (o == TEE_HANDLE_NULL) {
      drop_nested(rec);
      return;
    }
    if (TEE_SetOperationKey(nested, o) != TEE_SUCCESS) {
      GPC_LOG(KORU_LOG_ERROR, "TEE_SetOperationKey() failed for CBC-MAC", TEE_ERROR_GENERIC);
      TEE_FreeTransientObject(o);
      drop_nested(rec);
      return;
    }
    uint8_t zero_iv[16] = {};
    // IVLen is either 0 or blockSize by now, so blockSize is the right length for the caller's IV
    // and for the zero one.
    TEE_CipherInit(nested, IVLen != 0 ? IV : zero_iv, rec->blockSize);
    TEE_FreeTransientObject(o);
    break;
  }
  default:
    koru_log(KORU_LOG_ERROR, "Mac Init: Invalid algorithm=[0x%x]", static_cast<unsigned>(rec->algorithm));
    GPC_PANIC0(TEE_ERROR_NOT_SUPPORTED);
  }
  rec->handleState |= TEE_HANDLE_FLAG_INITIALIZED;
  rec->operationState = TEE_OPERATION_STATE_ACTIVE;
  // Bytes left over from an abandoned CMAC must not enter the new message, and a finalised flag
  // still set would make the next update panic.
  rec->buffered = 0;
  rec->finalised = 0;
}

void TEE_MACUpdate(TEE_OperationHandle operation, const void *chunk, uint32_t chunkSize) {
  gp_op_record *rec = mac_record(operation);
  if (rec->operationState != TEE_OPERATION_STATE_ACTIVE || !(rec->handleState & TEE_HANDLE_FLAG_KEY_SET)) {
    GPC_LOG(KORU_LOG_ERROR, "TEE_MACUpdate() Failed.", TEE_ERROR_BAD_STATE);
    GPC_PANIC("Key Not set", TEE_ERROR_BAD_STATE);
  }
  if (rec->finalised || (chunk == nullptr && chunkSize != 0)) {
    GPC_LOG(KORU_LOG_ERROR, "TEE_MACUpdate() Failed.", TEE_ERROR_BAD_PARAMETERS);
    GPC_PANIC0(TEE_ERROR_BAD_PARAMETERS);
  }
  if (chunkSize == 0) return;
  switch (mac_kind_of(rec->algorithm)) {
  case kCbcMacNopad:
  case kCbcMacPkcs5: {
    koru_log(KORU_LOG_TRACE, "[%s] Mac Update: CBC-MAC algorithm=[0x%x]", __func__,
             static_cast<unsigned>(rec->algorithm));
    // The cipher may release bytes held back from earlier calls, so the output can be longer than
    // the chunk, and a block of extra room is added. The output itself is thrown away, as the MAC
    // lives on in the chaining state.
    uint32_t cap = rec->blockSize + chunkSize;
    void *scratch = TEE_Malloc(cap, 0);
    if (scratch == nullptr) GPC_PANIC("Out of memory", TEE_ERROR_OUT_OF_MEMORY);
    TEE_Result r = TEE_CipherUpdate(gp_nested_operation(rec), chunk, chunkSize, scratch, &cap);
    // The size is worked out again because cap was handed to the cipher to overwrite. The blocks
    // are wiped since each is the MAC of a shorter message.
    secure_fill(scratch, 0, rec->blockSize + chunkSize);
    TEE_Free(scratch);
    if (r != TEE_SUCCESS) GPC_PANIC("CBC-MAC failed to update", r);
    break;
  }
  case kHmac: {
    koru_log(KORU_LOG_TRACE, "[%s] Mac Update: HMAC algorithm=[0x%x]", __func__, static_cast<unsigned>(rec->algorithm));
    if (gp_hash_id_of(rec->algorithm) == 0) GPC_PANIC("HMAC Algo Not supported algo=", TEE_ERROR_NOT_SUPPORTED);
    koru_sw_buf b{const_cast<void *>(chunk), chunkSize};
    if (koru_SW_Hmac_Update(rec->context, &b, 1) != KORU_SW_OK)
      GPC_PANIC("koru_SW_Hmac_Update() failed for chunk.", TEE_ERROR_GENERIC);
    break;
  }
  case kCmac: {
    koru_log(KORU_LOG_TRACE, "[%s] Mac Update: CMAC algorithm=[0x%x]", __func__, static_cast<unsigned>(rec->algorithm));
    TEE_Result r = GPCrypto_CMACAddData(operation, 0, chunk, chunkSize, nullptr, nullptr);
    if (r != TEE_SUCCESS) GPC_PANIC("CMAC failed to update", r);
    break;
  }
  default:
    koru_log(KORU_LOG_TRACE, "[%s] Mac Update: Invalid algorithm=[0x%x]", __func__,
             static_cast<unsigned>(rec->algorithm));
    GPC_PANIC0(TEE_ERROR_BAD_PARAMETERS);
  }
}

// Takes in the last piece of the message, writes the MAC and ends the message. Misuse, such as a
// null buffer or a second final without a new init, panics; a short buffer is reported to the
// caller.
TEE_Result TEE_MACComputeFinal(TEE_OperationHandle operation, const void *message, uint32_t messageLen, void *mac,
                               uint32_t *macLen) {
  gp_op_record *rec = mac_record(operation);
  gp_key_container *c = gp_container(operation);
  if (mac == nullptr || macLen == nullptr || (message == nullptr && messageLen != 0) || rec->finalised)
    GPC_PANIC0(TEE_ERROR_BAD_PARAMETERS);
  if (gp_find_slot(c, TEE_ATTR_SECRET_VALUE) == nullptr || rec->operationState != TEE_OPERATION_STATE_ACTIVE ||
      !(rec->handleState & TEE_HANDLE_FLAG_KEY_SET))
    GPC_PANIC0(TEE_ERROR_BAD_STATE);
  // Tested before the message is taken in and before finalised is set, so the caller can repeat
  // the call with the same message and a larger buffer.
  if (*macLen < rec->digestLength) {
    GPC_LOG(KORU_LOG_ERROR, "MAC buffer too small", TEE_ERROR_SHORT_BUFFER);
    *macLen = rec->digestLength;
    return TEE_ERROR_SHORT_BUFFER;
  }
  rec->finalised = 1;
  TEE_Result result = TEE_SUCCESS;
  switch (mac_kind_of(rec->algorithm)) {
  case kHmac: {
    koru_log(KORU_LOG_TRACE, "[%s] Mac Compute Final: HMAC algorithm=[0x%x]", __func__,
             static_cast<unsigned>(rec->algorithm));
    if (messageLen != 0) {
      koru_sw_buf b{const_cast<void *>(message), messageLen};
      if (koru_SW_Hmac_Update(rec->context, &b, 1) != KORU_SW_OK)
        GPC_PANIC("koru_SW_Hmac_Update() failed for message.", TEE_ERROR_GENERIC);
    }
    *macLen = rec->digestLength;
    koru_sw_buf out{mac, rec->digestLength};
    koru_sw_buf_list list{&out, 1};
    if (koru_SW_Hmac_Final(rec->context, &list) != KORU_SW_OK)
      GPC_PANIC("koru_SW_Hmac_Final() failed.", TEE_ERROR_GENERIC);
    break;
  }
  case kCmac: {
    koru_log(KORU_LOG_TRACE, "[%s] Mac Compute Final: CMAC algorithm=[0x%x]", __func__,
             static_cast<unsigned>(rec->algorithm));
    // The cipher final writes one block: exactly the MAC, never past it.
    uint32_t n = rec->digestLength;
    result = GPCrypto_CMACAddData(operation, 1, message, messageLen, mac, &n);
    *macLen = n;
    drop_nested(rec);
    break;
  }
  case kCbcMacNopad:
  case kCbcMacPkcs5: {
    koru_log(KORU_LOG_TRACE, "[%s] Mac Compute Final: CBC-MAC algorithm=[0x%x]", __func__,
             static_cast<unsigned>(rec->algorithm));
    const uint32_t b = rec->blockSize;
    const gp_op_record *nested = gp_record(gp_container(gp_nested_operation(rec)));
    // Bytes still pending in the nested cipher count towards the padding. With 16-byte blocks, 5
    // pending and 20 new bytes make 25, so pad is 7 and the total is 32. A total that is already a
    // multiple of 16 gets a whole block of padding. Without PKCS5, pad is 0.
    uint32_t total = nested->buffered + messageLen;
    uint32_t pad = mac_kind_of(rec->algorithm) == kCbcMacPkcs5 ? b - total % b : 0;
    koru_log(KORU_LOG_TRACE, "[%s] Mac Compute Final: total %d(%d), block %d, pad %d", __func__,
             static_cast<int>(total), static_cast<int>(messageLen), static_cast<int>(b), static_cast<int>(pad));
    uint32_t cap = b + total + pad;
    auto *in = static_cast<uint8_t *>(TEE_Malloc(cap, 0));
    auto *outb = static_cast<uint8_t *>(TEE_Malloc(cap, 0));
    if (in == nullptr || outb == nullptr) GPC_PANIC0(TEE_ERROR_OUT_OF_MEMORY);
    if (messageLen != 0) std::memcpy(in, message, messageLen);
    // PKCS#5 padding repeats its own length in each byte, so 7 bytes of padding are seven times
    // 07.
    std::memset(in + messageLen, static_cast<int>(pad), pad);
    uint32_t produced = cap;
    TEE_Result r = TEE_CipherDoFinal(gp_nested_operation(rec), in, messageLen + pad, outb, &produced);
    // Dropped before the result is tested, so the panic path frees the cipher too. The nested
    // record must not be read from here on.
    drop_nested(rec);
    if (r != TEE_SUCCESS || produced < rec->digestLength) GPC_PANIC0(TEE_ERROR_GENERIC);
    // The MAC is the end of the ciphertext: with 32 bytes produced and a digestLength of 16, bytes
    // 16 to 31 are copied.
    std::memcpy(mac, outb + produced - rec->digestLength, rec->digestLength);
    *macLen = rec->digestLength;
    secure_fill(in, 0, cap);
    secure_fill(outb, 0, cap);
    TEE_Free(in);
    TEE_Free(outb);
    break;
  }
  default:
    koru_log(KORU_LOG_TRACE, "[%s] Mac Compute Final: Invalid algorithm=[0x%x]", __func__,
             static_cast<unsigned>(rec->algorithm));
    GPC_PANIC0(TEE_ERROR_BAD_PARAMETERS);
  }
  // Both the update and the final demand ACTIVE, so TEE_MACInit has to run before the next
  // message.
  rec->operationState = TEE_OPERATION_STATE_INITIAL;
  return result;
}

// Computes the MAC into a buffer of its own and compares it with the caller's. A mismatch is an
// ordinary result, TEE_ERROR_MAC_INVALID, whereas a computation that fails panics. Either way the
// message is finished and cannot be compared again without a new init.
TEE_Result TEE_MACCompareFinal(TEE_OperationHandle operation, const void *message, uint32_t messageLen,
                               const void *mac, uint32_t macLen) {
  gp_op_record *rec = mac_record(operation);
  if (mac == nullptr) GPC_PANIC("Bad Parameters. mac=NULL", TEE_ERROR_BAD_PARAMETERS);
  uint32_t n = rec->digestLength;
  auto *computed = static_cast<uint8_t *>(TEE_Malloc(n, 0));
  if (computed == nullptr) GPC_PANIC("Out of memory. ", TEE_ERROR_OUT_OF_MEMORY);
  TEE_Result r = TEE_MACComputeFinal(operation, message, messageLen, computed, &n);
  if (r != TEE_SUCCESS) GPC_PANIC("TEE_MACComputeFinal() Failed. ", r);
  TEE_Result result = TEE_SUCCESS;
  // The length is tested first, since comparing n bytes would read past a shorter mac.
  // timesafe_memcmp does not reveal through its timing where the first difference lies.
  if (macLen != n || timesafe_memcmp(computed, mac, n) != 0) {
    GPC_LOG(KORU_LOG_ERROR, "timesafe_memcmp() Failed ", TEE_ERROR_MAC_INVALID);
    result = TEE_ERROR_MAC_INVALID;
  }
  // After a mismatch this buffer holds the correct MAC for the message, so it is wiped before it
  // goes back to the heap.
  secure_fill(computed, 0, rec->digestLength);
  TEE_Free(computed);
  rec->finalised = 1;
  rec->operationState = TEE_OPERATION_STATE_INITIAL;
  return result;
}

}  // extern "C"
