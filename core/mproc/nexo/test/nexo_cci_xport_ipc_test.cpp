// The NEXO client over the IPC router's client transport, with the modem's
// router node and its test service played over the router tests' link: the
// name service finding the service, a synchronous request answered from the
// modem's thread, flow control holding a request until the resume, and the
// service's port going away.
#include <gtest/gtest.h>
#include <string.h>

#include "ipc_router_test_xport.h"
#include "kernel_fixture.h"
#include "nexo_cci_xport_ipc.h"
#include "nexo_client.h"
#include "vekt.h"

namespace {

using irt::bytes;

struct ping_req {
  uint32_t value;
};
// The offset of value is written into kResp, so the layout here and that table belong together.
struct ping_resp {
  uint16_t result;
  uint16_t error;
  uint32_t value;
};
const uint8_t kResultType[] = {0x01, 0x00, 0x01, 0x02, 0x20};
const uint8_t kReq[] = {0x81, 0x02, 0x00};
const uint8_t kResp[] = {0x02, 0x07, 0x00, 0x00, 0x00, 0x83, 0x02, offsetof(ping_resp, value)};
const nexo_idl_type_table_entry kTypes[] = {{4, kResultType}};
const nexo_idl_message_table_entry kMessages[] = {{sizeof(ping_req), kReq}, {sizeof(ping_resp), kResp}};
const nexo_idl_type_table_object kTable = {1, 2, 1, kTypes, kMessages, nullptr, nullptr};
const nexo_idl_service_message_table_entry kReqs[] = {{0x01, 0, 10}};
const nexo_idl_service_message_table_entry kResps[] = {{0x01, 1, 20}};
constexpr uint32_t kSvcId = 0x77, kVersion = 1, kRemote = 3, kServerPort = 7;
const nexo_idl_service_object kService = {6, kVersion, kSvcId, 64, {1, 1, 0}, {kReqs, kResps, nullptr}, &kTable, 0,
                                          nullptr};

irt::link *g_link;
vekt_signal_t g_sent;
// While false the service stays silent and requests remain pending; with_service starts each test
// that way.
bool g_answer;

// The modem's service: above the test's thread, it answers each request
// the router carried to its port, from its own thread.
void modem_service() {
  for (;;) {
    vekt_signal_wait(&g_sent, 1, VEKT_SIGNAL_ANY);
    // Cleared before sent is read, so a message that arrives during the work below sets the bit
    // again and is not missed.
    vekt_signal_clear(&g_sent, 1);
    // Only the newest message is looked at. That is enough because this thread runs above the
    // test's and wakes at each send.
    if (!g_answer || g_link->sent.empty()) continue;
    const irt::sent_msg m = g_link->sent.back();
    // A request with its value is 14 bytes long, and bytes 10 to 13 hold the value; control
    // messages of the router are passed over here too.
    if (m.h.type != IPC_ROUTER_MSG_DATA || m.payload.size() < 14) continue;
    const uint32_t v = m.payload[10] | m.payload[11] << 8;
    // Bytes 1 to 4 of the request go back unchanged so that the client can match the response. The
    // length of 14 is the 21 bytes less the first 7. Only the low 16 bits of the value are read
    // and returned: 41 gives 42.
    bytes r = {NEXO_CTL_RESPONSE, m.payload[1], m.payload[2], m.payload[3], m.payload[4], 14, 0, 0x02, 4, 0, 0, 0, 0,
               0, 0x03, 4, 0, (uint8_t)(v + 1), (uint8_t)((v + 1) >> 8), 0, 0};
    g_link->data(kServerPort, m.h.src_port_id, r);
  }
}

// Only wakes the service, so the response comes from the modem's thread and not from inside the
// client's own send.
void on_send(irt::link *) { vekt_signal_set(&g_sent, 1); }

void with_service(const std::function<void(nexo_client_type)> &body) {
  irt::with_router([&] {
    irt::link l;
    g_link = &l;
    g_answer = false;
    l.attach();
    ipc_router_xport_opened(l.xport);
    l.hello();
    // The instance sits above the version's low byte: 1 << 8 | 1 is 0x101, which the lookup below
    // has to report as instance 1, version 1.
    l.ctrl(IPC_ROUTER_MSG_NEW_SERVER, kSvcId, 1u << 8 | kVersion, kRemote, kServerPort);
    l.ctrl(IPC_ROUTER_MSG_NEW_SERVER, kSvcId, 2u << 8 | (kVersion + 1), kRemote, 9);  // another version
    // Drops the traffic of the greeting, so the tests can count just what the client sends.
    l.sent.clear();
    // The signal must be ready before on_send can set it and before the service thread waits on
    // it.
    ASSERT_EQ(vekt_signal_init(&g_sent), VEKT_OK);
    l.on_send = on_send;
    static kt::thread modem;
    modem.create("modem_svc", kt::kMainPriority - 2, modem_service);
    ASSERT_EQ(nexo_client_fw_init(), 0);
    nexo_client_register_xport(&nexo_cci_xport_ipc_ops, nullptr);
    nexo_service_info info[4];
    // n goes in as the room in info, while total receives the number of matches.
    uint32_t n = 4, total = 0;
    ASSERT_EQ(nexo_client_get_service_list(&kService, info, &n, &total), 0);
    ASSERT_EQ(total, 1u);  // this version only
    EXPECT_EQ(info[0].instance, 1);
    EXPECT_EQ(info[0].idl_version, kVersion);
    uint32_t addr[2];
    memcpy(addr, info[0].addr, sizeof addr);
    EXPECT_EQ(addr[0], kRemote);
    EXPECT_EQ(addr[1], kServerPort);
    nexo_client_type h = 0;
    ASSERT_EQ(nexo_client_init(&info[0], &kService, nullptr, nullptr, nullptr, &h), 0);
    body(h);
    // Taken down in the reverse order of the setup: the client first, then its transport, then the
    // framework.
    nexo_client_release(h);
    nexo_client_unregister_xport(&nexo_cci_xport_ipc_ops, nullptr);
    nexo_client_fw_deinit();
    // The signal hook is taken off before the link goes out of scope.
    l.on_send = nullptr;
  });
}

TEST(NexoCciXportIpc, SynchronousRequestRoundTripsOverTheRouter) {
  with_service([](nexo_client_type h) {
    g_answer = true;
    ping_req req{41};
    ping_resp resp{};
    ASSERT_EQ(nexo_client_send_msg_sync(h, 0x01, &req, sizeof req, &resp, sizeof resp, 10000), 0);
    EXPECT_EQ(resp.value, 42u);
    std::vector<irt::sent_msg> data = g_link->of_type(IPC_ROUTER_MSG_DATA);
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].h.dst_node_id, kRemote);
    EXPECT_EQ(data[0].h.dst_port_id, kServerPort);
    EXPECT_EQ(data[0].payload[0], NEXO_CTL_REQUEST);
  });
}

