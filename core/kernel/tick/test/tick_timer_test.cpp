// The kernel tick from its timer frame, through the interrupt controller.
#include <gtest/gtest.h>

#include "dal.h"
#include "kernel_fixture.h"
#include "tick_timer.h"

namespace {

TEST(TickTimer, DrivesTheKernelTickEveryTenMillisecondsOfBoardTime) {
  ULONG ticks = 0;
  uint64_t counts = 0;
  kt::run(
      [&] {
        dalsys();
        vekt_timer_task();
        ULONG t0 = tx_time_get();
        uint64_t c0 = board_clock_now();
        EXPECT_EQ(tx_thread_sleep(100), TX_SUCCESS);
        ticks = tx_time_get() - t0;
        counts = board_clock_now() - c0;
        dalsys_deinit();
      },
      {.tick = false});
  EXPECT_EQ(ticks, 100u);
  EXPECT_GE(counts, 100u * TICK_TIMER_COUNTS_PER_TICK);
  EXPECT_LT(counts, 101u * TICK_TIMER_COUNTS_PER_TICK);
}

TEST(TickTimer, CompareAcrossTheLowWordIsWrittenWhole) {
  kt::run(
      [] {
        uint64_t written = 0;
        tick_timer_set_compare(0x00000000FFFFFFFFull + TICK_TIMER_COUNTS_PER_TICK, &written);
        EXPECT_EQ(written, 0x000000010002EDFFull);
        EXPECT_EQ(board_reg_read32(TICK_TIMER_FRAME + 0x20), 0x0002EDFFu);
        EXPECT_EQ(board_reg_read32(TICK_TIMER_FRAME + 0x24), 0x1u);
        // Enable keeps the mask bit as it was read.
        board_reg_write32(TICK_TIMER_FRAME + 0x2C, 2);
        tick_timer_enable(1);
        EXPECT_EQ(board_reg_read32(TICK_TIMER_FRAME + 0x2C) & 3u, 3u);
        tick_timer_enable(0);
        EXPECT_EQ(board_reg_read32(TICK_TIMER_FRAME + 0x2C) & 3u, 2u);
      },
      {.tick = false});
}

}  // namespace

#include "vekt.h"
#include "vekt_boot.h"

namespace {

// What the sleep code does with the idle thread's permitted time: wake the
// processor with the timer frame at that time, sleep, then catch up.
uint64_t g_permitted;
void sleep_hook(uint64_t counts) {
  g_permitted = counts;
  uint64_t now;
  tick_timer_read_count(&now);
  tick_timer_set_compare(now + counts, nullptr);
  tick_timer_enable(1);
  board_cpu_wfi();
  vekt_tick_resume();
}

TEST(TickTimer, IdleSleepOfFiveMinutesIsCaughtUpTickForTick) {
  ULONG ticks = 0;
  uint64_t counts = 0;
  kt::run(
      [&] {
        vekt_thread_init();
        dalsys();
        vekt_timer_task();
        vekt_idle_hook_set(sleep_hook);
        vekt_thread_attr_t attr;
        vekt_thread_attr_init(&attr);
        vekt_thread_attr_set_name(&attr, "Idle");
        vekt_thread_attr_set_priority(&attr, 255);
        vekt_thread_attr_set_stack_size(&attr, 2048);
        vekt_thread_t idle;
        ASSERT_EQ(vekt_thread_create(&idle, &attr, vekt_idle_main, nullptr), 0);
        ULONG t0 = tx_time_get();
        uint64_t c0 = board_clock_now();
        // Longer than the 32-bit count's 223.7 s: the catch-up must not fold it.
        tx_thread_sleep(30000);
        ticks = tx_time_get() - t0;
        counts = board_clock_now() - c0;
        vekt_idle_hook_set(nullptr);
        dalsys_deinit();
      },
      {.tick = false});
  EXPECT_EQ(g_permitted, 30000ull * TICK_TIMER_COUNTS_PER_TICK);
  EXPECT_EQ(ticks, 30000u);
  EXPECT_GE(counts, 30000ull * TICK_TIMER_COUNTS_PER_TICK);
  EXPECT_LT(counts, 30001ull * TICK_TIMER_COUNTS_PER_TICK);
}

}  // namespace
