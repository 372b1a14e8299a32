// The BAM tests' boot: deferred-service workers, the DAL and the BAM driver
// started on a fresh board; and rings and buffers in the board's RAM.
#ifndef BAM_ENV_H
#define BAM_ENV_H

#include <stdint.h>

#include <functional>

#include "bam.h"
#include "board.h"

namespace bmt {

// The real clock for tests that talk to peers of the host.
void run(const std::function<void()> &body, board_clock_mode clock = BOARD_CLOCK_VIRTUAL);
// A boot as the image's: the driver is neither reset before the body nor
// shut down after it, so what it kept of an earlier run is its own to forget.
void run_as_power_on(const std::function<void()> &body);

// A block of the system heap (board RAM) aligned to 8 and cleared; freed by
// the destructor.
struct ram {
  void *raw = nullptr;
  uint32_t pa = 0;
  explicit ram(uint32_t size);
  ~ram();
  ram(const ram &) = delete;
  ram &operator=(const ram &) = delete;
  uint8_t *bytes() const { return reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(pa)); }
  uint32_t *words() const { return reinterpret_cast<uint32_t *>(static_cast<uintptr_t>(pa)); }
};

// A system-mode pipe configuration with its ring in ram.
bam_pipe_config_type system_pipe(const ram &ring, uint32_t size, uint8_t dir, uint32_t options);

// The BLSP BAM's configuration as its clients give it.
bam_config_type blsp_config();

}  // namespace bmt

#endif
