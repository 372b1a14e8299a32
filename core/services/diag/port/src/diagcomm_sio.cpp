// The host data connection over a serial stream: the device mapper's open
// and close handlers of the diagnostic service, the stream opened on the
// port it names, the host transmit pool the outbound buffer fills, the
// receive queue of inbound frames, and the DTR watch. The modem's side is
// in remote/, the buffering modes and compression in compress/.
#include <string.h>

#include "diag.h"
#include "diagbuf.h"
#include "diagcomm_io.h"
#include "diagcomm_port.h"
#include "diagcomm_sio.h"
#include "diag_fwd.h"
#include "diagdsm.h"
#include "dsm.h"
#include "err.h"
#include "f3_msg.h"
#include "osal.h"
#include "rdm.h"
#include "sio.h"
#include "timer.h"

namespace {

constexpr uint32_t kOpenRetryWaits = 5;
constexpr uint32_t kOpenRetryMs = 10000;
constexpr uint32_t kAssignRetryMs = 100;
// A minute of tries while another request holds the device mapper.
constexpr uint32_t kAssignTries = 600;
constexpr uint8_t kFrameEnd = 0x7E;
// The serial layer's rate code of 115200 bit/s, the tool's default.
constexpr uint16_t kBitrate115200 = 17;
constexpr uint8_t kFlowHardware = 8;

dsm_watermark_type g_rx_wm, g_tx_wm;
queue_type g_rx_queue, g_tx_queue;

sio_port_id g_port;        // from the device mapper's open handler
bool g_close_handled;
bool g_remote_first_packet; // the modem's serial stream delivered
uint32_t g_open_failures;  // never reset: at most five waits per boot
uint32_t g_close_count;
uint32_t g_tx_out_of_items;
uint32_t g_cmd_tx_out_of_items;
// The outbound chains being built, by kind, under their lock.
dsm_item_type *g_chain[DIAGCOMM_SIO_CHAINS];
vekt_mutex_t g_chain_lock;
// A data chain holds at most one host item's bytes before another is
// appended, a command chain at most 32 KiB with the item to come.
constexpr uint32_t kCmdChainMax = 32768;
dsm_item_type *g_rx_rest;  // the rest of a chain whose first item was taken
dsm_item_type *g_rx_taken; // the item the task is decoding
vekt_mutex_t g_dtr_lock;
vekt_mutex_t g_rx_lock;

timer_type g_assign_timer;
timer_type g_retry_timer;
timer_type g_flush_timer;
uint32_t g_assign_tries;
rdm_device_id g_assign_device = RDM_NULL_DEV;

// The host data connection's record.
diagcomm_io_conn_type &host() { return diagcomm_io_conn[DIAGCOMM_IO_DATA][DIAGCOMM_PORT_SIO]; }

void rx_cb(dsm_item_type **packet) {
  dsm_enqueue(&g_rx_wm, packet, __FILE_NAME__, __LINE__);
  diagcomm_sio_rx_notify();
}

const uint8_t *rx_get(uint32_t *length) {
  osal_enter_crit_sect(&g_rx_lock);
  dsm_item_type *item = g_rx_rest;
  if (item) g_rx_rest = nullptr;
  else item = diagcomm_io_dequeue_rx(&host());
  if (item) {
    g_rx_rest = item->next;
    item->next = nullptr;
    g_rx_taken = item;
  }
  osal_exit_crit_sect(&g_rx_lock);
  if (!item) return nullptr;
  *length = item->used;
  return item->data;
}

void rx_release(const uint8_t *chunk) {
  osal_enter_crit_sect(&g_rx_lock);
  dsm_item_type *item = g_rx_taken;
  if (item && item->data == chunk) {
    g_rx_taken = nullptr;
    dsm_free_packet(&item, __FILE_NAME__, __LINE__);
  }
  osal_exit_crit_sect(&g_rx_lock);
}

uint32_t rx_count() { return dsm_queue_cnt(&g_rx_wm) + (g_rx_rest ? 1u : 0u); }

// The diagnostic buffer holds several host items at a time and hands each
// on once filled: each is taken alone and sent as a chain of its own.
void *tx_alloc(uint8_t **data, uint32_t *size) {
  dsm_item_type *item = diagcomm_alloc_dsm_item(diagdsm_pool(DIAGDSM_HOST_TX), false);
  if (!item) {
    g_tx_out_of_items++;
    F3_MSG(F3_SSID_DIAG, F3_LVL_HIGH, "Ran out of SIO TX Item Pool DSM items");
    *size = 0;
    *data = nullptr;
    return nullptr;
  }
  *data = item->data;
  *size = item->size;
  return item;
}

void tx_send(void *opaque, uint32_t used) {
  dsm_item_type *item = static_cast<dsm_item_type *>(opaque);
  if (used > item->size) ERR_FATAL(used, item->size, 0);
  item->used = (uint16_t)used;
  if (used == 0) {
    dsm_free_packet(&item, __FILE_NAME__, __LINE__);
    return;
  }
  // Onto the forwarding queue, behind what waits there.
  dsm_enqueue(diag_fwd_queue(), &item, __FILE_NAME__, __LINE__);
  diag_fwd_process(0);
}

// A packet for the host as it is: the driver's from here on; a stream that
// went away frees it.
void tx_packet(dsm_item_type *packet) {
  if (!host().open || host().stream_id == SIO_NO_STREAM_ID) dsm_free_packet(&packet, __FILE_NAME__, __LINE__);
  else sio_transmit(host().stream_id, packet);
}

int is_open() { return host().open ? 1 : 0; }

constexpr diagcomm_port_ops kOps = {
    .rx_get = rx_get,
    .rx_release = rx_release,
    .rx_count = rx_count,
    .tx_alloc = tx_alloc,
    .tx_send = tx_send,
    .open = is_open,
    .tx_packet = tx_packet,
};

void ioctl(sio_ioctl_cmd command, sio_ioctl_param *param) { diagcomm_io_ioctl(&host(), command, param); }

void dtr_changed() {
  osal_enter_crit_sect(&g_dtr_lock);
  uint8_t dtr = 0;
  sio_ioctl_param p;
  memset(&p, 0, sizeof p);
  p.state = &dtr;
  ioctl(SIO_CTL_READ_DTR, &p);
  F3_MSG_2(F3_SSID_DIAG, F3_LVL_LOW, "diag: host port DTR %d, connected %d", dtr, diagcomm_connected());
  diagcomm_sio_conn_changed(dtr != 0);
  osal_exit_crit_sect(&g_dtr_lock);
}

// The host data connection's close hook, run after its stream closed.
void host_closed() {
  g_close_count++;
  diag_flush_done();
}

void close_stream() {
  host().open = false;
  if (host().stream_id == SIO_NO_STREAM_ID) return;
  sio_ioctl_param p;
  memset(&p, 0, sizeof p);
  p.callback = dtr_changed;
  ioctl(SIO_CTL_UNWATCH_DTR, &p);
  sio_stream_id stream = host().stream_id;
  host().stream_id = SIO_NO_STREAM_ID;
  sio_close(stream, nullptr);
  if (host().close_hook) host().close_hook();
}

// The wait after a failed open, on a timer that wakes a sleeping processor:
// the task's own wait timer is deferrable, and with nothing else to do the
// processor would sleep through it.
void open_retry_wait() {
  osal_tcb_type *tcb = diag_tcb();
  if (timer_set(&g_retry_timer, kOpenRetryMs, 0, TIMER_UNIT_MSEC) != TIMER_OK) ERR_FATAL(0, 0, 0);
  osal_wait(tcb, DIAG_WAIT_TIMER_SIG);
  diag_kick_watchdog();
  osal_reset_sigs(tcb, DIAG_WAIT_TIMER_SIG, nullptr);
}

void assign_cb(int32_t status, rdm_service_id, rdm_device_id) {
  // Busy with another request: asked again shortly, a bounded number of
  // times.
  if (status == 1 && ++g_assign_tries < kAssignTries)
    timer_set(&g_assign_timer, kAssignRetryMs, 0, TIMER_UNIT_MSEC);
}

// Asks for the wanted device while the service has none and the device no
// service. A start-up open still under way keeps the service's device until
// it reports; when that open fails, its path asks again after its wait.
void try_assign() {
  if (g_assign_device == RDM_NULL_DEV || host().open) return;
  if (rdm_get_service_on_device(g_assign_device) != RDM_SRVC_NONE) return;
  if (rdm_get_device_of_service(RDM_DIAG_SRVC) != RDM_NULL_DEV) return;
  rdm_assign_port(RDM_DIAG_SRVC, g_assign_device, assign_cb, 0);
}

void assign_timer_cb(timer_cb_data_type) { try_assign(); }

} // namespace

