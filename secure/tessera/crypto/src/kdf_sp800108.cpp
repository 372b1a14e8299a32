// SP 800-108 key derivation in counter, feedback and double-pipeline mode
// (KDF algorithms 1 to 3) over HMAC or CMAC.
#include "kdf_prf.h"

namespace {

// Derives key material by calling a keyed MAC once or twice per output block, in one of three
// chaining modes chosen by the object's algorithm. The control function stores the parameters and
// records which were given; check then demands those the mode and MAC need. The derivation builds
// the fixed input from label, context and output length, runs the block loop and copies the blocks
// into the state's output buffer. Every MAC call goes through the state's single MAC object, which
// is re-keyed each time.
enum : prov_result {
  KDF_ERR_NO_PRF = 0xC00001,
  KDF_ERR_NO_WIDTH = 0xC00003,
  KDF_ERR_NO_LOCATION = 0xC00004,
  KDF_ERR_NO_CLASS = 0xC00005,
  KDF_ERR_NO_DIGEST = 0xC00007,
  KDF_ERR_NO_OUTPUT_LEN = 0xC0000B,
  KDF_ERR_NO_KEY = 0xC0000D,
  KDF_ERR_NO_IV = 0xC0000E,
};

// Each bit is 1 shifted by the command number, matching the update at the end of kdf_ctrl. Label
// and context (9 and 10) have no name here because they are optional.
enum : uint32_t {
  GIVEN_PRF = 1u << 1,
  GIVEN_DIGEST = 1u << 2,
  GIVEN_OUT = 1u << 3,
  GIVEN_CLASS = 1u << 5,
  GIVEN_WIDTH = 1u << 6,
  GIVEN_LOCATION = 1u << 7,
  GIVEN_KEY = 1u << 8,
  GIVEN_IV = 1u << 11,
};

// Where the block counter enters the MAC input. Counter mode accepts only 3 and 4, the other two
// modes 1, 2 and 4.
enum : uint32_t { LOC_BEFORE_FEEDBACK = 1, LOC_AFTER_FEEDBACK = 2, LOC_BEFORE_FIXED = 3, LOC_AFTER_FIXED = 4 };

// The record owns key, label, context, iv and out, which kdf_cleanup drops. l holds the output
// length in bits, big-endian.
struct kdf_state {
  uint32_t prf;
  uint32_t digest;
  uint32_t key_class;
  uint32_t location;
  uint32_t width;
  uint8_t *key;
  uint32_t key_len;
  uint8_t *label;
  uint32_t label_len;
  uint8_t *context;
  uint32_t context_len;
  uint8_t *iv;
  uint32_t iv_len;
  uint8_t *out;
  uint32_t out_len;
  uint8_t l[4];
  prov_handle mac;
  uint32_t given;
};

kdf_state *state_of(prov_xkdf *k) { return static_cast<kdf_state *>(k->state); }

prov_result kdf_ctrl(prov_xkdf *k, uint32_t cmd, uint32_t value, void *buf, uint32_t len, uint32_t *out_len) {
  kdf_state *s = state_of(k);
  prov_result r = PROV_OK;
  switch (cmd) {
  case 1:
    if (value > 1) return PROV_ERR_PARAM;
    s->prf = value;
    break;
  case 2:
    if (value > 10) return PROV_ERR_PARAM;
    s->digest = value;
    break;
  case 3:
    // L is the length in bits as a 32-bit number: longer outputs cannot be named.
    r = kdf_set_output(k->env, &s->out, &s->out_len, value, 0x1FFFFFFFu);
    break;
  case 4:
    return kdf_read_output(k->env, s->out, s->out_len, buf, len, out_len);
  case 5:
    if (value > 4) return PROV_ERR_PARAM;
    s->key_class = value;
    break;
  case 6:
    if (value < 1 || value > 4) return PROV_ERR_PARAM;
    s->width = value;
    break;
  case 7:
    // The algorithm must already be fixed on the object, as it decides which locations are valid.
    if (k->alg == PROV_KDF_COUNTER ? (value != LOC_BEFORE_FIXED && value != LOC_AFTER_FIXED)
                                   : (value < LOC_BEFORE_FEEDBACK || value > LOC_AFTER_FIXED ||
                                      value == LOC_BEFORE_FIXED))
      return PROV_ERR_PARAM;
    s->location = value;
    break;
  case 8:
    r = kdf_take(k->env, &s->key, &s->key_len, buf, len);
    break;
  case 9:
  case 10:
    // An empty label or context is fine, but kdf_take would quietly treat a null buffer with a
    // length as empty, so that is refused first.
    if (buf == nullptr && len != 0) return PROV_ERR_PARAM;
    r = cmd == 9 ? kdf_take(k->env, &s->label, &s->label_len, buf, len)
                 : kdf_take(k->env, &s->context, &s->context_len, buf, len);
    break;
  case 11:
    if (k->alg != PROV_KDF_FEEDBACK) return PROV_ERR_UNSUPPORTED;
    if (buf == nullptr || len == 0) return PROV_ERR_PARAM;
    r = kdf_take(k->env, &s->iv, &s->iv_len, buf, len);
    break;
  default:
    return PROV_ERR_UNSUPPORTED;
  }
  if (r == PROV_OK) s->given |= 1u << cmd;
  return r;
}

// What one run of kdf_derive passes to its helpers; fixed is allocated and freed by that run.
struct derivation {
  prov_xkdf *k;
  kdf_state *s;
  kdf_prf prf;
  uint8_t *fixed;
  uint32_t fixed_len;
};

// Does nothing unless the counter belongs at this position, which lets prf_block offer it at every
// possible place.
prov_result feed_counter(derivation *d, uint32_t where, uint32_t i) {
  if (!(d->s->given & GIVEN_LOCATION) || d->s->location != where) return PROV_OK;
  const uint32_t r = d->s->width;
  // Stops when the counter no longer fits its width: with one byte, 256 >> 8 is 1. Width 4 is left
  // out because shifting a 32-bit value by 32 is undefined.
  if (r < 4 && i >> (8 * r) != 0) return 1;
  uint8_t be[4];
  // Most significant byte first: i = 258 in two bytes gives 01 02.
  for (uint32_t b = 0; b < r; b++) be[b] = (uint8_t)(i >> (8 * (r - 1 - b)));
  return prov_mac_update(d->s->mac, be, r);
}

prov_result feed(derivation *d, const uint8_t *data, uint32_t len) {
  // Skips absent parts, such as the missing previous block in counter mode, whose pointer is null.
  if (len == 0) return PROV_OK;
  return prov_mac_update(d->s->mac, data, len);
}

// One PRF call: [i] ‖ prev ‖ [i] ‖ fixed ‖ [i], each counter at its location only.
prov_result prf_block(derivation *d, uint32_t i, const uint8_t *prev, uint32_t prev_len, bool with_fixed,
                      uint8_t *out, uint32_t h) {
  prov_result r = kdf_prf_key(&d->prf);
  if (r == PROV_OK) r = feed_counter(d, d->k->alg == PROV_KDF_COUNTER ? LOC_BEFORE_FIXED : LOC_BEFORE_FEEDBACK, i);
  // prev may be the same buffer as out, since out is written only after all input has been fed.
  if (r == PROV_OK) r = feed(d, prev, prev_len);
  if (r == PROV_OK && d->k->alg != PROV_KDF_COUNTER) r = feed_counter(d, LOC_AFTER_FEEDBACK, i);
  if (r == PROV_OK && with_fixed) r = feed(d, d->fixed, d->fixed_len);
  if (r == PROV_OK) r = feed_counter(d, LOC_AFTER_FIXED, i);
  if (r == PROV_OK) r = prov_mac_final(d->s->mac, out, h);
  return r;
}

// The double pipeline's A(i) = PRF(A(i-1)): no counter, no fixed data.
prov_result prf_plain(derivation *d, const uint8_t *in, uint32_t len, uint8_t *out, uint32_t h) {
  prov_result r = kdf_prf_key(&d->prf);
  if (r == PROV_OK) r = feed(d, in, len);
  if (r == PROV_OK) r = prov_mac_final(d->s->mac, out, h);
  return r;
}

// The order decides which error is reported when several parameters are missing. Outside counter
// mode the location is optional, yet the width is still required.
prov_result check(prov_xkdf *k, kdf_state *s) {
  if (k->alg == PROV_KDF_COUNTER && !(s->given & GIVEN_LOCATION)) return KDF_ERR_NO_LOCATION;
  if (k->alg == PROV_KDF_FEEDBACK && !(s->given & GIVEN_IV)) return KDF_ERR_NO_IV;
  if (!(s->given & GIVEN_PRF)) return KDF_ERR_NO_PRF;
  if (!(s->given & GIVEN_WIDTH)) return KDF_ERR_NO_WIDTH;
  if (!(s->given & GIVEN_OUT)) return KDF_ERR_NO_OUTPUT_LEN;
  if (!(s->given & GIVEN_KEY)) return KDF_ERR_NO_KEY;
  if (s->prf == PROV_MAC_CMAC && !(s->given & GIVEN_CLASS)) return KDF_ERR_NO_CLASS;
  if (s->prf == PROV_MAC_HMAC && !(s->given & GIVEN_DIGEST)) return KDF_ERR_NO_DIGEST;
  return PROV_OK;
}

prov_result kdf_derive(prov_xkdf *k) {
  kdf_state *s = state_of(k);
  prov_result r = check(k, s);
  if (r != PROV_OK) return r;
  derivation d = {k, s, {k->env, k->kind, s->prf, s->prf == PROV_MAC_HMAC ? s->digest : s->key_class, s->key,
                         s->key_len, &s->mac}, nullptr, 0};
  uint32_t h = 0;
  // Keyed once up front only to learn the MAC length; each block keys it again.
  r = kdf_prf_key(&d.prf);
  if (r == PROV_OK) r = kdf_prf_len(&d.prf, &h);
  if (r != PROV_OK) return r;
  if (h == 0 || h > 64) return PROV_ERR_PARAM;
  // Rounds up: 40 bytes with h = 16 need 2 + 1 = 3 blocks.
  const uint32_t n = s->out_len / h + (s->out_len % h != 0);
  // A one-byte counter allows 255 blocks. The other modes meet this limit in feed_counter, and
  // only if they use a counter.
  if (k->alg == PROV_KDF_COUNTER && s->width < 4 && n > (1u << (8 * s->width)) - 1) return PROV_ERR_PARAM;
  // Cannot overflow thanks to the limit in command 3. 40 bytes give 320 bits, stored as 00 00 01
  // 40.
  const uint32_t bits = s->out_len * 8;
  s->l[0] = (uint8_t)(bits >> 24);
  s->l[1] = (uint8_t)(bits >> 16);
  s->l[2] = (uint8_t)(bits >> 8);
  s->l[3] = (uint8_t)bits;

  // Layout is label, a zero byte, context, then the four length bytes.
  d.fixed_len = s->label_len + 1 + s->context_len + 4;
  d.fixed = static_cast<uint8_t *>(prov_alloc(k->env, d.fixed_len));
  uint8_t *blocks = static_cast<uint8_t *>(prov_alloc(k->env, 2 * h));  // K(i) and A(i)
  if (d.fixed == nullptr || blocks == nullptr) {
    prov_free(k->env, d.fixed);
    prov_free(k->env, blocks);
    return PROV_ERR_NOMEM;
  }
  uint32_t off = 0;
  off += prov_copy(k->env, d.fixed, d.fixed_len, s->label, s->label_len);
  d.fixed[off++] = 0;
  off += prov_copy(k->env, d.fixed + off, d.fixed_len - off, s->context, s->context_len);
  prov_copy(k->env, d.fixed + off, 4, s->l, 4);

  uint8_t *ki = blocks, *ai = blocks + h;
  for (uint32_t i = 1; i <= n && r == PROV_OK; i++) {
    switch (k->alg) {
    case PROV_KDF_COUNTER:
      r = prf_block(&d, i, nullptr, 0, true, ki, h);
      break;
    case PROV_KDF_FEEDBACK:
      // The first block chains from the IV, later ones from the previous block, overwriting it in
      // place.
      r = i == 1 ? prf_block(&d, i, s->iv, s->iv_len, true, ki, h) : prf_block(&d, i, ki, h, true, ki, h);
      break;
    default:
      // A(1) is computed from the fixed input and each later A(i) from the one before. The output
      // block then takes A(i) followed by the fixed input, so A must live in its own half of
      // blocks.
      r = i == 1 ? prf_plain(&d, d.fixed, d.fixed_len, ai, h) : prf_plain(&d, ai, h, ai, h);
      if (r == PROV_OK) r = prf_block(&d, i, ai, h, true, ki, h);
      break;
    }
    if (r == PROV_OK) {
      // Only the last block is cut: for 40 bytes and h = 16 it takes 40 - 32 = 8.
      uint32_t take = i == n ? s->out_len - (n - 1) * h : h;
      prov_copy(k->env, s->out + (i - 1) * h, take, ki, h);
    }
  }
  // Reached after a failed block too, so the intermediate values are wiped either way.
  prov_wipe_free(k->env, d.fixed, d.fixed_len);
  prov_wipe_free(k->env, blocks, 2 * h);
  return r;
}

prov_result kdf_cleanup(prov_xkdf *k) {
  kdf_state *s = state_of(k);
  if (s == nullptr) return PROV_OK;
  kdf_drop(k->env, &s->key, &s->key_len);
  kdf_drop(k->env, &s->label, &s->label_len);
  kdf_drop(k->env, &s->context, &s->context_len);
  kdf_drop(k->env, &s->iv, &s->iv_len);
  kdf_drop(k->env, &s->out, &s->out_len);
  return kdf_release(k, s->mac);
}

}  // namespace

prov_result kdf_bind_sp800108(prov_xkdf *k) { return kdf_bind(k, sizeof(kdf_state), kdf_cleanup, kdf_ctrl, kdf_derive); }
