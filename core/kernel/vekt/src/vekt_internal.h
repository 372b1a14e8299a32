// What the vekt layer's files share: turning durations into kernel wait
// options, the initialisation-context test and the thread lists' idle thread.
#ifndef VEKT_INTERNAL_H
#define VEKT_INTERNAL_H

#include "vekt.h"

namespace vekt {

// The longest wait one kernel call can carry: bit 31 is the deferrable mark
// and all ones means forever.
constexpr ULONG kMaxWaitTicks = 0x7FFFFFFFul;

// A 64-bit duration as a kernel wait option: forever for the forever value,
// else the nearest tick count, capped at kMaxWaitTicks.
ULONG wait_option(uint64_t duration, bool deferrable);
// The condition variable's 32-bit durations (all ones: forever).
ULONG wait_option32(uint32_t duration, bool deferrable);

// Before the kernel runs threads there is no thread and no interrupt: the
// processor is single-threaded and a mutex has nobody to keep out.
bool init_context();

// The thread whose run time the processor-load monitor reads.
vekt_thread_record *idle_thread();
// Called by vekt_thread_init: the accounting starts over with the boot.
void runtime_restart();

}  // namespace vekt

#endif
