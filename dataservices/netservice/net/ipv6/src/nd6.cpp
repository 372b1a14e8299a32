// IPv6 neighbour discovery: the neighbour cache with its states, the
// resolution output asks for, the messages the stack sends, duplicate
// address detection's probes, the prefix list and the cache's timer (the
// message input is nd6_input.cpp). Everything runs under net_lock 4; the
// tables have no lock of their own.
#include <stdio.h>
#include <string.h>

#include "f3_msg.h"
#include "ipv6.h"
#include "net_os.h"
#include "ipv6_internal.h"
#include "nd6_internal.h"

using namespace ip6;

nd6_settings_t nd6_settings = {1, 0, 3, 2, 3, 2, 0, 19200, 576000, 576000, 1536000};
// Raised where an entry or a queued packet needs the tick soon, so that nd6_busy reports work;
// ip6_slow_tick lowers it before the timers run, and whatever is raised during the run counts for
// the next one.
int nd6_work;

namespace nd6 {

// How long an entry in use stays in DELAY, its address still trusted, before nd6_timer starts to
// probe it.
constexpr uint32_t kDelay = 5 * kSecond;
constexpr uint32_t kRsInterval = 4 * kSecond;


// Fixed pools, no heap: a slot sits either on its used list, linked both ways, or on its free
// list, linked by next alone. Pointers to a slot stay valid memory after a free, but then describe
// nothing or another neighbour.
nd6_entry g_entries[ND6_ENTRIES];
nd6_prefix g_prefixes[ND6_PREFIXES];
nd6_entry *g_used_head, *g_used_tail, *g_free;
nd6_prefix *g_pfx_head, *g_pfx_tail, *g_pfx_free;
// Until nd6_tables_alloc has built the free lists, nd6_entry_create and nd6_prefix_add refuse to
// hand out slots.
bool g_tables;

// Adds at the tail, so a list stays in order of creation; the searches that stop at the first
// match depend on that order.
template <typename T>
void list_append(T *&head, T *&tail, T *e) {
  e->next = nullptr;
  e->prev = tail;
  if (tail)
    tail->next = e;
  else
    head = e;
  tail = e;
}

// Reads both links of e, so it has to run before the slot is cleared. A loop that unlinks while
// walking must have taken e->next beforehand, as it is null afterwards.
template <typename T>
void list_unlink(T *&head, T *&tail, T *e) {
  if (e->prev)
    e->prev->next = e->next;
  else
    head = e->next;
  if (e->next)
    e->next->prev = e->prev;
  else
    tail = e->prev;
  e->next = e->prev = nullptr;
}

// Ends ownership of the packet and passes rc through, so a caller can free and return in one
// statement.
int drop(net_pkt *p, int rc) {
  net_pkt_free(p);
  return rc;
}

int input_error(net_pkt *p) {
  icmp6_stats.in_errors++;
  return drop(p, NET_ERR_HEADER);
}

// Each byte is widened before the shift, since a byte of 0x80 or more shifted by 24 would not fit
// a signed int. Bytes 00 00 07 08 give 1800.
uint32_t be32(const uint8_t *b) {
  return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 | static_cast<uint32_t>(b[2]) << 8 | b[3];
}


// An entry with a router stands for an off-link destination: its lladdr is a copy of the router's,
// and nd6_timer sends no solicitations for it.
bool is_destination(const nd6_entry *e) { return e->router != nullptr; }

// The five ND types 133 to 137 map to counters 0 to 4; the range check keeps any other type from
// indexing outside them.
void count_in(net_iface *ifp, uint8_t type) {
  if (nd6_ifinfo *nd = nd6_ifinfo_of(ifp); nd && type >= 133 && type <= 137) nd->in_msgs[type - 133]++;
}

// A clock time seconds ahead, all ones for what never ends. Ends are told
// from now by their signed difference, so one more than 2^31 units (about
// 31 hours) ahead would read as past: a longer finite lifetime is held at
// the longest span that still compares as ahead.
extern "C" uint32_t nd6_life_end(uint32_t now, uint32_t seconds) {
  if (seconds >= kInfiniteSeconds) return IP6_LIFE_INFINITE;
  constexpr uint32_t kLongestSpan = 0x7FFFFFFFu;
  // The product is taken in 64 bits, because a large finite lifetime in clock units overflows 32
  // bits and would wrap to a short one before the cap could apply.
  const uint64_t span = static_cast<uint64_t>(seconds) * kSecond;
  return now + static_cast<uint32_t>(span > kLongestSpan ? kLongestSpan : span);
}

// The signed difference keeps the test right across a wrap of the clock. The infinite mark is
// checked first, as it would otherwise be read as an ordinary time; an end equal to now has ended.
bool ended(uint32_t now, uint32_t end) { return end != IP6_LIFE_INFINITE && static_cast<int32_t>(now - end) >= 0; }

// Packets held for an entry go out now that its address is known. The
// entry is the next hop each was held for: a packet for a route's gateway
// carries another destination, which is no neighbour of ours.
void send_queue(nd6_entry *e) {
  // The queue is detached and the address copied before anything is sent, so the loop does not
  // depend on e while output runs, and a packet that has to wait again starts a new queue instead
  // of joining the one being walked.
  net_pkt *q = e->queue;
  e->queue = nullptr;
  e->pending = 0;
  uint8_t next_hop[16];
  memcpy(next_hop, e->addr, 16);
  while (q) {
    // The link is read first: after the output call the packet is no longer ours to look at.
    net_pkt *next = q->qlink;
    q->qlink = nullptr;
    ip6_resolve_output(q, next_hop);
    q = next;
  }
}

// Needed before an entry is cleared, since the queue head is the one reference to the held
// packets.
void free_queue(nd6_entry *e) {
  while (e->queue) {
    net_pkt *next = e->queue->qlink;
    e->queue->qlink = nullptr;
    net_pkt_free(e->queue);
    e->queue = next;
  }
  e->pending = 0;
}

// state_time is the start nd6_timer measures from. Callers that pass now - retrans_time make the
// retransmit interval already over, so the next run solicits at once. The probe count is left
// alone.
void set_state(nd6_entry *e, uint8_t state, uint32_t now) {
  e->state = state;
  e->state_time = now;
}

// Destinations that went through a router forget it.
void unlink_router(nd6_entry *r) {
  // Destinations hold plain pointers to their router's slot, so the whole used list is searched;
  // one left behind would follow the slot to its next owner.
  for (nd6_entry *e = g_used_head; e; e = e->next)
    if (e->router == r) e->router = nullptr;
  r->flags &= ~ND6_F_NEXT_HOP;
}

// The interfaces' default_router pointers are the other references to a router's slot, and have to
// go before the slot can be reused.
void forget_default(nd6_entry *r) {
  for (uint32_t s = 0; s < NET_IFACES; s++)
    if (net_ifaces[s]) {
      nd6_ifinfo *nd = nd6_ifinfo_of(net_ifaces[s]);
      if (nd->default_router == r) nd->default_router = nullptr;
    }
}

// A new buffer for an ND message of n bytes, room left for the headers.
net_pkt *message(net_iface *ifp, uint32_t n) {
  // Room for the 40-byte IPv6 header, a 14-byte Ethernet header and the largest link header, so
  // lower layers can prepend theirs without moving the message.
  const uint32_t room = 40 + 14 + net_max_link_hdr;
  net_pkt *p = net_pkt_alloc(room + n, 1);
  // A buffer shorter than asked for counts as a failed allocation; data would otherwise run past
  // its end.
  if (p && p->buf_len < room + n) {
    net_pkt_free(p);
    p = nullptr;
  }
  if (!p) {
    if (nd6_ifinfo *nd = nd6_ifinfo_of(ifp)) nd->out_errors++;
    icmp6_stats.out_errors++;
    return nullptr;
  }
  p->data = p->buf_start + room;
  p->data_len = p->pkt_len = n;
  // Senders write just the fields that differ from zero, and rely on this for the reserved bytes
  // and the checksum field.
  memset(p->data, 0, n);
  p->iface = ifp;
  return p;
}

// The type byte must already be in place and lie in 133 to 137, as it indexes the counters. The
// packet is not touched again after icmp6_send.
int send_message(net_pkt *p, const uint8_t *src, const uint8_t *dst) {
  net_iface *ifp = p->iface;
  if (nd6_ifinfo *nd = nd6_ifinfo_of(ifp)) nd->out_msgs[p->data[0] - 133]++;
  return icmp6_send(p, src, dst, 3);
}

// Slot 0 is the link-local address; the result is null when ip6_iface_addr yields none, which
// callers have to check before using it as a source.
const uint8_t *link_local_of(const net_iface *ifp) {
  const ip6_if_addr *a = ip6_iface_addr(ifp, 0);
  return a ? a->addr : nullptr;
}

// The slot holding one of our addresses on this interface.
ip6_if_addr *our_addr(net_iface *ifp, const uint8_t *a) {
  // Matches on in_use alone, so an address still under duplicate detection, or found duplicate, is
  // returned too; callers look at the flags.
  for (uint32_t k = 0; k < IP6_IF_ADDRS; k++) {
    ip6_if_addr *e = ip6_addr_slot(ifp, k);
    if (e && e->in_use && memcmp(e->addr, a, 16) == 0) return e;
  }
  return nullptr;
}

// Options are type, length in units of 8 bytes, then data. The first of each kind wins, and since
// just null fields are filled, out has to start zeroed. The pointers lead into o and live as long
// as it does; after a false return out may be partly filled.
bool parse_opts(const uint8_t *o, uint32_t n, nd_opts *out) {
  if (n % 8 != 0) return false;
  for (uint32_t i = 0; i < n;) {
    // A zero length would leave i where it is and loop forever, so it makes the whole message
    // malformed.
    if (i + 2 > n || o[i + 1] == 0) return false;
    // For example, a target link-layer option 02 01 followed by six address bytes gives a length
    // of 8, and tgt_ll points at its third byte.
    const uint32_t len = o[i + 1] * 8u;
    if (i + len > n) return false;
    if (!out->first) out->first = o + i;
    if (o[i] == 1 && !out->src_ll) out->src_ll = o + i + 2;
    if (o[i] == 2 && !out->tgt_ll) {
      out->tgt_ll = o + i + 2;
      out->tgt_ll_len = o[i + 1];
    }
    if (o[i] == 5 && !out->mtu && len >= 8) out->mtu = o + i + 4;
    i += len;
  }
  return true;
}

// Looks at the first option alone: true when that is a source link-layer address equal to
// kLoopback6.
bool is_lpback(const nd_opts &o) {
  return o.first && o.first[0] == 1 && memcmp(o.first + 2, kLoopback6, 6) == 0;
}

// Stores a new link-layer address: true when it changed.
bool learn(nd6_entry *e, const uint8_t *ll, uint32_t now) {
  // The same address again changes neither state nor time, so it does not count as proof of
  // reachability. A new one leaves the entry STALE: usable at once, but the next packet through
  // nd6_resolve moves it to DELAY and so towards a probe.
  if ((e->flags & ND6_F_LLADDR) && memcmp(e->lladdr, ll, 6) == 0) return false;
  memcpy(e->lladdr, ll, 6);
  e->flags |= ND6_F_LLADDR;
  set_state(e, ND6_STALE, now);
  return true;
}

// Still null when creation is refused, for instance for a multicast address.
nd6_entry *entry_for(net_iface *ifp, const uint8_t *a) {
  nd6_entry *e = nd6_entry_lookup(a, ifp);
  return e ? e : nd6_entry_create(ifp, a);
}

}  // namespace nd6

