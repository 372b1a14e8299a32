// rspcom's serial transport: the USB serial port the device mapper gives to
// the debugger's service. DTR says whether a host debugger is there; the
// received bytes go to the core from a deferred routine, never from the
// driver's context; a frame leaves as one DSM packet.
#include <string.h>

#include "dsm_packet.h"
#include "dsm_pool.h"
#include "dsm_queue.h"
#include "dsr.h"
#include "err.h"
#include "memheap.h"
#include "queue.h"
#include "rdm.h"
#include "rspcom.h"
#include "rspcom_internal.h"
#include "sio.h"
#include "ulog.h"
#include "vekt.h"

namespace {

constexpr const char *kFile = "rspcom_xport_sio.cpp";
constexpr sio_port_id kPort = SIO_PORT_USB_SER6;
constexpr rdm_service_id kService = RDM_RSP_SRVC;
constexpr rdm_device_id kDevice = RDM_USB_SER6_DEV;
constexpr uint32_t kLowMark = 50;
constexpr uint32_t kHighMark = 1024;
constexpr uint16_t kBitrate = 0x7FFE;

enum xport_state : uint32_t { registered = 1, port_open = 2, dtr_high = 3, dtr_low = 4, port_closed = 5 };

struct sio_xport {
  uint32_t state;
  rspcom_handle core;
  const rspcom_core_ops *ops;
  vekt_mutex_t mutex;
  dsr_obj *dsr;
  sio_stream_id stream;
  dsm_watermark_type tx_wm, rx_wm;
  queue_type tx_q, rx_q;
};
sio_xport *g_x;

// The transmit packets come from the large items: a frame is a whole
// debugger packet, up to the client's packet size.
dsm_pool_id tx_pool() { return &dsm_large_item_pool; }

uint32_t thread() { return (uint32_t)(uintptr_t)vekt_thread_get_id(); }

#define XLOG(format, ...)                                                                                          \
  do {                                                                                                             \
    if (ULogHandle h_ = rspcom_info_log())                                                                         \
      ULogFront_Printf(h_, 2 + rspcom_nargs(__VA_ARGS__), format, (uint32_t)__LINE__, thread(), ##__VA_ARGS__);  \
  } while (0)
template <typename... A> constexpr uint32_t rspcom_nargs(A...) { return sizeof...(A); }

void ioctl(sio_stream_id stream, sio_ioctl_cmd cmd, sio_ioctl_param *param) {
  sio_ioctl_param none;
  memset(&none, 0, sizeof none);
  sio_ioctl(stream, cmd, param ? param : &none);
}

// The driver's DTR change: a host debugger came or went.
void dtr_changed() {
  sio_xport *x = g_x;
  if (!x) return;
  uint32_t report;
  {
    vekt_mutex_guard m(&x->mutex);
    if (x->stream == SIO_NO_STREAM_ID) return;
    uint8_t dtr = 0;
    sio_ioctl_param p;
    memset(&p, 0, sizeof p);
    p.state = &dtr;
    ioctl(x->stream, SIO_CTL_READ_DTR, &p);
    x->state = dtr ? dtr_high : dtr_low;
    report = dtr ? RSPCOM_CONNECTED : RSPCOM_DISCONNECTED;
  }
  // Outside the lock: the client's connect callback may write at once.
  x->ops->conn_state(x->core, report);
}

void rx_non_empty(dsm_watermark_type *, void *data) { dsr_enqueue(static_cast<sio_xport *>(data)->dsr, nullptr); }

void rx_routine(dsr_obj *, void *context, void *) {
  auto *x = static_cast<sio_xport *>(context);
  while (dsm_item_type *packet = dsm_dequeue(&x->rx_wm, kFile, __LINE__)) {
    for (dsm_item_type *item = packet; item; item = item->next)
      if (item->used) x->ops->rx(x->core, item->data, item->used);
    dsm_free_packet(&packet, kFile, __LINE__);
  }
}

// Opens the port (lock held): the stream, or none when the open failed.
sio_stream_id open_stream(sio_xport *x, sio_port_id port) {
  sio_open_type o;
  memset(&o, 0, sizeof o);
  o.stream_type = SIO_DIR_BOTH;
  o.stream_mode = SIO_MODE_PLAIN;
  o.rx_bitrate = o.tx_bitrate = kBitrate;
  o.rx_queue = &x->rx_wm;
  o.tx_queue = &x->tx_wm;
  o.port_id = port;
  const sio_stream_id stream = sio_open(&o);
  if (stream == SIO_NO_STREAM_ID) {
    XLOG("ERR:XPRT:%d:0x%X: SIO port open failed. port_id=0x%X, state=%d", (uint32_t)port, x->state);
    return stream;
  }
  x->stream = stream;
  x->state = port_open;
  return stream;
}

void sio_open_handler(sio_port_id port) {
  sio_xport *x = g_x;
  if (!x) return;
  if (port != kPort) {
    XLOG("INFO:XPRT:%d:0x%X: Open of port_id=0x%X ignored.", (uint32_t)port);
    return;
  }
  sio_stream_id opened = SIO_NO_STREAM_ID;
  bool open;
  {
    vekt_mutex_guard m(&x->mutex);
    if (x->stream == SIO_NO_STREAM_ID) opened = open_stream(x, port);
    open = x->stream != SIO_NO_STREAM_ID;
  }
  // The controls and the mapper's report go outside the lock: a DTR watch
  // may call back at once, and the mapper's next step may call here.
  if (opened != SIO_NO_STREAM_ID) {
    ioctl(opened, SIO_CTL_RX_FLOW_ON, nullptr);
    ioctl(opened, SIO_CTL_CARRIER_ON, nullptr);
    ioctl(opened, SIO_CTL_DSR_ON, nullptr);
    ioctl(opened, SIO_CTL_RING_OFF, nullptr);
    sio_ioctl_param p;
    memset(&p, 0, sizeof p);
    p.callback = dtr_changed;
    ioctl(opened, SIO_CTL_WATCH_DTR, &p);
  }
  // A failed open ends the mapper's request rather than leave it waiting.
  rdm_notify(kService, open ? RDM_DONE_S : RDM_FAILED_S);
}

void sio_close_handler() {
  sio_xport *x = g_x;
  if (!x) return;
  bool was_connected;
  {
    vekt_mutex_guard m(&x->mutex);
    was_connected = x->state == dtr_high;
    if (x->stream != SIO_NO_STREAM_ID) sio_close(x->stream, nullptr);
    x->stream = SIO_NO_STREAM_ID;
    x->state = port_closed;
  }
  // No DTR change comes from a closed port: the core would stay connected
  // to a host that is gone.
  if (was_connected) x->ops->conn_state(x->core, RSPCOM_DISCONNECTED);
  rdm_notify(kService, RDM_DONE_S);
}

int32_t sio_write(void *ctx, const uint8_t *start, uint32_t start_len, const uint8_t *payload, uint32_t payload_len,
                  const uint8_t *trailer, uint32_t trailer_len) {
  auto *x = static_cast<sio_xport *>(ctx);
  vekt_mutex_guard m(&x->mutex);
  if (x->state != dtr_high) {
    XLOG("ERR:XPRT:%d:0x%X: Trying send data on not connected port. sio_handle=0x%X, state=%d.",
         (uint32_t)(uint16_t)x->stream, x->state);
    return RSPCOM_ERR_NOT_CONNECTED;
  }
  dsm_item_type *packet = nullptr;
  const struct {
    const uint8_t *p;
    uint32_t n;
  } parts[] = {{start, start_len}, {payload, payload_len}, {trailer, trailer_len}};
  uint32_t total = 0;
  for (const auto &part : parts) {
    // An append takes at most 16 bits of length.
    for (uint32_t done = 0; part.p && done < part.n;) {
      const uint16_t n = (uint16_t)(part.n - done > 0xFFFFu ? 0xFFFFu : part.n - done);
      total += n;
      if (dsm_pushdown_tail(&packet, part.p + done, n, tx_pool(), kFile, __LINE__) != n) {
        XLOG("ERR:XPRT:%d:0x%X: Out of DSM memory resources allocation_len=%d, pool_id=0x%X. ", total,
             (uint32_t)(uintptr_t)tx_pool());
        if (packet) dsm_free_packet(&packet, kFile, __LINE__);
        return RSPCOM_ERR_NO_MEM;
      }
      done += n;
    }
  }
  if (packet) sio_transmit(x->stream, packet);
  return RSPCOM_OK;
}

}  // namespace

void rspcom_xport_sio_init(void) {
  if (!lldb_server_enable || g_x) return;
  auto *x = static_cast<sio_xport *>(sys_malloc(sizeof(sio_xport)));
  if (!x) ERR_FATAL(sizeof(sio_xport), 0, 0);
  memset(x, 0, sizeof *x);
  x->state = registered;
  x->stream = SIO_NO_STREAM_ID;
  vekt_pimutex_init(&x->mutex);
  dsm_queue_init(&x->tx_wm, DSM_WM_NO_PACKET_LIMIT, &x->tx_q);
  dsm_set_low_wm(&x->tx_wm, kLowMark);
  dsm_set_hi_wm(&x->tx_wm, kHighMark);
  dsm_queue_init(&x->rx_wm, DSM_WM_NO_PACKET_LIMIT, &x->rx_q);
  dsm_set_low_wm(&x->rx_wm, kLowMark);
  dsm_set_hi_wm(&x->rx_wm, kHighMark);
  x->rx_wm.on_non_empty = rx_non_empty;
  x->rx_wm.non_empty_data = x;
  if (dsr_create(&x->dsr, rx_routine, x, DSR_PRI_MEDIUM, DSR_CONTEXT_ISR) != 1) {
    XLOG("FATAL:OS:%d:0x%X: dsr_create failed.");
    ERR_FATAL(0, 0, 0);
  }
  g_x = x;
  const rspcom_xport_info info{"USB_SER6_SIO", x};
  const rspcom_xport_ops ops{sio_write};
  const int32_t rc = rspcom_xport_register(&info, &ops, &x->core, &x->ops);
  if (rc != RSPCOM_OK) {
    XLOG("FATAL:XPRT:%d:0x%X: XPORT SIO registration failed. err=%d.", (uint32_t)rc);
    ERR_FATAL(rc, 0, 0);
  }
  rdm_register_open_func(kService, sio_open_handler);
  rdm_register_close_func(kService, sio_close_handler);
  rdm_set_service_compat(kService, kDevice);
}

void rspcom_xport_sio_reset_state(void) {
  sio_xport *x = g_x;
  if (!x) return;
  g_x = nullptr;
  if (x->stream != SIO_NO_STREAM_ID) sio_close(x->stream, nullptr);
  dsm_queue_destroy(&x->rx_wm, kFile, __LINE__);
  dsm_queue_destroy(&x->tx_wm, kFile, __LINE__);
  dsr_destroy(x->dsr);
  vekt_pimutex_destroy(&x->mutex);
  sys_free(x);
}