// The driver's flush of the host stream, waited for on the diagnostic task
// until its done callback or the time-out, if one is given (the task
// remembers a time-out).
void diagcomm_io_flush_tx(diagcomm_io_conn_type *conn, void (*done)(void), uint32_t timeout_ms) {
  if (!conn) ERR_FATAL(0, 0, 0);
  if (conn->io_type != DIAGCOMM_IO_TYPE_SIO || !conn->open || conn->port_num != 0 ||
      conn->stream_id == SIO_NO_STREAM_ID)
    return;
  osal_reset_sigs(diag_tcb(), DIAG_TX_FLUSH_SIG | DIAG_FLUSH_TIMER_SIG, nullptr);
  sio_flush_tx(conn->stream_id, done);
  if (timeout_ms && timer_set(&g_flush_timer, timeout_ms, 0, TIMER_UNIT_MSEC) != TIMER_OK) ERR_FATAL(timeout_ms, 0, 0);
  diag_flush_wait();
  timer_clr(&g_flush_timer, TIMER_UNIT_MSEC, nullptr);
}

// The remote serial record's receive callback, on the modem's diagnostic
// port only: its packets join the host's inbound ones.
void remote_rx_cb(dsm_item_type **packet) {
  dsm_enqueue(&g_rx_wm, packet, __FILE_NAME__, __LINE__);
  diagcomm_sio_rx_notify();
  g_remote_first_packet = true;
}

