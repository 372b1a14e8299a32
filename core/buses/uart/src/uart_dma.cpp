// DMA over BAM for the UART: the DMA layer's transfer states and the BAM
// binding. Trace texts go to the target layer's trace hook.
#include "uart_dma.h"

#include <string.h>

#include "bam.h"

namespace {

constexpr uint32_t kDescFifo = 128;  // 16 descriptors of 8 bytes

// Once per transfer, whichever of completion and cancel gets there first.
void complete(tal_dma_pipe *p, uint32_t length, bool error) {
  // Only the claim on done needs the lock. The caller that flips it owns the descriptor from there
  // on, so the rest runs unlocked and the handler is called without this lock held.
  tal_lock(p->lock);
  if (p->done) {
    tal_unlock(p->lock);
    return;
  }
  p->done = true;
  tal_unlock(p->lock);
  uart_dma_desc *desc = p->current;
  // The pipe's error flag is sticky: once set, transfer() refuses the pipe, and a reopened binding
  // starts with it clear. A failed transfer reports 0 bytes, whatever had moved.
  if (!p->error) {
    p->error = error;
    if (desc) desc->transferred = error ? 0 : length;
  }
  if (desc) {
    desc->error = p->error ? 1 : 0;
    desc->done = 1;
  }
  // Cleared before the handler runs, so that a transfer the handler starts is not wiped out
  // afterwards.
  p->current = nullptr;
  if (p->handler) p->handler(p->data);
}

// End of transfer completes with the accumulated byte count. A finished single descriptor is
// ignored, and every other event counts as an error.
void pipe_event(bam_result_type r) {
  auto *p = reinterpret_cast<tal_dma_pipe *>(static_cast<uintptr_t>(r.cb_data));
  if (!p) return;
  if (r.event == BAM_EVENT_EOT)
    complete(p, r.accum, false);
  else if (r.event != BAM_EVENT_DESC_DONE)
    complete(p, 0, true);
}

// An error of the whole BAM ends both directions; a pipe with nothing in flight has done set, and
// complete() returns at once.
void device_error(bam_result_type r) {
  auto *d = reinterpret_cast<tal_dma *>(static_cast<uintptr_t>(r.cb_data));
  if (!d) return;
  complete(&d->rx, 0, true);
  complete(&d->tx, 0, true);
}

// Also takes a pipe that create_pipe left half built. The BAM pipe goes before its descriptor
// FIFO, which it uses until then.
void release_pipe(tal_dma_pipe *p) {
  if (p->handle) bam_pipe_deinit(p->handle);
  p->handle = 0;
  if (p->fifo.virt) tal_dma_buffer_free(&p->fifo);
  tal_lock_destroy(p->lock);
  p->lock = nullptr;
}

// On failure whatever was made stays in the pipe, and tal_dma_open releases it through
// tal_dma_close. The callback data is 32 bits wide, so the pipe's address must fit in that.
bool create_pipe(tal_dma *d, tal_dma_pipe *p, uint8_t dir, const char *prop, void (*handler)(void *),
                 void *data, uint32_t dal_id) {
  p->owner = d;
  p->dir = dir;
  p->name = dir ? "RX" : "TX";
  p->handler = handler;
  p->data = data;
  p->lock = tal_lock_create();
  if (!p->lock || tal_get_property(dal_id, prop, &p->num) != 0 || tal_dma_buffer_alloc(&p->fifo, kDescFifo) != 0)
    return false;
  memset(p->fifo.virt, 0, kDescFifo);
  bam_pipe_config_type cfg{};
  cfg.options = 0x30;  // error and end-of-transfer events
  cfg.dir = dir ? BAM_DIR_PRODUCER : BAM_DIR_CONSUMER;
  cfg.mode = BAM_MODE_SYSTEM;
  cfg.desc_base_va = (uint32_t)(uintptr_t)p->fifo.virt;
  cfg.desc_base_pa = p->fifo.phys;
  cfg.desc_size = kDescFifo;
  bam_callback_type cb = {.func = pipe_event, .data = (uint32_t)(uintptr_t)p};
  p->handle = bam_pipe_init(d->bam, p->num, &cfg, &cb);
  return p->handle != 0;
}

// The size handed to the BAM is 16 bits: a length of 65535 passes and 65536 is refused rather than
// cut to 0.
int transfer(tal_dma_pipe *p, uart_dma_desc *desc, uint16_t flags) {
  if (!desc || desc->length >= 0x10000 || p->error || !p->handle || bam_pipe_getfreecount(p->handle) == 0) return -1;
  // The bookkeeping comes before the hand-over, because the completion may run before
  // bam_pipe_transfer returns and needs both current and a false done.
  p->current = desc;
  p->done = false;
  desc->done = 0;
  desc->error = 0;
  desc->transferred = 0;
  if (bam_pipe_transfer(p->handle, desc->pa, (uint16_t)desc->length, flags, 0) != BAM_SUCCESS) {
    // Back to the no-transfer state, so a later cancel does not report an end for something that
    // never started.
    p->current = nullptr;
    p->done = true;
    return -1;
  }
  return 0;
}

// Competes with complete() for done; the loser does nothing. With no transfer in flight it returns
// 0 and the handler is not called.
int cancel(tal_dma_pipe *p) {
  tal_lock(p->lock);
  if (p->done) {
    tal_unlock(p->lock);
    return 0;
  }
  p->done = true;
  tal_unlock(p->lock);
  uart_dma_desc *desc = p->current;
  if (desc) desc->transferred = 0;
  // Enabling is tried only if disabling worked. If either fails, the pipe is marked in error and
  // takes no more transfers.
  bool ok = bam_pipe_disable(p->handle) == BAM_SUCCESS && bam_pipe_enable(p->handle) == BAM_SUCCESS;
  p->error = !ok;
  if (desc) {
    desc->error = ok ? 0 : 1;
    desc->done = 1;
  }
  p->current = nullptr;
  // Runs on the canceller's thread, and the DMA layer cancels with its own direction lock held, so
  // the handler must be able to run under that lock.
  if (p->handler) p->handler(p->data);
  return ok ? 0 : -1;
}

}  // namespace

