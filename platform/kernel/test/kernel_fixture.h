// Runs a test body as a kernel thread on a freshly brought-up board, with
// the kernel tick driven from the tick timer frame.
#ifndef KERNEL_FIXTURE_H
#define KERNEL_FIXTURE_H

#include <functional>
#include <string>
#include <vector>

#include "board.h"
#include "tx_api.h"

namespace kt {

constexpr UINT kTestIrq = 100;

// Body runs at this priority unless told otherwise.
constexpr UINT kMainPriority = 16;

struct options {
  board_clock_mode clock = BOARD_CLOCK_VIRTUAL;
  bool tick = true;
  UINT priority = kMainPriority;
};

// Boots the kernel, runs body on a thread, and returns once body has
// returned and the run has been stopped.
void run(const std::function<void()> &body, const options &opt = {});

// Calls the kTestIrq handler: for a test whose interrupt controller has
// taken over the processor's interrupt entry and gets the line itself.
void run_test_isr();
// The handler the fixture's IRQ entry calls for kTestIrq.
void set_test_isr(std::function<void()> isr);
// Raises kTestIrq as a device would (from the running thread, which then
// reaches a preemption point only at its next kernel call or register access).
void raise_test_irq();
// For a host thread standing in for a device (lock held on entry and on
// return): waits until the processor has gone idle since its idle count was
// mark (board_idle_count_locked), so that what it raises next comes while
// the processor waits, however loaded the host.
void wait_idle_since_locked(uint64_t mark);

// A thread with its own stack, for tests that need more than the body.
struct thread {
  TX_THREAD tcb{};
  ULONG stack[1024]{};
  std::function<void()> fn;
  UINT create(const char *name, UINT priority, std::function<void()> body, UINT threshold = 0xFFFF,
              UINT auto_start = TX_AUTO_START, ULONG time_slice = TX_NO_TIME_SLICE);
};

// An ordered log of events the test's threads record.
struct trace {
  std::vector<std::string> events;
  void add(const std::string &e) { events.push_back(e); }
};

// Tick interrupts taken since the run began: an idle stretch that jumps
// the clock takes a few, one that ticks through it one per tick.
uint64_t tick_interrupts();

// A register read: a preemption point that does nothing else.
void preemption_point();

// Object names as the services take them, and what info_get says of a thread.
inline CHAR *name(const char *n) { return const_cast<CHAR *>(n); }
inline UINT priority_of(TX_THREAD *t) {
  UINT p = 0;
  tx_thread_info_get(t, nullptr, nullptr, nullptr, &p, nullptr, nullptr, nullptr, nullptr);
  return p;
}
inline UINT state_of(TX_THREAD *t) {
  UINT s = 0;
  tx_thread_info_get(t, nullptr, &s, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  return s;
}

}  // namespace kt

#endif
