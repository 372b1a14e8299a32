// Key-value buffers, the request message layout, the parser of what the RPM
// sends, and the intrusive queue and integer map, without a board.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "kernel_fixture.h"
#include "rpm_internal.h"

namespace {

// An entry is two words, key and length, followed by the value rounded up to 4 bytes. A length of
// 5 gives 8 + 8 = 16, and a length of 0 is the two words alone.
TEST(RpmKvp, EntriesArePaddedToWholeWords) {
  // The buffers come from the board's heap.
  kt::run([] {
  struct row {
    uint32_t length;
    uint32_t entry;
  } rows[] = {{0, 8}, {1, 12}, {3, 12}, {4, 12}, {5, 16}};
  for (const row &r : rows) {
    kvp_t *k = kvp_create(0);
    uint8_t v[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    kvp_put(k, RPM_KEY('K', 'H', 'z', 0), r.length, v);
    EXPECT_EQ(kvp_get_raw_size(k), r.entry) << r.length;
    // The length starts at 99 so that the zero-length row passes only if kvp_get really writes it.
    uint32_t key = 0, len = 99;
    const uint8_t *val = nullptr;
    ASSERT_EQ(kvp_get(k, &key, &len, &val), 1);
    EXPECT_EQ(key, RPM_KEY('K', 'H', 'z', 0));
    EXPECT_EQ(len, r.length);
    if (r.length) EXPECT_EQ(memcmp(val, v, r.length), 0);
    else EXPECT_EQ(val, nullptr);
    // The end is reached only if the read also stepped over the padding, as after lengths 1, 3 and
    // 5.
    EXPECT_TRUE(kvp_eof(k));
    kvp_destroy(k);
  }
  });
}

TEST(RpmKvp, AListThatEndsInsideAnEntryStopsThere) {
  // The buffers come from the board's heap.
  kt::run([] {
  // Two entries of 12 bytes make 24. The cut list has 22, so the second entry still has its key
  // and length but 2 of its 4 value bytes.
  kvp_t *k = kvp_create(0);
  uint32_t v = 7;
  kvp_put(k, 1, 4, &v);
  kvp_put(k, 2, 4, &v);
  // Cut the second entry's value short.
  kvp_t *cut = kvp_create_from_data(kvp_get_raw_size(k) - 2, kvp_get_raw_bytes(k));
  uint32_t key, len;
  const uint8_t *val;
  EXPECT_EQ(kvp_get(cut, &key, &len, &val), 1);
  // A value that is not wholly there counts as no entry, so the caller gets 0 and not a short
  // value.
  EXPECT_EQ(kvp_get(cut, &key, &len, &val), 0);
  // An external buffer takes no appends.
  kvp_put(cut, 3, 4, &v);
  // The size is still 22, which shows that the refused append changed nothing.
  EXPECT_EQ(kvp_get_raw_size(cut), kvp_get_raw_size(k) - 2);
  kvp_destroy(cut);
  kvp_destroy(k);
  });
}

TEST(RpmWire, RequestHeaderCarriesTheSetAndTheLowTwelveBitsOfTheId) {
  uint8_t out[32];
  uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // 24 bytes are the 16 of header, up to the set and id field at offset 14, and the 8 of data.
  ASSERT_EQ(rpm_wire_build(out, 0x1234, RPM_NEXT_ACTIVE_SET, RPM_KEY('c', 'l', 'k', '0'), 0x1ABC, data, 8), 24u);
  uint16_t len, dl, sid;
  uint32_t id, type;
  memcpy(&len, out, 2);
  memcpy(&id, out + 4, 4);
  memcpy(&type, out + 8, 4);
  memcpy(&dl, out + 12, 2);
  memcpy(&sid, out + 14, 2);
  // The length field leaves out the first word, which holds the length itself: 24 - 4 = 20.
  EXPECT_EQ(len, 20);
  EXPECT_EQ(out[2], 0);
  EXPECT_EQ(out[3], 1);
  EXPECT_EQ(id, 0x1234u);
  EXPECT_EQ(type, RPM_KEY('c', 'l', 'k', '0'));
  EXPECT_EQ(dl, 8);
  // The set takes the bits from 12 up, so the id must lose its own: 0x1ABC becomes 0xABC, and with
  // set 2 the field reads 0x2ABC. Without the mask the id's top digit would change the set.
  EXPECT_EQ(sid, 2u << 12 | 0xABC);
}

// Lays the words out in the host's byte order, so on a little-endian machine the low half of a
// word comes first in the message.
std::vector<uint8_t> words(std::initializer_list<uint32_t> w) {
  std::vector<uint8_t> b(w.size() * 4);
  size_t i = 0;
  for (uint32_t v : w) memcpy(&b[4 * i++], &v, 4);
  return b;
}

// In the version 1 rows the first word holds the version in its top byte, the message type in the
// next and the payload length in the low half. The rows sit on both sides of the limits: id 5 is
// an acknowledgement and id 0 is invalid, error code 4 is an error and 5 is fatal.
TEST(RpmWire, ParsesAcknowledgementsErrorsAndRequestServiceReplies) {
  struct row {
    std::vector<uint8_t> bytes;
    rpm_rx_kind kind;
    uint32_t msg_id;
    // -1 stands for a message that brings no numeric code, which includes the version 0 error that
    // has a text instead.
    int32_t code;
  } rows[] = {
      {words({1u << 24 | 3u << 16 | 4, 5}), RPM_RX_ACK, 5, -1},
      {words({1u << 24 | 3u << 16 | 4, 0}), RPM_RX_INVALID, 0, -1},
      {words({1u << 24 | 4u << 16 | 8, 6, 4}), RPM_RX_ERROR, 6, 4},
      {words({1u << 24 | 4u << 16 | 8, 6, 5}), RPM_RX_FATAL, 0, -1},
      {words({1u << 24 | 5u << 16 | 4, 6}), RPM_RX_FATAL, 0, -1},
      {words({2u << 24, 6}), RPM_RX_FATAL, 0, -1},
      // version 0: {"req", {"msg#", 7}}
      {words({kRpmServiceReq, 12, 0x2367736D, 4, 7}), RPM_RX_ACK, 7, -1},
      // version 0 with an error text
      {words({kRpmServiceReq, 24, 0x2367736D, 4, 8, 0x00727265, 4, 0x00646162}), RPM_RX_ERROR, 8, -1},
      // no "msg#"
      {words({kRpmServiceReq, 12, 0x00727265, 4, 0x00646162}), RPM_RX_INVALID, 0, -1},
      // an unknown service
      {words({0x12345600, 4, 1}), RPM_RX_FATAL, 0, -1},
  };
  for (size_t i = 0; i < sizeof rows / sizeof rows[0]; i++) {
    const row &r = rows[i];
    rpm_rx_msg m = rpm_wire_parse(r.bytes.data(), (uint32_t)r.bytes.size());
    EXPECT_EQ(m.kind, r.kind) << i;
    // For a fatal message the kind is all that is checked, so the id and code in those rows are
    // fillers.
    if (r.kind == RPM_RX_FATAL) continue;
    EXPECT_EQ(m.msg_id, r.msg_id) << i;
    EXPECT_EQ(m.error_code, r.code) << i;
  }
  // Row 7, counted from 0, is the one with the error text. Its value is 4 bytes long, "bad" and a
  // zero, and the parser's length must leave the zero out. The text points into the row's bytes,
  // which have to outlive m.
  rpm_rx_msg m = rpm_wire_parse(rows[7].bytes.data(), (uint32_t)rows[7].bytes.size());
  EXPECT_EQ(std::string(m.error_text, m.error_text_len), "bad");
}

// One element type serves both containers: the map uses links and key, the queue uses next. Each
// container is told the offsets of its fields when it is created.
struct elem {
  rpm_map_links links;
  uint32_t key;
  elem *next;
};

void collect(void *e, void *arg) { static_cast<std::vector<uint32_t> *>(arg)->push_back(static_cast<elem *>(e)->key); }

TEST(RpmContainers, MapStaysBalancedAndRefusesDuplicateKeys) {
  // The buffers come from the board's heap.
  kt::run([] {
  rpm_map *m = rpm_map_create(offsetof(elem, links), offsetof(elem, key));
  // The vector gets its full size first, because the map links the elements in place and a
  // reallocation would leave it with dangling pointers.
  std::vector<elem> es(64);
  for (uint32_t i = 0; i < 64; i++) {
    es[i].key = i;  // ascending: the worst case for an unbalanced tree
    ASSERT_EQ(rpm_map_insert(m, &es[i], nullptr), 1);
  }
  elem dup{};
  dup.key = 10;
  void *in = nullptr;
  EXPECT_EQ(rpm_map_insert(m, &dup, &in), 0);
  // A refused insert hands back the element that already has the key.
  EXPECT_EQ(in, &es[10]);
  EXPECT_EQ(m->count, 64u);
  // Six levels hold at most 63 elements, so 64 need 7. A tree that was never rebalanced would be a
  // chain of 64 here.
  EXPECT_LE(static_cast<elem *>(m->root)->links.height, 7u);
  EXPECT_EQ(rpm_map_find(m, 63), &es[63]);
  EXPECT_EQ(rpm_map_find(m, 64), nullptr);
  std::vector<uint32_t> order;
  rpm_map_walk_in_order(m, collect, &order);
  ASSERT_EQ(order.size(), 64u);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  });
}

TEST(RpmContainers, IteratorInsertsBeforeAndRemovesKeepTheTail) {
  // The buffers come from the board's heap.
  kt::run([] {
  rpm_queue *q = rpm_queue_create(offsetof(elem, next));
  elem a{}, b{}, c{};
  a.key = 1;
  b.key = 2;
  c.key = 3;
  rpm_queue_push_back(q, &a);
  rpm_queue_push_back(q, &c);
  rpm_queue_iter it;
  rpm_queue_iter_init(&it, q);
  rpm_queue_iter_next(&it);
  rpm_queue_iter_insert(&it, &b);  // before c
  // The step after the insert leads to c and not to the new b, as the remove below shows.
  rpm_queue_iter_next(&it);
  EXPECT_EQ(rpm_queue_iter_remove(&it), &c);  // the last one: the tail moves back
  EXPECT_EQ(q->tail, &b);
  elem d{};
  // This push links d behind the tail, so a tail still at c would lose d from the list.
  rpm_queue_push_back(q, &d);
  EXPECT_EQ(q->count, 3u);
  EXPECT_EQ(rpm_queue_pop_front(q), &a);
  EXPECT_EQ(rpm_queue_pop_front(q), &b);
  EXPECT_EQ(rpm_queue_pop_front(q), &d);
  EXPECT_EQ(rpm_queue_pop_front(q), nullptr);
  rpm_queue_destroy(q);
  });
}

}  // namespace
