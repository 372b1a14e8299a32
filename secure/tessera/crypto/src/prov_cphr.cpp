// Generic operations of CPHR objects: key, IV and padding settings kept in
// the object itself, flag checks before data, then the mode object's slots.
#include "prov.h"

namespace {

// Gate categories of the key classes (DES asks nothing).
constexpr uint32_t k_cphr_category_tdes = 7;
constexpr uint32_t k_cphr_category_aes = 0;

prov_cphr *cphr_of(prov_handle h) { return prov_object<prov_cphr>(h, PROV_TAG_CPHR); }

// Order matters here. The destination's own cleanup runs before the record is overwritten, while
// its slots and pointers are still there to release. Copying an object onto itself returns early,
// since that cleanup would destroy the source.
prov_result cphr_copy(prov_cphr *dst, prov_handle src_handle) {
  prov_cphr *src = cphr_of(src_handle);
  if (src == nullptr) return PROV_ERR_HANDLE;
  if (src == dst) return PROV_OK;
  prov_result r = prov_run_cleanup(dst);
  if (r != PROV_OK) return r;
  *dst = *src;
  // After the record copy both pointers still belong to the source. They are cleared before
  // anything can fail, so a later cleanup of the destination cannot release the source's memory.
  dst->blk = nullptr;
  dst->mode_rec = nullptr;
  if (src->blk != nullptr) {
    r = prov_blkbuf_clone(&dst->blk, src->blk, dst);
    if (r != PROV_OK) return r;
  }
  if (src->mode_rec != nullptr) {
    dst->mode_rec = prov_dup(dst->env, src->mode_rec, src->mode_rec_size);
    if (dst->mode_rec == nullptr) return PROV_ERR_NOMEM;
  }
  // The mode record was duplicated byte for byte; the mode's own copy step comes last, when both
  // duplicates are in place.
  return src->copy != nullptr ? src->copy(dst, src) : PROV_OK;
}

// Only kinds 1 and 2 reach the gate, and init passes the kind as the caller gave it. Kind 0 with
// an AES class therefore passes here although the object records it as kind 1.
prov_result cphr_gate(prov_cphr *o, uint32_t alg, uint32_t kind) {
  if (kind != 1 && kind != 2) return PROV_OK;
  if (alg == PROV_CPHR_DES) return PROV_OK;
  uint32_t category = alg == PROV_CPHR_TDES ? k_cphr_category_tdes : k_cphr_category_aes;
  return prov_gate_allows(o->env, category) ? PROV_OK : PROV_ERR_GATE;
}

}  // namespace

uint32_t prov_cphr_iv_size(uint32_t alg) { return alg <= PROV_CPHR_TDES ? 8 : 16; }

prov_handle prov_cphr_new(prov_env *env) { return prov_new_object<prov_cphr>(env, PROV_TAG_CPHR); }

prov_result prov_cphr_init(prov_handle h, uint32_t alg, uint32_t mode, uint32_t kind, int encrypt) {
  prov_cphr *o = cphr_of(h);
  if (o == nullptr) return PROV_ERR_HANDLE;
  // These are range limits only; whether a combination exists is decided by the registry lookup
  // below.
  if (alg > 4 || mode > 12 || kind > 4) return PROV_ERR_PARAM;
  // The previous binding is released through its own slots before they are cleared. An init that
  // fails after this point leaves the object without its earlier mode, and update and final have
  // no slot to call.
  prov_result r = prov_run_cleanup(o);
  if (r != PROV_OK) return r;
  o->needs_padding = nullptr;
  o->bind = nullptr;
  o->cleanup = nullptr;
  o->reset = nullptr;
  o->ctrl = nullptr;
  o->update = nullptr;
  o->final = nullptr;
  o->update_aad = nullptr;
  // The lookup uses the raw kind, so kind 0 has a registry key of its own and is not folded into
  // kind 1 beforehand.
  prov_result (*bind)(prov_cphr *) = prov_registry_cphr(prov_registry_key(alg, mode, kind));
  if (bind == nullptr) return PROV_ERR_UNSUPPORTED;
  o->alg = alg;
  o->mode = mode;
  o->kind = kind == 0 ? 1 : kind;
  // A default kind is bound without asking the gate.
  r = cphr_gate(o, alg, kind);
  if (r != PROV_OK) return r;
  // The direction is stored before binding, so the binding function can already read it.
  o->flags = encrypt ? (o->flags | PROV_CPHR_F_ENCRYPT) : (o->flags & ~PROV_CPHR_F_ENCRYPT);
  return prov_finish_binding(o, bind);
}

