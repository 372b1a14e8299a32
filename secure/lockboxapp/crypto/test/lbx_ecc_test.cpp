// EC keys: P-256 made here and exported for OpenSSL, ECDSA signatures
// checked both ways, PKCS #8 import and the curve and length rules.
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "lbx_test_env.h"

namespace {

// Makes or imports EC keys and checks ECDSA in both directions, with OpenSSL verifying signatures
// made here and the code here verifying OpenSSL's. The operations use raw signatures, r then s at
// fixed width, while OpenSSL uses DER, so each crossing goes through one of two converters. Public
// keys leave as X.509 SubjectPublicKeyInfo and private keys arrive as PKCS #8. The remaining cases
// cover how curve and key size are settled between the key's parameters and the imported data.
struct pkey_free {
  void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_free>;

class LbxEcc : public LbxTest {
protected:
  // The digest is chosen per operation and must be one the key was made with, so a test can sign
  // with SHA-256 and with none under one key.
  lbx_operation *op_on(lbx_operation *k, uint32_t purpose, uint32_t digest) {
    lbx_operation *op = operation_on(k, purpose);
    op->algCtx.digest = digest;
    op->algCtx.digest_present = 1;
    return op;
  }
};

bytes der_signature(const bytes &raw) {
  size_t L = raw.size() / 2;
  ECDSA_SIG *sig = ECDSA_SIG_new();
  // ECDSA_SIG_set0 takes ownership of both numbers, so freeing the signature frees them and they
  // must not be freed again.
  ECDSA_SIG_set0(sig, BN_bin2bn(raw.data(), static_cast<int>(L), nullptr),
                 BN_bin2bn(raw.data() + L, static_cast<int>(L), nullptr));
  unsigned char *der = nullptr;
  int n = i2d_ECDSA_SIG(sig, &der);
  bytes out(der, der + n);
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  return out;
}

bytes raw_signature(const bytes &der, size_t L) {
  const unsigned char *p = der.data();
  ECDSA_SIG *sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  bytes out(2 * L);
  // DER drops leading zeros, so a value may be shorter than L. The padded form puts the zeros back
  // and keeps s at offset L.
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), out.data(), static_cast<int>(L));
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), out.data() + L, static_cast<int>(L));
  ECDSA_SIG_free(sig);
  return out;
}

TEST_F(LbxEcc, P256KeySignsForOpenSslAndVerifiesOpenSslsSignatures) {
  // The size is left at 0 and the curve decides it: P-256 gives 256.
  lbx_operation *k = new_key(LBX_ALG_EC, 0, {2, 3}, {LBX_DIGEST_SHA_2_256, LBX_DIGEST_NONE});
  k->keyblob.teeParams.ecCurve = LBX_CURVE_P_256;
  k->keyblob.teeParams.ecCurve_present = 1;
  ASSERT_EQ(ecc_generate(k), 0);
  EXPECT_EQ(k->keyblob.teeParams.keySize, 256u);
  EXPECT_EQ(k->keyblob.keyMaterial.key_material_size, 28u + 96u);
  bytes spki(256);
  uint32_t written = 0;
  ASSERT_EQ(ecc_export(LBX_KEY_FORMAT_X509, k, spki.data(), 256, &written), 0);
  spki.resize(written);
  EXPECT_EQ(spki.size(), 91u);  // 66-byte BIT STRING content: 00 04 X Y
  const unsigned char *p = spki.data();
  pkey_ptr pub(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
  ASSERT_NE(pub, nullptr);

  bytes msg = random_bytes(150);
  run_result sig = run_op(op_on(k, LBX_PURPOSE_SIGN, LBX_DIGEST_SHA_2_256), {msg});
  ASSERT_EQ(sig.rc, 0);
  // r and s take 32 bytes each.
  ASSERT_EQ(sig.out.size(), 64u);
  bytes der = der_signature(sig.out);
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, pub.get());
  EXPECT_EQ(EVP_DigestVerify(ctx, der.data(), der.size(), msg.data(), msg.size()), 1);
  EVP_MD_CTX_free(ctx);

  EXPECT_EQ(run_op(op_on(k, LBX_PURPOSE_VERIFY, LBX_DIGEST_SHA_2_256), {msg}, sig.out).rc, 0);
  // A signature one byte short, 63 instead of 64, fails as a verification and not as a length
  // error.
  EXPECT_EQ(run_op(op_on(k, LBX_PURPOSE_VERIFY, LBX_DIGEST_SHA_2_256), {msg}, bytes(sig.out.begin(), sig.out.end() - 1)).rc,
            LBX_ERR_VERIFICATION_FAILED);
  bytes bad = sig.out;
  // Byte 40 lies in s, which starts at 32, so r stays intact.
  bad[40] ^= 2;
  EXPECT_EQ(run_op(op_on(k, LBX_PURPOSE_VERIFY, LBX_DIGEST_SHA_2_256), {msg}, bad).rc, LBX_ERR_VERIFICATION_FAILED);

  // Digest none: only the first 32 bytes of 40 are signed.
  bytes forty = random_bytes(40);
  run_result s2 = run_op(op_on(k, LBX_PURPOSE_SIGN, LBX_DIGEST_NONE), {forty});
  ASSERT_EQ(s2.rc, 0);
  bytes other = forty;
  // Byte 39 is past the 32 that count, so the altered message still verifies against the first
  // signature.
  other[39] ^= 1;
  EXPECT_EQ(run_op(op_on(k, LBX_PURPOSE_VERIFY, LBX_DIGEST_NONE), {other}, s2.out).rc, 0);
  // Too little room for r and s.
  lbx_operation *op = op_on(k, LBX_PURPOSE_SIGN, LBX_DIGEST_SHA_2_256);
  ASSERT_EQ(ecc_begin(op), 0);
  // One byte less than the 64 a P-256 signature needs.
  bytes out(63);
  uint32_t len = 63;
  // The message goes straight to the finish here, with no update before it.
  EXPECT_EQ(ecc_finish(op, msg.data(), 10, nullptr, 0, out.data(), &len), LBX_ERR_INSUFFICIENT_BUFFER_SPACE);
  written = 9;
  EXPECT_EQ(ecc_export(LBX_KEY_FORMAT_RAW, k, spki.data(), 91, &written), LBX_ERR_UNSUPPORTED_KEY_FORMAT);
  EXPECT_EQ(written, 0u);
}

