// Test environment of the IP stack: a booted kernel with the stack started
// through its own initialiser, and helpers to build frames.
#ifndef NET_TEST_ENV_H
#define NET_TEST_ENV_H

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "kernel_fixture.h"
#include "net_pkt.h"

namespace net_test {

// Runs body on a booted kernel after net_stack_init has returned 0, and
// resets the stack afterwards. The secure world's random generator is the
// stand-in of net_test_random.h.
void with_stack(const std::function<void()> &body, const kt::options &opt = {});
// Runs body on a booted kernel with only the buffer pools of the start-up
// profile (16 x 128, 30 x 512, 32 x 2020) and the locks.
void with_pools(const std::function<void()> &body);

// What a fresh boot of the stack needs forgotten or made before
// net_stack_init (ULog's logs of an earlier board, the kernel-call registry).
void fresh_boot();

uint32_t ip(const char *dotted);  // network order
// Gives "ecm5" the module's address on the host link (192.168.225.1/24,
// gateway 192.168.225.254, MTU 1500); net_iface_set_addr's result.
int set_ecm5_addr();
std::vector<uint8_t> bytes_of(const net_pkt *p);
uint16_t inet_sum(const uint8_t *data, size_t n);  // the complemented Internet checksum
// The complemented checksum of an upper-layer message under IPv6's
// pseudo-header (next header nh).
uint16_t inet_sum6(const uint8_t *src, const uint8_t *dst, uint8_t nh, const std::vector<uint8_t> &message);
// An IPv6 packet from src to dst around an ICMPv6 message, its checksum filled.
std::vector<uint8_t> ip6_icmp(const std::vector<uint8_t> &message, const uint8_t *src, const uint8_t *dst,
                              uint8_t hop = 255);

// An IPv4 datagram (header checksum filled) with the given payload.
std::vector<uint8_t> ipv4_datagram(uint32_t src, uint32_t dst, uint8_t proto, const std::vector<uint8_t> &payload,
                                   uint16_t id = 1, uint16_t frag = 0, uint8_t ttl = 64);
// An ICMP message (checksum filled).
std::vector<uint8_t> icmp_message(uint8_t type, uint8_t code, uint32_t word, const std::vector<uint8_t> &body);
// An Ethernet frame around a payload.
std::vector<uint8_t> ether_frame(const uint8_t dst[6], const uint8_t src[6], uint16_t type,
                                 const std::vector<uint8_t> &payload);

// The host side of "ecm5" as the tests play it: frames the stack sends are
// kept, frames the test gives are fed through ecm_iface_input.
constexpr uint8_t kModuleMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x05};
constexpr uint8_t kHostMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x04};
struct ecm_host {
  std::vector<std::vector<uint8_t>> sent;
  uint32_t released = 0;
};
// Binds the capture, sets the module's MAC and the address of "ecm5" with
// net_iface_set_addr (192.168.225.1/24, gateway 192.168.225.254).
ecm_host &ecm_attach();
// Feeds one frame and runs the receive loop until the queue is empty.
void ecm_feed(const std::vector<uint8_t> &frame);
// Waits (bounded generously) until the stack has sent at least n frames.
bool ecm_wait_sent(size_t n, uint32_t seconds = 120);
// The stack's frames of one Ethernet type.
std::vector<std::vector<uint8_t>> sent_of_type(uint16_t type);
// An ARP frame from the host.
std::vector<uint8_t> arp_from_host(uint16_t op, uint32_t sender, uint32_t target, const uint8_t *target_mac);

}  // namespace net_test

#endif
