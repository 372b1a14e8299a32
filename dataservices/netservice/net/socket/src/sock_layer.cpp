// The socket layer: one sock_* operation per BSD call, each under net_lock
// 4 on a socket that must still exist, storing its outcome as the socket's
// error number. Above the socket core it adds the wildcard bind, the
// interface of IPv6 link-local addresses, the level-1 IP options, the
// blocking waits of accept and connect, and the size limits of sends.
#include <string.h>

#include "ipv6.h"
#include "net_socket.h"
#include "raw.h"
#include "tcp.h"
#include "udp.h"

namespace {

// Lock 4 and a hold on a valid socket for the whole call: a close by
// another task meanwhile takes the socket off the list, and its memory
// goes when the call lets go.
class sock_call {
  net_lock_guard lock_{NET_LOCK_CORE};
  sock_record *so_;
  bool held_ = false;

 public:
  explicit sock_call(sock_record *so) : so_(so) {
    if (sock_validate(so) == 0) {
      so_core_use(so);
      held_ = true;
    }
  }
  ~sock_call() {
    if (held_) so_core_unuse(so_);
  }
  bool ok() const { return held_; }
  sock_call(const sock_call &) = delete;
  sock_call &operator=(const sock_call &) = delete;
};

int finish(sock_record *so, int error) {
  so->so_error = error;
  return error ? -1 : 0;
}

uint32_t family_len(const sock_record *so) { return so->so_family == 3 ? 28u : 16u; }

// The interface of a family-3 address: link-local addresses name one of
// the six interfaces by their scope id. Called under lock 4.
int apply_scope(sock_record *so, const void *addr, uint32_t addrlen) {
  if (so->so_family != 3 || !addr || addrlen < sizeof(net_sockaddr_in6)) return 0;
  net_sockaddr_in6 a;
  memcpy(&a, addr, sizeof a);
  uint32_t index = 0;
  if (a.sin6_addr[0] == 0xFE && a.sin6_addr[1] == 0x80) {
    if (a.sin6_scope_id >= 7) return SOE_INVAL;
    index = a.sin6_scope_id;
  }
  // The nested option set takes lock 4 itself; the lock is recursive, so
  // the socket cannot vanish in between.
  uint32_t v = index;
  if (sock_setsockopt(so, 1, 14, &v, sizeof v) != 0) return so->so_error;
  return 0;
}

uint32_t send_limit(const sock_record *so, bool *ok) {
  *ok = true;
  switch (so->so_type) {
  case 2: return so->so_family == 3 ? udp6_max_payload() : udp_max_payload();
  case 3: return so->so_family == 3 ? raw6_max_payload(so->so_options & SO_HDRINCL) : raw_max_payload(so->so_options & SO_HDRINCL);
  case 4: {
    int32_t c = net_pkt_capacity();
    return c > 65535 ? 65535u : static_cast<uint32_t>(c);
  }
  default: *ok = false; return 0;
  }
}

}  // namespace

extern "C" int sock_validate(const sock_record *so) {
  if (!so) return -1;
  for (sock_record *s = net_sock_list; s; s = s->next)
    if (s == so) return (so->so_state & SS_NOFDREF) ? -1 : 0;
  return -1;
}

extern "C" sock_record *sock_create(int family, int type, int protocol) {
  net_lock_guard hold(NET_LOCK_CORE);
  sock_record *so = so_core_create(family, type, protocol);
  if (so) so->so_error = 0;
  return so;
}

extern "C" int sock_bind(sock_record *so, const void *addr, uint32_t addrlen) {
  sock_call call(so);
  if (!call.ok()) return -1;
  uint8_t wildcard[28] = {};
  if (!addr) {
    uint16_t family = so->so_family;
    memcpy(wildcard, &family, 2);
    addr = wildcard;
    addrlen = family_len(so);
  }
  int rc = apply_scope(so, addr, addrlen);
  if (rc) return finish(so, rc);
  if (sock_validate(so)) return -1;
  mbuf *name = so_core_name(addr, addrlen);
  if (!name) return finish(so, SOE_NOBUFS);
  rc = so_core_bind(so, name);
  m_free(name);
  return finish(so, rc);
}