prov_result prov_cphr_update(prov_handle h, const void *in, uint32_t in_len, void *out, uint32_t out_cap,
                             uint32_t *produced) {
  prov_cphr *o = cphr_of(h);
  if (o == nullptr) return PROV_ERR_HANDLE;
  if (in == nullptr) return PROV_ERR_PARAM;
  if (prov_wraps(in, in_len)) return PROV_ERR_WRAP;
  if (produced != nullptr) *produced = 0;
  if (in_len > 0) {
    if (out == nullptr) return PROV_ERR_PARAM;
    if (prov_wraps(out, out_cap)) return PROV_ERR_WRAP;
    // Input is cut to the room in the output: 100 bytes offered with a capacity of 64 pass 64 on
    // to the mode. The return value does not report the cut, so callers must size the output for
    // the whole input.
    if (out_cap < in_len) in_len = out_cap;
  }
  if (!(o->flags & PROV_CPHR_F_KEY_READY)) return PROV_ERR_KEY_NOT_READY;
  // This test makes no exception by mode, so the flag must be set even where a mode has no use for
  // an IV.
  if (!(o->flags & PROV_CPHR_F_IV_SET)) return PROV_ERR_IV_NOT_SET;
  if (o->update == nullptr) return PROV_ERR_UNSUPPORTED;
  // Stands in for a missing produced pointer, so that the mode's slot can write its count without
  // a null check.
  uint32_t scratch = 0;
  return o->update(o, static_cast<const uint8_t *>(in), in_len, static_cast<uint8_t *>(out), out_cap,
                   produced != nullptr ? produced : &scratch);
}

prov_result prov_cphr_final(prov_handle h, void *out, uint32_t out_cap, uint32_t *produced) {
  prov_cphr *o = cphr_of(h);
  if (o == nullptr) return PROV_ERR_HANDLE;
  if (produced != nullptr) *produced = 0;
  if (!(o->flags & PROV_CPHR_F_KEY_READY)) return PROV_ERR_KEY_NOT_READY;
  if (!(o->flags & PROV_CPHR_F_IV_SET)) return PROV_ERR_IV_NOT_SET;
  // An output pointer is required even if the mode has nothing left to write.
  if (out == nullptr) return PROV_ERR_PARAM;
  if (prov_wraps(out, out_cap)) return PROV_ERR_WRAP;
  if (o->final == nullptr) return PROV_ERR_UNSUPPORTED;
  uint32_t scratch = 0;
  return o->final(o, static_cast<uint8_t *>(out), out_cap, produced != nullptr ? produced : &scratch);
}

// Unlike update, this does not check the key and IV flags; the mode's slot has to deal with data
// that arrives before them.
prov_result prov_cphr_update_aad(prov_handle h, const void *data, uint32_t len) {
  prov_cphr *o = cphr_of(h);
  if (o == nullptr) return PROV_ERR_HANDLE;
  if (data == nullptr) return PROV_ERR_PARAM;
  if (prov_wraps(data, len)) return PROV_ERR_WRAP;
  if (o->update_aad == nullptr) return PROV_ERR_UNSUPPORTED;
  return o->update_aad(o, static_cast<const uint8_t *>(data), len);
}

prov_result prov_cphr_reset(prov_handle h) {
  prov_cphr *o = cphr_of(h);
  if (o == nullptr) return PROV_ERR_HANDLE;
  if (o->reset == nullptr) return PROV_ERR_UNSUPPORTED;
  return o->reset(o);
}

