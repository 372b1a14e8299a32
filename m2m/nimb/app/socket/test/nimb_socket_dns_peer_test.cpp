// Name resolution through a context's DNS servers, end to end: the modem
// peer's gateway forwards the context's DNS queries to the host's resolver,
// so the test runs itself again inside a network namespace of its own whose
// resolver is a dnsmasq on that namespace's loopback. Nothing leaves it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "call_path_env.h"
#include "dns_namespace.h"
#include "ds_log_lines.h"
#include "nimb_os.h"
#include "nimb_pdp.h"
#include "nimb_socket.h"
#include "zubo_dnsc.h"

namespace {

using cpe::eventually;
using cpe::run_on_thread;

constexpr const char *kInner = "HX_NIMB_DNS_INNER";
std::atomic<int> g_ups;

// What the inner run checks, with the call path up in the namespace.
void resolve_through_the_context() {
  alignas(8) static uint8_t pool[NIMB_OS_MEM_POOL_SIZE];
  cpe::with_call_path({"hx300-nimb-dns-", "", ds_log_lines::tap, 0x3000}, [] {
    ASSERT_EQ(nimb_os_mem_pool_init(pool, sizeof pool), 0u);
    nimb_pdp_handle h = nullptr;
    ASSERT_EQ(nimb_pdp_init(&h, [](nimb_pdp_handle, uint32_t e, uint8_t, void *) {
      if (e == NIMB_PDP_UP) g_ups++;
    }, nullptr), 1);
    int32_t r = -1;
    run_on_thread([&] { r = nimb_pdp_activate(h, 1, "", "", "", NIMB_PDP_IPV4); });
    ASSERT_EQ(r, 1);
    ASSERT_TRUE(eventually([] { return g_ups.load() == 1; })) << cpe::ask("netsvc");

    nimb_hostent host{};
    nimb_hostent *result = nullptr;
    int32_t error = -5;
    alignas(8) char buffer[64];
    run_on_thread([&] {
      r = nimb_socket_bsd_get_host_by_name_2_r_cid("mod.example", NIMB_SOCKET_FAMILY_INET, &host, buffer,
                                                   sizeof buffer, &result, &error, 1);
    });
    ASSERT_EQ(r, 0) << error;
    EXPECT_EQ(error, 0);
    ASSERT_EQ(result, &host);
    EXPECT_STREQ(host.h_name, "mod.example");
    const uint8_t want[4] = {10, 0, 2, 77};
    EXPECT_EQ(memcmp(host.h_addr_list[0], want, 4), 0);
    // The servers put on the context's interface for the lookup are gone.
    char iface[64] = {};
    ASSERT_EQ(nimb_pdp_get_device_name(1, iface, sizeof iface), 0);
    zubo_dnsc_server_entry list[ZUBO_DNSC_MAX_SERVERS];
    ASSERT_EQ(zubo_dnsc_get_server_list(list, static_cast<uint8_t>(iface[strlen(iface) - 1] - '0')), 0);
    for (const auto &e : list) EXPECT_EQ(e.family, 0) << "a server left on " << iface;

    // A name the server does not know: 210, and the servers go too.
    run_on_thread([&] {
      r = nimb_socket_bsd_get_host_by_name_2_r_cid("none.example", NIMB_SOCKET_FAMILY_INET, &host, buffer,
                                                   sizeof buffer, &result, &error, 1);
    });
    EXPECT_EQ(r, -1);
    EXPECT_EQ(error, NIMB_SOCKET_EAI_NOTFOUND);
    EXPECT_EQ(result, nullptr);
    ASSERT_EQ(zubo_dnsc_get_server_list(list, static_cast<uint8_t>(iface[strlen(iface) - 1] - '0')), 0);
    for (const auto &e : list) EXPECT_EQ(e.family, 0) << "a server left on " << iface;

    run_on_thread([&] { r = nimb_pdp_deactivate(h, 1); });
    EXPECT_EQ(r, 1);
    EXPECT_EQ(nimb_pdp_deinit(h), 1);
  });
}

TEST(NimbSocketDnsPeer, ANameResolvesThroughTheContextsServersWhichGoAgain) {
  if (getenv(kInner)) {
    resolve_through_the_context();
    return;
  }
  if (const std::string why = cpe::dns_namespace::missing(); !why.empty()) GTEST_SKIP() << why;
  cpe::dns_namespace n("hxdns", "--address=/mod.example/10.0.2.77 --address=/none.example/", false);
  ASSERT_TRUE(n.start()) << n.log();
  std::string out;
  EXPECT_EQ(n.run_this_test_inside(kInner, &out), 0) << out;
  EXPECT_NE(n.log().find("query[A] mod.example"), std::string::npos) << n.log();
}

}  // namespace
