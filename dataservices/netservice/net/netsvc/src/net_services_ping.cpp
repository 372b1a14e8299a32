// The network services' pings and IPv6 routes and prefixes, over the
// stack's ping service and its IPv6 routing. A ping blocks its caller until
// the ping service reports a reply or the time-out.
#include <stddef.h>
#include <string.h>

#include "ipv6.h"
#include "net_iface.h"
#include "net_os.h"
#include "net_resolv.h"
#include "net_services.h"
#include "net_util.h"
#include "ping.h"
#include "vekt.h"

// A ping call checks its request, starts the ping through run_ping, sleeps on a signal until the
// ping task's callback sets it, and lets finish turn the outcome into a result code and a record
// with text. The quick calls skip the record and return only a code. The extended calls also write
// their defaults into the request and report the reply's TTL or hop limit. The route and prefix
// calls do not wait for a ping; they check their arguments first and then work on the stack's
// tables under NET_LOCK_CORE.
static_assert(sizeof(net_ping_result) == 136, "the result record the applications read");
// Four bytes more than the plain record, which hold the reply's TTL or hop limit.
static_assert(sizeof(net_ping_result_ext) == 140, "the extended result record");
// From iface_name at 140 to hop_limit at 144 there is room for a 4-byte pointer, so this also
// fails to build where pointers are wider.
static_assert(offsetof(net_ping6_ext_request, source) == 68 && offsetof(net_ping6_ext_request, size) == 132 &&
                  offsetof(net_ping6_ext_request, iface_name) == 140 && offsetof(net_ping6_ext_request, hop_limit) == 144,
              "the extended IPv6 request's layout");

