// nimb pools: creation over the caller's memory or the nimb memory pool,
// allocation limits kept as the pool's last error, releases checked
// against the pool's own memory.
#include <gtest/gtest.h>

#include <cstring>

#include "nimb_os.h"
#include "nimb_os_env.h"

namespace {

uint32_t word(const void *p) { return reinterpret_cast<uint32_t>(p); }

nimb_os_pool_t block_pool(void *memory, uint32_t size, uint32_t block, uint32_t *result) {
  nimb_os_attr_t attr = nullptr;
  EXPECT_EQ(nimb_os_pool_setAttrItem(&attr, 5, 0u, 4u, 5u, 6u, 7u, 0u, NIMB_OS_POOL_BLOCK, block, size, word(memory)),
            0u);
  nimb_os_pool_t p = nullptr;
  *result = nimb_os_pool_create(&p, &attr);
  if (attr) nimb_os_pool_setAttrItem(&attr, 1, 1u, 0u);
  return p;
}

TEST(NimbOsPool, BlockPoolRefusesSmallMemoryAndOversizeBlocks) {
  nimbt::boot([] {
    alignas(8) static uint8_t memory[1024];
    uint32_t r = 0;
    EXPECT_EQ(block_pool(memory, 100, 64, &r), nullptr);
    EXPECT_EQ(r, NIMB_OS_RESULT_NO_BUFFER);
    nimb_os_pool_t p = block_pool(memory, sizeof memory, 64, &r);
    ASSERT_EQ(r, 0u);
    EXPECT_EQ(nimb_os_pool_alloc(p, 65), nullptr);
    EXPECT_EQ(nimb_os_pool_last_error(p), NIMB_OS_RESULT_NO_BUFFER);
    void *b = nimb_os_pool_alloc(p, 64);
    ASSERT_NE(b, nullptr);
    EXPECT_GE(static_cast<uint8_t *>(b), memory);
    EXPECT_LT(static_cast<uint8_t *>(b), memory + sizeof memory);
    EXPECT_EQ(nimb_os_pool_free(p, b), 0u);
    EXPECT_EQ(nimb_os_pool_delete(p), 0u);
  });
}

TEST(NimbOsPool, FreeingJustPastTheUsableMemoryIsRefusedAndChangesNothing) {
  nimbt::boot([] {
    alignas(8) static uint8_t memory[2048];
    nimb_os_pool_t p = nullptr;
    ASSERT_EQ(nimb_os_pool_create_private(&p, memory, sizeof memory), 0u);
    uint32_t start = 0, size = 0, free_before = 0, free_after = 0;
    nimb_os_pool_getItem(p, 7, &start, 0);
    nimb_os_pool_getItem(p, 6, &size, 0);
    ASSERT_NE(nimb_os_pool_alloc(p, 40), nullptr);
    nimb_os_pool_info(p, 1, &free_before);
    EXPECT_EQ(nimb_os_pool_free(p, reinterpret_cast<void *>(start + size)), NIMB_OS_RESULT_NULL);
    nimb_os_pool_info(p, 1, &free_after);
    EXPECT_EQ(free_after, free_before);
    char name[16];
    EXPECT_EQ(nimb_os_pool_getItem(p, 2, name, sizeof name), 0u);
    EXPECT_STREQ(name, "OsHeapPriv");
    uint32_t block = 0;
    EXPECT_EQ(nimb_os_pool_getItem(p, 5, &block, 0), 254u);  // a byte pool has no block size
    EXPECT_EQ(nimb_os_pool_delete(p), 0u);
  });
}

TEST(NimbOsPool, ReallocKeepsTheShorterOfBothLengthsAndFreesTheOldBlock) {
  nimbt::boot([] {
    auto *a = static_cast<uint8_t *>(nimb_os_malloc(16));
    ASSERT_NE(a, nullptr);
    for (int i = 0; i < 16; i++) a[i] = static_cast<uint8_t>(i + 1);
    const uint32_t with_a = nimbt::pool_free();
    auto *b = static_cast<uint8_t *>(nimb_os_realloc(a, 64));
    ASSERT_NE(b, nullptr);
    for (int i = 0; i < 16; i++) EXPECT_EQ(b[i], i + 1);
    for (int i = 16; i < 64; i++) EXPECT_EQ(b[i], 0) << i;  // the new block is zeroed past the copy
    auto *c = static_cast<uint8_t *>(nimb_os_realloc(b, 8));
    ASSERT_NE(c, nullptr);
    for (int i = 0; i < 8; i++) EXPECT_EQ(c[i], i + 1);
    nimb_os_free(c);
    EXPECT_GT(nimbt::pool_free(), with_a);  // a, b and c are all back
  });
}

TEST(NimbOsPool, PoolOfItsOwnMemoryGivesItBackAndByteWithBlockSizeIsRefused) {
  nimbt::boot([] {
    const uint32_t before = nimbt::pool_free();
    nimb_os_attr_t attr = nullptr;
    ASSERT_EQ(nimb_os_pool_setAttrItem(&attr, 3, 0u, 2u, 6u, 0u, word("mine"), 4096u), 0u);
    nimb_os_pool_t p = nullptr;
    ASSERT_EQ(nimb_os_pool_create(&p, &attr), 0u);
    EXPECT_EQ(attr, nullptr);
    EXPECT_NE(nimb_os_pool_alloc(p, 100), nullptr);
    char name[8];
    nimb_os_pool_getItem(p, 3, name, sizeof name);  // the record name defaults to the name
    EXPECT_STREQ(name, "mine");
    EXPECT_EQ(nimb_os_pool_delete(p), 0u);
    EXPECT_EQ(nimbt::pool_free(), before);

    ASSERT_EQ(nimb_os_pool_setAttrItem(&attr, 3, 0u, 5u, 6u, 0u, 32u, 4096u), 0u);
    EXPECT_EQ(nimb_os_pool_create(&p, &attr), 56u);
    EXPECT_NE(attr, nullptr);
    nimb_os_pool_setAttrItem(&attr, 1, 1u, 0u);
    EXPECT_EQ(nimbt::pool_free(), before);
  });
}

}  // namespace
