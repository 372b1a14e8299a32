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
#include "dsm.h"
#include "err.h"
#include "f3_msg.h"
#include "osal.h"
#include "rdm.h"
#include "sio.h"
#include "timer.h"

namespace {

constexpr uint32_t kHostTxMemory = 107380;
constexpr uint16_t kHostTxItemSize = 8192;
constexpr uint32_t kHostRxBytes = 27508 / 2048 * 2048;
constexpr uint32_t kOpenRetryWaits = 5;
constexpr uint32_t kOpenRetryMs = 10000;
constexpr uint32_t kAssignRetryMs = 100;
// A minute of tries while another request holds the device mapper.
constexpr uint32_t kAssignTries = 600;
constexpr uint8_t kFrameEnd = 0x7E;
// The serial layer's rate code of 115200 bit/s, the tool's default.
constexpr uint16_t kBitrate115200 = 17;
constexpr uint8_t kFlowHardware = 8;

alignas(8) uint8_t g_tx_memory[kHostTxMemory];
dsm_pool_type g_tx_pool;
bool g_pool_ready;
dsm_watermark_type g_rx_wm, g_tx_wm;
queue_type g_rx_queue, g_tx_queue;

sio_port_id g_port;        // from the device mapper's open handler
bool g_close_handled;
uint32_t g_open_failures;  // never reset: at most five waits per boot
uint32_t g_close_count;
uint32_t g_tx_out_of_items;
dsm_item_type *g_rx_rest;  // the rest of a chain whose first item was taken
dsm_item_type *g_rx_taken; // the item the task is decoding
vekt_mutex_t g_dtr_lock;
vekt_mutex_t g_rx_lock;

timer_type g_assign_timer;
timer_type g_retry_timer;
timer_type g_flush_timer;
uint32_t g_assign_tries;
rdm_device_id g_assign_device = RDM_NULL_DEV;

// Flow on the host transmit pool: off when three items are left, on again
// at five, which wakes the buffer drain and the event drain.
constexpr int32_t kFewLevel = 10, kManyLevel = 6;
constexpr uint16_t kFewItems = 3, kManyItems = 5;
bool g_host_flow_on = true;

void host_few(dsm_pool_id, int32_t, int32_t) {
  if (!g_host_flow_on) return;
  g_host_flow_on = false;
  diagcomm_flow_stats_count(1);
}

void host_many(dsm_pool_id, int32_t, int32_t) {
  if (g_host_flow_on) return;
  g_host_flow_on = true;
  diag_tx_notify();
  osal_set_sigs(diag_tcb(), DIAG_EVENT_DRAIN_SIG, nullptr);
}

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

void *tx_alloc(uint8_t **data, uint32_t *size) {
  dsm_item_type *item = g_pool_ready ? dsm_new_buffer(&g_tx_pool, __FILE_NAME__, __LINE__) : nullptr;
  if (!item) {
    g_tx_out_of_items++;
    F3_MSG(F3_SSID_DIAG, F3_LVL_HIGH, "Ran out of SIO TX Item Pool DSM items");
    *size = 0;
    *data = nullptr;
    return nullptr;
  }
  item->used = 0;
  *data = item->data;
  *size = item->size;
  return item;
}

void tx_send(void *opaque, uint32_t used) {
  dsm_item_type *item = static_cast<dsm_item_type *>(opaque);
  if (used > item->size) ERR_FATAL(used, item->size, 0);
  item->used = (uint16_t)used;
  // The packet is the driver's from here on; a stream that went away frees it.
  if (used == 0 || !host().open || host().stream_id == SIO_NO_STREAM_ID) dsm_free_packet(&item, __FILE_NAME__, __LINE__);
  else sio_transmit(host().stream_id, item);
}

int is_open() { return host().open ? 1 : 0; }

constexpr diagcomm_port_ops kOps = {
    .rx_get = rx_get,
    .rx_release = rx_release,
    .rx_count = rx_count,
    .tx_alloc = tx_alloc,
    .tx_send = tx_send,
    .open = is_open,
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
  g_close_count++;
  diag_flush_done();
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

// The host data stream's open record: packet mode, whole frames ended by
// the frame's end flag, the host queues, hardware flow at 115200 bit/s.
void diagcomm_io_conn_init(diagcomm_io_conn_type *conn) {
  if (!conn) ERR_FATAL(0, 0, 0);
  if (conn->io_type != DIAGCOMM_IO_TYPE_SIO || conn->channel_type != DIAGCOMM_IO_DATA) return;
  // A remote stream's record (receive callback on port 0x602) waits for a
  // serial transport to the modem; its connections are sockets here.
  if (conn->port_type != DIAGCOMM_PORT_SIO) return;
  sio_open_type &o = conn->open_params;
  memset(&o, 0, sizeof o);
  // Packet mode: the serial driver takes its receive items from its large
  // item pool (it gives the alternate mode duplicate items, which hold no
  // bytes). Whole frames arrive, each ended by the frame's end flag.
  o.stream_mode = SIO_MODE_PACKET;
  o.rx_queue = conn->rx_wm;
  o.tx_queue = conn->tx_wm;
  o.tail_char_used = 1;
  o.tail_char = kFrameEnd;
  o.rx_func_ptr = rx_cb;
  // Hardware flow both ways: this serial layer's CTS/RFR mode, which holds
  // the host off while the receive FIFO is full.
  o.tx_flow = o.rx_flow = kFlowHardware;
  o.rx_bitrate = o.tx_bitrate = kBitrate115200;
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
  if (!g_pool_ready) {
    if (dsm_init_pool(&g_tx_pool, g_tx_memory, sizeof g_tx_memory, kHostTxItemSize, 0, 0, __FILE_NAME__, __LINE__) ==
        0)
      ERR_FATAL(0, 0, 0);
    dsm_reg_mem_event_level(&g_tx_pool, kFewLevel, kFewItems);
    dsm_reg_mem_event_level(&g_tx_pool, kManyLevel, kManyItems);
    dsm_reg_mem_event_cb(&g_tx_pool, kFewLevel, DSM_MEM_OP_FEW, host_few);
    dsm_reg_mem_event_cb(&g_tx_pool, kManyLevel, DSM_MEM_OP_MANY, host_many);
    g_pool_ready = true;
  }
  dsm_queue_init(&g_rx_wm, kHostRxBytes, &g_rx_queue);
  g_rx_wm.low_mark = g_rx_wm.high_mark = kHostRxBytes;
  dsm_queue_init(&g_tx_wm, g_tx_pool.item_count * (uint32_t)kHostTxItemSize, &g_tx_queue);
  host().rx_wm = &g_rx_wm;
  host().tx_wm = &g_tx_wm;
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
  diagcomm_io_conn_init(&host());
  host().open_params.port_id = g_port;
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

extern "C" bool diagcomm_sio_host_flow_on(void) { return g_host_flow_on; }
extern "C" uint32_t diagcomm_sio_open_failures(void) { return g_open_failures; }
extern "C" uint32_t diagcomm_sio_tx_out_of_items(void) { return g_tx_out_of_items; }

extern "C" void diagcomm_sio_rcinit(void) {
  rdm_device_id device = rdm_get_port_config_device_of_service(RDM_DIAG_SRVC);
  if (device != RDM_NULL_DEV) diagcomm_sio_request_device(device);
}
