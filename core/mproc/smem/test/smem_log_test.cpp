// The SMEM event log: entries in the shared ring, the index and the wrap
// count at the ring's end, and the log that is never set up.
#include <gtest/gtest.h>

#include "mproc_test_env.h"
#include "smem.h"
#include "smem_log.h"

namespace {

struct ring {
  volatile uint32_t *events, *index, *wrap;
};

ring the_ring() {
  uint32_t size = 0;
  ring r{static_cast<volatile uint32_t *>(smem_find_item(SMEM_SMEM_LOG_EVENTS, &size)),
         static_cast<volatile uint32_t *>(smem_find_item(SMEM_SMEM_LOG_IDX, &size)),
         static_cast<volatile uint32_t *>(smem_find_item(SMEM_SMEM_LOG_WRAP, &size))};
  return r;
}

TEST(SmemLog, OneEntryAtTheLastSlotWrapsTheIndex) {
  mpt::with_mproc([] {
    smem_log_init();
    ring r = the_ring();
    ASSERT_TRUE(r.events && r.index && r.wrap);
    *r.index = SMEM_LOG_ENTRIES - 1;
    smem_log_event(0, 0x60001, 1, 2, 3);
    const volatile uint32_t *e = r.events + (SMEM_LOG_ENTRIES - 1) * 5;
    EXPECT_EQ(e[0], 0x60001u | SMEM_LOG_FIRST);
    EXPECT_EQ(e[2], 1u);
    EXPECT_EQ(e[4], 3u);
    EXPECT_EQ(*r.index, 0u);
    EXPECT_EQ(*r.wrap, 1u);
  });
}

TEST(SmemLog, TwoEntriesAtTheLastSlotContinueAtTheStart) {
  mpt::with_mproc([] {
    smem_log_init();
    ring r = the_ring();
    *r.index = SMEM_LOG_ENTRIES - 1;
    smem_log_event6(0, 0xE0003, 1, 2, 3, 4, 5, 6);
    const volatile uint32_t *last = r.events + (SMEM_LOG_ENTRIES - 1) * 5;
    EXPECT_EQ(last[0], 0xE0003u | SMEM_LOG_FIRST);
    EXPECT_EQ(r.events[0], 0xE0003u | SMEM_LOG_SECOND);
    EXPECT_EQ(r.events[2], 4u);
    EXPECT_EQ(r.events[4], 6u);
    EXPECT_EQ(last[1], r.events[1]);  // one time stamp for both
    EXPECT_EQ(*r.index, 1u);
    EXPECT_EQ(*r.wrap, 1u);
  });
}

TEST(SmemLog, TheRingWrapsAtItsSizeAndTheRawPathFreesItsLock) {
  mpt::with_mproc([] {
    smem_log_init();
    ring r = the_ring();
    for (uint32_t i = 0; i < SMEM_LOG_ENTRIES + 1; i++) smem_log_event(0, 0xF0004, i, 0, 0);
    EXPECT_EQ(*r.index, 1u);
    EXPECT_EQ(*r.wrap, 1u);
    EXPECT_EQ(r.events[2], SMEM_LOG_ENTRIES);  // the newest entry overwrote the oldest
    EXPECT_EQ(r.events[5 + 2], 1u);
    smem_log_event6_raw(0, 0x60002, 7, 8, 9, 10, 11, 12, 1);
    EXPECT_EQ(*r.index, 3u);
    // Taken again by the locked path: the raw one left it free.
    smem_log_event(0, 0x60001, 0, 0, 0);
    EXPECT_EQ(*r.index, 4u);
  });
}

TEST(SmemLog, TheSecondLogIsNeverSetUp) {
  mpt::with_mproc([] {
    smem_log_init();
    ring r = the_ring();
    smem_log_event(1, 0x60001, 1, 2, 3);
    smem_log_event(2, 0x60001, 1, 2, 3);
    EXPECT_EQ(*r.index, 0u);
    uint32_t size = 0;
    EXPECT_EQ(smem_find_item(407, &size), nullptr);
  });
}

}  // namespace
