// The sleep tests' boot, and the low-power resources without their owners'
// start-up work (the clock device, the RPM client): the registry's tests run
// on NPA alone.
#ifndef SLEEP_TEST_UTIL_H
#define SLEEP_TEST_UTIL_H

#include <functional>

#include "npa_test_env.h"
#include "sleep_lpr.h"

namespace sleep_test {

// The NPA boot with the sleep logs of the boot before forgotten, as the
// sleep driver's own start forgets them: their handles went with that
// boot's heap, so a test that logs without a start of its own must not
// reach them.
inline void run(const std::function<void()> &body) {
  npa_test::run([&] {
    sleep_log_reset();
    body();
  });
}

}  // namespace sleep_test

struct without_lpr_inits {
  void (*saved[4])(void);
  without_lpr_inits() {
    for (int i = 0; i < 4; i++) {
      saved[i] = sleep_lpr_table[i]->init;
      sleep_lpr_table[i]->init = nullptr;
    }
  }
  ~without_lpr_inits() {
    for (int i = 0; i < 4; i++) sleep_lpr_table[i]->init = saved[i];
  }
};

#endif
