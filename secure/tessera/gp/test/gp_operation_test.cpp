// GP operation handles: the algorithm table at its key-size and mode
// boundaries, the info functions, reset and the handle checks.
#include "gp_crypto_test.h"
#include "gp_operation.h"
#include "koru_sw.h"

namespace {

using GpOperation = GpCrypto;

// Sizes are key bits. HMAC_SHA1 takes 80 and 512, refuses 72 and 520 as out of range, and refuses
// 84 because it is not a multiple of 8. AES at 192 bits passes for CTS but not for XTS. A digest
// has no key and takes size 0, so MD5 with 128 is refused.
TEST_F(GpOperation, AllocationTakesTheModesAndKeySizesOfEachAlgorithm) {
  const TEE_Result ok = TEE_SUCCESS, no = TEE_ERROR_NOT_SUPPORTED;
  struct row {
    uint32_t alg, mode, size;
    TEE_Result expect;
  } rows[] = {
      {TEE_ALG_AES_XTS, TEE_MODE_ENCRYPT, 192, no},
      {TEE_ALG_AES_XTS, TEE_MODE_ENCRYPT, 128, ok},
      {TEE_ALG_AES_CCM, TEE_MODE_DECRYPT, 256, ok},
      {TEE_ALG_HMAC_SHA1, TEE_MODE_MAC, 72, no},
      {TEE_ALG_HMAC_SHA1, TEE_MODE_MAC, 84, no},
      {TEE_ALG_HMAC_SHA1, TEE_MODE_MAC, 80, ok},
      {TEE_ALG_HMAC_SHA1, TEE_MODE_MAC, 512, ok},
      {TEE_ALG_HMAC_SHA1, TEE_MODE_MAC, 520, no},
      {TEE_ALG_HMAC_SHA1, TEE_MODE_ENCRYPT, 80, no},
      {TEE_ALG_HMAC_SHA512, TEE_MODE_MAC, 1024, ok},
      {TEE_ALG_AES_CMAC, TEE_MODE_MAC, 192, ok},
      {TEE_ALG_AES_CBC_MAC_PKCS5, TEE_MODE_MAC, 64, no},
      {TEE_ALG_AES_GCM, TEE_MODE_DECRYPT, 256, ok},
      {TEE_ALG_AES_GCM, TEE_MODE_SIGN, 256, no},
      {TEE_ALG_AES_CCM, TEE_MODE_ENCRYPT, 160, no},
      {TEE_ALG_AES_CTS, TEE_MODE_ENCRYPT, 192, ok},
      {TEE_ALG_AES_CBC_NOPAD, TEE_MODE_DIGEST, 128, no},
      {TEE_ALG_SHA256, TEE_MODE_DIGEST, 0, ok},
      {TEE_ALG_SHA256, TEE_MODE_MAC, 0, no},
      {TEE_ALG_MD5, TEE_MODE_DIGEST, 128, no},
      {TEE_ALG_RSASSA_PKCS1_V1_5_SHA256, TEE_MODE_SIGN, 1000, no},
      {TEE_ALG_RSASSA_PKCS1_V1_5_SHA256, TEE_MODE_SIGN, 4352, no},
      {TEE_ALG_ECDSA_SHA256, TEE_MODE_DERIVE, 256, no},
      {TEE_ALG_DSA_SHA224, TEE_MODE_SIGN, 1024, no},
      {0x10000510u, TEE_MODE_ENCRYPT, 128, no},
  };
  uint32_t before = heap_allocated();
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << r.alg << " mode " << r.mode << std::dec << " " << r.size);
    // Starts non-null because a refused call must store null here, whereas a refused object
    // allocation leaves its output untouched.
    TEE_OperationHandle op = reinterpret_cast<TEE_OperationHandle>(0x1234);
    EXPECT_EQ(TEE_AllocateOperation(&op, r.alg, r.mode, r.size), r.expect);
    if (r.expect != TEE_SUCCESS) {
      EXPECT_EQ(op, nullptr);
      continue;
    }
    TEE_OperationInfo info{};
    TEE_GetOperationInfo(op, &info);
    EXPECT_EQ(info.algorithm, r.alg);
    EXPECT_EQ(info.mode, r.mode);
    EXPECT_EQ(info.maxKeySize, r.size);
    // Stays 0 until a key is set. The size asked for is reported as the maximum.
    EXPECT_EQ(info.keySize, 0u);
    TEE_FreeOperation(op);
  }
  EXPECT_EQ(heap_allocated(), before) << "a freed or refused operation keeps nothing";
  // A null output returns an error here, while the object allocator panics on it.
  EXPECT_EQ(TEE_AllocateOperation(nullptr, TEE_ALG_SHA256, TEE_MODE_DIGEST, 0), TEE_ERROR_BAD_PARAMETERS);
  // The log is not cleared between rows, so this shows that one of the calls so far wrote the
  // message, not which one.
  EXPECT_TRUE(logged("Cipher Incorrect Mode."));
}

