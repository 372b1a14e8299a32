// ECIES on the carried curves: an ephemeral ECDH key, a derived cipher key,
// IV and MAC key, AES-CBC with block padding, and an HMAC over the length
// fields, the shared info and the ciphertext.
#include <string.h>

#include "ecc_internal.h"
#include "koru_sw.h"
#include "prov.h"
#include "tessera_deps.h"

namespace {

enum : uint32_t {
  kOk = 0,
  kFail = 1,
  kNoMemory = 15,
  kBadArgument = 16,
  kTooSmall = 17,
  kBadLength = 20,
  kAgreement = 21,
};

// Bounding lengths here keeps the padded size within 32 bits: a message of 0x7FFFFFF0 bytes gains
// 16 bytes of padding and comes to 0x80000000, which still fits a uint32_t.
constexpr uint32_t kMaxLen = 0x7FFFFFF0u;

struct mac_hash {
  uint32_t sw_id, size;
};
// Indexed by mac_hash - 1, so the order of the rows is part of the parameter's meaning: mac_hash 4
// selects the SHA-256 row with size 32. The size serves both as the tag length and as the length
// of the derived MAC key.
const mac_hash k_mac_hashes[] = {{KORU_SW_MD5, 16},    {KORU_SW_SHA1, 20},   {KORU_SW_SHA224, 28},
                                 {KORU_SW_SHA256, 32}, {KORU_SW_SHA384, 48}, {KORU_SW_SHA512, 64}};
const uint32_t k_cipher_algs[] = {KORU_SW_AES128, KORU_SW_AES192, KORU_SW_AES256};

// Guards the table lookups and array sizes below. kdf and mac_hash count from 1 while curve and
// cipher count from 0, so an all-zero context is rejected.
bool params_ok(const ecies_ctx *c) {
  return c->curve <= 4 && c->kdf >= 1 && c->kdf <= 5 && c->mac_hash >= 1 && c->mac_hash <= 6 && c->cipher <= 2;
}

// Cipher 0, 1 and 2 give 16, 24 and 32 bytes, in step with the order of k_cipher_algs.
uint32_t cipher_key_size(const ecies_ctx *c) { return 16 + 8 * c->cipher; }
uint32_t tag_size(const ecies_ctx *c) { return k_mac_hashes[c->mac_hash - 1].size; }

void put_be32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Each byte is widened before the shift, because a promoted int could not hold a top byte of 0x80
// or more shifted by 24.
uint32_t get_be32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// HMAC over the concatenation of parts.
uint32_t hmac(uint32_t sw_id, const uint8_t *key, uint32_t key_len, const koru_sw_buf *parts, uint32_t count,
              uint8_t *out, uint32_t out_len) {
  uint32_t h = 0;
  uint32_t r = koru_SW_Hmac_Init(&h, sw_id);
  if (r == KORU_SW_OK)
    r = prov_mac_ctrl(h, PROV_MAC_CMD_SET_KEY, 0, const_cast<uint8_t *>(key), key_len, nullptr) == PROV_OK
            ? static_cast<uint32_t>(KORU_SW_OK)
            : static_cast<uint32_t>(kFail);
  // Empty parts are skipped, which derive relies on: its first expansion round passes a
  // zero-length block that has not been filled yet.
  for (uint32_t i = 0; i < count && r == KORU_SW_OK; i++)
    if (parts[i].len > 0) r = koru_SW_Hmac_Update(h, &parts[i], 1);
  koru_sw_buf o = {out, out_len};
  koru_sw_buf_list ol = {&o, 1};
  if (r == KORU_SW_OK) r = koru_SW_Hmac_Final(h, &ol);
  // The handle is released on failure paths too, whenever Init has set it.
  if (h != 0) koru_SW_Hmac_Deinit(&h);
  return r;
}

uint32_t digest(uint32_t sw_id, const koru_sw_buf *parts, uint32_t count, uint8_t *out, uint32_t out_len) {
  uint32_t h = 0;
  uint32_t r = koru_SW_Hash_Init(&h, sw_id);
  for (uint32_t i = 0; i < count && r == KORU_SW_OK; i++) r = koru_SW_Hash_Update(h, &parts[i], 1);
  koru_sw_buf o = {out, out_len};
  koru_sw_buf_list ol = {&o, 1};
  if (r == KORU_SW_OK) r = koru_SW_Hash_Final(h, &ol);
  if (h != 0) koru_SW_Hash_Deinit(&h);
  return r;
}

// KDF(Z, L) of the context's choice.
uint32_t derive(uint32_t kdf, const uint8_t *z, uint32_t zlen, uint8_t *out, uint32_t len) {
  if (kdf < 1 || kdf > 5) return kBadArgument;
  uint8_t block[64];
  uint32_t rc = kOk;
  if (kdf == 1) {
    // 8160 is 255 blocks of 32 bytes, the most that the one-byte round number i can count before
    // it wraps to 0.
    if (len > 8160) return kBadArgument;
    uint8_t salt[32] = {}, prk[32];
    koru_sw_buf zin = {const_cast<uint8_t *>(z), zlen};
    rc = hmac(KORU_SW_SHA256, salt, sizeof salt, &zin, 1, prk, sizeof prk);
    uint32_t done = 0;
    for (uint8_t i = 1; rc == kOk && done < len; i++) {
      // Each round chains the previous block in front of the round number; the first round has no
      // previous block, hence length 0.
      koru_sw_buf parts[2] = {{block, done == 0 ? 0u : 32u}, {&i, 1}};
      rc = hmac(KORU_SW_SHA256, prk, sizeof prk, parts, 2, block, 32);
      uint32_t take = len - done < 32 ? len - done : 32;
      if (rc == kOk) memcpy(out + done, block, take);
      done += take;
    }
    ecc_wipe(prk, sizeof prk);
  } else {
    uint32_t id = (kdf == 2 || kdf == 4) ? KORU_SW_SHA1 : KORU_SW_SHA256;
    uint32_t hlen = id == KORU_SW_SHA1 ? 20 : 32;
    // Choices 2 and 3 number their blocks from 0, choices 4 and 5 from 1.
    uint32_t counter = kdf >= 4 ? 1 : 0;
    for (uint32_t done = 0; done < len && rc == kOk; counter++) {
      uint8_t ct[4] = {static_cast<uint8_t>(counter), static_cast<uint8_t>(counter >> 8),
                       static_cast<uint8_t>(counter >> 16), static_cast<uint8_t>(counter >> 24)};
      koru_sw_buf parts[2] = {{const_cast<uint8_t *>(z), zlen}, {ct, 4}};
      rc = digest(id, parts, 2, block, hlen) == KORU_SW_OK ? kOk : kFail;
      // The last block is cut to what remains: 72 bytes with SHA-1 take 20, 20, 20 and then 12.
      uint32_t take = len - done < hlen ? len - done : hlen;
      if (rc == kOk) memcpy(out + done, block, take);
      done += take;
    }
  }
  ecc_wipe(block, sizeof block);
  if (rc != kOk) ecc_wipe(out, len);
  return rc;
}

// Handles the whole message in one call and adds or removes no padding itself, so len must be a
// multiple of 16. encrypt pads beforehand and decrypt checks the length before calling.
uint32_t aes_cbc(uint32_t cipher, bool encrypt, const uint8_t *key, const uint8_t *iv, const uint8_t *in,
                 uint8_t *out, uint32_t len) {
  uint32_t h = 0;
  uint32_t mode = KORU_SW_MODE_CBC, dir = encrypt ? KORU_SW_ENCRYPT : KORU_SW_DECRYPT;
  uint32_t r = koru_SW_Cipher_Init(&h, k_cipher_algs[cipher]);
  if (r == KORU_SW_OK) r = koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_MODE, &mode, 4);
  if (r == KORU_SW_OK) r = koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_DIRECTION, &dir, 4);
  if (r == KORU_SW_OK) r = koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_KEY, key, 16 + 8 * cipher);
  if (r == KORU_SW_OK) r = koru_SW_Cipher_SetParam(h, KORU_SW_PARAM_IV, iv, 16);
  koru_sw_buf ib = {const_cast<uint8_t *>(in), len}, ob = {out, len};
  koru_sw_buf_list ol = {&ob, 1};
  if (r == KORU_SW_OK) r = koru_SW_CipherData(h, &ib, 1, &ol);
  if (h != 0) koru_SW_Cipher_DeInit(&h);
  return r == KORU_SW_OK ? kOk : kFail;
}

