// Raw IP endpoints: whole IPv4 datagrams of one protocol (or of every
// protocol) to the sockets that opened them, each matching endpoint but
// the last getting a copy. Runs under net_lock 4.
#include <string.h>

#include "ipv4.h"
#include "ipv6.h"
#include "net_os.h"
#include "raw.h"

raw_endpoint *raw_endpoints;

namespace {

bool refuses(const raw_endpoint *e, uint32_t src) {
  if (e->protocol != 255) return false;
  for (const raw_filter4 *f = e->filter4; f; f = f->next)
    if (f->addr == src) return false;
  return true;
}

bool refuses6(const raw_endpoint *e, const uint8_t *src) {
  if (e->protocol != 255) return false;
  for (const raw_filter6 *f = e->filter6; f; f = f->next)
    if (memcmp(f->addr, src, 16) == 0) return false;
  return true;
}

const uint8_t kAny6[16] = {};

bool any6(const uint8_t *a) { return memcmp(a, kAny6, 16) == 0; }

bool family_of(const raw_endpoint *e, uint8_t family) {
  const auto *so = static_cast<const sock_record *>(e->user);
  return !so || so->so_family == family;
}

}  // namespace

extern "C" raw_endpoint *raw_open(uint8_t protocol, uint32_t local_v4, uint32_t foreign_v4, raw_upcall_fn upcall,
                                  void *user) {
  net_lock_guard l(NET_LOCK_CORE);
  auto *e = static_cast<raw_endpoint *>(net_zalloc(sizeof(raw_endpoint)));
  if (!e) return nullptr;
  e->protocol = protocol;
  e->laddr = local_v4;
  e->faddr = foreign_v4;
  e->upcall = upcall;
  e->user = user;
  e->next = raw_endpoints;
  raw_endpoints = e;
  return e;
}

extern "C" raw_endpoint *raw6_open(uint8_t protocol, const uint8_t *local_v6, const uint8_t *foreign_v6,
                                   raw_upcall_fn upcall, void *user) {
  raw_endpoint *e = raw_open(protocol, 0, 0, upcall, user);
  if (!e) return nullptr;
  if (local_v6) memcpy(e->laddr6, local_v6, 16);
  if (foreign_v6) memcpy(e->faddr6, foreign_v6, 16);
  return e;
}

extern "C" void raw_close(raw_endpoint *e) {
  net_lock_guard l(NET_LOCK_CORE);
  for (raw_endpoint **p = &raw_endpoints; *p; p = &(*p)->next) {
    if (*p != e) continue;
    *p = e->next;
    while (e->filter4) {
      raw_filter4 *f = e->filter4;
      e->filter4 = f->next;
      net_free(f);
    }
    while (e->filter6) {
      raw_filter6 *f = e->filter6;
      e->filter6 = f->next;
      net_free(f);
    }
    net_free(e);
    return;
  }
}

extern "C" int raw_input(net_pkt *p) {
  const ip_hdr *h = reinterpret_cast<const ip_hdr *>(p->data);
  const uint32_t src = h->src, dst = h->dst;
  const uint8_t proto = h->proto;
  raw_endpoint *last = nullptr;
  for (raw_endpoint *e = raw_endpoints; e; e = e->next) {
    if (e->protocol != 0 && e->protocol != 255 && e->protocol != proto) continue;
    if (!family_of(e, 2) || !e->upcall) continue;
    if (e->protocol == 255 && !e->laddr) continue;
    if (e->laddr && e->laddr != dst) continue;
    if (e->faddr && e->faddr != src) continue;
    if (last && !refuses(last, src)) {
      net_pkt *copy = net_pkt_duplicate(p);
      if (copy) {
        copy->iface = p->iface;
        if (last->upcall(copy, last->user) != 0) net_pkt_free(copy);
      }
    }
    last = e;
  }
  if (!last || refuses(last, src)) {
    ip_stats.ipInUnknownProtos++;
    if (ip_stats.ipInDelivers) ip_stats.ipInDelivers--;
    return NET_ERR_PARAM;
  }
  // A refusal (no room on the socket) is the upcall's own result: the
  // protocol has a taker, so the caller frees it without an answer.
  int rc = last->upcall(p, last->user);
  if (rc != 0 && ip_stats.ipInDelivers) ip_stats.ipInDelivers--;
  return rc;
}

