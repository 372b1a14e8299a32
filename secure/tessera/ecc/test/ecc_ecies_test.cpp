// ECIES: round trips through tessera, and the same scheme computed by
// OpenSSL from its primitives (ECDH, HKDF or the counter KDF, AES-CBC, HMAC)
// in both directions; the framing's refusals.
#include "ecc_test_util.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/sha.h>

#include <cstring>

namespace {

// Runs ECIES messages between the koru_SW_ECIES calls and an independent computation built here; a
// scheme row picks curve, key derivation, MAC hash and AES key size by number. For each message
// ossl_ecdh gives the shared x, kdf stretches it into one block of AES key, IV and MAC key, and
// cbc and mac_md choose the primitives that use those pieces. The agreement test walks a table of
// schemes and lengths, while the refusal test damages one valid message at known offsets and
// checks status codes. The context must be initialised before the key pair is made, because key
// generation takes the domain inside it.
struct scheme {
  uint32_t curve, kdf, mac_hash, cipher;
};

// The ids are the mac_hash numbers of a scheme row and run from 1 to 6; 6 lands in the default
// branch. They also index k_tags, so the two lists must keep the same order.
const EVP_MD *mac_md(uint32_t id) {
  switch (id) {
    case 1: return EVP_md5();
    case 2: return EVP_sha1();
    case 3: return EVP_sha224();
    case 4: return EVP_sha256();
    case 5: return EVP_sha384();
    default: return EVP_sha512();
  }
}

const EVP_CIPHER *cbc(uint32_t c) { return c == 0 ? EVP_aes_128_cbc() : c == 1 ? EVP_aes_192_cbc() : EVP_aes_256_cbc(); }

// Returns exactly len bytes by making whole hash blocks and cutting the last one. With SHA-1 and
// len 68 (32 key, 16 IV, 20 MAC key) the loop makes four 20-byte blocks, 80 bytes, and drops 12.
bytes kdf(uint32_t id, const bytes &z, size_t len) {
  bytes out;
  // Id 1 is HKDF over SHA-256 with a 32-byte zero salt and no info string: the first HMAC extracts
  // prk from z, then the loop expands it. The one-byte counter starts at 1, and t, empty on the
  // first pass, feeds the previous block into the next one.
  if (id == 1) {
    uint8_t salt[32] = {}, prk[32];
    unsigned int n = 0;
    HMAC(EVP_sha256(), salt, 32, z.data(), z.size(), prk, &n);
    bytes t;
    for (uint8_t i = 1; out.size() < len; i++) {
      bytes m = t;
      m.push_back(i);
      uint8_t blk[32];
      HMAC(EVP_sha256(), prk, 32, m.data(), m.size(), blk, &n);
      t.assign(blk, blk + 32);
      out.insert(out.end(), blk, blk + 32);
    }
  } else {
    const EVP_MD *md = (id == 2 || id == 4) ? EVP_sha1() : EVP_sha256();
    // Ids 2 and 3 count from 0, ids 4 and 5 from 1; the even ids hash with SHA-1 and the odd ones
    // with SHA-256. The counter follows z as four bytes, lowest first.
    for (uint32_t ctr = id >= 4 ? 1 : 0; out.size() < len; ctr++) {
      bytes m = z;
      for (int i = 0; i < 4; i++) m.push_back(static_cast<uint8_t>(ctr >> (8 * i)));
      uint8_t blk[64];
      unsigned int n = 0;
      EVP_Digest(m.data(), m.size(), blk, &n, md, nullptr);
      out.insert(out.end(), blk, blk + n);
    }
  }
  out.resize(len);
  return out;
}

class EccEcies : public EccTest {
protected:
  // The shared x of our private scalar and OpenSSL's point, via OpenSSL.
  static bytes ossl_ecdh(int nid, const BIGNUM *priv, const EC_POINT *peer, size_t f) {
    EC_KEY *k = EC_KEY_new_by_curve_name(nid);
    EC_KEY_set_private_key(k, priv);
    bytes z(f);
    EXPECT_EQ(ECDH_compute_key(z.data(), f, peer, k, nullptr), static_cast<int>(f));
    EC_KEY_free(k);
    return z;
  }
  // The caller owns the returned point and frees it with EC_POINT_free; the two coordinate numbers
  // are copied into it, so they can go at once.
  static EC_POINT *point_of(const EC_GROUP *g, const ecc_affine_point &p) {
    EC_POINT *pt = EC_POINT_new(g);
    BIGNUM *x = bigval_to_bn(p.x), *y = bigval_to_bn(p.y);
    EC_POINT_set_affine_coordinates(g, pt, x, y, nullptr);
    BN_free(x);
    BN_free(y);
    return pt;
  }
};

// OpenSSL decrypts what tessera encrypted; tessera decrypts what OpenSSL
// encrypted the same way; and tessera reads its own messages back.
TEST_F(EccEcies, SchemesAgreeWithOpenSslBothWays) {
  // Columns are curve, kdf, mac_hash and cipher. Between them the six rows touch curves 0 to 4,
  // derivations 1 to 5, MAC hashes 1 to 6 and the three AES key sizes, so a replaced row can lose
  // coverage.
  const scheme k_schemes[] = {{1, 1, 4, 0}, {1, 2, 2, 2}, {0, 3, 3, 1}, {2, 4, 5, 2}, {3, 5, 6, 0}, {4, 1, 1, 2}};
  const uint32_t k_sizes[] = {28, 32, 48, 66, 32};
  const uint32_t k_tags[] = {0, 16, 20, 28, 32, 48, 64};
  for (const scheme &s : k_schemes) {
    SCOPED_TRACE("curve " + std::to_string(s.curve) + " kdf " + std::to_string(s.kdf));
    // f is the coordinate size in bytes, h the tag size, which is also the MAC key size, and g the
    // AES key size: cipher 0, 1, 2 gives 16, 24, 32.
    const uint32_t f = k_sizes[s.curve], h = k_tags[s.mac_hash], g = 16 + 8 * s.cipher;
    auto ctx = std::make_unique<ecies_ctx>();
    const uint32_t params[4] = {s.curve, s.kdf, s.mac_hash, s.cipher};
    ASSERT_EQ(koru_SW_ECIES_init(ctx.get(), params), 0u);
    ecc_bigval priv;
    ecc_affine_point pub;
    ASSERT_EQ(koru_SW_GENERIC_ECC_keypair_generate(&priv, &pub, &ctx->domain), 0);
    // The table is indexed by position here, so its rows must stay in the order of the ECIES curve
    // numbers.
    int nid = k_curves[s.curve].nid;
    EC_GROUP *grp = EC_GROUP_new_by_curve_name(nid);

    // The lengths sit on both sides of a block edge: 15 bytes pad to 16, but 16 bytes pad to 32,
    // because PKCS#7 adds at least one byte.
    for (uint32_t mlen : {1u, 15u, 16u, 17u, 100u}) {
      bytes msg(mlen);
      for (uint32_t i = 0; i < mlen; i++) msg[i] = static_cast<uint8_t>(i * 7 + 1);
      const uint8_t info_bytes[] = "shared info";
      const uint8_t *info = info_bytes;
      uint32_t slen = sizeof info_bytes;
      uint32_t clen = (mlen / 16 + 1) * 16;
      // Layout: x and y without a format byte, 4-byte info length, info, 4-byte ciphertext length,
      // ciphertext, tag. The info is 12 bytes with its terminator. The five spare 0xCC bytes
      // reveal a write past the end.
      bytes out(2 * f + 8 + slen + clen + h + 5, 0xCC);
      uint32_t out_len = static_cast<uint32_t>(out.size());
      // The key travels as a pointer to a pointer, and the mode decides what it leads to: the
      // public point for encryption, the private scalar for decryption.
      const void *key = &pub;
      ASSERT_EQ(koru_SW_ECIES_update(ctx.get(), &key, KORU_ECIES_ENCRYPT, msg.data(), mlen, &info, &slen, out.data(),
                                     &out_len),
                0u);
      ASSERT_EQ(out_len, 2 * f + 8 + slen + clen + h);
      EXPECT_EQ(out[out_len], 0xCC);

      // OpenSSL's side: the ephemeral point and our private key give Z.
      ecc_affine_point eph = {};
      ecc_bytes_to_bigval(&eph.x, out.data(), f);
      ecc_bytes_to_bigval(&eph.y, out.data() + f, f);
      EC_POINT *E = point_of(grp, eph);
      BIGNUM *d = bigval_to_bn(priv);
      bytes z = ossl_ecdh(nid, d, E, f);
      bytes k = kdf(s.kdf, z, g + 16 + h);
      const uint8_t *body = out.data() + 2 * f;
      uint8_t tag[64];
      unsigned int tn = 0;
      // The tag covers both length fields, the info and the ciphertext, but not the ephemeral
      // point in front of them. Its key is the last h bytes of the derived block, after the AES
      // key and IV.
      HMAC(mac_md(s.mac_hash), k.data() + g + 16, h, body, 8 + slen + clen, tag, &tn);
      EXPECT_EQ(std::memcmp(tag, body + 8 + slen + clen, h), 0) << "the tag";
      EVP_CIPHER_CTX *cc = EVP_CIPHER_CTX_new();
      EVP_DecryptInit_ex(cc, cbc(s.cipher), nullptr, k.data(), k.data() + g);
      bytes plain(clen + 16);
      int n1 = 0, n2 = 0;
      EVP_DecryptUpdate(cc, plain.data(), &n1, body + 8 + slen, static_cast<int>(clen));
      ASSERT_EQ(EVP_DecryptFinal_ex(cc, plain.data() + n1, &n2), 1) << "padding as PKCS#7";
      EVP_CIPHER_CTX_free(cc);
      plain.resize(n1 + n2);
      EXPECT_EQ(plain, msg);

      // Tessera decrypts its own message.
      bytes back(clen, 0);
      uint32_t back_len = clen;
      const void *dkey = &priv;
      const uint8_t *got_info = nullptr;
      uint32_t got_slen = 0;
      ASSERT_EQ(koru_SW_ECIES_update(ctx.get(), &dkey, KORU_ECIES_DECRYPT, out.data(), out_len, &got_info, &got_slen,
                                     back.data(), &back_len),
                0u);
      back.resize(back_len);
      EXPECT_EQ(back, msg);
      EXPECT_EQ(got_slen, slen);
      EXPECT_EQ(std::memcmp(got_info, info_bytes, slen), 0);

      // OpenSSL encrypts with a fresh ephemeral key; tessera decrypts.
      EC_KEY *e = EC_KEY_new_by_curve_name(nid);
      EC_KEY_generate_key(e);
      EC_POINT *P = point_of(grp, pub);
      bytes z2 = ossl_ecdh(nid, EC_KEY_get0_private_key(e), P, f);
      bytes k2 = kdf(s.kdf, z2, g + 16 + h);
      bytes m2(2 * f);
      BIGNUM *ex = BN_new(), *ey = BN_new();
      EC_POINT_get_affine_coordinates(grp, EC_KEY_get0_public_key(e), ex, ey, nullptr);
      // Coordinates are padded to f bytes. One with a leading zero byte would otherwise come out
      // short and shift everything behind it.
      BN_bn2binpad(ex, m2.data(), f);
      BN_bn2binpad(ey, m2.data() + f, f);
      for (int i = 3; i >= 0; i--) m2.push_back(static_cast<uint8_t>(slen >> (8 * i)));
      m2.insert(m2.end(), info_bytes, info_bytes + slen);
      for (int i = 3; i >= 0; i--) m2.push_back(static_cast<uint8_t>(clen >> (8 * i)));
      cc = EVP_CIPHER_CTX_new();
      EVP_EncryptInit_ex(cc, cbc(s.cipher), nullptr, k2.data(), k2.data() + g);
      bytes ct(clen + 16);
      EVP_EncryptUpdate(cc, ct.data(), &n1, msg.data(), static_cast<int>(mlen));
      EVP_EncryptFinal_ex(cc, ct.data() + n1, &n2);
      EVP_CIPHER_CTX_free(cc);
      ASSERT_EQ(static_cast<uint32_t>(n1 + n2), clen);
      m2.insert(m2.end(), ct.begin(), ct.begin() + clen);
      HMAC(mac_md(s.mac_hash), k2.data() + g + 16, h, m2.data() + 2 * f, 8 + slen + clen, tag, &tn);
      m2.insert(m2.end(), tag, tag + h);
      // Wiped and resized, so the plaintext recovered earlier cannot satisfy the comparison below.
      back.assign(clen, 0);
      back_len = clen;
      ASSERT_EQ(koru_SW_ECIES_update(ctx.get(), &dkey, KORU_ECIES_DECRYPT, m2.data(), static_cast<uint32_t>(m2.size()),
                                     &got_info, &got_slen, back.data(), &back_len),
                0u);
      back.resize(back_len);
      EXPECT_EQ(back, msg) << "tessera reads OpenSSL's message";
      BN_free(ex);
      BN_free(ey);
      EC_POINT_free(P);
      EC_KEY_free(e);
      EC_POINT_free(E);
      BN_free(d);
    }
    EC_GROUP_free(grp);
    EXPECT_EQ(koru_SW_ECIES_finish(ctx.get()), 0u);
    EXPECT_EQ(ctx->curve, 0u);
  }
}

TEST_F(EccEcies, FramingRefusals) {
  auto ctx = std::make_unique<ecies_ctx>();
  // Each row breaks one field of an otherwise accepted set: curve 5, derivation 0 and 6, MAC hash
  // 7, cipher 3.
  const uint32_t bad[][4] = {{5, 1, 4, 0}, {1, 0, 4, 0}, {1, 6, 4, 0}, {1, 1, 7, 0}, {1, 1, 4, 3}};
  for (auto &p : bad) EXPECT_EQ(koru_SW_ECIES_init(ctx.get(), p), 16u);
  const uint32_t params[4] = {1, 1, 4, 0};
  ASSERT_EQ(koru_SW_ECIES_init(ctx.get(), params), 0u);
  ecc_bigval priv;
  ecc_affine_point pub;
  ASSERT_EQ(koru_SW_GENERIC_ECC_keypair_generate(&priv, &pub, &ctx->domain), 0);
  const void *key = &pub, *dkey = &priv;
  uint8_t msg[16] = {1, 2, 3};
  const uint32_t total = 64 + 8 + 32 + 32;  // 16 bytes take a whole block of padding
  bytes out(total + 8, 0xCC);
  // One byte too little. out_len is capacity on the way in and size on the way out, so a refused
  // call still tells the caller how much to allocate.
  uint32_t out_len = total - 1;
  EXPECT_EQ(koru_SW_ECIES_update(ctx.get(), &key, 0, msg, 16, nullptr, nullptr, out.data(), &out_len), 17u);
  EXPECT_EQ(out_len, total) << "the exact size needed";
  EXPECT_EQ(out[0], 0xCC) << "nothing written";
  out_len = total;
  ASSERT_EQ(koru_SW_ECIES_update(ctx.get(), &key, 0, msg, 16, nullptr, nullptr, out.data(), &out_len), 0u);
  EXPECT_EQ(out[out_len], 0xCC);
  EXPECT_EQ(koru_SW_ECIES_update(ctx.get(), &key, 2, msg, 16, nullptr, nullptr, out.data(), &out_len), 17u)
      << "an unknown mode";
  EXPECT_EQ(koru_SW_ECIES_update(ctx.get(), &key, 0, msg, 0, nullptr, nullptr, out.data(), &out_len), 16u);

  // A recipient point off the curve is refused before anything is sent.
  ecc_affine_point off = pub;
  // For a given x only y and p - y lie on the curve, so flipping the low bit of y leaves it.
  off.y.v[0] ^= 1;
  const void *offkey = &off;
  out_len = total;
  EXPECT_EQ(koru_SW_ECIES_update(ctx.get(), &offkey, 0, msg, 16, nullptr, nullptr, out.data(), &out_len), 16u);

  bytes plain(32, 0x77);
  // Captures dkey by reference, so reassigning it later changes the decrypting key. The output is
  // refilled with 0x77 before every call to show whether a refusal wrote to it.
  auto dec = [&](bytes m, uint32_t cap = 32) {
    plain.assign(32, 0x77);
    uint32_t pl = cap;
    const uint8_t *info;
    uint32_t sl;
    return koru_SW_ECIES_update(ctx.get(), &dkey, 1, m.data(), static_cast<uint32_t>(m.size()), &info, &sl,
                                plain.data(), &pl);
  };
  bytes good(out.begin(), out.begin() + total);
  EXPECT_EQ(dec(good), 0u);
  bytes flipped = good;
  // With no shared info the ciphertext starts at 64 + 8 = 72, so this is its fourth byte.
  flipped[64 + 8 + 3] ^= 0x10;
  EXPECT_EQ(dec(flipped), 21u) << "a changed ciphertext fails the tag";
  EXPECT_EQ(plain[0], 0x77) << "before any decryption";
  bytes long_info = good;
  long_info[64 + 3] = 0x80;  // shared-info length past the end
  EXPECT_EQ(dec(long_info), 20u);
  bytes long_ct = good;
  // The low byte of the ciphertext length goes from 32 to 64. Exactly 64 bytes do follow, but they
  // include the 32-byte tag, so the length check has to leave room for the tag too.
  long_ct[64 + 4 + 3] = 0x40;
  EXPECT_EQ(dec(long_ct), 20u);
  // 95 bytes, one short of a point and a tag together; this gets 16, not the 20 given for
  // inconsistent inner lengths.
  bytes short_msg(good.begin(), good.begin() + 64 + 31);
  EXPECT_EQ(dec(short_msg), 16u);
  EXPECT_EQ(dec(good, 31), 21u) << "an output smaller than the ciphertext";
  bytes bad_point = good;
  bad_point[63] ^= 1;
  EXPECT_EQ(dec(bad_point), 16u) << "an ephemeral point off the curve";
  ecc_bigval other;
  ecc_affine_point other_pub;
  ASSERT_EQ(koru_SW_GENERIC_ECC_keypair_generate(&other, &other_pub, &ctx->domain), 0);
  // The point is valid, but another scalar yields another shared x and so another MAC key. The
  // failure carries the same code as a changed ciphertext.
  dkey = &other;
  EXPECT_EQ(dec(good), 21u) << "another recipient's key";
  EXPECT_EQ(koru_SW_ECIES_finish(nullptr), 16u);
}

}  // namespace
