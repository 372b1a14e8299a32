// AES operations checked against OpenSSL: GCM with its held-back tag, CBC
// with PKCS #7, CTR across partial blocks, and the nonce and key rules.
#include <openssl/evp.h>

#include "lbx_test_env.h"

namespace {

// Drives the AES functions through key generation, begin, update and finish, and compares their
// output with what OpenSSL's EVP layer gives for the same key. A test makes a key, edits its
// parameters in place, then builds an operation whose mode, padding, MAC length and any nonce must
// be set before begin. CBC and CTR results are compared with a one-shot EVP reference, while GCM
// output is opened by EVP directly. Import, export and the in-place key-blob cipher are called
// without an operation.
bytes ossl_cipher(const EVP_CIPHER *c, const bytes &key, const bytes &iv, const bytes &in, bool enc, bool pad) {
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, c, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), enc ? 1 : 0);
  // EVP pads by default, so the unpadded reference needs this call, after the init that sets up
  // the context and before any data.
  EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0);
  // The 32 spare bytes cover the padding, at most one 16-byte block: a 16-byte message gives 32
  // bytes in a 48-byte buffer.
  bytes out(in.size() + 32);
  int n = 0, m = 0;
  EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_CipherFinal_ex(ctx, out.data() + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + m));
  return out;
}

// Copies the raw key out of the key's blob for OpenSSL to use, so the key must have been generated
// first.
bytes key_of(const lbx_operation *k) {
  return bytes(k->keyblob.keyMaterial.key_material,
               k->keyblob.keyMaterial.key_material + k->keyblob.keyMaterial.key_material_size);
}

class LbxAes : public LbxTest {
protected:
  // The minimum MAC length is set before generation, because a GCM key without one is refused.
  // EXPECT is used since the ASSERT macros return without a value and cannot stand in a function
  // that returns one, so a failed generation still hands the key back.
  lbx_operation *gcm_key(uint32_t min_mac = 128, bool caller_nonce = false) {
    lbx_operation *k = new_key(LBX_ALG_AES, 256, {0, 1}, {}, {LBX_PAD_NONE}, {LBX_MODE_GCM});
    k->keyblob.teeParams.minMacLength = min_mac;
    k->keyblob.teeParams.minMacLength_present = 1;
    k->keyblob.teeParams.callerNonce = caller_nonce;
    EXPECT_EQ(aes_generate(k), 0);
    return k;
  }
  // Mode and padding count only with their present flags set. The MAC length has no flag set here
  // and stays 0 for modes without a tag.
  lbx_operation *op_on(lbx_operation *k, uint32_t purpose, uint32_t mode, uint32_t padding, uint32_t mac = 0) {
    lbx_operation *op = operation_on(k, purpose);
    op->algCtx.mode = mode;
    op->algCtx.mode_present = 1;
    op->algCtx.padding = padding;
    op->algCtx.padding_present = 1;
    op->algCtx.macLength = mac;
    return op;
  }
};

TEST_F(LbxAes, GcmEncryptsWithARandomNonceAndOpenSslDecrypts) {
  lbx_operation *k = gcm_key();
  lbx_operation *op = op_on(k, LBX_PURPOSE_ENCRYPT, LBX_MODE_GCM, LBX_PAD_NONE, 128);
  bytes msg = random_bytes(100);
  run_result r = run_op(op, {msg});
  ASSERT_EQ(r.rc, 0);
  // No nonce was set, so begin picked one and left it in the operation, where the decrypting side
  // reads it after the run.
  ASSERT_EQ(op->algCtx.nonceLen, 12u);
  // 100 bytes of ciphertext followed by the 128-bit tag, 16 bytes, make 116.
  ASSERT_EQ(r.out.size(), 116u);
  bytes nonce(op->algCtx.nonce, op->algCtx.nonce + 12);

  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  bytes key = key_of(k);
  EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data());
  bytes plain(100);
  int n = 0;
  EVP_DecryptUpdate(ctx, plain.data(), &n, r.out.data(), 100);
  // The tag must be in place before the final call, which returns 1 only if it matches.
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, r.out.data() + 100);
  int m = 0;
  EXPECT_EQ(EVP_DecryptFinal_ex(ctx, plain.data() + n, &m), 1);
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_EQ(plain, msg);
}

