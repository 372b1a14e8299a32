// The service manager over a fake call manager and fake message clients of
// their real interfaces: handles, parameters, bring-up per family, queries.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ds_log.h"
#include "kernel_fixture.h"
#include "memheap.h"
#include "netmgr_service.h"

namespace {

struct fake_call_mgr {
  netmgr_link_info link{};
  bool non_ip = false;
  int fail_start_pref = 0;  // the preference whose start fails
  std::vector<int32_t> started;
  std::vector<int> stopped;
  int released = 0, freed = 0;
} g_cm;

netmgr_link_info *cm_create(netmgr_store *, int index) {
  EXPECT_EQ(index, 0);
  g_cm.link.non_ip = g_cm.non_ip;
  return &g_cm.link;
}
int cm_start(netmgr_link_info *l, netmgr_store *, int32_t pref, int mode) {
  EXPECT_EQ(mode, 1);
  if (pref == g_cm.fail_start_pref) return -1;
  g_cm.started.push_back(pref);
  const int idx = pref == 4 ? NETMGR_IDX_V4 : pref == 6 ? NETMGR_IDX_V6 : NETMGR_IDX_NON_IP;
  l->call_flag[idx] = 1;
  return 0;
}
int cm_stop(netmgr_link_info *, netmgr_store *, int idx) { return g_cm.stopped.push_back(idx), 0; }
int cm_release(netmgr_link_info *l) {
  ++g_cm.released;
  memset(l->call_flag, 0, sizeof l->call_flag);
  return 0;
}
void cm_free(netmgr_link_info *) { ++g_cm.freed; }
const netmgr_call_mgr_ops kCallMgr = {cm_create, cm_start, cm_stop, cm_release, cm_free};

// WDS statistics per family; a family can be told to fail.
bool g_stats_fail[2];
int wds_stats(netmgr_link_info *, int idx, uint32_t mask, netmgr_data_stats *out) {
  EXPECT_EQ(mask, 0x3c3u);
  if (g_stats_fail[idx]) return -1;
  *out = {10u + idx, 20u + idx, 1000u + idx, 2000u + idx, 1, 2};
  return 0;
}
struct bearer_reply {
  int ext_rc;
  int32_t tech;
  uint32_t rat;
  uint64_t so;
  int plain_rc;
  int32_t nw;
  uint32_t rat_mask, so_mask;
} g_bearer;
int ext_bearer(netmgr_link_info *, int, int32_t *t, uint32_t *r, uint64_t *so) {
  *t = g_bearer.tech, *r = g_bearer.rat, *so = g_bearer.so;
  return g_bearer.ext_rc;
}
int plain_bearer(netmgr_link_info *, int, int32_t *nw, uint32_t *r, uint32_t *so) {
  *nw = g_bearer.nw, *r = g_bearer.rat_mask, *so = g_bearer.so_mask;
  return g_bearer.plain_rc;
}
std::vector<netmgr_nipd_send_req> g_sent;
int nipd_send(netmgr_link_info *, const netmgr_nipd_send_req *r) { return g_sent.push_back(*r), -2; }
const netmgr_link_client_ops kClients = {wds_stats, nullptr, ext_bearer, plain_bearer, nipd_send,
                                         nullptr,   nullptr, nullptr,    nullptr,      nullptr};

uint32_t g_next = 0;
uint32_t counter() { return ++g_next; }
uint32_t failing() { return 0; }
std::vector<uint32_t> g_draws;
uint32_t scripted() {
  uint32_t v = g_draws.empty() ? 0 : g_draws.front();
  if (!g_draws.empty()) g_draws.erase(g_draws.begin());
  return v;
}

std::vector<std::string> g_lines;
void tap(const char *line) { g_lines.emplace_back(line); }
bool logged(const std::string &line) {
  for (const auto &l : g_lines)
    if (l == line) return true;
  return false;
}

uint32_t heap_used() {
  memheap_stats_type s{};
  memheap_get_stats(sysheap_get(), &s);
  return s.used_bytes;
}

// A fresh context and a handle of its own client record.
netmgr_hndl new_handle() {
  auto *client = static_cast<dss_client_record *>(sys_malloc(sizeof(dss_client_record)));
  memset(client, 0, sizeof *client);
  netmgr_hndl h = 0;
  netmgr_srvc_hndls pair{client, &h};
  if (netmgr_service_get_data_srvc_hndl(&pair) != 0) {
    sys_free(client);
    return 0;
  }
  EXPECT_EQ(client->handle, h);
  return h;
}

int set(netmgr_hndl h, uint32_t id, int32_t number, const void *pointer = nullptr) {
  netmgr_param_info info{pointer, number};
  return netmgr_service_set_data_call_param(h, id, &info);
}

netmgr_store_entry *entry_of(netmgr_hndl h) {
  for (auto &e : g_netmgr_ctx.stores)
    if (e.in_use && e.store && e.store->handle == h) return &e;
  return nullptr;
}

void fresh() {
  g_cm = {};
  g_stats_fail[0] = g_stats_fail[1] = false;
  g_lines.clear();
  g_next = 0;
  ASSERT_EQ(netmgr_ctx_init(&kCallMgr), 0);
  g_netmgr_ctx.random_u32 = counter;
  ds_log_tap_set(tap);
}

void run(const std::function<void()> &body) {
  kt::run([&] {
    fresh();
    body();
    ds_log_tap_set(nullptr);
  });
}

TEST(NetmgrService, TheTwentyFirstHandleFailsAndFreesItsStore) {
  run([] {
    std::vector<netmgr_hndl> hs;
    for (int i = 0; i < NETMGR_MAX_STORES; ++i) hs.push_back(new_handle());
    for (netmgr_hndl h : hs) EXPECT_NE(h, 0u);
    auto *client = static_cast<dss_client_record *>(sys_malloc(sizeof(dss_client_record)));
    const uint32_t before = heap_used();
    netmgr_hndl h = 0;
    netmgr_srvc_hndls pair{client, &h};
    EXPECT_EQ(netmgr_service_get_data_srvc_hndl(&pair), -1);
    EXPECT_EQ(heap_used(), before) << "the new store is freed";
    EXPECT_TRUE(logged("Couldn't find a free store table slot."));
    EXPECT_EQ(netmgr_service_rel_data_srvc_hndl(hs[7]), 0);
    EXPECT_EQ(netmgr_service_get_data_srvc_hndl(&pair), 0) << "a released slot is free again";
    for (netmgr_hndl x : hs) netmgr_service_rel_data_srvc_hndl(x);
    netmgr_service_rel_data_srvc_hndl(h);
  });
}

TEST(NetmgrService, HandleIdsAreNonzeroAndUniqueAndAFailingGeneratorFailsTheAllocation) {
  run([] {
    g_netmgr_ctx.random_u32 = scripted;
    g_draws = {0, 5};
    const netmgr_hndl a = new_handle();
    EXPECT_EQ(a, 5u);
    g_draws = {5, 0, 5, 9};
    EXPECT_EQ(new_handle(), 9u) << "zero and a live id are drawn again";
    g_netmgr_ctx.random_u32 = failing;
    const uint32_t before = heap_used();
    EXPECT_EQ(new_handle(), 0u) << "the allocation fails instead of drawing for ever";
    EXPECT_EQ(heap_used(), before);
    EXPECT_EQ(entry_of(0), nullptr);
  });
}

TEST(NetmgrService, CallParametersAcceptAndRefuse) {
  run([] {
    const netmgr_hndl h = new_handle();
    const std::string apn150(150, 'a'), apn151(151, 'b'), t127(127, 'u'), t128(128, 'v');
    struct {
      uint32_t id;
      int32_t number;
      const char *text;
      int rc;
    } cases[] = {
        {2, 150, apn150.c_str(), 0}, {2, 151, apn151.c_str(), -1}, {2, 0, apn150.c_str(), -1},
        {3, 127, t127.c_str(), 0},   {3, 128, t128.c_str(), -1},   {4, 127, t127.c_str(), 0},
        {4, 128, t128.c_str(), -1},  {5, 3, nullptr, 0},           {5, 4, nullptr, -1},
        {8, 5, nullptr, -1},         {9, 2, nullptr, -1},          {10, 3, nullptr, -1},
        {0, 1, nullptr, -1},         {11, 1, nullptr, -1},
    };
    for (const auto &c : cases) EXPECT_EQ(set(h, c.id, c.number, c.text), c.rc) << c.id << " " << c.number;
    const netmgr_store &s = *entry_of(h)->store;
    EXPECT_EQ(std::string(s.params.apn), apn150) << "the 151-character APN left the stored one";
    EXPECT_EQ(s.params.apn[150], '\0');
    EXPECT_EQ(s.params.auth_pref, 3);
    EXPECT_TRUE(logged("Cannot set APN, invalid length [151]"));
    EXPECT_TRUE(logged("Invalid IP family specified [5]"));
    EXPECT_FALSE(logged("Data call params password set to [" + t127 + "]")) << "no password in the log";
    // Technology 3 is kept but sends no preference; 2 does.
    ASSERT_EQ(set(h, 7, 3), 0);
    EXPECT_EQ(s.technology, 3);
    EXPECT_EQ(s.params.tech_pref_valid, 0);
    ASSERT_EQ(set(h, 7, 2), 0);
    EXPECT_EQ(s.params.tech_pref_valid, 1);
    // IP family 10 is preference 8; exception type 2 makes the call non-IP.
    ASSERT_EQ(set(h, 9, 1), 0);
    ASSERT_EQ(set(h, 8, 10), 0);
    EXPECT_EQ(s.params.ip_family_pref, 8);
    EXPECT_EQ(s.params.ext_tech_pref_valid, 0) << "an IP family clears the non-IP preference";
    ASSERT_EQ(set(h, 10, 2), 0);
    EXPECT_EQ(s.params.ext_tech_pref, -30588);
    EXPECT_EQ(s.params.mo_exception_valid, 1);
    EXPECT_EQ(s.params.mo_exception, 1);
    netmgr_service_rel_data_srvc_hndl(h);
  });
}

TEST(NetmgrService, FamilyTenStartsIPv4ThenIPv6AndTheLargerMtuIsTheLinks) {
  run([] {
    const netmgr_hndl h = new_handle();
    ASSERT_EQ(set(h, 8, 10), 0);
    ASSERT_EQ(netmgr_service_start_data_call(h), 0);
    EXPECT_EQ(g_cm.started, (std::vector<int32_t>{4, 6}));
    netmgr_store_entry *e = entry_of(h);
    EXPECT_EQ(e->store->call_family, NETMGR_FAMILY_V4V6);
    EXPECT_EQ(e->link, &g_cm.link);
    uint32_t mtu = 0;
    EXPECT_EQ(netmgr_service_get_link_mtu(h, &mtu), -1) << "not bound to a link yet";
    // The call manager binds the modem's mux id 3 and brings both families up.
    e->link_id = 2;
    strcpy(g_cm.link.name, "rmnet_data2");
    g_cm.link.call_state[NETMGR_IDX_V4] = g_cm.link.call_state[NETMGR_IDX_V6] = NETMGR_CALL_STATE_UP;
    g_cm.link.mtu[NETMGR_IDX_V4] = 1500;
    g_cm.link.mtu[NETMGR_IDX_V6] = 1280;
    EXPECT_EQ(netmgr_service_get_link_mtu(h, &mtu), 0);
    EXPECT_EQ(mtu, 1500u);
    EXPECT_EQ(netmgr_service_get_link_mtu_per_family(h, &mtu, NETMGR_IDX_V6), 0);
    EXPECT_EQ(mtu, 1280u);
    g_cm.link.call_state[NETMGR_IDX_V4] = 0;
    EXPECT_EQ(netmgr_service_get_link_mtu(h, &mtu), 0);
    EXPECT_EQ(mtu, 1280u) << "only IPv6 up";
    char name[16];
    EXPECT_EQ(netmgr_service_get_device_name(h, name, 13), 0);
    EXPECT_STREQ(name, "rmnet_data2");
    EXPECT_EQ(netmgr_service_get_nexo_port_name(h, name, sizeof name), 0);
    EXPECT_STREQ(name, "rmnet_data2");
    EXPECT_EQ(netmgr_service_get_device_name(h, name, 12), -1);
    // A second start while bound starts nothing.
    EXPECT_EQ(netmgr_service_start_data_call(h), 0);
    EXPECT_EQ(g_cm.started.size(), 2u);
    EXPECT_EQ(netmgr_service_stop_data_call(h), 0);
    EXPECT_EQ(g_cm.stopped, (std::vector<int>{NETMGR_IDX_V4, NETMGR_IDX_V6}));
  });
}

TEST(NetmgrService, AFailedStartReleasesTheLinkAndUnsetFamilyDefaultsToIPv4) {
  run([] {
    const netmgr_hndl h = new_handle();
    g_cm.fail_start_pref = 4;
    EXPECT_EQ(netmgr_service_start_data_call(h), -1);
    EXPECT_EQ(g_cm.released, 1);
    EXPECT_EQ(g_cm.freed, 1);
    EXPECT_EQ(entry_of(h)->link, nullptr);
    EXPECT_EQ(entry_of(h)->link_id, -1);
    EXPECT_EQ(entry_of(h)->store->call_family, NETMGR_FAMILY_V4) << "no family given: IPv4";
    EXPECT_TRUE(logged("Start network interface failed for IP version[4]"));
    // Without a call manager the start fails the same way, without crashing.
    g_netmgr_ctx.call_mgr = nullptr;
    EXPECT_EQ(netmgr_service_start_data_call(h), -1);
    EXPECT_TRUE(logged("Client interface initialization failed"));
  });
}

TEST(NetmgrService, ReleaseWithACallStillStartingIsReportedAndKeepsTheHandle) {
  run([] {
    const netmgr_hndl h = new_handle();
    ASSERT_EQ(netmgr_service_start_data_call(h), 0);
    ASSERT_EQ(entry_of(h)->link_id, -1) << "the modem has not named the link yet";
    EXPECT_EQ(netmgr_service_rel_data_srvc_hndl(h), -1);
    ASSERT_NE(entry_of(h), nullptr) << "the handle is still there to release later";
    EXPECT_TRUE(g_cm.stopped.empty());
    // Bound: the stop runs and the store waits for the bring-down.
    entry_of(h)->link_id = 0;
    EXPECT_EQ(netmgr_service_rel_data_srvc_hndl(h), 0);
    EXPECT_EQ(g_cm.stopped, (std::vector<int>{NETMGR_IDX_V4}));
    ASSERT_NE(entry_of(h), nullptr);
    EXPECT_EQ(entry_of(h)->store->release_pending, 1);
    // The service lock was given back on every path.
    EXPECT_EQ(vekt_pimutex_try_lock(&g_netmgr_ctx.service_lock), 0);
    vekt_pimutex_unlock(&g_netmgr_ctx.service_lock);
  });
}

TEST(NetmgrService, PacketStatisticsAddSavedCountersAndAFailedQueryIsReported) {
  run([] {
    const netmgr_hndl h = new_handle();
    const char apn[] = "internet";
    ASSERT_EQ(set(h, 2, 8, apn), 0);
    ASSERT_EQ(set(h, 8, 10), 0);
    ASSERT_EQ(netmgr_service_start_data_call(h), 0);
    netmgr_store_entry *e = entry_of(h);
    e->link_id = 1;
    g_cm.link.clients = &kClients;
    g_cm.link.call_state[NETMGR_IDX_V4] = g_cm.link.call_state[NETMGR_IDX_V6] = NETMGR_CALL_STATE_UP;
    netmgr_apn_stats_entry saved{};
    strcpy(saved.apn, "INTERNET");
    saved.link_id = 1;
    saved.saved[0] = {1, 1, 100, 100, 0, 0};
    saved.saved[1] = {2, 2, 200, 200, 0, 0};
    g_netmgr_ctx.apn_stats = &saved;
    netmgr_data_stats st{};
    ASSERT_EQ(netmgr_service_get_pkt_stats(h, &st), 0);
    EXPECT_EQ(st.pkts_tx, 10u + 11u + 1u + 2u);
    EXPECT_EQ(st.bytes_rx, 2000ull + 2001ull + 100ull + 200ull);
    EXPECT_EQ(st.pkts_dropped_rx, 4u);
    g_stats_fail[1] = true;
    EXPECT_EQ(netmgr_service_get_pkt_stats(h, &st), -1) << "an IPv6 family that did not answer";
    EXPECT_EQ(st.pkts_tx, 0u);
    EXPECT_TRUE(logged("Failed to get IPv6 packet stats for netmgr_hndl[0x1] and link id[1]"));
    // Ended: the APN entry's saved counters, with the live ones of its link.
    g_stats_fail[1] = false;
    e->link_id = -1;
    ASSERT_EQ(netmgr_service_get_pkt_stats(h, &st), 0);
    EXPECT_EQ(st.pkts_tx, 3u) << "no call is up on link 1 any more";
    saved.link_id = -1;
    ASSERT_EQ(netmgr_service_get_pkt_stats(h, &st), 0);
    EXPECT_EQ(st.bytes_tx, 300u);
    g_netmgr_ctx.apn_stats = nullptr;
  });
}

TEST(NetmgrService, ASecondNonIpCallOnTheSameApnIsRefused) {
  run([] {
    const char apn[] = "nidd";
    const netmgr_hndl a = new_handle(), b = new_handle();
    for (netmgr_hndl h : {a, b}) {
      ASSERT_EQ(set(h, 2, 4, apn), 0);
      ASSERT_EQ(set(h, 10, 2), 0);
    }
    g_cm.non_ip = true;
    ASSERT_EQ(netmgr_service_start_data_call(a), 0);
    EXPECT_EQ(entry_of(a)->store->call_family, NETMGR_FAMILY_NON_IP);
    EXPECT_EQ(g_cm.started, (std::vector<int32_t>{2}));
    entry_of(a)->link_id = 0;
    EXPECT_EQ(netmgr_service_start_data_call(b), -1);
    EXPECT_TRUE(logged("Match NIPD link already up, no further NIPD call allowed"));
  });
}

TEST(NetmgrService, CallEndReasonOfAnEndedCallAndTheUninitialisedManager) {
  run([] {
    const netmgr_hndl h = new_handle();
    entry_of(h)->store->end_reason[NETMGR_IDX_V6] = {3, 2001};
    netmgr_end_reason_query q{0, 0, NETMGR_IDX_V6};
    EXPECT_EQ(netmgr_service_get_call_end_reason(h, &q), 0) << "not bound to a link";
    EXPECT_EQ(q.type, 3);
    EXPECT_EQ(q.code, 2001);
    q.family_index = 3;
    EXPECT_EQ(netmgr_service_get_call_end_reason(h, &q), -1);
    EXPECT_EQ(netmgr_service_get_call_end_reason(h + 100, &q), -1);
    g_netmgr_ctx.initialised = 0;
    EXPECT_EQ(netmgr_service_start_data_call(h), -1);
    EXPECT_TRUE(logged("Net manager module is not initialized yet"));
  });
}

TEST(NetmgrService, BearerTechnologyFromTheExtendedAnswerOrElseThePlainOne) {
  run([] {
    const netmgr_hndl h = new_handle();
    ASSERT_EQ(netmgr_service_start_data_call(h), 0);
    entry_of(h)->link_id = 3;
    g_cm.link.clients = &kClients;
    g_cm.link.call_state[NETMGR_IDX_V4] = NETMGR_CALL_STATE_UP;
    uint8_t b = 0xEE;
    EXPECT_EQ(netmgr_service_get_current_data_bearer_tech(h, &b), -1) << "no WDS client";
    g_cm.link.wds[0] = 1;
    const bearer_reply cases[] = {
        {0, 0, 1, 0x8, 0, 0, 0, 0},   {0, 0, 1, 0x6, 0, 0, 0, 0},    {0, 0, 1, 0x4, 0, 0, 0, 0},
        {0, 0, 1, 0, 0, 0, 0, 0},     {0, 0, 2, 0x180, 0, 0, 0, 0},  {0, 0, 2, 0x200, 0, 0, 0, 0},
        {0, 0, 5, 0, 0, 0, 0, 0},     {0, 0, 9, 0, 0, 0, 0, 0},      {0, 1, 102, 0, 0, 0, 0, 0},
        {0, 7, 1, 0, 0, 0, 0, 0},     {-1, 0, 0, 0, 0, 1, 0x8, 0x20}, {-1, 0, 0, 0, 0, 1, 0x4, 0x20},
        {-1, 0, 0, 0, 0, 0, 0x1, 0},  {-1, 0, 0, 0, -1, 0, 0, 0},
    };
    const int want_rc[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1};
    const uint8_t want[] = {15, 17, 12, 9, 13, 20, 21, 0, 7, 0, 5, 3, 0, 0};
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
      g_bearer = cases[i];
      b = 0xEE;
      EXPECT_EQ(netmgr_service_get_current_data_bearer_tech(h, &b), want_rc[i]) << i;
      EXPECT_EQ(b, want[i]) << i;
    }
  });
}

