// Runs test code where the boot path's application-define hook runs: the
// board up, the kernel initialising, no thread yet.
#ifndef INIT_CONTEXT_H
#define INIT_CONTEXT_H

#include <functional>

namespace kt {
void run_before_threads(const std::function<void()> &body);
}

#endif
