// The NEXO service framework over the router's service transport, with the
// modem's client played over the router tests' link: requests decoded and
// answered, the error responses a bad request gets, a refused connection,
// replies to a flow-controlled client held in order, the indication limit,
// a client gone and the service unregistered with requests in flight; and
// the client side closed with requests in flight.
#include <gtest/gtest.h>
#include <stddef.h>
#include <string.h>

#include <vector>

#include "ipc_router_test_xport.h"
#include "kernel_fixture.h"
#include "nexo_cci_xport_ipc.h"
#include "nexo_client.h"
#include "nexo_csi.h"
#include "nexo_csi_xport_ipc.h"
#include "vekt.h"

namespace {

using irt::bytes;

struct echo_req {
  uint32_t value;
};
struct echo_resp {
  uint16_t result;
  uint16_t error;
  uint32_t value;
};
struct tick_ind {
  uint32_t value;
};
const uint8_t kResultType[] = {0x01, 0x00, 0x01, 0x02, 0x20};
const uint8_t kReq[] = {0x81, 0x02, 0x00};
const uint8_t kResp[] = {0x02, 0x07, 0x00, 0x00, 0x00, 0x83, 0x02, offsetof(echo_resp, value)};
const uint8_t kInd[] = {0x81, 0x02, 0x00};
const nexo_idl_type_table_entry kTypes[] = {{4, kResultType}};
const nexo_idl_message_table_entry kMessages[] = {
    {sizeof(echo_req), kReq}, {sizeof(echo_resp), kResp}, {sizeof(tick_ind), kInd}};
const nexo_idl_type_table_object kTable = {1, 3, 1, kTypes, kMessages, nullptr, nullptr};
const nexo_idl_service_message_table_entry kReqs[] = {{0x20, 0, 14}, {0x22, 0, 14}};
const nexo_idl_service_message_table_entry kResps[] = {{0x20, 1, 21}, {0x22, 1, 21}};
const nexo_idl_service_message_table_entry kInds[] = {{0x30, 2, 14}};
constexpr uint32_t kSvcId = 0x55, kVersion = 1, kInstance = 3, kRemote = 3, kClientPort = 20;
const nexo_idl_service_object kService = {6, kVersion, kSvcId, 64, {2, 2, 1}, {kReqs, kResps, kInds}, &kTable, 0,
                                          nullptr};

// What the service saw, and how it answers.
struct svc_log {
  uint32_t connects = 0, disconnects = 0, resumes = 0;
  uint32_t connect_result = 0;
  bool answer = true;
  std::vector<nexo_csi_req_handle> held; // requests left unanswered
  std::vector<void *> gone_conns;
  nexo_csi_client_handle last_client = 0;
} g_log;
int g_conn_token;

uint32_t on_connect(nexo_csi_client_handle client, void *, void **conn) {
  g_log.connects++;
  g_log.last_client = client;
  *conn = &g_conn_token;
  return g_log.connect_result;
}
void on_disconnect(void *conn, void *) {
  g_log.disconnects++;
  g_log.gone_conns.push_back(conn);
}
void on_resume(nexo_csi_client_handle, void *, void *) { g_log.resumes++; }

uint32_t on_echo(void *, nexo_csi_req_handle req, uint32_t msg_id, void *st, uint32_t len, void *) {
  if (len != sizeof(echo_req)) return NEXO_CSI_CB_INTERNAL_ERR;
  if (!g_log.answer) {
    g_log.held.push_back(req);
    return 0;
  }
  echo_resp r{0, 0, static_cast<echo_req *>(st)->value + 1};
  return nexo_csi_send_resp(req, msg_id, &r, sizeof r) == 0 ? 0 : NEXO_CSI_CB_INTERNAL_ERR;
}
uint32_t on_refuse(void *, nexo_csi_req_handle, uint32_t, void *, uint32_t, void *) { return 4; }

const nexo_csi_req_handler_entry kHandlers[] = {{0x22, 1, 0, on_refuse}, {0x20, 1, 0, on_echo}};

vekt_signal_t g_sig;

struct fixture {
  irt::link *link;
  nexo_csi_service_handle handle = 0;
  nexo_csi_os_params os{&g_sig, 1};
  uint32_t port = 0; // the service's router port

