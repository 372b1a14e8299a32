// Plug-in data in key blobs, the algorithm table's lookup, and what a row's
// finish leaves behind when it fails.
#include <cstring>
#include <vector>

#include "koru_bigint.h"

#include "lbx_test_env.h"

namespace {

// Tests the code around the algorithms: plug-in data carried in key blobs, the table that maps an
// algorithm number to its functions, and wrappers for big numbers, cipher setup and key
// derivation. The plug-in test loads a block into a key, writes it to a blob and releases it. The
// memory test goes through the table's functions as a caller would, and compares heap use before
// begin with heap use after a failed finish.
class LbxPlugin : public LbxTest {};

TEST_F(LbxPlugin, SecureProcessorDataMovesThroughBlobsButIsNeverUsed) {
  lbx_operation *k = new_key(LBX_ALG_RSA, 2048, {2});
  bytes block(197, 0);
  const uint8_t kind[8] = {0x5F, 0x65, 0x73, 0x75, 0, 0, 0, 0};
  std::memcpy(block.data(), kind, 8);
  // The block must be 197 bytes, and one byte less is refused before the same data is accepted.
  EXPECT_EQ(spu_plugin_deserialize(block.data(), 196, k), LBX_ERR_INVALID_KEY_BLOB);
  ASSERT_EQ(spu_plugin_deserialize(block.data(), 197, k), 0);
  EXPECT_EQ(lbx_is_spu_key(k), 0) << "byte 12 is zero";
  // Byte 12 of the stored data alone switches the answer, yet generation is still refused for such
  // a key.
  k->keyblob.pluginData[12] = 1;
  EXPECT_EQ(lbx_is_spu_key(k), 1);
  EXPECT_EQ(generateKeySpu(k), LBX_ERR_SPU_NOT_OFFERED);

  k->keyblob.keyMaterial.key_material_size = 32;
  bytes blob(1024, 0xEE);
  uint32_t added = 0;
  // Serializing adds 202 bytes, the 197 of data and 5 more, so room for 201 is too little.
  EXPECT_EQ(spu_plugin_serialize(blob.data(), k, 201, &added), LBX_ERR_INSUFFICIENT_BUFFER_SPACE);
  ASSERT_EQ(spu_plugin_serialize(blob.data(), k, 202, &added), 0);
  EXPECT_EQ(added, 202u);
  // The data's offset, 432, is stored low byte first at 355, and its length, 197, at 359. The
  // comparison below finds the data at that offset.
  EXPECT_EQ(blob[355] | blob[356] << 8, 432);
  EXPECT_EQ(blob[359], 197);
  EXPECT_EQ(std::memcmp(blob.data() + 432, k->keyblob.pluginData, 197), 0);
  k->keyblob.keyMaterial.key_material_size = 0;
  EXPECT_EQ(spu_plugin_release(k), 0);
  EXPECT_EQ(k->keyblob.pluginData, nullptr);
}

TEST_F(LbxPlugin, TableFindsEachRowAndOnlyAsymmetricRowsDescribePublicKeys) {
  EXPECT_EQ(lbx_get_alg_ops(2), nullptr);
  for (uint32_t alg : {1u, 3u, 32u, 128u}) {
    const lbx_alg_ops *ops = lbx_get_alg_ops(alg);
    ASSERT_NE(ops, nullptr);
    EXPECT_EQ(ops->algorithm, alg);
    EXPECT_EQ(ops->public_key_info != nullptr, alg == 1 || alg == 3);
    EXPECT_EQ(ops->key_upgrade != nullptr, alg == 1);
  }
}

}  // namespace

