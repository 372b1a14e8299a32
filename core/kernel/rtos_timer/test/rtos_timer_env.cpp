// Boots the board for the timer tests with the start-up entries the timers
// stand on: the device framework, the kernel tick, the timer services and
// the deferred-call workers, run by the start-up framework before the body.
#include "rtos_timer_env.h"

#include "dal.h"
#include "dsr.h"
#include "dsr_internal.h"
#include "dsr_rcinit.h"
#include "kernel_fixture.h"
#include "memheap.h"
#include "vekt_mem.h"
#include "rcevt.h"
#include "rcinit.h"
#include "rcinit_internal.h"
#include "rcinit_table_build.h"
#include "rcinit_test_env.h"
#include "timer.h"
#include "tick_timer.h"
#include "timer_internal.h"
#include "vekt.h"
#include "zubo_timer_app.h"

namespace {

RCINIT_INIT(dalsys, dalsys);
RCINIT_INIT(vekt_timer_task, vekt_timer_task);
RCINIT_INIT(dsr, dsr_init);
RCINIT_INIT(timer_init, timer_init);
RCINIT_TASK(rcinit_worker, nullptr, 70, 0x1800);
RCINIT_INIT(timer_slave1, timer_slave1);
RCINIT_INIT(timer_task, timer_task);
RCINIT_TASK(rcinit, nullptr, 71, 0x1800);
RCINIT_TASK(tmr_slave1, nullptr, 15, 0x1000);
RCINIT_TASK(timer, nullptr, 11, 0x1000);
DSR_RCINIT_WORKERS;

constexpr const rcinit_info *group_0[] = {
    RCINIT_REF(dalsys),        RCINIT_REF(vekt_timer_task), RCINIT_REF(dsr),        RCINIT_REF(timer_init),
    RCINIT_REF(rcinit_worker), RCINIT_REF(timer_slave1),    RCINIT_REF(timer_task), RCINIT_REF(rcinit),
    RCINIT_REF(tmr_slave1),    RCINIT_REF(timer),           DSR_RCINIT_WORKER_REFS, nullptr,
};
constexpr const rcinit_info *empty[] = {nullptr};
RCINIT_TABLE(timer_table, group_0, empty, empty, empty, empty, empty, empty, empty);

}  // namespace

namespace rtt {

void boot(const std::function<void()> &body, bool memory_map_first) {
  // Each run starts from fresh services, as after a reset of the chip.
  rcinit_table_select(&timer_table);
  rcinit_reset();
  dsr_reset();
  zubo_timer_app::tables_reset();
  kt::run([&] {
    if (memory_map_first) vekt_mem_init(nullptr);
    vekt_thread_init();
    vekt_tls_init();
    rcinit_bootstrap();
    rcevt_wait_count_name("initgroups", 1);
    body();
    timer_reset_devices();
    dalsys_deinit();
  }, {.tick = false});  // the kernel tick comes from its start-up entry, through the interrupt controller
  timer_reset_state();
  rcinit_table_select(nullptr);
}

std::string thread_name() { return rct::thread_name(); }

uint32_t heap_blocks() {
  memheap_stats_type stats{};
  memheap_get_stats(sysheap_get(), &stats);
  return stats.allocated_blocks;
}

uint64_t now_ticks() { return tx_time_get(); }

}  // namespace rtt
