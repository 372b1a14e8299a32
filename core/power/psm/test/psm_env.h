// The PSM tests' boot: the PMIC tests' board and kernel (timers, deferred
// workers, the PMIC with its RTC set and running), a fresh in-memory file
// system as root, and the daemon's state fresh with its pipes made.
#ifndef PSM_ENV_H
#define PSM_ENV_H

#include <functional>
#include <initializer_list>
#include <string>

#include <gtest/gtest.h>

#include "psm_internal.h"

namespace psmt {

constexpr uint32_t kStart = 1482000000u;  // RTC seconds at the start of each test

void run(const std::function<void()> &body);
// Moves the RTC on by seconds (the virtual clock stays where it is).
void rtc_forward(uint32_t seconds);
uint32_t rtc_now();
// The status messages sent so far ("id:status/reason "), taken off the
// status pipe; with_health_checks false leaves out the clients' own
// health-check prompts (status 10).
std::string take_statuses(bool with_health_checks = true);
// Clients that answer each health-check prompt the moment it reaches them,
// as "psm_client_cb" would hand it to a well-behaved client.
void ack_health_checks(std::initializer_list<int32_t> ids);
// The requests the client API has sent so far, taken off the pipe.
std::string take_requests();

// The daemon's two tasks, run on the caller's: every request waiting in the
// request pipe becomes its event, and every queued event is handled, until
// both pipes are empty. Returns the ids of the events handled, in order.
std::string pump();
// Runs the daemon for up to ms of board time (the virtual clock jumps from
// timer to timer) until it has handled event `until`, taking statuses off
// their pipe as they come. The ids handled, in order.
std::string wait_event(uint32_t until, uint32_t ms);
// The lines written to the "PSM" ULog since the last call, one a line, with
// the time stamps cut off.
std::string take_ulog();
// The RTC seconds alarm 1 is set for.
uint32_t rtc_alarm();

}  // namespace psmt

#endif
