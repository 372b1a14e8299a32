// The GP memory functions: comparisons and moves at their edges, and the
// access check's verdict for each kind of memory an application can name.
#include <gtest/gtest.h>

#include <cstring>

#include "gp_internal.h"
#include "tessera_fake_kernel.h"

namespace {

// sizeof counts the terminating NUL, so the read-only range spans 24 bytes.
const char k_constant[] = "a constant in the image";
uint8_t g_data[64];

// Makes the application's image consist of k_constant as its read-only part and g_data as its
// writable part, so the tests know the exact edges of each range.
class GpMemory : public TesseraStarted {
protected:
  void SetUp() override {
    // The base SetUp comes first because the ranges are written into the properties of the record
    // it starts. The ends are exclusive.
    TesseraStarted::SetUp();
    ta_properties *p = tessera_record()->props;
    p->image_start = tessera_ptr_word(k_constant);
    p->ro_end = p->image_start + sizeof k_constant;
    p->rw_start = tessera_ptr_word(g_data);
    p->rw_end = p->rw_start + sizeof g_data;
    heap_end = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(p->ta_heapAddr)) + p->ta_heapSize;
  }
  uint8_t *heap_end = nullptr;
};

TEST_F(GpMemory, CompareIsUnsignedAndDecidedByTheFirstDifference) {
  EXPECT_EQ(TEE_MemCompare("abc", "abd", 3), -1);
  EXPECT_EQ(TEE_MemCompare("abd", "abc", 3), 1);
  EXPECT_EQ(TEE_MemCompare("abc", "abc", 3), 0);
  const uint8_t hi[2] = {0x80, 0x00}, lo[2] = {0x01, 0xFF};
  EXPECT_EQ(TEE_MemCompare(hi, lo, 2), 1) << "bytes compare unsigned, later bytes do not count";
  EXPECT_EQ(TEE_MemCompare(nullptr, lo, 2), -1);
  // Different lengths give 0x80000000 even though the first four bytes agree.
  EXPECT_EQ(static_cast<uint32_t>(TEE_MemSCompare_ext("abcd", 4, "abcde", 5)), 0x80000000u);
  EXPECT_EQ(TEE_MemSCompare_ext("abcd", 4, "abce", 4), -1);
  uint8_t dst[4] = {};
  // Copies the smaller of the two sizes: 3 of 4 bytes, and dst[3] keeps its zero.
  EXPECT_EQ(TEE_MemSMove_ext(dst, 3, "wxyz", 4), 3u);
  EXPECT_EQ(std::memcmp(dst, "wxy\0", 4), 0);
  EXPECT_EQ(TEE_MemSMove_ext(nullptr, 3, "wxyz", 4), 0u);
}

TEST_F(GpMemory, ZeroSizeAllocationAndFailedGrowthKeepTheirPromises) {
  void *one = TEE_Malloc(0, 0);
  ASSERT_NE(one, nullptr);
  auto *p = static_cast<uint8_t *>(TEE_Malloc(16, 0));
  ASSERT_NE(p, nullptr);
  std::memset(p, 0x3C, 16);
  // A failed growth leaves the caller owning p, which must still be readable and freed.
  EXPECT_EQ(TEE_Realloc(p, 0x7FFFFFF0u), nullptr);
  EXPECT_EQ(p[15], 0x3C) << "the old block stays as it was";
  TEE_Free(p);
  TEE_Free(one);
  TEE_Free(nullptr);
}

TEST_F(GpMemory, AccessRightsFollowTheOwnerOfEachRange) {
  auto *block = static_cast<uint8_t *>(TEE_Malloc(16, 0));
  ASSERT_NE(block, nullptr);
  uint8_t outside[8];
  // Flag 1 asks for read, 2 for write, and 4 admits memory shared with others; the application's
  // own block is refused when 4 is set. Paired rows step one byte over an edge: g_data + 60 has 4
  // bytes left, not 5. 0xFFFFFFF0 plus 0x20 wraps to 0x10 in 32 bits, so a check of the end
  // address alone would be fooled.
  struct row {
    uint32_t flags;
    const void *buffer;
    uint32_t size;
    TEE_Result expect;
  } rows[] = {
      {TEE_MEMORY_ACCESS_WRITE, k_constant, 4, TEE_ERROR_ACCESS_DENIED},
      {TEE_MEMORY_ACCESS_READ, k_constant, sizeof k_constant, TEE_SUCCESS},
      {TEE_MEMORY_ACCESS_READ, k_constant, sizeof k_constant + 1, TEE_ERROR_ACCESS_DENIED},
      {3, block, 16, TEE_SUCCESS},
      {7, block, 16, TEE_ERROR_ACCESS_DENIED},
      {3, g_data + 60, 4, TEE_SUCCESS},
      {3, g_data + 60, 5, TEE_ERROR_ACCESS_DENIED},
      {3, heap_end - 16, 16, TEE_SUCCESS},
      {3, heap_end - 16, 17, TEE_ERROR_ACCESS_DENIED},
      {8, block, 16, TEE_ERROR_ACCESS_DENIED},
      {1, nullptr, 4, TEE_ERROR_ACCESS_DENIED},
      {1, outside, sizeof outside, TEE_ERROR_ACCESS_DENIED},
      {1, block, 0, TEE_ERROR_ACCESS_DENIED},
      {1, reinterpret_cast<void *>(0xFFFFFFF0u), 0x20, TEE_ERROR_ACCESS_DENIED},
  };
  for (const row &r : rows)
    EXPECT_EQ(TEE_CheckMemoryAccessRights(r.flags, const_cast<void *>(r.buffer), r.size), r.expect)
        << r.flags << " " << r.buffer << " " << r.size;
  TEE_Free(block);
}