TEST_F(LbxAes, GcmDecryptionHoldsTheTagBackAndRefusesAFlippedBit) {
  lbx_operation *k = gcm_key();
  lbx_operation *enc = op_on(k, LBX_PURPOSE_ENCRYPT, LBX_MODE_GCM, LBX_PAD_NONE, 128);
  bytes msg = random_bytes(100);
  run_result sealed = run_op(enc, {msg});
  ASSERT_EQ(sealed.rc, 0);
  bytes nonce(enc->algCtx.nonce, enc->algCtx.nonce + 12);
  bytes ct(sealed.out.begin(), sealed.out.begin() + 100), tag(sealed.out.begin() + 100, sealed.out.end());

  // The same ciphertext is opened twice, first with the true tag and then with the lowest bit of
  // its last byte flipped.
  for (int flip = 0; flip < 2; flip++) {
    lbx_operation *op = op_on(k, LBX_PURPOSE_DECRYPT, LBX_MODE_GCM, LBX_PAD_NONE, 128);
    set_nonce(op, nonce);
    ASSERT_EQ(aes_begin(op), 0);
    bytes out(200);
    uint32_t len = 200, used = 0;
    ASSERT_EQ(aes_update(op, ct.data(), 100, out.data(), &len, &used), 0);
    // Decryption cannot know which bytes are the tag until the input ends, so it keeps the newest
    // 16 back: 100 in, 84 out.
    EXPECT_EQ(len, 84u);
    bytes t = tag;
    if (flip) t[15] ^= 1;
    len = 200;
    // The 16 tag bytes push out the 16 ciphertext bytes held so far, which land at offset 84 and
    // complete the 100. The tag itself is now what is held.
    ASSERT_EQ(aes_update(op, t.data(), 16, out.data() + 84, &len, &used), 0);
    EXPECT_EQ(len, 16u);
    // This holds in the flipped pass too: the plaintext is already out before the tag is checked,
    // so a caller must not rely on it until the finish returns 0.
    EXPECT_EQ(bytes(out.begin(), out.begin() + 100), msg);
    len = 100;
    EXPECT_EQ(aes_finish(op, nullptr, 0, nullptr, 0, out.data(), &len), flip ? LBX_ERR_VERIFICATION_FAILED : 0);
  }
  // Fewer bytes than the tag: the finish has no tag to check.
  lbx_operation *op = op_on(k, LBX_PURPOSE_DECRYPT, LBX_MODE_GCM, LBX_PAD_NONE, 128);
  set_nonce(op, nonce);
  EXPECT_EQ(run_op(op, {bytes(10)}).rc, LBX_ERR_UNSUPPORTED_MAC_LENGTH);
}

TEST_F(LbxAes, BeginChecksInTheirOrder) {
  lbx_operation *k = gcm_key(128);
  // Each row shows which check answers first. A MAC length of 96 is well formed but below the
  // key's minimum of 128. 100 is below it as well, yet gets the unsupported error, so the length
  // itself is judged before it is compared with the minimum. The last row decrypts without a
  // nonce.
  struct row {
    uint32_t purpose, mode, padding, mac;
    int32_t want;
  } rows[] = {
      {2, LBX_MODE_GCM, LBX_PAD_NONE, 128, LBX_ERR_UNSUPPORTED_PURPOSE},
      {0, LBX_MODE_CBC, LBX_PAD_NONE, 128, LBX_ERR_INCOMPATIBLE_BLOCK_MODE},
      {0, LBX_MODE_GCM, LBX_PAD_NONE, 96, LBX_ERR_INVALID_MAC_LENGTH},
      {0, LBX_MODE_GCM, LBX_PAD_NONE, 100, LBX_ERR_UNSUPPORTED_MAC_LENGTH},
      {0, LBX_MODE_GCM, LBX_PAD_PKCS7, 128, LBX_ERR_INCOMPATIBLE_PADDING_MODE},
      {1, LBX_MODE_GCM, LBX_PAD_NONE, 128, LBX_ERR_INVALID_NONCE},
  };
  for (const row &r : rows) {
    lbx_operation *op = op_on(k, r.purpose, r.mode, r.padding, r.mac);
    EXPECT_EQ(aes_begin(op), r.want) << r.purpose << " " << r.mode << " " << r.mac;
    // A refused begin must leave no cipher handle behind.
    EXPECT_EQ(op->algCtx.cipherHandle, 0u);
  }
  lbx_operation *op = op_on(k, LBX_PURPOSE_ENCRYPT, LBX_MODE_GCM, LBX_PAD_NONE, 128);
  set_nonce(op, bytes(12));
  EXPECT_EQ(aes_begin(op), LBX_ERR_CALLER_NONCE_PROHIBITED);
  // This key permits a caller's nonce, so the refusal that follows is about its length: 16 bytes
  // where GCM here takes 12.
  lbx_operation *ck = gcm_key(128, true);
  op = op_on(ck, LBX_PURPOSE_ENCRYPT, LBX_MODE_GCM, LBX_PAD_NONE, 128);
  set_nonce(op, bytes(16));
  EXPECT_EQ(aes_begin(op), LBX_ERR_INVALID_NONCE);
}