using namespace nd6;

// Clears the slots without freeing packets queued on them, which is why nd6_reset empties the
// queues first.
extern "C" int nd6_tables_alloc(void) {
  memset(g_entries, 0, sizeof g_entries);
  memset(g_prefixes, 0, sizeof g_prefixes);
  g_used_head = g_used_tail = g_free = nullptr;
  g_pfx_head = g_pfx_tail = g_pfx_free = nullptr;
  // Pushing from the last index down leaves slot 0 at the head, so slots are first handed out in
  // array order.
  for (uint32_t i = ND6_ENTRIES; i-- > 0;) {
    g_entries[i].next = g_free;
    g_free = &g_entries[i];
  }
  for (uint32_t i = ND6_PREFIXES; i-- > 0;) {
    g_prefixes[i].next = g_pfx_free;
    g_pfx_free = &g_prefixes[i];
  }
  g_tables = true;
  return 0;
}

extern "C" uint32_t nd6_reachable_time(uint32_t ms) {
  // Whole seconds count: 1500 ms becomes one second, and anything below 1000 ms becomes 0, for
  // which nd6_timer falls back to the global reachable time when it is stored for an interface.
  const uint32_t base = (ms / 1000u) * kSecond;
  nd6_settings.base_reachable = base;
  if (nd6_settings.reachable_mode == 1) return base + base / 2 + 250;
  const uint32_t r = net_cticks() & 7u;
  // The low three clock bits serve as the random part, and the result is not allowed below base.
  // With a base of 30 s, r = 0 gives 30 + 15 = 45 s, r = 1 gives 15 + 15 = 30 s, and r = 2 gives
  // 22.5 s, raised to 30 s.
  const uint32_t t = (base >> r) + base / 2;
  return t < base ? base : t;
}

