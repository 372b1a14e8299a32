// The kernel tick: a dedicated generic-timer frame driven through its
// registers, re-armed one tick ahead after every tick and every wake-up.
#include "tick_timer.h"

#include "board.h"
#include "kernel_platform.h"
#include "memheap.h"
#include "tx_api.h"
#include "vekt.h"

namespace {

constexpr uint32_t kCountLo = 0x00;
constexpr uint32_t kCountHi = 0x04;
constexpr uint32_t kCompareLo = 0x20;
constexpr uint32_t kCompareHi = 0x24;
constexpr uint32_t kControl = 0x2C;
constexpr uint32_t kTriggerLevelHigh = 2;

// The 72-byte record the start-up allocates: frame base, a zero word and
// the record's mutex.
struct tick_timer_record {
  uint32_t base;
  uint32_t zero;
  vekt_mutex_t lock;
};
static_assert(sizeof(tick_timer_record) == 72, "tick timer record is 72 bytes");

tick_timer_record *g_record;
void *g_intc;
uint32_t g_base;  // set once the tick runs

// The count the run-time accounting reads inside the scheduler, where no
// register access (a preemption point) may happen: the frame counts the
// board's clock.
uint64_t tick_count_now() { return board_clock_now() & ((1ull << 56) - 1); }

uint32_t reg(uint32_t offset) { return board_reg_read32(TICK_TIMER_FRAME + offset); }
void reg_write(uint32_t offset, uint32_t value) { board_reg_write32(TICK_TIMER_FRAME + offset, value); }

}  // namespace

extern "C" void tick_timer_enable(uint32_t enable) {
  // Bits 1 and 2 go back as they were read; the others are written as 0.
  uint32_t ctl = reg(kControl) & 0x6u;
  reg_write(kControl, ctl | (enable & 1u));
}

extern "C" void tick_timer_read_count(uint64_t *out) {
  uint32_t hi, lo, hi2;
  do {
    hi = reg(kCountHi) & 0x00FFFFFFu;
    lo = reg(kCountLo);
    hi2 = reg(kCountHi) & 0x00FFFFFFu;
  } while (hi != hi2);
  *out = ((uint64_t)hi << 32) | lo;
}

extern "C" void tick_timer_set_compare(uint64_t value, uint64_t *out) {
  // The two halves must not be split by the tick interrupt.
  UINT posture = tx_interrupt_control(TX_INT_DISABLE);
  reg_write(kCompareHi, (uint32_t)(value >> 32));
  reg_write(kCompareLo, (uint32_t)value);
  tx_interrupt_control(posture);
  if (out) *out = value;
}

extern "C" void tick_timer_isr(void *) {
  tick_timer_enable(0);
  tx_port_tick();
  uint64_t now;
  tick_timer_read_count(&now);
  tick_timer_set_compare(now + TICK_TIMER_COUNTS_PER_TICK, nullptr);
  tick_timer_enable(1);
}

extern "C" void tick_timer_rearm(uint64_t count) {
  tick_timer_enable(0);
  tx_port_tick();
  tick_timer_set_compare(count + TICK_TIMER_COUNTS_PER_TICK, nullptr);
  tick_timer_enable(1);
}

extern "C" void vekt_timer_task(void) {
  // Before the image registers the interrupt controller its attach fails
  // and the tick is armed without an interrupt, as on a missing controller.
  const kernel_interrupt_ops *interrupts = kernel_interrupts();
  if (interrupts->attach(&g_intc) == 0 && g_intc && interrupts->is_controller(g_intc))
    interrupts->register_isr(g_intc, TICK_TIMER_IRQ, tick_timer_isr, nullptr, kTriggerLevelHigh);
  g_record = static_cast<tick_timer_record *>(sys_malloc(sizeof(tick_timer_record)));
  if (!g_record) return;  // the tick stays off
  g_record->base = TICK_TIMER_FRAME;
  g_record->zero = 0;
  vekt_pimutex_init(&g_record->lock);
  uint64_t now;
  tick_timer_read_count(&now);
  tick_timer_enable(1);
  tick_timer_set_compare(now + TICK_TIMER_COUNTS_PER_TICK, nullptr);
  vekt_thread_time_source_set(tick_count_now);
  g_base = TICK_TIMER_FRAME;
}
