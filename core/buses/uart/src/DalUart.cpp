// The DAL UART driver on one UART DM block: received bytes go through a
// ring of four 2048-byte buffers, filled in chunks on the receive
// watermark and closed by the stale event (FIFO path) or each handed whole
// to a BAM receive transfer that the block ends at its length or at the
// stale event (DMA path); a write goes out of one 2048-byte buffer, on the
// transmit watermark or as one BAM transfer, until transmit ready. The
// interrupt and DMA-done handlers only record what they saw; the deferred
// handler runs the service steps.
#include "DalUart_internal.h"

#include <string.h>

using namespace daluart;

namespace {

// The operating mode of the low-power service: {mode word, flag}, the word
// -1 until it is known.
int32_t g_op_mode = -1;

}  // namespace

extern "C" {

// The divisor pointer may be null. For a rate outside the table both results are 0, so callers can
// test the returned clock alone.
uint32_t DalUart_BaudClock(uint32_t baud, uint32_t *divisor) {
  const baud_row *r = find_baud(baud);
  if (divisor) *divisor = r ? r->div : 0;
  return r ? r->clock : 0;
}

// The table is asked first, so an unknown rate is answered without touching a clock.
uint32_t DalUart_RateSupported(DalUartDevice *d, uint32_t baud) {
  const baud_row *r = find_baud(baud);
  if (!d || !r) return 0;
  if (d->clock) return tal_clock_can_set_frequency(d->clock, r->clock) ? 1 : 0;
  // A device powered down or not yet open has no clock of its own: ask
  // through one opened for the question.
  tal_clock *c = nullptr;
  if (tal_clock_open(d->create.dal_device_id, &c) != 0) return 0;
  const int can = tal_clock_can_set_frequency(c, r->clock);
  // Closed before the answer is looked at, so neither outcome leaves the temporary clock open.
  tal_clock_close(c);
  return can ? 1 : 0;
}

// Builds the device object without starting the port: properties, mappings, locks and, if asked
// for, the DMA part. Buffers, interrupts and pins wait for DalUart_Open. The creation record is
// copied, so the caller may discard it.
DalUartDevice *DalUart_Create(const DalUartCreate *cr) {
  if (!cr || cr->driver_type > DALUART_DRIVER_DM) return nullptr;
  auto *d = static_cast<DalUartDevice *>(tal_malloc(sizeof(DalUartDevice)));
  if (!d) return nullptr;
  // Zeroing matters for the error paths: DalUart_DeInit may get a half-built device, and must find
  // null for whatever was not made.
  memset(d, 0, sizeof *d);
  d->create = *cr;
  // Together with the null intr this makes DalUart_DeInit skip DalUart_Close for a device that was
  // never opened.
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
  // Each step runs only if the one before succeeded; whatever was made by then is given back
  // through DalUart_DeInit.
  bool ok = get_properties(d) && map_hardware(d) && create_objects(d);
  if (!ok) {
    DalUart_DeInit(d);
    return nullptr;
  }
  // A legacy UART can be created but has no register operations, so opening it is refused and
  // creating it with DMA fails.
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

// Closes an open port first, because closing still needs the locks, the mappings and the DMA part
// released below. The device's own memory goes last, and the pointer is invalid afterwards.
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

// A non-null intr marks an open device throughout the driver, so a second open without a close is
// refused here.
static uint32_t mu_open(DalUartDevice *d, const DalUartOpen *o) {
  if (!d || !o || !d->hal.ops || d->intr) return 1;  // legacy blocks have no register interface here
  // The arguments are checked before the UART is claimed, so these returns have nothing to undo.
  if (!valid_code(o->parity) || !valid_code(o->data_length) || !valid_code(o->stop_length) || o->rts_control > 2)
    return 1;
  // Passes the claim's own code on, so the caller can tell DALUART_ERR_CLAIMED from a plain
  // failure. From here on, every failure goes through undo_open.
  if (uint32_t claimed = claim_uart(d)) return claimed;
  // The same device object can be opened again after a close, so state left by the previous
  // session is cleared before any interrupt can arrive.
  d->rts_control = o->rts_control;
  d->break_active = d->detect_halted = false;
  d->rx_line_mode = rx_line_wait::none;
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
  // A non-zero value in the creation record wins over the property or the pin data. With no
  // interrupt number from either source the open fails.
  d->uart_irq = d->create.uart_irq ? d->create.uart_irq : d->prop.irq;
  d->rx_gpio = d->create.rx_gpio ? d->create.rx_gpio : tal_pins_rx_gpio(d->pins);
  if (!d->uart_irq || !clock_enable(d, true) || (d->dma && dma_open(d->dma) != 0)) {
    undo_open(d);
    return 1;
  }
  // Written only with the clock on and before the UART is configured; a control value of 0 means
  // there is nothing to write.
  if (d->prop.gsbi_control) board_reg_write32(d->gsbi_map.virt, d->prop.gsbi_control);
  // The interrupt handler is registered last, once pins and registers are set up.
  if (!gpio_enable(d) || configure(d, o) != 0 || !register_isr_for_uart(d)) {
    undo_open(d);
    return 1;
  }
  d->power = DALUART_POWER_ON;
  // rx_transfer_start expects the receive lock to be held by its caller, as in DalUart_Read and
  // DalUart_PurgeRx.
  tal_lock(d->rx_lock);
  rx_transfer_start(d);
  tal_unlock(d->rx_lock);
  // No operating-mode callback is registered: the low-power service that
  // would call it (its slot 6) and the modem message that carries the UART
  // mode are not defined for this system, so there is no one to register
  // with; the mode stays unknown.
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
  // In the sleep and off states the transfers were already stopped by DalUart_PowerSet, so the
  // paths are halted only from the on state.
  if (d->power == DALUART_POWER_ON) {
    halt_rx_path(d);
    halt_tx_path(d);
  }
  // The interrupt and DMA go before the devices and buffers are released further down, so no
  // handler can run on freed memory.
  if (d->uart_isr_registered) tal_intr_deregister(d->intr, d->uart_irq, 0);
  d->uart_isr_registered = false;
  if (d->dma) dma_close(d->dma);
  // The last register writes need the clock, whatever power state the port was in. If it cannot be
  // enabled they are skipped and the rest of the teardown still runs.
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
  // DalUart_GetRate reports 0 for a closed port.
  d->baud = 0;
  d->tx_halting = false;
  return 0;
}

// Copies what the ring holds and never waits: fewer bytes than asked for, even none, is still
// success. With 2048 bytes in a closed buffer and 500 in the one being filled, a read of 3000
// returns 2548.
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
    // Read and write index are equal in two cases: the reader has caught up with the buffer being
    // filled, or all four buffers are closed and waiting. rx_full tells them apart.
    bool filling = d->rx_read == d->rx_write && !d->rx_full;
    // Stops when the request is met inside this buffer, or at the buffer still being filled, which
    // must not be reset under the receiver.
    if (b.read_pos < b.fill || filling) break;
    // A fully read, closed buffer is emptied and handed back; the index wraps from 3 to 0.
    b.read_pos = b.fill = 0;
    d->rx_read = (d->rx_read + 1) % DALUART_RX_BUFFERS;
    // A full ring had stopped reception, and one free buffer is enough to resume it. The restart
    // waits until the loop is done, as the read may free more.
    if (d->rx_full) {
      d->rx_full = false;
      restart = true;
    }
  }
  if (restart) rx_transfer_start(d);
  if (overruns) *overruns = d->overruns;
  // The overrun count is per read: it is cleared even when the caller passed no pointer for it.
  d->overruns = 0;
  tal_unlock(d->rx_lock);
  if (read) *read = n;
  return 0;
}

