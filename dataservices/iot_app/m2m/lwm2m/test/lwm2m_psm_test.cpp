// Power-saving coordination against the PSM daemon itself (its client list
// shows the vote): registered servers whose windows are known give one
// vote; a change withdraws it; recent activity keeps the client awake; the
// voted range runs out.
#include <gtest/gtest.h>

#include "efs.h"
#include "lwm2m_core.h"
#include "lwm2m_fake_objects.h"
#include "lwm2m_service.h"
#include "psm_env.h"

namespace {

using lwm2m_fake::object;
using lwm2m_fake::value;

uint32_t g_now = 100000;

void on_status(psm_status_msg *) {}

struct client {
  object security{0}, server{1}, acl{2}, device{3};
  lwm2m_context_t *ctx = nullptr;
  int dummy = 0;
  int32_t psmId = -1;
  client() {
    lwm2m_services = lwm2m_core_services{};
    lwm2m_neighbours = lwm2m_service_neighbours{};
    lwm2m_core_config_defaults();
    lwm2m_service_config_defaults();
    lwm2m_config.PER_REGSTATUS_FEAT = 0;
    lwm2m_services.gettime = [] { return g_now; };
    lwm2m_services.sms_report_register = [] { return 0; };
    lwm2m_service_install();
    ctx = lwm2m_init(&dummy);
    lwm2m_client_context = ctx;
    lwm2m_object_t *objs[] = {&security.rec, &server.rec, &acl.rec, &device.rec};
    EXPECT_EQ(lwm2m_configure(ctx, nullptr, 4, objs), COAP_NO_ERROR);
    for (int k = 0; k < 2; k++) {
      security.add(static_cast<uint16_t>(k), lwm2m_fake::security("coap://127.0.0.1:5683", false, 101 + k));
      server.add(static_cast<uint16_t>(k), lwm2m_fake::server(101 + k, 3600));
    }
    EXPECT_EQ(object_getServers(ctx), 0);
    for (lwm2m_server_t *s = ctx->serverList; s; s = s->next) {
      s->status = STATE_REGISTERED;
      s->registration = g_now;
    }
    ctx->state = STATE_READY;
    lwm2m_psm_feature = 1;
    EXPECT_EQ(psm_client_register(&psmId, on_status), 0);
    EXPECT_EQ(lwm2m_psm_init(ctx), 0);
    ctx->psmContext->clientId = psmId;
  }
  ~client() {
    lwm2m_psm_deinit(ctx);
    lwm2m_psm_feature = 0;
    lwm2m_close(ctx);
    lwm2m_client_context = nullptr;
    lwm2m_services = lwm2m_core_services{};
  }
};

TEST(Lwm2mPsm, TheClientVotesWhenEveryWindowIsKnownAndWithdrawsOnAChange) {
  psmt::run([] {
    efs_mkdir("/ril", 0777);
    efs_mkdir("/ril/psm", 0777);
    psm_nexo_config().psm_enabled = {1, 1};
    psm_nexo_config().oos_duration = {1, 1200};
    psm_state().modem_state = 3;
    g_now = 100000;
    lwm2m_last_active_time = g_now;
    client k;
    psmt::ack_health_checks({k.psmId});
    ASSERT_EQ(lwm2m_psm_add_node(k.ctx, 101, nullptr, LWM2M_PSM_NODE_SERVER), 0);
    ASSERT_EQ(lwm2m_psm_add_node(k.ctx, 102, nullptr, LWM2M_PSM_NODE_SERVER), 0);
    lwm2m_psm_context_t *p = k.ctx->psmContext;

    // Awake: the last notification went out just now.
    uint32_t timeout = 1000;
    lwm2m_psm_step(k.ctx, g_now, &timeout);
    psmt::pump();
    EXPECT_EQ(p->voted, 0);
    EXPECT_EQ(psm_list_check_client_voted(k.psmId), 0);
    EXPECT_EQ(timeout, 60u) << "the step waits for the inactivity timeout";

    // Once idle: lifetime 3600, 5 % and the 30 s guard: 3420 to 3570 s
    // after the registration; less the boot-up time.
    g_now += 60;
    lwm2m_psm_update_node(k.ctx, 0, nullptr, 0, LWM2M_PSM_ALL_CHANGED);
    timeout = 1000;
    lwm2m_psm_step(k.ctx, g_now, &timeout);
    psmt::pump();
    ASSERT_EQ(p->voted, 1);
    EXPECT_EQ(psm_list_check_client_voted(k.psmId), 1) << "the daemon holds the vote";
    EXPECT_EQ(p->wakeStart, 3420u - 60u - 5u);
    EXPECT_EQ(p->wakeEnd, 3570u - 60u - 5u);
    EXPECT_EQ(lwm2m_psm_has_changes(k.ctx), 0);

    // A change (a server's lifetime) withdraws the vote at once.
    k.ctx->serverList->lifetime = 7200;
    EXPECT_EQ(lwm2m_psm_update_node(k.ctx, 101, nullptr, LWM2M_PSM_NODE_SERVER, LWM2M_PSM_CHANGED), 0);
    psmt::pump();
    EXPECT_EQ(p->voted, 0);
    EXPECT_EQ(psm_list_check_client_voted(k.psmId), 0);
    // The vote used up the other server's window: until that server's node
    // is computed again nothing is voted, and the module stays awake.
    lwm2m_psm_step(k.ctx, g_now, &timeout);
    psmt::pump();
    EXPECT_EQ(p->voted, 0);
    EXPECT_EQ(lwm2m_psm_update_node(k.ctx, 102, nullptr, LWM2M_PSM_NODE_SERVER, LWM2M_PSM_RECOMPUTE), 0);
    lwm2m_psm_step(k.ctx, g_now, &timeout);
    psmt::pump();
    EXPECT_EQ(p->voted, 1);
    EXPECT_EQ(psm_list_check_client_voted(k.psmId), 1);
    EXPECT_EQ(p->wakeStart, 3420u - 60u - 5u) << "the optimal interval over both windows";

    // The voted range runs out: the step withdraws its record of the vote.
    uint32_t votedAt = p->voteTime;
    timeout = 100000;
    lwm2m_psm_step(k.ctx, votedAt + p->wakeStart + 4, &timeout);
    EXPECT_EQ(p->voted, 1);
    EXPECT_EQ(timeout, 1u);
    lwm2m_psm_step(k.ctx, votedAt + p->wakeStart + 5, &timeout);
    EXPECT_EQ(p->voted, 0);

    // A server node marked for removal goes at the next computation.
    EXPECT_EQ(lwm2m_psm_remove_node(k.ctx, 102, nullptr, LWM2M_PSM_NODE_SERVER), 0);
    lwm2m_psm_compute(k.ctx);
    EXPECT_EQ(lwm2m_psm_find_node(k.ctx, 102, nullptr, LWM2M_PSM_NODE_SERVER), nullptr);
    EXPECT_EQ(p->nodeCount, 1);
    EXPECT_EQ(lwm2m_psm_remove_node(k.ctx, 102, nullptr, LWM2M_PSM_NODE_SERVER), -7);
  });
}

// The core's reports: a server whose registration update is already due
// keeps the module awake; with two servers a vote needs both windows, and a
// report of either withdraws it; the report of every server's timers after
// the last exchange lets the module sleep once the client has idled.
TEST(Lwm2mPsm, ReportsVoteOnlyWhenNoServerIsDue) {
  psmt::run([] {
    efs_mkdir("/ril", 0777);
    efs_mkdir("/ril/psm", 0777);
    psm_nexo_config().psm_enabled = {1, 1};
    psm_nexo_config().oos_duration = {1, 1200};
    psm_state().modem_state = 3;
    g_now = 200000;
    client k;
    psmt::ack_health_checks({k.psmId});
    lwm2m_psm_context_t *p = k.ctx->psmContext;
    lwm2m_server_t *first = lwm2m_find_server(k.ctx->serverList, 101);
    lwm2m_server_t *second = lwm2m_find_server(k.ctx->serverList, 102);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    lwm2m_last_active_time = g_now - 61;  // idle past the 60 s inactivity timeout
    auto step = [&] {
      uint32_t timeout = 100000;
      lwm2m_psm_step(k.ctx, g_now, &timeout);
      psmt::pump();
      return timeout;
    };

    // The second server's update window (3420 s after its registration)
    // has begun: it is due, so nothing is voted.
    second->registration = g_now - 3500;
    EXPECT_EQ(lwm2m_psm_report(k.ctx, 101, nullptr, 0, LWM2M_PSM_CHANGED), 0) << "the node is added";
    EXPECT_EQ(lwm2m_psm_report(k.ctx, 102, nullptr, 0, LWM2M_PSM_CHANGED), 0);
    EXPECT_EQ(p->nodeCount, 2);
    step();
    EXPECT_EQ(p->voted, 0);
    EXPECT_EQ(psm_list_check_client_voted(k.psmId), 0) << "a due server keeps the module awake";
    EXPECT_EQ(lwm2m_psm_find_node(k.ctx, 102, nullptr, LWM2M_PSM_NODE_SERVER)->active, 0);

    // Its update went through: both windows are known, one vote over both.
    second->registration = g_now;
    EXPECT_EQ(lwm2m_psm_report(k.ctx, 102, nullptr, LWM2M_PSM_NODE_SERVER, LWM2M_PSM_CHANGED), 0);
    EXPECT_EQ(lwm2m_psm_report(k.ctx, 101, nullptr, LWM2M_PSM_NODE_SERVER, LWM2M_PSM_RECOMPUTE), 0);
    step();
    ASSERT_EQ(p->voted, 1);
    EXPECT_EQ(psm_list_check_client_voted(k.psmId), 1);
    EXPECT_EQ(p->wakeStart, 3420u - 5u);
    EXPECT_EQ(p->nodeCount, 2) << "reports of known servers add no node";

    // An exchange with the first server: the report of every server's
    // timers withdraws the vote, and while the client is active nothing is
    // voted; the step wakes when the inactivity timeout ends.
    g_now += 100;
    lwm2m_last_active_time = g_now;
    first->registration = g_now;
    EXPECT_EQ(lwm2m_psm_report(k.ctx, 101, nullptr, 0, LWM2M_PSM_ALL_CHANGED), 0);
    psmt::pump();
    EXPECT_EQ(p->voted, 0);
    EXPECT_EQ(psm_list_check_client_voted(k.psmId), 0);
    EXPECT_EQ(step(), 60u);
    EXPECT_EQ(p->voted, 0);

    // After the last exchange the client idles: the step paths recompute
    // both servers, and the module may sleep until the earlier window.
    g_now += 60;
    EXPECT_EQ(lwm2m_psm_report(k.ctx, 101, nullptr, 0, LWM2M_PSM_RECOMPUTE), 0);
    EXPECT_EQ(lwm2m_psm_report(k.ctx, 102, nullptr, 0, LWM2M_PSM_RECOMPUTE), 0);
    step();
    ASSERT_EQ(p->voted, 1);
    EXPECT_EQ(psm_list_check_client_voted(k.psmId), 1);
    // Windows 3260-3410 s (second) and 3360-3510 s (first) from now: their
    // overlap, less the boot-up time.
    EXPECT_EQ(p->wakeStart, 3360u - 5u);
    EXPECT_EQ(p->wakeEnd, 3410u - 5u);

    // Refusals: an unknown event, an observation without its path, no
    // context; nothing at all while the coordination is off.
    EXPECT_EQ(lwm2m_psm_report(k.ctx, 101, nullptr, 0, 3), -1);
    EXPECT_EQ(lwm2m_psm_report(k.ctx, 101, nullptr, LWM2M_PSM_NODE_OBSERVATION, LWM2M_PSM_CHANGED), -2);
    lwm2m_context_t bare{};
    EXPECT_EQ(lwm2m_psm_report(&bare, 101, nullptr, 0, LWM2M_PSM_ALL_CHANGED), -2);
    lwm2m_psm_feature = 0;
    EXPECT_EQ(lwm2m_psm_report(k.ctx, 103, nullptr, 0, LWM2M_PSM_CHANGED), 0);
    EXPECT_EQ(lwm2m_psm_find_node(k.ctx, 103, nullptr, LWM2M_PSM_NODE_SERVER), nullptr);
    EXPECT_EQ(p->voted, 1) << "the vote stands";
  });
}

TEST(Lwm2mPsm, StatusEventsSwitchTheCoordinationAndAnswerHealthChecks) {
  psmt::run([] {
    client k;
    lwm2m_psm_context_t *p = k.ctx->psmContext;
    struct c {
      int32_t status, reason;
      uint8_t enabled, modemLoaded;
    } cases[] = {{PSM_STATUS_MODEM_LOADED, 0, 1, 1}, {PSM_STATUS_FEATURE_DISABLED, 0, 0, 1},
                 {PSM_STATUS_FEATURE_ENABLED, 0, 1, 1}, {PSM_STATUS_REJECT, PSM_REJECT_REASON_NOT_ENABLED, 0, 1},
                 {PSM_STATUS_FEATURE_ENABLED, 0, 1, 1}, {PSM_STATUS_MODEM_NOT_LOADED, 0, 1, 0}};
    for (const c &t : cases) {
      psm_status_msg m{k.psmId, t.status, t.reason};
      lwm2m_psm_event(&m);
      EXPECT_EQ(p->enabled, t.enabled) << t.status;
      EXPECT_EQ(p->modemLoaded, t.modemLoaded) << t.status;
    }
    EXPECT_EQ(p->lastRejectReason, static_cast<uint32_t>(PSM_REJECT_REASON_NOT_ENABLED));
    // While disabled the step does nothing.
    p->enabled = 0;
    uint32_t timeout = 7;
    lwm2m_psm_step(k.ctx, g_now, &timeout);
    EXPECT_EQ(p->voted, 0);
    // The status callback only queues: to the command task.
    static std::vector<uint8_t> kinds;
    kinds.clear();
    lwm2m_neighbours.queue_command = [](uint8_t kind, void *arg) {
      kinds.push_back(kind);
      lwm2m_psm_event(static_cast<psm_status_msg *>(arg));
      lwm2m_free(arg);
      return 0;
    };
    psm_status_msg on{k.psmId, PSM_STATUS_FEATURE_ENABLED, 0};
    lwm2m_psm_status_cb(&on);
    EXPECT_EQ(kinds, std::vector<uint8_t>{4});
    EXPECT_EQ(p->enabled, 1);
  });
}

}  // namespace
