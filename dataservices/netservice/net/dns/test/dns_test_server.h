// The tests' own DNS server on the stack's loopback, and the stack with the
// loopback interface in slot 0 (so the DNS client's slot 0 sends there).
#ifndef DNS_TEST_SERVER_H
#define DNS_TEST_SERVER_H

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "dns_wire.h"
#include "ipv4.h"
#include "kernel_fixture.h"
#include "net_links.h"
#include "net_os.h"
#include "net_test_env.h"
#include "zubo_socket.h"

namespace dns_test {

using dns_wire::bytes;
using dns_wire::question;
using net_test::ip;

inline const net_iface_config kLoopbackFirst[] = {{loopback_iface_prepare, 0x7F000001u, 0xFF000000u, 0, 0}};


// The stack with the loopback interface in slot 0.
inline void with_loopback_stack(const std::function<void()> &body) {
  net_stack_set_tables(nullptr, 0, kLoopbackFirst, 1);
  net_test::with_stack(body);
  net_stack_set_tables(nullptr, 0, nullptr, 0);
}

// A DNS server of the test on 127.0.0.1:53: answers each query with what
// the responder makes of it (nothing: no answer), or with every datagram
// respond_all makes, in order; a datagram from port 9 ends it.
struct fake_server {
  std::function<bytes(const question &)> respond;
  std::function<std::vector<bytes>(const question &)> respond_all;
  std::atomic<int> queries{0};
  std::atomic<bool> done{false};
  std::mutex m;
  std::vector<question> seen;
  kt::thread t;
  int32_t sock = -1;

  void start() {
    sock = zubo_socket(ZUBO_AF_INET, ZUBO_SOCK_DGRAM, 0);
    zubo_sockaddr_in a{};
    a.sin_family = ZUBO_AF_INET;
    a.sin_port = net_htons(53);
    a.sin_addr = ip("127.0.0.1");
    ASSERT_EQ(zubo_bind(sock, &a, sizeof a), 0);
    t.create("dns server", 30, [this] {
      uint8_t buf[1500];
      for (;;) {
        zubo_sockaddr_in from{};
        uint32_t fl = sizeof from;
        const int32_t n = zubo_recvfrom(sock, buf, sizeof buf, 0, &from, &fl);
        if (n < 0 || net_htons(from.sin_port) == 9) break;
        const question q = dns_wire::parse_query(buf, static_cast<size_t>(n));
        {
          std::lock_guard<std::mutex> g(m);
          seen.push_back(q);
        }
        queries++;
        const std::vector<bytes> all = respond_all ? respond_all(q) : std::vector<bytes>{respond(q)};
        for (const bytes &r : all)
          if (!r.empty()) zubo_sendto(sock, r.data(), static_cast<int32_t>(r.size()), 0, &from, sizeof from);
      }
      done = true;
    });
  }
  void stop() {
    const int32_t d = zubo_socket(ZUBO_AF_INET, ZUBO_SOCK_DGRAM, 0);
    zubo_sockaddr_in me{};
    me.sin_family = ZUBO_AF_INET;
    me.sin_port = net_htons(9);
    me.sin_addr = ip("127.0.0.1");
    zubo_bind(d, &me, sizeof me);
    zubo_sockaddr_in to{};
    to.sin_family = ZUBO_AF_INET;
    to.sin_port = net_htons(53);
    to.sin_addr = ip("127.0.0.1");
    const uint8_t x = 0;
    for (int i = 0; i < 2000 && !done; i++) {
      zubo_sendto(d, &x, 1, 0, &to, sizeof to);
      net_sleep_ms(10);
    }
    EXPECT_TRUE(done);
    zubo_socketclose(d);
    zubo_socketclose(sock);
  }
};

}  // namespace dns_test

#endif