// Z: the x-coordinate of d Q as f big-endian bytes.
uint32_t shared_secret(const ecc_bigval *d, const ecc_affine_point *Q, const ecc_domain *dom, uint8_t *z,
                       uint32_t f) {
  // The full bigval holds the secret coordinate too, so it is wiped whether or not the agreement
  // succeeded.
  ecc_bigval x;
  int rc = ecc_ecdh(&x, d, Q, dom, kEccImportFull);
  if (rc == 0) rc = ecc_bigval_to_bytes(z, &x, f, dom, 1);
  ecc_wipe(&x, sizeof x);
  return rc == 0 ? kOk : kAgreement;
}

// Writes the ephemeral point (x then y, f bytes each), the info length, the info, the ciphertext
// length, the ciphertext and the tag. *out_len is the capacity on entry and the written size on
// success; a short buffer sets it to the size needed.
uint32_t encrypt(ecies_ctx *c, const ecc_affine_point *Q, const uint8_t *m, uint32_t mlen, const uint8_t *info,
                 uint32_t slen, uint8_t *out, uint32_t *out_len) {
  if (mlen > kMaxLen || slen > kMaxLen || m == nullptr || mlen == 0 || out == nullptr || out_len == nullptr ||
      (info == nullptr && slen != 0) || !params_ok(c))
    return kBadArgument;
  if (koru_SW_GENERIC_ECC_affine_point_on_curve(Q, &c->domain) != 1) return kBadArgument;
  const uint32_t f = ecc_ecies_curve(c->curve)->size, h = tag_size(c), g = cipher_key_size(c);
  // There is at least one byte of padding, so its length can be read back from the last byte. 20
  // bytes get 12 and become 32; 16 bytes get a whole extra block and also become 32.
  uint32_t pad = 16 - mlen % 16, clen = mlen + pad;
  // Summed in 64 bits, since two lengths near the limit exceed 32. With f 32, no info, a 20-byte
  // message and a 32-byte tag the total is 64 + 8 + 32 + 32 = 136.
  uint64_t total = 2ull * f + 8 + slen + clen + h;
  uint32_t cap = *out_len;
  if (total > cap) {
    *out_len = total > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(total);
    return kTooSmall;
  }
  uint8_t *p = out + 2 * f;
  put_be32(p, slen);
  if (slen > 0) memmove(p + 4, info, slen);
  put_be32(p + 4 + slen, clen);
  uint8_t *ct = p + 8 + slen;

  ecc_bigval de;
  ecc_affine_point Qe;
  // k holds the cipher key, the IV and the MAC key back to back, sized for the largest of each.
  // With a 24-byte cipher key the IV starts at 24 and the MAC key at 40. decrypt must split it the
  // same way.
  uint8_t z[66], k[32 + 16 + 64];
  uint32_t rc = ecc_keypair(&de, &Qe, &c->domain) == 0 ? kOk : kAgreement;
  if (rc == kOk && (ecc_bigval_to_bytes(out, &Qe.x, f, &c->domain, 1) != 0 ||
                    ecc_bigval_to_bytes(out + f, &Qe.y, f, &c->domain, 1) != 0))
    rc = kAgreement;
  if (rc == kOk) rc = shared_secret(&de, Q, &c->domain, z, f);
  if (rc == kOk) rc = derive(c->kdf, z, f, k, g + 16 + h);
  if (rc == kOk) {
    // The plaintext and its padding, enciphered in one pass.
    uint8_t *buf = static_cast<uint8_t *>(prov_alloc(prov_default_env(), clen));
    if (buf == nullptr) {
      rc = kNoMemory;
    } else {
      memcpy(buf, m, mlen);
      for (uint32_t i = mlen; i < clen; i++) buf[i] = static_cast<uint8_t>(pad);
      rc = aes_cbc(c->cipher, true, k, k + g, buf, ct, clen);
      // The buffer holds a copy of the plaintext, so it is cleared as it is freed, even when
      // enciphering failed.
      prov_wipe_free(prov_default_env(), buf, clen);
    }
  }
  if (rc == kOk) {
    // The MAC starts at the info length field and ends with the ciphertext, so it can only be
    // computed after aes_cbc has filled ct. decrypt hashes the same span.
    koru_sw_buf body = {p, 8 + slen + clen};
    rc = hmac(k_mac_hashes[c->mac_hash - 1].sw_id, k + g + 16, h, &body, 1, ct + clen, h) == KORU_SW_OK ? kOk
                                                                                                        : kAgreement;
  }
  ecc_wipe(&de, sizeof de);
  ecc_wipe(z, sizeof z);
  ecc_wipe(k, sizeof k);
  if (rc != kOk) {
    // A failure leaves no partial message behind; the length fields, info and perhaps ciphertext
    // are already in out by now.
    memset(out, 0, cap < total ? cap : static_cast<uint32_t>(total));
    return rc;
  }
  *out_len = static_cast<uint32_t>(total);
  return kOk;
}