  void serve() { ASSERT_EQ(nexo_csi_handle_event(handle, &os), 0u); }
  // A request from the modem's client port, served at once.
  void request(uint32_t txn, uint32_t msg_id, uint32_t value, uint32_t from = kClientPort) {
    bytes m = {NEXO_CTL_REQUEST, (uint8_t)txn, (uint8_t)(txn >> 8), (uint8_t)msg_id, (uint8_t)(msg_id >> 8), 7, 0,
               0x01, 4, 0, (uint8_t)value, (uint8_t)(value >> 8), (uint8_t)(value >> 16), (uint8_t)(value >> 24)};
    link->data(from, port, m);
    serve();
  }
  std::vector<bytes> replies() const {
    std::vector<bytes> out;
    for (const irt::sent_msg &m : link->of_type(IPC_ROUTER_MSG_DATA))
      if (m.h.src_port_id == port) out.push_back(m.payload);
    return out;
  }
};

void with_service(const std::function<void(fixture &)> &body, uint32_t max_inds = 0, uint32_t extra_options = 0) {
  irt::with_router([&] {
    irt::link l;
    l.attach();
    ipc_router_xport_opened(l.xport);
    l.hello();
    l.sent.clear();
    g_log = svc_log{};
    ASSERT_EQ(vekt_signal_init(&g_sig), VEKT_OK);
    ASSERT_EQ(nexo_csi_register_xport(&nexo_csi_xport_ipc_ops, nullptr), 0u);
    fixture f{&l};
    nexo_csi_options o{};
    o.options_set = NEXO_CSI_OPT_INSTANCE_ID | NEXO_CSI_OPT_REQ_HANDLER_CB | NEXO_CSI_OPT_RESUME_IND_CB;
    o.instance_id = kInstance;
    o.req_handler_tbl = kHandlers;
    o.req_handler_tbl_entries = 2;
    o.resume_ind_cb = on_resume;
    if (max_inds) {
      o.options_set |= NEXO_CSI_OPT_MAX_OUTSTANDING_INDS;
      o.max_outstanding_inds = max_inds;
    }
    o.options_set |= extra_options;
    ASSERT_EQ(nexo_csi_register(&kService, on_connect, on_disconnect, nullptr, nullptr, &f.os, &o, &f.handle), 0u);
    std::vector<irt::sent_msg> ns = l.of_type(IPC_ROUTER_MSG_NEW_SERVER);
    ASSERT_EQ(ns.size(), 1u);
    const ipc_router_ctrl_msg c = ns[0].ctrl();
    EXPECT_EQ(c.w[0], kSvcId);
    EXPECT_EQ(c.w[1], kInstance << 8 | kVersion);
    f.port = c.w[3];
    l.sent.clear();
    body(f);
    if (f.handle) {
      EXPECT_EQ(nexo_csi_unregister(f.handle), 0u);
    }
    nexo_csi_deinit();
  });
}

uint16_t u16(const bytes &b, size_t at) { return (uint16_t)(b[at] | b[at + 1] << 8); }

TEST(NexoCsi, RequestFromThePeerIsDecodedAndAnswered) {
  with_service([](fixture &f) {
    f.request(0x1234, 0x20, 41);
    std::vector<bytes> r = f.replies();
    ASSERT_EQ(r.size(), 1u);
    const bytes want = {NEXO_CTL_RESPONSE, 0x34, 0x12, 0x20, 0x00, 14, 0, 0x02, 4, 0, 0, 0, 0, 0,
                        0x03, 4, 0, 42, 0, 0, 0};
    EXPECT_EQ(r[0], want);
    EXPECT_EQ(g_log.connects, 1u);
    f.request(2, 0x20, 7);  // the same client: no second connect
    EXPECT_EQ(g_log.connects, 1u);
    EXPECT_EQ(f.replies().size(), 2u);
  });
}

// A request the framework cannot hand to the service is answered with
// result 1 and the error its cause names.
TEST(NexoCsi, BadRequestsGetTheirErrorResponses) {
  struct row {
    const char *what;
    bytes msg;
    uint16_t error;
  };
  const row rows[] = {
      {"control flags", {0x04, 1, 0, 0x20, 0, 7, 0, 0x01, 4, 0, 1, 0, 0, 0}, 1},
      {"length", {0x00, 1, 0, 0x20, 0, 9, 0, 0x01, 4, 0, 1, 0, 0, 0}, 2},
      {"missing TLV", {0x00, 1, 0, 0x20, 0, 0, 0}, 17},
      {"not in the table", {0x00, 1, 0, 0x21, 0, 0, 0}, 94},
      {"handler result 4", {0x00, 1, 0, 0x22, 0, 7, 0, 0x01, 4, 0, 1, 0, 0, 0}, 94},
  };
  for (const row &r : rows) {
    with_service([&](fixture &f) {
      f.link->data(kClientPort, f.port, r.msg);
      f.serve();
      std::vector<bytes> out = f.replies();
      ASSERT_EQ(out.size(), 1u) << r.what;
      ASSERT_EQ(out[0].size(), 14u) << r.what;
      EXPECT_EQ(out[0][0], NEXO_CTL_RESPONSE) << r.what;
      EXPECT_EQ(u16(out[0], 3), u16(r.msg, 3)) << r.what;
      EXPECT_EQ(u16(out[0], 10), 1u) << r.what;
      EXPECT_EQ(u16(out[0], 12), r.error) << r.what;
    });
  }
}

TEST(NexoCsi, ConnectRefusedForMemoryAnswersError2AndKeepsNoClient) {
  with_service([](fixture &f) {
    g_log.connect_result = NEXO_CSI_CB_NO_MEM;
    f.request(1, 0x20, 1);
    g_log.connect_result = 0;
    f.request(2, 0x20, 1);
    EXPECT_EQ(g_log.connects, 2u);  // the refused client left no record
    std::vector<bytes> out = f.replies();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(u16(out[0], 12), 2u);
    EXPECT_EQ(out[1].size(), 21u);
  });
}

TEST(NexoCsi, ResponseOfLengthZeroIsRefusedAndTheRequestStaysPending) {
  with_service([](fixture &f) {
    g_log.answer = false;
    f.request(9, 0x20, 1);
    ASSERT_EQ(g_log.held.size(), 1u);
    echo_resp r{0, 0, 5};
    EXPECT_EQ(nexo_csi_send_resp(g_log.held[0], 0x20, &r, 0), NEXO_CSI_INVALID_ARGS);
    EXPECT_EQ(nexo_csi_send_resp(g_log.held[0], 0x22, &r, sizeof r), NEXO_CSI_INVALID_HANDLE);
    uint32_t txn = 0;
    EXPECT_EQ(nexo_csi_get_txn_id(g_log.held[0], &txn), 0u);
    EXPECT_EQ(txn, 9u);
    EXPECT_EQ(nexo_csi_send_resp(g_log.held[0], 0x20, &r, sizeof r), 0u);
    EXPECT_EQ(nexo_csi_send_resp(g_log.held[0], 0x20, &r, sizeof r), NEXO_CSI_INVALID_HANDLE);
    EXPECT_EQ(f.replies().size(), 1u);
  });
}

// Seven requests in flight from one client: two beyond the five records
// the client holds; every one is answered to its own transaction.
TEST(NexoCsi, RequestsBeyondTheClientsPoolAreAnsweredToTheirOwnTransactions) {
  with_service([](fixture &f) {
    g_log.answer = false;
    for (uint32_t i = 0; i < 7; i++) f.request(100 + i, 0x20, i);
    ASSERT_EQ(g_log.held.size(), 7u);
    for (uint32_t i = 7; i-- > 0;) {
      echo_resp r{0, 0, i};
      ASSERT_EQ(nexo_csi_send_resp(g_log.held[i], 0x20, &r, sizeof r), 0u);
    }
    std::vector<bytes> out = f.replies();
    ASSERT_EQ(out.size(), 7u);
    for (uint32_t k = 0; k < 7; k++) {
      const uint32_t i = 6 - k;
      EXPECT_EQ(u16(out[k], 1), 100 + i);
      EXPECT_EQ(out[k][17], i);
    }
  });
}

// A service that completes its connections itself: the first request
// waits for the completion, and is served on acceptance or answered with
// error 5 on refusal (the client then forgotten).
TEST(NexoCsi, ADeferredConnectionHoldsItsFirstRequestUntilCompleted) {
  with_service(
      [](fixture &f) {
        f.request(1, 0x20, 5);
        EXPECT_EQ(g_log.connects, 1u);
        EXPECT_TRUE(f.replies().empty());
        f.serve();
        EXPECT_TRUE(f.replies().empty());  // still held
        ASSERT_EQ(nexo_csi_conn_complete(g_log.last_client, 1), 0u);
        f.serve();
        std::vector<bytes> out = f.replies();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0][17], 6);
        f.request(2, 0x20, 1, kClientPort + 1);  // another client
        EXPECT_EQ(g_log.connects, 2u);
        ASSERT_EQ(nexo_csi_conn_complete(g_log.last_client, 0), 0u);
        out = f.replies();
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(u16(out[1], 1), 2u);
        EXPECT_EQ(u16(out[1], 12), 5u);
        EXPECT_EQ(nexo_csi_conn_complete(g_log.last_client, 1), NEXO_CSI_INVALID_HANDLE);  // forgotten
        f.request(3, 0x20, 1, kClientPort + 1);
        EXPECT_EQ(g_log.connects, 3u);  // a new client again
      },
      0, NEXO_CSI_OPT_DEFERRED_CONN);
}

