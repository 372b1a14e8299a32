// The socket core: socket records, each operation as a numbered request
// to the protocol, and the blocking send and receive loops over the socket
// buffers. Everything runs under net_lock 4, which the socket layer holds;
// the loops release it only while they wait on the socket's event (the
// stack's locks are recursive, so a protocol request made under it never
// waits for itself).
#include <string.h>

#include "f3_msg.h"
#include "ipv4.h"
#include "net_socket.h"
#include "raw.h"

namespace {

constexpr uint32_t kOobSpace = 1024;
constexpr uint32_t kStreamLow = 1400;  // a blocking stream send waits for this much room
constexpr uint32_t kBufferPoll = NET_MS_TO_CTICKS(20);

bool on_list(const sock_record *so) {
  for (sock_record *s = net_sock_list; s; s = s->next)
    if (s == so) return true;
  return false;
}

uint32_t chain_len(const mbuf *m) {
  uint32_t n = 0;
  for (; m; m = m->m_next) n += m->m_len;
  return n;
}

// Takes the first record of a receive buffer off it and frees it.
void drop_record(sockbuf *sb) {
  mbuf *r = sb->sb_mb;
  if (!r) return;
  sb->sb_mb = r->m_act;
  uint32_t n = chain_len(r);
  sb->sb_cc = sb->sb_cc > n ? sb->sb_cc - n : 0;
  m_free_chain(r);
}

uint32_t deadline_left(uint32_t deadline) {
  int32_t left = static_cast<int32_t>(deadline - net_cticks());
  return left > 0 ? static_cast<uint32_t>(left) : 0;
}

// What a wait bounded by timeo may sleep, 0 meaning no bound, read once:
// the clock moves between two reads (each is a kernel call), and a second
// read that finds the time gone would turn the sleep into one without end.
// False when the bound has passed.
bool bounded_sleep(uint32_t timeo, uint32_t deadline, uint32_t *sleep) {
  *sleep = timeo ? deadline_left(deadline) : 0;
  return !timeo || *sleep != 0;
}

// A socket that failed its creation: the protocol lets go of it (TCP frees
// a socket without descriptor with its control block), then it goes.
void drop_new(sock_record *so) {
  so->so_state |= SS_NOFDREF;
  if (so->so_pcb) so_core_request(so, NET_PRU_DETACH, nullptr, nullptr);
  if (!on_list(so)) return;
  so->so_pcb = nullptr;
  sock_free(so);
}

bool flags_may_wait(const sock_record *so, int flags) {
  return !(so->so_state & SS_NBIO) && !(flags & SOF_DONTWAIT);
}

}  // namespace

extern "C" int net_sock_sleep(sock_record *so, uint32_t cticks) {
  net_event *e = so->so_event;
  if (!e) return 1;
  net_unlock(NET_LOCK_CORE);
  uint64_t counts = cticks ? static_cast<uint64_t>(cticks) * 1000u : 0xFFFFFFFFull;
  if (counts >= 0xFFFFFFFFull) counts = 0xFFFFFFFEu;
  int rc = net_wait_event(e, cticks ? static_cast<uint32_t>(counts) : 0xFFFFFFFFu);
  net_lock(NET_LOCK_CORE, -1);
  return rc;
}

extern "C" mbuf *so_core_name(const void *address, uint32_t length) {
  mbuf *m = m_getnbuf(NET_MT_SONAME, length < SB_ADDR_LEN ? SB_ADDR_LEN : length);
  if (!m) return nullptr;
  memset(m->m_data, 0, m->m_size);
  if (address && length) memcpy(m->m_data, address, length);
  m->m_len = length;
  return m;
}

extern "C" int so_core_request(sock_record *so, uint32_t request, mbuf *data, mbuf *address) {
  if (!so->so_proto || !so->so_proto->pr_usrreq) {
    m_free_chain(data);
    return SOE_OPNOTSUPP;
  }
  so->so_req = request;
  return so->so_proto->pr_usrreq(so, data, address, nullptr);
}

