// The NAT's held fragments: a datagram's fragments wait in a chain until
// its first fragment says how to translate them (only that one carries the
// ports), then go on with it.
#include <string.h>

#include "nat_internal.h"
#include "net_os.h"

namespace nat_core {
namespace {

constexpr uint32_t kFragMemCap = 10240, kChainCost = 100, kBlockCost = 68, kChainMaxAge = 120;
constexpr uint32_t kBlockSlots = 16;
constexpr uint8_t kChainFirstSeen = 0x1, kChainReleased = 0x2;
struct frag_block {
  net_pkt *pkts[kBlockSlots];
  frag_block *next;
};
struct frag_chain {
  frag_chain *next;
  uint32_t src, dst;
  uint8_t proto;
  uint16_t id;
  uint32_t total;   // the datagram's payload bytes, 0 until its last fragment came
  uint32_t passed;  // payload bytes sent on or handed back
  uint32_t charged;
  uint16_t age;
  frag_block *blocks;
  nat_entry *entry;   // null for a DMZ datagram without an entry
  uint32_t new_addr;  // what the translation wrote: the source out, the destination in
  bool out;
  uint8_t flags;
};
frag_chain *g_chains;
uint32_t g_frag_mem;
uint32_t payload_of(const net_pkt *p) {
  const ip_hdr *h = reinterpret_cast<const ip_hdr *>(p->data);
  return net_htons(h->total_len) - (h->ver_ihl & 0x0Fu) * 4u;
}

void free_chain(frag_chain *c) {
  frag_chain **pp = &g_chains;
  while (*pp && *pp != c) pp = &(*pp)->next;
  if (*pp) *pp = c->next;
  while (frag_block *b = c->blocks) {
    c->blocks = b->next;
    for (net_pkt *&q : b->pkts)
      if (q) net_pkt_free(q);
    net_free(b);
  }
  g_frag_mem -= c->charged;
  net_free(c);
}

}  // namespace

void free_chains_of(const nat_entry *e) {
  for (frag_chain *c = g_chains; c;) {
    frag_chain *next = c->next;
    if (c->entry == e) free_chain(c);
    c = next;
  }
}

namespace {

bool charge(frag_chain *c, uint32_t bytes, bool over_cap_ok) {
  if (!over_cap_ok && g_frag_mem + bytes > kFragMemCap) return false;
  g_frag_mem += bytes;
  c->charged += bytes;
  return true;
}

frag_chain *chain_for(const ip_hdr *h, bool out, bool first) {
  for (frag_chain *c = g_chains; c; c = c->next)
    if (c->src == h->src && c->dst == h->dst && c->proto == h->proto && c->id == h->id) return c;
  if (!first && g_frag_mem + kChainCost > kFragMemCap) return nullptr;
  auto *c = static_cast<frag_chain *>(net_zalloc(sizeof(frag_chain)));
  if (!c) {
    nat_stats.drop_no_memory++;
    return nullptr;
  }
  c->src = h->src;
  c->dst = h->dst;
  c->proto = h->proto;
  c->id = h->id;
  c->out = out;
  charge(c, kChainCost, true);
  c->next = g_chains;
  g_chains = c;
  // The chain ages on "arp_nat tick", which sleeps while nothing is held.
  net_task_wake(NET_TASK_ARP_TICK);
  return c;
}

// Holds p in the chain's first free slot; false (p not taken) without room.
bool hold(frag_chain *c, net_pkt *p, bool over_cap_ok) {
  frag_block **bp = &c->blocks;
  for (; *bp; bp = &(*bp)->next)
    for (net_pkt *&q : (*bp)->pkts)
      if (!q) {
        if (!charge(c, p->pkt_len, over_cap_ok)) return false;
        q = p;
        return true;
      }
  if (!over_cap_ok && g_frag_mem + kBlockCost + p->pkt_len > kFragMemCap) return false;
  auto *b = static_cast<frag_block *>(net_zalloc(sizeof(frag_block)));
  if (!b) {
    nat_stats.drop_no_memory++;
    return false;
  }
  charge(c, kBlockCost, true);
  charge(c, p->pkt_len, true);
  b->pkts[0] = p;
  *bp = b;
  return true;
}

void note_passed(frag_chain *c, const net_pkt *p) {
  c->passed += payload_of(p);
}

bool complete(const frag_chain *c) { return c->total != 0 && c->passed >= c->total; }

// A fragment after the first: only its addresses change.
int send_translated_fragment(frag_chain *c, net_pkt *p) {
  ip_hdr *h = reinterpret_cast<ip_hdr *>(p->data);
  if (c->out) {
    h->src = c->new_addr;
    nat_stats.pkts_out++;
    nat_stats.bytes_out += p->pkt_len;
  } else {
    h->dst = c->new_addr;
    nat_stats.pkts_in++;
    nat_stats.bytes_in += p->pkt_len;
  }
  if (c->entry) c->entry->last_used = g_nat.clock;
  return forward(p);
}

// Takes the held packets out in arrival order.
net_pkt *take_held(frag_chain *c, uint32_t *count) {
  net_pkt *head = nullptr, **tail = &head;
  for (frag_block *b = c->blocks; b; b = b->next)
    for (net_pkt *&q : b->pkts)
      if (q) {
        note_passed(c, q);
        g_frag_mem -= q->pkt_len;
        c->charged -= q->pkt_len;
        q->qlink = nullptr;
        *tail = q;
        tail = &q->qlink;
        q = nullptr;
        (*count)++;
      }
  return head;
}

// The first fragment, or a whole datagram: headers made contiguous and
// translated by direction.
int translate_first(net_pkt **pp, uint32_t hlen, bool out) {
  if (!headers_ready(pp, hlen)) {
    nat_stats.drop_header++;
    net_pkt_free(*pp);
    return 0;
  }
  net_pkt *p = *pp;
  if (out) return nat_translate_out(p, hlen, outside_for(reinterpret_cast<const ip_hdr *>(p->data)->src));
  return nat_translate_in(p, hlen);
}

}  // namespace

// A fragment of a translated flow. 1: p goes on to the module's own input
// (with *list held back packets of a released chain); 0: consumed.
int fragment_input(net_pkt **pp, net_pkt **list, uint32_t *count, bool out) {
  net_pkt *p = *pp;
  const ip_hdr *h = reinterpret_cast<const ip_hdr *>(p->data);
  const uint16_t frag = net_htons(h->frag);
  const bool first = (frag & NET_IP_OFFMASK) == 0;
  frag_chain *c = chain_for(h, out, first);
  if (!c) {
    nat_stats.drop_fragment++;
    net_pkt_free(p);
    return 0;
  }
  if (!(frag & NET_IP_MF)) c->total = (frag & NET_IP_OFFMASK) * 8u + payload_of(p);
  if (c->flags & kChainReleased) {
    // Not for the tethered host: the module's own reassembly takes it.
    note_passed(c, p);
    if (complete(c)) free_chain(c);
    return 1;
  }
  if (c->flags & kChainFirstSeen) {
    note_passed(c, p);
    const bool done = complete(c);
    const int rc = send_translated_fragment(c, p);
    if (done) free_chain(c);
    return rc;
  }
  if (!first) {
    if (!hold(c, p, false)) {
      nat_stats.drop_fragment++;
      net_pkt_free(p);
    }
    return 0;
  }
  // The first fragment: translated as a whole datagram would be, the ones
  // held before it follow.
  c->flags |= kChainFirstSeen;
  const uint32_t payload = payload_of(p);
  g_used = nullptr;
  g_used_addr = 0;
  const int rc = translate_first(pp, (h->ver_ihl & 0x0Fu) * 4u, out);
  if (rc == 1 && g_used_addr == 0) {
    // Nothing matched: this datagram is the module's own, held ones too.
    c->flags |= kChainReleased;
    c->passed += payload;
    if (list) *list = take_held(c, count);
    if (complete(c)) free_chain(c);
    return 1;
  }
  if (g_used_addr == 0) {
    free_chain(c);  // the translation failed and dropped the first fragment
    return 0;
  }
  c->entry = g_used;
  c->new_addr = g_used_addr;
  c->passed += payload;
  uint32_t n = 0;
  for (net_pkt *held = take_held(c, &n); held;) {
    net_pkt *next = held->qlink;
    held->qlink = nullptr;
    send_translated_fragment(c, held);
    held = next;
  }
  if (complete(c)) free_chain(c);
  return 0;
}


void frag_age() {
  for (frag_chain *c = g_chains; c;) {
    frag_chain *next = c->next;
    if (++c->age >= kChainMaxAge) free_chain(c);
    c = next;
  }
}

void frag_free_all() {
  while (g_chains) free_chain(g_chains);
}

bool frag_busy() { return g_chains != nullptr; }

}  // namespace nat_core