// The open records of the serial data streams. The host's: packet mode,
// whole frames ended by the frame's end flag, the host queues, hardware
// flow at 115200 bit/s. A remote one (the modem reached over a serial
// stream instead of sockets): the remote data queues, no tail character.
void diagcomm_io_conn_init(diagcomm_io_conn_type *conn) {
  if (!conn) ERR_FATAL(0, 0, 0);
  if (conn->io_type != DIAGCOMM_IO_TYPE_SIO || conn->channel_type != DIAGCOMM_IO_DATA) return;
  sio_open_type &o = conn->open_params;
  const sio_port_id port = o.port_id;
  memset(&o, 0, sizeof o);
  o.port_id = port;
  // Packet mode: the serial driver takes its receive items from its large
  // item pool (it gives the alternate mode duplicate items, which hold no
  // bytes). Hardware flow both ways: this serial layer's CTS/RFR mode,
  // which holds the peer off while the receive FIFO is full.
  o.stream_mode = SIO_MODE_PACKET;
  o.rx_queue = conn->rx_wm;
  o.tx_queue = conn->tx_wm;
  o.tx_flow = o.rx_flow = kFlowHardware;
  o.rx_bitrate = o.tx_bitrate = kBitrate115200;
  if (conn->port_type == DIAGCOMM_PORT_SMD) {
    o.tail_char_used = 0;
    o.rx_func_ptr = port == DIAGCOMM_SIO_PORT_REMOTE_DIAG ? remote_rx_cb : nullptr;
    conn->close_hook = diag_flush_done;
    return;
  }
  // Whole frames arrive, each ended by the frame's end flag.
  o.tail_char_used = 1;
  o.tail_char = kFrameEnd;
  o.rx_func_ptr = rx_cb;
  conn->close_hook = host_closed;
}

// A remote serial connection the device mapper names no port for takes the
// modem's diagnostic stream.
void diagcomm_io_set_port(diagcomm_io_conn_type *conn) {
  if (!conn) ERR_FATAL(0, 0, 0);
  if (conn->io_type != DIAGCOMM_IO_TYPE_SIO || conn->port_type != DIAGCOMM_PORT_SMD) return;
  if (conn->channel_type != DIAGCOMM_IO_DATA && conn->channel_type != DIAGCOMM_IO_CTRL) return;
  if (conn->open_params.port_id == SIO_PORT_NULL) conn->open_params.port_id = DIAGCOMM_SIO_PORT_REMOTE;
}

extern "C" void diagcomm_sio_open_cb(sio_port_id port) {
  g_port = port;
  osal_set_sigs(diag_tcb(), DIAG_COMM_OPEN_SIG, nullptr);
}

extern "C" void diagcomm_sio_close_cb(void) {
  g_close_count++;
  osal_set_sigs(diag_tcb(), DIAG_COMM_CLOSE_SIG, nullptr);
}