extern "C" sock_record *so_core_create(int family, int type, int protocol) {
  const net_protosw *pr = protocol ? net_pf_by_proto(family, protocol, type) : net_pf_by_type(family, type);
  if (!pr || !pr->pr_usrreq) return nullptr;
  auto *so = static_cast<sock_record *>(net_zalloc(sizeof(sock_record)));
  if (!so) return nullptr;
  so->next = net_sock_list;
  net_sock_list = so;
  so->so_family = static_cast<uint8_t>(family);
  so->so_type = static_cast<uint16_t>(type);
  so->so_proto = pr;
  so->so_options = SO_DEFAULT_OPTIONS;
  if (so_core_request(so, NET_PRU_ATTACH, nullptr, nullptr) != 0) {
    drop_new(so);
    return nullptr;
  }
  // A raw socket's endpoint is of the protocol the caller names (the
  // protocol table has one row for every raw protocol).
  if (type == 3 && rawip_endpoint_of(so)) rawip_endpoint_of(so)->protocol = static_cast<uint8_t>(protocol);
  so->so_own_event = net_event_create();
  if (!so->so_own_event) {
    drop_new(so);
    return nullptr;
  }
  so->so_event = so->so_own_event;
  return so;
}

extern "C" void so_core_release(sock_record *so) {
  if (so->so_type == 3) rawip_filters_free(so);
  if (so->so_mc_opts) {
    if (so->so_family == 3)
      ip6_mcast_free(static_cast<ip6_mcast_opts *>(so->so_mc_opts));
    else
      ip_mcast_free(static_cast<ip_mcast_opts *>(so->so_mc_opts));
    so->so_mc_opts = nullptr;
  }
  if (so->so_ip_opts) {
    net_free(so->so_ip_opts);
    so->so_ip_opts = nullptr;
  }
  if (so->so_own_event) {
    net_event_delete(so->so_own_event);
    so->so_own_event = nullptr;
  }
}

namespace {

// Sockets freed while a call was inside them, chained through their list
// link (they are off the socket list): a module's stop finds here those
// whose last call can never let go, its thread having ended inside it.
sock_record *g_deferred;

void deferred_remove(sock_record *so) {
  for (sock_record **p = &g_deferred; *p; p = &(*p)->next)
    if (*p == so) {
      *p = so->next;
      so->next = nullptr;
      return;
    }
}

}  // namespace

extern "C" int so_core_defer_free(sock_record *so) {
  if (!so->so_users) return 0;
  if (!so->so_free_pending) {
    so->so_free_pending = 1;
    so->next = g_deferred;
    g_deferred = so;
  }
  // Whoever sleeps on the socket wakes and finds it gone.
  if (so->so_event) net_set_event(so->so_event, 1);
  return 1;
}

extern "C" void so_core_unuse(sock_record *so) {
  if (--so->so_users == 0 && so->so_free_pending) {
    deferred_remove(so);
    so->so_free_pending = 0;
    sock_free(so);
  }
}

extern "C" uint32_t so_core_deferred_count(void) {
  uint32_t n = 0;
  for (const sock_record *so = g_deferred; so; so = so->next) n++;
  return n;
}

extern "C" void so_core_deferred_forget(void) {
  // A later boot's heap reuses these addresses: a walk of this list there
  // (a deferral or its removal) would write into that boot's blocks.
  g_deferred = nullptr;
}

extern "C" void so_core_owner_gone(const void *owner) {
  if (!owner) return;
  for (sock_record **p = &g_deferred; *p;) {
    sock_record *so = *p;
    if (so->so_owner != owner) {
      p = &so->next;
      continue;
    }
    *p = so->next;
    so->next = nullptr;
    // Only the module's own threads could hold it (a descriptor resolves
    // for its owner alone), and they ended: their holds go, and with them
    // a select's borrowed event, which went with that select's thread.
    so->so_users = 0;
    so->so_free_pending = 0;
    so->so_event = so->so_own_event;
    sock_free(so);
  }
}

extern "C" int so_core_bind(sock_record *so, mbuf *address) {
  return so_core_request(so, NET_PRU_BIND, nullptr, address);
}

extern "C" int so_core_listen(sock_record *so, int backlog) {
  net_task_wake(NET_TASK_TCP_TICK);
  int rc = so_core_request(so, NET_PRU_LISTEN, nullptr, nullptr);
  if (rc) return rc;
  if (!(so->so_options & SO_ACCEPTCONN)) {
    so->so_q = so->so_q0 = nullptr;
    so->so_qlen = so->so_q0len = 0;
    so->so_options |= SO_ACCEPTCONN;
  }
  so->so_qlimit = static_cast<uint8_t>(backlog < 0 ? 0 : backlog > 5 ? 5 : backlog);
  return 0;
}

extern "C" int tcp_any_active(void) {
  for (sock_record *s = net_sock_list; s; s = s->next)
    if (s->so_type == 1 && ((s->so_state & (SS_ISCONNECTING | SS_ISCONNECTED | SS_ISDISCONNECTING)) ||
                            (s->so_options & SO_ACCEPTCONN)))
      return 1;
  for (net_pcb *p = tcb.next; p && p != &tcb; p = p->next)
    if (p->ppcb) return 1;
  return 0;
}

