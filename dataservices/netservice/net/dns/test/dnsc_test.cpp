// The DNS client: replies crafted byte by byte straight into its input, and
// whole queries over the stack's UDP to servers of the test's own on the
// loopback interface (made the first interface slot, so slot 0 sends there).
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <functional>
#include <mutex>

#include "dns_test_server.h"
#include "dns_wire.h"
#include "dnsc.h"
#include "ipv6.h"
#include "ipv4.h"
#include "net_links.h"
#include "net_resolv.h"
#include "net_test_env.h"
#include "udp.h"
#include "zubo_socket.h"

namespace {

using namespace dns_wire;
using namespace dns_test;
using net_test::ip;

// Tests the DNS client at two levels, each test on a freshly started stack. The input tests put a
// pending record on list 0 by hand, push a crafted message through dnsc_input and look at what the
// record then holds. The query tests let dnsc_start_query and the calls above it talk to a
// fake_server thread over the loopback. Records, servers and timeouts live in dnscstatep and are
// touched under NET_LOCK_DNS, while messages are fed with that lock released.
const uint8_t kAddr1[4] = {192, 0, 2, 1}, kAddr2[4] = {192, 0, 2, 2};

// Holds the DNS lock for a block, and gives it back also when an ASSERT leaves the function early.
// The tests open small blocks around it so that the lock is free again before the next feed or
// sleep.
struct dns_lock {
  dns_lock() { net_lock(NET_LOCK_DNS, -1); }
  ~dns_lock() { net_unlock(NET_LOCK_DNS); }
};

void add_server(uint32_t slot, const char *dotted) {
  dns_lock l;
  ASSERT_NE(dnscstatep, nullptr);
  // Appends at the current count, so servers stand in the order they were added, which is the
  // order the tries go through them.
  dnsc_server &s = dnscstatep->servers[slot][dnscstatep->server_count[slot]++];
  s = dnsc_server{};
  s.family = 2;
  s.v4 = ip(dotted);
}

// A pending record on slot 0 as a sender leaves it while it waits.
dnsc_query *pending(const char *name, uint8_t qtype, uint16_t id, uint16_t port) {
  dns_lock l;
  auto *q = static_cast<dnsc_query *>(net_zalloc(sizeof(dnsc_query)));
  // The record was zeroed and the name has to fit its array; the test names are short.
  strcpy(q->name, name);
  q->qtype = qtype;
  q->id = id;
  q->src_port = port;
  q->status = DNSC_STATUS_PENDING;
  // Called after the name is set and before the record is listed, so the host view already points
  // into this record when a reply fills it.
  dnsc_host_view(q);
  q->next = dnscstatep->lists[0];
  // The record goes to the head of list 0, where dnsc_input can match it. The caller keeps a
  // pointer but the list holds the record, so it must be unlinked before it is freed by hand.
  dnscstatep->lists[0] = q;
  dnscstatep->pending++;
  return q;
}

// Passes one message to the client as if it had arrived for the given port, and returns the
// client's result or -1 without a buffer. The packet is freed here whatever the result, so
// dnsc_input leaves it to its caller.
int feed(const bytes &msg, uint16_t port) {
  net_pkt *p = udp_alloc(static_cast<uint32_t>(msg.size()), 0, 0);
  EXPECT_NE(p, nullptr);
  if (!p) return -1;
  net_pkt_write(p, 0, msg.data(), static_cast<int32_t>(msg.size()));
  const int rc = dnsc_input(p, port);
  net_pkt_free(p);
  return rc;
}

// Echoes the query's id, name and type, which is what makes the client take the reply as its own.
// The default flags 0x8180 mark a response without an error; 0x8183 is the same with code 3, a
// name error.
bytes answer_a(const question &q, const std::vector<rr> &records, uint16_t flags = 0x8180) {
  return reply(q.id, q.qname, q.qtype, flags, records);
}

// --- replies crafted into the input ---

struct crafted {
  const char *what;
  bytes msg;
  // 0 when the client took the message as a reply to the record, 2 when it did not.
  int result;
  uint32_t a_count;
  // 255 stands in the rows where the record is still pending after the message.
  uint32_t status;
  uint32_t error;
};

// Each row is fed to a fresh record for host.example, type A. A message can be taken (result 0)
// and still give no address, so result, count, status and error are checked apart.
TEST(DnscInput, CraftedRepliesAreReadWithinTheirBytes) {
  with_loopback_stack([] {
    std::vector<crafted> cases;
    const uint16_t id = 0x1234;
    const bytes good = reply(id, "host.example", 1, 0x8180, {a(kAddr1)});
    cases.push_back({"a good reply", good, 0, 1, 0, 0});
    {
      bytes m = reply(id, "host.example", 1, 0x8180, {a(kAddr1)});
      // The answer's owner: a pointer to itself.
      const size_t owner = 12 + name("host.example").size() + 4;
      m[owner] = 0xC0;
      // C0 1E points at offset 30, its own first byte; a reader that followed it blindly would not
      // come to an end.
      m[owner + 1] = static_cast<uint8_t>(owner);
      cases.push_back({"an owner name pointing at itself", m, 0, 0, 0, 0});
    }
    {
      // Two pointers that point at each other: the second one goes forward.
      bytes m = reply(id, "host.example", 1, 0x8180, {a(kAddr1), a(kAddr2)});
      const size_t first = 12 + name("host.example").size() + 4;
      // A record here is a 2-byte pointer, 10 bytes of type, class, lifetime and length, and a
      // 4-byte address, so the second owner is at 30 + 16 = 46. The first points to 46 and the
      // second back to 30.
      const size_t second = first + 2 + 10 + 4;
      m[first] = 0xC0;
      m[first + 1] = static_cast<uint8_t>(second);
      m[second] = 0xC0;
      m[second + 1] = static_cast<uint8_t>(first);
      cases.push_back({"two pointers in a loop", m, 0, 0, 0, 0});
    }
    {
      bytes m = good;
      // In the 46-byte message offset 40 is the high byte of the data length: 00 04 becomes 01 04,
      // 260 bytes where four are left.
      m[m.size() - 6] = 0x01;  // data length 260 + 4
      cases.push_back({"a data length past the end", m, 0, 0, 0, 0});
    }
    {
      rr r = a(kAddr1);
      // 3F announces a label of 63 bytes, but only 17 bytes of the message follow it.
      r.owner = {0x3F, 'a', 'b', 0};
      cases.push_back({"a label past the end", reply(id, "host.example", 1, 0x8180, {r}), 0, 0, 0, 0});
    }
    {
      rr r = a(kAddr1);
      // The top bits 10 are neither a plain length (00) nor a pointer (11).
      r.owner = {0x80, 0};
      cases.push_back({"a reserved label type", reply(id, "host.example", 1, 0x8180, {r}), 0, 0, 0, 0});
    }
    {
      // The question's alias: a name of one 63-character label.
      bytes x63(1, 63);
      // 63 is the longest a label can be. The same bytes serve as the alias's target and the
      // address's owner, so the address counts only if the full label is read and compared.
      x63.insert(x63.end(), 63, 'x');
      x63.push_back(0);
      rr alias{{}, 5, 1, 60, x63};
      rr r = a(kAddr1);
      r.owner = x63;
      cases.push_back({"an owner name of 63 characters", reply(id, "host.example", 1, 0x8180, {alias, r}), 0, 1, 0, 0});
    }
    {
      rr r = a(kAddr1);
      // The question matches, so the reply is taken, but its address belongs to a name nobody
      // asked for and is not kept.
      r.owner = name("evil.example");
      cases.push_back({"an A record about another name", reply(id, "host.example", 1, 0x8180, {r}), 0, 0, 0, 0});
    }
    {
      rr r = a(kAddr2);
      r.owner = name("host.example.evil");
      cases.push_back({"another name beside one about the question", reply(id, "host.example", 1, 0x8180, {r, a(kAddr1)}),
                       0, 1, 0, 0});
    }
    {
      // An alias, then an address of a name the alias did not lead to.
      rr alias{{}, 5, 1, 60, name("real.example")};
      rr r = a(kAddr1);
      r.owner = name("other.example");
      cases.push_back({"an A record off the alias chain", reply(id, "host.example", 1, 0x8180, {alias, r}), 0, 0, 0, 0});
    }
    {
      // host.example -> mid.example -> real.example, then its address.
      rr first{{}, 5, 1, 60, name("mid.example")};
      rr second{name("mid.example"), 5, 1, 60, name("real.example")};
      rr r = a(kAddr1);
      // The capitals show that the chain's names are compared without regard to case.
      r.owner = name("REAL.example");
      cases.push_back({"an A record at the end of an alias chain", reply(id, "host.example", 1, 0x8180, {first, second, r}),
                       0, 1, 0, 0});
      // This alias has the right target but starts at a name the question does not lead to, so the
      // address behind it must not count.
      rr skipped{name("nowhere.example"), 5, 1, 60, name("real.example")};
      cases.push_back({"a chain through an alias of another name",
                       reply(id, "host.example", 1, 0x8180, {skipped, r}), 0, 0, 0, 0});
    }
    {
      // Counts the one record of the good reply cannot fill.
      bytes m = good;
      // Bytes 6 and 7 are the answer count. The complete record in front is not kept either: a
      // message that ends before its counts are met gives no address at all.
      m[6] = m[7] = 0xFF;
      cases.push_back({"an answer count of 65535 with one record", m, 0, 0, 0, 0});
      m = good;
      m[7] = 2;
      cases.push_back({"an answer count one past its records", m, 0, 0, 0, 0});
      m = good;
      // Byte 9 is the low byte of the authority count and byte 11 that of the additional count. A
      // record lacking there also costs the answer, although the answer section itself is whole.
      m[9] = 1;
      cases.push_back({"an authority count one past its records", m, 0, 0, 0, 0});
      m = good;
      m[11] = 1;
      cases.push_back({"an additional count one past its records", m, 0, 0, 0, 0});
    }
    // The counterpart of the rows above: a count that just fits must still be accepted.
    cases.push_back({"an answer count that is exactly its records",
                     reply(id, "host.example", 1, 0x8180, {a(kAddr1), a(kAddr2)}, 2), 0, 2, 0, 0});
    // Id, name and type each have to match. On a mismatch the result is 2 and the record stays
    // pending, so the true reply can still come.
    cases.push_back({"another id", reply(id + 1, "host.example", 1, 0x8180, {a(kAddr1)}), 2, 0, 255, 0});
    cases.push_back({"another name", reply(id, "other.example", 1, 0x8180, {a(kAddr1)}), 2, 0, 255, 0});
    cases.push_back({"another type", reply(id, "host.example", 28, 0x8180, {a(kAddr1)}), 2, 0, 255, 0});
    cases.push_back({"the name in other case", reply(id, "HOST.Example", 1, 0x8180, {a(kAddr1)}), 0, 1, 0, 0});
    {
      bytes m = good;
      m[5] = 2;  // two questions
      cases.push_back({"two questions", m, 2, 0, 255, 0});
    }
    // 0x0100 has the response bit clear. The message is matched and counted as a reply, yet the
    // record goes on waiting and only its error changes.
    cases.push_back({"not a response", reply(id, "host.example", 1, 0x0100, {a(kAddr1)}), 0, 0, 255, 2});
    // 0x9180 is a response with 2 in the opcode field, where a plain query has 0.
    cases.push_back({"an opcode", reply(id, "host.example", 1, 0x9180, {a(kAddr1)}), 0, 0, 255, 3});
    // Without an answer record even a name error leaves the status pending; the next row has one
    // answer and gets status 3, still without keeping the address.
    cases.push_back({"no answer records", reply(id, "host.example", 1, 0x8183, {}), 0, 0, 255, 4});
    cases.push_back({"answers and a name error", reply(id, "host.example", 1, 0x8183, {a(kAddr1)}), 0, 0, 3, 5});
    {
      rr r = a(kAddr2);
      // Class 3 is skipped and leaves an error behind, but reading goes on: the next record's
      // address is kept and the status is 0.
      r.cls = 3;
      cases.push_back({"a class other than IN", reply(id, "host.example", 1, 0x8180, {r, a(kAddr1)}), 0, 1, 0, 6});
    }
    {
      // An A record holds exactly four bytes, so the 16 here must not be copied into an address
      // slot.
      rr r{{}, 1, 1, 60, bytes(16, 7)};
      cases.push_back({"an A record of 16 bytes", reply(id, "host.example", 1, 0x8180, {r}), 0, 0, 0, 7});
    }
    {
      std::vector<rr> seven;
      for (uint8_t i = 0; i < 7; i++) {
        const uint8_t v[4] = {10, 0, 0, i};
        seven.push_back(a(v));
      }
      // The record has room for five addresses. The first five are kept and the rest dropped,
      // without an error.
      cases.push_back({"seven A records", reply(id, "host.example", 1, 0x8180, seven), 0, 5, 0, 0});
    }
    // The question ends at offset 30, so 18 bytes stop inside its name and cannot be matched to a
    // query.
    cases.push_back({"18 bytes", bytes(good.begin(), good.begin() + 18), 2, 0, 255, 0});
    {
      bytes m = good;
      m.resize(good.size() - 2);  // the address cut short
      cases.push_back({"a record cut short", m, 0, 0, 0, 0});
    }
    for (const crafted &c : cases) {
      SCOPED_TRACE(c.what);
      dnsc_query *q = pending("host.example", 1, id, 50000);
      EXPECT_EQ(feed(c.msg, 50000), c.result);
      {
        dns_lock l;
        EXPECT_EQ(q->a_count, c.a_count);
        EXPECT_EQ(q->status, c.status);
        EXPECT_EQ(q->error, c.error);
        // The reply count goes up for a matched message, even one that gave nothing.
        EXPECT_EQ(q->replies, c.result == 0 ? 1u : 0u);
        if (c.a_count) {
          EXPECT_EQ(memcmp(&q->a[0], c.a_count == 5 ? "\x0a\x00\x00\x00" : "\xc0\x00\x02\x01", 4), 0);
        }
      }
      dns_lock l;
      // The pointer to the link lets the head and a later record be unlinked in the same way. The
      // record has to go before the next row, which uses the same id, name and port.
      for (dnsc_query **p = &dnscstatep->lists[0]; *p; p = &(*p)->next)
        if (*p == q) {
          *p = q->next;
          break;
        }
      dnsc_query_release(q);
      net_free(q);
    }
    EXPECT_EQ(feed(good, 50001), 2) << "a reply to a port no query is sent from is not the client's";
  });
}

TEST(DnscInput, CanonicalNamePtrAndTextAnswersAndTheirLifetimes) {
  with_loopback_stack([] {
    const uint16_t id = 77;
    dnsc_query *q = pending("www.example", 1, id, 50002);
    rr cname{{}, 5, 1, 60, name("real.example")};
    // The address has a lifetime of 0 and the alias one of 60 s, so the expiry checked below can
    // come from neither figure as it stands.
    rr addr = a(kAddr2, 0);
    addr.owner = name("real.example");
    // Read before the feed, so the lifetime measured from here is at least the full 300 s; the
    // upper bound allows one second for the feed.
    const uint32_t before = net_cticks();
    ASSERT_EQ(feed(reply(id, "www.example", 1, 0x8180, {cname, addr}), 50002), 0);
    dnsc_query *found = nullptr;
    {
      dns_lock l;
      ASSERT_NE(q->cname, nullptr);
      EXPECT_STREQ(q->cname, "real.example");
      EXPECT_EQ(q->a_count, 1u);
      EXPECT_EQ(dnsc_find("REAL.example", &found, 1, 0), 0) << "the canonical name finds the record";
      EXPECT_EQ(found, q);
      // A time to live of 0 keeps the answer 300 s.
      const int32_t left = static_cast<int32_t>(q->expires - before);
      EXPECT_GE(left, static_cast<int32_t>(300 * NET_CTICKS_PER_SEC));
      EXPECT_LE(left, static_cast<int32_t>(301 * NET_CTICKS_PER_SEC));
      EXPECT_STREQ(q->host.h_name, "real.example");
      // The host view gives the canonical name as its name and the name asked for as its alias.
      EXPECT_STREQ(q->host.h_aliases[0], "www.example");
      EXPECT_EQ(memcmp(q->host.h_addr_list[0], kAddr2, 4), 0);
      EXPECT_EQ(q->host.h_addr_list[1], nullptr);
    }
    // A second reply keeps the first answer.
    ASSERT_EQ(feed(reply(id, "www.example", 1, 0x8180, {a(kAddr1)}), 50002), 0);
    {
      dns_lock l;
      EXPECT_EQ(q->replies, 2u);
      EXPECT_EQ(q->a_count, 1u);
      EXPECT_EQ(memcmp(&q->a[0], kAddr2, 4), 0);
    }
    dnsc_query *p = pending("1.2.0.192.in-addr.arpa", 12, 78, 50003);
    // The label is three bytes long: a, a byte of value 1, and z.
    rr ptr{{}, 12, 1, 60, name("a\x01z.example")};
    ASSERT_EQ(feed(reply(78, "1.2.0.192.in-addr.arpa", 12, 0x8180, {ptr}), 50003), 0);
    dnsc_query *t = pending("txt.example", 16, 79, 50004);
    // Three strings, each after its length byte: "one", an empty one and "three". They become
    // three list entries in the same order.
    bytes txt = {3, 'o', 'n', 'e', 0, 5, 't', 'h', 'r', 'e', 'e'};
    rr tr{{}, 16, 1, 60, txt};
    bytes bad = {9, 'x'};  // a string longer than its record
    rr br{{}, 16, 1, 60, bad};
    // Both records come in one reply. The bad one adds nothing, and the strings read before it
    // stay.
    ASSERT_EQ(feed(reply(79, "txt.example", 16, 0x8180, {tr, br}), 50004), 0);
    dns_lock l;
    EXPECT_STREQ(p->text, "a.z.example") << "a byte below 32 reads as a dot";
    ASSERT_NE(t->txt, nullptr);
    EXPECT_STREQ(t->txt->text, "one");
    ASSERT_NE(t->txt->next, nullptr);
    EXPECT_EQ(t->txt->next->length, 0u);
    ASSERT_NE(t->txt->next->next, nullptr);
    EXPECT_STREQ(t->txt->next->next->text, "three");
    EXPECT_EQ(t->txt->next->next->next, nullptr);
  });
}

TEST(DnscInput, TextStringsAreKeptOnlyForATextQuestion) {
  with_loopback_stack([] {
    // Every byte of a run of empty strings would be a heap block of its own,
    // held as long as the record's address.
    rr padding{{}, 16, 1, 86400, bytes(400, 0)};
    struct {
      uint8_t qtype;
      rr answer;
      uint32_t strings;
    } cases[] = {
        {1, a(kAddr1, 86400), 0},
        {28, aaaa({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 86400), 0},
        {12, rr{{}, 12, 1, 60, name("ptr.example")}, 0},
        {16, rr{{}, 16, 1, 60, {2, 'o', 'k'}}, 401},
    };
    // The records stay listed from one case to the next, so each case gets an id and port of its
    // own.
    uint16_t id = 300, port = 50040;
    for (const auto &c : cases) {
      SCOPED_TRACE(c.qtype);
      dnsc_query *q = pending("pad.example", c.qtype, id, port);
      ASSERT_EQ(feed(reply(id++, "pad.example", c.qtype, 0x8180, {c.answer, padding}), port++), 0);
      dns_lock l;
      EXPECT_EQ(q->status, 0u);
      uint32_t strings = 0;
      for (const dnsc_txt *t = q->txt; t; t = t->next) strings++;
      // For the TXT question the count is 401: "ok" from the first record and 400 empty strings
      // from the padding. The other types must keep none, while their status still becomes 0.
      EXPECT_EQ(strings, c.strings);
    }
  });
}

// The records after the answers, split into authority and additional ones
// (reply() counts them all as additional).
bytes with_authority(bytes m, uint16_t ns) {
  // Takes the additional count from bytes 10 and 11 and moves ns of it to the authority count.
  // With two records after the answers and ns = 1, each section gets one. The records' bytes do
  // not move, since the sections simply follow each other.
  const uint16_t rest = static_cast<uint16_t>(m[10] << 8 | m[11]);
  m[8] = static_cast<uint8_t>(ns >> 8);
  m[9] = static_cast<uint8_t>(ns);
  m[10] = static_cast<uint8_t>((rest - ns) >> 8);
  m[11] = static_cast<uint8_t>(rest - ns);
  return m;
}

TEST(DnscInput, AuthorityAndAdditionalRecordsNeverBecomeAnswers) {
  with_loopback_stack([] {
    const uint8_t kAddr3[4] = {192, 0, 2, 3};
    const uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x33};
    rr ns_a = a(kAddr2), ar_a = a(kAddr3);  // both owned by the question's name
    rr alias{{}, 5, 1, 60, name("real.example")};
    rr real_a = a(kAddr2);
    real_a.owner = name("real.example");
    // Keeps the answer section from being empty without giving an address, so the case tests the
    // authority record and not the check for missing answers.
    rr other_type{{}, 99, 1, 60, {1, 'x'}};  // an answer of a type not asked for
    struct {
      const char *what;
      uint8_t qtype;
      bytes msg;
      uint32_t count;  // addresses kept
      uint32_t error;
    } cases[] = {
        {"an answer, then the question's name in both later sections", 1,
         with_authority(reply(1, "host.example", 1, 0x8180, {a(kAddr1), ns_a, ar_a}, 1), 1), 1, 0},
        {"no answer, only an additional record", 1, reply(2, "host.example", 1, 0x8180, {ar_a}, 0), 0,
         DNSC_ERR_NO_ANSWER},
        {"no answer, only an authority record", 1, with_authority(reply(3, "host.example", 1, 0x8180, {ns_a}, 0), 1), 0,
         DNSC_ERR_NO_ANSWER},
        {"an alias answered, its address only as an additional record", 1,
         reply(4, "host.example", 1, 0x8180, {alias, real_a}, 1), 0, 0},
        {"an IPv6 address only in the authority section", 28,
         with_authority(reply(5, "host.example", 28, 0x8180, {other_type, aaaa(v6)}, 1), 1), 0, 0},
    };
    uint16_t port = 50030;
    for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      // The id is read back from the message, so the pending record matches whatever id the case
      // was built with.
      const uint16_t id = static_cast<uint16_t>(c.msg[0] << 8 | c.msg[1]);
      dnsc_query *q = pending("host.example", c.qtype, id, port);
      EXPECT_EQ(feed(c.msg, port++), 0);
      dns_lock l;
      EXPECT_EQ(c.qtype == 28 ? q->aaaa_count : q->a_count, c.count);
      // An empty answer section gives DNSC_ERR_NO_ANSWER. An answer that merely leads to no
      // address, such as the lone alias, leaves the error at 0.
      EXPECT_EQ(q->error, c.error);
      if (c.count) {
        EXPECT_EQ(memcmp(&q->a[0], kAddr1, 4), 0) << "the answer's address";
      }
    }
  });
}