extern "C" int sock_listen(sock_record *so, int backlog) {
  sock_call call(so);
  if (!call.ok()) return -1;
  return finish(so, so_core_listen(so, backlog));
}

extern "C" sock_record *sock_accept(sock_record *so, void *addr, uint32_t addr_size) {
  sock_call call(so);
  if (!call.ok()) return nullptr;
  if (!(so->so_options & SO_ACCEPTCONN)) {
    finish(so, SOE_INVAL);
    return nullptr;
  }
  if ((so->so_state & SS_NBIO) && !so->so_q) {
    finish(so, SOE_WOULDBLOCK);
    return nullptr;
  }
  while (!so->so_q && so->so_error == 0) {
    if (so->so_state & SS_CANTRCVMORE) {
      finish(so, SOE_CONNABORTED);
      return nullptr;
    }
    so->so_rcv.sb_flags |= SB_WAIT;
    net_sock_sleep(so, 0);
    if (sock_validate(so)) return nullptr;
  }
  if (!so->so_q) {
    // An error ended the wait: it is the call's outcome.
    return nullptr;
  }
  mbuf *name = so_core_name(nullptr, 0);
  if (!name) {
    finish(so, SOE_NOBUFS);
    return nullptr;
  }
  sock_record *c = so->so_q;
  if (!sock_queue_remove(c, 1)) net_fatal("sock_accept dq");
  so_core_accept(c, name);
  if (addr && addr_size) {
    uint32_t n = name->m_len < addr_size ? name->m_len : addr_size;
    memcpy(addr, name->m_data, n);
  }
  m_free(name);
  c->so_error = 0;
  return c;
}

extern "C" int sock_connect(sock_record *so, const void *addr, uint32_t addrlen) {
  sock_call call(so);
  if (!call.ok()) return -1;
  so->so_error = 0;
  int rc = apply_scope(so, addr, addrlen);
  if (rc) return finish(so, rc);
  if (sock_validate(so)) return -1;
  if (so->so_state & SS_NBIO) {
    if (so->so_state & SS_ISCONNECTING) return finish(so, SOE_INPROGRESS);
    if (so->so_state & SS_ISCONNECTED) return 0;
    if (so->so_state & SS_CONNFAILED) {
      so->so_state &= static_cast<uint16_t>(~SS_CONNFAILED);
      if (!so->so_error) so->so_error = SOE_CONNFAILED;
      return -1;
    }
  }
  mbuf *name = so_core_name(addr, addrlen);
  if (!name) return finish(so, SOE_NOBUFS);
  int error = so_core_connect(so, name);
  if (error == 0) {
    if ((so->so_state & SS_NBIO) && (so->so_state & SS_ISCONNECTING)) {
      error = SOE_INPROGRESS;
    } else {
      while ((so->so_state & SS_ISCONNECTING) && so->so_error == 0) {
        net_sock_sleep(so, 0);
        if (sock_validate(so)) {
          m_free(name);
          return -1;
        }
      }
      error = so->so_error;
      // A connection refused or timed out before it was made.
      if (!error && (so->so_state & SS_CONNFAILED) && !(so->so_state & SS_ISCONNECTED)) error = SOE_CONNFAILED;
    }
  }
  if (error != SOE_INPROGRESS) so->so_state &= static_cast<uint16_t>(~(SS_ISCONNECTING | SS_CONNFAILED));
  m_free(name);
  return finish(so, error);
}

extern "C" int sock_setsockopt(sock_record *so, int level, int name, const void *value, uint32_t len) {
  sock_call call(so);
  if (!call.ok()) return -1;
  if (level == 1) {
    if (!so->so_ip_opts) {
      auto *o = static_cast<sock_ip_opts *>(net_zalloc(sizeof(sock_ip_opts)));
      if (!o) return finish(so, SOE_NOBUFS);
      o->opt15 = -1;
      so->so_ip_opts = o;
    }
    auto *o = static_cast<sock_ip_opts *>(so->so_ip_opts);
    uint32_t v = 0;
    if (value && len) memcpy(&v, value, len < 4 ? len : 4);
    switch (name) {
    case 4: o->ttl = static_cast<uint8_t>(v); break;
    case 3: o->tos = static_cast<uint8_t>(v); break;
    case 14: o->iface = static_cast<uint8_t>(v); break;
    case 15: o->opt15 = static_cast<int8_t>(v); break;
    case 0x200:
    case 0x400: so->so_options |= static_cast<uint16_t>(name); break;
    default: return finish(so, SOE_INVAL);
    }
    return finish(so, 0);
  }
  if (name == 0x10000 || name == 0x20000) {
    // The data-call binding and the exception-data type are the non-IP
    // protocol's requests: no other protocol knows the two codes.
    if (so->so_type != 4) return finish(so, SOE_NOPROTOOPT);
    mbuf *m = so_core_name(value, len);
    if (!m) return finish(so, SOE_NOBUFS);
    int rc = so_core_request(so, name == 0x10000 ? 22u : 23u, nullptr, m);
    m_free(m);
    return finish(so, rc);
  }
  return finish(so, so_core_setopt(so, name, value));
}

