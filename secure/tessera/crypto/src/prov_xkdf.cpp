// Generic operations of XKDF and PKEY objects. Both return to the empty state
// on reset: the cleanup runs and only the tag and environment survive.
#include "prov.h"

namespace {

constexpr uint32_t k_xkdf_category = 4;
// Indexed by algorithm number, so prov_pkey_init must refuse anything above 2 before it reads this
// table.
constexpr uint32_t k_pkey_category[] = {5, 1, 8};

prov_xkdf *xkdf_of(prov_handle h) { return prov_object<prov_xkdf>(h, PROV_TAG_XKDF); }
prov_pkey *pkey_of(prov_handle h) { return prov_object<prov_pkey>(h, PROV_TAG_PKEY); }

// The environment is saved first because the zeroing erases it along with the slots. Putting the
// tag back keeps the caller's handle resolving to this object. The object is emptied even when the
// cleanup fails; the result only reports that failure.
template <typename Obj> prov_result empty_object(Obj *o, uint32_t tag) {
  prov_result r = prov_run_cleanup(o);
  prov_env *env = o->env;
  prov_zero(env, o, sizeof *o);
  o->tag = tag;
  o->env = env;
  return r;
}

// Binding steps shared by the two kinds; any failure of the binding function
// returns the object to the empty state.
template <typename Obj>
prov_result bind_object(Obj *o, uint32_t tag, uint32_t alg, uint32_t kind, prov_result (*bind)(Obj *),
                        uint32_t category) {
  // A failed cleanup returns with the object not yet zeroed, unlike in empty_object.
  prov_result r = prov_run_cleanup(o);
  if (r != PROV_OK) return r;
  prov_env *env = o->env;
  prov_zero(env, o, sizeof *o);
  o->tag = tag;
  o->env = env;
  // Tested only after the zeroing, so asking for an algorithm without a row still discards the
  // earlier binding and its state.
  if (bind == nullptr) return PROV_ERR_UNSUPPORTED;
  o->alg = alg;
  o->kind = kind == 0 ? 1 : kind;
  // A refusal here leaves alg and kind set but no slots, so later operations answer unsupported
  // until an initialisation succeeds.
  if ((o->kind == 1 || o->kind == 2) && !prov_gate_allows(env, category)) return PROV_ERR_GATE;
  o->bind = bind;
  r = bind(o);
  // The result of empty_object is dropped so that the caller sees the binding function's own
  // error.
  if (r != PROV_OK) empty_object(o, tag);
  return r;
}

}  // namespace

prov_handle prov_xkdf_new(prov_env *env) { return prov_new_object<prov_xkdf>(env, PROV_TAG_XKDF); }

prov_result prov_xkdf_init(prov_handle h, uint32_t alg, uint32_t kind) {
  prov_xkdf *o = xkdf_of(h);
  if (o == nullptr) return PROV_ERR_HANDLE;
  // The registry has rows for kind 1 only. Kind 0 maps to it, while kinds 2 to 4 pass this check
  // and then end as unsupported.
  if (alg < 1 || alg > 4 || kind > 4) return PROV_ERR_PARAM;
  return bind_object(o, PROV_TAG_XKDF, alg, kind, prov_registry_xkdf(prov_registry_key(alg, 0, kind)),
                     k_xkdf_category);
}

prov_result prov_xkdf_ctrl(prov_handle h, uint32_t cmd, uint32_t value, void *buf, uint32_t len, uint32_t *out_len) {
  prov_xkdf *o = xkdf_of(h);
  if (o == nullptr) return PROV_ERR_HANDLE;
  // A non-null buffer of length 0 is let through to the algorithm, where the hash, MAC and PKEY
  // commands refuse it.
  if (buf != nullptr && prov_wraps(buf, len)) return PROV_ERR_WRAP;
  if (o->ctrl == nullptr) return PROV_ERR_UNSUPPORTED;
  return o->ctrl(o, cmd, value, buf, len, out_len);
}

// The slot receives nothing but the object, so whatever the derivation needs has to be stored
// there by earlier prov_xkdf_ctrl calls.
prov_result prov_xkdf_derive(prov_handle h) {
  prov_xkdf *o = xkdf_of(h);
  if (o == nullptr) return PROV_ERR_HANDLE;
  if (o->derive == nullptr) return PROV_ERR_UNSUPPORTED;
  return o->derive(o);
}

// The binding goes too: after a reset, ctrl and derive answer unsupported until prov_xkdf_init is
// called again.
prov_result prov_xkdf_reset(prov_handle h) {
  prov_xkdf *o = xkdf_of(h);
  if (o == nullptr) return PROV_ERR_HANDLE;
  return empty_object(o, PROV_TAG_XKDF);
}

prov_result prov_xkdf_free(prov_handle h) {
  prov_xkdf *o = xkdf_of(h);
  if (o == nullptr) return PROV_ERR_HANDLE;
  prov_result r = prov_xkdf_reset(h);
  // If the cleanup failed, the object is already emptied but not released, and its handle still
  // resolves, so the caller still has to free it.
  if (r != PROV_OK) return r;
  prov_env *env = o->env;
  prov_wipe_free(env, o, sizeof *o);
  return PROV_OK;
}

