// Test environment of the timer services: a fresh board and kernel whose
// start-up framework runs the services' own group-0 entries, then the test.
#ifndef TIMER_ENV_H
#define TIMER_ENV_H

#include <stdint.h>

#include <functional>

#include "timer.h"
#include "vekt.h"

namespace tmt {

// Boots, starts the framework over the services' start-up table, runs body
// at priority 16 (below "timer" and "tmr_slave1") and takes it all down.
void run(const std::function<void()> &body);

// Board time, in system ticks.
uint64_t now();

// Waits on a signal for bits, for ever; the timer services must wake it.
uint32_t wait_bits(vekt_signal_t *signal, uint32_t bits);

// Blocks the caller until board time reaches when, on an alarm of the
// kernel tick's frame (unused here: these runs have no kernel tick), so
// that a test can let time pass without the timer services, even while
// holding their lock.
void sleep_until(uint64_t when);

// The services' main lock, to hold the timer task back.
void hold_lock();
void release_lock();

constexpr uint64_t kMs = 19200;

} // namespace tmt

#endif
