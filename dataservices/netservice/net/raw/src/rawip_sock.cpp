// Raw IP sockets on raw endpoints: their user requests, the upcall that
// queues a datagram with its sender, the all-protocols endpoints and their
// source filters. The socket's protocol control block is its endpoint.
#include <string.h>

#include "ipv4.h"
#include "ipv6.h"
#include "net_socket.h"
#include "raw.h"
#include "zubo_socket.h"

namespace {

bool address_is_ours(uint32_t a) {
  for (net_iface *ifp : net_ifaces)
    if (ifp && ifp->addr == a) return true;
  return false;
}

raw_endpoint *all_proto_on(uint32_t addr, const raw_endpoint *except) {
  for (raw_endpoint *e = raw_endpoints; e; e = e->next)
    if (e != except && e->protocol == 255 && e->laddr == addr) return e;
  return nullptr;
}

bool link_up(const net_iface *ifp) { return ifp && ifp->mib.ifOperStatus == NET_IF_UP; }

net_iface *broadcast_iface(uint32_t laddr) {
  for (net_iface *ifp : net_ifaces)
    if (ifp && laddr && ifp->addr == laddr) return ifp;
  for (net_iface *ifp : net_ifaces)
    if (ifp && (ifp->flags & NET_IF_F_ETHER_UP) && link_up(ifp)) return ifp;
  for (net_iface *ifp : net_ifaces)
    if (ifp && link_up(ifp) && !(ifp->flags & NET_IF_F_LOOP)) return ifp;
  return nullptr;
}

uint32_t chain_len(const mbuf *m) {
  uint32_t n = 0;
  for (; m; m = m->m_next) n += m->m_len;
  return n;
}

int bind4(sock_record *so, raw_endpoint *e, const mbuf *address) {
  if (address->m_len != sizeof(net_sockaddr_in)) return SOE_INVAL;
  net_sockaddr_in sin;
  memcpy(&sin, address->m_data, sizeof sin);
  if (e->protocol == 255) {
    if (!sin.sin_addr || all_proto_on(sin.sin_addr, e)) return SOE_INVAL;
  } else if (sin.sin_addr && all_proto_on(sin.sin_addr, nullptr)) {
    return SOE_INVAL;
  }
  if (sin.sin_addr && !address_is_ours(sin.sin_addr)) return NET_EADDRNOTAVAIL;
  (void)so;
  e->laddr = sin.sin_addr;
  return 0;
}

int connect4(sock_record *so, raw_endpoint *e, const mbuf *address) {
  if (e->protocol == 255) return SOE_INVAL;
  if (address->m_len != sizeof(net_sockaddr_in)) return SOE_INVAL;
  net_sockaddr_in sin;
  memcpy(&sin, address->m_data, sizeof sin);
  e->faddr = sin.sin_addr;
  if (sin.sin_addr)
    so->so_state |= SS_ISCONNECTED;
  else
    so->so_state &= static_cast<uint16_t>(~SS_ISCONNECTED);
  sockbuf_flush(&so->so_rcv);
  return 0;
}

int send4(sock_record *so, raw_endpoint *e, mbuf *data, const mbuf *address) {
  uint32_t dst = e->faddr;
  if (address) {
    if (so->so_state & SS_ISCONNECTED) return SOE_ISCONN;
    if (address->m_len != sizeof(net_sockaddr_in)) return SOE_INVAL;
    net_sockaddr_in sin;
    memcpy(&sin, address->m_data, sizeof sin);
    dst = sin.sin_addr;
  } else if (!(so->so_state & SS_ISCONNECTED)) {
    return SOE_NOTCONN;
  }
  const int hdrincl = (so->so_options & SO_HDRINCL) ? 1 : 0;
  uint32_t length = chain_len(data);
  if (length > raw_max_payload(hdrincl)) return SOE_MSGSIZE;
  if (hdrincl && length < 20) return SOE_INVAL;
  net_pkt *p = raw_alloc(length, hdrincl);
  if (!p) return SOE_NOBUFS;
  uint32_t off = 0;
  for (const mbuf *m = data; m; m = m->m_next) {
    memcpy(p->data + off, m->m_data, m->m_len);
    off += m->m_len;
  }
  p->data_len = p->pkt_len = length;
  net_iface *ifp = nullptr;
  if (dst == 0xFFFFFFFFu) {
    ifp = broadcast_iface(e->laddr);
    if (!ifp) {
      net_pkt_free(p);
      return NET_EADDRNOTAVAIL;
    }
    p->iface = ifp;
  }
  p->proto[0] = reinterpret_cast<uint32_t>(so->so_mc_opts);
  p->opts = so->so_ip_opts;
  if (so->so_mc_opts) p->flags |= NET_PKT_F_MCAST;
  p->fhost = dst;
  int rc;
  if (hdrincl) {
    // The caller's header is checked for the length it claims: IPv4 output
    // sends what the header says.
    ip_hdr *h = reinterpret_cast<ip_hdr *>(p->data);
    uint32_t hlen = (h->ver_ihl & 0x0Fu) * 4u;
    if ((h->ver_ihl >> 4) != 4 || hlen < 20 || hlen > length) {
      net_pkt_free(p);
      return SOE_INVAL;
    }
    h->total_len = net_htons(static_cast<uint16_t>(length));
    rc = ipv4_output_raw(p);
  } else {
    uint32_t src = e->laddr;
    if (!src) src = ip_src_for(dst);
    if (!src && ifp) src = ifp->addr;
    memcpy(p->data - 8, &src, 4);
    memcpy(p->data - 4, &dst, 4);
    rc = ipv4_output(e->protocol, p);
  }
  return rc < 0 ? rc : 0;
}

// --- IPv6 ------------------------------------------------------------------

const uint8_t kAny6[16] = {};

bool any6(const uint8_t *a) { return memcmp(a, kAny6, 16) == 0; }
bool link_local6(const uint8_t *a) { return a[0] == 0xFE && (a[1] & 0xC0) == 0x80; }
bool mcast6(const uint8_t *a) { return a[0] == 0xFF; }

raw_endpoint *all_proto_on6(const uint8_t *addr, const raw_endpoint *except) {
  for (raw_endpoint *e = raw_endpoints; e; e = e->next) {
    const auto *so = static_cast<const sock_record *>(e->user);
    if (e != except && e->protocol == 255 && (!so || so->so_family == 3) && memcmp(e->laddr6, addr, 16) == 0)
      return e;
  }
  return nullptr;
}

net_iface *slot_iface(uint32_t index) { return index >= 1 && index <= NET_IFACES ? net_ifaces[index - 1] : nullptr; }

// The interface a socket's level-1 option 14 names (the link-local scope
// the socket layer applied), or the address's own scope id.
net_iface *scope_iface(const sock_record *so, uint32_t scope) {
  if (net_iface *ifp = slot_iface(scope)) return ifp;
  return ip6_iface_by_index(so);
}

// The interface for an address: a link-local one's scope, a group's the
// socket's multicast interface (else its scope), a unicast one's route.
net_iface *iface_for6(const sock_record *so, const uint8_t *addr, uint32_t scope) {
  if (link_local6(addr)) return scope_iface(so, scope);
  if (mcast6(addr)) {
    const auto *mo = static_cast<const ip6_mcast_opts *>(so->so_mc_opts);
    if (mo && mo->iface) return mo->iface;
    return scope_iface(so, scope);
  }
  return ip6_route_out(nullptr, addr);
}

bool read6(const mbuf *address, net_sockaddr_in6 *sin) {
  if (!address || address->m_len != sizeof(net_sockaddr_in6)) return false;
  memcpy(sin, address->m_data, sizeof *sin);
  return true;
}

int bind6(sock_record *so, raw_endpoint *e, const mbuf *address) {
  net_sockaddr_in6 sin;
  if (!read6(address, &sin)) return SOE_INVAL;
  if (e->protocol == 255) {
    if (any6(sin.sin6_addr) || all_proto_on6(sin.sin6_addr, e)) return SOE_INVAL;
  } else if (!any6(sin.sin6_addr) && all_proto_on6(sin.sin6_addr, nullptr)) {
    return SOE_INVAL;
  }
  if (!any6(sin.sin6_addr)) {
    net_iface *ifp = link_local6(sin.sin6_addr) ? scope_iface(so, sin.sin6_scope_id) : nullptr;
    if (link_local6(sin.sin6_addr) && !ifp) return NET_EADDRNOTAVAIL;
    if (mcast6(sin.sin6_addr) || !ip6_addr_lookup(sin.sin6_addr, ifp, nullptr)) return NET_EADDRNOTAVAIL;
  }
  memcpy(e->laddr6, sin.sin6_addr, 16);
  return 0;
}

int connect6(sock_record *so, raw_endpoint *e, const mbuf *address) {
  if (e->protocol == 255) return SOE_INVAL;
  net_sockaddr_in6 sin;
  if (!read6(address, &sin)) return SOE_INVAL;
  if (!any6(sin.sin6_addr) && !iface_for6(so, sin.sin6_addr, sin.sin6_scope_id)) return NET_EADDRNOTAVAIL;
  memcpy(e->faddr6, sin.sin6_addr, 16);
  e->scope6 = sin.sin6_scope_id;
  if (!any6(sin.sin6_addr))
    so->so_state |= SS_ISCONNECTED;
  else
    so->so_state &= static_cast<uint16_t>(~SS_ISCONNECTED);
  sockbuf_flush(&so->so_rcv);
  return 0;
}

// ICMPv6 carries a checksum over the pseudo-header, which the stack always
// fills for a raw socket: an application cannot leave it wrong (RFC 3542).
constexpr uint8_t kIcmp6 = 58;
constexpr uint32_t kIcmp6SumAt = 2;

int send6(sock_record *so, raw_endpoint *e, mbuf *data, const mbuf *address) {
  uint8_t dst[16];
  memcpy(dst, e->faddr6, 16);
  uint32_t scope = e->scope6;
  if (address) {
    if (so->so_state & SS_ISCONNECTED) return SOE_ISCONN;
    net_sockaddr_in6 sin;
    if (!read6(address, &sin)) return SOE_INVAL;
    memcpy(dst, sin.sin6_addr, 16);
    scope = sin.sin6_scope_id;
  } else if (!(so->so_state & SS_ISCONNECTED)) {
    return SOE_NOTCONN;
  }
  const int hdrincl = (so->so_options & SO_HDRINCL) ? 1 : 0;
  const uint32_t length = chain_len(data);
  if (length > raw6_max_payload(hdrincl)) return SOE_MSGSIZE;
  if (hdrincl ? length < 40 : (e->protocol == 0 || e->protocol == 255)) return SOE_INVAL;
  if (!hdrincl && e->protocol == kIcmp6 && length < 4) return SOE_INVAL;
  net_pkt *p = raw6_alloc(length, hdrincl);
  if (!p) return SOE_NOBUFS;
  uint32_t off = 0;
  for (const mbuf *m = data; m; m = m->m_next) {
    memcpy(p->data + off, m->m_data, m->m_len);
    off += m->m_len;
  }
  p->data_len = p->pkt_len = length;
  if (hdrincl) {
    // The caller's header says where the packet goes; its lengths are ours.
    uint8_t *h = p->data;
    if ((h[0] >> 4) != 6) {
      net_pkt_free(p);
      return SOE_INVAL;
    }
    memcpy(dst, h + 24, 16);
    h[4] = static_cast<uint8_t>((length - 40) >> 8);
    h[5] = static_cast<uint8_t>(length - 40);
  }
  if (any6(dst)) {
    net_pkt_free(p);
    return SOE_INVAL;
  }
  net_iface *ifp = iface_for6(so, dst, scope);
  if (!ifp) {
    net_pkt_free(p);
    return NET_EADDRNOTAVAIL;
  }
  if (!hdrincl) {
    const uint8_t *src = e->laddr6;
    if (any6(src)) {
      src = ip6_src_select(dst, ifp);
    } else {
      net_iface *owner = nullptr;
      if (!ip6_addr_lookup(src, ifp, &owner) || owner != ifp) src = nullptr;
    }
    if (!src) {
      net_pkt_free(p);
      return SOE_INVAL;
    }
    p->data -= 40;
    p->data_len += 40;
    p->pkt_len += 40;
    uint8_t *h = p->data;
    memset(h, 0, 40);
    h[0] = 0x60;
    h[4] = static_cast<uint8_t>(length >> 8);
    h[5] = static_cast<uint8_t>(length);
    h[6] = e->protocol;
    h[7] = ip6_default_hop_limit;
    memcpy(h + 8, src, 16);
    memcpy(h + 24, dst, 16);
    if (e->protocol == kIcmp6) {
      const uint8_t zero[2] = {};
      net_pkt_write(p, 40 + kIcmp6SumAt, zero, 2);
      const uint16_t sum = static_cast<uint16_t>(~net_pkt_cksum(p, 40, ip6_pseudo_sum(h, length, kIcmp6)));
      net_pkt_write(p, 40 + kIcmp6SumAt, &sum, 2);
    }
  }
  p->iface = ifp;
  if (mcast6(dst)) {
    p->flags |= NET_PKT_F_MCAST;
    ip6_mcast_attach(p, so);
  }
  // Version and lengths are filled above; the hop limit is the socket's.
  const int rc = ip6_send(p, mcast6(dst) || link_local6(dst) ? 0u : 0x08u);
  return rc < 0 ? rc : 0;
}

}  // namespace

