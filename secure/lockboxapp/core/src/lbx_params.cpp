// The request parsers over the parameter reader, the caller's credentials
// and the two responses written in CBOR (characteristics, begin).
#include <cstring>

#include "lbx_cbor.h"
#include "lbx_internal.h"
#include "lbx_tags.h"

namespace {

// End of input is the one normal way out; a request cut inside an item or
// inside a container whose entries never came is refused like bad CBOR.
int32_t end_or_error(const lbx_cbor_decoder &d, int32_t r) {
  if (r == LBX_CBOR_ERR_END && !lbx_cbor_truncated(&d)) return 0;
  return r == LBX_CBOR_ERR_END ? LBX_CBOR_ERR_END : r;
}

int32_t append(uint32_t *list, uint32_t *count, uint32_t capacity, uint32_t value, int32_t full) {
  if (*count >= capacity) return full;
  list[(*count)++] = value;
  return 0;
}

int32_t copy_application_data(lbx_operation *op, const lbx_param &p, const char *who, uint32_t line) {
  if (op->applicationData.present) {
    LBX_LOG("%s: operation->applicationData.data repeated", who);
    return LBX_ERROR_INVALID_ARGUMENT;
  }
  if (p.bytes_len == 0) return 0;
  if (!lbx_buffer_copy(&op->applicationData, lbx_param_bytes(&p), p.bytes_len)) {
    LBX_FAIL(who, line, LBX_ERROR_MEMORY_ALLOCATION_FAILED);
    return LBX_ERROR_MEMORY_ALLOCATION_FAILED;
  }
  return 0;
}

void set32(lbx_opt32 *f, uint64_t v) { *f = lbx_opt32{1, static_cast<uint32_t>(v)}; }
void set64(lbx_opt64 *f, uint64_t v) { *f = lbx_opt64{1, v}; }

// The second pass of generate and import: one parameter into the key.
int32_t apply_gen_param(lbx_operation *op, const lbx_param &p) {
  lbx_tee_params &k = op->keyblob.teeParams;
  const auto v32 = static_cast<uint32_t>(p.u);
  switch (p.tag) {
  case TAG_ALGORITHM: set32(&k.algorithm, v32); return 0;
  case TAG_KEY_SIZE: set32(&k.keySize, v32); return 0;
  case TAG_MIN_MAC_LENGTH: set32(&k.minMacLength, v32); return 0;
  case TAG_EC_CURVE: set32(&k.ecCurve, v32); return 0;
  case TAG_PURPOSE: return append(k.purposes, &k.purpose_count, kLbxMaxPurposes, v32, LBX_ERROR_UNSUPPORTED_PURPOSE);
  case TAG_BLOCK_MODE: return append(k.modes, &k.mode_count, kLbxMaxModes, v32, LBX_ERROR_UNSUPPORTED_BLOCK_MODE);
  case TAG_DIGEST: return append(k.digests, &k.digest_count, kLbxMaxDigests, v32, LBX_ERROR_UNSUPPORTED_DIGEST);
  case TAG_PADDING:
    return append(k.paddings, &k.padding_count, kLbxMaxPaddings, v32, LBX_ERROR_UNSUPPORTED_PADDING_MODE);
  case TAG_CALLER_NONCE: k.callerNonce = 1; return 0;
  case TAG_RSA_PUBLIC_EXPONENT: set64(&k.rsaPublicExponent, p.u); return 0;
  case TAG_APPLICATION_ID: return LBX_ERROR_INVALID_TAG;
  case TAG_APPLICATION_DATA: return copy_application_data(op, p, "parseGenImportKey", 0);
  // Tags no request label reaches, kept for blobs that carry them.
  case TAG_USER_AUTH_TYPE: set32(&k.userAuthType, v32); return 0;
  case TAG_MIN_SECONDS_BETWEEN_OPS: set32(&k.minSecondsBetweenOps, v32); return 0;
  case TAG_MAX_USES_PER_BOOT: set32(&k.maxUsesPerBoot, v32); return 0;
  case TAG_USER_ID: set32(&k.userId, v32); return 0;
  case TAG_AUTH_TIMEOUT:
    if (v32 > 4294967u) {
      LBX_LOG("Integer Overflow: a=%u, b=%u", v32, 1000u);
      return LBX_ERROR_INSUFFICIENT_BUFFER_SPACE;
    }
    set32(&k.auth_timeout, v32 * 1000u);
    return 0;
  case TAG_ACTIVE_DATETIME: set64(&k.active_date, p.u); return 0;
  case TAG_ORIGINATION_EXPIRE_DATETIME: set64(&k.origination_expire, p.u); return 0;
  case TAG_USAGE_EXPIRE_DATETIME: set64(&k.usage_expire, p.u); return 0;
  case TAG_ALL_USERS: k.allUsers = 1; return 0;
  case TAG_NO_AUTH_REQUIRED: k.noAuthRequired = static_cast<uint8_t>(p.u); return 0;
  case TAG_ALL_APPLICATIONS: k.allApplications = static_cast<uint8_t>(p.u); return 0;
  case TAG_USER_SECURE_ID:
    if (k.userSecureId_count >= kLbxMaxUserSecureIds) return LBX_ERROR_INVALID_ARGUMENT;
    k.userSecureIds[k.userSecureId_count++] = p.u;
    return 0;
  default: return 0;
  }
}

}  // namespace