// Counts calls whatever their result, so a failure on release would count as well.
void count_resp(nexo_client_type, uint32_t, void *, uint32_t, void *data, int32_t) { ++*static_cast<int *>(data); }

TEST(NexoCciXportIpc, FlowControlHoldsARequestUntilTheResume) {
  with_service([](nexo_client_type h) {
    ping_req req{1};
    // Static because no request here is answered: all are still pending when this body returns and
    // with_service releases the client, so the buffers and the counter must outlive the body.
    static ping_resp resp[12];
    static int answered;
    answered = 0;
    // Each send returns 0, even the eleventh that flow control holds back: being queued is not an
    // error for the caller.
    for (int i = 0; i < 11; i++) {
      ASSERT_EQ(nexo_client_send_msg_async(h, 0x01, &req, sizeof req, &resp[i], sizeof resp[i], count_resp, &answered,
                                           nullptr),
                0)
          << i;
    }
    EXPECT_EQ(g_link->of_type(IPC_ROUTER_MSG_DATA).size(), 10u);  // the eleventh waits in the queue
    g_link->ctrl(IPC_ROUTER_MSG_RESUME_TX, kRemote, kServerPort);
    EXPECT_EQ(g_link->of_type(IPC_ROUTER_MSG_DATA).size(), 11u);
    // The resume only lets the request out; with g_answer false nothing has been answered.
    EXPECT_EQ(answered, 0);
  });
}

TEST(NexoCciXportIpc, ServicePortGoneEndsTheClient) {
  with_service([](nexo_client_type h) {
    // Only the server's port is removed here, without word that the server itself is gone, and
    // that must be enough to end the client.
    g_link->ctrl(IPC_ROUTER_MSG_REMOVE_CLIENT, kRemote, kServerPort);
    ping_req req{1};
    ping_resp resp{};
    // The error is NEXO_SERVICE_ERR and not a time-out, and the check below shows that the request
    // never reached the link.
    EXPECT_EQ(nexo_client_send_msg_sync(h, 0x01, &req, sizeof req, &resp, sizeof resp, 100), NEXO_SERVICE_ERR);
    EXPECT_TRUE(g_link->of_type(IPC_ROUTER_MSG_DATA).empty());
  });
}

}  // namespace
