// The application processor's four low-power resources, their modes with
// latencies in 19.2 MHz ticks, the three combinations the solver picks, and
// what entering and leaving each mode does: the processor's power collapse
// through the clock driver, the RPM's sleep and next-active sets, the MPM's
// latched wake-ups.
#include <string.h>

#include "board.h"
#include "clock.h"
#include "dal.h"
#include "dog.h"
#include "err.h"
#include "mpmint.h"
#include "npa.h"
#include "npa_remote.h"
#include "rpm.h"
#include "sleep_lpr.h"
#include "sleep_stats.h"

namespace {

constexpr sleep_latency table(const uint32_t *values) { return {SLEEP_LATENCY_TABLE, values, nullptr}; }

const uint32_t k30000[] = {30000}, k35000[] = {35000}, k15000[] = {15000};
const uint32_t k524[] = {524}, k265[] = {265};
const uint32_t k48000[] = {48000}, k148[] = {148};
const uint32_t k649[] = {649}, k126[] = {126};

constexpr uint32_t kSleepRpmFlag = 0x10;

struct defs_state {
  DalDeviceHandle *clock;
  npa_client_handle polling;
  bool rpm_sync_available;
  bool rpm_synced;
  uint32_t sleep_msg;
  uint32_t next_active_msg;
};
defs_state D;

void cpu_vdd_lpr_init();
void rpm_sync_lpr_init();
void vdd_dig_lpr_init();

// The processor stops until its wake-up: the timers' match or the kernel's
// tick frame, both armed by the idle cycle at the hard deadline (this board
// has no MPM wake-up timer). The hardware watchdog would count on through a
// sleep of any length while the kick timer, deferrable, waits for the
// processor: it is switched off for the collapse, and with it the kick timer
// keeps its remaining time.
void power_collapse(uint64_t wakeup, uint32_t flags) {
  if (D.rpm_synced) flags |= kSleepRpmFlag;
  dog_hw_enable(1);
  if (DalClock_ProcessorSleep(D.clock, CLOCK_SLEEP_MODE_POWER_COLLAPSE, flags) != 0) ERR_FATAL(flags, 0, 0);
  dog_hw_enable(0);
  uint64_t now = sleep_os_get_time();
  if (!D.rpm_synced) {
    if (now <= wakeup) {
      sleep_stats_set_wakeup_reason(SLEEP_WAKEUP_RUDE, 0);
      sleep_stats_set_wakeup_time(now, 0);
    } else {
      sleep_stats_set_wakeup_reason(SLEEP_WAKEUP_TIMER, 0);
      sleep_stats_set_wakeup_time(wakeup, 0);
    }
  }
}

void pc_no_ret(uint64_t wakeup) { power_collapse(wakeup, 3); }
void pc_ret(uint64_t wakeup) { power_collapse(wakeup, 1); }

// The RPM client waits by polling while the processor's clock is restored.
void cpu_vdd_exit() {
  if (D.polling) npa_issue_request(D.polling, 1);
  DalClock_ProcessorRestore(D.clock, 1, 0);
  if (D.polling) npa_complete_request(D.polling);
}

void cxo_exit() { mpmint_trigger_pending(); }

void polling_available(void *, unsigned int, void *, unsigned int) {
  D.polling = npa_create_sync_client(NPA_RPM_POLLING_MODE, "sleep_rpm_polling_mode_client", NPA_CLIENT_REQUIRED, 0,
                                     nullptr);
  if (!D.polling) ERR_FATAL(0, 0, 0);
}

void cpu_vdd_lpr_init() {
  npa_resource_available(NPA_RPM_POLLING_MODE, polling_available, nullptr);
  if (!D.clock && DalDev_AttachById(DALDEVICEID_CLOCK, &D.clock) != DAL_SUCCESS) ERR_FATAL(0, 0, 0);
}

void rpm_sync_lpr_init() { D.rpm_sync_available = rpm_is_up() != 0; }

void vdd_dig_lpr_init() {
  rpm_reserve_keys(RPM_KEY('l', 'd', 'o', 'a'), 10, RPM_KEY('c', 'o', 'r', 'n'), 4);
  rpm_reserve_keys(RPM_KEY('l', 'd', 'o', 'a'), 12, RPM_KEY('s', 'w', 'e', 'n'), 4);
}

sleep_lprm mode(const char *name, const uint32_t *enter, const uint32_t *exit, const uint32_t *backoff,
                void (*on_enter)(uint64_t), void (*on_exit)()) {
  sleep_lprm m{};
  m.name = name;
  m.enter_latency = table(enter);
  m.exit_latency = table(exit);
  m.backoff = table(backoff);
  m.enter = on_enter;
  m.exit = on_exit;
  return m;
}

sleep_lprm g_cpu_vdd_modes[2] = {mode("pc_no_ret", k30000, k35000, k35000, pc_no_ret, cpu_vdd_exit),
                                 mode("pc_ret", k15000, k35000, k35000, pc_ret, cpu_vdd_exit)};
sleep_lprm g_cxo_modes[1] = {mode("shutdown", k524, k265, k265, nullptr, cxo_exit)};
sleep_lprm g_rpm_modes[1] = {mode("sync", k48000, k48000, k148, sleep_rpm_sync_enter, sleep_rpm_sync_exit)};
sleep_lprm g_vdd_dig_modes[1] = {mode("min", k649, k126, k126, nullptr, nullptr)};

sleep_lpr g_cpu_vdd = {
    .name = "cpu_vdd",
    .mode_count = 2,
    .modes = g_cpu_vdd_modes,
    .sharing_cores = 1,
    .init = cpu_vdd_lpr_init,
    .registered = 0,
    .enter_count = 0,
};
sleep_lpr g_cxo = {
    .name = "cxo",
    .mode_count = 1,
    .modes = g_cxo_modes,
    .sharing_cores = 1,
    .init = nullptr,
    .registered = 0,
    .enter_count = 0,
};
sleep_lpr g_rpm = {
    .name = "rpm",
    .mode_count = 1,
    .modes = g_rpm_modes,
    .sharing_cores = 1,
    .init = rpm_sync_lpr_init,
    .registered = 0,
    .enter_count = 0,
};
sleep_lpr g_vdd_dig = {
    .name = "vdd_dig",
    .mode_count = 1,
    .modes = g_vdd_dig_modes,
    .sharing_cores = 1,
    .init = vdd_dig_lpr_init,
    .registered = 0,
    .enter_count = 0,
};

sleep_lprm *const g_all4[] = {&g_cxo_modes[0], &g_vdd_dig_modes[0], &g_rpm_modes[0], &g_cpu_vdd_modes[0]};
sleep_lprm *const g_all3[] = {&g_cxo_modes[0], &g_rpm_modes[0], &g_cpu_vdd_modes[0]};
sleep_lprm *const g_pc[] = {&g_cpu_vdd_modes[0]};

const sleep_synth_mode_def g_synth_modes[SLEEP_SYNTH_MODES] = {
    {"cxo.shutdown + vdd_dig.min + rpm.sync + cpu_vdd.pc_no_ret", 4, g_all4},
    {"cxo.shutdown + rpm.sync + cpu_vdd.pc_no_ret", 3, g_all3},
    {"cpu_vdd.pc_no_ret", 1, g_pc},
};

}  // namespace

