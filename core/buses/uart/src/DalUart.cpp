// The DAL UART driver on one UART DM block: received bytes go through a
// ring of four 2048-byte buffers, filled in chunks on the receive
// watermark and closed by the stale event (FIFO path) or each handed whole
// to a BAM receive transfer that the block ends at its length or at the
// stale event (DMA path); a write goes out of one 2048-byte buffer, on the
// transmit watermark or as one BAM transfer, until transmit ready. The
// interrupt and DMA-done handlers only record what they saw; the deferred
// handler runs the service steps.
#include "DalUart.h"

#include <string.h>

#include "board.h"
#include "uart_dma.h"
#include "uart_hal.h"
#include "uart_tal.h"

namespace {

// Pending-work bits.
constexpr uint32_t kPendTxWm = 1, kPendRxStale = 2, kPendRxWm = 4, kPendTxReady = 8, kPendBreak = 16,
                   kPendRxDma = 32, kPendTxDma = 64;
// Interrupt mask bits.
constexpr uint32_t kImrTxLev = 1u << 0, kImrRxStale = 1u << 3, kImrRxLev = 1u << 4, kImrTxReady = 1u << 7,
                   kImrBreakStart = 1u << 10;
// Status bits.
constexpr uint32_t kSrTxEmt = 1u << 3, kSrOverrun = 1u << 4, kSrParFrame = 1u << 5, kSrBreak = 1u << 8;

struct baud_row {
  uint32_t baud, clock, div;
};
constexpr baud_row kBaud[36] = {
    {300, 7372800, 24576},       {600, 7372800, 12288},       {1200, 7372800, 6144},       {2400, 7372800, 3072},
    {4800, 7372800, 1536},       {9600, 7372800, 768},        {14400, 7372800, 512},       {19200, 7372800, 384},
    {28800, 7372800, 256},       {38400, 7372800, 192},       {57600, 7372800, 128},       {115200, 7372800, 64},
    {153600, 7372800, 48},       {230400, 7372800, 32},       {460800, 7372800, 16},       {921600, 14745600, 16},
    {1000000, 16000000, 16},     {1200000, 19200000, 16},     {1209677, 19354839, 16},     {1250000, 20000000, 16},
    {1293103, 20689655, 16},     {1339286, 21428571, 16},     {1388889, 22222222, 16},     {1442308, 23076923, 16},
    {1500000, 24000000, 16},     {1562500, 25000000, 16},     {1630435, 26086957, 16},     {1704545, 27272727, 16},
    {1785714, 28571429, 16},     {2000000, 32000000, 16},     {2500000, 40000000, 16},     {3000000, 48000000, 16},
    {3200000, 51200000, 16},     {3500000, 56000000, 16},     {3686400, 58982400, 16},     {4000000, 64000000, 16},
};

const baud_row *find_baud(uint32_t baud) {
  for (const baud_row &r : kBaud)
    if (r.baud == baud) return &r;
  return nullptr;
}

struct rx_buffer {
  tal_dma_buffer mem;
  uart_dma_desc desc;
  uint32_t read_pos, fill;
};

struct props {
  uint32_t uart_base, gsbi_base, gsbi_control, detect_brk, is_cxm, irq, cxm_msg_irq, cxm_misalign_irq, cxm_rat_irq;
};

bool valid_code(uint32_t c) { return c == 1 || c == 2 || c == 4 || c == 8; }

}  // namespace

struct DalUartDevice {
  DalUartCreate create;
  uart_hal hal;
  props prop;
  uint32_t power;
  bool clock_on;
  bool use_dma;
  uart_dma *dma;
  vekt_mutex_t *reg_lock, *tx_lock, *rx_lock;
  tal_mapping uart_map, gsbi_map;
  tal_clock *clock;
  tal_intr *intr;
  tal_pins *pins;
  uint32_t uart_irq, rx_gpio;
  bool uart_isr_registered, rx_isr_registered;
  uint32_t pending, pending_rx_line;  // under the interrupt lock
  bool break_active, detect_halted;
  uint32_t rx_line_mode;  // 1 waiting for a falling edge, 2 for a rising one
  uint32_t rts_control;
  uint32_t baud;
  DalUartOpen opened;
  // transmit
  tal_dma_buffer tx_mem;
  uart_dma_desc tx_desc;
  uint32_t tx_ptr, tx_left;
  bool tx_busy, tx_halting, sleep_pending;
  // receive
  rx_buffer rx[DALUART_RX_BUFFERS];
  uint32_t rx_write, rx_read;
  bool rx_full;
  uint32_t rx_stale_count;  // SNAP of the transfer the stale event flushed
  uint32_t rx_chunk, overruns, rx_errors;
  bool rx_halted, rx_armed;
  uint32_t rx_fifo_size, tx_fifo_size;
  void (*cts_event_cb)(void *, uint32_t);
};

