// The inter-processor test boots: the device layer and the workers up, the
// shared-memory users' state made fresh around each test as a chip reset
// would.
#include "mproc_test_env.h"

#include <unistd.h>

#include "board.h"
#include "board_modem.h"
#include "board_tcsr.h"
#include "dal.h"
#include "ipc_router_internal.h"
#include "kernel_fixture.h"
#include "modem_link.h"
#include "nexo_fw.h"
#include "smd_internal.h"
#include "smem_internal.h"
#include "smp2p_internal.h"
#include "smsm_internal.h"
#include "sysdrv_test_env.h"
#include "timer_internal.h"

namespace mpt {

namespace {

void fresh() {
  smd_reset_state();
  smp2p_reset_state();
  smsm_reset_state();
  smem_log_reset_state();
  smem_reset_state();
}

}  // namespace

void with_mproc(const std::function<void()> &body) { with_mproc(body, BOARD_CLOCK_VIRTUAL); }

void with_mproc(const std::function<void()> &body, board_clock_mode clock) {
  // The timer services start afresh as after a chip reset: a timer a boot
  // left armed (BAM-DMUX's inactivity timer, which its init forgets) keeps
  // its record otherwise, and a process of many boots runs out of them.
  timer_reset_state();
  sdt::with_workers(
      [&] {
        // Only at the start: after the body the router's threads still run
        // until the kernel stops, and must find what they hold.
        ipc_router_forget_boot();
        nexo_fw_forget_boot();
        fresh();
        dalsys();
        body();
        fresh();
        timer_reset_devices();
        dalsys_deinit();
      },
      sdt::worker_options{true, clock});
  timer_reset_state();
}

modem_smem modem_view() {
  return modem_smem{reinterpret_cast<uint8_t *>(BOARD_SMEM_BASE), BOARD_SMEM_SIZE, board_modem_mutex_words(),
                    MODEM_MUTEX_ID};
}

void modem_rings(uint32_t line) {
  board_lock();
  board_irq_pulse(line);
  board_unlock();
  settle();
}

// The workers are more urgent than the test's thread: once the interrupt is
// taken at a preemption point, its deferred work runs before the test goes on.
// (The kernel tick is not dispatched once the interrupt controller owns the
// interrupt entry, so nothing here sleeps.)
void settle() {
  for (int i = 0; i < 4; i++) kt::preemption_point();
}

}  // namespace mpt
