// The record transport: received bytes of a TLS or DTLS socket go through
// the engine before anything reaches the socket's buffer, and what the
// engine makes leaves through the socket's own send. It runs under lock 4,
// in the stack's task for received data and in the caller's for a
// handshake's first step and for alerts.
#include <string.h>

#include "f3_msg.h"
#include "memheap.h"
#include "net_socket.h"
#include "ssl_internal.h"
#include "ssl_transport.h"

namespace {

#define RLOG(fmt, ...) F3_MSG_SPRINTF(F3_SSID_DFLT, F3_LVL_HIGH, fmt, ##__VA_ARGS__)
#define RERR(fmt, ...) F3_MSG_SPRINTF(F3_SSID_DFLT, F3_LVL_ERROR, fmt, ##__VA_ARGS__)

constexpr uint8_t kAlertInternal = 80;

int32_t fail_with_alert(ssl_con_rec *c, const char *text, int32_t code) {
  RERR("%s", text);
  ssl_send_alert(c, SharkSsl_AlertFatal, kAlertInternal);
  return code;
}

// Plain data of a stream socket join its receive buffer in buffers the
// pools can give.
void deliver_stream(ssl_con_rec *c, const uint8_t *data, uint16_t length, void *arg) {
  auto *failed = static_cast<bool *>(arg);
  sock_record *so = c->so;
  uint32_t off = 0;
  while (off < length && so) {
    uint32_t largest = static_cast<uint32_t>(net_pkt_largest_free());
    uint32_t n = length - off < largest ? length - off : largest;
    mbuf *m = n ? m_getnbuf(NET_MT_DATA, n) : nullptr;
    if (!m) {
      *failed = true;
      return;
    }
    memcpy(m->m_data, data + off, n);
    m->m_len = n;
    sockbuf_append(&so->so_rcv, m);
    off += n;
  }
}

}  // namespace

int32_t ssl_send_record(ssl_con_rec *c, const uint8_t *data, uint32_t length, int flags) {
  sock_record *so = c->so;
  if (!so) return -2;
  if (so->so_type != 1 || (flags & SOF_DONTWAIT))
    return sock_send(so, data, static_cast<int32_t>(length), flags, nullptr, 0);
  // A stream send may take part of a record when the buffer fills: the
  // rest follows, or the peer would see a record cut short.
  // The stack's pools running dry is waited out (for up to 10 s), as a
  // full send buffer is.
  uint32_t sent = 0, dry = 0;
  while (sent < length) {
    int32_t n = sock_send(so, data + sent, static_cast<int32_t>(length - sent), flags, nullptr, 0);
    if (n <= 0) {
      if (c->so == so && sock_validate(so) == 0 && (sock_errno(so) == SOE_NOBUFS || sock_errno(so) == SOE_WOULDBLOCK) && ++dry < 500) {
        net_sleep_ms(20);
        continue;
      }
      return sent ? static_cast<int32_t>(sent) : n;
    }
    sent += static_cast<uint32_t>(n);
  }
  return static_cast<int32_t>(sent);
}

int32_t ssl_send_alert(ssl_con_rec *c, uint8_t level, uint8_t description) {
  int r = SharkSslCon_writeAlert(c->engine, level, description);
  // A fatal alert, or a close before the handshake ended: the saved
  // session is deleted once the caller is back (no file work here).
  if (level == SharkSsl_AlertFatal || (description == 0 && !SharkSslCon_isHandshakeComplete(c->engine)))
    c->drop_session = 1;
  if (level == SharkSsl_AlertFatal) c->closed = 1;
  if (r != SharkSslCon_AlertSend) return -1;
  const uint8_t *out = nullptr;
  uint16_t n = SharkSslCon_getEncData(c->engine, &out);
  // An alert is small: it never waits for room (lock 4 is held here).
  if (n && c->so) ssl_send_record(c, out, n, SOF_DONTWAIT);
  return level == SharkSsl_AlertWarning ? 0 : SSL_ERR_ALERT;
}