namespace {

// The operating mode of the low-power service: {mode word, flag}, the word
// -1 until it is known.
int32_t g_op_mode = -1;

const uart_hal_ops &H(DalUartDevice *d) { return *d->hal.ops; }

void notify_events(DalUartDevice *d, uint32_t events) {
  if (d->create.event_cb) d->create.event_cb(d->create.cb_data, events);
}

// ---- configuration -----------------------------------------------------------------

// A rate takes effect whole or not at all: the clock and divisor of the
// rate's row, or the rate in force stays.
uint32_t set_baud_rate(DalUartDevice *d, uint32_t baud) {
  const baud_row *row = find_baud(baud);
  if (!row) return 1;
  const baud_row *old = d->baud ? find_baud(d->baud) : nullptr;
  if (tal_clock_set_frequency(d->clock, row->clock) != 0) {
    if (old) tal_clock_set_frequency(d->clock, old->clock);
    return 1;
  }
  d->hal.error = UART_HAL_ERR_NONE;
  H(d).set_divider(&d->hal, row->div);
  if (d->hal.error != UART_HAL_ERR_NONE) {
    d->hal.error = UART_HAL_ERR_NONE;
    if (old) tal_clock_set_frequency(d->clock, old->clock);
    return 1;
  }
  d->baud = baud;
  return 0;
}

void apply_rts(DalUartDevice *d) {
  tal_lock(d->reg_lock);
  switch (d->rts_control) {
  case DALUART_RTS_DEASSERT:
    H(d).auto_rfr(&d->hal, 0);
    H(d).set_rfr(&d->hal, 0);
    break;
  case DALUART_RTS_ASSERT:
    H(d).auto_rfr(&d->hal, 0);
    H(d).set_rfr(&d->hal, 1);
    break;
  default: H(d).auto_rfr(&d->hal, 1); break;
  }
  tal_unlock(d->reg_lock);
}

uint32_t configure(DalUartDevice *d, const DalUartOpen *o) {
  uart_hal *h = &d->hal;
  tal_lock(d->reg_lock);
  uint32_t rc = set_baud_rate(d, o->baud);
  if (rc == 0) {
    H(d).set_char_format(h, o->data_length, o->stop_length, o->parity);
    if (d->use_dma) {
      H(d).set_dm_watermarks(h, 16);
      H(d).set_fifo_split(h, 32);
      H(d).rx_bam(h, 1);
    } else {
      H(d).set_tx_watermark(h, 16);
      uint32_t total = H(d).get_rx_fifo_size(h) + H(d).get_tx_fifo_size(h);
      H(d).set_fifo_split(h, total / 2);
      H(d).rx_bam(h, 0);
    }
    H(d).tx_bam(h, d->use_dma);
    d->rx_fifo_size = H(d).get_rx_fifo_size(h);
    d->tx_fifo_size = H(d).get_tx_fifo_size(h);
    H(d).set_rfr_level(h, d->rx_fifo_size - 4);
    H(d).auto_cts(h, o->cts_control == 1);
    H(d).loopback(h, 0);
    H(d).mr2_bit8(h, 0);
    H(d).cmd_100(h, 1);
    H(d).irq_disable(h, 0xFFFFFFFFu);
    H(d).set_stale_timeout(h, 4);
    H(d).irda(h, 0);
    H(d).bcr(h, 1);
    H(d).rx_ctl(h, d->create.driver_type == DALUART_DRIVER_DM && d->use_dma);
    H(d).dmen_bit5(h, 0);
    H(d).dmen_bit4(h, 0);
    if (d->prop.is_cxm) H(d).cxm_mode(h, 1, 0);
    H(d).rx_enable(h, 0);
    H(d).tx_enable(h, 0);
    H(d).reset_rx(h);
    H(d).reset_tx(h);
    H(d).reset_error(h);
    H(d).rx_enable(h, 1);
    H(d).tx_enable(h, 1);
    if (h->error != UART_HAL_ERR_NONE) rc = 1;
    h->error = UART_HAL_ERR_NONE;
  }
  tal_unlock(d->reg_lock);
  return rc;
}

// ---- receive ----------------------------------------------------------------------------

void receive_chunk(DalUartDevice *d) {
  rx_buffer &b = d->rx[d->rx_write];
  uint32_t room = DALUART_RX_BUFFER - b.fill, fifo = d->rx_fifo_size - 16;
  d->rx_chunk = room < fifo ? room : fifo;
  tal_lock(d->reg_lock);
  H(d).set_rx_watermark(&d->hal, d->rx_chunk);
  H(d).irq_enable(&d->hal, kImrRxLev);
  tal_unlock(d->reg_lock);
}

// Receive lock held.
uint32_t rx_transfer_start(DalUartDevice *d) {
  if (d->rx_halted || d->rx_full) return 1;
  if (d->use_dma) {
    rx_buffer &b = d->rx[d->rx_write];
    b.desc = uart_dma_desc{b.mem.phys + b.fill, DALUART_RX_BUFFER - b.fill, 0, 0, 0};
    // Without a descriptor the block must not start: what it received
    // would have nowhere to go, and stays in the FIFO under RFR instead.
    if (dma_receive(d->dma, &b.desc) != 1) return 1;
    if (d->create.driver_type == DALUART_DRIVER_DM) {
      if (!d->rx_armed) {
        tal_lock(d->reg_lock);
        H(d).set_rx_transfer(&d->hal, b.desc.length);
        H(d).stale_event(&d->hal, 1);
        H(d).cmd_850(&d->hal);
        tal_unlock(d->reg_lock);
        d->rx_armed = true;
      }
    } else {
      tal_lock(d->reg_lock);
      H(d).irq_enable(&d->hal, kImrRxStale);
      H(d).set_rx_transfer(&d->hal, b.desc.length);
      H(d).stale_event(&d->hal, 1);
      tal_unlock(d->reg_lock);
      d->rx_armed = true;
    }
    return 0;
  }
  tal_lock(d->reg_lock);
  H(d).irq_enable(&d->hal, kImrRxStale);
  H(d).set_rx_transfer(&d->hal, DALUART_RX_BUFFER);
  H(d).stale_event(&d->hal, 1);
  tal_unlock(d->reg_lock);
  d->rx_armed = true;
  receive_chunk(d);
  return 0;
}

void drop_pending(DalUartDevice *d, uint32_t bits) {
  uint32_t posture = tal_intr_lock();
  d->pending &= ~bits;
  tal_intr_unlock(posture);
}

// An overrun or a parity or framing error of the transfer: counted, kept
// for the status word, and the error status reset.
bool check_rx_error(DalUartDevice *d) {
  tal_lock(d->reg_lock);
  uint32_t sr = H(d).get_status(&d->hal);
  bool err = sr & (kSrOverrun | kSrParFrame);
  if (sr & kSrOverrun) {
    d->overruns++;
    d->rx_errors |= 4;
  }
  if (sr & kSrParFrame) d->rx_errors |= 3;
  if (err) H(d).reset_error(&d->hal);
  tal_unlock(d->reg_lock);
  return err;
}

// Receive lock held; says what to tell the client once it is released.
void rx_transfer_complete(DalUartDevice *d, bool *error, bool *data) {
  drop_pending(d, kPendRxStale | kPendRxWm);
  tal_lock(d->reg_lock);
  H(d).irq_disable(&d->hal, kImrRxStale | kImrRxLev);
  tal_unlock(d->reg_lock);
  *error = check_rx_error(d);
  d->rx_armed = false;
  uint32_t done = d->rx_write;
  if (d->rx[done].fill) {
    *data = true;
    d->rx_write = (done + 1) % DALUART_RX_BUFFERS;
    rx_buffer &was = d->rx[done];
    if (d->rx_read == done && was.read_pos == was.fill) {
      // Read to its end while it was filling: nothing left to keep.
      was.read_pos = was.fill = 0;
      d->rx_read = d->rx_write;
    }
    rx_buffer &next = d->rx[d->rx_write];
    d->rx_full = d->rx_write == d->rx_read && next.fill > next.read_pos;
  }
  rx_transfer_start(d);
}

void notify_rxdata_available(DalUartDevice *d) {
  if (d->create.rx_data_cb) d->create.rx_data_cb(d->create.cb_data);
}

void finish_rx(DalUartDevice *d, bool error, bool data) {
  if (error) notify_events(d, DALUART_EVENT_RX_ERROR);
  if (data) notify_rxdata_available(d);
}

void service_rx_watermark(DalUartDevice *d) {
  bool error = false, data = false;
  tal_lock(d->rx_lock);
  if (d->rx_armed && !d->rx_halted) {
    rx_buffer &b = d->rx[d->rx_write];
    uint32_t n = b.fill + d->rx_chunk >= DALUART_RX_BUFFER ? d->rx_chunk : d->rx_chunk - 4;
    tal_lock(d->reg_lock);
    uint32_t got = H(d).read_rx_fifo(&d->hal, b.mem.virt + b.fill, n);
    tal_unlock(d->reg_lock);
    b.fill += got;
    if (b.fill < DALUART_RX_BUFFER)
      receive_chunk(d);
    else
      rx_transfer_complete(d, &error, &data);
  }
  tal_unlock(d->rx_lock);
  finish_rx(d, error, data);
}

void service_rx_stale(DalUartDevice *d) {
  bool error = false, data = false;
  tal_lock(d->rx_lock);
  tal_lock(d->reg_lock);
  uint32_t count = H(d).get_rx_snap(&d->hal);
  H(d).reset_stale_irq(&d->hal);
  tal_unlock(d->reg_lock);
  if (d->use_dma) {
    // The data is in the buffer already: the flush ends the DMA transfer,
    // and its completion closes the buffer.
    d->rx_stale_count = count;
    dma_rx_flush(d->dma);
  } else if (d->rx_armed && !d->rx_halted) {
    rx_buffer &b = d->rx[d->rx_write];
    if (count > DALUART_RX_BUFFER) count = DALUART_RX_BUFFER;
    if (count > b.fill) {
      tal_lock(d->reg_lock);
      b.fill += H(d).read_rx_fifo(&d->hal, b.mem.virt + b.fill, count - b.fill);
      tal_unlock(d->reg_lock);
    }
    rx_transfer_complete(d, &error, &data);
  }
  tal_unlock(d->rx_lock);
  finish_rx(d, error, data);
}

// The receive transfer ended: at its length or the stale event (the
// block's EOT), by a flush, or by a purge. A purged transfer moved nothing
// (its descriptor says 0 bytes); one that ended before the purge keeps its
// bytes, also on a halted path, which only starts no next transfer.
void service_rx_dma(DalUartDevice *d) {
  bool error = false, data = false;
  tal_lock(d->rx_lock);
  dma_rx_intr_done(d->dma);
  rx_buffer &b = d->rx[d->rx_write];
  if (b.desc.done && !d->rx_full) {
    uint32_t got = d->create.driver_type == DALUART_DRIVER_DM ? b.desc.transferred : d->rx_stale_count;
    if (got > b.desc.length) got = b.desc.length;
    b.fill += got;
    b.desc.done = 0;
    rx_transfer_complete(d, &error, &data);
  }
  tal_unlock(d->rx_lock);
  finish_rx(d, error, data);
}

// ---- transmit ------------------------------------------------------------------------------

// Transmit lock held.
void transmit_chunk(DalUartDevice *d) {
  tal_lock(d->reg_lock);
  uint32_t n = H(d).write_tx_fifo(&d->hal, d->tx_mem.virt + d->tx_ptr, d->tx_left);
  d->tx_ptr += n;
  d->tx_left -= n;
  // Nothing went in (the FIFO is full): the watermark says when it has room.
  H(d).irq_enable(&d->hal, d->tx_left ? kImrTxLev : kImrTxReady);
  tal_unlock(d->reg_lock);
}

void service_tx_watermark(DalUartDevice *d) {
  tal_lock(d->tx_lock);
  if (d->tx_busy && d->tx_left) transmit_chunk(d);
  tal_unlock(d->tx_lock);
}

void notify_transmit_complete(DalUartDevice *d) {
  if (d->create.tx_complete_cb) d->create.tx_complete_cb(d->create.cb_data);
  notify_events(d, DALUART_EVENT_TX_COMPLETE);
}

void service_tx_ready(DalUartDevice *d) {
  tal_lock(d->tx_lock);
  tal_lock(d->reg_lock);
  H(d).reset_tx_ready(&d->hal);
  tal_unlock(d->reg_lock);
  bool was = d->tx_busy && d->tx_left == 0;
  if (was) d->tx_busy = false;
  tal_unlock(d->tx_lock);
  if (was) notify_transmit_complete(d);
}

// The transmit transfer has moved the buffer into the block: transmit
// ready says when the block has taken its last character.
void service_tx_dma(DalUartDevice *d) {
  tal_lock(d->tx_lock);
  dma_tx_intr_done(d->dma);
  if (d->tx_desc.error) tal_trace(d->create.dal_device_id, 0, "service_tx_dma: DMA error");
  if (d->tx_busy && !d->tx_halting) {
    tal_lock(d->reg_lock);
    H(d).irq_enable(&d->hal, kImrTxReady);
    tal_unlock(d->reg_lock);
  }
  tal_unlock(d->tx_lock);
}

// ---- line detection ------------------------------------------------------------------------

void rx_isr(void *data);
void rx_dpc(void *data);

void register_isr_for_rx(DalUartDevice *d, uint32_t trigger) {
  if (!d->rx_gpio) return;
  d->rx_line_mode = trigger == TAL_TRIGGER_FALLING ? 1 : 2;
  if (tal_intr_register(d->intr, 0, d->rx_gpio, trigger, rx_isr, rx_dpc, d) == 0) d->rx_isr_registered = true;
}

void deregister_isr_for_rx(DalUartDevice *d) {
  if (!d->rx_isr_registered) return;
  tal_intr_deregister(d->intr, 0, d->rx_gpio);
  d->rx_isr_registered = false;
}

void start_line_detection(DalUartDevice *d) {
  if (!d->prop.detect_brk || d->detect_halted) return;
  tal_lock(d->reg_lock);
  for (;;) {
    bool held = H(d).get_status(&d->hal) & kSrBreak;
    if (held == d->break_active) break;
    d->break_active = held;
    tal_unlock(d->reg_lock);
    notify_events(d, held ? DALUART_EVENT_BREAK_START : DALUART_EVENT_BREAK_END);
    tal_lock(d->reg_lock);
  }
  bool held = d->break_active;
  if (!held) {
    H(d).cmd_820(&d->hal);
    H(d).irq_enable(&d->hal, kImrBreakStart);
  }
  tal_unlock(d->reg_lock);
  if (held) register_isr_for_rx(d, TAL_TRIGGER_RISING);
}

void service_rx_break_start(DalUartDevice *d) {
  notify_events(d, DALUART_EVENT_BREAK_START);
  d->break_active = true;
  start_line_detection(d);
}

void halt_line_detection(DalUartDevice *d, bool keep_pin) {
  tal_intr_disable(d->intr, d->uart_irq, 0);
  if (d->rx_isr_registered) tal_intr_disable(d->intr, 0, d->rx_gpio);
  d->detect_halted = true;
  if (d->power == DALUART_POWER_ON) {
    drop_pending(d, kPendBreak);
    tal_lock(d->reg_lock);
    H(d).irq_disable(&d->hal, kImrBreakStart);
    tal_unlock(d->reg_lock);
  }
  bool was = d->rx_isr_registered;
  if (was) tal_intr_enable(d->intr, 0, d->rx_gpio);
  if (!keep_pin) {
    uint32_t posture = tal_intr_lock();
    d->pending_rx_line = 0;
    tal_intr_unlock(posture);
    deregister_isr_for_rx(d);
  }
  tal_intr_enable(d->intr, d->uart_irq, 0);
}

void rx_isr(void *data) {
  auto *d = static_cast<DalUartDevice *>(data);
  d->pending_rx_line |= d->rx_line_mode == 1 ? 1u : 2u;
  tal_intr_schedule(d->intr, 0, d->rx_gpio);
}

// The receive line fell while the device slept: the host has something.
void service_rx_falling(DalUartDevice *d) { notify_events(d, DALUART_EVENT_RX_FELL_ASLEEP); }

// The line rose after a break.
void service_rx_rising(DalUartDevice *d) {
  notify_events(d, DALUART_EVENT_BREAK_END);
  d->break_active = false;
  d->rx_line_mode = 0;
  start_line_detection(d);
}

void rx_dpc(void *data) {
  auto *d = static_cast<DalUartDevice *>(data);
  uint32_t posture = tal_intr_lock();
  uint32_t bits = d->pending_rx_line;
  d->pending_rx_line = 0;
  tal_intr_unlock(posture);
  if (!bits) return;
  // The edge has been seen: the pin interrupt has done its work.
  if (d->rx_isr_registered) tal_intr_deregister_own(d->intr, 0, d->rx_gpio);
  d->rx_isr_registered = false;
  if (bits & 1)
    service_rx_falling(d);
  else
    service_rx_rising(d);
}

// ---- interrupts ----------------------------------------------------------------------------

void uart_isr(void *data) {
  auto *d = static_cast<DalUartDevice *>(data);
  H(d).get_irq(&d->hal);
  uint32_t misr = H(d).get_masked_irq(&d->hal);
  uint32_t p = 0;
  if (misr & (1u << 0)) p |= kPendTxWm;
  if (misr & (1u << 3)) p |= kPendRxStale;
  if (misr & (1u << 4)) p |= kPendRxWm;
  if (misr & (1u << 7)) p |= kPendTxReady;
  if (misr & (1u << 10)) p |= kPendBreak;
  H(d).irq_disable(&d->hal, misr);
  d->pending |= p;
  tal_intr_schedule(d->intr, d->uart_irq, 0);
}

void uart_dpc(void *data) {
  auto *d = static_cast<DalUartDevice *>(data);
  uint32_t posture = tal_intr_lock();
  uint32_t p = d->pending;
  d->pending = 0;
  tal_intr_unlock(posture);
  if ((p & kPendRxWm) && (p & kPendRxStale)) p &= ~kPendRxWm;
  if (p & kPendRxStale) service_rx_stale(d);
  if (p & kPendRxWm) service_rx_watermark(d);
  if (p & kPendTxWm) service_tx_watermark(d);
  if (p & kPendTxReady) service_tx_ready(d);
  if (p & kPendBreak) service_rx_break_start(d);
  if (p & kPendRxDma) service_rx_dma(d);
  if (p & kPendTxDma) service_tx_dma(d);
}

// The DMA layer's completions, from the BAM driver's context.
void rx_dma_callback(void *data) {
  auto *d = static_cast<DalUartDevice *>(data);
  uint32_t posture = tal_intr_lock();
  d->pending |= kPendRxDma;
  tal_intr_unlock(posture);
  tal_intr_schedule(d->intr, d->uart_irq, 0);
}

void tx_dma_callback(void *data) {
  auto *d = static_cast<DalUartDevice *>(data);
  uint32_t posture = tal_intr_lock();
  d->pending |= kPendTxDma;
  tal_intr_unlock(posture);
  tal_intr_schedule(d->intr, d->uart_irq, 0);
}

// ---- halting ------------------------------------------------------------------------------

// With DMA the wait for idle comes before the deferred handler is held
// off: it is the handler that reports the purged transfer's end.
void halt_rx_path(DalUartDevice *d) {
  tal_lock(d->rx_lock);
  d->rx_halted = true;
  tal_unlock(d->rx_lock);
  if (d->use_dma) {
    tal_lock(d->reg_lock);
    H(d).rx_bam(&d->hal, 0);
    tal_unlock(d->reg_lock);
    dma_rx_purge(d->dma);
    dma_rx_wait_for_idle(d->dma);
  }
  tal_intr_disable(d->intr, d->uart_irq, 0);
  tal_lock(d->rx_lock);
  // A completion the wait gave up on must not close a later transfer.
  drop_pending(d, kPendRxStale | kPendRxWm | kPendRxDma);
  tal_lock(d->reg_lock);
  H(d).irq_disable(&d->hal, kImrRxStale | kImrRxLev);
  H(d).reset_rx(&d->hal);
  H(d).rx_enable(&d->hal, 0);
  H(d).stale_event(&d->hal, 0);
  if (d->use_dma) H(d).rx_bam(&d->hal, 1);
  tal_unlock(d->reg_lock);
  d->rx_armed = false;
  d->rx[d->rx_write].desc.done = 0;
  tal_unlock(d->rx_lock);
  tal_intr_enable(d->intr, d->uart_irq, 0);
}

void halt_tx_path(DalUartDevice *d) {
  tal_lock(d->tx_lock);
  d->tx_halting = true;
  tal_unlock(d->tx_lock);
  if (d->use_dma) {
    tal_lock(d->reg_lock);
    H(d).tx_bam(&d->hal, 0);
    tal_unlock(d->reg_lock);
    dma_tx_purge(d->dma);
    dma_tx_wait_for_idle(d->dma);
  }
  tal_intr_disable(d->intr, d->uart_irq, 0);
  tal_lock(d->tx_lock);
  drop_pending(d, kPendTxWm | kPendTxReady | kPendTxDma);
  tal_lock(d->reg_lock);
  H(d).irq_disable(&d->hal, kImrTxLev | kImrTxReady);
  H(d).reset_tx(&d->hal);
  if (d->use_dma) H(d).tx_bam(&d->hal, 1);
  tal_unlock(d->reg_lock);
  d->tx_ptr = d->tx_left = 0;
  d->tx_busy = false;
  tal_unlock(d->tx_lock);
  tal_intr_enable(d->intr, d->uart_irq, 0);
}

// ---- open and close -------------------------------------------------------------------------

void free_buffers(DalUartDevice *d) {
  tal_dma_buffer_free(&d->tx_mem);
  for (rx_buffer &b : d->rx) {
    tal_dma_buffer_free(&b.mem);
    b.read_pos = b.fill = 0;
  }
  d->rx_read = d->rx_write = 0;
  d->rx_full = false;
}

bool allocate_buffers(DalUartDevice *d) {
  if (tal_dma_buffer_alloc(&d->tx_mem, DALUART_TX_BUFFER) != 0) return false;
  for (rx_buffer &b : d->rx) {
    if (tal_dma_buffer_alloc(&b.mem, DALUART_RX_BUFFER) != 0) return false;
    b.read_pos = b.fill = 0;
  }
  d->rx_read = d->rx_write = 0;
  d->rx_full = false;
  return true;
}

void close_devices(DalUartDevice *d) {
  tal_clock_close(d->clock);
  tal_intr_close(d->intr);
  tal_pins_close(d->pins);
  d->clock = nullptr;
  d->intr = nullptr;
  d->pins = nullptr;
}

bool open_devices(DalUartDevice *d) {
  uint32_t id = d->create.dal_device_id;
  return tal_intr_open(id, &d->intr) == 0 && tal_pins_open(id, &d->pins) == 0 && tal_clock_open(id, &d->clock) == 0;
}

bool clock_enable(DalUartDevice *d, bool on) {
  if (d->clock_on == on) return true;
  if ((on ? tal_clock_enable(d->clock) : tal_clock_disable(d->clock)) != 0) return false;
  d->clock_on = on;
  return true;
}

bool gpio_enable(DalUartDevice *d) { return tal_pins_enable(d->pins) == 0; }

bool register_isr_for_uart(DalUartDevice *d) {
  if (tal_intr_register(d->intr, d->uart_irq, 0, TAL_TRIGGER_UART, uart_isr, uart_dpc, d) != 0) return false;
  d->uart_isr_registered = true;
  return true;
}

// The device object that has each UART open. Two clients on one block (the
// AT bridge's serial port and an application's UART) would take each
// other's bytes and settings: the second open is refused.
struct uart_claim {
  uint32_t dal_id;
  DalUartDevice *owner;
};
uart_claim g_claims[8];

uint32_t claim_uart(DalUartDevice *d) {
  const uint32_t id = d->create.dal_device_id;
  uint32_t rc = 0;
  uart_claim *slot = nullptr;
  uint32_t posture = tal_intr_lock();
  for (uart_claim &c : g_claims) {
    if (c.owner && c.dal_id == id) rc = DALUART_ERR_CLAIMED;
    if (!c.owner && !slot) slot = &c;
  }
  if (rc == 0 && !slot) rc = 1;
  if (rc == 0) *slot = uart_claim{id, d};
  tal_intr_unlock(posture);
  return rc;
}

void release_uart(DalUartDevice *d) {
  uint32_t posture = tal_intr_lock();
  for (uart_claim &c : g_claims)
    if (c.owner == d) c = uart_claim{};
  tal_intr_unlock(posture);
}

// Whatever the open made, in reverse; the device is closed (16) after it.
void undo_open(DalUartDevice *d) {
  release_uart(d);
  if (d->uart_isr_registered) tal_intr_deregister(d->intr, d->uart_irq, 0);
  d->uart_isr_registered = false;
  deregister_isr_for_rx(d);
  if (d->dma) dma_close(d->dma);
  if (d->pins) tal_pins_disable(d->pins);
  if (d->clock) clock_enable(d, false);
  close_devices(d);
  free_buffers(d);
  d->power = DALUART_POWER_OFF;
  d->baud = 0;
}

uint32_t prepare_for_sleep(DalUartDevice *d) {
  d->sleep_pending = true;
  uint32_t waited = 0;
  for (;;) {
    tal_lock(d->reg_lock);
    bool empty = H(d).get_status(&d->hal) & kSrTxEmt;
    tal_unlock(d->reg_lock);
    if (empty && !d->tx_busy) break;
    if (++waited > 500) {
      d->sleep_pending = false;
      return 1;
    }
    tal_sleep_ms(1);
  }
  uint32_t keep = d->rts_control;
  d->rts_control = DALUART_RTS_DEASSERT;
  apply_rts(d);
  d->rts_control = keep;
  tal_sleep_ms((50000 + d->baud - 1) / d->baud);
  halt_rx_path(d);
  if (d->dma) dma_close(d->dma);
  return 0;
}

uint32_t resume_from_sleep(DalUartDevice *d) {
  if (d->dma && dma_open(d->dma) != 0) return 1;
  if (d->prop.is_cxm) {
    tal_lock(d->reg_lock);
    H(d).cxm_cfg_bit0(&d->hal, 1);
    tal_unlock(d->reg_lock);
    tal_sleep_ms(1);
    tal_lock(d->reg_lock);
    H(d).cxm_cfg_bit0(&d->hal, 0);
    tal_unlock(d->reg_lock);
  }
  tal_lock(d->rx_lock);
  tal_lock(d->reg_lock);
  H(d).rx_enable(&d->hal, 1);
  tal_unlock(d->reg_lock);
  d->rx_halted = false;
  rx_transfer_start(d);
  tal_unlock(d->rx_lock);
  apply_rts(d);
  d->sleep_pending = false;
  if (d->rx_line_mode != 2) {
    d->detect_halted = false;
    start_line_detection(d);
  }
  return 0;
}

void rts_while_clocked(DalUartDevice *d, uint32_t control) {
  uint32_t keep = d->rts_control;
  d->rts_control = control;
  apply_rts(d);
  d->rts_control = keep;
}

// The properties make a device: a register block, and a GSBI block when
// its control word is to be written.
bool get_properties(DalUartDevice *d) {
  return d->prop.uart_base && (d->prop.gsbi_base || d->prop.gsbi_control == 0);
}

bool map_hardware(DalUartDevice *d) {
  return tal_map(&d->uart_map, d->prop.uart_base, 4096) == 0 &&
         (!d->prop.gsbi_control || tal_map(&d->gsbi_map, d->prop.gsbi_base, 4096) == 0);
}

bool create_objects(DalUartDevice *d) {
  d->reg_lock = tal_lock_create();
  d->tx_lock = tal_lock_create();
  d->rx_lock = tal_lock_create();
  return d->reg_lock && d->tx_lock && d->rx_lock;
}

}  // namespace

