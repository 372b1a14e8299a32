// The non-IP protocol of the stack: one endpoint a socket on a global
// list, sends handed to the data-call layer, downlink data of the bound
// handle queued to the socket as datagrams.
#include "nonip.h"

#include <string.h>

#include "ds_log.h"
#include "net_os.h"
#include "net_socket.h"
#include "ssl_transport.h"

namespace {

// The endpoint calls take lock 4 themselves whether or not the socket core
// holds it already (it is recursive).
nonip_endpoint *g_endpoints;

nonip_endpoint *endpoint_of(const sock_record *so) {
  net_lock_guard hold(NET_LOCK_CORE);
  for (nonip_endpoint *ep = g_endpoints; ep; ep = ep->next)
    if (ep->so == so) return ep;
  return nullptr;
}

uint32_t chain_length(const mbuf *m) {
  uint32_t n = 0;
  for (; m; m = m->m_next) n += m->m_len;
  return n;
}

// The bytes of a descriptor chain into one buffer; the count copied.
uint32_t chain_read(const mbuf *m, uint8_t *out, uint32_t room) {
  uint32_t n = 0;
  for (; m && n < room; m = m->m_next) {
    uint32_t take = m->m_len < room - n ? m->m_len : room - n;
    if (take && m->m_data) memcpy(out + n, m->m_data, take);
    n += take;
  }
  return n;
}

// The buffers already cut from a refused packet back into one chain, in
// their order, headed by the first.
net_pkt *nonip_soinerr(mbuf *descriptors, net_pkt *rest) {
  net_pkt *head = nullptr, *tail = nullptr;
  for (mbuf *d = descriptors; d; d = d->m_next) {
    net_pkt *b = d->pkt;
    d->pkt = nullptr;
    if (!b) continue;
    b->next = nullptr;
    if (tail)
      tail->next = b;
    else
      head = b;
    b->prev = tail;
    tail = b;
  }
  if (tail) {
    tail->next = rest;
    if (rest) rest->prev = tail;
  } else {
    head = rest;
  }
  if (!head) DS_LOG("nonip_soinerr:should never happen.\n");
  return head;
}

int plain_input(net_pkt *p, void *so, const void *) { return nonip_soinput(p, static_cast<sock_record *>(so)); }

// Downlink data go through the TLS wrapper, which queues them as they came
// on a plain socket and only the plain data of a DTLS one.
int tls_input(net_pkt *p, sock_record *so) { return ssl_nonip_input(so, p, plain_input); }

}  // namespace

extern "C" uint32_t nonip_max_size(void) {
  int32_t largest = 0;
  for (uint32_t i = 0; i < net_pkt_total.pools && i < NET_PKT_POOLS; i++)
    if (net_pkt_pools[i].size > largest && net_pkt_pools[i].count > net_pkt_pools[i].pktXcount)
      largest = net_pkt_pools[i].size;
  return largest > 65535 ? 65535u : static_cast<uint32_t>(largest);
}

extern "C" nonip_endpoint *nonip_open(net_dss_hndl handle, nonip_rcv_fn rcv, sock_record *so) {
  net_lock_guard hold(NET_LOCK_CORE);
  auto *ep = static_cast<nonip_endpoint *>(net_zalloc(sizeof(nonip_endpoint)));
  if (!ep) {
    DS_LOG("nonip_open:Couldn't allocate ep storage.\n");
    return nullptr;
  }
  ep->dss_hndl = handle;
  ep->rcv = rcv;
  ep->so = so;
  ep->exception_type = 0;
  ep->next = g_endpoints;
  g_endpoints = ep;
  return ep;
}

extern "C" void nonip_close(nonip_endpoint *ep) {
  net_lock_guard hold(NET_LOCK_CORE);
  if (!ep || !g_endpoints) {
    DS_LOG("nonip_close:Invalid param\n");
    return;
  }
  for (nonip_endpoint **at = &g_endpoints; *at; at = &(*at)->next) {
    if (*at != ep) continue;
    *at = ep->next;
    net_free(ep);
    return;
  }
  DS_LOG("nonip_close:connenction not in list\n");
}

