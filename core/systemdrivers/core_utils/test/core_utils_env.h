// Boots a fresh board and kernel for tests of the Core work queues and of
// their users: the deferred-service workers run, and the queues' shared locks
// are new, as after a reset of the chip.
#ifndef CORE_UTILS_ENV_H
#define CORE_UTILS_ENV_H

#include <stdint.h>

#include <functional>

namespace cut {

struct options {
  bool workers = true; // start the deferred-service workers before body
};

void boot(const std::function<void()> &body, const options &opt = {});

// Live blocks of the system heap.
uint32_t heap_blocks();

} // namespace cut

#endif
