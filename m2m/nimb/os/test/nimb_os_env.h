// The nimb OS tests' board: the timer services booted, and a fresh nimb
// memory pool over memory of the test's own before the body runs.
#ifndef NIMB_OS_ENV_H
#define NIMB_OS_ENV_H

#include <stdint.h>

#include <functional>

namespace nimbt {

void boot(const std::function<void()> &body);

// Bytes free in the nimb memory pool, split headers counted free: a refused
// call, or a creation undone, leaves it as it was.
uint32_t pool_free();

}  // namespace nimbt

#endif
