// The socket transport of the modem's connections: open, close and send
// as the generic layer calls them, over the datagram sockets of
// diagcomm_io_udp.cpp, and the consumer's side of a received datagram.
#include <string.h>

#include "diagcomm_io.h"
#include "diagcomm_io_udp.h"
#include "err.h"
#include "osal.h"

using namespace diagcomm_udp_state;

int diagcomm_io_socket_open(diagcomm_io_conn_type *c) {
  if (!c) return -1;
  if (c->channel_type == DIAGCOMM_IO_CTRL && c->buf_size == 0) ERR_FATAL(0, 0, 0);
  const int rc = diagcomm_io_udp_open(c);
  if (rc == 0 && !g_thread_started) {
    if (c->channel_type != DIAGCOMM_IO_CTRL) return -1; // the control connection opens first
    diagcomm_udp_thread_start(c);
  }
  return rc;
}

// The generic layer has marked the connection closed already.
void diagcomm_io_socket_close(diagcomm_io_conn_type *cp) {
  diagcomm_io_conn_type &c = *cp;
  if (c.fd < 0) return;
  poll_remove(c);
  ipcr_close(c.fd);
  c.fd = -1;
  c.open = c.connected = c.have_peer = c.write_ready = false;
  c.pending = 0;
  c.blocked = false;
  c.resumed = false;
  c.gone = false;
  c.last_send = 0;
  g_open_sockets--;
}

int32_t diagcomm_io_socket_send(diagcomm_io_conn_type *c, const void *buf, uint32_t length) {
  if (!c || !buf) ERR_FATAL(0, length, 0);
  const int32_t rc = diagcomm_io_udp_send(c, buf, length);
  // The last send's failure only: a complete send clears it, or one refusal
  // would mark every later send of the connection as failed.
  c->last_send = rc == static_cast<int32_t>(length) ? 0 : rc;
  return rc;
}

uint32_t diagcomm_io_take_pending(diagcomm_io_conn_type *cp, uint8_t *out, uint32_t size) {
  diagcomm_io_conn_type &c = *cp;
  if (!c.mutex_ready) return 0;
  vekt_pimutex_lock(&c.mutex);
  uint32_t n = c.pending;
  if (n > size) n = size;
  if (n) memcpy(out, c.buf, n);
  c.pending = 0;
  vekt_pimutex_unlock(&c.mutex);
  return n;
}

const diagcomm_io_ops diagcomm_io_udp_ops = {
    .open = diagcomm_io_socket_open,
    .close = diagcomm_io_socket_close,
    .send = diagcomm_io_socket_send,
};