uint32_t decrypt(ecies_ctx *c, const ecc_bigval *d, const uint8_t *in, uint32_t len, const uint8_t **info,
                 uint32_t *slen_out, uint8_t *out, uint32_t *out_len) {
  if (!params_ok(c)) return kBadArgument;
  const uint32_t f = ecc_ecies_curve(c->curve)->size, h = tag_size(c), g = cipher_key_size(c);
  // The tag is at least 16 bytes, so this check also covers the four-byte info length read next.
  if (out == nullptr || out_len == nullptr || in == nullptr || len < 2 * f + h) return kBadArgument;
  uint32_t slen = get_be32(in + 2 * f);
  if (slen > kMaxLen) return kBadArgument;
  // The info is not copied: the caller gets a pointer into in, valid only as long as that buffer
  // is.
  if (info != nullptr) *info = in + 2 * f + 4;
  if (slen_out != nullptr) *slen_out = slen;
  uint64_t clen_at = 2ull * f + 4 + slen;
  if (clen_at + 4 > len) return kBadLength;
  uint32_t clen = get_be32(in + clen_at);
  if (clen > kMaxLen || 2ull * f + 8 + slen + clen + h > len) return kBadLength;
  // The capacity must cover the padding too, because deciphering writes all clen bytes to out: a
  // 20-byte message needs room for 32.
  if (*out_len < clen) {
    *out_len = clen;
    return kAgreement;
  }
  // The point comes from the message, so it must parse and lie on the curve before the private key
  // is used with it.
  ecc_affine_point Qe = {};
  if (ecc_bytes_to_bigval(&Qe.x, in, f) != 0 || ecc_bytes_to_bigval(&Qe.y, in + f, f) != 0 ||
      koru_SW_GENERIC_ECC_affine_point_on_curve(&Qe, &c->domain) != 1)
    return kBadArgument;
  // Working on a copy lets the cleanup below wipe it without destroying the caller's key.
  ecc_bigval dcopy = *d;
  uint8_t z[66], k[32 + 16 + 64], tag[64];
  uint32_t rc = shared_secret(&dcopy, &Qe, &c->domain, z, f);
  if (rc == kOk) rc = derive(c->kdf, z, f, k, g + 16 + h);
  const uint8_t *body = in + 2 * f;
  const uint8_t *ct = body + 8 + slen;
  if (rc == kOk) {
    koru_sw_buf b = {const_cast<uint8_t *>(body), 8 + slen + clen};
    rc = hmac(k_mac_hashes[c->mac_hash - 1].sw_id, k + g + 16, h, &b, 1, tag, h) == KORU_SW_OK ? kOk : kAgreement;
  }
  // Nothing is deciphered until the tag matches, so the padding test below only sees authenticated
  // data.
  if (rc == kOk && timesafe_memcmp(tag, ct + clen, h) != 0) rc = kAgreement;
  ecc_wipe(tag, sizeof tag);
  if (rc == kOk && clen % 16 != 0) rc = kBadArgument;
  // Records whether out may have been written, so a failure clears it only then; a rejected tag
  // leaves the caller's buffer untouched.
  bool began = false;
  if (rc == kOk && clen > 0) {
    began = true;
    rc = aes_cbc(c->cipher, false, k, k + g, ct, out, clen);
  }
  // The padding count, taken off clen at the end: 32 bytes ending in 12 yield 20. An empty
  // ciphertext leaves it 0, which counts as bad padding.
  uint32_t v = 0;
  if (rc == kOk) {
    // The padding: v bytes of value v, 1 <= v <= 16 (checked without an
    // early exit on the first wrong byte).
    v = clen > 0 ? out[clen - 1] : 0;
    uint32_t bad = (v == 0 || v > 16 || v > clen) ? 1u : 0u;
    for (uint32_t i = 1; i <= 16 && bad == 0; i++)
      if (i <= v) bad |= out[clen - i] != v ? 1u : 0u;
    if (bad != 0) rc = kFail;
  }
  if (rc != kOk && began) memset(out, 0, clen);
  ecc_wipe(&dcopy, sizeof dcopy);
  ecc_wipe(z, sizeof z);
  ecc_wipe(k, sizeof k);
  if (rc != kOk) return rc;
  *out_len = clen - v;
  return kOk;
}

}  // namespace

