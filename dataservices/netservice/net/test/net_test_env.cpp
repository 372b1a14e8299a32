// Test environment of the IP stack.
#include "net_test_env.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>

#include "net_os.h"
#include "zubo_registry.h"

namespace net_test {

void with_stack(const std::function<void()> &body, const kt::options &opt) {
  kt::run(
      [&] {
        zubo_registry_init();
        ASSERT_EQ(net_stack_init(), 0);
        body();
        net_stack_reset();
      },
      opt);
}

void with_pools(const std::function<void()> &body) {
  kt::run([&] {
    net_locks_init();
    const net_pool_pair list[] = {{16, 128}, {30, 512}, {32, 2020}};
    ASSERT_EQ(net_pool_list_create(list, 3), 0);
    body();
    net_stack_reset();
  });
}

uint32_t ip(const char *dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return a.s_addr;
}

std::vector<uint8_t> bytes_of(const net_pkt *p) {
  std::vector<uint8_t> out(p->pkt_len);
  net_pkt_read(p, 0, out.data(), static_cast<int32_t>(out.size()));
  return out;
}

uint16_t inet_sum(const uint8_t *data, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
  if (n & 1u) sum += static_cast<uint32_t>(data[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

std::vector<uint8_t> ipv4_datagram(uint32_t src, uint32_t dst, uint8_t proto, const std::vector<uint8_t> &payload,
                                   uint16_t id, uint16_t frag, uint8_t ttl) {
  std::vector<uint8_t> d(20 + payload.size());
  d[0] = 0x45;
  uint16_t total = static_cast<uint16_t>(d.size());
  d[2] = static_cast<uint8_t>(total >> 8);
  d[3] = static_cast<uint8_t>(total);
  d[4] = static_cast<uint8_t>(id >> 8);
  d[5] = static_cast<uint8_t>(id);
  d[6] = static_cast<uint8_t>(frag >> 8);
  d[7] = static_cast<uint8_t>(frag);
  d[8] = ttl;
  d[9] = proto;
  memcpy(&d[12], &src, 4);
  memcpy(&d[16], &dst, 4);
  uint16_t sum = inet_sum(d.data(), 20);
  d[10] = static_cast<uint8_t>(sum >> 8);
  d[11] = static_cast<uint8_t>(sum);
  memcpy(&d[20], payload.data(), payload.size());
  return d;
}

std::vector<uint8_t> icmp_message(uint8_t type, uint8_t code, uint32_t word, const std::vector<uint8_t> &body) {
  std::vector<uint8_t> m(8 + body.size());
  m[0] = type;
  m[1] = code;
  memcpy(&m[4], &word, 4);
  memcpy(&m[8], body.data(), body.size());
  uint16_t sum = inet_sum(m.data(), m.size());
  m[2] = static_cast<uint8_t>(sum >> 8);
  m[3] = static_cast<uint8_t>(sum);
  return m;
}

std::vector<uint8_t> ether_frame(const uint8_t dst[6], const uint8_t src[6], uint16_t type,
                                 const std::vector<uint8_t> &payload) {
  std::vector<uint8_t> f(14 + payload.size());
  memcpy(&f[0], dst, 6);
  memcpy(&f[6], src, 6);
  f[12] = static_cast<uint8_t>(type >> 8);
  f[13] = static_cast<uint8_t>(type);
  memcpy(&f[14], payload.data(), payload.size());
  return f;
}

}  // namespace net_test
