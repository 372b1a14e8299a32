// The PMIC tests' boot: the timer services and deferred-service workers from
// a start-up table of their own, then the PMIC layer on the board's models.
#include "pm_env.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "board.h"
#include "board_pmic.h"
#include "dal.h"
#include "dalglbctxt_internal.h"
#include "dsr.h"
#include "dsr_internal.h"
#include "dsr_rcinit.h"
#include "kernel_fixture.h"
#include "pm.h"
#include "rcevt.h"
#include "rcinit_internal.h"
#include "rcinit_table_build.h"
#include "smem_internal.h"
#include "spmi.h"
#include "sysdrv_test_env.h"
#include "timer.h"
#include "timer_internal.h"
#include "timer_rcinit.h"
#include "timetick.h"
#include "tx_api.h"
#include "vekt.h"

namespace pmt {
namespace {

TIMER_RCINIT_ENTRIES;
DSR_RCINIT_WORKERS;

// The null pointer ends each list, so it must stay last. The timer services and workers sit in the
// first group and the other seven are empty.
constexpr const rcinit_info *group_0[] = {TIMER_RCINIT_REFS, DSR_RCINIT_WORKER_REFS, nullptr};
constexpr const rcinit_info *group_none[] = {nullptr};
RCINIT_TABLE(table, group_0, group_none, group_none, group_none, group_none, group_none, group_none, group_none);

}  // namespace

// Resets shared state, runs body inside a test kernel and undoes the board settings afterwards, so
// one test's settings do not reach the next. The teardown calls simply follow body, so body has to
// return normally for them to run.
void run(const std::function<void()> &body, const options &opt) {
  board_pmic_use_dir(opt.rtc_dir.empty() ? "" : opt.rtc_dir.c_str());
  dalglbctxt_reset_state();
  smem_reset_state();
  rcinit_table_select(&table);
  rcinit_reset();
  kt::run(
      [&] {
        vekt_thread_init();
        vekt_tls_init();
        dsr_reset();
        rcinit_bootstrap();
        rcevt_wait_count_name("initgroups", 1);
        dsr_init();
        busywait();
        spmi_reset_state();
        pm_forget_state();
        sdt::start_npa();  // before "pm", as the start-up table has it
        // With start false the body runs before any PMIC start-up and can check how the layer
        // answers then.
        if (opt.start) pm_init();
        body();
        pm_reset_state();
        spmi_end_state();
        timer_reset_devices();
        dalsys_deinit();
      },
      {.tick = false});
  timer_reset_state();
  rcinit_table_select(nullptr);
  board_pmic_use_dir(nullptr);
  // Body may have set up a bus failure or another power-on reason; both are put back here for the
  // next run.
  board_spmi_fail_next(0, 0, 0);
  board_pmic_set_power_on_reason(0x01);
}

// The process id in the path keeps test processes that run at the same time apart, and an old
// directory of that name is removed first. The path is put in single quotes for the shell, so
// neither name nor TMPDIR may contain one.
std::string fresh_dir(const std::string &name) {
  const char *tmp = getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/hx_pmic_" + name + "_" + std::to_string(getpid());
  std::string cmd = "rm -rf '" + dir + "'";
  // If the removal fails, the path is returned as it stands, with no promise that the directory is
  // empty.
  if (system(cmd.c_str()) != 0) return dir;
  mkdir(dir.c_str(), 0755);
  return dir;
}

void sleep_ms(uint32_t ms) { timer_sleep(ms, TIMER_UNIT_MSEC, 1); }

}  // namespace pmt
