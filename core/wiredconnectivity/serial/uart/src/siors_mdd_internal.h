// The UART serial port driver's port record, shared by the driver and its
// ioctl commands.
#ifndef SIORS_MDD_INTERNAL_H
#define SIORS_MDD_INTERNAL_H

#include <stdint.h>

#include "DalUart.h"
#include "siors232_mdd.h"
#include "dsm_pool.h"
#include "dsm_queue.h"
#include "dsr.h"
#include "uart_debug.h"
#include "sio.h"
#include "timer.h"
#include "vekt.h"

// Autodetect of a port in detect mode: waiting for 'A', got it, got "AT" or
// "A/", a line found, or stopped on anything else.
enum class siors_autodetect : uint32_t { idle = 0, got_a = 1, got_at = 2, found = 3, stopped = 5 };

// Transmit states.
enum : uint32_t {
  SIORS_TX_IDLE = 0,
  SIORS_TX_CLOSED = 1,
  SIORS_TX_FLUSH_PENDING = 2,
  SIORS_TX_DRAINING = 3,
  SIORS_TX_FLUSH_ARMED = 4,
};

// Power-down reasons.
enum : uint32_t {
  SIORS_PD_NONE = 0,
  SIORS_PD_LINE = 2,
  SIORS_PD_INACTIVITY = 3,
  SIORS_PD_REQUEST = 4,
};

constexpr uint32_t kSiorsRingSize = 1024;
constexpr uint32_t kSiorsEventQueue = 20;
constexpr uint32_t kSiorsDrainLastPoll = 30;

struct uart_rx_ring {
  uint8_t data[kSiorsRingSize];
  uint32_t head, count;  // first unread byte, bytes held
};

struct uart_event_queue {
  uint32_t words[kSiorsEventQueue];
  uint32_t head, count;
  vekt_mutex_t lock;
};

struct uart_device_config {
  bool present, usable, use_dma;
  uint8_t wake_on_rx;
  uint32_t dal_id;
};

struct siors_mdd_port {
  vekt_mutex_t port_lock;
  bool port_lock_made;
  DalUartDevice *dal;
  bool dal_own;  // made by this driver (else handed over by set_stream)
  uint32_t dal_id;
  uint32_t device;
  bool powered;
  uint32_t inactivity_ms;
  timer_type inactivity_timer;
  uint32_t pd_reason;
  bool open;
  sio_stream_id stream_id;
  sio_stream_type stream_type;
  uint16_t bitrate, pending_bitrate;
  struct {
    vekt_mutex_t lock;
    bool lock_made, open;
    uint32_t overruns;
    uart_rx_ring ring;
    dsm_watermark_type *queue;
    sio_rx_func_ptr callback;
    dsm_pool_id pool;
    bool tail_used;
    uint8_t tail_char;
    sio_stream_mode mode;
    uint32_t escape_count;
    sio_done_cb escape_cb, autodetect_cb;
    siors_autodetect autodetect_state;
    uint32_t autodetect_count;
    int32_t autodetect_stream, autodetect_device, escape_stream, escape_device;
    sio_done_cb line_wakeup_cb;
    uint8_t flow;
    bool sw_rfr;
  } rx;
  struct {
    vekt_mutex_t lock;
    bool lock_made, open;
    uint32_t state;
    dsm_watermark_type *queue;
    dsm_item_type *current;
    uint8_t *read_ptr;
    uint32_t remaining;
    uint32_t polls;
    bool busy;
    sio_done_cb flush_cb;
    void (*flush_fn)(siors_mdd_port *);  // the deferred rate change's completion
    timer_type drain_timer;
    uint8_t flow;
    bool cts_state;
    // Packets handed over while a flush runs: sent, in order, once the
    // flush has completed (a flush covers what was queued before it).
    dsm_item_type *held;
  } tx;
  dsr_obj *event_dsr, *inactivity_dsr, *flush_dsr;
  bool event_queued;
  uart_debug_port debug;
  uart_event_queue events;
  // The module-side V.24 outputs (DSR, DCD, RI) on GPIOs, where the board
  // data names them ("GpioDsr", "GpioDcd", "GpioRi": configuration words
  // of output pins, high when asserted); 0 for a line the board lacks.
  uint32_t v24_cfg[3];
  bool v24_configured[3];
};

