// A test's wait for a condition: it looks, steps (the caller's way of
// letting the firmware run) and looks again, up to its bound of host time.
// It ends at once when the test has failed already, unless the caller asks
// it to wait all the same: a wait behind a failed check most often waits
// for what that check found missing, and would hold the binary up to its
// bound at every later step. When it gives up it says what it waited for
// and why it stopped; the caller's own check carries the failure (a wait
// for something that must not come expects the time-out).
#ifndef HX_WAIT_H
#define HX_WAIT_H

#include <gtest/gtest.h>
#include <stdio.h>

#include <chrono>
#include <string>

namespace hx {

enum class after_failure { stop, wait };

template <typename Cond, typename Step>
bool wait_for(const std::string &what, Cond &&cond, std::chrono::milliseconds bound, Step &&step,
              after_failure failed = after_failure::stop) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (cond()) return true;
    if (failed == after_failure::stop && ::testing::Test::HasFailure()) {
      fprintf(stderr, "wait for %s: given up, the test has failed already\n", what.c_str());
      return false;
    }
    if (std::chrono::steady_clock::now() - start >= bound) {
      // One last look: the step before the bound may have brought it.
      if (cond()) return true;
      fprintf(stderr, "wait for %s: not there after %lld ms\n", what.c_str(),
              static_cast<long long>(bound.count()));
      return false;
    }
    step();
  }
}

}  // namespace hx

#endif
