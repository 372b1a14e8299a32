// Registration against the LwM2M server of tests/harness (libcoap3) on the
// host's loopback, on the board's virtual clock: a suspended server comes
// back once its disable timeout has passed. A process of its own: the
// bridge's address records outlive a board (each server keeps one), so
// servers of earlier boards would share the cache with this one's.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "loopback_port.h"
#include "lwm2m_agent_env.h"
#include "lwm2m_client_core.h"
#include "lwm2m_server_proc.h"
#include "lwm2m_static_client_peer.h"
#include "lwm2m_util_skerry.h"
#include "ostra_lwm2m_main.h"

namespace {

using server_proc = hx::lwm2m_server_proc;

int g_fd = -1;
net_address *g_peer;

int32_t h_send(NetworkSocket *, net_address *to, const uint8_t *d, uint32_t n) {
  sockaddr_in s{};
  s.sin_family = AF_INET;
  s.sin_port = to->sa.port;
  memcpy(&s.sin_addr, &to->sa.u.v4.address, 4);
  return sendto(g_fd, d, n, 0, (sockaddr *)&s, sizeof s) == (ssize_t)n ? 0 : NET_SEND_FAILED;
}
int h_read(NetworkSocket *, uint8_t *buf, uint32_t size, net_address **from, uint32_t *len) {
  *len = 0;
  sockaddr_in s{};
  socklen_t sl = sizeof s;
  ssize_t n = recvfrom(g_fd, buf, size, MSG_DONTWAIT, (sockaddr *)&s, &sl);
  if (n > 0 && g_peer && g_peer->sa.port == s.sin_port) {
    *from = g_peer;
    *len = (uint32_t)n;
  }
  return 1;
}
int32_t h_active() { return 1; }
uint64_t rtc_now() { return lwm2m_time(nullptr); }
const dm_coap_port k_port = {h_send, h_read, h_active, rtc_now, coap_reset_observe_by_mid,
                             nullptr, nullptr, nullptr, nullptr};

void release_peer() { NetworkAddress_Free(&g_peer); }

struct client : hx::lwm2m_static_client {
  client() : lwm2m_static_client(g_fd, &k_port, release_peer) {
    EXPECT_EQ(Lwm2mCore_CreateObjectInstance(core, 3, 0), 0);
  }
  void server(uint16_t id, const std::string &uri, uint32_t lifetime, const char *binding) {
    g_peer = NetworkAddress_Resolve(uri.c_str(), (int)uri.size());
    ASSERT_EQ(Lwm2mCore_AddServer(core, id, uri.c_str(), lifetime, binding), 0);
  }
};

// The server object's Disable suspends the registration (the test sets
// what it sets): the client deregisters from the server, and once the
// disable timeout has passed on the board's clock, 2 s ahead, it registers
// with it again.
TEST(Lwm2mRegistrationPeer, ASuspendedServerRegistersAgainAfterItsDisableTimeout) {
  // A plain and a DTLS port of this process's own (trees run side by side).
  const uint16_t port = harness::free_loopback_ports(2);
  server_proc up(port, "key12345");
  lat::boot([&] {
    client c;
    const uint32_t t0 = 1700000000u;
    uint32_t t = t0;
    lat::set_clock(t);
    ASSERT_TRUE(c.pump_until([&] { return !up.find("READY").empty(); }));
    c.server(1, "coap://127.0.0.1:" + std::to_string(port), 600, "U");
    ASSERT_EQ(StaticClient_Register(c.sc), 0);
    Lwm2mCoreServer &s = c.core->Servers[0];
    size_t at = 0;
    ASSERT_TRUE(c.pump_until([&] { return !up.find("REGISTER hx-static", &at).empty(); }));
    ASSERT_TRUE(c.pump_until([&] { return s.State == Lwm2mRegState_Registered; }));
    s.DisableTimeout = 20;
    s.State = Lwm2mRegState_Suspend;
    ASSERT_TRUE(c.pump_until([&] { return s.State == Lwm2mRegState_Suspended; }));
    EXPECT_FALSE(up.find("DEREGISTER", &at).empty());
    const uint64_t gone = s.LastAttemptMs;
    while (s.State == Lwm2mRegState_Suspended && t < t0 + 60) {
      lat::set_clock(++t);
      StaticClient_Process(c.sc);
    }
    ASSERT_TRUE(c.pump_until([&] { return !up.find("REGISTER hx-static", &at).empty(); }));
    EXPECT_EQ(s.LastAttemptMs - gone, 18000u) << "the disable timeout less 2 s after the deregistration";
    uint8_t reg = 0;
    ASSERT_TRUE(c.pump_until([&] { return StaticClient_IsRegistered(c.sc, &reg) == 0 && reg; }));
    ASSERT_EQ(StaticClient_Deregister(c.sc), 0);
    EXPECT_TRUE(c.pump_until([&] { return !up.find("DEREGISTER", &at).empty(); }));
  });
}

}  // namespace