extern "C" int nonip_set_dsshndl(sock_record *so, mbuf *name) {
  net_dss_hndl handle = 0;
  if (!name || name->m_len != sizeof handle || !name->m_data) return SOE_INVAL;
  memcpy(&handle, name->m_data, sizeof handle);
  if (!handle) return SOE_INVAL;
  nonip_endpoint *ep = endpoint_of(so);
  if (!ep) {
    DS_LOG("nonip_set_dsshndl:!ep\n");
    return SOE_INVAL;
  }
  {
    net_lock_guard hold(NET_LOCK_CORE);
    for (nonip_endpoint *o = g_endpoints; o; o = o->next)
      if (o != ep && o->dss_hndl == handle) return NONIP_EHNDLINUSE;
    ep->dss_hndl = handle;
  }
  // The call layer's lock is taken with lock 4 let go: its own threads
  // take lock 4 under it (the interface configuration).
  net_unlock(NET_LOCK_CORE);
  int rc = net_dss_nipd_register_callback(handle, so, _intr_nonip_data_rcv);
  net_lock(NET_LOCK_CORE, -1);
  if (rc != 0) {
    DS_LOG("nonip_set_dsshndl:dss_nipd_register_callback returned ret = %d\n", rc);
    return NONIP_EDSS;
  }
  DS_LOG("nonip_set_dsshndl:dss_nipd_register_callback successfull!! ret = %d\n", rc);
  net_lock_guard hold(NET_LOCK_CORE);
  so->so_state = static_cast<uint16_t>((so->so_state & ~(SS_ISCONNECTING | SS_ISDISCONNECTING)) | SS_ISCONNECTED);
  return 0;
}

extern "C" int nonip_set_exception_type(sock_record *so, mbuf *name) {
  if (!name || name->m_len != 1 || !name->m_data) return SOE_INVAL;
  nonip_endpoint *ep = endpoint_of(so);
  if (!ep) {
    DS_LOG("nonip_set_exception_type:!ep\n");
    return SOE_INVAL;
  }
  ep->exception_type = name->m_data[0];
  return 0;
}

extern "C" int nonip_socksend(sock_record *so, mbuf *data, mbuf *) {
  nonip_endpoint *ep = endpoint_of(so);
  if (!ep) {
    m_free_chain(data);
    DS_LOG("nonip_socksend:!nonipconn\n");
    return SOE_NOENDPOINT;
  }
  const uint32_t length = chain_length(data);
  if (length > nonip_max_size()) {
    m_free_chain(data);
    return SOE_MSGSIZE;
  }
  net_pkt *p = net_pkt_alloc((length + 1u) & ~1u, 1);
  if (!p) {
    m_free_chain(data);
    DS_LOG("nonip_socksend:ENOBUFS\n");
    return SOE_NOBUFS;
  }
  const uint32_t copied = chain_read(data, p->data, p->buf_len);
  if (copied < length) {
    m_free_chain(data);
    net_pkt_free(p);
    DS_LOG("nonip_socksend:cb_read returned e = %d\n", static_cast<int>(copied));
    return SOE_INVAL;
  }
  p->pkt_len = p->data_len = length;
  m_free_chain(data);
  const net_dss_hndl handle = ep->dss_hndl;
  const uint8_t kind = ep->exception_type;
  // The modem answers in its own time: the stack is not held meanwhile,
  // and the call layer's lock is not taken under lock 4.
  net_unlock(NET_LOCK_CORE);
  int rc = net_dss_nipd_send(handle, p->data, p->pkt_len, kind);
  net_lock(NET_LOCK_CORE, -1);
  net_pkt_free(p);
  if (rc != 0) {
    DS_LOG("nonip_socksend:dss_nipd_send returned error e = %d\n", rc);
    return NONIP_EDSS;
  }
  return 0;
}