extern "C" int sock_getsockopt(sock_record *so, int level, int name, void *value) {
  sock_call call(so);
  if (!call.ok()) return -1;
  if (level == 1) {
    auto *o = static_cast<const sock_ip_opts *>(so->so_ip_opts);
    uint32_t v;
    if (name == 4)
      v = o && o->ttl ? o->ttl : 64u;
    else if (name == 3)
      v = o ? o->tos : 0u;
    else
      return finish(so, SOE_INVAL);
    memcpy(value, &v, 4);
    return finish(so, 0);
  }
  return finish(so, so_core_getopt(so, name, value));
}

extern "C" int32_t sock_recv(sock_record *so, void *buf, int32_t len, int flags, void *from, uint32_t *fromlenp) {
  sock_call call(so);
  if (!call.ok()) return -1;
  mbuf *name = nullptr;
  int32_t left = len;
  int rc = so_core_receive(so, &name, static_cast<uint8_t *>(buf), &left, flags);
  if (name) {
    uint32_t n = family_len(so);
    if (from && fromlenp) {
      // The caller's length word bounds what is written and tells the
      // address's own length.
      uint32_t room = *fromlenp < n ? *fromlenp : n;
      memcpy(from, name->m_data, room);
      *fromlenp = n;
    }
    m_free(name);
  }
  if (rc) return finish(so, rc);
  if (sock_validate(so) == 0) so->so_error = 0;
  return len - left;
}

extern "C" int32_t sock_send_stream(sock_record *so, const void *buf, int32_t len, int flags) {
  sock_call call(so);
  if (!call.ok()) return -1;
  if (!(so->so_state & SS_ISCONNECTED) || (so->so_state & (SS_ISCONNECTING | SS_ISDISCONNECTING)))
    return finish(so, SOE_CANTSEND);
  tcp_conn *tp = tcp_conn_of(so->so_pcb);
  uint32_t chunk = tp && tp->t_maxseg ? tp->t_maxseg : 1460u;
  const uint8_t *p = static_cast<const uint8_t *>(buf);
  int32_t total = 0;
  const bool no_wait = (so->so_state & SS_NBIO) || (flags & SOF_DONTWAIT);
  while (total < len) {
    int32_t n = len - total < static_cast<int32_t>(chunk) ? len - total : static_cast<int32_t>(chunk);
    int32_t left = n;
    int rc = so_core_send(so, nullptr, p + total, &left, flags);
    if (sock_validate(so)) return total ? total : -1;
    if (rc) {
      if (no_wait && (rc == SOE_NOBUFS || rc == SOE_WOULDBLOCK) && total > 0) {
        so->so_error = 0;
        return total;
      }
      if (no_wait && rc == SOE_NOBUFS) rc = SOE_WOULDBLOCK;
      return finish(so, rc);
    }
    total += n - left;
    if (left) {
      so->so_error = 0;
      return total;
    }
  }
  so->so_error = 0;
  return len;
}