extern "C" nd6_entry *nd6_entries_first(void) { return g_used_head; }

// The key is address and interface together, since the same link-local address can belong to
// different neighbours on two links.
extern "C" nd6_entry *nd6_entry_lookup(const uint8_t addr[16], const net_iface *ifp) {
  for (nd6_entry *e = g_used_head; e; e = e->next)
    if (e->iface == ifp && memcmp(e->addr, addr, 16) == 0) return e;
  return nullptr;
}

extern "C" nd6_entry *nd6_lookup(const uint8_t addr[16], const net_iface *ifp) { return nd6_entry_lookup(addr, ifp); }

extern "C" void nd6_entry_free(nd6_entry *e) {
  // A cleared slot has in_use 0, so a second free does nothing and cannot put the slot on the free
  // list twice.
  if (!e || !e->in_use) return;
  // The order matters: packets and the pointers from destinations and interfaces go first, then
  // the list links, which the memset would wipe.
  free_queue(e);
  unlink_router(e);
  forget_default(e);
  list_unlink(g_used_head, g_used_tail, e);
  memset(e, 0, sizeof *e);
  e->next = g_free;
  g_free = e;
}

extern "C" nd6_entry *nd6_entry_create(net_iface *ifp, const uint8_t addr[16]) {
  // An existing entry also yields null, so callers look it up first. When the table is full this
  // call frees another entry: entry pointers held across it may no longer mean the same neighbour.
  if (!g_tables || !ifp || !addr || multicast(addr) || nd6_entry_lookup(addr, ifp)) return nullptr;
  nd6_entry *e = g_free;
  if (e) {
    g_free = e->next;
  } else {
    // Full: the oldest settled entry makes room, else the oldest one still
    // resolving.
    nd6_entry *old = nullptr, *old_inc = nullptr;
    // Keeps two candidates in one pass, pick naming the one for the state of c. Ages compare by
    // signed difference, so a clock wrap does not make a new entry look old.
    for (nd6_entry *c = g_used_head; c; c = c->next) {
      nd6_entry *&pick = c->state == ND6_INCOMPLETE ? old_inc : old;
      if (!pick || static_cast<int32_t>(c->created - pick->created) < 0) pick = c;
    }
    e = old ? old : old_inc;
    if (!e) return nullptr;
    // The full free clears references to the victim and puts its slot at the head of the free
    // list, where the next two lines take it.
    nd6_entry_free(e);
    e = g_free;
    g_free = e->next;
  }
  const uint32_t now = net_cticks();
  memset(e, 0, sizeof *e);
  memcpy(e->addr, addr, 16);
  e->iface = ifp;
  e->created = now;
  e->state_time = now - 1;
  e->state = ND6_NONE;
  e->mtu = ifp->ip6_mtu ? ifp->ip6_mtu : ifp->mtu;
  e->in_use = 1;
  list_append(g_used_head, g_used_tail, e);
  return e;
}

extern "C" nd6_entry *nd6_entry_set(net_iface *ifp, const uint8_t addr[16], const uint8_t lladdr[6], uint8_t state) {
  if (!ifp || !addr) return nullptr;
  nd6_entry *e = entry_for(ifp, addr);
  if (!e) return nullptr;
  const uint32_t now = net_cticks();
  // With an address the entry becomes usable and its waiting packets leave; without one it returns
  // to INCOMPLETE, dated back so the next timer run solicits it. Address and flag are set before
  // send_queue, so output finds them.
  if (lladdr) {
    memcpy(e->lladdr, lladdr, 6);
    e->flags |= ND6_F_LLADDR | ND6_F_ONLINK;
    set_state(e, state, now);
    if (e->queue) send_queue(e);
  } else {
    e->flags &= ~ND6_F_LLADDR;
    set_state(e, ND6_INCOMPLETE, now - nd6_settings.retrans_time);
    nd6_work = 1;
  }
  return e;
}

extern "C" void nd6_flush(net_iface *ifp) {
  for (nd6_entry *e = g_used_head, *n; e; e = n) {
    // Taken before the free, which reuses next for the free list.
    n = e->next;
    if (e->iface == ifp) nd6_entry_free(e);
  }
}

extern "C" void nd6_flush_all(void) {
  while (g_used_head) nd6_entry_free(g_used_head);
}

// Ranks a router preference: high, medium (and reserved), low.
static int pref_rank(uint8_t p) { return p == 1 ? 2 : p == 3 ? 0 : 1; }