// A reply over IPv6 reaches the client through UDP's IPv6 input.
int feed6(const bytes &msg, uint16_t port) {
  const uint8_t src[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  const uint8_t dst[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
  bytes u;
  put16(u, 53);
  put16(u, port);
  // The UDP length includes the 8 bytes of its own header.
  put16(u, static_cast<uint32_t>(msg.size() + 8));
  // The checksum field must be zero while the sum is taken; the result is stored over it at bytes
  // 6 and 7.
  put16(u, 0);
  u.insert(u.end(), msg.begin(), msg.end());
  // The sum also covers a pseudo header that is not sent: both addresses, the UDP length and
  // protocol 17.
  bytes pseudo(src, src + 16);
  pseudo.insert(pseudo.end(), dst, dst + 16);
  put32(pseudo, static_cast<uint32_t>(u.size()));
  put32(pseudo, 17);
  bytes all = pseudo;
  all.insert(all.end(), u.begin(), u.end());
  const uint16_t sum = net_test::inet_sum(all.data(), all.size());
  u[6] = static_cast<uint8_t>(sum >> 8);
  u[7] = static_cast<uint8_t>(sum);
  uint8_t ip6[40] = {0x60};
  ip6[4] = static_cast<uint8_t>(u.size() >> 8);
  ip6[5] = static_cast<uint8_t>(u.size());
  ip6[6] = 17;
  ip6[7] = 64;
  memcpy(ip6 + 8, src, 16);
  memcpy(ip6 + 24, dst, 16);
  net_pkt *p = udp_alloc(static_cast<uint32_t>(u.size()), 40, 0);
  EXPECT_NE(p, nullptr);
  if (!p) return -1;
  // The packet starts at the UDP header; the IPv6 header is handed to udp6_demux as a separate
  // block.
  net_pkt_write(p, 0, u.data(), static_cast<int32_t>(u.size()));
  p->iface = net_ifaces[0];
  net_lock(NET_LOCK_CORE, -1);
  const int rc = udp6_demux(p, ip6, 40);
  net_unlock(NET_LOCK_CORE);
  // Unlike feed, this does not free the packet: udp6_demux takes it over, which the test checks by
  // the count of free buffers.
  return rc;
}

TEST(DnscInput, AnIpv6ReplyReachesTheClientAndAStrayGoesOnToUdp) {
  with_loopback_stack([] {
    const uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x99};
    dnsc_query *q = pending("six.example", 28, 0x66, 50010);
    const int32_t before = net_pkt_free_count();
    // The stray comes first and must leave the record waiting; the right id after it is then still
    // accepted.
    EXPECT_EQ(feed6(reply(0x67, "six.example", 28, 0x8180, {aaaa(v6)}), 50010), 2) << "another id";
    EXPECT_EQ(feed6(reply(0x66, "six.example", 28, 0x8180, {aaaa(v6)}), 50010), 0);
    // The stray's port-unreachable goes to its sender over the loopback
    // and holds its buffer until the stack's task has taken it in.
    for (int i = 0; i < 12000 && net_pkt_free_count() != before; i++) net_sleep_ms(10);
    EXPECT_EQ(net_pkt_free_count(), before) << "every buffer back";
    dns_lock l;
    EXPECT_EQ(q->replies, 1u);
    ASSERT_EQ(q->aaaa_count, 1u);
    EXPECT_EQ(memcmp(q->aaaa[0], v6, 16), 0);
    // Family 3 is IPv6 here and 2 is IPv4.
    EXPECT_EQ(q->host.h_addrtype, 3);
    EXPECT_EQ(q->host.h_length, 16);
  });
}

// What a socket of the stack gets from port 53 that is no answer to a
// query: here a datagram from a socket bound to 53 on the loopback.
int32_t datagram_from_53(const bytes &payload) {
  auto bound = [](uint16_t port) {
    const int32_t d = zubo_socket(ZUBO_AF_INET, ZUBO_SOCK_DGRAM, 0);
    zubo_sockaddr_in a{};
    a.sin_family = ZUBO_AF_INET;
    a.sin_port = net_htons(port);
    a.sin_addr = ip("127.0.0.1");
    EXPECT_EQ(zubo_bind(d, &a, sizeof a), 0);
    return d;
  };
  // Both sockets are bound before sending, so the datagram leaves from port 53 and finds its
  // receiver at 5300.
  const int32_t from = bound(53), to = bound(5300);
  zubo_sockaddr_in dst{};
  dst.sin_family = ZUBO_AF_INET;
  dst.sin_port = net_htons(5300);
  dst.sin_addr = ip("127.0.0.1");
  EXPECT_EQ(zubo_sendto(from, payload.data(), static_cast<int32_t>(payload.size()), 0, &dst, sizeof dst),
            static_cast<int32_t>(payload.size()));
  zubo_fd_set_t rd{};
  zubo_fd_zero(&rd);
  zubo_fd_set(to, &rd);
  // Waiting here and then receiving without blocking makes a lost datagram a wrong result instead
  // of a hang.
  zubo_select(&rd, nullptr, nullptr, 5000);
  uint8_t buf[600];
  const int32_t n = zubo_recv(to, buf, sizeof buf, ZUBO_MSG_DONTWAIT);
  zubo_socketclose(from);
  zubo_socketclose(to);
  return n;
}

TEST(DnscInput, ADatagramFromPort53ThatAnswersNoQueryReachesItsSocket) {
  with_loopback_stack([] {
    EXPECT_EQ(datagram_from_53(bytes(5, 1)), 5) << "shorter than any reply";
    EXPECT_EQ(datagram_from_53(bytes(40, 2)), 40) << "long enough, but for no query";
    net_lock(NET_LOCK_DNS, -1);
    // The client's state is gone from here on, and datagrams from port 53 must still reach sockets
    // without it.
    dnsc_deinit();
    net_unlock(NET_LOCK_DNS);
    EXPECT_EQ(datagram_from_53(bytes(40, 3)), 40) << "the client stopped";
  });
}

TEST(DnscTick, ARecordItsSenderStillHoldsIsNotFreedAndAHugeLifetimeIsCapped) {
  with_loopback_stack([] {
    add_server(0, "127.0.0.1");
    dnsc_query *q = pending("held.example", 1, 90, 50020);
    const uint32_t before = net_cticks();
    // A name error with an answer gives status 3, and such a record is one the tick removes unless
    // it is busy.
    ASSERT_EQ(feed(reply(90, "held.example", 1, 0x8183, {a(kAddr1)}), 50020), 0);
    dnsc_query *r = pending("long.example", 1, 91, 50021);
    // This lifetime in seconds, multiplied into clock ticks, would overflow 32 bits; the checks
    // below expect it to be cut to about a day, 86400 s.
    ASSERT_EQ(feed(reply(91, "long.example", 1, 0x8180, {a(kAddr1, 0xFFFFFFFFu)}), 50021), 0);
    {
      dns_lock l;
      EXPECT_EQ(q->status, 3u);
      const uint32_t left = r->expires - before;
      EXPECT_GT(left, 86000u * NET_CTICKS_PER_SEC);
      EXPECT_LE(left, 86401u * NET_CTICKS_PER_SEC) << "not wrapped round the clock";
      // Marks the record as in use by a sender, so the ticks that follow must pass it over.
      q->busy = 1;
    }
    // Ticks of its own and of "dnstick" (the tick only tries the lock, so
    // one call alone may find it taken).
    for (int i = 0; i < 5; i++) {
      dnsc_tick();
      // Sleeps with the lock free, so that the stack's own tick task can take its turn as well.
      net_sleep_ms(300);
    }
    dnsc_query *found = nullptr;
    {
      dns_lock l;
      // dnsc_find reports the name error and still hands out the record, so the pointer tells
      // whether it is there.
      EXPECT_EQ(dnsc_find("held.example", &found, 1, 0), DNSC_E_NAME);
      EXPECT_EQ(found, q) << "a busy record stays for its sender";
      q->busy = 0;
    }
    // Repeats until the record is gone, since a single tick may find the lock taken; after 20
    // rounds the check below fails.
    for (int i = 0; i < 20 && found; i++) {
      dnsc_tick();
      net_sleep_ms(300);
      dns_lock l;
      dnsc_find("held.example", &found, 1, 0);
    }
    dns_lock l;
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(dnsc_find("long.example", &found, 1, 0), 0) << "the long answer stays";
  });
}

TEST(DnscNames, HostNameRules) {
  with_loopback_stack([] {
    const std::string l63(63, 'a'), l64(64, 'a');
    std::string long254, long255;
    while (long254.size() < 254) long254 += long254.empty() ? "a" : ".a";
    // The loop adds two characters at a time and stops at 255. Cutting to 254 leaves a dot at the
    // end, which becomes 'b', so the last label is "ab".
    long254.resize(254);
    if (long254.back() == '.') long254.back() = 'b';
    // The same 254 characters with a final dot, 255 in all.
    long255 = long254.substr(0, 253) + "b.";
    struct row {
      std::string name;
      int ok;
    } rows[] = {{"example.com", 1},        {"a-b.c1", 1},       {"-ab.com", 0},  {"ab-.com", 0},  {"a.-b", 0},
                {"a..b", 0},               {".ab", 0},          {"ab.", 0},      {"a_b", 0},      {"10.1.2.3", 0},
                {"1.2", 0},                {"::1", 0},          {"fe80::1", 0},  {l63 + ".x", 1}, {l64 + ".x", 0},
                {long254, 1},              {long254 + "c", 0},  {long255, 1},    {"", 0}};
    for (const row &r : rows) EXPECT_EQ(dnsc_hostname_valid(r.name.c_str()), r.ok) << r.name;
    uint8_t buf[300];
    // Six bytes: 2 a b 1 c 0.
    ASSERT_EQ(dnsc_encode_name(buf, "ab.c"), 6u);
    // The literal is split because a, b and c are hex digits and would otherwise be read as part
    // of the escapes before them.
    EXPECT_EQ(memcmp(buf, "\x02" "ab\x01" "c\x00", 6), 0);
  });
}

// --- whole queries over UDP ---

TEST(DnscQuery, AnAnswerIsCachedAndAskingAgainSendsNothing) {
  with_loopback_stack([] {
    fake_server srv;
    srv.respond = [](const question &q) { return answer_a(q, {a(kAddr1, 600)}); };
    srv.start();
    add_server(0, "127.0.0.1");
    auto *copy = static_cast<dnsc_query *>(net_zalloc(sizeof(dnsc_query)));
    // The caller holds the lock over the whole call, though the reply can come in only while the
    // client lets go of it during its wait.
    net_lock(NET_LOCK_DNS, -1);
    EXPECT_EQ(dnsc_query_copy("cached.example", copy, 1, 0), 0);
    EXPECT_EQ(copy->a_count, 1u);
    EXPECT_EQ(memcmp(&copy->a[0], kAddr1, 4), 0);
    // A plain copy of the bytes would leave this pointer aimed at the cached record, which may be
    // freed before the copy is.
    EXPECT_EQ(copy->host.h_addr_list[0], reinterpret_cast<char *>(&copy->a[0])) << "the copy's view is its own";
    // Cleared so that the second call has to fill everything again. With other letter case it must
    // still find the cached record, as the server's count of 1 confirms.
    memset(copy, 0, sizeof *copy);
    EXPECT_EQ(dnsc_query_copy("CACHED.example", copy, 1, 0), 0);
    EXPECT_EQ(copy->a_count, 1u);
    net_unlock(NET_LOCK_DNS);
    EXPECT_EQ(srv.queries.load(), 1);
    dnsc_hostent *h = dnsc_gethostbyname("cached.example");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->h_addrtype, 2);
    EXPECT_EQ(h->h_length, 4);
    EXPECT_EQ(srv.queries.load(), 1);
    // The entry outlives the record it came from.
    net_lock(NET_LOCK_DNS, -1);
    // Stopping the client frees its records, so the host entry read afterwards must rest on
    // storage of its own.
    dnsc_deinit();
    net_unlock(NET_LOCK_DNS);
    EXPECT_STREQ(h->h_name, "cached.example");
    EXPECT_EQ(memcmp(h->h_addr_list[0], kAddr1, 4), 0);
    EXPECT_EQ(h->h_addr_list[1], nullptr);
    srv.stop();
    net_free(copy);
  });
}

