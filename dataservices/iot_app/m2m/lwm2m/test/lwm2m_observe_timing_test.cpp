// The minimum period between notifications on the client's own clock and
// the timer services: a resource that a timer changes every 70 ms is
// notified again only once pmin has passed since the notification before,
// judged by the times the engine stamped on each one it sent. The socket
// send is the test's own (linked in place of zubo_sendto).
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "board.h"
#include "coap_engine.h"
#include "fs_counters.h"
#include "fs_device.h"
#include "fs_osal.h"
#include "lwm2m_core.h"
#include "lwm2m_fake_objects.h"
#include "lwm2m_service.h"
#include "test_fs.h"
#include "timer.h"
#include "timer_env.h"
#include "zubo_coap.h"
#include "zubo_socket.h"

namespace {

lwm2m_watcher_t *g_watcher;
struct sent {
  uint64_t stamped_ms;  // the watcher's record of this notification
  uint64_t clock_ms;    // the client's clock as it left
};
std::vector<sent> g_sent;

}  // namespace

extern "C" int32_t __wrap_zubo_sendto(int32_t, const void *, int32_t len, int32_t, const void *, uint32_t) {
  if (g_watcher != nullptr) g_sent.push_back({g_watcher->lastTimeMs, lwm2m_gettime_ms()});
  return len;
}

