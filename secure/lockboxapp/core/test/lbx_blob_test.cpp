// Key blobs made under one boot state and opened under another: the blob is
// genuine (its MAC holds), yet it asks for an upgrade and its key stays shut.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "koru_services.h"
#include "lbx_internal.h"
#include "tessera_fake_kernel.h"

namespace {

constexpr uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// The crypto service's key derivations (1: from a key or the device key,
// 2: the device KDF), standing in for the hardware key: the same inputs
// always give the same key.
int32_t kdf_invoke(uint32_t, uint32_t op, ObjectArg *args, ObjectCounts counts) {
  if ((op & 0xffff) >= 0xfffe) return Object_OK;
  if (op != 1 && op != 2) return Object_ERROR_INVALID;
  const uint32_t inputs = counts & 0xF;
  ObjectBuf &out = args[inputs].b;
  for (uint32_t i = 0; i < out.size; i++) {
    uint8_t x = uint8_t(0x3C + i + op);
    for (uint32_t a = 0; a < inputs; a++)
      for (uint32_t j = 0; j < args[a].b.size; j++) x = uint8_t((x * 31) ^ static_cast<const uint8_t *>(args[a].b.ptr)[j]);
    static_cast<uint8_t *>(out.ptr)[i] = x;
  }
  return Object_OK;
}

class LbxBlob : public TesseraStarted {
protected:
  void SetUp() override {
    TesseraStarted::SetUp();
    fk.services[KORU_SVC_CRYPTO] = Object{kdf_invoke, 0};
  }
  // A 128-bit AES key's blob as this build writes it, at the boot state given.
  std::vector<uint8_t> blob_at(uint32_t os_version, uint32_t patch_level) {
    lbx_operation *op = lbx_operation_new();
    EXPECT_NE(op, nullptr);
    if (op == nullptr) return {};
    uint32_t booted_version = 0, booted_patch = 0;  // the boot state the key is bound to
    EXPECT_EQ(lbx_query_boot_state(op, &booted_version, &booted_patch), 0);
    lbx_tee_params &k = op->keyblob.teeParams;
    k.magic = 0x4C425844;
    k.version = 2;
    k.revision = 3;
    k.algorithm_present = 1;
    k.algorithm = LBX_ALG_AES;
    k.keySize_present = 1;
    k.keySize = 128;
    k.noAuthRequired = 1;
    k.osVersion_present = 1;
    k.osVersion = os_version;
    k.osPatchLevel_present = 1;
    k.osPatchLevel = patch_level;
    auto *km = static_cast<uint8_t *>(koru_malloc(sizeof kKey));
    EXPECT_NE(km, nullptr);
    std::memcpy(km, kKey, sizeof kKey);
    op->keyblob.keyMaterial = lbx_key_material{km, sizeof kKey};
    std::vector<uint8_t> out(4096);
    lbx_rsp rsp{out.data(), 0, uint32_t(out.size())};
    EXPECT_EQ(serializeKeyBlob(op, &rsp), 0);
    out.resize(rsp.used);
    lbx_operation_free(op);
    return out;
  }
};

TEST_F(LbxBlob, ABlobFromAnotherOsVersionOrPatchLevelAsksForAnUpgradeAndIsNotOpened) {
  // This system boots at OS version 1, patch level 1.
  struct state {
    uint32_t version, patch;
    int32_t want;
  };
  const state cases[] = {
      {1, 1, 0},
      {1, 0, LBX_ERROR_KEY_REQUIRES_UPGRADE},
      {1, 2, LBX_ERROR_KEY_REQUIRES_UPGRADE},
      {0, 1, LBX_ERROR_KEY_REQUIRES_UPGRADE},
      {2, 1, LBX_ERROR_KEY_REQUIRES_UPGRADE},
      {1, 0x100 + 1, LBX_ERROR_KEY_REQUIRES_UPGRADE},  // differs only above the low byte
  };
  for (const state &c : cases) {
    SCOPED_TRACE(testing::Message() << "version " << c.version << " patch " << c.patch);
    std::vector<uint8_t> blob = blob_at(c.version, c.patch);
    ASSERT_FALSE(blob.empty());
    // Read without the version check, the blob is sound: only the boot
    // state tells it apart.
    lbx_operation *op = lbx_operation_new();
    ASSERT_NE(op, nullptr);
    EXPECT_EQ(deserializeKeyBlobCommon(op, blob.data(), uint32_t(blob.size()), false, false), 0);
    EXPECT_EQ(op->keyblob.teeParams.osPatchLevel, c.patch);
    lbx_operation_free(op);

    op = lbx_operation_new();
    ASSERT_NE(op, nullptr);
    EXPECT_EQ(deserializeKeyBlobCommon(op, blob.data(), uint32_t(blob.size()), true, true), c.want);
    if (c.want == 0) {
      ASSERT_EQ(op->keyblob.keyMaterial.key_material_size, sizeof kKey);
      EXPECT_EQ(std::memcmp(op->keyblob.keyMaterial.key_material, kKey, sizeof kKey), 0);
    } else {
      EXPECT_EQ(op->keyblob.keyMaterial.key_material, nullptr);  // the key was never unwrapped
    }
    lbx_operation_free(op);

    // The commands that take a blob answer the same and give nothing out.
    std::vector<uint8_t> out(2048, 0xA5);
    lbx_rsp rsp{out.data(), 0, uint32_t(out.size())};
    EXPECT_EQ(getKeyCharacteristics(blob.data(), uint32_t(blob.size()), Object{nullptr, 0}, &rsp), c.want);
    if (c.want != 0) {
      EXPECT_EQ(rsp.used, 0u);
      EXPECT_EQ(out, std::vector<uint8_t>(2048, 0xA5));
    } else {
      EXPECT_GT(rsp.used, 0u);
    }
  }
}

}  // namespace
