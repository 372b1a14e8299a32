// Linux pings and arpings the stack over the test link: ecm5 on a TAP
// device in a namespace the test makes, the address set as a data call's
// interface set-up sets it.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>

#include <string>

#include "ipv4.h"
#include "net_iface.h"
#include "net_links.h"
#include "net_test_env.h"
#include "net_test_link.h"
#include "net_util.h"

namespace {

using namespace net_test;

void set_ecm_addr(const char *addr) {
  net_iface_addr_config c{};
  c.family = 2;
  uint32_t a = ip(addr), g = ip("192.168.225.254");
  memcpy(c.addr, &a, 4);
  memcpy(c.gateway, &g, 4);
  c.mask = ip("255.255.255.0");
  ASSERT_EQ(net_iface_set_addr("ecm5", &c, 1500), 0);
}

class NetLink : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!net_link::available(&why)) GTEST_SKIP() << why;
  }
  kt::options real() {
    kt::options o;
    o.clock = BOARD_CLOCK_REAL;
    return o;
  }
};

TEST_F(NetLink, LinuxPingsTheAddressSetOnTheInterfaceIncludingPingsThatFragment) {
  net_link::tap_link link;
  ASSERT_TRUE(link.ok());
  with_stack(
      [&] {
        link.attach();
        set_ecm_addr("192.168.225.7");
        std::string out;
        int rc = link.pings_answered("-n 192.168.225.7", 3, &out);
        EXPECT_EQ(rc, 0) << out;
        rc = link.pings_answered("-n -s 3000 192.168.225.7", 3, &out);
        EXPECT_EQ(rc, 0) << out;
        EXPECT_NE(out.find("3008 bytes from 192.168.225.7"), std::string::npos) << out;
        EXPECT_GE(ip_stats.ipReasmOKs, 3u);
        EXPECT_GE(ip_stats.ipFragOKs, 3u);
        // The old address answers no more.
        rc = link.run_in_ns("ping -n -c 1 -W 1 192.168.225.1", &out, 10);
        EXPECT_NE(rc, 0) << out;
        link.detach();
      },
      real());
}

TEST_F(NetLink, ArpingIsAnswered) {
  net_link::tap_link link;
  ASSERT_TRUE(link.ok());
  with_stack(
      [&] {
        link.attach();
        set_ecm_addr("192.168.225.1");
        std::string out;
        int rc = link.run_in_ns("arping -c 3 -w 10 -I " + link.dev() + " 192.168.225.1", &out, 30);
        EXPECT_EQ(rc, 0) << out;
        EXPECT_NE(out.find("Received 3 response"), std::string::npos) << out;
        EXPECT_NE(out.find("02:00:00:00:00:05"), std::string::npos) << out;
        link.detach();
      },
      real());
}

// A command past its bound that shrugs off the time-out's TERM is killed,
// and the kernel thread's wait for it ends with the kill's status.
TEST_F(NetLink, ACommandThatIgnoresItsTimeOutIsKilledAndTheWaitEnds) {
  net_link::tap_link link;
  ASSERT_TRUE(link.ok());
  with_stack(
      [&] {
        std::string out;
        const int rc = link.run_in_ns("sh -c 'trap \"\" TERM; echo started; while :; do sleep 1; done'", &out, 1);
        EXPECT_EQ(rc, 128 + SIGKILL) << out;
        EXPECT_NE(out.find("started"), std::string::npos) << out;
      },
      real());
}

}  // namespace
