// The diag task's side of the ring: draining records in allocation order
// through their outbound handlers into the framers, the flush and the
// shutdown hook.
#include "diag.h"
#include "diag_compress.h"
#include "diag_event.h"
#include "diag_log.h"
#include "diagbuf_internal.h"
#include "diagcomm_port.h"
#include "err.h"
#include "osal.h"
#include "timer.h"

namespace diagbuf {

namespace {

timer_type g_flush_timer;
bool g_flush_timer_ready;

diagbuf_outbound_pkt_handler_type handler_for(uint8_t code) {
  for (const auto &slot : g.handlers)
    if (slot.code == code) return slot.handler;
  return nullptr;
}

bool host_open() { return g.tx_ops && g.tx_ops->host_open(); }

void store_tail(uint32_t pos) {
  if (pos >= kPositions) ERR_FATAL(pos, g.tail, 0);
  __atomic_store_n(&g.tail, pos, __ATOMIC_RELEASE);
  if (used_of(__atomic_load_n(&g.head, __ATOMIC_ACQUIRE), pos) > DIAGBUF_SIZE) ERR_FATAL(g.head, pos, 1);
}

uint32_t next_lap(uint32_t pos) { return pos < DIAGBUF_SIZE ? DIAGBUF_SIZE : 0; }

// Picks up the next committed record at the tail into the frame
// descriptor, skipping wrap markers and holes. DIAGBUF_DRAIN_MORE when one
// is ready to send.
int next_record() {
  for (;;) {
    const uint32_t head = __atomic_load_n(&g.head, __ATOMIC_ACQUIRE);
    if (g.tail == head) return DIAGBUF_DRAIN_EMPTY;
    diagbuf_header_type *h = header_at(g.tail);
    const uint8_t status = __atomic_load_n(&h->status_tags, __ATOMIC_ACQUIRE) & 0x0Fu;
    switch (status) {
    case DIAGBUF_COMMIT_S: {
      const uint32_t size = record_size(h);
      if (size > used_of(head, g.tail)) ERR_FATAL(size, head, g.tail);
      uint8_t *payload = reinterpret_cast<uint8_t *>(h) + 4;
      // Cleared so that a stale status never looks committed on a later lap.
      h->status_tags &= 0xF0u;
      g.frame.start = payload;
      g.frame.end = payload + h->length - 1;
      g.frame.last = 1;
      g.frame.state = DIAG_FWD_FRAME_NEW;
      g.frame.kind = 0;
      g.frame.stream = static_cast<uint8_t>(h->pad_stream >> 3);
      g.cur_pos = g.tail;
      g.cur_size = size;
      g.cur_handler = h->length ? handler_for(payload[0]) : nullptr;
      return DIAGBUF_DRAIN_MORE;
    }
    case DIAGBUF_UNCOMMIT_S:
    case DIAGBUF_NOT_READY_S:
      return DIAGBUF_DRAIN_WAIT; // records leave strictly in order
    case DIAGBUF_WRAP_S:
      store_tail(next_lap(g.tail));
      break;
    case DIAGBUF_HOLE_S:
      store_tail((g.tail + record_size(h)) & (kPositions - 1u));
      break;
    default:
      ERR_FATAL(status, g.tail, head);
    }
  }
}

} // namespace

} // namespace diagbuf

using namespace diagbuf;