extern "C" int so_core_connect(sock_record *so, mbuf *address) {
  if (so->so_options & SO_ACCEPTCONN) return SOE_OPNOTSUPP;
  if (so->so_state & (SS_ISCONNECTED | SS_ISCONNECTING)) {
    if (so->so_proto->pr_flags & PR_CONNREQUIRED) return SOE_ISCONN;
    if (so_core_disconnect(so) != 0) return SOE_ISCONN;
  }
  if (so->so_type == 1 && !tcp_any_active()) net_task_wake(NET_TASK_TCP_TICK);
  return so_core_request(so, NET_PRU_CONNECT, nullptr, address);
}

extern "C" int so_core_disconnect(sock_record *so) {
  if (!(so->so_state & SS_ISCONNECTED)) return SOE_NOTCONN;
  if (so->so_state & SS_ISDISCONNECTING) return SOE_ALREADY;
  return so_core_request(so, NET_PRU_DISCONNECT, nullptr, nullptr);
}

extern "C" int so_core_abort(sock_record *so) { return so_core_request(so, NET_PRU_ABORT, nullptr, nullptr); }

extern "C" int so_core_accept(sock_record *so, mbuf *address) {
  if (!(so->so_state & SS_NOFDREF)) net_fatal("soaccept: no NOFDREF");
  so->so_state &= static_cast<uint16_t>(~SS_NOFDREF);
  // A connection made by the protocol gets its own event as its own, so
  // that a select may borrow so_event and give it back.
  if (!so->so_own_event) so->so_own_event = so->so_event;
  return so_core_request(so, NET_PRU_ACCEPT, nullptr, address);
}

extern "C" void so_core_flush_rcv(sock_record *so) {
  so->so_state |= SS_CANTRCVMORE;
  sockbuf_release(&so->so_rcv);
  sockbuf_wakeup(so, &so->so_rcv);
  if (so->so_event) net_set_event(so->so_event, 1);
}

extern "C" int so_core_shutdown(sock_record *so, int how) {
  how++;
  if (!so->so_pcb) {
    so->so_state |= SS_NOFDREF;
    so_core_free(so);
    return 0;
  }
  if (how & 1) {
    // Reading ends: what is queued goes, the reservation stays for the
    // protocol's window.
    so->so_state |= SS_CANTRCVMORE;
    sockbuf_flush(&so->so_rcv);
    sockbuf_wakeup(so, &so->so_rcv);
    if (so->so_event) net_set_event(so->so_event, 1);
  }
  if (how & 2) return so_core_request(so, NET_PRU_SHUTDOWN, nullptr, nullptr);
  return 0;
}

extern "C" void so_core_free(sock_record *so) {
  if (so->so_pcb || !(so->so_state & SS_NOFDREF)) return;
  if (so->so_head) {
    if (!sock_queue_remove(so, 0) && !sock_queue_remove(so, 1)) net_fatal("sofree dq");
  }
  sock_free(so);
}

extern "C" int so_core_close(sock_record *so) {
  if (!on_list(so)) return SOE_INVAL;
  so->so_state |= SS_ISCLOSING;
  if (so->so_options & SO_ACCEPTCONN) {
    while (so->so_q0) {
      sock_record *c = so->so_q0;
      sock_queue_remove(c, 0);
      c->so_state |= SS_NOFDREF;
      so_core_abort(c);
      if (on_list(c)) so_core_free(c);
    }
    while (so->so_q) {
      sock_record *c = so->so_q;
      sock_queue_remove(c, 1);
      c->so_state |= SS_NOFDREF;
      so_core_abort(c);
      if (on_list(c)) so_core_free(c);
    }
  }
  int error = 0;
  if (so->so_type == 1 && so->so_pcb && (so->so_state & SS_ISCONNECTED)) {
    if (!(so->so_state & SS_ISDISCONNECTING)) error = so_core_disconnect(so);
    if (!error) {
      if (so->so_options & SO_LINGER) {
        if (!((so->so_state & SS_ISDISCONNECTING) && (so->so_state & SS_NBIO))) {
          uint32_t deadline = net_cticks() + static_cast<uint32_t>(so->so_linger) * NET_CTICKS_PER_SEC;
          while ((so->so_state & SS_ISCONNECTED) && on_list(so)) {
            uint32_t left = deadline_left(deadline);
            if (!left) break;
            net_sock_sleep(so, left);
          }
          if (!on_list(so)) return 0;
        }
      } else if (so->so_snd.sb_cc) {
        // The connection delivers what is queued; TCP frees the socket
        // when the connection ends.
        so->so_state |= SS_NOFDREF;
        return 0;
      }
    }
  }
  if (so->so_pcb) {
    so->so_state |= SS_NOFDREF;
    so_core_request(so, NET_PRU_DETACH, nullptr, nullptr);
    if (!on_list(so)) return error;
  }
  so->so_state |= SS_NOFDREF;
  so_core_free(so);
  return error;
}

