// Watermark queues: callbacks at each crossing of the marks and in their
// order, drops at the byte and packet limits, urgent packets first, setters
// and the record's life.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dsm_queue.h"
#include "dsm_test_pool.h"
#include "kernel_fixture.h"

namespace {

using dsm_test::kFile;
using events = std::vector<std::string>;

// Runs watermark queues whose callbacks write their names into this list, so that a test can
// compare both which events came and in what order. wm_queue holds a record for the length of a
// test, put and get move packets through it, and take_events reads and empties the list between
// steps. A wm_queue is declared after its pool, so it is destroyed first and returns its queued
// items before the pool's destructor counts them. The fatal cases at the end each run in a child
// process.
events g_events;

// The data word given with each callback is its name, so one function serves all five mark and
// enqueue events.
void record(dsm_watermark_type *, void *name) { g_events.push_back(static_cast<const char *>(name)); }
void discard(dsm_watermark_type *, dsm_item_type *packet) { g_events.push_back("discard " + std::to_string(packet->used)); }

events take_events() {
  events out;
  out.swap(g_events);
  return out;
}

// A queue with every callback recording its own name.
struct wm_queue {
  // Zeroed, so that dsm_queue_init finds no magic and creates the lock.
  dsm_watermark_type wm{};
  queue_type q{};
  explicit wm_queue(uint32_t limit, uint32_t low = 100, uint32_t high = 200) {
    g_events.clear();
    dsm_queue_init(&wm, limit, &q);
    // Set after dsm_queue_init, which clears the whole record, and written directly, so no mark
    // callback runs.
    wm.low_mark = low;
    wm.high_mark = high;
    wm.on_each_enqueue = record;
    wm.each_enqueue_data = const_cast<char *>("each");
    wm.on_low = record;
    wm.low_data = const_cast<char *>("low");
    wm.on_gone_empty = record;
    wm.gone_empty_data = const_cast<char *>("empty");
    wm.on_non_empty = record;
    wm.non_empty_data = const_cast<char *>("non_empty");
    wm.on_high = record;
    wm.high_data = const_cast<char *>("high");
    wm.on_discard = discard;
  }
  ~wm_queue() {
    // A record already destroyed has no magic, and destroying it again would be fatal.
    if (wm.magic == DSM_WM_MAGIC) dsm_queue_destroy(&wm, kFile, __LINE__);
  }
  // Clears only its own parameter: a test that must see its pointer go null calls dsm_enqueue
  // itself.
  void put(dsm_item_type *packet) { dsm_enqueue(&wm, &packet, kFile, __LINE__); }
  uint16_t get() {
    dsm_item_type *packet = dsm_dequeue(&wm, kFile, __LINE__);
    uint16_t n = static_cast<uint16_t>(dsm_length_packet(packet));
    dsm_free_packet(&packet, kFile, __LINE__);
    return n;
  }
};

// Makes a packet of one item. Its data bytes are left unwritten, since only the length matters,
// and kind is a tag to tell packets apart.
dsm_item_type *packet(dsm_test::pool &p, uint16_t length, uint8_t priority = 0, uint8_t kind = 0) {
  dsm_item_type *item = dsm_new_buffer(p.id(), kFile, __LINE__);
  item->used = length;
  item->priority = priority;
  item->kind = kind;
  return item;
}

TEST(DsmQueue, MarkCallbacksFireOncePerCrossingInOrder) {
  kt::run([] {
    dsm_test::pool p(256, 8);
    wm_queue w(1000);
    w.put(packet(p, 120));
    EXPECT_EQ(take_events(), (events{"non_empty", "each"}));
    w.put(packet(p, 30));
    EXPECT_EQ(take_events(), (events{"each"}));
    w.put(packet(p, 50));  // exactly at the high mark
    EXPECT_EQ(take_events(), (events{"each"}));
    // 200 to 201 crosses the mark of 200; on_high comes before the per-enqueue callback.
    w.put(packet(p, 1));
    EXPECT_EQ(take_events(), (events{"high", "each"}));
    w.put(packet(p, 60));
    EXPECT_EQ(take_events(), (events{"each"}));
    EXPECT_EQ(dsm_queue_cnt(&w.wm), 261u);

    // 261 falls to 141 and then 111, both still above the low mark of 100.
    EXPECT_EQ(w.get(), 120);
    EXPECT_EQ(w.get(), 30);
    EXPECT_EQ(take_events(), events{});
    EXPECT_EQ(w.get(), 50);  // 61 left: below the low mark
    EXPECT_EQ(take_events(), (events{"low"}));
    EXPECT_EQ(w.get(), 1);
    EXPECT_EQ(take_events(), events{});
    EXPECT_EQ(w.get(), 60);
    EXPECT_EQ(take_events(), (events{"empty"}));
    EXPECT_EQ(dsm_dequeue(&w.wm, kFile, __LINE__), nullptr);
    EXPECT_EQ(take_events(), events{});
    EXPECT_TRUE(dsm_is_wm_empty(&w.wm));
    EXPECT_EQ(w.wm.peak, 261u);
    EXPECT_EQ(w.wm.total, 261u);
    EXPECT_EQ(p->free_count, 8);
  });
}

TEST(DsmQueue, CountAtTheLowMarkIsNotBelowIt) {
  kt::run([] {
    dsm_test::pool p(256, 4);
    wm_queue w(1000);
    w.put(packet(p, 1));
    w.put(packet(p, 100));
    take_events();
    // 101 to 100 is silent, because on_low needs a count below the mark.
    EXPECT_EQ(w.get(), 1);  // 100 left
    EXPECT_EQ(take_events(), events{});
    // From 100 to 0 both conditions hold in one dequeue, low before empty.
    EXPECT_EQ(w.get(), 100);
    EXPECT_EQ(take_events(), (events{"low", "empty"}));
  });
}

TEST(DsmQueue, ByteLimitTakesAnExactFitAndDropsOneByteMore) {
  kt::run([] {
    dsm_test::pool p(256, 4);
    // A low mark of 0 and a high mark over the limit keep both mark callbacks quiet.
    wm_queue w(300, 0, 1000);
    dsm_item_type *a = dsm_new_buffer(p.id(), kFile, __LINE__);
    dsm_item_type *b = dsm_new_buffer(p.id(), kFile, __LINE__);
    a->used = 200;
    b->used = 100;
    a->next = b;  // a packet of two items
    w.put(a);
    EXPECT_EQ(dsm_queue_cnt(&w.wm), 300u);
    take_events();
    dsm_item_type *extra = packet(p, 1);
    dsm_enqueue(&w.wm, &extra, kFile, __LINE__);
    EXPECT_EQ(extra, nullptr);
    EXPECT_EQ(take_events(), (events{"discard 1"}));
    EXPECT_EQ(w.wm.limit_drops, 1u);
    EXPECT_EQ(w.wm.limit_drop_bytes, 1u);
    // Two of the four items are out with the queued packet; the dropped one is back.
    EXPECT_EQ(p->free_count, 2);
    EXPECT_EQ(dsm_queue_cnt(&w.wm), 300u);

    // Moving the limit also restarts the drop counters, and 300 + 1 now fits.
    dsm_set_dne(&w.wm, 301);
    EXPECT_EQ(w.wm.limit_drops, 0u);
    EXPECT_EQ(w.wm.limit_drop_bytes, 0u);
    w.put(packet(p, 1));
    EXPECT_EQ(dsm_queue_cnt(&w.wm), 301u);
  });
}

TEST(DsmQueue, PacketLimitDropsWhenMorePacketsAreQueued) {
  kt::run([] {
    dsm_test::pool p(256, 4);
    wm_queue w(1000);
    dsm_set_dne_q_cnt(&w.wm, 1);
    w.put(packet(p, 10));
    w.put(packet(p, 20));  // one queued is not more than one
    take_events();
    // Two are queued by now, and 2 is more than the limit of 1.
    dsm_item_type *third = packet(p, 30);
    dsm_enqueue(&w.wm, &third, kFile, __LINE__);
    EXPECT_EQ(third, nullptr);
    EXPECT_EQ(take_events(), (events{"discard 30"}));
    EXPECT_EQ(w.wm.packet_limit_drops, 1u);
    EXPECT_EQ(w.wm.packet_limit_drop_bytes, 30u);
    EXPECT_EQ(dsm_queue_cnt(&w.wm), 30u);
    EXPECT_EQ(p->free_count, 2);
    dsm_set_dne_q_cnt(&w.wm, DSM_WM_NO_PACKET_LIMIT);
    EXPECT_EQ(w.wm.packet_limit_drops, 0u);
  });
}

TEST(DsmQueue, UrgentPacketsGoAheadOfOthersInTheirOwnOrder) {
  kt::run([] {
    dsm_test::pool p(32, 8);
    wm_queue w(1000);
    for (uint8_t kind = 1; kind <= 3; kind++) w.put(packet(p, 1, 0, kind));
    w.put(packet(p, 1, DSM_PRIORITY_URGENT, 11));
    w.put(packet(p, 1, DSM_PRIORITY_URGENT, 12));
    // The interrupt-side enqueue knows no priority.
    dsm_item_type *late = packet(p, 1, DSM_PRIORITY_URGENT, 13);
    dsm_simple_enqueue_isr(&w.wm, &late, kFile, __LINE__);
    EXPECT_EQ(late, nullptr);
    std::vector<int> order;
    while (dsm_item_type *got = dsm_dequeue(&w.wm, kFile, __LINE__)) {
      order.push_back(got->kind);
      dsm_free_packet(&got, kFile, __LINE__);
    }
    // 11 goes ahead of 1, 12 stops behind 11, and 13 stays at the tail despite its priority.
    EXPECT_EQ(order, (std::vector<int>{11, 12, 1, 2, 3, 13}));
  });
}

TEST(DsmQueue, MovingAMarkPastTheCountCallsItsCallbackAtOnce) {
  kt::run([] {
    dsm_test::pool p(256, 2);
    wm_queue w(1000, 100, 0);
    // Raised while the queue is empty: a count of 0 is not above the new mark, so no callback
    // runs.
    dsm_set_hi_wm(&w.wm, 1000);
    w.put(packet(p, 150));
    take_events();
    dsm_set_low_wm(&w.wm, 200);
    EXPECT_EQ(take_events(), (events{"low"}));
    dsm_set_low_wm(&w.wm, 300);  // already below the old mark
    EXPECT_EQ(take_events(), events{});
    dsm_set_hi_wm(&w.wm, 100);
    EXPECT_EQ(take_events(), (events{"high"}));
    dsm_set_hi_wm(&w.wm, 50);  // already above the old mark
    EXPECT_EQ(take_events(), events{});
    EXPECT_EQ(w.wm.low_mark, 300u);
    EXPECT_EQ(w.wm.high_mark, 50u);
  });
}

TEST(DsmQueue, EmptyQueueRunsTheDequeueCallbacks) {
  kt::run([] {
    dsm_test::pool p(256, 4);
    wm_queue w(1000);
    w.put(packet(p, 150));
    w.put(packet(p, 10));
    take_events();
    dsm_empty_queue(&w.wm, kFile, __LINE__);
    // 160 to 10 passes the low mark; 10 to 0 starts below it, so only the empty callback follows.
    EXPECT_EQ(take_events(), (events{"low", "empty"}));
    EXPECT_EQ(p->free_count, 4);
    EXPECT_TRUE(dsm_is_wm_empty(&w.wm));
  });
}

TEST(DsmQueue, InitialisingAgainKeepsTheLockAndDestroyClearsTheRecord) {
  kt::run([] {
    dsm_test::pool p(256, 4);
    dsm_watermark_type wm{};
    queue_type q{};
    dsm_queue_init(&wm, 500, &q);
    vekt_mutex_t *lock = wm.lock;
    EXPECT_EQ(wm.magic, DSM_WM_MAGIC);
    EXPECT_EQ(wm.packet_limit, DSM_WM_NO_PACKET_LIMIT);
    EXPECT_EQ(wm.lock_made, 1);
    wm.low_mark = 7;
    // The magic marks the record as set up, so the mutex is kept while the limit and marks start
    // over.
    dsm_queue_init(&wm, 600, &q);
    EXPECT_EQ(wm.lock, lock);
    EXPECT_EQ(wm.limit, 600u);
    EXPECT_EQ(wm.low_mark, 0u);

    g_events.clear();
    wm.on_gone_empty = record;
    wm.gone_empty_data = const_cast<char *>("empty");
    dsm_item_type *a = packet(p, 40);
    dsm_enqueue(&wm, &a, kFile, __LINE__);
    dsm_queue_destroy(&wm, kFile, __LINE__);
    // The destroy freed the packet of 40 bytes, yet on_gone_empty did not run.
    EXPECT_EQ(take_events(), events{});
    EXPECT_EQ(p->free_count, 4);
    EXPECT_EQ(wm.magic, 0u);
    EXPECT_EQ(wm.lock, nullptr);

    // The same records serve again after a destroy.
    dsm_queue_init(&wm, 100, &q);
    a = packet(p, 40);
    dsm_enqueue(&wm, &a, kFile, __LINE__);
    EXPECT_EQ(dsm_queue_cnt(&wm), 40u);
    dsm_queue_destroy(&wm, kFile, __LINE__);
  });
}

// A body gets a pool of four 32-byte items and a queue limited to 1000 bytes; name ends up in the
// test name.
struct fatal_case {
  const char *name;
  void (*body)(dsm_test::pool &p, wm_queue &w);
};

const fatal_case kFatalCases[] = {
    {"null_record", [](dsm_test::pool &p, wm_queue &) {
       dsm_item_type *a = packet(p, 1);
       dsm_enqueue(nullptr, &a, kFile, __LINE__);
     }},
    {"empty_packet", [](dsm_test::pool &, wm_queue &w) {
       dsm_item_type *none = nullptr;
       dsm_enqueue(&w.wm, &none, kFile, __LINE__);
     }},
    {"packet_already_queued", [](dsm_test::pool &p, wm_queue &w) {
       dsm_item_type *a = packet(p, 1);
       // dsm_enqueue clears a, so a second pointer is needed to offer the queued item again.
       dsm_item_type *again = a;
       dsm_enqueue(&w.wm, &a, kFile, __LINE__);
       dsm_enqueue(&w.wm, &again, kFile, __LINE__);
     }},
    {"limit_of_zero", [](dsm_test::pool &p, wm_queue &w) {
       // The setter accepts 0; the enqueue is what ends fatally.
       dsm_set_dne(&w.wm, 0);
       dsm_item_type *a = packet(p, 1);
       dsm_enqueue(&w.wm, &a, kFile, __LINE__);
     }},
    {"multi_item_packet_to_the_interrupt_enqueue", [](dsm_test::pool &p, wm_queue &w) {
       dsm_item_type *a = packet(p, 1);
       // dsm_enqueue takes such a chain; the interrupt-side one counts a single item and refuses
       // it.
       a->next = packet(p, 1);
       dsm_simple_enqueue_isr(&w.wm, &a, kFile, __LINE__);
     }},
    {"empty_queue_with_a_count", [](dsm_test::pool &, wm_queue &w) {
       // put and get keep the count in step with the packets, so the mismatch is written directly.
       w.wm.count = 5;
       dsm_dequeue(&w.wm, kFile, __LINE__);
     }},
};

// Every one of them is raised by the queue's own checks.
class DsmQueueFatal : public ::testing::TestWithParam<fatal_case> {};

TEST_P(DsmQueueFatal, ReachesTheErrorFatalPath) {
  auto body = GetParam().body;
  dsm_test::fatal_dump dump = dsm_test::expect_fatal([body] {
    dsm_test::pool p(32, 4);
    wm_queue w(1000);
    body(p, w);
  });
  EXPECT_EQ(dump.file, "dsm_queue.cpp");
}

INSTANTIATE_TEST_SUITE_P(Cases, DsmQueueFatal, ::testing::ValuesIn(kFatalCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
