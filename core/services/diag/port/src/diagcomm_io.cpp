// The connection table and the generic transport layer: each operation goes
// through the table of its connection's io_type.
#include "diagcomm_io.h"

#include <string.h>

#include <array>

#include "diag.h"
#include "diagcomm_port.h"
#include "err.h"
#include "f3_msg.h"
#include "osal.h"

diagcomm_io_conn_type diagcomm_io_conn[DIAGCOMM_IO_CHANNELS][DIAGCOMM_PORT_TYPES];

namespace {

void sio_cmd(diagcomm_io_conn_type *conn, sio_ioctl_cmd command) {
  sio_ioctl_param unused;
  memset(&unused, 0, sizeof unused);
  if (conn->channel_type == DIAGCOMM_IO_CTRL) sio_control_ioctl(conn->stream_id, command, &unused);
  else sio_ioctl(conn->stream_id, command, &unused);
}

// A serial data stream with inbound flow on, carrier, DSR and no ring; a
// serial control stream with DSR. Nothing opens while the port is unknown.
int sio_conn_open(diagcomm_io_conn_type *conn) {
  if (conn->open_params.port_id == SIO_PORT_NULL) return -1;
  const bool ctrl = conn->channel_type == DIAGCOMM_IO_CTRL;
  const sio_stream_id stream = ctrl ? sio_control_open(&conn->open_params) : sio_open(&conn->open_params);
  if (stream == SIO_NO_STREAM_ID) return -1;
  conn->stream_id = stream;
  if (ctrl) {
    sio_cmd(conn, SIO_CTL_DSR_ON);
  } else {
    sio_cmd(conn, SIO_CTL_RX_FLOW_ON);
    sio_cmd(conn, SIO_CTL_CARRIER_ON);
    sio_cmd(conn, SIO_CTL_DSR_ON);
    sio_cmd(conn, SIO_CTL_RING_OFF);
  }
  conn->open = true;
  conn->write_ready = true;
  return 0;
}

void sio_conn_close(diagcomm_io_conn_type *conn) {
  const sio_stream_id stream = conn->stream_id;
  conn->stream_id = SIO_NO_STREAM_ID;
  if (stream != SIO_NO_STREAM_ID) {
    if (conn->channel_type == DIAGCOMM_IO_CTRL) sio_control_close(stream, nullptr);
    else sio_close(stream, nullptr);
  }
  if (conn->close_hook) conn->close_hook();
}

// The host's data stream is opened by diagcomm_sio, on the port the device
// mapper names (a UART or the USB diagnostic port). The host's control and
// command streams would be ports of their own, which neither the UARTs nor
// the compositions' one-interface diagnostic function offer: their records
// keep io_type "not chosen", and open nothing.
const auto kOps = [] {
  std::array<const diagcomm_io_ops *, DIAGCOMM_IO_TYPES> ops{};
  ops[DIAGCOMM_IO_TYPE_SIO] = &diagcomm_io_sio_ops;
  ops[DIAGCOMM_IO_TYPE_IPCR_UDP] = &diagcomm_io_udp_ops;
  return ops;
}();

const diagcomm_io_ops *ops_of(const diagcomm_io_conn_type *conn) {
  return conn->io_type >= 0 && conn->io_type < DIAGCOMM_IO_TYPES ? kOps[conn->io_type] : nullptr;
}

constexpr uint32_t kRemoteSendFlags = IPCR_MSG_DONTWAIT;

struct remote_cfg {
  uint32_t channel;
  uint32_t buf_size;
  const char *mutex_name;
  uint32_t instance;
  bool is_server;
};
constexpr remote_cfg kRemote[] = {
    {.channel = DIAGCOMM_IO_DATA, .buf_size = 16384, .mutex_name = "MUTEX_DIAG_DATA_BUF",
     .instance = DIAGCOMM_INSTANCE_DATA, .is_server = true},
    {.channel = DIAGCOMM_IO_CTRL, .buf_size = 8192, .mutex_name = "MUTEX_DIAG_CTRL_BUF",
     .instance = DIAGCOMM_INSTANCE_CTRL, .is_server = true},
    {.channel = DIAGCOMM_IO_CMD, .buf_size = 16384, .mutex_name = "MUTEX_DIAG_CMD_BUF",
     .instance = DIAGCOMM_INSTANCE_CMD, .is_server = false},
};

} // namespace

// Serial streams take DSM packets (diagcomm_io_transmit_pkt), not buffers.
const diagcomm_io_ops diagcomm_io_sio_ops = {
    .open = sio_conn_open,
    .close = sio_conn_close,
    .send = nullptr,
};

void diagcomm_cfg_init(void) {
  for (uint32_t ch = 0; ch < DIAGCOMM_IO_CHANNELS; ch++)
    for (uint32_t pt = 0; pt < DIAGCOMM_PORT_TYPES; pt++) {
      diagcomm_io_conn_type &c = diagcomm_io_conn[ch][pt];
      // A receive buffer is kept across a re-initialisation: the reader
      // may still hold it.
      uint8_t *buf = c.buf;
      const bool mutex_ready = c.mutex_ready;
      const vekt_mutex_t mutex = c.mutex;
      c = diagcomm_io_conn_type{};
      c.buf = buf;
      c.mutex_ready = mutex_ready;
      c.mutex = mutex;
      c.io_type = DIAGCOMM_IO_TYPE_INVALID;
      c.port_type = static_cast<uint8_t>(pt);
      c.channel_type = static_cast<uint8_t>(ch);
      c.stream_id = -1;
      c.fd = -1;
    }
  diagcomm_io_conn[DIAGCOMM_IO_DATA][DIAGCOMM_PORT_SIO].io_type = DIAGCOMM_IO_TYPE_SIO;
  for (const remote_cfg &r : kRemote) {
    diagcomm_io_conn_type &c = diagcomm_io_conn[r.channel][DIAGCOMM_PORT_SMD];
    c.buf_size = r.buf_size;
    c.mutex_name = r.mutex_name;
    c.is_server = r.is_server;
    c.send_flags = kRemoteSendFlags;
    c.recv_flags = IPCR_MSG_DONTWAIT;
    c.name.family = AF_IPC_ROUTER;
    c.name.addrtype = IPCR_ADDR_NAME;
    c.name.address.name.service = DIAGCOMM_SERVICE;
    c.name.address.name.instance = r.instance;
    c.addr = c.name;
  }
}

