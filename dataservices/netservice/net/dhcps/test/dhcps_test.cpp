// The DHCP server and the DNS relay from the host side of "ecm5": leases
// out of a small pool, the reply types, the options, host names, the relay's
// checks and its answers from the names DHCP learned.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "dhcps.h"
#include "ipv4.h"
#include "net_os.h"
#include "net_test_env.h"

namespace {

using namespace net_test;
using bytes = std::vector<uint8_t>;

// These values are in network byte order, as they lie in a packet, so the tests copy them with
// memcpy and compare them with received addresses without swapping.
const uint32_t kServer = ip("192.168.225.1"), kMask = ip("255.255.255.0");

// Puts an 8-byte UDP header before the data. The length field counts both: 300 bytes of data give
// 308, so bytes 4 and 5 are 0x01 and 0x34.
bytes udp(uint16_t sport, uint16_t dport, const bytes &data) {
  bytes u(8 + data.size());
  u[0] = static_cast<uint8_t>(sport >> 8);
  u[1] = static_cast<uint8_t>(sport);
  u[2] = static_cast<uint8_t>(dport >> 8);
  u[3] = static_cast<uint8_t>(dport);
  u[4] = static_cast<uint8_t>(u.size() >> 8);
  u[5] = static_cast<uint8_t>(u.size());
  std::copy(data.begin(), data.end(), u.begin() + 8);
  return u;  // checksum 0: none
}

const uint8_t kBroadcastMac[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Wraps the data in UDP, IPv4 (protocol 17) and Ethernet. The frame goes to the broadcast MAC even
// when dst is a single address, so a test can send before either side has resolved the other.
void feed_udp(uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport, const bytes &data) {
  ecm_feed(ether_frame(kBroadcastMac, kHostMac, 0x0800, ipv4_datagram(src, dst, 17, udp(sport, dport, data))));
}

// A client message: type, the client's hardware address byte, ciaddr and
// options after the type.
bytes dhcp(uint8_t type, uint8_t client, uint32_t ciaddr = 0, const bytes &options = {}) {
  // 236 bytes of fixed fields and the 4-byte cookie, so the options start at offset 240. Tests
  // that damage a message patch it by these offsets.
  bytes m(240, 0);
  m[0] = 1;
  m[1] = 1;
  m[2] = 6;
  // The transaction id is 12 00 00 followed by the client byte. replies() reads that last byte
  // back, which ties a reply to its client.
  m[4] = 0x12;
  m[7] = client;  // xid
  memcpy(&m[12], &ciaddr, 4);
  // The hardware address starts at offset 28 and becomes 02:00:00:00:00:client, so two client
  // bytes make two different clients to the server.
  m[28] = 0x02;
  m[33] = client;
  const uint8_t cookie[4] = {99, 130, 83, 99};
  memcpy(&m[236], cookie, 4);
  // The type option comes first: its code is at 240, its length at 241 and its value at 242. The
  // malformed-message test overwrites 240 and 241 on that assumption.
  m.insert(m.end(), {53, 1, type});
  m.insert(m.end(), options.begin(), options.end());
  m.push_back(255);
  return m;
}

bytes opt_addr(uint8_t code, uint32_t a) {
  bytes o{code, 4, 0, 0, 0, 0};
  memcpy(&o[2], &a, 4);
  return o;
}
// A parameter request list (option 55) of four codes: mask, router, DNS server and domain name. A
// REQUEST needs it here to be acknowledged; the same REQUEST without it draws a NAK.
const bytes kParams = {55, 4, 1, 3, 6, 15};

// The zero defaults matter: an option missing from a reply reads as 0 and so fails a comparison
// with a real address or lease time.
struct reply {
  uint8_t type = 0;
  uint32_t yiaddr = 0, router = 0, dns = 0, mask = 0, lease = 0;
  uint8_t xid = 0;
};

// The DHCP replies sent since `from`.
std::vector<reply> replies(size_t from) {
  // `from` indexes the IPv4 frames alone, the same count sent_now() gives, so ARP frames sent in
  // between do not shift it.
  std::vector<reply> out;
  auto frames = sent_of_type(0x0800);
  for (size_t i = from; i < frames.size(); i++) {
    const bytes &f = frames[i];
    // The payload starts at 42: 14 bytes of Ethernet, 20 of IPv4 and 8 of UDP. Byte 23 is the IP
    // protocol and bytes 36 and 37 the destination port, so other traffic such as the relay's DNS
    // answers is passed over.
    if (f.size() < 42 + 244 || f[23] != 17 || f[36] != 0 || f[37] != 68) continue;
    const uint8_t *m = &f[42];
    reply r;
    r.xid = m[7];
    memcpy(&r.yiaddr, m + 16, 4);
    // Steps from option to option by 2 plus the length byte: a type option at 240 with length 1
    // puts the next one at 243. The bound keeps the code and length bytes inside the payload, and
    // 255 ends the list.
    for (size_t at = 240; at + 2 <= f.size() - 42 && m[at] != 255; at += 2u + m[at + 1]) {
      const uint8_t *v = m + at + 2;
      uint32_t w = 0;
      // A value that is not 4 bytes long leaves w at 0, so a router, mask or lease option of the
      // wrong length shows up as a failed comparison.
      if (m[at + 1] == 4) memcpy(&w, v, 4);
      switch (m[at]) {
      case 53: r.type = v[0]; break;
      case 3: r.router = w; break;
      case 6: r.dns = w; break;
      case 1: r.mask = w; break;
      // The lease time is swapped to host order to be compared with plain seconds, while the
      // addresses stay in network order like ip()'s results.
      case 51: r.lease = net_htonl(w); break;
      }
    }
    out.push_back(r);
  }
  return out;
}

size_t sent_now() { return sent_of_type(0x0800).size(); }

// The relay answers on its own task: waits (bounded) for its IPv4 frame.
bool wait_ip_sent(size_t n) {
  // At most 2000 sleeps of 10 ms, 20 seconds in all. Sleeping also lets the relay's task run,
  // since the test's thread outranks it.
  for (int i = 0; i < 2000 && sent_now() < n; i++) net_sleep_ms(10);
  return sent_now() >= n;
}

// Sends one client message and returns the replies it drew.
std::vector<reply> ask(const bytes &m) {
  // The count must be taken before the message is fed: the reply is expected among the sent frames
  // as soon as feed_udp returns, with no wait in between.
  const size_t before = sent_now();
  // Sent from address 0 to the broadcast address, ports 68 to 67, renewals included; a renewing
  // client is told apart by ciaddr inside the message.
  feed_udp(0, 0xFFFFFFFFu, 68, 67, m);
  return replies(before);
}

// A failed ASSERT leaves this helper and not the test that called it, so the test goes on with
// whatever configuration the server has.
void configure_pool(const char *start, const char *end) {
  ASSERT_EQ(dhcp_server_config(kServer, kMask, ip(start), ip(end), 3600), 0);
}

TEST(DhcpServer, LeasesComeFromThePoolAndItsLimitHolds) {
  with_stack([] {
    ecm_attach();
    configure_pool("192.168.225.20", "192.168.225.22");
    // The rows run in order and depend on the leases the earlier ones left. A, B and C take .20,
    // .21 and .22, which spends the pool for D; D gets .22 once C, its holder, has released it.
    struct {
      uint8_t type, client;
      uint32_t ciaddr;
      bytes options;
      uint8_t want;  // 0: no reply
      const char *addr;
      const char *why;
    } steps[] = {
        {1, 0xA, 0, {}, 2, "192.168.225.20", "a new client gets the pool's start"},
        {1, 0xB, 0, {}, 2, "192.168.225.21", "a second client the next address"},
        {1, 0xA, 0, {}, 2, "192.168.225.20", "a client with a lease gets it again"},
        {1, 0xC, 0, {}, 2, "192.168.225.22", "the pool's end"},
        {1, 0xD, 0, {}, 0, nullptr, "the pool is spent: no offer"},
        {3, 0xD, 0, opt_addr(50, ip("192.168.225.22")), 6, nullptr, "another's address is refused"},
        {3, 0xA, 0, [] { bytes o = opt_addr(50, ip("192.168.225.20")); o.insert(o.end(), kParams.begin(), kParams.end()); return o; }(), 5, "192.168.225.20", "the leased address with a parameter list"},
        {3, 0xA, 0, opt_addr(50, ip("192.168.225.20")), 6, nullptr, "without a parameter list: NAK"},
        {3, 0xB, 0, [] { bytes o = opt_addr(50, ip("192.168.225.30")); o.insert(o.end(), kParams.begin(), kParams.end()); return o; }(), 6, nullptr, "an address not its lease"},
        {3, 0xB, ip("192.168.225.21"), kParams, 5, "192.168.225.21", "a renewal by ciaddr"},
        {7, 0xD, ip("192.168.225.22"), {}, 0, nullptr, "a release by a client that does not hold it"},
        {1, 0xD, 0, {}, 0, nullptr, "so the address is still taken"},
        {7, 0xC, ip("192.168.225.22"), {}, 0, nullptr, "the holder releases it"},
        {1, 0xD, 0, {}, 2, "192.168.225.22", "and it is offered again"},
    };
    for (const auto &s : steps) {
      const auto got = ask(dhcp(s.type, s.client, s.ciaddr, s.options));
      // With no reply expected there is nothing further to compare, and got[0] would not exist.
      if (s.want == 0) {
        EXPECT_TRUE(got.empty()) << s.why;
        continue;
      }
      ASSERT_EQ(got.size(), 1u) << s.why;
      EXPECT_EQ(got[0].type, s.want) << s.why;
      EXPECT_EQ(got[0].xid, s.client) << s.why;
      // A NAK carries no address, so rows with a null addr expect yiaddr 0.
      EXPECT_EQ(got[0].yiaddr, s.addr ? ip(s.addr) : 0u) << s.why;
      // The router, DNS, mask and lease options are expected in a NAK too, not just in an offer or
      // an acknowledgement.
      EXPECT_EQ(got[0].router, kServer) << s.why;
      EXPECT_EQ(got[0].dns, kServer) << s.why;
      EXPECT_EQ(got[0].mask, kMask) << s.why;
      EXPECT_EQ(got[0].lease, 3600u) << s.why;
    }
  });
}

TEST(DhcpServer, MalformedMessagesAndAWrongMarkerAreRefused) {
  with_stack([] {
    ecm_attach();
    configure_pool("192.168.225.20", "192.168.225.29");
    // One byte less than the 240 that the fixed fields and the cookie need.
    bytes short_msg = dhcp(1, 1);
    short_msg.resize(239);
    // Operation 2 marks a server's reply, which a server must not answer.
    bytes reply_op = dhcp(1, 2);
    reply_op[0] = 2;
    bytes bad_cookie = dhcp(1, 3);
    bad_cookie[239] = 0;
    // Turns the type option into option 50, so the message no longer says what kind it is.
    bytes no_type = dhcp(1, 4);
    no_type[240] = 50;
    // The type option now claims 200 bytes from offset 242, while the whole message is 244 bytes
    // long.
    bytes long_type = dhcp(1, 5);
    long_type[241] = 200;
    for (const bytes &m : {short_msg, reply_op, bad_cookie, no_type, long_type}) EXPECT_TRUE(ask(m).empty());
    // A walk whose option runs past the end stops there: NAK, not a read past it.
    bytes runs_past = dhcp(3, 6, 0, {55, 2, 1, 3, 12, 90});
    // Removes the end mark, so the message stops right after the bytes 12, 90: a host name option
    // that promises 90 bytes and has none.
    runs_past.pop_back();
    const auto got = ask(runs_past);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, 6);
    // Refused datagrams stay UDP's, which frees them on a non-zero result.
    void *const kMarker = reinterpret_cast<void *>(static_cast<intptr_t>(DHCPS_MARKER));
    // Each row breaks one condition: the first has the right interface and no marker, the second
    // the right marker and no interface.
    const struct {
      void *marker;
      net_iface *iface;
      int want;
    } refused[] = {{nullptr, net_if_by_name("ecm5"), DHCPS_E_MARKER}, {kMarker, nullptr, DHCPS_E_NO_IFACE}};
    for (const auto &r : refused) {
      const bytes m = dhcp(1, 7);
      net_pkt *p = net_pkt_from_bytes(m.data(), static_cast<uint32_t>(m.size()), 64);
      ASSERT_NE(p, nullptr);
      p->iface = r.iface;
      // The count of double frees shows who owns the packet. Had the server freed a packet it
      // refused, the net_pkt_free below would be a second free and raise the count.
      const uint32_t twice = net_pkt_err.multiple_frees;
      EXPECT_EQ(dhcp_server_input(p, r.marker, nullptr), r.want);
      net_pkt_free(p);
      EXPECT_EQ(net_pkt_err.multiple_frees, twice) << r.want;
    }
  });
}

// Clients on another interface (the data call's side, here the loopback)
// are not the tethered host's: they neither take the pool nor hold it.
TEST(DhcpServer, OnlyClientsOnTheTetheringInterfaceAreServed) {
  with_stack([] {
    ecm_attach();
    configure_pool("192.168.225.20", "192.168.225.21");
    net_iface *lo = net_if_by_name("lo");
    ASSERT_NE(lo, nullptr);
    // Four clients against a pool of two addresses: if they were served, the host's own client
    // afterwards would find the pool spent.
    for (uint8_t c = 1; c <= 4; c++) {
      const bytes m = dhcp(1, c);
      net_pkt *p = net_pkt_from_bytes(m.data(), static_cast<uint32_t>(m.size()), 64);
      ASSERT_NE(p, nullptr);
      // The packet is handed straight to the server with its interface set by hand, because
      // feed_udp brings frames in through the tethering interface.
      p->iface = lo;
      net_lock_guard hold(NET_LOCK_CORE);  // as UDP input runs it
      // A result of 0 means the server has taken the packet, so unlike the refused ones above it
      // is not freed here.
      EXPECT_EQ(dhcp_server_input(p, reinterpret_cast<void *>(static_cast<intptr_t>(DHCPS_MARKER)), nullptr), 0);
    }
    for (const dhcps_lease &l : dhcps_leases) EXPECT_EQ(l.in_use, 0u) << "no entry for the other side's clients";
    const auto got = ask(dhcp(1, 0xA));
    ASSERT_EQ(got.size(), 1u) << "the pool is still the host's";
    EXPECT_EQ(got[0].type, 2);
    EXPECT_EQ(got[0].yiaddr, ip("192.168.225.20"));
  });
}

// Each step: a client message, the reply it must draw (0: none) and the
// address it must carry.
struct dhcp_step {
  uint8_t type, client;
  uint32_t ciaddr;
  bytes options;
  uint8_t want;
  const char *addr;
  const char *why;
};

// Leases carry over from one call to the next, so a test can let time pass between two lists of
// steps. A failed ASSERT ends this list only; the calling test continues.
void run_steps(const std::vector<dhcp_step> &steps) {
  for (const dhcp_step &s : steps) {
    const auto got = ask(dhcp(s.type, s.client, s.ciaddr, s.options));
    if (s.want == 0) {
      EXPECT_TRUE(got.empty()) << s.why;
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << s.why;
    EXPECT_EQ(got[0].type, s.want) << s.why;
    EXPECT_EQ(got[0].yiaddr, s.addr ? ip(s.addr) : 0u) << s.why;
  }
}

// The address option followed by the parameter list, the form of REQUEST that is acknowledged when
// the address is the client's lease.
bytes request_for(const char *addr) {
  bytes o = opt_addr(50, ip(addr));
  o.insert(o.end(), kParams.begin(), kParams.end());
  return o;
}

TEST(DhcpServer, TheLastAddressOfThePoolIsLeasedAndOnePastItIsNot) {
  with_stack([] {
    ecm_attach();
    configure_pool("192.168.225.20", "192.168.225.22");
    run_steps({
        {1, 0xA, 0, {}, 2, "192.168.225.20", "the first"},
        {1, 0xB, 0, {}, 2, "192.168.225.21", "the second"},
        {1, 0xC, 0, {}, 2, "192.168.225.22", "the pool's last address is offered"},
        {3, 0xC, 0, request_for("192.168.225.22"), 5, "192.168.225.22", "and its REQUEST acknowledged"},
        {3, 0xC, ip("192.168.225.22"), kParams, 5, "192.168.225.22", "and its renewal"},
    });
    // A lease one past the end (left from a pool that was larger) is no
    // longer the client's: NAK, and the entry is let go.
    dhcps_lease &past = dhcps_leases[DHCPS_LEASES - 1];
    // The test writes over this entry, so it must not be one of the three leases just made.
    ASSERT_EQ(past.in_use, 0u);
    // The table keeps addresses in host order, hence the swap of ip()'s network-order value.
    past.addr = net_htonl(ip("192.168.225.23"));
    // Bytes 0 and 5 match the hardware address dhcp() builds for client 0xE, so the messages below
    // are taken as coming from this entry's client.
    past.chaddr[0] = 0x02;
    past.chaddr[5] = 0xE;
    past.in_use = 1;
    past.hold = DHCPS_HOLD_FOREVER;
    run_steps({
        {3, 0xE, 0, request_for("192.168.225.23"), 6, nullptr, "one past the pool's end"},
        {3, 0xE, ip("192.168.225.23"), kParams, 6, nullptr, "nor renewed by ciaddr"},
    });
    EXPECT_EQ(past.in_use, 0u);
  });
}

// The server's clock is the board's: the virtual clock moves on while the
// test's thread sleeps, and no reply is awaited across it.
void let_pass_s(uint32_t seconds) { net_sleep_ms(seconds * 1000u); }

TEST(DhcpServer, OffersAreHeldBrieflyAndLeasesEndAfterTheirTime) {
  with_stack([] {
    ecm_attach();
    // Configured directly because configure_pool fixes the lease at 3600 seconds; this test needs
    // 300, and a pool of two that two offers fill.
    ASSERT_EQ(dhcp_server_config(kServer, kMask, ip("192.168.225.20"), ip("192.168.225.21"), 300), 0);
    run_steps({
        {1, 0xA, 0, {}, 2, "192.168.225.20", "A is offered the first"},
        {1, 0xB, 0, {}, 2, "192.168.225.21", "B the second"},
        {1, 0xC, 0, {}, 0, nullptr, "offers hold the pool"},
        {3, 0xA, 0, request_for("192.168.225.20"), 5, "192.168.225.20", "A takes its lease"},
    });
    // Time is now two seconds short of the offer hold. The next step of 3 seconds takes it one
    // second past, so both sides of the limit are tried.
    let_pass_s(DHCPS_OFFER_HOLD_S - 2);
    run_steps({{1, 0xC, 0, {}, 0, nullptr, "B's offer is still held"}});
    let_pass_s(3);
    run_steps({
        {1, 0xC, 0, {}, 2, "192.168.225.21", "B never asked for it: the address is offered again"},
        {3, 0xB, 0, request_for("192.168.225.21"), 6, nullptr, "and is no longer B's"},
        {3, 0xC, 0, request_for("192.168.225.21"), 5, "192.168.225.21", "C takes it"},
        {1, 0xD, 0, {}, 0, nullptr, "both leases run"},
    });
    // Together with the waits so far (hold - 2, then 3) this makes 296 seconds since A's lease
    // began, 4 short of its end.
    let_pass_s(300 - DHCPS_OFFER_HOLD_S - 1 - 3);
    run_steps({{1, 0xD, 0, {}, 0, nullptr, "A's lease runs to its end"}});
    // Reaches 300 seconds, the end of A's lease. C took its lease at hold + 1 seconds, so it still
    // runs and can be renewed.
    let_pass_s(4);
    run_steps({
        {1, 0xD, 0, {}, 2, "192.168.225.20", "A's lease ended unrenewed"},
        {3, 0xC, ip("192.168.225.21"), kParams, 5, "192.168.225.21", "C renews"},
        {3, 0xA, ip("192.168.225.20"), kParams, 6, nullptr, "A's address went to D"},
    });
  });
}

TEST(DhcpServer, TenClientsThatNeverRequestedDoNotSpendTheLeaseTable) {
  with_stack([] {
    ecm_attach();
    configure_pool("192.168.225.20", "192.168.225.60");
    // The pool has 41 addresses (.20 to .60), more than the lease table has entries, so it is the
    // table that fills up and not the pool.
    for (uint8_t c = 1; c <= DHCPS_LEASES; c++) ASSERT_EQ(ask(dhcp(1, c)).size(), 1u) << int{c};
    EXPECT_TRUE(ask(dhcp(1, 0x40)).empty()) << "ten offers held";
    let_pass_s(DHCPS_OFFER_HOLD_S + 1);
    const auto got = ask(dhcp(1, 0x40));
    ASSERT_EQ(got.size(), 1u) << "the holds ended";
    EXPECT_EQ(got[0].type, 2);
  });
}

// Option 12 with the name, then the parameter list so that a REQUEST ending in it can be
// acknowledged. "laptop" becomes 12, 6 and six letters. The length is one byte, so a name may have
// at most 255 characters.
bytes host_name(const char *name) {
  bytes o{12, static_cast<uint8_t>(strlen(name))};
  o.insert(o.end(), name, name + strlen(name));
  o.insert(o.end(), kParams.begin(), kParams.end());
  return o;
}

// A DNS query for one name and type.
bytes dns_query(uint16_t id, const std::string &name, uint16_t type, uint16_t questions = 1) {
  // The header asks for recursion (0x01 in byte 2). The question count is whatever the caller
  // claims; one question is written regardless, so a count of 2 makes a malformed query.
  bytes q{static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0x01, 0x00, 0, static_cast<uint8_t>(questions), 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  // Each label goes out behind its length: "a.bc" becomes 1, 'a', 2, 'b', 'c'. After the last
  // label start is one past the end of the name, which ends the loop.
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q.push_back(static_cast<uint8_t>(dot - start));
    q.insert(q.end(), name.begin() + start, name.begin() + dot);
    start = dot + 1;
  }
  // The zero byte closes the name; the type and class 1 (IN) follow.
  q.insert(q.end(), {0, static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 1});
  return q;
}

TEST(DnsRelay, NamesLearnedByDhcpAreAnsweredAndMalformedQueriesDropped) {
  with_stack([] {
    ecm_attach();
    configure_pool("192.168.225.20", "192.168.225.29");
    ASSERT_EQ(ask(dhcp(1, 0xA)).size(), 1u);
    ASSERT_EQ(ask(dhcp(3, 0xA, 0, [] { bytes o = opt_addr(50, ip("192.168.225.20")); bytes n = host_name("laptop"); o.insert(o.end(), n.begin(), n.end()); return o; }()))[0].type, 5);
    ASSERT_EQ(ask(dhcp(1, 0xB)).size(), 1u);
    ASSERT_EQ(ask(dhcp(3, 0xB, 0, [] { bytes o = opt_addr(50, ip("192.168.225.21")); bytes n = host_name("wpad"); o.insert(o.end(), n.begin(), n.end()); return o; }()))[0].type, 5);
    // Both clients got their leases, but one name must be in the relay's table.
    uint32_t used = 0;
    for (const dns_relay_host &h : dns_relay_hosts) used += h.in_use;
    EXPECT_EQ(used, 1u) << "wpad is not a host name to answer";
    const uint32_t host = ip("192.168.225.20");
    ecm_feed(arp_from_host(1, host, kServer, nullptr));  // the module learns the host's MAC
    // The flags are clear: an A query is dropped before it is queued.
    size_t before = sent_now();
    feed_udp(host, kServer, 5353, 53, dns_query(0x1111, "laptop", 1));
    EXPECT_EQ(dns_relay_queued(), 0u);
    dns_relay_set_v4_dns_present(1);
    feed_udp(host, kServer, 5353, 53, dns_query(0x2222, "laptop", 1, 2));
    bytes response = dns_query(0x3333, "laptop", 1);
    // Sets the response bit, so the message is no query although the rest of it is well formed.
    response[2] |= 0x80;
    feed_udp(host, kServer, 5353, 53, response);
    feed_udp(host, kServer, 5353, 53, dns_query(0x4444, "laptop", 28));
    EXPECT_EQ(dns_relay_queued(), 0u) << "two questions, a response and an AAAA without IPv6 servers";
    feed_udp(host, kServer, 5353, 53, dns_query(0x5555, "laptop", 1));
    // The count was taken before the queries that must be dropped, so an answer to one of them
    // would end this wait too. The 0x5555 id checked below shows which query was answered.
    ASSERT_TRUE(wait_ip_sent(before + 1));
    auto frames = sent_of_type(0x0800);
    const bytes &f = frames.back();
    ASSERT_GE(f.size(), 42u + 12 + 8 + 16);
    const uint8_t *d = &f[42];
    EXPECT_EQ(d[0], 0x55);
    EXPECT_EQ(d[1], 0x55);
    // The response bit together with the recursion bit copied from the query.
    EXPECT_EQ(d[2], 0x81);
    EXPECT_EQ(d[7], 1) << "one answer";
    const size_t ans = 12 + 8 + 4;  // \6laptop\0, type, class
    // A compressed name: C0 0C points back to offset 12, where the question's name starts.
    EXPECT_EQ(d[ans], 0xC0);
    EXPECT_EQ(d[ans + 1], 0x0C);
    // The low two bytes of the 4-byte TTL at ans + 6; 271 is 0x010F.
    EXPECT_EQ(d[ans + 8] << 8 | d[ans + 9], 271) << "TTL";
    uint32_t a = 0;
    // The address lies 12 bytes into the record: 2 of name pointer, 2 of type, 2 of class, 4 of
    // TTL and 2 of data length.
    memcpy(&a, d + ans + 12, 4);
    EXPECT_EQ(a, host);
    // The gateway's own name is the address the host reaches it at.
    before = sent_now();
    feed_udp(host, kServer, 5353, 53, dns_query(0x6666, dns_relay_gateway_name, 1));
    ASSERT_TRUE(wait_ip_sent(before + 1));
    frames = sent_of_type(0x0800);
    // The A record ends the message, so its address is the frame's last four bytes whatever the
    // length of the name.
    memcpy(&a, &frames.back()[frames.back().size() - 4], 4);
    EXPECT_EQ(a, kServer);
  });
}

// Names a host looks up to find a proxy or its configuration: a client
// announcing one, in any case, would become that server for every host.
TEST(DhcpServer, NamesThatWouldCaptureOtherHostsAreNotLearnedInAnyCase) {
  with_stack([] {
    ecm_attach();
    configure_pool("192.168.225.20", "192.168.225.29");
    const struct {
      const char *name;
      bool learned;
    } cases[] = {
        {"laptop", true}, {"wpad", false},         {"WPAD", false},     {"Wpad-proxy", false},
        {"ISATAP", false}, {"AutoDiscover", false}, {"AUTOCONF", false},
    };
    // Raised before use, so the seven cases are clients 0x21 to 0x27. Each gets a lease of its own
    // from the ten addresses, and a name learned for one case cannot pass for another's.
    uint8_t client = 0x20;
    for (const auto &c : cases) {
      ++client;
      const auto offer = ask(dhcp(1, client));
      ASSERT_EQ(offer.size(), 1u) << c.name;
      // Asks for the address just offered, since it differs from case to case.
      bytes o = opt_addr(50, offer[0].yiaddr);
      const bytes n = host_name(c.name);
      o.insert(o.end(), n.begin(), n.end());
      const auto ack = ask(dhcp(3, client, 0, o));
      ASSERT_EQ(ack.size(), 1u) << c.name;
      ASSERT_EQ(ack[0].type, 5) << c.name;
      bool found = false;
      // Searches by address rather than by name, so a refused name stored in another spelling
      // would still be found. The lease itself is granted either way.
      for (const dns_relay_host &h : dns_relay_hosts)
        found |= h.in_use && h.v4 == offer[0].yiaddr;
      EXPECT_EQ(found, c.learned) << c.name;
    }
  });
}

// A DHCP client 0xA with the lease .20 and the host name "laptop", and the
// host's MAC known to the module.
void learn_laptop() {
  // Expects a configured pool that starts at .20 with no client served yet, because the REQUEST
  // names that address outright.
  ASSERT_EQ(ask(dhcp(1, 0xA)).size(), 1u);
  bytes o = opt_addr(50, ip("192.168.225.20"));
  bytes n = host_name("laptop");
  o.insert(o.end(), n.begin(), n.end());
  const auto got = ask(dhcp(3, 0xA, 0, o));
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].type, 5);
  ecm_feed(arp_from_host(1, ip("192.168.225.20"), kServer, nullptr));
}

