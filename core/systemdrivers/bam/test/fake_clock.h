// A clock device for the driver tests, reached through the clock device's
// real interface: it knows any clock by name and keeps each one's enable
// count and frequency.
#ifndef FAKE_CLOCK_H
#define FAKE_CLOCK_H

#include <stdint.h>

#include <string>

namespace fclk {

// Ahead of the system's drivers (after dalsys) the device stands in for the
// clock driver, absent until installed: the driver tests never reach the
// real clock driver, which needs NPA.
void stand_in();
void leave();
void install();    // present, with no clocks known yet
void uninstall();  // absent again
int enabled(const std::string &name);
uint32_t frequency(const std::string &name);  // Hz
uint32_t divider(const std::string &name);
void fail_enable(bool fail);                  // EnableClock answers -3

}  // namespace fclk

#endif
