// RSA against OpenSSL in the same process: signatures and ciphertexts made by
// one side are checked by the other, generated keys pass OpenSSL's key
// check, and the argument and length errors come back as the codes callers
// rely on.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>

#include "pk_fake_services.h"
#include "rsa_key_util.h"
#include "tessera_deps_test.h"

namespace {

using bytes = std::vector<uint8_t>;

// A zero length skips RAND_bytes, because data() of an empty vector may be null.
bytes rand_bytes(size_t n) {
  bytes b(n);
  if (n) RAND_bytes(b.data(), (int)n);
  return b;
}

// The result is sized by the digest, so index 3 gives 32 bytes. The index must be one that md_of
// maps, since a null digest has no size.
bytes digest(uint32_t hashidx, const bytes &m) {
  bytes d(EVP_MD_get_size(md_of(hashidx)));
  unsigned len = 0;
  EVP_Digest(m.data(), m.size(), d.data(), &len, md_of(hashidx), nullptr);
  return d;
}

// One OpenSSL key shared by the tests; generating one per test costs more
// than the tests themselves.
EVP_PKEY *shared_key() {
  // The static pointer keeps ownership, so callers borrow the key and must not free it.
  static pkey_ptr key = openssl_key(2048);
  return key.get();
}

// Gives each test three copies of the same key. All eight numbers are loaded into each of them, so
// only the type field tells the RSA code whether it may use the CRT parts, the plain private
// exponent or just the public half.
class RsaTest : public ::testing::Test {
protected:
  void SetUp() override {
    pk_fake_reset();
    // Read after the three member keys have allocated their records and compared in TearDown
    // before they are freed, so those records count on both sides. A test_key local to a test is
    // gone by then, and any other difference is a record or buffer that was not released.
    live = test_heap_live();
    load_key(priv_crt, shared_key(), KORU_RSA_KEY_PRIVATE_CRT);
    load_key(priv, shared_key(), KORU_RSA_KEY_PRIVATE);
    load_key(pub, shared_key(), KORU_RSA_KEY_PUBLIC);
  }
  void TearDown() override { EXPECT_EQ(test_heap_live(), live); }
  uint32_t live = 0;
  test_key priv_crt, priv, pub;
};

// Takes the hash, not the message. The padding has to be set before the salt length, because
// OpenSSL accepts a salt length only once PSS is selected. saltlen is ignored for other paddings,
// and an OpenSSL error counts as "not verified" just like a mismatch.
bool openssl_verify(EVP_PKEY *key, int padding, uint32_t hashidx, int saltlen, const bytes &hash, const bytes &sig) {
  pctx_ptr c(EVP_PKEY_CTX_new(key, nullptr));
  EVP_PKEY_verify_init(c.get());
  EVP_PKEY_CTX_set_rsa_padding(c.get(), padding);
  EVP_PKEY_CTX_set_signature_md(c.get(), md_of(hashidx));
  if (padding == RSA_PKCS1_PSS_PADDING) {
    EVP_PKEY_CTX_set_rsa_pss_saltlen(c.get(), saltlen);
    EVP_PKEY_CTX_set_rsa_mgf1_md(c.get(), md_of(hashidx));
  }
  return EVP_PKEY_verify(c.get(), sig.data(), sig.size(), hash.data(), hash.size()) == 1;
}

bytes openssl_sign(EVP_PKEY *key, int padding, uint32_t hashidx, int saltlen, const bytes &hash) {
  pctx_ptr c(EVP_PKEY_CTX_new(key, nullptr));
  EVP_PKEY_sign_init(c.get());
  EVP_PKEY_CTX_set_rsa_padding(c.get(), padding);
  EVP_PKEY_CTX_set_signature_md(c.get(), md_of(hashidx));
  if (padding == RSA_PKCS1_PSS_PADDING) {
    EVP_PKEY_CTX_set_rsa_pss_saltlen(c.get(), saltlen);
    EVP_PKEY_CTX_set_rsa_mgf1_md(c.get(), md_of(hashidx));
  }
  // The first call has no output buffer and only reports the size needed; the second one signs.
  // The resize then trims the buffer to the length really written.
  size_t len = 0;
  EVP_PKEY_sign(c.get(), nullptr, &len, hash.data(), hash.size());
  bytes sig(len);
  EVP_PKEY_sign(c.get(), sig.data(), &len, hash.data(), hash.size());
  sig.resize(len);
  return sig;
}

// OAEP row -> label hash and MGF1 hash.
const struct {
  // Up to row 7 the row number equals the label hash index, but from row 8 on it does not: row 8
  // means label hash 3 with MGF1 hash 2. Row 12 is past the table, and LengthLimitsOfThePaddings
  // uses it as a refused row.
  uint32_t row, label_hash, mgf_hash;
} oaep_rows[] = {{2, 2, 2}, {3, 3, 3}, {4, 4, 4}, {5, 5, 5}, {6, 6, 6},
                 {7, 7, 2}, {8, 3, 2}, {9, 4, 2}, {10, 5, 2}, {11, 6, 2}};

void setup_oaep(EVP_PKEY_CTX *c, uint32_t label_hash, uint32_t mgf_hash, const bytes &label) {
  EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_OAEP_PADDING);
  EVP_PKEY_CTX_set_rsa_oaep_md(c, md_of(label_hash));
  EVP_PKEY_CTX_set_rsa_mgf1_md(c, md_of(mgf_hash));
  if (!label.empty()) {
    // The set0 call takes ownership of the label and frees it with the context, so it must get a
    // copy from OpenSSL's allocator and not the vector's own memory.
    void *l = OPENSSL_memdup(label.data(), label.size());
    EVP_PKEY_CTX_set0_rsa_oaep_label(c, l, (int)label.size());
  }
}