TEST(NetmgrService, NonIpSendPastTheMtuIsRefusedBeforeAnyAllocation) {
  run([] {
    const netmgr_hndl h = new_handle();
    ASSERT_EQ(set(h, 10, 2), 0);
    g_cm.non_ip = true;
    ASSERT_EQ(netmgr_service_start_data_call(h), 0);
    entry_of(h)->link_id = 0;
    g_cm.link.clients = &kClients;
    g_cm.link.nipd = 1;
    g_cm.link.call_state[NETMGR_IDX_NON_IP] = NETMGR_CALL_STATE_UP;
    g_cm.link.mtu[NETMGR_IDX_NON_IP] = 100;
    g_sent.clear();
    std::vector<uint8_t> data(101, 0x5A);
    const uint32_t before = heap_used();
    EXPECT_EQ(netmgr_service_nipd_send(h, data.data(), 101, 2), -1);
    EXPECT_EQ(heap_used(), before);
    EXPECT_TRUE(g_sent.empty());
    EXPECT_EQ(netmgr_service_nipd_send(h, data.data(), 100, 2), -2) << "the client's result, unchanged";
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].length, 100u);
    EXPECT_EQ(g_sent[0].payload[99], 0x5A);
    EXPECT_EQ(g_sent[0].mo_exception_valid, 1);
    EXPECT_EQ(heap_used(), before) << "the request is freed";
  });
}

}  // namespace