// More than a query: it stores its choice in the interface's default_router, and stops router
// solicitation once it meets a router flagged as default.
extern "C" nd6_entry *nd6_default_router(net_iface *ifp, uint32_t policy) {
  nd6_ifinfo *nd = nd6_ifinfo_of(ifp);
  if (!nd) return nullptr;
  nd6_entry *current = nd->default_router, *pick = nullptr, *last = nullptr;
  bool any = false;
  for (nd6_entry *e = g_used_head; e; e = e->next) {
    if (e->iface != ifp || !(e->flags & ND6_F_ROUTER)) continue;
    any = true;
    // A current default router met after another router does not replace it.
    if (!(last && e == current)) last = e;
    if (!(e->flags & ND6_F_DEFAULT)) continue;
    nd->send_rs = 0;
    switch (policy) {
    // Policy 0 takes the router whose lifetime ends soonest.
    case 0:
      if (!pick || static_cast<int32_t>(e->router_end - pick->router_end) < 0) pick = e;
      break;
    // Policy 1 moves away from the current router if it can: with A current and the list A, B, C,
    // pick is A, then B, and C does not replace it. With A alone it stays A. nd6_timer uses this
    // to replace a router that stopped answering.
    case 1:
      if (!pick || (pick == current && e != current)) pick = e;
      break;
    // Otherwise the highest preference wins, and on a tie the earlier entry in the list.
    default:
      if (!pick || pref_rank(e->preference) > pref_rank(pick->preference)) pick = e;
      break;
    }
  }
  if (!any) {
    nd->default_router = nullptr;
    return nullptr;
  }
  // With no router flagged as default, any known router on the interface serves as a fallback.
  nd->default_router = pick ? pick : last;
  return nd->default_router;
}

// --- Output -------------------------------------------------------------

int nd6_resolve(net_pkt *p, const uint8_t next_hop[16], uint8_t mac[6]) {
  net_iface *ifp = p->iface;
  const uint32_t now = net_cticks();
  nd6_entry *e = nd6_entry_lookup(next_hop, ifp);
  // A destination behind a router takes over the router's link-layer address anew for each packet,
  // so a change there takes effect at once.
  if (e && e->router) {
    nd6_entry *r = e->router;
    // The traffic has to age the router's own entry, because the destination's entry is not
    // solicited; without this step a dead router would go unnoticed.
    if (r->state == ND6_STALE) {
      if (r->flags & ND6_F_LLADDR) {
        set_state(r, ND6_DELAY, now);
      } else {
        set_state(r, ND6_INCOMPLETE, now - nd6_settings.retrans_time);
        nd6_work = 1;
      }
      // Offset 8 of the IPv6 header is the source address; nd6_timer uses the recorded one to
      // choose the source of its solicitation.
      memcpy(r->recorded, p->data + 8, 16);
    }
    if (r->flags & ND6_F_LLADDR) {
      memcpy(e->lladdr, r->lladdr, 6);
      e->flags |= ND6_F_LLADDR;
    }
  }
  if (!e) {
    e = nd6_entry_create(ifp, next_hop);
    if (!e) {
      ifp->mib.ifOutDiscards++;
      ip6_stats.out_discards++;
      return drop(p, NET_ERR_NO_MEMORY);
    }
    uint8_t state = ND6_INCOMPLETE;
    // A global or unique local address outside the on-link prefixes goes through the default
    // router. Anything else, link-local included, is resolved as a neighbour itself.
    if (global_or_ula(next_hop) && !nd6_onlink(next_hop, ifp, nullptr)) {
      nd6_entry *r = nd6_default_router(ifp, nd6_settings.router_policy);
      if (r) {
        e->router = r;
        r->flags |= ND6_F_NEXT_HOP;
        e->mtu = r->mtu;
        if (r->flags & ND6_F_LLADDR) {
          memcpy(e->lladdr, r->lladdr, 6);
          e->flags |= ND6_F_LLADDR;
          state = ND6_REACHABLE;
        } else {
          // The router's address is unknown, so the router is resolved and this entry waits in
          // NONE. A router already INCOMPLETE keeps its probe count, so new destinations do not
          // prolong its attempts.
          state = ND6_NONE;
          if (r->state != ND6_INCOMPLETE) {
            set_state(r, ND6_INCOMPLETE, now - nd6_settings.retrans_time);
            r->probes = 0;
          }
          memcpy(r->recorded, p->data + 8, 16);
        }
      } else {
        // Without a router the destination is tried as a direct neighbour.
        e->flags |= ND6_F_ONLINK;
      }
    } else {
      e->flags |= ND6_F_ONLINK;
    }
    // A new entry is solicited by the timer's next run; one waiting for
    // its router stays two idle lifetimes.
    set_state(e, state,
              state == ND6_INCOMPLETE ? now - nd6_settings.retrans_time
              : state == ND6_NONE     ? now + 2 * nd6_settings.idle_life
                                      : now);
  }
  // The packet still leaves with the old address; DELAY gives the neighbour time to be confirmed
  // before a probe is sent.
  if (e->state == ND6_STALE && (e->flags & ND6_F_LLADDR)) set_state(e, ND6_DELAY, now);
  if (e->flags & ND6_F_LLADDR) {
    memcpy(mac, e->lladdr, 6);
    return 0;
  }
  // An entry left in NONE after its router was forgotten is now resolved on its own.
  if (e->state == ND6_NONE && !e->router) set_state(e, ND6_INCOMPLETE, now - nd6_settings.retrans_time);
  memcpy(e->recorded, p->data + 8, 16);
  // The oldest packet gives way to the newest: with a limit of 3, a fourth packet discards the
  // first and the count returns to 3.
  if (e->pending >= nd6_settings.pending_max && e->queue) {
    net_pkt *old = e->queue;
    e->queue = old->qlink;
    old->qlink = nullptr;
    net_pkt_free(old);
    e->pending--;
    ifp->mib.ifOutDiscards++;
    ip6_stats.out_discards++;
  }
  p->qlink = nullptr;
  // Walking the address of each link lets an empty queue and a filled one share one append, and
  // keeps the packets in order.
  net_pkt **tail = &e->queue;
  while (*tail) tail = &(*tail)->qlink;
  *tail = p;
  e->pending++;
  nd6_work = 1;
  net_task_wake(NET_TASK_FRAG_TICK);
  return 1;
}

