// The GP asymmetric operations over RSA keys: signatures and encryption
// checked against OpenSSL both ways, key installation and its refusals, the
// short-buffer answers and the misuse that panics.
#include <openssl/core_names.h>
#include <openssl/dh.h>
#include <openssl/dsa.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <memory>

#include "gp_crypto_test.h"

namespace {

// These deleters let a test leave early through an ASSERT without leaking its OpenSSL objects.
struct pkey_free {
  void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
struct pctx_free {
  void operator()(EVP_PKEY_CTX *p) const { EVP_PKEY_CTX_free(p); }
};
using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_free>;
using pctx_ptr = std::unique_ptr<EVP_PKEY_CTX, pctx_free>;
using bytes = std::vector<uint8_t>;

// Returns a key number as big-endian bytes of minimal length, so leading zeros are dropped and
// 65537 becomes {1, 0, 1}. b starts null, which makes OpenSSL allocate the number; it is freed
// here.
bytes bn_param(const EVP_PKEY *pk, const char *name) {
  BIGNUM *b = nullptr;
  EVP_PKEY_get_bn_param(pk, name, &b);
  bytes out(static_cast<size_t>(BN_num_bytes(b)));
  BN_bn2bin(b, out.data());
  BN_free(b);
  return out;
}

// Runs parallel to k_pair_names: the same index means the same RSA number in both. public_key also
// relies on index 0 being the modulus and 1 the public exponent.
const uint32_t k_pair_ids[] = {TEE_ATTR_RSA_MODULUS,   TEE_ATTR_RSA_PUBLIC_EXPONENT, TEE_ATTR_RSA_PRIVATE_EXPONENT,
                               TEE_ATTR_RSA_PRIME1,    TEE_ATTR_RSA_PRIME2,          TEE_ATTR_RSA_EXPONENT1,
                               TEE_ATTR_RSA_EXPONENT2, TEE_ATTR_RSA_COEFFICIENT};
const char *const k_pair_names[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                                    OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                                    OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                                    OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};

// An OpenSSL key together with its eight numbers as bytes, in the order of k_pair_ids.
struct ossl_key {
  pkey_ptr pk;
  bytes parts[8];
};

// Generated at the first call and then shared, since RSA key generation is slow. Tests use the
// same instance and must not change it.
ossl_key &key2048() {
  static ossl_key k = [] {
    ossl_key o;
    o.pk.reset(EVP_RSA_gen(2048));
    for (int i = 0; i < 8; i++) o.parts[i] = bn_param(o.pk.get(), k_pair_names[i]);
    return o;
  }();
  return k;
}

// Hashes the text without its terminator. The signing calls take a finished digest, not the
// message.
bytes digest_of(const EVP_MD *md, const char *text) {
  bytes d(static_cast<size_t>(EVP_MD_get_size(md)));
  unsigned len = 0;
  EVP_Digest(text, std::strlen(text), d.data(), &len, md, nullptr);
  return d;
}

// OpenSSL's side of one scheme: padding and digest.
struct scheme {
  // alg selects the scheme on the GP side and is not read by ossl_ctx, so schemes built just for
  // OpenSSL may leave it 0.
  uint32_t alg;
  int padding;
  // Null for PKCS#1 v1.5 encryption, which uses no digest.
  const EVP_MD *md;
};

// Prepares OpenSSL for the settings the GP side uses. The init function must run first, because
// the padding and digest settings apply to an initialised operation, and the digest settings
// depend on the padding.
pctx_ptr ossl_ctx(EVP_PKEY *pk, const scheme &s, int (*init)(EVP_PKEY_CTX *)) {
  pctx_ptr c(EVP_PKEY_CTX_new(pk, nullptr));
  EXPECT_EQ(init(c.get()), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(c.get(), s.padding), 1);
  if (s.padding == RSA_PKCS1_OAEP_PADDING) {
    // OAEP uses a digest for the label and another inside the mask function. Both are set to the
    // same one, as the GP algorithm has a single digest.
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_oaep_md(c.get(), s.md), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_mgf1_md(c.get(), s.md), 1);
  } else if (s.md != nullptr && (init == EVP_PKEY_sign_init || init == EVP_PKEY_verify_init)) {
    // With the digest named, OpenSSL expects input of exactly that length, and for PKCS#1 v1.5 it
    // adds the digest's identifier before padding.
    EXPECT_EQ(EVP_PKEY_CTX_set_signature_md(c.get(), s.md), 1);
    if (s.padding == RSA_PKCS1_PSS_PADDING) {
      // The salt is as long as the digest, 32 bytes for SHA-256. This is the length the GP calls
      // use when no salt attribute is passed.
      EXPECT_EQ(EVP_PKEY_CTX_set_rsa_pss_saltlen(c.get(), RSA_PSS_SALTLEN_DIGEST), 1);
    }
  }
  return c;
}

// A random service backed by OpenSSL's generator, for tests that need numbers that do not repeat.
// The two highest operation codes are accepted and ignored. A request is operation 0 with one
// output buffer (counts 0x10), and a failing generator returns 1.
int32_t real_random(uint32_t, uint32_t op, ObjectArg *args, ObjectCounts counts) {
  if ((op & 0xffff) >= 0xfffe) return 0;
  if (op != 0 || counts != 0x10) return 2;
  return RAND_bytes(static_cast<uint8_t *>(args[0].b.ptr), static_cast<int>(args[0].b.size)) == 1 ? 0 : 1;
}

class GpAsym : public GpCrypto {
protected:
  // Builds a key pair object from all eight numbers. The attributes point into k.parts, which must
  // stay in place until the populate call returns. The caller frees the object.
  TEE_ObjectHandle pair(const ossl_key &k, uint32_t bits = 2048) {
    TEE_ObjectHandle o = TEE_HANDLE_NULL;
    EXPECT_EQ(TEE_AllocateTransientObject(TEE_TYPE_RSA_KEYPAIR, bits, &o), TEE_SUCCESS);
    TEE_Attribute at[8];
    for (int i = 0; i < 8; i++) at[i] = ref_attr(k_pair_ids[i], k.parts[i].data(), k.parts[i].size());
    EXPECT_EQ(TEE_PopulateTransientObject(o, at, 8), TEE_SUCCESS);
    return o;
  }
  // The same with the modulus and public exponent alone, so the object can verify and encrypt but
  // holds nothing private.
  TEE_ObjectHandle public_key(const ossl_key &k) {
    TEE_ObjectHandle o = TEE_HANDLE_NULL;
    EXPECT_EQ(TEE_AllocateTransientObject(TEE_TYPE_RSA_PUBLIC_KEY, 2048, &o), TEE_SUCCESS);
    TEE_Attribute at[2] = {ref_attr(k_pair_ids[0], k.parts[0].data(), k.parts[0].size()),
                           ref_attr(k_pair_ids[1], k.parts[1].data(), k.parts[1].size())};
    EXPECT_EQ(TEE_PopulateTransientObject(o, at, 2), TEE_SUCCESS);
    return o;
  }
  // bits is the largest key the operation accepts, not the size of the key given. A null key
  // leaves the operation without one, which the misuse tests need.
  TEE_OperationHandle op(uint32_t alg, uint32_t mode, TEE_ObjectHandle key, uint32_t bits = 2048) {
    TEE_OperationHandle h = TEE_HANDLE_NULL;
    EXPECT_EQ(TEE_AllocateOperation(&h, alg, mode, bits), TEE_SUCCESS);
    if (key != TEE_HANDLE_NULL) {
      EXPECT_EQ(TEE_SetOperationKey(h, key), TEE_SUCCESS);
    }
    return h;
  }
};

// Each row pairs a GP algorithm with the OpenSSL settings that must agree with it, for both RSA
// signature paddings.
const scheme k_sign_schemes[] = {
    {TEE_ALG_RSASSA_PKCS1_V1_5_SHA1, RSA_PKCS1_PADDING, EVP_sha1()},
    {TEE_ALG_RSASSA_PKCS1_V1_5_SHA224, RSA_PKCS1_PADDING, EVP_sha224()},
    {TEE_ALG_RSASSA_PKCS1_V1_5_SHA256, RSA_PKCS1_PADDING, EVP_sha256()},
    {TEE_ALG_RSASSA_PKCS1_V1_5_SHA512, RSA_PKCS1_PADDING, EVP_sha512()},
    {TEE_ALG_RSASSA_PKCS1_PSS_MGF1_SHA1, RSA_PKCS1_PSS_PADDING, EVP_sha1()},
    {TEE_ALG_RSASSA_PKCS1_PSS_MGF1_SHA256, RSA_PKCS1_PSS_PADDING, EVP_sha256()},
    {TEE_ALG_RSASSA_PKCS1_PSS_MGF1_SHA384, RSA_PKCS1_PSS_PADDING, EVP_sha384()},
};

TEST_F(GpAsym, SignaturesVerifyInOpenSslAndOpenSslsVerifyHere) {
  ossl_key &k = key2048();
  TEE_ObjectHandle priv = pair(k), pub = public_key(k);
  for (const scheme &s : k_sign_schemes) {
    SCOPED_TRACE(s.alg);
    bytes d = digest_of(s.md, "the message of the test");
    TEE_OperationHandle sign = op(s.alg, TEE_MODE_SIGN, priv), verify = op(s.alg, TEE_MODE_VERIFY, pub);
    // An RSA signature is as long as the modulus: 2048 / 8 = 256 bytes.
    bytes sig(256);
    uint32_t sigLen = 256;
    ASSERT_EQ(TEE_AsymmetricSignDigest(sign, nullptr, 0, d.data(), d.size(), sig.data(), &sigLen), TEE_SUCCESS);
    ASSERT_EQ(sigLen, 256u);
    // PSS signatures contain a random salt, so two signatures cannot be compared byte by byte.
    // OpenSSL verifies ours instead.
    pctx_ptr v = ossl_ctx(k.pk.get(), s, EVP_PKEY_verify_init);
    EXPECT_EQ(EVP_PKEY_verify(v.get(), sig.data(), sigLen, d.data(), d.size()), 1);

    pctx_ptr sc = ossl_ctx(k.pk.get(), s, EVP_PKEY_sign_init);
    size_t olen = sig.size();
    // OpenSSL's signature replaces ours in the same buffer, so the verification that follows
    // checks a foreign one.
    ASSERT_EQ(EVP_PKEY_sign(sc.get(), sig.data(), &olen, d.data(), d.size()), 1);
    EXPECT_EQ(TEE_AsymmetricVerifyDigest(verify, nullptr, 0, d.data(), d.size(), sig.data(), olen), TEE_SUCCESS);
    // One changed bit must give the invalid-signature result as a return value, not a panic.
    sig[100] ^= 1;
    EXPECT_EQ(TEE_AsymmetricVerifyDigest(verify, nullptr, 0, d.data(), d.size(), sig.data(), olen),
              TEE_ERROR_SIGNATURE_INVALID);
    EXPECT_EQ(TEE_AsymmetricVerifyDigest(verify, nullptr, 0, d.data(), d.size(), sig.data(), olen - 1),
              TEE_ERROR_SIGNATURE_INVALID);
    TEE_FreeOperation(sign);
    TEE_FreeOperation(verify);
  }
  TEE_FreeTransientObject(priv);
  TEE_FreeTransientObject(pub);
}

TEST_F(GpAsym, PssWithSaltLengthZeroIsDeterministic) {
  ossl_key &k = key2048();
  TEE_ObjectHandle priv = pair(k);
  TEE_OperationHandle sign = op(TEE_ALG_RSASSA_PKCS1_PSS_MGF1_SHA256, TEE_MODE_SIGN, priv);
  // Verification runs with the key pair object here, as the public numbers are part of it.
  TEE_OperationHandle verify = op(TEE_ALG_RSASSA_PKCS1_PSS_MGF1_SHA256, TEE_MODE_VERIFY, priv);
  bytes d = digest_of(EVP_sha256(), "salt-free");
  // A salt length of 0 overrides the digest length. Without a salt, PSS has no random part left,
  // so two signatures of one digest must be equal.
  TEE_Attribute salt = value_attr(TEE_ATTR_RSA_PSS_SALT_LENGTH, 0, 0);
  bytes a(256), b(256);
  uint32_t la = 256, lb = 256;
  ASSERT_EQ(TEE_AsymmetricSignDigest(sign, &salt, 1, d.data(), 32, a.data(), &la), TEE_SUCCESS);
  ASSERT_EQ(TEE_AsymmetricSignDigest(sign, &salt, 1, d.data(), 32, b.data(), &lb), TEE_SUCCESS);
  EXPECT_EQ(a, b);
  EXPECT_EQ(TEE_AsymmetricVerifyDigest(verify, &salt, 1, d.data(), 32, a.data(), la), TEE_SUCCESS);
  // OpenSSL reads the same salt length out of the signature.
  scheme s{0, RSA_PKCS1_PSS_PADDING, EVP_sha256()};
  pctx_ptr v = ossl_ctx(k.pk.get(), s, EVP_PKEY_verify_init);
  // Replaces the digest-long salt that ossl_ctx has set. The check now passes only if the
  // signature carries no salt bytes.
  EVP_PKEY_CTX_set_rsa_pss_saltlen(v.get(), 0);
  EXPECT_EQ(EVP_PKEY_verify(v.get(), a.data(), la, d.data(), 32), 1);
  TEE_FreeOperation(sign);
  TEE_FreeOperation(verify);
  TEE_FreeTransientObject(priv);
}

const scheme k_crypt_schemes[] = {
    {TEE_ALG_RSAES_PKCS1_V1_5, RSA_PKCS1_PADDING, nullptr},
    {TEE_ALG_RSAES_PKCS1_OAEP_MGF1_SHA1, RSA_PKCS1_OAEP_PADDING, EVP_sha1()},
    {TEE_ALG_RSAES_PKCS1_OAEP_MGF1_SHA256, RSA_PKCS1_OAEP_PADDING, EVP_sha256()},
    {TEE_ALG_RSAES_PKCS1_OAEP_MGF1_SHA512, RSA_PKCS1_OAEP_PADDING, EVP_sha512()},
};

TEST_F(GpAsym, EncryptionRoundTripsWithOpenSslBothWays) {
  ossl_key &k = key2048();
  TEE_ObjectHandle priv = pair(k), pub = public_key(k);
  // The message contains a zero byte, which must not end it. At 10 bytes it fits the tightest
  // scheme here: OAEP with SHA-512 leaves 256 - 2 * 64 - 2 = 126.
  const bytes msg = {'s', 'e', 'c', 'r', 'e', 't', 0, 1, 2, 3};
  for (const scheme &s : k_crypt_schemes) {
    SCOPED_TRACE(s.alg);
    TEE_OperationHandle enc = op(s.alg, TEE_MODE_ENCRYPT, pub), dec = op(s.alg, TEE_MODE_DECRYPT, priv);
    bytes ct(256);
    uint32_t ctLen = 256;
    ASSERT_EQ(TEE_AsymmetricEncrypt(enc, nullptr, 0, msg.data(), msg.size(), ct.data(), &ctLen), TEE_SUCCESS);
    ASSERT_EQ(ctLen, 256u);
    pctx_ptr d = ossl_ctx(k.pk.get(), s, EVP_PKEY_decrypt_init);
    // The plaintext buffer is as large as the modulus, and ptLen shrinks to the message length, so
    // just that part is compared.
    bytes pt(256);
    size_t ptLen = pt.size();
    ASSERT_EQ(EVP_PKEY_decrypt(d.get(), pt.data(), &ptLen, ct.data(), ctLen), 1);
    EXPECT_EQ(bytes(pt.begin(), pt.begin() + static_cast<long>(ptLen)), msg);

    pctx_ptr e = ossl_ctx(k.pk.get(), s, EVP_PKEY_encrypt_init);
    size_t olen = ct.size();
    // The buffer now takes OpenSSL's ciphertext. Encryption padding is random, so the two sides
    // can be compared only by decrypting each other's output.
    ASSERT_EQ(EVP_PKEY_encrypt(e.get(), ct.data(), &olen, msg.data(), msg.size()), 1);
    uint32_t outLen = 256;
    ASSERT_EQ(TEE_AsymmetricDecrypt(dec, nullptr, 0, ct.data(), olen, pt.data(), &outLen), TEE_SUCCESS);
    EXPECT_EQ(bytes(pt.begin(), pt.begin() + outLen), msg);
    TEE_FreeOperation(enc);
    TEE_FreeOperation(dec);
  }
  TEE_FreeTransientObject(priv);
  TEE_FreeTransientObject(pub);
}

TEST_F(GpAsym, OaepLabelIsBoundIntoTheCiphertext) {
  ossl_key &k = key2048();
  TEE_ObjectHandle priv = pair(k);
  const uint32_t alg = TEE_ALG_RSAES_PKCS1_OAEP_MGF1_SHA256;
  TEE_OperationHandle enc = op(alg, TEE_MODE_ENCRYPT, priv), dec = op(alg, TEE_MODE_DECRYPT, priv);
  const char label[] = "label";
  TEE_Attribute l = ref_attr(TEE_ATTR_RSA_OAEP_LABEL, label, 5);
  bytes ct(256), pt(256);
  uint32_t ctLen = 256, ptLen = 256;
  ASSERT_EQ(TEE_AsymmetricEncrypt(enc, &l, 1, "abc", 3, ct.data(), &ctLen), TEE_SUCCESS);
  pctx_ptr d = ossl_ctx(k.pk.get(), scheme{alg, RSA_PKCS1_OAEP_PADDING, EVP_sha256()}, EVP_PKEY_decrypt_init);
  // The set0 call hands the buffer over to OpenSSL, which frees it with the context. It therefore
  // needs an OpenSSL allocation of its own and cannot take the local array.
  void *copy = OPENSSL_memdup(label, 5);
  ASSERT_EQ(EVP_PKEY_CTX_set0_rsa_oaep_label(d.get(), copy, 5), 1);
  size_t olen = pt.size();
  EXPECT_EQ(EVP_PKEY_decrypt(d.get(), pt.data(), &olen, ct.data(), ctLen), 1);
  // ptLen goes in as 256 and comes back as the 3 bytes of "abc".
  ASSERT_EQ(TEE_AsymmetricDecrypt(dec, &l, 1, ct.data(), ctLen, pt.data(), &ptLen), TEE_SUCCESS);
  EXPECT_EQ(ptLen, 3u);
  // Without the label the padding does not decode: a failed decryption.
  EXPECT_TRUE(panics(TEE_ERROR_GENERIC, [&] { TEE_AsymmetricDecrypt(dec, nullptr, 0, ct.data(), ctLen, pt.data(), &ptLen); }));
  TEE_FreeOperation(enc);
  TEE_FreeOperation(dec);
  TEE_FreeTransientObject(priv);
}

TEST_F(GpAsym, ShortBuffersAreAnsweredWithTheSizeAndLeftUntouched) {
  ossl_key &k = key2048();
  TEE_ObjectHandle priv = pair(k);
  TEE_OperationHandle enc = op(TEE_ALG_RSAES_PKCS1_V1_5, TEE_MODE_ENCRYPT, priv);
  TEE_OperationHandle dec = op(TEE_ALG_RSAES_PKCS1_V1_5, TEE_MODE_DECRYPT, priv);
  TEE_OperationHandle sign = op(TEE_ALG_RSASSA_PKCS1_V1_5_SHA256, TEE_MODE_SIGN, priv);
  // One byte longer than the modulus and filled with 0xA5, so comparing it with a fresh copy shows
  // a write anywhere, even past the end of the result.
  bytes buf(257, 0xA5);
  // One byte below the 256 that a 2048-bit key produces. The refusal must correct len to 256.
  uint32_t len = 255;
  EXPECT_EQ(TEE_AsymmetricEncrypt(enc, nullptr, 0, "abcd", 4, buf.data(), &len), TEE_ERROR_SHORT_BUFFER);
  EXPECT_EQ(len, 256u);
  EXPECT_EQ(buf, bytes(257, 0xA5));
  bytes d = digest_of(EVP_sha256(), "x");
  len = 255;
  EXPECT_EQ(TEE_AsymmetricSignDigest(sign, nullptr, 0, d.data(), 32, buf.data(), &len), TEE_ERROR_SHORT_BUFFER);
  EXPECT_EQ(len, 256u);
  EXPECT_EQ(buf, bytes(257, 0xA5));

  bytes ct(256);
  len = 256;
  ASSERT_EQ(TEE_AsymmetricEncrypt(enc, nullptr, 0, "abcd", 4, ct.data(), &len), TEE_SUCCESS);
  // For decryption the room is measured against the message and not the modulus: 3 is too small
  // for "abcd" and 4 is enough. The message length is known only after the padding is removed, so
  // the plaintext must be held back from buf until the size is checked.
  len = 3;
  EXPECT_EQ(TEE_AsymmetricDecrypt(dec, nullptr, 0, ct.data(), 256, buf.data(), &len), TEE_ERROR_SHORT_BUFFER);
  EXPECT_EQ(len, 4u);
  EXPECT_EQ(buf, bytes(257, 0xA5));
  len = 4;
  EXPECT_EQ(TEE_AsymmetricDecrypt(dec, nullptr, 0, ct.data(), 256, buf.data(), &len), TEE_SUCCESS);
  EXPECT_EQ(std::memcmp(buf.data(), "abcd", 4), 0);
  // The byte after the four written still has its fill, so no padding or other remainder is copied
  // out.
  EXPECT_EQ(buf[4], 0xA5);
  // A ciphertext shorter than the modulus is refused before any work.
  EXPECT_EQ(TEE_AsymmetricDecrypt(dec, nullptr, 0, ct.data(), 255, buf.data(), &len), TEE_ERROR_BAD_PARAMETERS);
  TEE_FreeOperation(enc);
  TEE_FreeOperation(dec);
  TEE_FreeOperation(sign);
  TEE_FreeTransientObject(priv);
}

TEST_F(GpAsym, OaepLimitAndRawBlockOfAShortInput) {
  ossl_key &k = key2048();
  TEE_ObjectHandle priv = pair(k);
  TEE_OperationHandle enc = op(TEE_ALG_RSAES_PKCS1_OAEP_MGF1_SHA256, TEE_MODE_ENCRYPT, priv);
  // OAEP with SHA-256 has room for 256 - 2 * 32 - 2 = 190 bytes. 190 must pass, and 191 is a
  // misuse that panics.
  bytes msg(191, 7), ct(256);
  uint32_t len = 256;
  EXPECT_EQ(TEE_AsymmetricEncrypt(enc, nullptr, 0, msg.data(), 190, ct.data(), &len), TEE_SUCCESS);
  len = 256;
  EXPECT_TRUE(panics(TEE_ERROR_BAD_PARAMETERS, [&] { TEE_AsymmetricEncrypt(enc, nullptr, 0, msg.data(), 191, ct.data(), &len); }));
  EXPECT_TRUE(logged("Inconsistent length"));

  TEE_OperationHandle raw = op(TEE_ALG_RSA_NOPAD, TEE_MODE_ENCRYPT, priv);
  bytes a(256), b(256), block(256, 0);
  // The three-byte input written out as a full block: zeros in front and the bytes at the end, at
  // 253 to 255. Raw RSA adds nothing random, so equal ciphertexts prove that short input is padded
  // on the left.
  block[253] = 1, block[254] = 2, block[255] = 3;
  uint32_t la = 256, lb = 256;
  ASSERT_EQ(TEE_AsymmetricEncrypt(raw, nullptr, 0, "\x01\x02\x03", 3, a.data(), &la), TEE_SUCCESS);
  ASSERT_EQ(TEE_AsymmetricEncrypt(raw, nullptr, 0, block.data(), 256, b.data(), &lb), TEE_SUCCESS);
  EXPECT_EQ(a, b);
  TEE_OperationHandle rawdec = op(TEE_ALG_RSA_NOPAD, TEE_MODE_DECRYPT, priv);
  bytes back(256);
  uint32_t lback = 256;
  ASSERT_EQ(TEE_AsymmetricDecrypt(rawdec, nullptr, 0, a.data(), 256, back.data(), &lback), TEE_SUCCESS);
  // Raw decryption returns the whole block, so the message is found in its last three bytes.
  EXPECT_EQ(bytes(back.end() - 3, back.end()), bytes({1, 2, 3}));
  TEE_FreeOperation(enc);
  TEE_FreeOperation(raw);
  TEE_FreeOperation(rawdec);
  TEE_FreeTransientObject(priv);
}

TEST_F(GpAsym, MisuseAndWrongKeysPanic) {
  ossl_key &k = key2048();
  TEE_ObjectHandle priv = pair(k), pub = public_key(k);
  bytes d = digest_of(EVP_sha256(), "m"), out(256);
  uint32_t len = 256;
  // No key installed yet.
  TEE_OperationHandle enc = op(TEE_ALG_RSAES_PKCS1_V1_5, TEE_MODE_ENCRYPT, TEE_HANDLE_NULL);
  // Allocating an operation without a key is allowed; it is the first use that panics.
  EXPECT_TRUE(panics(TEE_ERROR_BAD_PARAMETERS, [&] { TEE_AsymmetricEncrypt(enc, nullptr, 0, "a", 1, out.data(), &len); }));
  EXPECT_TRUE(logged("Missing key?"));
  // An operation of the other direction.
  TEE_OperationHandle verify = op(TEE_ALG_RSASSA_PKCS1_V1_5_SHA256, TEE_MODE_VERIFY, pub);
  // The key and digest fit the algorithm here, so what is wrong is the mode: a verifying operation
  // is asked to sign.
  EXPECT_TRUE(panics(TEE_ERROR_BAD_PARAMETERS,
                     [&] { TEE_AsymmetricSignDigest(verify, nullptr, 0, d.data(), 32, out.data(), &len); }));
  EXPECT_TRUE(panics(TEE_ERROR_BAD_PARAMETERS, [&] { TEE_AsymmetricDecrypt(enc, nullptr, 0, out.data(), 256, out.data(), &len); }));
  // A digest of another length than the algorithm's.
  TEE_OperationHandle sign = op(TEE_ALG_RSASSA_PKCS1_V1_5_SHA256, TEE_MODE_SIGN, priv);
  // 20 bytes is the length of a SHA-1 digest, while this algorithm expects the 32 of SHA-256.
  EXPECT_TRUE(panics(TEE_ERROR_BAD_PARAMETERS, [&] { TEE_AsymmetricSignDigest(sign, nullptr, 0, d.data(), 20, out.data(), &len); }));
  EXPECT_TRUE(logged("Invalid parameter"));
  // A public key cannot sign; an AES key is no RSA key.
  TEE_OperationHandle sign2 = op(TEE_ALG_RSASSA_PKCS1_V1_5_SHA256, TEE_MODE_SIGN, TEE_HANDLE_NULL);
  // Signing needs the private numbers, which the public object lacks, so the copy into the
  // operation fails.
  EXPECT_TRUE(panics(TEE_ERROR_BAD_PARAMETERS, [&] { TEE_SetOperationKey(sign2, pub); }));
  EXPECT_TRUE(logged("attribute copy fail"));
  TEE_ObjectHandle aes = TEE_HANDLE_NULL;
  ASSERT_EQ(TEE_AllocateTransientObject(TEE_TYPE_AES, 256, &aes), TEE_SUCCESS);
  // The AES object gets a real key first, so the panic after it cannot come from an empty object.
  ASSERT_EQ(TEE_GenerateKey(aes, 256, nullptr, 0), TEE_SUCCESS);
  EXPECT_TRUE(panics(TEE_ERROR_BAD_PARAMETERS, [&] { TEE_SetOperationKey(sign2, aes); }));
  // A 2048-bit pair into an operation of 1024 bits.
  TEE_OperationHandle small = op(TEE_ALG_RSASSA_PKCS1_V1_5_SHA256, TEE_MODE_SIGN, TEE_HANDLE_NULL, 1024);
  // The allocation with 1024 bits succeeds. The limit is enforced when the 2048-bit key arrives.
  EXPECT_TRUE(panics(TEE_ERROR_BAD_PARAMETERS, [&] { TEE_SetOperationKey(small, priv); }));
  EXPECT_TRUE(logged("Max key size too small"));
  // Cleared keys leave the operation keyless; clearing twice is a bad state.
  ASSERT_EQ(TEE_SetOperationKey(sign, TEE_HANDLE_NULL), TEE_SUCCESS);
  EXPECT_TRUE(panics(TEE_ERROR_BAD_PARAMETERS, [&] { TEE_AsymmetricSignDigest(sign, nullptr, 0, d.data(), 32, out.data(), &len); }));
  EXPECT_TRUE(panics(TEE_ERROR_BAD_STATE, [&] { TEE_SetOperationKey(sign, TEE_HANDLE_NULL); }));
  // sign2 and small did not receive a key, and sign has lost its own. Freeing must work in those
  // states too.
  for (TEE_OperationHandle h : {enc, verify, sign, sign2, small}) TEE_FreeOperation(h);
  TEE_FreeTransientObject(aes);
  TEE_FreeTransientObject(priv);
  TEE_FreeTransientObject(pub);
}

TEST_F(GpAsym, CopiedOperationSignsWithTheSourcesKeyAndNothingLeaks) {
  // Read before the first object exists and compared after the last one is freed, so a key copy
  // left behind shows up as a difference.
  uint32_t before = heap_allocated();
  ossl_key &k = key2048();
  TEE_ObjectHandle priv = pair(k);
  TEE_OperationHandle a = op(TEE_ALG_RSASSA_PKCS1_V1_5_SHA256, TEE_MODE_SIGN, priv);
  // The key object is gone before either operation signs, so the operation must own a copy of the
  // key.
  TEE_FreeTransientObject(priv);
  TEE_OperationHandle b = op(TEE_ALG_RSASSA_PKCS1_V1_5_SHA256, TEE_MODE_SIGN, TEE_HANDLE_NULL);
  // The destination comes first. b had no key before, so it takes over the source's key along with
  // its state.
  TEE_CopyOperation(b, a);
  bytes d = digest_of(EVP_sha256(), "copy"), sa(256), sb(256);
  uint32_t la = 256, lb = 256;
  ASSERT_EQ(TEE_AsymmetricSignDigest(a, nullptr, 0, d.data(), 32, sa.data(), &la), TEE_SUCCESS);
  ASSERT_EQ(TEE_AsymmetricSignDigest(b, nullptr, 0, d.data(), 32, sb.data(), &lb), TEE_SUCCESS);
  // PKCS#1 v1.5 signatures have no random part, so equal signatures show that both operations use
  // the same key.
  EXPECT_EQ(sa, sb);
  TEE_FreeOperation(a);
  TEE_FreeOperation(b);
  EXPECT_EQ(heap_allocated(), before);
}

TEST_F(GpAsym, GeneratedPairPassesOpenSslsCheckAndSigns) {
  // The generator votes for bandwidth while it searches for primes, and
  // needs a random source that does not repeat itself.
  fk.svc = [](int32_t n, const uint32_t *) -> uint64_t { return n == -104 ? 0 : 0xFFFFFFFFu; };
  // The random service is replaced by OpenSSL's generator, so the search gets fresh candidates.
  fk.services[KORU_SVC_RANDOM] = Object{real_random, 0};
  TEE_ObjectHandle o = TEE_HANDLE_NULL;
  ASSERT_EQ(TEE_AllocateTransientObject(TEE_TYPE_RSA_KEYPAIR, 1024, &o), TEE_SUCCESS);
  ASSERT_EQ(TEE_GenerateKey(o, 1024, nullptr, 0), TEE_SUCCESS);
  bytes parts[8];
  for (int i = 0; i < 8; i++) {
    // 128 bytes is the modulus length for 1024 bits and the upper limit for the other numbers. len
    // then cuts each part to its real size.
    parts[i].resize(128);
    uint32_t len = 128;
    ASSERT_EQ(TEE_GetObjectBufferAttribute(o, k_pair_ids[i], parts[i].data(), &len), TEE_SUCCESS) << i;
    parts[i].resize(len);
  }
  // No attributes were passed to the generator, so the public exponent must be the default 65537,
  // bytes 1, 0, 1.
  EXPECT_EQ(parts[1], bytes({1, 0, 1}));
  EXPECT_EQ(parts[0].size(), 128u);
  // OpenSSL's key from the same numbers must pass its own check.
  OSSL_PARAM params[9];
  BIGNUM *bn[8];
  for (int i = 0; i < 8; i++) bn[i] = BN_bin2bn(parts[i].data(), static_cast<int>(parts[i].size()), nullptr);
  // OpenSSL parameters hold integers in the machine's own byte order, while the parts are
  // big-endian, so each number is converted. The parameters point into these buffers, which must
  // live until the key is built.
  std::vector<bytes> le(8);
  for (int i = 0; i < 8; i++) {
    le[i].resize(parts[i].size());
    BN_bn2nativepad(bn[i], le[i].data(), static_cast<int>(le[i].size()));
    params[i] = OSSL_PARAM_construct_BN(k_pair_names[i], le[i].data(), le[i].size());
  }
  // The list has no length. OpenSSL reads up to this end marker, hence nine entries for eight
  // numbers.
  params[8] = OSSL_PARAM_construct_end();
  pctx_ptr fc(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY *raw = nullptr;
  ASSERT_EQ(EVP_PKEY_fromdata_init(fc.get()), 1);
  ASSERT_EQ(EVP_PKEY_fromdata(fc.get(), &raw, EVP_PKEY_KEYPAIR, params), 1);
  // Takes ownership right after the key is built, so the later checks may leave the test early
  // without leaking it.
  pkey_ptr pk(raw);
  pctx_ptr chk(EVP_PKEY_CTX_new(pk.get(), nullptr));
  // The check covers how the numbers belong together, such as the primes and the modulus or the
  // two exponents, which a sign-and-verify round alone might not reveal.
  EXPECT_EQ(EVP_PKEY_check(chk.get()), 1);
  TEE_OperationHandle sign = op(TEE_ALG_RSASSA_PKCS1_PSS_MGF1_SHA256, TEE_MODE_SIGN, o, 1024);
  bytes d = digest_of(EVP_sha256(), "generated"), sig(128);
  uint32_t len = 128;
  ASSERT_EQ(TEE_AsymmetricSignDigest(sign, nullptr, 0, d.data(), 32, sig.data(), &len), TEE_SUCCESS);
  // Verified with OpenSSL's key made from the exported numbers, so the key inside the object and
  // the exported one must be the same.
  pctx_ptr v = ossl_ctx(pk.get(), scheme{0, RSA_PKCS1_PSS_PADDING, EVP_sha256()}, EVP_PKEY_verify_init);
  EXPECT_EQ(EVP_PKEY_verify(v.get(), sig.data(), len, d.data(), 32), 1);
  for (BIGNUM *b : bn) BN_free(b);
  TEE_FreeOperation(sign);
  TEE_FreeTransientObject(o);
}

}  // namespace

namespace {

// Like bn_param, but with pad set the number is filled with leading zeros to that many bytes: a
// 31-byte value with pad 32 gains one zero in front. With pad 0 the length is minimal.
bytes dh_param(EVP_PKEY *pk, const char *name, size_t pad = 0) {
  BIGNUM *b = nullptr;
  EVP_PKEY_get_bn_param(pk, name, &b);
  bytes out(pad != 0 ? pad : static_cast<size_t>(BN_num_bytes(b)));
  BN_bn2binpad(b, out.data(), static_cast<int>(out.size()));
  BN_free(b);
  return out;
}

// Generates a key in the named group ffdhe2048. Two calls therefore share prime and base, without
// which the two sides could not agree on a secret.
pkey_ptr dh_key() {
  pctx_ptr c(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
  EVP_PKEY *k = nullptr;
  EVP_PKEY_keygen_init(c.get());
  // The length 0 makes OpenSSL measure the string itself. The cast is needed because the parameter
  // type takes a non-const pointer, though the name is just read.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char *>("ffdhe2048"), 0),
                         OSSL_PARAM_construct_end()};
  EVP_PKEY_CTX_set_params(c.get(), params);
  EVP_PKEY_generate(c.get(), &k);
  return pkey_ptr(k);
}

TEST_F(GpAsym, DhDerivationAgreesWithOpenSsl) {
  pkey_ptr mine = dh_key(), theirs = dh_key();
  // Prime and base are taken from one key, as both keys use the same group. From the other side
  // just the public value is used.
  bytes p = dh_param(mine.get(), OSSL_PKEY_PARAM_FFC_P), g = dh_param(mine.get(), OSSL_PKEY_PARAM_FFC_G),
        x = dh_param(mine.get(), OSSL_PKEY_PARAM_PRIV_KEY), y = dh_param(mine.get(), OSSL_PKEY_PARAM_PUB_KEY),
        peer = dh_param(theirs.get(), OSSL_PKEY_PARAM_PUB_KEY);
  TEE_ObjectHandle key = TEE_HANDLE_NULL, derived = TEE_HANDLE_NULL;
  ASSERT_EQ(TEE_AllocateTransientObject(TEE_TYPE_DH_KEYPAIR, 2048, &key), TEE_SUCCESS);
  TEE_Attribute at[4] = {ref_attr(TEE_ATTR_DH_PRIME, p.data(), p.size()), ref_attr(TEE_ATTR_DH_BASE, g.data(), g.size()),
                         ref_attr(TEE_ATTR_DH_PRIVATE_VALUE, x.data(), x.size()),
                         ref_attr(TEE_ATTR_DH_PUBLIC_VALUE, y.data(), y.size())};
  ASSERT_EQ(TEE_PopulateTransientObject(key, at, 4), TEE_SUCCESS);
  TEE_OperationHandle h = op(TEE_ALG_DH_DERIVE_SHARED_SECRET, TEE_MODE_DERIVE, key);
  // 2048 bits give room for a secret as long as the prime, 256 bytes.
  ASSERT_EQ(TEE_AllocateTransientObject(TEE_TYPE_GENERIC_SECRET, 2048, &derived), TEE_SUCCESS);
  TEE_Attribute pub = ref_attr(TEE_ATTR_DH_PUBLIC_VALUE, peer.data(), peer.size());
  // TEE_DeriveKey returns nothing. It fills the derived object or panics, so success is seen by
  // reading the secret back.
  TEE_DeriveKey(h, &pub, 1, derived);
  bytes got(256);
  uint32_t len = 256;
  ASSERT_EQ(TEE_GetObjectBufferAttribute(derived, TEE_ATTR_SECRET_VALUE, got.data(), &len), TEE_SUCCESS);
  EXPECT_EQ(len, 256u);

  pctx_ptr d(EVP_PKEY_CTX_new(mine.get(), nullptr));
  ASSERT_EQ(EVP_PKEY_derive_init(d.get()), 1);
  // By default OpenSSL drops leading zero bytes from a DH secret. With padding on it returns the
  // full 256 bytes, which is what the GP side is expected to store.
  ASSERT_EQ(EVP_PKEY_CTX_set_dh_pad(d.get(), 1), 1);
  ASSERT_EQ(EVP_PKEY_derive_set_peer(d.get(), theirs.get()), 1);
  bytes want(256);
  size_t wlen = want.size();
  ASSERT_EQ(EVP_PKEY_derive(d.get(), want.data(), &wlen), 1);
  EXPECT_EQ(bytes(got.begin(), got.begin() + len), bytes(want.begin(), want.begin() + static_cast<long>(wlen)));

  // Two parameters, another identifier, or a peer value of 1 panic.
  TEE_Attribute two[2] = {pub, pub};
  EXPECT_TRUE(panics(TEE_ERROR_BAD_PARAMETERS, [&] { TEE_DeriveKey(h, two, 2, derived); }));
  TEE_Attribute other = ref_attr(TEE_ATTR_DH_PRIME, peer.data(), peer.size());
  // The bytes are the valid peer value, but the attribute names a prime, so the identifier itself
  // must be checked.
  EXPECT_TRUE(panics(TEE_ERROR_BAD_PARAMETERS, [&] { TEE_DeriveKey(h, &other, 1, derived); }));
  // 1 raised to any private value is 1, so such a peer would make the secret known in advance.
  const uint8_t one = 1;
  TEE_Attribute weak = ref_attr(TEE_ATTR_DH_PUBLIC_VALUE, &one, 1);
  EXPECT_TRUE(panics(TEE_ERROR_BAD_PARAMETERS, [&] { TEE_DeriveKey(h, &weak, 1, derived); }));
  TEE_FreeOperation(h);
  TEE_FreeTransientObject(key);
  TEE_FreeTransientObject(derived);
}

}  // namespace

namespace {

// One curve for both libraries: curve is the GP identifier, name is OpenSSL's, and nc is the
// length in bytes of a coordinate and also of r and of s.
struct ec_case {
  uint32_t curve;
  const char *name;
  uint32_t nc;
};

pkey_ptr ec_key(const char *name) { return pkey_ptr(EVP_EC_gen(name)); }

// Coordinates and private values are padded to the curve's width, because ec_object passes nc as
// their length even when the number itself is shorter.
bytes ec_bn(EVP_PKEY *pk, const char *param, uint32_t nc) { return dh_param(pk, param, nc); }

// Builds an EC key pair object from an OpenSSL key. The curve is a value attribute and the three
// numbers are references to local buffers, which live until the populate call is done. bits is
// passed separately since it does not always follow from nc: P-521 takes 66 bytes, which would be
// 528 bits.
TEE_ObjectHandle ec_object(uint32_t type, uint32_t curve, EVP_PKEY *pk, uint32_t nc, uint32_t bits) {
  bytes x = ec_bn(pk, OSSL_PKEY_PARAM_EC_PUB_X, nc), y = ec_bn(pk, OSSL_PKEY_PARAM_EC_PUB_Y, nc),
        d = ec_bn(pk, OSSL_PKEY_PARAM_PRIV_KEY, nc);
  TEE_ObjectHandle o = TEE_HANDLE_NULL;
  EXPECT_EQ(TEE_AllocateTransientObject(type, bits, &o), TEE_SUCCESS);
  TEE_Attribute at[4] = {value_attr(TEE_ATTR_ECC_CURVE, curve, 0), ref_attr(TEE_ATTR_ECC_PRIVATE_VALUE, d.data(), nc),
                         ref_attr(TEE_ATTR_ECC_PUBLIC_VALUE_X, x.data(), nc),
                         ref_attr(TEE_ATTR_ECC_PUBLIC_VALUE_Y, y.data(), nc)};
  EXPECT_EQ(TEE_PopulateTransientObject(o, at, 4), TEE_SUCCESS);
  return o;
}

TEST_F(GpAsym, EcdsaSignaturesVerifyBothWaysWithOpenSsl) {
  fk.services[KORU_SVC_RANDOM] = Object{real_random, 0};
  const ec_case cases[] = {{3, "P-256", 32}, {5, "P-521", 66}, {0x80000006u, "brainpoolP256r1", 32}};
  for (const ec_case &c : cases) {
    SCOPED_TRACE(c.name);
    pkey_ptr pk = ec_key(c.name);
    TEE_ObjectHandle o = ec_object(TEE_TYPE_ECDSA_KEYPAIR, c.curve, pk.get(), c.nc, c.nc == 66 ? 521u : c.nc * 8);
    // 521 is the largest size among the cases, so operations of this size accept the 256-bit
    // curves too.
    TEE_OperationHandle sign = op(TEE_ALG_ECDSA_SHA256, TEE_MODE_SIGN, o, 521);
    TEE_OperationHandle verify = op(TEE_ALG_ECDSA_SHA256, TEE_MODE_VERIFY, o, 521);
    // The signature is r and s side by side, 2 * nc bytes: 64 for P-256 and 132 for P-521. The
    // extra byte keeps its fill to catch a write past the end.
    bytes d = digest_of(EVP_sha256(), "ecdsa"), sig(2 * c.nc + 1, 0xA5);
    // One byte too few. The refusal sets len to the size needed, and the next call uses it as it
    // stands.
    uint32_t len = 2 * c.nc - 1;
    EXPECT_EQ(TEE_AsymmetricSignDigest(sign, nullptr, 0, d.data(), 32, sig.data(), &len), TEE_ERROR_SHORT_BUFFER);
    EXPECT_EQ(len, 2 * c.nc);
    EXPECT_EQ(sig, bytes(2 * c.nc + 1, 0xA5));
    ASSERT_EQ(TEE_AsymmetricSignDigest(sign, nullptr, 0, d.data(), 32, sig.data(), &len), TEE_SUCCESS);
    EXPECT_EQ(len, 2 * c.nc);
    EXPECT_EQ(sig[2 * c.nc], 0xA5);
    // r || s into DER for OpenSSL.
    ECDSA_SIG *es = ECDSA_SIG_new();
    // The set0 call takes ownership of both numbers, so freeing es frees them too.
    ECDSA_SIG_set0(es, BN_bin2bn(sig.data(), static_cast<int>(c.nc), nullptr),
                   BN_bin2bn(sig.data() + c.nc, static_cast<int>(c.nc), nullptr));
    // Starting from null makes the encoder allocate the buffer, which is freed after the check.
    unsigned char *der = nullptr;
    int dlen = i2d_ECDSA_SIG(es, &der);
    ECDSA_SIG_free(es);
    pctx_ptr v(EVP_PKEY_CTX_new(pk.get(), nullptr));
    EVP_PKEY_verify_init(v.get());
    EXPECT_EQ(EVP_PKEY_verify(v.get(), der, static_cast<size_t>(dlen), d.data(), 32), 1);
    OPENSSL_free(der);
    // OpenSSL's signature verifies here; a changed one does not, nor one
    // byte short.
    pctx_ptr sc(EVP_PKEY_CTX_new(pk.get(), nullptr));
    EVP_PKEY_sign_init(sc.get());
    // Large enough for the longest case: the DER form of a P-521 signature takes at most 139
    // bytes.
    bytes osig(200);
    size_t olen = osig.size();
    ASSERT_EQ(EVP_PKEY_sign(sc.get(), osig.data(), &olen, d.data(), 32), 1);
    // The decoder moves the pointer it is given forward, so it gets a copy and not the buffer's
    // own start.
    const unsigned char *q = osig.data();
    ECDSA_SIG *os = d2i_ECDSA_SIG(nullptr, &q, static_cast<long>(olen));
    bytes rs(2 * c.nc);
    // DER drops leading zeros, so r and s are filled up to nc bytes each. Otherwise a short r
    // would shift s out of its place.
    BN_bn2binpad(ECDSA_SIG_get0_r(os), rs.data(), static_cast<int>(c.nc));
    BN_bn2binpad(ECDSA_SIG_get0_s(os), rs.data() + c.nc, static_cast<int>(c.nc));
    ECDSA_SIG_free(os);
    EXPECT_EQ(TEE_AsymmetricVerifyDigest(verify, nullptr, 0, d.data(), 32, rs.data(), 2 * c.nc), TEE_SUCCESS);
    EXPECT_EQ(TEE_AsymmetricVerifyDigest(verify, nullptr, 0, d.data(), 32, rs.data(), 2 * c.nc - 1),
              TEE_ERROR_SIGNATURE_INVALID);
    // Byte 5 lies in r. The length is right again here, so this refusal comes from the value.
    rs[5] ^= 1;
    EXPECT_EQ(TEE_AsymmetricVerifyDigest(verify, nullptr, 0, d.data(), 32, rs.data(), 2 * c.nc),
              TEE_ERROR_SIGNATURE_INVALID);
    TEE_FreeOperation(sign);
    TEE_FreeOperation(verify);
    TEE_FreeTransientObject(o);
  }
}

TEST_F(GpAsym, EcdhAgreesWithOpenSslAndRefusesAPointOffTheCurve) {
  fk.services[KORU_SVC_RANDOM] = Object{real_random, 0};
  pkey_ptr mine = ec_key("P-256"), theirs = ec_key("P-256");
  // Identifier 3 is the one paired with P-256 in the ECDSA cases.
  TEE_ObjectHandle o = ec_object(TEE_TYPE_ECDH_KEYPAIR, 3, mine.get(), 32, 256);
  TEE_OperationHandle h = op(TEE_ALG_ECDH_DERIVE_SHARED_SECRET, TEE_MODE_DERIVE, o, 256);
  TEE_ObjectHandle derived = TEE_HANDLE_NULL;
  ASSERT_EQ(TEE_AllocateTransientObject(TEE_TYPE_GENERIC_SECRET, 256, &derived), TEE_SUCCESS);
  bytes px = ec_bn(theirs.get(), OSSL_PKEY_PARAM_EC_PUB_X, 32), py = ec_bn(theirs.get(), OSSL_PKEY_PARAM_EC_PUB_Y, 32);
  // The peer's public point arrives as two attributes, where DH takes a single one.
  TEE_Attribute peer[2] = {ref_attr(TEE_ATTR_ECC_PUBLIC_VALUE_X, px.data(), 32),
                           ref_attr(TEE_ATTR_ECC_PUBLIC_VALUE_Y, py.data(), 32)};
  TEE_DeriveKey(h, peer, 2, derived);
  bytes got(32);
  uint32_t len = 32;
  ASSERT_EQ(TEE_GetObjectBufferAttribute(derived, TEE_ATTR_SECRET_VALUE, got.data(), &len), TEE_SUCCESS);
  EXPECT_EQ(len, 32u);
  pctx_ptr d(EVP_PKEY_CTX_new(mine.get(), nullptr));
  EVP_PKEY_derive_init(d.get());
  EVP_PKEY_derive_set_peer(d.get(), theirs.get());
  bytes want(32);
  size_t wlen = 32;
  // The ECDH secret is the x coordinate of the common point, 32 bytes on P-256, and both libraries
  // return it unhashed.
  ASSERT_EQ(EVP_PKEY_derive(d.get(), want.data(), &wlen), 1);
  EXPECT_EQ(got, want);
  // Empties the object so that it could take a new secret. The panics below then come from the
  // peer's values.
  TEE_ResetTransientObject(derived);
  // For a given x, only y and p - y satisfy the curve equation, so changing the lowest bit of y
  // moves the point off the curve. The attribute refers to these bytes, so peer sees the change.
  py[31] ^= 1;
  EXPECT_TRUE(panics(TEE_ERROR_BAD_PARAMETERS, [&] { TEE_DeriveKey(h, peer, 2, derived); }));
  // With one attribute the y coordinate is missing, and x alone does not fix the point.
  EXPECT_TRUE(panics(TEE_ERROR_BAD_PARAMETERS, [&] { TEE_DeriveKey(h, peer, 1, derived); }));
  TEE_FreeOperation(h);
  TEE_FreeTransientObject(o);
  TEE_FreeTransientObject(derived);
}

TEST_F(GpAsym, AnUnknownCurvePanics) {
  pkey_ptr pk = ec_key("P-256");
  // The numbers are a valid P-256 key under curve identifier 6. Populating the object accepts
  // this, and the refusal comes when the key is installed. The brainpool case above uses
  // 0x80000006, so the high bit counts.
  TEE_ObjectHandle o = ec_object(TEE_TYPE_ECDSA_KEYPAIR, 6, pk.get(), 32, 256);
  TEE_OperationHandle sign = op(TEE_ALG_ECDSA_SHA256, TEE_MODE_SIGN, TEE_HANDLE_NULL, 256);
  EXPECT_TRUE(panics(TEE_ERROR_BAD_PARAMETERS, [&] { TEE_SetOperationKey(sign, o); }));
  EXPECT_TRUE(logged("ECDSA domain init fail"));
  TEE_FreeOperation(sign);
  TEE_FreeTransientObject(o);
}

}  // namespace

namespace {

// A DSA signature's DER form (SEQUENCE of two INTEGERs) from r ‖ s, and back.
bytes der_of(const bytes &rs) {
  // The input is r and s of equal length, so each half of a 64-byte signature is 32 bytes.
  const size_t h = rs.size() / 2;
  bytes body;
  for (int i = 0; i < 2; i++) {
    bytes v(rs.begin() + i * h, rs.begin() + (i + 1) * h);
    while (v.size() > 1 && v[0] == 0) v.erase(v.begin());
    // A DER INTEGER is signed and minimal. The leading zeros are gone by now, and a set top bit
    // needs one zero in front to stay positive: 00 00 9A becomes 9A and then 00 9A.
    if (v[0] & 0x80) v.insert(v.begin(), 0);
    body.push_back(0x02);
    // A single length byte holds up to 127. Two 32-byte halves give a body of at most 2 * (2 + 33)
    // = 70 bytes, so this form is enough.
    body.push_back(static_cast<uint8_t>(v.size()));
    body.insert(body.end(), v.begin(), v.end());
  }
  bytes out{0x30, static_cast<uint8_t>(body.size())};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The reverse of der_of: finds the two INTEGERs and brings each to half bytes. It expects lengths
// of one byte, as der_of writes them.
bytes rs_of(const bytes &der, size_t half) {
  bytes out;
  // Skips the SEQUENCE tag and its length, so at points to the tag of the first INTEGER.
  size_t at = 2;
  for (int i = 0; i < 2; i++) {
    size_t n = der[at + 1];
    bytes v(der.begin() + at + 2, der.begin() + at + 2 + n);
    while (v.size() > half) v.erase(v.begin());
    // A 33-byte INTEGER has lost its sign byte by now, and a 31-byte one gets a zero in front, so
    // s starts at exactly half.
    out.insert(out.end(), half - v.size(), 0);
    out.insert(out.end(), v.begin(), v.end());
    // Steps over tag, length and content to the second INTEGER.
    at += 2 + n;
  }
  return out;
}

TEST_F(GpAsym, DsaSignaturesInteroperateWithOpenSsl) {
  fk.services[KORU_SVC_RANDOM] = Object{real_random, 0};
  pctx_ptr pc(EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr));
  // OpenSSL makes a DSA key in two stages: first the domain parameters, here a 2048-bit p and a
  // 256-bit q, then the key within them.
  ASSERT_EQ(EVP_PKEY_paramgen_init(pc.get()), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_dsa_paramgen_bits(pc.get(), 2048), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_dsa_paramgen_q_bits(pc.get(), 256), 1);
  EVP_PKEY *params_raw = nullptr;
  ASSERT_EQ(EVP_PKEY_paramgen(pc.get(), &params_raw), 1);
  pkey_ptr params(params_raw);
  pctx_ptr kc(EVP_PKEY_CTX_new(params.get(), nullptr));
  ASSERT_EQ(EVP_PKEY_keygen_init(kc.get()), 1);
  EVP_PKEY *key_raw = nullptr;
  ASSERT_EQ(EVP_PKEY_keygen(kc.get(), &key_raw), 1);
  pkey_ptr key(key_raw);
  const bytes p = bn_param(key.get(), OSSL_PKEY_PARAM_FFC_P), q = bn_param(key.get(), OSSL_PKEY_PARAM_FFC_Q),
              g = bn_param(key.get(), OSSL_PKEY_PARAM_FFC_G), y = bn_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY),
              x = bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY);
  // r and s are as long as q, so the signature length of 64 used below depends on this.
  ASSERT_EQ(q.size(), 32u);
  TEE_ObjectHandle pair = TEE_HANDLE_NULL;
  ASSERT_EQ(TEE_AllocateTransientObject(TEE_TYPE_DSA_KEYPAIR, 2048, &pair), TEE_SUCCESS);
  TEE_Attribute at[] = {ref_attr(TEE_ATTR_DSA_PRIME, p.data(), p.size()),
                        ref_attr(TEE_ATTR_DSA_SUBPRIME, q.data(), q.size()),
                        ref_attr(TEE_ATTR_DSA_BASE, g.data(), g.size()),
                        ref_attr(TEE_ATTR_DSA_PUBLIC_VALUE, y.data(), y.size()),
                        ref_attr(TEE_ATTR_DSA_PRIVATE_VALUE, x.data(), x.size())};
  ASSERT_EQ(TEE_PopulateTransientObject(pair, at, 5), TEE_SUCCESS);
  TEE_OperationHandle sign = TEE_HANDLE_NULL, verify = TEE_HANDLE_NULL;
  ASSERT_EQ(TEE_AllocateOperation(&sign, TEE_ALG_DSA_SHA256, TEE_MODE_SIGN, 2048), TEE_SUCCESS);
  ASSERT_EQ(TEE_AllocateOperation(&verify, TEE_ALG_DSA_SHA256, TEE_MODE_VERIFY, 2048), TEE_SUCCESS);
  ASSERT_EQ(TEE_SetOperationKey(sign, pair), TEE_SUCCESS);
  // Both directions use the same pair object; verification needs only its public part.
  ASSERT_EQ(TEE_SetOperationKey(verify, pair), TEE_SUCCESS);
  const bytes md = digest_of(EVP_sha256(), "a message for DSA");