TEST_F(RsaTest, Pkcs1SignaturesVerifyBothWaysWithEveryPrivateForm) {
  for (uint32_t h : {2u, 3u, 4u, 5u, 6u, 7u}) {
    bytes hash = digest(h, rand_bytes(100));
    // The same hash is signed once through the CRT parts and once with d alone, and OpenSSL must
    // accept both results.
    for (test_key *k : {&priv_crt, &priv}) {
      bytes sig(256);
      uint32_t len = 256;
      ASSERT_EQ(koru_rsa_sign_hash(&k->k, KORU_RSA_PAD_PKCS1_SIGN, nullptr, h, hash.data(), (uint32_t)hash.size(),
                                   sig.data(), &len),
                0)
          << h;
      EXPECT_EQ(len, 256u);
      EXPECT_TRUE(openssl_verify(shared_key(), RSA_PKCS1_PADDING, h, 0, hash, sig)) << h;
    }
    bytes sig = openssl_sign(shared_key(), RSA_PKCS1_PADDING, h, 0, hash);
    EXPECT_EQ(koru_rsa_verify_signature(&pub.k, KORU_RSA_PAD_PKCS1_SIGN, nullptr, h, hash.data(),
                                        (uint32_t)hash.size(), sig.data(), (uint32_t)sig.size()),
              0)
        << h;
    // Flips one bit of the hash and keeps the valid signature, so arguments and lengths are still
    // right. The result -0x1000 therefore means "does not match", apart from the codes for bad
    // arguments.
    hash[5] ^= 0x10;
    EXPECT_EQ(koru_rsa_verify_signature(&pub.k, KORU_RSA_PAD_PKCS1_SIGN, nullptr, h, hash.data(),
                                        (uint32_t)hash.size(), sig.data(), (uint32_t)sig.size()),
              -0x1000)
        << h;
  }
}

TEST_F(RsaTest, MessageFormsHashFirst) {
  bytes msg = rand_bytes(1000), sig(256);
  uint32_t len = 256;
  ASSERT_EQ(koru_rsa_sign_ex(&priv_crt.k, KORU_RSA_PAD_PKCS1_SIGN, nullptr, KORU_HASH_IDX_SHA256, msg.data(),
                             (uint32_t)msg.size(), sig.data(), &len),
            0);
  // OpenSSL gets the digest of the message, which proves that koru_rsa_sign_ex hashed it before
  // signing. Index 3 here and KORU_HASH_IDX_SHA256 above are the same hash.
  EXPECT_TRUE(openssl_verify(shared_key(), RSA_PKCS1_PADDING, 3, 0, digest(3, msg), sig));
  EXPECT_EQ(koru_rsa_verify_signature_ex(&pub.k, KORU_RSA_PAD_PKCS1_SIGN, nullptr, KORU_HASH_IDX_SHA256, msg.data(),
                                         (uint32_t)msg.size(), sig.data(), len),
            0);
  msg[0] ^= 1;
  EXPECT_EQ(koru_rsa_verify_signature_ex(&pub.k, KORU_RSA_PAD_PKCS1_SIGN, nullptr, KORU_HASH_IDX_SHA256, msg.data(),
                                         (uint32_t)msg.size(), sig.data(), len),
            -0x1000);
  // Index 8 is no hash the message form knows, so it stops with -6.
  EXPECT_EQ(koru_rsa_sign_ex(&priv_crt.k, KORU_RSA_PAD_PKCS1_SIGN, nullptr, 8, msg.data(), (uint32_t)msg.size(),
                             sig.data(), &len),
            -6);
}

