// The test environment of the timers: a fresh board and kernel with a
// start-up table that holds the deferred-call workers, which are made
// before the body runs.
#ifndef RTOS_TIMER_ENV_H
#define RTOS_TIMER_ENV_H

#include <stdint.h>

#include <functional>
#include <string>

namespace rtt {

// memory_map_first: the kernel's memory map is set up before the start-up
// entries run (layers whose pools are regions of it).
void boot(const std::function<void()> &body, bool memory_map_first = false);

// The calling thread's name.
std::string thread_name();

// Heap blocks in use, to show that a refused call leaves nothing behind.
uint32_t heap_blocks();

// The kernel's tick count (10 ms ticks).
uint64_t now_ticks();

}  // namespace rtt

#endif
