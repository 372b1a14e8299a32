// Misuse of pools and items ends on the error-fatal path: double frees,
// broken cookies and trailers, bad pools and levels, looping packets.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "dsm_pool.h"
#include "dsm_test_pool.h"
#include "kernel_fixture.h"

namespace {

using dsm_test::kFile;

// Breaks one rule per table row and checks which source file reports it. Each body runs in a child
// process on a new four-item pool; expect_fatal reads the file name back from the crash record the
// child leaves, and the test compares it with site. The bodies are plain function pointers, so
// their lambdas capture nothing, and name becomes part of the test name, which limits it to
// letters, digits and underscores. Two plain tests add a packet that must pass the checks and the
// details kept from a double free.
struct fatal_case {
  const char *name;
  const char *site; // the source file that raises the error
  void (*body)(dsm_test::pool &p);
};

const fatal_case kCases[] = {
    {"trailer_overwritten", "dsm_verify.cpp",
     [](dsm_test::pool &p) {
       dsm_item_type *item = dsm_new_buffer(p.id(), kFile, __LINE__);
       item->data[item->size] = 0;  // one byte past the data area
       // The write above goes unnoticed until the item is checked here on its way back.
       dsm_free_buffer(item, kFile, __LINE__);
     }},
    {"item_cookie_overwritten", "dsm_verify.cpp",
     [](dsm_test::pool &p) {
       dsm_item_type *item = dsm_new_buffer(p.id(), kFile, __LINE__);
       item->cookie = 0;
       dsm_free_buffer(item, kFile, __LINE__);
     }},
    {"data_before_the_data_area", "dsm_verify.cpp",
     [](dsm_test::pool &p) {
       dsm_item_type *item = dsm_new_buffer(p.id(), kFile, __LINE__);
       item->data -= 1;
       dsmi_verify_item(item);
     }},
    {"used_past_the_data_area", "dsm_verify.cpp",
     [](dsm_test::pool &p) {
       dsm_item_type *item = dsm_new_buffer(p.id(), kFile, __LINE__);
       item->data += 8;
       // Moving data up by 8 leaves size - 8 bytes, so this runs over by one: for a size of 32, 25
       // bytes where 24 remain.
       item->used = static_cast<uint16_t>(item->size - 7);
       dsmi_verify_item(item);
     }},
    {"pool_address_below_257", "dsm_verify.cpp", [](dsm_test::pool &) { dsm_new_buffer(reinterpret_cast<dsm_pool_id>(256), kFile, 1); }},
    {"pool_without_cookie", "dsm_verify.cpp",
     [](dsm_test::pool &) {
       // Static storage starts zeroed, so the record holds no cookie.
       static dsm_pool_type never_initialised;
       dsm_new_buffer(&never_initialised, kFile, __LINE__);
     }},
    {"meta_with_an_item_size", "dsm_pool.cpp",
     [](dsm_test::pool &) {
       alignas(64) static uint8_t mem[1024];
       static dsm_pool_type pool;
       dsm_init_pool(&pool, mem, sizeof mem, 32, 4, 0, kFile, __LINE__);
     }},
    {"level_id_out_of_range", "dsm_levels.cpp", [](dsm_test::pool &p) { dsm_reg_mem_event_level(p.id(), 25, 1); }},
    {"callback_for_an_undefined_level", "dsm_levels.cpp",
     [](dsm_test::pool &p) { dsm_reg_mem_event_cb(p.id(), 3, DSM_MEM_OP_FEW, nullptr); }},
    {"callback_operation_not_few_or_many", "dsm_levels.cpp",
     [](dsm_test::pool &p) {
       // Defined first, so that the operation 2 is the only thing wrong; an undefined level would
       // end in the same file and hide the difference.
       dsm_reg_mem_event_level(p.id(), 3, 1);
       dsm_reg_mem_event_cb(p.id(), 3, 2, nullptr);
     }},
    {"threshold_of_an_undefined_level", "dsm_levels.cpp", [](dsm_test::pool &p) { dsm_get_mem_event_level(p.id(), 0); }},
    {"removing_a_pool_with_items_out", "dsm_pool.cpp",
     [](dsm_test::pool &p) {
       dsm_new_buffer(p.id(), kFile, __LINE__);
       dsm_remove_pool(p.id());
     }},
    {"removing_an_unlisted_pool", "dsm_pool.cpp",
     [](dsm_test::pool &p) {
       static dsm_pool_type copy;
       // The copy carries a valid cookie and equal fields, so only its address tells it from the
       // listed record.
       copy = *p.operator->();
       dsm_remove_pool(&copy);
     }},
    {"duplicating_a_free_item", "dsm_item.cpp",
     [](dsm_test::pool &p) {
       dsm_item_type *item = dsm_new_buffer(p.id(), kFile, __LINE__);
       dsm_free_buffer(item, kFile, __LINE__);
       dsm_item_type *dup = nullptr;
       dsm_dup_packet(&dup, p.id(), item, 0, 1, kFile, __LINE__);
     }},
    {"packet_looping_back", "dsm_verify.cpp",
     [](dsm_test::pool &p) {
       dsm_item_type *a = dsm_new_buffer(p.id(), kFile, __LINE__);
       dsm_item_type *b = dsm_new_buffer(p.id(), kFile, __LINE__);
       dsm_item_type *c = dsm_new_buffer(p.id(), kFile, __LINE__);
       a->next = b;
       b->next = c;
       // The loop closes on the second item, not on the head, so a walk that compared items with
       // the head alone would never end.
       c->next = b;
       dsmi_verify_packet(a);
     }},
    {"verify_all_finds_a_broken_free_item", "dsm_verify.cpp",
     [](dsm_test::pool &p) {
       // No item has been handed out, so this one is free: the walk over the pools has to look at
       // free items too.
       p->items[0].cookie = 0x1234;
       dsm_verify_all_pools();
     }},
};

class DsmPoolFatal : public ::testing::TestWithParam<fatal_case> {};

TEST_P(DsmPoolFatal, ReachesTheErrorFatalPath) {
  auto body = GetParam().body;
  // The pool is built inside the child, so the broken one never reaches this process.
  dsm_test::fatal_dump dump = dsm_test::expect_fatal([body] {
    dsm_test::pool p(32, 4);
    body(p);
  });
  EXPECT_EQ(dump.file, GetParam().site);
}

INSTANTIATE_TEST_SUITE_P(Cases, DsmPoolFatal, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(DsmPoolFatal, SoundPacketPassesTheChecks) {
  kt::run([] {
    dsm_test::pool p(32, 4);
    dsm_item_type *a = dsm_new_buffer(p.id(), kFile, __LINE__);
    dsm_item_type *b = dsm_new_buffer(p.id(), kFile, __LINE__);
    a->next = b;
    // used equal to size is the upper bound for data at its start and must pass.
    b->used = b->size;
    dsmi_verify_packet(a);
    dsm_verify_all_pools();
    dsm_free_packet(&a, kFile, __LINE__);
  });
}

TEST(DsmPoolFatal, DoubleFreeKeepsTheLineOfTheFirstFreeForTheDump) {
  dsm_test::fatal_dump dump = dsm_test::expect_fatal([] {
    dsm_test::pool p(32, 4);
    dsm_item_type *item = dsm_new_buffer(p.id(), kFile, 100);
    // The three line numbers differ, so the dump shows which call a stored line came from.
    dsm_free_buffer(item, kFile, 4321);
    dsm_free_buffer(item, kFile, 4400);
  });
  EXPECT_EQ(dump.file, "dsm_item.cpp");
  EXPECT_EQ(dump.params[1], 4321u);
  ASSERT_EQ(dump.free_fault_text.size(), 8u);
  // c_str() cuts the 8-byte text at its first zero byte, leaving the five characters compared.
  EXPECT_EQ(std::string(dump.free_fault_text.c_str()), "4321:");
}

}  // namespace
