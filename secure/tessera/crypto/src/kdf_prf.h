// The pseudo-random function of the KDF objects: a MAC object keyed afresh
// for every call, as the derivations require.
#pragma once
#include "prov.h"

struct kdf_prf {
  prov_env *env;
  uint32_t kind;
  uint32_t alg;    // PROV_MAC_HMAC or PROV_MAC_CMAC
  uint32_t param;  // digest for HMAC, key class for CMAC
  const uint8_t *key;
  uint32_t key_len;
  prov_handle *mac;  // the owning KDF state's MAC object
};

// Resets and re-keys the MAC object, creating it on first use.
prov_result kdf_prf_key(const kdf_prf *p);
// The MAC length of the keyed PRF.
prov_result kdf_prf_len(const kdf_prf *p, uint32_t *len);
// Copies a buffer into a freshly allocated owned one (replacing the old).
prov_result kdf_take(prov_env *env, uint8_t **dst, uint32_t *dst_len, const void *src, uint32_t len);
void kdf_drop(prov_env *env, uint8_t **p, uint32_t *len);
// The output commands every KDF shares: 3 sets the length (1 to max) and
// allocates the buffer, 4 reads the output into a buffer at least that long.
prov_result kdf_set_output(prov_env *env, uint8_t **out, uint32_t *out_len, uint32_t value, uint32_t max);
prov_result kdf_read_output(prov_env *env, const uint8_t *out, uint32_t out_len, void *buf, uint32_t len,
                            uint32_t *query);
// Binds a KDF object: a zeroed state record of `size` bytes and the slots.
prov_result kdf_bind(prov_xkdf *k, uint32_t size, prov_result (*cleanup)(prov_xkdf *),
                     prov_result (*ctrl)(prov_xkdf *, uint32_t, uint32_t, void *, uint32_t, uint32_t *),
                     prov_result (*derive)(prov_xkdf *));
// The end of every KDF cleanup: the PRF's MAC object and the state record.
prov_result kdf_release(prov_xkdf *k, prov_handle mac);