TEST(DnsRelay, AnAaaaQueryForANameDhcpLearnedHasNoAnswerRecord) {
  with_stack([] {
    ecm_attach();
    configure_pool("192.168.225.20", "192.168.225.29");
    learn_laptop();
    // Both flags are set because a query whose family has no servers is dropped before the local
    // names are looked at, and this test would then get no response.
    dns_relay_set_v4_dns_present(1);
    dns_relay_set_v6_dns_present(1);
    const size_t before = sent_now();
    feed_udp(ip("192.168.225.20"), kServer, 5353, 53, dns_query(0x7777, "laptop", 28));
    ASSERT_TRUE(wait_ip_sent(before + 1));
    const bytes f = sent_of_type(0x0800).back();
    ASSERT_GE(f.size(), 42u + 12);
    const uint8_t *d = &f[42];
    EXPECT_EQ(d[0] << 8 | d[1], 0x7777);
    EXPECT_EQ(d[2], 0x81) << "a response";
    EXPECT_EQ(d[3] & 0x0F, 0) << "no error: the name exists";
    EXPECT_EQ(d[5], 1) << "the question";
    EXPECT_EQ(d[7], 0) << "no AAAA record, not ::";
    // 12 bytes of header, 8 of name and 4 of type and class: nothing follows the question.
    EXPECT_EQ(f.size(), 42u + 12 + 8 + 4) << "the question alone";
    EXPECT_EQ(dns_relay_pending_names(), 0u) << "a local name is not resolved elsewhere";
  });
}