// The client buffer is in neither the image nor the heap, so access to it rests on the running
// operation. An output reference allows 6 (write, any owner) and not 5 (read, any owner).
TEST_F(GpMemory, AnOperationsMemoryReferenceIsSharedAndOnlyAsItsDirectionAllows) {
  ASSERT_EQ(GPAppLib_init(), 0u);
  uint8_t client[32];
  GPParams params{};
  params.paramTypes = TEE_PARAM_TYPES(TEE_PARAM_TYPE_MEMREF_OUTPUT, 0, 0, 0);
  params.out[0] = {client, sizeof client, nullptr};
  gp_operation op = gp_operation_make(gp_operation_kind::invoke_step, 0, 0, kGpNoTimeout, &params);
  gp_session s{};
  s.operation = &op;
  // current points at locals of this test, so it has to be cleared before they go.
  gp_state()->current = &s;
  EXPECT_EQ(TEE_CheckMemoryAccessRights(5, client, 8), TEE_ERROR_ACCESS_DENIED) << "no input direction";
  EXPECT_EQ(TEE_CheckMemoryAccessRights(6, client, 32), TEE_SUCCESS);
  EXPECT_EQ(TEE_CheckMemoryAccessRights(6, client + 1, 32), TEE_ERROR_ACCESS_DENIED);
  EXPECT_EQ(TEE_CheckMemoryAccessRights(2, client, 8), TEE_ERROR_ACCESS_DENIED) << "shared, but not asked for";
  gp_state()->current = nullptr;
  EXPECT_EQ(TEE_CheckMemoryAccessRights(6, client, 8), TEE_ERROR_ACCESS_DENIED) << "no operation runs";
  GPAppLib_appShutdown();
  EXPECT_EQ(tessera_record()->gp_applib, nullptr);
}

TEST_F(GpMemory, HandleChecksNeedTheirTagAndWholeRecordInsideTheApplication) {
  auto *h = static_cast<uint8_t *>(TEE_Malloc(24, 0));
  ASSERT_NE(h, nullptr);
  std::memcpy(h, "KOBJ", 4);
  EXPECT_EQ(GPMemoryMgmt_verifyHandle(h), TEE_SUCCESS);
  std::memcpy(h, "KENM", 4);
  EXPECT_EQ(GPMemoryMgmt_verifyHandle(h), TEE_ERROR_BAD_PARAMETERS);
  EXPECT_EQ(GPMemoryMgmt_verifyEnumHandle(h), TEE_SUCCESS);
  // The two tags written below cover the five bytes from heap_end - 24 to heap_end - 20. These may
  // belong to the allocator, so they are put back before TEE_Free.
  uint8_t kept[5];
  std::memcpy(kept, heap_end - 24, sizeof kept);
  std::memcpy(heap_end - 24, "KOBJ", 4);
  std::memcpy(heap_end - 23, "KOBJ", 4);
  EXPECT_EQ(GPMemoryMgmt_verifyHandle(heap_end - 23), TEE_ERROR_BAD_PARAMETERS) << "the record runs past the heap";
  // The tag at heap_end - 23 overwrote three bytes of this one, so it is written again.
  std::memcpy(heap_end - 24, "KOBJ", 4);
  EXPECT_EQ(GPMemoryMgmt_verifyHandle(heap_end - 24), TEE_SUCCESS);
  std::memcpy(heap_end - 24, kept, sizeof kept);
  uint8_t outside[24];
  std::memcpy(outside, "KOBJ", 4);
  EXPECT_EQ(GPMemoryMgmt_verifyHandle(outside), TEE_ERROR_BAD_PARAMETERS);
  EXPECT_EQ(GPMemoryMgmt_verifyHandle(nullptr), TEE_ERROR_BAD_PARAMETERS);
  EXPECT_EQ(GPMemoryMgmt_verifyReadable(k_constant, 4), TEE_SUCCESS);
  EXPECT_EQ(GPMemoryMgmt_verifyReadable(outside, 4), TEE_ERROR_BAD_PARAMETERS);
  TEE_Free(h);
}

}  // namespace
