// Fuzz entry of UDP input. After each input the sockets are read empty and
// every packet buffer and descriptor must be back: a datagram may be
// refused, answered or delivered, never leak, corrupt or crash.
#include "udp_datagram_fuzz.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "arp.h"
#include "ipv4.h"
#include "ipv6.h"
#include "kernel_fixture.h"
#include "net_links.h"
#include "net_os.h"
#include "net_util.h"
#include "udp.h"
#include "ulog_internal.h"
#include "zubo_registry.h"
#include "zubo_socket.h"

namespace {

// Both counters run on over the whole series of inputs and are not reset between them. The replay
// driver reads them at the end and fails when either is still zero.
uint32_t g_answers, g_delivered;
// Free packet buffers once the sockets are set up. Each input must end on exactly this count.
int32_t g_free_baseline;
int32_t g_sockets[3];
const uint8_t kModuleMac[6] = {0x02, 0, 0, 0, 0, 0x05}, kHostMac[6] = {0x02, 0, 0, 0, 0, 0x04};
const uint8_t kModule[4] = {192, 168, 225, 7}, kHost[4] = {192, 168, 225, 2};
const uint8_t kBcast[4] = {192, 168, 225, 255}, kGroup[4] = {224, 0, 0, 251};
const uint8_t kHost6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
const uint8_t kModule6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};

void check(bool ok, const char *what) {
  if (ok) return;
  fprintf(stderr, "udp_datagram_fuzz: %s\n", what);
  abort();
}

