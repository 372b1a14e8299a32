// Generic operations of MAC objects: checks, the copy command, then the
// algorithm's slots.
#include "prov.h"

namespace {

constexpr uint32_t k_mac_category = 3;

prov_mac *mac_of(prov_handle h) { return prov_object<prov_mac>(h, PROV_TAG_MAC); }

}  // namespace

prov_handle prov_mac_new(prov_env *env) { return prov_new_object<prov_mac>(env, PROV_TAG_MAC); }

// The old algorithm's cleanup has to run while its slots are still set, hence before they are
// cleared. If no row matches, the object keeps its tag and environment and can be initialised
// again.
prov_result prov_mac_init(prov_handle h, uint32_t alg, uint32_t kind) {
  prov_mac *o = mac_of(h);
  if (o == nullptr) return PROV_ERR_HANDLE;
  if (alg > 1) return PROV_ERR_PARAM;
  prov_result r = prov_run_cleanup(o);
  if (r != PROV_OK) return r;
  o->bind = nullptr;
  o->cleanup = nullptr;
  o->reset = nullptr;
  o->ctrl = nullptr;
  o->update = nullptr;
  o->final = nullptr;
  prov_result (*bind)(prov_mac *) = prov_registry_mac(prov_registry_key(alg, 0, kind));
  if (bind == nullptr) return PROV_ERR_UNSUPPORTED;
  o->alg = alg;
  o->kind = kind == 0 ? 1 : kind;
  // The gate is asked before the binding function runs. A refusal leaves alg and kind filled in
  // but the slots empty, so update and final answer unsupported.
  if ((o->kind == 1 || o->kind == 2) && !prov_gate_allows(o->env, k_mac_category)) return PROV_ERR_GATE;
  return prov_finish_binding(o, bind);
}

prov_result prov_mac_update(prov_handle h, const void *data, uint32_t len) {
  prov_mac *o = mac_of(h);
  if (o == nullptr) return PROV_ERR_HANDLE;
  if (data == nullptr) return PROV_ERR_PARAM;
  if (prov_wraps(data, len)) return PROV_ERR_WRAP;
  if (o->update == nullptr) return PROV_ERR_UNSUPPORTED;
  return o->update(o, static_cast<const uint8_t *>(data), len);
}

// Unlike prov_hash_final, no output size is compared here; the algorithm's slot receives len and
// has to judge it.
prov_result prov_mac_final(prov_handle h, void *out, uint32_t len) {
  prov_mac *o = mac_of(h);
  if (o == nullptr) return PROV_ERR_HANDLE;
  if (out == nullptr || len == 0) return PROV_ERR_PARAM;
  if (prov_wraps(out, len)) return PROV_ERR_WRAP;
  if (o->final == nullptr) return PROV_ERR_UNSUPPORTED;
  return o->final(o, static_cast<uint8_t *>(out), len);
}

prov_result prov_mac_reset(prov_handle h) {
  prov_mac *o = mac_of(h);
  if (o == nullptr) return PROV_ERR_HANDLE;
  // A missing reset slot counts as success, where prov_hash_reset answers unsupported.
  return o->reset != nullptr ? o->reset(o) : PROV_OK;
}

prov_result prov_mac_ctrl(prov_handle h, uint32_t cmd, uint32_t value, void *buf, uint32_t len, uint32_t *out_len) {
  prov_mac *o = mac_of(h);
  if (o == nullptr) return PROV_ERR_HANDLE;
  if (buf != nullptr) {
    if (len == 0) return PROV_ERR_PARAM;
    if (cmd != PROV_MAC_CMD_COPY && prov_wraps(buf, len)) return PROV_ERR_WRAP;
  }
  // The copy command passes the other object's handle in buf itself, with len 4, which is why the
  // wrap check above leaves it out. A null buf with out_len set is a size query: it stores 4, then
  // lets the algorithm's ctrl slot decide the result.
  if (cmd == PROV_MAC_CMD_COPY) {
    if (buf == nullptr && out_len != nullptr) {
      *out_len = 4;
      return o->ctrl != nullptr ? o->ctrl(o, cmd, value, buf, len, out_len) : PROV_ERR_UNSUPPORTED;
    }
    if (len != 4) return PROV_ERR_PARAM;
    return prov_copy_with_state(o, (prov_handle)(uintptr_t)buf, PROV_TAG_MAC);
  }
  if (o->ctrl == nullptr) return PROV_ERR_UNSUPPORTED;
  return o->ctrl(o, cmd, value, buf, len, out_len);
}

prov_result prov_mac_free(prov_handle h) { return prov_release_object(mac_of(h)); }