extern "C" int32_t sock_send(sock_record *so, const void *buf, int32_t len, int flags, const void *to, uint32_t tolen) {
  // The stream send takes the call (and lock 4) itself: held here as well,
  // its waits for room would let go of one level only and leave the stack
  // locked out, so no acknowledgement could ever make the room.
  bool stream;
  {
    sock_call probe(so);
    if (!probe.ok()) return -1;
    stream = so->so_type == 1;
  }
  if (stream) return sock_send_stream(so, buf, len, flags);
  sock_call call(so);
  if (!call.ok()) return -1;
  if (to) {
    int rc = apply_scope(so, to, tolen);
    if (rc) return finish(so, rc);
    if (sock_validate(so)) return -1;
  }
  bool ok = false;
  uint32_t limit = send_limit(so, &ok);
  if (!ok) return finish(so, SOE_UNKNOWN);
  if (len < 0 || static_cast<uint32_t>(len) > limit) return finish(so, SOE_MSGSIZE);
  mbuf *name = nullptr;
  if (to && so->so_type != 4) {
    name = so_core_name(to, tolen);
    if (!name) return finish(so, SOE_NOBUFS);
  }
  int32_t left = len;
  int rc = so_core_send(so, name, static_cast<const uint8_t *>(buf), &left, flags);
  if (name) m_free(name);
  if (sock_validate(so)) return -1;
  if (rc) return finish(so, rc < 0 ? so_core_stack_err(rc) : rc);
  so->so_error = 0;
  return len - left;
}

namespace {

// A hold on a socket without lock 4: TCP's packet send takes the lock
// itself and lets it go while it waits for room, which it could not do
// under a call that holds it too.
class sock_hold {
  sock_record *so_;
  bool held_ = false;

 public:
  explicit sock_hold(sock_record *so) : so_(so) {
    net_lock_guard lock(NET_LOCK_CORE);
    if (sock_validate(so) == 0) {
      so_core_use(so);
      held_ = true;
    }
  }
  ~sock_hold() {
    if (!held_) return;
    net_lock_guard lock(NET_LOCK_CORE);
    so_core_unuse(so_);
  }
  bool ok() const { return held_; }
  sock_hold(const sock_hold &) = delete;
  sock_hold &operator=(const sock_hold &) = delete;
};

int32_t finish_locked(sock_record *so, int error) {
  net_lock_guard lock(NET_LOCK_CORE);
  return finish(so, error);
}

constexpr int kPktSendTries = 1000;

// The buffers join the send buffer as they are (TCP's packet send); a
// blocking socket tries again while there is no room.
int32_t send_stream_pkt(sock_record *so, net_pkt *p, int flags) {
  sock_hold hold(so);
  if (!hold.ok()) {
    net_pkt_free(p);
    return -1;
  }
  const int32_t n = static_cast<int32_t>(p->pkt_len);
  for (int tries = 1;; tries++) {
    const int rc = tcp_send_pkt(so, p);
    if (rc == 0) return finish_locked(so, 0) == 0 ? n : -1;
    int error = SOE_NOTCONN;
    if (rc == -23) error = SOE_CANTSEND;
    if (rc == -22 || rc == -21) {
      error = SOE_WOULDBLOCK;
      if (!(so->so_state & SS_NBIO) && !(flags & SOF_DONTWAIT)) {
        if (tries < kPktSendTries) {
          net_sleep_ms(1);
          continue;
        }
        error = SOE_NOBUFS;
      }
    }
    // Refused, the packet is not the stack's: it goes here, as a datagram's
    // does, so the caller never has to tell the two apart.
    net_pkt_free(p);
    return finish_locked(so, error);
  }
}

int32_t no_destination(sock_record *so, net_pkt *p) {
  net_pkt_free(p);
  return finish(so, SOE_DESTREQ);
}

// The datagram leaves as the packet it is. IPv4: to the port of `to` (or the
// connected peer's), the destination in the packet's foreign host (or
// `to`'s address when it holds none); IPv6: to `to`, or the connected peer
// over the socket's interface.
int32_t send_dgram_pkt(sock_record *so, net_pkt *p, const void *to, uint32_t tolen) {
  sock_call call(so);
  udp_conn *c = call.ok() ? udp_find_by_socket(so) : nullptr;
  if (!c) {
    net_pkt_free(p);
    return call.ok() ? finish(so, SOE_NOTCONN) : -1;
  }
  const int32_t n = static_cast<int32_t>(p->pkt_len);
  int rc;
  if (so->so_family == 3) {
    net_sockaddr_in6 a{};
    if (to && tolen >= sizeof a) {
      memcpy(&a, to, sizeof a);
    } else {
      memcpy(a.sin6_addr, c->faddr6, 16);
      a.sin6_port = net_htons(c->fport);
      const int index = ip6_iface_index(so);
      a.sin6_scope_id = index >= 0 ? static_cast<uint32_t>(index) + 1 : 0;
    }
    if (!a.sin6_port) return no_destination(so, p);
    rc = udp6_send(a.sin6_addr, a.sin6_scope_id, net_htons(a.sin6_port), c->lport, p);
  } else {
    net_sockaddr_in a{};
    if (to && tolen >= sizeof a) {
      memcpy(&a, to, sizeof a);
    } else {
      a.sin_addr = c->faddr;
      a.sin_port = net_htons(c->fport);
    }
    if (!p->fhost) p->fhost = a.sin_addr;
    if (!a.sin_port || !p->fhost) return no_destination(so, p);
    rc = udp_send(net_htons(a.sin_port), c->lport, p);
  }
  if (rc == 0) return finish(so, 0) == 0 ? n : -1;
  return finish(so, rc == -34 ? SOE_NOTCONN : SOE_INVAL);
}

}  // namespace

