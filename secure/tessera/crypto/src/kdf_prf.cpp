// Keying of the KDFs' MAC object and the owned-buffer helpers of their states.
#include "kdf_prf.h"

// Gives the KDFs a MAC object that is ready for one fresh message, plus the helpers that own their
// input, output and state memory. Keying creates the object if its handle is zero, then resets,
// initialises, parameterises and keys it, stopping at the first error. The buffer helpers keep
// pointer and length in step, so a failed replacement leaves null and zero. Binding allocates the
// state and installs the slots; release ends its life.
prov_result kdf_prf_key(const kdf_prf *p) {
  if (*p->mac == 0) {
    *p->mac = prov_mac_new(p->env);
    if (*p->mac == 0) return PROV_ERR_NOMEM;
  }
  prov_result r = prov_mac_reset(*p->mac);
  if (r == PROV_OK) r = prov_mac_init(*p->mac, p->alg, p->kind);
  // The digest or key class must be set before the key, because both MACs refuse a key without it.
  const uint32_t cmd = p->alg == PROV_MAC_HMAC ? PROV_MAC_CMD_DIGEST : PROV_MAC_CMD_KEY_CLASS;
  if (r == PROV_OK) r = prov_mac_ctrl(*p->mac, cmd, p->param, nullptr, 0, nullptr);
  if (r == PROV_OK)
    r = prov_mac_ctrl(*p->mac, PROV_MAC_CMD_SET_KEY, 0, const_cast<uint8_t *>(p->key), p->key_len, nullptr);
  return r;
}

// Call after kdf_prf_key, since the MAC cannot report a length until it is set up.
prov_result kdf_prf_len(const kdf_prf *p, uint32_t *len) {
  return prov_mac_ctrl(*p->mac, PROV_MAC_CMD_MAC_LEN, 0, len, 4, nullptr);
}

void kdf_drop(prov_env *env, uint8_t **p, uint32_t *len) {
  prov_wipe_free(env, *p, *len);
  *p = nullptr;
  *len = 0;
}

prov_result kdf_take(prov_env *env, uint8_t **dst, uint32_t *dst_len, const void *src, uint32_t len) {
  // The old buffer goes first, so src must not point into it.
  kdf_drop(env, dst, dst_len);
  if (src == nullptr || len == 0) return PROV_OK;
  *dst = static_cast<uint8_t *>(prov_dup(env, src, len));
  if (*dst == nullptr) return PROV_ERR_NOMEM;
  *dst_len = len;
  return PROV_OK;
}

prov_result kdf_set_output(prov_env *env, uint8_t **out, uint32_t *out_len, uint32_t value, uint32_t max) {
  if (value == 0 || value > max) return PROV_ERR_PARAM;
  kdf_drop(env, out, out_len);
  *out = static_cast<uint8_t *>(prov_alloc(env, value));
  if (*out == nullptr) return PROV_ERR_NOMEM;
  *out_len = value;
  return PROV_OK;
}

prov_result kdf_read_output(prov_env *env, const uint8_t *out, uint32_t out_len, void *buf, uint32_t len,
                            uint32_t *query) {
  // A null buffer asks only for the length.
  if (buf == nullptr) {
    if (query != nullptr) *query = out_len;
    return PROV_OK;
  }
  if (len < out_len) return PROV_ERR_PARAM;
  prov_copy(env, buf, len, out, out_len);  // nothing when no output was asked for
  return PROV_OK;
}

prov_result kdf_bind(prov_xkdf *k, uint32_t size, prov_result (*cleanup)(prov_xkdf *),
                     prov_result (*ctrl)(prov_xkdf *, uint32_t, uint32_t, void *, uint32_t, uint32_t *),
                     prov_result (*derive)(prov_xkdf *)) {
  k->state = prov_alloc(k->env, size);
  if (k->state == nullptr) return PROV_ERR_NOMEM;
  k->state_size = size;
  k->alg_word = k->alg;
  k->cleanup = cleanup;
  k->ctrl = ctrl;
  k->derive = derive;
  return PROV_OK;
}

// mac is passed by value because the record holding it is freed here; buffers owned by the record
// must be dropped beforehand.
prov_result kdf_release(prov_xkdf *k, prov_handle mac) {
  prov_mac_free(mac);
  prov_wipe_free(k->env, k->state, k->state_size);
  k->state = nullptr;
  k->state_size = 0;
  return PROV_OK;
}
