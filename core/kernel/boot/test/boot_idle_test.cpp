// The idle thread's wake-up scan: the time it lets the sleep code take is
// bounded by the RTOS timers as well as by the threads' non-deferrable waits.
#include <gtest/gtest.h>

#include "board.h"
#include "dal.h"
#include "kernel_fixture.h"
#include "osal.h"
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
        static osal_tcb_type idle;
        const osal_thread_attr_type idle_attr = {2048, vekt_idle_main, nullptr, "Idle", 255};
        ASSERT_EQ(osal_create_thread(&idle, &idle_attr), OSAL_SUCCESS);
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