extern "C" int rawip_upcall_v6(net_pkt *p, void *socket) {
  auto *so = static_cast<sock_record *>(socket);
  uint8_t h[40];
  if (net_pkt_read(p, 0, h, 40) != 40) return 1;
  net_sockaddr_in6 from{};
  from.sin6_family = 3;
  memcpy(from.sin6_addr, h + 8, 16);
  if (link_local6(from.sin6_addr)) {
    for (uint32_t i = 0; i < NET_IFACES; i++)
      if (p->iface && net_ifaces[i] == p->iface) from.sin6_scope_id = i + 1;
  }
  const uint32_t skip = (so->so_options & SO_HDRINCL) ? 0u : p->proto5;
  if (skip > p->pkt_len) return 1;
  const uint32_t length = p->pkt_len - skip;
  if (sockbuf_space(&so->so_rcv) < length + SB_ADDR_LEN) return 1;
  mbuf *m = m_getnbuf(NET_MT_DATA, length);
  if (!m) return 1;
  if (length) net_pkt_read(p, static_cast<int32_t>(skip), m->m_data, static_cast<int32_t>(length));
  m->m_len = length;
  if (!sockbuf_append_addr(&so->so_rcv, &from, sizeof from, m)) {
    m_free_chain(m);
    return 1;
  }
  net_pkt_free(p);
  so->so_rcv.sb_flags |= SB_WAIT;
  sockbuf_wakeup(so, &so->so_rcv);
  return 0;
}

