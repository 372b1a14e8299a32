// The DAL UART driver's bring-up and tear-down: buffers, devices, the
// claim on a block, halting a path and going to sleep and back.
#include "DalUart_internal.h"

#include <string.h>

namespace daluart {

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
  if (d->rx_line_mode != rx_line_wait::rising) {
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

}  // namespace daluart