extern "C" int nd6_send_neighbor_solicit(net_iface *ifp, const uint8_t *src, const uint8_t target[16],
                                         const uint8_t *dst, int unicast, int with_lladdr) {
  // The fixed part is 24 bytes, the source link-layer option 8 more. Duplicate detection leaves
  // the option out, as RFC 4861 forbids it with an unspecified source.
  net_pkt *p = message(ifp, with_lladdr ? 32 : 24);
  if (!p) return NET_ERR_FULL;
  p->data[0] = 135;
  memcpy(p->data + 8, target, 16);
  if (with_lladdr) {
    p->data[24] = 1;
    p->data[25] = 1;
    memcpy(p->data + 26, ifp->mib.ifPhysAddress, 6);
  }
  uint8_t to[16];
  // Without a unicast destination the message goes to the target's solicited-node group: a target
  // ending in 12:3456 is asked at ff02::1:ff12:3456.
  if (unicast && dst)
    memcpy(to, dst, 16);
  else
    solicited_node(target, to);
  return send_message(p, src ? src : kAny, to);
}

extern "C" int nd6_send_neighbor_advert(net_iface *ifp, const uint8_t dst[16], const uint8_t target[16],
                                        int solicited) {
  net_pkt *p = message(ifp, 32);
  if (!p) return NET_ERR_FULL;
  p->data[0] = 136;
  // Override is set in each advertisement, with solicited and router added as they apply: a
  // router's answer to a solicitation carries 0xE0. The target doubles as source below, so it has
  // to be one of our addresses.
  p->data[4] = static_cast<uint8_t>(0x20u | (solicited ? 0x40u : 0) | (nd6_settings.router_mode ? 0x80u : 0));
  memcpy(p->data + 8, target, 16);
  p->data[24] = 2;
  p->data[25] = 1;
  memcpy(p->data + 26, ifp->mib.ifPhysAddress, 6);
  return send_message(p, target, dst);
}

// To the sender of a packet we forward out of the interface it came in
// on: a better first hop (target) for its destination, from our link-local
// address, with the target's link-layer address when known and as much of
// the packet as keeps the message within the minimum MTU (whole 8-byte
// units, as options are counted in them).
extern "C" int nd6_send_redirect(const net_pkt *orig, const uint8_t target[16], const uint8_t dst[16],
                                 net_iface *ifp) {
  // Hosts accept a Redirect just from their router's link-local address, so without one nothing is
  // sent.
  const uint8_t *src = link_local_of(ifp);
  uint8_t to[16];
  if (!src || net_pkt_read(orig, 8, to, 16) != 16) return NET_ERR_REFUSED;
  const nd6_entry *t = nd6_lookup(target, ifp);
  const bool tll = t && (t->flags & ND6_F_LLADDR);
  // 8 bytes of ICMPv6 header and two addresses of 16, plus 8 for the target's link-layer option.
  const uint32_t fixed = 40 + (tll ? 8u : 0u);
  uint32_t quote = orig->pkt_len;
  // With the option, room is 1280 - 40 - 48 - 8 = 1184. A 1500-byte packet is quoted to 1184
  // bytes, making exactly 1280 in all, and the length byte below becomes 149. A 100-byte packet is
  // quoted to 96.
  const uint32_t room = 1280 - 40 - fixed - 8;
  if (quote > room) quote = room;
  quote &= ~7u;
  net_pkt *p = message(ifp, fixed + 8 + quote);
  if (!p) return NET_ERR_FULL;
  p->data[0] = 137;
  memcpy(p->data + 8, target, 16);
  memcpy(p->data + 24, dst, 16);
  if (tll) {
    p->data[40] = 2;
    p->data[41] = 1;
    memcpy(p->data + 42, t->lladdr, 6);
  }
  uint8_t *o = p->data + fixed;
  // Redirected header option: type, length and six reserved bytes, left zero by message(), come
  // before the quoted packet.
  o[0] = 4;
  o[1] = static_cast<uint8_t>((8 + quote) / 8);
  if (quote) net_pkt_read(orig, 0, o + 8, static_cast<int32_t>(quote));
  return send_message(p, src, to);
}

extern "C" int nd6_send_router_solicit(net_iface *ifp) {
  // The bare 8-byte header, with no source link-layer option since it is sent from kAny.
  net_pkt *p = message(ifp, 8);
  if (!p) return NET_ERR_FULL;
  p->data[0] = 133;
  return send_message(p, kAny, kAllRouters);
}

// --- Duplicate address detection -----------------------------------------

void nd6_dad_duplicate(net_iface *ifp, ip6_if_addr *a) {
  // Eight groups of up to four digits, seven colons and the terminator need 40 bytes.
  char text[48];
  const uint8_t *x = a->addr;
  snprintf(text, sizeof text, "%x:%x:%x:%x:%x:%x:%x:%x", x[0] << 8 | x[1], x[2] << 8 | x[3], x[4] << 8 | x[5],
           x[6] << 8 | x[7], x[8] << 8 | x[9], x[10] << 8 | x[11], x[12] << 8 | x[13], x[14] << 8 | x[15]);
  F3_MSG_SPRINTF(F3_SSID_DFLT, F3_LVL_ERROR, "IPv6 duplicate address %s\n", text);
  if (a == ip6_addr_slot(ifp, 0)) {
    // The link-local address is taken: IPv6 stays off on this interface
    // until it is started again.
    ifp->ip6_state = 0;
    // Replaces the other flags as well, so the address no longer counts as checked, and dad_step
    // skips it from here on.
    a->flags = IP6_AF_DUPLICATE;
  } else {
    // Slot 2 moves down so that slot 1, which nd6_timer reads for a global source, is not left
    // empty. Afterwards a may hold a different address, so callers must not take it for the
    // duplicate one.
    ip6_if_addr *s1 = ip6_addr_slot(ifp, 1), *s2 = ip6_addr_slot(ifp, 2);
    if (a == s1) {
      *s1 = *s2;
      memset(s2, 0, sizeof *s2);
    } else {
      memset(a, 0, sizeof *a);
    }
  }
  ip6_addr_recount(ifp);
}

