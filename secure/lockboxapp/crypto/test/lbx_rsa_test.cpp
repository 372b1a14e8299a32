// RSA keys made here, exported as SubjectPublicKeyInfo, used by OpenSSL to
// verify and decrypt, and the padding and length rules of the row.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "lbx_test_env.h"

namespace {

// Lets pkey_ptr free its key on each way out of a test, including the early return that a failed
// ASSERT makes.
struct pkey_free {
  void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_free>;

class LbxRsa : public LbxTest {
protected:
  // The base fixture has to come first, because the warm-up allocates on the tessera heap and runs
  // the generator. The warm-up then moves heap_base, so the leak check in TearDown counts from
  // after it.
  void SetUp() override {
    LbxTest::SetUp();
    warm_rsa_generation();
  }
  // Makes a key that permits all four purposes and each padding used below, so one key can serve a
  // whole test. The exponent must be set before rsa_generate reads the parameters. The record goes
  // into live through new_key, so TearDown frees it. A failed generation is recorded with EXPECT,
  // since ASSERT cannot be used in a function that returns a value.
  lbx_operation *generated(uint32_t bits) {
    lbx_operation *k = new_key(LBX_ALG_RSA, bits, {0, 1, 2, 3}, {LBX_DIGEST_NONE, LBX_DIGEST_SHA1, LBX_DIGEST_SHA_2_256},
                               {LBX_PAD_NONE, LBX_PAD_RSA_OAEP, LBX_PAD_RSA_PSS, LBX_PAD_RSA_PKCS1_1_5_ENCRYPT,
                                LBX_PAD_RSA_PKCS1_1_5_SIGN});
    k->keyblob.teeParams.rsaPublicExponent = 65537;
    k->keyblob.teeParams.rsaPublicExponent_present = 1;
    EXPECT_EQ(rsa_generate(k), 0);
    return k;
  }
  // Each run gets its own record with its own copy of the material, so k itself is not changed by
  // the run and can be used again. The present flags matter as much as the values, because the
  // record starts zero-filled.
  lbx_operation *op_on(lbx_operation *k, uint32_t purpose, uint32_t padding, uint32_t digest) {
    lbx_operation *op = operation_on(k, purpose);
    op->algCtx.padding = padding;
    op->algCtx.padding_present = 1;
    op->algCtx.digest = digest;
    op->algCtx.digest_present = 1;
    return op;
  }
  // The 1024 bytes leave ample room, since the SubjectPublicKeyInfo of a 2048-bit key takes about
  // 300. The result is cut to the length that rsa_export reports.
  bytes exported(lbx_operation *k) {
    bytes out(1024);
    uint32_t written = 0;
    EXPECT_EQ(rsa_export(LBX_KEY_FORMAT_X509, k, out.data(), 1024, &written), 0);
    out.resize(written);
    return out;
  }
};

// OpenSSL's view of the private key inside the material, so that it can
// decrypt what the key encrypted.
pkey_ptr private_of(const lbx_operation *k) {
  // The material opens with eight pairs of 32-bit little-endian words, an offset and a length for
  // each number. That makes 8 * 8 = 64 bytes of header, and offsets count from the start of the
  // material.
  const uint8_t *m = k->keyblob.keyMaterial.key_material;
  // The order must match the pairs in the header: pair i is pushed under names[i], so swapping two
  // entries would build a wrong key.
  static const char *const names[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                                      OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                                      OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_COEFFICIENT1,
                                      OSSL_PKEY_PARAM_RSA_EXPONENT1, OSSL_PKEY_PARAM_RSA_EXPONENT2};
  OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
  BIGNUM *bn[8];
  for (int i = 0; i < 8; i++) {
    // Two bytes of each word are enough, as offsets and lengths here stay below 65536. For i = 1
    // the offset of e is read at bytes 8 and 9 and its length at 12 and 13.
    uint32_t off = m[8 * i] | m[8 * i + 1] << 8, len = m[8 * i + 4] | m[8 * i + 5] << 8;
    bn[i] = BN_bin2bn(m + off, static_cast<int>(len), nullptr);
    OSSL_PARAM_BLD_push_BN(bld, names[i], bn[i]);
  }
  // The builder keeps only references to the numbers until this call copies them out, so the
  // BIGNUMs may not be freed before it.
  OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY *pk = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &pk, EVP_PKEY_KEYPAIR, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  for (BIGNUM *b : bn) BN_free(b);
  return pkey_ptr(pk);
}

pkey_ptr parse_spki(const bytes &der) {
  // d2i_PUBKEY moves the pointer it is given, so it works on a local one. It returns null when the
  // DER does not parse, which the caller has to check.
  const unsigned char *p = der.data();
  return pkey_ptr(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
}

// The public half comes from the exported DER and the private half from the raw material, so an
// error in either form shows as a disagreement with OpenSSL. The same key then goes through
// signing, encryption, raw operation and a refused export.
TEST_F(LbxRsa, Rsa2048SignaturesAndCiphertextsWorkWithOpenSsl) {
  lbx_operation *k = generated(2048);
  const uint8_t *m = k->keyblob.keyMaterial.key_material;
  // Eight pairs of 8 bytes put n at 64, a 2048-bit modulus takes 2048 / 8 = 256 bytes, and so e
  // begins at 64 + 256 = 320.
  EXPECT_EQ(m[0] | m[1] << 8, 64);           // n at 64
  EXPECT_EQ(m[4] | m[5] << 8, 256);          // 256 bytes long
  EXPECT_EQ(m[8] | m[9] << 8, 320);          // e behind it
  bytes der = exported(k);
  pkey_ptr pub = parse_spki(der);
  ASSERT_NE(pub, nullptr);
  EXPECT_EQ(EVP_PKEY_get_bits(pub.get()), 2048);
  {
    // The command-line tool reads the same DER.
    char path[] = "/tmp/lbx_rsa_spki_XXXXXX";
    // mkstemp writes the chosen name over the X characters, so path has to be a writable array.
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::FILE *f = fdopen(fd, "wb");
    std::fwrite(der.data(), 1, der.size(), f);
    // Closing flushes the buffered DER and closes fd with it, which must happen before the tool
    // opens the file.
    std::fclose(f);
    std::string cmd = std::string("openssl pkey -pubin -inform DER -noout -in ") + path + " 2>/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::remove(path);
  }

  bytes msg = random_bytes(200);
  // Pairs the row's padding value with OpenSSL's constant for the same scheme.
  struct scheme {
    uint32_t padding;
    int ossl_padding;
  } schemes[] = {{LBX_PAD_RSA_PKCS1_1_5_SIGN, RSA_PKCS1_PADDING}, {LBX_PAD_RSA_PSS, RSA_PKCS1_PSS_PADDING}};
  for (const scheme &s : schemes) {
    run_result sig = run_op(op_on(k, LBX_PURPOSE_SIGN, s.padding, LBX_DIGEST_SHA_2_256), {msg});
    ASSERT_EQ(sig.rc, 0);
    ASSERT_EQ(sig.out.size(), 256u);
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX *pctx = nullptr;
    // pctx belongs to ctx and goes away with it, so it is not freed separately. The padding can
    // only be set after this call has filled it in.
    EVP_DigestVerifyInit(ctx, &pctx, EVP_sha256(), nullptr, pub.get());
    EVP_PKEY_CTX_set_rsa_padding(pctx, s.ossl_padding);
    // With the automatic setting OpenSSL recovers the salt length from the signature, so this
    // check does not depend on the length the signer chose.
    if (s.ossl_padding == RSA_PKCS1_PSS_PADDING) EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_AUTO);
    // Only 1 means a good signature; 0 and negative values are both failures, so the result is
    // compared with 1 and not just tested for non-zero.
    EXPECT_EQ(EVP_DigestVerify(ctx, sig.out.data(), sig.out.size(), msg.data(), msg.size()), 1) << s.padding;
    EVP_MD_CTX_free(ctx);
    // Our own verify takes it, and refuses a signature one byte short.
    EXPECT_EQ(run_op(op_on(k, LBX_PURPOSE_VERIFY, s.padding, LBX_DIGEST_SHA_2_256), {msg}, sig.out).rc, 0);
    bytes bad = sig.out;
    // One changed bit keeps the length at 256, so the refusal has to come from the content.
    bad[100] ^= 1;
    EXPECT_EQ(run_op(op_on(k, LBX_PURPOSE_VERIFY, s.padding, LBX_DIGEST_SHA_2_256), {msg}, bad).rc,
              LBX_ERR_VERIFICATION_FAILED);
    // Now 255 bytes are left. The expected code is the one for a wrong signature, not a length
    // error.
    bad.pop_back();
    EXPECT_EQ(run_op(op_on(k, LBX_PURPOSE_VERIFY, s.padding, LBX_DIGEST_SHA_2_256), {msg}, bad).rc,
              LBX_ERR_VERIFICATION_FAILED);
  }

  // OAEP with SHA-256 (MGF1 with SHA-1) and PKCS #1 v1.5: OpenSSL encrypts
  // to the exported key and the key decrypts; what the key encrypts, OpenSSL
  // decrypts.
  bytes secret = random_bytes(62);
  // 62 bytes fit both paddings under a 256-byte modulus: OAEP with SHA-256 leaves 256 - 66 = 190
  // and PKCS #1 v1.5 leaves 256 - 11 = 245.
  pkey_ptr priv = private_of(k);
  ASSERT_NE(priv, nullptr);
  for (uint32_t padding : {LBX_PAD_RSA_OAEP, LBX_PAD_RSA_PKCS1_1_5_ENCRYPT}) {
    EVP_PKEY_CTX *ectx = EVP_PKEY_CTX_new(pub.get(), nullptr);
    EVP_PKEY_encrypt_init(ectx);
    if (padding == LBX_PAD_RSA_OAEP) {
      EVP_PKEY_CTX_set_rsa_padding(ectx, RSA_PKCS1_OAEP_PADDING);
      EVP_PKEY_CTX_set_rsa_oaep_md(ectx, EVP_sha256());
      // Without this call OpenSSL would use the OAEP digest for MGF1 too, and the two sides would
      // not agree on the mask.
      EVP_PKEY_CTX_set_rsa_mgf1_md(ectx, EVP_sha1());
    } else {
      EVP_PKEY_CTX_set_rsa_padding(ectx, RSA_PKCS1_PADDING);
    }
    bytes ct(256);
    // The length goes in as the room available and comes back as the bytes written.
    size_t ct_len = ct.size();
    ASSERT_EQ(EVP_PKEY_encrypt(ectx, ct.data(), &ct_len, secret.data(), secret.size()), 1);
    EVP_PKEY_CTX_free(ectx);
    // PKCS #1 v1.5 encryption uses no digest, so the operation names LBX_DIGEST_NONE, which
    // generated() puts on the key's list.
    uint32_t digest = padding == LBX_PAD_RSA_OAEP ? LBX_DIGEST_SHA_2_256 : LBX_DIGEST_NONE;
    run_result dec = run_op(op_on(k, LBX_PURPOSE_DECRYPT, padding, digest), {ct});
    ASSERT_EQ(dec.rc, 0) << padding;
    EXPECT_EQ(dec.out, secret);
    // Both paddings are randomized, so two encryptions of the same secret differ. The ciphertext
    // is therefore checked by decrypting it, once with the key and once with OpenSSL.
    run_result enc = run_op(op_on(k, LBX_PURPOSE_ENCRYPT, padding, digest), {secret});
    ASSERT_EQ(enc.rc, 0);
    EXPECT_EQ(run_op(op_on(k, LBX_PURPOSE_DECRYPT, padding, digest), {enc.out}).out, secret);
    EVP_PKEY_CTX *dctx = EVP_PKEY_CTX_new(priv.get(), nullptr);
    EVP_PKEY_decrypt_init(dctx);
    if (padding == LBX_PAD_RSA_OAEP) {
      EVP_PKEY_CTX_set_rsa_padding(dctx, RSA_PKCS1_OAEP_PADDING);
      EVP_PKEY_CTX_set_rsa_oaep_md(dctx, EVP_sha256());
      EVP_PKEY_CTX_set_rsa_mgf1_md(dctx, EVP_sha1());
    } else {
      EVP_PKEY_CTX_set_rsa_padding(dctx, RSA_PKCS1_PADDING);
    }
    // The buffer is as large as the modulus, the room OpenSSL may ask for before it knows the real
    // length; plain_len then cuts it to the 62 bytes of the secret.
    bytes plain(256);
    size_t plain_len = plain.size();
    EXPECT_EQ(EVP_PKEY_decrypt(dctx, plain.data(), &plain_len, enc.out.data(), enc.out.size()), 1) << padding;
    plain.resize(plain_len);
    EXPECT_EQ(plain, secret);
    EVP_PKEY_CTX_free(dctx);
  }
  // An empty update writes nothing, whatever room it was given.
  run_result split = run_op(op_on(k, LBX_PURPOSE_ENCRYPT, LBX_PAD_RSA_OAEP, LBX_DIGEST_SHA_2_256), {bytes{}, secret});
  ASSERT_EQ(split.rc, 0);
  // run_op offers 4096 bytes to each update and appends as many as it reports. An empty update
  // that left the length alone would add 4096 and give 4352 here.
  EXPECT_EQ(split.out.size(), 256u);
  // OAEP-SHA-256 takes at most 256 - 64 - 2 bytes.
  EXPECT_EQ(run_op(op_on(k, LBX_PURPOSE_ENCRYPT, LBX_PAD_RSA_OAEP, LBX_DIGEST_SHA_2_256), {random_bytes(191)}).rc,
            LBX_ERR_INVALID_INPUT_LENGTH);
  // Raw: a short value is left-padded, a long one refused at the update.
  bytes raw = random_bytes(255);
  // Raw RSA needs a value below n. 255 bytes with the top bit cleared stay under 2^2039, while a
  // 2048-bit n is at least 2^2047.
  raw[0] &= 0x7F;
  run_result renc = run_op(op_on(k, LBX_PURPOSE_ENCRYPT, LBX_PAD_NONE, LBX_DIGEST_NONE), {raw});
  ASSERT_EQ(renc.rc, 0);
  run_result rdec = run_op(op_on(k, LBX_PURPOSE_DECRYPT, LBX_PAD_NONE, LBX_DIGEST_NONE), {renc.out});
  ASSERT_EQ(rdec.rc, 0);
  // Raw decryption gives back the full modulus width, so the padding byte in front is skipped
  // before comparing.
  EXPECT_EQ(bytes(rdec.out.begin() + 1, rdec.out.end()), raw);
  EXPECT_EQ(run_op(op_on(k, LBX_PURPOSE_ENCRYPT, LBX_PAD_NONE, LBX_DIGEST_NONE), {random_bytes(257)}).rc,
            LBX_ERR_INVALID_INPUT_LENGTH);
  // A non-zero start shows that the refused export sets the length to 0 itself.
  uint32_t written = 5;
  bytes out(16);
  EXPECT_EQ(rsa_export(LBX_KEY_FORMAT_PKCS8, k, out.data(), 16, &written), LBX_ERR_UNSUPPORTED_KEY_FORMAT);
  EXPECT_EQ(written, 0u);
}

TEST_F(LbxRsa, BeginAndGenerationRules) {
  // This key is never generated and has no material, so each refusal below has to come from the
  // parameters alone.
  lbx_operation *k = new_key(LBX_ALG_RSA, 1024, {2, 3}, {LBX_DIGEST_SHA_2_512}, {LBX_PAD_RSA_PSS});
  lbx_operation *op = op_on(k, LBX_PURPOSE_SIGN, LBX_PAD_RSA_PSS, LBX_DIGEST_SHA_2_512);
  EXPECT_EQ(rsa_begin(op), LBX_ERR_INCOMPATIBLE_DIGEST);  // 128 < 2 * 64 + 2
  op = op_on(k, LBX_PURPOSE_SIGN, LBX_PAD_RSA_OAEP, LBX_DIGEST_SHA_2_512);
  EXPECT_EQ(rsa_begin(op), LBX_ERR_INCOMPATIBLE_PADDING_MODE);  // not in the key's list
  // SHA-1 is a supported digest that is missing from this key's list, which gives a different code
  // from the digest value 7 further down.
  op = op_on(k, LBX_PURPOSE_SIGN, LBX_PAD_RSA_PSS, LBX_DIGEST_SHA1);
  EXPECT_EQ(rsa_begin(op), LBX_ERR_INCOMPATIBLE_DIGEST);
  // Padding and digest are both on the key's lists, so what is refused here is the purpose.
  op = op_on(k, LBX_PURPOSE_DECRYPT, LBX_PAD_RSA_PSS, LBX_DIGEST_SHA_2_512);
  EXPECT_EQ(rsa_begin(op), LBX_ERR_INCOMPATIBLE_PURPOSE);
  op = op_on(k, LBX_PURPOSE_VERIFY, LBX_PAD_RSA_PSS, 7);
  EXPECT_EQ(rsa_begin(op), LBX_ERR_UNSUPPORTED_DIGEST);

  // The exponent is a good one at first, so only the size of 1000 is wrong. Then the size becomes
  // 1024 and only the exponent 17 is wrong, so each code has one cause.
  lbx_operation *g = new_key(LBX_ALG_RSA, 1000, {2});
  g->keyblob.teeParams.rsaPublicExponent = 65537;
  g->keyblob.teeParams.rsaPublicExponent_present = 1;
  EXPECT_EQ(rsa_generate(g), LBX_ERR_UNSUPPORTED_KEY_SIZE);
  g->keyblob.teeParams.keySize = 1024;
  g->keyblob.teeParams.rsaPublicExponent = 17;
  EXPECT_EQ(rsa_generate(g), LBX_ERR_INVALID_ARGUMENT);
}

TEST_F(LbxRsa, ImportedPkcs8KeyKeepsItsMaterialSecretInTheBlob) {
  pkey_ptr pk(EVP_RSA_gen(1024));
  PKCS8_PRIV_KEY_INFO *p8 = EVP_PKEY2PKCS8(pk.get());
  unsigned char *der = nullptr;
  // Given a null pointer, the encoder allocates the buffer itself. It is copied into key_der and
  // must go back through OPENSSL_free.
  int n = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
  bytes key_der(der, der + n);
  OPENSSL_free(der);
  PKCS8_PRIV_KEY_INFO_free(p8);
  // Zero bits leave the key size marked absent, so the import has to fill it in from the key; the
  // check for 1024 below relies on that.
  lbx_operation *k = new_key(LBX_ALG_RSA, 0, {2, 3}, {LBX_DIGEST_SHA_2_256}, {LBX_PAD_RSA_PKCS1_1_5_SIGN});
  // The same record is used again for the PKCS8 import, so a refused format must leave it fit for
  // another try.
  EXPECT_EQ(rsa_import(LBX_KEY_FORMAT_RAW, k, key_der.data(), static_cast<uint32_t>(n)), LBX_ERR_INCOMPATIBLE_KEY_FORMAT);
  ASSERT_EQ(rsa_import(LBX_KEY_FORMAT_PKCS8, k, key_der.data(), static_cast<uint32_t>(n)), 0);
  EXPECT_EQ(k->keyblob.teeParams.keySize, 1024u);
  EXPECT_EQ(k->keyblob.teeParams.rsaPublicExponent, 65537u);

  // The key-material protection hides d and the CRT parts, not n and e.
  lbx_key_material &km = k->keyblob.keyMaterial;
  // The call below changes the material in place, so a copy is kept to compare with.
  bytes clear(km.key_material, km.key_material + km.key_material_size);
  uint8_t nonce[16] = {7}, tag[12] = {0};
  ASSERT_EQ(rsa_encrypt_decrypt_secret(k, 0, 0, km.key_material, km.key_material_size, nonce, 16, tag, 12), 0);
  // d is the third pair, so its offset is at byte 2 * 8 = 16. Everything before d_at is header, n
  // and e and has to stay readable.
  uint32_t d_at = clear[16] | clear[17] << 8;
  EXPECT_TRUE(std::equal(clear.begin(), clear.begin() + d_at, km.key_material));
  EXPECT_FALSE(std::equal(clear.begin() + d_at, clear.end(), km.key_material + d_at));
  // Undoing the protection takes the same nonce and the tag as the first call left it.
  ASSERT_EQ(rsa_encrypt_decrypt_secret(k, 1, 0, km.key_material, km.key_material_size, nonce, 16, tag, 12), 0);
  EXPECT_TRUE(std::equal(clear.begin(), clear.end(), km.key_material));

  bytes msg = random_bytes(33);
  run_result sig = run_op(op_on(k, LBX_PURPOSE_SIGN, LBX_PAD_RSA_PKCS1_1_5_SIGN, LBX_DIGEST_SHA_2_256), {msg});
  ASSERT_EQ(sig.rc, 0);
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  // No padding is set because OpenSSL defaults to PKCS #1 v1.5 for RSA, the scheme the key signed
  // with.
  EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, pk.get());
  EXPECT_EQ(EVP_DigestVerify(ctx, sig.out.data(), sig.out.size(), msg.data(), msg.size()), 1);
  EVP_MD_CTX_free(ctx);
}

// An RSA PrivateKeyInfo cut short at any length, or with a length field
// claiming more than follows, is refused as a mismatch and leaves no key
// material behind.
TEST_F(LbxRsa, TruncatedOrOversizedPkcs8FieldsAreRefused) {
  pkey_ptr pk(EVP_RSA_gen(1024));
  PKCS8_PRIV_KEY_INFO *p8 = EVP_PKEY2PKCS8(pk.get());
  unsigned char *der = nullptr;
  const int n = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
  const bytes whole(der, der + n);
  OPENSSL_free(der);
  PKCS8_PRIV_KEY_INFO_free(p8);
  // Each case gets a fresh record, so material left by one import cannot hide in the next. The
  // records stay in live, and the heap check in TearDown would show anything a refused import
  // kept.
  auto refused = [&](const bytes &in, const std::string &what) {
    lbx_operation *k = new_key(LBX_ALG_RSA, 0, {2}, {LBX_DIGEST_SHA_2_256}, {LBX_PAD_RSA_PKCS1_1_5_SIGN});
    EXPECT_EQ(rsa_import(LBX_KEY_FORMAT_PKCS8, k, in.data(), static_cast<uint32_t>(in.size())),
              LBX_ERR_IMPORT_PARAMETER_MISMATCH)
        << what;
    EXPECT_EQ(k->keyblob.keyMaterial.key_material, nullptr) << what;
  };
  // Cuts fall at 1, 8, 15 and so on, a sample that keeps the number of imports down. The bound
  // leaves out the full length, which would be a valid key.
  for (size_t cut = 1; cut < whole.size(); cut += 7) refused(bytes(whole.begin(), whole.begin() + cut), "cut at " + std::to_string(cut));
  // The outer SEQUENCE's two length octets (30 82 hi lo) and the inner
  // OCTET STRING's, each claiming one byte more than there is.
  ASSERT_EQ(whole[0], 0x30);
  ASSERT_EQ(whole[1], 0x82);
  bytes outer = whole;
  outer[3]++;
  refused(outer, "outer length past the end");
  // 4 bytes of outer header, 3 of version and 15 of AlgorithmIdentifier put the OCTET STRING tag
  // at 22, and the low octet of its length at 25.
  const size_t octets = 4 + 3 + 15;  // version, AlgorithmIdentifier
  ASSERT_EQ(whole[octets], 0x04);
  bytes inner = whole;
  // The outer length is still right here, so only a check of the inner field against what follows
  // it can refuse this.
  inner[octets + 3]++;
  refused(inner, "key length past the end");
}

}  // namespace
