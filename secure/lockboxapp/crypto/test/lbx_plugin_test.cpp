// Plug-in data in key blobs, and the algorithm table's lookup.
#include <cstring>

#include "koru_bigint.h"

#include "lbx_test_env.h"

namespace {

class LbxPlugin : public LbxTest {};

TEST_F(LbxPlugin, SecureProcessorDataMovesThroughBlobsButIsNeverUsed) {
  lbx_operation *k = new_key(LBX_ALG_RSA, 2048, {2});
  bytes block(197, 0);
  const uint8_t kind[8] = {0x5F, 0x65, 0x73, 0x75, 0, 0, 0, 0};
  std::memcpy(block.data(), kind, 8);
  EXPECT_EQ(spu_plugin_deserialize(block.data(), 196, k), LBX_ERR_INVALID_KEY_BLOB);
  ASSERT_EQ(spu_plugin_deserialize(block.data(), 197, k), 0);
  EXPECT_EQ(lbx_is_spu_key(k), 0) << "byte 12 is zero";
  k->keyblob.pluginData[12] = 1;
  EXPECT_EQ(lbx_is_spu_key(k), 1);
  EXPECT_EQ(generateKeySpu(k), LBX_ERR_SPU_NOT_OFFERED);

  k->keyblob.keyMaterial.key_material_size = 32;
  bytes blob(1024, 0xEE);
  uint32_t added = 0;
  EXPECT_EQ(spu_plugin_serialize(blob.data(), k, 201, &added), LBX_ERR_INSUFFICIENT_BUFFER_SPACE);
  ASSERT_EQ(spu_plugin_serialize(blob.data(), k, 202, &added), 0);
  EXPECT_EQ(added, 202u);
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
  args[1].b.size -= 4;
  return 0;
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
  big.insert(big.begin(), {0x01, 0x00, 0x00, 0x00});  // 4128 bits
  koru_util_free_s_bigint(n);
  ASSERT_EQ(lbx2_rsa_init_key(&n, big.data(), 516), 0);
  EXPECT_EQ(lbx2_bigint_to_bin(out.data(), &len, n, 512), -1);
  EXPECT_EQ(len, 0u);
  koru_util_free_s_bigint(n);

  lbx_operation *op = new_key(LBX_ALG_AES, 128, {0});
  op->algCtx.mode = 4;
  EXPECT_EQ(LBX2_SW_SetParam(op, 4, nullptr, 0), LBX_ERR_UNSUPPORTED_BLOCK_MODE);
  EXPECT_EQ(op->algCtx.cipherHandle, 0u);

  fk.services[11] = Object{short_kdf, 0};
  uint8_t in[8] = {1}, key[32];
  EXPECT_EQ(lbx_crypto_device_kdf(in, 8, key, 32), -1);
}

}  // namespace
