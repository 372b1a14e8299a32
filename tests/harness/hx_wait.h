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

// The name of a wait given none: the line it stands on (the builtins, which
// both compilers of the tree have, as default arguments of the caller's
// wait).
inline std::string wait_at(const char *file, int line) {
  std::string name = file;
  name.erase(0, name.find_last_of('/') + 1);
  return "the condition at " + name + ":" + std::to_string(line);
}

// A test's wait whose step lets the firmware run once before the first look
// as well as between looks: what the test has just set going has its turn
// before a condition that may still be the state from before is taken as
// met. Each look follows a step at once, so a step that pauses for the host
// first and lets the firmware run last (a kernel's preemption point) has
// the look see what that run left, before the firmware moves on. Called as
// wait("what", cond) or wait(cond), either with after_failure::wait for a
// hand-over a firmware thread will still make into the caller's frame.
template <typename Step>
class stepping_wait {
 public:
  stepping_wait(std::chrono::milliseconds bound, Step step) : bound_(bound), step_(step) {}

  template <typename Cond>
  bool operator()(const std::string &what, Cond &&cond, after_failure failed = after_failure::stop) const {
    step_();
    return wait_for(what, cond, bound_, step_, failed);
  }
  template <typename Cond>
  bool operator()(Cond &&cond, after_failure failed = after_failure::stop, const char *file = __builtin_FILE(),
                  int line = __builtin_LINE()) const {
    return (*this)(wait_at(file, line), cond, failed);
  }

 private:
  std::chrono::milliseconds bound_;
  Step step_;
};

}  // namespace hx

#endif