extern "C" int nonip_usrreq(sock_record *so, mbuf *data, mbuf *name, mbuf *) {
  const uint32_t req = so->so_req;
  DS_LOG("nonip_usrreq:Enter req = %d\n", static_cast<int>(req));
  switch (req) {
  case NET_PRU_ATTACH: {
    // Set directly: the datagram limit is larger than the reservation cap.
    so->so_rcv.sb_hiwat = NONIP_RCV_LIMIT;
    so->so_snd.sb_hiwat = nonip_max_size();
    so->so_rcv.sb_lowat = so->so_snd.sb_lowat = 0;
    if (so->so_family != 2) return SOE_INVAL;
    nonip_endpoint *ep = nonip_open(0, tls_input, so);
    if (!ep) return SOE_INVAL;
    so->so_pcb = reinterpret_cast<net_pcb *>(ep);
    return 0;
  }
  case NET_PRU_DETACH: {
    nonip_endpoint *ep = endpoint_of(so);
    if (!ep) return SOE_INVAL;
    nonip_close(ep);
    so->so_pcb = nullptr;
    return 0;
  }
  case NET_PRU_DISCONNECT:
  case NET_PRU_RCVD: return 0;
  case NET_PRU_SEND:
    if (!data) return SOE_INVAL;
    if (so->so_family == 2) return nonip_socksend(so, data, name);
    m_free_chain(data);
    return SOE_INVAL;
  case NONIP_REQ_SET_DSSHNDL:
    if (!name || so->so_family != 2) return SOE_INVAL;
    return nonip_set_dsshndl(so, name);
  case NONIP_REQ_SET_EXCEPTION_TYPE:
    if (!name || so->so_family != 2) return SOE_INVAL;
    return nonip_set_exception_type(so, name);
  default:
    m_free_chain(data);
    return SOE_OPNOTSUPP;
  }
}

extern "C" void _intr_nonip_data_rcv(net_dss_hndl handle, void *user_data, int32_t event, dss_evt_payload *payload) {
  if (event != NET_DSS_EVT_NIPD_DL_DATA || !payload || !payload->data) {
    DS_LOG("_intr_nonip_data_rcv: evt ! = ZUBO_DSS_EVT_NIPD_DL_DATA_E || (payload == NULL) || (payload->data == NULL)\n");
    return;
  }
  auto *so = static_cast<sock_record *>(user_data);
  nonip_rcv_fn rcv = nullptr;
  {
    // Under lock 4: a socket closed on another thread meanwhile takes its
    // endpoint with it, and the walk must not read a freed one.
    net_lock_guard hold(NET_LOCK_CORE);
    for (nonip_endpoint *ep = g_endpoints; ep; ep = ep->next)
      if (ep->dss_hndl == handle && ep->so == so) {
        rcv = ep->rcv;
        break;
      }
    if (!rcv) {
      DS_LOG("_intr_nonip_data_rcv:Found no ep with dss_hndl %lx and sock(user_data) %lx\n",
             static_cast<unsigned long>(handle), static_cast<unsigned long>(reinterpret_cast<uintptr_t>(so)));
      return;
    }
    net_pkt *p = payload->length <= nonip_max_size() ? net_pkt_alloc(payload->length, 1) : nullptr;
    if (!p || !p->data) {
      if (p) net_pkt_free(p);
      DS_LOG("_intr_nonip_data_rcv:Memory allocation failure\n");
      return;
    }
    memcpy(p->data, payload->data, payload->length);
    p->pkt_len = p->data_len = payload->length;
    p->link_type = 2;
    if (rcv(p, so) != 0) {
      DS_LOG("_intr_nonip_data_rcv:Error returned from nonip_rcv(pkt, user_data)\n");
      net_pkt_free(p);
    }
  }
}

extern "C" int nonip_soinput(net_pkt *packet, sock_record *so) {
  net_lock_guard hold(NET_LOCK_CORE);
  if (so->so_rcv.sb_cc + packet->pkt_len >= NONIP_RCV_LIMIT) {
    DS_LOG("nonip_soinput:ENOBUFS.\n");
    return 1;
  }
  mbuf *head = nullptr, *last = nullptr;
  net_pkt *b = packet;
  while (b) {
    mbuf *d = m_getnbuf(NET_MT_DATA, 0);
    if (!d) {
      // The packet goes back whole to the caller, which frees it.
      net_pkt *whole = nonip_soinerr(head, b);
      if (whole && whole != packet) net_fatal("nonip_soinput: chain order");
      while (head) {
        mbuf *next = head->m_next;
        head->m_next = nullptr;
        m_free(head);
        head = next;
      }
      return 1;
    }
    net_pkt *next = b->next;
    d->pkt = b;
    d->m_data = b->data;
    d->m_len = b->data_len;
    d->m_base = b->buf_start;
    d->m_size = b->buf_len;
    b->next = b->prev = nullptr;
    if (last)
      last->m_next = d;
    else
      head = d;
    last = d;
    b = next;
  }
  if (last && last->pkt) last->pkt->flags |= NET_PKT_F_RECORD_END;
  sockbuf_append_record(&so->so_rcv, head);
  so->so_rcv.sb_flags |= SB_WAIT;
  sockbuf_wakeup(so, &so->so_rcv);
  return 0;
}
