// Address text conversion and the resolver over the DNS client.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "net_resolv.h"
#include "net_test_env.h"

namespace {

using net_test::ip;

TEST(NetAddrText, Ipv4Forms) {
  struct row {
    const char *text;
    const char *error;  // null: parses
    const char *as;
    uint8_t prefix;
  } rows[] = {
      {"10.1", nullptr, "10.0.0.1", 8},
      {"192.168.1", nullptr, "192.0.168.1", 24},
      {"172.16.5.4", nullptr, "172.16.5.4", 16},
      {"255.255.255.255", nullptr, "255.255.255.255", 24},
      {"1.2.3.4.5", "string must contain 1 - 3 dots (.)", nullptr, 0},
      {"1234", "string must contain 1 - 3 dots (.)", nullptr, 0},
      {"256.1.1.1", "each number must be less than 255", nullptr, 0},
      {"1.2.3.-4", "all chars must be digits (0-9) or dots (.)", nullptr, 0},
      {"1..2", "all chars must be digits (0-9) or dots (.)", nullptr, 0},
      {"1.2.", "all chars must be digits (0-9) or dots (.)", nullptr, 0},
      {"99999999999.1", "each number must be less than 255", nullptr, 0},
  };
  for (const row &r : rows) {
    uint32_t a = 0xDEADBEEF;
    uint8_t prefix = 0;
    const char *err = net_parse_ipv4(&a, &prefix, r.text);
    if (!r.error) {
      EXPECT_EQ(err, nullptr) << r.text;
      EXPECT_EQ(a, ip(r.as)) << r.text;
      EXPECT_EQ(prefix, r.prefix) << r.text;
      EXPECT_EQ(net_ipv4_aton(r.text), ip(r.as)) << r.text;
    } else {
      ASSERT_NE(err, nullptr) << r.text;
      EXPECT_STREQ(err, r.error) << r.text;
      EXPECT_EQ(net_ipv4_aton(r.text), 0u) << r.text;
    }
  }
  uint32_t a;
  uint8_t p;
  EXPECT_STREQ(net_parse_ipv4(nullptr, &p, "1.2"), "NULL pointers");
  EXPECT_STREQ(net_parse_ipv4(&a, &p, nullptr), "NULL pointers");
}

TEST(NetAddrText, Ipv6TextToBinary) {
  struct row {
    const char *text;
    const char *error;
    uint16_t g0, g7;
  } rows[] = {
      {"1:2:3:4:5:6:7:8", nullptr, 1, 8},
      {"::", nullptr, 0, 0},
      {"::1", nullptr, 0, 1},
      {"1::", nullptr, 1, 0},
      {"fe80::AbC", nullptr, 0xfe80, 0xabc},
      {"12345::1", nullptr, 0x2345, 1},
      {"1:2", "must have 2-7 colons", 0, 0},
      {"1:2:3:4:5:6:7:8:9", "must have 2-7 colons", 0, 0},
      {"1:2:3", "too short - missing colon?", 0, 0},
      {"1::2::3", "internal", 0, 0},
      {":::", "internal", 0, 0},
      {"1:g::", "must be hex numbers or colons", 0, 0},
      {"::ffff:1.2.3.4", "too short - missing colon?", 0, 0},
  };
  for (const row &r : rows) {
    uint8_t out[20];
    memset(out, 0xAA, sizeof out);
    const int rc = net_inet_pton(3, r.text, out);
    if (!r.error) {
      EXPECT_EQ(rc, 0) << r.text;
      EXPECT_EQ(out[0] << 8 | out[1], r.g0) << r.text;
      EXPECT_EQ(out[14] << 8 | out[15], r.g7) << r.text;
    } else {
      EXPECT_EQ(rc, 1) << r.text;
      EXPECT_STREQ(net_pton_error, r.error) << r.text;
    }
    for (int i = 16; i < 20; i++) EXPECT_EQ(out[i], 0xAA) << "nothing past 16 bytes: " << r.text;
  }
  uint8_t out[16];
  EXPECT_EQ(net_inet_pton(10, "::", out), -1);
  EXPECT_STREQ(net_pton_error, "bad domain");
  EXPECT_EQ(net_inet_pton(3, nullptr, out), 1);
  EXPECT_EQ(net_inet_pton(2, "10.9.8.7", out), 0);
  EXPECT_EQ(memcmp(out, "\x0a\x09\x08\x07", 4), 0);
  EXPECT_EQ(net_inet_pton(2, "x.1", out), 1);
  EXPECT_STREQ(net_pton_error, "IPv4 address parse failure");
}

TEST(NetAddrText, BinaryToText) {
  struct row {
    uint16_t g[8];
    const char *text;
  } rows[] = {
      {{0, 0, 0, 0, 0, 0, 0, 0}, "::"},
      {{0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
      {{0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}, "2001:DB8::1:0:0:1"},
      {{0xfe80, 0, 0, 0, 0, 0, 0, 1}, "FE80::1"},
      {{1, 0, 2, 3, 4, 5, 6, 7}, "1::2:3:4:5:6:7"},
      {{1, 0, 0, 0, 0, 0, 0, 0}, "1::"},
      {{1, 2, 3, 4, 5, 6, 7, 8}, "1:2:3:4:5:6:7:8"},
  };
  for (const row &r : rows) {
    uint8_t a[16];
    for (int i = 0; i < 8; i++) {
      a[2 * i] = static_cast<uint8_t>(r.g[i] >> 8);
      a[2 * i + 1] = static_cast<uint8_t>(r.g[i]);
    }
    char buf[48];
    EXPECT_STREQ(net_ipv6_to_text(a, buf), r.text);
    EXPECT_STREQ(net_inet_ntop(3, a, buf, sizeof buf), r.text);
    uint8_t back[16];
    ASSERT_EQ(net_inet_pton(3, r.text, back), 0) << r.text;
    EXPECT_EQ(memcmp(a, back, 16), 0) << r.text;
  }
  uint8_t a[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34};
  char small[8];
  EXPECT_EQ(net_inet_ntop(3, a, small, sizeof small), nullptr) << "FE80::1234 needs 11 bytes";
  char fits[10];
  EXPECT_EQ(net_inet_ntop(3, a, fits, sizeof fits), nullptr) << "no room for the end";
  char room[11];
  EXPECT_STREQ(net_inet_ntop(3, a, room, sizeof room), "FE80::1234");
  const uint32_t v4 = ip("192.168.10.200");
  char t[16];
  EXPECT_STREQ(net_inet_ntop(2, &v4, t, sizeof t), "192.168.10.200");
  EXPECT_EQ(net_inet_ntop(2, &v4, t, 14), nullptr);
  EXPECT_EQ(net_inet_ntop(5, &v4, t, sizeof t), nullptr);
  EXPECT_EQ(net_ipv6_to_text(nullptr, t), nullptr);
}

TEST(NetResolver, WithoutClientOrServersNothingIsResolved) {
  net_test::with_stack([] {
    auto *copy = static_cast<dnsc_query *>(net_zalloc(sizeof(dnsc_query)));
    EXPECT_EQ(in46_reshost("host.example", 1, copy, 0, 0), DNSC_E_NAME) << "no server on the slot";
    EXPECT_EQ(in46_reshost("host.example", 1, copy, 0, 4), DNSC_E_NAME);
    uint32_t v4 = 1;
    EXPECT_EQ(dns_resolve("10.1.2.3", &v4, nullptr, 0), 0) << "a literal is its own answer";
    EXPECT_EQ(v4, ip("10.1.2.3"));
    v4 = 0;
    EXPECT_EQ(dns_resolve("host.example", &v4, nullptr, 0), DNSC_E_NOT_STARTED);
    // The lock is free after every path.
    EXPECT_EQ(net_lock(NET_LOCK_DNS, 0), 0);
    net_unlock(NET_LOCK_DNS);
    net_free(copy);
  });
}

}  // namespace
