// The secure storage's signatures: the secure world signs (and encrypts)
// a record image with the storage key and recomputes a stored record's
// signature; the key itself never comes out.
#include "secure_ms_internal.h"

namespace {
constexpr uint16_t kTagVerify = 8, kTagSeal = 9;
constexpr uint32_t kSignature = 32;
}  // namespace

uint8_t *tee_bfr_put_item(uint8_t *at, uint16_t tag, uint16_t length, const void *value) {
  if (length == 0) return at;
  memcpy(at, &tag, 2);
  memcpy(at + 2, &length, 2);
  memcpy(at + 4, value, length);
  const uint32_t padded = (length + 3u) & ~3u;
  memset(at + 4 + length, 0, padded - length);
  return at + 4 + padded;
}

uint32_t secure_ms_record_verify(const secure_ms_record *rec) {
  const uint32_t body = rec->image_len - kSignature;
  uint8_t *payload = nullptr;
  uint8_t *at = tee_cmd_ctx_records(g_secure_ms.key_ctx, nullptr, tee_item_size(body), kSignature, &payload);
  if (!at) {
    secure_ms_trace("[secure_ms_aux] secure_ms_record_verify() ERROR !pTlv \n");
    return 0;
  }
  tee_bfr_put_item(at, kTagVerify, static_cast<uint16_t>(body), rec->img() + kSignature);
  uint8_t sig[kSignature] = {};
  uint32_t tee_err = 0, got = 0;
  if (tee_send_reply(payload, sig, &tee_err, &got) != 1 || tee_err != 0) {
    g_secure_ms.last_error = tee_err;
    return 0;
  }
  if (got != kSignature) {
    g_secure_ms.last_error = NIMB_SECURE_MS_ERRNO_CRYPTO;
    return 0;
  }
  if (memcmp(sig, rec->img(), kSignature) == 0) return 1;
  for (uint32_t i = 0; i < kSignature; i++)
    secure_ms_trace("[secure_ms_aux] secure_ms_record_verify(), pNvRec->Signature[%d]=%x <=> Signature[%d]=%x \n",
                    (int)i, rec->img()[i], (int)i, sig[i]);
  secure_ms_trace("[secure_ms_aux] secure_ms_record_verify() ERROR Signature \n");
  return 0;
}

uint32_t secure_ms_encrypt_and_sign(nimb_secure_ms_item *handle) {
  secure_ms_record *rec = handle->pRecord;
  uint8_t *payload = nullptr;
  uint8_t *at = tee_cmd_ctx_records(handle->key, nullptr, tee_item_size(rec->image_len), rec->image_len, &payload);
  if (!at) {
    handle->error = NIMB_SECURE_MS_ERRNO_OUT_OF_SPACE;
    return 0;
  }
  tee_bfr_put_item(at, kTagSeal, static_cast<uint16_t>(rec->image_len), rec->img());
  uint32_t tee_err = 0;
  // The reply replaces the image only when it came whole.
  auto *reply = static_cast<uint8_t *>(nimb_os_malloc(rec->image_len));
  if (!reply) {
    tee_send(payload, nullptr, &tee_err);
    handle->error = NIMB_SECURE_MS_ERRNO_OUT_OF_SPACE;
    return 0;
  }
  uint32_t got = 0;
  int32_t r = tee_send_reply(payload, reply, &tee_err, &got);
  handle->error = tee_err;
  const bool whole = r == 1 && tee_err == 0 && got == rec->image_len;
  // A failure the secure world gave no code for (not delivered, cut short,
  // a reply of another length) is still a failure of the cipher step.
  if (!whole && tee_err == 0) handle->error = NIMB_SECURE_MS_ERRNO_CRYPTO;
  if (whole) memcpy(rec->img(), reply, rec->image_len);
  nimb_os_free(reply);
  return whole ? 1 : 0;
}
