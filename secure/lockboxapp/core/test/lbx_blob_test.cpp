// Key blobs made under one boot state and opened under another: the blob is
// genuine (its MAC holds), yet it asks for an upgrade and its key stays shut.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "koru_services.h"
#include "koru_sw.h"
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
      for (uint32_t j = 0; j < args[a].b.size; j++)
        x = uint8_t((x * 31) ^ static_cast<const uint8_t *>(args[a].b.ptr)[j]);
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
    return blob_of([&](lbx_tee_params &k) {
      k.osVersion = os_version;
      k.osPatchLevel = patch_level;
    });
  }
  // The blob of a 128-bit AES key whose description the filler finishes.
  template <typename Fill>
  std::vector<uint8_t> blob_of(Fill fill) {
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
    k.osVersion = booted_version;
    k.osPatchLevel_present = 1;
    k.osPatchLevel = booted_patch;
    fill(k);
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

// Every field of the description at the widest values of its width (all
// ones, then the top bit with a value of its own for each field) and every
// list at its full count comes back from the blob as it went in.
TEST_F(LbxBlob, EveryFieldOfTheDescriptionComesBackAtItsWidestValues) {
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round == 0 ? "all ones" : "top bit and a value per field");
    uint32_t n = 0;
    auto u32 = [&]() -> uint32_t {
      ++n;
      return round == 0 ? 0xFFFFFFFFu : 0x80000000u | n << 8 | n;
    };
    auto u64 = [&]() -> uint64_t {
      ++n;
      return round == 0 ? ~0ull : 0x8000000000000000ull | uint64_t(n) << 32 | (0xA5000000u + n);
    };
    lbx_tee_params want{};
    std::vector<uint8_t> blob = blob_of([&](lbx_tee_params &k) {
      k.keyId = u64();
      k.purposeCount = LBX_MAX_PURPOSES;
      for (auto &v : k.purposes) v = u32();
      k.keySize = u32();
      k.modeCount = LBX_MAX_MODES;
      for (auto &v : k.modes) v = u32();
      k.digestCount = LBX_MAX_DIGESTS;
      for (auto &v : k.digests) v = u32();
      k.paddingCount = LBX_MAX_PADDINGS;
      for (auto &v : k.paddings) v = u32();
      k.callerNonce = k.includeUniqueId = k.allUsers = k.allApplications = k.exportable = k.rollbackResistant =
          k.allowWhileOnBody = 1;
      k.minMacLength_present = k.ecCurve_present = k.rsaPublicExponent_present = k.blobUsage_present =
          k.minSecondsBetweenOps_present = k.maxUsesPerBoot_present = k.userAuthType_present =
              k.auth_timeout_present = k.origin_present = k.active_date_present = k.origination_expire_present =
                  k.usage_expire_present = k.userId_present = k.creationDateTime_present = 1;
      k.minMacLength = u32();
      k.ecCurve = u32();
      k.rsaPublicExponent = u64();
      k.blobUsage = u32();
      k.minSecondsBetweenOps = u32();
      k.maxUsesPerBoot = u32();
      k.userSecureIdCount = LBX_MAX_USER_SECURE_IDS;
      for (auto &v : k.userSecureIds) v = u64();
      k.userAuthType = u32();
      k.auth_timeout = u32();
      k.origin = u32();
      k.active_date = u64();
      k.origination_expire = u64();
      k.usage_expire = u64();
      k.userId = u32();
      k.creationDateTime = u64();
      want = k;
    });
    ASSERT_FALSE(blob.empty());
    lbx_operation *op = lbx_operation_new();
    ASSERT_NE(op, nullptr);
    ASSERT_EQ(deserializeKeyBlobCommon(op, blob.data(), uint32_t(blob.size()), true, false), 0);
    const lbx_tee_params &got = op->keyblob.teeParams;
    // Both records started zeroed, so their padding agrees too.
    EXPECT_EQ(std::memcmp(&got, &want, sizeof want), 0);
    EXPECT_EQ(got.keyId, want.keyId);
    EXPECT_EQ(got.creationDateTime, want.creationDateTime);
    EXPECT_EQ(got.userSecureIds[LBX_MAX_USER_SECURE_IDS - 1], want.userSecureIds[LBX_MAX_USER_SECURE_IDS - 1]);
    EXPECT_EQ(got.paddings[LBX_MAX_PADDINGS - 1], want.paddings[LBX_MAX_PADDINGS - 1]);
    EXPECT_EQ(got.osPatchLevel, want.osPatchLevel);
    lbx_operation_free(op);
  }
}

