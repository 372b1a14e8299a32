// The UART benchmarks' board: a fresh board and kernel with the device
// framework, the deferred-service workers, the interrupt controllers and the
// clock driver up, as the UART tests boot them; one file of a benchmark
// includes it.
#ifndef BENCH_UART_BOARD_H
#define BENCH_UART_BOARD_H

#include <functional>

#include "board.h"
#include "clock.h"
#include "clock_internal.h"
#include "core_workqueue_internal.h"
#include "dal.h"
#include "dalglbctxt_internal.h"
#include "dsr.h"
#include "dsr_internal.h"
#include "dsr_rcinit.h"
#include "gpioint.h"
#include "gpioint_internal.h"
#include "npa.h"
#include "npa_internal.h"
#include "npa_resource.h"
#include "rcevt.h"
#include "rcinit.h"
#include "rcinit_internal.h"
#include "rcinit_table_build.h"
#include "smem_internal.h"
#include "tick_timer.h"
#include "tx_api.h"
#include "tx_port.h"
#include "vekt.h"

namespace uart_bench {
namespace {

RCINIT_INIT(dalsys, dalsys);
RCINIT_INIT(vekt_timer_task, vekt_timer_task);
RCINIT_INIT(dsr, dsr_init);
RCINIT_TASK(rcinit_worker, nullptr, 70, 0x1800);
RCINIT_TASK(rcinit, nullptr, 71, 0x1800);
DSR_RCINIT_WORKERS;
constexpr const rcinit_info *group_0[] = {RCINIT_REF(dalsys),        RCINIT_REF(vekt_timer_task), RCINIT_REF(dsr),
                                          RCINIT_REF(rcinit_worker), RCINIT_REF(rcinit),          DSR_RCINIT_WORKER_REFS,
                                          nullptr};
constexpr const rcinit_info *empty[] = {nullptr};
RCINIT_TABLE(uart_bench_table, group_0, empty, empty, empty, empty, empty, empty, empty);

npa_resource_state rail_driver(npa_resource *, npa_client *, npa_resource_state state) { return state; }
npa_resource_definition g_rail_res = {"/vdd/cx", "level", 9, &npa_plugin_max, NPA_RESOURCE_DRIVER_UNCONDITIONAL,
                                      nullptr, nullptr, nullptr, nullptr};
npa_node_definition g_rail_node = {"/vdd/cx", rail_driver, 0, nullptr, 0, nullptr, 1, &g_rail_res};

struct kernel_run {
  std::function<void()> body;
  TX_THREAD thread;
  ULONG stack[64 * 1024];
};
kernel_run *g_run;

void kernel_thread(ULONG) {
  vekt_thread_init();
  vekt_tls_init();
  rcinit_bootstrap();
  rcevt_wait_count_name("initgroups", 1);
  core_workqueue_reset();
  npa::forget_boot();
  npa_init();
  gpioint_init();
  npa_resource_state initial = 0;
  g_rail_res.handle = nullptr;
  npa_define_node(&g_rail_node, &initial, nullptr, nullptr);
  Clock_Reset();
  clk_regime_init();
  g_run->body();
  gpioint::shutdown();
  dalsys_deinit();
  tx_port_kernel_stop(0);
}

void define(void *) {
  tx_thread_create(&g_run->thread, const_cast<CHAR *>("bench"), kernel_thread, 0, g_run->stack, sizeof g_run->stack,
                   10, 10, TX_NO_TIME_SLICE, TX_AUTO_START);
}

// Boots a fresh board and kernel on the clock given and runs body on a
// kernel thread with the device framework, the deferred-service workers,
// the interrupt controllers and the clock driver up.
void with_board(board_clock_mode clock, const std::function<void()> &body) {
  dalglbctxt_reset_state();
  smem_reset_state();
  dsr_reset();
  rcinit_table_select(&uart_bench_table);
  rcinit_reset();
  board_config cfg;
  board_config_default(&cfg);
  cfg.clock = clock;
  cfg.state_dir = nullptr;
  board_init(&cfg);
  static kernel_run r;
  r.body = body;
  g_run = &r;
  tx_port_kernel_run(define, nullptr);
  board_shutdown();
  rcinit_table_select(nullptr);
  dalglbctxt_reset_state();
  smem_reset_state();
}

}  // namespace
}  // namespace uart_bench

#endif