// The router gives each destination ten messages without credit back;
// replies beyond wait in the client's queue and leave in order on resume.
TEST(NexoCsiXport, RepliesToAFlowControlledClientWaitInOrderUntilTheResume) {
  with_service([](fixture &f) {
    for (uint32_t i = 1; i <= 12; i++) f.request(i, 0x20, i);
    EXPECT_EQ(f.replies().size(), 10u);
    f.link->ctrl(IPC_ROUTER_MSG_RESUME_TX, kRemote, kClientPort);
    std::vector<bytes> out = f.replies();
    ASSERT_EQ(out.size(), 12u);
    for (uint32_t i = 0; i < 12; i++) EXPECT_EQ(u16(out[i], 1), i + 1);
  });
}

TEST(NexoCsiXport, IndicationsBeyondTheLimitAreDroppedWhileResponsesQueue) {
  with_service(
      [](fixture &f) {
        g_log.answer = false;
        f.request(1, 0x20, 1);
        const nexo_csi_client_handle client = g_log.last_client;
        tick_ind ind{7};
        for (int i = 0; i < 10; i++) ASSERT_EQ(nexo_csi_send_ind(client, 0x30, &ind, sizeof ind), 0u) << i;
        for (int i = 0; i < 3; i++) ASSERT_EQ(nexo_csi_send_ind(client, 0x30, &ind, sizeof ind), 0u) << i;  // queued
        EXPECT_EQ(nexo_csi_send_ind(client, 0x30, &ind, sizeof ind), NEXO_CSI_CONN_BUSY);
        echo_resp r{0, 0, 1};
        EXPECT_EQ(nexo_csi_send_resp(g_log.held[0], 0x20, &r, sizeof r), 0u);  // never refused for the limit
        EXPECT_EQ(f.replies().size(), 10u);
        f.serve();
        EXPECT_EQ(g_log.resumes, 0u);
        f.link->ctrl(IPC_ROUTER_MSG_RESUME_TX, kRemote, kClientPort);
        std::vector<bytes> out = f.replies();
        ASSERT_EQ(out.size(), 14u);
        EXPECT_EQ(out[13][0], NEXO_CTL_RESPONSE);
        // The indications took transaction ids 1 to 13, one each.
        for (uint32_t i = 0; i < 13; i++) {
          EXPECT_EQ(out[i][0], NEXO_CTL_INDICATION);
          EXPECT_EQ(u16(out[i], 1), i + 1);
        }
        f.serve();
        EXPECT_EQ(g_log.resumes, 1u);
      },
      3);
}

