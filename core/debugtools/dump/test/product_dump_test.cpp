// The product dump table as the boot chain walks it: from the IMEM word to
// the root table, its one entry to the application table, and the product
// buffer's data record.
#include "product_dump.h"

#include <gtest/gtest.h>

#include "board.h"
#include "kernel_fixture.h"

namespace {

uint32_t &imem_word() { return *static_cast<uint32_t *>(board_phys_to_host(PRODUCT_DUMP_IMEM_WORD, 4)); }

template <typename T>
T *at(uint64_t phys) {
  return static_cast<T *>(board_phys_to_host((uint32_t)phys, sizeof(T)));
}

TEST(ProductDump, WithTheMagicTheRootLeadsToTheApplicationTableAndTheProductBuffer) {
  kt::run([] {
    product_dump_reset_state();
    imem_word() = PRODUCT_DUMP_MAGIC;
    product_buffer_init();
    auto *root = at<product_dump_table_type>(imem_word());
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->version, PRODUCT_DUMP_VERSION);
    ASSERT_EQ(root->count, 1u);
    EXPECT_EQ(root->entries[0].type, PRODUCT_DUMP_TYPE_TABLE);
    auto *app = at<product_dump_table_type>(root->entries[0].address);
    ASSERT_EQ(app, product_dump_table());
    ASSERT_EQ(app->count, 1u);
    EXPECT_EQ(app->entries[0].type, PRODUCT_DUMP_TYPE_DATA);
    auto *rec = at<product_dump_data_record>(app->entries[0].address);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->length, PRODUCT_BUFFER_SIZE);
    EXPECT_NE(at<uint8_t>(rec->address), nullptr);
    // Others append their regions up to the 32nd; the 33rd is refused.
    product_dump_lock();
    for (uint32_t i = 1; i < PRODUCT_DUMP_ENTRIES; i++) EXPECT_EQ(product_dump_add(i, 0, 0x80000000u), 1u);
    EXPECT_EQ(product_dump_add(99, 0, 0x80000000u), 0u);
    product_dump_unlock();
    EXPECT_EQ(app->count, PRODUCT_DUMP_ENTRIES);
  });
}

TEST(ProductDump, WithoutTheMagicTheRootStaysEmptyButIsPublished) {
  kt::run([] {
    product_dump_reset_state();
    imem_word() = 0;
    product_buffer_init();
    auto *root = at<product_dump_table_type>(imem_word());
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root, product_dump_root());
    EXPECT_EQ(root->count, 0u);
    EXPECT_EQ(product_dump_table(), nullptr);
    EXPECT_EQ(product_dump_add(1, 0, 0), 0u);
  });
}

}  // namespace
