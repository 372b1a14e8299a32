// The agents' queues: a carrier agent's request on the shared queue read
// by the running carrier agent, no queue beyond agent 5, the wake-up of
// every agent task and the enable request's pause for its poster.
#include <gtest/gtest.h>

#include "lwm2m_agent_env.h"
#include "nimb_os.h"
#include "ostra_lwm2m_init.h"
#include "ostra_lwm2m_primitive.h"
#include "ostra_lwm2m_utils_os.h"
#include "tx_api.h"

namespace {

TEST(Lwm2mPrimitive, ACarrierRequestReachesTheCarrierQueueAndWakesEveryAgent) {
  lat::boot([] {
    EXPECT_EQ(lwm2m_queue_index(0), 0);
    EXPECT_EQ(lwm2m_queue_index(3), 1);
    EXPECT_EQ(lwm2m_queue_index(6), -1);
    ASSERT_EQ(lwm2m_primitive_create(0), 0);
    ASSERT_EQ(lwm2m_primitive_create(1), 0);
    EXPECT_EQ(lwm2m_primitive_create(5), -1) << "the carrier queue exists";
    EXPECT_EQ(lwm2m_primitive_ready(2), 1);
    EXPECT_EQ(lwm2m_primitive_ready(6), 0);
    EXPECT_TRUE(lat::traced("Successfully initialized #1 instance of OPER queue"));
    // Two agent tasks, each with its task event.
    nimb_os_ev_t ev_krv = nullptr, ev_vzw = nullptr;
    ASSERT_EQ(ostra_lwm2m_utils_os_ev_init(&ev_krv), 0);
    ASSERT_EQ(ostra_lwm2m_utils_os_ev_init(&ev_vzw), 0);
    ASSERT_EQ(setTaskIdentifier(11, 0), 0);
    ASSERT_EQ(setTaskIdentifier(12, 1), 0);
    ASSERT_EQ(setTaskLwm2mHandle(11, LWM2M_HND_TASK_EV, reinterpret_cast<uint32_t>(ev_krv)), 0);
    ASSERT_EQ(setTaskLwm2mHandle(12, LWM2M_HND_TASK_EV, reinterpret_cast<uint32_t>(ev_vzw)), 0);
    int payload = 42;
    EXPECT_EQ(ostra_lwm2m_primitive_send(6, OSTRA_NIMB_TO_CL_READ_REQ, &payload), -1);
    ASSERT_EQ(ostra_lwm2m_primitive_send(3, OSTRA_NIMB_TO_CL_READ_REQ, &payload), 0);
    uint32_t got = 0;
    EXPECT_EQ(nimb_os_ev_get(ev_krv, LWM2M_EV_REQUEST, TX_OR_CLEAR, &got, TX_NO_WAIT), 0u) << "every agent is woken";
    EXPECT_EQ(nimb_os_ev_get(ev_vzw, LWM2M_EV_REQUEST, TX_OR_CLEAR, &got, TX_NO_WAIT), 0u);
    uint8_t id = 0;
    void *p = &id;
    EXPECT_EQ(lwm2m_primitive_get(0, &id, &p), -1) << "the own agent's queue is empty";
    EXPECT_EQ(p, nullptr);
    ASSERT_EQ(lwm2m_primitive_get(1, &id, &p), 0);
    EXPECT_EQ(id, OSTRA_NIMB_TO_CL_READ_REQ);
    EXPECT_EQ(p, &payload);
    EXPECT_EQ(lwm2m_primitive_get(1, &id, &p), -1);
    // The enable request: the enable bit, and its poster paused 400 ms.
    ULONG before = tx_time_get();
    ASSERT_EQ(ostra_lwm2m_primitive_send(0, OSTRA_NIMB_TO_CL_ENABLE_REQ, &payload), 0);
    EXPECT_GE(tx_time_get() - before, nimb_os_ms2ticks(400));
    EXPECT_EQ(nimb_os_ev_get(ev_vzw, LWM2M_EV_ENABLE, TX_OR_CLEAR, &got, TX_NO_WAIT), 0u);
    EXPECT_EQ(nimb_os_ev_get(ev_krv, LWM2M_EV_ENABLE, TX_OR_CLEAR, &got, TX_NO_WAIT), 0u);
    ASSERT_EQ(ostra_lwm2m_primitive_send(0, OSTRA_NOTIFY_IND, nullptr), 0);
    EXPECT_NE(nimb_os_ev_get(ev_krv, 0x30000u, TX_OR_CLEAR, &got, TX_NO_WAIT), 0u) << "an indication wakes no one";
    // A full queue refuses and the payload stays the poster's.
    int posted = 0;
    while (ostra_lwm2m_primitive_send(2, OSTRA_INFO_IND, &payload) == 0 && posted < 1000) posted++;
    EXPECT_GT(posted, 10);
    EXPECT_LT(posted, 1000);
    EXPECT_TRUE(lat::traced("PRIM Sent failed."));
    ostra_lwm2m_utils_os_ev_deinit(ev_krv);
    ostra_lwm2m_utils_os_ev_deinit(ev_vzw);
  });
}

}  // namespace
