// Many board boots in one process, as the test binaries do: each run's
// threads give back everything the host gave them, so the address space
// stays flat however often the board comes up.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kernel_fixture.h"
#include "tx_port.h"

// The sanitizer's quarantine keeps freed heap blocks mapped up to its
// limit, which would hide a host mapping lost per boot among them for
// hundreds of boots: this binary keeps it small.
extern "C" const char *__asan_default_options() { return "quarantine_size_mb=1"; }

namespace {

uint64_t mapped_bytes() {
  FILE *f = fopen("/proc/self/statm", "r");
  unsigned long pages = 0;
  if (f) {
    if (fscanf(f, "%lu", &pages) != 1) pages = 0;
    fclose(f);
  }
  return (uint64_t)pages * (uint64_t)sysconf(_SC_PAGESIZE);
}

// A boot with the kernel's timer thread, the body and two threads of its
// own: one that ends by returning, one ended by the body.
void boot_once() {
  kt::run([] {
    static kt::thread done, ended;
    done = kt::thread{};
    ended = kt::thread{};
    ASSERT_EQ(done.create("done", 10, [] {}), TX_SUCCESS);
    ASSERT_EQ(ended.create("ended", 20, [] { tx_thread_suspend(tx_thread_identify()); }), TX_SUCCESS);
    tx_thread_sleep(1);
    EXPECT_EQ(tx_thread_terminate(&ended.tcb), TX_SUCCESS);
    EXPECT_EQ(tx_thread_delete(&ended.tcb), TX_SUCCESS);
  });
}

// Growth over the given number of boots, after enough boots that the
// host's caches (thread stacks, the sanitizer's pools) have filled.
uint64_t growth_over(int boots) {
  for (int i = 0; i < 50; i++) boot_once();
  uint64_t before = mapped_bytes();
  for (int i = 0; i < boots; i++) boot_once();
  uint64_t after = mapped_bytes();
  return after > before ? after - before : 0;
}

// An object an earlier run created and never deleted (its record is static,
// as the firmware's are) is free in the next run, as RAM is after a
// power-on; a second create in one run is still refused.
TEST(KernelBoots, ObjectsOfAnEarlierRunMayBeCreatedAgain) {
  static TX_MUTEX mutex;
  static TX_SEMAPHORE semaphore;
  static TX_QUEUE queue;
  static ULONG queue_words[4];
  static TX_EVENT_FLAGS_GROUP events;
  static TX_TIMER timer;
  static kt::thread worker;
  for (int run = 0; run < 2; run++) {
    kt::run([] {
      EXPECT_EQ(tx_mutex_create(&mutex, kt::name("m"), TX_INHERIT), TX_SUCCESS);
      EXPECT_EQ(tx_mutex_create(&mutex, kt::name("m"), TX_INHERIT), TX_MUTEX_ERROR);
      EXPECT_EQ(tx_semaphore_create(&semaphore, kt::name("s"), 0), TX_SUCCESS);
      EXPECT_EQ(tx_semaphore_create(&semaphore, kt::name("s"), 0), TX_SEMAPHORE_ERROR);
      EXPECT_EQ(tx_queue_create(&queue, kt::name("q"), 1, queue_words, sizeof queue_words), TX_SUCCESS);
      EXPECT_EQ(tx_queue_create(&queue, kt::name("q"), 1, queue_words, sizeof queue_words), TX_QUEUE_ERROR);
      EXPECT_EQ(tx_event_flags_create(&events, kt::name("e")), TX_SUCCESS);
      EXPECT_EQ(tx_event_flags_create(&events, kt::name("e")), TX_GROUP_ERROR);
      EXPECT_EQ(tx_timer_create(&timer, kt::name("t"), [](ULONG) {}, 0, 100, 0, TX_NO_ACTIVATE), TX_SUCCESS);
      EXPECT_EQ(tx_timer_create(&timer, kt::name("t"), [](ULONG) {}, 0, 100, 0, TX_NO_ACTIVATE), TX_TIMER_ERROR);
      // A thread record the run leaves suspended.
      EXPECT_EQ(worker.create("w", 10, [] {}, 0xFFFF, TX_DONT_START), TX_SUCCESS);
      EXPECT_EQ(worker.create("w", 10, [] {}, 0xFFFF, TX_DONT_START), TX_THREAD_ERROR);
      EXPECT_EQ(tx_mutex_get(&mutex, TX_NO_WAIT), TX_SUCCESS);  // held when the run ends
    });
  }
}

// A mutex record an earlier run left behind still reads as a mutex, its
// list links pointing at what that run had beside it. Deleting it in the
// next run is refused, and nothing is written through those links: here
// its neighbour's record, reused since for other data, stays as written.
TEST(KernelBoots, AMutexOfAnEarlierRunIsNotDeletedThroughItsStaleLinks) {
  static TX_MUTEX old_one;
  static TX_MUTEX neighbour;  // the earlier run's next mutex
  kt::run([] {
    ASSERT_EQ(tx_mutex_create(&neighbour, kt::name("n"), TX_INHERIT), TX_SUCCESS);
    ASSERT_EQ(tx_mutex_create(&old_one, kt::name("o"), TX_INHERIT), TX_SUCCESS);
  });
  kt::run([] {
    memset(&neighbour, 0x5A, sizeof neighbour);  // the memory holds something else now
    static TX_MUTEX live;
    ASSERT_EQ(tx_mutex_create(&live, kt::name("l"), TX_INHERIT), TX_SUCCESS);
    EXPECT_EQ(tx_mutex_delete(&old_one), TX_MUTEX_ERROR);
    const unsigned char *b = reinterpret_cast<const unsigned char *>(&neighbour);
    for (size_t i = 0; i < sizeof neighbour; i++) ASSERT_EQ(b[i], 0x5A) << "byte " << i;
    EXPECT_EQ(tx_mutex_get(&live, TX_NO_WAIT), TX_SUCCESS);
    EXPECT_EQ(tx_mutex_put(&live), TX_SUCCESS);
    EXPECT_EQ(tx_mutex_delete(&live), TX_SUCCESS);
  });
}

// A fixture thread's record made again, later in the run or in the next
// run, starts without the thread-local words of its earlier thread (they
// named memory of that thread's life); a create refused while the thread is
// still there leaves that thread's words alone.
TEST(KernelBoots, AThreadRecordMadeAgainStartsWithoutItsEarlierThreadLocalWords) {
  static kt::thread worker;
  static ULONG seen[3];
  static int lives;
  lives = 0;
  for (int run = 0; run < 2; run++) {
    kt::run([] {
      for (int again = 0; again < 2; again++) {
        const int life = lives++;
        ASSERT_EQ(worker.create("w", 10, [life] {
          TX_THREAD *self = tx_thread_identify();
          if (life < 3) seen[life] = self->tx_thread_tls[3];
          self->tx_thread_tls[3] = 0x5A5A0000u + (ULONG)life;
          tx_thread_suspend(self);
        }), TX_SUCCESS);
        EXPECT_EQ(worker.create("w", 10, [] {}), TX_THREAD_ERROR);
        EXPECT_EQ(worker.tcb.tx_thread_tls[3], 0x5A5A0000u + (ULONG)life) << "the refused create kept the words";
        if (again == 0) {
          EXPECT_EQ(tx_thread_terminate(&worker.tcb), TX_SUCCESS);
          EXPECT_EQ(tx_thread_delete(&worker.tcb), TX_SUCCESS);
        }
      }
    });
  }
  EXPECT_EQ(lives, 4);
  for (ULONG s : seen) EXPECT_EQ(s, 0u) << "a word of an earlier life";
}

// A record kept beyond a run tells its first caller of each run, and only
// that one, to forget the earlier run's state; another record has its own
// first caller.
TEST(KernelBoots, ARunRecordAnswersFirstOncePerRun) {
  ULONG seen = 0, other_seen = 0;
  for (int run = 0; run < 2; run++) {
    UINT first = 0, again = 1, other = 0;
    kt::run([&] {
      first = tx_port_first_in_run(&seen);
      again = tx_port_first_in_run(&seen);
      other = tx_port_first_in_run(&other_seen);
    });
    EXPECT_NE(first, 0u) << "run " << run;
    EXPECT_EQ(again, 0u) << "run " << run;
    EXPECT_NE(other, 0u) << "run " << run;
  }
}

#ifndef KERNEL_BOOTS_LONG
// A host mapping lost per thread (a signal stack of 56 KB) would be some
// 60 MB over these boots.
TEST(KernelBoots, ThreeHundredBootsKeepTheAddressSpaceFlat) {
  uint64_t growth = growth_over(300);
  RecordProperty("growth_bytes", std::to_string(growth));
  EXPECT_LE(growth, 4ull << 20) << growth / 300 << " bytes a boot";
}
#else
// The count that filled the 32-bit address space before.
TEST(KernelBoots, FiveThousandBootsKeepTheAddressSpaceFlat) {
  uint64_t growth = growth_over(5000);
  RecordProperty("growth_bytes", std::to_string(growth));
  EXPECT_LE(growth, 8ull << 20) << growth / 5000 << " bytes a boot";
}
#endif

}  // namespace