extern "C" int so_core_stack_err(int code) {
  switch (code) {
  case -10: return 11;
  case -12: return 4;
  case -20: return 18;
  case -21: return 1;
  case -22: return 18;
  case -24: return 2;
  case -25: return 11;
  case -30: return 27;
  case -31:
  case -33:
  case -34: return 30;
  default: return 29;
  }
}

extern "C" void so_core_oob_notify(sock_record *so) {
  so->so_error = SOE_OOB;
  sockbuf_wakeup(so, &so->so_rcv);
  if (so->so_event) net_set_event(so->so_event, 1);
}

extern "C" int so_core_send(sock_record *so, mbuf *address, const uint8_t *data, int32_t *length_io, int flags) {
  const uint32_t timeo = so->so_snd.sb_timeo;
  const uint32_t deadline = net_cticks() + timeo;
  const bool atomic = so->so_proto->pr_flags & PR_ATOMIC;
  const bool oob = flags & SOF_OOB;
  int32_t length = *length_io;
  if (length < 0) return SOE_INVAL;
  if (atomic && static_cast<uint32_t>(length) > so->so_snd.sb_hiwat) return SOE_MSGSIZE;
  bool progress = false;
  for (;;) {
    if (so->so_state & SS_CANTSENDMORE) return SOE_CANTSEND;
    if (!(so->so_state & SS_ISCONNECTED)) {
      if (so->so_proto->pr_flags & PR_CONNREQUIRED) return SOE_NOTCONN;
      if (!address) return SOE_DESTREQ;
    }
    const bool may_wait = flags_may_wait(so, flags) && (!timeo || deadline_left(deadline));
    uint32_t space = oob ? kOobSpace : sockbuf_space(&so->so_snd);
    bool wait = false;
    if (atomic && static_cast<uint32_t>(length) > space) wait = true;
    if (!atomic && may_wait && static_cast<uint32_t>(length) >= kStreamLow && space < kStreamLow &&
        so->so_snd.sb_cc >= kStreamLow)
      wait = true;
    bool short_of_buffers = net_pkt_free_count() < 4;
    if (space == 0 || short_of_buffers) wait = true;
    if (wait) {
      if (!may_wait) return progress ? 0 : SOE_NOBUFS;
      if (short_of_buffers) {
        // Buffers come back without a socket event: look again soon.
        so->so_snd.sb_flags |= SB_WAIT_BUFS;
        net_sock_sleep(so, kBufferPoll);
        so->so_snd.sb_flags &= static_cast<uint16_t>(~SB_WAIT_BUFS);
      } else {
        uint32_t sleep = 0;
        if (!bounded_sleep(timeo, deadline, &sleep)) return progress ? 0 : SOE_NOBUFS;
        so->so_snd.sb_flags |= SB_WAIT;
        net_sock_sleep(so, sleep);
      }
      if (!on_list(so)) return SOE_CANTSEND;
      continue;
    }
    uint32_t chunk = static_cast<uint32_t>(length);
    if (!atomic) {
      if (chunk > space) chunk = space;
      uint32_t largest = static_cast<uint32_t>(net_pkt_largest_free());
      if (chunk > largest) chunk = largest;
    }
    mbuf *m = nullptr;
    if (chunk || atomic) {
      m = m_getnbuf(NET_MT_DATA, chunk);
      if (!m) {
        if (!may_wait) return progress ? 0 : SOE_NOBUFS;
        net_sock_sleep(so, kBufferPoll);
        if (!on_list(so)) return SOE_CANTSEND;
        continue;
      }
      if (chunk) memcpy(m->m_data, data, chunk);
      m->m_len = chunk;
      if (m->pkt) m->pkt->flags |= NET_PKT_F_RECORD_END;
    }
    const uint16_t saved_options = so->so_options;
    if (flags & SOF_DONTROUTE) so->so_options |= SO_DONTROUTE;
    int rc = so_core_request(so, oob ? NET_PRU_SENDOOB : NET_PRU_SEND, m, address);
    so->so_options = static_cast<uint16_t>((so->so_options & ~SO_DONTROUTE) | (saved_options & SO_DONTROUTE));
    if (rc) return rc;
    progress = true;
    data += chunk;
    length -= static_cast<int32_t>(chunk);
    *length_io = length;
    if (length <= 0 || atomic) return 0;
  }
}

