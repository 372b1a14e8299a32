// Items through their life: allocation, the fill on free, statistics, free
// callbacks, duplicates sharing data by reference, appends and packets.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "dsm_packet.h"
#include "dsm_pool.h"
#include "dsm_test_pool.h"
#include "kernel_fixture.h"

namespace {

using dsm_test::kFile;

// Exercises the item calls inside kt::run, which gives each test a kernel to run on, and checks
// returned values along with the pool's own counters. put writes text into an item by hand; from
// there items are duplicated, linked, appended and freed, and the free counts show which ones went
// back. Items are also read after they are freed, which works because the pool's memory stays in
// place. Removing a pool is fatal while an item is out, so tests give back what they take, except
// where a pool is left over on purpose.
void put(dsm_item_type *item, const char *text) {
  size_t n = strlen(text);
  memcpy(item->data, text, n);
  item->used = static_cast<uint16_t>(n);
}

TEST(DsmItem, NewBufferIsFreshAndFreeingReturnsItFilled) {
  kt::run([] {
    dsm_test::pool p(64, 3);
    dsm_item_type *item = dsm_new_buffer(p.id(), kFile, 11);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->references, 1);
    EXPECT_EQ(item->used, 0);
    EXPECT_EQ(item->size, 64);
    EXPECT_EQ(item->data, reinterpret_cast<uint8_t *>(item) + DSM_ITEM_HEADER_BYTES);
    EXPECT_EQ(item->next, nullptr);
    EXPECT_EQ(item->dup, nullptr);
    EXPECT_EQ(item->line, 11u);
    EXPECT_EQ(p->free_count, 2);

    uint8_t *data = item->data;
    item->app_word = 5;
    item->kind = 3;
    item->priority = 127;
    put(item, "payload");
    item->data += 2;  // as a pull would leave it
    EXPECT_EQ(dsm_free_buffer(item, kFile, 12), nullptr);
    EXPECT_EQ(p->free_count, 3);
    EXPECT_EQ(item->references, 0);
    EXPECT_EQ(item->line, 12u);
    EXPECT_EQ(item->data, data);
    EXPECT_EQ(item->used, 0);
    EXPECT_EQ(item->app_word, 0u);
    EXPECT_EQ(item->priority, 0);
    // Looks from the start of the data area, so the two bytes skipped by the moved pointer must be
    // filled too.
    for (int i = 0; i < 64; i++) ASSERT_EQ(data[i], 0xAA) << i;

    // The same item comes back, with owner words cleared.
    dsm_item_type *again = dsm_new_buffer(p.id(), kFile, 13);
    // The free stack is last in, first out, so the item just freed is on top.
    EXPECT_EQ(again, item);
    EXPECT_EQ(again->kind, 0);
    dsm_free_buffer(again, kFile, 14);
  });
}

// The fill on free covers the whole data area and stops at its trailer,
// for items filled inline and for the large ones, on either side of the
// size where the fill changes hands.
TEST(DsmItem, TheFillOnFreeCoversTheDataAreaAndStopsAtTheTrailer) {
  // On a build with SSE2, 512 is the largest size filled inline and 544 already goes to memset.
  // The sizes are multiples of 32, so the pool does not round them up.
  for (uint16_t size : {32, 96, 512, 544, 1024}) {
    SCOPED_TRACE(size);
    kt::run([size] {
      dsm_test::pool p(size, 2);
      dsm_item_type *a = dsm_new_buffer(p.id(), kFile, __LINE__);
      dsm_item_type *b = dsm_new_buffer(p.id(), kFile, __LINE__);
      ASSERT_TRUE(a && b);
      // The neighbour's header lies behind a's trailer and pad.
      dsm_item_type *high = a > b ? a : b, *low = a > b ? b : a;
      // Set-up has already filled the area with 0xAA. Without other bytes in it first, a free that
      // filled nothing would pass.
      memset(low->data, 0x55, size);
      // A copy of the 52 header bytes, which a fill running on past the trailer and the 8-byte pad
      // would change.
      const dsm_item_type neighbour = *high;
      dsm_free_buffer(low, kFile, __LINE__);
      for (uint32_t i = 0; i < size; i++) ASSERT_EQ(low->data[i], 0xAA) << i;
      uint32_t trailer;
      memcpy(&trailer, low->data + size, sizeof trailer);
      EXPECT_EQ(trailer, DSM_ITEM_TRAILER);
      EXPECT_EQ(memcmp(&neighbour, high, sizeof neighbour), 0);
      dsm_free_buffer(high, kFile, __LINE__);
    });
  }
}