namespace {

using lwm2m_fake::object;
using lwm2m_fake::value;

lwm2m_context_t *g_ctx;
lwm2m_uri_t g_uri;
vekt_signal_t g_step;
constexpr uint32_t kStepBit = 1;

void changed(timer_cb_data_type) { lwm2m_resource_value_changed(g_ctx, &g_uri); }

// The client's clock on the board's count, from where the run finds it:
// the timer services run on the same count.
uint64_t g_clock_origin;
uint64_t clock_ms() { return g_clock_origin + board_clock_now() / BOARD_COUNTS_PER_MS; }

TEST(Lwm2mObserveTiming, NoNotificationGoesBeforeTheMinimumPeriodHasPassed) {
  tmt::run([] {
    fs_osal_reset_state();
    fs_device_reset_state();
    fs_counters_init();
    tfs::boot();
    lwm2m_services = lwm2m_core_services{};
    lwm2m_neighbours = lwm2m_service_neighbours{};
    lwm2m_core_config_defaults();
    lwm2m_service_config_defaults();
    lwm2m_config.PER_REGSTATUS_FEAT = 0;
    lwm2m_sleep_state = 0;
    lwm2m_service_install();
    // Some way into a second of its own, as a module's clock is.
    g_clock_origin = 1'700'000'000'000ull + 437;
    lwm2m_services.gettime = [] { return static_cast<uint32_t>(clock_ms() / 1000u); };
    lwm2m_services.gettime_ms = clock_ms;
    vekt_signal_init(&g_step);
    // Step work wakes the thread that runs the steps, as it wakes the client's.
    lwm2m_services.signal = [](uint32_t bits) {
      if (bits & LWM2M_SIG_STEP) vekt_signal_set(&g_step, kStepBit);
    };

    object security{0}, server{1}, device{3};
    int dummy = 0;
    g_ctx = lwm2m_init(&dummy);
    lwm2m_object_t *objs[] = {&security.rec, &server.rec, &device.rec};
    ASSERT_EQ(lwm2m_configure(g_ctx, nullptr, 3, objs), COAP_NO_ERROR);
    security.add(0, lwm2m_fake::security("coap://127.0.0.1:5683", false, 101));
    server.add(0, lwm2m_fake::server(101, 86400));
    device.add(0, {{0, value::text("maker")}});
    ASSERT_EQ(object_getServers(g_ctx), 0);
    lwm2m_server_t *srv = g_ctx->serverList;
    ASSERT_NE(srv, nullptr);
    srv->status = STATE_REGISTERED;
    srv->defaultMinPeriod = 2;
    srv->defaultMaxPeriod = 0;
    g_ctx->state = STATE_READY;

    // The server's session, over socket 3 of the test's send.
    coap_engine_reset();
    coap_session s{};
    s.sock = 3;
    s.client_id = 0x65;
    s.exchange_lifetime = 247;
    s.ack_timeout = 2, s.max_retransmit = 4;
    vekt_mutex_t session_mutex{};
    vekt_pimutex_init(&session_mutex);
    s.mutex = &session_mutex;
    const uint8_t peer[COAP_SOCKADDR_LEN] = {ZUBO_AF_INET, 0};
    s.conn = coap_connection_new(3, peer, 16);
    coap_session_list = &s;
    srv->coapSession = reinterpret_cast<void *>(static_cast<uintptr_t>(s.client_id));

    g_uri = lwm2m_uri_t{};
    g_uri.flag = LWM2M_URI_FLAG_OBJECT_ID | LWM2M_URI_FLAG_INSTANCE_ID | LWM2M_URI_FLAG_RESOURCE_ID;
    g_uri.objectId = 3, g_uri.instanceId = 0, g_uri.resourceId = 0;
    lwm2m_watcher_t *w = prv_getWatcher(g_ctx, &g_uri, srv);
    ASSERT_NE(w, nullptr);
    w->active = 1;
    w->tokenLen = 1;
    w->token[0] = 0x7E;
    w->format = LWM2M_CONTENT_TEXT;
    g_sent.clear();
    g_watcher = w;

    // Changes come at every 70 ms, so that each notification leaves at
    // another fraction of its second.
    timer_type change{};
    ASSERT_EQ(timer_def(&change, nullptr, TIMER_NOTIFY_DATA_CB, reinterpret_cast<void *>(changed), 0), TIMER_OK);
    observe_set_last_time(w, lwm2m_gettime());
    ASSERT_EQ(timer_set(&change, 70, 70, TIMER_UNIT_MSEC), TIMER_OK);
    // The client thread's loop: a step, then a wait for step work or the
    // step's time-out, whichever comes first.
    constexpr size_t kNotifications = 12;
    for (int passes = 0; g_sent.size() < kNotifications && passes < 10000; passes++) {
      uint32_t timeout = 60;
      observe_step(g_ctx, lwm2m_gettime(), &timeout);
      if (timeout == 0) timeout = 1;
      uint32_t bits = 0;
      vekt_signal_wait_timed(&g_step, kStepBit, VEKT_SIGNAL_ANY, &bits,
                             static_cast<uint64_t>(timeout) * 1000u * VEKT_COUNTS_PER_MS);
      vekt_signal_clear(&g_step, kStepBit);
    }
    timer_clr(&change, TIMER_UNIT_MSEC, nullptr);
    timer_undef(&change);
    g_watcher = nullptr;

    ASSERT_EQ(g_sent.size(), kNotifications);
    uint32_t early = 0;
    for (size_t i = 1; i < g_sent.size(); i++) {
      const uint64_t stamped = g_sent[i].stamped_ms - g_sent[i - 1].stamped_ms;
      const uint64_t clock = g_sent[i].clock_ms - g_sent[i - 1].clock_ms;
      EXPECT_GE(stamped, 2000u) << "notification " << i << " as stamped";
      EXPECT_GE(clock, 2000u) << "notification " << i << " as it left";
      early += clock < 2000u;
      // Nor much later: the wait ends where pmin does, to the second.
      EXPECT_LT(clock, 3100u) << "notification " << i;
    }
    EXPECT_EQ(early, 0u);

    coap_exchanges_clear(&s);
    coap_session_list = nullptr;
    coap_connection_free(s.conn);
    vekt_pimutex_destroy(&session_mutex);
    lwm2m_close(g_ctx);
    g_ctx = nullptr;
    lwm2m_services = lwm2m_core_services{};
    lwm2m_neighbours = lwm2m_service_neighbours{};
  });
}

}  // namespace