extern "C" void diagcomm_sio_init(void) {
  if (osal_init_crit_sect(&g_dtr_lock) != 0 || osal_init_crit_sect(&g_rx_lock) != 0) ERR_FATAL(0, 0, 0);
  if (osal_init_crit_sect(&g_chain_lock) != 0) ERR_FATAL(0, 0, 0);
  // The pools come first (diagdsm_init); the host queues are sized by them.
  const uint32_t rx_bytes = diagdsm_pool_bytes(DIAGDSM_HOST_RX);
  dsm_queue_init(&g_rx_wm, rx_bytes, &g_rx_queue);
  g_rx_wm.low_mark = g_rx_wm.high_mark = rx_bytes;
  dsm_queue_init(&g_tx_wm, diagdsm_pool_bytes(DIAGDSM_HOST_TX), &g_tx_queue);
  host().rx_wm = &g_rx_wm;
  host().tx_wm = &g_tx_wm;
  host().close_hook = host_closed;
  rdm_register_open_func(RDM_DIAG_SRVC, diagcomm_sio_open_cb);
  rdm_register_close_func(RDM_DIAG_SRVC, diagcomm_sio_close_cb);
  if (timer_def(&g_assign_timer, &timer_non_defer_group, TIMER_NOTIFY_DATA_CB, reinterpret_cast<void *>(assign_timer_cb), 0) !=
      TIMER_OK)
    ERR_FATAL(0, 0, 0);
  if (timer_def(&g_retry_timer, &timer_non_defer_group, TIMER_NOTIFY_SIGNAL, &diag_tcb()->signal,
                DIAG_WAIT_TIMER_SIG) != TIMER_OK ||
      timer_def(&g_flush_timer, &timer_non_defer_group, TIMER_NOTIFY_SIGNAL, &diag_tcb()->signal,
                DIAG_FLUSH_TIMER_SIG) != TIMER_OK)
    ERR_FATAL(0, 0, 0);
}

extern "C" void diagcomm_sio_request_device(rdm_device_id device) {
  g_assign_device = device;
  g_assign_tries = 0;
  try_assign();
}

extern "C" void diagcomm_sio_open(uint32_t port) {
  if (port != 0) return;
  if (host().open) {
    diagbuf_flush_timeout(400);
    close_stream();
  }
  host().open_params.port_id = g_port;
  diagcomm_io_conn_init(&host());
  sio_stream_id stream = g_port ? sio_open(&host().open_params) : SIO_NO_STREAM_ID;
  if (stream == SIO_NO_STREAM_ID) {
    F3_MSG_1(F3_SSID_DIAG, F3_LVL_HIGH, "diag: host port 0x%x did not open", g_port);
    rdm_notify(RDM_DIAG_SRVC, -1);
    if (++g_open_failures <= kOpenRetryWaits) {
      open_retry_wait();
      try_assign();
    }
    return;
  }
  host().stream_id = stream;
  // Inbound flow is left to the hardware: this serial layer's inbound
  // flow-on command holds RFR asserted by software, which would let the
  // host overrun the receive FIFO.
  ioctl(SIO_CTL_CARRIER_ON, nullptr);
  ioctl(SIO_CTL_DSR_ON, nullptr);
  ioctl(SIO_CTL_RING_OFF, nullptr);
  host().open = true;
  diagcomm_port_register(&kOps);
  rdm_notify(RDM_DIAG_SRVC, 0);
  // The host counts as present from the open on; DTR changes say otherwise.
  sio_ioctl_param p;
  memset(&p, 0, sizeof p);
  p.callback = dtr_changed;
  ioctl(SIO_CTL_WATCH_DTR, &p);
  dtr_changed();
  g_close_handled = false;
  diagcomm_sio_conn_changed(true);
  diag_set_cpu_vote_flag(0);
  diag_cpu_unvote();
}

extern "C" void diagcomm_sio_close(uint32_t port) {
  if (port != 0) return;
  if (host().open) {
    diagbuf_flush_timeout(400);
    diagcomm_port_register(nullptr);
    close_stream();
  }
  osal_enter_crit_sect(&g_rx_lock);
  if (g_rx_rest) dsm_free_packet(&g_rx_rest, __FILE_NAME__, __LINE__);
  osal_exit_crit_sect(&g_rx_lock);
  dsm_empty_queue(&g_rx_wm, __FILE_NAME__, __LINE__);
  diag_set_cpu_vote_flag(1);
  rdm_notify(RDM_DIAG_SRVC, 0);
}

