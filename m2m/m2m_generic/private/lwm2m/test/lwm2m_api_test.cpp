// The application LwM2M API: argument checks that post nothing, a request
// that reaches the agent's queue and comes back to its requester only
// while an indication reaches every handle, the server switch's checks.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "lwm2m_agent_env.h"
#include "nimb_lwm2m.h"
#include "nimb_os.h"
#include "ostra_lwm2m_appconfig.h"
#include "ostra_lwm2m_init.h"
#include "ostra_lwm2m_primitive.h"
#include "ostra_lwm2m_state_machine.h"

namespace {

// Tally for one handle. Its address goes to nimb_lwm2m_init as the user pointer, so it must
// outlive the handle's last callback; events keeps arrival order, which lets a test compare the
// whole sequence.
struct seen {
  int calls = 0;
  std::vector<uint32_t> events;
};

// Finds its tally through user, so one function serves several handles: in the two-handle test ha
// counts in a and hb in b.
void note(void *, uint32_t id, uint32_t, void *, void *user) {
  auto *s = static_cast<seen *>(user);
  s->calls++;
  s->events.push_back(id);
}

// Asks with a real get, which has to return nonzero at once when nothing waits. A request it did
// find would be dropped here, since id and p are locals, so use it where the queue is expected to
// be empty.
bool queue_empty(uint32_t agent) {
  uint8_t id = 0;
  void *p = nullptr;
  return lwm2m_primitive_get(agent, &id, &p) != 0;
}

TEST(Lwm2mApi, BadArgumentsPostNothing) {
  lat::boot([] {
    ASSERT_EQ(lwm2m_primitive_create(0), 0);
    ASSERT_EQ(lwm2m_primitive_create(1), 0);
    seen s;
    NIMB_LWM2M_HANDLE h = nullptr;
    EXPECT_EQ(nimb_lwm2m_init(&h, nullptr, &s), -1);
    ASSERT_EQ(nimb_lwm2m_init(&h, note, &s), 1);
    uint8_t two = 2;
    EXPECT_EQ(nimb_lwm2m_ack(h, &two), -1);
    EXPECT_TRUE(lat::traced("received ack with invalid value (2)"));
    EXPECT_EQ(nimb_lwm2m_agent_config(h, 4), -1);
    EXPECT_EQ(nimb_lwm2m_agent_config(h, 3), 1);
    NIMB_LWM2M_ENABLE_PARAMS_T bad = {0, 1, 5, 5, 2};
    EXPECT_EQ(nimb_lwm2m_enable(h, &bad), -1);
    NIMB_LWM2M_URI_T three = {2, 3, 0, 0, 0};
    EXPECT_EQ(nimb_lwm2m_nfy_ack_uri(h, 1, &three), -1) << "a resource URI only";
    // Reading /16/0 is refused to data agent 2 while it runs.
    ASSERT_EQ(setTaskIdentifier(21, 2), 0);
    // Makes agent 2 a running agent. Without it the -2 below could mean that the agent does not
    // run, as it does for agent 1 a few lines on, and not that object 16 is refused.
    ASSERT_EQ(setTaskCurrentAction(21, 2), 0);
    ASSERT_EQ(nimb_lwm2m_agent_config(h, 2), 1);
    uint8_t buf[8];
    NIMB_LWM2M_URI_T obj16 = {2, 16, 0, 0, 0};
    EXPECT_EQ(nimb_lwm2m_read(h, &obj16, buf, sizeof buf), -2);
    ASSERT_EQ(nimb_lwm2m_agent_config(h, 1), 1);
    EXPECT_EQ(nimb_lwm2m_read(h, &obj16, buf, sizeof buf), -2) << "agent 1 does not run";
    EXPECT_TRUE(queue_empty(0));
    EXPECT_TRUE(queue_empty(1));
    EXPECT_EQ(s.calls, 0);
    EXPECT_EQ(nimb_lwm2m_deinit(h), 1);
    // h is not null here, so this passes the address of s, a pointer that was never a handle, and
    // expects 0 for it.
    EXPECT_EQ(nimb_lwm2m_deinit(h ? reinterpret_cast<NIMB_LWM2M_HANDLE>(&s) : nullptr), 0);
  });
}

TEST(Lwm2mApi, AnAnswerReachesItsRequesterAndAnIndicationEveryHandle) {
  lat::boot([] {
    ASSERT_EQ(lwm2m_primitive_create(0), 0);
    seen a, b;
    NIMB_LWM2M_HANDLE ha = nullptr, hb = nullptr;
    ASSERT_EQ(nimb_lwm2m_init(&ha, note, &a), 1);
    ASSERT_EQ(nimb_lwm2m_init(&hb, note, &b), 1);
    ASSERT_EQ(nimb_lwm2m_get_stat(ha), 1);
    lat::on_task("KRV", [&] {
      ASSERT_EQ(setTaskIdentifier(0, 0), 0);
      ASSERT_EQ(lwm2m_sm_init(0, nullptr, 0), 0);
      uint8_t id = 0;
      void *p = nullptr;
      ASSERT_EQ(lwm2m_primitive_get(0, &id, &p), 0);
      EXPECT_EQ(id, OSTRA_NIMB_TO_CL_GET_STAT_REQ);
      // get_stat has posted the request, but the answer is produced here, when the agent's task
      // feeds it to the state machine. on_task waits for that task to end, so a and b are complete
      // when they are compared.
      ASSERT_EQ(ostra_lwm2m_state_machine_update(id, p), 0);
      // An indication: the server registered.
      auto *si = static_cast<lwm2m_srv_info *>(nimb_os_calloc(1, sizeof(lwm2m_srv_info)));
      *si = {4, 1};
      ASSERT_EQ(ostra_lwm2m_state_machine_update(OSTRA_REGISTERED_IND, si), 0);
      EXPECT_EQ(lwm2m_sm_free(), 0);
    });
    EXPECT_EQ(a.events, (std::vector<uint32_t>{NIMB_LWM2M_GET_STAT_RES, NIMB_LWM2M_SRV_INFO_IND}));
    EXPECT_EQ(b.events, (std::vector<uint32_t>{NIMB_LWM2M_SRV_INFO_IND}));
    // A closed handle hears nothing more, an answer to it included.
    void *closed = hb;
    ASSERT_EQ(nimb_lwm2m_deinit(hb), 1);
    // The first argument picks the receiver: a closed handle reaches nobody, while null in the
    // next call means every open handle. So a goes from two calls to three and b stays at one.
    nimb_lwm2m_forward_event(closed, NIMB_LWM2M_GET_STAT_RES, nullptr, 0);
    nimb_lwm2m_forward_event(nullptr, NIMB_LWM2M_RING_IND, nullptr, 0);
    EXPECT_EQ(a.calls, 3);
    EXPECT_EQ(b.calls, 1);
  });
}

TEST(Lwm2mApi, AWriteCopiesItsDataAndANotReadyQueueAnswers0) {
  lat::boot([] {
    seen s;
    NIMB_LWM2M_HANDLE h = nullptr;
    ASSERT_EQ(nimb_lwm2m_init(&h, note, &s), 1);
    ASSERT_EQ(setTaskIdentifier(21, 0), 0);
    ASSERT_EQ(setTaskCurrentAction(21, 2), 0);
    NIMB_LWM2M_URI_T uri = {3, 3, 0, 1, 0};
    char text[] = "abc";
    EXPECT_EQ(nimb_lwm2m_write(h, &uri, text, 3), 0) << "no queue yet";
    ASSERT_EQ(lwm2m_primitive_create(0), 0);
    ASSERT_EQ(nimb_lwm2m_write(h, &uri, text, 3), 1);
    // Changed after the post and before the get: a request that merely pointed at text would give
    // "Xbc" below.
    text[0] = 'X';
    uint8_t id = 0;
    void *p = nullptr;
    ASSERT_EQ(lwm2m_primitive_get(0, &id, &p), 0);
    auto *q = static_cast<lwm2m_data_request *>(p);
    EXPECT_EQ(id, OSTRA_NIMB_TO_CL_WRITE_REQ);
    EXPECT_EQ(q->handle, h);
    EXPECT_EQ(q->resource, 1);
    EXPECT_EQ(std::string(static_cast<char *>(q->data), q->data_length), "abc");
    nimb_os_free(q->data);
    nimb_os_free(q);
  });
}

TEST(Lwm2mApi, ServerSwitchChecksTypeUriAndKnownServer) {
  lat::boot([] {
    ASSERT_EQ(lwm2m_primitive_create(0), 0);
    seen s;
    NIMB_LWM2M_HANDLE h = nullptr;
    ASSERT_EQ(nimb_lwm2m_init(&h, note, &s), 1);
    NIMB_LWM2M_STS_REQ_T q = {0, nullptr, 0, 0, 11};
    EXPECT_EQ(nimb_lwm2m_sts(h, &q), -2) << "agent 0 has no configuration";
    lwm2m_client_record record = {};
    ASSERT_EQ(setTaskIdentifier(21, 0), 0);
    ASSERT_EQ(setTaskClientRecord(21, &record), 0);
    ASSERT_EQ(setTaskCurrentAction(21, 2), 0);
    // Slot 21 now runs agent 0 with a record, so the answer moves from -2, no configuration, to 0,
    // a server that is not known.
    q.server_id = 13;
    EXPECT_EQ(nimb_lwm2m_sts(h, &q), 0);
    EXPECT_TRUE(lat::traced("server specified not existent"));
    const char *http = "http://dm.example:80";
    q = {1, http, static_cast<uint32_t>(strlen(http)), 0, 0};
    EXPECT_EQ(nimb_lwm2m_sts(h, &q), 0);
    EXPECT_TRUE(lat::traced("malformed URL"));
    q.type = 3;
    EXPECT_EQ(nimb_lwm2m_sts(h, &q), -1);
    q = {1, "coap", 4, 0, 0};
    EXPECT_EQ(nimb_lwm2m_sts(h, &q), 0) << "a prefix of the scheme is no URI";
    EXPECT_TRUE(queue_empty(0));
    const char *uri = "coaps://dm.example:5684";
    q = {2, uri, static_cast<uint32_t>(strlen(uri)), 1, 0};
    ASSERT_EQ(nimb_lwm2m_sts(h, &q), 1);
    uint8_t id = 0;
    void *p = nullptr;
    ASSERT_EQ(lwm2m_primitive_get(0, &id, &p), 0);
    auto *d = static_cast<lwm2m_data_request *>(p);
    EXPECT_EQ(id, OSTRA_NIMB_TO_CL_STS_REQ);
    EXPECT_EQ(d->uri_length, 3);
    // The data is the 23-character URI with a comma and a digit added, 25 characters in all, and
    // is read by data_length, not up to a terminator. It is allocated apart from the request, so
    // both are freed.
    EXPECT_EQ(std::string(static_cast<char *>(d->data), d->data_length), "coaps://dm.example:5684,1");
    nimb_os_free(d->data);
    nimb_os_free(d);
    // record lives on this lambda's stack, so the slot must let go of it before the lambda
    // returns.
    setTaskClientRecord(21, nullptr);
  });
}

}  // namespace