namespace {

void dad_step(uint32_t now) {
  for (uint32_t s = 0; s < NET_IFACES; s++) {
    net_iface *ifp = net_ifaces[s];
    if (!ifp || !(ifp->flags & NET_IF_F_IPV6)) continue;
    nd6_ifinfo *nd = nd6_ifinfo_of(ifp);
    // Nothing is probed while the interface is down; the addresses stay tentative and are taken up
    // once it is up.
    if (!nd->tentative || ifp->ip6_state != NET_IF_UP) continue;
    const uint32_t t = ifp->mib.ifType;
    if (t == NET_IF_PPP || t == 206 || t == NET_IF_RAWIP) continue;
    for (uint32_t k = 0; k < IP6_IF_ADDRS; k++) {
      ip6_if_addr *a = ip6_addr_slot(ifp, k);
      if (!a->in_use || (a->flags & (IP6_AF_DAD_DONE | IP6_AF_DUPLICATE))) continue;
      // The first probe goes at once, later ones a retransmit interval apart. With two probes and
      // one second: sent at 0 s and 1 s, and the address is accepted at 2 s. With zero probes it
      // is accepted on the first pass.
      if (a->dad_sent && !passed(now, a->dad_time, nd6_settings.retrans_time)) continue;
      if (a->dad_sent < nd->dad_probes) {
        a->dad_sent++;
        a->dad_time = now;
        nd6_send_neighbor_solicit(ifp, nullptr, a->addr, nullptr, 0, 0);
      } else {
        if (nd->tentative) nd->tentative--;
        a->flags |= IP6_AF_DAD_DONE;
      }
    }
  }
}

}  // namespace

// --- The prefix list -----------------------------------------------------

extern "C" nd6_prefix *nd6_prefixes_first(void) { return g_pfx_head; }

// Length and interface must be equal and just the leading bits of the prefix are compared, so host
// bits left in either one do not matter.
extern "C" nd6_prefix *nd6_prefix_lookup(const uint8_t prefix[16], uint32_t length, const net_iface *ifp) {
  for (nd6_prefix *e = g_pfx_head; e; e = e->next)
    if (e->iface == ifp && e->length == length && prefix_covers(prefix, length, e->prefix)) return e;
  return nullptr;
}

extern "C" nd6_prefix *nd6_prefix_add(const uint8_t prefix[16], uint32_t length, net_iface *ifp) {
  // Does not look for an existing entry, which is the caller's part, and does not evict: an
  // exhausted pool gives null. The new entry has no flags, so it is not on-link until the caller
  // says so, and does not end until given a lifetime.
  if (!g_tables || length > 128 || !g_pfx_free) return nullptr;
  nd6_prefix *e = g_pfx_free;
  g_pfx_free = e->next;
  memset(e, 0, sizeof *e);
  memcpy(e->prefix, prefix, 16);
  e->length = static_cast<uint8_t>(length);
  e->iface = ifp;
  e->mtu = ip6_mtu_floor;
  e->valid_end = e->preferred_end = IP6_LIFE_INFINITE;
  e->in_use = 1;
  list_append(g_pfx_head, g_pfx_tail, e);
  return e;
}

extern "C" void nd6_prefix_delete(nd6_prefix *e) {
  if (!e || !e->in_use) return;
  list_unlink(g_pfx_head, g_pfx_tail, e);
  memset(e, 0, sizeof *e);
  e->next = g_pfx_free;
  g_pfx_free = e;
}

extern "C" void nd6_prefix_flush(net_iface *ifp) {
  for (nd6_prefix *e = g_pfx_head, *n; e; e = n) {
    n = e->next;
    if (e->iface == ifp) nd6_prefix_delete(e);
  }
}

// A null interface matches any. The flag is required, so a path entry made by nd6_path_mtu_lower
// does not turn its destination into a neighbour. On a miss *out is left as it was.
extern "C" int nd6_onlink(const uint8_t addr[16], const net_iface *ifp, nd6_prefix **out) {
  for (nd6_prefix *e = g_pfx_head; e; e = e->next)
    if ((e->flags & ND6_PF_ONLINK) && (!ifp || e->iface == ifp) && prefix_covers(e->prefix, e->length, addr)) {
      if (out) *out = e;
      return 1;
    }
  return 0;
}

// The first covering entry in list order decides, not the longest prefix; 0 means none covers the
// address.
extern "C" uint32_t nd6_prefix_mtu(const uint8_t addr[16], const net_iface *ifp) {
  for (nd6_prefix *e = g_pfx_head; e; e = e->next)
    if (e->iface == ifp && prefix_covers(e->prefix, e->length, addr)) return e->mtu;
  return 0;
}

// Changes each covering entry on the interface, whatever its length. ND6_PF_NEED_FH can be added
// here but not cleared; other flag bits are ignored. Returns how many entries changed.
extern "C" int nd6_prefix_set_mtu(const uint8_t addr[16], uint32_t mtu, uint32_t flags, const net_iface *ifp) {
  int n = 0;
  for (nd6_prefix *e = g_pfx_head; e; e = e->next)
    if (e->iface == ifp && prefix_covers(e->prefix, e->length, addr)) {
      e->mtu = mtu;
      e->flags = static_cast<uint8_t>(e->flags | (flags & ND6_PF_NEED_FH));
      n++;
    }
  return n;
}

static nd6_prefix *path_entry(const uint8_t dst[16], const net_iface *ifp) {
  for (nd6_prefix *e = g_pfx_head; e; e = e->next)
    if (e->path && e->iface == ifp && memcmp(e->prefix, dst, 16) == 0) return e;
  return nullptr;
}