int32_t ssl_process(ssl_con_rec *c, const uint8_t *in, uint32_t length, ssl_deliver_fn deliver, void *arg) {
  if (c->closed || SharkSslCon_isClosed(c->engine)) return c->last_result ? c->last_result : SSL_ERR_ALERT;
  const bool was_complete = SharkSslCon_isHandshakeComplete(c->engine);
  uint32_t off = 0;
  auto feed = [&]() -> uint16_t {
    if (off >= length) return 0;
    uint16_t room = SharkSslCon_getBufLen(c->engine);
    uint32_t n = length - off < room ? length - off : room;
    if (n) memcpy(SharkSslCon_getBuf(c->engine), in + off, n);
    off += n;
    return static_cast<uint16_t>(n);
  };
  uint16_t n = feed();
  if (length && !n) return SSL_ERR_FAILURE;
  for (bool more = true; more;) {
    int r = SharkSslCon_decrypt(c->engine, n);
    n = 0;
    switch (r) {
    case SharkSslCon_Decrypted: {
      const uint8_t *d = nullptr;
      uint16_t dl = SharkSslCon_getDecData(c->engine, &d);
      if (dl && deliver) deliver(c, d, dl, arg);
      break;
    }
    case SharkSslCon_Handshake: {
      const uint8_t *d = nullptr;
      uint16_t dl = SharkSslCon_getHandshakeData(c->engine, &d);
      // Handshake flights are small: from the stack's task the send must
      // not wait for room, which only the same task could make.
      if (dl && ssl_send_record(c, d, dl, SOF_DONTWAIT) != dl) return SSL_ERR_INTERNAL;
      break;
    }
    case SharkSslCon_NeedMoreData:
      if (off < length)
        n = feed();
      else
        more = false;
      break;
    case SharkSslCon_AlertSend: {
      const uint8_t level = SharkSslCon_getAlertLevel(c->engine);
      const uint8_t *d = nullptr;
      uint16_t dl = SharkSslCon_getEncData(c->engine, &d);
      if (level != SharkSsl_AlertWarning) c->closed = c->drop_session = 1;
      if (dl && c->so) ssl_send_record(c, d, dl, SOF_DONTWAIT);
      return level == SharkSsl_AlertWarning ? 0 : SSL_ERR_ALERT;
    }
    case SharkSslCon_AlertRecv: {
      const uint8_t level = SharkSslCon_getAlertLevel(c->engine);
      const uint8_t desc = SharkSslCon_getAlertDescription(c->engine);
      if (desc == 0) {
        // The peer closed: answer with our close-notify, once.
        if (!c->closed) ssl_send_alert(c, SharkSsl_AlertWarning, 0);
        c->closed = 1;
        return SSL_ERR_ALERT;
      }
      if (level == SharkSsl_AlertWarning) break;  // -20004: go on
      c->closed = 1;
      return SSL_ERR_ALERT;
    }
    case SharkSslCon_HandshakeNotComplete:
      RERR("SSL: Handshake not complete\n");
      return SSL_ERR_HS_NOT_COMPLETE;
    case SharkSslCon_CertificateError:
      RERR("SSL: Certificate error\n");
      return SSL_ERR_CERT;
    case SharkSslCon_Error:
      return fail_with_alert(c, "SSL: Internal failure\n", SSL_ERR_INTERNAL);
    case SharkSslCon_AllocationError:
      return fail_with_alert(c, "SSL: Mem alloc error\n", SSL_ERR_NO_MEMORY);
    case SharkSslCon_BufferFull:
      return fail_with_alert(c, "SSL: Out of network buffers\n", SSL_ERR_NO_BUFFERS);
    default:
      return fail_with_alert(c, "SSL: Oops\n", SSL_ERR_FAILURE);
    }
  }
  if (!SharkSslCon_isHandshakeComplete(c->engine)) return SSL_ERR_MORE_DATA;
  if (was_complete || c->hs_reported) return 0;
  c->hs_reported = 1;
  RLOG("SSL_handshake: sslHS done ");
  // The handshake's flights needed the large input buffer; records of the
  // connection's fragment length do not. The engine keeps bytes it has not
  // taken yet, so a buffer still holding more than the small size stays.
  if (SharkSslCon_getInputBufSize(c->engine) > c->max_fragment &&
      c->rx_shrink_size < SharkSslCon_getInputBufSize(c->engine))
    SharkSslCon_resizeInputBuf(c->engine, c->rx_shrink_size);
  if (!SharkSslCon_isResumed(c->engine)) c->obj->session_made = ssl_unix_now();
  int32_t check = SSL_OK_HS;
  if (c->obj->role == SharkSsl_Client && !c->obj->psk.data) check = ssl_verify_server(c);
  // A server not verified gets no application data: a caller that goes on
  // after the failed result cannot send its secrets to it.
  if (check != SSL_OK_HS) c->closed = 1;
  c->hs_result = check;
  return check;
}

// Bytes that reached a stream socket before it carried the connection (a
// client's hello that came before the accepting side bound its socket, a
// plain server's greeting) go through the engine first; the receive buffer
// is left with plain data only.
int32_t ssl_take_buffered(ssl_con_rec *c) {
  sock_record *so = c->so;
  if (!so || so->so_type != 1 || !so->so_rcv.sb_cc) return SSL_ERR_MORE_DATA;
  const uint32_t n = so->so_rcv.sb_cc;
  auto *bytes = static_cast<uint8_t *>(sys_malloc(n));
  if (!bytes) return SSL_ERR_FAILURE;
  uint32_t got = 0;
  for (mbuf *rec = so->so_rcv.sb_mb; rec && got < n; rec = rec->m_act)
    for (mbuf *m = rec; m && got < n; m = m->m_next) {
      uint32_t k = m->m_len < n - got ? m->m_len : n - got;
      memcpy(bytes + got, m->m_data, k);
      got += k;
    }
  sockbuf_drop(&so->so_rcv, n);
  bool failed = false;
  int32_t rc = ssl_process(c, bytes, got, deliver_stream, &failed);
  sys_free(bytes);
  if (failed && (rc == 0 || rc == SSL_ERR_MORE_DATA)) rc = SSL_ERR_NO_BUFFERS;
  return rc == 0 ? SSL_ERR_MORE_DATA : rc;
}

