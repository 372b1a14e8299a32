// Router mode's advertisements: the settings record of each interface with
// the prefixes it advertises, the answer to a solicitation, the periodic
// advertisement and its message.
#include <string.h>

#include "ipv6.h"
#include "net_os.h"
#include "ipv6_internal.h"

using namespace ip6;

namespace {

constexpr uint32_t kSecond = 19200;
constexpr uint32_t kMinGap = 3 * kSecond;
constexpr uint32_t kPrefixPool = 16;
const uint8_t kAllNodes[16] = {0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

ip6_ra_settings g_ra[NET_IFACES];
ip6_ra_prefix g_pool[kPrefixPool];

void put32(uint8_t *b, uint32_t v) {
  b[0] = static_cast<uint8_t>(v >> 24);
  b[1] = static_cast<uint8_t>(v >> 16);
  b[2] = static_cast<uint8_t>(v >> 8);
  b[3] = static_cast<uint8_t>(v);
}

// Whole seconds left until a lifetime's end, all ones for one that never ends.
uint32_t seconds_left(uint32_t now, uint32_t end) {
  if (end == IP6_LIFE_INFINITE) return 0xFFFFFFFFu;
  const int32_t d = static_cast<int32_t>(end - now);
  return d > 0 ? static_cast<uint32_t>(d) / kSecond : 0;
}

}  // namespace

extern "C" ip6_ra_settings *ip6_ra_settings_of(const net_iface *ifp) {
  int s = slot_of(ifp);
  return s >= 0 && g_ra[s].iface == ifp ? &g_ra[s] : nullptr;
}

void ip6_ra_settings_init(net_iface *ifp) {
  int s = slot_of(ifp);
  if (s < 0) return;
  ip6_ra_settings &r = g_ra[s];
  while (r.prefixes) ip6_ra_prefix_del(r.prefixes->prefix, r.prefixes->length, ifp);
  memset(&r, 0, sizeof r);
  r.max_interval = 16;
  r.min_interval = 3;
  r.mtu = 1280;
  r.reachable_ms = 30000;
  r.retrans_ms = 1000;
  r.hop_limit = 255;
  r.lifetime = 64800;
  r.iface = ifp;
  r.flags = IP6_RA_INITIAL;
}

extern "C" int ip6_ra_prefix_add(const uint8_t prefix[16], uint32_t length, net_iface *ifp, uint32_t mtu,
                                 uint32_t valid, uint32_t preferred, uint8_t flags) {
  ip6_ra_settings *r = ip6_ra_settings_of(ifp);
  if (!r || !prefix || length > 128) return 1;
  const uint32_t now = net_cticks();
  ip6_ra_prefix *e = nullptr;
  for (ip6_ra_prefix *c = r->prefixes; c && !e; c = c->next)
    if (c->length == length && prefix_covers(prefix, length, c->prefix)) e = c;
  if (!e) {
    for (ip6_ra_prefix &c : g_pool)
      if (!c.in_use) {
        e = &c;
        break;
      }
    if (!e) return 1;
    memset(e, 0, sizeof *e);
    e->in_use = 1;
    // Newest first: an advertisement carries the most recent ones.
    e->next = r->prefixes;
    r->prefixes = e;
  }
  memcpy(e->prefix, prefix, 16);
  e->length = static_cast<uint8_t>(length);
  e->iface = ifp;
  e->flags = flags ? flags : 0xC0u;
  e->mtu = mtu;
  e->valid_end = valid == IP6_LIFE_INFINITE ? IP6_LIFE_INFINITE : now + valid;
  e->preferred_end = preferred == IP6_LIFE_INFINITE ? IP6_LIFE_INFINITE : now + preferred;
  r->flags |= IP6_RA_ADVERTISING | IP6_RA_HAS_PREFIXES;
  net_task_wake(NET_TASK_FRAG_TICK);
  return 0;
}

extern "C" int ip6_ra_prefix_del(const uint8_t prefix[16], uint32_t length, net_iface *ifp) {
  ip6_ra_settings *r = ip6_ra_settings_of(ifp);
  if (!r) return 1;
  // The last match in the list.
  ip6_ra_prefix **at = nullptr;
  for (ip6_ra_prefix **pp = &r->prefixes; *pp; pp = &(*pp)->next)
    if ((*pp)->length == length && prefix_covers(prefix, length, (*pp)->prefix)) at = pp;
  if (!at) return 1;
  ip6_ra_prefix *e = *at;
  *at = e->next;
  memset(e, 0, sizeof *e);
  if (!r->prefixes) r->flags &= ~IP6_RA_HAS_PREFIXES;
  return 0;
}

// The interface whose advertised prefix covers a destination (router mode).
net_iface *ip6_ra_prefix_iface(const uint8_t dst[16]) {
  net_iface *found = nullptr;
  for (ip6_ra_settings &r : g_ra)
    if (r.iface && (r.flags & IP6_RA_HAS_PREFIXES))
      for (ip6_ra_prefix *e = r.prefixes; e; e = e->next)
        if (prefix_covers(e->prefix, e->length, dst)) found = r.iface;
  return found;
}

// A solicitation is answered a random half second or less ahead.
void ip6_ra_solicited(net_iface *ifp) {
  ip6_ra_settings *r = ip6_ra_settings_of(ifp);
  if (!r || (r->flags & IP6_RA_PENDING)) return;
  r->next_time = net_cticks() + (9600u >> (net_cticks() & 3u));
  r->flags |= IP6_RA_PENDING;
  net_task_wake(NET_TASK_FRAG_TICK);
}

extern "C" int nd6_ra_send(net_iface *ifp, ip6_ra_settings *r) {
  uint32_t n = 0;
  for (ip6_ra_prefix *e = r->prefixes; e && n < 3; e = e->next) n++;
  const uint32_t len = 16 + 8 + 8 + 32 * n;
  const uint32_t room = 40 + 14 + net_max_link_hdr;
  net_pkt *p = net_pkt_alloc(room + len, 1);
  if (p && p->buf_len < room + len) {
    net_pkt_free(p);
    p = nullptr;
  }
  if (!p) {
    icmp6_stats.out_errors++;
    return NET_ERR_FULL;
  }
  const ip6_if_addr *ll = ip6_iface_addr(ifp, 0);
  if (!ll) {
    net_pkt_free(p);
    return NET_ERR_REFUSED;
  }
  p->data = p->buf_start + room;
  p->data_len = p->pkt_len = len;
  p->iface = ifp;
  uint8_t *m = p->data;
  memset(m, 0, len);
  m[0] = 134;
  m[4] = 64;
  m[5] = static_cast<uint8_t>(r->flags_value << 3);
  m[6] = static_cast<uint8_t>(r->lifetime >> 8);
  m[7] = static_cast<uint8_t>(r->lifetime);
  put32(m + 8, r->reachable_ms);
  put32(m + 12, r->retrans_ms);
  m[16] = 1;
  m[17] = 1;
  memcpy(m + 18, ifp->mib.ifPhysAddress, 6);
  m[24] = 5;
  m[25] = 1;
  put32(m + 28, r->mtu);
  const uint32_t now = net_cticks();
  uint8_t *o = m + 32;
  uint32_t k = 0;
  for (ip6_ra_prefix *e = r->prefixes; e && k < 3; e = e->next, k++, o += 32) {
    o[0] = 3;
    o[1] = 4;
    o[2] = e->length;
    o[3] = static_cast<uint8_t>(e->flags & 0xC0u);
    put32(o + 4, seconds_left(now, e->valid_end));
    put32(o + 8, seconds_left(now, e->preferred_end));
    memcpy(o + 16, e->prefix, 16);
  }
  r->flags &= ~IP6_RA_PENDING;
  uint8_t src[16];
  memcpy(src, ll->addr, 16);
  return icmp6_send(p, src, kAllNodes, 3);
}

extern "C" void nd6_ra_timer(void) {
  const uint32_t now = net_cticks();
  for (ip6_ra_settings &r : g_ra) {
    net_iface *ifp = r.iface;
    if (!ifp || ifp->name[0] == 'l' || !(r.flags & IP6_RA_ADVERTISING)) continue;
    if (static_cast<int32_t>(now - r.next_time) < 0) continue;
    if (r.sent_once && !passed(now, r.last_time, kMinGap)) continue;
    nd6_ra_send(ifp, &r);
    r.last_time = now;
    r.sent_once = 1;
    uint32_t interval = ((r.max_interval - r.min_interval) >> (now & 3u)) + r.min_interval;
    if (r.flags & IP6_RA_INITIAL) {
      if (++r.initial_sent >= 4) r.flags &= ~IP6_RA_INITIAL;
      if (interval > 16) interval = 16;
    }
    r.next_time = now + interval * kSecond;
  }
}

int ip6_ra_busy(void) {
  for (const ip6_ra_settings &r : g_ra)
    if (r.iface && (r.flags & IP6_RA_ADVERTISING)) return 1;
  return 0;
}

extern "C" void ip6_ra_reset(void) {
  memset(g_ra, 0, sizeof g_ra);
  memset(g_pool, 0, sizeof g_pool);
}