TEST(DnscQuery, AnAaaaQueryGivesAnIpv6HostEntry) {
  with_loopback_stack([] {
    fake_server srv;
    const uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xab, 0xcd};
    srv.respond = [&](const question &q) {
      // The A question gets a reply with no records and no error code, so the null result below
      // comes from the missing address alone.
      return q.qtype == 28 ? answer_a(q, {aaaa(v6)}) : answer_a(q, {}, 0x8180);
    };
    srv.start();
    add_server(0, "127.0.0.1");
    dnsc_hostent *h = dnsc_gethostbyname2("six.example", 3);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->h_addrtype, 3);
    EXPECT_EQ(h->h_length, 16);
    EXPECT_EQ(memcmp(h->h_addr_list[0], v6, 16), 0);
    EXPECT_EQ(h->h_addr_list[1], nullptr);
    EXPECT_EQ(dnsc_gethostbyname("six.example"), nullptr) << "no A record: a reply without answers";
    srv.stop();
  });
}

TEST(DnscQuery, TheSecondTryGoesToTheSecondServerAndTwoSilentServersGivePending) {
  with_loopback_stack([] {
    fake_server srv;
    // An empty message makes the server send nothing, so the client runs into its timeout.
    srv.respond = [](const question &q) { return q.qname == "silent.example" ? bytes{} : answer_a(q, {a(kAddr2)}); };
    srv.start();
    add_server(0, "127.0.0.9");  // nobody there
    add_server(0, "127.0.0.1");
    {
      dns_lock l;
      // Shortens the wait for each try, as this test sits through three of them.
      dnscstatep->reply_timeout_ms = 500;
    }
    dnsc_query *q = nullptr;
    net_lock(NET_LOCK_DNS, -1);
    const uint32_t start = net_cticks();
    EXPECT_EQ(dnsc_start_query("second.example", 1, nullptr, 0, 0, &q, 0), 0);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->tries, 2u);
    // The second server may be asked only after the first has been silent for the full 500 ms.
    EXPECT_GE(net_cticks() - start, NET_MS_TO_CTICKS(500)) << "the first server had its time";
    EXPECT_EQ(srv.queries.load(), 1) << "the first try went elsewhere";
    // Both servers were tried and neither answered, so the call ends with the query still open.
    EXPECT_EQ(dnsc_start_query("silent.example", 1, nullptr, 0, 0, &q, 0), DNSC_E_PENDING);
    EXPECT_EQ(dnsc_find("silent.example", &q, 1, 0), DNSC_E_NAME);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->tries, 2u);
    net_unlock(NET_LOCK_DNS);
    // One query for second.example and one for silent.example; the first try of each went to the
    // address where nobody listens.
    EXPECT_EQ(srv.queries.load(), 2) << "the second server was asked once";
    // The tick removes the record whose tries are used up.
    dnsc_tick();
    net_lock(NET_LOCK_DNS, -1);
    EXPECT_EQ(dnsc_find("silent.example", &q, 1, 0), DNSC_E_NAME);
    EXPECT_EQ(q, nullptr);
    EXPECT_EQ(dnsc_find("second.example", &q, 1, 0), 0) << "the answer is still cached";
    net_unlock(NET_LOCK_DNS);
    srv.stop();
  });
}

