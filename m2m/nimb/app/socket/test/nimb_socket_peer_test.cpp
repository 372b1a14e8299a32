// The nimb socket calls of firmware callers: over the IP stack's test link
// against socat in the link's namespace, and the translations and name
// resolution's checks on the stack alone.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "kernel_fixture.h"
#include "net_os.h"
#include "net_test_env.h"
#include "net_test_link.h"
#include "nimb_socket.h"
#include "tx_api.h"

namespace {

constexpr const char *kLinux = "192.168.225.2";

nimb_sockaddr v4_address(const char *text, uint16_t port) {
  nimb_sockaddr a{};
  a.family = NIMB_SOCKET_FAMILY_INET;
  a.port = htons(port);
  inet_pton(AF_INET, text, &a.u.v4.address);
  return a;
}

void on_stack(const std::function<void()> &body) {
  kt::options o;
  o.clock = BOARD_CLOCK_REAL;
  net_test::with_stack(body, o);
}

class NimbSocketPeer : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!net_link::available(&why)) GTEST_SKIP() << why;
    if (system("command -v socat >/dev/null 2>&1") != 0) GTEST_SKIP() << "no socat";
  }
  // The stack on the test link with socat run by argv in the link's
  // namespace; body runs once socat's log says what.
  void with_socat(const std::vector<std::string> &argv, const char *what, const std::function<void()> &body) {
    net_link::tap_link link;
    ASSERT_TRUE(link.ok());
    net_link::scratch_dir d("nimb_socket_test");
    on_stack([&] {
      link.attach();
      ASSERT_EQ(net_test::set_ecm5_addr(), 0);
      net_link::ns_process socat(link.ns(), d.file("socat.log"), argv);
      if (socat.says(what)) {
        body();
      } else {
        ADD_FAILURE() << socat.text();
      }
      link.detach();
    });
  }
};

// A line goes out over TCP and comes back from socat's echo; the
// addresses come back in nimb's form (length 0, family 2, 16 bytes), and
// the receive time-out reaches the platform through nimb's option.
TEST_F(NimbSocketPeer, TcpEchoWithNimbAddressesAndOptions) {
  with_socat({"socat", "-d", "-d", "TCP-LISTEN:7100,bind=192.168.225.2,reuseaddr,fork", "PIPE"}, "listening on", [] {
    const int32_t s = nimb_socket_bsd_socket(NIMB_SOCKET_FAMILY_INET, ZUBO_SOCK_STREAM, 6);
    ASSERT_GE(s, 0);
    const uint32_t timeout[2] = {30, 0};
    EXPECT_EQ(nimb_socket_bsd_set_sock_opt(s, NIMB_SOCKET_LEVEL, NIMB_SO_RCVTIMEO, timeout, sizeof timeout), 0);
    const nimb_sockaddr to = v4_address(kLinux, 7100);
    ASSERT_EQ(nimb_socket_bsd_connect(s, &to, 16), 0) << nimb_socket_errno();
    const char line[] = "through the nimb calls\n";
    ASSERT_EQ(nimb_socket_bsd_send(s, line, sizeof line - 1, 0), static_cast<int32_t>(sizeof line - 1));
    std::string back;
    char b[64];
    while (back.size() < sizeof line - 1) {
      const int32_t n = nimb_socket_bsd_recv(s, b, sizeof b, 0);
      ASSERT_GT(n, 0) << nimb_socket_errno();
      back.append(b, static_cast<size_t>(n));
    }
    EXPECT_EQ(back, line);
    nimb_sockaddr peer;
    memset(&peer, 0xAB, sizeof peer);
    uint32_t length = sizeof peer;
    ASSERT_EQ(nimb_socket_bsd_get_peer_name(s, &peer, &length), 0);
    EXPECT_EQ(length, 16u);
    EXPECT_EQ(peer.length, 0);
    EXPECT_EQ(peer.family, NIMB_SOCKET_FAMILY_INET);
    EXPECT_EQ(ntohs(peer.port), 7100);
    EXPECT_EQ(peer.u.v4.address, to.u.v4.address);
    // A short room takes only what fits; the length still says 16.
    nimb_sockaddr mine;
    memset(&mine, 0xAB, sizeof mine);
    length = 2;
    ASSERT_EQ(nimb_socket_bsd_get_sock_name(s, &mine, &length), 0);
    EXPECT_EQ(length, 16u);
    EXPECT_EQ(mine.family, NIMB_SOCKET_FAMILY_INET);
    EXPECT_EQ(mine.port, 0xABAB) << "written past the caller's room";
    EXPECT_EQ(nimb_socket_bsd_close(s), 0);
  });
}

