// The four key commands: generate, import, export of the public key, and
// the characteristics of a key. Each runs on a fresh operation record that
// is wiped and freed before it returns.
#include "lbx_internal.h"

namespace {

lbx_operation *prologue(const char *who, uint32_t line, Object env) {
  lbx_operation *op = lbx_operation_new();
  if (op == nullptr) {
    LBX_FAIL(who, line, LBX_ERROR_MEMORY_ALLOCATION_FAILED);
    return nullptr;
  }
  const int32_t r = getAppId(op, env);
  // Without credentials the key is bound to the absence of an application id.
  if (r != 0) LBX_LOG("genKeyHandler call to getAppId failed with err: %d", r);
  return op;
}

int32_t fail(const char *who, uint32_t line, int32_t r, lbx_operation *op, lbx_rsp *rsp) {
  LBX_FAIL(who, line, r);
  rsp->used = 0;
  lbx_operation_free(op);
  return r;
}

const lbx_alg_ops *alg_of(const lbx_operation *op) {
  const lbx_tee_params &k = op->keyblob.teeParams;
  return lbx_get_alg_ops(k.algorithm_present ? k.algorithm : 0);
}

// The whole input is the blob, checked for its version and decrypted.
int32_t open_blob(lbx_operation *op, const uint8_t *blob, uint32_t len) {
  uint32_t ver, patch;
  const int32_t r = lbx_query_boot_state(op, &ver, &patch);
  return r ? r : deserializeKeyBlobCommon(op, blob, len, true, true);
}
int32_t deserializeExport(lbx_operation *op, const uint8_t *blob, uint32_t len) { return open_blob(op, blob, len); }
int32_t deserializeGetCharacteristics(lbx_operation *op, const uint8_t *blob, uint32_t len) {
  return open_blob(op, blob, len);
}

// A secure-processor key is made by its plug-in; when that fails the key is
// made in software only where the configuration says so.
int32_t generate_key_material(lbx_operation *op, const char *who) {
  const lbx_alg_ops *alg = alg_of(op);
  if (!lbx_is_spu_key(op)) {
    if (alg == nullptr || alg->generate == nullptr) return LBX_FAIL(who, 72, LBX_ERROR_UNSUPPORTED_ALGORITHM), LBX_ERROR_UNSUPPORTED_ALGORITHM;
    const int32_t r = alg->generate(op);
    if (r) LBX_FAIL(who, 73, r);
    return r;
  }
  int32_t r = generateKeySpu(op);
  if (r == 0) return 0;
  LBX_LOG("generateKeySpu failed with ret: %d", r);
  const int32_t rel = spu_plugin_release(op);
  if (rel != 0) {
    LBX_FAIL(who, 78, rel);
    return rel;
  }
  if (get_enable_spu_default() == 0) return r;
  if (alg == nullptr || alg->generate == nullptr) return LBX_FAIL(who, 84, LBX_ERROR_UNSUPPORTED_ALGORITHM), LBX_ERROR_UNSUPPORTED_ALGORITHM;
  if ((r = alg->generate(op)) != 0) LBX_FAIL(who, 85, r);
  return r;
}

}  // namespace

int32_t genKeyHandler(const uint8_t *params, uint32_t len, Object env, lbx_rsp *rsp) {
  static const char who[] = "genKeyHandler";
  lbx_operation *op = prologue(who, 58, env);
  if (op == nullptr) return LBX_ERROR_MEMORY_ALLOCATION_FAILED;
  int32_t r = parseGenImportKey(op, params, len);
  if (r) return fail(who, 67, r, op, rsp);
  if ((r = add_lbxta_origin_tags(op, 0)) != 0) return fail(who, 68, r, op, rsp);
  if ((r = generate_key_material(op, who)) != 0) {
    rsp->used = 0;
    lbx_operation_free(op);
    return r;
  }
  if ((r = serializeKeyBlob(op, rsp)) != 0) {
    LBX_FAIL("serializeGenKey", 2426, r);
    return fail(who, 91, r, op, rsp);
  }
  lbx_operation_free(op);
  return 0;
}

int32_t importKeyHandler(const uint8_t *params, uint32_t len, uint32_t format, const uint8_t *key, uint32_t key_len,
                         Object env, lbx_rsp *rsp) {
  static const char who[] = "importKeyHandler";
  lbx_operation *op = prologue(who, 17, env);
  if (op == nullptr) return LBX_ERROR_MEMORY_ALLOCATION_FAILED;
  int32_t r = parseGenImportKey(op, params, len);
  if (r) return fail(who, 26, r, op, rsp);
  if ((r = add_lbxta_origin_tags(op, 2)) != 0) return fail(who, 27, r, op, rsp);
  const lbx_alg_ops *alg = alg_of(op);
  if (alg == nullptr || alg->import == nullptr) return fail(who, 30, LBX_ERROR_UNSUPPORTED_ALGORITHM, op, rsp);
  if ((r = alg->import(format, op, key, key_len)) != 0) return fail(who, 33, r, op, rsp);
  if ((r = serializeKeyBlob(op, rsp)) != 0) {
    LBX_FAIL("serializeImportKey", 2439, r);
    return fail(who, 34, r, op, rsp);
  }
  lbx_operation_free(op);
  return 0;
}

int32_t exportKeyHandler(const uint8_t *blob, uint32_t len, uint32_t format, Object env, lbx_rsp *rsp) {
  static const char who[] = "exportKeyHandler";
  lbx_operation *op = prologue(who, 50, env);
  if (op == nullptr) return LBX_ERROR_MEMORY_ALLOCATION_FAILED;
  int32_t r = deserializeExport(op, blob, len);
  if (r) return fail(who, 59, r, op, rsp);
  const lbx_alg_ops *alg = alg_of(op);
  if (alg == nullptr || alg->export_key == nullptr) return fail(who, 62, LBX_ERROR_UNSUPPORTED_ALGORITHM, op, rsp);
  uint32_t written = 0;
  if ((r = alg->export_key(format, op, rsp->data, rsp->capacity, &written)) != 0) return fail(who, 64, r, op, rsp);
  rsp->used = written;
  lbx_operation_free(op);
  return 0;
}

int32_t getKeyCharacteristics(const uint8_t *blob, uint32_t len, Object env, lbx_rsp *rsp) {
  static const char who[] = "getKeyCharacteristics";
  lbx_operation *op = prologue(who, 16, env);
  if (op == nullptr) return LBX_ERROR_MEMORY_ALLOCATION_FAILED;
  int32_t r = deserializeGetCharacteristics(op, blob, len);
  if (r) return fail(who, 25, r, op, rsp);
  if (op->keyblob.teeParams.rollbackResistant) {
    LBX_LOG("operation->keyblob.keyId: %llu", static_cast<unsigned long long>(op->keyblob.teeParams.keyId));
    if ((r = lbx_check_key_id_rpmb(op->keyblob.teeParams.keyId)) != 0) {
      LBX_LOG("Failed in lbx_check_key_id_rpmb:%d", r);
      return fail(who, 26, r, op, rsp);
    }
  }
  if ((r = serializeGetCharacteristics(op, rsp)) != 0) return fail(who, 27, r, op, rsp);
  lbx_operation_free(op);
  return 0;
}