extern "C" uint32_t nd6_path_mtu(const uint8_t dst[16], const net_iface *ifp) {
  const nd6_prefix *e = path_entry(dst, ifp);
  return e ? e->mtu : 0;
}

// Path entries share the prefix list with the advertised prefixes, so they
// are few and the oldest gives way: Packet Too Big messages naming many
// destinations cannot crowd out a router's prefixes.
extern "C" int nd6_path_mtu_lower(const uint8_t dst[16], uint32_t mtu, uint32_t flags, net_iface *ifp) {
  nd6_prefix *e = path_entry(dst, ifp);
  if (!e) {
    uint32_t paths = 0;
    nd6_prefix *oldest = nullptr;
    for (nd6_prefix *p = g_pfx_head; p; p = p->next) {
      if (!p->path) continue;
      paths++;
      // Each report renews valid_end, so the soonest end marks the path that has gone longest
      // without one.
      if (!oldest || static_cast<int32_t>(p->valid_end - oldest->valid_end) < 0) oldest = p;
    }
    if (paths >= ND6_PATH_ENTRIES) nd6_prefix_delete(oldest);
    e = nd6_prefix_add(dst, 128, ifp);
    if (!e) return -1;
    // The mark keeps ip6_route_lookup from routing by this entry and nd6_timer from removing
    // addresses when it ends.
    e->path = 1;
    // Starting at the interface's MTU makes a larger report harmless. On a 1500-byte link a report
    // of 1400 lowers the entry to 1400; a later 1450 just renews its lifetime.
    e->mtu = ifp->ip6_mtu ? ifp->ip6_mtu : ifp->mtu;
  }
  e->valid_end = e->preferred_end = net_cticks() + ND6_PATH_LIFETIME;
  // Only ever lowered: a later, larger report does not undo a narrower hop.
  if (mtu < e->mtu) nd6_prefix_set_mtu(dst, mtu, flags, ifp);
  return 0;
}

// --- Timers --------------------------------------------------------------

extern "C" void nd6_timer(void) {
  const uint32_t now = net_cticks();
  const uint32_t retrans = nd6_settings.retrans_time;
  for (nd6_entry *e = g_used_head, *next; e; e = next) {
    // Saved first, as the entry may be freed below.
    next = e->next;
    // A router_end of 0 means no router lifetime is running. When one runs out the neighbour entry
    // stays but loses its router role; one in DELAY or PROBE finishes that check.
    if ((e->flags & ND6_F_ROUTER) && e->router_end && ended(now, e->router_end)) {
      e->flags &= ~(ND6_F_ROUTER | ND6_F_DEFAULT);
      forget_default(e);
      if (e->state != ND6_DELAY && e->state != ND6_PROBE) e->state = ND6_STALE;
      unlink_router(e);
    }
    nd6_ifinfo *nd = nd6_ifinfo_of(e->iface);
    const uint32_t reachable = nd && nd->reachable ? nd->reachable : nd6_settings.reachable;
    switch (e->state) {
    case ND6_NONE:
    case ND6_STALE:
      if (passed(now, e->state_time, nd6_settings.idle_life)) nd6_entry_free(e);
      break;
    case ND6_REACHABLE:
      // An entry flagged as a router ages to STALE just when it is also ND6_F_CONFIRMED.
      if (passed(now, e->state_time, reachable) && (!(e->flags & ND6_F_ROUTER) || (e->flags & ND6_F_CONFIRMED)))
        set_state(e, ND6_STALE, now);
      break;
    case ND6_DELAY:
      // The first probe goes out with the change of state and is counted here, so the branch below
      // sends two more, and frees the entry one interval after the third.
      if (passed(now, e->state_time, kDelay)) {
        set_state(e, ND6_PROBE, now);
        e->probes = 1;
        if ((e->flags & ND6_F_LLADDR) && !is_destination(e))
          nd6_send_neighbor_solicit(e->iface, link_local_of(e->iface), e->addr, e->addr, 1, 1);
      }
      break;
    case ND6_INCOMPLETE:
    case ND6_PROBE: {
      if (!passed(now, e->state_time, retrans)) break;
      if (e->probes >= 3) {
        if (e->flags & ND6_F_ROUTER) {
          forget_default(e);
          nd6_entry_free(e);
        } else if (e->router) {
          // Policy 1 prefers a router other than the current default. If A stopped answering and B
          // is known, the destination moves to B and B becomes the default; with no other router
          // the entry goes, and the next packet starts afresh.
          nd6_entry *other = nd6_default_router(e->iface, 1);
          if (other && other != e->router) {
            e->router = other;
            other->flags |= ND6_F_NEXT_HOP;
            e->mtu = other->mtu;
            e->probes = 0;
            set_state(e, ND6_STALE, now);
            if (other->flags & ND6_F_LLADDR) {
              memcpy(e->lladdr, other->lladdr, 6);
              e->flags |= ND6_F_LLADDR;
            } else {
              // The old router's address must not be used any more, so packets queue until the new
              // router is resolved. Its first solicitation is sent right here, hence a probe count
              // of 1.
              e->flags &= ~ND6_F_LLADDR;
              set_state(other, ND6_INCOMPLETE, now);
              other->probes = 1;
              nd6_send_neighbor_solicit(other->iface, link_local_of(other->iface), other->addr, nullptr, 0, 1);
            }
          } else {
            nd6_entry_free(e);
          }
        } else {
          nd6_entry_free(e);
        }
        break;
      }
      e->probes++;
      e->state_time = now;
      // A destination behind a router just counts its attempts; the router's own entry does the
      // asking.
      if (e->router) break;
      const uint8_t *src = link_local_of(e->iface);
      const ip6_if_addr *g = ip6_iface_addr(e->iface, 1);
      // While resolving, a packet with a global source is matched by a global source for the
      // solicitation; probes use the link-local address.
      if (e->state == ND6_INCOMPLETE && g && global_or_ula(e->recorded)) src = g->addr;
      // The attempt has been counted already, so an entry on an interface without a source address
      // still runs out.
      if (!src) break;
      nd6_send_neighbor_solicit(e->iface, src, e->addr, e->addr, e->state == ND6_PROBE, 1);
      break;
    }
    default: break;
    }
  }
  for (nd6_prefix *pe = g_pfx_head, *next; pe; pe = next) {
    next = pe->next;
    if (!ended(now, pe->valid_end)) continue;
    net_iface *ifp = pe->iface;
    // Runs downwards and stops before slot 0, so the link-local address is untouched. When slot 1
    // is refilled from slot 2, slot 2 has already been checked. Path entries remove no addresses.
    for (uint32_t k = IP6_IF_ADDRS - 1; k >= 1 && !pe->path; k--) {
      ip6_if_addr *a = ip6_addr_slot(ifp, k);
      if (a && a->in_use && (a->flags & IP6_AF_AUTO) && prefix_covers(pe->prefix, pe->length, a->addr)) {
        memset(a, 0, sizeof *a);
        if (k == 1) {
          ip6_if_addr *s2 = ip6_addr_slot(ifp, 2);
          *a = *s2;
          memset(s2, 0, sizeof *s2);
        }
      }
    }
    ip6_addr_recount(ifp);
    nd6_prefix_delete(pe);
  }
  if (nd6_settings.solicit_mode == ND6_SOLICIT_BOTH) {
    bool wanted = false;
    for (uint32_t s = 0; s < NET_IFACES; s++) {
      net_iface *ifp = net_ifaces[s];
      if (!ifp || !(ifp->flags & NET_IF_F_IPV6)) continue;
      nd6_ifinfo *nd = nd6_ifinfo_of(ifp);
      if (!nd->send_rs || nd6_default_router(ifp, nd6_settings.router_policy)) continue;
      // Set before the checks on state and spacing, so an interface that is down or between two
      // solicitations keeps the request pending.
      wanted = true;
      if (ifp->ip6_state != NET_IF_UP || nd->rs_count >= 3) continue;
      if (nd->rs_count && !passed(now, nd->rs_time, kRsInterval)) continue;
      nd->rs_time = now;
      nd->rs_count++;
      nd6_send_router_solicit(ifp);
      if (nd->rs_count >= 3) nd->send_rs = 0;
    }
    if (!wanted) nd6_settings.solicit_mode &= ~ND6_SOLICIT_PENDING;
  }
  for (uint32_t s = 0; s < NET_IFACES; s++) {
    net_iface *ifp = net_ifaces[s];
    if (!ifp || !(ifp->flags & NET_IF_F_IPV6) || (ifp->flags & NET_IF_F_LOOP)) continue;
    nd6_ifinfo *nd = nd6_ifinfo_of(ifp);
    // The reachable time is drawn again every two minutes, as RFC 4861 asks for it to vary over
    // time.
    if (passed(now, nd->reachable_stamp, 120 * kSecond)) {
      nd->reachable = nd6_reachable_time(30000);
      nd->reachable_stamp = now;
    }
  }
}

