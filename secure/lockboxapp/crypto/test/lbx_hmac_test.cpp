// HMAC keys: tags checked against OpenSSL, the MAC-length rules at begin
// and the truncated-tag rules at verification.
#include <openssl/hmac.h>

#include "lbx_test_env.h"

namespace {

// Signs and verifies with HMAC-SHA-256 keys and compares the tags with OpenSSL's HMAC over the
// same key bytes. Signing takes its tag length from the operation, whereas verification takes it
// from the tag presented, and both are held to the minimum stored in the key. The last test covers
// the limits on MAC length, digest count and key size.
class LbxHmac : public LbxTest {
protected:
  lbx_operation *key(uint32_t min_mac = 128) {
    lbx_operation *k = new_key(LBX_ALG_HMAC, 256, {2, 3}, {LBX_DIGEST_SHA_2_256});
    k->keyblob.teeParams.minMacLength = min_mac;
    k->keyblob.teeParams.minMacLength_present = 1;
    EXPECT_EQ(hmac_generate(k), 0);
    return k;
  }
  lbx_operation *op_on(lbx_operation *k, uint32_t purpose, uint32_t mac) {
    lbx_operation *op = operation_on(k, purpose);
    op->algCtx.macLength = mac;
    return op;
  }
  // Computes the full 32-byte tag with the raw key from the blob, so the key must have been
  // generated.
  bytes reference(lbx_operation *k, const bytes &msg) {
    bytes out(32);
    unsigned len = 0;
    HMAC(EVP_sha256(), k->keyblob.keyMaterial.key_material, static_cast<int>(k->keyblob.keyMaterial.key_material_size),
         msg.data(), msg.size(), out.data(), &len);
    return out;
  }
};

TEST_F(LbxHmac, SignMatchesOpenSslAndVerifyTakesATruncatedTag) {
  lbx_operation *k = key();
  bytes msg = random_bytes(77);
  // The message goes in as 30 and 47 bytes, while the reference takes all 77 at once.
  run_result r = run_op(op_on(k, LBX_PURPOSE_SIGN, 256), {bytes(msg.begin(), msg.begin() + 30), bytes(msg.begin() + 30, msg.end())});
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, reference(k, msg));
  bytes tag16(r.out.begin(), r.out.begin() + 16);
  // The operation's MAC length stays 0. The 16 bytes given are 128 bits, just the key's minimum;
  // the 15 tried next are 120 and fall below it.
  EXPECT_EQ(run_op(op_on(k, LBX_PURPOSE_VERIFY, 0), {msg}, tag16).rc, 0);
  EXPECT_EQ(run_op(op_on(k, LBX_PURPOSE_VERIFY, 0), {msg}, bytes(tag16.begin(), tag16.end() - 1)).rc,
            LBX_ERR_INVALID_MAC_LENGTH);
  tag16[7] ^= 0x40;
  EXPECT_EQ(run_op(op_on(k, LBX_PURPOSE_VERIFY, 0), {msg}, tag16).rc, LBX_ERR_VERIFICATION_FAILED);
  // A tag beyond the digest matches only when its extra bytes are zero.
  bytes longer = r.out;
  longer.resize(40, 0);
  EXPECT_EQ(run_op(op_on(k, LBX_PURPOSE_VERIFY, 0), {msg}, longer).rc, 0);
  longer[39] = 1;
  EXPECT_EQ(run_op(op_on(k, LBX_PURPOSE_VERIFY, 0), {msg}, longer).rc, LBX_ERR_VERIFICATION_FAILED);
  EXPECT_EQ(run_op(op_on(k, LBX_PURPOSE_VERIFY, 0), {msg}, bytes(65)).rc, LBX_ERR_VERIFICATION_FAILED);
}

TEST_F(LbxHmac, MacLengthAndKeyRules) {
  lbx_operation *k = key();
  // 264 bits exceed the 256 of SHA-256, and 120 is possible but under the key's minimum, so the
  // two errors differ.
  EXPECT_EQ(hmac_begin(op_on(k, LBX_PURPOSE_SIGN, 264)), LBX_ERR_UNSUPPORTED_MAC_LENGTH);
  EXPECT_EQ(hmac_begin(op_on(k, LBX_PURPOSE_SIGN, 120)), LBX_ERR_INVALID_MAC_LENGTH);
  EXPECT_EQ(hmac_begin(op_on(k, LBX_PURPOSE_ENCRYPT, 128)), LBX_ERR_UNSUPPORTED_PURPOSE);
  lbx_operation *two = new_key(LBX_ALG_HMAC, 128, {2}, {LBX_DIGEST_SHA_2_256, LBX_DIGEST_SHA1});
  two->keyblob.teeParams.minMacLength_present = 1;
  two->keyblob.teeParams.minMacLength = 128;
  EXPECT_EQ(hmac_generate(two), LBX_ERR_UNSUPPORTED_DIGEST);
  // An HMAC key takes one digest. Lowering the count leaves SHA-256, so the key size is the only
  // fault left.
  two->keyblob.teeParams.digestCount = 1;
  // 56 is whole bytes but too short, and 100 is not whole bytes.
  for (uint32_t bits : {56u, 100u}) {
    two->keyblob.teeParams.keySize = bits;
    EXPECT_EQ(hmac_generate(two), LBX_ERR_UNSUPPORTED_KEY_SIZE) << bits;
  }
  lbx_operation *imp = new_key(LBX_ALG_HMAC, 0, {2}, {LBX_DIGEST_SHA1});
  bytes raw = random_bytes(20);
  ASSERT_EQ(hmac_import(LBX_KEY_FORMAT_RAW, imp, raw.data(), 20), 0);
  // 20 raw bytes give 160 bits.
  EXPECT_EQ(imp->keyblob.teeParams.keySize, 160u);
  uint8_t out[4];
  uint32_t written = 3;
  EXPECT_EQ(hmac_export(LBX_KEY_FORMAT_RAW, imp, out, 4, &written), LBX_ERR_UNSUPPORTED_KEY_FORMAT);
  EXPECT_EQ(written, 0u);
}

}  // namespace
