// The IoT application's data calls over the data-service API without a
// modem: the table's limit, the search by APN, the events a call's end
// gives and the waits that wake an idle processor.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "iot_dss.h"
#include "kernel_fixture.h"
#include "tick_timer.h"
#include "timer_env.h"
#include "net_os.h"
#include "netmgr_service.h"

namespace {

struct seen {
  uint32_t event;
  uint32_t secs;
};
std::vector<seen> g_events;

uint32_t now_secs() { return net_cticks() / 19200u; }

void on_event(iot_dss_entry *e, void *, uint32_t event) {
  g_events.push_back({event, now_secs()});
  (void)e;
}

int in_service() { return 1; }
uint32_t g_next;
uint32_t counter() { return ++g_next; }

void run(const std::function<void()> &body) {
  tmt::run([&] {
    g_events.clear();
    iot_dss_reset();
    ASSERT_EQ(iot_dss_init(), 0);
    ASSERT_EQ(netmgr_ctx_prepare(nullptr), 0);
    g_netmgr_ctx.initialised = 1;
    g_netmgr_ctx.random_u32 = counter;
    iot_dss_set_service_status(in_service);
    body();
  });
}

iot_dss_request request(const char *apn, uint8_t family) {
  iot_dss_request r{};
  r.callback = on_event;
  r.apn = apn;
  r.family = family;
  return r;
}

TEST(IotDss, AThirteenthRegistrationFailsAndTheSearchByApnKeepsToItsFamily) {
  run([] {
    std::vector<iot_dss_entry *> entries;
    const char *apns[] = {"internet", "ims", ""};
    for (uint32_t i = 0; i < IOT_DSS_MAX_ENTRIES; i++) {
      iot_dss_request r = request(apns[i % 3], i < 3 ? IOT_DSS_FAMILY_NONIP : IOT_DSS_FAMILY_V4);
      iot_dss_entry *e = iot_dss_register(&r);
      ASSERT_NE(e, nullptr) << i;
      entries.push_back(e);
    }
    iot_dss_request extra = request("more", IOT_DSS_FAMILY_V4);
    EXPECT_EQ(iot_dss_register(&extra), nullptr);
    uint32_t count = 0;
    EXPECT_EQ(iot_dss_get_ip_info_by_apn("internet.example", &count, IOT_DSS_FAMILY_NONIP), nullptr);
    EXPECT_EQ(count, 1u) << "a non-IP entry found by its APN's prefix reports one address";
    count = 0;
    EXPECT_EQ(iot_dss_get_ip_info_by_apn("internet", &count, IOT_DSS_FAMILY_V6), nullptr);
    EXPECT_EQ(count, 0u) << "no entry of that family";
    EXPECT_EQ(iot_dss_get_ip_info_by_apn("", &count, IOT_DSS_FAMILY_NONIP), nullptr);
    EXPECT_EQ(count, 1u) << "an empty APN finds the entry made with an empty APN";
    EXPECT_EQ(iot_dss_release(entries[5]), 0);
    EXPECT_EQ(iot_dss_get_handle(entries[5]), 0u);
    iot_dss_entry *again = iot_dss_register(&extra);
    EXPECT_EQ(again, entries[5]) << "the released entry is free again";
    for (iot_dss_entry *e : entries) iot_dss_release(e);
  });
}

TEST(IotDss, ACallsEndIsAStopAfterAStopRequestAndALossOtherwise) {
  run([] {
    iot_dss_request r = request("internet", IOT_DSS_FAMILY_V4);
    iot_dss_entry *e = iot_dss_register(&r);
    ASSERT_NE(e, nullptr);
    const zubo_DSS_Hndl h = iot_dss_get_handle(e);
    iot_dss_event_cb(h + 1, e, DSS_EVT_NET_IS_CONN, nullptr, 0);
    EXPECT_TRUE(g_events.empty()) << "another handle's event";
    iot_dss_event_cb(h, e, DSS_EVT_NET_IS_CONN, nullptr, 0);
    iot_dss_event_cb(h, e, DSS_EVT_NET_NO_NET, nullptr, 0);
    e->stopped_on_request = 1;
    iot_dss_event_cb(h, e, DSS_EVT_NET_NO_NET, nullptr, 0);
    ASSERT_EQ(g_events.size(), 3u);
    EXPECT_EQ(g_events[0].event, IOT_DSS_EV_CONNECTED);
    EXPECT_EQ(g_events[1].event, IOT_DSS_EV_LOST);
    EXPECT_EQ(g_events[2].event, IOT_DSS_EV_STOPPED);
    iot_dss_release(e);
  });
}

// Lets the lower-priority threads run, without board time passing, until
// done holds (a bounded number of turns).
template <typename Done>
bool lower_threads_run_until(Done done) {
  for (int i = 0; i < 10000; i++) {
    if (done()) return true;
    UINT old = 0;
    TX_THREAD *self = tx_thread_identify();
    tx_thread_priority_change(self, TX_MAX_PRIORITIES - 2, &old);
    tx_thread_relinquish();
    tx_thread_priority_change(self, old, &old);
  }
  return false;
}

// Until one thread waits on the mutex.
bool someone_waits_on(vekt_mutex_t *m) {
  return lower_threads_run_until([m] {
    ULONG waiting = 0;
    tx_mutex_info_get(&m->u.kernel, nullptr, nullptr, nullptr, nullptr, &waiting, nullptr);
    return waiting != 0;
  });
}

// The call's end comes on the data services' thread and can reach the
// module while its own thread is still inside the stop call: held there
// on the service manager's lock, the end is delivered, and is the stop.
TEST(IotDss, AnEndThatOvertakesTheStopCallIsStillTheStop) {
  run([] {
    vekt_timer_task();
    iot_dss_request r = request("internet", IOT_DSS_FAMILY_V4);
    iot_dss_entry *e = iot_dss_register(&r);
    ASSERT_NE(e, nullptr);
    const zubo_DSS_Hndl h = iot_dss_get_handle(e);
    iot_dss_event_cb(h, e, DSS_EVT_NET_IS_CONN, nullptr, 0);
    vekt_pimutex_lock(&g_netmgr_ctx.service_lock);
    ASSERT_EQ(iot_dss_stop(e), 0);
    const bool inside = someone_waits_on(&g_netmgr_ctx.service_lock);
    if (inside) iot_dss_event_cb(h, e, DSS_EVT_NET_NO_NET, nullptr, 0);
    vekt_pimutex_unlock(&g_netmgr_ctx.service_lock);
    ASSERT_TRUE(inside) << "the module's thread never called the stop";
    ASSERT_EQ(g_events.size(), 2u);
    EXPECT_EQ(g_events[0].event, IOT_DSS_EV_CONNECTED);
    EXPECT_EQ(g_events[1].event, IOT_DSS_EV_STOPPED) << "told as a loss";
    iot_dss_release(e);
  });
}

// A call manager whose starts succeed and are counted, with the board time
// of each; the call's events are the test's to give.
std::vector<uint64_t> g_starts;
vekt_signal_t g_started;
netmgr_link_info g_link;
netmgr_link_info *cm_create(netmgr_store *, int) { return &g_link; }
int cm_start(netmgr_link_info *, netmgr_store *, int32_t, int) {
  g_starts.push_back(tmt::now());
  vekt_signal_set(&g_started, 1);
  return 0;
}
int cm_stop(netmgr_link_info *, netmgr_store *, int) { return 0; }
int cm_release(netmgr_link_info *) { return 0; }
void cm_free(netmgr_link_info *) {}
const netmgr_call_mgr_ops kCallMgr = {
    .link_create = cm_create,
    .start_iface = cm_start,
    .stop_iface = cm_stop,
    .release_clients = cm_release,
    .link_free = cm_free,
};

// The call's connection comes on the data services' thread and can reach
// the module while its own thread is still inside the start call: held
// there on the service manager's lock, the connection is delivered. The
// attempts still count from that connection, so when the modem drops the
// call, the client's next start goes at once, not a retry time-out later.
TEST(IotDss, AConnectionThatOvertakesTheStartCallStillClearsTheRetries) {
  run([] {
    vekt_timer_task();
    g_netmgr_ctx.call_mgr = &kCallMgr;
    g_starts.clear();
    vekt_signal_init(&g_started);
    const uint32_t timeouts[] = {30};
    iot_dss_request r = request("internet", IOT_DSS_FAMILY_V4);
    r.retry_timeouts = timeouts;
    r.retry_count = 1;
    iot_dss_entry *e = iot_dss_register(&r);
    ASSERT_NE(e, nullptr);
    const zubo_DSS_Hndl h = iot_dss_get_handle(e);
    vekt_pimutex_lock(&g_netmgr_ctx.service_lock);
    ASSERT_EQ(iot_dss_start(e), 0);
    const bool inside = someone_waits_on(&g_netmgr_ctx.service_lock);
    if (inside) iot_dss_event_cb(h, e, DSS_EVT_NET_IS_CONN, nullptr, 0);
    vekt_pimutex_unlock(&g_netmgr_ctx.service_lock);
    ASSERT_TRUE(inside) << "the module's thread never called the start";
    tmt::wait_bits(&g_started, 1);
    iot_dss_event_cb(h, e, DSS_EVT_NET_NO_NET, nullptr, 0);
    ASSERT_EQ(iot_dss_start(e), 0);  // waits for the module's pass to end
    tmt::wait_bits(&g_started, 1);
    ASSERT_EQ(g_starts.size(), 2u);
    EXPECT_LT(g_starts[1] - g_starts[0], 1000 * tmt::kMs) << "the restart waited for a retry time-out";
    ASSERT_EQ(g_events.size(), 2u);
    EXPECT_EQ(g_events[0].event, IOT_DSS_EV_CONNECTED);
    EXPECT_EQ(g_events[1].event, IOT_DSS_EV_LOST);
    iot_dss_release(e);
    g_netmgr_ctx.call_mgr = nullptr;
  });
}

TX_THREAD *thread_named(const char *wanted) {
  TX_THREAD *head = tx_port_created_threads();
  TX_THREAD *t = head;
  while (t) {
    if (t->tx_thread_name && strcmp(t->tx_thread_name, wanted) == 0) return t;
    t = t->tx_thread_created_next;
    if (t == head) break;
  }
  return nullptr;
}

// Until t sleeps.
bool runs_until_asleep(TX_THREAD *t) {
  return lower_threads_run_until([t] { return kt::state_of(t) == TX_SLEEP; });
}

// The thread pauses after each entry it visits with the module's mutex
// held, so the client's queries wait for the pause: the idle processor's
// wake-up scan has to count it, or an idle board sleeps on through it (the
// client's registration waited there for whatever woke the board next).
TEST(IotDss, ThePauseThatHoldsTheMutexWakesAnIdleProcessor) {
  run([] {
    vekt_timer_task();
    iot_dss_request r = request("internet", IOT_DSS_FAMILY_V4);
    iot_dss_entry *e = iot_dss_register(&r);
    ASSERT_NE(e, nullptr);
    TX_THREAD *t = thread_named("iot_dss");
    ASSERT_NE(t, nullptr);
    // A stop of a call that is not up: the pass only visits the entry.
    ASSERT_EQ(iot_dss_stop(e), 0);
    ASSERT_TRUE(runs_until_asleep(t));
    const uint64_t bound = vekt_thread_min_timeout();
    EXPECT_LE(bound, 100ull * VEKT_COUNTS_PER_MS / TX_PORT_COUNTS_PER_TICK) << "a deferrable pause";
    iot_dss_release(e);
  });
}

// A refused start is retried on the module's timer, and the
// client thread is held up by the call meanwhile: the timer wakes an idle
// processor.
TEST(IotDss, TheRetryTimerWakesAnIdleProcessor) {
  run([] {
    vekt_timer_task();
    // As the sleep code leaves it in the image.
    timer_group_set_deferrable(&timer_default_group, 1);
    const uint32_t timeouts[] = {30};
    iot_dss_request r = request("internet", IOT_DSS_FAMILY_V4);
    r.retry_timeouts = timeouts;
    r.retry_count = 1;
    iot_dss_entry *e = iot_dss_register(&r);
    ASSERT_NE(e, nullptr);
    TX_THREAD *t = thread_named("iot_dss");
    ASSERT_NE(t, nullptr);
    g_netmgr_ctx.initialised = 0;
    ASSERT_EQ(iot_dss_start(e), 0);
    ASSERT_TRUE(runs_until_asleep(t));  // the pause after the refused start
    tx_thread_sleep(20);                // past it, to the wait for the retry
    ASSERT_EQ(g_events.size(), 1u);
    EXPECT_EQ(g_events[0].event, IOT_DSS_EV_LOST);
    ASSERT_EQ(kt::state_of(t), static_cast<UINT>(TX_EVENT_FLAG));
    EXPECT_LE(timer_ticks_to_first_non_deferrable(), 30ull * 1000 * VEKT_COUNTS_PER_MS) << "a deferrable retry";
    iot_dss_release(e);
    timer_group_set_deferrable(&timer_default_group, 0);
  });
}

// A call that fails at each start and is asked again each time: with the
// time-outs 30 and 60 s the starts come at once, 30 s after the first and
// 60 s after the second, and the fourth request gives "maximum retries".
vekt_signal_t g_done;
void ask_again(iot_dss_entry *e, void *, uint32_t event) {
  g_events.push_back({event, now_secs()});
  // From the module's thread, with its mutex held: the mutex nests.
  if (event == IOT_DSS_EV_LOST) {
    EXPECT_EQ(iot_dss_start(e), 0);
  }
  if (event == IOT_DSS_EV_MAX_RETRIES) vekt_signal_set(&g_done, 1);
}

TEST(IotDss, AFailingCallIsRetriedAtEachTimeOutOfItsListAndThenGivenUp) {
  run([] {
    const uint32_t timeouts[] = {30, 60};
    iot_dss_request r = request("internet", IOT_DSS_FAMILY_V4);
    r.callback = ask_again;
    r.retry_timeouts = timeouts;
    r.retry_count = 2;
    iot_dss_entry *e = iot_dss_register(&r);
    ASSERT_NE(e, nullptr);
    vekt_timer_task();
    // The service manager refuses every start from here on.
    g_netmgr_ctx.initialised = 0;
    vekt_signal_init(&g_done);
    const uint32_t start = now_secs();
    ASSERT_EQ(iot_dss_start(e), 0);
    tmt::wait_bits(&g_done, 1);
    ASSERT_EQ(g_events.size(), 4u);
    for (int i = 0; i < 3; i++) EXPECT_EQ(g_events[i].event, IOT_DSS_EV_LOST) << i;
    EXPECT_EQ(g_events[3].event, IOT_DSS_EV_MAX_RETRIES);
    EXPECT_EQ(g_events[0].secs - start, 0u) << "the first start at once";
    EXPECT_EQ(g_events[1].secs - g_events[0].secs, 30u);
    EXPECT_EQ(g_events[2].secs - g_events[1].secs, 60u);
    EXPECT_EQ(g_events[3].secs, g_events[2].secs) << "the next request gives up at once";
    iot_dss_release(e);
  });
}

}  // namespace