TEST(DnscQuery, RepliesWithOtherIdsNeitherEndTheWaitNorSpendATry) {
  with_loopback_stack([] {
    // Each query is met by 499 replies with other ids, then its own. A
    // wrong id taken for a try would send the query on to the silent
    // second server.
    fake_server srv;
    srv.respond_all = [](const question &q) {
      std::vector<bytes> all;
      for (uint32_t i = 1; i <= 499; i++) {
        // Adding 1 to 499 in 16 bits cannot come round to the query's own id.
        const uint16_t other = static_cast<uint16_t>(q.id + i == 0 ? 1 : q.id + i);
        all.push_back(reply(other, q.qname, q.qtype, 0x8180, {a(kAddr2)}));
      }
      all.push_back(answer_a(q, {a(kAddr1)}));
      return all;
    };
    srv.start();
    add_server(0, "127.0.0.1");
    add_server(0, "127.0.0.9");  // nobody there
    const uint32_t no_ports = udp_stats.udpNoPorts;
    net_lock(NET_LOCK_DNS, -1);
    dnsc_query *q = nullptr;
    const uint32_t start = net_cticks();
    EXPECT_EQ(dnsc_start_query("flood.example", 1, nullptr, 0, 0, &q, 0), 0);
    ASSERT_NE(q, nullptr);
    EXPECT_LT(net_cticks() - start, NET_MS_TO_CTICKS(dnscstatep->reply_timeout_ms)) << "the answer ended the wait";
    EXPECT_EQ(q->tries, 1u);
    EXPECT_EQ(q->replies, 1u) << "only its own reply counts";
    ASSERT_EQ(q->a_count, 1u);
    EXPECT_EQ(memcmp(&q->a[0], kAddr1, 4), 0);
    net_unlock(NET_LOCK_DNS);
    EXPECT_EQ(srv.queries.load(), 1);
    // Taking the difference leaves out datagrams counted before the query. The 499 strays went on
    // to UDP, which found no socket for them.
    EXPECT_EQ(udp_stats.udpNoPorts - no_ports, 499u) << "every other reply came in and was passed on";
    srv.stop();
  });
}

