// The G-Link tests' boot: the shared boot with the deferred-service workers,
// fresh ULog state, G-Link's core and the power-processor transport.
#include "glink_test_env.h"

#include "core_mutex.h"
#include "dal.h"
#include "dalglbctxt_internal.h"
#include "smem_internal.h"
#include "smsm_internal.h"
#include "glink.h"
#include "sysdrv_test_env.h"
#include "tx_api.h"
#include "xport_rpm.h"


namespace glink_test {

void run(const std::function<void()> &body, const options &opt) {
  sdt::with_workers([&] {
    coremutex_lockless_mode = 0;
    // The global context and shared memory outlive a board in this process.
    dalglbctxt_reset_state();
    smem_reset_state();
    smsm_reset_state();
    dalsys();
    glink_init();
    if (opt.rpm_transport) xport_rpm_init();
    settle();
    body();
    settle();
    dalsys_deinit();
    dalglbctxt_reset_state();
    smsm_reset_state();
    smem_reset_state();
  });
}

// The interrupt controller driver takes the kernel's interrupt hook over, and
// with it the tick: let time pass by stepping aside instead. At the lowest
// priority this thread runs again only once every other thread is blocked.
void settle() {
  UINT old = 0;
  TX_THREAD *self = tx_thread_identify();
  tx_thread_priority_change(self, TX_MAX_PRIORITIES - 2, &old);
  tx_thread_relinquish();
  tx_thread_priority_change(self, old, &old);
}

}  // namespace glink_test