extern "C" raw_endpoint *rawip_endpoint_of(const sock_record *so) {
  return so && so->so_type == ZUBO_SOCK_RAW ? reinterpret_cast<raw_endpoint *>(so->so_pcb) : nullptr;
}

extern "C" int rawip_upcall_v4(net_pkt *p, void *socket) {
  auto *so = static_cast<sock_record *>(socket);
  const ip_hdr *h = reinterpret_cast<const ip_hdr *>(p->data);
  net_sockaddr_in from{};
  from.sin_family = 2;
  from.sin_addr = h->src;
  uint32_t skip = (so->so_options & SO_HDRINCL) ? 0u : (h->ver_ihl & 0x0Fu) * 4u;
  if (skip > p->pkt_len) return 1;
  uint32_t length = p->pkt_len - skip;
  if (sockbuf_space(&so->so_rcv) < length + SB_ADDR_LEN) return 1;
  mbuf *m = m_getnbuf(NET_MT_DATA, length);
  if (!m) return 1;
  if (length) net_pkt_read(p, static_cast<int32_t>(skip), m->m_data, static_cast<int32_t>(length));
  m->m_len = length;
  if (!sockbuf_append_addr(&so->so_rcv, &from, sizeof from, m)) {
    m_free_chain(m);
    return 1;
  }
  net_pkt_free(p);
  so->so_rcv.sb_flags |= SB_WAIT;
  sockbuf_wakeup(so, &so->so_rcv);
  return 0;
}

