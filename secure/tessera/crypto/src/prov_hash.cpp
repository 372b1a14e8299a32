// Generic operations of HASH objects: handle and argument checks, the
// object-level commands, then the algorithm's slots.
#include "prov.h"

namespace {

constexpr uint32_t k_hash_category = 6;

prov_hash *hash_of(prov_handle h) { return prov_object<prov_hash>(h, PROV_TAG_HASH); }

}  // namespace

prov_handle prov_hash_new(prov_env *env) { return prov_new_object<prov_hash>(env, PROV_TAG_HASH); }

// A failed cleanup stops the call before the slots are touched. Past that point they are all
// cleared, so an unknown algorithm or a refused gate leaves an object whose update, reset and
// algorithm commands answer unsupported instead of running the previous algorithm.
prov_result prov_hash_init(prov_handle h, uint32_t alg, uint32_t kind) {
  prov_hash *o = hash_of(h);
  if (o == nullptr) return PROV_ERR_HANDLE;
  if (alg > 10 || kind > 4) return PROV_ERR_PARAM;
  prov_result r = prov_run_cleanup(o);
  if (r != PROV_OK) return r;
  o->bind = nullptr;
  o->ctrl = nullptr;
  o->update = nullptr;
  o->final = nullptr;
  o->cleanup = nullptr;
  o->reset = nullptr;
  prov_result (*bind)(prov_hash *) = prov_registry_hash(prov_registry_key(alg, 0, kind));
  if (bind == nullptr) return PROV_ERR_UNSUPPORTED;
  o->alg = alg;
  // Kind 0 is stored as 1, matching prov_registry_key, which also turns 0 into 1. Kinds 3 and 4 do
  // not ask the gate.
  o->kind = kind == 0 ? 1 : kind;
  if ((o->kind == 1 || o->kind == 2) && !prov_gate_allows(o->env, k_hash_category)) return PROV_ERR_GATE;
  return prov_finish_binding(o, bind);
}

prov_result prov_hash_update(prov_handle h, const void *data, uint32_t len) {
  prov_hash *o = hash_of(h);
  if (o == nullptr) return PROV_ERR_HANDLE;
  if (data == nullptr) return PROV_ERR_PARAM;
  // Addresses are 32 bits wide: 0xFFFFFFF0 plus 0x20 wraps to 0x10 and is refused. A zero length
  // passes and reaches the algorithm's slot.
  if (prov_wraps(data, len)) return PROV_ERR_WRAP;
  if (o->update == nullptr) return PROV_ERR_UNSUPPORTED;
  return o->update(o, static_cast<const uint8_t *>(data), len);
}

prov_result prov_hash_final(prov_handle h, void *out, uint32_t len) {
  prov_hash *o = hash_of(h);
  if (o == nullptr) return PROV_ERR_HANDLE;
  if (out == nullptr || len == 0) return PROV_ERR_PARAM;
  if (prov_wraps(out, len)) return PROV_ERR_WRAP;
  // Checked before the slot runs, so a caller that offers 20 bytes for a 32-byte digest can call
  // again with a larger buffer.
  if (len < o->digest_size) return PROV_ERR_SHORT_OUTPUT;
  if (o->final == nullptr) return PROV_ERR_UNSUPPORTED;
  return o->final(o, static_cast<uint8_t *>(out), len);
}

prov_result prov_hash_reset(prov_handle h) {
  prov_hash *o = hash_of(h);
  if (o == nullptr) return PROV_ERR_HANDLE;
  if (o->reset == nullptr) return PROV_ERR_UNSUPPORTED;
  return o->reset(o);
}

prov_result prov_hash_ctrl(prov_handle h, uint32_t cmd, uint32_t value, void *buf, uint32_t len, uint32_t *out_len) {
  prov_hash *o = hash_of(h);
  if (o == nullptr) return PROV_ERR_HANDLE;
  if (buf != nullptr) {
    if (len == 0) return PROV_ERR_PARAM;
    // For the copy command buf holds a handle, not an address. A masked value such as 0xFFFFFFFE
    // would fail the wrap check with len 4 although nothing is wrong.
    if (cmd != PROV_HASH_CMD_COPY && prov_wraps(buf, len)) return PROV_ERR_WRAP;
  }
  switch (cmd) {
  case 0:
  case 1:
  case 2: {
    // Commands 0, 1 and 2 switch flag bits 0x04, 0x08 and 0x10.
    uint32_t bit = 1u << (cmd + 2);
    if (value > 1) return PROV_ERR_PARAM;
    o->flags = value ? (o->flags | bit) : (o->flags & ~bit);
    return PROV_OK;
  }
  case PROV_HASH_CMD_DIGEST_SIZE:
    return prov_put_word(buf, len, out_len, o->digest_size);
  case PROV_HASH_CMD_BLOCK_SIZE:
    return prov_put_word(buf, len, out_len, o->block_size);
  case 7:
    if (value > 1) return PROV_ERR_PARAM;
    // Bit 0x20 records that a value was given and bit 0x40 holds its inverse. Command 8 relies on
    // both: value 1 leaves 0x40 clear and reads back as 1.
    o->flags |= 0x20;
    o->flags = value == 0 ? (o->flags | 0x40) : (o->flags & ~0x40u);
    return PROV_OK;
  case 8:
    if (buf == nullptr) {
      if (out_len != nullptr) *out_len = 1;
      return PROV_OK;
    }
    if (!(o->flags & 0x20)) return 1;
    prov_zero(o->env, buf, len);
    static_cast<uint8_t *>(buf)[0] = (o->flags & 0x40) ? 0 : 1;
    return PROV_OK;
  case PROV_HASH_CMD_ALG:
    return prov_put_word(buf, len, out_len, o->alg);
  case PROV_HASH_CMD_COPY:
    if (buf == nullptr && out_len != nullptr) {
      *out_len = 4;
      return o->ctrl != nullptr ? o->ctrl(o, cmd, value, buf, len, out_len) : PROV_ERR_UNSUPPORTED;
    }
    if (len != 4) return PROV_ERR_PARAM;
    return prov_copy_with_state(o, (prov_handle)(uintptr_t)buf, PROV_TAG_HASH);
  default:
    if (o->ctrl == nullptr) return PROV_ERR_UNSUPPORTED;
    return o->ctrl(o, cmd, value, buf, len, out_len);
  }
}

prov_result prov_hash_free(prov_handle h) {
  prov_hash *o = hash_of(h);
  if (o == nullptr) return PROV_ERR_HANDLE;
  // The object is wiped and released even when the cleanup fails, so the handle is dead whatever
  // this returns.
  prov_result r = prov_run_cleanup(o);
  prov_env *env = o->env;
  prov_wipe_free(env, o, sizeof *o);
  return r;
}
