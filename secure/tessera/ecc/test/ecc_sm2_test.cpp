// The public-key provider: SM2 objects loaded through control commands,
// signatures and encryption checked against OpenSSL's SM2, key exchange
// between two objects, and the provider's refusals.
#include "ecc_test_util.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstring>

#include "koru_pkey.h"

namespace {

// Drives the provider through integer handles: create, init, load curve, keys and identity with
// control commands, then sign, encrypt or derive. sm2_params and ossl_sm2 fetch the curve and
// fresh keys from OpenSSL as raw big-endian bytes, and the fixture's helpers load them, so both
// libraries work on the same key. The tests translate by hand between the provider's flat layouts
// and OpenSSL's DER. Order matters: the curve comes before an ephemeral key, the identity before
// signing, and both ephemeral points are exchanged before a derivation.
struct sm2_curve {
  bytes p, a, b, gx, gy, n;
};

// The values come out in the order in which sm2_curve declares its fields, as the braces fill them
// by position.
sm2_curve sm2_params() {
  EC_GROUP *g = EC_GROUP_new_by_curve_name(NID_sm2);
  BIGNUM *p = BN_new(), *a = BN_new(), *b = BN_new(), *x = BN_new(), *y = BN_new();
  EC_GROUP_get_curve(g, p, a, b, nullptr);
  EC_POINT_get_affine_coordinates(g, EC_GROUP_get0_generator(g), x, y, nullptr);
  auto bin = [](const BIGNUM *v) {
    bytes o(32);
    // Pads to the full 32 bytes, so a value with leading zero bytes keeps the length that the
    // control commands are given.
    BN_bn2binpad(v, o.data(), 32);
    return o;
  };
  sm2_curve c{bin(p), bin(a), bin(b), bin(x), bin(y), bin(EC_GROUP_get0_order(g))};
  BN_free(p);
  BN_free(a);
  BN_free(b);
  BN_free(x);
  BN_free(y);
  EC_GROUP_free(g);
  return c;
}

// An OpenSSL SM2 key and its raw parts.
struct ossl_sm2 {
  EVP_PKEY *pkey = nullptr;
  bytes priv, pub;  // 32 bytes; x || y
  ossl_sm2() {
    pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    BIGNUM *d = nullptr;
    // OpenSSL allocates the number because d is null on entry; the caller then frees it.
    EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_PRIV_KEY, &d);
    priv.resize(32);
    BN_bn2binpad(d, priv.data(), 32);
    BN_free(d);
    uint8_t buf[65];
    size_t n = 0;
    EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, buf, sizeof buf, &n);
    // The octet string is 65 bytes with a leading format byte 04, which is dropped because the
    // provider's public-key command takes x and y alone.
    pub.assign(buf + 1, buf + n);
  }
  ~ossl_sm2() { EVP_PKEY_free(pkey); }
};