TEST(DnsRelay, OnlyQueriesArrivingOnTheTetheringInterfaceAreTaken) {
  with_stack([] {
    ecm_attach();
    dns_relay_set_v4_dns_present(1);
    dns_relay_set_v6_dns_present(1);
    const uint8_t kNetSide[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
    const struct {
      const char *iface;
      uint16_t family, qtype;
      uint32_t queued;
    } cases[] = {
        {"lo", 3, 28, 0}, {"lo", 2, 1, 0}, {nullptr, 3, 28, 0}, {"ecm5", 3, 28, 1}, {"ecm5", 2, 1, 1},
    };
    // The test's thread outranks "dns_proxy", which drains the queue only
    // once the thread blocks: what was queued is still counted here.
    for (const auto &c : cases) {
      const bytes q = dns_query(0x0101, dns_relay_gateway_name, c.qtype);
      net_pkt *p = net_pkt_alloc(static_cast<uint32_t>(q.size()), 1);
      ASSERT_NE(p, nullptr);
      ASSERT_EQ(net_pkt_write(p, 0, q.data(), static_cast<int32_t>(q.size())), static_cast<int32_t>(q.size()));
      udp_src src{};
      src.family = c.family;
      src.sport = 5353;
      src.dport = 53;
      src.saddr = ip("198.51.100.7");
      memcpy(src.saddr6, kNetSide, 16);
      src.iface = c.iface ? net_if_by_name(c.iface) : nullptr;
      // Compared as a difference, because a query queued by the previous case may still be
      // waiting.
      const uint32_t before = dns_relay_queued();
      // The result is 0 whether the query is queued or dropped: the relay has taken the packet in
      // both cases, so the test does not free it.
      EXPECT_EQ(dns_relay_input(p, reinterpret_cast<void *>(static_cast<intptr_t>(DHCPS_MARKER)), &src), 0);
      EXPECT_EQ(dns_relay_queued() - before, c.queued) << (c.iface ? c.iface : "no interface") << " " << c.family;
    }
  });
}

// The A answer for a name, or 0 when none came.
uint32_t ask_a(const char *name, uint16_t id) {
  // The query comes from .20, so learn_laptop must have run for the module to know where to send
  // the answer.
  const size_t before = sent_now();
  feed_udp(ip("192.168.225.20"), kServer, 5353, 53, dns_query(id, name, 1));
  if (!wait_ip_sent(before + 1)) return 0;
  const bytes f = sent_of_type(0x0800).back();
  uint32_t a = 0;
  // Reads the last four bytes only when the message counts one answer; a response without a record
  // therefore gives 0, like no response at all.
  if (f.size() >= 42u + 12 + 16 && f[42 + 7] == 1) memcpy(&a, &f[f.size() - 4], 4);
  return a;
}

TEST(DnsRelay, AHostNameIsMatchedWholeWhenAnotherClientAnnouncesOneItBeginsWith) {
  with_stack([] {
    ecm_attach();
    configure_pool("192.168.225.20", "192.168.225.29");
    learn_laptop();
    ASSERT_EQ(ask(dhcp(1, 0xB)).size(), 1u);
    // "lap" is announced after "laptop" and is its beginning, so a comparison over the shorter
    // length would confuse the two addresses.
    bytes o = opt_addr(50, ip("192.168.225.21"));
    bytes n = host_name("lap");
    o.insert(o.end(), n.begin(), n.end());
    ASSERT_EQ(ask(dhcp(3, 0xB, 0, o))[0].type, 5);
    dns_relay_set_v4_dns_present(1);
    EXPECT_EQ(ask_a("laptop", 0x0A01), ip("192.168.225.20")) << "laptop keeps its own address";
    EXPECT_EQ(ask_a("lap", 0x0A02), ip("192.168.225.21")) << "and lap has one of its own";
  });
}

}  // namespace
