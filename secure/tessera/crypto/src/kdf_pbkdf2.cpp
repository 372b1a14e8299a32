// PBKDF2 (RFC 8018) with HMAC as the KDF object's algorithm 4.
#include "kdf_prf.h"

namespace {

// Derives a key from a password and salt by iterating HMAC and XORing the results block by block.
// The control function collects the parameters into a state record and marks each accepted command
// in a bit mask, which the derivation checks before it starts. The derivation then writes into the
// output buffer allocated by command 3, and command 4 reads it back. One MAC object is kept in the
// state, re-keyed for every HMAC call and freed by the cleanup.
enum : prov_result {
  KDF_ERR_NO_PRF = 0xC00001,
  KDF_ERR_NO_DIGEST = 0xC00007,
  KDF_ERR_NO_PASS = 0xC00008,
  KDF_ERR_NO_SALT = 0xC00009,
  KDF_ERR_NO_ITER = 0xC0000A,
  KDF_ERR_OUT_TOO_LONG = 0xC0000C,
};

struct pbkdf2_state {
  uint32_t prf;
  uint32_t digest;
  uint8_t *pass;
  uint32_t pass_len;
  uint8_t *salt;
  uint32_t salt_len;
  uint32_t iterations;
  uint8_t *out;
  uint32_t out_len;
  prov_handle mac;
  uint32_t given;
};

pbkdf2_state *state_of(prov_xkdf *k) { return static_cast<pbkdf2_state *>(k->state); }

prov_result pbkdf2_ctrl(prov_xkdf *k, uint32_t cmd, uint32_t value, void *buf, uint32_t len, uint32_t *out_len) {
  pbkdf2_state *s = state_of(k);
  prov_result r = PROV_OK;
  switch (cmd) {
  case 1:
    if (value != PROV_MAC_HMAC) return PROV_ERR_PARAM;
    s->prf = value;
    break;
  case 2:
    if (value > 10) return PROV_ERR_PARAM;
    s->digest = value;
    break;
  case 3:
    // Only zero is refused here; the limit that depends on the MAC length is checked in
    // pbkdf2_derive.
    r = kdf_set_output(k->env, &s->out, &s->out_len, value, 0xFFFFFFFFu);
    break;
  case 4:
    return kdf_read_output(k->env, s->out, s->out_len, buf, len, out_len);
  case 12:
  case 13:
    if (buf == nullptr || len == 0) return PROV_ERR_PARAM;
    r = cmd == 12 ? kdf_take(k->env, &s->pass, &s->pass_len, buf, len)
                  : kdf_take(k->env, &s->salt, &s->salt_len, buf, len);
    break;
  case 14:
    if (value == 0) return PROV_ERR_PARAM;
    s->iterations = value;
    break;
  default:
    return PROV_ERR_UNSUPPORTED;
  }
  // The bit is the command number, so the password (command 12) sets 0x1000. A failed command sets
  // nothing.
  if (r == PROV_OK) s->given |= 1u << cmd;
  return r;
}

// Keys the object afresh, so each call is a complete HMAC. mac must be the handle that p->mac
// points to.
prov_result hmac_once(const kdf_prf *p, prov_handle mac, const uint8_t *in, uint32_t len, uint8_t *out, uint32_t h) {
  prov_result r = kdf_prf_key(p);
  if (r == PROV_OK) r = prov_mac_update(mac, in, len);
  if (r == PROV_OK) r = prov_mac_final(mac, out, h);
  return r;
}

prov_result pbkdf2_derive(prov_xkdf *k) {
  pbkdf2_state *s = state_of(k);
  if (!(s->given & (1u << 1))) return KDF_ERR_NO_PRF;
  if (!(s->given & (1u << 2))) return KDF_ERR_NO_DIGEST;
  if (!(s->given & (1u << 12))) return KDF_ERR_NO_PASS;
  if (!(s->given & (1u << 13))) return KDF_ERR_NO_SALT;
  if (!(s->given & (1u << 14))) return KDF_ERR_NO_ITER;
  kdf_prf prf = {k->env, k->kind, PROV_MAC_HMAC, s->digest, s->pass, s->pass_len, &s->mac};
  uint32_t h = 0;
  // Keying first creates s->mac and makes the MAC length available.
  prov_result r = kdf_prf_key(&prf);
  if (r == PROV_OK) r = kdf_prf_len(&prf, &h);
  if (r != PROV_OK) return r;
  if (h == 0 || h > 64) return PROV_ERR_PARAM;
  // With h = 32 the longest output is 0xFFFFFFE0 bytes.
  if (s->out_len > 0xFFFFFFFFu - h + 1) return KDF_ERR_OUT_TOO_LONG;
  // Keeps work_len below from wrapping around 32 bits.
  if (s->salt_len > 0xFFFFFFFFu - 4 - 2 * h) return PROV_ERR_PARAM;
  // Rounds up without overflow: 40 bytes with h = 32 give 1 + 1 = 2 blocks.
  const uint32_t n = s->out_len / h + (s->out_len % h != 0);
  uint8_t t[64];
  for (uint32_t i = 1; i <= n && r == PROV_OK; i++) {
    const uint32_t work_len = 2 * h + s->salt_len + 4;
    uint8_t *work = static_cast<uint8_t *>(prov_alloc(k->env, work_len));
    if (work == nullptr) return PROV_ERR_NOMEM;
    prov_copy(k->env, work, s->salt_len, s->salt, s->salt_len);
    // The block index follows the salt in big-endian order, so block 1 appends 00 00 00 01.
    for (int b = 0; b < 4; b++) work[s->salt_len + b] = (uint8_t)(i >> (24 - 8 * b));
    uint8_t *u[2] = {work + s->salt_len + 4, work + s->salt_len + 4 + h};
    r = hmac_once(&prf, s->mac, work, s->salt_len + 4, u[0], h);
    if (r == PROV_OK) prov_copy(k->env, t, sizeof t, u[0], h);
    for (uint32_t j = 2; j <= s->iterations && r == PROV_OK; j++) {
      // The two buffers swap roles: j = 2 reads u[0] and writes u[1], j = 3 the reverse, so input
      // and output never overlap.
      r = hmac_once(&prf, s->mac, u[j % 2], h, u[(j + 1) % 2], h);
      for (uint32_t b = 0; b < h; b++) t[b] ^= u[(j + 1) % 2][b];
    }
    if (r == PROV_OK) {
      // The last block may be partial: for 40 bytes and h = 32 it takes 40 - 32 = 8.
      uint32_t take = i == n ? s->out_len - (n - 1) * h : h;
      prov_copy(k->env, s->out + (i - 1) * h, take, t, h);
    }
    prov_wipe_free(k->env, work, work_len);
  }
  prov_zero(k->env, t, sizeof t);
  return r;
}

prov_result pbkdf2_cleanup(prov_xkdf *k) {
  pbkdf2_state *s = state_of(k);
  if (s == nullptr) return PROV_OK;
  kdf_drop(k->env, &s->pass, &s->pass_len);
  kdf_drop(k->env, &s->salt, &s->salt_len);
  kdf_drop(k->env, &s->out, &s->out_len);
  return kdf_release(k, s->mac);
}

}  // namespace

prov_result kdf_bind_pbkdf2(prov_xkdf *k) {
  return kdf_bind(k, sizeof(pbkdf2_state), pbkdf2_cleanup, pbkdf2_ctrl, pbkdf2_derive);
}