TEST(DnscQuery, ANameErrorWithAnswersIsReturnedThenRefusedUntilTheTick) {
  with_loopback_stack([] {
    fake_server srv;
    srv.respond = [](const question &q) { return answer_a(q, {a(kAddr1)}, 0x8183); };
    srv.start();
    add_server(0, "127.0.0.1");
    net_lock(NET_LOCK_DNS, -1);
    dnsc_query *q = nullptr;
    // The call returns the record's status, 3, when the reply is a name error with an answer.
    EXPECT_EQ(dnsc_start_query("gone.example", 1, nullptr, 0, 0, &q, 0), 3);
    // The failed record is still listed, so asking again is refused at once; the server's count
    // stays at 1.
    EXPECT_EQ(dnsc_start_query("gone.example", 1, nullptr, 0, 0, &q, 0), DNSC_E_NAME);
    net_unlock(NET_LOCK_DNS);
    EXPECT_EQ(srv.queries.load(), 1);
    dnsc_tick();
    net_lock(NET_LOCK_DNS, -1);
    EXPECT_EQ(dnsc_find("gone.example", &q, -1, 0), DNSC_E_NAME);
    EXPECT_EQ(q, nullptr);
    net_unlock(NET_LOCK_DNS);
    srv.stop();
  });
}