// Takes at most one buffer and allows one write at a time. Of 5000 bytes 2048 are accepted, and
// the caller offers the rest once this write has completed; until then further writes fail.
uint32_t DalUart_Write(DalUartDevice *d, const uint8_t *data, uint32_t size, uint32_t *accepted) {
  if (accepted) *accepted = 0;
  if (!d || !data || !size || d->power != DALUART_POWER_ON) return 1;
  tal_lock(d->tx_lock);
  if (d->tx_busy || d->tx_halting || d->sleep_pending) {
    tal_unlock(d->tx_lock);
    return 1;
  }
  uint32_t n = size < DALUART_TX_BUFFER ? size : DALUART_TX_BUFFER;
  // The data is copied into the driver's own buffer, so the caller may reuse its memory as soon as
  // this returns.
  memcpy(d->tx_mem.virt, data, n);
  d->tx_busy = true;
  if (d->use_dma) {
    // The BAM transfer moves the whole buffer, so nothing is left for the FIFO path to send.
    d->tx_ptr = d->tx_left = 0;
    tal_lock(d->reg_lock);
    if (d->create.driver_type == DALUART_DRIVER_DM)
      H(d).cmd_860(&d->hal);
    else
      H(d).set_tx_count(&d->hal, n);
    tal_unlock(d->reg_lock);
    // The descriptor lives in the device, not on the stack, so it outlasts this call.
    d->tx_desc = uart_dma_desc{d->tx_mem.phys, n, 0, 0, 0};
    if (dma_transmit(d->dma, &d->tx_desc) != 1) {
      // No completion will come for a transfer that was not queued, so the buffer is freed here;
      // otherwise every later write would be refused.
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
  // The block is told the length of the transfer before the first byte enters the FIFO.
  H(d).set_tx_count(&d->hal, n);
  tal_unlock(d->reg_lock);
  // Sends the first part at once; the transmit watermark drives the rest from tx_ptr and tx_left.
  transmit_chunk(d);
  tal_unlock(d->tx_lock);
  if (accepted) *accepted = n;
  return 0;
}

// Bypasses the transmit buffer and writes straight to the FIFO. It tries up to 10000 times with
// the register lock held, so other register users wait meanwhile; if the FIFO never takes the
// byte, the call fails.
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
  // clock_on is the condition for touching registers here and in the calls below: with the clock
  // off they fail instead of accessing the block.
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

// The buffer and size are ignored. It only repeats the data callback when the ring is full,
// prompting the client to read and so restart reception. The callback runs with the receive lock
// held.
uint32_t DalUart_TriggerRead(DalUartDevice *d, uint8_t *, uint32_t) {
  if (!d || !d->intr) return 1;
  tal_lock(d->rx_lock);
  if (d->rx_full && d->create.rx_data_cb) d->create.rx_data_cb(d->create.cb_data);
  tal_unlock(d->rx_lock);
  return 0;
}

// Discards everything received but unread, then starts reception afresh.
uint32_t DalUart_PurgeRx(DalUartDevice *d) {
  if (!d || d->power != DALUART_POWER_ON) return 1;
  halt_rx_path(d);
  tal_lock(d->rx_lock);
  // The ring is reset before the receiver is enabled again, so new bytes start in an empty first
  // buffer. The register lock is taken inside the receive lock, the same nesting DalUart_Write
  // uses with the transmit lock.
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

// Drops what is still being sent and makes the port ready for the next write.
uint32_t DalUart_PurgeTx(DalUartDevice *d) {
  if (!d || d->power != DALUART_POWER_ON) return 1;
  halt_tx_path(d);
  tal_lock(d->tx_lock);
  tal_lock(d->reg_lock);
  H(d).tx_enable(&d->hal, 1);
  tal_unlock(d->reg_lock);
  // DalUart_Write refuses data while this is set, so it is cleared only after the transmitter is
  // enabled again.
  d->tx_halting = false;
  tal_unlock(d->tx_lock);
  return 0;
}

uint32_t DalUart_SetRate(DalUartDevice *d, uint32_t baud) {
  if (!d || !d->clock_on) return 1;
  tal_lock(d->reg_lock);
  // set_baud_rate is called with the register lock held; its result, such as for a rate it cannot
  // set, is passed on unchanged.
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

// Only the value 1 turns automatic CTS on; any other value turns it off and still succeeds.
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

// Joins the ring's state and recorded receive errors with the live registers. The two locks are
// taken one after the other, so the halves may be from slightly different moments.
uint32_t DalUart_GetStatus(DalUartDevice *d, uint32_t *status) {
  if (!d || !status || !d->clock_on) return 1;
  uint32_t s = 0;
  tal_lock(d->rx_lock);
  const rx_buffer &b = d->rx[d->rx_read];
  // Set when the buffer at the read position has nothing unread.
  if (b.read_pos >= b.fill) s |= 0x100000;
  s |= d->rx_errors;
  tal_unlock(d->rx_lock);
  tal_lock(d->reg_lock);
  uint32_t sr = H(d).get_status(&d->hal), isr = H(d).get_irq(&d->hal);
  tal_unlock(d->reg_lock);
  // Translates status register bits into the codes of this call: bits 5 and 2 together give 3 |
  // 0x100 = 0x103.
  static const struct {
    uint32_t bit, value;
  } kMap[] = {{7, 16}, {8, 8}, {5, 3}, {4, 4}, {3, 128}, {2, 0x100}, {1, 32}, {0, 64}};
  for (const auto &m : kMap)
    if (sr & (1u << m.bit)) s |= m.value;
  if (!(isr & (1u << 6))) s |= 0x80000;
  *status = s;
  return 0;
}

// The mask is 1 | 8 | 16 = 25, exactly the states DalUart_PowerSet accepts.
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

// Needs an open port. Asking for the current state succeeds without touching anything; otherwise
// the steps depend on both the old and the new state.
uint32_t DalUart_PowerSet(DalUartDevice *d, uint32_t state) {
  if (!d || !d->intr) return 1;
  if (state != DALUART_POWER_ON && state != DALUART_POWER_SLEEP && state != DALUART_POWER_OFF) return 1;
  uint32_t from = d->power;
  if (state == from) return 0;
  if (state == DALUART_POWER_SLEEP) {
    if (from == DALUART_POWER_ON) {
      // A refusal here, before anything else is changed by this call, leaves the port recorded as
      // on.
      if (prepare_for_sleep(d)) return 1;
      halt_line_detection(d, false);
      // With the UART clock off the block cannot notice incoming data, so a falling edge on the
      // receive line is watched instead. It is armed before the clock stops.
      register_isr_for_rx(d, TAL_TRIGGER_FALLING);
      rts_while_clocked(d, DALUART_RTS_ASSERT);
      clock_enable(d, false);
    } else {
      halt_line_detection(d, false);
      register_isr_for_rx(d, TAL_TRIGGER_FALLING);
      // From off, the clock is turned on just long enough to set RTS.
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
      // Leaving sleep for off also needs the clock briefly, to take back the RTS level that sleep
      // had set.
      if (!clock_enable(d, true)) return 1;
      rts_while_clocked(d, DALUART_RTS_DEASSERT);
      clock_enable(d, false);
    }
  } else {
    if (from == DALUART_POWER_SLEEP) {
      // Ends the sleep state's watch on the receive line before the port runs normally again.
      halt_line_detection(d, false);
      if (!clock_enable(d, true)) return 1;
      rts_while_clocked(d, DALUART_RTS_DEASSERT);
    } else if (!clock_enable(d, true)) {
      return 1;
    }
    if (resume_from_sleep(d)) return 1;
  }
  // Recorded only after all steps succeeded; a failed change keeps the old state.
  d->power = state;
  return 0;
}

// This and DalUart_RestoreCtsControl change nothing; they only check the device pointer and report
// success.
uint32_t DalUart_SuspendCtsControl(DalUartDevice *d) { return d ? 0 : 1; }
uint32_t DalUart_RestoreCtsControl(DalUartDevice *d) { return d ? 0 : 1; }

// A null callback is refused, so this cannot remove one. DalUart_Open clears it, so it has to be
// set after each open.
uint32_t DalUart_SetCtsEvtCb(DalUartDevice *d, void (*cb)(void *, uint32_t)) {
  if (!d || !cb) return 1;
  d->cts_event_cb = cb;
  return 0;
}

uint32_t DalUart_DumpRegs(DalUartDevice *d) {
  if (!d) return 1;
  uint32_t id = d->create.dal_device_id;
  if (d->prop.gsbi_control) tal_trace(id, 2, "UartDbg: GSBI_CONTROL - 0x%08X", board_reg_read32(d->gsbi_map.virt));
  // Finding the clocks off is a normal result, not a failure: only the note is traced.
  if (!d->clock_on || !d->hal.ops) {
    tal_trace(id, 2, "UART clocks are off");
    return 0;
  }
  uint32_t snap[UART_HAL_SNAPSHOT_WORDS];
  // The registers are copied under the lock and traced after it is released, so slow output does
  // not hold up the interrupt work.
  tal_lock(d->reg_lock);
  H(d).get_registers(&d->hal, snap);
  tal_unlock(d->reg_lock);
  // Paired with the snapshot by index: the order must match the one get_registers fills in.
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
    // The low-power service's query (a message to the modem that nothing
    // defines) does not exist here: an unknown mode is a failure.
    return 1;
  }
  *mode = (uint8_t)(g_op_mode & 0xFF);
  return 0;
}

}  // extern "C"
