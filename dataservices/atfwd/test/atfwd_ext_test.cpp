// The daemon runs the AT handler's own records on its task: kind 6 and 8 by
// their operations, kind 7 by the request type in its first byte; a record
// without a payload is refused, and the handler's start runs once the table
// is set (here with no modem service: the start waits for it).
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "atfwd.h"
#include "kernel_fixture.h"
#include "tx_api.h"

namespace {

std::mutex g_mu;
std::vector<std::string> g_ran;
std::atomic<int> g_starts{0};

int record(const char *what, void *payload) {
  std::lock_guard<std::mutex> l(g_mu);
  g_ran.push_back(std::string(what) + " " + std::to_string(*static_cast<uint8_t *>(payload)));
  delete static_cast<uint8_t *>(payload);
  return 0;
}

size_t ran() {
  std::lock_guard<std::mutex> l(g_mu);
  return g_ran.size();
}

void post(int8_t kind, uint8_t first) {
  atfwd_cmd *c = atfwd_get_cmd_buf();
  ASSERT_NE(c, nullptr);
  atfwd_cmd_set_ext(c, kind, first == 0 ? nullptr : new uint8_t(first));
  atfwd_enqueue_cmd(c);
  atfwd_signal_daemon();
}

TEST(AtfwdExt, TheHandlersRecordsRunOnTheDaemonTaskByKind) {
  g_ran.clear();
  g_starts = 0;
  kt::run([] {
    static const atfwd_ext_handler h = {
        [] { g_starts++; },
        [](void *p) { return record("cmd", p); },
        [](void *p) { return record("event", p); },
        [](void *p) { return record("req", p); },
        [](void *p) { return record("change", p); },
        [](int32_t, void *p) { delete static_cast<uint8_t *>(p); },
    };
    atfwd_set_ext_handler(&h);
    kt::thread daemon;
    ASSERT_EQ(daemon.create("atfwd_daemon", kt::kMainPriority, [] { atfwd_daemon_task(0); }), TX_SUCCESS);
    post(6, 1);
    post(7, 10);
    post(7, 11);
    post(7, 1);
    post(6, 0);  // no payload: refused, nothing runs
    post(8, 2);
    while (ran() < 5) tx_thread_sleep(1);
    std::lock_guard<std::mutex> l(g_mu);
    EXPECT_EQ(g_ran, (std::vector<std::string>{"cmd 1", "event 10", "event 11", "req 1", "change 2"}));
    EXPECT_EQ(g_starts.load(), 0) << "no modem service, no start";
    tx_thread_terminate(&daemon.tcb);
    tx_thread_delete(&daemon.tcb);
  });
}

}  // namespace
