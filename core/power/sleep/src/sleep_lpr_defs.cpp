// The application processor's four low-power resources, their modes with
// latencies in 19.2 MHz ticks, and the three combinations the solver picks.
#include <string.h>

#include "sleep_lpr.h"

namespace {

constexpr sleep_latency table(const uint32_t *values) { return {SLEEP_LATENCY_TABLE, values, nullptr}; }

const uint32_t k30000[] = {30000}, k35000[] = {35000}, k15000[] = {15000};
const uint32_t k524[] = {524}, k265[] = {265};
const uint32_t k48000[] = {48000}, k148[] = {148};
const uint32_t k649[] = {649}, k126[] = {126};

// The modes' enter and exit actions (power collapse, the RPM's sleep and
// next-active hand-over, the MPM re-trigger) and the LPR inits wait for the
// idle cycle, which is the only caller of enter and exit.
sleep_lprm g_cpu_vdd_modes[2] = {
    {"pc_no_ret", table(k30000), table(k35000), table(k35000), nullptr, nullptr, 0, 0, 0, 0, 0, 0, nullptr, {}, 0},
    {"pc_ret", table(k15000), table(k35000), table(k35000), nullptr, nullptr, 0, 0, 0, 0, 0, 0, nullptr, {}, 0},
};
sleep_lprm g_cxo_modes[1] = {
    {"shutdown", table(k524), table(k265), table(k265), nullptr, nullptr, 0, 0, 0, 0, 0, 0, nullptr, {}, 0},
};
sleep_lprm g_rpm_modes[1] = {
    {"sync", table(k48000), table(k48000), table(k148), nullptr, nullptr, 0, 0, 0, 0, 0, 0, nullptr, {}, 0},
};
sleep_lprm g_vdd_dig_modes[1] = {
    {"min", table(k649), table(k126), table(k126), nullptr, nullptr, 0, 0, 0, 0, 0, 0, nullptr, {}, 0},
};

sleep_lpr g_cpu_vdd = {"cpu_vdd", 2, g_cpu_vdd_modes, 1, nullptr, 0, 0};
sleep_lpr g_cxo = {"cxo", 1, g_cxo_modes, 1, nullptr, 0, 0};
sleep_lpr g_rpm = {"rpm", 1, g_rpm_modes, 1, nullptr, 0, 0};
sleep_lpr g_vdd_dig = {"vdd_dig", 1, g_vdd_dig_modes, 1, nullptr, 0, 0};

sleep_lprm *const g_all4[] = {&g_cxo_modes[0], &g_vdd_dig_modes[0], &g_rpm_modes[0], &g_cpu_vdd_modes[0]};
sleep_lprm *const g_all3[] = {&g_cxo_modes[0], &g_rpm_modes[0], &g_cpu_vdd_modes[0]};
sleep_lprm *const g_pc[] = {&g_cpu_vdd_modes[0]};

const sleep_synth_mode_def g_synth_modes[SLEEP_SYNTH_MODES] = {
    {"cxo.shutdown + vdd_dig.min + rpm.sync + cpu_vdd.pc_no_ret", 4, g_all4},
    {"cxo.shutdown + rpm.sync + cpu_vdd.pc_no_ret", 3, g_all3},
    {"cpu_vdd.pc_no_ret", 1, g_pc},
};

}  // namespace

const sleep_pre_synth_lpr sleep_synth_lpr = {"synth", SLEEP_SYNTH_MODES, g_synth_modes, 1};
sleep_lpr *const sleep_lpr_table[4] = {&g_cpu_vdd, &g_cxo, &g_rpm, &g_vdd_dig};

extern "C" void sleep_lpr_defs_reset(void) {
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
    }
  }
}
