// The nimb OS tests' board: the timer services booted, and a fresh nimb
// memory pool over memory of the test's own before the body runs.
#ifndef NIMB_OS_ENV_H
#define NIMB_OS_ENV_H

#include <stdint.h>

#include <functional>

#include "vekt.h"

namespace nimbt {

void boot(const std::function<void()> &body);

// Bytes free in the nimb memory pool, split headers counted free: a refused
// call, or a creation undone, leaves it as it was.
uint32_t pool_free();

// A thread of the board beside the test's own. One `ahead` of the test's
// thread preempts it as it starts and runs until it waits or ends, so a
// test knows where it stands once the constructor has returned; one
// behind it runs when the test's thread waits. join, or the destructor,
// waits for its end.
class beside {
 public:
  beside(const char *name, bool ahead, std::function<void()> body);
  ~beside();
  beside(const beside &) = delete;
  beside &operator=(const beside &) = delete;
  void join();

 private:
  static void *run(void *self);
  std::function<void()> body_;
  void *thread_ = nullptr;
  int mine_ = 0;
  vekt_signal_t done_{};
};

}  // namespace nimbt

#endif