bool diagcomm_io_open(diagcomm_io_conn_type *conn) {
  if (!conn) ERR_FATAL(0, 0, 0);
  const diagcomm_io_ops *ops = ops_of(conn);
  if (!ops) return false;
  // Callers retry on a later event (the next feature mask, the next open).
  if (ops->open(conn) != 0) return false;
  return conn->open;
}

void diagcomm_io_close(diagcomm_io_conn_type *conn) {
  if (!conn) ERR_FATAL(0, 0, 0);
  const diagcomm_io_ops *ops = ops_of(conn);
  if (!conn->open || !ops) return;
  conn->open = false;
  ops->close(conn);
  conn->connected = false;
  conn->stream_id = -1;
}

int32_t diagcomm_io_transmit_pkt(diagcomm_io_conn_type *conn, dsm_item_type *packet) {
  int32_t rc = 0;
  if (!conn || !packet || conn->io_type != DIAGCOMM_IO_TYPE_SIO || !conn->open ||
      conn->stream_id == SIO_NO_STREAM_ID || (conn->port_type == DIAGCOMM_PORT_SMD && !diagcomm_io_status(conn)))
    rc = DIAGCOMM_IO_ERR_CLOSED;
  if (rc != 0) {
    if (packet) dsm_free_packet(&packet, __FILE_NAME__, __LINE__);
    return rc;
  }
  if (conn->channel_type == DIAGCOMM_IO_CTRL) sio_control_transmit(conn->stream_id, packet);
  else sio_transmit(conn->stream_id, packet);
  return 0;
}

int32_t diagcomm_io_transmit(diagcomm_io_conn_type *conn, const void *buf, uint32_t length) {
  const diagcomm_io_ops *ops = conn ? ops_of(conn) : nullptr;
  int32_t rc;
  if (!conn || !buf || !ops || !ops->send || !conn->open) {
    rc = DIAGCOMM_IO_ERR_CLOSED;
  } else if (conn->port_type == DIAGCOMM_PORT_SMD && !diagcomm_io_status(conn)) {
    rc = DIAGCOMM_IO_ERR_CLOSED;
  } else if (!conn->write_ready) {
    rc = DIAGCOMM_IO_ERR_NOT_READY;
  } else if (length == 0) {
    rc = DIAGCOMM_IO_ERR_LENGTH;
  } else {
    rc = ops->send(conn, buf, length);
    if (rc == static_cast<int32_t>(length)) {
      conn->blocked = false;
    } else if (rc == IPCR_EBUSY) {
      // The peer's resume makes it write-ready again.
      conn->write_ready = false;
      conn->blocked = true;
      diagcomm_flow_stats_count(0);
      rc = DIAGCOMM_IO_ERR_CLOSED;
    }
  }
  return rc;
}

bool diagcomm_io_status(const diagcomm_io_conn_type *conn) {
  return conn && conn->open && conn->connected && !conn->gone;
}

void diagcomm_io_conn_changed(diagcomm_io_conn_type *conn, bool connected) {
  if (!conn) ERR_FATAL(0, 0, 0);
  if (conn->io_type == DIAGCOMM_IO_TYPE_SIO && conn->port_type == DIAGCOMM_PORT_SIO &&
      conn->channel_type == DIAGCOMM_IO_DATA) {
    diagcomm_sio_conn_changed(connected);
    return;
  }
  conn->connected = connected;
}

void diagcomm_io_notify_rx(diagcomm_io_conn_type *conn) {
  if (!conn) ERR_FATAL(0, 0, 0);
  if (conn->channel_type == DIAGCOMM_IO_CMD && conn->port_num != 0) {
    F3_MSG_1(F3_SSID_DIAG, F3_LVL_HIGH, "Invalid port number %d", conn->port_num);
    return;
  }
  // The diagnostic task does the forwarding task's work here: the modem's
  // data and command datagrams wake it as its control datagrams do.
  if (diag_services_initialised()) osal_set_sigs(diag_tcb(), DIAG_CTRL_MSG_SIG, nullptr);
}

void diagcomm_io_ioctl(diagcomm_io_conn_type *conn, sio_ioctl_cmd command, sio_ioctl_param *param) {
  if (!conn) ERR_FATAL(0, 0, 0);
  if (conn->io_type != DIAGCOMM_IO_TYPE_SIO || conn->stream_id == SIO_NO_STREAM_ID) return;
  sio_ioctl_param unused;
  memset(&unused, 0, sizeof unused);
  sio_ioctl(conn->stream_id, command, param ? param : &unused);
}

bool diagcomm_io_rx_pending(diagcomm_io_conn_type *conn) {
  if (!conn) ERR_FATAL(0, 0, 0);
  return conn->rx_wm && !dsm_is_wm_empty(conn->rx_wm);
}

dsm_item_type *diagcomm_io_dequeue_rx(diagcomm_io_conn_type *conn) {
  if (!conn) ERR_FATAL(0, 0, 0);
  return conn->rx_wm ? dsm_dequeue(conn->rx_wm, __FILE_NAME__, __LINE__) : nullptr;
}
