// Raw IP through a PDP context against the modem peer's gateway: a whole
// ICMP echo request goes out to the gateway's host address and the gateway
// answers it. (The stack keeps ICMP, TCP and UDP for itself and hands raw
// sockets the other protocols, which the gateway does not carry: the
// receive side is not reached through it.)
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "call_path_env.h"
#include "ds_log_lines.h"
#include "ipv4.h"
#include "nimb_ipraw.h"
#include "nimb_os.h"
#include "nimb_pdp.h"

namespace {

using cpe::eventually;
using cpe::run_on_thread;

std::atomic<int> g_ups;
std::mutex g_m;
std::vector<uint16_t> g_counts;

void on_data(nimb_ipraw_handle, uint32_t event, uint16_t count, void *) {
  std::lock_guard<std::mutex> l(g_m);
  if (event == 0) g_counts.push_back(count);
}
bool announced() {
  std::lock_guard<std::mutex> l(g_m);
  return !g_counts.empty();
}

uint16_t checksum(const uint8_t *p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += (uint32_t)(p[i] << 8 | p[i + 1]);
  if (n & 1) sum += (uint32_t)(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return (uint16_t)~sum;
}

// An IPv4 echo request from src to dst with the given identifier.
std::vector<uint8_t> echo_request(const uint8_t src[4], const uint8_t dst[4], uint16_t id) {
  std::vector<uint8_t> p(20 + 8 + 16);
  p[0] = 0x45;
  p[2] = (uint8_t)(p.size() >> 8);
  p[3] = (uint8_t)p.size();
  p[8] = 64;
  p[9] = 1;
  memcpy(&p[12], src, 4);
  memcpy(&p[16], dst, 4);
  const uint16_t ih = checksum(p.data(), 20);
  p[10] = (uint8_t)(ih >> 8);
  p[11] = (uint8_t)ih;
  uint8_t *icmp = &p[20];
  icmp[0] = 8;
  icmp[4] = (uint8_t)(id >> 8);
  icmp[5] = (uint8_t)id;
  icmp[7] = 1;
  for (int i = 0; i < 16; i++) icmp[8 + i] = (uint8_t)('a' + i);
  const uint16_t c = checksum(icmp, p.size() - 20);
  icmp[2] = (uint8_t)(c >> 8);
  icmp[3] = (uint8_t)c;
  return p;
}

TEST(NimbIprawPeer, AWholeEchoRequestGoesWhereItsHeaderSaysAndTheGatewayAnswersIt) {
  alignas(8) static uint8_t pool[NIMB_OS_MEM_POOL_SIZE];
  ds_log_lines::clear();
  g_ups = 0;
  {
    std::lock_guard<std::mutex> l(g_m);
    g_counts.clear();
  }
  cpe::with_call_path({"hx300-nimb-ipraw-", "wds.apns internet\n", ds_log_lines::tap, 0x3000}, [] {
    ASSERT_EQ(nimb_os_mem_pool_init(pool, sizeof pool), 0u);
    nimb_pdp_handle pdp = nullptr;
    ASSERT_EQ(nimb_pdp_init(&pdp, [](nimb_pdp_handle, uint32_t e, uint8_t, void *) {
      if (e == NIMB_PDP_UP) g_ups++;
    }, nullptr), 1);
    int32_t r = -1;
    run_on_thread([&] { r = nimb_pdp_activate(pdp, 1, "internet", "", "", NIMB_PDP_IPV4); });
    ASSERT_EQ(r, 1);
    ASSERT_TRUE(eventually([] { return g_ups.load() == 1; })) << cpe::ask("netsvc");
    uint8_t mine[16] = {};
    ASSERT_EQ(nimb_pdp_get_my_ip(nullptr, 1, NIMB_PDP_IPV4, mine), 1);

    nimb_ipraw_handle h = nullptr;
    run_on_thread([&] { r = nimb_ipraw_init(&h, on_data, nullptr); });
    ASSERT_EQ(r, 1);
    uint8_t family = 9;
    EXPECT_EQ(nimb_ipraw_conf_get(h, &family, nullptr, nullptr), -1) << "no socket yet";
    EXPECT_EQ(nimb_ipraw_conf_set(h, 2, 1000, 1), -1) << "no family 2";
    EXPECT_EQ(nimb_ipraw_conf_set(h, 0, 1000, 0), -1) << "no cid 0";
    run_on_thread([&] { r = nimb_ipraw_conf_set(h, 0, 1000, 1); });
    ASSERT_EQ(r, 1);
    EXPECT_EQ(nimb_ipraw_conf_set(h, 0, 1000, 1), -1) << "the socket is open";
    ASSERT_EQ(nimb_ipraw_conf_get(h, &family, nullptr, nullptr), 1);
    EXPECT_EQ(family, 0);

    const uint8_t gateway[4] = {10, 0, 2, 2};
    const std::vector<uint8_t> request = echo_request(mine, gateway, 0x4858);
    const uint32_t replies = icmp_stats.in_echo_reply;
    run_on_thread([&] { r = nimb_ipraw_send(h, request.data(), (int32_t)request.size()); });
    EXPECT_EQ(r, (int32_t)request.size()) << "sent to the header's destination";
    ASSERT_TRUE(eventually([&] { return icmp_stats.in_echo_reply > replies; }, 60))
        << "the gateway answers the request: " << cpe::ask("gateway");
    EXPECT_FALSE(announced()) << "the stack's ICMP took the reply";

    // A buffer too short for a header is the platform's refusal.
    run_on_thread([&] { r = nimb_ipraw_send(h, request.data(), 12); });
    EXPECT_LT(r, 0);
    EXPECT_EQ(nimb_ipraw_deinit(h), 1);
    EXPECT_EQ(nimb_ipraw_deinit(h), 0) << "no longer listed";
    run_on_thread([&] { nimb_pdp_deactivate(pdp, 1); });
    EXPECT_EQ(nimb_pdp_deinit(pdp), 1);
  });
  if (testing::Test::HasFailure()) ds_log_lines::print_to_stderr();
}

}  // namespace