// The digest length is in bytes, 384 / 8 = 48 for SHA384, and is 0 for the cipher and AE rows.
// CMAC needs ENCRYPT as well as MAC usage from its key. A digest needs no key, so it starts out
// with the key-set and initialised flags already on.
TEST_F(GpOperation, InfoReportsClassUsageAndState) {
  struct row {
    uint32_t alg, mode, size, cls, usage, digest, state;
  } rows[] = {
      {TEE_ALG_AES_CBC_NOPAD, TEE_MODE_DECRYPT, 128, TEE_OPERATION_CIPHER, TEE_USAGE_DECRYPT, 0, 0},
      {TEE_ALG_AES_GCM, TEE_MODE_ENCRYPT, 192, TEE_OPERATION_AE, TEE_USAGE_ENCRYPT, 0, 0},
      {TEE_ALG_HMAC_SHA384, TEE_MODE_MAC, 256, TEE_OPERATION_MAC, TEE_USAGE_MAC, 48, 0},
      {TEE_ALG_AES_CMAC, TEE_MODE_MAC, 128, TEE_OPERATION_MAC, TEE_USAGE_ENCRYPT | TEE_USAGE_MAC, 16, 0},
      {TEE_ALG_SHA224, TEE_MODE_DIGEST, 0, TEE_OPERATION_DIGEST, 0, 28,
       TEE_HANDLE_FLAG_KEY_SET | TEE_HANDLE_FLAG_INITIALIZED},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << r.alg);
    TEE_OperationHandle op = TEE_HANDLE_NULL;
    ASSERT_EQ(TEE_AllocateOperation(&op, r.alg, r.mode, r.size), TEE_SUCCESS);
    TEE_OperationInfo info{};
    TEE_GetOperationInfo(op, &info);
    EXPECT_EQ(info.operationClass, r.cls);
    EXPECT_EQ(info.requiredKeyUsage, r.usage);
    EXPECT_EQ(info.digestLength, r.digest);
    EXPECT_EQ(info.handleState, r.state);
    TEE_FreeOperation(op);
  }
}