TEST(NexoCsiXport, ClientGoneIsReportedOnceAndItsRequestsForgotten) {
  with_service([](fixture &f) {
    g_log.answer = false;
    f.request(1, 0x20, 1);
    f.request(2, 0x20, 2);
    f.link->ctrl(IPC_ROUTER_MSG_REMOVE_CLIENT, kRemote, kClientPort);
    EXPECT_EQ(g_log.disconnects, 0u);  // the service hears it on its own thread
    f.serve();
    ASSERT_EQ(g_log.disconnects, 1u);
    EXPECT_EQ(g_log.gone_conns[0], &g_conn_token);
    echo_resp r{0, 0, 1};
    for (nexo_csi_req_handle h : g_log.held) EXPECT_EQ(nexo_csi_send_resp(h, 0x20, &r, sizeof r), NEXO_CSI_INVALID_HANDLE);
    f.link->ctrl(IPC_ROUTER_MSG_REMOVE_CLIENT, kRemote, 99);  // a port the service never heard of
    f.serve();
    EXPECT_EQ(g_log.disconnects, 1u);
  });
}

// Unregistered with requests in flight: the name goes, every request's
// handle is refused once, and the framework's locks are free for another
// thread to register a service again.
TEST(NexoCsi, UnregisterWithRequestsInFlightLeavesNothingHeld) {
  with_service([](fixture &f) {
    g_log.answer = false;
    for (uint32_t i = 0; i < 7; i++) f.request(i + 1, 0x20, i);
    ASSERT_EQ(nexo_csi_unregister(f.handle), 0u);
    EXPECT_EQ(nexo_csi_handle_event(f.handle, &f.os), NEXO_CSI_INVALID_HANDLE);
    f.handle = 0;
    EXPECT_EQ(f.link->of_type(IPC_ROUTER_MSG_REMOVE_SERVER).size(), 1u);
    echo_resp r{0, 0, 1};
    for (nexo_csi_req_handle h : g_log.held) EXPECT_EQ(nexo_csi_send_resp(h, 0x20, &r, sizeof r), NEXO_CSI_INVALID_HANDLE);
    EXPECT_EQ(g_log.disconnects, 0u);
    static nexo_csi_service_handle again;
    static bool done;
    again = 0;
    done = false;
    static vekt_signal_t finished;
    ASSERT_EQ(vekt_signal_init(&finished), VEKT_OK);
    static kt::thread other;
    other.create("other", kt::kMainPriority - 1, [&f] {
      nexo_csi_options o{};
      o.options_set = NEXO_CSI_OPT_REQ_HANDLER_CB;
      o.req_handler_tbl = kHandlers;
      o.req_handler_tbl_entries = 2;
      done = nexo_csi_register(&kService, on_connect, on_disconnect, nullptr, nullptr, &f.os, &o, &again) == 0;
      vekt_signal_set(&finished, 1);
    });
    vekt_signal_wait(&finished, 1, VEKT_SIGNAL_ANY);
    EXPECT_TRUE(done);
    f.handle = again;
  });
}