int32_t parseGenImportKey(lbx_operation *op, const uint8_t *in, uint32_t len) {
  lbx_cbor_decoder d;
  lbx_param p;
  lbx_cbor_init(&d, in, len, 0);
  int32_t r;
  while ((r = lbx_cbor_next_param(&d, &p)) == 0) {
  }
  r = end_or_error(d, r);
  if (r != 0) {
    LBX_LOG("Error parsing rcbor %d", r);
    return LBX_ERROR_INVALID_ARGUMENT;
  }
  lbx_cbor_init(&d, in, len, 0);
  op->keyblob.teeParams.noAuthRequired = 1;
  while ((r = lbx_cbor_next_param(&d, &p)) == 0) {
    const int32_t rule = apply_gen_param(op, p);
    if (rule != 0) return rule;
  }
  r = end_or_error(d, r);
  if (r != 0) {
    LBX_LOG("Error parsing rcbor %d", r);
    return LBX_ERROR_INVALID_ARGUMENT;
  }
  return 0;
}

int32_t parseBeginInputs(lbx_operation *op, const uint8_t *in, uint32_t len) {
  lbx_cbor_decoder d;
  lbx_param p;
  lbx_cbor_init(&d, in, len, 0);
  lbx_alg_ctx &a = op->algCtx;
  int32_t r;
  while ((r = lbx_cbor_next_param(&d, &p)) == 0) {
    const auto v32 = static_cast<uint32_t>(p.u);
    switch (p.tag) {
    case TAG_MIN_MAC_LENGTH:
    case TAG_MAC_LENGTH:
      if (a.macLength != 0) return LBX_ERROR_INVALID_MAC_LENGTH;
      a.macLength = v32;
      break;
    case TAG_APPLICATION_DATA: {
      const int32_t c = copy_application_data(op, p, "parseBeginInputs", 1045);
      if (c) return c;
      break;
    }
    case TAG_NONCE:
      if (p.bytes_len > 16 || a.nonce.present) return LBX_ERROR_INVALID_NONCE;
      if (p.bytes_len == 0) break;
      if (!lbx_buffer_copy(&a.nonce, lbx_param_bytes(&p), p.bytes_len)) {
        LBX_FAIL("parseBeginInputs", 1065, LBX_ERROR_MEMORY_ALLOCATION_FAILED);
        return LBX_ERROR_MEMORY_ALLOCATION_FAILED;
      }
      break;
    case TAG_APPLICATION_ID: return LBX_ERROR_INVALID_TAG;
    case TAG_PURPOSE:
      if (a.purpose.present) return LBX_ERROR_UNSUPPORTED_PURPOSE;
      set32(&a.purpose, v32);
      break;
    case TAG_BLOCK_MODE:
      if (a.mode.present) return LBX_ERROR_UNSUPPORTED_BLOCK_MODE;
      set32(&a.mode, v32);
      break;
    case TAG_DIGEST:
      if (a.digest.present) return LBX_ERROR_UNSUPPORTED_DIGEST;
      set32(&a.digest, v32);
      break;
    case TAG_PADDING:
      if (a.padding.present) return LBX_ERROR_UNSUPPORTED_PADDING_MODE;
      set32(&a.padding, v32);
      break;
    default: break;
    }
  }
  // The first reader failure ends the parameters; only a request cut short
  // is refused, so that a truncated map never reads as a shorter one.
  if (r == LBX_CBOR_ERR_END && lbx_cbor_truncated(&d)) {
    LBX_LOG("Error parsing rcbor %d", r);
    return LBX_ERROR_INVALID_ARGUMENT;
  }
  return 0;
}

int32_t lbx_parse_update_finish(const uint8_t *in, uint32_t len) {
  lbx_cbor_decoder d;
  lbx_param p;
  lbx_cbor_init(&d, in, len, 0);
  int32_t r;
  while ((r = lbx_cbor_next_param(&d, &p)) == 0) {
    if (p.tag == TAG_ASSOCIATED_DATA || p.tag == TAG_AUTH_TOKEN) return LBX_ERROR_INVALID_TAG;
    LBX_LOG("tag: %u", p.tag);
  }
  if (r == LBX_CBOR_ERR_END && lbx_cbor_truncated(&d)) return LBX_ERROR_INVALID_ARGUMENT;
  return 0;
}

