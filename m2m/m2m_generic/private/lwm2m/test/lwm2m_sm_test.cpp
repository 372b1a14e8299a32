// The agent state machine: every state and primitive of its table from a
// fresh record, the session timing at its boundaries, the ring that holds
// back events until the next tick, a stop while registering and the loss
// and return of the PDP context as the client core reports them, and the
// answers of the execution requests.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "lwm2m_agent_env.h"
#include "nimb_lwm2m.h"
#include "nimb_os.h"
#include "ostra_lwm2m_core_port.h"
#include "ostra_lwm2m_init.h"
#include "ostra_lwm2m_obj_if_monitor.h"
#include "ostra_lwm2m_primitive.h"
#include "ostra_lwm2m_state_machine.h"
#include "ostra_lwm2m_utils_files.h"

namespace {

struct event {
  uint32_t id;
  void *handle;
  std::vector<uint8_t> bytes;
};
std::vector<event> g_events;
int g_registrations;

void record(void *handle, uint32_t id, uint32_t size, void *payload, void *) {
  const auto *b = static_cast<const uint8_t *>(payload);
  g_events.push_back({id, handle, std::vector<uint8_t>(b, b + size)});
}

std::vector<uint32_t> ids() {
  std::vector<uint32_t> v;
  for (const auto &e : g_events) v.push_back(e.id);
  return v;
}

int32_t count_registration(void *) { return ++g_registrations, 0; }
lwm2m_core_ops core_ops() {
  lwm2m_core_ops o = {};
  o.start_registration = count_registration;
  return o;
}
const lwm2m_core_ops kCore = core_ops();

// Runs body on an agent task with a fresh record and one handle.
void on_agent(uint8_t agent, uint8_t automatic, const std::function<void(NIMB_LWM2M_HANDLE)> &body,
              const lwm2m_core_ops *ops = &kCore) {
  lat::boot([&] {
    lat::on_task(agent == 0 ? "KRV" : "VZW", [&] {
      g_events.clear();
      g_registrations = 0;
      ostra_lwm2m_core_ops_set(ops);
      ASSERT_EQ(setTaskIdentifier(0, agent), 0);
      ASSERT_EQ(lwm2m_sm_init(agent, nullptr, automatic), 0);
      NIMB_LWM2M_HANDLE h = nullptr;
      ASSERT_EQ(nimb_lwm2m_init(&h, record, nullptr), 1);
      body(h);
      EXPECT_EQ(lwm2m_sm_free(), 0);
      ostra_lwm2m_core_ops_set(nullptr);
    });
  });
}

void *enable_rec(NIMB_LWM2M_HANDLE h, uint8_t mode, uint8_t exp = 5, uint8_t rel = 5) {
  auto *r = static_cast<lwm2m_enable_record *>(nimb_os_calloc(1, sizeof(lwm2m_enable_record)));
  *r = {h, mode, 3, exp, rel};
  return r;
}
void *handle_rec(NIMB_LWM2M_HANDLE h, uint8_t v) {
  auto *r = static_cast<lwm2m_handle_request *>(nimb_os_calloc(1, sizeof(lwm2m_handle_request)));
  *r = {h, v};
  return r;
}
void *srv(uint8_t ev, uint16_t ssid = 101) {
  auto *r = static_cast<lwm2m_srv_info *>(nimb_os_calloc(1, sizeof(lwm2m_srv_info)));
  *r = {ev, ssid};
  return r;
}
void *mon_ind() {
  auto *r = static_cast<lwm2m_monitor_ind *>(nimb_os_calloc(1, sizeof(lwm2m_monitor_ind)));
  *r = {3, 0, 13, 0};
  return r;
}
void *nfy_ind() {
  auto *r = static_cast<lwm2m_nfyack_ind *>(nimb_os_calloc(1, sizeof(lwm2m_nfyack_ind)));
  *r = {3, 0, 13, 0, 101, 1};
  return r;
}

enum payload_kind { P_NONE, P_ENABLE0, P_ENABLE1, P_DISABLE, P_ACK1, P_ACK2, P_ACK3, P_SRV, P_MON, P_NFY, P_STAT };

struct row {
  const char *what;
  uint8_t state, automatic, ack_mode;
  uint8_t primitive;
  payload_kind payload;
  uint8_t server_event;
  uint8_t state_after, client_after;
  std::vector<uint32_t> events;
  int result;  // of the answer (first event), -1 none
  int registrations;
};

const row kRows[] = {
    {"enable without ack", 1, 0, 0, 1, P_ENABLE0, 0, 3, 3, {0}, 0, 1},
    {"enable with ack rings", 1, 0, 0, 1, P_ENABLE1, 0, 2, 0, {0, 60}, 0, 1},
    {"enable when enabled", 3, 0, 0, 1, P_ENABLE0, 0, 3, 0, {0}, 4, 0},
    {"enable of a carrier agent", 1, 1, 0, 1, P_ENABLE0, 0, 1, 0, {0}, 4, 0},
    {"disable while active", 3, 0, 0, 2, P_DISABLE, 0, 6, 5, {1}, 0, 0},
    {"disable while idle waits for the ack", 4, 0, 1, 2, P_DISABLE, 0, 5, 0, {1, 60}, 0, 0},
    {"disable while waiting", 2, 0, 1, 2, P_DISABLE, 0, 5, 0, {1, 60}, 0, 0},
    {"disable without a state", 0, 0, 0, 2, P_DISABLE, 0, 0, 0, {1}, 4, 0},
    {"disable when disabled", 1, 0, 0, 2, P_DISABLE, 0, 1, 0, {1}, 0, 0},
    {"disable of a carrier agent", 1, 1, 0, 2, P_DISABLE, 0, 1, 0, {1}, 4, 0},
    {"disable while deregistering", 6, 0, 0, 2, P_DISABLE, 0, 6, 0, {1}, 0, 0},
    {"ack of the ring", 2, 0, 1, 4, P_ACK1, 0, 3, 0, {2}, 0, 0},
    {"ack of the disable", 5, 0, 1, 4, P_ACK1, 0, 6, 5, {2}, 0, 0},
    {"defer", 2, 0, 1, 4, P_ACK2, 0, 2, 0, {2}, 5, 0},
    {"other ack action", 5, 0, 1, 4, P_ACK3, 0, 5, 0, {2}, 5, 0},
    {"ack without a ring", 3, 0, 1, 4, P_ACK1, 0, 3, 0, {2}, 4, 0},
    {"get status", 3, 0, 0, 5, P_STAT, 0, 3, 0, {8}, 0, 0},
    {"registering while idle rings", 4, 0, 1, 60, P_SRV, 3, 2, 3, {63, 60}, -1, 0},
    {"registering while active", 3, 0, 0, 60, P_SRV, 3, 3, 3, {63}, -1, 0},
    {"registered", 3, 0, 0, 61, P_SRV, 4, 3, 4, {63}, -1, 0},
    {"update while idle rings", 4, 0, 1, 62, P_NONE, 0, 2, 0, {60}, -1, 0},
    {"update while disabled", 1, 0, 0, 62, P_NONE, 0, 1, 0, {}, -1, 0},
    {"update of a carrier agent", 1, 1, 0, 62, P_NONE, 0, 1, 0, {}, -1, 0},
    {"sms push while idle rings", 4, 0, 1, 63, P_NONE, 0, 2, 0, {60}, -1, 0},
    {"sms push while active", 3, 0, 1, 63, P_NONE, 0, 3, 0, {}, -1, 0},
    {"sms push while disabled", 1, 0, 0, 63, P_NONE, 0, 1, 0, {}, -1, 0},
    {"notify while idle rings", 4, 0, 1, 64, P_NONE, 0, 2, 0, {60}, -1, 0},
    {"deregistered while active with ack", 3, 0, 1, 65, P_SRV, 6, 4, 0, {63, 61}, -1, 0},
    {"deregistered while active", 3, 0, 0, 65, P_SRV, 6, 3, 0, {63}, -1, 0},
    {"deregistered ends the disable", 6, 0, 1, 65, P_SRV, 6, 1, 0, {63, 61}, -1, 0},
    {"deregistered unexpected", 1, 0, 0, 65, P_SRV, 6, 1, 0, {63}, -1, 0},
    {"reset timeout", 3, 0, 0, 66, P_NONE, 0, 3, 0, {}, -1, 0},
    {"server event while idle rings", 4, 0, 1, 68, P_SRV, 9, 2, 0, {60}, -1, 0},
    {"server suspended while idle", 4, 0, 1, 68, P_SRV, 8, 4, 0, {63, 61}, -1, 0},
    {"server event while active", 3, 0, 1, 68, P_SRV, 4, 3, 0, {63}, -1, 0},
    {"server event without a status", 3, 0, 1, 68, P_SRV, 5, 3, 0, {}, -1, 0},
    {"monitor while active", 3, 0, 0, 69, P_MON, 0, 3, 0, {64}, -1, 0},
    {"monitor while disabled", 1, 0, 0, 69, P_MON, 0, 1, 0, {64}, -1, 0},
    {"monitor while deregistering", 6, 0, 0, 69, P_MON, 0, 6, 0, {}, -1, 0},
    {"notify ack while idle", 4, 0, 1, 70, P_NFY, 0, 4, 0, {65}, -1, 0},
    {"notify ack of a carrier agent", 1, 1, 0, 70, P_NFY, 0, 1, 0, {65}, -1, 0},
    {"notify ack while disabled", 1, 0, 0, 70, P_NFY, 0, 1, 0, {}, -1, 0},
    {"error", 3, 0, 0, 71, P_NONE, 0, 1, 0, {}, -1, 0},
};

TEST(Lwm2mStateMachine, EveryRowOfTheTable) {
  for (const row &r : kRows) {
    SCOPED_TRACE(r.what);
    on_agent(0, r.automatic, [&](NIMB_LWM2M_HANDLE h) {
      lwm2m_state_machine_record *sm = lwm2m_sm_record();
      ASSERT_NE(sm, nullptr);
      sm->state = r.state;
      sm->ack_mode = r.ack_mode;
      void *m = nullptr;
      switch (r.payload) {
        case P_ENABLE0: m = enable_rec(h, 0); break;
        case P_ENABLE1: m = enable_rec(h, 1); break;
        case P_DISABLE: case P_STAT: m = handle_rec(h, 0); break;
        case P_ACK1: m = handle_rec(h, 1); break;
        case P_ACK2: m = handle_rec(h, 2); break;
        case P_ACK3: m = handle_rec(h, 3); break;
        case P_SRV: m = srv(r.server_event); break;
        case P_MON: m = mon_ind(); break;
        case P_NFY: m = nfy_ind(); break;
        default: break;
      }
      ASSERT_EQ(ostra_lwm2m_state_machine_update(r.primitive, m), 0);
      EXPECT_EQ(sm->state, r.state_after);
      EXPECT_EQ(sm->client_state, r.client_after);
      EXPECT_EQ(ids(), r.events);
      if (r.result >= 0 && !g_events.empty()) {
        EXPECT_EQ(g_events[0].bytes[0], r.result);
        EXPECT_EQ(g_events[0].handle, h) << "an answer goes to its requester";
      }
      EXPECT_EQ(g_registrations, r.registrations);
    });
  }
}

TEST(Lwm2mStateMachine, ServerStatusAndRingCarryTheirFields) {
  on_agent(0, 0, [](NIMB_LWM2M_HANDLE) {
    lwm2m_state_machine_record *sm = lwm2m_sm_record();
    sm->state = LWM2M_SM_IDLE;
    sm->ack_mode = 1;
    sm->apn_class = 3;
    ASSERT_EQ(ostra_lwm2m_state_machine_update(OSTRA_SRV_INFO_IND, srv(3, 0x1234)), 0);
    ASSERT_EQ(ids(), (std::vector<uint32_t>{63, 60}));
    NIMB_LWM2M_SRV_INFO_IND_T s;
    ASSERT_EQ(g_events[0].bytes.size(), sizeof s);
    memcpy(&s, g_events[0].bytes.data(), sizeof s);
    EXPECT_EQ(s.status, 3);
    EXPECT_EQ(s.short_server_id, 0x1234);
    EXPECT_EQ(g_events[1].bytes[0], 1) << "ring type";
    EXPECT_EQ(g_events[1].bytes[1], 3) << "apn class";
  });
}

TEST(Lwm2mStateMachine, ARingHoldsBackEventsUntilTheNextTick) {
  on_agent(0, 0, [](NIMB_LWM2M_HANDLE h) {
    ASSERT_EQ(ostra_lwm2m_state_machine_update(OSTRA_NIMB_TO_CL_ENABLE_REQ, enable_rec(h, 1)), 0);
    ASSERT_EQ(ids(), (std::vector<uint32_t>{0, 60}));
    g_events.clear();
    // A second ring and a server event right after it are not delivered.
    ASSERT_EQ(ostra_lwm2m_state_machine_update(OSTRA_SRV_INFO_IND, srv(1)), 0);
    EXPECT_TRUE(g_events.empty());
    ASSERT_EQ(ostra_lwm2m_state_machine_update(OSTRA_MSG_NONE, nullptr), 0);
    ASSERT_EQ(ostra_lwm2m_state_machine_update(OSTRA_SRV_INFO_IND, srv(1)), 0);
    EXPECT_EQ(ids(), (std::vector<uint32_t>{63}));
  });
}

TEST(Lwm2mStateMachine, AnActiveSessionGoesIdleOnceTheReleaseTimeHasPassed) {
  on_agent(0, 0, [](NIMB_LWM2M_HANDLE h) {
    const uint32_t t0 = 1700000000u;
    lat::set_clock(t0);
    ASSERT_EQ(ostra_lwm2m_state_machine_update(OSTRA_NIMB_TO_CL_ENABLE_REQ, enable_rec(h, 1, 2, 3)), 0);
    lwm2m_state_machine_record *sm = lwm2m_sm_record();
    EXPECT_EQ(sm->expiration, 2);
    EXPECT_EQ(sm->release, 3);
    ASSERT_EQ(ostra_lwm2m_state_machine_update(OSTRA_NIMB_TO_CL_ACK_REQ, handle_rec(h, 1)), 0);
    ASSERT_EQ(sm->state, LWM2M_SM_ACTIVE);
    // Within the expiration after the ring every tick restarts the idle time.
    lat::set_clock(t0 + 1);
    ostra_lwm2m_state_machine_update(OSTRA_MSG_NONE, nullptr);
    lat::set_clock(t0 + 3);
    ostra_lwm2m_state_machine_update(OSTRA_MSG_NONE, nullptr);
    EXPECT_EQ(sm->state, LWM2M_SM_ACTIVE) << "one second short of the release";
    g_events.clear();
    lat::set_clock(t0 + 4);
    ostra_lwm2m_state_machine_update(OSTRA_MSG_NONE, nullptr);
    EXPECT_EQ(sm->state, LWM2M_SM_IDLE);
    EXPECT_EQ(ids(), (std::vector<uint32_t>{61}));
  });
}

TEST(Lwm2mStateMachine, GuardTimesOutsideOneToHundredBecomeFive) {
  on_agent(0, 0, [](NIMB_LWM2M_HANDLE h) {
    ASSERT_EQ(ostra_lwm2m_state_machine_update(OSTRA_NIMB_TO_CL_ENABLE_REQ, enable_rec(h, 1, 0, 101)), 0);
    EXPECT_EQ(lwm2m_sm_record()->expiration, 5);
    EXPECT_EQ(lwm2m_sm_record()->release, 5);
    uint32_t v = 0;
    EXPECT_EQ(lwm2m_sm_get_ack_info(1, &v), 0);
    EXPECT_EQ(v, 5u);
    EXPECT_EQ(lwm2m_sm_get_ack_info(2, &v), -1);
  });
}

TEST(Lwm2mStateMachine, AStopWhileRegisteringEndsDisabled) {
  on_agent(0, 0, [](NIMB_LWM2M_HANDLE h) {
    lwm2m_state_machine_record *sm = lwm2m_sm_record();
    ASSERT_EQ(ostra_lwm2m_state_machine_update(OSTRA_NIMB_TO_CL_ENABLE_REQ, enable_rec(h, 0)), 0);
    ASSERT_EQ(ostra_lwm2m_state_machine_update(OSTRA_REGISTERING_IND, srv(3)), 0);
    EXPECT_EQ(sm->client_state, LWM2M_CL_REGISTERING);
    EXPECT_EQ(ostra_lwm2m_utils_files_exists("lwm2m_enabled"), 0);
    ASSERT_EQ(ostra_lwm2m_state_machine_update(OSTRA_NIMB_TO_CL_DISABLE_REQ, handle_rec(h, 0)), 0);
    EXPECT_EQ(sm->state, LWM2M_SM_DEREGISTERING);
    EXPECT_EQ(lwm2m_sm_in_deregistration(), 1);
    EXPECT_NE(ostra_lwm2m_utils_files_exists("lwm2m_enabled"), 0) << "a done disable removes the marker";
    EXPECT_EQ(lwm2m_sm_take_forced_dereg(), 1);
    EXPECT_EQ(lwm2m_sm_take_forced_dereg(), 0) << "forced once";
    // The registration that was running answers before the deregistration.
    ASSERT_EQ(ostra_lwm2m_state_machine_update(OSTRA_REGISTERED_IND, srv(4)), 0);
    EXPECT_EQ(sm->state, LWM2M_SM_DEREGISTERING);
    ASSERT_EQ(ostra_lwm2m_state_machine_update(OSTRA_DEREGISTERED_IND, srv(6)), 0);
    EXPECT_EQ(sm->state, LWM2M_SM_DISABLED);
    EXPECT_EQ(sm->client_state, LWM2M_CL_DISABLED);
    EXPECT_EQ(sm->dereg_forced, 0);
    EXPECT_EQ(lwm2m_sm_is_enabled(), 0);
  });
}

TEST(Lwm2mStateMachine, PdpLossAndRecoveryRegisterAgain) {
  on_agent(1, 1, [](NIMB_LWM2M_HANDLE) {
    lwm2m_state_machine_record *sm = lwm2m_sm_record();
    ASSERT_EQ(ostra_lwm2m_state_machine_update(OSTRA_REGISTERING_IND, srv(3)), 0);
    ASSERT_EQ(ostra_lwm2m_state_machine_update(OSTRA_REGISTERED_IND, srv(4)), 0);
    EXPECT_EQ(sm->client_state, LWM2M_CL_REGISTERED);
    // The context goes: the core drops the registration.
    g_events.clear();
    ASSERT_EQ(ostra_lwm2m_state_machine_update(OSTRA_DEREGISTERED_IND, srv(6)), 0);
    EXPECT_FALSE(lat::traced("Unexpected DEREGISTERED event")) << "a carrier agent expects it";
    EXPECT_EQ(ids(), (std::vector<uint32_t>{63}));
    EXPECT_EQ(g_events[0].bytes[0], 0) << "deregistered status";
    EXPECT_EQ(lwm2m_sm_is_enabled(), 1) << "a carrier agent stays enabled";
    // It comes back: a new registration.
    ASSERT_EQ(ostra_lwm2m_state_machine_update(OSTRA_REGISTERING_IND, srv(3)), 0);
    ASSERT_EQ(ostra_lwm2m_state_machine_update(OSTRA_REGISTERED_IND, srv(4)), 0);
    EXPECT_EQ(sm->client_state, LWM2M_CL_REGISTERED);
    EXPECT_EQ(sm->state, LWM2M_SM_DISABLED);
  });
}

TEST(Lwm2mStateMachine, EnableWritesTheMarkerAndEnableReadAnswersTheSettings) {
  on_agent(0, 0, [](NIMB_LWM2M_HANDLE h) {
    ASSERT_EQ(ostra_lwm2m_state_machine_update(OSTRA_NIMB_TO_CL_ENABLE_REQ, enable_rec(h, 1, 7, 9)), 0);
    lwm2m_generic_data v = {};
    ASSERT_EQ(getContentFromFileAsValue("lwm2m_enabled", &v), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(v.data), v.length), "3,1,7,9");
    ostra_lwm2m_utils_free_generic_data(&v);
    g_events.clear();
    ASSERT_EQ(ostra_lwm2m_state_machine_update(OSTRA_NIMB_TO_CL_ENABLE_READ_REQ, enable_rec(h, 0)), 0);
    ASSERT_EQ(ids(), (std::vector<uint32_t>{0}));
    NIMB_LWM2M_ENABLE_RES_T a;
    ASSERT_EQ(g_events[0].bytes.size(), 16u);
    memcpy(&a, g_events[0].bytes.data(), sizeof a);
    EXPECT_EQ(a.state, LWM2M_SM_ACK_WAIT);
    EXPECT_EQ(a.ack_mode, 1);
    EXPECT_EQ(a.expiration, 7);
    EXPECT_EQ(a.release, 9);
    EXPECT_STREQ(a.state_name, "\"WAIT\"");
  });
}

