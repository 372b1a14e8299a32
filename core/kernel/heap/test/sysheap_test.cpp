// The system heap: set-up on first use over the boot path's heap area, the
// out-of-memory recorder, the leak check and its debug records.
#include <gtest/gtest.h>

#include "init_context.h"
#include "kernel_fixture.h"
#include "memheap.h"
#include "vekt_boot.h"

namespace {

// Steps back from the pointer sys_malloc hands out to the block header in front of it, so the
// fatal-path tests below can damage single header fields.
mem_block_header_type *header(void *p) {
  return reinterpret_cast<mem_block_header_type *>(static_cast<uint8_t *>(p) - MEMHEAP_HEADER_BYTES);
}

TEST(SysHeap, FirstMallocSetsTheHeapUpInsideTheBootArea) {
  kt::run([] {
    sys_free(nullptr);  // harmless before the heap exists
    // Freeing null must not set the heap up; that is left to the sys_malloc that follows.
    EXPECT_EQ(sysheap_get(), nullptr);
    void *p = sys_malloc(100);
    ASSERT_NE(p, nullptr);
    mem_heap_type *h = sysheap_get();
    ASSERT_NE(h, nullptr);
    vekt_heap_area_t area;
    ASSERT_EQ(vekt_heap_area_get(&area), 0);
    EXPECT_GE((void *)h, area.start);
    EXPECT_GE((void *)h->first_block, (void *)(h + 1));
    EXPECT_LE((void *)(reinterpret_cast<uint8_t *>(h->first_block) + h->total_bytes), area.end);
    EXPECT_EQ(h->flags & MEMHEAP_FLAG_BINNED, MEMHEAP_FLAG_BINNED);
    EXPECT_EQ(h->free_key, 0xCCCC);
    EXPECT_EQ(h->alloc_key, 0xAAAA);
    // The count is of bytes asked for, without header or rounding: a request for 100 reads back as
    // exactly 100.
    EXPECT_EQ(h->used_bytes, 100u);
    // The mutex lies in front of the record, outside the heap memory.
    EXPECT_EQ(h->lock_object, reinterpret_cast<uint8_t *>(h) - MEMHEAP_MUTEX_BYTES);
    sys_free(p);
    EXPECT_EQ(h->used_bytes, 0u);
  });
}

TEST(SysHeap, AFreshBoardGetsAFreshHeap) {
  uint32_t used_first = 0, used_second = 0;
  kt::run([&] {
    // Left allocated on purpose: if anything carried over into the second run, its count would
    // read 1010 instead of 10.
    sys_malloc(1000);
    used_first = sysheap_get()->used_bytes;
  });
  kt::run([&] {
    EXPECT_EQ(sysheap_get(), nullptr);
    sys_malloc(10);
    used_second = sysheap_get()->used_bytes;
  });
  EXPECT_EQ(used_first, 1000u);
  EXPECT_EQ(used_second, 10u);
}

TEST(SysHeap, WorksBeforeTheKernelRunsThreads) {
  bool ok = false;
  kt::run_before_threads([&] {
    auto *p = static_cast<uint8_t *>(sys_calloc(10, 10));
    p = static_cast<uint8_t *>(sys_realloc(p, 300));
    sys_free(p);
    // After the free, p is only tested against null, which shows that the grown block was really
    // obtained.
    ok = p && sysheap_get()->used_bytes == 0;
  });
  EXPECT_TRUE(ok);
}

TEST(SysHeap, OutOfMemoryRecorderKeepsTwoSnapshotsAndCountsEveryFailure) {
  kt::run([] {
    void *hold = sys_malloc(0x100000);
    mem_heap_type *h = sysheap_get();
    // With 0x100000 bytes held, at most total_bytes - 0x100000 can be free, so this request is at
    // least 0x80000 too large whatever the size of the boot area.
    size_t too_big = h->total_bytes - 0x80000;
    for (int i = 0; i < 3; i++) EXPECT_EQ(sys_malloc(too_big), nullptr);
    const sysheap_oom_record_type *r = sysheap_oom_record();
    EXPECT_EQ(r->failures, 3u);
    for (const sysheap_oom_snapshot_type &s : r->snapshots) {
      EXPECT_EQ(s.heap, h);
      EXPECT_EQ(s.size, too_big);
      EXPECT_EQ(s.stats.used_bytes, 0x100000u);
      EXPECT_EQ(s.largest_free[0] + s.largest_free[1], s.stats.largest_free_block) << "one free run";
    }
    sys_free(hold);
  });
}

TEST(SysHeap, LeakCheckPassesAndItsCompactionKeepsRecordsFindable) {
  kt::run([] {
    void *a = sys_malloc(10);
    void *b = sys_malloc(20);
    // A realloc of null has to leave a record just as sys_malloc does, or the checks below would
    // not cover this block.
    void *c = sys_realloc(nullptr, 30);
    // Frees the oldest block first, so its record leaves a gap in front of the other two for the
    // check to close.
    sys_free(a);
    sysheap_debug_check();  // b's and c's records move down
    // Growing b from 20 to 2000 bytes has to find its record at the place the check moved it to.
    b = sys_realloc(b, 2000);
    sys_free(c);
    void *d = sys_malloc(40);
    sysheap_debug_check();  // a stale record would count as a leak here
    sys_free(b);
    sys_free(d);
    sysheap_debug_check();
    EXPECT_EQ(sysheap_get()->used_bytes, 0u);
  });
}

class SysHeapFatal : public testing::Test {
 protected:
  // In this style gtest runs the test binary afresh for the death statement instead of carrying on
  // from a bare fork, which matters in a process that has threads.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(SysHeapFatal, DoubleFreeReachesTheFatalPath) {
  EXPECT_DEATH(kt::run([] {
                 void *p = sys_malloc(24);
                 sys_malloc(24);
                 sys_free(p);
                 sys_free(p);
               }),
               "err_fatal_raise memheap.cpp:[0-9]+");
}

TEST_F(SysHeapFatal, CorruptedCheckWordReachesTheFatalPath) {
  EXPECT_DEATH(kt::run([] {
                 void *p = sys_malloc(24);
                 // A single flipped header bit must be enough for the free to raise the error; the
                 // caller's own 24 bytes stay untouched.
                 header(p)->slack ^= 1;
                 sys_free(p);
               }),
               "err_fatal_raise memheap.cpp:[0-9]+");
}

TEST_F(SysHeapFatal, LeakCheckFindsARecordWhoseBlockIsGone) {
  EXPECT_DEATH(kt::run([] {
                 void *p = sys_malloc(24);
                 header(p)->link = 9999;  // the block no longer names its record
                 // Nothing is freed here, so the error must come from the check itself, hence
                 // sysheap.cpp and not memheap.cpp in the expected text.
                 sysheap_debug_check();
               }),
               "err_fatal_raise sysheap.cpp:[0-9]+");
}

}  // namespace
