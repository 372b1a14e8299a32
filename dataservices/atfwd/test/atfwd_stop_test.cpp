// The daemon's stop at its group's termination against a thread that keeps
// posting: every record is either run before the stop, freed unrun by the
// handler, or refused and freed by its poster; none runs after the drain.
#include <gtest/gtest.h>

#include <atomic>

#include "atfwd.h"
#include "kernel_fixture.h"
#include "rcevt.h"
#include "tx_api.h"

namespace {

constexpr int kMaxPosts = 1000000;

std::atomic<int> g_live{0};      // payloads not yet freed
std::atomic<int> g_ran{0};
std::atomic<int> g_freed{0};
std::atomic<int> g_refused{0};
std::atomic<int> g_posted{0};
std::atomic<bool> g_stop_sent{false};
std::atomic<bool> g_ran_after_drain{false};

uint8_t *payload(uint8_t first) {
  g_live++;
  return new uint8_t(first);
}

void drop(void *p) {
  delete static_cast<uint8_t *>(p);
  g_live--;
}

int handle(void *p) {
  if (g_freed.load() > 0) g_ran_after_drain = true;
  // The first record holds the daemon until the stop is asked, so that
  // records wait behind it when the stop comes.
  if (g_ran++ == 0)
    while (!g_stop_sent) tx_thread_sleep(1);
  drop(p);
  return 0;
}

int post(int8_t kind, uint8_t first) {
  atfwd_cmd *c = atfwd_get_cmd_buf();
  if (c == nullptr) return -1;
  uint8_t *p = payload(first);
  atfwd_cmd_set_ext(c, kind, p);
  int rc = atfwd_enqueue_cmd(c);
  if (rc != 0) {
    drop(p);
    g_refused++;
    return rc;
  }
  atfwd_signal_daemon();
  return 0;
}

TEST(AtfwdStop, APostRacingTheStopIsRunFreedOrRefusedAndNothingRunsAfterTheDrain) {
  for (std::atomic<int> *n : {&g_live, &g_ran, &g_freed, &g_refused, &g_posted}) *n = 0;
  g_stop_sent = false;
  g_ran_after_drain = false;
  kt::run([] {
    static const atfwd_ext_handler h = {
        [] {},
        handle,
        handle,
        handle,
        handle,
        [](int32_t kind, void *p) {
          EXPECT_TRUE(kind >= 6 && kind <= 8);
          g_freed++;
          drop(p);
        },
    };
    atfwd_set_ext_handler(&h);
    kt::thread daemon, poster, stopper;
    ASSERT_EQ(daemon.create("atfwd_daemon", kt::kMainPriority, [] { atfwd_daemon_task(0); }), TX_SUCCESS);
    ASSERT_EQ(poster.create("poster", kt::kMainPriority,
                            [] {
                              // Until the stop refuses one, so that posts race it.
                              for (int i = 0; i < kMaxPosts; ++i) {
                                const int8_t kind = static_cast<int8_t>(6 + i % 3);
                                const int rc = post(kind, kind == 7 ? static_cast<uint8_t>(10 + i % 2) : 1);
                                g_posted++;
                                if (rc != 0) break;
                                tx_thread_sleep(1);
                              }
                            }),
              TX_SUCCESS);
    ASSERT_EQ(stopper.create("stopper", kt::kMainPriority,
                             [] {
                               while (rcevt_getregistrants_name("rci:term:2") == 0 || g_posted < 20)
                                 tx_thread_sleep(1);
                               rcevt_signal_name("rci:term:2");
                               g_stop_sent = true;
                             }),
              TX_SUCCESS);
    while (kt::state_of(&daemon.tcb) != TX_COMPLETED || kt::state_of(&poster.tcb) != TX_COMPLETED ||
           kt::state_of(&stopper.tcb) != TX_COMPLETED)
      tx_thread_sleep(1);

    EXPECT_EQ(post(6, 1), ATFWD_ERR_STOPPED) << "a post after the stop is refused";
    EXPECT_EQ(g_live.load(), 0) << "every payload freed";
    EXPECT_EQ(g_refused.load(), 2) << "the poster's last post and this one";
    EXPECT_EQ(g_ran + g_freed + g_refused, g_posted + 1);
    EXPECT_GT(g_freed.load(), 0) << "records queued at the stop were drained";
    EXPECT_FALSE(g_ran_after_drain.load());
    for (kt::thread *t : {&daemon, &poster, &stopper}) tx_thread_delete(&t->tcb);
  });
}

}  // namespace
