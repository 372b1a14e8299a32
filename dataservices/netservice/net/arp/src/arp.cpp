// ARP (RFC 826) over the stack's Ethernet-type interfaces: the table, the
// packets held while a next hop resolves, requests, replies and ageing.
// Callers hold lock 4; the timer takes it by trying.
#include <string.h>

#include "arp.h"
#include "ipv4.h"
#include "net_os.h"

arp_entry arp_table[ARP_ENTRIES];
arp_mib arp_stats;

namespace {

constexpr uint32_t kSecond = NET_CTICKS_PER_SEC;
constexpr uint32_t kResolved = 0xFFFFFFFFu;
constexpr uint32_t kEther = 14;
constexpr uint8_t kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

arp_entry *g_cache;
uint32_t g_cache_until;

bool passed(uint32_t t, uint32_t now) { return static_cast<int32_t>(t - now) <= 0; }
bool is_mcast(uint32_t a) { return (net_htonl(a) & 0xF0000000u) == 0xE0000000u; }

void drop_queue(arp_entry *e) {
  while (net_pkt *p = static_cast<net_pkt *>(net_queue_get(&e->pending))) net_pkt_free(p);
}

void free_entry(arp_entry *e) {
  drop_queue(e);
  if (g_cache == e) g_cache = nullptr;
  memset(e, 0, sizeof *e);
}

int link_out(net_iface *ifp, net_pkt *p) {
  if (ifp->pkt_send) return ifp->pkt_send(p);
  if (ifp->raw_send) {
    int rc = ifp->raw_send(ifp, p->data, p->pkt_len);
    net_pkt_free(p);
    return rc;
  }
  net_pkt_free(p);
  return NET_ERR_LINK;
}

// Puts the Ethernet header in front of an IPv4 datagram and sends it.
int frame_out(net_iface *ifp, net_pkt *p, const uint8_t *dest) {
  p->data -= kEther;
  p->data_len += kEther;
  p->pkt_len += kEther;
  memcpy(p->data, dest, 6);
  memcpy(p->data + 6, ifp->mib.ifPhysAddress, 6);
  p->data[12] = 0x08;
  p->data[13] = 0x00;
  return link_out(ifp, p);
}

net_pkt *arp_frame(net_iface *ifp, uint16_t op, const uint8_t *eth_dest, const uint8_t *target_hw, uint32_t target_ip) {
  net_pkt *p = net_pkt_alloc(42 + 18, 1);  // room for a link that pads short frames
  if (!p) return nullptr;
  uint8_t *f = p->data;
  memcpy(f, eth_dest, 6);
  memcpy(f + 6, ifp->mib.ifPhysAddress, 6);
  f[12] = 0x08;
  f[13] = 0x06;
  const uint8_t fixed[8] = {0x00, 0x01, 0x08, 0x00, 6, 4, static_cast<uint8_t>(op >> 8), static_cast<uint8_t>(op)};
  memcpy(f + 14, fixed, 8);
  memcpy(f + 22, ifp->mib.ifPhysAddress, 6);
  memcpy(f + 28, &ifp->addr, 4);
  memcpy(f + 32, target_hw, 6);
  memcpy(f + 38, &target_ip, 4);
  p->pkt_len = p->data_len = 42;
  p->iface = ifp;
  p->link_type = NET_LINK_ARP;
  return p;
}

arp_entry *find(uint32_t addr, const net_iface *ifp) {
  for (arp_entry &e : arp_table)
    if (e.addr == addr && (!ifp || e.iface == ifp)) return &e;
  return nullptr;
}

arp_entry *take_entry() {
  arp_entry *victim = nullptr;
  for (arp_entry &e : arp_table) {
    if (!e.addr) return &e;
    if (!victim || static_cast<int32_t>(e.hold - victim->hold) < 0) victim = &e;
  }
  free_entry(victim);
  return victim;
}

void send_queued(arp_entry *e) {
  while (net_pkt *p = static_cast<net_pkt *>(net_queue_get(&e->pending))) frame_out(e->iface, p, e->hw);
}

bool special_hw(const net_iface *ifp, uint32_t hop, const uint8_t **hw) {
  if (hop == 0xFFFFFFFFu || hop == ifp->bcast || hop == ifp->bcast_all || is_mcast(hop)) {
    *hw = kBroadcast;
    return true;
  }
  if (hop == net_htonl(0x7F000001u)) {
    *hw = ifp->mib.ifPhysAddress;
    return true;
  }
  return false;
}

}  // namespace

extern "C" int arp_send_request(arp_entry *e) {
  net_iface *ifp = e->iface;
  if (e->addr == ifp->addr && (e->addr & 0xFFu) != 127u) return NET_ERR_NO_ROUTE;
  if (net_pkt_free_count() <= 1) {
    drop_queue(e);
    return NET_ERR_FULL;
  }
  static const uint8_t zero[6] = {0};
  net_pkt *p = arp_frame(ifp, 1, kBroadcast, zero, e->addr);
  if (!p) {
    drop_queue(e);
    return NET_ERR_FULL;
  }
  arp_stats.requests_out++;
  e->requests++;
  e->retry = net_cticks() + kSecond;
  link_out(ifp, p);
  return 0;
}

