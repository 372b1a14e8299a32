// UDP input from the host side of "ecm5": checksums and lengths, the
// port-unreachable answer, the multicast fan-out to the sockets that
// joined, UDP over IPv6's mandatory checksum, and raw sockets beside it.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "ipv4.h"
#include "ipv6.h"
#include "net_socket.h"
#include "net_test_env.h"
#include "raw.h"
#include "udp.h"
#include "zubo_socket.h"

namespace {

using namespace net_test;
using bytes = std::vector<uint8_t>;

// Addresses are kept in network byte order, so udp4 can copy them into the pseudo header as they
// are.
const uint32_t kHost = ip("192.168.225.2"), kModule = ip("192.168.225.1");

bytes ip_frame(const bytes &datagram) { return ether_frame(kModuleMac, kHostMac, 0x0800, datagram); }

// How udp4 fills the checksum field: the right value, 0 for none sent, or the right value with one
// bit flipped.
enum class sum { good, zero, bad };

// A UDP header and payload with its checksum over the IPv4 pseudo header.
bytes udp4(uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport, const bytes &data, sum s = sum::good,
           uint16_t length_field = 0) {
  bytes u(8 + data.size());
  // A length_field of 0 stands for the real length. Another value goes into the header only; the
  // pseudo header below keeps the real length. Rows with a false length therefore send no
  // checksum, so that the length alone decides.
  uint16_t len = length_field ? length_field : static_cast<uint16_t>(u.size());
  u[0] = static_cast<uint8_t>(sport >> 8);
  u[1] = static_cast<uint8_t>(sport);
  u[2] = static_cast<uint8_t>(dport >> 8);
  u[3] = static_cast<uint8_t>(dport);
  u[4] = static_cast<uint8_t>(len >> 8);
  u[5] = static_cast<uint8_t>(len);
  std::copy(data.begin(), data.end(), u.begin() + 8);
  bytes pseudo(12 + u.size());
  memcpy(&pseudo[0], &src, 4);
  memcpy(&pseudo[4], &dst, 4);
  pseudo[9] = 17;
  pseudo[10] = static_cast<uint8_t>(u.size() >> 8);
  pseudo[11] = static_cast<uint8_t>(u.size());
  memcpy(&pseudo[12], u.data(), u.size());
  uint16_t c = inet_sum(pseudo.data(), pseudo.size());
  // A computed 0 is sent as 0xFFFF. This must come before the next line, which puts in a 0 on
  // purpose.
  if (c == 0) c = 0xFFFF;
  if (s == sum::zero) c = 0;
  if (s == sum::bad) c ^= 0x0100;
  u[6] = static_cast<uint8_t>(c >> 8);
  u[7] = static_cast<uint8_t>(c);
  return u;
}

// Opens a UDP socket on the port at any local address; the caller closes it. The checks are EXPECT
// because gtest's ASSERT cannot be used in a function that returns a value. Reuse is set before
// the bind, which is where sharing a port is decided.
int32_t bound(uint16_t port, bool reuse = false) {
  int32_t d = zubo_socket(ZUBO_AF_INET, ZUBO_SOCK_DGRAM, 0);
  if (reuse) {
    uint32_t on = 1;
    EXPECT_EQ(zubo_setsockopt(d, 0xFFFF, ZUBO_SO_REUSEADDR, &on, 4), 0);
  }
  zubo_sockaddr_in a{ZUBO_AF_INET, net_swap16(port), 0, {}};
  EXPECT_EQ(zubo_bind(d, &a, sizeof a), 0);
  return d;
}

// Reads without waiting: -1 when nothing is queued, 0 for an empty datagram, else the byte count.
// The output is left alone unless bytes came, so an earlier value survives an empty read.
int32_t read_now(int32_t d, bytes *out = nullptr) {
  uint8_t buf[256];
  int32_t n = zubo_recv(d, buf, sizeof buf, ZUBO_MSG_DONTWAIT);
  if (out && n > 0) out->assign(buf, buf + n);
  return n;
}

TEST(UdpInput, ChecksumsAndLengthsDecideWhatASocketGets) {
  with_stack([] {
    ecm_attach();
    int32_t d = bound(7400);
    const bytes data = {1, 2, 3, 4, 5};
    // The real length is 8 + 5 = 13, so a field of 14 runs one byte past the datagram and a field
    // of 7 falls one short of the header.
    struct row {
      const char *what;
      bytes udp;
      bool delivered;
    } rows[] = {
        {"a good checksum", udp4(kHost, kModule, 5000, 7400, data), true},
        {"no checksum (allowed over IPv4)", udp4(kHost, kModule, 5000, 7400, data, sum::zero), true},
        {"a wrong checksum", udp4(kHost, kModule, 5000, 7400, data, sum::bad), false},
        {"a length past the datagram", udp4(kHost, kModule, 5000, 7400, data, sum::zero, 14), false},
        {"a length below the header", udp4(kHost, kModule, 5000, 7400, data, sum::zero, 7), false},
    };
    for (const row &r : rows) {
      // Read anew for each row, so that a refused datagram must add exactly one error of its own.
      uint32_t errors = udp_stats.udpInErrors;
      ecm_feed(ip_frame(ipv4_datagram(kHost, kModule, 17, r.udp)));
      bytes got;
      EXPECT_EQ(read_now(d, &got) == 5, r.delivered) << r.what;
      if (r.delivered) {
        EXPECT_EQ(got, data) << r.what;
      } else {
        EXPECT_EQ(udp_stats.udpInErrors, errors + 1) << r.what;
      }
    }
    // A length shorter than the IP payload trims the datagram to it.
    ecm_feed(ip_frame(ipv4_datagram(kHost, kModule, 17, udp4(kHost, kModule, 5000, 7400, data, sum::zero, 11))));
    bytes got;
    // The field says 11: 8 of header leave 3 of the five bytes.
    EXPECT_EQ(read_now(d, &got), 3);
    zubo_socketclose(d);
  });
}

// A datagram of its header alone (length 8) is a datagram: the socket
// reads it as one of no bytes, then the next one, and nothing is counted as
// an error. Over IPv6 the same.
TEST(UdpInput, AnEmptyDatagramIsDeliveredNotDroppedAsAHeaderError) {
  with_stack([] {
    ecm_attach();
    int32_t d = bound(7404);
    // Taken before both rounds; the totals are compared after them.
    const uint32_t errors = udp_stats.udpInErrors, in = udp_stats.udpInDatagrams;
    for (sum s : {sum::good, sum::zero}) {
      ecm_feed(ip_frame(ipv4_datagram(kHost, kModule, 17, udp4(kHost, kModule, 5000, 7404, {}, s))));
      ecm_feed(ip_frame(ipv4_datagram(kHost, kModule, 17, udp4(kHost, kModule, 5000, 7404, {0x42}, s))));
      bytes got;
      // 0 and -1 must stay apart here: 0 is a datagram without bytes, -1 is an empty queue. The
      // one-byte datagram behind it shows that the empty one takes a place of its own in the
      // queue.
      EXPECT_EQ(read_now(d, &got), 0) << "the empty one first";
      EXPECT_EQ(read_now(d, &got), 1) << "then the one-byte one";
      EXPECT_EQ(got, bytes{0x42});
      EXPECT_EQ(read_now(d), -1);
    }
    EXPECT_EQ(udp_stats.udpInErrors, errors);
    // Two rounds of two datagrams, the empty ones counted like the others.
    EXPECT_EQ(udp_stats.udpInDatagrams, in + 4);
    zubo_socketclose(d);

    // Over IPv6, to the module and to a group, where a second socket on the
    // port gets its own empty datagram.
    int32_t d6 = zubo_socket(ZUBO_AF_INET6, ZUBO_SOCK_DGRAM, 0), e6 = zubo_socket(ZUBO_AF_INET6, ZUBO_SOCK_DGRAM, 0);
    // Only the second socket sets the option, before its bind; that is enough for it to share the
    // port the first one already holds.
    const uint32_t on = 1;
    ASSERT_EQ(zubo_setsockopt(e6, 0xFFFF, ZUBO_SO_REUSEADDR, &on, 4), 0);
    zubo_sockaddr_in6 any{};
    any.sin6_family = ZUBO_AF_INET6;
    any.sin6_port = net_swap16(7405);
    ASSERT_EQ(zubo_bind(d6, &any, sizeof any), 0);
    ASSERT_EQ(zubo_bind(e6, &any, sizeof any), 0);
    // The header is handed to udp6_demux beside the packet, which holds UDP alone. Only the
    // version and the addresses are filled in here.
    uint8_t ip6[40] = {0x60};
    const uint8_t src[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    const uint8_t dst[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const uint8_t group[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    memcpy(ip6 + 8, src, 16);
    for (const uint8_t *to : {dst, group}) {
      memcpy(ip6 + 24, to, 16);
      // Source port 0x1388 is 5000, and the length is 8, the header alone. The checksum covers the
      // destination address, so the datagram is built anew for each destination.
      bytes u = {0x13, 0x88, 7405 >> 8, 7405 & 0xFF, 0, 8, 0, 0};
      const uint16_t c = inet_sum6(src, to, 17, u);
      u[6] = static_cast<uint8_t>(c >> 8);
      u[7] = static_cast<uint8_t>(c);
      net_pkt *p = net_pkt_from_bytes(u.data(), static_cast<uint32_t>(u.size()), 64);
      ASSERT_NE(p, nullptr);
      // The packet skips the link and IPv6 input, so its interface is set here; slot 5 is ecm5.
      p->iface = net_ifaces[5];
      net_lock(NET_LOCK_CORE, -1);
      EXPECT_EQ(udp6_demux(p, ip6, 40), 0);
      net_unlock(NET_LOCK_CORE);
      EXPECT_EQ(read_now(d6), 0);
      // A unicast datagram goes to one socket, here the one bound first; a group's is given to
      // both.
      EXPECT_EQ(read_now(e6), to == group ? 0 : -1) << (to == group ? "the group's" : "the module's");
      EXPECT_EQ(udp_stats.udpInErrors, errors);
    }
    zubo_socketclose(d6);
    zubo_socketclose(e6);
  });
}

TEST(UdpInput, AClosedUnicastPortIsAnsweredAndABroadcastOneIsNot) {
  with_stack([] {
    ecm_host &host = ecm_attach();
    // The host's MAC is made known first, so the ICMP answer need not wait for an address
    // resolution of its own.
    ecm_feed(arp_from_host(2, kHost, kModule, kModuleMac));
    // Counted after the ARP frame and before the datagrams, so only what follows is measured.
    size_t before = host.sent.size();
    ecm_feed(ip_frame(ipv4_datagram(kHost, ip("192.168.225.255"), 17, udp4(kHost, ip("192.168.225.255"), 5000, 7401, {9}))));
    ecm_feed(ip_frame(ipv4_datagram(kHost, ip("255.255.255.255"), 17, udp4(kHost, ip("255.255.255.255"), 5000, 7401, {9}))));
    // Compared with a plain 2, not with an earlier reading: the counter has to start at zero in
    // this stack.
    EXPECT_EQ(udp_stats.udpNoPorts, 2u);
    // The unicast datagram comes last. An answer to either broadcast would have left before this
    // one's and would show up in the frame count below.
    ecm_feed(ip_frame(ipv4_datagram(kHost, kModule, 17, udp4(kHost, kModule, 5000, 7401, {9}))));
    ASSERT_TRUE(ecm_wait_sent(before + 1, 30));
    const bytes &f = host.sent.back();
    // Ethernet 14, IP 20, ICMP 8, then the quoted part of the refused datagram: its 20-byte IP
    // header and 8-byte UDP header.
    ASSERT_GE(f.size(), 14u + 20 + 8 + 28);
    EXPECT_EQ(f[14 + 9], 1) << "ICMP";
    EXPECT_EQ(f[14 + 20], 3);
    EXPECT_EQ(f[14 + 20 + 1], 3) << "port unreachable";
    EXPECT_EQ(host.sent.size(), before + 1) << "nothing for the broadcasts";
  });
}

TEST(UdpInput, AMulticastDatagramReachesEverySocketThatJoinedTheGroup) {
  with_stack([] {
    ecm_attach();
    const uint32_t group = ip("224.1.2.3");
    // All three share the port, so membership alone tells them apart; the third one never joins.
    int32_t a = bound(7402, true), b = bound(7402, true), c = bound(7402, true);
    // The request is the group, then the address of the interface to join on.
    uint32_t mreq[2] = {group, kModule};
    ASSERT_EQ(zubo_setsockopt(a, 0, ZUBO_IP_ADD_MEMBERSHIP, mreq, 8), 0);
    ASSERT_EQ(zubo_setsockopt(b, 0, ZUBO_IP_ADD_MEMBERSHIP, mreq, 8), 0);
    EXPECT_EQ(zubo_setsockopt(b, 0, ZUBO_IP_ADD_MEMBERSHIP, mreq, 8), -1) << "a second join of the same group";
    EXPECT_EQ(zubo_errno(b), 20);
    const uint8_t mcast_mac[6] = {0x01, 0x00, 0x5E, 0x01, 0x02, 0x03};
    ecm_feed(ether_frame(mcast_mac, kHostMac, 0x0800, ipv4_datagram(kHost, group, 17, udp4(kHost, group, 5000, 7402, {7, 7}))));
    EXPECT_EQ(read_now(a), 2);
    EXPECT_EQ(read_now(b), 2);
    EXPECT_EQ(read_now(c), -1) << "it never joined";
    const uint32_t errors = udp_stats.udpInErrors;
    ecm_feed(ether_frame(mcast_mac, kHostMac, 0x0800, ipv4_datagram(kHost, group, 17, udp4(kHost, group, 5000, 7402, {}))));
    EXPECT_EQ(read_now(a), 0) << "an empty datagram reaches each member too";
    EXPECT_EQ(read_now(b), 0);
    EXPECT_EQ(udp_stats.udpInErrors, errors);
    ASSERT_EQ(zubo_setsockopt(a, 0, ZUBO_IP_DROP_MEMBERSHIP, mreq, 8), 0);
    // A membership can be given up once; the second drop finds none and fails.
    EXPECT_EQ(zubo_setsockopt(a, 0, ZUBO_IP_DROP_MEMBERSHIP, mreq, 8), -1);
    ecm_feed(ether_frame(mcast_mac, kHostMac, 0x0800, ipv4_datagram(kHost, group, 17, udp4(kHost, group, 5000, 7402, {8}))));
    // The other socket is still a member, so the interface still takes the group's frames. The one
    // that left must be passed over by its own record.
    EXPECT_EQ(read_now(a), -1);
    EXPECT_EQ(read_now(b), 1);
    // Closing the last member gives the interface's membership up.
    zubo_socketclose(b);
    // The first socket has dropped its membership and the third never had one, so this close alone
    // must take the group off the interface. It is checked while those two are still open.
    EXPECT_EQ(ip_mcast_find(group, net_ifaces[5]), nullptr);
    zubo_socketclose(a);
    zubo_socketclose(c);
  });
}

// IPv6 gives UDP no header checksum to lean on: a datagram without its own
// is dropped; one with a correct checksum reaches an IPv6 socket.
TEST(Udp6Input, AZeroChecksumIsDroppedAndACorrectOneDelivered) {
  with_stack([] {
    ecm_attach();
    int32_t d = zubo_socket(ZUBO_AF_INET6, ZUBO_SOCK_DGRAM, 0);
    zubo_sockaddr_in6 any{};
    any.sin6_family = ZUBO_AF_INET6;
    any.sin6_port = net_swap16(7403);
    ASSERT_EQ(zubo_bind(d, &any, sizeof any), 0);
    uint8_t ip6[40] = {0x60};
    const uint8_t src[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    const uint8_t dst[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    memcpy(ip6 + 8, src, 16);
    memcpy(ip6 + 24, dst, 16);
    const bytes data = {0xCA, 0xFE, 0x01};
    // Builds one datagram from port 5000 to 7403, its checksum right or zero. The packet returned
    // is handed to udp6_demux and not touched here again.
    auto datagram = [&](bool zero) {
      bytes u(8 + data.size());
      u[0] = 0x13;
      u[1] = 0x88;  // 5000
      u[2] = static_cast<uint8_t>(7403 >> 8);
      u[3] = static_cast<uint8_t>(7403 & 0xFF);
      u[5] = static_cast<uint8_t>(u.size());
      memcpy(&u[8], data.data(), data.size());
      // IPv6's pseudo header: 32 bytes of addresses, a 32-bit length whose last byte is at 35,
      // three zero bytes and the next header at 39.
      bytes pseudo(40 + u.size());
      memcpy(&pseudo[0], src, 16);
      memcpy(&pseudo[16], dst, 16);
      pseudo[35] = static_cast<uint8_t>(u.size());
      pseudo[39] = 17;
      memcpy(&pseudo[40], u.data(), u.size());
      uint16_t c = inet_sum(pseudo.data(), pseudo.size());
      if (zero) c = 0;
      u[6] = static_cast<uint8_t>(c >> 8);
      u[7] = static_cast<uint8_t>(c);
      net_pkt *p = net_pkt_from_bytes(u.data(), static_cast<uint32_t>(u.size()), 64);
      p->iface = net_ifaces[5];
      return p;
    };
    uint32_t errors = udp_stats.udpInErrors;
    {
      // udp6_demux is called directly, so the test takes the core lock that it runs under.
      net_lock(NET_LOCK_CORE, -1);
      udp6_demux(datagram(true), ip6, 40);
      net_unlock(NET_LOCK_CORE);
    }
    // The drop has to be counted too; an empty socket alone would not tell a refused datagram from
    // a lost one.
    EXPECT_EQ(udp_stats.udpInErrors, errors + 1);
    EXPECT_EQ(read_now(d), -1) << "the zero checksum is not taken";
    {
      net_lock(NET_LOCK_CORE, -1);
      udp6_demux(datagram(false), ip6, 40);
      net_unlock(NET_LOCK_CORE);
    }
    uint8_t buf[16];
    zubo_sockaddr_in6 from{};
    uint32_t fromlen = sizeof from;
    EXPECT_EQ(zubo_recvfrom(d, buf, sizeof buf, ZUBO_MSG_DONTWAIT, &from, &fromlen), 3);
    // Family 2, port 2, flow 4, address 16 and scope 4 bytes make 28.
    EXPECT_EQ(fromlen, 28u);
    EXPECT_EQ(memcmp(from.sin6_addr, src, 16), 0);
    EXPECT_EQ(from.sin6_port, net_swap16(5000));
    zubo_socketclose(d);
  });
}

TEST(RawSocket, EveryMatchingSocketGetsTheDatagramAndAConnectedOneRefusesAnAddress) {
  with_stack([] {
    ecm_attach();
    int32_t a = zubo_socket(ZUBO_AF_INET, ZUBO_SOCK_RAW, 253), b = zubo_socket(ZUBO_AF_INET, ZUBO_SOCK_RAW, 253);
    int32_t other = zubo_socket(ZUBO_AF_INET, ZUBO_SOCK_RAW, 254);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    // Two sockets are open for protocol 253 and one for 254. Each of the first two gets a datagram
    // of its own, so reading one does not empty the other.
    ecm_feed(ip_frame(ipv4_datagram(kHost, kModule, 253, {5, 6, 7})));
    bytes got;
    EXPECT_EQ(read_now(a, &got), 3) << "the IP header is taken off";
    EXPECT_EQ(got, (bytes{5, 6, 7}));
    EXPECT_EQ(read_now(b), 3);
    EXPECT_EQ(read_now(other), -1);
    zubo_sockaddr_in peer{ZUBO_AF_INET, 0, kHost, {}};
    ASSERT_EQ(zubo_connect(a, &peer, sizeof peer), 0);
    uint8_t x = 1;
    // The address given is the very peer the socket is connected to; naming any address at all is
    // what is refused.
    EXPECT_EQ(zubo_sendto(a, &x, 1, 0, &peer, sizeof peer), -1);
    EXPECT_EQ(zubo_errno(a), 3);
    // An every-protocol socket without its header included is refused to
    // the calls that would read it.
    int32_t all = zubo_socket(ZUBO_AF_INET, ZUBO_SOCK_RAW, 255);
    ASSERT_GT(all, 0);
    // Tested by both routes, since a caller may wait on the descriptor before it reads.
    zubo_fd_set_t set{};
    EXPECT_EQ(zubo_fd_set(all, &set), -1);
    EXPECT_EQ(zubo_recv(all, &x, 1, ZUBO_MSG_DONTWAIT), -1);
    for (int32_t d : {a, b, other, all}) zubo_socketclose(d);
  });
}

// A raw socket with no room left refuses a datagram of its protocol: the
// datagram is dropped, and the sender is not told the protocol is unknown
// here; a protocol without any socket still is.
TEST(RawSocket, AFullReceiveBufferDropsWithoutAProtocolUnreachable) {
  with_stack([] {
    ecm_host &host = ecm_attach();
    ecm_feed(arp_from_host(2, kHost, kModule, kModuleMac));
    int32_t d = zubo_socket(ZUBO_AF_INET, ZUBO_SOCK_RAW, 253);
    ASSERT_GT(d, 0);
    // Two of these do not fit the receive buffer together.
    const bytes half(raw_max_payload(0) / 2, 0x5A);
    // Each half must still fit one frame behind its Ethernet and IP headers, so that it arrives
    // whole and the buffer's room is the only limit in play.
    ASSERT_LE(half.size() + 20 + 14, 1514u);
    const size_t before = host.sent.size();
    // Taken before anything is fed. At the end the queued datagram has been read and the other
    // dropped, so the count must be the same again.
    const int32_t free_before = net_pkt_free_count();
    ecm_feed(ip_frame(ipv4_datagram(kHost, kModule, 253, half, 1)));
    ecm_feed(ip_frame(ipv4_datagram(kHost, kModule, 253, half, 2)));
    // Nobody has a socket for protocol 252, so this one must be answered. Its answer also marks
    // the point where the two datagrams before it have been dealt with.
    ecm_feed(ip_frame(ipv4_datagram(kHost, kModule, 252, {1}, 3)));
    // Answers leave in the order their datagrams came: the first ICMP one
    // is for protocol 252 (frames of the stack's own may come between).
    bytes f;
    // n is the number of frames to wait for, so the newest is at n - 1. Frames that are not ICMP
    // over IPv4 are passed over. If no further frame comes, the loop ends with f empty and the
    // size check below fails.
    for (size_t n = before + 1; f.empty() && ecm_wait_sent(n, 30); n++) {
      const bytes sent = host.sent[n - 1];
      if (sent.size() >= 14 + 20 && sent[12] == 0x08 && sent[13] == 0x00 && sent[14 + 9] == 1) f = sent;
    }
    // Ethernet 14, IP 20, ICMP 8 and at least the 20-byte IP header of the datagram it answers.
    ASSERT_GE(f.size(), 14u + 20 + 8 + 20);
    EXPECT_EQ(f[14 + 20], 3);
    EXPECT_EQ(f[14 + 20 + 1], 2) << "protocol unreachable";
    // The quoted IP header starts at 14 + 20 + 8 and has its protocol at offset 9. As this is the
    // first ICMP frame, 252 here also shows that the dropped datagram for 253 drew no answer
    // before it.
    EXPECT_EQ(f[14 + 20 + 8 + 9], 252) << "about the protocol nobody has";
    uint8_t buf[2048];
    EXPECT_EQ(zubo_recv(d, buf, sizeof buf, ZUBO_MSG_DONTWAIT), static_cast<int32_t>(half.size()));
    EXPECT_EQ(zubo_recv(d, buf, sizeof buf, ZUBO_MSG_DONTWAIT), -1) << "the second one was dropped";
    EXPECT_EQ(net_pkt_free_count(), free_before) << "and its buffer given back";
    zubo_socketclose(d);
  });
}

TEST(UdpMulticast, TheTwentyFirstMembershipOfASocketIsRefused) {
  with_stack([] {
    ecm_attach();
    int32_t d = bound(7404);
    for (uint32_t i = 1; i <= 20; i++) {
      uint32_t mreq[2] = {ip("239.1.1.0") | (i << 24), kModule};
      ASSERT_EQ(zubo_setsockopt(d, 0, ZUBO_IP_ADD_MEMBERSHIP, mreq, 8), 0) << i;
    }
    // A group not yet joined, so the refusal is about the number of memberships and not about a
    // duplicate.
    uint32_t mreq[2] = {ip("239.1.2.1"), kModule};
    EXPECT_EQ(zubo_setsockopt(d, 0, ZUBO_IP_ADD_MEMBERSHIP, mreq, 8), -1);
    EXPECT_EQ(zubo_errno(d), 28);
    // The socket is still full here, yet the error is EINVAL and not 28: an address that is no
    // group is refused before the room is looked at.
    uint32_t not_group[2] = {ip("10.0.0.1"), kModule};
    EXPECT_EQ(zubo_setsockopt(d, 0, ZUBO_IP_ADD_MEMBERSHIP, not_group, 8), -1);
    EXPECT_EQ(zubo_errno(d), ZUBO_EINVAL);
    zubo_socketclose(d);
    // One close has to undo all twenty joins, so the interface's list must end up empty.
    EXPECT_EQ(net_ifaces[5]->mc_list, nullptr) << "the memberships went with the socket";
  });
}

// A socket has one family and one multicast record: the IPv4 options are
// refused to an IPv6 socket (whose record is an IPv6 one), so no IPv4 group
// is joined for it, nor left behind on the interface when it closes.
TEST(UdpMulticast, AnIpv6SocketRefusesTheIpv4Options) {
  with_stack([] {
    ecm_attach();
    const uint32_t group = ip("224.1.2.4");
    const uint32_t join[2] = {group, kModule}, ttl = 5, iface = kModule;
    struct row {
      const char *what;
      int32_t option;
      const void *value;
      uint32_t length;
    } const rows[] = {
        {"interface", 9, &iface, 4},
        {"time to live", 10, &ttl, 4},
        {"add membership", ZUBO_IP_ADD_MEMBERSHIP, join, 8},
    };
    for (const row &r : rows) {
      // A new socket for each option, so no row depends on what an earlier refusal left behind.
      int32_t d6 = zubo_socket(ZUBO_AF_INET6, ZUBO_SOCK_DGRAM, 0);
      ASSERT_GT(d6, 0);
      EXPECT_EQ(zubo_setsockopt(d6, 0, r.option, r.value, r.length), -1) << r.what;
      // Checked before the close as well as after it. Otherwise a group joined by mistake and then
      // cleaned up by the close would go unseen.
      EXPECT_EQ(ip_mcast_find(group, net_ifaces[5]), nullptr) << r.what;
      zubo_socketclose(d6);
      EXPECT_EQ(net_ifaces[5]->mc_list, nullptr) << r.what << ": nothing joined is left behind";
    }
  });
}

// An every-protocol raw socket bound to the module's address takes what
// the sources of its filter send, header and all, before IPv4 sees it;
// another source takes the normal path.
TEST(RawSocket, AnEveryProtocolSocketTakesItsFilteredSourcesFirst) {
  with_stack([] {
    ecm_attach();
    int32_t all = zubo_socket(ZUBO_AF_INET, ZUBO_SOCK_RAW, 255);
    ASSERT_GT(all, 0);
    uint32_t on = 1;
    ASSERT_EQ(zubo_setsockopt(all, 0xFFFF, 2, &on, 4), 0);
    zubo_sockaddr_in here{ZUBO_AF_INET, 0, kModule, {}};
    ASSERT_EQ(zubo_bind(all, &here, sizeof here), 0);
    int32_t second = zubo_socket(ZUBO_AF_INET, ZUBO_SOCK_RAW, 255);
    // The address is already held by the first socket. A raw socket of a single protocol is
    // refused it below as well.
    EXPECT_EQ(zubo_bind(second, &here, sizeof here), -1) << "one every-protocol socket an address";
    int32_t plain = zubo_socket(ZUBO_AF_INET, ZUBO_SOCK_RAW, 99);
    EXPECT_EQ(zubo_bind(plain, &here, sizeof here), -1);
    // The filter is a count and then that many source addresses, here the host alone.
    uint32_t filter[2] = {1, kHost};
    ASSERT_EQ(zubo_setsockopt(all, 0xFFFF, 17, filter, sizeof filter), 0);
    ecm_feed(ip_frame(ipv4_datagram(kHost, kModule, 99, {1, 2})));
    bytes got;
    // 20 bytes of IP header and 2 of payload.
    EXPECT_EQ(read_now(all, &got), 22) << "the header is included";
    ecm_feed(ip_frame(ipv4_datagram(ip("192.168.225.3"), kModule, 99, {1, 2})));
    EXPECT_EQ(read_now(all), -1);
    for (int32_t d : {all, second, plain}) zubo_socketclose(d);
  });
}

// The filter of an every-protocol socket of either family: a UDP datagram
// from a listed source goes to that socket (header and all) and not to
// the UDP socket on its port; another source, or any once the filter is
// cleared, takes the normal path to the UDP socket. A filter with an
// address that is no unicast one is refused and leaves the old list.
TEST(RawSocket, TheFilterOfEitherFamilyBypassesIpForItsSourcesOnly) {
  const uint8_t ours6[16] = {0xfd, 0, 0x02, 0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const uint8_t listed6[16] = {0xfd, 0, 0x02, 0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  const uint8_t other6[16] = {0xfd, 0, 0x02, 0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3};
  const uint8_t group6[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const uint32_t listed4 = kHost, other4 = ip("192.168.225.3");
  const bytes data = {'b', 'y', 'p'};
  // Each family runs in a stack of its own, so no address, socket or filter carries over.
  for (const bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    with_stack([&] {
      ecm_attach();
      if (v6) {
        net_lock(NET_LOCK_CORE, -1);
        ASSERT_EQ(ip6_addr_set(net_ifaces[5], 1, ours6, 64), 0);
        net_unlock(NET_LOCK_CORE);
      }
      const int32_t family = v6 ? ZUBO_AF_INET6 : ZUBO_AF_INET;
      // The frame of a UDP datagram to port 7410 from a source.
      auto frame = [&](bool from_listed) {
        if (!v6) return ip_frame(ipv4_datagram(from_listed ? listed4 : other4, kModule, 17,
                                               udp4(from_listed ? listed4 : other4, kModule, 5000, 7410, data)));
        const uint8_t *src = from_listed ? listed6 : other6;
        bytes u(8 + data.size());
        u[0] = 0x13;
        u[1] = 0x88;
        u[2] = 7410 >> 8;
        u[3] = 7410 & 0xFF;
        u[5] = static_cast<uint8_t>(u.size());
        memcpy(&u[8], data.data(), data.size());
        // The sum covers the source address, so it is made for each frame. It has to be right, or
        // UDP would drop the datagram that takes the normal path and the test would misread why.
        uint16_t c = inet_sum6(src, ours6, 17, u);
        u[6] = static_cast<uint8_t>(c >> 8);
        u[7] = static_cast<uint8_t>(c);
        bytes h(40 + u.size());
        h[0] = 0x60;
        // The payload length is 8 + 3 = 11, so the whole IPv6 packet is 51 bytes.
        h[5] = static_cast<uint8_t>(u.size());
        h[6] = 17;
        h[7] = 64;
        memcpy(&h[8], src, 16);
        memcpy(&h[24], ours6, 16);
        memcpy(&h[40], u.data(), u.size());
        return ether_frame(kModuleMac, kHostMac, 0x86DD, h);
      };
      // This socket stands for the normal path: what the filter does not take must turn up here,
      // without its headers.
      int32_t udp = zubo_socket(family, ZUBO_SOCK_DGRAM, 0);
      ASSERT_GT(udp, 0);
      if (v6) {
        zubo_sockaddr_in6 a{};
        a.sin6_family = ZUBO_AF_INET6;
        a.sin6_port = net_swap16(7410);
        ASSERT_EQ(zubo_bind(udp, &a, sizeof a), 0);
      } else {
        zubo_sockaddr_in a{ZUBO_AF_INET, net_swap16(7410), 0, {}};
        ASSERT_EQ(zubo_bind(udp, &a, sizeof a), 0);
      }
      int32_t all = zubo_socket(family, ZUBO_SOCK_RAW, 255);
      ASSERT_GT(all, 0);
      const uint32_t on = 1;  // an every-protocol socket is read with its headers
      ASSERT_EQ(zubo_setsockopt(all, 0xFFFF, 2, &on, 4), 0);
      if (v6) {
        zubo_sockaddr_in6 a{};
        a.sin6_family = ZUBO_AF_INET6;
        memcpy(a.sin6_addr, ours6, 16);
        ASSERT_EQ(zubo_bind(all, &a, sizeof a), 0);
      } else {
        zubo_sockaddr_in a{ZUBO_AF_INET, 0, kModule, {}};
        ASSERT_EQ(zubo_bind(all, &a, sizeof a), 0);
      }
      // {count, addresses}: two listed (the same twice is kept once).
      uint8_t list[4 + 2 * 16] = {2};
      uint8_t bad[4 + 16] = {1};
      if (v6) {
        memcpy(list + 4, listed6, 16);
        memcpy(list + 20, listed6, 16);
        // A group address for IPv6 and the limited broadcast for IPv4: neither can be the address
        // of a single source.
        memcpy(bad + 4, group6, 16);
      } else {
        memcpy(list + 4, &listed4, 4);
        memcpy(list + 8, &listed4, 4);
        const uint32_t bcast = 0xFFFFFFFFu;
        memcpy(bad + 4, &bcast, 4);
      }
      const uint32_t size = v6 ? 16 : 4;
      // The length must match the family: 4 + 2 * 4 = 12 bytes for IPv4, 4 + 2 * 16 = 36 for IPv6.
      ASSERT_EQ(zubo_setsockopt(all, 0xFFFF, 17, list, 4 + 2 * size), 0);
      EXPECT_EQ(zubo_setsockopt(all, 0xFFFF, 17, bad, 4 + size), -1);
      // Room for 64 addresses of the larger family. It starts zeroed, so what is compared below
      // was written by the call.
      uint8_t back[4 + 64 * 16] = {};
      uint32_t backlen = sizeof back;
      ASSERT_EQ(zubo_getsockopt(all, 0xFFFF, 17, back, &backlen), 0);
      // One reading settles two things: the duplicate was folded into one entry, and the refused
      // list, whose count is also 1, did not replace it. The address compared next tells those two
      // apart.
      EXPECT_EQ(back[0], 1) << "the refused list left the old one, its duplicate once";
      EXPECT_EQ(memcmp(back + 4, list + 4, size), 0);
      bytes got;
      ecm_feed(frame(true));
      // IPv6 gives 40 + 8 + 3 = 51 bytes and IPv4 20 + 8 + 3 = 31.
      ASSERT_EQ(read_now(all, &got), v6 ? 51 : 31) << "header and all";
      // The next header is at offset 6 in IPv6 and the protocol at offset 9 in IPv4. Finding 17,
      // UDP, there shows that the read starts at the IP header.
      EXPECT_EQ(got[v6 ? 6 : 9], 17);
      EXPECT_EQ(read_now(udp), -1) << "IP never saw it";
      ecm_feed(frame(false));
      EXPECT_EQ(read_now(all), -1);
      EXPECT_EQ(read_now(udp), 3) << "another source takes the normal path";
      // No value and a length of 0 clear the list. The listed source is then fed again, since it
      // is the one whose path has to change.
      ASSERT_EQ(zubo_setsockopt(all, 0xFFFF, 17, nullptr, 0), 0);
      ecm_feed(frame(true));
      EXPECT_EQ(read_now(all), -1);
      EXPECT_EQ(read_now(udp), 3) << "the cleared filter lists nobody";
      for (int32_t d : {all, udp}) zubo_socketclose(d);
    });
  }
}

// Two IPv6 sockets binding one port: two different addresses of ours share
// it; the same address twice, or the any-address with either, overlap (20).
TEST(Udp6Bind, DifferentAddressesShareAPortAndTheAnyAddressOverlapsEach) {
  with_stack([] {
    ecm_attach();
    const uint8_t ours_ll[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const uint8_t ours[16] = {0xfd, 0, 0x02, 0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const uint8_t any[16] = {};
    net_lock(NET_LOCK_CORE, -1);
    // The link-local address goes into slot 0 and the global one into slot 1. Both are set up
    // before the rows, which bind to them as addresses of the module.
    ASSERT_EQ(ip6_addr_set(net_ifaces[5], 0, ours_ll, 64), 0);
    ASSERT_EQ(ip6_addr_set(net_ifaces[5], 1, ours, 64), 0);
    net_unlock(NET_LOCK_CORE);
    struct row {
      const char *what;
      const uint8_t *first, *second;
      int32_t error;  // of the second bind; 0: bound
    } const rows[] = {
        {"a global and a link-local address", ours, ours_ll, 0},
        {"the same address twice", ours, ours, 20},
        {"the any-address, then an address", any, ours, 20},
        {"an address, then the any-address", ours_ll, any, 20},
    };
    // Binds to port 7430 at the address given. A link-local address is told by its first byte and
    // gets the scope of its interface, 5 + 1 = 6; the others carry none.
    auto bind_to = [](int32_t d, const uint8_t *addr) {
      zubo_sockaddr_in6 a{};
      a.sin6_family = ZUBO_AF_INET6;
      a.sin6_port = net_swap16(7430);
      memcpy(a.sin6_addr, addr, 16);
      a.sin6_scope_id = addr[0] == 0xfe ? 6 : 0;  // ecm5's slot + 1
      return zubo_bind(d, &a, sizeof a);
    };
    for (const row &r : rows) {
      // Neither socket asks for address reuse, so the addresses alone decide whether the second
      // bind overlaps.
      int32_t d = zubo_socket(ZUBO_AF_INET6, ZUBO_SOCK_DGRAM, 0), e = zubo_socket(ZUBO_AF_INET6, ZUBO_SOCK_DGRAM, 0);
      ASSERT_EQ(bind_to(d, r.first), 0) << r.what;
      const int32_t rc = bind_to(e, r.second);
      if (r.error == 0) {
        EXPECT_EQ(rc, 0) << r.what;
      } else {
        EXPECT_EQ(rc, -1) << r.what;
        // The error is read from the socket that was refused, not from the one that holds the
        // port.
        EXPECT_EQ(zubo_errno(e), r.error) << r.what;
      }
      // Both are closed before the next row, which binds the same port again.
      zubo_socketclose(d);
      zubo_socketclose(e);
    }
  });
}

// Connecting a UDP socket over IPv6: a link-local peer needs the
// interface its scope names (19 without one); a global peer needs some
// interface with IPv6 at all; the source is chosen on that interface.
TEST(Udp6Connect, TheInterfaceComesFromTheScopeOrTheRoute) {
  with_stack([] {
    ecm_attach();
    const uint8_t ours_ll[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const uint8_t ours[16] = {0xfd, 0, 0x02, 0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const uint8_t peer_ll[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    const uint8_t peer[16] = {0xfd, 0, 0x02, 0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    net_lock(NET_LOCK_CORE, -1);
    ASSERT_EQ(ip6_addr_set(net_ifaces[5], 0, ours_ll, 64), 0);
    // One address of each kind on ecm5, so the rows can tell which of them is chosen as the
    // source.
    ASSERT_EQ(ip6_addr_set(net_ifaces[5], 1, ours, 64), 0);
    net_unlock(NET_LOCK_CORE);
    struct row {
      const char *what;
      const uint8_t *addr;
      uint32_t scope;
      bool no_ipv6;
      int32_t error;  // 0: connected; 29: the stack refused it
      const uint8_t *source;
    } const rows[] = {
        {"link-local without a scope", peer_ll, 0, false, 19, nullptr},
        {"link-local on ecm5", peer_ll, 6, false, 0, ours_ll},
        {"global", peer, 0, false, 0, ours},
        {"global without an IPv6 interface", peer, 0, true, 29, nullptr},
    };
    for (const row &r : rows) {
      // Stays zero for the rows that leave IPv6 on, so putting the flags back after them changes
      // nothing.
      uint8_t saved[NET_IFACES] = {};
      if (r.no_ipv6) {
        net_lock(NET_LOCK_CORE, -1);
        for (uint32_t i = 0; i < NET_IFACES; i++)
          if (net_ifaces[i]) {
            // Only the IPv6 bit is kept and cleared, so the interface's other flags are left as
            // they are and restoring is a plain OR.
            saved[i] = net_ifaces[i]->flags & NET_IF_F_IPV6;
            net_ifaces[i]->flags &= ~NET_IF_F_IPV6;
          }
        net_unlock(NET_LOCK_CORE);
      }
      int32_t d = zubo_socket(ZUBO_AF_INET6, ZUBO_SOCK_DGRAM, 0);
      ASSERT_GT(d, 0);
      zubo_sockaddr_in6 to{};
      to.sin6_family = ZUBO_AF_INET6;
      to.sin6_port = net_swap16(7420);
      memcpy(to.sin6_addr, r.addr, 16);
      to.sin6_scope_id = r.scope;
      const int32_t rc = zubo_connect(d, &to, sizeof to);
      if (r.error == 0) {
        EXPECT_EQ(rc, 0) << r.what;
        // The socket was never bound, so the address it reports now is the one that connecting
        // chose.
        zubo_sockaddr_in6 name{};
        uint32_t len = sizeof name;
        ASSERT_EQ(zubo_getsockname(d, &name, &len), 0) << r.what;
        EXPECT_EQ(memcmp(name.sin6_addr, r.source, 16), 0) << r.what;
      } else {
        EXPECT_EQ(rc, -1) << r.what;
        EXPECT_EQ(zubo_errno(d), r.error) << r.what;
      }
      zubo_socketclose(d);
      net_lock(NET_LOCK_CORE, -1);
      // The flags go back after the socket is closed, and also when the connect failed, so that a
      // row added later starts with IPv6 on.
      for (uint32_t i = 0; i < NET_IFACES; i++)
        if (net_ifaces[i]) net_ifaces[i]->flags |= saved[i];
      net_unlock(NET_LOCK_CORE);
    }
  });
}

}  // namespace