  // Ours, checked by OpenSSL; a short buffer is told the size.
  bytes sig(64);
  // One byte short of r and s. The answer sets n to 64, and the next call signs with that.
  uint32_t n = 63;
  EXPECT_EQ(TEE_AsymmetricSignDigest(sign, nullptr, 0, md.data(), 32, sig.data(), &n), TEE_ERROR_SHORT_BUFFER);
  EXPECT_EQ(n, 64u);
  ASSERT_EQ(TEE_AsymmetricSignDigest(sign, nullptr, 0, md.data(), 32, sig.data(), &n), TEE_SUCCESS);
  ASSERT_EQ(n, 64u);
  pctx_ptr vc(EVP_PKEY_CTX_new(key.get(), nullptr));
  ASSERT_EQ(EVP_PKEY_verify_init(vc.get()), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_signature_md(vc.get(), EVP_sha256()), 1);
  // OpenSSL takes the signature in DER form, while the GP call produces plain r and s.
  bytes der = der_of(sig);
  EXPECT_EQ(EVP_PKEY_verify(vc.get(), der.data(), der.size(), md.data(), md.size()), 1);
  EXPECT_EQ(TEE_AsymmetricVerifyDigest(verify, nullptr, 0, md.data(), 32, sig.data(), 64), TEE_SUCCESS);