extern "C" {

uint32_t koru_SW_ECIES_init(ecies_ctx *ctx, const uint32_t params[4]) {
  if (ctx == nullptr || params == nullptr) return kBadArgument;
  // The parameters are checked in a scratch context, so a refused set leaves ctx unchanged and the
  // curve lookup gets only an index in range.
  ecies_ctx probe = {};
  probe.curve = params[0];
  probe.kdf = params[1];
  probe.mac_hash = params[2];
  probe.cipher = params[3];
  if (!params_ok(&probe)) return kBadArgument;
  const ecc_curve_params *cp = ecc_ecies_curve(params[0]);
  if (koru_SW_GENERIC_ECC_init(&ctx->domain, cp->p, cp->a, cp->b, cp->gx, cp->gy, cp->n, 1) != 0) return kFail;
  ctx->curve = params[0];
  ctx->kdf = params[1];
  ctx->mac_hash = params[2];
  ctx->cipher = params[3];
  return kOk;
}

// The mode decides what *key points to: the private scalar for decryption, the recipient's public
// point for encryption. The shared info pair is read when encrypting and written when decrypting,
// and may be null in both.
uint32_t koru_SW_ECIES_update(ecies_ctx *ctx, const void **key, uint32_t mode, const uint8_t *in, uint32_t in_len,
                              const uint8_t **shared_info, uint32_t *shared_len, uint8_t *out, uint32_t *out_len) {
  if (ctx == nullptr || key == nullptr || *key == nullptr) return kBadArgument;
  if (!params_ok(ctx)) return kBadArgument;
  if (mode == KORU_ECIES_DECRYPT)
    return decrypt(ctx, static_cast<const ecc_bigval *>(*key), in, in_len, shared_info, shared_len, out, out_len);
  if (mode != KORU_ECIES_ENCRYPT) return kTooSmall;
  const uint8_t *info = shared_info != nullptr ? *shared_info : nullptr;
  uint32_t slen = shared_len != nullptr ? *shared_len : 0;
  return encrypt(ctx, static_cast<const ecc_affine_point *>(*key), in, in_len, info, slen, out, out_len);
}

uint32_t koru_SW_ECIES_finish(ecies_ctx *ctx) {
  if (ctx == nullptr) return kBadArgument;
  // Wiping also retires the context: kdf becomes 0, which params_ok refuses, so update fails until
  // init is called again.
  ecc_wipe(ctx, sizeof *ctx);
  return kOk;
}

}  // extern "C"