TEST(DnscQuery, TwoThreadsQueryingAtOnceEachGetTheirOwnAnswer) {
  with_loopback_stack([] {
    // The server holds the first query until the second has come, then
    // answers the second first.
    fake_server srv;
    // Set in the server's thread and read in the test's, hence atomic.
    std::atomic<int> held{0};
    srv.respond = [&](const question &q) {
      if (q.qname == "one.example") {
        held = 1;
        return bytes{};
      }
      return answer_a(q, {a(kAddr2)});
    };
    srv.start();
    add_server(0, "127.0.0.1");
    {
      dns_lock l;
      // Long enough that the first query cannot time out while the test works, so its wait can end
      // only by an answer.
      dnscstatep->reply_timeout_ms = 60000;
    }
    std::atomic<int> rc_one{99}, rc_two{99};
    std::atomic<bool> one_done{false};
    kt::thread one;
    one.create("one", 40, [&] {
      net_lock(NET_LOCK_DNS, -1);
      dnsc_query *q = nullptr;
      rc_one = dnsc_start_query("one.example", 1, nullptr, 0, 0, &q, 0);
      net_unlock(NET_LOCK_DNS);
      one_done = true;
    });
    for (int i = 0; i < 2000 && !held; i++) net_sleep_ms(10);
    // The first query has reached the server, so its sender has its record listed before the
    // second query starts.
    ASSERT_TRUE(held);
    // This succeeds while the other thread is inside dnsc_start_query with the same lock, because
    // a sender gives the lock up while it waits.
    net_lock(NET_LOCK_DNS, -1);
    dnsc_query *q = nullptr;
    rc_two = dnsc_start_query("two.example", 1, nullptr, 0, 0, &q, 0);
    // Now answer the first one by hand, through the input, while its sender
    // still waits.
    dnsc_query *first = nullptr;
    // The result is not needed: the record is still pending, and the pointer alone tells that it
    // was found.
    dnsc_find("one.example", &first, 1, 0);
    ASSERT_NE(first, nullptr);
    const bytes r = reply(first->id, "one.example", 1, 0x8180, {a(kAddr1)});
    // Id and port are copied under the lock; after the unlock the record may change or go, so it
    // is not read again.
    const uint16_t port = first->src_port;
    net_unlock(NET_LOCK_DNS);
    EXPECT_EQ(rc_two.load(), 0);
    // Its sender has the lock back and every chance to run: it must still
    // be waiting for its own answer.
    net_sleep_ms(500);
    EXPECT_FALSE(one_done) << "the answer to the other query ended this one's wait";
    EXPECT_EQ(feed(r, port), 0);
    for (int i = 0; i < 2000 && !one_done; i++) net_sleep_ms(10);
    EXPECT_EQ(rc_one.load(), 0);
    srv.stop();
  });
}

