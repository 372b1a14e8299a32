// A clock device for the driver tests, reached through the clock device's
// real interface: it knows any clock by name and keeps each one's enable
// count and frequency.
#ifndef FAKE_CLOCK_H
#define FAKE_CLOCK_H

#include <stdint.h>

#include <string>

namespace fclk {

void install();    // joins the DAL's drivers (after dalsys)
void uninstall();
int enabled(const std::string &name);
uint32_t frequency(const std::string &name);  // Hz
uint32_t divider(const std::string &name);
void fail_enable(bool fail);                  // EnableClock answers -3

}  // namespace fclk

#endif