TEST_F(RsaTest, PssSignaturesVerifyBothWays) {
  for (uint32_t h : {2u, 3u, 5u, 6u}) {
    for (uint32_t salt : {0u, 16u, 32u}) {
      bytes hash = digest(h, rand_bytes(64)), sig(256);
      koru_rsa_pss_pad_info info{h, salt};
      uint32_t len = 256;
      ASSERT_EQ(koru_rsa_sign_hash(&priv_crt.k, KORU_RSA_PAD_PSS, &info, h, hash.data(), (uint32_t)hash.size(),
                                   sig.data(), &len),
                0);
      EXPECT_TRUE(openssl_verify(shared_key(), RSA_PKCS1_PSS_PADDING, h, (int)salt, hash, sig)) << h << "/" << salt;
      bytes theirs = openssl_sign(shared_key(), RSA_PKCS1_PSS_PADDING, h, (int)salt, hash);
      EXPECT_EQ(koru_rsa_verify_signature(&pub.k, KORU_RSA_PAD_PSS, &info, h, hash.data(), (uint32_t)hash.size(),
                                          theirs.data(), (uint32_t)theirs.size()),
                0)
          << h << "/" << salt;
      // The salt length read from the block: at least 16 bytes.
      EXPECT_EQ(koru_rsa_verify_signature(&pub.k, KORU_RSA_PAD_PSS_ANY_SALT, &info, h, hash.data(),
                                          (uint32_t)hash.size(), theirs.data(), (uint32_t)theirs.size()),
                salt >= 16 ? 0 : -0x1000)
          << h << "/" << salt;
      // A salt length that is off by one must fail even though the signature is genuine: with
      // KORU_RSA_PAD_PSS the length in info is a requirement, not a hint.
      koru_rsa_pss_pad_info wrong{h, salt + 1};
      EXPECT_EQ(koru_rsa_verify_signature(&pub.k, KORU_RSA_PAD_PSS, &wrong, h, hash.data(), (uint32_t)hash.size(),
                                          theirs.data(), (uint32_t)theirs.size()),
                -0x1000);
    }
  }
  bytes hash = digest(3, rand_bytes(8)), sig(256);
  // Salt lengths past any block: refused when signing, never "any salt" when
  // verifying.
  for (uint32_t huge : {0x80000000u, 0xFFFFFFFFu, 300u}) {
    koru_rsa_pss_pad_info info{3, huge};
    uint32_t len = 256;
    EXPECT_EQ(koru_rsa_sign_hash(&priv_crt.k, KORU_RSA_PAD_PSS, &info, 3, hash.data(), 32, sig.data(), &len), -1);
  }
  {
    koru_rsa_pss_pad_info info{3, 20};
    uint32_t len = 256;
    ASSERT_EQ(koru_rsa_sign_hash(&priv_crt.k, KORU_RSA_PAD_PSS, &info, 3, hash.data(), 32, sig.data(), &len), 0);
    // Read as signed, 0xFFFFFFF0 is -16. The signature is valid with its real salt of 20 bytes, so
    // accepting it here would mean that the length check had been skipped.
    koru_rsa_pss_pad_info huge{3, 0xFFFFFFF0u};
    EXPECT_EQ(koru_rsa_verify_signature(&pub.k, KORU_RSA_PAD_PSS, &huge, 3, hash.data(), 32, sig.data(), len), -0x1000);
  }
  // Signing with the any-salt padding still uses the length in info and allows 15 bytes. The
  // minimum of 16 is applied only on verification, so the first signature is made and then
  // rejected.
  for (uint32_t salt : {15u, 16u}) {
    koru_rsa_pss_pad_info info{3, salt};
    uint32_t len = 256;
    ASSERT_EQ(koru_rsa_sign_hash(&priv.k, KORU_RSA_PAD_PSS_ANY_SALT, &info, 3, hash.data(), 32, sig.data(), &len), 0);
    EXPECT_EQ(koru_rsa_verify_signature(&pub.k, KORU_RSA_PAD_PSS_ANY_SALT, &info, 3, hash.data(), 32, sig.data(), len),
              salt == 16 ? 0 : -0x1000);
  }
}

TEST_F(RsaTest, OaepRoundTripsBothWaysOnEveryRow) {
  for (auto r : oaep_rows) {
    for (bool with_label : {false, true}) {
      bytes label = with_label ? rand_bytes(20) : bytes{};
      koru_rsa_oaep_pad_info info{r.row, with_label ? label.data() : nullptr, (uint32_t)label.size()};
      uint32_t hlen = (uint32_t)EVP_MD_get_size(md_of(r.label_hash));
      // The longest message OAEP can hold: with a 32-byte label hash it is 256 - 64 - 2 = 190
      // bytes. The size depends on the label hash and not on the MGF1 hash.
      bytes msg = rand_bytes(256 - 2 * hlen - 2), ct(256), pt(256);
      uint32_t len = 256;
      ASSERT_EQ(koru_rsa_encrypt(&pub.k, KORU_RSA_PAD_OAEP, &info, msg.data(), (uint32_t)msg.size(), ct.data(), &len),
                0)
          << r.row;
      pctx_ptr c(EVP_PKEY_CTX_new(shared_key(), nullptr));
      EVP_PKEY_decrypt_init(c.get());
      setup_oaep(c.get(), r.label_hash, r.mgf_hash, label);
      size_t plen = pt.size();
      ASSERT_EQ(EVP_PKEY_decrypt(c.get(), pt.data(), &plen, ct.data(), ct.size()), 1) << r.row;
      EXPECT_EQ(bytes(pt.begin(), pt.begin() + plen), msg) << r.row;

      pctx_ptr e(EVP_PKEY_CTX_new(shared_key(), nullptr));
      EVP_PKEY_encrypt_init(e.get());
      setup_oaep(e.get(), r.label_hash, r.mgf_hash, label);
      size_t clen = ct.size();
      // The other direction sends only 10 bytes, so the decryption below must also find where the
      // message starts and report its length through olen.
      ASSERT_EQ(EVP_PKEY_encrypt(e.get(), ct.data(), &clen, msg.data(), 10), 1);
      for (test_key *k : {&priv_crt, &priv}) {
        uint32_t olen = 256;
        ASSERT_EQ(koru_rsa_decrypt(&k->k, KORU_RSA_PAD_OAEP, &info, ct.data(), 256, pt.data(), &olen), 0) << r.row;
        EXPECT_EQ(bytes(pt.begin(), pt.begin() + olen), bytes(msg.begin(), msg.begin() + 10));
      }
      // A different label is refused like any broken block.
      bytes other = rand_bytes(5);
      // Decrypts the same ciphertext, which has just been read correctly, so the label is the only
      // thing that can cause the refusal.
      koru_rsa_oaep_pad_info bad{r.row, other.data(), 5};
      uint32_t olen = 256;
      EXPECT_EQ(koru_rsa_decrypt(&priv_crt.k, KORU_RSA_PAD_OAEP, &bad, ct.data(), 256, pt.data(), &olen), -1);
    }
  }
}

