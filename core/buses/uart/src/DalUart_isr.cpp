// The DAL UART driver's interrupt side: the handlers record what they saw,
// the deferred handler runs the receive, transmit and line-detection steps.
#include "DalUart_internal.h"

#include <string.h>

namespace daluart {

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
  d->rx_line_mode = trigger == TAL_TRIGGER_FALLING ? rx_line_wait::falling : rx_line_wait::rising;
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
  d->pending_rx_line |= d->rx_line_mode == rx_line_wait::falling ? kLineFell : kLineRose;
  tal_intr_schedule(d->intr, 0, d->rx_gpio);
}

// The receive line fell while the device slept: the host has something.
void service_rx_falling(DalUartDevice *d) { notify_events(d, DALUART_EVENT_RX_FELL_ASLEEP); }

// The line rose after a break.
void service_rx_rising(DalUartDevice *d) {
  notify_events(d, DALUART_EVENT_BREAK_END);
  d->break_active = false;
  d->rx_line_mode = rx_line_wait::none;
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
  if (bits & kLineFell)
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

}  // namespace daluart
