// DCVS over the real processor clock: the boot at the top of the plan, the
// parameters and their defaults on NV, each algorithm's choice, the classic
// algorithm's steps over sequences of loads, clock changes inside a sample,
// impulses, limits on the clock, the monitor and the notification events.
// The load, the timers and the item files are the test's: it sets the
// idle share of each span and expires the timers itself.
#include <gtest/gtest.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "board_clkctl.h"
#include "clock.h"
#include "clock_internal.h"
#include "dcvs.h"
#include "dcvs_classic.h"
#include "dcvs_internal.h"
#include "gpioint.h"
#include "gpioint_internal.h"
#include "icbarb.h"
#include "board_rpm.h"
#include "npa_test_env.h"
#include "rpm.h"
#include "rpm_test_env.h"
#include "sysdrv_test_env.h"

namespace {

// Runs DCVS on a fake platform whose counters, files and armed timers live in g_fake. with_dcvs
// clears that state, boots the clock and DCVS nodes and then calls the test's body. A body lets
// time pass with pass or pass_ms, fires a timer with expire and reads the result from the
// resources, the clock driver or the DCVS context. Time has to pass before the expiry, because a
// sample measures how far the counters moved since the previous one. Bodies that check an
// algorithm's clock choice first call after_startup_second.
constexpr uint64_t kTicksPerMs = 19200;
constexpr char kRoot[] = "/nv/item_files/apps_dcvs/CoreCpu/";

// ---- the platform the test drives ---------------------------------------------

struct fake_platform {
  // Running totals in ticks, which pass advances together and the reset_idle entry sets back to
  // zero.
  uint64_t idle = 0, sys = 0;
  std::map<std::string, std::vector<uint8_t>> files;
  std::map<uint32_t, uint32_t> armed;  // slot index -> period in ms
  uint32_t puts = 0;
} g_fake;

// The entries are positional and must keep the field order of dcvs_platform_ops. Two neighbours
// with the same signature, such as the idle and sys readers, would swap without a compile error.
const dcvs_platform_ops kFakeOps = {
    [] { return (int64_t)g_fake.idle; },
    [] { return (int64_t)g_fake.sys; },
    [] { g_fake.idle = g_fake.sys = 0; },
    [](dcvs_timer_slot *slot, uint32_t ms) -> uint32_t {
      // Nothing counts down here: an armed timer is just a map entry, and arming again replaces
      // its period.
      g_fake.armed[slot->index] = ms;
      return 1;
    },
    [](dcvs_timer_slot *slot) { g_fake.armed.erase(slot->index); },
    [](const char *path, void *buf, uint32_t length) -> int {
      auto it = g_fake.files.find(path);
      // A missing file and one of the wrong size both fail, so DCVS moves on to the next level in
      // either case.
      if (it == g_fake.files.end() || it->second.size() != length) return -1;
      memcpy(buf, it->second.data(), length);
      return (int)length;
    },
    [](const char *path, const void *data, uint32_t length, int oflag, uint16_t mode) -> int {
      EXPECT_EQ(oflag, 0x80040);
      // 0x1ff is octal 0777, the mode the NV writer passes.
      EXPECT_EQ(mode, 0x1ff);
      // Counted for every write, including one that replaces a file.
      g_fake.puts++;
      const auto *p = static_cast<const uint8_t *>(data);
      g_fake.files[path] = std::vector<uint8_t>(p, p + length);
      return 0;
    },
};

// Keeps the host's byte order, because the reader copies the four bytes straight into a uint32_t.
std::vector<uint8_t> u32_file(uint32_t v) {
  const auto *p = reinterpret_cast<const uint8_t *>(&v);
  return {p, p + 4};
}
std::vector<uint8_t> text_file(const char *five) {
  std::vector<uint8_t> b(6, 0);
  // Copies no more than five characters, so the sixth byte stays zero. "what" ends up with two
  // zero bytes.
  memcpy(b.data(), five, strnlen(five, 5));
  return b;
}

// The span since the last sample: ticks long, busy of them not idle.
void pass(uint64_t ticks, uint64_t busy) {
  // busy must not exceed ticks, or the unsigned subtraction wraps and the idle total jumps.
  g_fake.sys += ticks;
  g_fake.idle += ticks - busy;
}
// 50 ms at 25% load is 960000 ticks with 240000 busy, so the idle total grows by 720000.
void pass_ms(uint32_t ms, uint32_t load_pct) { pass(ms * kTicksPerMs, ms * kTicksPerMs * load_pct / 100); }

// The slots in the order the core registers them.
constexpr uint32_t kMain = 0, kClassic = 1, kMonitor = 2;

void settle() { rpm_test::settle(); }

void expire(uint32_t slot) {
  // Expiring a timer that is not armed is a test failure. The assertion leaves only this helper,
  // so the calling body still runs on.
  ASSERT_TRUE(g_fake.armed.count(slot)) << slot;
  // The entry goes before the callback runs, as a one-shot timer would, so whatever is armed
  // afterwards was armed by the callback.
  g_fake.armed.erase(slot);
  dcvs_kernel_expire(dcvs_context(), slot);
  settle();  // the clock-change event's listeners
}

// ---- the boot -------------------------------------------------------------------

// The board's rail: the processor clock's dependency.
npa_resource_definition g_rail_res = {"/vdd/cx", "level", 9, &npa_plugin_max, 0, nullptr, nullptr, nullptr, nullptr};
// Grants whatever level is asked for, so the rail never stands in the way of a clock request.
npa_resource_state rail_driver(npa_resource *, npa_client *, npa_resource_state s) { return s; }
npa_node_definition g_rail_node = {"/vdd/cx", rail_driver, 0, nullptr, 0, nullptr, 1, &g_rail_res};

// Boots NPA, the clock driver and the DCVS nodes with the given item files;
// with start, also the start-up marker (the core starts, the main timer runs).
void with_dcvs(const std::map<std::string, std::vector<uint8_t>> &files, bool start,
               const std::function<void()> &body) {
  // The files are in place before the boot, so the first start already finds them and must not
  // overwrite them.
  g_fake = fake_platform{};
  for (const auto &[name, bytes] : files) g_fake.files[kRoot + name] = bytes;
  rpm_test::run([&] {
    dcvs_reset_state();
    // Installed before core_cpu_init and dcvs_init, so that DCVS never touches the real timers or
    // the file system.
    dcvs_platform_set(&kFakeOps);
    gpioint_init();
    Clock_Reset();
    npa_resource_state zero = 0;
    // The definition is static and outlives each boot, so the handle from the previous one has to
    // be cleared.
    g_rail_res.handle = nullptr;
    // The rail is defined ahead of clk_regime_init because the processor clock depends on it.
    npa_define_node(&g_rail_node, &zero, nullptr, nullptr);
    clk_regime_init();
    DalDeviceHandle *clk = nullptr;
    ASSERT_EQ(DalDev_AttachById(DALDEVICEID_CLOCK, &clk), DAL_SUCCESS);
    icbarb_init();
    core_cpu_init();
    rpm_test::settle();
    ASSERT_EQ(npa_query_resource_available("/core/cpu"), NPA_QUERY_SUCCESS);
    // Without the start-up marker no parameters are written and no timer is armed, which leaves
    // the boot client's request for the top.
    if (start) {
      dcvs_init();
      ASSERT_TRUE(g_fake.armed.count(kMain));
      // The main timer's first period is the start-up second, in ms.
      EXPECT_EQ(g_fake.armed[kMain], 1000u);
    }
    body();
    DalDev_Detach(clk);
    gpioint::shutdown();
  });
  // Clears the context after the run as well, so nothing carries over into the next boot, which
  // may come from the same test.
  dcvs_reset_state();
}

// The start-up second is over: the boot client goes, the algorithm starts.
void after_startup_second() {
  expire(kMain);
}

npa_resource_state state(const char *name) { return npa_test::state_of(name); }

const char *algorithm_name() { return dcvs_context()->core->algorithm->name; }

// ---- the plan and the boot ------------------------------------------------------

TEST(Dcvs, PlanIndexTakesTheFirstEntryWithEnoughMips) {
  // The plan's entries are 403, 499 and 806 MIPS. An exact match keeps its entry, one more takes
  // the next, and anything above 806 stays at the last index.
  const uint32_t cases[][2] = {{0, 0}, {403, 0}, {404, 1}, {450, 1}, {499, 1}, {500, 2}, {806, 2}, {900, 2}};
  for (const auto &c : cases) EXPECT_EQ(dcvs_plan_index(c[0]), c[1]) << c[0];
}

TEST(Dcvs, BeforeTheStartupMarkerEveryRequestRunsTheTopOfThePlan) {
  // start is false, so the state comes from the boot client alone.
  with_dcvs({}, false, [] {
    EXPECT_EQ(state("/core/cpu"), 806u);
    EXPECT_EQ(state("/clk/cpu"), 806400u);
    EXPECT_EQ(state("/core/cpu/bus"), 1532u);
    EXPECT_EQ(board_clkctl_cpu_hz(), 806400000u);
    npa_client_handle c = npa_create_sync_client("/core/cpu", "low", NPA_CLIENT_REQUIRED, 0, nullptr);
    ASSERT_NE(c, nullptr);
    npa_issue_request(c, 100);
    EXPECT_EQ(state("/core/cpu"), 806u);
    // Required requests add up, yet the state above stays at 806 because the sum of 906 is capped
    // at the top of the plan.
    EXPECT_EQ(dcvs_context()->cpu_state->active_floor, 100u + 806u);  // with the boot client's
    npa_issue_request(c, 5000);  // counts as the top
    // 5000 is cut to 806 before it is added, so the sum is 1612 and not 5806.
    EXPECT_EQ(dcvs_context()->cpu_state->active_floor, 806u + 806u);
    npa_destroy_client(c);
    // Destroying a client takes its share back out of the floor.
    EXPECT_EQ(dcvs_context()->cpu_state->active_floor, 806u);
  });
}

// ---- the parameters -------------------------------------------------------------

TEST(Dcvs, TheFirstStartWritesTheMissingDefaultsAndKeepsWhatReads) {
  // One file is seeded so the test can tell a default that was filled in from a value that was
  // kept.
  with_dcvs({{"CoreAll/Classic/SamplesToLower.uint", u32_file(2)}}, true, [] {
    auto file = [](const std::string &name) { return g_fake.files[kRoot + name]; };
    // Text defaults reach the file cut to five characters, here from "classic".
    EXPECT_EQ(file("CoreAll/Startup/Algorithm.txt"), text_file("class"));
    EXPECT_EQ(file("CoreAll/Startup/LogSize.uint"), u32_file(16384));
    EXPECT_EQ(file("CoreAll/Classic/SamplePeriod.uint"), u32_file(50));
    EXPECT_EQ(file("CoreAll/Classic/SamplesToRaise.uint"), u32_file(1));
    EXPECT_EQ(file("CoreAll/Classic/SamplesToLower.uint"), u32_file(2));  // it read: kept
    EXPECT_EQ(file("Default/Startup/Algorithm.txt"), text_file("Disab"));
    EXPECT_EQ(file("Default/Startup/AVSEnable.uint"), u32_file(0));
    EXPECT_EQ(file("Default/Classic/SamplePeriod.uint"), u32_file(50));
    EXPECT_EQ(file("Default/Fixed/MIPS.uint"), u32_file(128));
    EXPECT_EQ(file("Default/Monitor/SamplePeriod.uint"), u32_file(50));
    EXPECT_EQ(file("Default/Monitor/AutoEnable.uint"), u32_file(1));
    EXPECT_EQ(file("Default/Monitor/LogSize.uint"), u32_file(16384));
    // Core0 is left to the user of the device: the first start writes nothing at that level.
    EXPECT_EQ(g_fake.files.count(std::string(kRoot) + "Core0/Startup/Algorithm.txt"), 0u);
    EXPECT_STREQ(algorithm_name(), "Classic");
    auto *s = static_cast<classic_state *>(dcvs_context()->algorithm_data);
    EXPECT_EQ(s->samples_to_lower, 2u);
    // Each sample takes two bits: two samples to lower give a four-bit mask and the pattern 1010,
    // while one sample to raise gives 01.
    EXPECT_EQ(s->lower_mask, 0xFu);
    EXPECT_EQ(s->lower_pattern, 0xAu);
    EXPECT_EQ(s->raise_pattern, 0x1u);
  });
}

TEST(Dcvs, TheAlgorithmIsChosenByLevelAndByItsFirstFiveCharacters) {
  // The rows cover a level outranking the ones below it, a match that ignores case, and a name
  // that matches nothing and falls back to Disabled.
  struct row {
    std::map<std::string, std::vector<uint8_t>> files;
    const char *algorithm;
  } rows[] = {
      {{}, "Classic"},
      {{{"Core0/Startup/Algorithm.txt", text_file("Fixed")}}, "Fixed"},
      {{{"Core0/Startup/Algorithm.txt", text_file("DISAB")}}, "Disabled"},
      {{{"CoreAll/Startup/Algorithm.txt", text_file("reque")}}, "Requests"},
      {{{"Core0/Startup/Algorithm.txt", text_file("what")}}, "Disabled"},
      // A text file of another size does not read: the next level applies.
      {{{"Core0/Startup/Algorithm.txt", {'F', 'i', 'x', 'e', 'd'}}}, "Classic"},
  };
  // Each row boots afresh, because the algorithm is picked when the core starts.
  for (const row &r : rows) {
    with_dcvs(r.files, true, [&] { EXPECT_STREQ(algorithm_name(), r.algorithm); });
  }
}

// ---- the simple algorithms -------------------------------------------------------

TEST(Dcvs, RequestsAndFixedChooseTheirPlanEntry) {
  with_dcvs({{"Core0/Startup/Algorithm.txt", text_file("Reque")}}, true, [] {
    // The boot client's request for the top has to be gone first, or it would hide the small
    // requests below.
    after_startup_second();
    npa_client_handle a = npa_create_sync_client("/core/cpu", "a", NPA_CLIENT_REQUIRED, 0, nullptr);
    npa_client_handle b = npa_create_sync_client("/core/cpu", "b", NPA_CLIENT_REQUIRED, 0, nullptr);
    npa_issue_request(a, 100);
    npa_issue_request(b, 250);
    // 100 + 250 = 350, which the lowest entry of 403 MIPS covers, hence 403200 kHz. The resource
    // reports the sum itself and not the entry's MIPS.
    EXPECT_EQ(state("/core/cpu"), 350u);
    EXPECT_EQ(state("/clk/cpu"), 403200u);
    EXPECT_EQ(board_clkctl_cpu_hz(), 403200000u);
    EXPECT_EQ(state("/core/cpu/bus"), 672u);
    // A new request replaces the client's old one, so the sum becomes 100 + 350.
    npa_issue_request(b, 350);  // 450 MIPS
    EXPECT_EQ(state("/clk/cpu"), 499200u);
    EXPECT_EQ(state("/core/cpu/bus"), 1344u);
    // The plan's bandwidth reaches the RPM as the processor's DDR vote.
    settle();
    uint64_t bw = 0;
    EXPECT_EQ(board_rpm_value(RPM_ACTIVE_SET, RPM_KEY('b', 'm', 'a', 's'), 0, RPM_KEY('b', 'w', 0, 0), &bw, 8), 8);
    // The plan's 1344 is in units of a million bytes per second, and the vote carries bytes per
    // second.
    EXPECT_EQ(bw, 1344000000ull);
    npa_destroy_client(a);
    npa_destroy_client(b);
  });
  // The default of 128 MIPS fits the lowest entry. 500 is one more than the middle entry offers,
  // so it lands on the top one.
  const struct {
    std::map<std::string, std::vector<uint8_t>> files;
    npa_resource_state khz;
  } fixed[] = {{{{"Core0/Startup/Algorithm.txt", text_file("Fixed")}}, 403200},
               {{{"Core0/Startup/Algorithm.txt", text_file("Fixed")}, {"Core0/Fixed/MIPS.uint", u32_file(500)}},
                806400}};
  for (const auto &f : fixed) {
    with_dcvs(f.files, true, [&] {
      after_startup_second();
      EXPECT_EQ(state("/clk/cpu"), f.khz);
    });
  }
}

TEST(Dcvs, DisabledStaysAtTheTop) {
  // Even with the boot client gone, this algorithm keeps asking for the highest entry.
  with_dcvs({{"Core0/Startup/Algorithm.txt", text_file("Disab")}}, true, [] {
    after_startup_second();
    EXPECT_EQ(state("/core/cpu"), 806u);
    EXPECT_EQ(dcvs_context()->cpu_state->internal_pending, 0u);  // its request took the internal one
    EXPECT_EQ(state("/clk/cpu"), 806400u);
  });
}

// ---- the classic algorithm -------------------------------------------------------

TEST(DcvsClassic, ThresholdsOfThePlan) {
  with_dcvs({}, true, [] {
    auto *s = static_cast<classic_state *>(dcvs_context()->algorithm_data);
    // Thresholds are in tenths of a MIPS. Each upper one is 90% of its entry, such as 499 * 9 =
    // 4491. Each lower one sits under the upper one of the entry below (3542 under 3627, 4191
    // under 4491), so a step down does not at once call for a step up.
    const classic_threshold want[] = {{0, 3627}, {3542, 4491}, {4191, 7254}};
    for (uint32_t i = 0; i < 3; i++) {
      EXPECT_EQ(s->thresholds[i].lower, want[i].lower) << i;
      EXPECT_EQ(s->thresholds[i].upper, want[i].upper) << i;
    }
  });
}

struct step_case {
  const char *what;
  // How many samples in a row must agree before the plan index moves down or up.
  uint32_t samples_to_lower, samples_to_raise;
  // loads and mips run in parallel and must have the same length.
  std::vector<uint32_t> loads;  // percent, one 50 ms sample each
  std::vector<uint32_t> mips;   // "/core/cpu" after each sample
};

TEST(DcvsClassic, LoadSequencesStepThePlan) {
  // At 403 MIPS a 95% load averages 3828, over 3627, so it steps up; at 499 it averages 4740, over
  // 4491, so it steps up again. 80% of 499 is 3992, between 3542 and 4491, and holds. 60% of 806
  // is 4836, above 4191, which breaks a run of low samples. A step also restarts the count, so
  // with two samples to lower the index moves on every second one.
  const step_case cases[] = {
      {"low load steps down, 95% steps back up", 1, 1, {0, 0, 0, 95, 95, 95}, {499, 403, 403, 499, 806, 806}},
      {"two samples to lower", 2, 1, {0, 0, 0, 0, 0}, {806, 499, 499, 403, 403}},
      {"an interrupted run starts over", 2, 1, {0, 60, 0, 0}, {806, 806, 806, 499}},
      {"two samples to raise", 1, 2, {0, 0, 95, 95, 95, 95}, {499, 403, 403, 499, 499, 806}},
      {"a middle load holds", 1, 1, {0, 80, 80, 80}, {499, 499, 499, 499}},
  };
  for (const step_case &c : cases) {
    with_dcvs({{"Core0/Classic/SamplesToLower.uint", u32_file(c.samples_to_lower)},
               {"Core0/Classic/SamplesToRaise.uint", u32_file(c.samples_to_raise)}},
              true, [&] {
                after_startup_second();
                EXPECT_EQ(g_fake.armed[kClassic], 50u);
                std::vector<uint32_t> got;
                for (uint32_t load : c.loads) {
                  // The load is a share of the clock the previous step chose, so the same
                  // percentage means fewer MIPS further down the plan.
                  pass_ms(50, load);
                  expire(kClassic);
                  got.push_back(state("/core/cpu"));
                }
                EXPECT_EQ(got, c.mips) << c.what;
                // The clock follows the plan.
                EXPECT_EQ(board_clkctl_cpu_hz(), dcvs_target_cpu.plan[dcvs_plan_index(c.mips.back())].khz * 1000)
                    << c.what;
              });
  }
}

// The lower threshold is inclusive and the upper one exclusive: 4191 steps down and 4491 stays.
// The bottom entry has nowhere to go, so it holds even at an average of 0.
TEST(DcvsClassic, AveragesAtTheThresholdsAndOnePast) {
  // Spans whose average comes out exact: ticks = MIPS x 1000.
  struct row {
    uint32_t start_index;  // reached with idle samples from the top
    // 419100 busy ticks of 806000 at 806 MIPS average 419.1, which is 4191 in tenths. Choosing the
    // span this way keeps rounding from blurring the edge.
    uint64_t ticks, busy;
    uint32_t mips;
  } rows[] = {
      {2, 806000, 419100, 499},  // 4191: down
      {2, 806000, 419200, 806},  // 4192: stays
      {1, 499000, 449200, 806},  // 4492: up
      {1, 499000, 449100, 499},  // 4491: stays
      {0, 403000, 362800, 499},  // 3628: up
      {0, 403000, 0, 403},       // the bottom holds
  };
  for (const row &r : rows) {
    with_dcvs({}, true, [&] {
      after_startup_second();
      // Each idle sample moves down one entry from index 2, so index 1 takes one sample and index
      // 0 takes two.
      for (uint32_t i = 2; i > r.start_index; i--) {
        pass_ms(50, 0);
        expire(kClassic);
      }
      ASSERT_EQ(state("/core/cpu"), dcvs_target_cpu.plan[r.start_index].mips);
      pass(r.ticks, r.busy);
      expire(kClassic);
      EXPECT_EQ(state("/core/cpu"), r.mips) << r.ticks << " " << r.busy;
    });
  }
}

TEST(DcvsClassic, AClockChangeInsideASampleKeepsItsPartOrCompletesIt) {
  struct row {
    // Changes at 10 and 46 ms leave the rest of the 50 ms sample to run. At 48 ms the remainder is
    // too short to wait for, so the sample ends there and a full period starts.
    uint32_t at_ms;
    bool completes;
    uint32_t rest_ms;
  } rows[] = {{10, false, 40}, {46, false, 4}, {48, true, 50}};
  for (const row &r : rows) {
    with_dcvs({}, true, [&] {
      after_startup_second();
      // The limit sits on the clock and not on "/core/cpu", so the change does not come from the
      // algorithm's own choice.
      npa_client_handle limit =
          npa_create_sync_client("/clk/cpu", "limit", NPA_CLIENT_LIMIT_MAX, 0, nullptr);
      ASSERT_NE(limit, nullptr);
      pass_ms(r.at_ms, 95);
      // From 806400 down to 499200 kHz, a real change that raises the clock event.
      npa_issue_limit_max_request(limit, 499200);  // the clock changes under the sample
      settle();
      ASSERT_TRUE(g_fake.armed.count(kClassic)) << r.at_ms;
      EXPECT_EQ(g_fake.armed[kClassic], r.rest_ms) << r.at_ms;
      auto *s = static_cast<classic_state *>(dcvs_context()->algorithm_data);
      // Ticks from here on are weighted with the new clock's MIPS.
      EXPECT_EQ(s->last_clock_mips, 499u);
      // A kept part stays in the accumulator, 192000 ticks for the 10 ms row, while a completed
      // sample empties it.
      EXPECT_EQ(s->acc_ticks, r.completes ? 0u : r.at_ms * kTicksPerMs) << r.at_ms;
      npa_destroy_client(limit);
    });
  }
}

// Counting the whole span at the final clock would give 4030, which is under the 4491 threshold,
// so the step up shows that each part was weighted with its own clock.
TEST(DcvsClassic, TheKeptPartCountsAtTheClockItRanAt) {
  with_dcvs({}, true, [] {
    after_startup_second();
    pass_ms(50, 0);
    expire(kClassic);  // 499
    npa_client_handle limit = npa_create_sync_client("/clk/cpu", "limit", NPA_CLIENT_LIMIT_MAX, 0, nullptr);
    // 25 ms fully busy at 499, then the clock drops to 403 and 25 ms more.
    pass_ms(25, 100);
    npa_issue_limit_max_request(limit, 403200);
    settle();
    // Makes up the 25 ms that remain of the sample.
    pass_ms(25, 100);
    expire(kClassic);
    // (25 x 499 + 25 x 403) / 50 x 10 = 4510 > 4491: up, though the clock stays limited.
    EXPECT_EQ(classic_avg_mips_x10(), 4510u);
    EXPECT_EQ(state("/core/cpu"), 806u);
    // The request rises to 806 MIPS, but the limit still decides what the clock runs at.
    EXPECT_EQ(state("/clk/cpu"), 403200u);
    npa_destroy_client(limit);
  });
}

TEST(DcvsClassic, AnImpulseRestartsAtTheTopOnceAndTheLoadStillStepsDown) {
  with_dcvs({}, true, [] {
    after_startup_second();
    // Two idle samples reach the bottom of the plan, so the impulse has the full distance to jump.
    for (int i = 0; i < 2; i++) {
      pass_ms(50, 0);
      expire(kClassic);
    }
    ASSERT_EQ(state("/core/cpu"), 403u);
    npa_client_handle kick = npa_create_sync_client("/core/cpu", "kick", NPA_CLIENT_IMPULSE, 0, nullptr);
    ASSERT_NE(kick, nullptr);
    npa_issue_impulse_request(kick);
    EXPECT_EQ(state("/core/cpu"), 806u);
    EXPECT_EQ(state("/clk/cpu"), 806400u);
    // The flag is used up by the request it raised, so the next evaluation does not jump again.
    EXPECT_EQ(dcvs_context()->cpu_state->impulse_seen, 0u);
    std::vector<uint32_t> got;
    for (int i = 0; i < 2; i++) {
      pass_ms(50, 0);
      expire(kClassic);
      got.push_back(state("/core/cpu"));
    }
    // An impulse leaves no floor behind: the first idle samples after it step down as usual.
    EXPECT_EQ(got, (std::vector<uint32_t>{499, 403}));
    npa_destroy_client(kick);
  });
}

TEST(DcvsClassic, IsochronousClientsHoldTheTopAndRequiredOnesAFloor) {
  with_dcvs({}, true, [] {
    after_startup_second();
    npa_client_handle iso = npa_create_sync_client("/core/cpu", "iso", NPA_CLIENT_ISOCHRONOUS, 0, nullptr);
    npa_client_handle floor = npa_create_sync_client("/core/cpu", "floor", NPA_CLIENT_REQUIRED, 0, nullptr);
    npa_issue_request(iso, 10);
    // Repeating a request before completing it must not raise the count, or a single completion
    // could not bring it back to 0.
    npa_issue_request(iso, 20);  // still one client
    EXPECT_EQ(dcvs_context()->cpu_state->isochronous_count, 1);
    npa_complete_request(iso);
    EXPECT_EQ(dcvs_context()->cpu_state->isochronous_count, 0);
    // A second completion must not push the count to -1, which would cancel the next client's
    // request.
    npa_complete_request(iso);  // nothing more to take back
    EXPECT_EQ(dcvs_context()->cpu_state->isochronous_count, 0);
    for (int i = 0; i < 2; i++) {
      pass_ms(50, 0);
      expire(kClassic);
    }
    // The bottom is reachable only because the isochronous request has been completed and the
    // floor client has asked for nothing yet.
    EXPECT_EQ(state("/core/cpu"), 403u);
    npa_issue_request(floor, 450);
    // The floor shows up unrounded as 450 MIPS, and the clock takes the first entry that covers
    // it, 499200 kHz.
    EXPECT_EQ(state("/core/cpu"), 450u);
    EXPECT_EQ(state("/clk/cpu"), 499200u);
    npa_destroy_client(floor);
    npa_destroy_client(iso);
  });
}

// ---- limits on the clock ----------------------------------------------------------

TEST(Dcvs, ThePlanIsTheClocksLevelsSoALimitLowersTheClock) {
  with_dcvs({}, true, [] {
    // Every plan entry is a processor level: nothing was logged against it.
    for (const std::string &line : sdt::read_log("CPUDyn0"))
      EXPECT_EQ(line.find("no processor clock level"), std::string::npos) << line;
    npa_query_type q{};
    for (uint32_t i = 0; i < 3; i++) {
      // Consecutive ids from 4096 return the clock's levels in rising order, which have to line up
      // with the plan's entries.
      ASSERT_EQ(npa_query_by_name("/clk/cpu", 4096 + i, &q), NPA_QUERY_SUCCESS);
      EXPECT_EQ(q.data.value, dcvs_target_cpu.plan[i].khz);
    }
    after_startup_second();
    npa_client_handle thermal =
        npa_create_sync_client("/clk/cpu", "THERM_CPU_FREQ_DEV_MGR", NPA_CLIENT_LIMIT_MAX, 0, nullptr);
    // Each pair is the limit and the clock it leads to. A limit between two levels takes the lower
    // one, so 450000 gives 403200, and a limit equal to a level allows it.
    const uint32_t limits[][2] = {{600000, 499200}, {499200, 499200}, {450000, 403200}, {806400, 806400}};
    for (const auto &l : limits) {
      // The high load keeps DCVS asking for the top, so any lower clock below is the limit's
      // doing.
      pass_ms(50, 95);
      expire(kClassic);
      ASSERT_EQ(state("/core/cpu"), 806u);  // DCVS still asks for the top
      npa_issue_limit_max_request(thermal, l[0]);
      EXPECT_EQ(board_clkctl_cpu_hz() / 1000, l[1]) << l[0];
      EXPECT_EQ(state("/clk/cpu"), l[1]) << l[0];
    }
    npa_destroy_client(thermal);
  });
}

// ---- the monitor and the events ---------------------------------------------------

TEST(Dcvs, TheMonitorLogsTheIdleShareAndTheMipsUsed) {
  // The start-up second has not expired, so the clock is still at the top in both rows.
  with_dcvs({}, true, [] {
    // Empties the log of anything from the boot, so each read below returns just the line of its
    // own sample.
    sdt::read_log("CPUMon0");
    EXPECT_EQ(g_fake.armed[kMonitor], 50u);
    struct {
      uint32_t load;
      const char *part;
    } rows[] = {{0, "(sysIdlePct: 100) (idleOverride: 100) (clock state: 806400) (mipsWithIdleOverride: 0) "
                    "(mipsWithoutIdleOverride: 0)"},
                {25, "(sysIdlePct: 75) (idleOverride: 100) (clock state: 806400) (mipsWithIdleOverride: 201) "
                     "(mipsWithoutIdleOverride: 201)"}};
    for (const auto &r : rows) {
      pass_ms(50, r.load);
      expire(kMonitor);
      std::vector<std::string> lines = sdt::read_log("CPUMon0");
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find(r.part), std::string::npos) << lines[0];
      // Shows that the sample armed its timer again for a full period.
      EXPECT_EQ(g_fake.armed[kMonitor], 50u);
    }
  });
}