extern "C" int rawip_usrreq(sock_record *so, mbuf *data, mbuf *address, mbuf *) {
  raw_endpoint *e = rawip_endpoint_of(so);
  int rc = 0;
  switch (so->so_req) {
  case NET_PRU_ATTACH: {
    if (e) return SOE_INVAL;
    if (so->so_family != 2 && so->so_family != 3) return SOE_INVAL;
    const bool v6 = so->so_family == 3;
    uint32_t limit = v6 ? raw6_max_payload(0) : raw_max_payload(0);
    so->so_rcv.sb_hiwat = so->so_snd.sb_hiwat = limit;
    e = v6 ? raw6_open(0, nullptr, nullptr, rawip_upcall_v6, so) : raw_open(0, 0, 0, rawip_upcall_v4, so);
    if (!e) return SOE_INVAL;
    so->so_pcb = reinterpret_cast<net_pcb *>(e);
    return 0;
  }
  case NET_PRU_DETACH:
    if (!e) return SOE_INVAL;
    raw_close(e);
    so->so_pcb = nullptr;
    return 0;
  case NET_PRU_BIND:
    if (!e || !address) return SOE_INVAL;
    return so->so_family == 3 ? bind6(so, e, address) : bind4(so, e, address);
  case NET_PRU_CONNECT:
    if (!e || !address) return SOE_INVAL;
    return so->so_family == 3 ? connect6(so, e, address) : connect4(so, e, address);
  case NET_PRU_DISCONNECT:
  case NET_PRU_RCVD: return 0;
  case NET_PRU_SEND:
    rc = !e ? SOE_INVAL : !data ? SOE_INVAL : so->so_family == 3 ? send6(so, e, data, address) : send4(so, e, data, address);
    m_free_chain(data);
    return rc;
  case NET_PRU_SOCKADDR:
  case NET_PRU_PEERADDR: {
    if (!e || !address) return SOE_INVAL;
    if (so->so_family == 3) {
      net_sockaddr_in6 a6{};
      a6.sin6_family = 3;
      memcpy(a6.sin6_addr, so->so_req == NET_PRU_SOCKADDR ? e->laddr6 : e->faddr6, 16);
      if (address->m_size < sizeof a6) return SOE_INVAL;
      memcpy(address->m_data, &a6, sizeof a6);
      address->m_len = sizeof a6;
      return 0;
    }
    net_sockaddr_in a{};
    a.sin_family = 2;
    a.sin_addr = so->so_req == NET_PRU_SOCKADDR ? e->laddr : e->faddr;
    memcpy(address->m_data, &a, sizeof a);
    address->m_len = sizeof a;
    return 0;
  }
  default:
    m_free_chain(data);
    return SOE_OPNOTSUPP;
  }
}