class EccSm2 : public EccTest {
protected:
  // Returns a handle that has the curve but neither keys nor identity; the caller frees it. The
  // checks are EXPECT because a fatal ASSERT cannot be used in a function that returns a value.
  uint32_t object_with_curve() {
    uint32_t h = koru_pkey_new();
    EXPECT_NE(h, 0u);
    EXPECT_EQ(koru_pkey_init(h, 0, 1), 0u);
    sm2_curve c = sm2_params();
    uint32_t out;
    const std::pair<uint32_t, bytes *> values[] = {{KORU_PKEY_CTRL_P, &c.p},   {KORU_PKEY_CTRL_A, &c.a},
                                                   {KORU_PKEY_CTRL_B, &c.b},   {KORU_PKEY_CTRL_GX, &c.gx},
                                                   {KORU_PKEY_CTRL_GY, &c.gy}, {KORU_PKEY_CTRL_N, &c.n}};
    for (auto &v : values) EXPECT_EQ(koru_pkey_ctrl(h, v.first, 0, v.second->data(), 32, &out), 0u);
    // Unlike the 32-byte big-endian numbers above, the cofactor is an eight-byte field with its 1
    // in the first byte.
    uint8_t cof[8] = {1};
    EXPECT_EQ(koru_pkey_ctrl(h, KORU_PKEY_CTRL_COFACTOR, 0, cof, 8, &out), 0u);
    return h;
  }
  // An empty priv loads the public half alone. The keys are taken by value because the control
  // call wants a writable buffer, the same reason the id is cast.
  void load_key(uint32_t h, bytes priv, bytes pub, const char *id) {
    uint32_t out;
    if (!priv.empty()) {
      EXPECT_EQ(koru_pkey_ctrl(h, KORU_PKEY_CTRL_PRIVATE, 0, priv.data(), 32, &out), 0u);
    }
    EXPECT_EQ(koru_pkey_ctrl(h, KORU_PKEY_CTRL_PUBLIC, 0, pub.data(), 64, &out), 0u);
    EXPECT_EQ(koru_pkey_ctrl(h, KORU_PKEY_CTRL_OWN_ID, 0, const_cast<char *>(id), static_cast<uint32_t>(strlen(id)), &out),
              0u);
  }
};

// Encodes an unsigned big-endian number as a DER INTEGER. Leading zeros are stripped, then one is
// put back if the top bit is set, since the number would otherwise read as negative: 00 00 80
// becomes 02 02 00 80. One byte is kept for zero, giving 02 01 00. The single length byte is
// enough for the 32-byte values used here.
bytes der_int(const uint8_t *v, size_t n) {
  while (n > 1 && v[0] == 0) {
    v++;
    n--;
  }
  bytes o = {0x02};
  bool pad = (v[0] & 0x80) != 0;
  o.push_back(static_cast<uint8_t>(n + pad));
  if (pad) o.push_back(0);
  o.insert(o.end(), v, v + n);
  return o;
}

