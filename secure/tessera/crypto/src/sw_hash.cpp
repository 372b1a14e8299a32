// koru_SW_Hash_*, koru_SW_Hmac* and koru_SW_pbkdf2: digest and HMAC contexts
// over HASH and MAC objects, and PBKDF2 built on the one-shot HMAC.
#include "koru_sw.h"
#include "sw_result.h"

namespace {

// Maps the public hash numbers to provider algorithms and runs digest, HMAC and PBKDF2 work
// through provider objects, turning provider results into KORU_SW codes with sw_result. A context
// handle is the provider handle itself: Init creates it, Update and Final work on it, and Deinit
// frees it and zeroes the caller's variable. The one-shot HMAC goes through the same context
// calls, and PBKDF2 calls that one-shot for each iteration, so a key is set up afresh every time.
// An HMAC context needs its key set between Init and the first Update.
uint32_t hash_alg_of(uint32_t hash_id) {
  switch (hash_id) {
  case KORU_SW_SHA1:
    return PROV_HASH_SHA1;
  case KORU_SW_SHA256:
    return PROV_HASH_SHA256;
  case KORU_SW_SHA224:
    return PROV_HASH_SHA224;
  case KORU_SW_SHA384:
    return PROV_HASH_SHA384;
  case KORU_SW_SHA512:
    return PROV_HASH_SHA512;
  case KORU_SW_MD5:
    return PROV_HASH_MD5;
  case KORU_SW_SM3:
    return PROV_HASH_SM3;
  default:
    return PROV_HASH_NONE;
  }
}

// Implementation 2 first, then 1, then 4, moving on only while the answer is
// "not supported".
prov_result hash_init_any(prov_handle h, uint32_t alg) {
  // Other errors, such as lack of memory, end the search at once and reach the caller unchanged.
  // If all three answer "not supported", the answer of 4 is returned.
  prov_result r = prov_hash_init(h, alg, 2);
  if (r == PROV_ERR_UNSUPPORTED) r = prov_hash_init(h, alg, 1);
  if (r == PROV_ERR_UNSUPPORTED) r = prov_hash_init(h, alg, 4);
  return r;
}

prov_result hmac_init_kind(prov_handle h, uint32_t alg, uint32_t kind) {
  // The digest is chosen as part of set-up, so a kind that takes HMAC but answers "not supported"
  // to this digest also sends koru_SW_Hmac_Init on to its next kind.
  prov_result r = prov_mac_init(h, PROV_MAC_HMAC, kind);
  if (r == PROV_OK) r = prov_mac_ctrl(h, PROV_MAC_CMD_DIGEST, alg, nullptr, 0, nullptr);
  return r;
}

}  // namespace