extern "C" int so_core_receive(sock_record *so, mbuf **address_out, uint8_t *data, int32_t *length_io, int flags) {
  if (address_out) *address_out = nullptr;
  int32_t length = *length_io;
  const bool peek = flags & SOF_PEEK;
  if (flags & SOF_OOB) {
    mbuf *m = m_getnbuf(NET_MT_DATA, length > 0 ? static_cast<uint32_t>(length) : 1);
    if (!m) return SOE_NOBUFS;
    int rc = so_core_request(so, NET_PRU_RCVOOB, m, nullptr);
    if (rc == 0) {
      uint32_t n = m->m_len < static_cast<uint32_t>(length) ? m->m_len : static_cast<uint32_t>(length);
      memcpy(data, m->m_data, n);
      *length_io = length - static_cast<int32_t>(n);
      m_free(m);
    }
    return rc;
  }
  const uint32_t timeo = so->so_rcv.sb_timeo;
  const uint32_t deadline = net_cticks() + timeo;
  while (so->so_rcv.sb_cc == 0 || !so->so_rcv.sb_mb) {
    if (so->so_error) {
      int e = so->so_error;
      so->so_error = 0;
      if (e == SOE_ISCONN) continue;
      if (e == SOE_WOULDBLOCK && (so->so_state & SS_CANTRCVMORE)) return 0;
      return e < 0 ? so_core_stack_err(e) : e;
    }
    if (so->so_state & SS_CANTRCVMORE) return 0;
    if (!(so->so_state & (SS_ISCONNECTED | SS_ISCONNECTING)) && (so->so_proto->pr_flags & PR_CONNREQUIRED))
      return SOE_NOTCONN;
    if (length == 0) return 0;
    uint32_t sleep = 0;
    if (!flags_may_wait(so, flags) || !bounded_sleep(timeo, deadline, &sleep)) return SOE_WOULDBLOCK;
    so->so_rcv.sb_flags |= SB_WAIT;
    net_sock_sleep(so, sleep);
    if (!on_list(so)) return SOE_NOTCONN;
  }
  mbuf *m = so->so_rcv.sb_mb;
  if (so->so_proto->pr_flags & PR_ADDR) {
    if (m->m_type != NET_MT_SONAME) net_fatal("soreceive: no address");
    if (address_out) *address_out = so_core_name(m->m_data, m->m_len);
    m = m->m_next;
  }
  const bool atomic = so->so_proto->pr_flags & PR_ATOMIC;
  uint32_t copied = 0;
  if (atomic) {
    for (; m && static_cast<int32_t>(copied) < length; m = m->m_next) {
      if (m->m_type != NET_MT_DATA && m->m_type != NET_MT_HEADER) net_fatal("soreceive: record type");
      uint32_t n = m->m_len;
      if (n > static_cast<uint32_t>(length) - copied) n = static_cast<uint32_t>(length) - copied;
      // An empty datagram's buffer may carry no data pointer at all.
      if (n) memcpy(data + copied, m->m_data, n);
      copied += n;
    }
    // What the caller did not take of the datagram is gone with it.
    if (!peek) drop_record(&so->so_rcv);
  } else {
    for (mbuf *r = m; r && static_cast<int32_t>(copied) < length; r = r->m_act) {
      for (mbuf *b = r; b && static_cast<int32_t>(copied) < length; b = b->m_next) {
        if (b->m_type != NET_MT_DATA && b->m_type != NET_MT_HEADER) net_fatal("soreceive: record type");
        uint32_t n = b->m_len;
        if (n > static_cast<uint32_t>(length) - copied) n = static_cast<uint32_t>(length) - copied;
        if (n) memcpy(data + copied, b->m_data, n);
        copied += n;
      }
    }
    if (!peek && copied) sockbuf_drop(&so->so_rcv, copied);
  }
  *length_io = length - static_cast<int32_t>(copied);
  if (!peek && (so->so_proto->pr_flags & PR_WANTRCVD) && so->so_pcb && (so->so_state & SS_ISCONNECTED))
    so_core_request(so, NET_PRU_RCVD, nullptr, nullptr);
  return 0;
}
