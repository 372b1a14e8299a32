// The NEXO bridge as loaded applications use it, over the router tests'
// link with the modem's service played by the test: two requests of one
// application in flight from two of its threads, answered in the other
// order, each reaching the callback it was sent with, while another
// application's request is pending; the records of one application out of
// another's reach; stored indications fetched and cut.
#include <gtest/gtest.h>
#include <stddef.h>
#include <string.h>

#include <new>
#include <vector>

#include "ipc_router_test_xport.h"
#include "kernel_fixture.h"
#include "nexo_cci_shim.h"
#include "nexo_cci_xport_ipc.h"
#include "nexo_client.h"
#include "vekt.h"
#include "zubo_registry.h"
#include "zubo_test_app.h"

namespace {

using irt::bytes;
using zbt::addr;

struct echo_req {
  uint32_t value;
};
struct echo_resp {
  uint16_t result;
  uint16_t error;
  uint32_t value;
};
const uint8_t kResultType[] = {0x01, 0x00, 0x01, 0x02, 0x20};
const uint8_t kReq[] = {0x81, 0x02, 0x00};
const uint8_t kResp[] = {0x02, 0x07, 0x00, 0x00, 0x00, 0x83, 0x02, offsetof(echo_resp, value)};
const nexo_idl_type_table_entry kTypes[] = {{4, kResultType}};
const nexo_idl_message_table_entry kMessages[] = {{sizeof(echo_req), kReq}, {sizeof(echo_resp), kResp}};
const nexo_idl_type_table_object kTable = {1, 2, 1, kTypes, kMessages, nullptr, nullptr};
const nexo_idl_service_message_table_entry kReqs[] = {{0x20, 0, 14}};
const nexo_idl_service_message_table_entry kResps[] = {{0x20, 1, 21}};
const nexo_idl_service_message_table_entry kInds[] = {{0x20, 0, 14}};
constexpr uint32_t kSvcId = 0x66, kVersion = 1, kRemote = 3, kServerPort = 7;

// An application's memory: everything it hands the bridge lies here.
struct app_mem {
  zubo_request_args args;
  nexo_idl_service_object service;
  nexo_service_info info[2];
  uint32_t n, total;
  uint32_t ctx, rec, txn;
  echo_req req[2];
  echo_resp resp[2];
  uint32_t event[NEXO_SHIM_EVENT_WORDS];
  uint8_t buf[8];
};
constexpr uint32_t kMem = 4096;
static_assert(sizeof(app_mem) <= kMem);
alignas(8) uint8_t g_mem_a[kMem], g_mem_b[kMem];

struct app {
  zbt::data_module module;
  app_mem *m;
  explicit app(uint8_t *mem) : module(mem, kMem), m(new (mem) app_mem{}) {
    m->service = {6, kVersion, kSvcId, 64, {1, 1, 1}, {kReqs, kResps, kInds}, &kTable, 0, nullptr};
  }
  int32_t call(uint32_t id, uint32_t a1, uint32_t a2, std::initializer_list<uint32_t> w = {}) {
    return zbt::call(&module, &m->args, id, a1, a2, w);
  }
  // A context and a client of the link's service.
  void open() {
    ASSERT_EQ(call(NEXO_SHIM_OPEN_CONTEXT, addr(&m->ctx), 0), 0);
    m->n = 2;
    ASSERT_EQ(call(NEXO_SHIM_GET_SERVICE_LIST, m->ctx, addr(&m->service), {addr(m->info), addr(&m->n), addr(&m->total)}),
              0);
    ASSERT_EQ(m->total, 1u);
    ASSERT_EQ(call(NEXO_SHIM_OPEN_CLIENT, m->ctx, addr(&m->info[0]), {addr(&m->service), 0x5001, 0x5002, 0, addr(&m->rec)}),
              0);
  }
  int32_t send(int i, uint32_t value, uint32_t cb, uint32_t data) {
    m->req[i].value = value;
    return call(NEXO_SHIM_SEND_MSG_ASYNC, m->ctx, m->rec,
                {0x20, addr(&m->req[i]), sizeof(echo_req), addr(&m->resp[i]), sizeof(echo_resp), cb, data, 0});
  }
  int32_t wait() { return call(NEXO_SHIM_WAIT_EVENT, m->ctx, addr(m->event)); }
};

irt::link *g_link;

void with_link(const std::function<void()> &body) {
  irt::with_router([&] {
    irt::link l;
    g_link = &l;
    l.attach();
    ipc_router_xport_opened(l.xport);
    l.hello();
    l.ctrl(IPC_ROUTER_MSG_NEW_SERVER, kSvcId, 1u << 8 | kVersion, kRemote, kServerPort);
    l.sent.clear();
    ASSERT_EQ(nexo_client_fw_init(), 0);
    nexo_client_register_xport(&nexo_cci_xport_ipc_ops, nullptr);
    zubo_registry_init();
    nexo_cci_shim_init();
    body();
    nexo_client_unregister_xport(&nexo_cci_xport_ipc_ops, nullptr);
    nexo_client_fw_deinit();
  });
}

// The requests the link carried to the service, oldest first.
std::vector<irt::sent_msg> requests() {
  std::vector<irt::sent_msg> out;
  for (const irt::sent_msg &m : g_link->of_type(IPC_ROUTER_MSG_DATA))
    if (m.h.dst_port_id == kServerPort && m.payload[0] == NEXO_CTL_REQUEST) out.push_back(m);
  return out;
}

void answer(const irt::sent_msg &m, uint32_t value) {
  const bytes r = {NEXO_CTL_RESPONSE, m.payload[1], m.payload[2], 0x20, 0, 14, 0, 0x02, 4, 0, 0, 0, 0, 0,
                   0x03, 4, 0, (uint8_t)value, (uint8_t)(value >> 8), 0, 0};
  g_link->data(kServerPort, m.h.src_port_id, r);
}

// Runs body on a thread of its own and waits for it to end.
void on_thread(const char *name, const std::function<void()> &body) {
  static vekt_signal_t done;
  ASSERT_EQ(vekt_signal_init(&done), VEKT_OK);
  static kt::thread t;
  t = kt::thread{};
  t.create(name, kt::kMainPriority - 1, [&] {
    body();
    vekt_signal_set(&done, 1);
  });
  vekt_signal_wait(&done, 1, VEKT_SIGNAL_ANY);
  vekt_signal_destroy(&done);
}

TEST(NexoCciShim, EachResponseReachesTheCallbackItsRequestWasSentWith) {
  with_link([] {
    app a(g_mem_a), b(g_mem_b);
    a.open();
    b.open();
    ASSERT_EQ(b.send(0, 30, 0xB001, 0xB0D0), 0);  // pending throughout
    on_thread("app_a_1", [&] { EXPECT_EQ(a.send(0, 10, 0xA001, 0xA0D1), 0); });
    on_thread("app_a_2", [&] { EXPECT_EQ(a.send(1, 20, 0xA002, 0xA0D2), 0); });
    std::vector<irt::sent_msg> sent = requests();
    ASSERT_EQ(sent.size(), 3u);
    // The later request is answered first.
    answer(sent[2], 21);
    answer(sent[1], 11);
    ASSERT_EQ(a.wait(), 0);
    EXPECT_EQ(a.m->event[0], 0xA002u);
    EXPECT_EQ(a.m->event[1], NEXO_SHIM_EV_RESP);
    EXPECT_EQ(a.m->event[2], a.m->rec);
    EXPECT_EQ(a.m->event[4], addr(&a.m->resp[1]));
    EXPECT_EQ(a.m->event[6], 0xA0D2u);
    EXPECT_EQ(a.m->event[7], 0u);
    EXPECT_EQ(a.m->resp[1].value, 21u);
    ASSERT_EQ(a.wait(), 0);
    EXPECT_EQ(a.m->event[0], 0xA001u);
    EXPECT_EQ(a.m->event[4], addr(&a.m->resp[0]));
    EXPECT_EQ(a.m->event[6], 0xA0D1u);
    EXPECT_EQ(a.m->resp[0].value, 11u);
    EXPECT_EQ(b.m->resp[0].value, 0u);  // still waiting
    answer(sent[0], 31);
    ASSERT_EQ(b.wait(), 0);
    EXPECT_EQ(b.m->event[0], 0xB001u);
    EXPECT_EQ(b.m->event[6], 0xB0D0u);
    EXPECT_EQ(b.m->resp[0].value, 31u);
    EXPECT_EQ(a.call(NEXO_SHIM_CLOSE_CONTEXT, a.m->ctx, 0), 0);
    EXPECT_EQ(b.call(NEXO_SHIM_CLOSE_CONTEXT, b.m->ctx, 0), 0);
  });
}

// One application cannot name another's context or record, nor pass
// memory that is not its own.
TEST(NexoCciShim, AnApplicationReachesOnlyItsOwnRecordsAndMemory) {
  with_link([] {
    app a(g_mem_a), b(g_mem_b);
    a.open();
    b.open();
    EXPECT_EQ(b.send(0, 1, 1, 1), 0);
    EXPECT_EQ(b.call(NEXO_SHIM_SEND_MSG_ASYNC, a.m->ctx, a.m->rec,
                     {0x20, addr(&b.m->req[0]), 4, addr(&b.m->resp[0]), sizeof(echo_resp), 1, 1, 0}),
              NEXO_CLIENT_INVALID_CLNT);
    EXPECT_EQ(b.call(NEXO_SHIM_SEND_MSG_ASYNC, b.m->ctx, a.m->rec,
                     {0x20, addr(&b.m->req[0]), 4, addr(&b.m->resp[0]), sizeof(echo_resp), 1, 1, 0}),
              NEXO_CLIENT_INVALID_CLNT);
    // A's response buffer given by B.
    EXPECT_EQ(b.call(NEXO_SHIM_SEND_MSG_ASYNC, b.m->ctx, b.m->rec,
                     {0x20, addr(&b.m->req[0]), 4, addr(&a.m->resp[0]), sizeof(echo_resp), 1, 1, 0}),
              NEXO_CLIENT_PARAM_ERR);
    EXPECT_EQ(b.call(NEXO_SHIM_WAIT_EVENT, a.m->ctx, addr(b.m->event)), 1);
    EXPECT_EQ(a.call(NEXO_SHIM_IDL_SERVICE_ID, addr(&b.m->service), addr(&a.m->n)), NEXO_IDL_LIB_ERR_PARAMETER);
    EXPECT_EQ(a.call(NEXO_SHIM_IDL_SERVICE_ID, addr(&a.m->service), addr(&a.m->n)), 0);
    EXPECT_EQ(a.m->n, kSvcId);
    EXPECT_EQ(a.call(NEXO_SHIM_IDL_GET_PARENT + 1, 0, 0), 1);  // a codec id without an operation
    EXPECT_EQ(a.call(NEXO_SHIM_CLOSE_CONTEXT, a.m->ctx, 0), 0);
    EXPECT_EQ(b.call(NEXO_SHIM_CLOSE_CONTEXT, b.m->ctx, 0), 0);
  });
}

// An indication is kept until fetched; a buffer shorter than the message
// takes its first bytes and the whole message goes.
TEST(NexoCciShim, StoredIndicationsAreFetchedOnceAndCut) {
  with_link([] {
    app a(g_mem_a);
    a.open();
    ASSERT_EQ(a.send(0, 1, 1, 1), 0);  // the client's port, known to the service by its request
    const irt::sent_msg req = requests().at(0);
    const bytes ind = {NEXO_CTL_INDICATION, 1, 0, 0x20, 0, 7, 0, 0x01, 4, 0, 0x11, 0x22, 0x33, 0x44};
    g_link->data(kServerPort, req.h.src_port_id, ind);
    ASSERT_EQ(a.wait(), 0);
    EXPECT_EQ(a.m->event[0], 0x5001u);
    EXPECT_EQ(a.m->event[1], NEXO_SHIM_EV_IND);
    EXPECT_EQ(a.m->event[3], 0x20u);
    EXPECT_EQ(a.m->event[5], 7u);
    EXPECT_EQ(a.m->event[6], 0x5002u);
    const uint32_t stored = a.m->event[4];
    EXPECT_EQ(a.call(NEXO_SHIM_FETCH_MESSAGE, a.m->ctx, a.m->rec, {stored, 7, addr(a.m->buf), 5}), 0);
    EXPECT_EQ(0, memcmp(a.m->buf, ind.data() + 7, 5));
    EXPECT_EQ(a.call(NEXO_SHIM_FETCH_MESSAGE, a.m->ctx, a.m->rec, {stored, 7, addr(a.m->buf), 5}), 1);
    EXPECT_EQ(a.call(NEXO_SHIM_CLOSE_CONTEXT, a.m->ctx, 0), 0);
  });
}

// A notifier: the application's wait parameters get their signal event
// when the service is there; a notify callback registered later hears of
// it at once, and of the service going.
TEST(NexoCciShim, ANotifierTellsOfTheServiceComingAndGoing) {
  with_link([] {
    app a(g_mem_a);
    ASSERT_EQ(a.call(NEXO_SHIM_OPEN_CONTEXT, addr(&a.m->ctx), 0), 0);
    const uint32_t wait_params[2] = {0x8000, 0x4};  // the application's signal and bit
    memcpy(a.m->buf, wait_params, sizeof wait_params);
    ASSERT_EQ(a.call(NEXO_SHIM_OPEN_NOTIFIER, a.m->ctx, addr(&a.m->service), {addr(a.m->buf), addr(&a.m->rec)}), 0);
    ASSERT_EQ(a.wait(), 0);
    EXPECT_EQ(a.m->event[0], 0x8000u);
    EXPECT_EQ(a.m->event[1], NEXO_SHIM_EV_SIGNAL);
    EXPECT_EQ(a.m->event[2], 0x4u);
    ASSERT_EQ(a.call(NEXO_SHIM_REGISTER_NOTIFY_CB, a.m->ctx, a.m->rec, {0x7001, 0x7002}), 0);
    ASSERT_EQ(a.wait(), 0);
    EXPECT_EQ(a.m->event[0], 0x7001u);
    EXPECT_EQ(a.m->event[1], NEXO_SHIM_EV_NOTIFY);
    EXPECT_EQ(a.m->event[3], addr(&a.m->service));
    EXPECT_EQ(a.m->event[4], NEXO_CLIENT_SERVICE_NEW);
    EXPECT_EQ(a.m->event[5], 0x7002u);
    g_link->ctrl(IPC_ROUTER_MSG_REMOVE_SERVER, kSvcId, 1u << 8 | kVersion, kRemote, kServerPort);
    bool gone = false;
    for (int i = 0; i < 4 && !gone; i++) {
      ASSERT_EQ(a.wait(), 0);
      gone = a.m->event[1] == NEXO_SHIM_EV_NOTIFY && a.m->event[4] == NEXO_CLIENT_SERVICE_GONE;
    }
    EXPECT_TRUE(gone);
    EXPECT_EQ(a.call(NEXO_SHIM_CLOSE_CONTEXT, a.m->ctx, 0), 0);
  });
}

}  // namespace
