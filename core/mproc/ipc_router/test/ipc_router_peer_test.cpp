// The router's G-Link transport against the real modem peer: its intent
// pools queued on connect, the name service across the link both ways, a
// synchronous NEXO request to the peer's test service over shared memory,
// what the control socket sets the service to answer, and the peer killed:
// the restart is seen, the link comes back and the router reconnects.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>
#include <string.h>

#include "board_modem.h"
#include "glink.h"
#include "glink_internal.h"
#include "ipc_router.h"
#include "ipc_router_xport.h"
#include "ipc_router_xport_glink.h"
#include "kernel_fixture.h"
#include "modem_client.h"
#include "modem_wait.h"
#include "modem_nexo_test.h"
#include "mproc_test_env.h"
#include "nexo_client.h"
#include "nexo_fw.h"
#include "tx_api.h"
#include "xport_smem.h"

namespace {

namespace mnt = modem_nexo_test;

std::string g_dir;
std::string control() { return g_dir + "/var/modem/control.sock"; }
std::string ask(const std::string &line) { return modem_client::ask(control(), line); }

using modem_wait::eventually;

uint32_t service_count() {
  nexo_service_info info[2];
  uint32_t n = 2, total = 0;
  if (nexo_client_get_service_list(&mnt::kService, info, &n, &total) != 0) return 0;
  return total;
}

// A synchronous ping from a thread of its own, while the test's thread
// keeps the processor busy.
struct ping_call {
  kt::thread caller;
  volatile bool done = false;
  int32_t rc = 1;
  mnt::ping_resp resp{};
};

void ping(nexo_client_type h, uint32_t value, ping_call *call) {
  call->done = false;
  call->caller.create("ping", 30, [h, value, call] {
    mnt::ping_req req{value};
    call->rc = nexo_client_send_msg_sync(h, mnt::kPing, &req, sizeof req, &call->resp, sizeof call->resp, 60000);
    call->done = true;
  });
  // Waited for behind a failed check too: the next ping takes the same
  // thread, and this one writes *call until it ends (its own bound is 60 s).
  ASSERT_TRUE(eventually("the ping to return", [call] { return call->done; }, 120, hx::after_failure::wait));
  tx_thread_delete(&call->caller.tcb);
}

nexo_client_type new_client() {
  nexo_service_info info[2];
  uint32_t n = 2, total = 0;
  EXPECT_EQ(nexo_client_get_service_list(&mnt::kService, info, &n, &total), 0);
  nexo_client_type h = 0;
  EXPECT_EQ(nexo_client_init(&info[0], &mnt::kService, nullptr, nullptr, nullptr, &h), 0);
  return h;
}

void server_event(ipc_router_port_handle, void *, uint32_t, const void *) {}
// The first packet our port receives is kept, as a socket keeps what its
// reader has not taken yet.
ipc_router_packet *g_held;
void server_rx(ipc_router_port_handle, void *, ipc_router_packet *packet, const ipc_router_address *, uint32_t,
               uint32_t) {
  if (!g_held) g_held = packet;
  else ipc_router_packet_free(packet);
}

TEST(IpcRouterPeer, NexoRequestsRoundTripToThePeerAndTheRouterReconnectsAfterItsRestart) {
  g_dir = (std::filesystem::temp_directory_path() / ("hx300-ipcr-peer-" + std::to_string(getpid()))).string();
  std::filesystem::remove_all(g_dir);
  std::filesystem::create_directories(g_dir + "/var");
  ASSERT_EQ(chdir(g_dir.c_str()), 0);
  board_modem_use_peer(HX_MODEM_PATH);
  mpt::with_mproc([] {
    glink_init();
    xport_smem_init();
    ipc_router_init();
    nexo_fw_init();
    ipc_router_xport *x = ipc_router_glink_xport();
    ASSERT_NE(x, nullptr);
    // The hello both ways, then the peer's test service by name.
    ASSERT_TRUE(eventually([] { return service_count() == 1; }));
    // Connected, the transport queued its three pools: 16 + 8 + 5 intents.
    // The peer's hello may have raced them and asked for one of its own,
    // which is then left over beside them.
    const std::string router = ask("router");
    EXPECT_TRUE(router == "OK link up node 2 intents 29" || router == "OK link up node 2 intents 30") << router;
    EXPECT_EQ(x->remote_node_id, 0u);
    // A server of ours reaches the peer's name table.
    ipc_router_port_handle port = nullptr;
    ASSERT_EQ(ipc_router_core_open(&port, 0, server_rx, nullptr, server_event, nullptr, nullptr), 0);
    const ipc_router_name ours{0x1234, 0x0501};
    ASSERT_EQ(ipc_router_core_reg_server(port, &ours), 0);
    const ipc_router_address at = ipc_router_core_port_address(port);
    const std::string seen = "OK 1 4660:1281@2:" + std::to_string(at.port_id);
    ASSERT_TRUE(eventually([&] { return ask("router find 0x1234") == seen; })) << ask("router find 0x1234");

    nexo_client_type h = new_client();
    static ping_call call;
    ping(h, 41, &call);
    EXPECT_EQ(call.rc, 0);
    EXPECT_EQ(call.resp.result, 0);
    EXPECT_EQ(call.resp.value, 42u);
    // A request larger than every intent the transport queued goes after
    // an intent request: a 20000-byte optional TLV the service skips.
    {
      std::vector<uint8_t> big(NEXO_HEADER_SIZE + 7 + 3 + 20000, 0);
      const uint32_t len = (uint32_t)big.size() - NEXO_HEADER_SIZE;
      const uint8_t head[] = {NEXO_CTL_REQUEST, 10, 0, mnt::kPing, 0, (uint8_t)len, (uint8_t)(len >> 8),
                              0x01, 4, 0, 60, 0, 0, 0, 0x10, (uint8_t)20000, (uint8_t)(20000 >> 8)};
      memcpy(big.data(), head, sizeof head);
      g_held = nullptr;
      nexo_service_info info[2];
      uint32_t n = 2, total = 0;
      ASSERT_EQ(nexo_client_get_service_list(&mnt::kService, info, &n, &total), 0);
      ipc_router_address svc;
      memcpy(&svc, info[0].addr, sizeof svc);
      ASSERT_EQ(ipc_router_core_send(port, &svc, big.data(), (uint32_t)big.size()), 0);
      ASSERT_TRUE(eventually([] { return g_held != nullptr; }));
      std::vector<uint8_t> r(ipc_router_packet_length(g_held));
      ipc_router_packet *p = g_held;
      ipc_router_packet_pull(&p, r.data(), (uint32_t)r.size());
      ipc_router_packet_free(p);
      g_held = nullptr;
      ASSERT_EQ(r.size(), NEXO_HEADER_SIZE + 7u + 7u);
      EXPECT_EQ(r[1], 10);
      EXPECT_EQ(r[r.size() - 4], 61);  // the value's TLV, last: 60 + 1
    }
    // What the service answers is set through the control socket.
    ASSERT_EQ(ask("nexo ping answer 7"), "OK");
    ping(h, 41, &call);
    EXPECT_EQ(call.rc, 0);
    EXPECT_EQ(call.resp.value, 7u);
    ASSERT_EQ(ask("nexo ping error 3"), "OK");
    ping(h, 41, &call);
    EXPECT_EQ(call.resp.result, 1);
    EXPECT_EQ(call.resp.error, 3);
    EXPECT_EQ(ask("nexo ping"), "OK served 4 answer 7 error 3");

    // A raw ping from our port: the answer is kept unread in the intent it
    // arrived in.
    nexo_service_info info[2];
    uint32_t n = 2, total = 0;
    ASSERT_EQ(nexo_client_get_service_list(&mnt::kService, info, &n, &total), 0);
    ipc_router_address svc;
    memcpy(&svc, info[0].addr, sizeof svc);
    g_held = nullptr;
    const uint8_t raw[] = {NEXO_CTL_REQUEST, 9, 0, mnt::kPing, 0, 7, 0, 0x01, 4, 0, 5, 0, 0, 0};
    ASSERT_EQ(ipc_router_core_send(port, &svc, raw, sizeof raw), 0);
    ASSERT_TRUE(eventually([] { return g_held != nullptr; }));
    const uint32_t held_len = ipc_router_packet_length(g_held);
    ASSERT_GE(held_len, 3u);

    // The modem killed: G-Link's restart takes the link down, the router
    // forgets the peer's servers, and greets the new modem when it is back.
    const int first = board_modem_peer_pid();
    ASSERT_GT(first, 0);
    kill(first, SIGKILL);
    ASSERT_TRUE(eventually([&] { return !x->link_up && service_count() == 0; }));
    ASSERT_TRUE(eventually([] { return board_modem_up_count() == 2; }));
    ASSERT_TRUE(eventually([] { return service_count() == 1; }));
    ASSERT_TRUE(eventually([&] { return ask("router find 0x1234") == seen; })) << ask("router find 0x1234");
    // The packet held across the old channel's end still has its bytes.
    std::vector<uint8_t> kept(held_len);
    ipc_router_packet *p = g_held;
    ASSERT_EQ(ipc_router_packet_pull(&p, kept.data(), held_len), held_len);
    ipc_router_packet_free(p);
    EXPECT_EQ(kept[0], NEXO_CTL_RESPONSE);
    EXPECT_EQ(kept[1], 9);
    nexo_client_release(h);
    h = new_client();
    ping(h, 99, &call);
    EXPECT_EQ(call.rc, 0);
    EXPECT_EQ(call.resp.value, 100u);  // a new modem: its defaults again
    nexo_client_release(h);
    ipc_router_core_close(port);
    modem_wait::step_aside();
  });
  board_modem_use_peer(nullptr);
  if (chdir("/") == 0) std::filesystem::remove_all(g_dir);
}

}  // namespace
