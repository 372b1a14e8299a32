// Plug-in data in key blobs, and the algorithm table's lookup.
#include <cstring>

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