TEST(DnscQuery, StoppingTheClientUnderAWaitingSenderFreesNothingItStillUses) {
  with_loopback_stack([] {
    fake_server srv;
    // The server stays silent, so the sender can be woken only by the stop.
    srv.respond = [](const question &) { return bytes{}; };
    srv.start();
    add_server(0, "127.0.0.1");
    {
      dns_lock l;
      dnscstatep->reply_timeout_ms = 60000;
    }
    std::atomic<int> rc{99};
    std::atomic<bool> done{false};
    kt::thread t;
    t.create("asker", 40, [&] {
      net_lock(NET_LOCK_DNS, -1);
      dnsc_query *q = nullptr;
      rc = dnsc_start_query("stop.example", 1, nullptr, 0, 0, &q, 0);
      net_unlock(NET_LOCK_DNS);
      done = true;
    });
    // Waits until the query has arrived, so the client is stopped with the sender in the middle of
    // its wait.
    for (int i = 0; i < 2000 && srv.queries == 0; i++) net_sleep_ms(10);
    ASSERT_EQ(srv.queries.load(), 1);
    net_lock(NET_LOCK_DNS, -1);
    // The sender's record is still in use here; the sender must notice the stop when it wakes and
    // not touch freed state.
    dnsc_deinit();
    net_unlock(NET_LOCK_DNS);
    for (int i = 0; i < 2000 && !done; i++) net_sleep_ms(10);
    EXPECT_TRUE(done);
    // The sender learns of the stop by this result; a plain timeout would have given
    // DNSC_E_PENDING.
    EXPECT_EQ(rc.load(), DNSC_E_NOT_STARTED);
    // The lock is free again for others.
    EXPECT_EQ(net_lock(NET_LOCK_DNS, 0), 0);
    net_unlock(NET_LOCK_DNS);
    EXPECT_EQ(dnsc_init(), 0);
    srv.stop();
  });
}

