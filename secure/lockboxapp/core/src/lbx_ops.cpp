// Operations: begin opens the blob, checks the use and registers the record
// under a random handle; update and finish run on it; finish, abort and any
// failed update end it. Clients see only their cipher-operation object.
#include <cstring>

#include "koru_services.h"
#include "lbx_internal.h"

namespace {

lbx_handle_slot g_ops[16];

lbx_operation *find_op(uint64_t handle) {
  if (handle == 0) return nullptr;
  for (lbx_handle_slot &s : g_ops)
    if (s.handle == handle) return static_cast<lbx_operation *>(s.record);
  return nullptr;
}

void remove_op(uint64_t handle) {
  for (lbx_handle_slot &s : g_ops)
    if (s.handle == handle) s = lbx_handle_slot{};
}

const lbx_alg_ops *alg_of(const lbx_operation *op) {
  const lbx_tee_params &k = op->keyblob.teeParams;
  return lbx_get_alg_ops(k.algorithm_present ? k.algorithm : 0);
}

int32_t public_only(const lbx_alg_ops *alg, lbx_operation *op, uint8_t *flag) {
  *flag = 0;
  return alg->is_public_operation ? alg->is_public_operation(op, flag) : 0;
}

int32_t deserializeBegin(lbx_operation *op, uint32_t purpose, const uint8_t *blob, uint32_t blob_len,
                         const uint8_t *params, uint32_t params_len) {
  int32_t r = parseBeginInputs(op, params, params_len);
  if (r != 0) {
    LBX_FAIL("deserializeBegin", 1752, r);
    return r;
  }
  if (purpose > LBX_PURPOSE_VERIFY) {
    LBX_FAIL("deserializeBegin", 1754, LBX_ERROR_INVALID_TAG);
    return LBX_ERROR_INVALID_TAG;
  }
  op->algCtx.purpose_present = 1;
  op->algCtx.purpose = purpose;
  LBX_LOG("operation->algCtx.purpose: %u", purpose);
  uint32_t ver, patch;
  if ((r = lbx_query_boot_state(op, &ver, &patch)) != 0) {
    LBX_FAIL("deserializeBegin", 1760, r);
    return r;
  }
  if ((r = deserializeKeyBlobCommon(op, blob, blob_len, true, true)) != 0) LBX_FAIL("deserializeBegin", 1762, r);
  return r;
}

// The finish's parameters, its last data and its signature (each empty
// unless both address and length are given).
int32_t deserializeFinish(const uint8_t *params, uint32_t params_len, const uint8_t **data, uint32_t *len,
                          const uint8_t **sig, uint32_t *sig_len) {
  if (*data == nullptr || *len == 0) *len = 0;
  if (*sig == nullptr || *sig_len == 0) *sig_len = 0;
  const int32_t r = lbx_parse_update_finish(params, params_len);
  if (r != 0) LBX_FAIL("deserializeFinish", 1810, r);
  return r;
}

}  // namespace

uint64_t lbx_add_handle_in(lbx_handle_slot *table, uint64_t key, void *record, const char *who, uint32_t line) {
  for (uint32_t i = 0; i < 16; ++i) {
    lbx_handle_slot &s = table[i];
    if (s.handle != 0) continue;
    uint64_t h = 0;
    const uint32_t got = koru_prng_getdata(&h, sizeof h);
    // A handle of 0 would read as a free entry: draw again once.
    if (got == sizeof h && h == 0 && koru_prng_getdata(&h, sizeof h) != sizeof h) h = 0;
    if (got != sizeof h || h == 0) {
      LBX_FAIL(who, line, got);
      break;
    }
    s = lbx_handle_slot{h, key, record};
    return h;
  }
  LBX_LOG("free handle not found");
  return 0;
}

