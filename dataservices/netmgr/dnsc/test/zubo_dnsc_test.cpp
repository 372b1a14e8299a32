// The DNS-client API on a started IP stack: the reference-counted start,
// the servers per data link with their limits, duplicates, scopes and
// refusals, the list and index search, the time-out's range, and names
// the API answers without a resolver.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "memheap.h"
#include "net_iface.h"
#include "net_test_env.h"
#include "zubo_dnsc.h"

namespace {

// A stack with the DNS client started once, stopped at the end.
void with_client(const std::function<void()> &body) {
  net_test::with_stack([&] {
    ASSERT_EQ(zubo_dnsc_start(), 0);
    body();
    while (zubo_dnsc_is_started()) zubo_dnsc_stop();
  });
}

TEST(ZuboDnsc, TwoStartsNeedTwoStopsAndAThirdStopDoesNothing) {
  net_test::with_stack([] {
    EXPECT_EQ(zubo_dnsc_is_started(), 0);
    // The stack's start-up made the client's state: servers may be set
    // before the first start, and the last stop drops them with it.
    EXPECT_EQ(zubo_dnsc_add_server("8.8.8.8", ZUBO_DNSC_ANY_INDEX, "rmnet_data0"), 0);
    EXPECT_EQ(zubo_dnsc_command(1), 0);
    EXPECT_EQ(zubo_dnsc_command(1), 0);
    EXPECT_EQ(zubo_dnsc_command(2), 0);
    EXPECT_EQ(zubo_dnsc_is_started(), 1);
    EXPECT_EQ(zubo_dnsc_stop(), 0);
    EXPECT_EQ(zubo_dnsc_is_started(), 0);
    EXPECT_EQ(zubo_dnsc_add_server("8.8.8.8", ZUBO_DNSC_ANY_INDEX, "rmnet_data0"), -1) << "no client state now";
    EXPECT_EQ(zubo_dnsc_stop(), 0);
    EXPECT_EQ(zubo_dnsc_is_started(), 0);
    EXPECT_EQ(zubo_dnsc_command(0), -1);
    EXPECT_EQ(zubo_dnsc_command(3), -1);
    // A new start begins with empty lists: the last stop dropped the old.
    ASSERT_EQ(zubo_dnsc_start(), 0);
    EXPECT_EQ(zubo_dnsc_add_server("8.8.8.8", ZUBO_DNSC_ANY_INDEX, "rmnet_data0"), 0);
    zubo_dnsc_stop();
    ASSERT_EQ(zubo_dnsc_start(), 0);
    uint16_t idx = 9;
    EXPECT_EQ(zubo_dnsc_get_server_index("8.8.8.8", &idx, "rmnet_data0"), -1);
    zubo_dnsc_stop();
  });
}

// A kernel run that ended with the client started, as a power-off leaves
// it, is none of the next run's business: there the client is stopped until
// started, one stop ends a start, and the block of the new heap that lies
// where the old run's start record was is not written through it.
TEST(ZuboDnsc, ANewKernelRunStartsWithTheClientStopped) {
  constexpr uint32_t kRecord = 8;
  void *earlier = nullptr;
  net_test::with_stack([&] {
    // The start record takes the block this free leaves.
    earlier = sys_malloc(kRecord);
    sys_free(earlier);
    ASSERT_EQ(zubo_dnsc_start(), 0);
  });
  net_test::with_stack([&] {
    auto *block = static_cast<uint8_t *>(sys_malloc(kRecord));
    ASSERT_EQ(block, earlier) << "the heap is laid out as in the run before";
    memset(block, 0x5A, kRecord);
    const std::vector<uint8_t> untouched(kRecord, 0x5A);
    EXPECT_EQ(zubo_dnsc_is_started(), 0);
    ASSERT_EQ(zubo_dnsc_start(), 0);
    EXPECT_EQ(memcmp(block, untouched.data(), kRecord), 0) << "the old run's start record was written";
    EXPECT_EQ(zubo_dnsc_stop(), 0);
    EXPECT_EQ(zubo_dnsc_is_started(), 0);
    sys_free(block);
  });
}

TEST(ZuboDnsc, TwoServersOfEachFamilyPerLinkAndNoDuplicate) {
  with_client([] {
    EXPECT_EQ(zubo_dnsc_add_server("8.8.8.8", ZUBO_DNSC_ANY_INDEX, "rmnet_data1"), 0);
    EXPECT_EQ(zubo_dnsc_add_server("8.8.8.8", ZUBO_DNSC_ANY_INDEX, "rmnet_data1"), ZUBO_DNSC_E_DUPLICATE);
    EXPECT_EQ(zubo_dnsc_add_server("8.8.4.4", ZUBO_DNSC_ANY_INDEX, "rmnet_data1"), 0);
    EXPECT_EQ(zubo_dnsc_add_server("1.1.1.1", ZUBO_DNSC_ANY_INDEX, "rmnet_data1"), ZUBO_DNSC_E_TOO_MANY);
    EXPECT_EQ(zubo_dnsc_add_server("2001:4860:4860::8888", ZUBO_DNSC_ANY_INDEX, "rmnet_data1"), 0);
    EXPECT_EQ(zubo_dnsc_add_server("2001:4860:4860::8888", ZUBO_DNSC_ANY_INDEX, "rmnet_data1"),
              ZUBO_DNSC_E_DUPLICATE);
    EXPECT_EQ(zubo_dnsc_add_server("2001:4860:4860::8844", ZUBO_DNSC_ANY_INDEX, "rmnet_data1"), 0);
    // Four taken: the next is refused before its address is looked at.
    EXPECT_EQ(zubo_dnsc_add_server("9.9.9.9", ZUBO_DNSC_ANY_INDEX, "rmnet_data1"), -1);
    // Another link has lists of its own.
    EXPECT_EQ(zubo_dnsc_add_server_default("8.8.8.8", ZUBO_DNSC_ANY_INDEX), 0);
    zubo_dnsc_server_entry list[ZUBO_DNSC_MAX_SERVERS];
    ASSERT_EQ(zubo_dnsc_get_server_list(list, 1), 0);
    const uint8_t v4a[4] = {8, 8, 8, 8}, v4b[4] = {8, 8, 4, 4};
    EXPECT_EQ(list[0].family, ZUBO_DNSC_FAMILY_V4);
    EXPECT_EQ(memcmp(&list[0].addr.v4, v4a, 4), 0);
    EXPECT_EQ(memcmp(&list[1].addr.v4, v4b, 4), 0);
    EXPECT_EQ(list[2].family, ZUBO_DNSC_FAMILY_V6);
    EXPECT_EQ(list[2].addr.v6[0], 0x20);
    EXPECT_EQ(list[2].addr.v6[15], 0x88);
    EXPECT_EQ(list[3].addr.v6[15], 0x44);
    uint16_t idx = 0;
    EXPECT_EQ(zubo_dnsc_get_server_index("2001:4860:4860::8844", &idx, "rmnet_data1"), 0);
    EXPECT_EQ(idx, 3);
    // Deleting frees the slot (and deleting a free one is no error).
    EXPECT_EQ(zubo_dnsc_del_server(1, "rmnet_data1"), 0);
    EXPECT_EQ(zubo_dnsc_del_server(1, "rmnet_data1"), 0);
    EXPECT_EQ(zubo_dnsc_get_server_index("8.8.4.4", &idx, "rmnet_data1"), -1);
    EXPECT_EQ(zubo_dnsc_add_server("1.1.1.1", 1, "rmnet_data1"), 0);
    EXPECT_EQ(zubo_dnsc_add_server("1.0.0.1", 1, "rmnet_data1"), -1) << "index 1 is taken";
    EXPECT_EQ(zubo_dnsc_del_server(ZUBO_DNSC_MAX_SERVERS, "rmnet_data1"), -1);
  });
}

TEST(ZuboDnsc, AddressesAServerMayNotHaveAreRefused) {
  with_client([] {
    struct {
      const char *text;
      int rc;
    } cases[] = {
        {"224.0.0.1", ZUBO_DNSC_E_INVALID_ADDR},   {"239.255.255.250", ZUBO_DNSC_E_INVALID_ADDR},
        {"0.0.0.0", ZUBO_DNSC_E_INVALID_ADDR},     {"255.255.255.255", ZUBO_DNSC_E_INVALID_ADDR},
        {"ff02::1", ZUBO_DNSC_E_INVALID_ADDR},     {"::", ZUBO_DNSC_E_INVALID_ADDR},
        {"1.2.3", ZUBO_DNSC_E_INVALID_ADDR},       {"1.2.3.256", ZUBO_DNSC_E_INVALID_ADDR},
        {"2001:db8::1::2", ZUBO_DNSC_E_INVALID_ADDR}, {"dns.example", ZUBO_DNSC_E_INVALID_ADDR},
        {"fe80::1", ZUBO_DNSC_E_NO_SCOPE},         {"fe80::1%nosuch", ZUBO_DNSC_E_NO_SCOPE},
        {"", -1},
    };
    for (const auto &c : cases) EXPECT_EQ(zubo_dnsc_add_server(c.text, ZUBO_DNSC_ANY_INDEX, "rmnet_data2"), c.rc) << c.text;
    zubo_dnsc_server_entry list[ZUBO_DNSC_MAX_SERVERS];
    ASSERT_EQ(zubo_dnsc_get_server_list(list, 2), 0);
    for (const auto &e : list) EXPECT_EQ(e.family, 0) << "a refusal leaves the list as it was";
    // A link-local server takes its scope interface's id.
    net_iface *ecm = net_if_by_name("ecm5");
    ASSERT_NE(ecm, nullptr);
    EXPECT_EQ(zubo_dnsc_add_server("fe80::1%ecm5", ZUBO_DNSC_ANY_INDEX, "rmnet_data2"), 0);
    EXPECT_EQ(zubo_dnsc_server_scope(2, 0), ecm->mib.ifIndex);
    EXPECT_NE(ecm->mib.ifIndex, 0u);
    EXPECT_EQ(zubo_dnsc_add_server("2001:db8::53", ZUBO_DNSC_ANY_INDEX, "rmnet_data2"), 0);
    EXPECT_EQ(zubo_dnsc_server_scope(2, 1), 0u);
  });
}

TEST(ZuboDnsc, AnInterfaceOtherThanTheFourDataLinksIsABadParameterEverywhere) {
  with_client([] {
    for (const char *bad : {"rmnet_data4", "ecm5", "rmnet_data0x", "", static_cast<const char *>(nullptr)}) {
      const std::string name = bad ? bad : "(null)";
      EXPECT_EQ(zubo_dnsc_add_server("8.8.8.8", ZUBO_DNSC_ANY_INDEX, bad), -1) << name;
      EXPECT_EQ(zubo_dnsc_del_server(0, bad), -1) << name;
      uint16_t idx = 0;
      EXPECT_EQ(zubo_dnsc_get_server_index("8.8.8.8", &idx, bad), -2) << name;
      zubo_dnsc_server_entry a{};
      a.family = ZUBO_DNSC_FAMILY_V4;
      EXPECT_EQ(zubo_dnsc_reshost("example.com", &a, bad), -1) << name;
    }
    zubo_dnsc_server_entry list[ZUBO_DNSC_MAX_SERVERS];
    EXPECT_EQ(zubo_dnsc_get_server_list(list, 4), -1);
    uint16_t idx = 0;
    EXPECT_EQ(zubo_dnsc_get_server_index("not an address", &idx, "rmnet_data0"), ZUBO_DNSC_E_INVALID_ADDR);
  });
}

TEST(ZuboDnsc, TheAnyIndexFillsZeroToThreeInOrder) {
  with_client([] {
    const char *servers[] = {"10.0.0.1", "2001:db8::1", "10.0.0.2", "2001:db8::2"};
    for (const char *s : servers) EXPECT_EQ(zubo_dnsc_add_server(s, ZUBO_DNSC_ANY_INDEX, "rmnet_data3"), 0) << s;
    for (uint16_t i = 0; i < 4; i++) {
      uint16_t idx = 9;
      EXPECT_EQ(zubo_dnsc_get_server_index(servers[i], &idx, "rmnet_data3"), 0);
      EXPECT_EQ(idx, i);
    }
    EXPECT_EQ(zubo_dnsc_add_server("10.0.0.3", ZUBO_DNSC_ANY_INDEX, "rmnet_data3"), -1);
  });
}

TEST(ZuboDnsc, TheTimeOutRangeIs500To65535) {
  with_client([] {
    EXPECT_EQ(zubo_dnsc_set_client_timeout(499), -1);
    EXPECT_EQ(zubo_dnsc_set_client_timeout(65536), -1);
    EXPECT_EQ(zubo_dnsc_set_client_timeout(500), 0);
    EXPECT_EQ(zubo_dnsc_client_timeout(), 500u);
    EXPECT_EQ(zubo_dnsc_set_client_timeout(65535), 0);
    EXPECT_EQ(zubo_dnsc_client_timeout(), 65535u);
  });
}

TEST(ZuboDnsc, ADottedNameIsItsOwnHostRecordAndResolutionNeedsAStartedClient) {
  net_test::with_stack([] {
    zubo_dnsc_hostent h{};
    EXPECT_EQ(zubo_dnsc_host_by_name("10.1.2.3", &h), ZUBO_DNSC_E_NOT_STARTED);
    EXPECT_EQ(zubo_dnsc_get_host_by_name("10.1.2.3"), nullptr);
    zubo_dnsc_server_entry a{};
    a.family = ZUBO_DNSC_FAMILY_V4;
    EXPECT_EQ(zubo_dnsc_reshost_default("example.com", &a), -1);
    ASSERT_EQ(zubo_dnsc_start(), 0);
    ASSERT_EQ(zubo_dnsc_host_by_name("10.1.2.3", &h), 0);
    EXPECT_STREQ(h.h_name, "10.1.2.3");
    EXPECT_EQ(h.h_addrtype, 2);
    EXPECT_EQ(h.h_length, 4);
    ASSERT_NE(h.h_addr_list[0], nullptr);
    const uint8_t want[4] = {10, 1, 2, 3};
    EXPECT_EQ(memcmp(h.h_addr_list[0], want, 4), 0);
    EXPECT_EQ(h.h_addr_list[1], nullptr);
    EXPECT_EQ(h.h_aliases[0], nullptr);
    EXPECT_EQ(zubo_dnsc_host_by_name2("10.1.2.3", 2, &h), 0);
    EXPECT_EQ(zubo_dnsc_host_by_name2("10.1.2.3", 5, &h), -2);
    EXPECT_EQ(zubo_dnsc_host_by_name(nullptr, &h), -2);
    a.family = 7;
    EXPECT_EQ(zubo_dnsc_reshost("example.com", &a, "rmnet_data0"), -1);
    zubo_dnsc_stop();
  });
}

}  // namespace
