// The PSM tests' boot: the PMIC tests' board and kernel (timers, deferred
// workers, the PMIC with its RTC set and running), a fresh in-memory file
// system as root, and the daemon's state fresh with its pipes made.
#ifndef PSM_ENV_H
#define PSM_ENV_H

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "psm_internal.h"

namespace psmt {

constexpr uint32_t kStart = 1482000000u;  // RTC seconds at the start of each test

void run(const std::function<void()> &body);
// Moves the RTC on by seconds (the virtual clock stays where it is).
void rtc_forward(uint32_t seconds);
uint32_t rtc_now();
// The status messages the daemon has sent so far, taken off its pipe.
std::string take_statuses();
// The requests the client API has sent so far, taken off the pipe.
std::string take_requests();

}  // namespace psmt

#endif
