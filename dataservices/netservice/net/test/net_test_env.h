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
// resets the stack afterwards.
void with_stack(const std::function<void()> &body, const kt::options &opt = {});
// Runs body on a booted kernel with only the buffer pools of the start-up
// profile (16 x 128, 30 x 512, 32 x 2020) and the locks.
void with_pools(const std::function<void()> &body);

uint32_t ip(const char *dotted);  // network order
std::vector<uint8_t> bytes_of(const net_pkt *p);
uint16_t inet_sum(const uint8_t *data, size_t n);  // the complemented Internet checksum

// An IPv4 datagram (header checksum filled) with the given payload.
std::vector<uint8_t> ipv4_datagram(uint32_t src, uint32_t dst, uint8_t proto, const std::vector<uint8_t> &payload,
                                   uint16_t id = 1, uint16_t frag = 0, uint8_t ttl = 64);
// An ICMP message (checksum filled).
std::vector<uint8_t> icmp_message(uint8_t type, uint8_t code, uint32_t word, const std::vector<uint8_t> &body);
// An Ethernet frame around a payload.
std::vector<uint8_t> ether_frame(const uint8_t dst[6], const uint8_t src[6], uint16_t type,
                                 const std::vector<uint8_t> &payload);

}  // namespace net_test

#endif