prov_handle prov_pkey_new(prov_env *env) { return prov_new_object<prov_pkey>(env, PROV_TAG_PKEY); }

// Algorithms 0 and 1 pass the range check but have no row. Algorithm 2 with kind 0 or 1 gives key
// 0x20001 and binds when sm2_bind is linked in.
prov_result prov_pkey_init(prov_handle h, uint32_t alg, uint32_t kind) {
  prov_pkey *o = pkey_of(h);
  if (o == nullptr) return PROV_ERR_HANDLE;
  if (alg > 2 || kind > 4) return PROV_ERR_PARAM;
  return bind_object(o, PROV_TAG_PKEY, alg, kind, prov_registry_pkey(prov_registry_key(alg, 0, kind)),
                     k_pkey_category[alg]);
}

prov_result prov_pkey_reset(prov_handle h) {
  prov_pkey *o = pkey_of(h);
  if (o == nullptr) return PROV_ERR_HANDLE;
  return empty_object(o, PROV_TAG_PKEY);
}

prov_result prov_pkey_free(prov_handle h) {
  prov_pkey *o = pkey_of(h);
  if (o == nullptr) return PROV_ERR_HANDLE;
  prov_result r = prov_pkey_reset(h);
  if (r != PROV_OK) return r;
  prov_env *env = o->env;
  prov_wipe_free(env, o, sizeof *o);
  return PROV_OK;
}

prov_result prov_pkey_ctrl(prov_handle h, uint32_t cmd, uint32_t value, void *buf, uint32_t len, void *arg) {
  prov_pkey *o = pkey_of(h);
  if (o == nullptr) return PROV_ERR_HANDLE;
  if (buf != nullptr) {
    if (len == 0) return PROV_ERR_PARAM;
    if (prov_wraps(buf, len)) return PROV_ERR_WRAP;
  }
  if (o->ctrl == nullptr) return PROV_ERR_UNSUPPORTED;
  return o->ctrl(o, cmd, value, buf, len, arg);
}

prov_result prov_pkey_keygen(prov_handle h, void *arg) {
  prov_pkey *o = pkey_of(h);
  if (o == nullptr) return PROV_ERR_HANDLE;
  if (o->keygen == nullptr) return PROV_ERR_UNSUPPORTED;
  return o->keygen(o, arg);
}

namespace {

using pkey_io = prov_result (*)(prov_pkey *, const uint8_t *, uint32_t, uint8_t *, uint32_t, void *);

// One checked path for the four operations below; slot names the member of prov_pkey to call. Both
// buffers must be non-empty, for verify as well. Arguments are judged before the slot, so a null
// buffer on an unbound object reports a parameter error, not unsupported.
prov_result pkey_io_call(prov_handle h, pkey_io prov_pkey::*slot, const void *in, uint32_t in_len, void *out,
                         uint32_t out_len, void *arg) {
  prov_pkey *o = pkey_of(h);
  if (o == nullptr) return PROV_ERR_HANDLE;
  if (in == nullptr || in_len == 0 || out == nullptr || out_len == 0) return PROV_ERR_PARAM;
  if (prov_wraps(in, in_len) || prov_wraps(out, out_len)) return PROV_ERR_WRAP;
  if (o->*slot == nullptr) return PROV_ERR_UNSUPPORTED;
  return (o->*slot)(o, static_cast<const uint8_t *>(in), in_len, static_cast<uint8_t *>(out), out_len, arg);
}

}  // namespace

prov_result prov_pkey_sign(prov_handle h, const void *in, uint32_t in_len, void *out, uint32_t out_len, void *arg) {
  return pkey_io_call(h, &prov_pkey::sign, in, in_len, out, out_len, arg);
}
prov_result prov_pkey_verify(prov_handle h, const void *in, uint32_t in_len, void *out, uint32_t out_len, void *arg) {
  return pkey_io_call(h, &prov_pkey::verify, in, in_len, out, out_len, arg);
}
prov_result prov_pkey_encrypt(prov_handle h, const void *in, uint32_t in_len, void *out, uint32_t out_len, void *arg) {
  return pkey_io_call(h, &prov_pkey::encrypt, in, in_len, out, out_len, arg);
}
prov_result prov_pkey_decrypt(prov_handle h, const void *in, uint32_t in_len, void *out, uint32_t out_len, void *arg) {
  return pkey_io_call(h, &prov_pkey::decrypt, in, in_len, out, out_len, arg);
}

// A single buffer goes to the slot as writable memory, so this does not use pkey_io_call, which
// insists on separate input and output.
prov_result prov_pkey_derive(prov_handle h, void *buf, uint32_t len, void *arg) {
  prov_pkey *o = pkey_of(h);
  if (o == nullptr) return PROV_ERR_HANDLE;
  if (buf == nullptr || len == 0) return PROV_ERR_PARAM;
  if (prov_wraps(buf, len)) return PROV_ERR_WRAP;
  if (o->derive == nullptr) return PROV_ERR_UNSUPPORTED;
  return o->derive(o, static_cast<uint8_t *>(buf), len, arg);
}
