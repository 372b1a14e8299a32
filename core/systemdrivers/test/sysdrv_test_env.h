// What the device-layer tests share: boots with the DAL up (and a device
// attached, or the interrupt drivers started), the boot with the
// deferred-service workers, and the ULog lines the drivers write.
#ifndef SYSDRV_TEST_ENV_H
#define SYSDRV_TEST_ENV_H

#include <gtest/gtest.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "dal.h"
#include "kernel_fixture.h"
#include "ulog.h"

namespace sdt {

// Boots a fresh board and kernel with the DAL up and runs body. The global
// context and shared memory outlive a board in this process, so they are
// made fresh before and after, as a chip reset would.
void with_dal(const std::function<void()> &body, const kt::options &opt = {});

// As with_dal, with the device attached for body and detached after it.
void with_device(DalDeviceId id, const std::function<void(DalDeviceHandle *)> &body, const kt::options &opt = {});
void with_device(const char *name, const std::function<void(DalDeviceHandle *)> &body, const kt::options &opt = {});

// NPA's start-up on a fresh board, as the start-up table runs it before
// the drivers that vote (the GPIO interrupt controller waits on it for the
// XO resource).
void start_npa();

// As with_dal without the kernel tick, with NPA and then the GPIO interrupt
// controller started (and the wake-up controller after it when mpm) and both
// shut down after body.
void with_interrupts(const std::function<void()> &body, bool mpm = false);

struct worker_options {
  bool workers = true; // start the deferred-service workers before body
  board_clock_mode clock = BOARD_CLOCK_VIRTUAL;
};

// Boots with a start-up table that holds the deferred-service workers, with
// fresh workers and work-queue locks, and runs body as the test's thread.
void with_workers(const std::function<void()> &body, const worker_options &opt = {});

// Live blocks of the system heap.
uint32_t heap_blocks();

// The texts of the lines written to the log since it was last read, without
// their time stamps and the newline the formatter ends each with. A read
// takes the lines out of the log.
std::vector<std::string> read_log(ULogHandle log);
std::vector<std::string> read_log(const char *name);

// Whether line is among lines; a failure lists the lines there were.
testing::AssertionResult has_line(const std::vector<std::string> &lines, const std::string &line);

// Every line of one log since the record was last cleared: reading
// consumes a log, so what was read is kept.
class log_record {
public:
  explicit log_record(const char *name) : name_(name) {}
  const std::vector<std::string> &lines();
  testing::AssertionResult has(const std::string &line) { return has_line(lines(), line); }
  void clear() { seen_.clear(); }

private:
  const char *name_;
  std::vector<std::string> seen_;
};

} // namespace sdt

#endif