// Offsets of the fixed part that the tests below rewrite, and the integrity
// key's derivation inputs, as the blob format has them.
constexpr uint32_t kKmOffset = 0x13F, kKmLength = 0x143, kHmacAt = 0x16B;
constexpr char kHmacLabel[] = "lockboxapp key blob integrity";
constexpr char kHmacContext[] = "HMAC-SHA-256 key of every lockbox blob";

void put_le32_at(std::vector<uint8_t> &b, uint32_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = uint8_t(v >> (8 * i));
}

// Seals a rewritten blob again, as a holder of the device's integrity key
// could: the checks behind the MAC are what is tried.
void remac(std::vector<uint8_t> &b) {
  uint8_t key[32];
  ASSERT_EQ(koru_kdf(nullptr, 0, kHmacLabel, sizeof kHmacLabel - 1, kHmacContext, sizeof kHmacContext - 1, key, 32),
            0);
  std::fill(b.begin() + kHmacAt, b.begin() + kHmacAt + 32, 0);
  uint8_t mac[32];
  koru_sw_buf in{b.data(), uint32_t(b.size())}, out{mac, 32};
  koru_sw_buf_list ol{&out, 1};
  ASSERT_EQ(koru_SW_Hmac(key, 32, &in, 1, &ol, KORU_SW_SHA256), 0u);
  std::copy(mac, mac + 32, b.begin() + kHmacAt);
}

// The key material must lie wholly inside the blob: a length that reaches
// one byte past the end, an offset at the end, or a blob one byte short are
// refused before any material is taken.
TEST_F(LbxBlob, KeyMaterialReachingPastTheBlobIsRefusedBeforeAnythingIsTaken) {
  const std::vector<uint8_t> made = blob_at(1, 1);
  ASSERT_FALSE(made.empty());
  const uint32_t at = LBX_BLOB_HEADER_SIZE, len = uint32_t(made.size());
  struct rewrite {
    const char *what;
    uint32_t offset, length, size;
    int32_t want;
  };
  const rewrite cases[] = {
      {"as made", at, len - at, len, 0},
      {"one byte past the end", at, len - at + 1, len, LBX_ERROR_INVALID_INPUT_LENGTH},
      {"offset at the end", len, 0, len, LBX_ERROR_INVALID_INPUT_LENGTH},
      {"blob one byte short", at, len - at, len - 1, LBX_ERROR_INVALID_INPUT_LENGTH},
      {"length that wraps", at, 0xFFFFFFFFu, len, LBX_ERROR_INVALID_INPUT_LENGTH},
  };
  for (const rewrite &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> b = made;
    put_le32_at(b, kKmOffset, c.offset);
    put_le32_at(b, kKmLength, c.length);
    b.resize(c.size);
    remac(b);
    lbx_operation *op = lbx_operation_new();
    ASSERT_NE(op, nullptr);
    EXPECT_EQ(deserializeKeyBlobCommon(op, b.data(), uint32_t(b.size()), true, true), c.want);
    if (c.want != 0) {
      EXPECT_EQ(op->keyblob.keyMaterial.key_material, nullptr);
    }
    lbx_operation_free(op);
  }
  // The fixed part alone is no blob.
  lbx_operation *op = lbx_operation_new();
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(deserializeKeyBlobCommon(op, made.data(), LBX_BLOB_HEADER_SIZE, true, true), LBX_ERROR_INVALID_KEY_BLOB);
  lbx_operation_free(op);
}

}  // namespace
