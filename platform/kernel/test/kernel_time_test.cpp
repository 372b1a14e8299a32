// Board time as the kernel sees it: the tickless idle, a tick that counts
// elapsed time, busy-waits and register polls on the virtual clock, and a
// model holding the clock while it delivers work.
#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

#include "board_idle.h"
#include "kernel_fixture.h"

namespace {

using kt::name;
using kt::state_of;

// Count reads by the holder take no lock, but each is still charged to the
// virtual clock: two charges' worth of reads move it by exactly two charges.
TEST(KernelTime, CountReadsWithoutTheLockStillMoveTheVirtualClock) {
  constexpr uint64_t kReads = 2 * BOARD_REGISTER_CHARGE_COUNTS / BOARD_REGISTER_ACCESS_COUNTS;
  uint64_t before = 0, after = 0;
  kt::options opt;
  opt.tick = false;
  kt::run(
      [&] {
        before = board_clock_now();
        for (uint64_t i = 0; i < kReads; i++) (void)board_reg_read32(BOARD_TICK_FRAME_BASE);
        after = board_clock_now();
      },
      opt);
  EXPECT_EQ(after - before, 2 * BOARD_REGISTER_CHARGE_COUNTS);
}

TEST(KernelTime, ADayOfIdleBoardTimePassesWithoutTickingThroughIt) {
  constexpr ULONG kDayTicks = 24ul * 3600ul * 100ul;
  ULONG before = 0, after = 0;
  uint64_t counts = 0;
  kt::run([&] {
    before = tx_time_get();
    EXPECT_EQ(tx_thread_sleep(kDayTicks), TX_SUCCESS);
    after = tx_time_get();
    counts = board_clock_now();
  });
  EXPECT_EQ(after - before, kDayTicks);
  EXPECT_GE(counts, 24 * 3600 * BOARD_COUNTS_PER_SECOND);
  EXPECT_LT(counts, 24 * 3600 * BOARD_COUNTS_PER_SECOND + BOARD_COUNTS_PER_SECOND);
  // The day is one jump of the clock, not a tick interrupt for each of its
  // 8,640,000 ticks (how fast the jump is, is a benchmark's figure).
  EXPECT_LE(kt::tick_interrupts(), 10u);
}

TEST(KernelTime, TickCatchUpExpiresATimeoutDueExactlyAtItsTargetTick) {
  kt::run([] {
    kt::thread sleeper;
    sleeper.create("sleeper", 5, [] { tx_thread_sleep(7); });
    ULONG t0 = tx_time_get();
    tx_port_tick_advance(6);
    EXPECT_EQ(state_of(&sleeper.tcb), TX_SLEEP);
    tx_port_tick_advance(1);
    EXPECT_EQ(state_of(&sleeper.tcb), TX_COMPLETED);
    EXPECT_EQ(tx_time_get() - t0, 7u);
  }, {.tick = false});
}

TEST(KernelTime, ALateTickInterruptCountsEveryTickItCovers) {
  kt::run([] {
    kt::thread sleeper;
    sleeper.create("sleeper", 5, [] { tx_thread_sleep(3); });
    ULONG t0 = tx_time_get();
    // 3.5 ticks of board time pass before the tick interrupt is served.
    board_busy_wait(TX_PORT_COUNTS_PER_TICK * 7 / 2);
    tx_port_tick();
    EXPECT_EQ(tx_time_get() - t0, 3u);
    EXPECT_EQ(state_of(&sleeper.tcb), TX_COMPLETED);
    // The half tick left over counts towards the next one.
    board_busy_wait(TX_PORT_COUNTS_PER_TICK / 2);
    tx_port_tick();
    EXPECT_EQ(tx_time_get() - t0, 4u);
  }, {.tick = false});
}

// A device whose ready bit sets 2 ms of board time after it is started.
constexpr uint32_t kDeviceBase = 0x0F000000u;
uint64_t g_started_at;
bool g_started;

uint32_t device_read(void *, uint32_t offset, unsigned) {
  if (offset != 4) return 0;
  return g_started && board_clock_now() >= g_started_at + 2 * BOARD_COUNTS_PER_MS ? 1u : 0u;
}
void device_write(void *, uint32_t offset, uint32_t value, unsigned) {
  if (offset == 0 && value == 1) {
    g_started = true;
    g_started_at = board_clock_now();
  }
}
const board_mmio_ops kDeviceOps = {device_read, device_write};

TEST(KernelTime, ADriverPollingAReadyBitSeesItSetOnTheVirtualClock) {
  uint64_t waited = 0;
  unsigned long polls = 0;
  g_started = false;
  kt::run([&] {
    board_lock();
    ASSERT_EQ(board_mmio_add("test device", kDeviceBase, 0x100, &kDeviceOps, nullptr), 0);
    board_unlock();
    uint64_t t0 = board_clock_now();
    board_reg_write32(kDeviceBase, 1);
    while (!(board_reg_read32(kDeviceBase + 4) & 1)) polls++;
    waited = board_clock_now() - t0;
  });
  EXPECT_GE(waited, 2 * BOARD_COUNTS_PER_MS);
  EXPECT_LT(waited, 2 * BOARD_COUNTS_PER_MS + 2 * BOARD_REGISTER_CHARGE_COUNTS);
  EXPECT_GT(polls, 1000ul);
}

// The processor idles while a model's host thread is still working on an
// interrupt it will raise: the clock waits for it instead of jumping to the
// waiter's time-out.
TEST(KernelTime, AModelHoldingTheClockKeepsTheIdleJumpBack) {
  TX_SEMAPHORE sem;
  UINT status = 99;
  uint64_t board_wait = 0;
  std::thread model;
  kt::run([&] {
    tx_semaphore_create(&sem, name("done"), 0);
    kt::set_test_isr([&] { tx_semaphore_put(&sem); });
    board_lock();
    board_clock_hold_locked();
    const uint64_t idle_mark = board_idle_count_locked();
    board_unlock();
    // The model raises its line once the processor idles in the wait below.
    model = std::thread([idle_mark] {
      board_lock();
      kt::wait_idle_since_locked(idle_mark);
      board_irq_pulse(kt::kTestIrq);
      board_clock_release_locked();
      board_unlock();
    });
    uint64_t t0 = board_clock_now();
    status = tx_semaphore_get(&sem, 50);
    board_wait = board_clock_now() - t0;
  });
  model.join();
  EXPECT_EQ(status, TX_SUCCESS);
  EXPECT_LT(board_wait, TX_PORT_COUNTS_PER_TICK);
}

// Debug builds check that a thread holding the processor never blocks in a
// host system call (host I/O belongs to board models).
TEST(KernelDebugCheck, AThreadBlockedInAHostCallWhileHoldingTheProcessorIsCaught) {
#ifdef NDEBUG
  GTEST_SKIP() << "the check is built into debug builds only";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(kt::run([] { sleep(3); }), "blocked in host system call");
  // Waiting in the kernel, or idling in the board, is no fault.
  kt::run([] { tx_thread_sleep(100); }, {.clock = BOARD_CLOCK_REAL});
#endif
}

}  // namespace
