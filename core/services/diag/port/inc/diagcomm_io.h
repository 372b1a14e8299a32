// The diagnostic service's six connections, one table indexed by channel and
// port type, and the transport operations every caller goes through: the
// host's are serial streams, the modem's datagram sockets on the IPC router.
#ifndef DIAGCOMM_IO_H
#define DIAGCOMM_IO_H

#include <stdint.h>

#include "diagcomm_remote.h"
#include "dsm.h"
#include "ipcr_socket.h"
#include "sio.h"
#include "vekt.h"

// Channel types: the first index of the table.
#define DIAGCOMM_IO_DATA 0u
#define DIAGCOMM_IO_CTRL 1u
#define DIAGCOMM_IO_CMD 2u
#define DIAGCOMM_IO_CHANNELS 3u
// Port types (DIAGCOMM_PORT_SMD, DIAGCOMM_PORT_SIO): the second index.
#define DIAGCOMM_PORT_TYPES 2u

// Transports of io_type.
#define DIAGCOMM_IO_TYPE_SIO 0
#define DIAGCOMM_IO_TYPE_IPCR_UDP 2
#define DIAGCOMM_IO_TYPE_INVALID (-1) // 0xFF: not chosen yet
#define DIAGCOMM_IO_TYPES 3

// The modem's serial streams, when it is reached over one: the port a
// remote connection takes without the device mapper's, and the one whose
// packets are taken in.
#define DIAGCOMM_SIO_PORT_REMOTE 0x402u
#define DIAGCOMM_SIO_PORT_REMOTE_DIAG 0x602u

// What a transmit refuses with, besides the transport's own results.
#define DIAGCOMM_IO_ERR_LENGTH (-1)
#define DIAGCOMM_IO_ERR_CLOSED (-5)
#define DIAGCOMM_IO_ERR_NOT_READY (-9)

struct diagcomm_io_conn_type {
  int8_t io_type;
  int8_t port_num;
  uint8_t port_type;
  uint8_t channel_type;
  bool open;
  bool connected;
  int16_t stream_id; // of an open serial stream, -1 when none
  sio_open_type open_params; // of a serial stream
  void (*close_hook)(void);  // run after a serial stream closed
  // The receive and transmit queues of a serial stream.
  dsm_watermark_type *rx_wm;
  dsm_watermark_type *tx_wm;
  // A socket's send state: a send the peer had no room for clears
  // write-ready and sets blocked until the peer's resume.
  bool write_ready;
  volatile bool blocked;
  volatile bool resumed; // the resume came and waits for the diag task
  // One received datagram: pending is its length until the consumer took it.
  uint8_t *buf;
  uint32_t buf_size;
  volatile uint32_t pending;
  vekt_mutex_t mutex;
  const char *mutex_name;
  bool mutex_ready;
  // The socket part.
  bool is_server;
  ipc_router_sockaddr name; // what a server binds, or a client looks up
  ipc_router_sockaddr addr; // a server's last sender
  bool have_peer;
  int fd;
  uint32_t send_flags;
  uint32_t recv_flags;
  int32_t last_send;
  // A client whose server went: out of the reader's poll until reopened.
  volatile bool gone;
};

extern diagcomm_io_conn_type diagcomm_io_conn[DIAGCOMM_IO_CHANNELS][DIAGCOMM_PORT_TYPES];

// A transport's operations, one table per io_type.
struct diagcomm_io_ops {
  int (*open)(diagcomm_io_conn_type *conn);
  void (*close)(diagcomm_io_conn_type *conn);
  int32_t (*send)(diagcomm_io_conn_type *conn, const void *buf, uint32_t length);
};
extern const diagcomm_io_ops diagcomm_io_udp_ops;
extern const diagcomm_io_ops diagcomm_io_sio_ops;

// Fills the table with its initial values; once, at the task's start.
void diagcomm_cfg_init(void);
// Opens the connection's transport: true once it is open.
bool diagcomm_io_open(diagcomm_io_conn_type *conn);
void diagcomm_io_close(diagcomm_io_conn_type *conn);
// Sends length bytes of buf: the bytes sent, or a negative code (closed or
// not connected -5, not write-ready -9, empty -1; the peer's lack of room
// -5 after blocking the connection).
int32_t diagcomm_io_transmit(diagcomm_io_conn_type *conn, const void *buf, uint32_t length);
// Open and connected.
bool diagcomm_io_status(const diagcomm_io_conn_type *conn);
// A serial stream's driver command; nothing while no stream is open.
void diagcomm_io_ioctl(diagcomm_io_conn_type *conn, sio_ioctl_cmd command, sio_ioctl_param *param);
// Inbound packets of the connection's receive queue.
bool diagcomm_io_rx_pending(diagcomm_io_conn_type *conn);
dsm_item_type *diagcomm_io_dequeue_rx(diagcomm_io_conn_type *conn);
// The host data stream's flush: the driver calls done when its transmit
// side is empty; waited for on the diagnostic task, or for timeout_ms (0:
// without limit).
void diagcomm_io_flush_tx(diagcomm_io_conn_type *conn, void (*done)(void), uint32_t timeout_ms);
// Fills the serial open record of a data connection.
void diagcomm_io_conn_init(diagcomm_io_conn_type *conn);
// A remote serial connection without a device-mapper port gets 0x402.
void diagcomm_io_set_port(diagcomm_io_conn_type *conn);
// A serial connection's transmit: the packet is the driver's from then on
// (freed when the connection refuses it, with the refusal's code).
int32_t diagcomm_io_transmit_pkt(diagcomm_io_conn_type *conn, dsm_item_type *packet);
// The receive queues of a port type's command connection.
bool diagcomm_cmd_rx_pending(uint8_t port_type, uint8_t port);
void diagcomm_io_conn_changed(diagcomm_io_conn_type *conn, bool connected);
// The socket reader stored a datagram in the connection's buffer.
void diagcomm_io_notify_rx(diagcomm_io_conn_type *conn);

// The socket transport.
int diagcomm_io_socket_open(diagcomm_io_conn_type *conn);
void diagcomm_io_socket_close(diagcomm_io_conn_type *conn);
int32_t diagcomm_io_socket_send(diagcomm_io_conn_type *conn, const void *buf, uint32_t length);
int diagcomm_io_udp_open(diagcomm_io_conn_type *conn);
int32_t diagcomm_io_udp_send(diagcomm_io_conn_type *conn, const void *buf, uint32_t length);
// One receive outside the reader thread: the bytes received, -1 without a
// buffer.
int32_t diagcomm_io_udp_read(diagcomm_io_conn_type *conn);
// The server of (service, instance): 0 with *addr set, or -1; timeout_ms
// -1 waits for it without limit.
int diagcomm_io_udp_find_server(uint32_t service, uint32_t instance, ipc_router_sockaddr *addr, int32_t timeout_ms);
void diagcomm_udp_thread_start(diagcomm_io_conn_type *conn);
// Copies the pending datagram out (at most size bytes) and frees the slot.
uint32_t diagcomm_io_take_pending(diagcomm_io_conn_type *conn, uint8_t *out, uint32_t size);

#endif
