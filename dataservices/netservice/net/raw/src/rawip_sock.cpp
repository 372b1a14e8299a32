// Raw IP sockets on raw endpoints: their user requests, the upcall that
// queues a datagram with its sender, the all-protocols endpoints and their
// source filters. The socket's protocol control block is its endpoint.
// IPv6 raw sockets wait for IPv6 (their binds, sends and upcall).
#include <string.h>

#include "ipv4.h"
#include "net_socket.h"
#include "raw.h"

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

}  // namespace

extern "C" raw_endpoint *rawip_endpoint_of(const sock_record *so) {
  return so && so->so_type == 3 ? reinterpret_cast<raw_endpoint *>(so->so_pcb) : nullptr;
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
    if (so->so_family != 2) return SOE_INVAL;  // waits for IPv6 raw endpoints
    uint32_t limit = raw_max_payload(0);
    so->so_rcv.sb_hiwat = so->so_snd.sb_hiwat = limit;
    e = raw_open(0, 0, 0, rawip_upcall_v4, so);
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
    return bind4(so, e, address);
  case NET_PRU_CONNECT:
    if (!e || !address) return SOE_INVAL;
    return connect4(so, e, address);
  case NET_PRU_DISCONNECT:
  case NET_PRU_RCVD: return 0;
  case NET_PRU_SEND:
    rc = !e ? SOE_INVAL : !data ? SOE_INVAL : send4(so, e, data, address);
    m_free_chain(data);
    return rc;
  case NET_PRU_SOCKADDR:
  case NET_PRU_PEERADDR: {
    if (!e || !address) return SOE_INVAL;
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

extern "C" void rawip_filters_free(sock_record *so) {
  raw_endpoint *e = rawip_endpoint_of(so);
  if (!e || e->protocol != 255) return;
  while (e->filter4) {
    raw_filter4 *f = e->filter4;
    e->filter4 = f->next;
    net_free(f);
  }
}

extern "C" int rawip_is_all_proto(const sock_record *so) {
  raw_endpoint *e = rawip_endpoint_of(so);
  return e && e->protocol == 255;
}

extern "C" int rawip_is_open_all_proto(const sock_record *so) {
  if (!so || so->so_type != 3) return 0;
  raw_endpoint *e = rawip_endpoint_of(so);
  if (!e) return 1;
  return e->protocol == 255 && (!e->laddr || !(so->so_options & SO_HDRINCL));
}