TEST_F(RsaTest, Pkcs1EncryptionRoundTripsBothWays) {
  // 245 is the most PKCS #1 v1.5 can carry in 256 bytes: two leading bytes, at least eight of
  // padding and the zero separator take 11.
  bytes msg = rand_bytes(245), ct(256), pt(256);
  uint32_t len = 256;
  ASSERT_EQ(koru_rsa_encrypt(&pub.k, KORU_RSA_PAD_PKCS1_ENCRYPT, nullptr, msg.data(), 245, ct.data(), &len), 0);
  pctx_ptr c(EVP_PKEY_CTX_new(shared_key(), nullptr));
  EVP_PKEY_decrypt_init(c.get());
  EVP_PKEY_CTX_set_rsa_padding(c.get(), RSA_PKCS1_PADDING);
  size_t plen = pt.size();
  ASSERT_EQ(EVP_PKEY_decrypt(c.get(), pt.data(), &plen, ct.data(), ct.size()), 1);
  EXPECT_EQ(bytes(pt.begin(), pt.begin() + plen), msg);
  pctx_ptr e(EVP_PKEY_CTX_new(shared_key(), nullptr));
  EVP_PKEY_encrypt_init(e.get());
  EVP_PKEY_CTX_set_rsa_padding(e.get(), RSA_PKCS1_PADDING);
  size_t clen = ct.size();
  ASSERT_EQ(EVP_PKEY_encrypt(e.get(), ct.data(), &clen, msg.data(), 17), 1);
  uint32_t olen = 256;
  ASSERT_EQ(koru_rsa_decrypt(&priv.k, KORU_RSA_PAD_PKCS1_ENCRYPT, nullptr, ct.data(), 256, pt.data(), &olen), 0);
  EXPECT_EQ(bytes(pt.begin(), pt.begin() + olen), bytes(msg.begin(), msg.begin() + 17));
}

TEST_F(RsaTest, LengthLimitsOfThePaddings) {
  bytes msg = rand_bytes(256), ct(256), pt(256);
  struct row {
    const char *what;
    uint32_t padding, row, msglen, outlen;
    int want;
  };
  // Most rows come in pairs around a limit: the largest length that passes and the first that
  // fails. Raw encryption takes exactly the modulus length, so 255 bytes fail there, although
  // koru_rsa_exptmod accepts short inputs.
  for (row r : {row{"pkcs1 245", 2, 0, 245, 256, 0}, row{"pkcs1 246", 2, 0, 246, 256, -1},
                row{"raw 256", 5, 0, 256, 256, 0}, row{"raw 255", 5, 0, 255, 256, -1},
                row{"oaep sha256 190", 3, 3, 190, 256, 0}, row{"oaep sha256 191", 3, 3, 191, 256, -1},
                row{"oaep row 12", 3, 12, 10, 256, -1}, row{"output 255", 2, 0, 10, 255, -1},
                row{"padding 4", 4, 0, 10, 256, -1}}) {
    // The modulus has its top bit set, so a block that starts with a zero byte is a smaller
    // number. Without this, random bytes would sometimes exceed n and fail for another reason.
    if (r.padding == 5) msg[0] = 0;  // below the modulus
    koru_rsa_oaep_pad_info info{r.row, nullptr, 0};
    uint32_t len = r.outlen;
    EXPECT_EQ(koru_rsa_encrypt(&pub.k, r.padding, &info, msg.data(), r.msglen, ct.data(), &len), r.want) << r.what;
    // When the output buffer is too small, the call stores the size it needs in len, so a caller
    // can allocate and try again.
    if (r.outlen < 256) {
      EXPECT_EQ(len, 256u) << r.what;
    }
  }
  koru_rsa_oaep_pad_info bad{12, nullptr, 0};
  uint32_t olen = 256;
  // Decryption reports the unknown OAEP row as -6, while encryption reports the same row as -1.
  EXPECT_EQ(koru_rsa_decrypt(&priv_crt.k, KORU_RSA_PAD_OAEP, &bad, ct.data(), 256, pt.data(), &olen), -6);
  // A ciphertext one byte shorter or longer than the modulus gives -0x1002, a different code from
  // the -1 of a block with bad padding.
  EXPECT_EQ(koru_rsa_decrypt(&priv_crt.k, KORU_RSA_PAD_PKCS1_ENCRYPT, nullptr, ct.data(), 255, pt.data(), &olen),
            -0x1002);
  EXPECT_EQ(koru_rsa_decrypt(&priv_crt.k, KORU_RSA_PAD_PKCS1_ENCRYPT, nullptr, ct.data(), 257, pt.data(), &olen),
            -0x1002);
  // A block whose second byte is not 0x02: encrypt 00 01 ... raw.
  bytes block(256, 0x55);
  block[0] = 0;
  block[1] = 1;
  uint32_t len = 256;
  ASSERT_EQ(koru_rsa_encrypt(&pub.k, KORU_RSA_NO_PAD, nullptr, block.data(), 256, ct.data(), &len), 0);
  EXPECT_EQ(koru_rsa_decrypt(&priv_crt.k, KORU_RSA_PAD_PKCS1_ENCRYPT, nullptr, ct.data(), 256, pt.data(), &olen), -1);
  olen = 256;
  // Decrypting the same ciphertext without padding gives the block back. This shows that the RSA
  // step worked and that the refusal before it came from the padding check.
  ASSERT_EQ(koru_rsa_decrypt(&priv_crt.k, KORU_RSA_NO_PAD, nullptr, ct.data(), 256, pt.data(), &olen), 0);
  EXPECT_EQ(pt, block);
}