namespace {

class LbxWrappers : public LbxTest {};

// A crypto service whose derivation answers a few bytes short.
int32_t short_kdf(uint32_t, uint32_t op, ObjectArg *args, ObjectCounts counts) {
  if ((op & 0xffff) >= 0xfffe) return 0;
  if (op != 2 || counts != 0x11) return 2;
  std::memset(args[1].b.ptr, 0x42, args[1].b.size);
  // The whole buffer is filled, but the size reported is 4 less: 28 for a 32-byte key. Only the
  // size shows that the result is short.
  args[1].b.size -= 4;
  return 0;
}

// Finish ends an operation without an abort behind it, so a signing finish
// that runs out of heap must still give back the digest context begin made.
TEST_F(LbxPlugin, SigningFinishOutOfMemoryGivesBackItsDigestContext) {
  struct row {
    uint32_t alg, bits, padding;
  } rows[] = {{LBX_ALG_RSA, 512, LBX_PAD_RSA_PKCS1_1_5_SIGN}, {LBX_ALG_EC, 256, 0}};
  warm_rsa_generation();
  // A fatal failure in a helper returns only from the helper, so the test has to stop itself.
  if (HasFatalFailure()) return;
  for (const row &r : rows) {
    SCOPED_TRACE(r.alg);
    lbx_operation *k = new_key(r.alg, r.bits, {2}, {LBX_DIGEST_SHA_2_256}, {r.padding});
    k->keyblob.teeParams.rsaPublicExponent = 65537;
    k->keyblob.teeParams.rsaPublicExponent_present = 1;
    const lbx_alg_ops *ops = lbx_get_alg_ops(r.alg);
    ASSERT_EQ(ops->generate(k), 0);
    lbx_operation *op = operation_on(k, LBX_PURPOSE_SIGN);
    op->algCtx.digest = LBX_DIGEST_SHA_2_256;
    op->algCtx.digest_present = 1;
    op->algCtx.padding = r.padding;
    op->algCtx.padding_present = 1;
    // Taken after the key and operation exist, so a difference at the end comes from begin, update
    // or finish.
    const uint32_t held = heap_allocated();
    ASSERT_EQ(ops->begin(op), 0);
    bytes msg(40, 7), out(256);
    uint32_t out_len = 0, consumed = 0;
    ASSERT_EQ(ops->update(op, msg.data(), 40, out.data(), &out_len, &consumed), 0);
    std::vector<void *> filler;
    // Takes blocks of each size until none is left, halving from 1 MiB down to a single byte, so
    // the finish finds no room for even a small allocation.
    for (uint32_t size = 1u << 20; size > 0; size /= 2)
      while (void *p = koru_malloc(size)) filler.push_back(p);
    out_len = 256;
    EXPECT_EQ(ops->finish(op, nullptr, 0, nullptr, 0, out.data(), &out_len), LBX_ERR_MEMORY_ALLOCATION_FAILED);
    // The filler has to go back before the count is compared, or it would be counted as held.
    for (void *p : filler) koru_free(p);
    EXPECT_EQ(heap_allocated(), held);
  }
}

TEST_F(LbxWrappers, BigNumbersModesAndTheDeviceDerivationRefuseWhatDoesNotFit) {
  s_bigint *n = nullptr;
  bytes big(512, 0xAB);
  ASSERT_EQ(lbx2_rsa_init_key(&n, big.data(), 512), 0);
  bytes out(520);
  uint32_t len = 0;
  EXPECT_EQ(lbx2_bigint_to_bin(out.data(), &len, n, 512), 0);
  EXPECT_EQ(len, 512u);
  EXPECT_EQ(bytes(out.begin(), out.begin() + 512), big);
  // The top byte is nonzero, so the number needs all 516 bytes and cannot fit the 512 asked for.
  // The call must fail and clear the length instead of cutting the value.
  big.insert(big.begin(), {0x01, 0x00, 0x00, 0x00});  // 4128 bits
  koru_util_free_s_bigint(n);
  ASSERT_EQ(lbx2_rsa_init_key(&n, big.data(), 516), 0);
  EXPECT_EQ(lbx2_bigint_to_bin(out.data(), &len, n, 512), -1);
  EXPECT_EQ(len, 0u);
  koru_util_free_s_bigint(n);

  lbx_operation *op = new_key(LBX_ALG_AES, 128, {0});
  op->algCtx.mode = 4;
  EXPECT_EQ(LBX2_SW_SetParam(op, 4, nullptr, 0), LBX_ERR_UNSUPPORTED_BLOCK_MODE);
  // The refused mode must not leave a cipher handle in the operation.
  EXPECT_EQ(op->algCtx.cipherHandle, 0u);

  // Puts the short derivation in the slot the device derivation calls. The service itself reports
  // success, so the -1 comes from comparing the size returned with the 32 bytes wanted.
  fk.services[11] = Object{short_kdf, 0};
  uint8_t in[8] = {1}, key[32];
  EXPECT_EQ(lbx_crypto_device_kdf(in, 8, key, 32), -1);
}

}  // namespace
