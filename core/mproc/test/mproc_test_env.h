// What the inter-processor tests share: a boot with the device layer and the
// deferred-service workers up and shared memory, SMSM and SMP2P made fresh,
// and the modem's side of the region as a test plays it.
#ifndef MPROC_TEST_ENV_H
#define MPROC_TEST_ENV_H

#include <stdint.h>

#include <functional>

#include "board.h"
#include "modem_layout.h"

namespace mpt {

// Boots a fresh board and kernel (virtual clock) with the DAL and the
// deferred-service workers, and runs body as the test's thread.
void with_mproc(const std::function<void()> &body);
// The same on the board's clock of a given mode (real for tests whose
// peers time their answers in host time, such as TCP through the modem).
void with_mproc(const std::function<void()> &body, board_clock_mode clock);

// The region as the modem sees it (its mutex id, its allocations).
modem_smem modem_view();

// The modem raises one of its lines on this processor, and the test's
// thread gives the interrupt and the deferred work a chance to run.
void modem_rings(uint32_t line);

// Lets the interrupt and the workers run.
void settle();

}  // namespace mpt

#endif