// The padding string of a PKCS #1 v1.5 block is at least 8 bytes: a block
// whose zero separator comes one byte early is refused and the caller's
// output and its length are left as they were; so is a message one byte
// longer than the caller's room.
TEST_F(RsaTest, Pkcs1DecryptionNeedsAPaddingStringOfEightBytes) {
  // The separator goes to index 2 + ps, and the filler 0x5A is nonzero, so it is the first zero
  // after the two leading bytes. With ps = 7 it sits at index 9 and is refused; with ps = 8 it
  // sits at index 10 and leaves 256 - 3 - 8 = 245 bytes of message.
  for (uint32_t ps : {0u, 1u, 7u, 8u, 9u, 200u}) {
    bytes block(256, 0x5A);
    block[0] = 0x00;
    block[1] = 0x02;
    block[2 + ps] = 0x00;
    bytes ct(256);
    uint32_t len = 256;
    ASSERT_EQ(koru_rsa_encrypt(&pub.k, KORU_RSA_NO_PAD, nullptr, block.data(), 256, ct.data(), &len), 0);
    // The 0xEE fill makes a stray write visible: after a refusal the whole buffer must still hold
    // it.
    bytes out(256, 0xEE);
    uint32_t olen = 256;
    const int rc =
        koru_rsa_decrypt(&priv_crt.k, KORU_RSA_PAD_PKCS1_ENCRYPT, nullptr, ct.data(), 256, out.data(), &olen);
    if (ps < 8) {
      EXPECT_EQ(rc, -1) << "padding string of " << ps;
      EXPECT_EQ(olen, 256u) << ps;
      EXPECT_EQ(out, bytes(256, 0xEE)) << ps;
    } else {
      ASSERT_EQ(rc, 0) << "padding string of " << ps;
      EXPECT_EQ(olen, 256u - 3 - ps);
      EXPECT_EQ(bytes(out.begin(), out.begin() + olen), bytes(block.begin() + 3 + ps, block.end()));
      // The message must fit the caller's room: one byte less is refused.
      const uint32_t mlen = 256u - 3 - ps;
      // The buffer can hold the whole message, but the length passed in says one byte less. The
      // call must go by that length, leave buffer and length alone, and succeed once the length is
      // raised to mlen.
      bytes small(mlen, 0xEE);
      olen = mlen - 1;
      EXPECT_EQ(koru_rsa_decrypt(&priv_crt.k, KORU_RSA_PAD_PKCS1_ENCRYPT, nullptr, ct.data(), 256, small.data(), &olen),
                -1)
          << ps;
      EXPECT_EQ(olen, mlen - 1) << ps;
      EXPECT_EQ(small, bytes(mlen, 0xEE)) << ps;
      olen = mlen;
      EXPECT_EQ(koru_rsa_decrypt(&priv_crt.k, KORU_RSA_PAD_PKCS1_ENCRYPT, nullptr, ct.data(), 256, small.data(), &olen),
                0)
          << ps;
      EXPECT_EQ(olen, mlen);
    }
  }
}