// The firmware's own callers may hand a packet buffer (flag SOF_PKT): it is
// sent without a copy and always consumed. The kernel calls strip the flag,
// and a callback socket's sends stay bytes: what a module hands in is its
// own memory, never a packet of the stack's.
extern "C" int32_t sock_send_v4(sock_record *so, const void *buf, int32_t len, int flags, const void *to,
                                uint32_t tolen) {
  if (flags & SOF_PKT) {
    net_pkt *p = static_cast<net_pkt *>(const_cast<void *>(buf));
    if (!p) return -1;
    bool stream;
    {
      sock_call call(so);
      if (!call.ok()) {
        net_pkt_free(p);
        return -1;
      }
      stream = so->so_type == 1;
    }
    return stream ? send_stream_pkt(so, p, flags) : send_dgram_pkt(so, p, to, tolen);
  }
  return sock_send(so, buf, len, flags, to, tolen);
}

extern "C" int32_t sock_send_v6(sock_record *so, const void *buf, int32_t len, int flags, const void *to,
                                uint32_t tolen) {
  {
    sock_call call(so);
    if (!call.ok() || so->so_family != 3) return -1;
  }
  return sock_send_v4(so, buf, len, flags, to, tolen);
}

namespace {

int names(sock_record *so, void *addr, uint32_t *lenp, bool peer) {
  sock_call call(so);
  if (!call.ok()) return -1;
  if (peer && !(so->so_state & SS_ISCONNECTED)) return finish(so, SOE_NOTCONN);
  mbuf *name = so_core_name(nullptr, 0);
  if (!name) return finish(so, SOE_NOBUFS);
  int rc = so_core_request(so, peer ? NET_PRU_PEERADDR : NET_PRU_SOCKADDR, nullptr, name);
  if (rc == 0) {
    uint32_t n = family_len(so);
    if (*lenp < n) {
      rc = SOE_INVAL;
    } else {
      memcpy(addr, name->m_data, n);
      *lenp = n;
    }
  }
  m_free(name);
  return finish(so, rc);
}

}  // namespace

extern "C" int sock_getpeername(sock_record *so, void *addr, uint32_t *lenp) { return names(so, addr, lenp, true); }

extern "C" int sock_getsockname(sock_record *so, void *addr, uint32_t *lenp) { return names(so, addr, lenp, false); }

extern "C" int sock_shutdown(sock_record *so, int how) {
  sock_call call(so);
  if (!call.ok()) return -1;
  int rc = so_core_shutdown(so, how);
  if (!(how & 2) && sock_validate(so) == 0) so->so_error = rc;
  return rc ? -1 : 0;
}

extern "C" int sock_close(sock_record *so) {
  sock_call call(so);
  if (!call.ok()) return -1;
  return so_core_close(so) ? -1 : 0;
}

extern "C" int sock_errno(const sock_record *so) {
  net_lock_guard hold(NET_LOCK_CORE);
  for (sock_record *s = net_sock_list; s; s = s->next)
    if (s == so) return so->so_error < 0 ? so_core_stack_err(so->so_error) : so->so_error;
  return SOE_NOTSOCK;
}