// The end of a buffer flush: what the stream still holds goes out before the
// flush counts as done.
extern "C" void diagcomm_sio_flush(void (*done)(void), uint32_t timeout_ms) {
  if (host().open) diagcomm_io_flush_tx(&host(), diag_flush_done, timeout_ms);
  if (done) done();
}

extern "C" dsm_item_type *diagcomm_sio_tx_alloc(uint32_t *size, bool chain, bool command) {
  if (!size) ERR_FATAL(0, 0, 0);
  const diagdsm_pool_kind kind = command ? DIAGDSM_HOST_CMD_TX : DIAGDSM_HOST_TX;
  osal_enter_crit_sect(&g_chain_lock);
  dsm_item_type *&head = g_chain[command ? DIAGCOMM_SIO_CMD : DIAGCOMM_SIO_DATA];
  dsm_item_type *last = nullptr;
  if (head) {
    // A fresh item while a chain is being built would lose the chain.
    if (!chain) ERR_FATAL(head, command, 0);
    uint32_t held = 0;
    for (dsm_item_type *i = head; i; i = i->next) {
      held += i->used;
      last = i;
    }
    const uint32_t item_size = diagdsm_pool(kind)->item_size;
    const uint32_t bound = command ? kCmdChainMax - item_size : item_size;
    if (held > bound) ERR_FATAL(held, bound, command);
  }
  dsm_item_type *item = diagcomm_alloc_dsm_item(diagdsm_pool(kind), command);
  if (item) {
    if (last) last->next = item;
    else head = item;
  }
  osal_exit_crit_sect(&g_chain_lock);
  if (!item) {
    if (command) {
      g_cmd_tx_out_of_items++;
      F3_MSG(F3_SSID_DIAG, F3_LVL_HIGH, "Ran out of CMD SIO TX Item Pool DSM items");
    } else {
      g_tx_out_of_items++;
      F3_MSG(F3_SSID_DIAG, F3_LVL_HIGH, "Ran out of SIO TX Item Pool DSM items");
    }
    *size = 0;
    return nullptr;
  }
  *size = item->size;
  return item;
}

extern "C" void diagcomm_sio_send(diagcomm_sio_chain kind, bool send) {
  if (kind >= DIAGCOMM_SIO_CHAINS) ERR_FATAL(kind, 0, 0);
  osal_enter_crit_sect(&g_chain_lock);
  dsm_item_type *chain = g_chain[kind];
  g_chain[kind] = nullptr;
  osal_exit_crit_sect(&g_chain_lock);
  if (!chain) return;
  if (!send) {
    // Only an empty chain may be dropped: anything else is data lost.
    if (dsm_length_packet(chain) != 0) ERR_FATAL(chain, kind, 0);
    dsm_free_packet(&chain, __FILE_NAME__, __LINE__);
    return;
  }
  if (kind == DIAGCOMM_SIO_DATA && !diagcomm_is_cmd_item(chain)) {
    // Local data takes the modem's road to the host: the forwarding queue.
    dsm_enqueue(diag_fwd_queue(), &chain, __FILE_NAME__, __LINE__);
    diag_fwd_process(0);
    return;
  }
  // A response goes at once.
  diagcomm_port_tx_packet(chain);
}

extern "C" void diagcomm_sio_chain_free(diagcomm_sio_chain kind) {
  if (kind >= DIAGCOMM_SIO_CHAINS) ERR_FATAL(kind, 0, 0);
  osal_enter_crit_sect(&g_chain_lock);
  dsm_item_type *chain = g_chain[kind];
  g_chain[kind] = nullptr;
  osal_exit_crit_sect(&g_chain_lock);
  if (chain) dsm_free_packet(&chain, __FILE_NAME__, __LINE__);
}

extern "C" uint32_t diagcomm_sio_cmd_tx_out_of_items(void) { return g_cmd_tx_out_of_items; }
extern "C" bool diagcomm_sio_remote_first_packet(void) { return g_remote_first_packet; }
extern "C" uint32_t diagcomm_sio_open_failures(void) { return g_open_failures; }
extern "C" uint32_t diagcomm_sio_tx_out_of_items(void) { return g_tx_out_of_items; }

extern "C" void diagcomm_sio_rcinit(void) {
  rdm_device_id device = rdm_get_port_config_device_of_service(RDM_DIAG_SRVC);
  if (device != RDM_NULL_DEV) diagcomm_sio_request_device(device);
}