TEST_F(RsaTest, SignatureAndKeyFormErrors) {
  bytes hash = digest(3, rand_bytes(10)), sig(256);
  uint32_t len = 256;
  // 31 bytes do not match the 32-byte digest that index 3 stands for, so nothing is signed.
  EXPECT_EQ(koru_rsa_sign_hash(&priv_crt.k, KORU_RSA_PAD_PKCS1_SIGN, nullptr, 3, hash.data(), 31, sig.data(), &len),
            -1);
  len = 255;
  EXPECT_EQ(koru_rsa_sign_hash(&priv_crt.k, KORU_RSA_PAD_PKCS1_SIGN, nullptr, 3, hash.data(), 32, sig.data(), &len),
            -1);
  // Unlike koru_rsa_encrypt and koru_rsa_exptmod, which store the needed size, signing leaves the
  // length as it was.
  EXPECT_EQ(len, 255u);
  len = 256;
  ASSERT_EQ(koru_rsa_sign_hash(&priv_crt.k, KORU_RSA_PAD_PKCS1_SIGN, nullptr, 3, hash.data(), 32, sig.data(), &len),
            0);
  // Wrong signature lengths, a signature not below n, a private key used to
  // verify, and paddings that are not signature paddings.
  EXPECT_EQ(koru_rsa_verify_signature(&pub.k, 1, nullptr, 3, hash.data(), 32, sig.data(), 255), -4);
  // The added zero does not change the number, only its length. It is still refused: a signature
  // must be exactly as long as the modulus.
  bytes longer = sig;
  longer.insert(longer.begin(), 0);
  EXPECT_EQ(koru_rsa_verify_signature(&pub.k, 1, nullptr, 3, hash.data(), 32, longer.data(), 257), -4);
  // A block of 0xFF bytes is the largest 256-byte number and so lies above any modulus of that
  // size. The length is right, which makes the code -6 and not -4.
  bytes big(256, 0xFF);
  EXPECT_EQ(koru_rsa_verify_signature(&pub.k, 1, nullptr, 3, hash.data(), 32, big.data(), 256), -6);
  EXPECT_EQ(koru_rsa_verify_signature(&priv.k, 1, nullptr, 3, hash.data(), 32, sig.data(), 256), -6);
  EXPECT_EQ(koru_rsa_verify_signature(&pub.k, 2, nullptr, 3, hash.data(), 32, sig.data(), 256), -6);
  EXPECT_EQ(koru_rsa_verify_signature(&pub.k, 7, nullptr, 3, hash.data(), 32, sig.data(), 256), -6);
  EXPECT_EQ(koru_rsa_verify_signature(&pub.k, 4, nullptr, 3, hash.data(), 32, sig.data(), 256), -6);
  EXPECT_EQ(koru_rsa_verify_signature(nullptr, 1, nullptr, 3, hash.data(), 32, sig.data(), 256), -6);

  bytes n(256);
  uint32_t nlen = 256;
  _ce_util_to_unsigned_bin(pub.k.n, n.data(), &nlen);
  bytes out(256);
  uint32_t olen = 256;
  EXPECT_EQ(koru_rsa_exptmod(&priv.k, n.data(), 256, out.data(), &olen, 0), -6);  // type 1 for a public op
  EXPECT_EQ(koru_rsa_exptmod(&pub.k, n.data(), 256, out.data(), &olen, 0), -6);   // input equal to n
  EXPECT_EQ(koru_rsa_exptmod(&pub.k, n.data(), 256, out.data(), &olen, 2), -6);
  // A key pair is refused for the public operation too, so the caller has to set the public type
  // first. The 32-byte hash is well below n, which leaves the type as the only reason for the
  // refusal.
  pub.k.type = KORU_RSA_KEY_PAIR;
  EXPECT_EQ(koru_rsa_exptmod(&pub.k, hash.data(), 32, out.data(), &olen, 0), -6);
  pub.k.type = KORU_RSA_KEY_PUBLIC;
  // The last argument selects the operation, 0 for public and 1 for private. With too little room
  // the call returns -4 and stores the needed 256 bytes in olen.
  olen = 100;
  EXPECT_EQ(koru_rsa_exptmod(&pub.k, hash.data(), 32, out.data(), &olen, 0), -4);
  EXPECT_EQ(olen, 256u);
  // A zero exponent record is no key.
  s_bigint *e = pub.k.e;
  pub.k.e = nullptr;
  EXPECT_EQ(koru_rsa_exptmod(&pub.k, hash.data(), 32, out.data(), &olen, 0), -6);
  // The pointer must go back before the test ends: the destructor frees through it, and a lost
  // record would make the heap count in TearDown fail.
  pub.k.e = e;
}

TEST_F(RsaTest, RawOperationsMatchOpenSsl) {
  bytes in = rand_bytes(256), out(256), back(256);
  // Keeps the random number below the modulus, which the operation requires.
  in[0] = 0;
  uint32_t len = 256;
  ASSERT_EQ(koru_rsa_exptmod(&pub.k, in.data(), 256, out.data(), &len, 0), 0);
  pctx_ptr c(EVP_PKEY_CTX_new(shared_key(), nullptr));
  EVP_PKEY_decrypt_init(c.get());
  EVP_PKEY_CTX_set_rsa_padding(c.get(), RSA_NO_PADDING);
  size_t blen = back.size();
  // OpenSSL undoes the public operation without padding, so the plain number must come back.
  ASSERT_EQ(EVP_PKEY_decrypt(c.get(), back.data(), &blen, out.data(), out.size()), 1);
  EXPECT_EQ(back, in);
  for (test_key *k : {&priv_crt, &priv}) {
    len = 256;
    ASSERT_EQ(koru_rsa_exptmod(&k->k, out.data(), 256, back.data(), &len, 1), 0);
    EXPECT_EQ(back, in);
  }
  // Short inputs are numbers like any other, written back as k bytes.
  const uint8_t two = 2;
  len = 256;
  // A one-byte input is accepted here. The private operation and then the public one must return
  // 2, written as 255 zero bytes followed by 02.
  ASSERT_EQ(koru_rsa_exptmod(&priv_crt.k, &two, 1, back.data(), &len, 1), 0);
  ASSERT_EQ(koru_rsa_exptmod(&pub.k, back.data(), 256, out.data(), &len, 0), 0);
  EXPECT_EQ(out[255], 2);
  EXPECT_TRUE(std::all_of(out.begin(), out.end() - 1, [](uint8_t b) { return b == 0; }));
}