// The object interface of these tests: one resource /3/0/13 of 4 bytes.
uint8_t g_value[4] = {1, 2, 3, 4};
int32_t fake_read(const lwm2m_core_uri *u, void *buf, uint32_t *len) {
  if (u->object != 3 || u->resource != 13) return -1;
  uint32_t room = *len;
  *len = sizeof g_value;
  if (room >= sizeof g_value) memcpy(buf, g_value, sizeof g_value);
  return 0;
}
int32_t fake_get(const lwm2m_core_uri *u, void *buf, uint32_t *len) {
  if (u->resource != 13) return -6;
  return fake_read(u, buf, len);
}
int32_t fake_create(uint16_t, uint16_t) { return 0; }
lwm2m_core_ops object_ops() {
  lwm2m_core_ops o = core_ops();
  o.read = fake_read;
  o.get_local = fake_get;
  o.create_instance = fake_create;
  return o;
}
const lwm2m_core_ops kObjects = object_ops();

void *data_req(NIMB_LWM2M_HANDLE h, uint8_t len, uint16_t res, void *data, uint32_t n) {
  auto *q = static_cast<lwm2m_data_request *>(nimb_os_calloc(1, sizeof(lwm2m_data_request)));
  q->handle = h;
  q->uri_length = len;
  q->object = 3;
  q->resource = res;
  q->data = data;
  q->data_length = n;
  return q;
}
void *heap_bytes(std::vector<uint8_t> b) {
  void *p = nimb_os_malloc(static_cast<uint32_t>(b.size()));
  memcpy(p, b.data(), b.size());
  return p;
}