// The structure is a 32-byte head followed by 8 bytes per key, so an operation with one key needs
// 40.
TEST_F(GpOperation, InfoMultipleNeedsRoomForEveryKey) {
  TEE_OperationHandle op = TEE_HANDLE_NULL;
  ASSERT_EQ(TEE_AllocateOperation(&op, TEE_ALG_AES_CBC_NOPAD, TEE_MODE_DECRYPT, 256), TEE_SUCCESS);
  // Aligned because the bytes are viewed below as a structure of 32-bit fields.
  alignas(4) uint8_t room[64];
  std::memset(room, 0xEE, sizeof room);
  auto *info = reinterpret_cast<TEE_OperationInfoMultiple *>(room);
  uint32_t size = 39;  // the head and not quite one key
  EXPECT_EQ(TEE_GetOperationInfoMultiple(op, info, &size), TEE_ERROR_SHORT_BUFFER);
  EXPECT_EQ(size, 40u) << "the size needed for its one key";
  // The check starts at 32 because the head fits into 39 bytes and may have been filled in.
  for (uint32_t i = 32; i < sizeof room; i++) EXPECT_EQ(room[i], 0xEE) << "no key entry written at " << i;
  // Filled again, since the previous call may have written the head and the next check covers the
  // whole buffer.
  std::memset(room, 0xEE, sizeof room);
  size = 31;
  EXPECT_EQ(TEE_GetOperationInfoMultiple(op, info, &size), TEE_ERROR_SHORT_BUFFER);
  for (uint8_t b : room) EXPECT_EQ(b, 0xEE) << "not even the head fits";
  size = 40;
  ASSERT_EQ(TEE_GetOperationInfoMultiple(op, info, &size), TEE_SUCCESS);
  EXPECT_EQ(info->algorithm, TEE_ALG_AES_CBC_NOPAD);
  EXPECT_EQ(info->operationClass, TEE_OPERATION_CIPHER);
  EXPECT_EQ(info->mode, TEE_MODE_DECRYPT);
  EXPECT_EQ(info->maxKeySize, 256u);
  EXPECT_EQ(info->numberOfKeys, 1u);
  EXPECT_EQ(info->operationState, TEE_OPERATION_STATE_INITIAL);
  EXPECT_EQ(info->keyInformation[0].keySize, 0u);
  EXPECT_EQ(info->keyInformation[0].requiredKeyUsage, TEE_USAGE_DECRYPT);
  // The first byte past the 40 that were offered must be untouched.
  EXPECT_EQ(room[40], 0xEE);
  TEE_FreeOperation(op);
}

TEST_F(GpOperation, ResetNeedsAKeyAndHandlesAreChecked) {
  TEE_OperationHandle aes = TEE_HANDLE_NULL, sha = TEE_HANDLE_NULL;
  ASSERT_EQ(TEE_AllocateOperation(&aes, TEE_ALG_AES_CTR, TEE_MODE_ENCRYPT, 128), TEE_SUCCESS);
  ASSERT_EQ(TEE_AllocateOperation(&sha, TEE_ALG_SHA256, TEE_MODE_DIGEST, 0), TEE_SUCCESS);
  // An AES operation without a key cannot be reset. The digest below can, because its key-set flag
  // is on from allocation.
  EXPECT_TRUE(panics(TEE_ERROR_BAD_STATE, [&] { TEE_ResetOperation(aes); }));
  EXPECT_TRUE(logged("Bad TEE_HANDLE_FLAG_KEY_SET state"));
  TEE_ResetOperation(sha);
  TEE_OperationInfo info{};
  TEE_GetOperationInfo(sha, &info);
  EXPECT_EQ(info.handleState, TEE_HANDLE_FLAG_KEY_SET | TEE_HANDLE_FLAG_INITIALIZED) << "a digest stays usable";

  EXPECT_EQ(GPCrypto_isTEEOperationHandleValid(aes, TEE_OPERATION_CIPHER), TEE_SUCCESS);
  // kGpAnyClass accepts an operation of whatever class. A specific class must match, or the result
  // is a bad state.
  EXPECT_EQ(GPCrypto_isTEEOperationHandleValid(aes, kGpAnyClass), TEE_SUCCESS);
  EXPECT_EQ(GPCrypto_isTEEOperationHandleValid(aes, TEE_OPERATION_MAC), TEE_ERROR_BAD_STATE);
  TEE_ObjectHandle obj = TEE_HANDLE_NULL;
  ASSERT_EQ(TEE_AllocateTransientObject(TEE_TYPE_AES, 128, &obj), TEE_SUCCESS);
  // A genuine handle of the wrong sort: it lies in the application's heap and belongs to a live
  // object, so the check has to look further than that.
  auto as_op = reinterpret_cast<TEE_OperationHandle>(obj);
  EXPECT_EQ(GPCrypto_isTEEOperationHandleValid(as_op, kGpAnyClass), TEE_ERROR_BAD_STATE) << "an object is no operation";
  EXPECT_TRUE(panics(TEE_ERROR_BAD_PARAMETERS, [&] { TEE_FreeOperation(as_op); }));
  EXPECT_TRUE(logged("operation chandle NULL"));
  EXPECT_TRUE(panics(TEE_ERROR_BAD_PARAMETERS, [&] { TEE_GetOperationInfo(as_op, &info); }));
  // The same rejected handle gives a different panic code here: reset reports a bad state, free
  // and info report bad parameters.
  EXPECT_TRUE(panics(TEE_ERROR_BAD_STATE, [&] { TEE_ResetOperation(as_op); }));
  TEE_FreeTransientObject(obj);

  EXPECT_TRUE(panics(TEE_ERROR_BAD_PARAMETERS, [] { TEE_FreeOperation(TEE_HANDLE_NULL); }));
  EXPECT_TRUE(logged("operation NULL"));
  EXPECT_TRUE(panics(TEE_ERROR_BAD_PARAMETERS, [&] { TEE_GetOperationInfo(sha, nullptr); }));
  // Carries the right tag but lives on the stack, so its address is what must get it refused.
  uint8_t stray[64] = {'K', 'O', 'B', 'J'};
  EXPECT_TRUE(panics(TEE_ERROR_BAD_PARAMETERS,
                     [&] { TEE_FreeOperation(reinterpret_cast<TEE_OperationHandle>(stray)); }))
      << "a tag outside the application's memory";
  EXPECT_TRUE(logged("operation handle invalid"));
  TEE_FreeOperation(aes);
  TEE_FreeOperation(sha);
}

