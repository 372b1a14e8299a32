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

// A scalar of the key description and its presence flag.
#define LBX_SET(rec, field, v) ((rec).field##_present = 1, (rec).field = (v))

// The second pass of generate and import: one parameter into the key.
int32_t apply_gen_param(lbx_operation *op, const lbx_param &p) {
  lbx_tee_params &k = op->keyblob.teeParams;
  const auto v32 = static_cast<uint32_t>(p.u);
  switch (p.tag) {
  case TAG_ALGORITHM: LBX_SET(k, algorithm, v32); return 0;
  case TAG_KEY_SIZE: LBX_SET(k, keySize, v32); return 0;
  case TAG_MIN_MAC_LENGTH: LBX_SET(k, minMacLength, v32); return 0;
  case TAG_EC_CURVE: LBX_SET(k, ecCurve, v32); return 0;
  case TAG_PURPOSE: return append(k.purposes, &k.purposeCount, LBX_MAX_PURPOSES, v32, LBX_ERROR_UNSUPPORTED_PURPOSE);
  case TAG_BLOCK_MODE: return append(k.modes, &k.modeCount, LBX_MAX_MODES, v32, LBX_ERROR_UNSUPPORTED_BLOCK_MODE);
  case TAG_DIGEST: return append(k.digests, &k.digestCount, LBX_MAX_DIGESTS, v32, LBX_ERROR_UNSUPPORTED_DIGEST);
  case TAG_PADDING:
    return append(k.paddings, &k.paddingCount, LBX_MAX_PADDINGS, v32, LBX_ERROR_UNSUPPORTED_PADDING_MODE);
  case TAG_CALLER_NONCE: k.callerNonce = 1; return 0;
  case TAG_RSA_PUBLIC_EXPONENT: LBX_SET(k, rsaPublicExponent, p.u); return 0;
  case TAG_APPLICATION_ID: return LBX_ERROR_INVALID_TAG;
  case TAG_APPLICATION_DATA: return copy_application_data(op, p, "parseGenImportKey", 0);
  // Tags no request label reaches, kept for blobs that carry them.
  case TAG_USER_AUTH_TYPE: LBX_SET(k, userAuthType, v32); return 0;
  case TAG_MIN_SECONDS_BETWEEN_OPS: LBX_SET(k, minSecondsBetweenOps, v32); return 0;
  case TAG_MAX_USES_PER_BOOT: LBX_SET(k, maxUsesPerBoot, v32); return 0;
  case TAG_USER_ID: LBX_SET(k, userId, v32); return 0;
  case TAG_AUTH_TIMEOUT:
    if (v32 > 4294967u) {
      LBX_LOG("Integer Overflow: a=%u, b=%u", v32, 1000u);
      return LBX_ERROR_INSUFFICIENT_BUFFER_SPACE;
    }
    LBX_SET(k, auth_timeout, v32 * 1000u);
    return 0;
  case TAG_ACTIVE_DATETIME: LBX_SET(k, active_date, p.u); return 0;
  case TAG_ORIGINATION_EXPIRE_DATETIME: LBX_SET(k, origination_expire, p.u); return 0;
  case TAG_USAGE_EXPIRE_DATETIME: LBX_SET(k, usage_expire, p.u); return 0;
  case TAG_ALL_USERS: k.allUsers = 1; return 0;
  case TAG_NO_AUTH_REQUIRED: k.noAuthRequired = static_cast<uint8_t>(p.u); return 0;
  case TAG_ALL_APPLICATIONS: k.allApplications = static_cast<uint8_t>(p.u); return 0;
  case TAG_USER_SECURE_ID:
    if (k.userSecureIdCount >= LBX_MAX_USER_SECURE_IDS) return LBX_ERROR_INVALID_ARGUMENT;
    k.userSecureIds[k.userSecureIdCount++] = p.u;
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
  bool mac_length_given = false;
  while ((r = lbx_cbor_next_param(&d, &p)) == 0) {
    const auto v32 = static_cast<uint32_t>(p.u);
    switch (p.tag) {
    case TAG_MIN_MAC_LENGTH:
    case TAG_MAC_LENGTH:
      if (mac_length_given) return LBX_ERROR_INVALID_MAC_LENGTH;
      mac_length_given = true;
      a.macLength = v32;
      break;
    case TAG_APPLICATION_DATA: {
      const int32_t c = copy_application_data(op, p, "parseBeginInputs", 1045);
      if (c) return c;
      break;
    }
    case TAG_NONCE:
      if (p.bytes_len > 16 || a.nonce != nullptr) return LBX_ERROR_INVALID_NONCE;
      if (p.bytes_len == 0) break;
      if ((a.nonce = static_cast<uint8_t *>(koru_malloc(p.bytes_len))) == nullptr) {
        LBX_FAIL("parseBeginInputs", 1065, LBX_ERROR_MEMORY_ALLOCATION_FAILED);
        return LBX_ERROR_MEMORY_ALLOCATION_FAILED;
      }
      std::memcpy(a.nonce, lbx_param_bytes(&p), p.bytes_len);
      a.nonceLen = p.bytes_len;
      break;
    case TAG_APPLICATION_ID: return LBX_ERROR_INVALID_TAG;
    case TAG_PURPOSE:
      if (a.purpose_present) return LBX_ERROR_UNSUPPORTED_PURPOSE;
      LBX_SET(a, purpose, v32);
      break;
    case TAG_BLOCK_MODE:
      if (a.mode_present) return LBX_ERROR_UNSUPPORTED_BLOCK_MODE;
      LBX_SET(a, mode, v32);
      break;
    case TAG_DIGEST:
      if (a.digest_present) return LBX_ERROR_UNSUPPORTED_DIGEST;
      LBX_SET(a, digest, v32);
      break;
    case TAG_PADDING:
      if (a.padding_present) return LBX_ERROR_UNSUPPORTED_PADDING_MODE;
      LBX_SET(a, padding, v32);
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

  lbx_cbor_encoder e;
  lbx_cbor_enc_init(&e, rsp->data, 160);
  lbx_cbor_enc_open_map(&e, -1);
  lbx_cbor_enc_int(&e, LBX_LABEL_ALGORITHM, k.algorithm_present ? k.algorithm : 0);
  lbx_cbor_enc_int(&e, LBX_LABEL_KEY_SIZE, k.keySize_present ? k.keySize : 0);
  enc_list(&e, LBX_LABEL_PURPOSE, k.purposes, k.purposeCount);
  enc_list(&e, LBX_LABEL_DIGEST, k.digests, k.digestCount);
  enc_list(&e, LBX_LABEL_PADDING, k.paddings, k.paddingCount);
  enc_list(&e, LBX_LABEL_BLOCK_MODE, k.modes, k.modeCount);
  lbx_cbor_enc_int(&e, LBX_LABEL_EC_CURVE, k.ecCurve_present ? k.ecCurve : 0);
  lbx_cbor_enc_int(&e, LBX_LABEL_NONCE, k.callerNonce ? 1 : 0);
  lbx_cbor_enc_int(&e, LBX_LABEL_RSA_PUBLIC_EXPONENT,
                   k.rsaPublicExponent_present ? static_cast<int64_t>(k.rsaPublicExponent) : 0);
  lbx_cbor_enc_close(&e);
  uint32_t n = 0;
  rsp->used = lbx_cbor_enc_finish(&e, &n) == 0 ? n : 0;
  return 0;
}

int32_t lbx_write_begin_response(const lbx_operation *op, lbx_rsp *rsp) {
  const lbx_alg_ctx &a = op->algCtx;
  if (!a.purpose_present || a.purpose != LBX_PURPOSE_ENCRYPT || a.nonce == nullptr || a.nonceLen == 0) return 0;
  if (a.nonceLen > 16) return LBX_ERROR_INSUFFICIENT_BUFFER_SPACE;
  if (rsp == nullptr || rsp->data == nullptr) return LBX_ERROR_INVALID_ARGUMENT;
  lbx_cbor_encoder e;
  lbx_cbor_enc_init(&e, rsp->data, rsp->capacity);
  lbx_cbor_enc_open_map(&e, -1);
  lbx_cbor_enc_bytes(&e, LBX_LABEL_NONCE, a.nonce, a.nonceLen);
  lbx_cbor_enc_close(&e);
  uint32_t n = 0;
  const int32_t r = lbx_cbor_enc_finish(&e, &n);
  if (r == LBX_CBOR_ENC_BUFFER_TOO_SMALL) return LBX_ERROR_INSUFFICIENT_BUFFER_SPACE;
  if (r != 0) return 11;
  rsp->used = n;
  return 0;
}
