// The user requests of UDP sockets: attach, bind and connect forms, send,
// names, and the upcall that queues a datagram on its socket with the
// sender's address. The socket's protocol control block is its UDP
// connection.
#include <string.h>

#include "f3_msg.h"
#include "ipv4.h"
#include "ipv6.h"
#include "net_socket.h"
#include "raw.h"
#include "ssl_transport.h"
#include "udp.h"
#include "udp_internal.h"

namespace {

constexpr uint32_t kRcvSize = 32768;

udp_conn *conn_of(const sock_record *so) { return reinterpret_cast<udp_conn *>(so->so_pcb); }

bool address_is_ours(uint32_t a) {
  for (net_iface *ifp : net_ifaces)
    if (ifp && ifp->addr == a) return true;
  return false;
}

net_iface *iface_owning(uint32_t a) {
  for (net_iface *ifp : net_ifaces)
    if (ifp && ifp->addr && ifp->addr == a) return ifp;
  return nullptr;
}

bool link_up(const net_iface *ifp) { return ifp && ifp->mib.ifOperStatus == NET_IF_UP; }

// The limited broadcast leaves through the interface of the bound address,
// else the first Ethernet-type interface whose link is up, else the first
// whose link is up.
net_iface *broadcast_iface(uint32_t laddr) {
  if (laddr) return iface_owning(laddr);
  for (net_iface *ifp : net_ifaces)
    if (ifp && (ifp->flags & NET_IF_F_ETHER_UP) && link_up(ifp)) return ifp;
  for (net_iface *ifp : net_ifaces)
    if (ifp && link_up(ifp) && !(ifp->flags & NET_IF_F_LOOP)) return ifp;
  return nullptr;
}

int udp_sock_bind(sock_record *so, udp_conn *c, const mbuf *address, bool connect) {
  if (!address || address->m_len != sizeof(net_sockaddr_in)) return SOE_INVAL;
  net_sockaddr_in sin;
  memcpy(&sin, address->m_data, sizeof sin);
  uint16_t port = net_swap16(sin.sin_port);
  if (connect) {
    if (sin.sin_addr == 0 || port == 0) return SOE_INVAL;
    uint32_t laddr = c->laddr;
    if (!laddr) {
      laddr = ip_src_for(sin.sin_addr);
      if (!laddr) return SOE_UNREACH;
    }
    if (!c->lport) c->lport = udp_port_alloc();
    c->laddr = laddr;
    c->faddr = sin.sin_addr;
    c->fport = port;
    so->so_state = static_cast<uint16_t>((so->so_state & ~SS_ISCONNECTING) | SS_ISCONNECTED);
    sockbuf_flush(&so->so_rcv);
    return 0;
  }
  if (!port) port = c->lport ? c->lport : udp_port_alloc();
  if (sin.sin_addr && !address_is_ours(sin.sin_addr)) return NET_EADDRNOTAVAIL;
  // Two different addresses of ours may share a port (the DNS relay on the
  // tethered host's side, a socket on the loopback); the any-address
  // overlaps every one.
  if (!(so->so_options & SO_REUSEADDR))
    for (udp_conn *o = udp_conns; o; o = o->next)
      if (o != c && (o->flags & UDP_F_IPV4) && o->lport == port &&
          (!o->laddr || !sin.sin_addr || o->laddr == sin.sin_addr))
        return NET_EADDRINUSE;
  c->laddr = sin.sin_addr;
  c->lport = port;
  return 0;
}

// The interface a socket address's scope names (slot + 1), if any.
net_iface *scope_iface(uint32_t scope) { return scope >= 1 && scope <= NET_IFACES ? net_ifaces[scope - 1] : nullptr; }

int udp6_sockbind(sock_record *so, udp_conn *c, const mbuf *address, bool connect) {
  if (!address || address->m_len != sizeof(net_sockaddr_in6)) return SOE_INVAL;
  net_sockaddr_in6 sin;
  memcpy(&sin, address->m_data, sizeof sin);
  static const uint8_t kAny[16] = {};
  uint16_t port = net_swap16(sin.sin6_port);
  if (connect) {
    if (memcmp(sin.sin6_addr, kAny, 16) == 0 || port == 0) return SOE_INVAL;
    // The interface: a link-local peer's scope (none: 19), a group's the
    // socket's multicast interface, any other the route's, which needs an
    // interface with IPv6 at all.
    const uint8_t *dst = sin.sin6_addr;
    net_iface *ifp = nullptr;
    if (dst[0] == 0xFE && (dst[1] & 0xC0) == 0x80) {
      ifp = scope_iface(sin.sin6_scope_id);
      if (!ifp) return NET_EADDRNOTAVAIL;
    } else if (dst[0] == 0xFF) {
      const auto *mo = static_cast<const ip6_mcast_opts *>(so->so_mc_opts);
      ifp = mo && mo->iface ? mo->iface : scope_iface(sin.sin6_scope_id);
    } else if (!ip6_first_v6_iface()) {
      F3_MSG(F3_SSID_DFLT, F3_LVL_ERROR, "*** udp6_sockbind, no IPv6 IF.\n");
      return NET_ERR_REFUSED;
    }
    if (memcmp(c->laddr6, kAny, 16) == 0) {
      const uint8_t *src = ip6_src_select(dst, ifp);
      if (!src || memcmp(src, kAny, 16) == 0) return SOE_UNREACH;
      memcpy(c->laddr6, src, 16);
    }
    if (!c->lport) c->lport = udp_port_alloc();
    memcpy(c->faddr6, sin.sin6_addr, 16);
    c->fport = port;
    so->so_state = static_cast<uint16_t>((so->so_state & ~SS_ISCONNECTING) | SS_ISCONNECTED);
    sockbuf_flush(&so->so_rcv);
    return 0;
  }
  if (memcmp(sin.sin6_addr, kAny, 16) != 0 && !ip6_addr_lookup(sin.sin6_addr, scope_iface(sin.sin6_scope_id), nullptr))
    return NET_EADDRNOTAVAIL;
  if (!port) port = c->lport ? c->lport : udp_port_alloc();
  // As over IPv4, two different addresses of ours may share a port; the
  // any-address overlaps every one.
  const bool any = memcmp(sin.sin6_addr, kAny, 16) == 0;
  if (!(so->so_options & SO_REUSEADDR))
    for (udp_conn *o = udp_conns; o; o = o->next)
      if (o != c && (o->flags & UDP_F_IPV6) && o->lport == port &&
          (any || memcmp(o->laddr6, kAny, 16) == 0 || memcmp(o->laddr6, sin.sin6_addr, 16) == 0))
        return NET_EADDRINUSE;
  memcpy(c->laddr6, sin.sin6_addr, 16);
  c->lport = port;
  return 0;
}

net_pkt *packet_of(const mbuf *m, uint32_t length, bool v6 = false) {
  net_pkt *p = v6 ? udp6_alloc(length, 0, 0) : udp_alloc(length, 0, 0);
  if (!p) return nullptr;
  uint32_t off = 0;
  for (; m; m = m->m_next) {
    if (m->m_len) net_pkt_write(p, static_cast<int32_t>(off), m->m_data, static_cast<int32_t>(m->m_len));
    off += m->m_len;
  }
  return p;
}

uint32_t chain_len(const mbuf *m) {
  uint32_t n = 0;
  for (; m; m = m->m_next) n += m->m_len;
  return n;
}

int udp_sock_send(sock_record *so, udp_conn *c, mbuf *data, const mbuf *address) {
  uint32_t dst = c->faddr;
  uint16_t port = c->fport;
  if (address) {
    if (address->m_len != sizeof(net_sockaddr_in)) return SOE_INVAL;
    net_sockaddr_in sin;
    memcpy(&sin, address->m_data, sizeof sin);
    dst = sin.sin_addr;
    if (sin.sin_port) port = net_swap16(sin.sin_port);
    if (!port || !dst) return SOE_INVAL;
  } else if (!(so->so_state & SS_ISCONNECTED)) {
    return SOE_INVAL;
  }
  uint32_t length = chain_len(data);
  if (length > udp_max_payload()) return SOE_MSGSIZE;
  if (!c->lport) c->lport = udp_port_alloc();
  net_pkt *p = packet_of(data, length);
  if (!p) return SOE_NOBUFS;
  p->fhost = dst;
  if (dst == 0xFFFFFFFFu) {
    p->iface = broadcast_iface(c->laddr);
    if (!p->iface) {
      net_pkt_free(p);
      return NET_EADDRNOTAVAIL;
    }
  } else if (c->laddr) {
    p->iface = iface_owning(c->laddr);
  }
  p->proto[0] = reinterpret_cast<uint32_t>(so->so_mc_opts);
  p->opts = so->so_ip_opts;
  if (so->so_mc_opts) p->flags |= NET_PKT_F_MCAST;
  int rc = udp_send_from(c->laddr, port, c->lport, p);
  return rc < 0 ? rc : 0;
}

int udp6_socksend(sock_record *so, udp_conn *c, mbuf *data, const mbuf *address) {
  uint8_t dst[16];
  memcpy(dst, c->faddr6, 16);
  uint16_t port = c->fport;
  uint32_t scope = 0;
  if (address) {
    if (address->m_len != sizeof(net_sockaddr_in6)) return SOE_INVAL;
    net_sockaddr_in6 sin;
    memcpy(&sin, address->m_data, sizeof sin);
    memcpy(dst, sin.sin6_addr, 16);
    scope = sin.sin6_scope_id;
    if (sin.sin6_port) port = net_swap16(sin.sin6_port);
    static const uint8_t kAny[16] = {};
    if (!port || memcmp(dst, kAny, 16) == 0) return SOE_INVAL;
  } else if (!(so->so_state & SS_ISCONNECTED)) {
    return SOE_INVAL;
  }
  uint32_t length = chain_len(data);
  if (length > udp6_max_payload()) return SOE_MSGSIZE;
  if (!c->lport) c->lport = udp_port_alloc();
  net_pkt *p = packet_of(data, length, true);
  if (!p) return SOE_NOBUFS;
  if (dst[0] == 0xFF) {
    // To a group: the socket's multicast interface unless the address names
    // one, and its hop limit and loop-back in IPv6 output.
    const auto *mo = static_cast<const ip6_mcast_opts *>(so->so_mc_opts);
    for (uint32_t i = 0; !scope && mo && mo->iface && i < NET_IFACES; i++)
      if (net_ifaces[i] == mo->iface) scope = i + 1;
    ip6_mcast_attach(p, so);
  }
  int rc = udp6_send_from(c->laddr6, dst, scope, port, c->lport, p);
  return rc == NET_ERR_UNREACHABLE ? SOE_UNREACH : rc < 0 ? rc : 0;
}

}  // namespace