// Non-blocking mode through ioctl: a receive with nothing there answers
// -1 with nimb's would-block (35); the mode cleared by a null argument.
TEST_F(NimbSocketPeer, IoctlSetsAndClearsNonBlockingMode) {
  with_socat({"socat", "-d", "-d", "UDP-RECVFROM:7101,bind=192.168.225.2,fork", "PIPE"}, "receiving on", [] {
    const int32_t s = nimb_socket_bsd_socket(NIMB_SOCKET_FAMILY_INET, ZUBO_SOCK_DGRAM, 17);
    ASSERT_GE(s, 0);
    const uint32_t on = 1;
    ASSERT_EQ(nimb_socket_bsd_ioctl(s, 1, &on), 0);
    EXPECT_EQ(nimb_socket_bsd_ioctl(s, 2, &on), -1);
    char b[32];
    EXPECT_EQ(nimb_socket_bsd_recv(s, b, sizeof b, 0), -1);
    EXPECT_EQ(nimb_socket_errno(), 35);
    // Blocking again: the datagram's echo is waited for, and its sender
    // comes back in nimb's form.
    ASSERT_EQ(nimb_socket_bsd_ioctl(s, 1, nullptr), 0);
    const nimb_sockaddr to = v4_address(kLinux, 7101);
    ASSERT_EQ(nimb_socket_bsd_sendto(s, "ping", 4, 0, &to, 16), 4);
    nimb_sockaddr from{};
    uint32_t from_length = sizeof from;
    ASSERT_EQ(nimb_socket_bsd_recvfrom(s, b, sizeof b, 0, &from, &from_length), 4) << nimb_socket_errno();
    EXPECT_EQ(from_length, 16u);
    EXPECT_EQ(from.family, NIMB_SOCKET_FAMILY_INET);
    EXPECT_EQ(from.u.v4.address, to.u.v4.address);
    EXPECT_EQ(nimb_socket_bsd_close(s), 0);
  });
}

TEST(NimbSocket, OptionsMapOnlyAtNimbsLevelAndUnmappedOnesLeaveTheErrorAlone) {
  struct row {
    int32_t level;
    uint32_t option, platform;
  };
  const row rows[] = {{0xFFFF, 0x1006, 0x1006}, {0xFFFF, 0x1009, 0x1012}, {0xFFFF, 0x1010, 0x1011},
                      {0xFFFF, 0x0004, 0x0004}, {0xFFFF, 0x1001, 0},      {0xFFFF, 0x0001, 0},
                      {0, 0x1006, 0},           {-1, 0x1006, 0},          {0xFFFF, 0x4242, 0}};
  for (const row &r : rows) EXPECT_EQ(nimb_socket_map_sockopt(r.level, r.option), r.platform) << r.option;
  on_stack([] {
    const int32_t s = nimb_socket_bsd_socket(NIMB_SOCKET_FAMILY_INET, ZUBO_SOCK_DGRAM, 0);
    ASSERT_GE(s, 0);
    nimb_socket_set_errno(99);
    const uint32_t v = 1024;
    EXPECT_EQ(nimb_socket_bsd_set_sock_opt(s, NIMB_SOCKET_LEVEL, 0x1001, &v, sizeof v), -1);
    EXPECT_EQ(nimb_socket_bsd_set_sock_opt(s, 0, NIMB_SO_RCVTIMEO, &v, sizeof v), -1);
    uint32_t got = 0, length = sizeof got;
    EXPECT_EQ(nimb_socket_bsd_get_sock_opt(s, NIMB_SOCKET_LEVEL, 0x1008, &got, &length), -1);
    EXPECT_EQ(nimb_socket_errno(), 99);
    EXPECT_EQ(nimb_socket_bsd_close(s), 0);
    // A call on a descriptor never made: the platform's "not a socket" as
    // nimb's 27.
    EXPECT_EQ(nimb_socket_bsd_send(s, "x", 1, 0), -1);
    EXPECT_EQ(nimb_socket_errno(), 27);
  });
}