// Ones' complement sum of big-endian 16-bit words, not yet inverted. An odd last byte counts as
// the high half: 45 00 01 gives 0x4500 + 0x0100 = 0x4600. A block passed on through sum must have
// an even length, or the words after it would be shifted by a byte.
uint16_t sum16(const uint8_t *d, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(d[i] << 8 | d[i + 1]);
  if (n & 1u) sum += static_cast<uint32_t>(d[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

// The checksum field made right over the pseudo header (its length field
// is the datagram's real length, whatever the UDP header claims).
void fix_sum(uint8_t *u, size_t n, const uint8_t *src, const uint8_t *dst, size_t addr_len) {
  // Below 8 bytes there is no whole header and so no checksum field to write; such a stub is sent
  // as it came.
  if (n < 8) return;
  u[6] = u[7] = 0;
  // With 4-byte addresses this is 16 bytes, not IPv4's usual 12. The extra bytes are zero, and the
  // length and protocol still sit in the right half of their words, so the sum is the same. With
  // 16-byte addresses it is IPv6's own 40-byte layout.
  std::vector<uint8_t> pseudo(2 * addr_len + 8, 0);
  memcpy(&pseudo[0], src, addr_len);
  memcpy(&pseudo[addr_len], dst, addr_len);
  pseudo[2 * addr_len + 2] = static_cast<uint8_t>(n >> 8);
  pseudo[2 * addr_len + 3] = static_cast<uint8_t>(n);
  pseudo[2 * addr_len + 7] = 17;
  uint16_t s = static_cast<uint16_t>(~sum16(u, n, sum16(pseudo.data(), pseudo.size())));
  // A zero field means that no checksum was sent; 0xFFFF is the same value in ones' complement
  // arithmetic.
  if (s == 0) s = 0xFFFF;
  u[6] = static_cast<uint8_t>(s >> 8);
  u[7] = static_cast<uint8_t>(s);
}

void feed4(const uint8_t *udp, size_t n, uint8_t control) {
  // Bit 2 is looked at first here and bit 3 first for the MAC below, so with both set the frame
  // has the group's MAC and the broadcast IP address.
  const uint8_t *dst = (control & 4) ? kBcast : (control & 8) ? kGroup : kModule;
  std::vector<uint8_t> f(14 + 20 + n);
  if (control & 8) {
    const uint8_t mac[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0xFB};
    memcpy(&f[0], mac, 6);
  } else if (control & 4) {
    memset(&f[0], 0xFF, 6);
  } else {
    memcpy(&f[0], kModuleMac, 6);
  }
  memcpy(&f[6], kHostMac, 6);
  f[12] = 0x08;
  uint8_t *ip = &f[14];
  ip[0] = 0x45;
  ip[2] = static_cast<uint8_t>((20 + n) >> 8);
  ip[3] = static_cast<uint8_t>(20 + n);
  ip[8] = 64;
  ip[9] = 17;
  memcpy(ip + 12, kHost, 4);
  memcpy(ip + 16, dst, 4);
  // The vector starts zeroed, so the header's checksum field is still 0 while it is summed. This
  // sum is right whatever the control byte says; bit 0 concerns UDP's alone.
  uint16_t s = static_cast<uint16_t>(~sum16(ip, 20));
  ip[10] = static_cast<uint8_t>(s >> 8);
  ip[11] = static_cast<uint8_t>(s);
  if (n) memcpy(ip + 20, udp, n);
  if (!(control & 1)) fix_sum(ip + 20, n, kHost, dst, 4);
  ecm_iface_input(f.data(), static_cast<uint32_t>(f.size()));
  pktdemux();
}

void feed6(const uint8_t *udp, size_t n, uint8_t control) {
  // A copy, because the checksum is written into the datagram and the caller's bytes are const.
  std::vector<uint8_t> u(udp, udp + n);
  if (!(control & 1)) fix_sum(u.data(), n, kHost6, kModule6, 16);
  uint8_t ip6[40] = {0x60};
  ip6[4] = static_cast<uint8_t>(n >> 8);
  ip6[5] = static_cast<uint8_t>(n);
  ip6[6] = 17;
  memcpy(ip6 + 8, kHost6, 16);
  memcpy(ip6 + 24, kModule6, 16);
  // A record with nothing after its control byte makes no packet, so over IPv6 it feeds nothing,
  // while feed4 still sends a bare IP header.
  net_pkt *p = n ? net_pkt_from_bytes(u.data(), static_cast<uint32_t>(n), 64) : nullptr;
  if (!p) return;
  // No link input runs on this path, so the arrival interface is set by hand, and the core lock is
  // taken here around the call.
  p->iface = net_if_by_name("ecm5");
  net_lock(NET_LOCK_CORE, -1);
  udp6_demux(p, ip6, sizeof ip6);
  net_unlock(NET_LOCK_CORE);
}

void drain() {
  static uint8_t buf[70000];
  // An empty datagram reads as 0 and counts as delivered; only a negative result ends the loop for
  // a socket.
  for (int32_t d : g_sockets)
    while (zubo_recv(d, buf, sizeof buf, ZUBO_MSG_DONTWAIT) >= 0) g_delivered++;
}

void bring_up() {
  ulog::forget_boot();
  zubo_registry_init();
  check(net_stack_init() == 0, "the stack did not start");
  ecm_usb_bind([](void *) {},
               [](const uint8_t *, net_pkt *p, uint32_t len) {
                 // 14 bytes of Ethernet header and the MTU of 1500 set below make 1514.
                 check(len >= 14 && len <= 1514, "a frame longer than the link");
                 g_answers++;
                 ecm_tx_done(p);
               });
  ecm_set_mac_addr(kModuleMac);
  net_iface_addr_config c{};
  c.family = 2;
  const uint8_t gw[4] = {192, 168, 225, 254}, mask[4] = {255, 255, 255, 0};
  memcpy(c.addr, kModule, 4);
  memcpy(c.gateway, gw, 4);
  memcpy(&c.mask, mask, 4);
  check(net_iface_set_addr("ecm5", &c, 1500) == 0, "no address");
  // The host's address is known, so that answers leave at once.
  std::vector<uint8_t> arp(42);
  memset(&arp[0], 0xFF, 6);
  memcpy(&arp[6], kHostMac, 6);
  arp[12] = 0x08;
  arp[13] = 0x06;
  // Ethernet, IPv4, address sizes 6 and 4, operation 1: an ARP request from the host for the
  // module's address. The target MAC stays zero.
  const uint8_t head[8] = {0, 1, 8, 0, 6, 4, 0, 1};
  memcpy(&arp[14], head, 8);
  memcpy(&arp[22], kHostMac, 6);
  memcpy(&arp[28], kHost, 4);
  memcpy(&arp[38], kModule, 4);
  ecm_iface_input(arp.data(), static_cast<uint32_t>(arp.size()));
  pktdemux();
  g_sockets[0] = zubo_socket(ZUBO_AF_INET, ZUBO_SOCK_DGRAM, 0);
  g_sockets[1] = zubo_socket(ZUBO_AF_INET, ZUBO_SOCK_DGRAM, 0);
  g_sockets[2] = zubo_socket(ZUBO_AF_INET6, ZUBO_SOCK_DGRAM, 0);
  zubo_sockaddr_in a{ZUBO_AF_INET, net_swap16(7), 0, {}};
  check(zubo_bind(g_sockets[0], &a, sizeof a) == 0, "bind 7");
  uint32_t mreq[2];
  memcpy(&mreq[0], kGroup, 4);
  memcpy(&mreq[1], kModule, 4);
  check(zubo_setsockopt(g_sockets[0], 0, ZUBO_IP_ADD_MEMBERSHIP, mreq, 8) == 0, "join");
  a.sin_port = net_swap16(9);
  check(zubo_bind(g_sockets[1], &a, sizeof a) == 0, "bind 9");
  zubo_sockaddr_in host{ZUBO_AF_INET, net_swap16(5000), 0, {}};
  memcpy(&host.sin_addr, kHost, 4);
  check(zubo_connect(g_sockets[1], &host, sizeof host) == 0, "connect 9");
  zubo_sockaddr_in6 a6{};
  a6.sin6_family = ZUBO_AF_INET6;
  a6.sin6_port = net_swap16(7);
  check(zubo_bind(g_sockets[2], &a6, sizeof a6) == 0, "bind 7 over IPv6");
  // Taken last, so that whatever the set-up itself keeps is part of the baseline and not seen as a
  // leak.
  g_free_baseline = net_pkt_free_count();
}

}  // namespace

uint32_t udp_datagram_fuzz_delivered() { return g_delivered; }
uint32_t udp_datagram_fuzz_answers() { return g_answers; }

// The stack and its sockets are brought up once and serve the whole series, so state may carry
// over from one input to the next. LLVMFuzzerTestOneInput relies on that set-up and must be called
// from within inputs.
void udp_datagram_fuzz_around(const std::function<void()> &inputs) {
  kt::run([&] {
    bring_up();
    inputs();
    for (int32_t d : g_sockets) zubo_socketclose(d);
    net_stack_reset();
  });
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > kUdpDatagramFuzzMaxInput) size = kUdpDatagramFuzzMaxInput;
  for (size_t at = 0; at < size;) {
    // A single byte left over gives length 0 and is stepped over by itself. The length counts the
    // control byte: 00 03 00 00 07 is control 0 and the two UDP bytes 00 07.
    size_t len = size - at >= 2 ? static_cast<size_t>(data[at] << 8 | data[at + 1]) : 0;
    at += size - at >= 2 ? 2 : 1;
    // A length past the end takes what is left, so a mutated length still yields a record.
    if (len > size - at) len = size - at;
    if (len == 0) continue;
    const uint8_t control = data[at];
    // A copy of its own length, so the sanitizer sees any read past it.
    std::vector<uint8_t> udp(data + at + 1, data + at + len);
    if (control & 2)
      feed6(udp.data(), udp.size(), control);
    else
      feed4(udp.data(), udp.size(), control);
    at += len;
  }
  check(rcvdq.len == 0 && rcvdq.head == nullptr, "frames left on the receive queue");
  // Datagrams waiting in a socket hold packet buffers, so they are read out before the count is
  // compared.
  drain();
  net_lock(NET_LOCK_CORE, -1);
  nd6_flush_all();  // answers held for IPv6 neighbours
  net_unlock(NET_LOCK_CORE);
  // Equality also catches a buffer given back twice, which would raise the count above the
  // baseline.
  check(net_pkt_free_count() == g_free_baseline, "a packet buffer leaked");
  check(mbufq.len == 0, "a descriptor leaked");
  return 0;
}
