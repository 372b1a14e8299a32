// Named events, callback lists and state notification on a running kernel.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "board.h"
#include "kernel_fixture.h"
#include "rcecb.h"
#include "rcesn.h"
#include "rcevt.h"
#include "rcinit_test_env.h"

namespace {

kt::thread g_waiter;

TEST(Rcevt, WaitForCountWakesOnlyOnceTheCountIsReached) {
  rct::boot(nullptr, [] {
    static bool woke;
    woke = false;
    // More urgent than the body: it runs at once and blocks in its wait.
    g_waiter = kt::thread{};
    g_waiter.create("waiter", 10, [] {
      EXPECT_NE(rcevt_wait_count_name("evt", 2), nullptr);
      woke = true;
    });
    rcevt_signal_name("evt");
    EXPECT_FALSE(woke);
    EXPECT_EQ(rcevt_getregistrants_name("evt"), 1u);
    rcevt_signal_name("evt");
    EXPECT_TRUE(woke);
    EXPECT_EQ(rcevt_getcount_name("evt"), 2u);
    EXPECT_EQ(rcevt_getregistrants_name("evt"), 0u);
  });
}

TEST(Rcevt, WaitForACountAlreadyReachedReturnsAtOnceWithoutRegistering) {
  rct::boot(nullptr, [] {
    // Nobody waits: signalling only counts.
    rcevt_signal_name("early");
    EXPECT_EQ(rcevt_wait_count_name("early", 1), nullptr);
    EXPECT_EQ(rcevt_getregistrants_name("early"), 0u);
  });
}

TEST(Rcevt, RegisteringTheSameSignalTwiceLeavesOneWaiterWithTheNewerMask) {
  rct::boot(nullptr, [] {
    vekt_signal_t sig;
    vekt_signal_init(&sig);
    rcevt_sigex_t first = {&sig, 0x1}, second = {&sig, 0x4};
    EXPECT_NE(rcevt_register_sigex_name("twice", RCEVT_SIGEX_TYPE_SIGNAL, &first), nullptr);
    EXPECT_NE(rcevt_register_sigex_name("twice", RCEVT_SIGEX_TYPE_SIGNAL, &second), nullptr);
    EXPECT_EQ(rcevt_getregistrants_name("twice"), 1u);
    rcevt_signal_name("twice");
    EXPECT_EQ(vekt_signal_get(&sig), 0x4u);
    // The waiter stays registered until it is taken off.
    vekt_signal_clear(&sig, 0x4);
    rcevt_signal_name("twice");
    EXPECT_EQ(vekt_signal_get(&sig), 0x4u);
    EXPECT_NE(rcevt_unregister_sigex_name("twice", RCEVT_SIGEX_TYPE_SIGNAL, &second), nullptr);
    EXPECT_EQ(rcevt_unregister_sigex_name("twice", RCEVT_SIGEX_TYPE_SIGNAL, &second), nullptr);
    vekt_signal_clear(&sig, 0x4);
    rcevt_signal_name("twice");
    EXPECT_EQ(vekt_signal_get(&sig), 0u);
    // Only the signal kind is taken.
    EXPECT_EQ(rcevt_register_sigex_name("twice", 36, &first), nullptr);
    vekt_signal_destroy(&sig);
  });
}

TEST(Rcevt, AskingAboutAnUnknownNameCreatesItsRecordWithZero) {
  rct::boot(nullptr, [] {
    EXPECT_EQ(rcevt_exists_name("fresh"), 0u);
    EXPECT_EQ(rcevt_getcount_name("fresh"), 0u);
    EXPECT_EQ(rcevt_exists_name("fresh"), 1u);
    EXPECT_EQ(rcevt_getregistrants_name("other"), 0u);
    EXPECT_NE(rcevt_search_name("other"), nullptr);
    EXPECT_EQ(rcevt_create_name("other"), rcevt_search_name("other"));
  });
}

TEST(Rcevt, ANameIsNotFoundByALongerNameInTheSameBucket) {
  rct::boot(nullptr, [] {
    // "evt6" and "evt60" share a hash bucket.
    rcevt_handle shorter = rcevt_create_name("evt6");
    EXPECT_EQ(rcevt_search_name("evt60"), nullptr);
    rcevt_handle longer = rcevt_create_name("evt60");
    EXPECT_NE(longer, shorter);
    rcevt_signal_handle(longer);
    EXPECT_EQ(rcevt_getcount_handle(shorter), 0u);
  });
}

TEST(Rcevt, PoolsGrowBeyondTheStaticSixteen) {
  rct::boot(nullptr, [] {
    std::vector<rcevt_handle> handles;
    for (int i = 0; i < 40; ++i) handles.push_back(rcevt_create_name(("many" + std::to_string(i)).c_str()));
    for (int i = 0; i < 40; ++i) {
      ASSERT_NE(handles[i], nullptr);
      for (int k = 0; k <= i; ++k) rcevt_signal_handle(handles[i]);
    }
    for (int i = 0; i < 40; ++i) EXPECT_EQ(rcevt_getcount_name(("many" + std::to_string(i)).c_str()), uint32_t(i + 1));
  });
}

// ---- callback lists ----------------------------------------------------

std::vector<std::string> g_calls;
void cb_a() { g_calls.push_back("a"); }
void cb_b() { g_calls.push_back("b"); }
void cb_parm(void *arg) { g_calls.push_back("parm " + std::to_string(reinterpret_cast<uintptr_t>(arg))); }
void cb_parm2(void *a, void *b) {
  g_calls.push_back("parm2 " + std::to_string(reinterpret_cast<uintptr_t>(a)) + " " +
                    std::to_string(reinterpret_cast<uintptr_t>(b)));
}
void *arg(uintptr_t v) { return reinterpret_cast<void *>(v); }

TEST(Rcecb, SignallingCallsEveryFormOnceWithItsArguments) {
  rct::boot(nullptr, [] {
    g_calls.clear();
    EXPECT_EQ(rcecb_signal_name("list"), nullptr);
    rcecb_register_name("list", cb_a);
    rcecb_register_name("list", cb_a);
    rcecb_register_name("list", cb_b);
    rcecb_register_parm_name("list", cb_parm, arg(7));
    rcecb_register_parm_name("list", cb_parm, arg(7));
    rcecb_register_parm2_name("list", cb_parm2, arg(1), arg(2));
    EXPECT_EQ(rcecb_getcontexts_name("list"), 2u);
    EXPECT_EQ(rcecb_search_name("list", cb_b), 1u);
    EXPECT_NE(rcecb_signal_name("list"), nullptr);
    std::sort(g_calls.begin(), g_calls.end());
    EXPECT_EQ(g_calls, (std::vector<std::string>{"a", "b", "parm 7", "parm2 1 2"}));

    EXPECT_NE(rcecb_unregister_name("list", cb_a), nullptr);
    EXPECT_EQ(rcecb_search_name("list", cb_a), 0u);
    EXPECT_EQ(rcecb_signal_name_nolimit("no such list"), nullptr);
    EXPECT_EQ(rcevt_exists_name("no such list"), 0u);
  });
}

TEST(Rcecb, TwoArgumentUnregisterMatchesOnlyTheSameFunctionAndBothArguments) {
  rct::boot(nullptr, [] {
    struct attempt {
      rcecb_parm2_fn fn;
      uintptr_t a, b;
      bool removes;
    };
    auto other = [](void *, void *) {};
    const attempt cases[] = {
        {cb_parm2, 1, 3, false}, {cb_parm2, 3, 2, false}, {other, 1, 2, false}, {cb_parm2, 1, 2, true}};
    rcecb_register_parm2_name("pair", cb_parm2, arg(1), arg(2));
    rcecb_register_parm_name("pair", cb_parm, arg(1));
    for (const attempt &c : cases)
      EXPECT_EQ(rcecb_unregister_parm2_name("pair", c.fn, arg(c.a), arg(c.b)) != nullptr, c.removes);
    g_calls.clear();
    rcecb_signal_name("pair");
    EXPECT_EQ(g_calls, (std::vector<std::string>{"parm 1"}));
  });
}

void sleep_30ms() { vekt_timer_sleep_nondeferrable(30 * VEKT_COUNTS_PER_MS); }

TEST(Rcecb, ATimedRunThatFinishesInTimeReportsTheMillisecondsLeft) {
  rct::boot(nullptr, [] {
    rcecb_register_name("slow", sleep_30ms);
    uint32_t limit = 100;
    EXPECT_NE(rcecb_signal_name_timed("slow", &limit), nullptr);
    EXPECT_EQ(limit, 70u);
  });
}

void sleep_200ms() { vekt_timer_sleep_nondeferrable(200 * VEKT_COUNTS_PER_MS); }

TEST(RcecbDeathTest, ARunThatOverrunsItsLimitIsAFatalError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The reset leaves its dump in the board's state directory, under here.
  std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / "rcecb_death";
  std::filesystem::create_directories(dir);
  EXPECT_EXIT(
      {
        if (chdir(dir.c_str()) != 0) _exit(1);
        rct::boot(nullptr, [] {
          rcecb_register_name("overrun", sleep_200ms);
          uint32_t limit = 50;
          rcecb_signal_name_timed("overrun", &limit);
        });
        _exit(0);
      },
      ::testing::ExitedWithCode(BOARD_EXIT_RESET), "");
  std::filesystem::remove_all(dir);
}

// ---- state notification ----------------------------------------------------

TEST(Rcesn, AWaiterIsWokenWhenAStateChangeMakesItsComparisonHold) {
  rct::boot(nullptr, [] {
    static vekt_signal_t sig;
    static bool woke;
    woke = false;
    vekt_signal_init(&sig);
    // Holds already: no wait.
    rcesn_sigex_t even = {&sig, 0x2, rcesn_compare_even};
    EXPECT_NE(rcesn_wait_name("power", RCESN_SIGEX_TYPE_SIGNAL, &even), nullptr);
    g_waiter = kt::thread{};
    g_waiter.create("waiter", 10, [] {
      rcesn_sigex_t positive = {&sig, 0x1, rcesn_compare_gt_zero};
      rcesn_wait_name("power", RCESN_SIGEX_TYPE_SIGNAL, &positive);
      woke = true;
    });
    rcesn_signal_name("power", static_cast<uint32_t>(-3));
    EXPECT_FALSE(woke);
    rcesn_signal_name("power", 5);
    EXPECT_TRUE(woke);
    EXPECT_EQ(rcesn_getstate_name("power"), 5u);
    EXPECT_EQ(rcesn_getprevstate_name("power"), static_cast<uint32_t>(-3));
  });
}

TEST(Rcesn, ComparisonsReadStateAndPreviousStateAsSigned) {
  rct::boot(nullptr, [] {
    struct row {
      rcesn_compare_fn fn;
      int32_t state, prev;
      uint32_t holds;
    };
    const row rows[] = {
        {rcesn_compare_lt_zero, -1, 0, 1}, {rcesn_compare_lt_zero, 0, 0, 0}, {rcesn_compare_eq_zero, 0, 5, 1},
        {rcesn_compare_ne_zero, 0, 5, 0},  {rcesn_compare_gt_zero, 1, 0, 1}, {rcesn_compare_gt_zero, -1, 0, 0},
        {rcesn_compare_lt_prev, -2, 1, 1}, {rcesn_compare_eq_prev, 4, 4, 1}, {rcesn_compare_ne_prev, 4, 4, 0},
        {rcesn_compare_gt_prev, 1, -2, 1}, {rcesn_compare_odd, -3, 0, 1},   {rcesn_compare_even, -3, 0, 0},
    };
    rcesn_handle h = rcesn_create_name("cmp");
    for (const row &r : rows) {
      rcesn_setstate_handle(h, static_cast<uint32_t>(r.state));
      rcesn_setprevstate_handle(h, static_cast<uint32_t>(r.prev));
      EXPECT_EQ(r.fn(h), r.holds) << r.state << " " << r.prev;
    }
    EXPECT_EQ(rcesn_compare_eq_zero(nullptr), 0u);
  });
}

} // namespace