// The RPM takes over the processor's sleep-time votes: the sleep set now,
// the next-active set for the wake-up.
extern "C" void sleep_rpm_sync_enter(uint64_t wakeup) {
  if (!D.rpm_sync_available) return;
  mpmint_set_wakeup_time((uint32_t)wakeup, (uint32_t)(wakeup >> 32));
  D.sleep_msg = rpm_force_sync(RPM_SLEEP_SET);
  sleep_log_printf(2, 2, "Sleep set sent (wakeup time requested: 0x%llx)", wakeup);
  D.next_active_msg = rpm_force_sync(RPM_NEXT_ACTIVE_SET);
  D.rpm_synced = true;
}

// The RPM's acknowledgement is polled for: interrupts are off. Its record of
// the wake-up replaces the processor's own when the RPM has written one.
// Then what the next-active budget held back goes out, and the deferred
// sleep-set requests are recorded for the next sleep.
extern "C" void sleep_rpm_sync_exit(void) {
  if (!D.rpm_sync_available) return;
  uint32_t record = sleep_stats_rpm_record();
  if (!record) ERR_FATAL(0, 0, 0);
  uint32_t wait = D.next_active_msg ? D.next_active_msg : D.sleep_msg;
  if (wait) rpm_churn_queue(wait);
  uint64_t ack = (uint64_t)board_reg_read32(record + SLEEP_RPM_STATS_BRINGUP_ACK + 4) << 32 |
                 board_reg_read32(record + SLEEP_RPM_STATS_BRINGUP_ACK);
  if (ack) {
    sleep_stats_set_wakeup_reason(board_reg_read32(record + SLEEP_RPM_STATS_REASON), 0);
    sleep_stats_set_wakeup_time(ack, 0);
  }
  D.rpm_synced = false;
  D.sleep_msg = D.next_active_msg = 0;
  npa_rpm_flush_deferred();
}

const sleep_pre_synth_lpr sleep_synth_lpr = {"synth", SLEEP_SYNTH_MODES, g_synth_modes, 1};
sleep_lpr *const sleep_lpr_table[4] = {&g_cpu_vdd, &g_cxo, &g_rpm, &g_vdd_dig};

extern "C" void sleep_lpr_defs_reset(void) {
  D = defs_state{};
  for (sleep_lpr *lpr : sleep_lpr_table) {
    lpr->registered = 0;
    lpr->enter_count = 0;
    for (uint32_t i = 0; i < lpr->mode_count; i++) {
      sleep_lprm &m = lpr->modes[i];
      m.attributes = 0;
      m.sharing_count = 0;
      m.enabled = 0;
      m.config_disabled = 0;
      m.enter_count = 0;
      m.lpr = nullptr;
      memset(m.parents, 0, sizeof m.parents);
      m.parent_count = 0;
      m.enter_time = m.time_in_mode = m.total_time = 0;
      m.enter_count_by_table = nullptr;
      m.slot_count = 0;
      m.cache = nullptr;
    }
  }
}