TEST_F(RsaTest, ZeroOrOversizedExponentsAndSmallModuliAreRefused) {
  bytes one(256, 0), out(256);
  one[255] = 1;
  uint32_t len = 256;
  // With e = 0 every signature would raise to 1 and "verify" a raw block 1.
  s_bigint saved = *pub.k.e;
  // Clearing the record sets its limb count to 0, which is how zero is stored. The saved copy is
  // put back afterwards, so the next check starts from a working key.
  memset(pub.k.e, 0, sizeof(s_bigint));
  EXPECT_EQ(koru_rsa_verify_signature(&pub.k, KORU_RSA_NO_PAD, nullptr, 1, one.data(), 256, one.data(), 256), -6);
  EXPECT_EQ(koru_rsa_exptmod(&pub.k, one.data(), 256, out.data(), &len, 0), -6);
  *pub.k.e = *pub.k.n;  // e = n
  EXPECT_EQ(koru_rsa_exptmod(&pub.k, one.data(), 256, out.data(), &len, 0), -6);
  *pub.k.e = saved;
  saved = *priv.k.d;
  // The private exponent is held to the same rule: the operation with d = 0 is refused, not
  // answered with 1.
  memset(priv.k.d, 0, sizeof(s_bigint));
  EXPECT_EQ(koru_rsa_exptmod(&priv.k, one.data(), 256, out.data(), &len, 1), -6);
  *priv.k.d = saved;

  // A 64-bit modulus: below the 11 bytes every padding needs.
  ctx_ptr ctx(BN_CTX_new());
  bn_ptr p = bn_new(), q = bn_new(), n = bn_new();
  // OpenSSL sets the top two bits of a prime it generates, so the product of two 32-bit primes has
  // exactly 64 bits, or 8 bytes.
  BN_generate_prime_ex(p.get(), 32, 0, nullptr, nullptr, nullptr);
  BN_generate_prime_ex(q.get(), 32, 0, nullptr, nullptr, nullptr);
  BN_mul(n.get(), p.get(), q.get(), ctx.get());
  test_key small;
  set_rec(small.k.n, n.get());
  small.k.e->limbs[0] = 65537;
  small.k.e->n = 1;
  small.k.type = KORU_RSA_KEY_PRIVATE;
  *small.k.d = *small.k.e;
  bytes in(8, 0x11), o(8);
  uint32_t olen = 8;
  // d is only a copy of e here and no real inverse, which does not matter because the modulus is
  // too short for any padding. Decryption reports this as -0x1002, while signing, encrypting and
  // verifying report -1.
  EXPECT_EQ(koru_rsa_decrypt(&small.k, KORU_RSA_PAD_PKCS1_ENCRYPT, nullptr, in.data(), 8, o.data(), &olen), -0x1002);
  bytes h = digest(3, in);
  EXPECT_EQ(koru_rsa_sign_hash(&small.k, KORU_RSA_PAD_PKCS1_SIGN, nullptr, 3, h.data(), 32, o.data(), &olen), -1);
  small.k.type = KORU_RSA_KEY_PUBLIC;
  EXPECT_EQ(koru_rsa_encrypt(&small.k, KORU_RSA_PAD_PKCS1_ENCRYPT, nullptr, in.data(), 1, o.data(), &olen), -1);
  EXPECT_EQ(koru_rsa_verify_signature(&small.k, KORU_RSA_PAD_PKCS1_SIGN, nullptr, 3, h.data(), 32, in.data(), 8),
            -1);
  // One limb: the exponentiation refuses it.
  test_key tiny;
  // The buffers match the 4-byte modulus and the input 2 is below it, so its size of one limb is
  // what gets refused.
  tiny.k.n->limbs[0] = 0xC0000001u;
  tiny.k.n->n = 1;
  tiny.k.e->limbs[0] = 3;
  tiny.k.e->n = 1;
  olen = 4;
  const uint8_t two[4] = {0, 0, 0, 2};
  EXPECT_EQ(koru_rsa_exptmod(&tiny.k, two, 4, o.data(), &olen, 0), -1);
}

// Keys made by tessera, checked by OpenSSL's own key check.
void check_generated(test_key &t, uint32_t bytes_, bool crt) {
  // For a pair without CRT parts these three checks are all that runs here;
  // GeneratedKeyWithoutCrtSignsWithTheLadder tests its d by making a signature.
  EXPECT_EQ(t.k.type, crt ? (uint32_t)KORU_RSA_KEY_PAIR_CRT : (uint32_t)KORU_RSA_KEY_PAIR);
  EXPECT_EQ(t.k.bits, 8 * bytes_);
  // Counts the bits really used, so a modulus that came out one bit short fails even though the
  // bits field looks right.
  EXPECT_EQ(_ce_util_count_bits(t.k.n), (int)(8 * bytes_));
  if (!crt) {
    // OpenSSL's check wants the primes: recover them from n, e, d.
    return;
  }
  pkey_ptr p = to_openssl(t, true);
  ASSERT_TRUE(p);
  pctx_ptr c(EVP_PKEY_CTX_new(p.get(), nullptr));
  EXPECT_EQ(EVP_PKEY_check(c.get()), 1);
  EXPECT_EQ(EVP_PKEY_pairwise_check(c.get()), 1);
}

TEST_F(RsaTest, GeneratedKeysPassOpenSslsKeyCheck) {
  const uint8_t f4[] = {0x01, 0x00, 0x01};
  test_key t;
  // The type is an input to the generation: this one asks for the primes and CRT values as well,
  // and KORU_RSA_KEY_PAIR would leave them out.
  t.k.type = KORU_RSA_KEY_PAIR_CRT;
  g_pk.strict = 1;
  // The size is the modulus length in bytes, so 256 asks for a 2048-bit key. The exponent is
  // big-endian: 01 00 01 is 65537.
  ASSERT_EQ(koru_rsa_key_gen(&t.k, 256, f4, 3), 0);
  check_generated(t, 256, true);
  pkey_ptr p = to_openssl(t, true);
  // The command-line check a user would run on the key.
  char path[] = "/tmp/tessera_rsa_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // fdopen takes over the descriptor, so fclose closes both and flushes the PEM text before the
  // command reads the file.
  FILE *f = fdopen(fd, "w");
  PEM_write_PrivateKey(f, p.get(), nullptr, nullptr, 0, nullptr, nullptr);
  fclose(f);
  std::string cmd = std::string("openssl pkey -check -noout -in ") + path + " 2>&1";
  FILE *pipe = popen(cmd.c_str(), "r");
  char line[256] = {};
  std::string said;
  while (fgets(line, sizeof line, pipe)) said += line;
  // pclose returns the command's exit status. The error stream is merged into the output, so a
  // failure message shows up in said.
  EXPECT_EQ(pclose(pipe), 0) << said;
  EXPECT_NE(said.find("Key is valid"), std::string::npos) << said;
  unlink(path);
  // The key works on both sides: OpenSSL signs, tessera verifies.
  bytes hash = digest(3, rand_bytes(5));
  bytes sig = openssl_sign(p.get(), RSA_PKCS1_PADDING, 3, 0, hash);
  // Verification accepts only the public type, so the pair is relabelled; its n and e stay the
  // same.
  t.k.type = KORU_RSA_KEY_PUBLIC;
  EXPECT_EQ(koru_rsa_verify_signature(&t.k, 1, nullptr, 3, hash.data(), 32, sig.data(), (uint32_t)sig.size()), 0);
  // The bandwidth vote is placed and withdrawn, the wait hook restarted.
  ASSERT_EQ(g_pk.votes.size(), 2u);
  EXPECT_EQ(g_pk.votes[0], "prng_cnoc 4 3 0");
  EXPECT_EQ(g_pk.votes[1], "prng_cnoc 4 0 0");
  ASSERT_FALSE(g_pk.waits.empty());
  EXPECT_EQ(g_pk.waits[0], 1u);
}

