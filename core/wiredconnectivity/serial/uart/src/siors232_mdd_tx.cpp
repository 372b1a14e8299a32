// The UART serial port driver's transmit side: chains out through the DAL
// device, the drain of a flush and the flush completion.
#include "siors_mdd_internal.h"

#include "err.h"
#include "f3_msg.h"
#include "uart_log.h"

using namespace siors_mdd;

namespace siors_mdd {

constexpr const char *kFile = "siors232_mdd_tx.cpp";
#define LOG1(a) uart_log_event(UART_LOG_FILE_SIO, __LINE__, (uint32_t)(a))
#define LOG2(a, b) uart_log_event2(UART_LOG_FILE_SIO, __LINE__, (uint32_t)(a), (uint32_t)(b))

// ---- transmit ----------------------------------------------------------------------------

// The transmit watermark or the current item still has bytes to send.
bool tx_outstanding(siors_mdd_port *p) {
  return p->tx.busy || p->tx.remaining || p->tx.current || (p->tx.queue && p->tx.queue->count);
}

// Transmit lock held.
void siors_mdd_tx_start(siors_mdd_port *p) {
  for (;;) {
    if (p->tx.remaining == 0) {
      dsm_item_type *next = nullptr;
      if (p->tx.current) {
        next = p->tx.current->next;
        p->tx.current->next = nullptr;
        dsm_free_packet(&p->tx.current, kFile, __LINE__);
      }
      if (!next && p->tx.queue) next = dsm_dequeue(p->tx.queue, kFile, __LINE__);
      p->tx.current = next;
      if (!next) return;
      if (!next->data) ERR_FATAL(p->device, 0, 0);
      p->tx.read_ptr = next->data;
      p->tx.remaining = next->used;
      continue;  // an empty item: on to the next
    }
    uint32_t written = 0;
    if (DalUart_Write(p->dal, p->tx.read_ptr, p->tx.remaining, &written) == 0)
      p->tx.busy = true;
    else
      written = 0;
    p->tx.read_ptr += written;
    p->tx.remaining -= written;
    LOG2(p->device, written);
    return;
  }
}

void start_drain(siors_mdd_port *p);

void drain_done(siors_mdd_port *p) {
  timer_clr(&p->tx.drain_timer, TIMER_UNIT_MSEC, nullptr);
  p->tx.state = SIORS_TX_IDLE;
  dsr_enqueue(p->flush_dsr, nullptr);
}

// Timer task: the transmitter's drain, one poll a millisecond.
void siors_mdd_tx_drain_poll(timer_cb_data_type data) {
  auto *p = reinterpret_cast<siors_mdd_port *>(static_cast<uintptr_t>(data));
  vekt_mutex_guard l(&p->tx.lock);
  if (p->tx.state != SIORS_TX_DRAINING) return;
  // Polls 0 to 30 all ask the device, 31 in all: stopping at 30 cut the
  // budget a slow line is given to drain by one poll.
  if (p->tx.polls <= kSiorsDrainLastPoll) {
    uint32_t empty = 0;
    if (DalUart_TxComplete(p->dal, &empty) == 0 && empty) {
      drain_done(p);
      return;
    }
    p->tx.polls++;
    return;
  }
  // The budget is spent: the flush ends so its caller is never held for
  // longer than the 31 polls.
  LOG1(p->device);
  F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "[%d] transmitter not drained within the poll budget", p->device);
  drain_done(p);
}

// Transmit lock held.
void start_drain(siors_mdd_port *p) {
  p->tx.state = SIORS_TX_DRAINING;
  p->tx.polls = 0;
  timer_set(&p->tx.drain_timer, 1, 1, TIMER_UNIT_MSEC);
  // The first poll at once: an empty transmitter ends the flush now.
  siors_mdd_tx_drain_poll((timer_cb_data_type) reinterpret_cast<uintptr_t>(p));
}

}  // namespace siors_mdd

void siors_release_held(siors_mdd_port *p) {
  if (!p->tx.open || !p->tx.held) return;
  if (p->tx.state == SIORS_TX_FLUSH_ARMED) p->tx.state = SIORS_TX_FLUSH_PENDING;
  dsm_item_type *held = p->tx.held;
  p->tx.held = nullptr;
  if (p->tx.queue)
    dsm_enqueue(p->tx.queue, &held, kFile, __LINE__);
  else
    dsm_free_packet(&held, kFile, __LINE__);
  if (!p->tx.busy && !p->tx.cts_state) siors_mdd_tx_start(p);
}

namespace siors_mdd {

// Flush completion: the callback outside the locks, then what was handed
// over during the flush goes out.
void flush_done_dsr(dsr_obj *, void *context, void *) {
  auto *p = static_cast<siors_mdd_port *>(context);
  sio_done_cb cb;
  void (*fn)(siors_mdd_port *);
  {
    vekt_mutex_guard l(&p->tx.lock);
    cb = p->tx.flush_cb;
    fn = p->tx.flush_fn;
    p->tx.flush_cb = nullptr;
    p->tx.flush_fn = nullptr;
  }
  if (fn) fn(p);
  if (cb) cb();
  vekt_mutex_guard l(&p->tx.lock);
  if (p->tx.state != SIORS_TX_IDLE && p->tx.state != SIORS_TX_FLUSH_ARMED) return;  // a new flush holds them
  siors_release_held(p);
}

}  // namespace siors_mdd