extern "C" int diagbuf_drain(uint32_t mask) {
  if (g.tail >= kPositions) ERR_FATAL(g.tail, 0, 0);
  g.drain_requested = false;
  if (diag_activity_get() == 0) return DIAGBUF_DRAIN_WAIT;
  // The compressed buffer drains first: streaming resumes only once it is
  // empty, and a half-sent block packet ends before anything else.
  if (g.frame.state == DIAG_FWD_FRAME_DONE && !diag_buffering_service()) return DIAGBUF_DRAIN_WAIT;
  if (g.frame.state == DIAG_FWD_FRAME_DONE && g.tail == __atomic_load_n(&g.head, __ATOMIC_ACQUIRE)) {
    diag_buffering_pass_end();
    return DIAGBUF_DRAIN_EMPTY;
  }
  int result = DIAGBUF_DRAIN_MORE;
  g.items_short = false;
  while (host_open() && result == DIAGBUF_DRAIN_MORE) {
    if (g.frame.state == DIAG_FWD_FRAME_DONE) {
      result = next_record();
      if (result != DIAGBUF_DRAIN_MORE) break;
    }
    if (g.cur_handler)
      g.cur_handler(&g.frame);
    else
      diagbuf_send_pkt(&g.frame, DIAGBUF_SEND_FRAME);
    if (g.frame.state != DIAG_FWD_FRAME_DONE) {
      // Out of host items: the frame waits for the next drain.
      g.items_short = true;
      result = DIAGBUF_DRAIN_WAIT;
      break;
    }
    g.items_short = false;
    // The whole record leaves the ring only once it is out: an expander
    // reads its record again when it resumes.
    store_tail((g.cur_pos + g.cur_size) & (kPositions - 1u));
    // A long drain keeps the task away from its loop, whose wake-up reports
    // to the watchdog: the report timer's signal is served here too.
    uint32_t sigs = 0;
    osal_get_sigs(diag_tcb(), &sigs);
    if (sigs & DIAG_RPT_TIMER_SIG & ~mask) {
      osal_reset_sigs(diag_tcb(), DIAG_RPT_TIMER_SIG, nullptr);
      diag_kick_watchdog();
    }
    if (sigs & mask) break;
    if (g.tail == __atomic_load_n(&g.head, __ATOMIC_ACQUIRE)) result = DIAGBUF_DRAIN_EMPTY;
  }

  if (g.frame.state == DIAG_FWD_FRAME_DONE) diag_buffering_pass_end();
  if (host_open()) {
    if (result == DIAGBUF_DRAIN_MORE)
      diag_tx_notify();
    else if (result == DIAGBUF_DRAIN_WAIT && (diag_activity_get() & DIAG_ACTIVITY_HOST))
      diag_set_internal_sigs(DIAG_INT_DRAIN_TIMER_SIG);
    if (diag_get_drain_period() != 0) diagbuf_send_pending();
  }
  return result;
}

extern "C" void diagbuf_register_outbound_pkt_handler(uint8_t code, diagbuf_outbound_pkt_handler_type handler) {
  if (!handler) return;
  handler_slot *free_slot = nullptr;
  for (auto &slot : g.handlers) {
    if (slot.code == code) {
      slot.handler = handler;
      return;
    }
    if (slot.code == kFreeCode && !free_slot) free_slot = &slot;
  }
  if (free_slot) *free_slot = {code, handler};
}

extern "C" void diagbuf_flush(void) {
  if (diag_task_is_current())
    diagbuf_flush_timeout(0);
  else
    diag_set_internal_sigs(DIAG_INT_FLUSH_BUF_SIG);
}

extern "C" void diagbuf_flush_timeout(uint32_t ms) {
  if (!diag_task_is_current()) return;
  // The F3 trace ring keeps nothing for the host; the log and event
  // services hand over what they hold.
  diag_log_flush();
  diag_event_flush();
  diag_activity_set(DIAG_ACTIVITY_FLUSH);
  if (!g_flush_timer_ready) {
    if (timer_def(&g_flush_timer, &timer_non_defer_group, TIMER_NOTIFY_SIGNAL, &diag_tcb()->signal,
                  DIAG_FLUSH_TIMER_SIG) != TIMER_OK)
      ERR_FATAL(0, 0, 0);
    g_flush_timer_ready = true;
  }
  if (ms > 0) timer_set(&g_flush_timer, ms, 0, TIMER_UNIT_MSEC);

  for (;;) {
    const int result = diagbuf_drain(DIAG_FLUSH_TIMER_SIG);
    if (!host_open() || result == DIAGBUF_DRAIN_EMPTY) break;
    // A record still being written is left to the periodic drain.
    if (result == DIAGBUF_DRAIN_WAIT && !g.items_short) break;
    uint32_t sigs = 0;
    osal_get_sigs(diag_tcb(), &sigs);
    if (sigs & DIAG_FLUSH_TIMER_SIG) break;
    // The transmit and drain-timer signals stay set for the task loop,
    // which keeps their pending flags true; the pause lets the port free
    // transmit items.
    if (result == DIAGBUF_DRAIN_WAIT) diag_pause(1);
  }
  timer_clr_64(&g_flush_timer, TIMER_UNIT_MSEC);
  osal_reset_sigs(diag_tcb(), DIAG_FLUSH_TIMER_SIG, nullptr);
  if (host_open()) diagpkt_send_responses();
  diag_activity_clear(DIAG_ACTIVITY_HOST | DIAG_ACTIVITY_FLUSH);
  diagcomm_sio_flush(nullptr, ms);
}

extern "C" void diagbuf_shutdown(void *remaining_ms) {
  (void)remaining_ms;
  g.threshold = 0;
  // The drain does the forwarding work in this service.
  diag_tx_notify();
}