int tal_dma_open(tal_dma **out, const uart_dma_config *cfg) {
  *out = nullptr;
  auto *d = static_cast<tal_dma *>(tal_malloc(sizeof(tal_dma)));
  if (!d) return -1;
  // Zeroed handles and pointers tell the close which parts of a partial open exist.
  memset(d, 0, sizeof *d);
  d->lock = tal_lock_create();
  bool ok = d->lock && tal_get_property(cfg->dal_id, "BamBase", &d->base) == 0 &&
            tal_get_property(cfg->dal_id, "BamIrq", &d->irq) == 0;
  if (ok) {
    bam_config_type bc{d->base, 0, d->irq, 6, 32768, {0, 0}};
    bam_callback_type cb = {device_error, (uint32_t)(uintptr_t)d};
    d->bam = bam_init(&bc, &cb);
    ok = d->bam != 0;
  }
  ok = ok && create_pipe(d, &d->rx, 1, "BamRxPipe", cfg->rx_done, cfg->data, cfg->dal_id) &&
       create_pipe(d, &d->tx, 0, "BamTxPipe", cfg->tx_done, cfg->data, cfg->dal_id);
  if (!ok) {
    tal_dma_close(d);
    return -1;
  }
  // No transfer yet: a cancel finds nothing to end.
  d->rx.done = d->tx.done = true;
  *out = d;
  return 0;
}

// Null is accepted, since dma_close may come with nothing open. Pipes are released before the BAM
// they belong to.
void tal_dma_close(tal_dma *d) {
  if (!d) return;
  release_pipe(&d->rx);
  release_pipe(&d->tx);
  if (d->bam) bam_deinit(d->bam, 1);
  tal_lock_destroy(d->lock);
  tal_free(d);
}

int tal_dma_rx_transfer(tal_dma *d, uart_dma_desc *desc) { return transfer(&d->rx, desc, 0x800); }
int tal_dma_tx_transfer(tal_dma *d, uart_dma_desc *desc) { return transfer(&d->tx, desc, 0xC00); }
int tal_dma_rx_cancel(tal_dma *d) { return cancel(&d->rx); }
int tal_dma_tx_cancel(tal_dma *d) { return cancel(&d->tx); }

// ---- the DMA layer ------------------------------------------------------------

namespace {
// The two locks and the two idle events.
bool create_dma_objects(uart_dma *d) {
  d->rx_lock = tal_lock_create();
  d->tx_lock = tal_lock_create();
  d->rx_idle = tal_event_create();
  d->tx_idle = tal_event_create();
  return d->rx_lock && d->tx_lock && d->rx_idle && d->tx_idle;
}
}  // namespace

// Makes only the software side; the BAM is opened by dma_open. The configuration is copied, but
// its data pointer must stay valid as long as callbacks can come.
uart_dma *dma_init(const uart_dma_config *cfg) {
  auto *d = static_cast<uart_dma *>(tal_malloc(sizeof(uart_dma)));
  if (!d) {
    tal_trace(cfg->dal_id, 0, "dma_init: failed");
    return nullptr;
  }
  memset(d, 0, sizeof *d);
  d->cfg = *cfg;
  if (!create_dma_objects(d)) {
    tal_trace(cfg->dal_id, 0, "dma_init: failed");
    dma_deinit(d);
    return nullptr;
  }
  d->rx_state = d->tx_state = UART_DMA_IDLE;
  return d;
}

void dma_deinit(uart_dma *d) {
  if (!d) return;
  dma_close(d);
  tal_lock_destroy(d->rx_lock);
  tal_lock_destroy(d->tx_lock);
  tal_event_destroy(d->rx_idle);
  tal_event_destroy(d->tx_idle);
  tal_free(d);
}

// Opening twice is harmless: the second call keeps the existing binding and returns 0.
int dma_open(uart_dma *d) {
  if (d->tal) return 0;
  return tal_dma_open(&d->tal, &d->cfg);
}

void dma_close(uart_dma *d) {
  tal_dma_close(d->tal);
  d->tal = nullptr;
}