extern "C" int ssl_tcp_input(sock_record *so, mbuf *m, int) {
  ssl_con_rec *c = ssl_con_of_socket(so);
  if (!c) {
    sockbuf_append(&so->so_rcv, m);
    return 1;
  }
  bool failed = false;
  int32_t rc = 0;
  mbuf *chain = m;
  for (; m; m = m->m_next) {
    if (!m->m_len) continue;
    rc = ssl_process(c, m->m_data, m->m_len, deliver_stream, &failed);
    if (failed && (rc == 0 || rc == SSL_ERR_MORE_DATA || rc == SSL_OK_HS)) rc = SSL_ERR_NO_BUFFERS;
    if (rc == 0 || rc == SSL_ERR_MORE_DATA) continue;
    c->last_result = rc;
    if (rc == SSL_OK_HS) {
      ssl_wake(c, 1);
      continue;
    }
    break;
  }
  m_free_chain(chain);
  if (rc != 0 && rc != SSL_ERR_MORE_DATA && rc != SSL_OK_HS) {
    so->so_error = SOE_CONNABORTED;
    ssl_wake(c, 1);
  }
  return 1;
}

namespace {

// One datagram of a socket: plain delivery without a connection, else the
// record step, whose plain data are delivered as datagrams of their own.
int dgram_input(sock_record *so, net_pkt *p, const void *src, const uint8_t *client_id, uint16_t client_id_length,
                ssl_dgram_deliver_fn deliver) {
  ssl_con_rec *c = ssl_con_of_socket(so);
  if (!c) return deliver(p, so, src);
  const uint32_t length = p->pkt_len;
  uint8_t *bytes = static_cast<uint8_t *>(sys_malloc(length ? length : 1));
  if (!bytes) {
    net_pkt_free(p);
    return 0;
  }
  net_pkt_read(p, 0, bytes, static_cast<int32_t>(length));
  net_pkt_free(p);
  if (client_id && c->obj->role == SharkSsl_Server && !SharkSslCon_isHandshakeComplete(c->engine))
    SharkSslCon_setClientId(c->engine, client_id, client_id_length);
  struct plain {
    sock_record *so;
    const void *src;
    ssl_dgram_deliver_fn deliver;
  } target{so, src, deliver};
  auto to_socket = [](ssl_con_rec *, const uint8_t *data, uint16_t n, void *arg) {
    auto *t = static_cast<plain *>(arg);
    net_pkt *q = net_pkt_from_bytes(data, n, 0);
    if (q && t->deliver(q, t->so, t->src) != 0) net_pkt_free(q);
  };
  int32_t rc = length ? ssl_process(c, bytes, length, to_socket, &target) : 0;
  sys_free(bytes);
  if (rc == 0) return 0;
  if (rc == SSL_ERR_MORE_DATA) {
    ssl_wake(c, 2);
    return 0;
  }
  c->last_result = rc;
  if (rc != SSL_OK_HS) so->so_state |= 0x30u;
  ssl_wake(c, 1);
  return 0;
}

}  // namespace

extern "C" int ssl_udp_input(sock_record *so, net_pkt *p, const void *src, const uint8_t *client_id,
                             uint16_t client_id_length, ssl_dgram_deliver_fn deliver) {
  return dgram_input(so, p, src, client_id, client_id_length, deliver);
}

extern "C" int ssl_nonip_input(sock_record *so, net_pkt *p, ssl_dgram_deliver_fn deliver) {
  net_lock_guard hold(NET_LOCK_CORE);
  return dgram_input(so, p, nullptr, nullptr, 0, deliver);
}

extern "C" void ssl_socket_failed(sock_record *so) {
  ssl_con_rec *c = ssl_con_of_socket(so);
  if (!c) return;
  c->last_result = SSL_ERR_SEND;
  ssl_wake(c, 1);
}

extern "C" void ssl_peer_closed(sock_record *so) {
  ssl_con_rec *c = ssl_con_of_socket(so);
  if (!c || SharkSslCon_isHandshakeComplete(c->engine)) return;
  c->last_result = SSL_ERR_SEND;
  ssl_wake(c, 1);
}

extern "C" void ssl_socket_freed(sock_record *so) {
  ssl_con_rec *c = ssl_con_of_socket(so);
  so->so_ssl = nullptr;
  if (!c) return;
  c->so = nullptr;
  c->fd = 0;
  c->last_result = SSL_ERR_SEND;
  ssl_wake(c, 1);
}