extern "C" {

uint32_t koru_SW_Hash_Init(uint32_t *handle, uint32_t hash_id) {
  if (handle == nullptr) return KORU_SW_INVALID_ARG;
  *handle = 0;
  prov_handle h = prov_hash_new(prov_default_env());
  if (h == 0) return KORU_SW_NO_MEMORY;
  // An unknown hash_id is not caught here: it becomes PROV_HASH_NONE and the provider's answer
  // decides. On failure the object is freed and *handle keeps the 0 stored above.
  prov_result r = hash_init_any(h, hash_alg_of(hash_id));
  if (r != PROV_OK) {
    prov_hash_free(h);
    return sw_result(r);
  }
  *handle = h;
  return KORU_SW_OK;
}

uint32_t koru_SW_Hash_Update(uint32_t handle, const koru_sw_buf *bufs, uint32_t count) {
  if (handle == 0) return KORU_SW_INVALID_ARG;
  // A count of 0 succeeds without looking at bufs. Entries are checked one at a time, so when
  // entry 2 is refused, entries 0 and 1 are already part of the digest.
  for (uint32_t i = 0; i < count; i++) {
    if (bufs == nullptr || bufs[i].data == nullptr) return KORU_SW_INVALID_ARG;
    prov_result r = prov_hash_update(handle, bufs[i].data, bufs[i].len);
    if (r != PROV_OK) return sw_result(r);
  }
  return KORU_SW_OK;
}

uint32_t koru_SW_Hash_Final(uint32_t handle, koru_sw_buf_list *out) {
  if (handle == 0 || out == nullptr || out->count == 0 || out->bufs == nullptr || out->bufs[0].data == nullptr ||
      out->bufs[0].len == 0)
    return KORU_SW_INVALID_ARG;
  // Only the first buffer of the list is used, whatever count says.
  return sw_result(prov_hash_final(handle, out->bufs[0].data, out->bufs[0].len));
}

uint32_t koru_SW_Hash_Reset(uint32_t handle) {
  if (handle == 0) return KORU_SW_INVALID_ARG;
  return sw_result(prov_hash_reset(handle));
}

uint32_t koru_SW_Hash_Deinit(uint32_t *handle) {
  if (handle == nullptr) return KORU_SW_INVALID_ARG;
  prov_result r = prov_hash_free(*handle);
  // The handle is kept when the provider refuses to free it, and zeroed only once the object is
  // gone.
  if (r != PROV_OK) return sw_result(r);
  *handle = 0;
  return KORU_SW_OK;
}

uint32_t koru_SW_Hash_SetParam(uint32_t handle, uint32_t id, const void *value, uint32_t size, uint32_t hash_id) {
  if (handle == 0 || value == nullptr) return KORU_SW_INVALID_ARG;
  switch (id) {
  case KORU_SW_HASH_PARAM_HMAC_KEY: {
    // This case needs a handle from koru_SW_Hmac_Init, since it drives a MAC object. The digest is
    // set before the key, and the key is sent only if the digest was taken. This is the one case
    // that reads hash_id.
    prov_result r = prov_mac_ctrl(handle, PROV_MAC_CMD_DIGEST, hash_alg_of(hash_id), nullptr, 0, nullptr);
    if (r == PROV_OK) r = prov_mac_ctrl(handle, PROV_MAC_CMD_SET_KEY, 0, const_cast<void *>(value), size, nullptr);
    return sw_result(r);
  }
  case KORU_SW_HASH_PARAM_COPY:
    // Both copy commands pass a length of 4 and ignore size. This one works on a hash handle, the
    // next on an HMAC handle.
    return sw_result(prov_hash_ctrl(handle, PROV_HASH_CMD_COPY, 0, const_cast<void *>(value), 4, nullptr));
  case KORU_SW_HASH_PARAM_HMAC_COPY:
    return sw_result(prov_mac_ctrl(handle, PROV_MAC_CMD_COPY, 0, const_cast<void *>(value), 4, nullptr));
  default:
    return KORU_SW_INVALID_ARG;
  }
}

uint32_t koru_SW_Hmac_Init(uint32_t *handle, uint32_t hash_id) {
  if (handle == nullptr) return KORU_SW_INVALID_ARG;
  *handle = 0;
  prov_handle h = prov_mac_new(prov_default_env());
  if (h == 0) return KORU_SW_NO_MEMORY;
  uint32_t alg = hash_alg_of(hash_id);
  // Both attempts use the same object, so the second re-initialises h and only one free is needed
  // on failure.
  prov_result r = hmac_init_kind(h, alg, 2);
  if (r == PROV_ERR_UNSUPPORTED) r = hmac_init_kind(h, alg, 1);
  if (r != PROV_OK) {
    prov_mac_free(h);
    return sw_result(r);
  }
  *handle = h;
  return KORU_SW_OK;
}

uint32_t koru_SW_Hmac_Update(uint32_t handle, const koru_sw_buf *msg, uint32_t flag) {
  // flag is only tested for being nonzero and is not passed on. Unlike the hash update, msg is a
  // single buffer and not an array.
  if (flag == 0 || msg == nullptr || msg->data == nullptr) return KORU_SW_INVALID_ARG;
  return sw_result(prov_mac_update(handle, msg->data, msg->len));
}

uint32_t koru_SW_Hmac_Final(uint32_t handle, koru_sw_buf_list *out) {
  if (out == nullptr || out->count == 0 || out->bufs == nullptr || out->bufs[0].data == nullptr)
    return KORU_SW_INVALID_ARG;
  return sw_result(prov_mac_final(handle, out->bufs[0].data, out->bufs[0].len));
}

uint32_t koru_SW_Hmac_Reset(uint32_t handle) { return sw_result(prov_mac_reset(handle)); }

uint32_t koru_SW_Hmac_Deinit(uint32_t *handle) {
  if (handle == nullptr) return KORU_SW_INVALID_ARG;
  prov_result r = prov_mac_free(*handle);
  if (r != PROV_OK) return sw_result(r);
  *handle = 0;
  return KORU_SW_OK;
}

uint32_t koru_SW_Hmac(const void *key, uint32_t key_len, const koru_sw_buf *msg, uint32_t flag, koru_sw_buf_list *out,
                      uint32_t hash_id) {
  uint32_t h = 0;
  uint32_t r = koru_SW_Hmac_Init(&h, hash_id);
  if (r != KORU_SW_OK) return r;
  // Init has already set the digest, so only the key remains to be given here.
  r = sw_result(prov_mac_ctrl(h, PROV_MAC_CMD_SET_KEY, 0, const_cast<void *>(key), key_len, nullptr));
  if (r == KORU_SW_OK) r = koru_SW_Hmac_Update(h, msg, flag);
  if (r == KORU_SW_OK) r = koru_SW_Hmac_Final(h, out);
  // Runs after a failure in any step above so that the object is not left behind. Its own result
  // is dropped, and r keeps the first error.
  koru_SW_Hmac_Deinit(&h);
  return r;
}

uint32_t koru_SW_pbkdf2(uint32_t hash_id, const void *pass, uint32_t pass_len, const void *salt, uint32_t salt_len,
                        uint32_t iterations, void *out, uint32_t out_len) {
  if (pass == nullptr || pass_len == 0 || salt == nullptr || salt_len == 0 || iterations == 0 || out == nullptr ||
      out_len == 0)
    return KORU_SW_INVALID_ARG;
  uint32_t hlen;
  // hlen is the PRF output size in bytes. It sizes every buffer below, so a new hash needs its
  // exact digest length here.
  switch (hash_id) {
  case KORU_SW_SHA1:
    hlen = 20;
    break;
  case KORU_SW_SHA256:
    hlen = 32;
    break;
  case KORU_SW_SHA512:
    hlen = 64;
    break;
  default:
    return KORU_SW_NOT_SUPPORTED;
  }
  if (out_len > 0xFFFFFFFFu - 2 * hlen + 1) return KORU_SW_INVALID_ARG;
  // A salt so long that the work buffer size wraps is refused like a bad length.
  if (salt_len > 0xFFFFFFFFu - 4 - 2 * hlen) return KORU_SW_INVALID_ARG;
  prov_env *env = prov_default_env();
  uint8_t *t = static_cast<uint8_t *>(prov_alloc(env, hlen));
  if (t == nullptr) return KORU_SW_NO_MEMORY;
  // Rounds up without adding to out_len first, which could wrap. For SHA-256 and 70 bytes: 70 / 32
  // = 2, plus 1 for the remainder, gives 3 blocks.
  const uint32_t blocks = out_len / hlen + (out_len % hlen != 0);
  uint32_t r = KORU_SW_OK;
  for (uint32_t i = 1; i <= blocks && r == KORU_SW_OK; i++) {
    // Layout of the work buffer: salt, 4-byte block index, then two slots of hlen bytes.
    const uint32_t work_len = salt_len + 4 + 2 * hlen;
    uint8_t *work = static_cast<uint8_t *>(prov_alloc(env, work_len));
    if (work == nullptr) {
      r = KORU_SW_NO_MEMORY;
      break;
    }
    prov_copy(env, work, salt_len, salt, salt_len);
    // PBKDF2 appends the block index to the salt in big-endian order, counting from 1.
    work[salt_len] = (uint8_t)(i >> 24);
    work[salt_len + 1] = (uint8_t)(i >> 16);
    work[salt_len + 2] = (uint8_t)(i >> 8);
    work[salt_len + 3] = (uint8_t)i;
    // U(j) alternates between the two halves after the salt and index.
    uint8_t *u[2] = {work + salt_len + 4, work + salt_len + 4 + hlen};
    koru_sw_buf msg = {work, salt_len + 4};
    koru_sw_buf dst = {u[0], hlen};
    koru_sw_buf_list dst_list = {&dst, 1};
    r = koru_SW_Hmac(pass, pass_len, &msg, 1, &dst_list, hash_id);
    // t collects the XOR of all U values of this block and starts as U(1).
    if (r == KORU_SW_OK) prov_copy(env, t, hlen, u[0], hlen);
    for (uint32_t j = 2; j <= iterations && r == KORU_SW_OK; j++) {
      // Reads the previous U and writes the other slot: j = 2 reads u[0] and fills u[1], j = 3
      // does the reverse. dst_list points at dst, so assigning dst is enough to redirect the
      // output.
      msg = {u[j % 2], hlen};
      dst = {u[(j + 1) % 2], hlen};
      r = koru_SW_Hmac(pass, pass_len, &msg, 1, &dst_list, hash_id);
      for (uint32_t k = 0; k < hlen && r == KORU_SW_OK; k++) t[k] ^= u[(j + 1) % 2][k];
    }
    // Reached on failure too, because the loop above stops through r and does not return. The
    // intermediate U values are wiped along with the salt copy.
    prov_wipe_free(env, work, work_len);
    if (r == KORU_SW_OK) {
      // The last block may be partial. For SHA-256 and 70 bytes, block 3 takes 70 - 64 = 6 bytes
      // and goes to offset 64.
      uint32_t take = i == blocks ? out_len - (blocks - 1) * hlen : hlen;
      prov_copy(env, static_cast<uint8_t *>(out) + (i - 1) * hlen, take, t, hlen);
    }
  }
  prov_wipe_free(env, t, hlen);
  return r;
}

uint32_t koru_sw_digest(uint32_t hash_id, const void *data, uint32_t len, void *out, uint32_t out_len) {
  prov_handle h = prov_hash_new(prov_default_env());
  if (h == 0) return KORU_SW_NO_MEMORY;
  prov_result r = hash_init_any(h, hash_alg_of(hash_id));
  // Each step runs only if the one before succeeded, while the free below runs in either case, and
  // r still holds the first error.
  if (r == PROV_OK) r = prov_hash_update(h, data, len);
  if (r == PROV_OK) r = prov_hash_final(h, out, out_len);
  prov_hash_free(h);
  return sw_result(r);
}

uint32_t koru_sw_hash_update1(uint32_t handle, const void *data, uint32_t len) {
  // Wraps the data in a one-entry list, so the checks of koru_SW_Hash_Update apply: null data is
  // refused even when len is 0.
  koru_sw_buf b = {const_cast<void *>(data), len};
  return koru_SW_Hash_Update(handle, &b, 1);
}

uint32_t koru_sw_hash_final1(uint32_t handle, void *out, uint32_t out_len) {
  koru_sw_buf b = {out, out_len};
  koru_sw_buf_list l = {&b, 1};
  return koru_SW_Hash_Final(handle, &l);
}

}  // extern "C"
