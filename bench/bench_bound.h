// The bound of a benchmark's waiting loop: a transfer that makes no
// progress for its time reports an error and ends the benchmark, so a stall
// fails one row instead of hanging the whole run.
#ifndef BENCH_BOUND_H
#define BENCH_BOUND_H

#include <chrono>

namespace bench_bound {

// Host time: the board's virtual clock stands still while a thread of the
// image spins, and a bound in it would then never run out.
class stall_limit {
 public:
  explicit stall_limit(double seconds) : limit_(seconds) { progress(); }
  // Something moved: the limit runs again from now.
  void progress() { last_ = std::chrono::steady_clock::now(); }
  bool stalled() const { return std::chrono::steady_clock::now() - last_ > limit_; }

 private:
  std::chrono::duration<double> limit_;
  std::chrono::steady_clock::time_point last_;
};

// The time a benchmark's transfer may go without progress before it counts
// as stalled.
constexpr double kStallSeconds = 30;

// Waits until done() holds, each step a wait of its own (one that also
// returns on its own time-out, so the limit is looked at): false when the
// stall limit passed first.
template <class Done, class Step>
bool wait_until(Done done, Step step, double seconds = kStallSeconds) {
  stall_limit limit(seconds);
  while (!done()) {
    if (limit.stalled()) return false;
    step();
  }
  return true;
}

}  // namespace bench_bound

#endif
