// Test environment of the IP stack.
#include "net_test_env.h"

#include <arpa/inet.h>
#include <algorithm>
#include <gtest/gtest.h>
#include <string.h>

#include "appsfw_image.h"
#include "board.h"
#include "ipv4.h"
#include "net_links.h"
#include "net_os.h"
#include "net_test_random.h"
#include "net_util.h"
#include "ulog_internal.h"
#include "zubo_registry.h"

namespace net_test {

// Boots the IP stack in a test kernel, builds frames byte by byte and plays the host on "ecm5".
// with_stack prepares the boot, starts the stack, runs the test body and resets the stack. Inside
// the body, ecm_attach binds callbacks that store what the stack sends in g_host; ecm_feed pushes
// a frame in, and ecm_wait_sent and sent_of_type look at the stored frames. ecm_attach comes
// first, since it empties that store and initialises the signal the wait uses. The builders nest:
// a message goes into a datagram, and that into ether_frame.
void fresh_boot() {
  // The stack's ULog lives in the board's heap: a log of an earlier boot
  // must not be found again.
  ulog::forget_boot();
  // Modules in these boots call the families the image lists, and their
  // stops reach those families' clean-ups.
  appsfw_image_register();
  zubo_registry_init();
}

void with_stack(const std::function<void()> &body, const kt::options &opt) {
  secure_random_stand_in(true);
  kt::run(
      [&] {
        fresh_boot();
        // On failure ASSERT returns from this lambda, so neither body nor the reset runs. An
        // ASSERT that fails inside body returns only from body, and the reset still follows.
        ASSERT_EQ(net_stack_init(), 0);
        body();
        net_stack_reset();
      },
      opt);
  secure_random_stand_in(false);
}

void with_pools(const std::function<void()> &body) {
  kt::run([&] {
    ulog::forget_boot();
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

int set_ecm5_addr() {
  net_iface_addr_config c{};
  c.family = 2;
  uint32_t a = ip("192.168.225.1"), g = ip("192.168.225.254");
  memcpy(c.addr, &a, 4);
  memcpy(c.gateway, &g, 4);
  c.mask = ip("255.255.255.0");
  return net_iface_set_addr("ecm5", &c, 1500);
}

std::vector<uint8_t> bytes_of(const net_pkt *p) {
  std::vector<uint8_t> out(p->pkt_len);
  net_pkt_read(p, 0, out.data(), static_cast<int32_t>(out.size()));
  return out;
}

// Adds big-endian 16-bit words, pads an odd last byte with a zero on its right, folds the carries
// back in and complements. Bytes 45 00 01 give 0x4500 + 0x0100 = 0x4600, so 0xB9FF. A checksum
// field inside the data must be zero when the sum is computed.
uint16_t inet_sum(const uint8_t *data, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
  if (n & 1u) sum += static_cast<uint32_t>(data[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

uint16_t inet_sum6(const uint8_t *src, const uint8_t *dst, uint8_t nh, const std::vector<uint8_t> &m) {
  std::vector<uint8_t> ps(src, src + 16);
  ps.insert(ps.end(), dst, dst + 16);
  const uint32_t n = static_cast<uint32_t>(m.size());
  // Message length in four bytes, three zeros and the next header complete the 40-byte
  // pseudo-header.
  const uint8_t tail[8] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n), 0, 0, 0, nh};
  ps.insert(ps.end(), tail, tail + 8);
  ps.insert(ps.end(), m.begin(), m.end());
  return inet_sum(ps.data(), ps.size());
}

std::vector<uint8_t> ip6_icmp(const std::vector<uint8_t> &m0, const uint8_t *src, const uint8_t *dst, uint8_t hop) {
  std::vector<uint8_t> m = m0;
  // Clears whatever checksum the caller's message carried, in the copy only. The message must have
  // at least four bytes.
  m[2] = m[3] = 0;
  const uint16_t s = inet_sum6(src, dst, 58, m);
  m[2] = uint8_t(s >> 8);
  m[3] = uint8_t(s);
  // Sized once for header and body: GCC's -O3 misreads an insert past a
  // 40-byte vector as a write out of its bounds.
  std::vector<uint8_t> p(40 + m.size());
  p[0] = 0x60;
  // IPv6 counts the payload without its 40-byte header, unlike the IPv4 total length below.
  p[4] = uint8_t(m.size() >> 8);
  p[5] = uint8_t(m.size());
  p[6] = 58;
  p[7] = hop;
  memcpy(&p[8], src, 16);
  memcpy(&p[24], dst, 16);
  if (!m.empty()) memcpy(&p[40], m.data(), m.size());
  return p;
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
  // frag is the raw flags-and-offset field: 0x2000 means more fragments follow, and the offset
  // counts units of 8 bytes, so data from byte 1480 has offset 185.
  d[6] = static_cast<uint8_t>(frag >> 8);
  d[7] = static_cast<uint8_t>(frag);
  d[8] = ttl;
  d[9] = proto;
  memcpy(&d[12], &src, 4);
  memcpy(&d[16], &dst, 4);
  uint16_t sum = inet_sum(d.data(), 20);
  d[10] = static_cast<uint8_t>(sum >> 8);
  d[11] = static_cast<uint8_t>(sum);
  std::copy(payload.begin(), payload.end(), d.begin() + 20);
  return d;
}

std::vector<uint8_t> icmp_message(uint8_t type, uint8_t code, uint32_t word, const std::vector<uint8_t> &body) {
  std::vector<uint8_t> m(8 + body.size());
  m[0] = type;
  m[1] = code;
  // Copied as it lies in memory, so the caller supplies word in network byte order.
  memcpy(&m[4], &word, 4);
  memcpy(&m[8], body.data(), body.size());
  uint16_t sum = inet_sum(m.data(), m.size());
  m[2] = static_cast<uint8_t>(sum >> 8);
  m[3] = static_cast<uint8_t>(sum);
  return m;
}

std::vector<uint8_t> ether_frame(const uint8_t dst[6], const uint8_t src[6], uint16_t type,
                                 const std::vector<uint8_t> &payload) {
  // No padding to Ethernet's minimum and no trailing FCS: a 28-byte ARP body makes a 42-byte
  // frame.
  std::vector<uint8_t> f(14 + payload.size());
  memcpy(&f[0], dst, 6);
  memcpy(&f[6], src, 6);
  f[12] = static_cast<uint8_t>(type >> 8);
  f[13] = static_cast<uint8_t>(type);
  memcpy(&f[14], payload.data(), payload.size());
  return f;
}

namespace {
ecm_host g_host;
vekt_signal_t g_sent_signal;
}  // namespace

ecm_host &ecm_attach() {
  // The same object is reused, so a reference from an earlier attach now shows the emptied state.
  g_host = ecm_host{};
  vekt_signal_init(&g_sent_signal);
  ecm_usb_bind([](void *) { g_host.released++; },
               [](const uint8_t *data, net_pkt *p, uint32_t len) {
                 // The bytes are copied before ecm_tx_done gets the packet, and the signal is set
                 // last so that a woken waiter finds the frame already counted.
                 g_host.sent.emplace_back(data, data + len);
                 ecm_tx_done(p);
                 vekt_signal_set(&g_sent_signal, 1);
               });
  EXPECT_EQ(ecm_set_mac_addr(kModuleMac), 1);
  EXPECT_EQ(set_ecm5_addr(), 0);
  return g_host;
}

void ecm_feed(const std::vector<uint8_t> &frame) {
  std::vector<uint8_t> copy = frame;
  ecm_iface_input(copy.data(), static_cast<uint32_t>(copy.size()));
  // Runs the receive loop on the caller's thread, so a test can look for replies as soon as this
  // returns.
  pktdemux();
}

bool ecm_wait_sent(size_t n, uint32_t seconds) {
  // The deadline is fixed once in clock ticks, 2 seconds being 38400000, so frames that arrive
  // without reaching n do not extend the wait. n counts from the attach, not from this call.
  uint64_t deadline = board_clock_now() + static_cast<uint64_t>(seconds) * 19200000ull;
  while (g_host.sent.size() < n) {
    uint64_t now = board_clock_now();
    if (now >= deadline) return false;
    uint32_t bits = 0;
    vekt_signal_wait_timed(&g_sent_signal, 1, VEKT_SIGNAL_ANY | VEKT_SIGNAL_CLEAR, &bits, deadline - now);
  }
  return true;
}

std::vector<std::vector<uint8_t>> sent_of_type(uint16_t type) {
  std::vector<std::vector<uint8_t>> out;
  for (const auto &f : g_host.sent)
    if (f.size() >= 14 && (f[12] << 8 | f[13]) == type) out.push_back(f);
  return out;
}

std::vector<uint8_t> arp_from_host(uint16_t op, uint32_t sender, uint32_t target, const uint8_t *target_mac) {
  std::vector<uint8_t> a(28);
  const uint8_t fixed[8] = {0, 1, 8, 0, 6, 4, static_cast<uint8_t>(op >> 8), static_cast<uint8_t>(op)};
  memcpy(&a[0], fixed, 8);
  memcpy(&a[8], kHostMac, 6);
  memcpy(&a[14], &sender, 4);
  // Without a target MAC the field stays zero, as in a request that asks for it.
  if (target_mac) memcpy(&a[18], target_mac, 6);
  memcpy(&a[24], &target, 4);
  static const uint8_t bcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  return ether_frame(op == 1 ? bcast : kModuleMac, kHostMac, 0x0806, a);
}

}  // namespace net_test
