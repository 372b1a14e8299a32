// What the G-Link tests share: a fresh board, kernel and DAL with the
// deferred-service workers, G-Link's core started, and (when asked) the
// power-processor transport started against the board's RPM model.
#ifndef GLINK_TEST_ENV_H
#define GLINK_TEST_ENV_H

#include <gtest/gtest.h>

#include <functional>

#include "board.h"

#define EXPECT_FATAL(statement) EXPECT_EXIT(statement, ::testing::ExitedWithCode(BOARD_EXIT_RESET), "")

namespace glink_test {

struct options {
  bool rpm_transport = true;
};

// Boots, runs glink_init (and xport_rpm_init), then body as the test's thread.
void run(const std::function<void()> &body, const options &opt = {});

// Lets every lower-priority thread run until all are blocked.
void settle();

}  // namespace glink_test

#endif
