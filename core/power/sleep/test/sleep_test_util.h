// The low-power resources without their owners' start-up work (the clock
// device, the RPM client): the registry's tests run on NPA alone.
#ifndef SLEEP_TEST_UTIL_H
#define SLEEP_TEST_UTIL_H

#include "sleep_lpr.h"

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