int32_t operation_begin_handler(uint32_t purpose, const uint8_t *blob, uint32_t blob_len, const uint8_t *params,
                                uint32_t params_len, Object env, lbx_rsp *rsp, uint64_t *handle) {
  lbx_operation *op = lbx_operation_new();
  if (op == nullptr) {
    LBX_FAIL("operation_begin_handler", 38, LBX_ERROR_MEMORY_ALLOCATION_FAILED);
    return LBX_ERROR_MEMORY_ALLOCATION_FAILED;
  }
  int32_t r = getAppId(op, env);
  if (r != 0) LBX_LOG("genKeyHandler call to getAppId failed with err: %d", r);
  const lbx_alg_ops *alg = nullptr;
  uint8_t pub = 0;
  uint32_t line = 47;
  bool begun = false;
  r = deserializeBegin(op, purpose, blob, blob_len, params, params_len);
  if (r == 0) {
    line = 50;
    alg = alg_of(op);
    if (alg == nullptr) r = LBX_ERROR_UNSUPPORTED_ALGORITHM;
  }
  if (r == 0) {
    line = 52;
    r = public_only(alg, op, &pub);
  }
  if (r == 0 && !pub && op->keyblob.teeParams.rollbackResistant) {
    line = 53;
    LBX_LOG("operation->keyblob.keyId: %llu", static_cast<unsigned long long>(op->keyblob.teeParams.keyId));
    r = lbx_check_key_id_rpmb(op->keyblob.teeParams.keyId);
    if (r) LBX_LOG("Failed in lbx_check_key_id_rpmb:%d", r);
  }
  if (r == 0) {
    line = 54;
    r = user_auth_begin(op, pub);
  }
  if (r == 0) {
    line = 55;
    r = alg->begin ? alg->begin(op) : LBX_ERROR_UNSUPPORTED_ALGORITHM;
    begun = true;
  }
  if (r == 0) {
    line = 56;
    r = lbx_write_begin_response(op, rsp);
  }
  if (r == 0) {
    const uint64_t h = lbx_add_handle_in(g_ops, 0, op, "lbx_add_handle", 69);
    if (h == 0) {
      r = LBX_ERROR_TOO_MANY_OPERATIONS;
    } else {
      op->handle = h;
      LBX_LOG("operation_handle: %zu", static_cast<size_t>(h));
      *handle = h;
      return 0;
    }
  }
  LBX_FAIL("operation_begin_handler", line, r);
  if (alg != nullptr && line >= 52 && alg->abort) {
    (void)begun;
    alg->abort(op);
  }
  if (rsp) rsp->used = 0;
  lbx_operation_free(op);
  return r;
}

int32_t operation_update_handler(uint64_t handle, const uint8_t *data, uint32_t len, const uint8_t *params,
                                 uint32_t params_len, lbx_rsp *rsp, uint32_t *consumed) {
  LBX_LOG("operation_handle: %zu", static_cast<size_t>(handle));
  lbx_operation *op = find_op(handle);
  if (op == nullptr) {
    LBX_FAIL("deserializeUpdate", 1780, LBX_ERROR_INVALID_OPERATION_HANDLE);
    return LBX_ERROR_INVALID_OPERATION_HANDLE;
  }
  const lbx_alg_ops *alg = nullptr;
  int32_t r = lbx_parse_update_finish(params, params_len);
  uint32_t line = 1782;
  if (r == 0) {
    if (data == nullptr || len == 0) len = 0;
    LBX_LOG("inputBuf.data_length: %u", len);
    line = 87;
    alg = alg_of(op);
    if (alg == nullptr || alg->update == nullptr) r = LBX_ERROR_UNSUPPORTED_ALGORITHM;
  }
  uint8_t pub = 0;
  if (r == 0) {
    line = 89;
    r = public_only(alg, op, &pub);
  }
  if (r == 0) {
    line = 90;
    r = user_auth_update(op, pub);
  }
  if (r == 0) {
    line = 93;
    uint8_t *out = rsp && rsp->data && rsp->capacity ? rsp->data : nullptr;
    uint32_t out_len = out ? rsp->capacity : 0, used = 0;
    r = alg->update(op, len ? data : nullptr, len, out, &out_len, &used);
    if (r == 0) {
      LBX_LOG("input_consumed: %u", used);
      LBX_LOG("output_length: %u", out_len);
      if (rsp) rsp->used = out_len;
      if (consumed) *consumed = used;
      return 0;
    }
  }
  // An update error ends the operation. The algorithm's state goes with it
  // even when the error came before the table was looked up (bad update
  // parameters), or its contexts would stay on the heap.
  LBX_FAIL("operation_update_handler", line, r);
  remove_op(handle);
  if (alg == nullptr) alg = alg_of(op);
  if (alg && alg->abort) alg->abort(op);
  lbx_operation_free(op);
  return r;
}