TEST_F(LbxAes, CbcWithPkcs7MatchesOpenSslAndKeepsTheLastBlockForTheFinish) {
  // Both paddings are allowed, so that the one key serves the padded and the unpadded operations
  // below.
  lbx_operation *k = new_key(LBX_ALG_AES, 128, {0, 1}, {}, {LBX_PAD_PKCS7, LBX_PAD_NONE}, {LBX_MODE_CBC});
  ASSERT_EQ(aes_generate(k), 0);
  bytes iv = random_bytes(16), msg = random_bytes(16);
  // OpenSSL needs the same IV, so the key must permit a caller's nonce before an encryption that
  // sets one begins.
  k->keyblob.teeParams.callerNonce = 1;
  lbx_operation *enc = op_on(k, LBX_PURPOSE_ENCRYPT, LBX_MODE_CBC, LBX_PAD_PKCS7);
  set_nonce(enc, iv);
  run_result r = run_op(enc, {msg});
  ASSERT_EQ(r.rc, 0);
  // A message of exactly one block gains a whole block of padding, so both sides give 32 bytes.
  EXPECT_EQ(r.out, ossl_cipher(EVP_aes_128_cbc(), key_of(k), iv, msg, true, true));

  lbx_operation *dec = op_on(k, LBX_PURPOSE_DECRYPT, LBX_MODE_CBC, LBX_PAD_PKCS7);
  set_nonce(dec, iv);
  ASSERT_EQ(aes_begin(dec), 0);
  bytes out(64);
  uint32_t len = 64, used = 0;
  ASSERT_EQ(aes_update(dec, r.out.data(), 32, out.data(), &len, &used), 0);
  // The last block may be padding, so update returns 16 of the 32 bytes and holds the rest. The
  // finish finds 16 bytes of padding there and returns none.
  EXPECT_EQ(len, 16u);
  uint32_t tail = 48;
  ASSERT_EQ(aes_finish(dec, nullptr, 0, nullptr, 0, out.data() + 16, &tail), 0);
  EXPECT_EQ(tail, 0u);
  EXPECT_EQ(bytes(out.begin(), out.begin() + 16), msg);

  // Unpadded, 20 bytes leave a partial block that nothing can finish.
  lbx_operation *raw = op_on(k, LBX_PURPOSE_ENCRYPT, LBX_MODE_CBC, LBX_PAD_NONE);
  set_nonce(raw, iv);
  ASSERT_EQ(aes_begin(raw), 0);
  len = 64;
  ASSERT_EQ(aes_update(raw, msg.data(), 16, out.data(), &len, &used), 0);
  ASSERT_EQ(aes_update(raw, msg.data(), 4, out.data(), &len, &used), 0);
  len = 64;
  EXPECT_EQ(aes_finish(raw, nullptr, 0, nullptr, 0, out.data(), &len), LBX_ERR_INVALID_INPUT_LENGTH);

  // Bad padding after decryption is refused.
  bytes forged = ossl_cipher(EVP_aes_128_cbc(), key_of(k), iv, bytes(16, 0x11), true, false);
  lbx_operation *bad = op_on(k, LBX_PURPOSE_DECRYPT, LBX_MODE_CBC, LBX_PAD_PKCS7);
  set_nonce(bad, iv);
  EXPECT_EQ(run_op(bad, {forged}).rc, LBX_ERR_INVALID_ARGUMENT);
}

TEST_F(LbxAes, CtrDeliversEveryByteInItsOwnUpdate) {
  lbx_operation *k = new_key(LBX_ALG_AES, 192, {0}, {}, {LBX_PAD_NONE}, {LBX_MODE_CTR});
  k->keyblob.teeParams.callerNonce = 1;
  ASSERT_EQ(aes_generate(k), 0);
  bytes iv = random_bytes(16), msg = random_bytes(32);
  iv[15] = 0xFF;  // the counter carries into the next byte within the run
  lbx_operation *op = op_on(k, LBX_PURPOSE_ENCRYPT, LBX_MODE_CTR, LBX_PAD_NONE);
  set_nonce(op, iv);
  ASSERT_EQ(aes_begin(op), 0);
  bytes out;
  size_t at = 0;
  // The cuts fall inside blocks: 5 and 7 end at byte 12 of the first block, and the 20 after them
  // cross into the second. Each update must return as many bytes as it took.
  for (size_t n : {5u, 7u, 20u}) {
    bytes buf(64);
    uint32_t len = 64, used = 0;
    ASSERT_EQ(aes_update(op, msg.data() + at, static_cast<uint32_t>(n), buf.data(), &len, &used), 0);
    EXPECT_EQ(len, n);
    out.insert(out.end(), buf.begin(), buf.begin() + len);
    at += n;
  }
  uint32_t len = 16;
  bytes buf(16);
  ASSERT_EQ(aes_finish(op, nullptr, 0, nullptr, 0, buf.data(), &len), 0);
  EXPECT_EQ(len, 0u);
  // OpenSSL encrypts the message in one call, so equality shows that the keystream position
  // survives from one update to the next.
  EXPECT_EQ(out, ossl_cipher(EVP_aes_192_ctr(), key_of(k), iv, msg, true, false));
}