namespace {

// The quick calls use this time-out, and the extended ones use both values where the request's
// flag is missing. The plain result calls take size and time-out from the request as they are.
constexpr uint32_t kDefaultSize = 64, kDefaultTimeoutMs = 1000;
constexpr uint8_t kTtl = 64, kHopLimit = 255;

// Null for a missing name, an unknown interface or one whose ip6_state is 0. Both callers hold
// NET_LOCK_CORE, and go on using the interface under it.
net_iface *ipv6_iface(const char *name) {
  net_iface *ifp = name ? net_if_by_name(name) : nullptr;
  return ifp && ifp->ip6_state != 0 ? ifp : nullptr;
}

// The address is checked as its four bytes in memory order, so it has to be in network byte order.
bool valid_v4(uint32_t a) { return net_addr_is_valid_unicast(2, reinterpret_cast<const uint8_t *>(&a)) != 0; }

// One ping's wait. The reply's type, code and TTL are taken on the ping
// task when it reports, before it can move on to another ping's reply.
struct waiter {
  vekt_signal_t signal{};
  uint8_t type = 0, code = 0, ttl = 0;
  // Static, so that it can be passed as a plain function with the waiter as its argument. On a
  // time-out the three reply fields stay 0.
  static void on_event(void *argument, uint32_t what) {
    auto *w = static_cast<waiter *>(argument);
    if (what == PING_EVENT_REPLY) {
      w->type = ping_last_reply.type;
      w->code = ping_last_reply.code;
      w->ttl = ping_last_reply.ttl;
    }
    // Set last: it wakes the caller, which reads the fields and then destroys the signal, so
    // nothing in the waiter may be touched after this.
    vekt_signal_set(&w->signal, what);
  }
};

// When the ping did not start, what and the reply fields are 0, so testing what for a reply is
// valid without looking at started.
struct outcome {
  int started; // ping_start's result
  uint32_t what;
  uint8_t type, code, ttl;
};

// The waiter lives on this stack frame, and the ping task writes to it. That holds because the
// function stays here until one of the two events has been reported.
template <typename Start>
outcome run_ping(Start start) {
  outcome o{};
  waiter w;
  // Without a signal no ping is started; -1 makes finish fail without filling in the record.
  if (vekt_signal_init(&w.signal) != 0) {
    o.started = -1;
    return o;
  }
  o.started = start(&waiter::on_event, &w);
  if (o.started >= 0) {
    // The wait has no limit of its own and relies on the ping service to report a time-out.
    o.what = vekt_signal_wait(&w.signal, PING_EVENT_REPLY | PING_EVENT_TIMEOUT, VEKT_SIGNAL_ANY);
    o.type = w.type, o.code = w.code, o.ttl = w.ttl;
  }
  vekt_signal_destroy(&w.signal);
  return o;
}

struct reply_text {
  uint8_t type, code;
  const char *text;
};
// Keyed by ICMPv4 type and code. There is no entry of type 0, which lets 0/0 stand for an error
// without a text.
constexpr reply_text kTexts[] = {
    {3, 0, "Destination network unreachable"},
    {3, 1, "Destination host unreachable"},
    {3, 2, "Destination protocol unreachable"},
    {3, 3, "Destination port unreachable"},
    {3, 4, "Fragmentation required, and DF flag set"},
    {3, 5, "Source route failed"},
    {3, 6, "Destination network unknown"},
    {3, 7, "Destination host unknown"},
    {3, 8, "Source host isolated"},
    {3, 9, "Network administratively prohibited"},
    {3, 10, "Host administratively prohibited"},
    {3, 11, "Network unreachable for ToS"},
    {3, 12, "Host unreachable for ToS"},
    {3, 13, "Communication administratively prohibited"},
    {3, 14, "Host Precedence Violation"},
    {3, 15, "Precedence cutoff in effect"},
    {5, 0, "Redirect Datagram for the Network"},
    {5, 1, "Redirect Datagram for the Host"},
    {5, 2, "Redirect Datagram for the ToS & network"},
    {5, 3, "Redirect Datagram for the ToS & host"},
    {11, 0, "TTL expired in transit"},
    {11, 1, "Fragment reassembly time exceeded"},
    {12, 0, "Pointer indicates the error"},
    {12, 1, "Missing a required option"},
    {12, 2, "Bad length"},
};

// The IPv4 error of the same meaning as an ICMPv6 one; 0/0 (no text) when
// IPv4 has none.
void ip6_error_as_ipv4(uint8_t *type, uint8_t *code) {
  struct row {
    uint8_t type6, code6, type4, code4;
  };
  // The pairs are matched whole. An ICMPv6 error that is not listed, such as 1/2, falls through to
  // 0/0.
  static constexpr row kRows[] = {
      {1, 0, 3, 0},   // no route: network unreachable
      {1, 1, 3, 13},  // administratively prohibited
      {1, 3, 3, 1},   // address unreachable: host unreachable
      {1, 4, 3, 3},   // port unreachable
      {1, 5, 3, 13},  // source address failed the policy
      {1, 6, 3, 0},   // reject route: network unreachable
      {2, 0, 3, 4},   // packet too big: fragmentation needed
      {3, 0, 11, 0},  // hop limit exceeded in transit
      {3, 1, 11, 1},  // reassembly time exceeded
      {4, 0, 12, 0},  // erroneous header field: the pointer says where
      {4, 1, 12, 0},
      {4, 2, 12, 0},
  };
  // Returning at the match keeps the translated pair from being reset below. Packet too big, 2/0,
  // leaves as 3/4 and so gets the fragmentation text.
  for (const row &r : kRows)
    if (r.type6 == *type && r.code6 == *code) {
      *type = r.type4;
      *code = r.code4;
      return;
    }
  *type = *code = 0;
}

void set_outcome(net_ping_result *r, int32_t type, int32_t code, const char *text) {
  r->type = type;
  r->code = code;
  // Cuts a text that is too long and fills the rest of the field with zeros; the next line ends it
  // in either case.
  strncpy(r->text, text, sizeof r->text - 1);
  r->text[sizeof r->text - 1] = 0;
}

// The four result variants' common end: the outcome into the record, and
// the call's result.
int finish(const outcome &o, bool v6, net_ping_result *r) {
  // A failed bind is the one start failure with a record of its own. Any other negative value
  // leaves the record as the caller zeroed it.
  if (o.started == -2) {
    set_outcome(r, -2, -2, "Bind Failure");
    return -1;
  }
  if (o.started < 0) return -1;
  // Tested before the time-out, so if both events were set the reply would count.
  if (o.what & PING_EVENT_REPLY) {
    // Echo reply is type 129 in ICMPv6 and 0 in ICMPv4.
    if (o.type == (v6 ? 129 : 0) && o.code == 0) {
      set_outcome(r, o.type, o.code, "Ping Reply");
      return 0;
    }
    // A reply of a kind the table does not name carries no text. An
    // ICMPv6 error takes the text of the IPv4 error that means the same
    // (their numbers differ: ICMPv6's 3 is a time exceeded).
    uint8_t type = o.type, code = o.code;
    if (v6) ip6_error_as_ipv4(&type, &code);
    const char *text = "";
    for (const reply_text &t : kTexts)
      if (t.type == type && t.code == code) text = t.text;
    // The record keeps the numbers as received; the translated ones only choose the text. An
    // ICMPv6 3/0 is looked up as 11/0, giving "TTL expired in transit", but is reported as 3/0.
    set_outcome(r, o.type, o.code, text);
    return -1;
  }
  set_outcome(r, -1, -1, "Request timeout");
  return -1;
}

int ping4(uint32_t dst, uint32_t src, uint32_t size, uint32_t timeout_ms, uint8_t ttl, outcome *out) {
  *out = run_ping([&](ping_event_fn fn, void *arg) {
    return ping_start(nullptr, dst, src, 1, size, timeout_ms, ttl, fn, arg);
  });
  return out->started;
}

// The scope of an interface name: its number, 0 for none, -1 unknown.
int scope_of(const char *name) {
  // No name is not an error: it gives 0, while a name that cannot be found gives -1, and the
  // callers stop only on the latter.
  if (!name) return 0;
  uint32_t number = 0;
  return net_iface_lookup(name, &number) == 0 ? static_cast<int>(number) : -1;
}

int ping6(const uint8_t *dst, const uint8_t *src, uint32_t scope, uint32_t size, uint32_t timeout_ms, uint8_t hop,
          outcome *out) {
  static const uint8_t kAny[16] = {};
  // The source in a request record is an array and cannot be null, so all zeros there means no
  // source and is turned into null.
  const uint8_t *source = src && memcmp(src, kAny, 16) != 0 ? src : nullptr;
  *out = run_ping([&](ping_event_fn fn, void *arg) {
    return ping6_start(nullptr, dst, source, scope, 1, size, timeout_ms, hop, fn, arg);
  });
  return out->started;
}

}  // namespace

