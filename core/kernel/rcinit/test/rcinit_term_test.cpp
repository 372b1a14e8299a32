// The termination pass over the test table: the walk from group 7 to 0,
// group time-outs, the bailout, and the shutdown request and its answer.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "dalprop.h"
#include "dalprop_internal.h"
#include "rcevt.h"
#include "rcinit.h"
#include "rcinit_internal.h"
#include "rcinit_test_env.h"
#include "rcinit_test_table.h"
#include "vekt.h"

namespace {

constexpr size_t npos = std::string::npos;
constexpr uint32_t kNotRun = 0xFFFFFFFFu;

void start_up() {
  rct::seen = {};
  rct::seen.g7_termfn_remaining_ms = rct::seen.g3_termfn_remaining_ms = kNotRun;
  rcinit_bootstrap();
  rcevt_wait_count_name("initgroups", 1);
  vekt_timer_sleep_nondeferrable(10 * VEKT_COUNTS_PER_MS);
}

TEST(RcinitTerm, ShutdownWalksGroupsSevenToZeroAndNamesATaskThatNeverStops) {
  rct::boot(&rct::test_table, [] {
    start_up();
    EXPECT_EQ(rcinit_request_shutdown(20000), VEKT_OK);

    const int registrants[8] = {1, 0, 0, 2, 0, 0, 0, 1};
    size_t at = rct::find("termination begins 0");
    ASSERT_NE(at, npos);
    for (int g = 7; g >= 0; --g) {
      std::string begin = "terminate begin registrants " + std::to_string(registrants[g]) + " group " + std::to_string(g);
      at = rct::find(begin, at);
      ASSERT_NE(at, npos) << begin;
      at = rct::find("terminate end group " + std::to_string(g), at);
      ASSERT_NE(at, npos) << g;
    }
    EXPECT_NE(rct::find("termination ends 0", at), npos);

    // Group 7's task stops and answers; its callback gets the time left.
    EXPECT_LT(rct::find("stop g7_term"), rct::find("handshake count 1/1 group 7"));
    EXPECT_GT(rct::seen.g7_termfn_remaining_ms, 4900u);
    EXPECT_LE(rct::seen.g7_termfn_remaining_ms, 5000u);

    // Group 3: one task answers, the other never does; after the group's
    // 250 ms the silent one is named and the walk goes on.
    size_t set = rct::find("group timer set 250 group 3");
    size_t expired = rct::find("group timer expire missing handshake group 3 task_hash 0 task_name g3_mute");
    ASSERT_NE(set, npos);
    ASSERT_NE(expired, npos);
    EXPECT_EQ(rct::lines[expired].level, 0x8u);
    EXPECT_GE(rct::ms_between(set, expired), 240u);
    EXPECT_LE(rct::ms_between(set, expired), 260u);
    EXPECT_LT(rct::find("handshake count 1/2 group 3"), expired);
    EXPECT_EQ(rct::seen.g3_termfn_remaining_ms, 0u);
    EXPECT_LT(expired, rct::find("stop g0_term"));
    EXPECT_NE(rct::find("handshake count 1/1 group 0"), npos);

    // An initialiser's callback is the framework's own: registered without
    // an error and run with its group.
    const size_t registered = rct::find("register termfn group 2 task_hash");
    ASSERT_NE(registered, npos);
    EXPECT_NE(rct::lines[registered].text.find("task_name rcinit_worker"), npos) << rct::lines[registered].text;
    EXPECT_FALSE(rct::has("not started from rcinit framework"));
    EXPECT_TRUE(rct::seen.g2_termfn_ran);
  });
}

// The application layer's variant read, made by the start-up thread once
// the termination pass has been answered, and only then.
std::atomic<uint32_t> g_variant_reads;
std::atomic<uint32_t> g_variant_phase;
std::atomic<uint32_t> g_variant_acks;
uint8_t count_variant_read() {
  g_variant_phase = rcinit_current_phase();
  g_variant_acks = rcevt_getcount_name("ssr:ack");
  g_variant_reads++;
  return 0x25;
}

TEST(RcinitTerm, TheHardwareVariantIsReadOnceAfterTheTerminationPass) {
  g_variant_reads = 0;
  rcinit_hw_variant_source_set(count_variant_read);
  rct::boot(&rct::test_table, [] {
    start_up();
    EXPECT_EQ(g_variant_reads.load(), 0u) << "not at start-up";
    EXPECT_EQ(rcinit_request_shutdown(20000), VEKT_OK);
    // The thread reads it after its answer: wait for it, bounded.
    for (int i = 0; i < 6000 && g_variant_reads.load() == 0; i++)
      vekt_timer_sleep_nondeferrable(10 * VEKT_COUNTS_PER_MS);
    EXPECT_EQ(g_variant_reads.load(), 1u);
    EXPECT_EQ(g_variant_phase.load(), RCINIT_PHASE_TERMINATED);
    EXPECT_GE(g_variant_acks.load(), 1u);
  });
  rcinit_hw_variant_source_set(nullptr);
}

TEST(RcinitTerm, AHandshakeOutsideTheTerminationPassIsDiscarded) {
  rct::boot(&rct::test_table, [] {
    start_up();
    rcinit_handshake_term();
    EXPECT_NE(rct::find("handshake discarded group 8"), npos);
    EXPECT_EQ(rcevt_getcount_name("rci:trmack"), 0u);
  });
}

TEST(RcinitTerm, TheBailoutEndsTheWalkAfterRunningGroupZerosCallbacks) {
  rct::boot(&rct::test_table, [] {
    // Group 3 waits without a limit of its own; only the bailout ends it.
    rcinit_set_term_timeout_group(3, 0);
    rcinit_set_term_timeout(400);
    start_up();
    EXPECT_EQ(rcinit_request_shutdown(20000), VEKT_OK);

    size_t set = rct::find("bailout timer set 400");
    size_t bail = rct::find("bailout timer termfn processing group 0");
    ASSERT_NE(set, npos);
    ASSERT_NE(bail, npos);
    EXPECT_EQ(rct::lines[bail].level, 0x8u);
    EXPECT_GE(rct::ms_between(set, bail), 390u);
    EXPECT_LE(rct::ms_between(set, bail), 410u);
    EXPECT_NE(rct::find("bailout timer expire group 3", bail), npos);
    EXPECT_TRUE(rct::seen.g0_termfn_ran);
    // The groups below the one that was running are not terminated.
    EXPECT_EQ(rct::find("terminate begin registrants 0 group 2"), npos);
    EXPECT_FALSE(rct::has("stop g0_term"));
    EXPECT_EQ(rcinit_current_group(), RCINIT_GROUP_NONE);
  });
}

// A request made while the groups still start (a SIGTERM soon after boot)
// is answered by the termination pass once the start-up is done, not at
// once with nothing shut down.
TEST(RcinitTerm, AShutdownAskedWhileTheGroupsStartIsAnsweredByTheTerminationPass) {
  rct::boot(&rct::test_table, [] {
    rct::seen = {};
    rct::seen.g7_termfn_remaining_ms = rct::seen.g3_termfn_remaining_ms = kNotRun;
    rcinit_bootstrap();
    ASSERT_EQ(rcevt_getcount_name("initgroups"), 0u) << "the groups are still starting";
    EXPECT_EQ(rcinit_request_shutdown(20000), VEKT_OK);
    EXPECT_EQ(rcevt_getcount_name("initgroups"), 1u);
    const size_t started = rct::find("initialization ends, waiting for shutdown");
    ASSERT_NE(started, npos);
    const size_t begins = rct::find("termination begins 0", started);
    ASSERT_NE(begins, npos);
    EXPECT_NE(rct::find("termination ends 0", begins), npos);
    EXPECT_TRUE(rct::has("stop g0_term"));
  });
}

TEST(RcinitTerm, AShutdownRequestTimesOutWhenAClientNeverAnswers) {
  rct::boot(nullptr, [] {
    // Nobody registered: nothing to wait for.
    EXPECT_EQ(rcinit_request_shutdown(100), VEKT_OK);
    vekt_signal_t sig;
    vekt_signal_init(&sig);
    rcevt_sigex_t client = {&sig, 0x8};
    rcevt_register_sigex_name("ssr:shutdown", RCEVT_SIGEX_TYPE_SIGNAL, &client);
    EXPECT_EQ(rcinit_request_shutdown(100), VEKT_ERR_TIMEOUT);
    EXPECT_EQ(vekt_signal_get(&sig), 0x8u);
    EXPECT_EQ(rcevt_getregistrants_name("ssr:ack"), 0u);
  });
}

TEST(RcinitTerm, SettingsReturnTheirPreviousValue) {
  rcinit_reset();
  EXPECT_EQ(rcinit_set_term_timeout_group(0, 10), 2000u);
  EXPECT_EQ(rcinit_set_term_timeout_group(3, 10), 250u);
  EXPECT_EQ(rcinit_set_term_timeout_group(7, 10), 5000u);
  EXPECT_EQ(rcinit_set_term_timeout_group(8, 10), 0u);
  EXPECT_EQ(rcinit_set_term_timeout(1), 8500u);
  EXPECT_EQ(rcinit_set_term_err_fatal(1), 0u);
  EXPECT_EQ(rcinit_set_term_latency(1), 0u);
  EXPECT_EQ(rcinit_set_term_latency(0), 1u);
  rcinit_reset();
}

} // namespace

