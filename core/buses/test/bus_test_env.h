// The bus tests' boot: deferred-service workers, the DAL, the BAM driver,
// the kernel-call registry, a clock device behind its real interface, and
// the serial buses started as the start-up table starts them.
#ifndef BUS_TEST_ENV_H
#define BUS_TEST_ENV_H

#include <functional>

#include "fake_clock.h"

namespace bst {

struct options {
  bool clock = true;  // without: the image's case, where no clock driver exists yet
};

void run(const std::function<void()> &body, const options &opt = {});

}  // namespace bst

#endif