// A pool an earlier kernel run left in service, with an item still out, as
// a test that ends early leaves it: the next run's set-up makes it afresh,
// its lock from the new heap, every item free.
TEST(DsmItem, APoolLeftInServiceByAnEarlierRunIsSetUpAfresh) {
  // Static, so that the record and its block outlive the first kernel run. With 64-byte items the
  // block holds (4096 - 12) / 132, so 30 items.
  static dsm_pool_type pool;
  alignas(64) static uint8_t mem[4096];
  uint16_t count = 0;
  kt::run([&] {
    count = dsm_init_pool(&pool, mem, sizeof mem, 64, 0, 0, kFile, __LINE__);
    ASSERT_GT(count, 1);
    ASSERT_NE(dsm_new_buffer(&pool, kFile, __LINE__), nullptr);
  });
  kt::run([&] {
    // The count alone proves little, since keeping the old pool would return it as well. The full
    // free_count checked next shows the fresh set-up, because the old record was one item short.
    EXPECT_EQ(dsm_init_pool(&pool, mem, sizeof mem, 64, 0, 0, kFile, __LINE__), count);
    EXPECT_EQ(pool.free_count, count);
    dsm_item_type *item = dsm_new_buffer(&pool, kFile, __LINE__);
    ASSERT_NE(item, nullptr);
    dsm_free_buffer(item, kFile, __LINE__);
    dsm_remove_pool(&pool);
  });
}

TEST(DsmItem, EmptyPoolGivesNullAndStatisticsFollowTheCounts) {
  kt::run([] {
    dsm_test::pool p(32, 3);
    std::vector<dsm_item_type *> items;
    for (int i = 0; i < 3; i++) items.push_back(dsm_new_buffer(p.id(), kFile, __LINE__));
    EXPECT_EQ(dsm_new_buffer(p.id(), kFile, __LINE__), nullptr);
    EXPECT_EQ(p->free_count, 0);
    dsm_free_buffer(items[0], kFile, __LINE__);

    dsm_pool_stats_type s{};
    dsm_pool_stats(p.id(), &s);
    EXPECT_EQ(s.pool, p.id());
    EXPECT_EQ(s.item_count, 3);
    EXPECT_EQ(s.free_count, 1);
    // The pool started full and ran dry before this first reading, hence the marks 0 and 3
    // although one item is free by now.
    EXPECT_EQ(s.min_free_since_stats, 0);
    EXPECT_EQ(s.max_free_since_stats, 3);
    // Reset to the count at the time of reading.
    dsm_pool_stats(p.id(), &s);
    EXPECT_EQ(s.min_free_since_stats, 1);
    EXPECT_EQ(s.max_free_since_stats, 1);
    dsm_free_buffer(items[1], kFile, __LINE__);
    dsm_free_buffer(items[2], kFile, __LINE__);
    dsm_pool_stats(p.id(), &s);
    // Still the count at the last reading, as the two frees since then have just raised it from 1
    // to 3.
    EXPECT_EQ(s.min_free_since_stats, 1);
    EXPECT_EQ(s.max_free_since_stats, 3);
    // A reading does not restart this mark, so it still shows that the pool once ran dry.
    EXPECT_EQ(p->min_free, 0);
  });
}

TEST(DsmItem, FreeCallbackSeesEachReturnedItem) {
  kt::run([] {
    dsm_test::pool p(32, 2);
    // Static because the callback is a lambda without captures and could not reach a local. It
    // keeps its contents between runs, hence the clear.
    static std::vector<dsm_item_type *> seen;
    seen.clear();
    int token = 0;
    p->free_cb = [](void *data, dsm_item_type *item) {
      EXPECT_EQ(*static_cast<int *>(data), 0);
      seen.push_back(item);
    };
    p->free_cb_data = &token;
    dsm_item_type *a = dsm_new_buffer(p.id(), kFile, __LINE__);
    dsm_item_type *b = dsm_new_buffer(p.id(), kFile, __LINE__);
    a->next = b;
    dsm_item_type *packet = a;
    dsm_free_packet(&packet, kFile, __LINE__);
    EXPECT_EQ(packet, nullptr);
    EXPECT_EQ(seen, (std::vector<dsm_item_type *>{a, b}));
    // token is destroyed before p, so the pool must not keep a callback that reads it.
    p->free_cb = nullptr;
  });
}

