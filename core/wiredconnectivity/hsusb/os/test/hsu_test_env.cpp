// The USB layers' test boot (see hsu_test_env.h): the timers' start-up
// table, with the memory map set up before the start-up entries run.
#include "hsu_test_env.h"
#include "vekt_mem.h"

#include "appsfw_image.h"
#include "dal.h"
#include "dsr.h"
#include "dsr_internal.h"
#include "dsr_rcinit.h"
#include "kernel_fixture.h"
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

namespace hsut {

void boot(const std::function<void()> &body) {
  // Each run starts from fresh services, as after a reset of the chip, on
  // the drivers the image hands the kernel.
  appsfw_kernel_platform_register();
  rcinit_table_select(&timer_table);
  rcinit_reset();
  dsr_reset();
  zubo_timer_app::tables_reset();
  kt::run([&] {
    vekt_mem_init(nullptr);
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

}  // namespace hsut