// Settings held in the object are answered here and other commands go to the mode's slot. For key,
// IV and copy commands, a null buffer with out_len set is a size query and changes no setting.
prov_result prov_cphr_ctrl(prov_handle h, uint32_t cmd, uint32_t value, void *buf, uint32_t len, uint32_t *out_len) {
  prov_cphr *o = cphr_of(h);
  if (o == nullptr) return PROV_ERR_HANDLE;
  if (buf != nullptr) {
    if (len == 0) return PROV_ERR_PARAM;
    // For a copy, buf carries a handle value and not an address, so the wrap test would mean
    // nothing.
    if (cmd != PROV_CPHR_CMD_COPY && prov_wraps(buf, len)) return PROV_ERR_WRAP;
  }
  const uint32_t iv_size = prov_cphr_iv_size(o->alg);
  const bool query = buf == nullptr && out_len != nullptr;
  switch (cmd) {
  case PROV_CPHR_CMD_ENCRYPT:
    o->flags = value ? (o->flags | PROV_CPHR_F_ENCRYPT) : (o->flags & ~PROV_CPHR_F_ENCRYPT);
    return PROV_OK;
  case PROV_CPHR_CMD_GET_ENCRYPT:
    if (buf == nullptr) {
      if (out_len != nullptr) *out_len = 1;
      return PROV_OK;
    }
    prov_zero(o->env, buf, len);
    static_cast<uint8_t *>(buf)[0] = (o->flags & PROV_CPHR_F_ENCRYPT) ? 1 : 0;
    return PROV_OK;
  case PROV_CPHR_CMD_GET_ALG:
    return prov_put_word(buf, len, out_len, o->alg);
  case PROV_CPHR_CMD_GET_MODE:
    return prov_put_word(buf, len, out_len, o->mode);
  case PROV_CPHR_CMD_GET_KIND:
    return prov_put_word(buf, len, out_len, o->kind);
  case PROV_CPHR_CMD_KEY_SOURCE:
    if (value > 1) return PROV_ERR_PARAM;
    o->flags &= ~(PROV_CPHR_F_KEY_SRC0 | PROV_CPHR_F_KEY_SRC1);
    // Choosing a source marks the key ready without any key bytes being passed, and exactly one of
    // the two source bits remains set.
    o->flags |= (value == 0 ? PROV_CPHR_F_KEY_SRC0 : PROV_CPHR_F_KEY_SRC1) | PROV_CPHR_F_KEY_READY;
    return PROV_OK;
  case PROV_CPHR_CMD_SET_KEY:
    if (query) {
      *out_len = o->key_len;
      return PROV_OK;
    }
    // Null buffer and null out_len together select source 0. Unlike the key source command, this
    // does not mark the key ready.
    if (buf == nullptr) {
      o->flags |= PROV_CPHR_F_KEY_SRC0;
      return PROV_OK;
    }
    o->flags &= ~PROV_CPHR_F_KEY_SRC0;
    if (len != o->key_len) return PROV_ERR_KEY_LENGTH;
    // Clears all 32 bytes first, so a 16-byte key does not leave the second half of an earlier
    // 32-byte key behind it.
    prov_zero(o->env, o->key, sizeof o->key);
    prov_copy(o->env, o->key, sizeof o->key, buf, len);
    o->flags |= PROV_CPHR_F_KEY_READY;
    // Counts every accepted key, even one equal to the last, so a cached key schedule is seen as
    // stale.
    o->key_gen++;
    return PROV_OK;
  case PROV_CPHR_CMD_GET_KEY:
    if (query) {
      *out_len = o->key_len;
      return PROV_OK;
    }
    if (buf == nullptr) return PROV_ERR_KEY_NO_BUFFER;
    if (len < o->key_len) return PROV_ERR_KEY_LENGTH;
    if (!(o->flags & PROV_CPHR_F_KEY_READY)) return PROV_ERR_KEY_NOT_READY;
    prov_copy(o->env, buf, len, o->key, o->key_len);
    return PROV_OK;
  case PROV_CPHR_CMD_SET_IV:
    if (query) {
      *out_len = iv_size;
      return PROV_OK;
    }
    if (buf == nullptr) return PROV_ERR_IV_NO_BUFFER;
    // The length must match exactly: 8 bytes for the DES classes, 16 for AES. Reading the IV back
    // also accepts a larger buffer.
    if (len != iv_size) return PROV_ERR_IV_LENGTH;
    prov_copy(o->env, o->iv, sizeof o->iv, buf, len);
    o->flags |= PROV_CPHR_F_IV_SET;
    return PROV_OK;
  case PROV_CPHR_CMD_GET_IV:
    if (query) {
      *out_len = iv_size;
      return PROV_OK;
    }
    if (buf == nullptr) return PROV_ERR_IV_NO_BUFFER;
    if (len < iv_size) return PROV_ERR_IV_LENGTH;
    if (!(o->flags & PROV_CPHR_F_IV_SET)) return PROV_ERR_IV_NOT_SET;
    prov_copy(o->env, buf, len, o->iv, iv_size);
    return PROV_OK;
  case PROV_CPHR_CMD_SET_PADDING:
    // The same range of types, 0 to 3, that prov_blkbuf_pad accepts.
    if (value > 3) return PROV_ERR_PARAM;
    o->padding = value;
    return PROV_OK;
  case PROV_CPHR_CMD_GET_PADDING:
    return prov_put_word(buf, len, out_len, o->padding);
  case PROV_CPHR_CMD_COPY:
    if (query) {
      *out_len = 4;
      return o->ctrl != nullptr ? o->ctrl(o, cmd, value, buf, len, out_len) : PROV_ERR_UNSUPPORTED;
    }
    if (len != 4) return PROV_ERR_PARAM;
    // The source handle travels in the pointer argument itself, which is why the length must be 4,
    // the size of a handle.
    return cphr_copy(o, (prov_handle)(uintptr_t)buf);
  default:
    if (o->ctrl == nullptr) return PROV_ERR_UNSUPPORTED;
    return o->ctrl(o, cmd, value, buf, len, out_len);
  }
}

// Wiping the record also erases the key and IV stored inside it. The block buffer and mode record
// are separate allocations that this path does not release itself, so the mode's cleanup has to do
// it.
prov_result prov_cphr_free(prov_handle h) { return prov_release_object(cphr_of(h)); }