// Operation 0 adds a route, 1 removes one and 2 lists them all; anything else is refused. Listing
// looks at neither the name nor the prefix.
extern "C" int net_ipv6_route(const char *name, uint8_t op, const uint8_t *prefix, const uint32_t *plen,
                              const uint8_t *next_hop, uint8_t *listing) {
  if (op == 2) {
    if (!listing) return -1;
    net_lock_guard l(NET_LOCK_CORE);
    net_console_printf("sizeof(ip6_route)=%u\r\n", 112u);
    uint32_t count = 0;
    // Free slots are skipped and count moves on only for used ones, so the entries lie together:
    // routes in slots 0 and 5 become entries 0 and 1.
    for (uint32_t i = 0; i < IP6_ROUTES; i++) {
      const ip6_route *r = ip6_route_at(i);
      if (!r || !r->in_use) continue;
      // Entries are 64 bytes apart, with the prefix at 4, its length at 20, the gateway at 24 and
      // the interface name at 48. The first four bytes of the listing are left for the count, so
      // the second route's prefix is at 68.
      uint8_t *e = listing + 64 * count;
      memset(e + 4, 0, 60);
      memcpy(e + 4, r->prefix, 16);
      const uint32_t len = r->length;
      memcpy(e + 20, &len, 4);
      memcpy(e + 24, r->gateway, 16);
      if (r->iface) memcpy(e + 48, r->iface->name, strnlen(r->iface->name, 19));
      char p[48] = "", g[48] = "";
      net_inet_ntop(3, r->prefix, p, sizeof p);
      net_inet_ntop(3, r->gateway, g, sizeof g);
      net_console_printf("%s/%d %s %s\r\n", p, static_cast<int>(len), r->iface ? r->iface->name : "", g);
      count++;
    }
    // Written after the loop, when the number is known; with no routes the listing is just a count
    // of 0.
    memcpy(listing, &count, 4);
    net_console_printf("route count=%d\r\n", static_cast<int>(count));
    return 0;
  }
  // Lengths 1 to 128 are accepted, so a route of length 0 can be neither added nor removed here.
  if (op > 1 || !prefix || !plen || *plen < 1 || *plen > 128) return -1;
  net_lock_guard l(NET_LOCK_CORE);
  net_iface *ifp = ipv6_iface(name);
  if (!ifp) return -1;
  if (op == 0) return ip6_route_add(prefix, *plen, next_hop, ifp) ? 0 : -1;
  // Removing a route that is not there is a failure, not a success with nothing done.
  return ip6_route_del(prefix, *plen, ifp) > 0 ? 0 : -1;
}