int32_t getAppId(lbx_operation *op, Object env) {
  if (Object_is_null(env)) return LBX_ERROR_INVALID_ARGUMENT;
  uint8_t creds[128];
  std::memset(creds, 0, sizeof creds);
  ObjectArg a[2];
  a[0].b = ObjectBuf{const_cast<char *>("ccrd"), 4};
  a[1].b = ObjectBuf{creds, sizeof creds};
  const int32_t rc = Object_invoke(env, 1, a, ObjectCounts_pack(1, 1, 0, 0));
  if (rc != 0) {
    LBX_FAIL("getAppId", 485, rc);
    return rc;
  }
  lbx_cbor_decoder d;
  lbx_param p;
  lbx_cbor_init(&d, creds, sizeof creds, 0);
  while (lbx_cbor_next_param(&d, &p) == 0) {
    if (p.tag != TAG_APPLICATION_ID) continue;
    if (op->applicationId.present) {
      LBX_LOG("%s: operation->applicationId.data repeated", "getAppId");
      return LBX_ERROR_INVALID_ARGUMENT;
    }
    if (p.bytes_len && !lbx_buffer_copy(&op->applicationId, lbx_param_bytes(&p), p.bytes_len))
      return LBX_ERROR_MEMORY_ALLOCATION_FAILED;
  }
  return 0;
}

namespace {
void enc_list(lbx_cbor_encoder *e, int64_t label, const uint32_t *v, uint32_t n) {
  lbx_cbor_enc_open_array(e, label);
  for (uint32_t i = 0; i < n; ++i) lbx_cbor_enc_int(e, -1, v[i]);
  lbx_cbor_enc_close(e);
}
}  // namespace

int32_t serializeGetCharacteristics(const lbx_operation *op, lbx_rsp *rsp) {
  if (rsp->capacity < LBX_CHARACTERISTICS_MIN) {
    LBX_LOG("%s: rsplen less than required length rsplen: %u required_len: %u", "serializeGetCharacteristics",
            rsp->capacity, LBX_CHARACTERISTICS_MIN);
    return LBX_ERROR_INSUFFICIENT_BUFFER_SPACE;
  }
  std::memset(rsp->data, 0, rsp->capacity);
  const lbx_tee_params &k = op->keyblob.teeParams;
  auto opt = [](const lbx_opt32 &f) { return f.present ? static_cast<int64_t>(f.value) : 0; };
  lbx_cbor_encoder e;
  lbx_cbor_enc_init(&e, rsp->data, 160);
  lbx_cbor_enc_open_map(&e, -1);
  lbx_cbor_enc_int(&e, LBX_LABEL_ALGORITHM, opt(k.algorithm));
  lbx_cbor_enc_int(&e, LBX_LABEL_KEY_SIZE, opt(k.keySize));
  enc_list(&e, LBX_LABEL_PURPOSE, k.purposes, k.purpose_count);
  enc_list(&e, LBX_LABEL_DIGEST, k.digests, k.digest_count);
  enc_list(&e, LBX_LABEL_PADDING, k.paddings, k.padding_count);
  enc_list(&e, LBX_LABEL_BLOCK_MODE, k.modes, k.mode_count);
  lbx_cbor_enc_int(&e, LBX_LABEL_EC_CURVE, opt(k.ecCurve));
  lbx_cbor_enc_int(&e, LBX_LABEL_NONCE, k.callerNonce ? 1 : 0);
  lbx_cbor_enc_int(&e, LBX_LABEL_RSA_PUBLIC_EXPONENT,
                   k.rsaPublicExponent.present ? static_cast<int64_t>(k.rsaPublicExponent.value) : 0);
  lbx_cbor_enc_close(&e);
  uint32_t n = 0;
  rsp->used = lbx_cbor_enc_finish(&e, &n) == 0 ? n : 0;
  return 0;
}

int32_t lbx_write_begin_response(const lbx_operation *op, lbx_rsp *rsp) {
  const lbx_buffer &nonce = op->algCtx.nonce;
  if (!op->algCtx.purpose.present || op->algCtx.purpose.value != LBX_PURPOSE_ENCRYPT || !nonce.present) return 0;
  if (nonce.data_length > 16) return LBX_ERROR_INSUFFICIENT_BUFFER_SPACE;
  if (rsp == nullptr || rsp->data == nullptr) return LBX_ERROR_INVALID_ARGUMENT;
  lbx_cbor_encoder e;
  lbx_cbor_enc_init(&e, rsp->data, rsp->capacity);
  lbx_cbor_enc_open_map(&e, -1);
  lbx_cbor_enc_bytes(&e, LBX_LABEL_NONCE, nonce.data, nonce.data_length);
  lbx_cbor_enc_close(&e);
  uint32_t n = 0;
  const int32_t r = lbx_cbor_enc_finish(&e, &n);
  if (r == LBX_CBOR_ENC_BUFFER_TOO_SMALL) return LBX_ERROR_INSUFFICIENT_BUFFER_SPACE;
  if (r != 0) return 11;
  rsp->used = n;
  return 0;
}
