// The modem gateway's bench guest against a booted call path: a TAP device
// of a namespace the test makes, handed to the peer, shares the slirp
// instance with a data call, each one's TCP whole both ways while the other
// runs; a descriptor that is no TAP device is refused and the call's path
// goes on as before.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "call_path_env.h"
#include "call_tcp_host.h"
#include "host_echo.h"
#include "memheap.h"
#include "net_iface.h"
#include "net_socket.h"
#include "net_test_env.h"
#include "netmgr_exec.h"
#include "zubo_dss.h"

namespace {

using cpe::ask;
using cpe::eventually;
using cpe::run_on_thread;

std::atomic<bool> g_up{false};

void on_event(netmgr_hndl, void *, int32_t event, dss_evt_payload *, int32_t) {
  if (event == DSS_EVT_NET_IS_CONN || event == DSS_EVT_NET_NEWADDR) g_up = true;
}

// An IPv4 call on "internet", up with its address; 0 when it did not come up.
netmgr_hndl call_up() {
  g_up = false;
  netmgr_hndl h = 0;
  run_on_thread([&] {
    auto *client = static_cast<dss_client_record *>(sys_malloc(sizeof(dss_client_record)));
    if (!client) return;
    *client = dss_client_record{};
    client->event_cb = on_event;
    netmgr_srvc_hndls pair{client, &h};
    netmgr_param_info apn{"internet", 8}, fam{nullptr, 4};
    if (netmgr_service_get_data_srvc_hndl(&pair) != 0 || netmgr_service_set_data_call_param(h, 2, &apn) != 0 ||
        netmgr_service_set_data_call_param(h, 8, &fam) != 0 || netmgr_service_start_data_call(h) != 0)
      h = 0;
  });
  const bool up = h && eventually([] {
                    const net_iface *ifp = net_if_by_name("rmnet_data0");
                    return g_up.load() && ifp && ifp->addr != 0;
                  });
  return up ? h : 0;
}

void call_down(netmgr_hndl h) {
  run_on_thread([&] {
    netmgr_service_stop_data_call(h);
    netmgr_service_rel_data_srvc_hndl(h);
  });
}

std::vector<uint8_t> pattern(size_t n, unsigned seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = (uint8_t)(i * seed + i / 253);
  return v;
}

// The stack's round trip to 10.0.2.2:port on a firmware thread; what came back.
std::vector<uint8_t> stack_round_trip(uint16_t port, const std::vector<uint8_t> &out) {
  std::vector<uint8_t> back;
  run_on_thread(
      [&] {
        sock_record *so = sock_create(2, 1, 0);
        if (!so) return;
        net_sockaddr_in there{2, (uint16_t)(port >> 8 | port << 8), net_test::ip("10.0.2.2"), {}};
        bool ok = sock_connect(so, &there, sizeof there) == 0;
        for (size_t pos = 0; ok && pos < out.size();) {
          const int32_t n = sock_send(so, &out[pos], (int32_t)std::min<size_t>(out.size() - pos, 1400), 0, nullptr, 0);
          ok = n > 0;
          if (ok) pos += (size_t)n;
        }
        uint8_t buf[2048];
        while (ok && back.size() < out.size()) {
          const int32_t n = sock_recv(so, buf, sizeof buf, 0, nullptr, nullptr);
          ok = n > 0;
          if (ok) back.insert(back.end(), buf, buf + n);
        }
        sock_close(so);
      },
      "tcp client");
  return back;
}

unsigned gateway_field(const std::string &answer, const std::string &name) {
  const size_t at = answer.find(" " + name + " ");
  return at == std::string::npos ? ~0u : (unsigned)strtoul(answer.c_str() + at + name.size() + 2, nullptr, 10);
}

TEST(ModemGatewayGuestPeer, AGuestAndTheCallCarryTcpThroughTheSameSlirpAtOnce) {
  std::string why;
  ns_guest *guest = ns_guest_start(&why);
  if (!guest) GTEST_SKIP() << "no namespace for the guest on this host: " << why;
  ASSERT_TRUE(ns_guest_hand_to_peer(guest));
  cpe::with_call_path({"hx300-gwguest-", "wds.apns internet\n", nullptr, 0x1000}, [&] {
    const netmgr_hndl h = call_up();
    ASSERT_NE(h, 0u) << ask("netsvc");
    auto call_echo = host_echo_start(), guest_echo = host_echo_start();
    ASSERT_TRUE(call_echo && guest_echo);
    const std::vector<uint8_t> call_out = pattern(20000, 7), guest_out = pattern(16384, 13);
    // The guest goes on with its round trips for as long as the call's runs,
    // so that the two streams share slirp.
    std::atomic<bool> call_done{false};
    std::atomic<int> guest_trips{0};
    std::string guest_why;
    std::thread guest_side([&] {
      const int fd = ns_guest_connect(guest, host_echo_port(guest_echo.get()), &guest_why);
      std::vector<uint8_t> back(guest_out.size());
      for (bool ok = fd >= 0; ok && (!call_done || guest_trips == 0);) {
        ok = host_send_all(fd, guest_out.data(), guest_out.size()) && host_recv_all(fd, back.data(), back.size());
        if (ok && back != guest_out) guest_why = "the echo came back changed";
        if (ok && back == guest_out) ++guest_trips;
        ok = ok && back == guest_out;
        if (!ok && guest_why.empty()) guest_why = "the stream stopped";
      }
      host_close(fd);
    });
    const std::vector<uint8_t> call_back = stack_round_trip(host_echo_port(call_echo.get()), call_out);
    call_done = true;
    guest_side.join();
    const std::string gw = ask("gateway");
    EXPECT_EQ(call_back, call_out) << gw;
    EXPECT_GE(guest_trips.load(), 1) << guest_why << "; " << gw;
    EXPECT_TRUE(guest_why.empty()) << guest_why << "; " << gw;
    // Both streams went through the gateway, each on its own side.
    EXPECT_GE(gateway_field(gw, "up"), 20000u / 1460) << gw;
    EXPECT_GE(gateway_field(gw, "in"), 16384u / 1460) << gw;
    EXPECT_EQ(gateway_field(gw, "dropped"), 0u) << gw;
    call_down(h);
  });
  unsetenv("HX_MODEM_BENCH_TAP");
  ns_guest_stop(guest);
}

TEST(ModemGatewayGuestPeer, ADescriptorThatIsNoTapDeviceIsRefused) {
  const int fd = open("/dev/null", O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(setenv("HX_MODEM_BENCH_TAP", std::to_string(fd).c_str(), 1), 0);
  cpe::with_call_path({"hx300-gwguest-", "wds.apns internet\n", nullptr, 0x1000}, [&] {
    const netmgr_hndl h = call_up();
    ASSERT_NE(h, 0u) << ask("netsvc");
    auto echo = host_echo_start();
    ASSERT_TRUE(echo);
    const std::vector<uint8_t> out = pattern(8000, 11);
    EXPECT_EQ(stack_round_trip(host_echo_port(echo.get()), out), out) << ask("gateway");
    const std::string gw = ask("gateway");
    EXPECT_EQ(gw.rfind("OK up ", 0), 0u) << gw;
    EXPECT_EQ(gw.find("guest"), std::string::npos) << gw;
    call_down(h);
  });
  unsetenv("HX_MODEM_BENCH_TAP");
  close(fd);
}

}  // namespace