extern "C" {

uint32_t DalUart_BaudClock(uint32_t baud, uint32_t *divisor) {
  const baud_row *r = find_baud(baud);
  if (divisor) *divisor = r ? r->div : 0;
  return r ? r->clock : 0;
}

uint32_t DalUart_RateSupported(DalUartDevice *d, uint32_t baud) {
  const baud_row *r = find_baud(baud);
  if (!d || !r) return 0;
  if (d->clock) return tal_clock_can_set_frequency(d->clock, r->clock) ? 1 : 0;
  // A device powered down or not yet open has no clock of its own: ask
  // through one opened for the question.
  tal_clock *c = nullptr;
  if (tal_clock_open(d->create.dal_device_id, &c) != 0) return 0;
  const int can = tal_clock_can_set_frequency(c, r->clock);
  tal_clock_close(c);
  return can ? 1 : 0;
}

DalUartDevice *DalUart_Create(const DalUartCreate *cr) {
  if (!cr || cr->driver_type > DALUART_DRIVER_DM) return nullptr;
  auto *d = static_cast<DalUartDevice *>(tal_malloc(sizeof(DalUartDevice)));
  if (!d) return nullptr;
  memset(d, 0, sizeof *d);
  d->create = *cr;
  d->power = DALUART_POWER_OFF;
  uint32_t id = cr->dal_device_id;
  // The properties, as get_properties checks them.
  struct {
    const char *name;
    uint32_t *to;
  } const kProps[] = {{"UartBase", &d->prop.uart_base},         {"GsbiBase", &d->prop.gsbi_base},
                      {"GsbiControl", &d->prop.gsbi_control},   {"DetectBrk", &d->prop.detect_brk},
                      {"IsCxm", &d->prop.is_cxm},               {"Irq", &d->prop.irq},
                      {"CxmMsgIrq", &d->prop.cxm_msg_irq},      {"CxmMisalignIrq", &d->prop.cxm_misalign_irq},
                      {"CxmRatIrq", &d->prop.cxm_rat_irq}};
  for (const auto &p : kProps) tal_get_property(id, p.name, p.to);
  bool ok = get_properties(d) && map_hardware(d) && create_objects(d);
  if (!ok) {
    DalUart_DeInit(d);
    return nullptr;
  }
  d->hal.ops = cr->driver_type == DALUART_DRIVER_DM ? &uart_hal_dm_ops : nullptr;
  d->hal.virt = d->uart_map.virt;
  d->hal.phys = d->uart_map.phys;
  d->use_dma = cr->use_dma != 0;
  if (d->use_dma) {
    // A block without a register interface has no FIFO addresses to give.
    uart_dma_config cfg{id, 0, 0, 16, rx_dma_callback, tx_dma_callback, d};
    if (d->hal.ops) H(d).get_fifo_addresses(&d->hal, &cfg.rx_fifo_pa, &cfg.tx_fifo_pa);
    d->dma = d->hal.ops ? dma_init(&cfg) : nullptr;
    if (!d->dma) {
      DalUart_DeInit(d);
      return nullptr;
    }
  }
  return d;
}

uint32_t DalUart_DeInit(DalUartDevice *d) {
  if (!d) return 1;
  if (d->power != DALUART_POWER_OFF || d->intr) DalUart_Close(d);
  dma_deinit(d->dma);
  tal_lock_destroy(d->reg_lock);
  tal_lock_destroy(d->tx_lock);
  tal_lock_destroy(d->rx_lock);
  tal_unmap(&d->uart_map);
  tal_unmap(&d->gsbi_map);
  tal_free(d);
  return 0;
}

static uint32_t mu_open(DalUartDevice *d, const DalUartOpen *o) {
  if (!d || !o || !d->hal.ops || d->intr) return 1;  // legacy blocks have no register interface here
  if (!valid_code(o->parity) || !valid_code(o->data_length) || !valid_code(o->stop_length) || o->rts_control > 2)
    return 1;
  if (uint32_t claimed = claim_uart(d)) return claimed;
  d->rts_control = o->rts_control;
  d->break_active = d->detect_halted = false;
  d->rx_line_mode = 0;
  d->overruns = d->rx_errors = 0;
  d->tx_halting = d->sleep_pending = false;
  d->tx_busy = false;
  d->rx_halted = d->rx_armed = false;
  d->pending = d->pending_rx_line = 0;
  d->opened = *o;
  if (!allocate_buffers(d) || !open_devices(d)) {
    undo_open(d);
    return 1;
  }
  d->uart_irq = d->create.uart_irq ? d->create.uart_irq : d->prop.irq;
  d->rx_gpio = d->create.rx_gpio ? d->create.rx_gpio : tal_pins_rx_gpio(d->pins);
  if (!d->uart_irq || !clock_enable(d, true) || (d->dma && dma_open(d->dma) != 0)) {
    undo_open(d);
    return 1;
  }
  if (d->prop.gsbi_control) board_reg_write32(d->gsbi_map.virt, d->prop.gsbi_control);
  if (!gpio_enable(d) || configure(d, o) != 0 || !register_isr_for_uart(d)) {
    undo_open(d);
    return 1;
  }
  d->power = DALUART_POWER_ON;
  tal_lock(d->rx_lock);
  rx_transfer_start(d);
  tal_unlock(d->rx_lock);
  // The operating-mode callback of the low-power service (slot 6 of its
  // table) waits for the low-power service.
  d->cts_event_cb = nullptr;
  apply_rts(d);
  start_line_detection(d);
  return 0;
}

uint32_t DalUart_Open(DalUartDevice *d, const DalUartOpen *o) { return mu_open(d, o); }

uint32_t DalUart_Close(DalUartDevice *d) {
  release_uart(d);
  if (!d || !d->intr) return 1;
  halt_line_detection(d, false);
  if (d->power == DALUART_POWER_ON) {
    halt_rx_path(d);
    halt_tx_path(d);
  }
  if (d->uart_isr_registered) tal_intr_deregister(d->intr, d->uart_irq, 0);
  d->uart_isr_registered = false;
  if (d->dma) dma_close(d->dma);
  if (clock_enable(d, true)) {
    tal_lock(d->reg_lock);
    if (d->prop.is_cxm) H(d).cxm_mode(&d->hal, 0, 0);
    tal_unlock(d->reg_lock);
    rts_while_clocked(d, DALUART_RTS_DEASSERT);
    clock_enable(d, false);
  }
  tal_pins_disable(d->pins);
  close_devices(d);
  free_buffers(d);
  d->power = DALUART_POWER_OFF;
  d->baud = 0;
  d->tx_halting = false;
  return 0;
}

uint32_t DalUart_Read(DalUartDevice *d, uint8_t *buf, uint32_t size, uint32_t *read, uint32_t *overruns) {
  if (read) *read = 0;
  if (overruns) *overruns = 0;
  if (!d || !d->intr || (size && !buf)) return 1;
  uint32_t n = 0;
  bool restart = false;
  tal_lock(d->rx_lock);
  while (n < size) {
    rx_buffer &b = d->rx[d->rx_read];
    uint32_t avail = b.fill - b.read_pos, take = size - n < avail ? size - n : avail;
    memcpy(buf + n, b.mem.virt + b.read_pos, take);
    b.read_pos += take;
    n += take;
    bool filling = d->rx_read == d->rx_write && !d->rx_full;
    if (b.read_pos < b.fill || filling) break;
    b.read_pos = b.fill = 0;
    d->rx_read = (d->rx_read + 1) % DALUART_RX_BUFFERS;
    if (d->rx_full) {
      d->rx_full = false;
      restart = true;
    }
  }
  if (restart) rx_transfer_start(d);
  if (overruns) *overruns = d->overruns;
  d->overruns = 0;
  tal_unlock(d->rx_lock);
  if (read) *read = n;
  return 0;
}

uint32_t DalUart_Write(DalUartDevice *d, const uint8_t *data, uint32_t size, uint32_t *accepted) {
  if (accepted) *accepted = 0;
  if (!d || !data || !size || d->power != DALUART_POWER_ON) return 1;
  tal_lock(d->tx_lock);
  if (d->tx_busy || d->tx_halting || d->sleep_pending) {
    tal_unlock(d->tx_lock);
    return 1;
  }
  uint32_t n = size < DALUART_TX_BUFFER ? size : DALUART_TX_BUFFER;
  memcpy(d->tx_mem.virt, data, n);
  d->tx_busy = true;
  if (d->use_dma) {
    d->tx_ptr = d->tx_left = 0;
    tal_lock(d->reg_lock);
    if (d->create.driver_type == DALUART_DRIVER_DM)
      H(d).cmd_860(&d->hal);
    else
      H(d).set_tx_count(&d->hal, n);
    tal_unlock(d->reg_lock);
    d->tx_desc = uart_dma_desc{d->tx_mem.phys, n, 0, 0, 0};
    if (dma_transmit(d->dma, &d->tx_desc) != 1) {
      d->tx_busy = false;
      tal_unlock(d->tx_lock);
      return 1;
    }
    tal_unlock(d->tx_lock);
    if (accepted) *accepted = n;
    return 0;
  }
  d->tx_ptr = 0;
  d->tx_left = n;
  tal_lock(d->reg_lock);
  H(d).set_tx_count(&d->hal, n);
  tal_unlock(d->reg_lock);
  transmit_chunk(d);
  tal_unlock(d->tx_lock);
  if (accepted) *accepted = n;
  return 0;
}

uint32_t DalUart_TxSingleChar(DalUartDevice *d, uint8_t byte) {
  if (!d || !d->clock_on) return 1;
  tal_lock(d->reg_lock);
  H(d).set_tx_count(&d->hal, 1);
  uint32_t ok = 0;
  for (uint32_t i = 0; i < 10000 && !ok; i++) ok = H(d).write_tx_fifo(&d->hal, &byte, 1);
  tal_unlock(d->reg_lock);
  return ok ? 0 : 1;
}

uint32_t DalUart_TxComplete(DalUartDevice *d, uint32_t *empty) {
  if (!d || !empty || !d->clock_on) return 1;
  tal_lock(d->reg_lock);
  *empty = (H(d).get_status(&d->hal) & kSrTxEmt) ? 1 : 0;
  tal_unlock(d->reg_lock);
  return 0;
}

uint32_t DalUart_RxActive(DalUartDevice *d, uint32_t *active) {
  if (!d || !active || !d->clock_on) return 1;
  tal_lock(d->reg_lock);
  *active = H(d).get_rx_transfer(&d->hal) != 0;
  tal_unlock(d->reg_lock);
  return 0;
}

uint32_t DalUart_TriggerRead(DalUartDevice *d, uint8_t *, uint32_t) {
  if (!d || !d->intr) return 1;
  tal_lock(d->rx_lock);
  if (d->rx_full && d->create.rx_data_cb) d->create.rx_data_cb(d->create.cb_data);
  tal_unlock(d->rx_lock);
  return 0;
}

uint32_t DalUart_PurgeRx(DalUartDevice *d) {
  if (!d || d->power != DALUART_POWER_ON) return 1;
  halt_rx_path(d);
  tal_lock(d->rx_lock);
  for (rx_buffer &b : d->rx) b.read_pos = b.fill = 0;
  d->rx_read = d->rx_write = 0;
  d->rx_full = false;
  tal_lock(d->reg_lock);
  H(d).rx_enable(&d->hal, 1);
  tal_unlock(d->reg_lock);
  d->rx_halted = false;
  rx_transfer_start(d);
  tal_unlock(d->rx_lock);
  return 0;
}

uint32_t DalUart_PurgeTx(DalUartDevice *d) {
  if (!d || d->power != DALUART_POWER_ON) return 1;
  halt_tx_path(d);
  tal_lock(d->tx_lock);
  tal_lock(d->reg_lock);
  H(d).tx_enable(&d->hal, 1);
  tal_unlock(d->reg_lock);
  d->tx_halting = false;
  tal_unlock(d->tx_lock);
  return 0;
}

uint32_t DalUart_SetRate(DalUartDevice *d, uint32_t baud) {
  if (!d || !d->clock_on) return 1;
  tal_lock(d->reg_lock);
  uint32_t rc = set_baud_rate(d, baud);
  tal_unlock(d->reg_lock);
  return rc;
}

uint32_t DalUart_GetRate(DalUartDevice *d, uint32_t *baud) {
  if (!d || !baud) return 1;
  *baud = d->baud;
  return 0;
}

uint32_t DalUart_SetCharFormat(DalUartDevice *d, const DalUartCharFormat *f) {
  if (!d || !f || !d->clock_on || !valid_code(f->parity) || !valid_code(f->data_length) ||
      !valid_code(f->stop_length))
    return 1;
  tal_lock(d->reg_lock);
  H(d).set_char_format(&d->hal, f->data_length, f->stop_length, f->parity);
  tal_unlock(d->reg_lock);
  return 0;
}

uint32_t DalUart_SetRtsControl(DalUartDevice *d, uint32_t control) {
  if (!d || control > 2 || !d->clock_on) return 1;
  d->rts_control = control;
  apply_rts(d);
  return 0;
}

uint32_t DalUart_GetRtsControl(DalUartDevice *d, uint8_t *control) {
  if (!d || !control) return 1;
  *control = (uint8_t)d->rts_control;
  return 0;
}

uint32_t DalUart_SetCtsControl(DalUartDevice *d, uint32_t control) {
  if (!d || !d->clock_on) return 1;
  tal_lock(d->reg_lock);
  H(d).auto_cts(&d->hal, control == 1);
  tal_unlock(d->reg_lock);
  return 0;
}

uint32_t DalUart_GetCTS(DalUartDevice *, uint32_t *) {
  // CTS is read from its GPIO in the CTS-over-GPIO mode, which nothing
  // enables: there is no level to give.
  return 1;
}

uint32_t DalUart_SetBreak(DalUartDevice *d) {
  if (!d || !d->clock_on) return 1;
  tal_lock(d->reg_lock);
  H(d).start_break(&d->hal);
  tal_unlock(d->reg_lock);
  return 0;
}

uint32_t DalUart_ClearBreak(DalUartDevice *d) {
  if (!d || !d->clock_on) return 1;
  tal_lock(d->reg_lock);
  H(d).stop_break(&d->hal);
  tal_unlock(d->reg_lock);
  return 0;
}

uint32_t DalUart_LoopbackSet(DalUartDevice *d, uint32_t flag) {
  if (!d || !d->clock_on) return 1;
  tal_lock(d->reg_lock);
  H(d).loopback(&d->hal, flag);
  tal_unlock(d->reg_lock);
  return 0;
}

uint32_t DalUart_GetStatus(DalUartDevice *d, uint32_t *status) {
  if (!d || !status || !d->clock_on) return 1;
  uint32_t s = 0;
  tal_lock(d->rx_lock);
  const rx_buffer &b = d->rx[d->rx_read];
  if (b.read_pos >= b.fill) s |= 0x100000;
  s |= d->rx_errors;
  tal_unlock(d->rx_lock);
  tal_lock(d->reg_lock);
  uint32_t sr = H(d).get_status(&d->hal), isr = H(d).get_irq(&d->hal);
  tal_unlock(d->reg_lock);
  static const struct {
    uint32_t bit, value;
  } kMap[] = {{7, 16}, {8, 8}, {5, 3}, {4, 4}, {3, 128}, {2, 0x100}, {1, 32}, {0, 64}};
  for (const auto &m : kMap)
    if (sr & (1u << m.bit)) s |= m.value;
  if (!(isr & (1u << 6))) s |= 0x80000;
  *status = s;
  return 0;
}

uint32_t DalUart_PowerCapabilities(DalUartDevice *d, uint32_t *caps) {
  if (!d || !caps) return 1;
  *caps = DALUART_POWER_ON | DALUART_POWER_SLEEP | DALUART_POWER_OFF;
  return 0;
}

uint32_t DalUart_PowerGet(DalUartDevice *d, uint8_t *state) {
  if (!d || !state) return 1;
  *state = (uint8_t)d->power;
  return 0;
}

uint32_t DalUart_PowerSet(DalUartDevice *d, uint32_t state) {
  if (!d || !d->intr) return 1;
  if (state != DALUART_POWER_ON && state != DALUART_POWER_SLEEP && state != DALUART_POWER_OFF) return 1;
  uint32_t from = d->power;
  if (state == from) return 0;
  if (state == DALUART_POWER_SLEEP) {
    if (from == DALUART_POWER_ON) {
      if (prepare_for_sleep(d)) return 1;
      halt_line_detection(d, false);
      register_isr_for_rx(d, TAL_TRIGGER_FALLING);
      rts_while_clocked(d, DALUART_RTS_ASSERT);
      clock_enable(d, false);
    } else {
      halt_line_detection(d, false);
      register_isr_for_rx(d, TAL_TRIGGER_FALLING);
      if (!clock_enable(d, true)) return 1;
      rts_while_clocked(d, DALUART_RTS_ASSERT);
      clock_enable(d, false);
    }
  } else if (state == DALUART_POWER_OFF) {
    if (from == DALUART_POWER_ON) {
      if (prepare_for_sleep(d)) return 1;
      halt_line_detection(d, true);
      clock_enable(d, false);
    } else {
      halt_line_detection(d, false);
      if (!clock_enable(d, true)) return 1;
      rts_while_clocked(d, DALUART_RTS_DEASSERT);
      clock_enable(d, false);
    }
  } else {
    if (from == DALUART_POWER_SLEEP) {
      halt_line_detection(d, false);
      if (!clock_enable(d, true)) return 1;
      rts_while_clocked(d, DALUART_RTS_DEASSERT);
    } else if (!clock_enable(d, true)) {
      return 1;
    }
    if (resume_from_sleep(d)) return 1;
  }
  d->power = state;
  return 0;
}

uint32_t DalUart_SuspendCtsControl(DalUartDevice *d) { return d ? 0 : 1; }
uint32_t DalUart_RestoreCtsControl(DalUartDevice *d) { return d ? 0 : 1; }

uint32_t DalUart_SetCtsEvtCb(DalUartDevice *d, void (*cb)(void *, uint32_t)) {
  if (!d || !cb) return 1;
  d->cts_event_cb = cb;
  return 0;
}

uint32_t DalUart_DumpRegs(DalUartDevice *d) {
  if (!d) return 1;
  uint32_t id = d->create.dal_device_id;
  if (d->prop.gsbi_control) tal_trace(id, 2, "UartDbg: GSBI_CONTROL - 0x%08X", board_reg_read32(d->gsbi_map.virt));
  if (!d->clock_on || !d->hal.ops) {
    tal_trace(id, 2, "UART clocks are off");
    return 0;
  }
  uint32_t snap[UART_HAL_SNAPSHOT_WORDS];
  tal_lock(d->reg_lock);
  H(d).get_registers(&d->hal, snap);
  tal_unlock(d->reg_lock);
  static const char *const kFormats[UART_HAL_SNAPSHOT_WORDS] = {
      "UartDbg: MR1  (0x00) - 0x%08X", "UartDbg: MR2  (0x04) - 0x%08X", "UartDbg: SR   (0xA4) - 0x%08X",
      "UartDbg: MISR (0xAC) - 0x%08X", "UartDbg: ISR  (0xB4) - 0x%08X", "UartDbg: IPR  (0x18) - 0x%08X",
      "UartDbg: TFWR (0x1C) - 0x%08X", "UartDbg: RFWR (0x20) - 0x%08X", "UartDbg: HCR  (0x24) - 0x%08X",
      "UartDbg: DMRX (0x34) - 0x%08X", "UartDbg: SNAP (0xBC) - 0x%08X", "UartDbg: DMEN (0x3C) - 0x%08X",
      "UartDbg: NCFT (0x40) - 0x%08X", "UartDbg: BADR (0x44) - 0x%08X", "UartDbg: TXFS (0x4C) - 0x%08X",
      "UartDbg: RXFS (0x50) - 0x%08X", "UartDbg: SIM  (0x80) - 0x%08X", "UartDbg: CSR  (0xA0) - 0x%08X",
      "UartDbg: IMR  (0xB0) - 0x%08X", "UartDbg: IRDA (0xB8) - 0x%08X", "UartDbg: CCTL (0xC4) - 0x%08X",
      "UartDbg: BCR  (0xC8) - 0x%08X", "UartDbg: RCTL (0xCC) - 0x%08X", "UartDbg: DDBG (0xD0) - 0x%08X",
      "UartDbg: FSM  (0xD4) - 0x%08X", "UartDbg: VER  (0xD8) - 0x%08X", "UartDbg: GEN  (0xDC) - 0x%08X"};
  for (uint32_t i = 0; i < UART_HAL_SNAPSHOT_WORDS; i++) tal_trace(id, 2, kFormats[i], snap[i]);
  return 0;
}

uint32_t DalUart_GetOpMode(DalUartDevice *d, uint8_t *mode) {
  if (!d || !mode) return 1;
  if (g_op_mode < 0) {
    // Asking the low-power service for the UART mode waits for the
    // low-power service.
    return 1;
  }
  *mode = (uint8_t)(g_op_mode & 0xFF);
  return 0;
}

}  // extern "C"