struct exec_row {
  const char *what;
  uint8_t state, primitive, uri_len;
  uint16_t resource;
  int data;  // 0 buffer of 8, 1 buffer of 2, 2 two bytes {0,1}, 3 three bytes, 4 agent 1, 5 agent 0, 6 none
  uint32_t event;
  uint8_t result;
};
const exec_row kExec[] = {
    {"read", 3, 20, 3, 13, 0, 3, 0},
    {"read of an object", 3, 20, 2, 13, 0, 3, 4},
    {"read without a state", 0, 20, 3, 13, 0, 3, 4},
    {"read into a short buffer", 3, 20, 3, 13, 1, 3, 5},
    {"read that fails", 3, 20, 3, 14, 0, 3, 1},
    {"get", 3, 25, 3, 13, 0, 7, 0},
    {"get while disabled", 1, 25, 3, 13, 0, 7, 4},
    {"get of an object", 3, 25, 2, 13, 0, 7, 6},
    {"get of an unknown resource", 3, 25, 3, 14, 0, 7, 6},
    {"get into a short buffer", 3, 25, 3, 13, 1, 7, 4},
    {"set while disabled", 1, 24, 3, 13, 2, 6, 4},
    {"set of an object", 4, 24, 2, 13, 2, 6, 6},
    {"monitor add", 3, 26, 1, 0, 2, 10, 0},
    {"monitor of three bytes", 3, 26, 1, 0, 3, 10, 4},
    {"monitor while disabled", 1, 26, 1, 0, 2, 10, 4},
    {"new instance of this agent", 3, 27, 2, 0, 5, 11, 0},
    {"new instance of another agent", 3, 27, 2, 0, 4, 11, 4},
    {"new instance without data", 3, 27, 2, 0, 6, 11, 4},
    {"exec without an object interface", 3, 22, 3, 13, 6, 5, 1},
};