// The IPv6 counterpart: the packet starts at its IPv6 header, the upper
// layer's header at offset with the next-header value given.
extern "C" int raw6_input(net_pkt *p, uint32_t offset, uint8_t next_header) {
  uint8_t h[40];
  if (net_pkt_read(p, 0, h, 40) != 40) return NET_ERR_PARAM;
  const uint8_t *src = h + 8, *dst = h + 24;
  p->proto5 = offset;
  raw_endpoint *last = nullptr;
  for (raw_endpoint *e = raw_endpoints; e; e = e->next) {
    if (e->protocol != 0 && e->protocol != 255 && e->protocol != next_header) continue;
    if (!family_of(e, 3) || !e->upcall) continue;
    if (e->protocol == 255 && any6(e->laddr6)) continue;
    if (!any6(e->laddr6) && memcmp(e->laddr6, dst, 16) != 0) continue;
    if (!any6(e->faddr6) && memcmp(e->faddr6, src, 16) != 0) continue;
    if (last && !refuses6(last, src)) {
      net_pkt *copy = net_pkt_duplicate(p);
      if (copy) {
        copy->iface = p->iface;
        copy->proto5 = offset;
        if (last->upcall(copy, last->user) != 0) net_pkt_free(copy);
      }
    }
    last = e;
  }
  if (!last || refuses6(last, src)) return NET_ERR_PARAM;
  return last->upcall(p, last->user) != 0 ? -10 : 0;
}

extern "C" net_pkt *raw6_alloc(uint32_t length, int header_included) {
  uint32_t head = (header_included ? 0u : 40u) + net_max_link_hdr;
  net_pkt *p = net_pkt_alloc(((length + 1u) & ~1u) + head, 1);
  if (!p) return nullptr;
  p->data = p->buf_start + head;
  return p;
}

extern "C" int raw6_send(const uint8_t *dst, uint32_t index, net_pkt *p, uint8_t next_header) {
  net_lock_guard l(NET_LOCK_CORE);
  if (!p) return NET_ERR_PARAM;
  if (!dst) {
    net_pkt_free(p);
    return NET_ERR_PARAM;
  }
  const bool link_local = dst[0] == 0xFE && (dst[1] & 0xC0) == 0x80;
  if (link_local && !p->iface) p->iface = index == 0 ? net_ifaces[0] : index <= NET_IFACES ? net_ifaces[index - 1] : nullptr;
  const uint8_t *src = ip6_src_select(dst, p->iface);
  if (!src || p->pkt_len > 0xFFFFu) {
    net_pkt_free(p);
    return NET_ERR_UNREACHABLE;
  }
  net_iface *ifp = p->iface;
  p = net_pkt_headroom(p, 40 + net_max_link_hdr);
  if (!p) return NET_ERR_NO_BUFFER;
  p->iface = ifp;
  const uint32_t length = p->pkt_len;
  p->data -= 40;
  p->data_len += 40;
  p->pkt_len += 40;
  uint8_t *h = p->data;
  memset(h, 0, 40);
  h[4] = static_cast<uint8_t>(length >> 8);
  h[5] = static_cast<uint8_t>(length);
  h[6] = next_header;
  memcpy(h + 8, src, 16);
  memcpy(h + 24, dst, 16);
  if (dst[0] == 0xFF) p->flags |= NET_PKT_F_MCAST;
  // Version, hop limit and routing from IPv6 output; the length is ours.
  return ip6_send(p, 0xfd);
}

extern "C" int raw6_send_hdr(net_pkt *p) {
  net_lock_guard l(NET_LOCK_CORE);
  return ip6_send(p, 0x08);
}

extern "C" net_pkt *raw_alloc(uint32_t length, int header_included) {
  uint32_t head = (header_included ? 0u : 20u) + net_max_link_hdr;
  net_pkt *p = net_pkt_alloc(((length + 1u) & ~1u) + head, 1);
  if (!p) return nullptr;
  p->data = p->buf_start + head;
  return p;
}

extern "C" uint32_t raw_max_payload(int header_included) {
  // A raw datagram is one buffer: the largest a pool has, at most 65535.
  int32_t cap = 0;
  for (uint32_t i = 0; i < net_pkt_total.pools; i++)
    if (net_pkt_pools[i].size > cap) cap = net_pkt_pools[i].size;
  uint32_t c = cap > 65535 ? 65535u : static_cast<uint32_t>(cap);
  uint32_t less = (header_included ? 0u : 20u) + net_max_link_hdr;
  return c > less ? c - less : 0;
}

extern "C" uint32_t raw6_max_payload(int header_included) {
  uint32_t v4 = raw_max_payload(1);
  uint32_t less = header_included ? 0u : 40u;
  return v4 > less ? v4 - less : 0;
}

extern "C" void raw_reset(void) {
  while (raw_endpoints) {
    raw_endpoint *e = raw_endpoints;
    raw_endpoints = e->next;
    while (e->filter4) {
      raw_filter4 *f = e->filter4;
      e->filter4 = f->next;
      net_free(f);
    }
    while (e->filter6) {
      raw_filter6 *f = e->filter6;
      e->filter6 = f->next;
      net_free(f);
    }
    net_free(e);
  }
}
