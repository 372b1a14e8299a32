// Bytes added in front of and behind packets, taken off both ends, and read
// without change: headroom use, packing, pulls and cursors.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "dsm_packet.h"
#include "dsm_test_pool.h"
#include "kernel_fixture.h"

namespace {

using dsm_test::bytes_of;
using dsm_test::kFile;
using dsm_test::used_counts;
using counts = std::vector<uint16_t>;

// Starts from a null packet, so the tail push has to take new items from p; text longer than one
// item's data area spans several. The length is narrowed to 16 bits, so texts must stay below
// 65536 bytes. A short push fails the expectation, yet the packet built so far is still returned.
dsm_item_type *from_text(dsm_test::pool &p, const std::string &text) {
  dsm_item_type *packet = nullptr;
  EXPECT_EQ(dsm_pushdown_tail(&packet, text.data(), static_cast<uint16_t>(text.size()), p.id(), kFile, __LINE__),
            text.size());
  return packet;
}

// A packet of the given pieces, one item each.
dsm_item_type *from_pieces(dsm_test::pool &p, const std::vector<std::string> &pieces) {
  dsm_item_type *packet = nullptr;
  for (const std::string &piece : pieces) {
    dsm_item_type *item = from_text(p, piece);
    // dsm_append hangs the item behind the last one without merging bytes and nulls item, so the
    // packet alone owns it. That gives tests item boundaries in mid-text: "0123", "4567", "89"
    // stay three items although one could hold them all.
    dsm_append(&packet, &item, kFile, __LINE__);
  }
  return packet;
}

// The data area starts right behind the header and is item_size bytes long. An item whose used
// bytes reach its end keeps all its free space in front, as headroom for later front pushes.
bool ends_at_data_area_end(const dsm_item_type *item) {
  return item->data + item->used == reinterpret_cast<const uint8_t *>(item) + DSM_ITEM_HEADER_BYTES + item->pool->item_size;
}

TEST(DsmPushdown, FrontBytesUseTheHeadroomOnlyWhenAllFit) {
  kt::run([] {
    dsm_test::pool p(64, 4);
    dsm_item_type *packet = from_text(p, "0123456789");
    // Fresh items come out of the pool with kind and priority zero, so non-zero values here show
    // whether a new head takes them over from the old one.
    packet->kind = 4;
    packet->priority = 127;
    // Pulling moves data forward by 4 bytes, which is where the headroom comes from; the null
    // buffer discards the bytes.
    EXPECT_EQ(dsm_pullup(&packet, nullptr, 4, kFile, __LINE__), 4);
    dsm_item_type *old_head = packet;
    EXPECT_EQ(dsm_pushdown(&packet, "ab", 2, p.id(), kFile, __LINE__), 2);
    EXPECT_EQ(packet, old_head);
    EXPECT_EQ(bytes_of(packet), "ab456789");
    // size runs from data to the end of the data area: 64 less the 2 bytes of headroom left.
    EXPECT_EQ(packet->size, 62);

    // One byte more than the headroom: all of it goes into a new item.
    EXPECT_EQ(dsm_pushdown(&packet, "xyz", 3, p.id(), kFile, __LINE__), 3);
    EXPECT_NE(packet, old_head);
    EXPECT_EQ(used_counts(packet), (counts{3, 8}));
    EXPECT_EQ(bytes_of(packet), "xyzab456789");
    EXPECT_EQ(packet->kind, 4);
    EXPECT_EQ(packet->priority, 127);
    // The 2 bytes of headroom are still unused: a plain push does not split its bytes between the
    // old head and a new item.
    EXPECT_EQ(old_head->data - (reinterpret_cast<uint8_t *>(old_head) + DSM_ITEM_HEADER_BYTES), 2);
    dsm_free_packet(&packet, kFile, __LINE__);
    EXPECT_EQ(p->free_count, 4);
  });
}

TEST(DsmPushdown, PackedFillsTheHeadroomAndEndsNewItemsAtTheirEnd) {
  kt::run([] {
    dsm_test::pool p(64, 4);
    dsm_item_type *packet = from_text(p, "0123456789");
    dsm_pullup(&packet, nullptr, 2, kFile, __LINE__);
    std::string front;
    for (int i = 0; i < 70; i++) front.push_back(static_cast<char>('A' + i % 26));
    EXPECT_EQ(dsm_pushdown_packed(&packet, front.data(), 70, p.id(), kFile, __LINE__), 70);
    EXPECT_EQ(bytes_of(packet), front + "23456789");
    // 2 bytes into the headroom, 68 into a 4-byte and a full item.
    EXPECT_EQ(used_counts(packet), (counts{4, 64, 10}));
    // The 4-byte head sits against the end of its area, which leaves 60 bytes in front of it for
    // the next push.
    EXPECT_TRUE(ends_at_data_area_end(packet));
    EXPECT_TRUE(ends_at_data_area_end(packet->next));
    dsm_free_packet(&packet, kFile, __LINE__);
  });
}

TEST(DsmPushdown, TailFillsTheLastItemThenNewOnesAndANullBufferOnlyReserves) {
  kt::run([] {
    dsm_test::pool p(32, 4);
    dsm_item_type *packet = from_text(p, "abc");
    std::string more(40, 'z');
    EXPECT_EQ(dsm_pushdown_tail(&packet, more.data(), 40, p.id(), kFile, __LINE__), 40);
    // "abc" leaves 29 bytes in the first item, so 29 of the 40 go there and 11 into a new one.
    EXPECT_EQ(used_counts(packet), (counts{32, 11}));
    EXPECT_EQ(dsm_pushdown_tail(&packet, nullptr, 5, p.id(), kFile, __LINE__), 5);
    EXPECT_EQ(used_counts(packet), (counts{32, 16}));
    // The expected value is DSM_FILL_BYTE, so this line has to follow any change of that constant.
    EXPECT_EQ(bytes_of(packet), "abc" + more + std::string(5, '\xAA'));
    dsm_free_packet(&packet, kFile, __LINE__);
  });
}

// The items a long tail needs are taken together: each is filled in turn,
// and a level is crossed once, as one item at a time would cross it. A
// packet of items from several pools, one a duplicate, goes back whole.
TEST(DsmPushdown, TailFillsEachNewItemInTurnAndAMixedPacketGoesBackWhole) {
  kt::run([] {
    dsm_test::pool p(32, 8);
    dsm_test::pool other(64, 2);
    // Item size 0 is enough for duplicates, whose data points into the base item.
    dsm_test::pool dups(0, 2);
    // Static, because a lambda that converts to a plain function pointer cannot capture locals;
    // cleared below since it outlives one run of the test.
    static std::vector<std::string> events;
    events.clear();
    auto on_level = [](dsm_pool_id pool, int32_t, int32_t op) {
      events.push_back((op == DSM_MEM_OP_FEW ? "few at " : "many at ") + std::to_string(pool->free_count));
    };
    // The level must be registered before its callbacks, or finding its slot fails fatally. With
    // threshold 5, FEW comes when the count drops to 4 and MANY when it is back at 5.
    dsm_reg_mem_event_level(p.id(), 3, 5);
    dsm_reg_mem_event_cb(p.id(), 3, DSM_MEM_OP_FEW, on_level);
    dsm_reg_mem_event_cb(p.id(), 3, DSM_MEM_OP_MANY, on_level);

    std::string text;
    for (int i = 0; i < 100; i++) text.push_back(static_cast<char>('a' + i % 26));
    dsm_item_type *packet = from_text(p, text);
    EXPECT_EQ(used_counts(packet), (counts{32, 32, 32, 4}));
    EXPECT_EQ(bytes_of(packet), text);
    EXPECT_EQ(p->free_count, 4);
    // The count is lowered before the callback runs, so the fourth take, from 5 to 4, reports 4.
    EXPECT_EQ(events, (std::vector<std::string>{"few at 4"}));

    dsm_item_type *tail = from_text(other, "0123");
    dsm_append(&packet, &tail, kFile, __LINE__);
    dsm_item_type *dup = nullptr;
    // Bytes 30 to 33 straddle the first two items, so this takes two duplicates and adds one
    // reference to each of the two bases.
    EXPECT_EQ(dsm_dup_packet(&dup, dups.id(), packet, 30, 4, kFile, __LINE__), 4);
    EXPECT_EQ(bytes_of(dup), text.substr(30, 4));
    dsm_append(&packet, &dup, kFile, __LINE__);
    tail = from_text(p, "xyz");
    dsm_append(&packet, &tail, kFile, __LINE__);
    // One more item is taken below the threshold, but the level was already left, so no second FEW
    // follows.
    EXPECT_EQ(p->free_count, 3);
    // The first two items only drop to one reference here, as the duplicates further back still
    // share them. The third and fourth return, taking the count from 3 to 5, where MANY fires.
    // Freeing the duplicates then releases both bases, and "xyz" makes it 8.
    dsm_free_packet(&packet, kFile, __LINE__);
    EXPECT_EQ(packet, nullptr);
    EXPECT_EQ(p->free_count, 8);
    EXPECT_EQ(other->free_count, 2);
    EXPECT_EQ(dups->free_count, 2);
    EXPECT_EQ(events, (std::vector<std::string>{"few at 4", "many at 5"}));
  });
}

TEST(DsmPushdown, RunningOutOfItemsLeavesAConsistentPacket) {
  kt::run([] {
    dsm_test::pool p(32, 2);
    dsm_item_type *packet = from_text(p, "abc");
    // Takes the second and last item, so any push that needs a new one must fail.
    dsm_item_type *hog = dsm_new_buffer(p.id(), kFile, __LINE__);
    // The packet's data starts at the front of its area; without headroom even one byte needs a
    // new item.
    EXPECT_EQ(dsm_pushdown(&packet, "x", 1, p.id(), kFile, __LINE__), 0);
    EXPECT_EQ(bytes_of(packet), "abc");
    EXPECT_EQ(dsm_pushdown_packed(&packet, "x", 1, p.id(), kFile, __LINE__), 0);
    EXPECT_EQ(bytes_of(packet), "abc");
    std::string more(40, 'q');
    // A tail push can succeed in part: the 32 - 3 = 29 bytes that fit are kept and counted, so
    // callers must compare the result with what they asked for.
    EXPECT_EQ(dsm_pushdown_tail(&packet, more.data(), 40, p.id(), kFile, __LINE__), 29);
    EXPECT_EQ(bytes_of(packet), "abc" + more.substr(0, 29));
    EXPECT_EQ(dsm_pushdown(nullptr, "x", 1, p.id(), kFile, __LINE__), 0);
    dsm_free_buffer(hog, kFile, __LINE__);
    dsm_free_packet(&packet, kFile, __LINE__);
  });
}

TEST(DsmPullup, FrontBytesAcrossItemsFreeTheEmptiedOnes) {
  kt::run([] {
    dsm_test::pool p(32, 4);
    std::string text;
    // Each byte's value is its offset in the text, so a pulled value tells where it came from.
    for (int i = 0; i < 70; i++) text.push_back(static_cast<char>(i));
    dsm_item_type *packet = from_text(p, text);
    char out[40];
    EXPECT_EQ(dsm_pullup(&packet, out, 40, kFile, __LINE__), 40);
    EXPECT_EQ(std::string(out, 40), text.substr(0, 40));
    // Of 32, 32 and 6 bytes, 40 pulled bytes use up the first item and 8 of the second. The
    // emptied item returns at once, raising the free count from 1 to 2.
    EXPECT_EQ(used_counts(packet), (counts{24, 6}));
    EXPECT_EQ(p->free_count, 2);
    EXPECT_EQ(dsm_pull8(&packet, kFile, __LINE__), 40);
    // The first byte pulled is the high one.
    EXPECT_EQ(dsm_pull16(&packet, kFile, __LINE__), (41 << 8) | 42);
    // 70 - 40 - 1 - 2 leaves 27; asking for more returns what there is and nulls the packet.
    EXPECT_EQ(dsm_pullup(&packet, out, 100, kFile, __LINE__), 27);
    EXPECT_EQ(packet, nullptr);
    EXPECT_EQ(p->free_count, 4);
    EXPECT_EQ(dsm_pull8(&packet, kFile, __LINE__), -1);
  });
}

TEST(DsmPullup, ShortPacketsReportTheShortage) {
  kt::run([] {
    dsm_test::pool p(32, 4);
    dsm_item_type *packet = from_text(p, "\x01");
    // Unlike the 32-bit pull below, a failing 16-bit pull consumes what it found, so the caller
    // cannot retry with a smaller read.
    EXPECT_EQ(dsm_pull16(&packet, kFile, __LINE__), -1);
    EXPECT_EQ(packet, nullptr);  // the one byte is gone

    // Three bytes are no 32-bit value: the packet stays whole.
    packet = from_pieces(p, {"\x01\x02", "\x03"});
    EXPECT_EQ(dsm_pull32(&packet, kFile, __LINE__), -1);
    EXPECT_EQ(bytes_of(packet), "\x01\x02\x03");
    EXPECT_EQ(used_counts(packet), (counts{2, 1}));
    dsm_free_packet(&packet, kFile, __LINE__);

    packet = from_pieces(p, {"\xFF\xFF", "\xFF\xFF\x12"});
    // All bits set is a valid value and must stay distinct from the -1 for a shortage, hence a
    // result wider than 32 bits. The four bytes also cross an item boundary.
    EXPECT_EQ(dsm_pull32(&packet, kFile, __LINE__), 0xFFFFFFFFll);
    EXPECT_EQ(dsm_pull8(&packet, kFile, __LINE__), 0x12);
    EXPECT_EQ(packet, nullptr);
    EXPECT_EQ(p->free_count, 4);
  });
}

TEST(DsmPullup, TailBytesComeOffTheEnd) {
  kt::run([] {
    dsm_test::pool p(32, 4);
    dsm_item_type *packet = from_pieces(p, {"0123", "4567", "89"});
    char out[10];
    // The bytes arrive in packet order, not reversed, although they come from two items: "567" and
    // then "89".
    EXPECT_EQ(dsm_pullup_tail(&packet, out, 5, kFile, __LINE__), 5);
    EXPECT_EQ(std::string(out, 5), "56789");
    EXPECT_EQ(used_counts(packet), (counts{4, 1}));
    EXPECT_EQ(p->free_count, 2);
    EXPECT_EQ(dsm_pullup_tail(&packet, out, 10, kFile, __LINE__), 5);
    EXPECT_EQ(std::string(out, 5), "01234");
    EXPECT_EQ(packet, nullptr);
    EXPECT_EQ(p->free_count, 4);
  });
}

TEST(DsmExtract, CopiesFromAnOffsetWithoutChangingThePacket) {
  kt::run([] {
    dsm_test::pool p(32, 4);
    dsm_item_type *packet = from_pieces(p, {"0123", "4567", "89"});
    char out[10] = {};
    EXPECT_EQ(dsm_extract(packet, 3, out, 4), 4);
    EXPECT_EQ(std::string(out, 4), "3456");
    EXPECT_EQ(dsm_extract(packet, 8, out, 5), 2);
    // An offset equal to the packet's length is allowed and yields nothing.
    EXPECT_EQ(dsm_extract(packet, 10, out, 5), 0);
    uint8_t byte = 0;
    EXPECT_TRUE(dsm_peek_byte(packet, 9, &byte));
    EXPECT_EQ(byte, '9');
    EXPECT_FALSE(dsm_peek_byte(packet, 10, &byte));
    EXPECT_EQ(bytes_of(packet), "0123456789");
    dsm_free_packet(&packet, kFile, __LINE__);
  });
}

TEST(DsmExtract, SeekLeavesTheCursorAtTheFirstCopiedByte) {
  kt::run([] {
    dsm_test::pool p(32, 4);
    dsm_item_type *packet = from_pieces(p, {"0123", "4567", "89"});
    // Seeking moves the pointer it is given, so a copy is passed and packet still names the first
    // item for the final free.
    dsm_item_type *cursor = packet;
    uint16_t offset = 5, length = 3;
    char out[10] = {};
    EXPECT_TRUE(dsm_seek_extract(&cursor, &offset, out, &length));
    EXPECT_EQ(std::string(out, 3), "567");
    EXPECT_EQ(cursor, packet->next);
    // Offset 5 less the 4 bytes of the first item is 1, now relative to the item the cursor names.
    EXPECT_EQ(offset, 1);
    EXPECT_EQ(length, 3);

    // Too few bytes: what there was is copied, the cursor stays.
    length = 9;
    EXPECT_FALSE(dsm_seek_extract(&cursor, &offset, out, &length));
    EXPECT_EQ(length, 5);
    EXPECT_EQ(std::string(out, 5), "56789");
    EXPECT_EQ(cursor, packet->next);
    EXPECT_EQ(offset, 1);

    // Without a buffer the cursor only moves, from where it stands.
    offset = 5;
    EXPECT_TRUE(dsm_seek_extract(&cursor, &offset, nullptr, nullptr));
    // From the second item, offset 5 passes its 4 bytes and lands on the "9" in the third.
    EXPECT_EQ(cursor, packet->next->next);
    EXPECT_EQ(offset, 1);

    offset = 20;
    length = 1;
    EXPECT_FALSE(dsm_seek_extract(&cursor, &offset, out, &length));
    EXPECT_EQ(length, 0);
    dsm_free_packet(&packet, kFile, __LINE__);
  });
}

TEST(DsmExtract, TraverseVisitsContiguousPiecesUntilTheCallbackStops) {
  kt::run([] {
    dsm_test::pool p(32, 4);
    dsm_item_type *packet = from_pieces(p, {"0123", "4567", "89"});
    using piece = std::pair<std::string, int>;
    static std::vector<piece> pieces;
    static int stop_after;
    auto cb = [](void *, uint8_t *address, uint16_t count) -> int {
      pieces.emplace_back(std::string(reinterpret_cast<char *>(address), count), count);
      // A non-zero return ends the walk and becomes the result of dsm_traverse.
      return --stop_after == 0 ? 7 : 0;
    };
    pieces.clear();
    // More than the three pieces to come, so the callback never asks to stop.
    stop_after = 10;
    // An offset at the end of the first item gives it an empty first piece.
    EXPECT_EQ(dsm_traverse(packet, 4, 5, nullptr, cb), 0);
    EXPECT_EQ(pieces, (std::vector<piece>{{"", 0}, {"4567", 4}, {"8", 1}}));
    pieces.clear();
    stop_after = 1;
    // Nine bytes are asked for, but the first piece, the rest of item one from offset 1, already
    // stops the walk.
    EXPECT_EQ(dsm_traverse(packet, 1, 9, nullptr, cb), 7);
    EXPECT_EQ(pieces, (std::vector<piece>{{"123", 3}}));
    dsm_free_packet(&packet, kFile, __LINE__);
  });
}

}  // namespace
