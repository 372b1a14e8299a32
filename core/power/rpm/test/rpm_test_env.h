// What the RPM client's tests share: the G-Link boot against the board's RPM
// model, NPA started, and the client started (link up, "/init/rpm" defined).
#ifndef RPM_TEST_ENV_H
#define RPM_TEST_ENV_H

#include <functional>
#include <string>
#include <vector>

#include "glink_test_env.h"

namespace rpm_test {

// before runs after NPA started and before the client's start-up.
void run(const std::function<void()> &body, const std::function<void()> &before = nullptr);
using glink_test::settle;

// The client's log lines since the last read.
std::vector<std::string> log_lines();

}  // namespace rpm_test

#endif