  // OpenSSL's, checked here; changed, truncated or zero ones are refused.
  pctx_ptr sc(EVP_PKEY_CTX_new(key.get(), nullptr));
  ASSERT_EQ(EVP_PKEY_sign_init(sc.get()), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_signature_md(sc.get(), EVP_sha256()), 1);
  size_t dl = 0;
  // Without an output buffer, the call reports the largest size possible. The second call sets the
  // real length, which varies with the leading bytes of r and s.
  ASSERT_EQ(EVP_PKEY_sign(sc.get(), nullptr, &dl, md.data(), md.size()), 1);
  bytes theirs(dl);
  ASSERT_EQ(EVP_PKEY_sign(sc.get(), theirs.data(), &dl, md.data(), md.size()), 1);
  theirs.resize(dl);
  bytes rs = rs_of(theirs, 32);
  EXPECT_EQ(TEE_AsymmetricVerifyDigest(verify, nullptr, 0, md.data(), 32, rs.data(), 64), TEE_SUCCESS);
  bytes bad = rs;
  // Byte 40 lies in s, which fills bytes 32 to 63, so r is unchanged.
  bad[40] ^= 1;
  EXPECT_EQ(TEE_AsymmetricVerifyDigest(verify, nullptr, 0, md.data(), 32, bad.data(), 64),
            TEE_ERROR_SIGNATURE_INVALID);
  EXPECT_EQ(TEE_AsymmetricVerifyDigest(verify, nullptr, 0, md.data(), 32, rs.data(), 63),
            TEE_ERROR_SIGNATURE_INVALID);
  bytes zero_r = rs;
  // DSA requires r to be at least 1 and below q, so a zero r must be refused whatever s is.
  std::fill(zero_r.begin(), zero_r.begin() + 32, 0);
  EXPECT_EQ(TEE_AsymmetricVerifyDigest(verify, nullptr, 0, md.data(), 32, zero_r.data(), 64),
            TEE_ERROR_SIGNATURE_INVALID);
  TEE_FreeOperation(sign);
  TEE_FreeOperation(verify);
  TEE_FreeTransientObject(pair);
}

}  // namespace