TEST(Lwm2mStateMachine, ExecutionRequestsAnswerTheirRequester) {
  for (const exec_row &r : kExec) {
    SCOPED_TRACE(r.what);
    on_agent(0, 0, [&](NIMB_LWM2M_HANDLE h) {
      lwm2m_state_machine_record *sm = lwm2m_sm_record();
      sm->state = r.state;
      uint8_t buffer[8] = {};
      void *data = nullptr;
      uint32_t n = 0;
      switch (r.data) {
        case 0: data = buffer, n = 8; break;
        case 1: data = buffer, n = 2; break;
        case 2: data = heap_bytes({0, 1}), n = 2; break;
        case 3: data = heap_bytes({0, 1, 0}), n = 3; break;
        case 4: data = heap_bytes({1, 0}), n = 2; break;
        case 5: data = heap_bytes({0, 0}), n = 2; break;
        default: break;
      }
      ASSERT_EQ(ostra_lwm2m_state_machine_update(r.primitive, data_req(h, r.uri_len, r.resource, data, n)), 0);
      ASSERT_EQ(ids(), (std::vector<uint32_t>{r.event}));
      EXPECT_EQ(g_events[0].bytes[0], r.result);
      if (r.primitive == 20 && r.result == 0) {
        NIMB_LWM2M_READ_RES_T a;
        memcpy(&a, g_events[0].bytes.data(), sizeof a);
        EXPECT_EQ(a.length, 4u);
        EXPECT_EQ(memcmp(buffer, g_value, 4), 0);
      }
    }, &kObjects);
  }
}