TEST(Dcvs, TheMonitorIsOffWithoutALogSize) {
  // The 0 at Core0 wins over the 16384 that the start writes at Default.
  with_dcvs({{"Core0/Monitor/LogSize.uint", u32_file(0)}}, true, [] {
    // The slot is still registered, so its number stays taken, but its timer is not armed.
    EXPECT_EQ(g_fake.armed.count(kMonitor), 0u);
    EXPECT_EQ(ULogCore_FindLog("CPUMon0"), nullptr);
  });
}

TEST(Dcvs, EventsReachTheirListenersOnly) {
  with_dcvs({}, true, [] {
    // The callback is a plain function pointer and cannot capture, so the counter is static and is
    // set to zero by hand.
    static int calls;
    calls = 0;
    dcvs_event_cb count = [](uint32_t, void *, void *) { calls++; };
    EXPECT_EQ(dcvs_event_register(DCVS_EVENT_CLOCK_CHANGED, count, nullptr), 1);
    // The classic algorithm and the monitor listen too.
    EXPECT_EQ(dcvs_event_notify(DCVS_EVENT_CLOCK_CHANGED, dcvs_context()), 3u);
    // The count of 3 above includes all listeners; this one shows that the test's own ran exactly
    // once.
    EXPECT_EQ(calls, 1);
    // Ids on either side of the clock event reach nobody, and the return value of 0 says so.
    EXPECT_EQ(dcvs_event_notify(0, nullptr), 0u);
    EXPECT_EQ(dcvs_event_notify(2, nullptr), 0u);
    // The same callback and argument as in the registration identify the entry to remove.
    EXPECT_EQ(dcvs_event_unregister(DCVS_EVENT_CLOCK_CHANGED, count, nullptr), 1);
    EXPECT_EQ(dcvs_event_notify(DCVS_EVENT_CLOCK_CHANGED, dcvs_context()), 2u);
    // Still 1 after a second notification, so the removed listener was not called.
    EXPECT_EQ(calls, 1);
  });
}

}  // namespace
