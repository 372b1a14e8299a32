// AES CCM (SP 800-38C) as a mode object of a cipher object: the lengths,
// nonce and tag length are declared first, then the additional data, the
// payload and the final, which makes or checks the tag. A message is never
// restarted by a reset; selecting the mode again starts a new one.
#include "aes.h"

#include <string.h>

namespace {

constexpr prov_result k_nonce_null = 0x50000A, k_nonce_len = 0x50000B, k_tag_len = 0x50000D, k_tag_odd = 0x50000E,
                      k_missing = 0x50000F, k_start = 0x500012, k_aad = 0x500013, k_payload = 0x500014,
                      k_mismatch = 0x500015, k_tag_null = 0x500016, k_payload_unset = 0x500018,
                      k_aad_unset = 0x500019;

// The first three and F_NONCE record what has been declared, and start refuses to run until all
// four are set. F_TAG matters when the final of a decryption checks the tag. F_DATA_BEGUN closes
// the additional data.
enum : uint32_t {
  F_AAD_LEN = 0x01,
  F_PAYLOAD_LEN = 0x02,
  F_TAG_LEN = 0x04,
  F_TAG = 0x08,
  F_NONCE = 0x10,
  F_AAD_BEGUN = 0x40,
  F_DATA_BEGUN = 0x80,
};

// A message moves from NONE through AAD to PAYLOAD, skipping AAD when its declared length is 0. An
// error code stored in the same field makes every later start return that error until the mode is
// selected again.
enum : uint32_t { PHASE_NONE = 0, PHASE_AAD = 1, PHASE_PAYLOAD = 2 };

// The running computation, set up by start from the declared values in ccm_state. Later
// declarations change ccm_state but not the lengths copied here.
struct ccm_engine {
  uint8_t mac[16];  // B0, then the CBC-MAC chain
  uint8_t ctr[16];  // A(i)
  aes_key ks;
  uint64_t aad_declared, aad_done, payload_declared, payload_done;
  uint32_t tag_len;
  // Width in bytes of the payload length in B0 and of the block index in A(i). It is 15 minus the
  // nonce length: 2 for a 13-byte nonce, 8 for a 7-byte one.
  uint32_t q;
  uint32_t phase;  // PHASE_* or an error code
  uint32_t mac_fill;  // bytes of the current CBC-MAC block taken
  uint8_t stream[16];  // the key stream block of the payload's current block
};

// What the caller declared, plus the tag: the computed one after an encryption, the expected one
// for a decryption.
struct ccm_state {
  uint32_t nonce_len;
  uint32_t aad_len, payload_len;
  uint32_t tag_len;
  uint32_t remaining_total, remaining_payload;
  uint32_t flags;
  uint8_t tag[16];
  ccm_engine e;
  prov_cphr *owner;
};

ccm_state *ccm_of(prov_cphr *c) { return static_cast<ccm_state *>(c->mode_rec); }
bool encrypting(const prov_cphr *c) { return (c->flags & PROV_CPHR_F_ENCRYPT) != 0; }

// Input is XORed straight into the chain, so a block may be filled over several calls, and the
// cipher runs once 16 bytes are in.
void mac_byte(ccm_engine &e, uint8_t b) {
  e.mac[e.mac_fill++] ^= b;
  if (e.mac_fill == 16) {
    aes_encrypt_block(&e.ks, e.mac, e.mac);
    e.mac_fill = 0;
  }
}

// The partial last block of a part, zero-padded.
void mac_close(ccm_engine &e) {
  if (e.mac_fill == 0) return;
  aes_encrypt_block(&e.ks, e.mac, e.mac);
  e.mac_fill = 0;
}

// A(i): flags q - 1, the nonce, i in q bytes.
void counter(const prov_cphr *c, const ccm_state *s, uint64_t i, uint8_t out[16]) {
  memset(out, 0, 16);
  out[0] = static_cast<uint8_t>(s->e.q - 1);
  memcpy(out + 1, c->iv, s->nonce_len);
  for (uint32_t k = 0; k < s->e.q && k < 8; k++) out[15 - k] = static_cast<uint8_t>(i >> (8 * k));
}

// Runs from the first additional data, payload or final call, whichever comes first, so key, nonce
// and lengths can be set in any order after the mode is selected. Once a message is running it
// returns at once.
prov_result start(prov_cphr *c, ccm_state *s) {
  ccm_engine &e = s->e;
  if (e.phase != PHASE_NONE) return e.phase == PHASE_AAD || e.phase == PHASE_PAYLOAD ? PROV_OK : e.phase;
  const uint32_t need = F_NONCE | F_TAG_LEN | F_AAD_LEN | F_PAYLOAD_LEN;
  // This failure is not stored in phase, so the caller can supply the missing value and try again;
  // the range errors below are stored.
  if ((s->flags & need) != need) return k_missing;
  prov_result r = aes_expand_enc(&e.ks, c->key, c->key_len);
  if (r != PROV_OK) return r;
  // Checked again here because setting an expected tag replaces tag_len with that tag's length,
  // which may be odd or too short.
  if (s->tag_len < 4 || s->tag_len > 16 || s->tag_len % 2 != 0) return e.phase = k_start;
  if (s->nonce_len < 7 || s->nonce_len > 13) return e.phase = k_nonce_len;
  e.q = 15 - s->nonce_len;
  e.tag_len = s->tag_len;
  e.aad_declared = s->aad_len;
  e.payload_declared = s->payload_len;
  e.aad_done = e.payload_done = 0;
  // The payload length must fit its q bytes.
  if (e.q < 4 && (static_cast<uint64_t>(s->payload_len) >> (8 * e.q)) != 0) return e.phase = k_start;
  memset(e.mac, 0, 16);
  // Flags byte of B0. With additional data, a 16-byte tag and a 13-byte nonce it is 64 + 56 + 1 =
  // 121.
  e.mac[0] = static_cast<uint8_t>((s->aad_len > 0 ? 64 : 0) + 8 * ((s->tag_len - 2) / 2) + (e.q - 1));
  memcpy(e.mac + 1, c->iv, s->nonce_len);
  for (uint32_t k = 0; k < e.q && k < 8; k++)
    e.mac[15 - k] = static_cast<uint8_t>(static_cast<uint64_t>(s->payload_len) >> (8 * k));
  aes_encrypt_block(&e.ks, e.mac, e.mac);
  e.mac_fill = 0;
  const uint64_t a = s->aad_len;
  if (a > 0) {
    // The length of the additional data goes into the MAC ahead of the data and shares its first
    // block. A length of 20 is sent as 00 14, leaving room for 14 data bytes; 0xFF00 is the first
    // to need the longer form, FF FE 00 00 FF 00.
    if (a < 0xFF00) {
      mac_byte(e, static_cast<uint8_t>(a >> 8));
      mac_byte(e, static_cast<uint8_t>(a));
    } else if ((a >> 32) == 0) {
      mac_byte(e, 0xFF);
      mac_byte(e, 0xFE);
      for (int k = 3; k >= 0; k--) mac_byte(e, static_cast<uint8_t>(a >> (8 * k)));
    } else {
      mac_byte(e, 0xFF);
      mac_byte(e, 0xFF);
      for (int k = 7; k >= 0; k--) mac_byte(e, static_cast<uint8_t>(a >> (8 * k)));
    }
    e.phase = PHASE_AAD;
  } else {
    e.phase = PHASE_PAYLOAD;
  }
  s->remaining_total = s->aad_len + s->payload_len;
  s->remaining_payload = s->payload_len;
  return PROV_OK;
}

prov_result ccm_update_aad(prov_cphr *c, const uint8_t *data, uint32_t len) {
  ccm_state *s = ccm_of(c);
  if (s->flags & F_DATA_BEGUN) return k_missing;
  if ((s->flags & (F_AAD_LEN | F_PAYLOAD_LEN)) == (F_AAD_LEN | F_PAYLOAD_LEN) && s->aad_len + s->payload_len == 0)
    return k_missing;
  prov_result r = start(c, s);
  if (r != PROV_OK) return r;
  ccm_engine &e = s->e;
  // aad_done is 64 bits wide, so the sum cannot wrap. An excess is refused before any byte enters
  // the MAC. With no additional data declared the phase is already PAYLOAD, and even an empty call
  // fails here.
  if (e.phase != PHASE_AAD || e.aad_done + len > e.aad_declared) return k_aad;
  s->flags |= F_AAD_BEGUN;
  for (uint32_t i = 0; i < len; i++) mac_byte(e, data[i]);
  e.aad_done += len;
  s->remaining_total -= len;
  if (e.aad_done == e.aad_declared) {
    // The additional data is padded to a full block as soon as it is complete, so that the payload
    // starts on a fresh MAC block.
    mac_close(e);
    e.phase = PHASE_PAYLOAD;
  }
  return PROV_OK;
}

prov_result ccm_update(prov_cphr *c, const uint8_t *in, uint32_t in_len, uint8_t *out, uint32_t out_cap,
                       uint32_t *produced) {
  ccm_state *s = ccm_of(c);
  *produced = 0;
  if ((s->flags & F_AAD_BEGUN) && s->payload_len == 0) return PROV_OK;
  prov_result r = start(c, s);
  if (r != PROV_OK) return r;
  s->flags |= F_DATA_BEGUN;
  if (in != out) memmove(out, in, in_len < out_cap ? in_len : out_cap);
  ccm_engine &e = s->e;
  // Data before the additional data is complete, or past the declared
  // payload, is left alone: the final then fails.
  if (e.phase != PHASE_PAYLOAD) return PROV_OK;
  uint64_t left = e.payload_declared - e.payload_done;
  uint32_t n = in_len < out_cap ? in_len : out_cap;
  if (n > left) n = static_cast<uint32_t>(left);
  const bool enc = encrypting(c);
  for (uint32_t i = 0; i < n; i++) {
    // The position follows from the total so far, so calls need not be block-sized. After a call
    // with 20 bytes the next one starts at offset 4 of the key stream made from A(2), which
    // e.stream still holds.
    const uint32_t at = static_cast<uint32_t>(e.payload_done % 16);
    if (at == 0) {
      // Payload blocks count from 1; A(0) is kept for masking the tag.
      counter(c, s, e.payload_done / 16 + 1, e.ctr);
      aes_encrypt_block(&e.ks, e.ctr, e.stream);
    }
    // The MAC covers the plaintext in both directions, so it is taken before the XOR when
    // encrypting and after it when decrypting.
    if (enc) {
      mac_byte(e, out[i]);
      out[i] ^= e.stream[at];
    } else {
      out[i] ^= e.stream[at];
      mac_byte(e, out[i]);
    }
    e.payload_done++;
  }
  s->remaining_payload -= n;
  s->remaining_total -= n;
  *produced = n;
  return PROV_OK;
}

// Takes no data of its own. Decrypted payload has already been handed out by ccm_update, so the
// result here is what tells the caller whether it may be used.
prov_result ccm_final(prov_cphr *c, uint8_t *, uint32_t, uint32_t *produced) {
  ccm_state *s = ccm_of(c);
  if (produced != nullptr) *produced = 0;
  // A message without additional data or payload gets its first block processed only here.
  prov_result r = start(c, s);
  if (r != PROV_OK) return r;
  ccm_engine &e = s->e;
  // B0 already contains the tag length, so a tag of another length set after the start cannot
  // belong to this computation.
  if (s->tag_len != e.tag_len) return k_aad;
  if (e.phase != PHASE_PAYLOAD) return k_aad;
  if (e.payload_done != e.payload_declared) return k_payload;
  mac_close(e);
  uint8_t s0[16], tag[16];
  counter(c, s, 0, e.ctr);
  aes_encrypt_block(&e.ks, e.ctr, s0);
  for (int i = 0; i < 16; i++) tag[i] = e.mac[i] ^ s0[i];
  if (encrypting(c)) {
    memcpy(s->tag, tag, e.tag_len);
    r = PROV_OK;
  } else {
    // Without an expected tag a decryption fails just as it does with a wrong one.
    r = (s->flags & F_TAG) && prov_compare(c->env, tag, s->tag, e.tag_len) == 0 ? PROV_OK : k_mismatch;
  }
  memset(tag, 0, sizeof tag);
  memset(s0, 0, sizeof s0);
  // Keeps the compiler from removing the two clears, as the arrays are not read again.
  __asm__ __volatile__("" : : "r"(tag), "r"(s0) : "memory");
  return r;
}

prov_result put_word(void *buf, uint32_t len, uint32_t v) {
  if (len != 4) return PROV_ERR_PARAM;
  memcpy(buf, &v, 4);
  return PROV_OK;
}

prov_result ccm_ctrl(prov_cphr *c, uint32_t cmd, uint32_t value, void *buf, uint32_t len, uint32_t *out_len) {
  ccm_state *s = ccm_of(c);
  // A null buffer together with out_len asks for the size; nothing is changed then.
  const bool query = buf == nullptr && out_len != nullptr;
  switch (cmd) {
  case PROV_CPHR_CMD_SET_NONCE:
    if (query) {
      *out_len = 13;
      return PROV_OK;
    }
    if (buf == nullptr) return k_nonce_null;
    if (len < 7 || len > 13) return k_nonce_len;
    memset(c->iv, 0, sizeof c->iv);
    memcpy(c->iv, buf, len);
    s->nonce_len = len;
    s->flags |= F_NONCE;
    c->flags |= PROV_CPHR_F_IV_SET;
    return PROV_OK;
  case PROV_CPHR_CMD_CCM_PAYLOAD_LEN:
    s->payload_len = value;
    s->flags |= F_PAYLOAD_LEN;
    return PROV_OK;
  case PROV_CPHR_CMD_TAG_LEN:
    if (value < 2 || value > 16) return k_tag_len;
    if (value % 2 != 0) return k_tag_odd;
    s->tag_len = value;
    s->flags |= F_TAG_LEN;
    return PROV_OK;
  case PROV_CPHR_CMD_CCM_AAD_LEN:
    s->aad_len = value;
    s->flags |= F_AAD_LEN;
    return PROV_OK;
  case PROV_CPHR_CMD_SET_TAG: {
    if (query) {
      *out_len = 16;
      return PROV_OK;
    }
    if (!(s->flags & F_TAG_LEN)) return k_tag_len;
    if (buf == nullptr) return k_tag_null;
    uint32_t n = len < 16 ? len : 16;
    memcpy(s->tag, buf, n);
    // The length of the given tag replaces the declared one: 8 bytes after a declared 16 make it
    // an 8-byte tag. Input beyond 16 bytes is cut off.
    s->tag_len = n;
    s->flags |= F_TAG;
    return PROV_OK;
  }
  case PROV_CPHR_CMD_CCM_PAYLOAD_LEN + 4:  // 15: read the payload length
    if (query) return *out_len = 4, PROV_OK;
    if (!(s->flags & F_PAYLOAD_LEN)) return k_payload_unset;
    return put_word(buf, len, s->payload_len);
  case PROV_CPHR_CMD_TAG_LEN + 4:  // 16: read the tag length
    if (query) return *out_len = 4, PROV_OK;
    if (!(s->flags & F_TAG_LEN)) return k_tag_len;
    return put_word(buf, len, s->tag_len);
  case PROV_CPHR_CMD_CCM_AAD_LEN + 4:  // 17: read the AAD length
    if (query) return *out_len = 4, PROV_OK;
    if (!(s->flags & F_AAD_LEN)) return k_aad_unset;
    return put_word(buf, len, s->aad_len);
  case PROV_CPHR_CMD_GET_TAG: {
    if (query) {
      *out_len = 16;
      return PROV_OK;
    }
    if (buf == nullptr) return k_tag_null;
    if (len > 16) return k_tag_len;
    // Copies the shorter of the two lengths, so the rest of a larger buffer stays untouched.
    memcpy(buf, s->tag, len < s->tag_len ? len : s->tag_len);
    return PROV_OK;
  }
  default:
    return PROV_ERR_UNSUPPORTED;
  }
}

// The record holds the expanded key, hence the wipe. Clearing the pointer and size makes a later
// aes_bind_ccm allocate a new record.
prov_result ccm_cleanup(prov_cphr *c) {
  prov_wipe_free(c->env, c->mode_rec, c->mode_rec_size);
  c->mode_rec = nullptr;
  c->mode_rec_size = 0;
  return PROV_OK;
}

prov_result ccm_reset(prov_cphr *) { return PROV_OK; }

// dst must already have its own mode record when this is called; only the pointer back to the
// owner is corrected.
prov_result ccm_copy(prov_cphr *dst, const prov_cphr *) {
  ccm_of(dst)->owner = dst;
  return PROV_OK;
}

}  // namespace

prov_result aes_bind_ccm(prov_cphr *c) {
  // Selecting the mode again reuses the record. Zeroing it clears flags and phase, so the lengths,
  // nonce and tag length must all be declared anew.
  if (c->mode_rec != nullptr && c->mode_rec_size == sizeof(ccm_state)) {
    prov_zero(c->env, c->mode_rec, c->mode_rec_size);
  } else {
    c->mode_rec = prov_alloc(c->env, sizeof(ccm_state));
    if (c->mode_rec == nullptr) return PROV_ERR_NOMEM;
    c->mode_rec_size = sizeof(ccm_state);
  }
  ccm_of(c)->owner = c;
  c->key_len = c->alg == PROV_CPHR_AES256 ? 32 : c->alg == PROV_CPHR_AES192 ? 24 : 16;
  // The handlers are installed after the allocation has succeeded, so a failure leaves the
  // previous ones in place.
  c->cleanup = ccm_cleanup;
  c->reset = ccm_reset;
  c->ctrl = ccm_ctrl;
  c->copy = ccm_copy;
  c->update = ccm_update;
  c->final = ccm_final;
  c->update_aad = ccm_update_aad;
  return PROV_OK;
}