TEST_F(EccSm2, SignaturesInteroperateWithOpenSsl) {
  ossl_sm2 key;
  const char *id = "ALICE123@YAHOO.COM";
  uint32_t h = object_with_curve();
  load_key(h, key.priv, key.pub, id);
  const uint8_t msg[] = "message digest";
  uint8_t sig[64];
  uint32_t sig_len = 0;
  ASSERT_EQ(koru_pkey_sign(h, msg, sizeof msg - 1, sig, sizeof sig, &sig_len), 0u);
  EXPECT_EQ(sig_len, 64u);
  EXPECT_EQ(koru_pkey_verify(h, msg, sizeof msg - 1, sig, 64), 0u);

  // OpenSSL verifies it (DER of r and s) with the same identity.
  bytes r = der_int(sig, 32), s = der_int(sig + 32, 32);
  // r and s take at most 35 bytes each with their headers, so the sequence stays at 70 or less and
  // fits a one-byte length.
  bytes der = {0x30, static_cast<uint8_t>(r.size() + s.size())};
  der.insert(der.end(), r.begin(), r.end());
  der.insert(der.end(), s.begin(), s.end());
  EVP_MD_CTX *mctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new(key.pkey, nullptr);
  // The identity is hashed ahead of the message in SM2, so it has to be set before the digest
  // starts. The digest context does not take ownership of pctx, hence the separate free.
  EVP_PKEY_CTX_set1_id(pctx, id, strlen(id));
  EVP_MD_CTX_set_pkey_ctx(mctx, pctx);
  ASSERT_EQ(EVP_DigestVerifyInit(mctx, nullptr, EVP_sm3(), nullptr, key.pkey), 1);
  EXPECT_EQ(EVP_DigestVerify(mctx, der.data(), der.size(), msg, sizeof msg - 1), 1) << "OpenSSL accepts it";
  EVP_MD_CTX_free(mctx);
  EVP_PKEY_CTX_free(pctx);

  // OpenSSL signs; tessera verifies.
  mctx = EVP_MD_CTX_new();
  pctx = EVP_PKEY_CTX_new(key.pkey, nullptr);
  EVP_PKEY_CTX_set1_id(pctx, id, strlen(id));
  EVP_MD_CTX_set_pkey_ctx(mctx, pctx);
  ASSERT_EQ(EVP_DigestSignInit(mctx, nullptr, EVP_sm3(), nullptr, key.pkey), 1);
  uint8_t osig[80];
  size_t olen = sizeof osig;
  ASSERT_EQ(EVP_DigestSign(mctx, osig, &olen, msg, sizeof msg - 1), 1);
  EVP_MD_CTX_free(mctx);
  EVP_PKEY_CTX_free(pctx);
  // The parser advances the pointer it is given, so it gets a copy instead of the array itself.
  const unsigned char *p = osig;
  ECDSA_SIG *es = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(olen));
  ASSERT_NE(es, nullptr);
  uint8_t raw[64];
  BN_bn2binpad(ECDSA_SIG_get0_r(es), raw, 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(es), raw + 32, 32);
  ECDSA_SIG_free(es);
  EXPECT_EQ(koru_pkey_verify(h, msg, sizeof msg - 1, raw, 64), 0u) << "tessera accepts OpenSSL's";
  // Byte 40 lies in s. The value is still well formed, so the answer is the mismatch code and not
  // the 2 that zero r and s get below.
  raw[40] ^= 1;
  EXPECT_EQ(koru_pkey_verify(h, msg, sizeof msg - 1, raw, 64), 0x900006u);

  // r or s out of range, a wrong identity, a larger buffer.
  uint8_t zero[64] = {};
  EXPECT_EQ(koru_pkey_verify(h, msg, sizeof msg - 1, zero, 64), 2u);
  uint8_t wide[80];
  // The size passed in decides where s goes: with 80 bytes it starts at 40, leaving a gap after r,
  // although the reported length is still 64. For r and s side by side, pass exactly 64.
  ASSERT_EQ(koru_pkey_sign(h, msg, sizeof msg - 1, wide, sizeof wide, &sig_len), 0u);
  EXPECT_EQ(sig_len, 64u);
  uint8_t split[64];
  std::memcpy(split, wide, 32);  // r at the start, s from half the buffer
  std::memcpy(split + 32, wide + 40, 32);
  EXPECT_EQ(koru_pkey_verify(h, msg, sizeof msg - 1, split, 64), 0u) << "s starts at half the buffer";
  EXPECT_EQ(koru_pkey_sign(h, msg, sizeof msg - 1, sig, 63, &sig_len), 2u) << "a buffer below the point size";
  uint32_t out;
  EXPECT_EQ(koru_pkey_ctrl(h, KORU_PKEY_CTRL_OWN_ID, 0, const_cast<char *>("BOB"), 3, &out), 0u);
  EXPECT_EQ(koru_pkey_verify(h, msg, sizeof msg - 1, raw, 64), 0x900006u);
  EXPECT_EQ(koru_pkey_free(h), 0u);
}