TEST(NimbSocket, ErrorTableAndAnErrorNotInItIsMinusOne) {
  const int32_t rows[][2] = {{-1, -1}, {0, 0}, {20, 3}, {6, 35}, {24, 27}, {2, 34}, {31, 26}, {13, -1}, {999, -1}};
  for (const auto &r : rows) EXPECT_EQ(nimb_socket_map_errno(r[0]), r[1]) << r[0];
}

// Each thread reads its own last error, whatever the other set meanwhile.
TEST(NimbSocket, TheLastErrorIsEachThreadsOwn) {
  on_stack([] {
    TX_SEMAPHORE set_by_other, set_by_me;
    ASSERT_EQ(tx_semaphore_create(&set_by_other, kt::name("other set"), 0), TX_SUCCESS);
    ASSERT_EQ(tx_semaphore_create(&set_by_me, kt::name("main set"), 0), TX_SUCCESS);
    int32_t seen_by_other = 0;
    std::atomic<bool> done{false};
    kt::thread other;
    other.create("other", 20, [&] {
      nimb_socket_set_errno(7);
      tx_semaphore_put(&set_by_other);
      tx_semaphore_get(&set_by_me, TX_WAIT_FOREVER);
      seen_by_other = nimb_socket_errno();
      done = true;
      tx_semaphore_put(&set_by_other);
    });
    ASSERT_EQ(tx_semaphore_get(&set_by_other, TX_WAIT_FOREVER), TX_SUCCESS);
    nimb_socket_set_errno(12);
    tx_semaphore_put(&set_by_me);
    ASSERT_EQ(tx_semaphore_get(&set_by_other, TX_WAIT_FOREVER), TX_SUCCESS);
    EXPECT_TRUE(done.load());
    EXPECT_EQ(seen_by_other, 7);
    EXPECT_EQ(nimb_socket_errno(), 12);
    tx_thread_terminate(&other.tcb);
    tx_thread_delete(&other.tcb);
    tx_semaphore_delete(&set_by_other);
    tx_semaphore_delete(&set_by_me);
  });
}

struct lookup {
  nimb_hostent host{};
  nimb_hostent *result = reinterpret_cast<nimb_hostent *>(1);
  int32_t error = -5;
  alignas(8) char buffer[128];
  int32_t run(const char *name, int32_t family, uint32_t length, uint8_t cid = 1) {
    memset(buffer, 0x5A, sizeof buffer);
    return nimb_socket_bsd_get_host_by_name_2_r_cid(name, family, &host, buffer, length, &result, &error, cid);
  }
};