namespace {

int udp_sock_deliver(net_pkt *p, void *socket, const void *src) {
  auto *so = static_cast<sock_record *>(socket);
  const auto *s = static_cast<const udp_src *>(src);
  if (so->so_dgram_callback) {
    // The callback owns the packet when it answers 0. A datagram arriving
    // while it runs (it may send to itself over the loopback) is refused:
    // the callback is not entered twice.
    static sock_record *inside = nullptr;
    if (inside) return NET_ERR_REFUSED;
    auto fn = reinterpret_cast<int (*)(sock_record *, net_pkt *, int)>(so->so_dgram_callback);
    inside = so;
    int rc = fn(so, p, 0);
    inside = nullptr;
    if (rc == 0) {
      so->so_state |= SS_CB_DATA;
      sockbuf_wakeup(so, &so->so_rcv);
    }
    return rc ? 1 : 0;
  }
  uint32_t length = p->pkt_len;
  if (sockbuf_space(&so->so_rcv) < length + SB_ADDR_LEN) return 1;
  uint8_t addr[28] = {};
  uint32_t addr_len;
  uint16_t port = net_swap16(s->sport);
  if (s->family == 3) {
    net_sockaddr_in6 a{};
    a.sin6_family = 3;
    a.sin6_port = port;
    memcpy(a.sin6_addr, s->saddr6, 16);
    a.sin6_scope_id = s->scope;
    memcpy(addr, &a, sizeof a);
    addr_len = sizeof a;
  } else {
    net_sockaddr_in a{};
    a.sin_family = 2;
    a.sin_port = port;
    a.sin_addr = s->saddr;
    memcpy(addr, &a, sizeof a);
    addr_len = sizeof a;
  }
  // The datagram is copied into descriptors of its own size: the packet's
  // buffers go back to the pools at once.
  mbuf *chain = nullptr, **tail = &chain;
  uint32_t off = 0;
  while (off < length) {
    uint32_t largest = static_cast<uint32_t>(net_pkt_largest_free());
    uint32_t n = length - off < largest ? length - off : largest;
    mbuf *m = n ? m_getnbuf(NET_MT_DATA, n) : nullptr;
    if (!m) {
      m_free_chain(chain);
      return 1;
    }
    net_pkt_read(p, static_cast<int32_t>(off), m->m_data, static_cast<int32_t>(n));
    m->m_len = n;
    *tail = m;
    tail = &m->m_next;
    off += n;
  }
  if (!chain) {
    chain = m_getnbuf(NET_MT_DATA, 0);
    if (!chain) return 1;
  }
  if (!sockbuf_append_addr(&so->so_rcv, addr, addr_len, chain)) {
    m_free_chain(chain);
    return 1;
  }
  net_pkt_free(p);
  so->so_rcv.sb_flags |= SB_WAIT;
  sockbuf_wakeup(so, &so->so_rcv);
  return 0;
}

}  // namespace