namespace {
// Returns 1 for started and 0 for refused, unlike the binding's 0 and -1. One transfer per
// direction: anything but idle is refused, and so is a closed binding.
int start(uart_dma *d, uart_dma_desc *desc, bool rx) {
  vekt_mutex_t *lock = rx ? d->rx_lock : d->tx_lock;
  uint8_t &state = rx ? d->rx_state : d->tx_state;
  tal_lock(lock);
  if (state != UART_DMA_IDLE || !d->tal) {
    tal_trace(d->cfg.dal_id, 0, rx ? "dma_receive: DMA not ready" : "dma_transmit: DMA not ready");
    tal_unlock(lock);
    return 0;
  }
  // Set before the hand-over: the completion may come before it returns.
  state = UART_DMA_TRANSFER;
  if ((rx ? tal_dma_rx_transfer(d->tal, desc) : tal_dma_tx_transfer(d->tal, desc)) != 0) {
    state = UART_DMA_IDLE;
    tal_trace(d->cfg.dal_id, 0, rx ? "dma_receive: transfer failed" : "dma_transmit: transfer failed");
    tal_unlock(lock);
    return 0;
  }
  tal_unlock(lock);
  return 1;
}

// The state changes before the cancel, so a completion that sets idle during the cancel is not
// overwritten.
void purge(uart_dma *d, bool rx) {
  vekt_mutex_t *lock = rx ? d->rx_lock : d->tx_lock;
  uint8_t &state = rx ? d->rx_state : d->tx_state;
  tal_lock(lock);
  if (state == UART_DMA_TRANSFER) {
    state = UART_DMA_PURGE;
    if ((rx ? tal_dma_rx_cancel(d->tal) : tal_dma_tx_cancel(d->tal)) != 0)
      tal_trace(d->cfg.dal_id, 0, rx ? "dma_rx_purge: failed" : "dma_tx_purge: failed");
  } else if (rx && state == UART_DMA_FLUSH) {
    // The flush has already cancelled the transfer; only its completion is outstanding, so no
    // second cancel is made.
    state = UART_DMA_PURGE;
  }
  tal_unlock(lock);
}

void wait_idle(uart_dma *d, bool rx) {
  vekt_mutex_t *lock = rx ? d->rx_lock : d->tx_lock;
  vekt_signal_t *idle = rx ? d->rx_idle : d->tx_idle;
  uint8_t &state = rx ? d->rx_state : d->tx_state;
  // Cleared before the state is read. A completion after this point either shows as idle below or
  // sets the event; clearing later could lose it and cost the full timeout.
  tal_event_clear(idle);
  tal_lock(lock);
  bool busy = state != UART_DMA_IDLE;
  tal_unlock(lock);
  if (!busy) return;
  if (tal_event_wait(idle, 500) != 0) {
    tal_trace(d->cfg.dal_id, 0, rx ? "dma_rx_wait_for_idle: wait failed" : "dma_tx_wait_for_idle: wait failed");
    tal_lock(lock);
    // Forced idle after a timeout, or every later start would be refused. The caller gets no
    // result, only the trace tells.
    state = UART_DMA_IDLE;
    tal_unlock(lock);
  }
}

// Ends a transfer, flush or purge alike. The state is set before the event, so a woken waiter's
// next start finds the path idle.
void done(uart_dma *d, bool rx) {
  vekt_mutex_t *lock = rx ? d->rx_lock : d->tx_lock;
  tal_lock(lock);
  (rx ? d->rx_state : d->tx_state) = UART_DMA_IDLE;
  tal_unlock(lock);
  tal_event_set(rx ? d->rx_idle : d->tx_idle);
}
}  // namespace

int dma_receive(uart_dma *d, uart_dma_desc *desc) { return start(d, desc, true); }
int dma_transmit(uart_dma *d, uart_dma_desc *desc) { return start(d, desc, false); }

void dma_rx_flush(uart_dma *d) {
  tal_lock(d->rx_lock);
  if (d->rx_state == UART_DMA_TRANSFER) {
    if (tal_dma_rx_cancel(d->tal) != 0) tal_trace(d->cfg.dal_id, 0, "dma_rx_flush: failed to flush RX DMA channel");
    // Unless the cancel's completion already made the path idle.
    if (d->rx_state == UART_DMA_TRANSFER) d->rx_state = UART_DMA_FLUSH;
  }
  tal_unlock(d->rx_lock);
}

void dma_rx_purge(uart_dma *d) { purge(d, true); }
void dma_tx_purge(uart_dma *d) { purge(d, false); }
void dma_rx_wait_for_idle(uart_dma *d) { wait_idle(d, true); }
void dma_tx_wait_for_idle(uart_dma *d) { wait_idle(d, false); }
void dma_rx_intr_done(uart_dma *d) { done(d, true); }
void dma_tx_intr_done(uart_dma *d) { done(d, false); }

// A snapshot: the state may change as soon as the lock is dropped.
uint8_t dma_rx_state(uart_dma *d) {
  tal_lock(d->rx_lock);
  uint8_t s = d->rx_state;
  tal_unlock(d->rx_lock);
  return s;
}