siors_mdd_port *siors_port_of(sio_port_id port);
// Drives a module-side V.24 line (0 DSR, 1 DCD, 2 RI) of the port; false
// when the board gives the port no pin for it.
bool siors_mdd_v24_drive(siors_mdd_port *p, uint32_t line, bool asserted);
uint32_t siors_mdd_powerdown(siors_mdd_port *p, uint32_t reason);
void siors_mdd_wakeup(siors_mdd_port *p);
void siors_mdd_dev_status_update(siors_mdd_port *p);
void siors_mdd_activity(siors_mdd_port *p);
uint32_t siors_mdd_purge_tx(sio_stream_id stream, sio_port_id port);
// Flush with wait (the SIO flush) or armed (the deferred rate change, which
// gives its completion as fn instead of a callback).
void siors_flush(siors_mdd_port *p, bool wait, sio_done_cb done, void (*fn)(siors_mdd_port *));
void siors_mdd_autodetect_arm(siors_mdd_port *p);
dsm_pool_id siors_pool_for(const sio_open_type *o, sio_stream_mode mode);
void siors_arm_inactivity(siors_mdd_port *p);
void siors_stop_drain(siors_mdd_port *p);
// Transmit lock held: what a flush held back goes to the transmit queue and
// out, when the flush has completed or was cancelled.
void siors_release_held(siors_mdd_port *p);

// What the driver's receive, transmit and port-control files share.
namespace siors_mdd {

struct driver_state {
  siors_mdd_port ports[SIORS_DEVICE_COUNT];
  sio_port_id stream_port[SIO_STREAM_COUNT];
  bool inited;
  bool have_props;
};
extern driver_state g;

// No lock held: the receive callback, queue and mode as the receive lock
// saw them.
struct rx_target {
  sio_rx_func_ptr callback;
  dsm_watermark_type *queue;
  sio_stream_mode mode;
};

void inspect(siors_mdd_port *p, dsm_item_type *item);
void siors_mdd_rx_deliver(const rx_target &t, dsm_item_type *item);

// Items filled under the receive lock, delivered after it is released: a
// receive callback may transmit, which takes the port lock.
struct rx_batch {
  dsm_item_type *head = nullptr, *tail = nullptr;
  void add(siors_mdd_port *p, dsm_item_type *item) {
    inspect(p, item);
    item->aux_word = 0;
    if (tail)
      tail->aux_word = (uint32_t) reinterpret_cast<uintptr_t>(item);
    else
      head = item;
    tail = item;
  }
  void deliver(const rx_target &t) {
    while (head) {
      dsm_item_type *item = head;
      head = reinterpret_cast<dsm_item_type *>(static_cast<uintptr_t>(item->aux_word));
      item->aux_word = 0;
      siors_mdd_rx_deliver(t, item);
    }
    tail = nullptr;
  }
};

bool tx_outstanding(siors_mdd_port *p);
void siors_mdd_tx_start(siors_mdd_port *p);
void start_drain(siors_mdd_port *p);
void drain_done(siors_mdd_port *p);
void siors_mdd_tx_drain_poll(timer_cb_data_type data);
void flush_done_dsr(dsr_obj *, void *context, void *);
void siors_mdd_escape_scan(siors_mdd_port *p, const dsm_item_type *item);
void siors_mdd_autodetect_stop(siors_mdd_port *p);
void siors_mdd_autodetect_found(siors_mdd_port *p);
void siors_mdd_autodetect_scan(siors_mdd_port *p, dsm_item_type *item);
void discard_input(siors_mdd_port *p);
void rx_direct(siors_mdd_port *p, rx_batch &out);
bool ring_fill(siors_mdd_port *p);
bool ring_drain(siors_mdd_port *p, rx_batch &out);
void rx_ring(siors_mdd_port *p, rx_batch &out);
siors_mdd_port *port_for_data(void *data);
void call_line_wakeup(siors_mdd_port *p);
void event_dsr(dsr_obj *, void *context, void *);
uart_device_config uart_get_device_config(uint32_t device);
inline void *port_data(sio_port_id port) { return reinterpret_cast<void *>(static_cast<uintptr_t>(port)); }
inline sio_port_id data_port(void *data) { return (sio_port_id)reinterpret_cast<uintptr_t>(data); }
bool event_put(uart_event_queue *q, uint32_t word);
uint32_t event_take_all(uart_event_queue *q, uint32_t *out);

}  // namespace siors_mdd

#endif
