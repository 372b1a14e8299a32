// Exclusive-monitor atomics and spin locks: each operation's result, the
// reservation rules, and real contention from host threads.
#include "atomic_ops.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// One word is carried through the whole chain, so each expected value depends on the step before
// it.
TEST(AtomicOps, ReadModifyWriteOperationsReturnWhatTheyPromise) {
  uint32_t w = 5;
  EXPECT_EQ(atomic_exchange(&w, 9), 5u);
  EXPECT_EQ(w, 9u);
  EXPECT_EQ(atomic_increment(&w), 10u);
  EXPECT_EQ(atomic_decrement(&w), 9u);
  // Adding 0xFFFFFFF8 subtracts 8 modulo 2^32: 9 becomes 1.
  EXPECT_EQ(atomic_add_fetch(&w, 0xFFFFFFF8u), 1u);  // wraps like the 32-bit word it is
  // The AND comes before the OR: 1 & 0xF0 is 0, then 0 | 0x0C is 0x0C.
  EXPECT_EQ(atomic_and_or(&w, 0xF0, 0x0C), 0x0Cu);
  EXPECT_EQ(atomic_load_word(&w), 0x0Cu);

  // compare_exchange: value when stored, the current value when not.
  EXPECT_EQ(atomic_compare_exchange(&w, 0x0C, 77), 77u);
  EXPECT_EQ(w, 77u);
  // A caller detects failure by comparing the result with the value it offered: 77 is not 99, so
  // nothing was stored.
  EXPECT_EQ(atomic_compare_exchange(&w, 1, 99), 77u);
  EXPECT_EQ(w, 77u);

  uint32_t p = 0;
  EXPECT_EQ(atomic_set(&p, 3), 3u);
  atomic_inc(&p);
  atomic_inc(&p);
  atomic_dec(&p);
  EXPECT_EQ(p, 4u);
  // Here 1 means stored and 0 means refused, the reverse of atomic_store_exclusive below.
  EXPECT_EQ(atomic_cas(&p, 4, 8), 1u);
  EXPECT_EQ(p, 8u);
  EXPECT_EQ(atomic_cas(&p, 4, 1), 0u);
  EXPECT_EQ(p, 8u);
  w = 0;
  // Decrementing zero wraps to all ones; it does not stop at zero.
  atomic_dec(&w);
  EXPECT_EQ(w, 0xFFFFFFFFu);
}

TEST(AtomicOps, ExclusiveStoreNeedsAnUnbrokenReservationOnTheSameWord) {
  uint32_t a = 1, b = 2;
  EXPECT_EQ(atomic_load_exclusive(&a), 1u);
  // 0 reports that the store happened, 1 that it was refused and the word left alone.
  EXPECT_EQ(atomic_store_exclusive(&a, 10), 0u);
  EXPECT_EQ(a, 10u);
  EXPECT_EQ(atomic_store_exclusive(&a, 11), 1u);  // used up by the last store
  EXPECT_EQ(a, 10u);

  atomic_load_exclusive(&a);
  EXPECT_EQ(atomic_store_exclusive(&b, 20), 1u);  // reserved a, not b
  EXPECT_EQ(b, 2u);

  atomic_load_exclusive(&a);
  // The join makes sure the other thread's write has landed before the store is tried, so the
  // refusal does not depend on timing.
  std::thread([&] { atomic_exchange(&a, 30); }).join();  // another processor's write
  EXPECT_EQ(atomic_store_exclusive(&a, 12), 1u);
  EXPECT_EQ(a, 30u);
}

TEST(AtomicOps, ConcurrentUpdatesFromHostThreadsLoseNothing) {
  constexpr int kThreads = 4, kRounds = 20000;
  // dec starts at the total number of rounds, 4 * 20000 = 80000, so it reaches exactly 0 only if
  // no decrement is lost.
  uint32_t inc = 0, dec = kThreads * kRounds, add = 0, nb = 0, cas_counter = 0, bits = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; i++) {
        atomic_increment(&inc);
        atomic_decrement(&dec);
        atomic_add_fetch(&add, 3);
        atomic_inc(&nb);
        uint32_t cur;
        do {
          // The word is read again on every retry, because a refused swap means another thread
          // changed it after the last read.
          cur = atomic_load_word(&cas_counter);
        } while (!atomic_cas(&cas_counter, cur, cur + 1));
        // The all-ones mask keeps the other threads' bits while each thread sets its own: 1 | 2 |
        // 4 | 8 gives 0xF.
        atomic_and_or(&bits, ~0u, 1u << t);
      }
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(inc, (uint32_t)(kThreads * kRounds));
  EXPECT_EQ(dec, 0u);
  EXPECT_EQ(add, (uint32_t)(3 * kThreads * kRounds));
  EXPECT_EQ(nb, (uint32_t)(kThreads * kRounds));
  EXPECT_EQ(cas_counter, (uint32_t)(kThreads * kRounds));
  EXPECT_EQ(bits, 0xFu);
}

TEST(SpinLock, EveryLockerTakesAFreeWordWithItsValue) {
  using locker = int (*)(uint32_t *, uint32_t);
  for (locker lock : {spin_lock, spin_lock_bounded, spin_lock_exchange, spin_try_lock}) {
    uint32_t w = 0;
    EXPECT_EQ(lock(&w, 0x55), 0);
    EXPECT_EQ(w, 0x55u);
  }
}

TEST(SpinLock, BoundedAndTryLockGiveUpOnAHeldWord) {
  uint32_t w = 7;
  // The bounded lock reports failure with -1 instead of waiting for a release that never comes in
  // this test.
  EXPECT_EQ(spin_lock_bounded(&w, 9), -1);
  EXPECT_EQ(w, 7u);  // looked, never exchanged
  EXPECT_EQ(spin_try_lock(&w, 9), -1);
  // Only a nonzero word is required, not 7: a try-lock may leave its own value in a held word, as
  // long as it never frees it.
  EXPECT_NE(w, 0u);  // still held
}

TEST(SpinLock, LockersExcludeEachOtherUnderRealContention) {
  using locker = int (*)(uint32_t *, uint32_t);
  // Just the two lockers that wait until they succeed fit here. The loop ignores the result, so
  // one that gives up would enter without the lock.
  for (locker lock : {spin_lock, spin_lock_exchange}) {
    uint32_t word = 0;
    int shared = 0;  // deliberately not atomic: only the lock protects it
    std::vector<std::thread> threads;
    // Owner values start at 1 because a zero word means free.
    for (uint32_t t = 1; t <= 3; t++) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 5000; i++) {
          lock(&word, t);
          int v = shared;
          // Yielding between the read and the write invites another thread in. Without exclusion
          // two threads would read the same v and an increment would be lost, leaving less than 3
          // * 5000.
          std::this_thread::yield();
          shared = v + 1;
          atomic_exchange(&word, 0);
        }
      });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(shared, 15000);
  }
}

}  // namespace