TEST_F(LbxEcc, ImportedP384KeyVerifiesWhatOpenSslSigned) {
  pkey_ptr pk(EVP_EC_gen("P-384"));
  PKCS8_PRIV_KEY_INFO *p8 = EVP_PKEY2PKCS8(pk.get());
  unsigned char *der = nullptr;
  int n = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
  bytes key_der(der, der + n);
  OPENSSL_free(der);
  PKCS8_PRIV_KEY_INFO_free(p8);
  // Neither size nor curve is stated, so both are filled in from the PKCS #8 data.
  lbx_operation *k = new_key(LBX_ALG_EC, 0, {2, 3}, {LBX_DIGEST_SHA_2_384});
  ASSERT_EQ(ecc_import(LBX_KEY_FORMAT_PKCS8, k, key_der.data(), static_cast<uint32_t>(n)), 0);
  EXPECT_EQ(k->keyblob.teeParams.keySize, 384u);
  EXPECT_EQ(k->keyblob.teeParams.ecCurve, static_cast<uint32_t>(LBX_CURVE_P_384));

  bytes msg = random_bytes(64);
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  EVP_DigestSignInit(ctx, nullptr, EVP_sha384(), nullptr, pk.get());
  size_t sig_len = 0;
  // Without a buffer this call only reports the largest possible size. The DER signature made next
  // may be shorter, so the vector is cut to the length returned.
  EVP_DigestSign(ctx, nullptr, &sig_len, msg.data(), msg.size());
  bytes sig(sig_len);
  EVP_DigestSign(ctx, sig.data(), &sig_len, msg.data(), msg.size());
  sig.resize(sig_len);
  EVP_MD_CTX_free(ctx);
  // P-384 values are 48 bytes each, which makes a raw signature of 96.
  EXPECT_EQ(run_op(op_on(k, LBX_PURPOSE_VERIFY, LBX_DIGEST_SHA_2_384), {msg}, raw_signature(sig, 48)).rc, 0);
  // And the imported private key signs for OpenSSL.
  run_result mine = run_op(op_on(k, LBX_PURPOSE_SIGN, LBX_DIGEST_SHA_2_384), {msg});
  ASSERT_EQ(mine.rc, 0);
  // OpenSSL still holds the original key pair, so a good result shows that the imported private
  // key matches its public half.
  bytes mine_der = der_signature(mine.out);
  ctx = EVP_MD_CTX_new();
  EVP_DigestVerifyInit(ctx, nullptr, EVP_sha384(), nullptr, pk.get());
  EXPECT_EQ(EVP_DigestVerify(ctx, mine_der.data(), mine_der.size(), msg.data(), msg.size()), 1);
  EVP_MD_CTX_free(ctx);

  // A size that disagrees with the key's curve is refused.
  lbx_operation *k2 = new_key(LBX_ALG_EC, 256, {2});
  EXPECT_EQ(ecc_import(LBX_KEY_FORMAT_PKCS8, k2, key_der.data(), static_cast<uint32_t>(n)),
            LBX_ERR_IMPORT_PARAMETER_MISMATCH);
}

TEST_F(LbxEcc, CurveChoiceRules) {
  // Size 521 and curve P-384 are each known but contradict each other, which is an invalid
  // argument and not an unsupported size.
  lbx_operation *k = new_key(LBX_ALG_EC, 521, {2});
  k->keyblob.teeParams.ecCurve = LBX_CURVE_P_384;
  k->keyblob.teeParams.ecCurve_present = 1;
  EXPECT_EQ(ecc_generate(k), LBX_ERR_INVALID_ARGUMENT);
  // No curve is set here, so the size has to name one, and 200 matches none. The key after it
  // gives neither size nor curve.
  lbx_operation *k2 = new_key(LBX_ALG_EC, 200, {2});
  EXPECT_EQ(ecc_generate(k2), LBX_ERR_UNSUPPORTED_KEY_SIZE);
  lbx_operation *k3 = new_key(LBX_ALG_EC, 0, {2});
  EXPECT_EQ(ecc_generate(k3), LBX_ERR_UNSUPPORTED_KEY_SIZE);
  // Generation was refused for this key, yet begin answers about the purpose, so that check does
  // not depend on key material.
  lbx_operation *op = operation_on(k, LBX_PURPOSE_ENCRYPT);
  EXPECT_EQ(ecc_begin(op), LBX_ERR_UNSUPPORTED_PURPOSE);
}

}  // namespace