// The client side: a client released with requests in flight (ten sent,
// one held by flow control) sees each one fail exactly once, and the
// answers that come afterwards are dropped.
struct outcome {
  int calls = 0;
  int32_t result = 0;
};
void note(nexo_client_type, uint32_t, void *, uint32_t, void *data, int32_t result) {
  auto *o = static_cast<outcome *>(data);
  o->calls++;
  o->result = result;
}

TEST(NexoCciXport, ReleaseWithRequestsInFlightFailsEachOnce) {
  with_service([](fixture &f) {
    // The service lives on the test link's far side as well: the client
    // core finds the remote one the link announces.
    constexpr uint32_t kFarPort = 7;
    f.link->ctrl(IPC_ROUTER_MSG_NEW_SERVER, kSvcId, kInstance << 8 | kVersion, kRemote, kFarPort);
    ASSERT_EQ(nexo_client_fw_init(), 0);
    nexo_client_register_xport(&nexo_cci_xport_ipc_ops, nullptr);
    nexo_service_info info[4];
    uint32_t n = 4, total = 0;
    ASSERT_EQ(nexo_client_get_service_list(&kService, info, &n, &total), 0);
    const nexo_service_info *far = nullptr;
    for (uint32_t i = 0; i < n; i++) {
      uint32_t a[2];
      memcpy(a, info[i].addr, sizeof a);
      if (a[0] == kRemote) far = &info[i];
    }
    ASSERT_NE(far, nullptr);
    nexo_client_type h = 0;
    ASSERT_EQ(nexo_client_init(far, &kService, nullptr, nullptr, nullptr, &h), 0);
    static outcome out[11];
    static echo_resp resp[11];
    for (auto &o : out) o = outcome{};
    echo_req req{1};
    for (int i = 0; i < 11; i++)
      ASSERT_EQ(nexo_client_send_msg_async(h, 0x20, &req, sizeof req, &resp[i], sizeof resp[i], note, &out[i], nullptr),
                0);
    std::vector<irt::sent_msg> sent;
    for (const irt::sent_msg &m : f.link->of_type(IPC_ROUTER_MSG_DATA))
      if (m.h.dst_port_id == kFarPort) sent.push_back(m);
    ASSERT_EQ(sent.size(), 10u);
    ASSERT_EQ(nexo_client_release(h), 0);
    for (int i = 0; i < 11; i++) {
      EXPECT_EQ(out[i].calls, 1) << i;
      EXPECT_NE(out[i].result, 0) << i;
    }
    // An answer to the first request, after the release, finds no one.
    const bytes late = {NEXO_CTL_RESPONSE, sent[0].payload[1], sent[0].payload[2], 0x20, 0, 14, 0, 0x02, 4, 0, 0, 0,
                        0, 0, 0x03, 4, 0, 2, 0, 0, 0};
    f.link->data(kFarPort, sent[0].h.src_port_id, late);
    for (int i = 0; i < 11; i++) EXPECT_EQ(out[i].calls, 1) << i;
    nexo_client_unregister_xport(&nexo_cci_xport_ipc_ops, nullptr);
    nexo_client_fw_deinit();
  });
}

}  // namespace