int32_t operation_finish_handler(uint64_t handle, const uint8_t *data, uint32_t len, const uint8_t *params,
                                 uint32_t params_len, const uint8_t *sig, uint32_t sig_len, lbx_rsp *rsp) {
  LBX_LOG("operation_handle: %zu", static_cast<size_t>(handle));
  lbx_operation *op = find_op(handle);
  if (op == nullptr) {
    LBX_FAIL("operation_finish_handler", 128, LBX_ERROR_INVALID_OPERATION_HANDLE);
    return LBX_ERROR_INVALID_OPERATION_HANDLE;
  }
  const lbx_alg_ops *alg = nullptr;
  uint32_t line = 128;
  int32_t r = deserializeFinish(params, params_len, &data, &len, &sig, &sig_len);
  if (r == 0) {
    LBX_LOG("input_length: %u", len);
    LBX_LOG("signature_length: %u", sig_len);
    line = 134;
    alg = alg_of(op);
    if (alg == nullptr || alg->finish == nullptr) r = LBX_ERROR_UNSUPPORTED_ALGORITHM;
  }
  uint8_t pub = 0;
  if (r == 0) {
    line = 135;
    r = public_only(alg, op, &pub);
  }
  if (r == 0) {
    line = 136;
    r = user_auth_finish(op, pub);
  }
  if (r == 0) {
    line = 140;
    uint8_t *out = rsp && rsp->data && rsp->capacity ? rsp->data : nullptr;
    uint32_t out_len = out ? rsp->capacity : 0;
    r = alg->finish(op, len ? data : nullptr, len, sig_len ? sig : nullptr, sig_len, out, &out_len);
    if (r == 0) {
      LBX_LOG("output_length: %u", out_len);
      if (rsp) rsp->used = out_len;
    }
  }
  if (r != 0 && r != LBX_ERROR_VERIFICATION_FAILED) LBX_FAIL("operation_finish_handler", line, r);
  // Finish ends the operation whatever its outcome. The algorithm's own
  // state goes with it: its abort runs only when its finish never did.
  remove_op(handle);
  if (line < 140 && alg == nullptr) alg = alg_of(op);
  if (line < 140 && alg && alg->abort) alg->abort(op);
  lbx_operation_free(op);
  return r;
}

int32_t operation_abort_handler(uint64_t handle) {
  lbx_operation *op = find_op(handle);
  if (op == nullptr) {
    LBX_FAIL("deserializeAbort", 1846, LBX_ERROR_INVALID_OPERATION_HANDLE);
    LBX_FAIL("operation_abort_handler", 165, LBX_ERROR_INVALID_OPERATION_HANDLE);
    return LBX_ERROR_INVALID_OPERATION_HANDLE;
  }
  const lbx_alg_ops *alg = alg_of(op);
  int32_t r = 0;
  if (alg == nullptr) {
    r = LBX_ERROR_UNSUPPORTED_ALGORITHM;
    LBX_FAIL("operation_abort_handler", 168, r);
  } else if (alg->abort) {
    r = alg->abort(op);
    if (r) LBX_FAIL("operation_abort_handler", 170, r);
  }
  remove_op(handle);
  lbx_operation_free(op);
  return r;
}

void lbx_operations_clear() {
  for (lbx_handle_slot &s : g_ops) {
    if (s.record) {
      lbx_operation *op = static_cast<lbx_operation *>(s.record);
      const lbx_alg_ops *alg = alg_of(op);
      if (alg && alg->abort) alg->abort(op);
      lbx_operation_free(op);
    }
    s = lbx_handle_slot{};
  }
}