TEST_F(EccSm2, EncryptionInteroperatesWithOpenSsl) {
  ossl_sm2 key;
  uint32_t h = object_with_curve();
  load_key(h, key.priv, key.pub, "id");
  const uint8_t msg[] = "encryption standard";
  const uint32_t mlen = sizeof msg - 1;
  // Room for the format byte, the point, the 19-byte message and the 32-byte hash, 116 in all,
  // plus one spare byte.
  bytes ct(1 + 64 + mlen + 32 + 1, 0xCC);
  uint32_t ct_len = 0;
  ASSERT_EQ(koru_pkey_encrypt(h, msg, mlen, ct.data(), static_cast<uint32_t>(ct.size()), &ct_len), 0u);
  EXPECT_EQ(ct_len, 1 + 64 + mlen + 32);
  bytes back(mlen);
  uint32_t back_len = 0;
  ASSERT_EQ(koru_pkey_decrypt(h, ct.data(), ct_len, back.data(), mlen, &back_len), 0u);
  EXPECT_EQ(back_len, mlen);
  EXPECT_EQ(std::memcmp(back.data(), msg, mlen), 0);
  bytes bad = ct;
  // Skips format byte, point and C2 to reach the sixth byte of C3.
  bad[1 + 64 + mlen + 5] ^= 1;
  EXPECT_EQ(koru_pkey_decrypt(h, bad.data(), ct_len, back.data(), mlen, &back_len), 1u) << "a changed C3";
  bad = ct;
  // Byte 10 belongs to x of C1. The status is the same 1 as for a changed C3, so a caller cannot
  // tell the two failures apart.
  bad[10] ^= 1;
  EXPECT_EQ(koru_pkey_decrypt(h, bad.data(), ct_len, back.data(), mlen, &back_len), 1u) << "C1 off the curve";
  // One byte less than the ciphertext needs.
  EXPECT_EQ(koru_pkey_encrypt(h, msg, mlen, ct.data(), 1 + 64 + mlen + 31, &ct_len), 2u);
  EXPECT_EQ(koru_pkey_encrypt(h, msg, 0, ct.data(), static_cast<uint32_t>(ct.size()), &ct_len), 2u)
      << "an empty message is refused by the framework";

  // OpenSSL encrypts: SEQUENCE {x, y, C3, C2}; tessera reads 04 || x || y || C2 || C3.
  EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new(key.pkey, nullptr);
  ASSERT_EQ(EVP_PKEY_encrypt_init(pctx), 1);
  uint8_t oct[256];
  size_t olen = sizeof oct;
  ASSERT_EQ(EVP_PKEY_encrypt(pctx, oct, &olen, msg, mlen), 1);
  EVP_PKEY_CTX_free(pctx);
  // Skips the sequence tag and one length byte. With 19 message bytes the content is at most 35 +
  // 35 + 34 + 21 = 125, below the limit of 127; a message of 22 bytes or more could need a longer
  // length field and break this.
  const uint8_t *q = oct + 2;  // short lengths for this size
  bytes ours = {0x04};
  // Reads one element and moves q past it. An INTEGER is brought to the given width: a 33-byte
  // value loses its sign byte, a short one gets zeros in front. Other tags come back as they are,
  // so the width of 0 for C3 and C2 has no effect.
  auto take = [&](size_t width) {
    uint8_t tag = *q++;
    size_t n = *q++;
    bytes v(q, q + n);
    q += n;
    if (tag == 0x02) {
      while (v.size() > width) v.erase(v.begin());
      while (v.size() < width) v.insert(v.begin(), 0);
    }
    return v;
  };
  // Each call consumes the next element, so the order of these four must follow the sequence.
  bytes x = take(32), y = take(32), c3 = take(0), c2 = take(0);
  ours.insert(ours.end(), x.begin(), x.end());
  ours.insert(ours.end(), y.begin(), y.end());
  // C2 goes before C3 here, the reverse of the order in which OpenSSL wrote them.
  ours.insert(ours.end(), c2.begin(), c2.end());
  ours.insert(ours.end(), c3.begin(), c3.end());
  back.assign(mlen, 0);
  ASSERT_EQ(koru_pkey_decrypt(h, ours.data(), static_cast<uint32_t>(ours.size()), back.data(), mlen, &back_len), 0u);
  EXPECT_EQ(std::memcmp(back.data(), msg, mlen), 0) << "tessera reads OpenSSL's ciphertext";
  EXPECT_EQ(koru_pkey_free(h), 0u);
}