// A DTLS socket's datagrams go through its record transport, which
// delivers the plain data as datagrams of their own.
extern "C" int udp_sock_upcall(net_pkt *p, void *socket, const udp_src *s) {
  auto *so = static_cast<sock_record *>(socket);
  if (!so->so_ssl) return udp_sock_deliver(p, socket, s);
  uint8_t id[18];
  uint16_t id_length = 6;
  if (s->family == 3) {
    memcpy(id, s->saddr6, 16);
    id_length = 18;
  } else {
    memcpy(id, &s->saddr, 4);
  }
  memcpy(id + id_length - 2, &s->sport, 2);
  return ssl_udp_input(so, p, s, id, id_length, udp_sock_deliver);
}

extern "C" int udp_usrreq(sock_record *so, mbuf *data, mbuf *address, mbuf *) {
  udp_conn *c = conn_of(so);
  const bool v6 = so->so_family == 3;
  int rc = 0;
  switch (so->so_req) {
  case NET_PRU_ATTACH: {
    if (c) return SOE_INVAL;
    // Set directly: the datagram limit is larger than the reservation cap.
    so->so_rcv.sb_hiwat = kRcvSize;
    so->so_snd.sb_hiwat = udp6_max_payload();
    so->so_rcv.sb_lowat = so->so_snd.sb_lowat = 0;
    udp_upcall_fn up = udp_socket_upcall_override ? udp_socket_upcall_override : udp_sock_upcall;
    uint16_t port = udp_port_alloc();
    c = v6 ? udp6_open(nullptr, 0, port, up, so) : udp_open(0, 0, port, up, so);
    if (!c) return SOE_INVAL;
    so->so_pcb = reinterpret_cast<net_pcb *>(c);
    return 0;
  }
  case NET_PRU_DETACH:
    if (!c) return SOE_INVAL;
    udp_close(c);
    so->so_pcb = nullptr;
    return 0;
  case NET_PRU_BIND:
  case NET_PRU_CONNECT:
    if (!c) return SOE_INVAL;
    return v6 ? udp6_sockbind(so, c, address, so->so_req == NET_PRU_CONNECT)
              : udp_sock_bind(so, c, address, so->so_req == NET_PRU_CONNECT);
  case NET_PRU_DISCONNECT:
    // A disconnected socket takes datagrams from anyone again.
    if (c) {
      c->faddr = 0;
      c->fport = 0;
      memset(c->faddr6, 0, 16);
    }
    so->so_state &= static_cast<uint16_t>(~SS_ISCONNECTED);
    return 0;
  case NET_PRU_RCVD: return 0;
  case NET_PRU_SEND:
    if (!c)
      rc = SOE_NOENDPOINT;
    else if (v6)
      rc = udp6_socksend(so, c, data, address);
    else
      rc = udp_sock_send(so, c, data, address);
    m_free_chain(data);
    return rc;
  case NET_PRU_SOCKADDR:
  case NET_PRU_PEERADDR: {
    if (!c || !address) return SOE_INVAL;
    bool peer = so->so_req == NET_PRU_PEERADDR;
    if (v6) {
      net_sockaddr_in6 a{};
      a.sin6_family = 3;
      a.sin6_port = net_swap16(peer ? c->fport : c->lport);
      memcpy(a.sin6_addr, peer ? c->faddr6 : c->laddr6, 16);
      memcpy(address->m_data, &a, sizeof a);
      address->m_len = sizeof a;
    } else {
      net_sockaddr_in a{};
      a.sin_family = 2;
      a.sin_port = net_swap16(peer ? c->fport : c->lport);
      a.sin_addr = peer ? c->faddr : c->laddr;
      memcpy(address->m_data, &a, sizeof a);
      address->m_len = sizeof a;
    }
    return 0;
  }
  default:
    m_free_chain(data);
    return SOE_OPNOTSUPP;
  }
}
