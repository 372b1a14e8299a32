// Neighbour discovery's message input: router solicitations and
// advertisements with the prefix list and autoconfiguration, neighbour
// solicitations and advertisements with duplicate detection's side, and
// redirects. Runs on the stack's task under net_lock 4.
#include <string.h>

#include "ipv6.h"
#include "net_os.h"
#include "ipv6_internal.h"
#include "nd6_internal.h"

using namespace ip6;
using namespace nd6;

namespace {

// Stateless autoconfiguration from a Prefix Information option.
void autoconf(net_iface *ifp, const uint8_t *pi, uint32_t now) {
  const uint8_t len = pi[2], flags = pi[3];
  if (len < 1 || len > 64 || (flags & 0xC0u) != 0xC0u) return;
  if (ifp->mib.ifType != NET_IF_ETHER) return;
  uint8_t a[16] = {};
  const uint8_t *prefix = pi + 16;
  memcpy(a, prefix, len / 8);
  if (len % 8) a[len / 8] = static_cast<uint8_t>(prefix[len / 8] & (0xFF00u >> (len % 8)));
  const uint8_t *mac = ifp->mib.ifPhysAddress;
  a[8] = static_cast<uint8_t>(mac[0] | 0x02u);
  a[9] = mac[1];
  a[10] = mac[2];
  a[11] = 0xFF;
  a[12] = 0xFE;
  a[13] = mac[3];
  a[14] = mac[4];
  a[15] = mac[5];
  nd6_ifinfo *nd = nd6_ifinfo_of(ifp);
  ip6_if_addr *slot = nullptr;
  for (uint32_t k = 1; k < IP6_IF_ADDRS && !slot; k++) {
    ip6_if_addr *e = ip6_addr_slot(ifp, k);
    if (e->in_use && memcmp(e->addr, a, 16) == 0) slot = e;
  }
  if (!slot) {
    const bool ula = (a[0] & 0xFE) == 0xFC;
    if (!(nd->accept_kinds & (ula ? 2u : 1u))) return;
    for (uint32_t k = 1; k < IP6_IF_ADDRS && !slot; k++)
      if (!ip6_addr_slot(ifp, k)->in_use) slot = ip6_addr_entry_add(ifp, k == 1 ? IP6_KIND_GLOBAL : IP6_KIND_GLOBAL2, a);
    if (!slot) return;
  }
  if (slot->flags & IP6_AF_MANUAL) return;
  slot->prefix_len = len;
  slot->flags |= IP6_AF_AUTO;
  slot->preferred_end = nd6_life_end(now, be32(pi + 8));
  slot->valid_end = nd6_life_end(now, be32(pi + 4));
}

void prefix_option(net_iface *ifp, const uint8_t *pi, nd6_prefix **matched, uint32_t now) {
  const uint8_t *prefix = pi + 16;
  const uint8_t len = pi[2];
  if (link_local(prefix) || len > 128) return;
  const uint32_t valid = be32(pi + 4), preferred = be32(pi + 8);
  nd6_prefix *pe = nd6_prefix_lookup(prefix, len, ifp);
  if (!pe) {
    if (valid == 0 || valid < preferred) return;
    // The prefix entry first: only its end takes the address away again, so
    // a full list configures nothing.
    pe = nd6_prefix_add(prefix, len, ifp);
    if (!pe) return;
    pe->valid_end = nd6_life_end(now, valid);
    pe->preferred_end = nd6_life_end(now, preferred);
    pe->flags = static_cast<uint8_t>(pi[3] | ((pi[3] & 0x80u) ? ND6_PF_ONLINK : 0u));
    *matched = pe;
    autoconf(ifp, pi, now);
    return;
  }
  *matched = pe;
  if (valid == 0) {
    nd6_prefix_delete(pe);
    *matched = nullptr;
    return;
  }
  if (preferred > valid) return;
  pe->preferred_end = nd6_life_end(now, preferred);
  const uint32_t new_end = nd6_life_end(now, valid);
  const bool infinite = pe->valid_end == IP6_LIFE_INFINITE;
  const uint32_t remaining = infinite ? IP6_LIFE_INFINITE : pe->valid_end - now;
  // RFC 4862 5.5.3 e): an advertisement cannot cut a lifetime below two
  // hours, so a forged one does not end the prefix at once.
  if (valid * 1ull * kSecond >= kTwoHours || new_end == IP6_LIFE_INFINITE ||
      (!infinite && static_cast<int32_t>(new_end - pe->valid_end) > 0)) {
    pe->valid_end = new_end;
  } else if (infinite || remaining > kTwoHours) {
    pe->valid_end = now + kTwoHours;
  }
  if (pi[3] & 0x80u) pe->flags |= ND6_PF_ONLINK;
  autoconf(ifp, pi, now);
  // The addresses made from it follow the prefix's valid end.
  for (uint32_t k = 1; k < IP6_IF_ADDRS; k++) {
    ip6_if_addr *a = ip6_addr_slot(ifp, k);
    if (a->in_use && (a->flags & IP6_AF_AUTO) && prefix_covers(prefix, len, a->addr)) a->valid_end = pe->valid_end;
  }
}

int rs_input(net_pkt *p, const uint8_t *h, const uint8_t *m, uint32_t n) {
  net_iface *ifp = p->iface;
  if (!nd6_settings.router_mode) return drop(p, 0);
  if (ip6_addr_lookup(h + 8, ifp, nullptr)) return drop(p, 0);
  nd_opts o;
  if (!parse_opts(m + 8, n - 8, &o)) return input_error(p);
  if (!unspecified(h + 8) && o.src_ll) {
    nd6_entry *e = entry_for(ifp, h + 8);
    if (e) {
      learn(e, o.src_ll, net_cticks());
      e->flags |= ND6_F_ONLINK;
      e->flags &= ~ND6_F_ROUTER;
      if (e->queue) send_queue(e);
    }
  }
  ip6_ra_solicited(ifp);
  return drop(p, 0);
}

int ra_input(net_pkt *p, const uint8_t *h, const uint8_t *m, uint32_t n) {
  net_iface *ifp = p->iface;
  if (!link_local(h + 8)) return input_error(p);
  nd_opts o;
  if (!parse_opts(m + 16, n - 16, &o)) return input_error(p);
  const uint32_t now = net_cticks();
  nd6_entry *r = entry_for(ifp, h + 8);
  if (!r) return drop(p, NET_ERR_NO_MEMORY);
  nd6_ifinfo *nd = nd6_ifinfo_of(ifp);
  if (r->state == ND6_NONE) r->state = ND6_STALE;
  r->flags |= ND6_F_ONLINK;
  r->state_time = now;
  const uint16_t lifetime = static_cast<uint16_t>(m[6] << 8 | m[7]);
  const uint8_t rflags = m[5];
  if (lifetime) r->flags |= ND6_F_ROUTER | ND6_F_DEFAULT;
  if (rflags & 0x80u) {
    r->flags |= ND6_F_MANAGED;
    nd->managed = 1;
  }
  if (rflags & 0x40u) {
    r->flags |= ND6_F_OTHER;
    nd->other = 1;
  }
  r->preference = static_cast<uint8_t>((rflags >> 3) & 3u);
  nd6_prefix *matched = nullptr;
  bool learnt = false;
  for (uint32_t i = 16; i < n;) {
    const uint8_t *opt = m + i;
    const uint32_t len = opt[1] * 8u;
    if (opt[0] == 3 && len == 32) prefix_option(ifp, opt, &matched, now);
    if (opt[0] == 5 && len == 8) {
      uint32_t mtu = be32(opt + 4);
      if (mtu >= 1280 && mtu <= (ifp->mtu ? ifp->mtu : 1500)) {
        r->mtu = mtu;
        ifp->ip6_mtu = mtu;
        if (matched) {
          matched->flags &= ~ND6_PF_NEED_FH;
          nd6_settings.frag_header = 0;
        }
      }
    }
    if (opt[0] == 1 && len == 8) learnt = learn(r, opt + 2, now) || learnt;
    i += len;
  }
  const uint32_t retrans = be32(m + 12), reachable = be32(m + 8);
  if (retrans) {
    nd6_settings.retrans_time = (retrans / 1000u) * kSecond;
    if (!nd6_settings.retrans_time) nd6_settings.retrans_time = kSecond;
  }
  if (reachable) {
    nd->reachable = nd6_reachable_time(reachable);
    nd6_settings.reachable = nd->reachable;
    nd->reachable_stamp = now;
  }
  if (m[4]) ip6_default_hop_limit = m[4];
  if (lifetime) {
    r->router_end = now + lifetime * kSecond;
    nd->send_rs = 0;
    ip6_addr_entry_add(ifp, IP6_KIND_ROUTER, h + 8);
  } else {
    r->flags &= ~(ND6_F_ROUTER | ND6_F_DEFAULT);
    unlink_router(r);
    if (nd->default_router == r) nd->default_router = nullptr;
    r->state_time = r->state == ND6_PROBE ? now : now + 4 * kSecond;
  }
  if (r->queue && learnt) {
    send_queue(r);
    if (r->state == ND6_STALE) set_state(r, ND6_DELAY, now);
  }
  nd6_default_router(ifp, nd6_settings.router_policy);
  return drop(p, 0);
}

int ns_input(net_pkt *p, const uint8_t *h, const uint8_t *m, uint32_t n) {
  net_iface *ifp = p->iface;
  nd_opts o;
  if (!parse_opts(m + 24, n - 24, &o)) return input_error(p);
  if (is_lpback(o)) return drop(p, 0);
  const uint8_t *target = m + 8;
  if (multicast(target)) return input_error(p);
  const uint8_t *src = h + 8, *dst = h + 24;
  ip6_if_addr *ours = our_addr(ifp, target);
  const uint32_t now = net_cticks();
  if (unspecified(src)) {
    uint8_t sn[16];
    solicited_node(target, sn);
    if (memcmp(dst, sn, 13) != 0 || o.src_ll) return drop(p, 0);
    if (ours) {
      ours->dad_ns_in++;
      // Our own probe seen again: the link repeats what we send.
      if (ours->dad_ns_in <= ours->dad_sent && !(ours->flags & IP6_AF_DAD_DONE)) return drop(p, 0);
    }
  } else {
    if (!ours) return drop(p, 0);
  }
  if (ours && !(ours->flags & IP6_AF_DAD_DONE)) {
    if (unspecified(src) && multicast(dst)) nd6_dad_duplicate(ifp, ours);
    // A tentative address is not ours to defend yet.
    return drop(p, 0);
  }
  if (!ours) return drop(p, 0);
  nd6_entry *sender = nullptr;
  bool learnt = false;
  if (!unspecified(src) && o.src_ll) {
    sender = entry_for(ifp, src);
    if (sender) {
      sender->flags |= ND6_F_ONLINK;
      learnt = learn(sender, o.src_ll, now);
    }
  }
  uint8_t tgt[16], to[16];
  memcpy(tgt, target, 16);
  memcpy(to, src, 16);
  net_pkt_free(p);
  if (unspecified(to))
    nd6_send_neighbor_advert(ifp, kAllNodes, tgt, 0);
  else
    nd6_send_neighbor_advert(ifp, to, tgt, 1);
  if (sender && learnt && sender->queue) send_queue(sender);
  return 0;
}

int na_input(net_pkt *p, const uint8_t *h, const uint8_t *m, uint32_t n) {
  net_iface *ifp = p->iface;
  nd_opts o;
  if (!parse_opts(m + 24, n - 24, &o)) return input_error(p);
  if (is_lpback(o)) return drop(p, 0);
  const uint8_t *target = m + 8, *src = h + 8, *dst = h + 24;
  const bool r_flag = (m[4] & 0x80u) != 0, s_flag = (m[4] & 0x40u) != 0, o_flag = (m[4] & 0x20u) != 0;
  if (multicast(target)) return input_error(p);
  if (s_flag && multicast(dst)) return input_error(p);
  nd6_work = 1;
  if (ip6_if_addr *ours = our_addr(ifp, target)) {
    if (!(ours->flags & IP6_AF_DAD_DONE)) nd6_dad_duplicate(ifp, ours);
    return drop(p, 0);
  }
  if (o.tgt_ll && o.tgt_ll_len != 1) return drop(p, 0);
  nd6_entry *e = nd6_entry_lookup(target, ifp);
  if (!e) return drop(p, 0);
  const uint32_t now = net_cticks();
  nd6_entry *sender = nd6_entry_lookup(src, ifp);
  if (sender) {
    if (sender->flags & ND6_F_ROUTER) {
      sender->flags |= ND6_F_CONFIRMED;
      if (!r_flag) {
        sender->flags &= ~(ND6_F_ROUTER | ND6_F_DEFAULT);
        unlink_router(sender);
        forget_default(sender);
      }
    } else if (r_flag) {
      sender->flags |= ND6_F_ROUTER | ND6_F_CONFIRMED;
      sender->router_end = 0;
      sender->state_time = now;
    }
  }
  const bool differs = o.tgt_ll && (!(e->flags & ND6_F_LLADDR) || memcmp(e->lladdr, o.tgt_ll, 6) != 0);
  const uint8_t was = e->state;
  bool send = false;
  if (was == ND6_INCOMPLETE) {
    if (o.tgt_ll) {
      memcpy(e->lladdr, o.tgt_ll, 6);
      e->flags |= ND6_F_LLADDR;
      set_state(e, s_flag ? ND6_REACHABLE : ND6_STALE, now);
      send = true;
    }
  } else if (o.tgt_ll) {
    uint8_t next = was;
    bool store = false;
    if (!s_flag && !o_flag) {
      if (was == ND6_REACHABLE && differs) next = ND6_STALE;
    } else if (!s_flag && o_flag) {
      if (differs && was != ND6_STALE) next = ND6_STALE;
      store = differs;
    } else if (s_flag && o_flag) {
      next = ND6_REACHABLE;
      store = differs;
    } else {
      if (was == ND6_REACHABLE && differs)
        next = ND6_STALE;
      else if (!differs)
        next = ND6_REACHABLE;
    }
    if (store) {
      memcpy(e->lladdr, o.tgt_ll, 6);
      e->flags |= ND6_F_LLADDR;
    }
    if (next != was || store) set_state(e, next, now);
  } else if (s_flag) {
    set_state(e, ND6_REACHABLE, now);
  }
  if (sender && sender != e && s_flag) set_state(sender, ND6_REACHABLE, now);
  net_pkt_free(p);
  if (send && e->queue) send_queue(e);
  // Destinations waiting for this router go out through it.
  if (sender && (sender->flags & (ND6_F_LLADDR | ND6_F_ROUTER | ND6_F_NEXT_HOP)) ==
                    (ND6_F_LLADDR | ND6_F_ROUTER | ND6_F_NEXT_HOP)) {
    for (nd6_entry *d = g_used_head; d; d = d->next) {
      if (d->router != sender || !d->queue || !global_or_ula(d->addr)) continue;
      memcpy(d->lladdr, sender->lladdr, 6);
      d->flags |= ND6_F_LLADDR;
      set_state(d, ND6_REACHABLE, now);
      send_queue(d);
    }
  }
  return 0;
}

int redirect_input(net_pkt *p, const uint8_t *h, const uint8_t *m, uint32_t n) {
  net_iface *ifp = p->iface;
  const uint8_t *src = h + 8, *target = m + 8, *dest = m + 24;
  if (!link_local(src)) return drop(p, 0);
  nd_opts o;
  if (!parse_opts(m + 40, n - 40, &o)) return input_error(p);
  if (multicast(dest)) return input_error(p);
  const bool same = memcmp(target, dest, 16) == 0;
  if (!link_local(target) && !same) return drop(p, 0);
  const uint32_t now = net_cticks();
  nd6_entry *r = nd6_entry_lookup(src, ifp);
  const bool r_new = !r;
  if (!r && (r = nd6_entry_create(ifp, src)) != nullptr) set_state(r, ND6_INCOMPLETE, now);
  if (!r) return drop(p, NET_ERR_NO_MEMORY);
  nd6_entry *d = nd6_entry_lookup(dest, ifp);
  const bool d_new = !d;
  if (!d && (d = nd6_entry_create(ifp, dest)) != nullptr) set_state(d, ND6_STALE, now);
  // Making an entry may take the oldest one: the router's must survive.
  const auto still = [](const nd6_entry *e, const uint8_t *a) { return e->in_use && memcmp(e->addr, a, 16) == 0; };
  if (!d || !still(r, src)) {
    if (d && d_new) nd6_entry_free(d);
    if (r_new && still(r, src)) nd6_entry_free(r);
    return drop(p, NET_ERR_NO_MEMORY);
  }
  // Only the router the destination's packets go through may redirect them.
  nd6_entry *current = d->router ? d->router : nd6_default_router(ifp, nd6_settings.router_policy);
  if (current != r) {
    if (d_new) nd6_entry_free(d);
    if (r_new) nd6_entry_free(r);
    return drop(p, 0);
  }
  nd6_entry *t = same ? d : nd6_entry_lookup(target, ifp);
  const bool t_new = !t;
  if (!t && (t = nd6_entry_create(ifp, target)) != nullptr) set_state(t, ND6_NONE, now);
  if (!t || !still(d, dest) || !still(r, src)) return drop(p, NET_ERR_NO_MEMORY);
  d->state_time = now;
  if (o.tgt_ll) {
    const bool differs = t_new || !(t->flags & ND6_F_LLADDR) || memcmp(t->lladdr, o.tgt_ll, 6) != 0;
    t->flags |= ND6_F_LLADDR;
    if (!same) t->flags |= ND6_F_ROUTER;
    if (differs) {
      memcpy(t->lladdr, o.tgt_ll, 6);
      memcpy(d->lladdr, o.tgt_ll, 6);
      d->flags |= ND6_F_LLADDR;
      set_state(t, ND6_STALE, now);
      set_state(d, ND6_STALE, now);
      if (t->queue) send_queue(t);
    }
  }
  if (!same) {
    t->flags |= ND6_F_ROUTER | ND6_F_NEXT_HOP;
    d->router = t;
    d->flags &= ~ND6_F_ONLINK;
    if (t->flags & ND6_F_LLADDR) {
      memcpy(d->lladdr, t->lladdr, 6);
      d->flags |= ND6_F_LLADDR;
      d->state = t->state;
      if (d->queue) send_queue(d);
    }
  } else {
    d->flags |= ND6_F_ONLINK;
    d->flags &= ~ND6_F_ROUTER;
    d->router = nullptr;
    if (!o.tgt_ll && !(d->flags & ND6_F_LLADDR)) set_state(d, ND6_INCOMPLETE, now - nd6_settings.retrans_time);
    for (nd6_prefix *pe = g_pfx_head; pe; pe = pe->next)
      if (pe->iface == ifp && prefix_covers(pe->prefix, pe->length, src)) pe->flags |= ND6_PF_ONLINK;
    if (d->queue && (d->flags & ND6_F_LLADDR)) send_queue(d);
  }
  return drop(p, 0);
}

}  // namespace

extern "C" int nd6_input(net_pkt *p, uint32_t offset) {
  net_iface *ifp = p->iface;
  if (!ifp || ifp->mib.ifType == 24) return drop(p, 0);
  uint8_t h[40];
  net_pkt_read(p, 0, h, 40);
  if (h[7] != 255) return drop(p, 0);
  const uint32_t n = p->pkt_len - offset;
  uint8_t m[kMaxMessage];
  if (n < 8 || n > kMaxMessage) return input_error(p);
  net_pkt_read(p, static_cast<int32_t>(offset), m, static_cast<int32_t>(n));
  const uint8_t type = m[0];
  if (type != 135 && memcmp(h + 8, kAny, 6) == 0) return drop(p, 0);
  if (type < 133 || type > 137) return drop(p, 0);
  static constexpr uint32_t fixed[5] = {8, 16, 24, 24, 40};
  count_in(ifp, type);
  if (m[1] != 0 || n < fixed[type - 133]) return input_error(p);
  switch (type) {
  case 133: return rs_input(p, h, m, n);
  case 134: return ra_input(p, h, m, n);
  case 135: return ns_input(p, h, m, n);
  case 136: return na_input(p, h, m, n);
  default: return redirect_input(p, h, m, n);
  }
}
