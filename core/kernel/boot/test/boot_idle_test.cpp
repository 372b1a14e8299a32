// The idle thread's wake-up scan: the time it lets the sleep code take is
// bounded by the RTOS timers as well as by the threads' non-deferrable waits.
#include <gtest/gtest.h>

#include "board.h"
#include "dal.h"
#include "kernel_fixture.h"
#include "tick_timer.h"
#include "tx_api.h"
#include "vekt.h"
#include "vekt_boot.h"
#include "vekt_timer.h"

namespace {

// The sleep code's part: wake the processor with the timer frame at the
// permitted time, sleep, catch up. Only the first permitted time is kept.
uint64_t g_permitted;
bool g_seen;
void sleep_hook(uint64_t counts) {
  if (!g_seen) g_permitted = counts;
  g_seen = true;
  uint64_t now;
  tick_timer_read_count(&now);
  tick_timer_set_compare(now + counts, nullptr);
  tick_timer_enable(1);
  board_cpu_wfi();
  vekt_tick_resume();
}

void expired(uint32_t) {}

TEST(BootIdle, RtosTimerBoundsTheSleepWhileTheOnlyThreadWaitIsDeferrable) {
  kt::run(
      [] {
        vekt_thread_init();
        dalsys();
        vekt_timer_task();
        vekt_timer_attr_t attr{};
        vekt_timer_attr_set_duration(&attr, 70ull * TICK_TIMER_COUNTS_PER_TICK);
        vekt_timer_attr_set_callback(&attr, expired, 0);
        vekt_timer_t timer = nullptr;
        ASSERT_EQ(vekt_timer_create(&timer, &attr), VEKT_OK);
        g_seen = false;
        vekt_idle_hook_set(sleep_hook);
        vekt_thread_attr_t idle_attr;
        vekt_thread_attr_init(&idle_attr);
        vekt_thread_attr_set_name(&idle_attr, "Idle");
        vekt_thread_attr_set_priority(&idle_attr, 255);
        vekt_thread_attr_set_stack_size(&idle_attr, 2048);
        vekt_thread_t idle;
        ASSERT_EQ(vekt_thread_create(&idle, &idle_attr, vekt_idle_main, nullptr), 0);
        vekt_timer_sleep(300ull * TICK_TIMER_COUNTS_PER_TICK);  // deferrable: not counted
        vekt_idle_hook_set(nullptr);
        vekt_timer_delete(timer);
        dalsys_deinit();
      },
      {.tick = false});
  EXPECT_TRUE(g_seen);
  EXPECT_EQ(g_permitted, 70ull * TICK_TIMER_COUNTS_PER_TICK);
}

}  // namespace
