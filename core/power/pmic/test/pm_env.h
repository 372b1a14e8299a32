// The PMIC tests' boot: a fresh board and kernel whose start-up table holds
// the timer services and the deferred-service workers, the DAL up, and the
// PMIC's start-up run by the test (or not, to see the layer before it).
#ifndef PM_ENV_H
#define PM_ENV_H

#include <functional>
#include <stdint.h>

#include <string>

namespace pmt {

struct options {
  bool start = true;    // run the "pm" start-up entry before body
  std::string rtc_dir;  // the RTC file's directory ("" keeps it in memory)
};

void run(const std::function<void()> &body, const options &opt = {});

// A fresh, empty directory under the test's temporary directory.
std::string fresh_dir(const std::string &name);

// Lets board time pass on the virtual clock (the caller sleeps).
void sleep_ms(uint32_t ms);

}  // namespace pmt

#endif
