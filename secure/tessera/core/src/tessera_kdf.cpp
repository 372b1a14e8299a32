// Key derivation through the kernel's crypto engine (the device key never
// leaves the kernel) and the key manager's pass-through system calls.
#include "tessera_kcall.h"

extern "C" {

int32_t koru_kdf(const void *key, uint32_t key_len, const void *label, uint32_t label_len, const void *context,
                 uint32_t context_len, void *out, uint32_t out_len) {
  ObjectArg a[4] = {tessera_buf(key, key ? key_len : 0), tessera_buf(label, label_len),
                    tessera_buf(context, context_len), tessera_buf(out, out_len)};
  kcall_result r = tessera_kcall(kcall_open::singleton, KORU_SVC_CRYPTO, 1, a, ObjectCounts_pack(3, 1, 0, 0));
  if (!r.opened) return -3;
  if (r.result == 0) return 0;
  return r.result == Object_ERROR_INVALID ? -1 : -3;
}

int32_t koru_km_init(uint32_t a) { return static_cast<int32_t>(tessera_svc(-105, a)); }
int32_t koru_km_open_cm_session(uint32_t a) { return static_cast<int32_t>(tessera_svc(-106, a)); }
int32_t koru_km_cmd_service(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e) {
  return static_cast<int32_t>(tessera_svc(-107, a, b, c, d, e));
}
int32_t koru_km_getkey(uint32_t a, uint32_t b, uint32_t c) { return static_cast<int32_t>(tessera_svc(-108, a, b, c)); }
int32_t koru_km_close_cm_session(uint32_t a) { return static_cast<int32_t>(tessera_svc(-109, a)); }
int32_t koru_km_deinit(uint32_t a) { return static_cast<int32_t>(tessera_svc(-110, a)); }

}  // extern "C"