// A literal needs no DNS: the entry points into the buffer, which needs
// the name's length plus 17 (IPv4) or 29 (IPv6) bytes and not one more.
TEST(NimbSocket, ALiteralResolvesIntoTheCallersBufferAtItsExactSize) {
  on_stack([] {
    uint8_t parsed[16];
    EXPECT_EQ(nimb_socket_bsd_inet_pton(NIMB_SOCKET_FAMILY_INET, "10.1.2.3", parsed), 1);
    EXPECT_EQ(nimb_socket_bsd_inet_pton(NIMB_SOCKET_FAMILY_INET, "10.1.2.x", parsed), 0);
    EXPECT_EQ(nimb_socket_bsd_inet_pton(NIMB_SOCKET_FAMILY_INET6, "fe80::1", parsed), 1);
    const char *v4 = "192.168.200.123";  // 15 characters: 32 bytes
    lookup l;
    EXPECT_EQ(l.run(v4, NIMB_SOCKET_FAMILY_INET, 31), -1);
    EXPECT_EQ(l.error, NIMB_SOCKET_EAI_BUFFER);
    EXPECT_EQ(l.result, nullptr);
    EXPECT_EQ(static_cast<uint8_t>(l.buffer[0]), 0x5A);
    ASSERT_EQ(l.run(v4, NIMB_SOCKET_FAMILY_INET, 32), 0);
    EXPECT_EQ(l.error, 0);
    ASSERT_EQ(l.result, &l.host);
    EXPECT_EQ(l.host.h_addrtype, NIMB_SOCKET_FAMILY_INET);
    EXPECT_EQ(l.host.h_length, 4);
    EXPECT_STREQ(l.host.h_name, v4);
    ASSERT_NE(l.host.h_aliases, nullptr);
    EXPECT_EQ(l.host.h_aliases[0], nullptr);
    ASSERT_NE(l.host.h_addr_list[0], nullptr);
    EXPECT_EQ(l.host.h_addr_list[1], nullptr);
    const uint8_t want[4] = {192, 168, 200, 123};
    EXPECT_EQ(memcmp(l.host.h_addr_list[0], want, 4), 0);
    EXPECT_EQ(static_cast<uint8_t>(l.buffer[32]), 0x5A) << "written past the size it needs";

    const char *v6 = "2001:db8::5";  // 11 characters: 40 bytes
    EXPECT_EQ(l.run(v6, NIMB_SOCKET_FAMILY_INET6, 39), -1);
    EXPECT_EQ(l.error, NIMB_SOCKET_EAI_BUFFER);
    ASSERT_EQ(l.run(v6, NIMB_SOCKET_FAMILY_INET6, 40), 0);
    EXPECT_EQ(l.host.h_length, 16);
    EXPECT_EQ(static_cast<uint8_t>(l.buffer[40]), 0x5A);
  });
}

TEST(NimbSocket, ResolutionRefusesBadArgumentsWrongFamiliesAndACidWithoutAContext) {
  on_stack([] {
    struct row {
      const char *name;
      int32_t family;
      int32_t error;
    };
    const row rows[] = {{"10.0.0.1", NIMB_SOCKET_FAMILY_INET6, NIMB_SOCKET_EAI_BADARG},
                        {"::1", NIMB_SOCKET_FAMILY_INET, NIMB_SOCKET_EAI_BADARG},
                        {nullptr, NIMB_SOCKET_FAMILY_INET, NIMB_SOCKET_EAI_BADARG},
                        // Not a literal, and cid 1 has no context: no interface.
                        {"mod.example", NIMB_SOCKET_FAMILY_INET, NIMB_SOCKET_EAI_NOIFACE}};
    for (const row &r : rows) {
      lookup l;
      EXPECT_EQ(l.run(r.name, r.family, sizeof l.buffer), -1) << (r.name ? r.name : "null");
      EXPECT_EQ(l.error, r.error) << (r.name ? r.name : "null");
      EXPECT_EQ(l.result, nullptr);
    }
    nimb_hostent host{};
    char buffer[64];
    int32_t error = 0;
    EXPECT_EQ(nimb_socket_bsd_get_host_by_name_2_r_cid("1.2.3.4", 2, &host, buffer, sizeof buffer, nullptr, &error, 1),
              -1);
    EXPECT_EQ(error, NIMB_SOCKET_EAI_BADARG);
    // No error word: the result still says it.
    nimb_hostent *result = nullptr;
    EXPECT_EQ(nimb_socket_bsd_get_host_by_name_2_r_cid("1.2.3.4", 2, &host, buffer, sizeof buffer, &result, nullptr,
                                                       1),
              0);
    EXPECT_EQ(result, &host);
    // A context that is not up gives no interface and no address.
    EXPECT_EQ(nimb_socket_cid_dns_add(1), 0);
    EXPECT_EQ(nimb_socket_cid_dns_clean(1), 0);
    EXPECT_EQ(_nimb_kx_dns_remove(nullptr), 0);
    const int32_t s = nimb_socket_bsd_socket(NIMB_SOCKET_FAMILY_INET, ZUBO_SOCK_DGRAM, 0);
    ASSERT_GE(s, 0);
    EXPECT_EQ(nimb_socket_set_cid(s, 1), -1);
    EXPECT_EQ(nimb_socket_bsd_close(s), 0);
  });
}

}  // namespace
