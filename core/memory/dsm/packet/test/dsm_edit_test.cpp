// Packets changed in place: overwrite with copy-on-write of shared bytes,
// split by reference, trim, caller memory wrapped in items, and misuse.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "dsm_packet.h"
#include "dsm_test_pool.h"
#include "kernel_fixture.h"

namespace {

using dsm_test::bytes_of;
using dsm_test::kFile;
using dsm_test::used_counts;
using counts = std::vector<uint16_t>;

dsm_item_type *from_text(dsm_test::pool &p, const std::string &text) {
  dsm_item_type *packet = nullptr;
  dsm_pushdown_tail(&packet, text.data(), static_cast<uint16_t>(text.size()), p.id(), kFile, __LINE__);
  return packet;
}

dsm_item_type *from_pieces(dsm_test::pool &p, const std::vector<std::string> &pieces) {
  dsm_item_type *packet = nullptr;
  for (const std::string &piece : pieces) {
    dsm_item_type *item = from_text(p, piece);
    dsm_append(&packet, &item, kFile, __LINE__);
  }
  return packet;
}

std::vector<int> refs_of(const dsm_item_type *item) {
  std::vector<int> out;
  for (; item != nullptr; item = item->next) out.push_back(item->references);
  return out;
}

TEST(DsmOverwrite, PrivateBytesAreWrittenInPlaceAndThePacketGrowsAtTheEnd) {
  kt::run([] {
    dsm_test::pool p(32, 4);
    dsm_item_type *packet = from_pieces(p, {"0123", "4567"});
    dsm_item_type *first = packet;
    EXPECT_EQ(dsm_overwrite(&packet, p.id(), 2, "abcdefgh", 8, kFile, __LINE__), 8);
    EXPECT_EQ(packet, first);
    EXPECT_EQ(bytes_of(packet), "01abcdefgh");
    EXPECT_EQ(used_counts(packet), (counts{4, 6}));
    // At the very end it only appends.
    EXPECT_EQ(dsm_overwrite(&packet, p.id(), 10, "!", 1, kFile, __LINE__), 1);
    EXPECT_EQ(bytes_of(packet), "01abcdefgh!");
    dsm_free_packet(&packet, kFile, __LINE__);
  });
}

TEST(DsmOverwrite, SharedBytesAreCopiedBeforeTheyAreWritten) {
  kt::run([] {
    dsm_test::pool data(32, 4);
    dsm_test::pool dups(0, 4);
    dsm_item_type *original = from_text(data, "hello world");
    original->app_word = 77;
    original->kind = 5;
    dsm_item_type *copy = nullptr;
    ASSERT_EQ(dsm_dup_packet(&copy, dups.id(), original, 0, 11, kFile, __LINE__), 11);
    EXPECT_EQ(original->references, 2);
    EXPECT_EQ(dsm_overwrite(&copy, data.id(), 0, "J", 1, kFile, __LINE__), 1);
    EXPECT_EQ(bytes_of(copy), "Jello world");
    EXPECT_EQ(bytes_of(original), "hello world");
    EXPECT_EQ(copy->dup, nullptr);
    EXPECT_EQ(copy->pool, data.id());
    EXPECT_EQ(copy->app_word, 77u);
    EXPECT_EQ(copy->kind, 5);
    EXPECT_EQ(original->references, 1);
    EXPECT_EQ(dups->free_count, 4);

    // With the duplicate gone the original is private again.
    EXPECT_EQ(dsm_overwrite(&original, data.id(), 6, "W", 1, kFile, __LINE__), 1);
    EXPECT_EQ(bytes_of(original), "hello World");
    dsm_free_packet(&copy, kFile, __LINE__);
    dsm_free_packet(&original, kFile, __LINE__);
  });
}

TEST(DsmOverwrite, CopyThatCannotBeMadeWholeStopsWithTheBytesWrittenSoFar) {
  kt::run([] {
    dsm_test::pool data(32, 3);
    dsm_test::pool dups(0, 2);
    dsm_item_type *original = from_pieces(data, {"abcd", "efgh"});
    dsm_item_type *copy = nullptr;
    dsm_dup_packet(&copy, dups.id(), original, 0, 8, kFile, __LINE__);
    // One data item left: the first shared item is copied, the second cannot be.
    EXPECT_EQ(dsm_overwrite(&copy, data.id(), 2, "XYZW", 4, kFile, __LINE__), 2);
    EXPECT_EQ(bytes_of(copy), "abXYefgh");
    EXPECT_EQ(bytes_of(original), "abcdefgh");
    dsm_free_packet(&copy, kFile, __LINE__);
    dsm_free_packet(&original, kFile, __LINE__);
    EXPECT_EQ(data->free_count, 3);
    EXPECT_EQ(dups->free_count, 2);
  });
}

// Push a header, duplicate, split the duplicate and write into its tail:
// the bytes and the reference counts of every item at every step.
TEST(DsmPacketChain, PushdownDuplicateSplitAndCopyOnWriteKeepBytesAndReferences) {
  kt::run([] {
    dsm_test::pool data(64, 4);
    dsm_test::pool dups(0, 4);
    dsm_item_type *packet = from_text(data, "PAYLOAD-0123456789");
    dsm_item_type *payload = packet;
    EXPECT_EQ(dsm_pushdown(&packet, "HDR:", 4, data.id(), kFile, __LINE__), 4);
    dsm_item_type *header = packet;
    EXPECT_EQ(bytes_of(packet), "HDR:PAYLOAD-0123456789");
    EXPECT_EQ(refs_of(packet), (std::vector<int>{1, 1}));
    EXPECT_EQ(data->free_count, 2);

    dsm_item_type *dup = nullptr;
    EXPECT_EQ(dsm_dup_packet(&dup, dups.id(), packet, 0, 22, kFile, __LINE__), 22);
    EXPECT_EQ(bytes_of(dup), "HDR:PAYLOAD-0123456789");
    EXPECT_EQ(header->references, 2);
    EXPECT_EQ(payload->references, 2);

    dsm_item_type *tail = nullptr;
    EXPECT_EQ(dsm_split_packet(&dup, &tail, 10, dups.id(), kFile, __LINE__), 10);
    EXPECT_EQ(bytes_of(dup), "HDR:PAYLOA");
    EXPECT_EQ(bytes_of(tail), "D-0123456789");
    EXPECT_EQ(tail->dup, payload);
    EXPECT_EQ(dup->next->size, 6);
    EXPECT_EQ(header->references, 2);
    EXPECT_EQ(payload->references, 3);
    EXPECT_EQ(dups->free_count, 1);

    EXPECT_EQ(dsm_overwrite(&tail, data.id(), 2, "XY", 2, kFile, __LINE__), 2);
    EXPECT_EQ(bytes_of(tail), "D-XY23456789");
    EXPECT_EQ(tail->dup, nullptr);
    EXPECT_EQ(bytes_of(packet), "HDR:PAYLOAD-0123456789");
    EXPECT_EQ(payload->references, 2);
    EXPECT_EQ(dups->free_count, 2);
    EXPECT_EQ(data->free_count, 1);

    dsm_free_packet(&packet, kFile, __LINE__);
    EXPECT_EQ(header->references, 1);
    EXPECT_EQ(payload->references, 1);
    EXPECT_EQ(bytes_of(dup), "HDR:PAYLOA");
    // Only the duplicate sees the header's bytes now: written in place.
    EXPECT_EQ(dsm_overwrite(&dup, data.id(), 0, "hdr", 3, kFile, __LINE__), 3);
    EXPECT_EQ(bytes_of(dup), "hdr:PAYLOA");
    EXPECT_EQ(dup->dup, header);

    dsm_free_packet(&dup, kFile, __LINE__);
    dsm_free_packet(&tail, kFile, __LINE__);
    EXPECT_EQ(data->free_count, 4);
    EXPECT_EQ(dups->free_count, 4);
  });
}

TEST(DsmSplit, CutInsideAnItemSharesItsBytesByReference) {
  kt::run([] {
    dsm_test::pool p(32, 5);
    dsm_item_type *packet = from_pieces(p, {"0123", "4567", "89"});
    packet->app_word = 0x55;
    packet->kind = 2;
    dsm_item_type *tail = nullptr;
    EXPECT_EQ(dsm_split_packet(&packet, &tail, 6, p.id(), kFile, __LINE__), 6);
    EXPECT_EQ(bytes_of(packet), "012345");
    EXPECT_EQ(bytes_of(tail), "6789");
    EXPECT_EQ(used_counts(tail), (counts{2, 2}));
    EXPECT_EQ(tail->dup, packet->next);
    EXPECT_EQ(packet->next->references, 2);
    EXPECT_EQ(tail->app_word, 0x55u);
    EXPECT_EQ(tail->kind, 2);
    // The shared bytes stay put when the first part grows at its end.
    EXPECT_EQ(dsm_pushdown_tail(&packet, "!", 1, p.id(), kFile, __LINE__), 1);
    EXPECT_EQ(bytes_of(packet), "012345!");
    EXPECT_EQ(bytes_of(tail), "6789");
    dsm_free_packet(&packet, kFile, __LINE__);
    EXPECT_EQ(bytes_of(tail), "6789");
    dsm_free_packet(&tail, kFile, __LINE__);
    EXPECT_EQ(p->free_count, 5);
  });
}

TEST(DsmSplit, OffsetsAtTheEndsMoveAllOrNothing) {
  kt::run([] {
    dsm_test::pool p(32, 4);
    dsm_item_type *packet = from_pieces(p, {"0123", "45"});
    dsm_item_type *tail = nullptr;
    EXPECT_EQ(dsm_split_packet(&packet, &tail, 6, p.id(), kFile, __LINE__), 6);
    EXPECT_EQ(tail, nullptr);
    EXPECT_EQ(dsm_split_packet(&packet, &tail, 4, p.id(), kFile, __LINE__), 4);
    EXPECT_EQ(bytes_of(packet), "0123");
    EXPECT_EQ(bytes_of(tail), "45");
    dsm_append(&packet, &tail, kFile, __LINE__);
    EXPECT_EQ(dsm_split_packet(&packet, &tail, 0, p.id(), kFile, __LINE__), 0);
    EXPECT_EQ(packet, nullptr);
    EXPECT_EQ(bytes_of(tail), "012345");
    dsm_item_type *nothing = nullptr;
    EXPECT_EQ(dsm_split_packet(&packet, &nothing, 3, p.id(), kFile, __LINE__), 0);  // empty packet
    EXPECT_EQ(nothing, nullptr);
    dsm_free_packet(&tail, kFile, __LINE__);
  });
}

TEST(DsmSplit, NoItemForTheCutLeavesThePacketUnchanged) {
  kt::run([] {
    dsm_test::pool p(32, 2);
    dsm_item_type *packet = from_pieces(p, {"0123", "45"});
    dsm_item_type *tail = nullptr;
    EXPECT_EQ(dsm_split_packet(&packet, &tail, 2, p.id(), kFile, __LINE__), 0);
    EXPECT_EQ(tail, nullptr);
    EXPECT_EQ(bytes_of(packet), "012345");
    EXPECT_EQ(refs_of(packet), (std::vector<int>{1, 1}));
    dsm_free_packet(&packet, kFile, __LINE__);
  });
}

struct trim_case {
  uint16_t length;
  const char *left;
  counts used;
  uint16_t free_after;
};

class DsmTrim : public ::testing::TestWithParam<trim_case> {};

TEST_P(DsmTrim, KeepsTheFirstBytesAndFreesTheRest) {
  const trim_case c = GetParam();
  kt::run([&] {
    dsm_test::pool p(32, 4);
    dsm_item_type *packet = from_pieces(p, {"0123", "4567", "89"});
    dsm_trim_packet(&packet, c.length, kFile, __LINE__);
    EXPECT_EQ(bytes_of(packet), c.left);
    EXPECT_EQ(used_counts(packet), c.used);
    EXPECT_EQ(p->free_count, c.free_after);
    dsm_free_packet(&packet, kFile, __LINE__);
  });
}

INSTANTIATE_TEST_SUITE_P(Lengths, DsmTrim,
                         ::testing::Values(trim_case{0, "", {}, 4}, trim_case{3, "012", {3}, 3},
                                           trim_case{4, "0123", {4}, 3}, trim_case{6, "012345", {4, 2}, 2},
                                           trim_case{10, "0123456789", {4, 4, 2}, 1},
                                           trim_case{50, "0123456789", {4, 4, 2}, 1}));

TEST(DsmAttach, CallerMemoryIsWrappedInDuplicateItems) {
  kt::run([] {
    dsm_test::pool dups(0, 4);
    std::vector<uint8_t> memory(70000);
    for (size_t i = 0; i < memory.size(); i++) memory[i] = static_cast<uint8_t>(i * 7);
    dsm_item_type *packet = nullptr;
    EXPECT_EQ(dsm_attach_memory(&packet, dups.id(), memory.data(), 70000, kFile, __LINE__), 70000u);
    EXPECT_EQ(used_counts(packet), (counts{65535, 4465}));
    EXPECT_EQ(packet->data, memory.data());
    uint8_t out[4];
    EXPECT_EQ(dsm_extract(packet, 65534, out, 4), 4);
    EXPECT_EQ(memcmp(out, &memory[65534], 4), 0);
    dsmi_verify_packet(packet);
    dsm_free_packet(&packet, kFile, __LINE__);
    EXPECT_EQ(memory[0], 0);  // the caller's memory is not the pool's to fill
    EXPECT_EQ(dups->free_count, 4);
  });
}

struct fatal_case {
  const char *name;
  const char *site; // the source file that raises the error
  void (*body)(dsm_test::pool &p);
};

const fatal_case kFatalCases[] = {
    {"overwrite_null_buffer", "dsm_edit.cpp",
     [](dsm_test::pool &p) {
       dsm_item_type *packet = from_text(p, "ab");
       dsm_overwrite(&packet, p.id(), 0, nullptr, 1, kFile, __LINE__);
     }},
    {"overwrite_zero_length", "dsm_edit.cpp",
     [](dsm_test::pool &p) {
       dsm_item_type *packet = from_text(p, "ab");
       dsm_overwrite(&packet, p.id(), 0, "x", 0, kFile, __LINE__);
     }},
    {"overwrite_beyond_the_end", "dsm_edit.cpp",
     [](dsm_test::pool &p) {
       dsm_item_type *packet = from_text(p, "ab");
       dsm_overwrite(&packet, p.id(), 3, "x", 1, kFile, __LINE__);
     }},
    {"split_into_a_non_empty_tail", "dsm_edit.cpp",
     [](dsm_test::pool &p) {
       dsm_item_type *packet = from_text(p, "ab");
       dsm_item_type *tail = from_text(p, "cd");
       dsm_split_packet(&packet, &tail, 1, p.id(), kFile, __LINE__);
     }},
    {"split_without_a_tail_pointer", "dsm_edit.cpp",
     [](dsm_test::pool &p) {
       dsm_item_type *packet = from_text(p, "ab");
       dsm_split_packet(&packet, nullptr, 1, p.id(), kFile, __LINE__);
     }},
    {"split_over_a_free_item", "dsm_edit.cpp",
     [](dsm_test::pool &p) {
       dsm_item_type *a = from_text(p, "ab");
       dsm_item_type *b = from_text(p, "cd");
       a->next = b;
       dsm_free_buffer(a, kFile, __LINE__);  // a is free, b still linked from it
       dsm_item_type *tail = nullptr;
       a->used = 2;
       dsm_split_packet(&a, &tail, 3, p.id(), kFile, __LINE__);
     }},
    {"seek_in_an_empty_chain", "dsm_extract.cpp",
     [](dsm_test::pool &) {
       dsm_item_type *none = nullptr;
       uint16_t offset = 0;
       dsm_seek_extract(&none, &offset, nullptr, nullptr);
     }},
    {"seek_copy_without_a_buffer", "dsm_extract.cpp",
     [](dsm_test::pool &p) {
       dsm_item_type *packet = from_text(p, "ab");
       uint16_t offset = 0, length = 1;
       dsm_seek_extract(&packet, &offset, nullptr, &length);
     }},
    {"traverse_without_a_callback", "dsm_extract.cpp",
     [](dsm_test::pool &p) { dsm_traverse(from_text(p, "ab"), 0, 1, nullptr, nullptr); }},
    {"attach_into_a_pool_with_data_areas", "dsm_edit.cpp",
     [](dsm_test::pool &p) {
       static uint8_t memory[16];
       dsm_item_type *packet = nullptr;
       dsm_attach_memory(&packet, p.id(), memory, sizeof memory, kFile, __LINE__);
     }},
};

class DsmPacketFatal : public ::testing::TestWithParam<fatal_case> {};

TEST_P(DsmPacketFatal, ReachesTheErrorFatalPath) {
  auto body = GetParam().body;
  dsm_test::fatal_dump dump = dsm_test::expect_fatal([body] {
    dsm_test::pool p(32, 4);
    body(p);
  });
  EXPECT_EQ(dump.file, GetParam().site);
}

INSTANTIATE_TEST_SUITE_P(Cases, DsmPacketFatal, ::testing::ValuesIn(kFatalCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