TEST_F(GpOperation, CopyOfARunningDigestFinishesAlike) {
  TEE_OperationHandle a = nullptr, b = nullptr, other = nullptr;
  ASSERT_EQ(TEE_AllocateOperation(&a, TEE_ALG_SHA256, TEE_MODE_DIGEST, 0), TEE_SUCCESS);
  ASSERT_EQ(TEE_AllocateOperation(&b, TEE_ALG_SHA256, TEE_MODE_DIGEST, 0), TEE_SUCCESS);
  ASSERT_EQ(TEE_AllocateOperation(&other, TEE_ALG_SHA1, TEE_MODE_DIGEST, 0), TEE_SUCCESS);
  // The test works on the records behind the handles so that it can drive the hash directly.
  gp_op_record *ra = gp_record(gp_container(a)), *rb = gp_record(gp_container(b));
  ASSERT_EQ(koru_sw_hash_update1(ra->context, "ab", 2), 0u);
  // Set by hand, because the hash call above is given just the context and not the record that
  // holds the state.
  ra->operationState = TEE_OPERATION_STATE_ACTIVE;
  // Gives the destination a different history. If the copy did not replace it fully, b would
  // finish with a digest of other input than a.
  ASSERT_EQ(koru_sw_hash_update1(rb->context, "zzzz", 4), 0u);
  TEE_CopyOperation(b, a);
  EXPECT_EQ(rb->operationState, TEE_OPERATION_STATE_ACTIVE);
  // The contents are copied and the pointer is not, so updating or freeing one operation leaves
  // the other intact.
  EXPECT_NE(rb->context, ra->context) << "each keeps its own context";
  uint8_t da[32], db[32];
  // Both get the last letter after the copy, so each must arrive at the SHA-256 digest of "abc",
  // "ab" from before the copy and "c" from after it.
  ASSERT_EQ(koru_sw_hash_update1(ra->context, "c", 1), 0u);
  ASSERT_EQ(koru_sw_hash_update1(rb->context, "c", 1), 0u);
  ASSERT_EQ(koru_sw_hash_final1(ra->context, da, 32), 0u);
  ASSERT_EQ(koru_sw_hash_final1(rb->context, db, 32), 0u);
  const uint8_t abc[] = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40, 0xde, 0x5d, 0xae, 0x22, 0x23,
                         0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17, 0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
  EXPECT_EQ(std::memcmp(da, abc, 32), 0);
  EXPECT_EQ(std::memcmp(db, abc, 32), 0);
  EXPECT_TRUE(panics(TEE_ERROR_BAD_PARAMETERS, [&] { TEE_CopyOperation(other, a); })) << "another algorithm";
  EXPECT_TRUE(panics(TEE_ERROR_BAD_PARAMETERS, [&] { TEE_CopyOperation(nullptr, a); }));
  for (TEE_OperationHandle h : {a, b, other}) TEE_FreeOperation(h);
}

}  // namespace