TEST_F(RsaTest, GeneratedKeyWithoutCrtSignsWithTheLadder) {
  const uint8_t e3[] = {0x03};
  test_key t;
  t.k.type = KORU_RSA_KEY_PAIR;
  ASSERT_EQ(koru_rsa_key_gen(&t.k, 128, e3, 1), 0);
  check_generated(t, 128, false);
  // Zero primes also tell to_openssl to leave the factors out when it is asked for the private
  // parts.
  EXPECT_EQ(t.k.p->n, 0);  // no CRT parts asked
  bytes hash = digest(2, rand_bytes(5)), sig(128);
  uint32_t len = 128;
  // The generated type is changed to a private one for signing. There are no CRT values, so the
  // signature must come from d, and OpenSSL checks it with n and e alone.
  t.k.type = KORU_RSA_KEY_PRIVATE;
  ASSERT_EQ(koru_rsa_sign_hash(&t.k, 1, nullptr, 2, hash.data(), 20, sig.data(), &len), 0);
  pkey_ptr p = to_openssl(t, false);
  EXPECT_TRUE(openssl_verify(p.get(), RSA_PKCS1_PADDING, 2, 0, hash, sig));
}

TEST_F(RsaTest, KeyGenerationRefusesBadSizesAndExponents) {
  const uint8_t f4[] = {0x01, 0x00, 0x01}, even[] = {0x01, 0x00, 0x00}, zero[] = {0x00}, one[] = {0x01},
                six[] = {1, 0, 0, 0, 0, 1};
  test_key t;
  struct row {
    const char *what;
    uint32_t size;
    const uint8_t *e;
    uint32_t elen;
  };
  // Sizes are in bytes. The size rows use a good exponent and the exponent rows a good size, so
  // each row has one thing wrong. The even exponent is 01 00 00, or 65536, and "no exponent"
  // passes valid bytes with a length of 0.
  for (row r : {row{"size 258", 258, f4, 3}, row{"size 520", 520, f4, 3}, row{"size 0", 0, f4, 3},
                row{"size 8", 8, f4, 3}, row{"size 20 (uneven primes)", 20, f4, 3},
                row{"exponent 6 bytes", 256, six, 6}, row{"exponent 0", 256, zero, 1}, row{"exponent 1", 256, one, 1},
                row{"even exponent", 256, even, 3}, row{"no exponent", 256, f4, 0}}) {
    t.k.type = KORU_RSA_KEY_PAIR;
    EXPECT_EQ(koru_rsa_key_gen(&t.k, r.size, r.e, r.elen), -6) << r.what;
  }
  s_bigint *dq = t.k.dq;
  // A CRT pair needs a record for each CRT value, so one missing pointer is refused before any
  // work starts. It is restored below so that the destructor can free the record.
  t.k.dq = nullptr;
  t.k.type = KORU_RSA_KEY_PAIR_CRT;
  EXPECT_EQ(koru_rsa_key_gen(&t.k, 256, f4, 3), -6);
  t.k.dq = dq;
  // No vote was recorded, which shows that the arguments are checked before the bandwidth request.
  // A refused call therefore has nothing to withdraw.
  EXPECT_TRUE(g_pk.votes.empty());
  // A refused bandwidth vote ends the generation before any prime is drawn.
  g_pk.vote_result = -1;
  t.k.type = KORU_RSA_KEY_PAIR;
  // The failed vote's own result, -1, comes back to the caller and not the -6 used for bad
  // arguments.
  EXPECT_EQ(koru_rsa_key_gen(&t.k, 64, f4, 3), -1);
  g_pk.vote_result = 0;
  // A random source that never delivers ends it too, and withdraws the vote.
  g_pk.prng_short = 4;
  // Drops the votes recorded so far, so the count below covers only the next call.
  g_pk.votes.clear();
  EXPECT_EQ(koru_rsa_key_gen(&t.k, 64, f4, 3), -1);
  // Two entries mean that the request was placed and then withdrawn, so the error path leaves no
  // bandwidth reserved.
  ASSERT_EQ(g_pk.votes.size(), 2u);
  EXPECT_EQ(g_pk.votes[1], "prng_cnoc 4 0 0");
}

}  // namespace
