// koru_SW_Cipher_*, koru_SW_AE_* and the DES entries: cipher contexts over
// CPHR objects. The front end checks arguments, drives the object and maps
// its results; it keeps nothing between calls.
#include "koru_sw.h"
#include "sw_result.h"

namespace {

// The caller's index is not in key-size order: 1 selects AES-256 and 2 selects AES-192.
constexpr uint32_t k_class_of_index[3] = {PROV_CPHR_AES128, PROV_CPHR_AES256, PROV_CPHR_AES192};
constexpr uint32_t k_object_mode[7] = {PROV_MODE_ECB, PROV_MODE_CBC,     PROV_MODE_CTR, PROV_MODE_GCM,
                                       PROV_MODE_CCM, PROV_MODE_CBC_CS2, PROV_MODE_XTS};

// Tries kind 2, then 1, then 4. Only an unsupported answer moves on to the next kind; any other
// failure, such as a gate refusal, is returned at once and not hidden by a later attempt.
prov_result init_any(prov_handle h, uint32_t cls, uint32_t mode, int encrypt) {
  prov_result r = prov_cphr_init(h, cls, mode, 2, encrypt);
  if (r == PROV_ERR_UNSUPPORTED) r = prov_cphr_init(h, cls, mode, 1, encrypt);
  if (r == PROV_ERR_UNSUPPORTED) r = prov_cphr_init(h, cls, mode, 4, encrypt);
  return r;
}

// Returns a provider result although the type is uint32_t, so callers must pass it through
// sw_result before it leaves this front end.
uint32_t object_word(prov_handle h, uint32_t cmd, uint32_t *out) {
  return prov_cphr_ctrl(h, cmd, 0, out, 4, nullptr);
}

// A size above 4 is accepted and only the first four bytes are used. The byte copy lets value be
// unaligned. On failure out is left as it was.
uint32_t read_u32(const void *value, uint32_t size, uint32_t *out) {
  if (size < 4) return KORU_SW_INVALID_ARG;
  __builtin_memcpy(out, value, 4);
  return KORU_SW_OK;
}

// Class and direction are read back from the object before the reset because the new
// initialisation needs both and the caller supplies only the mode. With mode_value 3 an AES-128
// decrypting object is initialised again as AES-128 GCM, still decrypting.
uint32_t select_mode(uint32_t handle, uint32_t mode_value) {
  if (mode_value > 6) return KORU_SW_INVALID_ARG;
  uint32_t cls = 0;
  uint8_t enc[4] = {0};
  prov_result r = object_word(handle, PROV_CPHR_CMD_GET_ALG, &cls);
  if (r == PROV_OK) r = prov_cphr_ctrl(handle, PROV_CPHR_CMD_GET_ENCRYPT, 0, enc, sizeof enc, nullptr);
  if (r != PROV_OK) return sw_result(r);
  // The reset only drops buffered bytes; an object whose last mode found no
  // binding has nothing to reset, and the new initialisation cleans up anyway.
  prov_cphr_reset(handle);
  return sw_result(init_any(handle, cls, k_object_mode[mode_value], enc[0]));
}

uint32_t current_mode(uint32_t handle, uint32_t *mode) { return object_word(handle, PROV_CPHR_CMD_GET_MODE, mode); }

bool is_aead_nonce_mode(uint32_t mode) { return mode == PROV_MODE_GCM || mode == PROV_MODE_CCM; }

// An output shorter than the input would make the object process only part
// of it while the call reports success: refused up front instead.
bool output_too_short(const koru_sw_buf *in, const koru_sw_buf_list *out) {
  // Empty input passes whatever the output is, which is how a final without data or output gets
  // through. With 32 input bytes, a 16-byte output is refused.
  return in->len > 0 && (out->count == 0 || out->bufs[0].data == nullptr || out->bufs[0].len < in->len);
}

// One update, then the final into the rest of the first output descriptor
// (or a scratch block when the descriptor is empty).
uint32_t update_and_final(uint32_t handle, const koru_sw_buf *in, koru_sw_buf_list *out) {
  if (output_too_short(in, out)) return KORU_SW_INVALID_ARG;
  uint8_t *dst = static_cast<uint8_t *>(out->bufs[0].data);
  uint32_t cap = out->bufs[0].len;
  uint32_t written = 0;
  prov_result r = prov_cphr_update(handle, in->data, in->len, dst, cap, &written);
  if (r != PROV_OK) return sw_result(r);
  uint8_t scratch[64];
  uint32_t tail = 0;
  // Given the check at the top, this branch is reached only with empty input. What the final
  // writes to scratch is dropped. Otherwise the final continues behind the update: with a 32-byte
  // output and 16 bytes written, it gets the remaining 16.
  if (dst == nullptr || cap == 0)
    r = prov_cphr_final(handle, scratch, sizeof scratch, &tail);
  else
    r = prov_cphr_final(handle, dst + written, cap - written, &tail);
  return sw_result(r);
}

}  // namespace