extern "C" int arp_resolve_send(net_pkt *packet, uint32_t hop) {
  net_iface *ifp = packet->iface;
  net_pkt *p = net_pkt_alloc(packet->pkt_len + kEther, 1);
  if (!p) {
    arp_stats.out_discards++;
    net_pkt_free(packet);
    return NET_ERR_FULL;
  }
  p->data = p->buf_start + kEther;
  net_pkt_read(packet, 0, p->data, static_cast<int32_t>(packet->pkt_len));
  p->pkt_len = p->data_len = packet->pkt_len;
  p->iface = ifp;
  p->fhost = hop;
  p->link_type = NET_LINK_IPV4;
  net_pkt_free(packet);
  if (hop == 0 || !ifp) {
    net_pkt_free(p);
    return NET_ERR_FULL;
  }
  uint32_t now = net_cticks();
  if (g_cache && g_cache->addr == hop && g_cache->iface == ifp && !passed(g_cache_until, now) &&
      g_cache->retry == kResolved) {
    g_cache->hold = now + kSecond;
    return frame_out(ifp, p, g_cache->hw);
  }
  const uint8_t *hw = nullptr;
  if (special_hw(ifp, hop, &hw)) return frame_out(ifp, p, hw);
  arp_entry *e = find(hop, ifp);
  if (e && e->retry == kResolved && !e->pending.head) {
    g_cache = e;
    g_cache_until = now + kSecond;
    e->hold = now + kSecond;
    return frame_out(ifp, p, e->hw);
  }
  if (e) {
    if (net_pkt_free_count() < 3) drop_queue(e);
    net_queue_put(&e->pending, p);
    return 1;
  }
  e = take_entry();
  e->addr = hop;
  e->iface = ifp;
  e->expiry = now + ARP_LIFETIME;
  e->hold = now + kSecond;
  e->retry = now + kSecond;
  e->requests = 0;
  net_task_wake(NET_TASK_ARP_TICK);
  net_queue_put(&e->pending, p);
  arp_send_request(e);
  return 1;
}

extern "C" int arp_input(net_pkt *p) {
  net_iface *ifp = p->iface;
  uint8_t a[28];
  if (!ifp || net_pkt_read(p, 0, a, 28) != 28 || a[0] != 0 || a[1] != 1 || a[2] != 0x08 || a[3] != 0 || a[4] != 6 ||
      a[5] != 4) {
    net_pkt_free(p);
    return 2;
  }
  uint16_t op = static_cast<uint16_t>((a[6] << 8) | a[7]);
  if (op == 1)
    arp_stats.requests_in++;
  else
    arp_stats.replies_in++;
  uint32_t sender, target;
  memcpy(&sender, a + 14, 4);
  memcpy(&target, a + 24, 4);
  if (ifp->addr && sender == ifp->addr) {
    if (op == 1)
      arp_stats.conflicts_in_requests++;
    else
      arp_stats.conflicts_in_replies++;
    net_pkt_free(p);
    return 0;
  }
  bool for_us = ifp->addr && target == ifp->addr;
  if (for_us && op == 1) {
    // The requester's frame source lies in the Ethernet header in front.
    const uint8_t *eth_src = net_pkt_room_front(p) >= 8 ? p->data - 8 : a + 8;
    net_pkt *r = arp_frame(ifp, 2, eth_src, a + 8, sender);
    if (r) {
      arp_stats.replies_out++;
      link_out(ifp, r);
    }
  }
  arp_entry *e = find(sender, ifp);
  if (!for_us && !e) {
    net_pkt_free(p);
    return 2;
  }
  if (sender == 0) {
    net_pkt_free(p);
    return 2;
  }
  uint32_t now = net_cticks();
  if (!e) {
    e = take_entry();
    e->addr = sender;
    e->iface = ifp;
    e->expiry = now + ARP_LIFETIME;
  }
  memcpy(e->hw, a + 8, 6);
  e->hold = now + kSecond;
  e->retry = kResolved;
  send_queued(e);
  net_pkt_free(p);
  return -1;
}

extern "C" void arp_timer(void) {
  if (net_lock(NET_LOCK_CORE, 0) != 0) return;
  uint32_t now = net_cticks();
  for (arp_entry &e : arp_table) {
    if (!e.addr) continue;
    if (passed(e.expiry, now)) {
      drop_queue(&e);
      if (passed(e.hold, now)) {
        free_entry(&e);
        continue;
      }
    }
    if (e.retry == kResolved || (e.flags & ARP_F_SPECIAL) || !passed(e.retry, now)) continue;
    if (e.requests < 3)
      arp_send_request(&e);
    else
      free_entry(&e);
  }
  net_unlock(NET_LOCK_CORE);
}

extern "C" int arp_busy(void) {
  if (net_lock(NET_LOCK_CORE, 0) != 0) return -1;
  int busy = 0;
  for (const arp_entry &e : arp_table)
    if (e.addr) busy = -1;
  net_unlock(NET_LOCK_CORE);
  return busy;
}

extern "C" int arp_flush(uint32_t address, net_iface *ifp) {
  int n = 0;
  for (arp_entry &e : arp_table)
    if (e.addr && ((address && e.addr == address) || (ifp && e.iface == ifp))) {
      free_entry(&e);
      n++;
    }
  return n;
}

extern "C" int arp_holds_packet(const net_pkt *p) {
  for (const arp_entry &e : arp_table)
    for (const net_pkt *q = static_cast<const net_pkt *>(e.pending.head); q; q = q->qlink)
      if (q == p) return 1;
  return 0;
}

extern "C" int arp_iface_present(void) {
  for (net_iface *ifp : net_ifaces)
    if (ifp && ifp->mib.ifType == NET_IF_ETHER) return 1;
  return 0;
}

extern "C" void arp_reset(void) {
  for (arp_entry &e : arp_table)
    if (e.addr) free_entry(&e);
  memset(arp_table, 0, sizeof arp_table);
  memset(&arp_stats, 0, sizeof arp_stats);
  g_cache = nullptr;
}
