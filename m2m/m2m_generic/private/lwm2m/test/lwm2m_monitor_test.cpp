// Monitoring and notify acknowledge: the six-entry limits (also with two
// tasks adding at once), a change reported only on the own agent, a
// notification result reported only while the service is on.
#include <gtest/gtest.h>

#include "lwm2m_agent_env.h"
#include "nimb_os.h"
#include "ostra_lwm2m_init.h"
#include "ostra_lwm2m_obj_if_monitor.h"
#include "ostra_lwm2m_primitive.h"
#include "tx_api.h"

namespace {

TEST(Lwm2mMonitor, ASeventhObjectIsRefusedAndTheListKeepsSix) {
  lat::boot([] {
    lwm2m_monitor_key out[LWM2M_MONITOR_MAX];
    EXPECT_EQ(lwm2m_monitor_list(out, LWM2M_MONITOR_MAX), -1) << "never created";
    EXPECT_EQ(lwm2m_monitor_remove(nullptr), 6);
    for (uint16_t obj = 1; obj <= 6; obj++) {
      lwm2m_monitor_key k = {obj, 0, 0, 0};
      EXPECT_EQ(setActivatedMonStatus(&k, 1, LWM2M_MONITOR_MAX), 0);
    }
    lwm2m_monitor_key seventh = {7, 0, 0, 0};
    EXPECT_EQ(setActivatedMonStatus(&seventh, 1, LWM2M_MONITOR_MAX), -1);
    lwm2m_monitor_key again = {3, 0, 0, 0};
    EXPECT_EQ(setActivatedMonStatus(&again, 1, LWM2M_MONITOR_MAX), 0) << "a listed object is found, not added";
    EXPECT_EQ(setActivatedMonStatus(&again, 2, LWM2M_MONITOR_MAX), -2);
    ASSERT_EQ(lwm2m_monitor_list(out, LWM2M_MONITOR_MAX), 0);
    for (uint16_t i = 0; i < 6; i++) EXPECT_EQ(out[i].object, i + 1);
    EXPECT_EQ(setActivatedMonStatus(&again, 0, LWM2M_MONITOR_MAX), 0);
    EXPECT_EQ(setActivatedMonStatus(&again, 0, LWM2M_MONITOR_MAX), -1) << "no longer listed";
    EXPECT_EQ(setActivatedMonStatus(&seventh, 1, LWM2M_MONITOR_MAX), 0) << "room again";
  });
}

TEST(Lwm2mMonitor, AChangeIsReportedOnTheOwnAgentOnly) {
  lat::boot([] {
    ASSERT_EQ(lwm2m_primitive_create(0), 0);
    ASSERT_EQ(lwm2m_primitive_create(1), 0);
    lwm2m_monitor_key obj3 = {3, 0, 0, 0};
    ASSERT_EQ(setActivatedMonStatus(&obj3, 1, LWM2M_MONITOR_MAX), 0);
    lwm2m_monitor_key changed = {3, 0, 13, 0};
    lat::on_task("VZW", [&] {
      ASSERT_EQ(setTaskIdentifier(0, 1), 0);
      EXPECT_EQ(lwm2m_monitor_check(&changed), -3);
    });
    lat::on_task("KRV", [&] {
      ASSERT_EQ(setTaskIdentifier(0, 0), 0);
      lwm2m_monitor_key other = {4, 0, 0, 0};
      EXPECT_EQ(lwm2m_monitor_check(&other), -3);
      EXPECT_EQ(lwm2m_monitor_check(&changed), 0);
    });
    uint8_t id = 0;
    void *p = nullptr;
    ASSERT_EQ(lwm2m_primitive_get(0, &id, &p), 0);
    EXPECT_EQ(id, OSTRA_MONITOR_IND);
    auto *m = static_cast<lwm2m_monitor_ind *>(p);
    EXPECT_EQ(m->object, 3);
    EXPECT_EQ(m->resource, 13);
    nimb_os_free(p);
    EXPECT_NE(lwm2m_primitive_get(0, &id, &p), 0) << "one change, one indication";
    EXPECT_NE(lwm2m_primitive_get(1, &id, &p), 0);
  });
}

TEST(Lwm2mNotifyAck, AResultIsReportedWhileTheServiceIsOnOnly) {
  lat::boot([] {
    ASSERT_EQ(lwm2m_primitive_create(1), 0);
    lwm2m_nfyack_uri u = {3, 0, 13};
    lwm2m_monitor_key k = {3, 0, 13, 0};
    EXPECT_EQ(lwm2m_nfyack_set_uri(1, 0, &u), 0) << "removing what is not listed succeeds";
    ASSERT_EQ(lwm2m_nfyack_set_uri(1, 1, &u), 0);
    EXPECT_EQ(lwm2m_nfyack_check(1, &k, 101, 1), -3) << "service off";
    uint8_t on = 1;
    ASSERT_EQ(lwm2m_nfyack_status(1, 1, &on), 0);
    uint8_t read = 0;
    ASSERT_EQ(lwm2m_nfyack_status(1, 0, &read), 0);
    EXPECT_EQ(read, 1);
    EXPECT_EQ(lwm2m_nfyack_status(2, 0, &read), 0);
    EXPECT_EQ(read, 0) << "per agent";
    lwm2m_monitor_key unlisted = {3, 0, 14, 0};
    EXPECT_EQ(lwm2m_nfyack_check(1, &unlisted, 101, 1), -3);
    EXPECT_EQ(lwm2m_nfyack_check(6, &k, 101, 1), -2);
    ASSERT_EQ(lwm2m_nfyack_check(1, &k, 101, 1), 0);
    uint8_t id = 0;
    void *p = nullptr;
    ASSERT_EQ(lwm2m_primitive_get(1, &id, &p), 0);
    EXPECT_EQ(id, OSTRA_NFYACK_IND);
    auto *n = static_cast<lwm2m_nfyack_ind *>(p);
    EXPECT_EQ(n->resource, 13);
    EXPECT_EQ(n->agent_id, 1);
    EXPECT_EQ(n->short_server_id, 101);
    EXPECT_EQ(n->acknowledged, 1);
    nimb_os_free(p);
  });
}

TEST(Lwm2mNotifyAck, TwoTasksAddingAtOnceStopAtSix) {
  lat::boot([] {
    struct arg {
      uint16_t base;
      int added;
      TX_SEMAPHORE *done;
    };
    TX_SEMAPHORE done;
    tx_semaphore_create(&done, const_cast<CHAR *>("done"), 0);
    arg a = {100, 0, &done}, b = {200, 0, &done};
    auto body = [](ULONG x) {
      auto *r = reinterpret_cast<arg *>(x);
      for (uint16_t i = 0; i < 5; i++) {
        lwm2m_nfyack_uri u = {r->base, 0, i};
        if (lwm2m_nfyack_set_uri(0, 1, &u) == 0) r->added++;
        tx_thread_relinquish();
      }
      tx_semaphore_put(r->done);
    };
    TX_THREAD ta, tb;
    static uint8_t sa[8192], sb[8192];
    tx_thread_create(&ta, const_cast<CHAR *>("nfyA"), body, reinterpret_cast<ULONG>(&a), sa, sizeof sa, 100, 100, 1,
                     TX_AUTO_START);
    tx_thread_create(&tb, const_cast<CHAR *>("nfyB"), body, reinterpret_cast<ULONG>(&b), sb, sizeof sb, 100, 100, 1,
                     TX_AUTO_START);
    tx_semaphore_get(&done, TX_WAIT_FOREVER);
    tx_semaphore_get(&done, TX_WAIT_FOREVER);
    EXPECT_EQ(a.added + b.added, 6);
    lwm2m_monitor_key out[8];
    uint16_t count = 8;
    ASSERT_EQ(lwm2m_nfyack_list(0, out, &count), 0);
    EXPECT_EQ(count, 6);
    // The semaphore was given back: a third task takes it.
    lat::on_task("KRV", [] {
      lwm2m_nfyack_uri first = {100, 0, 0};
      EXPECT_EQ(lwm2m_nfyack_set_uri(0, 0, &first), 0);
    });
    tx_thread_terminate(&ta);
    tx_thread_terminate(&tb);
    tx_thread_delete(&ta);
    tx_thread_delete(&tb);
    tx_semaphore_delete(&done);
  });
}

}  // namespace