TEST_F(EccSm2, KeyExchangeAgreesBetweenTwoParties) {
  ossl_sm2 ka, kb;
  uint32_t a = object_with_curve(), b = object_with_curve();
  load_key(a, ka.priv, ka.pub, "ALICE");
  load_key(b, kb.priv, kb.pub, "BOB");
  uint32_t out;
  // Public keys and identities are loaded crosswise: each object holds its own pair plus the other
  // side's public key and name, since both enter the derivation.
  ASSERT_EQ(koru_pkey_ctrl(a, KORU_PKEY_CTRL_PEER_PUBLIC, 0, kb.pub.data(), 64, &out), 0u);
  ASSERT_EQ(koru_pkey_ctrl(b, KORU_PKEY_CTRL_PEER_PUBLIC, 0, ka.pub.data(), 64, &out), 0u);
  ASSERT_EQ(koru_pkey_ctrl(a, KORU_PKEY_CTRL_PEER_ID, 0, const_cast<char *>("BOB"), 3, &out), 0u);
  ASSERT_EQ(koru_pkey_ctrl(b, KORU_PKEY_CTRL_PEER_ID, 0, const_cast<char *>("ALICE"), 5, &out), 0u);
  uint8_t ea[64], eb[64];
  uint8_t key_a[48], key_b[48];
  EXPECT_EQ(koru_pkey_derive(a, key_a, sizeof key_a, &out), 2u) << "no ephemeral keys yet";
  // This command reads from the object: it creates the ephemeral pair on first use and writes the
  // public point into the buffer. The repeat must return the same point, because the peer may
  // already hold the first one.
  ASSERT_EQ(koru_pkey_ctrl(a, KORU_PKEY_CTRL_OWN_EPHEMERAL, 0, ea, 64, &out), 0u);
  EXPECT_EQ(out, 64u);
  uint8_t again[64];
  ASSERT_EQ(koru_pkey_ctrl(a, KORU_PKEY_CTRL_OWN_EPHEMERAL, 0, again, 64, &out), 0u);
  EXPECT_EQ(std::memcmp(ea, again, 64), 0) << "generated once";
  ASSERT_EQ(koru_pkey_ctrl(b, KORU_PKEY_CTRL_OWN_EPHEMERAL, 0, eb, 64, &out), 0u);
  ASSERT_EQ(koru_pkey_ctrl(a, KORU_PKEY_CTRL_PEER_EPHEMERAL, 0, eb, 64, &out), 0u);
  ASSERT_EQ(koru_pkey_ctrl(b, KORU_PKEY_CTRL_PEER_EPHEMERAL, 0, ea, 64, &out), 0u);
  // The role travels in the numeric argument, with no buffer: 1 for the initiator, 0 for the
  // responder. The two sides must choose opposite values.
  ASSERT_EQ(koru_pkey_ctrl(a, KORU_PKEY_CTRL_INITIATOR, 1, nullptr, 0, &out), 0u);
  ASSERT_EQ(koru_pkey_ctrl(b, KORU_PKEY_CTRL_INITIATOR, 0, nullptr, 0, &out), 0u);
  // 48 bytes is more than one 32-byte SM3 output, so the derivation has to go on to a second block
  // and cut it.
  ASSERT_EQ(koru_pkey_derive(a, key_a, sizeof key_a, &out), 0u);
  EXPECT_EQ(out, sizeof key_a);
  ASSERT_EQ(koru_pkey_derive(b, key_b, sizeof key_b, &out), 0u);
  EXPECT_EQ(std::memcmp(key_a, key_b, sizeof key_a), 0) << "both sides derive one key";
  // Now both sides claim to be the initiator. The derivation still reports success, so mismatched
  // roles show up only as different keys.
  ASSERT_EQ(koru_pkey_ctrl(b, KORU_PKEY_CTRL_INITIATOR, 1, nullptr, 0, &out), 0u);
  ASSERT_EQ(koru_pkey_derive(b, key_b, sizeof key_b, &out), 0u);
  EXPECT_NE(std::memcmp(key_a, key_b, sizeof key_a), 0) << "the roles order the user hashes";
  koru_pkey_free(a);
  koru_pkey_free(b);
}