namespace {

TEST(RcinitTerm, SettingsOfTheTmsRcinitSetReplaceOnlyThePropertiesItHolds) {
  const DalPropSourceEntry entries[] = {
      {"rcinit_term_err_fatal_enable", 0, DALPROP_SRC_UINT32, 1, nullptr, nullptr, 0},
      {"rcinit_term_timeout", 0, DALPROP_SRC_UINT32, 1234, nullptr, nullptr, 0},
      {"rcinit_term_timeout_group_0", 0, DALPROP_SRC_UINT32, 11, nullptr, nullptr, 0},
      {"rcinit_term_timeout_group_7", 0, DALPROP_SRC_UINT32, 77, nullptr, nullptr, 0},
  };
  const DalPropDeviceSource set = {"tms_rcinit", 0, nullptr, 4, entries};
  const DalPropDeviceSource *const sources[] = {&set};
  auto area = std::make_unique<dalprop_build_area>();
  DalPropDirectory dir{};
  ASSERT_EQ(dalprop_build(sources, 1, area.get(), &dir), 0);
  const DalPropHandle h{&dir, dir.names[0].prop_offset};

  const rcinit_term_settings before = rcinit_state.term_settings;
  rcinit_term_settings_read(&h);
  const rcinit_term_settings after = rcinit_state.term_settings;
  rcinit_state.term_settings = before;
  EXPECT_EQ(after.err_fatal, 1u);
  EXPECT_EQ(after.latency, before.latency);
  EXPECT_EQ(after.timeout_ms, 1234u);
  EXPECT_EQ(after.group_timeout_ms[0], 11u);
  for (uint32_t g = 1; g < 7; g++) EXPECT_EQ(after.group_timeout_ms[g], before.group_timeout_ms[g]) << g;
  EXPECT_EQ(after.group_timeout_ms[7], 77u);
}

}  // namespace