extern "C" int net_ipv6_prefix_add(const char *name, const uint8_t *prefix, uint32_t plen, uint32_t preferred_s,
                                   uint32_t valid_s) {
  // Equal lifetimes are allowed; only a preferred one longer than the valid one is refused.
  if (!prefix || plen < 1 || plen > 128 || preferred_s > valid_s) return -1;
  net_lock_guard l(NET_LOCK_CORE);
  net_iface *ifp = ipv6_iface(name);
  if (!ifp) return -1;
  char text[48] = "";
  net_inet_ntop(3, prefix, text, sizeof text);
  uint32_t number = 0;
  net_iface_lookup(ifp->name, &number);
  net_console_printf("%s Adding prefix=%s len=%d pmtu=%ld flags=%x ifindex=%d\r\n", ifp->name, text,
                     static_cast<int>(plen), 1280L, 0xE1u, static_cast<int>(number));
  // A prefix already known on the interface is renewed in place, so a second call replaces its
  // lifetimes instead of adding a duplicate.
  nd6_prefix *pe = nd6_prefix_lookup(prefix, plen, ifp);
  if (!pe) pe = nd6_prefix_add(prefix, plen, ifp);
  if (!pe) return -1;
  // Read once, so that both ends count from the same moment and equal lifetimes end together.
  const uint32_t now = net_cticks();
  pe->mtu = 1280;
  pe->flags = 0xE1;
  pe->valid_end = nd6_life_end(now, valid_s);
  pe->preferred_end = nd6_life_end(now, preferred_s);
  return 0;
}

extern "C" int net_ping4_quick(uint32_t dst, uint32_t size) {
  if (!valid_v4(dst)) return NET_SVC_E_INVALID_ADDR;
  outcome o;
  if (ping4(dst, 0, size, kDefaultTimeoutMs, kTtl, &o) < 0) return -1;
  // Any reply gives 0, an ICMP error included, because its type is not looked at. 1 means a
  // time-out and -1 a ping that did not start.
  return o.what & PING_EVENT_REPLY ? 0 : 1;
}

extern "C" int net_ping6_quick(const uint8_t *dst, uint32_t size, const char *name) {
  if (!dst) return -1;
  const int scope = scope_of(name);
  if (scope < 0) return -1;
  outcome o;
  if (ping6(dst, nullptr, static_cast<uint32_t>(scope), size, kDefaultTimeoutMs, kHopLimit, &o) < 0) return -1;
  return o.what & PING_EVENT_REPLY ? 0 : 1;
}