TEST(DsmItem, DuplicateOfDuplicateSharesTheBaseItemUntilTheLastReferenceGoes) {
  kt::run([] {
    dsm_test::pool data(64, 2);
    dsm_test::pool dups(0, 4);
    dsm_item_type *base = dsm_new_buffer(data.id(), kFile, __LINE__);
    put(base, "abcdefgh");
    base->app_word = 0x1234;
    base->kind = 9;

    dsm_item_type *d1 = nullptr, *d2 = nullptr;
    EXPECT_EQ(dsm_dup_packet(&d1, dups.id(), base, 2, 4, kFile, __LINE__), 4);
    EXPECT_EQ(dsm_test::bytes_of(d1), "cdef");
    EXPECT_EQ(d1->dup, base);
    EXPECT_EQ(d1->app_word, 0x1234u);
    EXPECT_EQ(d1->kind, 9);
    // For a duplicate, size is the length of its view, not the 64 bytes of the base's data area.
    EXPECT_EQ(d1->size, 4);
    // After offset 1 of d1 three bytes remain, so the request for 10 is cut to 3 and does not
    // reach the g and h that follow in base.
    EXPECT_EQ(dsm_dup_packet(&d2, dups.id(), d1, 1, 10, kFile, __LINE__), 3);
    EXPECT_EQ(dsm_test::bytes_of(d2), "def");
    EXPECT_EQ(d2->dup, base);  // never a duplicate of a duplicate
    EXPECT_EQ(base->references, 3);

    // Gives up the first holder's reference alone. base stays out of its pool, its bytes unfilled,
    // while d1 and d2 still point into them.
    dsm_free_buffer(base, kFile, __LINE__);
    EXPECT_EQ(base->references, 2);
    EXPECT_EQ(data->free_count, 1);
    EXPECT_EQ(dsm_test::bytes_of(d2), "def");
    dsm_free_packet(&d1, kFile, __LINE__);
    EXPECT_EQ(data->free_count, 1);
    dsm_free_packet(&d2, kFile, __LINE__);
    EXPECT_EQ(data->free_count, 2);
    EXPECT_EQ(dups->free_count, 4);
    // Freeing d2 dropped the last reference, so base went back to its own pool and was filled
    // then.
    EXPECT_EQ(base->data[0], 0xAA);
  });
}

TEST(DsmItem, DupPacketSpansItemsAndStopsWhenTheDuplicatePoolRunsDry) {
  kt::run([] {
    dsm_test::pool data(32, 3);
    dsm_test::pool dups(0, 2);
    dsm_item_type *a = dsm_new_buffer(data.id(), kFile, __LINE__);
    dsm_item_type *b = dsm_new_buffer(data.id(), kFile, __LINE__);
    dsm_item_type *c = dsm_new_buffer(data.id(), kFile, __LINE__);
    put(a, "0123");
    put(b, "4567");
    put(c, "89");
    a->next = b;
    b->next = c;
    EXPECT_EQ(dsm_length_packet(a), 10u);

    dsm_item_type *d = nullptr;
    // An offset at an item boundary starts in the next item.
    EXPECT_EQ(dsm_dup_packet(&d, dups.id(), a, 4, 6, kFile, __LINE__), 6);
    EXPECT_EQ(dsm_test::bytes_of(d), "456789");
    EXPECT_EQ(dsm_test::used_counts(d), (std::vector<uint16_t>{4, 2}));
    dsm_item_type *none = nullptr;
    // Both duplicates are in d, so none can be made here and the call reports 0 bytes.
    EXPECT_EQ(dsm_dup_packet(&none, dups.id(), a, 0, 10, kFile, __LINE__), 0);
    EXPECT_EQ(none, nullptr);
    dsm_free_packet(&d, kFile, __LINE__);

    // Two duplicates cover what they can; the rest is not there.
    EXPECT_EQ(dsm_dup_packet(&d, dups.id(), a, 3, 7, kFile, __LINE__), 5);
    EXPECT_EQ(dsm_test::used_counts(d), (std::vector<uint16_t>{1, 4}));
    EXPECT_EQ(dsm_test::bytes_of(d), "34567");
    EXPECT_EQ(a->references, 2);
    EXPECT_EQ(b->references, 2);
    EXPECT_EQ(c->references, 1);
    dsm_free_packet(&d, kFile, __LINE__);
    EXPECT_EQ(a->references, 1);

    EXPECT_EQ(dsm_dup_packet(&d, dups.id(), a, 0, 0, kFile, __LINE__), 0);
    // The packet has 10 bytes, so an offset of 20 lies past its end and gives nothing, just as a
    // length of 0 does.
    EXPECT_EQ(dsm_dup_packet(&d, dups.id(), a, 20, 5, kFile, __LINE__), 0);
    EXPECT_EQ(d, nullptr);
    dsm_free_packet(&a, kFile, __LINE__);
    EXPECT_EQ(data->free_count, 3);
  });
}