TEST_F(EccSm2, ProviderRefusals) {
  uint32_t h = koru_pkey_new();
  EXPECT_EQ(koru_pkey_init(h, 1, 1), 2u) << "a nonzero variant";
  EXPECT_EQ(koru_pkey_init(h, 0, 7), 2u) << "kind 5 or more";
  ASSERT_EQ(koru_pkey_init(h, 0, 1), 0u);
  // Key generation is not offered through this provider; keys come in through the control
  // commands, and the call answers 5, as do the unknown commands 0 and 30 below.
  EXPECT_EQ(koru_pkey_keygen(h, nullptr), 5u);
  uint32_t out = 0;
  uint8_t buf[64];
  EXPECT_EQ(koru_pkey_ctrl(h, KORU_PKEY_CTRL_OWN_EPHEMERAL, 0, buf, 64, &out), 2u) << "no curve yet";
  EXPECT_EQ(koru_pkey_ctrl(h, KORU_PKEY_CTRL_POINT_SIZE, 0, nullptr, 0, &out), 2u);
  EXPECT_EQ(koru_pkey_ctrl(h, 0, 0, buf, 4, &out), 5u);
  EXPECT_EQ(koru_pkey_ctrl(h, 30, 0, buf, 4, &out), 5u);
  EXPECT_EQ(koru_pkey_ctrl(h, KORU_PKEY_CTRL_P, 0, nullptr, 0, &out), 2u) << "a setting with no buffer";
  uint8_t big[80];
  std::memset(big, 0xFF, sizeof big);
  // 80 bytes of FF make a 640-bit number, too big for the 18 limbs, or 576 bits, of a bigval. The
  // same input gives different codes for the two commands, so test for nonzero and not for one
  // value.
  EXPECT_EQ(koru_pkey_ctrl(h, KORU_PKEY_CTRL_P, 0, big, 80, &out), 1u) << "a number that does not convert";
  EXPECT_EQ(koru_pkey_ctrl(h, KORU_PKEY_CTRL_PRIVATE, 0, big, 80, &out), 0xFFFFFFFFu);
  koru_pkey_free(h);

  h = object_with_curve();
  ossl_sm2 key;
  uint32_t o2;
  // The answer is a 4-byte integer in the machine's own byte order, copied out because buf is a
  // plain byte array. It is 64, the length of x and y together.
  ASSERT_EQ(koru_pkey_ctrl(h, KORU_PKEY_CTRL_POINT_SIZE, 0, buf, 4, &o2), 0u);
  uint32_t size;
  std::memcpy(&size, buf, 4);
  EXPECT_EQ(size, 64u);
  const uint8_t msg[] = "m";
  uint8_t sig[64];
  // The keys are set directly here because load_key would also set the identity, whose absence is
  // being tested.
  ASSERT_EQ(koru_pkey_ctrl(h, KORU_PKEY_CTRL_PRIVATE, 0, key.priv.data(), 32, &o2), 0u);
  ASSERT_EQ(koru_pkey_ctrl(h, KORU_PKEY_CTRL_PUBLIC, 0, key.pub.data(), 64, &o2), 0u);
  EXPECT_EQ(koru_pkey_sign(h, msg, 1, sig, 64, &o2), 2u) << "signing before the identity is set";
  // Setting the curve again replaces the domain.
  sm2_curve c = sm2_params();
  EXPECT_EQ(koru_pkey_ctrl(h, KORU_PKEY_CTRL_P, 0, c.p.data(), 32, &o2), 0u);
  EXPECT_EQ(koru_pkey_reset(h), 0u);
  // Before the reset the same call failed with 2 for a missing identity; now it gives 5, because
  // the object has no kind of key left. The handle itself survives a reset and still has to be
  // freed.
  EXPECT_EQ(koru_pkey_sign(h, msg, 1, sig, 64, &o2), 5u) << "a reset object is empty";
  koru_pkey_free(h);
}

}  // namespace