extern "C" int net_ping4_result(const net_ping4_result_request *req, net_ping_result *res) {
  if (!req || !res) return -1;
  // Cleared before the address check, so a refused request leaves a zeroed record and not the
  // caller's old contents.
  memset(res, 0, sizeof *res);
  if (!valid_v4(req->destination) || (req->source && !valid_v4(req->source))) return NET_SVC_E_INVALID_ADDR;
  outcome o;
  ping4(req->destination, req->source, req->size, req->timeout_ms, kTtl, &o);
  return finish(o, false, res);
}

extern "C" int net_ping4_ext(net_ping4_ext_request *req, net_ping_result_ext *res) {
  if (!req || !res) return -1;
  memset(res, 0, sizeof *res);
  if (!(req->flags & NET_PING_F_DST) || !valid_v4(req->destination)) return NET_SVC_E_INVALID_ADDR;
  // A source without its flag is refused, not ignored. A source of 0 passes with or without the
  // flag.
  if (req->source && (!(req->flags & NET_PING_F_SRC) || !valid_v4(req->source))) return NET_SVC_E_INVALID_ADDR;
  // The flag decides, not the value: a size of 0 with its flag set stays 0. The values go into the
  // caller's request, which is how it learns what was used.
  if (!(req->flags & NET_PING_F_SIZE)) req->size = kDefaultSize;
  if (!(req->flags & NET_PING_F_TIMEOUT)) req->timeout_ms = kDefaultTimeoutMs;
  if (!(req->flags & NET_PING_F_TTL)) req->ttl = kTtl;
  outcome o;
  ping4(req->destination, req->source, req->size, req->timeout_ms, req->ttl, &o);
  const int rc = finish(o, false, &res->r);
  // Without a reply this stays at the 0 set above.
  if (o.what & PING_EVENT_REPLY) res->ttl = o.ttl;
  return rc;
}

extern "C" int net_ping6_result(const net_ping6_result_request *req, net_ping_result *res) {
  if (!req || !res) return -1;
  memset(res, 0, sizeof *res);
  const int scope = scope_of(req->iface_name);
  if (scope < 0) {
    // An unknown interface gets a record with its own code and text, so the caller can tell it
    // from a time-out although both return -1.
    set_outcome(res, NET_SVC_E_IFACE_NOT_FOUND, NET_SVC_E_IFACE_NOT_FOUND, "Interface not found");
    return -1;
  }
  outcome o;
  ping6(req->destination, req->source, static_cast<uint32_t>(scope), req->size, req->timeout_ms, kHopLimit, &o);
  return finish(o, true, res);
}

extern "C" int net_ping6_ext(net_ping6_ext_request *req, net_ping_result_ext *res) {
  // Both flags are required, though the source itself may be all zeros. This refusal comes before
  // the record is cleared, so the record is left as it was.
  if (!req || !res || !(req->flags & NET_PING_F_DST) || !(req->flags & NET_PING_F_SRC)) return -1;
  memset(res, 0, sizeof *res);
  const int scope = scope_of(req->iface_name);
  if (scope < 0) {
    set_outcome(&res->r, NET_SVC_E_IFACE_NOT_FOUND, NET_SVC_E_IFACE_NOT_FOUND, "Interface not found");
    return -1;
  }
  if (!(req->flags & NET_PING_F_SIZE)) req->size = kDefaultSize;
  if (!(req->flags & NET_PING_F_TIMEOUT)) req->timeout_ms = kDefaultTimeoutMs;
  if (!(req->flags & NET_PING_F_HOP_LIMIT)) req->hop_limit = kHopLimit;
  outcome o;
  ping6(req->destination, req->source, static_cast<uint32_t>(scope), req->size, req->timeout_ms, req->hop_limit, &o);
  const int rc = finish(o, true, &res->r);
  if (o.what & PING_EVENT_REPLY) res->ttl = o.ttl;
  return rc;
}
