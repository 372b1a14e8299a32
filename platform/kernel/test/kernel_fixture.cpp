// Test fixture: board bring-up, a tick interrupt from the tick timer frame,
// and a body thread that stops the run when it returns.
#include "kernel_fixture.h"

#include <algorithm>
#include <iterator>
#include <thread>

#include "board_idle.h"

namespace kt {
namespace {

constexpr uint32_t kFrame = BOARD_TICK_FRAME_BASE;
std::function<void()> g_test_isr;
std::function<void()> g_body;
thread g_main;
options g_opt;
uint64_t g_ticks_taken;

uint64_t frame_count() {
  uint32_t hi, lo, hi2;
  do {
    hi = board_reg_read32(kFrame + 0x04);
    lo = board_reg_read32(kFrame + 0x00);
    hi2 = board_reg_read32(kFrame + 0x04);
  } while (hi != hi2);
  return ((uint64_t)hi << 32) | lo;
}

void program_tick(uint64_t from) {
  uint64_t cmp = from + TX_PORT_COUNTS_PER_TICK;
  board_reg_write32(kFrame + 0x24, (uint32_t)(cmp >> 32));
  board_reg_write32(kFrame + 0x20, (uint32_t)cmp);
  board_reg_write32(kFrame + 0x2C, 1);
}

void irq_entry() {
  board_lock();
  uint32_t line = board_irq_acknowledge();
  board_unlock();
  if (line == BOARD_TICK_FRAME_IRQ) {
    board_reg_write32(kFrame + 0x2C, 0);
    g_ticks_taken++;
    tx_port_tick();
    program_tick(frame_count());
  } else if (line == kTestIrq && g_test_isr) {
    g_test_isr();
  }
  board_lock();
  board_irq_end(line);
  board_unlock();
}

void define(void *) {
  board_set_irq_entry(irq_entry);
  board_lock();
  board_irq_enable(kTestIrq, 1);
  board_irq_set_trigger(kTestIrq, BOARD_IRQ_EDGE);
  if (g_opt.tick) board_irq_enable(BOARD_TICK_FRAME_IRQ, 1);
  board_unlock();
  if (g_opt.tick) program_tick(frame_count());
  g_main.create("test_main", g_opt.priority, [] {
    g_body();
    tx_port_kernel_stop(0);
  });
}

}  // namespace

uint64_t tick_interrupts() { return g_ticks_taken; }

UINT thread::create(const char *name, UINT priority, std::function<void()> body, UINT threshold, UINT auto_start,
                    ULONG time_slice) {
  fn = std::move(body);
  // The kernel leaves the RTOS layer's words of the record as they are. The
  // RTOS layer zeroes a record it makes, but a fixture thread's record is
  // reused (a static one even by the next boot), and its thread-local
  // values would name memory of that earlier life: the file system's error
  // word, for one, pointed into the last boot's heap, and its next error
  // was written into whatever the new heap kept there.
  // A create the kernel refuses (the record's thread is still there) leaves
  // them to that thread.
  const TX_THREAD before = tcb;
  std::fill(std::begin(tcb.tx_thread_tls), std::end(tcb.tx_thread_tls), 0);
  tcb.tx_thread_switch_in_stamp = tcb.tx_thread_run_time = tcb.tx_thread_run_time_reset_stamp = 0;
  const UINT rc = tx_thread_create(
      &tcb, const_cast<CHAR *>(name), [](ULONG self) { reinterpret_cast<thread *>(self)->fn(); },
      reinterpret_cast<ULONG>(this), stack, sizeof stack, priority, threshold == 0xFFFF ? priority : threshold,
      time_slice, auto_start);
  if (rc != TX_SUCCESS) {
    std::copy(std::begin(before.tx_thread_tls), std::end(before.tx_thread_tls), std::begin(tcb.tx_thread_tls));
    tcb.tx_thread_switch_in_stamp = before.tx_thread_switch_in_stamp;
    tcb.tx_thread_run_time = before.tx_thread_run_time;
    tcb.tx_thread_run_time_reset_stamp = before.tx_thread_run_time_reset_stamp;
  }
  return rc;
}

void run(const std::function<void()> &body, const options &opt) {
  board_config cfg;
  board_config_default(&cfg);
  cfg.clock = opt.clock;
  board_init(&cfg);
  g_opt = opt;
  g_body = body;
  g_main = thread{};
  g_ticks_taken = 0;
  tx_port_kernel_run(define, nullptr);
  g_test_isr = nullptr;
  board_shutdown();
}

void set_test_isr(std::function<void()> isr) { g_test_isr = std::move(isr); }
void run_test_isr() {
  if (g_test_isr) g_test_isr();
}

void raise_test_irq() {
  board_lock();
  board_irq_pulse(kTestIrq);
  board_unlock();
}

void wait_idle_since_locked(uint64_t mark) {
  while (board_idle_count_locked() == mark) {
    board_unlock();
    std::this_thread::yield();
    board_lock();
  }
}

void preemption_point() { (void)board_reg_read32(kFrame + 0x10); }

}  // namespace kt
