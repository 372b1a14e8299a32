// Memory levels: few-items callbacks as the free count falls below a
// threshold, many-items callbacks as it comes back, once per crossing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dsm_pool.h"
#include "dsm_test_pool.h"
#include "kernel_fixture.h"

namespace {

using dsm_test::kFile;

// Drives a pool's free count down and up again and compares the callbacks with literal lists.
// watch gives a level its threshold and hooks on_level to both operations; on_level appends one
// string per call here, and take_events hands the strings over and empties the list. The list is
// global because the callback gets no data word, so each test clears it before it starts.
std::vector<std::string> g_events;

// The free count is read during the call, so a string such as "few 7 at 5" also proves that the
// pool had already updated it.
void on_level(dsm_pool_id pool, int32_t level, int32_t op) {
  g_events.push_back((op == DSM_MEM_OP_FEW ? "few " : "many ") + std::to_string(level) + " at " +
                     std::to_string(pool->free_count));
}

void watch(dsm_pool_id pool, int32_t level, uint16_t threshold) {
  // The level has to be defined first: registering a callback for an undefined level is fatal.
  dsm_reg_mem_event_level(pool, level, threshold);
  dsm_reg_mem_event_cb(pool, level, DSM_MEM_OP_FEW, on_level);
  dsm_reg_mem_event_cb(pool, level, DSM_MEM_OP_MANY, on_level);
}

std::vector<std::string> take_events() {
  std::vector<std::string> out;
  out.swap(g_events);
  return out;
}

using events = std::vector<std::string>;

TEST(DsmLevel, CallbacksFireOnceAtEachCrossingInBothDirections) {
  kt::run([] {
    g_events.clear();
    dsm_test::pool p(32, 8);
    watch(p.id(), 4, 3);
    watch(p.id(), 7, 6);
    EXPECT_EQ(p->level, 1);
    std::vector<dsm_item_type *> out;
    auto take = [&] { out.push_back(dsm_new_buffer(p.id(), kFile, __LINE__)); };
    auto give = [&] {
      dsm_free_buffer(out.back(), kFile, __LINE__);
      out.pop_back();
    };

    take();
    take();  // 6 free: the level at 6 is still reached
    EXPECT_EQ(take_events(), events{});
    take();
    EXPECT_EQ(take_events(), events{"few 7 at 5"});
    take();
    take();  // 3 free
    EXPECT_EQ(take_events(), events{});
    take();
    EXPECT_EQ(take_events(), events{"few 4 at 2"});
    // level is an index into the sorted slots, not a level id: 1 with both thresholds met, -1 with
    // 2 free and neither met.
    EXPECT_EQ(p->level, -1);
    give();
    EXPECT_EQ(take_events(), events{"many 4 at 3"});
    give();
    give();
    EXPECT_EQ(take_events(), events{});
    give();
    EXPECT_EQ(take_events(), events{"many 7 at 6"});
    while (!out.empty()) give();
    EXPECT_EQ(take_events(), events{});
  });
}

TEST(DsmLevel, EqualThresholdsPassTogetherAndAnEmptyPoolCallsNothing) {
  kt::run([] {
    g_events.clear();
    dsm_test::pool p(32, 4);
    watch(p.id(), 10, 1);
    watch(p.id(), 11, 1);
    watch(p.id(), 12, 2);
    std::vector<dsm_item_type *> out;
    // The free count runs 3, 2, 1, 0: the threshold of 2 is lost at 1, both thresholds of 1 at 0.
    for (int i = 0; i < 4; i++) out.push_back(dsm_new_buffer(p.id(), kFile, __LINE__));
    // Falling: highest slot first, so equal thresholds in reverse registration order.
    EXPECT_EQ(take_events(), (events{"few 12 at 1", "few 11 at 0", "few 10 at 0"}));
    EXPECT_EQ(dsm_new_buffer(p.id(), kFile, __LINE__), nullptr);
    EXPECT_EQ(take_events(), events{});
    dsm_free_buffer(out[0], kFile, __LINE__);
    EXPECT_EQ(take_events(), (events{"many 10 at 1", "many 11 at 1"}));
    dsm_free_buffer(out[1], kFile, __LINE__);
    EXPECT_EQ(take_events(), (events{"many 12 at 2"}));
    dsm_free_buffer(out[2], kFile, __LINE__);
    dsm_free_buffer(out[3], kFile, __LINE__);
    EXPECT_EQ(take_events(), events{});
  });
}

TEST(DsmLevel, DefiningOrMovingALevelRecomputesTheCurrentLevelSilently) {
  kt::run([] {
    g_events.clear();
    dsm_test::pool p(32, 10);
    std::vector<dsm_item_type *> out;
    for (int i = 0; i < 5; i++) out.push_back(dsm_new_buffer(p.id(), kFile, __LINE__));
    watch(p.id(), 3, 8);
    // 5 free is short of 8, so no slot is reached; the threshold of 2 added next sorts into slot 0
    // and is met.
    EXPECT_EQ(p->level, -1);
    watch(p.id(), 1, 2);
    EXPECT_EQ(p->level, 0);
    EXPECT_EQ(p->levels[0].level, 1);
    EXPECT_EQ(p->levels[1].level, 3);
    // Moving level 3 below the free count passes it without a callback.
    dsm_reg_mem_event_level(p.id(), 3, 4);
    EXPECT_EQ(p->level, 1);
    EXPECT_EQ(dsm_get_mem_event_level(p.id(), 3), 4);
    // Redefining level 3 did not take a new slot, so the third one is still empty.
    EXPECT_EQ(p->levels[2].level, DSM_MEM_LEVEL_EMPTY);
    EXPECT_EQ(take_events(), events{});
    // Moved above the lowest one: the slots are sorted again.
    dsm_reg_mem_event_level(p.id(), 3, 1);
    EXPECT_EQ(p->levels[0].level, 3);
    // With 5 free both thresholds, 1 and 2, are met, so the index stays 1 although the two levels
    // changed places.
    EXPECT_EQ(p->level, 1);
    // A removed callback is not called.
    dsm_reg_mem_event_cb(p.id(), 1, DSM_MEM_OP_FEW, nullptr);
    for (int i = 0; i < 5; i++) out.push_back(dsm_new_buffer(p.id(), kFile, __LINE__));
    // Level 1 is crossed silently at 1 free; level 3 still calls at 0, since its callbacks moved
    // with it when the slots were sorted.
    EXPECT_EQ(take_events(), events{"few 3 at 0"});
    for (dsm_item_type *item : out) dsm_free_buffer(item, kFile, __LINE__);
    take_events();
  });
}

}  // namespace