TEST(DnscQuery, WithoutServersOrStateTheClientIsNotStarted) {
  with_loopback_stack([] {
    dnsc_query *q = nullptr;
    net_lock(NET_LOCK_DNS, -1);
    // The client's state exists at this point, but with no server listed the query is refused just
    // the same.
    EXPECT_EQ(dnsc_start_query("x.example", 1, nullptr, 0, 0, &q, 0), DNSC_E_NOT_STARTED);
    net_unlock(NET_LOCK_DNS);
    add_server(0, "127.0.0.1");
    net_lock(NET_LOCK_DNS, -1);
    EXPECT_EQ(dnsc_start_query("-x.example", 1, nullptr, 0, 0, &q, 0), DNSC_E_NAME);
    // A dotted address is not a host name, so a query for it is refused before anything is sent.
    EXPECT_EQ(dnsc_start_query("10.0.0.1", 1, nullptr, 0, 0, &q, 0), DNSC_E_NAME);
    EXPECT_EQ(dnsc_start_query("x.example", 1, nullptr, 0, 0, &q, 4), DNSC_E_NOT_STARTED);
    net_unlock(NET_LOCK_DNS);
    // Nothing answers on the listed server in this test, so the entry is made from the text of the
    // address itself.
    dnsc_hostent *h = dnsc_gethostbyname("10.20.30.40");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->h_addrtype, 2);
    EXPECT_EQ(*reinterpret_cast<uint32_t *>(h->h_addr_list[0]), ip("10.20.30.40"));
    // Family 7 is neither 2 (IPv4) nor 3 (IPv6), so there is no record type to ask for.
    EXPECT_EQ(dnsc_gethostbyname2("x.example", 7), nullptr);
  });
}

}  // namespace
