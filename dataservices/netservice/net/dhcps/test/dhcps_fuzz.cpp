// The fuzz entries' booted stack and checks: after each input every packet
// buffer is back, the relay's queue is empty, no two leases in use share an
// address and each lies in the pool, and the host table's names are
// terminated.
#include "dhcps_fuzz.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "dhcps.h"
#include "ipv4.h"
#include "kernel_fixture.h"
#include "net_links.h"
#include "net_os.h"
#include "ulog_internal.h"
#include "zubo_registry.h"

namespace {

// Wraps each fuzz input in an Ethernet, IPv4 and UDP frame, pushes it into a booted stack and
// aborts when the leases, the relay or the packet buffers are left in a bad state.
// dhcps_fuzz_around boots and sets up the stack once and runs its callback inside it; the two
// feeding functions belong within that callback. Leases and host names carry over from one input
// to the next, so a failure may depend on earlier inputs.
uint32_t g_replies;
int32_t g_free_baseline;
const uint8_t kModuleMac[6] = {0x02, 0, 0, 0, 0, 0x05}, kHostMac[6] = {0x02, 0, 0, 0, 0, 0x04};
const uint8_t kModule[4] = {192, 168, 225, 1}, kHost[4] = {192, 168, 225, 20}, kAny[4] = {0, 0, 0, 0},
              kAll[4] = {255, 255, 255, 255};

void check(bool ok, const char *what) {
  if (ok) return;
  fprintf(stderr, "dhcps_fuzz: %s\n", what);
  abort();
}

uint32_t addr(const uint8_t *a) {
  uint32_t v;
  memcpy(&v, a, 4);
  return v;
}

// Addresses come in wire order, ports in host order. For n = 300 the IP length is 328, stored as
// 0x01 0x48, and the UDP length is 308. The UDP checksum stays zero, which over IPv4 means that
// none was computed.
void feed(const uint8_t *src, const uint8_t *dst, uint16_t sport, uint16_t dport, const uint8_t *data, size_t n) {
  std::vector<uint8_t> f(14 + 20 + 8 + n, 0);
  if (dst[0] == 255) memset(&f[0], 0xFF, 6);
  else memcpy(&f[0], kModuleMac, 6);
  memcpy(&f[6], kHostMac, 6);
  f[12] = 0x08;
  uint8_t *ip = &f[14];
  ip[0] = 0x45;
  ip[2] = static_cast<uint8_t>((28 + n) >> 8);
  ip[3] = static_cast<uint8_t>(28 + n);
  ip[8] = 64;
  ip[9] = 17;
  memcpy(ip + 12, src, 4);
  memcpy(ip + 16, dst, 4);
  // Summed while the checksum field is still zero, as the IPv4 header checksum requires.
  const uint16_t s = static_cast<uint16_t>(~net_cksum(ip, 10));
  memcpy(ip + 10, &s, 2);
  uint8_t *u = ip + 20;
  u[0] = static_cast<uint8_t>(sport >> 8);
  u[1] = static_cast<uint8_t>(sport);
  u[2] = static_cast<uint8_t>(dport >> 8);
  u[3] = static_cast<uint8_t>(dport);
  u[4] = static_cast<uint8_t>((8 + n) >> 8);
  u[5] = static_cast<uint8_t>(8 + n);
  // An empty input may come with a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (n) memcpy(u + 8, data, n);
  ecm_iface_input(f.data(), static_cast<uint32_t>(f.size()));
  pktdemux();
}

void check_state() {
  // Answers the waiting queries on this thread, so that their requests are freed before the queue
  // and the buffers are counted.
  _DnsServerProcessRequest();
  check(dns_relay_queued() == 0, "requests left queued");
  for (uint32_t i = 0; i < DHCPS_LEASES; i++) {
    const dhcps_lease &l = dhcps_leases[i];
    if (!l.in_use) continue;
    check(l.addr >= dhcps.pool_start && l.addr <= dhcps.pool_end, "a lease outside the pool");
    for (uint32_t k = i + 1; k < DHCPS_LEASES; k++)
      check(!dhcps_leases[k].in_use || dhcps_leases[k].addr != l.addr, "one address leased twice");
  }
  for (const dns_relay_host &h : dns_relay_hosts)
    check(strnlen(h.name, sizeof h.name) < sizeof h.name, "an unterminated host name");
  check(net_pkt_free_count() == g_free_baseline, "a packet buffer was not given back");
}

}  // namespace

uint32_t dhcps_fuzz_replies() { return g_replies; }

void dhcps_fuzz_dhcp(const uint8_t *data, size_t size) {
  if (size > kDhcpsFuzzMaxInput) size = kDhcpsFuzzMaxInput;
  feed(kAny, kAll, 68, 67, data, size);
  check_state();
}

void dhcps_fuzz_dns(const uint8_t *data, size_t size) {
  if (size > kDhcpsFuzzMaxInput) size = kDhcpsFuzzMaxInput;
  feed(kHost, kModule, 5353, 53, data, size);
  check_state();
}

void dhcps_fuzz_around(const std::function<void()> &inputs) {
  kt::run([&] {
    ulog::forget_boot();
    zubo_registry_init();
    check(net_stack_init() == 0, "the stack did not start");
    ecm_usb_bind([](void *) {},
                 [](const uint8_t *, net_pkt *p, uint32_t) {
                   g_replies++;
                   ecm_tx_done(p);
                 });
    ecm_set_mac_addr(kModuleMac);
    check(dhcp_server_config(addr(kModule), net_htonl(0xFFFFFF00u), addr(kHost), net_htonl(0xC0A8E117u), 3600) == 0,
          "no ecm5");
    // The relay drops A and AAAA queries whose flag is 0, before they reach its queue.
    dns_relay_set_v4_dns_present(1);
    dns_relay_set_v6_dns_present(1);
    dns_relay_add_host("laptop", 6, addr(kHost));
    // The host's MAC is known, so answers leave at once rather than wait for ARP.
    const uint8_t arp[] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0, 0, 0, 0, 0x04, 0x08, 0x06, 0, 1, 8, 0, 6, 4, 0, 1,
                           0x02, 0, 0, 0, 0, 0x04, 192, 168, 225, 20, 0, 0, 0, 0, 0, 0, 192, 168, 225, 1};
    std::vector<uint8_t> a(arp, arp + sizeof arp);
    ecm_iface_input(a.data(), static_cast<uint32_t>(a.size()));
    pktdemux();
    // Taken after the set-up, so that buffers still held by it do not count as lost.
    g_free_baseline = net_pkt_free_count();
    inputs();
    ecm_usb_bind(nullptr, nullptr);
    net_stack_reset();
  });
}
