// The lookup-table solver's choice by duration and latency budget, the order
// in which a synthesized mode's components are entered and left with their
// counters, and the wake-up report's lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "npa.h"
#include "npa_resource.h"
#include "npa_test_env.h"
#include "sleep_lpr.h"
#include "sleep_test_util.h"
#include "sleep_solver.h"
#include "sleep_stats.h"
#include "sysdrv_test_env.h"

namespace {

CLprRegistry *registry() {
  npa_query_type q{};
  EXPECT_EQ(npa_query_by_name(SLEEP_LPR_RESOURCE, SLEEP_LPR_QUERY_REGISTRY, &q), NPA_QUERY_SUCCESS);
  return static_cast<CLprRegistry *>(q.data.reference);
}

npa_client_handle owner(const char *lpr_name) {
  npa_client_handle c = npa_create_sync_client(SLEEP_LPR_RESOURCE, lpr_name, NPA_CLIENT_REQUIRED, 0, nullptr);
  EXPECT_NE(c, nullptr);
  EXPECT_EQ(sleep_lpr_register_by_name(lpr_name, c), 0);
  return c;
}

// The registry's plugin stand-in, its four owners with every mode enabled,
// the solver and a first frequency table. The "vdd_dig" owner is returned.
npa_client_handle everything_enabled(sleep_freq_lut **lut) {
  without_lpr_inits no_inits;
  sleep_lpr_init();
  static npa_resource_plugin plugin_kind = npa_plugin_max;
  plugin_kind.supported_clients |= NPA_CLIENT_CUSTOM1;
  npa_test::node plugin("/sleep/idle/plugin", &plugin_kind, 2);
  plugin.define();
  npa_client_handle dig = nullptr;
  for (const char *name : {"cpu_vdd", "cxo", "rpm", "vdd_dig"}) {
    npa_client_handle c = owner(name);
    npa_issue_request(c, 0xFFFFFFFF);
    if (std::string(name) == "vdd_dig") dig = c;
  }
  lookup_table_solver_init();
  sleep_freq_lut *below = nullptr;
  EXPECT_EQ(freq_lut_find(300000, &below), 0);
  *lut = freq_lut_add(below, 300000, registry());
  return dig;
}

// Index of the chosen synthesized mode, -1 for none.
int solve(sleep_freq_lut *lut, uint64_t duration, uint32_t budget, uint32_t cycle, sleep_solver_output *out) {
  sleep_solver_input in{};
  in.latency_budget = budget;
  in.hard_duration = duration;
  in.soft_duration = ~0ull;
  in.registry = registry();
  in.one = 1;
  in.cycle_id = cycle;
  in.freq_lut = lut;
  *out = {};
  lookup_table_solver_solve(&in, out);
  if (out->mode_count == 0) return -1;
  CLpr *l = lpr_registry_get_synth_lpr(registry(), 0);
  for (int i = 0; i < 3; i++)
    if (l->modes[i] == out->modes[0]) return i;
  return -2;
}

struct solve_case {
  uint64_t duration;
  uint32_t budget;
  bool vdd_dig;  // the digital rail's mode enabled
  int mode;
};

TEST(SleepSolver, DurationAndBudgetChooseTheMode) {
  // Round trips: mode 0 162564, mode 1 161789, mode 2 65000 timeticks.
  const solve_case cases[] = {
      {65000, ~0u, true, -1},          // no table entry
      {65001, ~0u, true, 2},           // entry 2: the power collapse alone
      {170369, ~0u, true, 2},          // still entry 2
      {170370, ~0u, true, 0},          // entry 1: candidates 0 and 2
      {177275, ~0u, true, 0},          // upper bound of entry 1
      {177276, ~0u, false, 1},         // entry 0 without the rail: mode 1
      {177275, ~0u, false, 2},         // entry 1 has no mode 1 candidate
      {1000000, 162564, true, 0},      // the budget exactly fits
      {1000000, 162563, true, 1},      // one short: the next candidate
      {1000000, 100000, true, 2},      // only the power collapse fits
      {1000000, 64999, true, -1},      // nothing fits
  };
  sleep_test::run([&] {
    sleep_freq_lut *lut = nullptr;
    npa_client_handle dig = everything_enabled(&lut);
    uint32_t cycle = 1;
    for (const solve_case &c : cases) {
      SCOPED_TRACE(testing::Message() << "duration " << c.duration << " budget " << c.budget);
      if (c.vdd_dig) npa_issue_request(dig, 1);
      else npa_complete_request(dig);
      sleep_solver_output out;
      EXPECT_EQ(solve(lut, c.duration, c.budget, cycle++, &out), c.mode);
      if (c.mode == 0) {
        EXPECT_EQ(out.enter_latency, 524u + 649 + 48000 + 30000);
        EXPECT_EQ(out.exit_latency, 265u + 126 + 48000 + 35000);
        EXPECT_EQ(out.backoff, 265u + 126 + 148 + 35000);
      }
    }
  });
}

TEST(SleepSolver, TheTableEntryStatisticsCountEachLookup) {
  sleep_test::run([] {
    sleep_freq_lut *lut = nullptr;
    everything_enabled(&lut);
    sleep_solver_output out;
    solve(lut, 180000, ~0u, 1, &out);
    solve(lut, 200000, ~0u, 2, &out);
    solve(lut, 170000, ~0u, 3, &out);  // entry 2, then back to entry 0
    solve(lut, 190000, ~0u, 4, &out);
    uint32_t n = 0;
    const sleep_mode_table_entry *e = lookup_table_entries(&n);
    ASSERT_EQ(n, 3u);
    EXPECT_EQ(e[0].count, 3u);
    EXPECT_EQ(e[0].total, 570000u);
    EXPECT_EQ(e[0].max, 200000u);
    EXPECT_EQ(e[0].min, 180000u);
    EXPECT_EQ(e[2].count, 1u);
    EXPECT_EQ(e[1].count, 0u);
  });
}

TEST(SleepSolver, FrequencyTablesKeepTheirOrderAndSlots) {
  sleep_test::run([] {
    sleep_freq_lut *first = nullptr;
    everything_enabled(&first);
    sleep_freq_lut *ref = nullptr;
    ASSERT_EQ(freq_lut_find(100000, &ref), 0);
    sleep_freq_lut *low = freq_lut_add(ref, 100000, registry());
    ASSERT_EQ(freq_lut_find(800000, &ref), 0);
    EXPECT_EQ(ref, first);  // the last one below
    sleep_freq_lut *high = freq_lut_add(ref, 800000, registry());
    ASSERT_EQ(freq_lut_find(400000, &ref), 0);
    EXPECT_EQ(ref, first);
    sleep_freq_lut *mid = freq_lut_add(ref, 400000, registry());
    EXPECT_EQ(first->data_slot, 0u);
    EXPECT_EQ(low->data_slot, 1u);
    EXPECT_EQ(high->data_slot, 2u);
    EXPECT_EQ(mid->data_slot, 3u);
    std::vector<uint32_t> order;
    for (sleep_freq_lut *f = freq_lut_list_head(0); f; f = f->next) order.push_back(f->frequency);
    EXPECT_EQ(order, (std::vector<uint32_t>{100000, 300000, 400000, 800000}));
    sleep_freq_lut *found = nullptr;
    EXPECT_EQ(freq_lut_find(400000, &found), 1);
    EXPECT_EQ(found, mid);
    // Every slot knows the fastest usable mode: the power collapse alone.
    for (sleep_freq_lut *f : {first, low, mid, high}) EXPECT_EQ(lpr_registry_min_mode_latency(registry(), f), 65000u);
  });
}

// ---- entering and leaving ------------------------------------------------------

std::vector<std::string> g_steps;
void cxo_in(uint64_t) { g_steps.push_back("cxo in"); }
void dig_in(uint64_t) { g_steps.push_back("vdd_dig in"); }
void rpm_in(uint64_t) { g_steps.push_back("rpm in"); }
void cpu_in(uint64_t) { g_steps.push_back("cpu_vdd in"); }
void cxo_out() { g_steps.push_back("cxo out"); }
void dig_out() { g_steps.push_back("vdd_dig out"); }
void rpm_out() { g_steps.push_back("rpm out"); }
void cpu_out() { g_steps.push_back("cpu_vdd out"); }

struct swapped_actions {
  sleep_lprm *m[4];
  void (*in[4])(uint64_t);
  void (*out[4])();
  swapped_actions() {
    const char *names[4] = {"cxo", "vdd_dig", "rpm", "cpu_vdd"};
    void (*ins[4])(uint64_t) = {cxo_in, dig_in, rpm_in, cpu_in};
    void (*outs[4])() = {cxo_out, dig_out, rpm_out, cpu_out};
    for (int i = 0; i < 4; i++) {
      m[i] = &sleep_lpr_find(names[i])->modes[0];
      in[i] = m[i]->enter;
      out[i] = m[i]->exit;
      m[i]->enter = ins[i];
      m[i]->exit = outs[i];
    }
  }
  ~swapped_actions() {
    for (int i = 0; i < 4; i++) {
      m[i]->enter = in[i];
      m[i]->exit = out[i];
    }
  }
};

TEST(SleepLprEnterExit, ComponentsEnterInOrderAndLeaveInReverse) {
  sleep_test::run([] {
    swapped_actions swap;
    sleep_freq_lut *lut = nullptr;
    everything_enabled(&lut);
    CLprm *deepest = lpr_registry_get_synth_lpr(registry(), 0)->modes[0];
    g_steps.clear();
    CLprm_enter(deepest, 123456, (int32_t)lut->data_slot);
    EXPECT_EQ(deepest->wakeup_time, 123456u);
    CLprm_exit(deepest, (int32_t)lut->data_slot);
    EXPECT_EQ(g_steps, (std::vector<std::string>{"cxo in", "vdd_dig in", "rpm in", "cpu_vdd in", "cpu_vdd out",
                                                 "rpm out", "vdd_dig out", "cxo out"}));
    // A second sleep through the power collapse alone: only its component.
    g_steps.clear();
    CLprm *pc = lpr_registry_get_synth_lpr(registry(), 0)->modes[2];
    CLprm_enter(pc, 1, -1);
    CLprm_exit(pc, -1);
    EXPECT_EQ(g_steps, (std::vector<std::string>{"cpu_vdd in", "cpu_vdd out"}));
    sleep_lprm &cpu = sleep_lpr_find("cpu_vdd")->modes[0];
    EXPECT_EQ(cpu.enter_count, 2u);
    EXPECT_EQ(sleep_lpr_find("cpu_vdd")->enter_count, 2u);
    EXPECT_EQ(cpu.enter_count_by_table[lut->data_slot], 1u);  // the -1 slot is not counted
    EXPECT_EQ(sleep_lpr_find("cxo")->modes[0].enter_count, 1u);
    EXPECT_GE(cpu.total_time, cpu.time_in_mode);
    for (uint32_t i = 0; i < deepest->component_count; i++) EXPECT_EQ(deepest->entered[i], nullptr);
  });
}

// ---- the wake-up report --------------------------------------------------------

struct report_case {
  uint8_t reason;
  const char *text;
};

TEST(SleepStats, TheReportNamesTheReasonAndTheError) {
  const report_case cases[] = {{0, "Rude"}, {1, "Timer"}, {2, "Unknown"}, {3, "Timer"}, {4, "Rude"}, {5, "Unknown"}};
  sleep_test::run([&] {
    sleep_log_set_level(4);
    for (const report_case &c : cases) {
      SCOPED_TRACE(c.text);
      sleep_wakeup_report r{};
      r.reason = c.reason;
      r.ints_pending = 0xFFFFFFFFu;
      r.actual = 0x1000;
      r.expected = 0x1010;
      r.hard_deadline = 0x2000;
      r.sleep_exit = 0x1F00;
      sleep_stats_report(&r);
      std::vector<std::string> info = sdt::read_log("Sleep Info");
      EXPECT_TRUE(sdt::has_line(info, std::string("Master wakeup stats (reason: ") + c.text +
                                          ") (interrupts pending: 4294967295) (Actual: 0x1000) (Expected: 0x1010) "
                                          "(Err: -16)"));
      EXPECT_TRUE(sdt::read_log("Sleep WarningError").empty());
    }
    // Woken after the hard deadline: 1920 ticks late is 100 us.
    sleep_wakeup_report late{};
    late.reason = 3;
    late.hard_deadline = 0x10000;
    late.sleep_exit = 0x10000 + 1920;
    sleep_stats_report(&late);
    EXPECT_TRUE(sdt::has_line(sdt::read_log("Sleep WarningError"),
                              "WARNING (message: \"Late sleep exit\") (Actual: 0x10780) (Expected: 0x10000) (diff "
                              "ticks: 1920) (diff us: 100)"));
  });
}

TEST(SleepStats, TakingTheWakeupTimeClearsIt) {
  sleep_test::run([] {
    sleep_stats_init();
    sleep_stats_set_wakeup_time(77, 0);
    sleep_stats_set_wakeup_reason(4, 1);
    EXPECT_EQ(sleep_stats_take_wakeup_time(0), 77u);
    EXPECT_EQ(sleep_stats_take_wakeup_time(0), 0u);
    EXPECT_EQ(sleep_stats_take_wakeup_reason(1), 4u);
  });
}

TEST(SleepStats, AnOutOfRangeSlotIsFatal) {
  EXPECT_FATAL(sleep_test::run([] { sleep_stats_set_wakeup_time(1, 3); }));
  EXPECT_FATAL(sleep_test::run([] { sleep_stats_set_wakeup_reason(1, 2); }));
}

}  // namespace