extern "C" void ip6_slow_tick(void) {
  net_lock(NET_LOCK_CORE, -1);
  // Cleared before the timers, not after, or work raised while they run would be lost.
  nd6_work = 0;
  nd6_timer();
  dad_step(net_cticks());
  if (nd6_settings.router_mode) nd6_ra_timer();
  net_unlock(NET_LOCK_CORE);
  ip6_reasm_timer();
}

extern "C" int nd6_busy_locked(void);

// Whether the tick has anything to time: an address being checked, a
// router to solicit, or a neighbour on its way between states.
extern "C" int nd6_busy(void) {
  // Takes the core lock itself; code that already holds it calls nd6_busy_locked.
  net_lock(NET_LOCK_CORE, -1);
  const int busy = nd6_busy_locked();
  net_unlock(NET_LOCK_CORE);
  return busy;
}

extern "C" int nd6_busy_locked(void) {
  if (nd6_work || (nd6_settings.router_mode && ip6_ra_busy())) return 1;
  for (uint32_t s = 0; s < NET_IFACES; s++) {
    net_iface *ifp = net_ifaces[s];
    if (!ifp || !(ifp->flags & NET_IF_F_IPV6)) continue;
    nd6_ifinfo *nd = nd6_ifinfo_of(ifp);
    if ((nd->tentative && ifp->ip6_state == NET_IF_UP) || (nd->send_rs && nd->rs_count < 3 && ifp->ip6_state == NET_IF_UP && !nd->default_router &&
                          nd6_settings.solicit_mode == ND6_SOLICIT_BOTH))
      return 1;
  }
  // REACHABLE counts because time alone turns it STALE. STALE and NONE entries are not work by
  // themselves, unless a router lifetime is running.
  for (nd6_entry *e = g_used_head; e; e = e->next)
    if (e->state == ND6_INCOMPLETE || e->state == ND6_DELAY || e->state == ND6_PROBE || e->state == ND6_REACHABLE ||
        e->router_end)
      return 1;
  for (nd6_prefix *pe = g_pfx_head; pe; pe = pe->next)
    if (pe->valid_end != IP6_LIFE_INFINITE) return 1;
  return 0;
}

extern "C" void nd6_reset(void) {
  // Goes over the whole array before the tables are cleared, or the queued packets would be lost
  // without being freed.
  for (nd6_entry &e : g_entries) free_queue(&e);
  nd6_tables_alloc();
  // Fields not named below end up zero, so a new setting with another default needs its line here.
  nd6_settings = nd6_settings_t{};
  nd6_settings.router_mode = 1;
  nd6_settings.reachable_mode = 0;
  nd6_settings.solicit_mode = ND6_SOLICIT_BOTH;
  nd6_settings.router_policy = 2;
  nd6_settings.pending_max = 3;
  nd6_settings.dad_probes = 2;
  nd6_settings.retrans_time = kSecond;
  nd6_settings.base_reachable = nd6_settings.reachable = 30 * kSecond;
  nd6_settings.idle_life = 80 * kSecond;
  nd6_work = 0;
}