extern "C" {

// A new context starts as CBC, encrypting; SetParam changes either. The handle is stored before
// the initialisation so that it reaches the caller even when that fails.
uint32_t koru_SW_Cipher_Init(uint32_t *handle, uint32_t alg) {
  if (handle == nullptr || alg > 2) return KORU_SW_INVALID_ARG;
  prov_handle h = prov_cphr_new(prov_default_env());
  *handle = h;
  if (h == 0) return KORU_SW_NO_MEMORY;
  // On failure the handle stays: the caller releases it with DeInit.
  return sw_result(init_any(h, k_class_of_index[alg], PROV_MODE_CBC, 1));
}

uint32_t koru_SW_Cipher_DeInit(uint32_t *handle) {
  if (handle == nullptr) return KORU_SW_INVALID_ARG;
  prov_result r = prov_cphr_free(*handle);
  // The caller's handle is cleared only after a successful free, so a failed one can be tried
  // again.
  if (r != PROV_OK) return sw_result(r);
  *handle = 0;
  return KORU_SW_OK;
}

uint32_t koru_SW_Cipher_Reset(uint32_t handle) {
  if (handle == 0) return KORU_SW_INVALID_ARG;
  return sw_result(prov_cphr_reset(handle));
}

uint32_t koru_SW_Cipher_SetParam(uint32_t handle, uint32_t id, const void *value, uint32_t size) {
  if (handle == 0) return KORU_SW_INVALID_ARG;
  // These two ids may come without a value because size itself carries the information: the length
  // of the additional data, or of the tag.
  if (value == nullptr && id != KORU_SW_PARAM_CCM_AAD_LEN && id != KORU_SW_PARAM_TAG) return KORU_SW_INVALID_ARG;
  void *buf = const_cast<void *>(value);
  uint32_t mode = 0, v = 0, r = KORU_SW_OK;
  switch (id) {
  case KORU_SW_PARAM_DIRECTION:
    if ((r = read_u32(value, size, &v)) != KORU_SW_OK) return r;
    if (v > 1) return KORU_SW_INVALID_ARG;
    // The comparison turns the caller's direction constant into the object's 1 for encrypt and 0
    // for decrypt, so the two encodings need not agree.
    return sw_result(prov_cphr_ctrl(handle, PROV_CPHR_CMD_ENCRYPT, v == KORU_SW_ENCRYPT, nullptr, 0, nullptr));
  case KORU_SW_PARAM_KEY:
    return sw_result(prov_cphr_ctrl(handle, PROV_CPHR_CMD_SET_KEY, 0, buf, size, nullptr));
  case KORU_SW_PARAM_IV:
    // GCM and CCM take this value as a nonce and the other modes as an IV, so the mode must be
    // selected before the IV is set.
    if ((r = sw_result(current_mode(handle, &mode))) != KORU_SW_OK) return r;
    return sw_result(prov_cphr_ctrl(handle, is_aead_nonce_mode(mode) ? PROV_CPHR_CMD_SET_NONCE : PROV_CPHR_CMD_SET_IV,
                                    0, buf, size, nullptr));
  case KORU_SW_PARAM_MODE:
    if ((r = read_u32(value, size, &v)) != KORU_SW_OK) return r;
    return select_mode(handle, v);
  case KORU_SW_PARAM_CCM_AAD_LEN:
    if ((r = sw_result(current_mode(handle, &mode))) != KORU_SW_OK) return r;
    // Outside CCM the length is accepted and ignored, so selecting CCM afterwards does not bring
    // it back. In CCM a size of 20 announces 20 bytes of additional data.
    if (mode != PROV_MODE_CCM) return KORU_SW_OK;
    return sw_result(prov_cphr_ctrl(handle, PROV_CPHR_CMD_CCM_AAD_LEN, size, nullptr, 0, nullptr));
  case KORU_SW_PARAM_TAG: {
    if ((r = sw_result(current_mode(handle, &mode))) != KORU_SW_OK) return r;
    if (mode == PROV_MODE_CCM) {
      // In CCM the tag length is set in both directions, but the tag bytes are handed over only
      // when decrypting. An encrypting caller can therefore pass a null value with size 16. The
      // direction has to be set first, as it decides whether the bytes are taken.
      prov_result pr = prov_cphr_ctrl(handle, PROV_CPHR_CMD_TAG_LEN, size, nullptr, 0, nullptr);
      uint8_t enc[4] = {0};
      if (pr == PROV_OK) pr = prov_cphr_ctrl(handle, PROV_CPHR_CMD_GET_ENCRYPT, 0, enc, sizeof enc, nullptr);
      if (pr == PROV_OK && !enc[0]) pr = prov_cphr_ctrl(handle, PROV_CPHR_CMD_SET_TAG, 0, buf, size, nullptr);
      return sw_result(pr);
    }
    return sw_result(prov_cphr_ctrl(handle, PROV_CPHR_CMD_SET_TAG, 0, buf, size, nullptr));
  }
  case KORU_SW_PARAM_NONCE:
    return sw_result(prov_cphr_ctrl(handle, PROV_CPHR_CMD_SET_NONCE, 0, buf, size, nullptr));
  case KORU_SW_PARAM_CCM_PAYLOAD_LEN:
    // Here the length is in the value, not in size, unlike the additional data length above. The
    // exact size check is also why the result of read_u32 can be ignored.
    if (size != 4) return KORU_SW_INVALID_ARG;
    if ((r = sw_result(current_mode(handle, &mode))) != KORU_SW_OK) return r;
    if (mode != PROV_MODE_CCM) return KORU_SW_OK;
    read_u32(value, size, &v);
    return sw_result(prov_cphr_ctrl(handle, PROV_CPHR_CMD_CCM_PAYLOAD_LEN, v, nullptr, 0, nullptr));
  case KORU_SW_PARAM_XTS_UNIT:
    if (size != 4) return KORU_SW_INVALID_ARG;
    read_u32(value, size, &v);
    return sw_result(prov_cphr_ctrl(handle, PROV_CPHR_CMD_XTS_UNIT, v, nullptr, 0, nullptr));
  case KORU_SW_PARAM_XTS_KEY2:
    return sw_result(prov_cphr_ctrl(handle, PROV_CPHR_CMD_XTS_KEY2, 0, buf, size, nullptr));
  case KORU_SW_PARAM_NONE:
    return KORU_SW_OK;
  case KORU_SW_PARAM_COPY:
    return sw_result(prov_cphr_ctrl(handle, PROV_CPHR_CMD_COPY, 0, buf, size, nullptr));
  default:
    return KORU_SW_NOT_SUPPORTED;
  }
}

uint32_t koru_SW_Cipher_GetParam(uint32_t handle, uint32_t id, void *buf, uint32_t size) {
  if (handle == 0 || buf == nullptr) return KORU_SW_INVALID_ARG;
  switch (id) {
  case KORU_SW_PARAM_IV:
    return sw_result(prov_cphr_ctrl(handle, PROV_CPHR_CMD_GET_IV, 0, buf, size, nullptr));
  case KORU_SW_PARAM_TAG:
    return sw_result(prov_cphr_ctrl(handle, PROV_CPHR_CMD_GET_TAG, 0, buf, size, nullptr));
  default:
    // An unknown id is an invalid argument here, while SetParam answers not supported.
    return KORU_SW_INVALID_ARG;
  }
}

// Each call runs an update and then the final, so the input is treated as complete. Data that
// arrives in pieces goes through koru_SW_AE_UpdateData instead. Exactly one input descriptor is
// accepted.
uint32_t koru_SW_CipherData(uint32_t handle, const koru_sw_buf *in, uint32_t count, koru_sw_buf_list *out) {
  if (handle == 0 || in == nullptr || out == nullptr || out->bufs == nullptr || count != 1)
    return KORU_SW_INVALID_ARG;
  return update_and_final(handle, in, out);
}

uint32_t koru_SW_AE_UpdateAAD(uint32_t handle, const void *aad, uint32_t len) {
  if (handle == 0 || aad == nullptr || len == 0) return KORU_SW_INVALID_ARG;
  return sw_result(prov_cphr_update_aad(handle, aad, len));
}

uint32_t koru_SW_AE_UpdateData(uint32_t handle, const koru_sw_buf *in, uint32_t count, koru_sw_buf_list *out) {
  // Unlike the final, this insists on non-null input and output pointers even for a zero length.
  if (handle == 0 || in == nullptr || in->data == nullptr || count != 1 || out == nullptr || out->bufs == nullptr ||
      out->bufs[0].data == nullptr)
    return KORU_SW_INVALID_ARG;
  if (output_too_short(in, out)) return KORU_SW_INVALID_ARG;
  uint32_t written = 0;
  return sw_result(prov_cphr_update(handle, in->data, in->len, out->bufs[0].data, out->bufs[0].len, &written));
}

uint32_t koru_SW_AE_FinalData(uint32_t handle, const koru_sw_buf *in, uint32_t count, koru_sw_buf_list *out) {
  if (handle == 0 || in == nullptr || count != 1 || out == nullptr || out->bufs == nullptr) return KORU_SW_INVALID_ARG;
  if (in->data == nullptr && in->len != 0) return KORU_SW_INVALID_ARG;
  static uint8_t empty[1];
  koru_sw_buf input = *in;
  if (input.data == nullptr) input.data = empty;
  // The final's output follows what this call's update wrote, so that input
  // given with the final is not overwritten by the final's own output.
  return update_and_final(handle, &input, out);
}

uint32_t koru_SW_Cipher_DES_Init(uint32_t *ctx, uint32_t alg) {
  if (ctx == nullptr || alg > 1) return KORU_SW_INVALID_ARG;
  prov_handle h = prov_cphr_new(prov_default_env());
  ctx[0] = h;
  if (h == 0) return KORU_SW_NO_MEMORY;
  // A failed initialisation leaves the handle for DeInit.
  return sw_result(prov_cphr_init(h, alg == 0 ? PROV_CPHR_DES : PROV_CPHR_TDES, PROV_MODE_CBC, 1, 1));
}

uint32_t koru_SW_Cipher_DES_DeInit(uint32_t *ctx) {
  if (ctx == nullptr) return KORU_SW_INVALID_ARG;
  return koru_SW_Cipher_DeInit(&ctx[0]);
}

uint32_t koru_SW_CipherDESData(uint32_t handle, const koru_sw_buf *in, uint32_t count, koru_sw_buf_list *out) {
  return koru_SW_CipherData(handle, in, count, out);
}

uint32_t koru_SW_Cipher_DES_SetParam(uint32_t handle, uint32_t id, const void *value, uint32_t size) {
  // This range test depends on the direction, key, IV and mode ids lying between these two
  // constants.
  if (id < KORU_SW_PARAM_DIRECTION || id > KORU_SW_PARAM_MODE) return KORU_SW_NOT_SUPPORTED;
  if (id != KORU_SW_PARAM_MODE) return koru_SW_Cipher_SetParam(handle, id, value, size);
  if (handle == 0 || value == nullptr) return KORU_SW_INVALID_ARG;
  // The DES mode is a single byte and size is not consulted. It is widened to a word because
  // SetParam reads four bytes. Values 0 and 1 select ECB and CBC, the only DES modes with registry
  // rows.
  uint8_t m = *static_cast<const uint8_t *>(value);
  if (m > 1) return KORU_SW_INVALID_ARG;
  uint32_t mode = m;
  return koru_SW_Cipher_SetParam(handle, KORU_SW_PARAM_MODE, &mode, 4);
}

}  // extern "C"