extern "C" int rawip_bypass_v4(uint32_t destination) { return all_proto_on(destination, nullptr) != nullptr; }

extern "C" int rawip_bypass_accept_v4(uint32_t destination, uint32_t source) {
  raw_endpoint *e = all_proto_on(destination, nullptr);
  if (!e) return 0;
  for (raw_filter4 *f = e->filter4; f; f = f->next)
    if (f->addr == source) return 1;
  return 0;
}

extern "C" int rawip_filter_add_v4(sock_record *so, uint32_t address) {
  raw_endpoint *e = rawip_endpoint_of(so);
  if (!e) return 0;
  for (raw_filter4 *f = e->filter4; f; f = f->next)
    if (f->addr == address) return 1;
  auto *f = static_cast<raw_filter4 *>(net_zalloc(sizeof(raw_filter4)));
  if (!f) return 0;
  f->addr = address;
  f->next = e->filter4;
  e->filter4 = f;
  return 1;
}

extern "C" raw_filter4 *rawip_filter_v4(const sock_record *so) {
  raw_endpoint *e = rawip_endpoint_of(so);
  return e ? e->filter4 : nullptr;
}

extern "C" raw_filter6 *rawip_filter_v6(const sock_record *so) {
  raw_endpoint *e = rawip_endpoint_of(so);
  return e ? e->filter6 : nullptr;
}

extern "C" int rawip_bypass_v6(const uint8_t *destination) {
  return !any6(destination) && all_proto_on6(destination, nullptr) != nullptr;
}

extern "C" int rawip_bypass_accept_v6(const uint8_t *destination, const uint8_t *source) {
  if (any6(destination)) return 0;
  raw_endpoint *e = all_proto_on6(destination, nullptr);
  if (!e) return 0;
  for (raw_filter6 *f = e->filter6; f; f = f->next)
    if (memcmp(f->addr, source, 16) == 0) return 1;
  return 0;
}

extern "C" int rawip_filter_add_v6(sock_record *so, const uint8_t *address) {
  raw_endpoint *e = rawip_endpoint_of(so);
  if (!e) return 0;
  for (raw_filter6 *f = e->filter6; f; f = f->next)
    if (memcmp(f->addr, address, 16) == 0) return 1;
  auto *f = static_cast<raw_filter6 *>(net_zalloc(sizeof(raw_filter6)));
  if (!f) return 0;
  memcpy(f->addr, address, 16);
  f->next = e->filter6;
  e->filter6 = f;
  return 1;
}

extern "C" void rawip_filters_free(sock_record *so) {
  raw_endpoint *e = rawip_endpoint_of(so);
  if (!e || e->protocol != 255) return;
  so_filter_free(e->filter4);
  e->filter4 = nullptr;
  so_filter_free(e->filter6);
  e->filter6 = nullptr;
}

extern "C" int rawip_is_all_proto(const sock_record *so) {
  raw_endpoint *e = rawip_endpoint_of(so);
  return e && e->protocol == 255;
}

extern "C" int rawip_is_open_all_proto(const sock_record *so) {
  if (!so || so->so_type != 3) return 0;
  raw_endpoint *e = rawip_endpoint_of(so);
  if (!e) return 1;
  const bool unbound = so->so_family == 3 ? any6(e->laddr6) : !e->laddr;
  return e->protocol == 255 && (unbound || !(so->so_options & SO_HDRINCL));
}