TEST(Lwm2mStateMachine, MonitorListReadsTheObjectsAdded) {
  on_agent(0, 0, [](NIMB_LWM2M_HANDLE h) {
    lwm2m_sm_record()->state = LWM2M_SM_ACTIVE;
    for (uint16_t obj : {3, 4}) {
      auto *q = static_cast<lwm2m_data_request *>(data_req(h, 1, 0, heap_bytes({0, 1}), 2));
      q->object = obj;
      ASSERT_EQ(ostra_lwm2m_state_machine_update(OSTRA_NIMB_TO_CL_MON_REQ, q), 0);
    }
    g_events.clear();
    ASSERT_EQ(ostra_lwm2m_state_machine_update(OSTRA_NIMB_TO_CL_MON_REQ, data_req(h, 1, 0, heap_bytes({1, 0}), 2)), 0);
    ASSERT_EQ(ids(), (std::vector<uint32_t>{10}));
    // The list is valid during the callback only; its entry count is kept.
    NIMB_LWM2M_MON_RES_T a;
    memcpy(&a, g_events[0].bytes.data(), sizeof a);
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(a.action, 1);
    EXPECT_EQ(a.entries, 2);
  });
}

TEST(Lwm2mStateMachine, NotifyAckListWithoutABufferIsAnswered5) {
  on_agent(0, 0, [](NIMB_LWM2M_HANDLE h) {
    auto *q = static_cast<lwm2m_nfyack_list_request *>(nimb_os_calloc(1, sizeof(lwm2m_nfyack_list_request)));
    *q = {h, 0, nullptr, 3};
    ASSERT_EQ(ostra_lwm2m_state_machine_update(OSTRA_NIMB_TO_CL_NFYACK_LIST, q), 0);
    ASSERT_EQ(ids(), (std::vector<uint32_t>{14}));
    EXPECT_EQ(g_events[0].bytes[0], 5);
  });
}

TEST(Lwm2mStateMachine, ARequestWithoutItsPayloadIsRefused) {
  on_agent(0, 0, [](NIMB_LWM2M_HANDLE) {
    EXPECT_EQ(ostra_lwm2m_state_machine_update(OSTRA_NIMB_TO_CL_ENABLE_REQ, nullptr), -1);
    EXPECT_TRUE(lat::traced("bad parameters! Got"));
    EXPECT_EQ(lwm2m_sm_record()->state, LWM2M_SM_DISABLED);
  });
}

TEST(Lwm2mStateMachine, StateNamesAreQuoted) {
  char b[10];
  EXPECT_EQ(ostra_lwm2m_state_name(6, b, sizeof b), 1);
  EXPECT_STREQ(b, "\"DEREG\"");
  EXPECT_EQ(ostra_lwm2m_state_name(7, b, sizeof b), 0);
  EXPECT_STREQ(b, "");
}

}  // namespace