namespace {

TEST_F(GpAsym, RawRsaNeedsTheKeyForBothUses) {
  ossl_key &k = key2048();
  struct row {
    // keep is the one usage left on the key. It matches the mode, and the operation must still
    // refuse the key, since raw RSA asks for more than the usage of its own direction.
    uint32_t mode, keep;
    const char *message;
  } rows[] = {{TEE_MODE_ENCRYPT, TEE_USAGE_ENCRYPT, "Usage restricted for TEE_ALG_RSA_NOPAD / ENCRYPT"},
              {TEE_MODE_DECRYPT, TEE_USAGE_DECRYPT, "Usage restricted for TEE_ALG_RSA_NOPAD / DECRYPT"}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.message);
    // A new object for each row, because usages taken away from an object cannot be given back.
    TEE_ObjectHandle key = pair(k);
    TEE_OperationHandle op = TEE_HANDLE_NULL;
    ASSERT_EQ(TEE_AllocateOperation(&op, TEE_ALG_RSA_NOPAD, r.mode, 2048), TEE_SUCCESS);
    ASSERT_EQ(TEE_RestrictObjectUsage1(key, r.keep), TEE_SUCCESS);
    // The panic comes when the key is installed, before data is processed, and the logged message
    // names the algorithm and the mode.
    EXPECT_TRUE(panics(TEE_ERROR_BAD_PARAMETERS, [&] { TEE_SetOperationKey(op, key); }));
    EXPECT_TRUE(logged(r.message));
    TEE_FreeOperation(op);
    TEE_FreeTransientObject(key);
  }
}

}  // namespace