TEST_F(LbxAes, ImportTakesItsSizeFromTheKeyAndExportIsRefused) {
  // A size of 0 leaves the choice to the key: 24 bytes become 192 bits. A stated 256 conflicts
  // with those 24 bytes, and 20 bytes, 160 bits, are no AES size.
  lbx_operation *k = new_key(LBX_ALG_AES, 0, {0});
  bytes raw = random_bytes(24);
  EXPECT_EQ(aes_import(LBX_KEY_FORMAT_PKCS8, k, raw.data(), 24), LBX_ERR_UNSUPPORTED_KEY_FORMAT);
  ASSERT_EQ(aes_import(LBX_KEY_FORMAT_RAW, k, raw.data(), 24), 0);
  EXPECT_EQ(k->keyblob.teeParams.keySize, 192u);
  lbx_operation *k2 = new_key(LBX_ALG_AES, 256, {0});
  EXPECT_EQ(aes_import(LBX_KEY_FORMAT_RAW, k2, raw.data(), 24), LBX_ERR_IMPORT_PARAMETER_MISMATCH);
  lbx_operation *k3 = new_key(LBX_ALG_AES, 0, {0});
  EXPECT_EQ(aes_import(LBX_KEY_FORMAT_RAW, k3, raw.data(), 20), LBX_ERR_UNSUPPORTED_KEY_SIZE);
  uint8_t out[8];
  // Starts nonzero to show that a refused export clears the count.
  uint32_t written = 7;
  EXPECT_EQ(aes_export(LBX_KEY_FORMAT_X509, k, out, 8, &written), LBX_ERR_UNSUPPORTED_KEY_FORMAT);
  EXPECT_EQ(written, 0u);
  // A GCM key needs a minimum MAC length in range.
  lbx_operation *g = new_key(LBX_ALG_AES, 256, {0}, {}, {}, {LBX_MODE_GCM});
  EXPECT_EQ(aes_generate(g), LBX_ERR_MISSING_MIN_MAC_LENGTH);
  g->keyblob.teeParams.minMacLength_present = 1;
  // 136 is a multiple of 8 but exceeds the 128 bits of a full GCM tag.
  g->keyblob.teeParams.minMacLength = 136;
  EXPECT_EQ(aes_generate(g), LBX_ERR_UNSUPPORTED_MIN_MAC_LENGTH);
}

TEST_F(LbxAes, KeyBlobCipherRefusesAnOddKeyAndATamperedTag) {
  bytes key(20), nonce = random_bytes(16), tag(12), data = random_bytes(32);
  // The first argument is 0 to encrypt and 1 to decrypt. The data is changed in place, and the tag
  // is written by the first and checked by the second.
  EXPECT_EQ(LBX2_Cipher_keyBlob(0, key.data(), 20, nonce.data(), 16, tag.data(), 12, data.data(), 32),
            LBX_ERR_UNSUPPORTED_KEY_SIZE);
  key = random_bytes(32);
  bytes clear = data;
  ASSERT_EQ(LBX2_Cipher_keyBlob(0, key.data(), 32, nonce.data(), 16, tag.data(), 12, data.data(), 32), 0);
  EXPECT_NE(data, clear);
  // The failing decryption works on a copy, because it wipes its buffer and the good one below
  // still needs the ciphertext.
  bytes copy = data;
  tag[0] ^= 1;
  EXPECT_NE(LBX2_Cipher_keyBlob(1, key.data(), 32, nonce.data(), 16, tag.data(), 12, copy.data(), 32), 0);
  EXPECT_EQ(copy, bytes(32, 0)) << "unauthenticated plaintext left behind";
  tag[0] ^= 1;
  ASSERT_EQ(LBX2_Cipher_keyBlob(1, key.data(), 32, nonce.data(), 16, tag.data(), 12, data.data(), 32), 0);
  EXPECT_EQ(data, clear);
}

}  // namespace