TEST(DsmItem, AppendLinksTheSecondChainAndClearsItsPointer) {
  kt::run([] {
    dsm_test::pool p(32, 3);
    dsm_item_type *first = nullptr;
    dsm_item_type *x = dsm_new_buffer(p.id(), kFile, __LINE__);
    put(x, "ab");
    dsm_append(&first, &x, kFile, __LINE__);
    EXPECT_EQ(x, nullptr);
    dsm_item_type *y = dsm_new_buffer(p.id(), kFile, __LINE__);
    dsm_item_type *z = dsm_new_buffer(p.id(), kFile, __LINE__);
    put(y, "cd");
    put(z, "e");
    y->next = z;
    dsm_append(&first, &y, kFile, __LINE__);
    EXPECT_EQ(y, nullptr);
    EXPECT_EQ(dsm_test::bytes_of(first), "abcde");
    EXPECT_EQ(dsm_length_packet(first), 5u);
    EXPECT_EQ(dsm_length_packet(nullptr), 0u);
    // Checks each item of the joined chain and is fatal if the links loop.
    dsmi_verify_packet(first);
    dsm_free_packet(&first, kFile, __LINE__);
    EXPECT_EQ(p->free_count, 3);
  });
}

// A thread inside a pool's lock keeps a better thread's take, run of takes
// and packet free waiting, lends it its priority, and each of those leaves
// the lock free behind it.
TEST(DsmItem, APoolLockHolderKeepsAnotherThreadsTakesAndFreesWaiting) {
  kt::run([] {
    dsm_test::pool p(32, 8);
    // The kernel mutex inside the pool's lock, the same one dsmi::pool_lock takes directly on a
    // thread.
    TX_MUTEX *mutex = &p->lock->u.kernel;
    auto owner = [&] {
      TX_THREAD *o = nullptr;
      tx_mutex_info_get(mutex, nullptr, nullptr, &o, nullptr, nullptr, nullptr);
      return o;
    };
    TX_THREAD *self = tx_thread_identify();
    ASSERT_EQ(tx_mutex_get(mutex, TX_NO_WAIT), (UINT)TX_SUCCESS);
    bool done = false;
    uint16_t free_while_held = 0, added = 0;
    static const char kBytes[100] = "a packet of four items";
    kt::thread waiter;
    // In ThreadX a lower number is a higher priority, so the waiter runs as soon as it is created
    // and is already blocked when create returns.
    ASSERT_EQ(waiter.create("waiter", kt::kMainPriority - 4,
                            [&] {
                              dsm_item_type *packet = dsm_new_buffer(p.id(), kFile, __LINE__);
                              added = dsm_pushdown_tail(&packet, kBytes, sizeof kBytes, p.id(), kFile, __LINE__);
                              dsm_free_packet(&packet, kFile, __LINE__);
                              done = true;
                            }),
              (UINT)TX_SUCCESS);
    free_while_held = p->free_count;
    EXPECT_FALSE(done);
    EXPECT_EQ(kt::state_of(&waiter.tcb), (UINT)TX_MUTEX_SUSP);
    EXPECT_EQ(kt::priority_of(self), kt::kMainPriority - 4);
    EXPECT_EQ(free_while_held, 8);
    // The waiter preempts here and finishes its three calls before the put returns, so done can be
    // checked at once.
    EXPECT_EQ(tx_mutex_put(mutex), (UINT)TX_SUCCESS);
    EXPECT_TRUE(done);
    EXPECT_EQ(added, sizeof kBytes);
    EXPECT_EQ(p->free_count, 8);
    // The first item takes 32 of the 100 bytes and the other 68 need three more, 32 + 32 + 4,
    // which leaves 8 - 4 free.
    EXPECT_EQ(p->min_free, 4) << "the packet took four items at once";
    EXPECT_EQ(owner(), nullptr);
    UINT got = TX_NOT_AVAILABLE;
    // Another thread has to try, since a ThreadX mutex lets its owner take it again, which would
    // hide a hold left behind.
    kt::thread taker;
    ASSERT_EQ(taker.create("taker", kt::kMainPriority - 2,
                           [&] {
                             got = tx_mutex_get(mutex, TX_NO_WAIT);
                             if (got == TX_SUCCESS) tx_mutex_put(mutex);
                           }),
              (UINT)TX_SUCCESS);
    EXPECT_EQ(got, (UINT)TX_SUCCESS);
  });
}

}  // namespace
