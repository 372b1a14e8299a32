// The ACM and OBEX serial adaptation: SIO streams of the modem ports over
// the ACM functions and of the serial ports (diagnostics, the KELP trace)
// over the OBEX functions, with held transmit data while the host does not
// read. The data engine both kinds share is hsu_al_ser_base below; the ACM
// and OBEX halves add their lines, class requests and the escape sequence.
#include "hsu_al_ser_acm.h"

#include <string.h>

#include <atomic>
#include <deque>
#include <vector>

#include "dsm_packet.h"
#include "dsm_queue.h"
#include "err.h"
#include "hsu_al_dsm_utils.h"
#include "hsu_al_obex_bam.h"
#include "hsu_al_ser.h"
#include "hsu_conf_sel.h"
#include "hsu_log.h"
#include "hsu_os.h"
#include "hsu_os_bus.h"
#include "queue.h"

namespace {

#define SER_LOG(...) HSU_ULOG_FN(HSU_LOG_DBG_E, __VA_ARGS__)

constexpr sio_port_id kPorts[HSU_AL_SER_ACM_INSTANCES] = {0x0201, 0x021B};
constexpr uint16_t kClosed = 0xFFFF;
constexpr uint32_t kTxTimerMs = 20;
constexpr uint32_t kFlushAbortMs = 200;
constexpr uint32_t kThrottleMs = 5;
constexpr uint32_t kEscGuardMs = 900;
constexpr uint8_t kDunLimit = 5, kDunSmall = 64;
constexpr uint8_t kTxTimerId = 0x30;  // the USB timer ids of the two modem ports, then the OBEX ports'
constexpr uint8_t kRxTimerId = 0x3A;  // the delayed reads (DUN throttle, pool recovery), same order
constexpr uint8_t kEscTimerId = 0x44; // the modem ports' escape guard timers
constexpr uint32_t kInstances = HSU_AL_SER_ACM_INSTANCES + HSU_AL_SER_OBEX_INSTANCES;
constexpr uint8_t kTraceType = 9;  // the KELP trace function: IN only
constexpr uint32_t kMaxFlushWaiters = 4;

// "+++" with a guard time of silence on either side.
struct esc_seq {
  hsu_timer_handle_type timer = 0;
  void (*cb)(void) = nullptr;
  uint8_t count = 0;
  uint8_t broken = 1;
  bool running = false;
};

struct instance {
  cdc_ctx_t *ctx = nullptr;
  sio_port_id port = 0;  // an OBEX port's comes with its function
  uint32_t slot = 0;
  bool obex = false, in_only = false;
  uint8_t vdtr = 0;  // OBEX: 1 while the function is enabled
  uint16_t stream = kClosed;
  sio_stream_mode mode = SIO_MODE_DETECT;
  sio_rx_func_ptr rx_func = nullptr;
  dsm_watermark_type *rx_queue = nullptr;
  dsm_watermark_type *tx_queue = nullptr;
  uint8_t tx_flow = 7, rx_flow = 7;
  bool enabled = false, reading = false;
  uint16_t line_state = 0;
  void (*dtr_cb)(void) = nullptr;
  acm_line_coding coding{0, 0, 0, 5};
  uint16_t serial_state = 0, serial_sent = 0, serial_acked = 0;
  bool serial_in_flight = false;
  uint8_t rx[HSU_AL_SER_ACM_BUFFER];
  // The piece in progress and chains recovered from cancelled writes come
  // first; with a transmit watermark the rest wait there.
  std::deque<dsm_item_type *> held;
  // One entry a write in flight: its chain, kept until the host took it so
  // that a write the controller cancelled can be sent again.
  std::deque<dsm_item_type *> flight;
  uint32_t in_flight = 0;
  hsu_timer_handle_type tx_timer = 0, rx_timer = 0;
  bool tx_armed = false, rx_armed = false, reaping = false;
  bool rx_flow_off = false;
  bool waiting_pool = false;
  bool flow_ref = false;  // holds a reference on the pool's flow control
  uint8_t dun_cnt = 0;
  // Flush: its waiters, whether it runs and for how long.
  sio_done_cb flush_waiters[kMaxFlushWaiters] = {};
  uint32_t flush_count = 0;
  bool flush_running = false;
  uint32_t flush_elapsed = 0;
  // Close: the aborts still to complete and the caller's completion.
  uint8_t pending_aborts = 0;
  bool abort_write_issued = false;
  bool closing = false;
  void (*close_done)(void) = nullptr;
  esc_seq esc;
  hsu_al_ser_stats stats{};
  hsu_al_obex_bam bam{};  // OBEX: the BAM mode the open selected
};

instance g_inst[kInstances];
dsm_pool_id g_pool;

instance *by_port(sio_port_id port) {
  for (uint32_t i = 0; i < HSU_AL_SER_ACM_INSTANCES; i++)
    if (kPorts[i] == port) return &g_inst[i];
  for (uint32_t i = HSU_AL_SER_ACM_INSTANCES; i < kInstances; i++)
    if (g_inst[i].port == port && g_inst[i].ctx) return &g_inst[i];
  return nullptr;
}
instance *of(cdc_appctx_t a) { return static_cast<instance *>(a); }
bool is_modem(const instance *in) { return !in->obex; }
unsigned hex(const void *p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }
template <typename F>
unsigned fhex(F *f) {
  return static_cast<unsigned>(reinterpret_cast<uintptr_t>(f));
}

uint32_t held_packets(const instance *in) {
  uint32_t n = (uint32_t)in->held.size();
  if (in->tx_queue && in->tx_queue->queue) n += (uint32_t)queue_cnt(in->tx_queue->queue);
  return n;
}
bool tx_waiting(const instance *in) { return held_packets(in) != 0; }

void free_all(std::deque<dsm_item_type *> &q) {
  for (dsm_item_type *c : q)
    if (c) dsm_free_packet(&c, __FILE_NAME__, __LINE__);
  q.clear();
}

}  // namespace

// The per-instance data engine of both function kinds: reads into the
// pool's items, writes with at most five in flight, the flush, close with
// its aborts, and the small-packet throttle of the modem ports.
namespace hsu_al_ser_base {

void start_read(instance *in);
void kick(instance *in);
void internal_close(instance *in);

void drop_held(instance *in) {
  free_all(in->held);
  if (in->tx_queue) dsm_empty_queue(in->tx_queue, __FILE_NAME__, __LINE__);
}

// Enough free items for one read, with a reserve for the pool's other
// users (the UARTs receive into the same pool).
bool pool_low(const instance *in) {
  if (!g_pool || !g_pool->item_size) return true;
  if (in->flow_ref) return hsu_al_dsm_utils_pool_is_few(g_pool) != 0;
  const uint32_t need = (HSU_AL_SER_ACM_BUFFER + g_pool->item_size - 1) / g_pool->item_size;
  return g_pool->free_count < need + g_pool->item_count / 8u;
}

void arm_rx_timer(instance *in, uint32_t ms) {
  if (!in->rx_timer || in->rx_armed) return;
  in->rx_armed = true;
  hsu_timer_set(&in->rx_timer, ms, HSU_TIMER_UNIT_MS);
}

void rx_timer(uint32_t arg) {
  instance *in = &g_inst[arg];
  in->rx_armed = false;
  if (in->waiting_pool) {
    if (pool_low(in)) {
      arm_rx_timer(in, kThrottleMs);
      return;
    }
    in->waiting_pool = false;
    SER_LOG("%s, dsm_pool_many_cb_setup_read, dsm_pool_id %u", hex(g_pool));
  } else {
    SER_LOG("%s, DUN throttle");
  }
  start_read(in);
}

void start_read(instance *in) {
  // Flow off: the host's data wait in its own buffers (the endpoint NAKs).
  if (in->reading || in->rx_armed || !in->enabled || in->in_only || in->stream == kClosed || in->rx_flow_off ||
      in->closing)
    return;
  // Five small packets in a row on a modem port: a dial-up peer typing or
  // a flood of tiny frames; the next read waits a little so they batch.
  if (is_modem(in) && in->dun_cnt >= kDunLimit) {
    in->dun_cnt = 0;
    arm_rx_timer(in, kThrottleMs);
    return;
  }
  // No room for what the host may send: the read waits for the pool rather
  // than dropping what arrives.
  if (pool_low(in)) {
    if (!in->waiting_pool) SER_LOG("%s, dsm_pool_not_available, dsm_pool_id %u", hex(g_pool));
    in->waiting_pool = true;
    // The pool's flow control tells when it has items again; without it
    // the read looks again shortly.
    if (!in->flow_ref) arm_rx_timer(in, kThrottleMs);
    return;
  }
  void *b = in->rx;
  const uint32_t n = sizeof in->rx;
  const int rc = cdc_read_multiple(in->ctx, &b, &n, 1, 0);
  if (rc == 0) in->reading = true;
}

// The pool's flow control: it has items again.
void pool_resume(uint32_t pool_word) {
  for (instance &in : g_inst) {
    if (!in.waiting_pool || pool_word != hex(g_pool)) continue;
    in.waiting_pool = false;
    SER_LOG("%s, dsm_pool_many_cb_setup_read, dsm_pool_id %u", pool_word);
    start_read(&in);
  }
}

void tx_timer(uint32_t arg);

// The controller reports finished bulk IN writes only when asked: while
// writes are in flight or a flush runs, the transmit timer asks every 20 ms.
void arm_tx_timer(instance *in) {
  if ((in->in_flight || in->flush_running) && in->tx_timer && !in->tx_armed) {
    in->tx_armed = true;
    hsu_timer_set(&in->tx_timer, kTxTimerMs, HSU_TIMER_UNIT_MS);
  }
}

void flush_done_now(instance *in) {
  const uint32_t n = in->flush_count;
  sio_done_cb w[kMaxFlushWaiters];
  memcpy(w, in->flush_waiters, sizeof w);
  in->flush_count = 0;
  in->flush_running = false;
  in->flush_elapsed = 0;
  for (uint32_t i = 0; i < n; i++) {
    SER_LOG("%s, hsu_al_ser_base_i_tx_done, cb_invote, flush_tx_complete_cb 0x%8X", fhex(w[i]));
    if (w[i]) w[i]();
  }
}

// A flush ends once nothing is held or in flight.
void flush_check(instance *in) {
  if (!in->flush_running || in->in_flight || tx_waiting(in)) return;
  flush_done_now(in);
}

// The bus is suspended: what waits for it cannot go, and a host that
// resumes gets the stream from where it is then.
void drop_all_suspended(instance *in) {
  SER_LOG("%s, ESUSPENDED, dropping_all_pacet_tx_wmq");
  in->stats.dropped += held_packets(in) + (uint32_t)in->flight.size();
  drop_held(in);
  free_all(in->flight);
  in->in_flight = 0;
  flush_check(in);
}

// The next chain to send: the piece in progress, else the watermark's head.
dsm_item_type *next_chain(instance *in) {
  if (!in->held.empty()) {
    dsm_item_type *c = in->held.front();
    in->held.pop_front();
    return c;
  }
  return in->tx_queue ? dsm_dequeue(in->tx_queue, __FILE_NAME__, __LINE__) : nullptr;
}

// Writes the waiting chains while fewer than five writes are in flight.
// Each write is one chain, up to the buffer's size; a longer chain goes in
// pieces, the rest staying first in line.
void kick(instance *in) {
  // Writes the host has taken since are reported first, so that their
  // slots are free for the waiting chains.
  if (in->in_flight && !in->reaping) {
    in->reaping = true;
    cdc_handle_tx_completion(in->ctx);
    in->reaping = false;
  }
  if (in->port == SIO_PORT_USB_DIAG && in->enabled && tx_waiting(in)) SER_LOG("%s, DIAG AL SEND ALL");
  while (in->enabled && !in->closing && in->in_flight < HSU_AL_SER_ACM_WRITES_IN_FLIGHT) {
    dsm_item_type *head = next_chain(in);
    if (!head) break;
    if (dsm_length_packet(head) > HSU_AL_SER_ACM_BUFFER) {
      dsm_item_type *rest = nullptr;
      if (dsm_split_packet(&head, &rest, HSU_AL_SER_ACM_BUFFER, &dsm_dup_item_pool, __FILE_NAME__, __LINE__) &&
          rest) {
        in->held.push_front(rest);
      } else {
        // No item to cut with: the piece is copied out and the chain stays.
        uint8_t buf[HSU_AL_SER_ACM_BUFFER];
        const uint16_t n = dsm_pullup(&head, buf, sizeof buf, __FILE_NAME__, __LINE__);
        dsm_item_type *piece = nullptr;
        if (head) in->held.push_front(head);
        head = nullptr;
        if (dsm_pushdown_tail(&piece, buf, n, &dsm_dup_item_pool, __FILE_NAME__, __LINE__) != n) {
          // Nothing to keep it in: sent, not recoverable.
          if (piece) dsm_free_packet(&piece, __FILE_NAME__, __LINE__);
          void *b = buf;
          const uint32_t size = n;
          if (cdc_write_multiple(in->ctx, &b, &size, 1, 0) == 0) {
            in->flight.push_back(nullptr);
            in->in_flight++;
          }
          continue;
        }
        head = piece;
      }
    }
    uint8_t buf[HSU_AL_SER_ACM_BUFFER];
    const uint16_t n = dsm_extract(head, 0, buf, sizeof buf);
    if (!n) {
      dsm_free_packet(&head, __FILE_NAME__, __LINE__);
      continue;
    }
    void *b = buf;
    const uint32_t size = n;
    const int rc = cdc_write_multiple(in->ctx, &b, &size, 1, 0);
    if (rc == HSU_CORE_ESUSPENDED) {
      dsm_free_packet(&head, __FILE_NAME__, __LINE__);
      in->stats.dropped++;
      drop_all_suspended(in);
      return;
    }
    if (rc != 0) {
      SER_LOG("%s, write_failed, size %u", (unsigned)n);
      in->stats.dropped++;
      dsm_free_packet(&head, __FILE_NAME__, __LINE__);
      continue;
    }
    if (in->port == SIO_PORT_USB_SER4) SER_LOG("%s, ser4_transfer_initiated");
    in->flight.push_back(head);
    in->in_flight++;
  }
  arm_tx_timer(in);
}

void tx_timer(uint32_t arg) {
  instance *in = &g_inst[arg];
  in->tx_armed = false;
  if (!in->ctx) return;
  if (in->flush_running) {
    in->flush_elapsed += kTxTimerMs;
    if (in->flush_elapsed >= kFlushAbortMs) {
      // The host has not taken the data for ten periods: the writes are
      // abandoned so that the flush (a close, a mode change) can end.
      SER_LOG("%s, al_ser_base_flush_tx_timer_cb, aborting");
      if (in->in_flight && in->enabled) {
        in->abort_write_issued = true;
        cdc_abort_write(in->ctx);
        in->abort_write_issued = false;
      }
      free_all(in->flight);
      in->in_flight = 0;
      in->stats.dropped += held_packets(in);
      drop_held(in);
      flush_check(in);
      return;
    }
  }
  if (in->enabled && in->in_flight) {
    cdc_handle_tx_completion(in->ctx);
    kick(in);
  }
  flush_check(in);
  arm_tx_timer(in);
}

void flush(instance *in, sio_done_cb done) {
  if (in->ctx && in->in_flight) cdc_handle_tx_completion(in->ctx);
  if (in->flush_running) {
    SER_LOG("%s, hsu_al_ser_base_flush_tx, already_called, cb 0x%8X", fhex(done));
    // Both callers learn of the one flush's end.
    if (in->flush_count < kMaxFlushWaiters) in->flush_waiters[in->flush_count++] = done;
    return;
  }
  if (!in->in_flight && !tx_waiting(in)) {
    SER_LOG("%s, hsu_al_ser_base_flush_tx, cb_called, cb 0x%8X", fhex(done));
    if (done) done();
    return;
  }
  in->flush_running = true;
  in->flush_elapsed = 0;
  in->flush_waiters[0] = done;
  in->flush_count = 1;
  kick(in);
  arm_tx_timer(in);
}

// The instance back to closed; the caller's completion last.
void internal_close(instance *in) {
  if (in->pending_aborts) return;
  void (*done)(void) = in->close_done;
  SER_LOG("%s, hsu_al_ser_base_i_internal_close, close_complete_cb 0x%8X", fhex(done));
  in->close_done = nullptr;
  if (in->tx_timer && in->tx_armed) hsu_timer_cancel(&in->tx_timer);
  if (in->rx_timer && in->rx_armed) hsu_timer_cancel(&in->rx_timer);
  in->tx_armed = in->rx_armed = false;
  in->waiting_pool = false;
  in->dun_cnt = 0;
  in->stream = kClosed;
  in->mode = SIO_MODE_DETECT;
  in->rx_func = nullptr;
  in->rx_queue = nullptr;
  in->tx_queue = nullptr;
  in->rx_flow_off = false;
  in->closing = false;
  in->tx_flow = in->rx_flow = 7;
  if (in->flow_ref) {
    hsu_al_dsm_utils_flow_unregister(g_pool);
    in->flow_ref = false;
  }
  SER_LOG("%s, al_ser_on_close, success");
  if (done) done();
}

void close(instance *in, bool abort_write, void (*done)(void)) {
  if (in->pending_aborts) ERR_FATAL(in->pending_aborts, in->port, 0);
  in->close_done = done;
  in->closing = true;
  if (in->port == SIO_PORT_USB_DIAG) SER_LOG("%s, CLOSING, pending_chain_cnt %u", in->in_flight);
  drop_held(in);
  // A flush waiting for the host ends with the stream.
  if (in->flush_running) flush_done_now(in);
  if (!in->reading && !in->in_flight) {
    SER_LOG("%s, hsu_al_ser_base_close, no_rw_inprog, cb 0x%8X", fhex(done));
    free_all(in->flight);
    internal_close(in);
    return;
  }
  const bool read = in->reading && in->ctx;
  const bool write = abort_write && in->in_flight && in->ctx;
  in->pending_aborts = (uint8_t)(read + write);
  if (read) {
    SER_LOG("%s, al_ser_base_internal_abort_read");
    cdc_abort_read(in->ctx);
  }
  if (write) {
    SER_LOG("%s, al_ser_base_internal_abort_write");
    in->abort_write_issued = true;
    cdc_abort_write(in->ctx);
    in->abort_write_issued = false;
  }
  // Each aborted transfer completes (cancelled) before its abort returns;
  // what the controller no longer holds counts as done.
  in->pending_aborts = 0;
  in->reading = false;
  free_all(in->flight);
  in->in_flight = 0;
  internal_close(in);
}

}  // namespace hsu_al_ser_base

namespace {

using namespace hsu_al_ser_base;

// ---- escape sequence -----------------------------------------------------------

void esc_seq_timer_expired(uint32_t arg);

void esc_seq_init(instance *in) {
  esc_seq &e = in->esc;
  e.count = 0;
  e.broken = 1;
  e.cb = nullptr;
  e.running = false;
  if (!e.timer)
    e.timer = hsu_timer_init((uint8_t)(kEscTimerId + in->slot), HSU_TIMER_F_GIANT, esc_seq_timer_expired, in->slot);
}

void esc_seq_start(instance *in) {
  esc_seq_init(in);
  in->esc.running = true;
  if (in->esc.timer) hsu_timer_set(&in->esc.timer, kEscGuardMs, HSU_TIMER_UNIT_MS);
}

void esc_seq_stop(instance *in) {
  if (in->esc.timer) hsu_timer_cancel(&in->esc.timer);
  in->esc.running = false;
}

void esc_seq_rx_data(instance *in, const uint8_t *data, uint32_t size) {
  esc_seq &e = in->esc;
  if (!e.running) return;
  if (e.timer) hsu_timer_cancel(&e.timer);
  if (!e.broken) {
    bool plus = e.count + size <= 3;
    for (uint32_t i = 0; plus && i < size; i++) plus = data[i] == '+';
    if (plus) {
      e.count = (uint8_t)(e.count + size);
    } else {
      e.broken = 1;
      e.count = 0;
    }
  }
  if (e.timer) hsu_timer_set(&e.timer, kEscGuardMs, HSU_TIMER_UNIT_MS);
}

void esc_seq_timer_expired(uint32_t arg) {
  instance *in = &g_inst[arg];
  esc_seq &e = in->esc;
  if (!e.running) return;
  if (e.broken) {
    // The line has now been silent for the guard time.
    e.broken = 0;
    e.count = 0;
    return;
  }
  if (e.count == 3 && e.cb) e.cb();
  e.broken = 1;
  e.count = 0;
  if (e.running && e.timer) hsu_timer_set(&e.timer, kEscGuardMs, HSU_TIMER_UNIT_MS);
}

void al_ser_acm_rx_hook(instance *in, const uint8_t *data, uint32_t size) {
  if (in->mode == SIO_MODE_RAW) esc_seq_rx_data(in, data, size);
}

// ---- serial state --------------------------------------------------------------

void al_ser_acm_notify_serial_state_if_enabled(instance *in) {
  if (!in->enabled || !in->ctx) return;
  if (in->serial_in_flight) {
    SER_LOG("%s, in_prog, bitmap 0x%08X", (unsigned)in->serial_state);
    return;
  }
  const uint16_t s = in->serial_state;
  in->serial_acked = 0;
  const int rc = acm_notify_serial_state(in->ctx, s);
  if (rc == 0) {
    in->serial_in_flight = true;
    in->serial_sent = s;
  } else if (rc != HSU_CORE_ESUSPENDED) {
    SER_LOG("%s, serial_state_failed, rc %d", (unsigned)rc);
  }
}

void al_ser_acm_update_serial_state_param(instance *in, uint16_t mask, bool set) {
  const uint16_t s = set ? (uint16_t)(in->serial_state | mask) : (uint16_t)(in->serial_state & ~mask);
  if (s == in->serial_state) return;
  in->serial_state = s;
  SER_LOG("%s, serial_state_bitmap 0x%08X", (unsigned)s);
  al_ser_acm_notify_serial_state_if_enabled(in);
}

void al_ser_acm_notify_serial_state_cb(cdc_iostatus_t status, cdc_appctx_t a) {
  instance *in = of(a);
  in->serial_in_flight = false;
  if (status == CDC_TRANSFER_CANCELLED) {
    in->serial_sent = in->serial_acked = 0;
    return;
  }
  in->serial_acked = in->serial_sent;
  if (in->serial_state != in->serial_acked && in->enabled) {
    SER_LOG("%s, update_latest_pending_state");
    al_ser_acm_notify_serial_state_if_enabled(in);
  }
}

// DTR rising and resume: a state the host has not acknowledged goes again.
void resend_serial_state(instance *in) {
  if (in->serial_state && in->serial_state != in->serial_acked) al_ser_acm_notify_serial_state_if_enabled(in);
}

int al_ser_acm_set_control_line_state_cb(uint16_t v, cdc_appctx_t a) {
  instance *in = of(a);
  const bool dtr_changed = ((in->line_state ^ v) & 1u) != 0;
  in->line_state = v;
  if (v & 1u) resend_serial_state(in);
  if (dtr_changed && in->dtr_cb) in->dtr_cb();
  return 0;
}

// ---- function callbacks ----------------------------------------------------------

int enabled(cdc_appctx_t a) {
  instance *in = of(a);
  in->enabled = true;
  start_read(in);
  kick(in);
  if (is_modem(in)) resend_serial_state(in);
  return 0;
}

// Writes the controller dropped with the configuration: a modem port puts
// them back first in line for the host's next configuration; an OBEX port
// drops them with what else is held.
void recover_flight(instance *in) {
  if (in->flight.empty()) {
    in->in_flight = 0;
    return;
  }
  if (in->obex) {
    SER_LOG("%s, recover_dropped_packet, unable_to_recover, pending_chain_cnt %u, req_num %u",
            (unsigned)in->flight.size(), in->in_flight);
    in->stats.dropped += (uint32_t)in->flight.size();
    free_all(in->flight);
  } else {
    SER_LOG("%s, recover_dropped, al_ser_base_tx_check_complete, ser_if_data_ptr 0x%08X", hex(in->flight.front()));
    while (!in->flight.empty()) {
      dsm_item_type *c = in->flight.back();
      in->flight.pop_back();
      if (c) in->held.push_front(c);
    }
  }
  in->in_flight = 0;
}

int disabled(cdc_appctx_t a) {
  instance *in = of(a);
  in->enabled = false;
  in->reading = false;
  in->serial_in_flight = false;
  recover_flight(in);
  // A host that let the function go reads as DTR low.
  if (is_modem(in)) al_ser_acm_set_control_line_state_cb(0, in);
  if (in->tx_timer && in->tx_armed && !in->flush_running) {
    hsu_timer_cancel(&in->tx_timer);
    in->tx_armed = false;
  }
  flush_check(in);
  return 0;
}
int uninit(cdc_appctx_t a) {
  instance *in = of(a);
  disabled(a);
  drop_held(in);
  free_all(in->flight);
  if (in->flush_running) flush_done_now(in);
  if (in->tx_timer) hsu_timer_cancel(&in->tx_timer);
  if (in->rx_timer) hsu_timer_cancel(&in->rx_timer);
  in->tx_armed = in->rx_armed = false;
  in->ctx = nullptr;
  return 0;
}
int resumed(cdc_appctx_t a) {
  instance *in = of(a);
  if (in->enabled && in->stream != kClosed && !in->reading && !in->in_only && !in->closing) {
    SER_LOG("%s, hsu_al_ser_base_i_resumed, queuing_rx_buffer");
    start_read(in);
  }
  kick(in);
  if (is_modem(in)) resend_serial_state(in);
  return 0;
}
int encap_command(void *, uint32_t, cdc_appctx_t) { return HSU_CORE_ENOTSUP; }

void read_done(cdc_iostatus_t *st, void **bufs, uint32_t *sizes, uint32_t count, cdc_appctx_t a) {
  instance *in = of(a);
  in->reading = false;
  bool again = true;
  for (uint32_t i = 0; i < count; i++) {
    if (st[i] == CDC_TRANSFER_CANCELLED) {
      again = false;
      continue;
    }
    if (st[i] != CDC_TRANSFER_OK) {
      in->stats.read_errors++;
      continue;
    }
    const uint32_t size = sizes[i];
    in->stats.reads++;
    if (!size) in->stats.zero_reads++;
    in->stats.bytes_rx += size;
    if (is_modem(in)) {
      al_ser_acm_rx_hook(in, static_cast<const uint8_t *>(bufs[i]), size);
      if (size && size < kDunSmall) {
        in->dun_cnt++;
        SER_LOG("%s, DUN throttle+, cnt:%u sz:%u", (unsigned)in->dun_cnt, size);
      } else if (in->dun_cnt) {
        in->dun_cnt--;
        SER_LOG("%s, DUN throttle-, cnt:%u sz:%u", (unsigned)in->dun_cnt, size);
      }
    }
    if (in->port == SIO_PORT_USB_SER4) {
      SER_LOG("%s, ser4_recieved_from_ap, size %u", size);
      if (size == 16) {
        uint32_t w[4];
        memcpy(w, bufs[i], sizeof w);
        hsu_ulog(HSU_LOG_DBG_E, "DATA size %u, 0x%08X, 0x%08X, 0x%08X, 0x%08X", 5, size, w[0], w[1], w[2], w[3]);
      }
    }
    if (!size || in->stream == kClosed || in->closing) continue;
    if (!in->rx_func && !in->rx_queue) {
      SER_LOG("%s, no_rx_cb_and_no_rx_wmq, package_drop, data_ptr 0x%08X", hex(bufs[i]));
      in->stats.dropped++;
      continue;
    }
    dsm_item_type *chain = nullptr;
    const uint16_t put = dsm_pushdown_tail(&chain, bufs[i], (uint16_t)size, g_pool, __FILE_NAME__, __LINE__);
    if (put != size) {
      // The pool ran dry: what fitted is not handed on half, it is dropped
      // whole and counted.
      SER_LOG("%s, rx_pool_empty, dropped %u", size);
      in->stats.dropped++;
      dsm_free_packet(&chain, __FILE_NAME__, __LINE__);
      continue;
    }
    if (in->rx_func)
      in->rx_func(&chain);
    else
      dsm_enqueue(in->rx_queue, &chain, __FILE_NAME__, __LINE__);
    if (chain) dsm_free_packet(&chain, __FILE_NAME__, __LINE__);
  }
  if (again) start_read(in);
}

void write_done(cdc_iostatus_t *st, void **, uint32_t *, uint32_t count, cdc_appctx_t a) {
  instance *in = of(a);
  for (uint32_t i = 0; i < count; i++) {
    if (in->flight.empty()) break;  // dropped already (disable, abort)
    dsm_item_type *c = in->flight.front();
    in->flight.pop_front();
    if (in->in_flight) in->in_flight--;
    if (st[i] == CDC_TRANSFER_OK) {
      in->stats.writes++;
      if (c) dsm_free_packet(&c, __FILE_NAME__, __LINE__);
      if (in->port == SIO_PORT_USB_DIAG) SER_LOG("%s, DEC %u, pending_chain_cnt %u", 1u, in->in_flight);
      if (in->port == SIO_PORT_USB_SER4) SER_LOG("%s, SER4, packet_tansfer_completed, mem_read_counter %u", in->stats.writes);
    } else if (st[i] == CDC_TRANSFER_CANCELLED && !in->abort_write_issued && !in->closing && !in->obex && c) {
      // Put back ahead of what waits; the rest of the cancelled ones follow
      // in the same order.
      in->flight.push_front(c);
      in->in_flight++;
      recover_flight(in);
    } else {
      in->stats.dropped++;
      if (c) dsm_free_packet(&c, __FILE_NAME__, __LINE__);
    }
  }
  if (!in->closing) kick(in);
  flush_check(in);
}

int set_line_coding(const acm_line_coding *c, cdc_appctx_t a) {
  of(a)->coding = *c;
  return 0;
}
int get_line_coding(uint8_t *reply, cdc_appctx_t a) {
  memcpy(reply, &of(a)->coding, 7);
  return 0;
}

// ---- OBEX ---------------------------------------------------------------------

// The OBEX port's DTR is virtual: up while the host has the function
// enabled, and each change is told to the stream's DTR watch.
void set_vdtr(instance *in, uint8_t v) {
  if (in->vdtr == v) return;
  in->vdtr = v;
  if (in->dtr_cb) in->dtr_cb();
}
int obex_enabled(cdc_appctx_t a) {
  instance *in = of(a);
  hsu_al_obex_bam_port_enabled(&in->bam, 1);
  if (in->bam.mode) {
    in->enabled = true;
    if (!hsu_al_obex_enable_bam(&in->bam)) ERR_FATAL(in->slot, 0, 0);
  } else {
    enabled(a);
  }
  set_vdtr(in, 1);
  return 0;
}
int obex_disabled(cdc_appctx_t a) {
  instance *in = of(a);
  hsu_al_obex_bam_port_enabled(&in->bam, 0);
  if (in->bam.mode) {
    hsu_al_obex_bam_unconfigured(&in->bam);
    in->enabled = false;
    set_vdtr(in, 0);
    return 0;
  }
  disabled(a);
  // Nothing is kept for a host that comes back: what was waiting is dropped.
  drop_held(in);
  flush_check(in);
  set_vdtr(in, 0);
  return 0;
}
}  // namespace

// The OBEX half's bus-mode callback, registered for the KELP trace port:
// a suspend leaves its trace writes for lost (the host comes back to a new
// stream of trace), so they are aborted rather than held over the suspend.
namespace hsu_al_ser_obex {

void hsu_al_ser_obex_suspend_resume_mode_changed_cb(uint32_t mode, void *arg) {
  instance *in = static_cast<instance *>(arg);
  if (mode == HSU_BUS_MODE_SUSPENDED && in && in->bam.mode) {
    hsu_al_obex_bam_stopped(&in->bam);
    return;
  }
  if (mode != HSU_BUS_MODE_SUSPENDED || !in || !in->ctx || !in->enabled || !in->in_flight) return;
  SER_LOG("%s, kelp_nonbam_mode_abort_write");
  in->abort_write_issued = true;
  cdc_abort_write(in->ctx);
  in->abort_write_issued = false;
  in->stats.dropped += (uint32_t)in->flight.size();
  free_all(in->flight);
  in->in_flight = 0;
  hsu_al_ser_base::flush_check(in);
}

}  // namespace hsu_al_ser_obex

namespace {

int obex_uninit(cdc_appctx_t a) {
  instance *in = of(a);
  if (in->in_only) hsu_bus_mode_unregister(0, hsu_al_ser_obex::hsu_al_ser_obex_suspend_resume_mode_changed_cb, in);
  // The function goes with its pipes: a stack started again makes them anew.
  if (in->bam.conn.consumer_pipe || in->bam.conn.producer_pipe) hsu_al_bam_pipe_disable_and_deinit(&in->bam.conn);
  const uint8_t bam_mode = in->bam.mode;
  in->bam = hsu_al_obex_bam{};
  in->bam.mode = bam_mode;
  uninit(a);
  set_vdtr(in, 0);
  in->port = 0;
  return 0;
}
// A BAM-mode port's data never waits on the CPU: a resume has nothing to
// restart there.
int obex_resumed(cdc_appctx_t a) { return of(a)->bam.mode ? 0 : resumed(a); }
int obex_class_request(uint8_t, uint16_t, uint16_t, uint16_t, cdc_appctx_t) { return HSU_CORE_ENOTSUP; }

// The port of the composition's instance-th OBEX function: the serial
// function type the selector numbered so.
sio_port_id obex_port(uint8_t instance_no, uint8_t *type) {
  for (uint8_t t = 2; t <= kTraceType; t++) {
    if (hsu_conf_sel_function_index(t) != instance_no) continue;
    *type = t;
    return (sio_port_id)hsu_conf_sel_function_to_port(t);
  }
  return 0;
}

// ---- ioctl ----------------------------------------------------------------------

void put_state(sio_ioctl_param *p, bool v) {
  if (p && p->state) *p->state = v ? 1 : 0;
}

// What both kinds take: flow bytes and bit rates (which mean nothing on USB).
bool base_ioctl(instance *in, sio_ioctl_cmd cmd, sio_ioctl_param *p) {
  switch (cmd) {
  case SIO_CTL_SET_FLOW:
    if (p) in->tx_flow = p->flow.tx_flow, in->rx_flow = p->flow.rx_flow;
    return true;
  case SIO_CTL_GET_FLOW:
    if (p) p->flow.tx_flow = in->tx_flow, p->flow.rx_flow = in->rx_flow;
    return true;
  case SIO_CTL_SET_BITRATE:
  case SIO_CTL_SET_BITRATE_NOW: return true;
  case SIO_CTL_GET_BITRATE:
    if (p && p->bitrate_out) *p->bitrate_out = 0;
    return true;
  case SIO_CTL_RX_FLOW_OFF: in->rx_flow_off = true; return true;
  case SIO_CTL_RX_FLOW_ON:
    in->rx_flow_off = false;
    start_read(in);
    return true;
  default: return false;
  }
}

// The OBEX ports' line commands: DTR is the virtual one; the modem lines
// do not exist.
bool al_ser_obex_ioctl(instance *in, sio_ioctl_cmd cmd, sio_ioctl_param *p) {
  switch (cmd) {
  case SIO_CTL_WATCH_DTR:
    // Called at once, so that the caller learns the current state.
    in->dtr_cb = p ? p->callback : nullptr;
    if (in->dtr_cb) in->dtr_cb();
    return true;
  case SIO_CTL_UNWATCH_DTR: in->dtr_cb = nullptr; return true;
  case SIO_CTL_READ_DTR: put_state(p, in->vdtr); return true;
  case SIO_CTL_CARRIER_ON:
  case SIO_CTL_CARRIER_OFF:
  case SIO_CTL_DSR_ON:
  case SIO_CTL_DSR_OFF:
  case SIO_CTL_RING_ON:
  case SIO_CTL_RING_OFF: return true;
  case SIO_CTL_READ_RTS:
  case SIO_CTL_READ_CARRIER:
  case SIO_CTL_READ_RING: put_state(p, false); return true;
  default: return false;
  }
}

// The modem ports' line commands: DTR and RTS are the host's
// (SET_CONTROL_LINE_STATE), DCD, DSR and RI ours (SERIAL_STATE).
bool al_ser_acm_ioctl(instance *in, sio_ioctl_cmd cmd, sio_ioctl_param *p) {
  switch (cmd) {
  case SIO_CTL_WATCH_DTR: in->dtr_cb = p ? p->callback : nullptr; return true;
  case SIO_CTL_UNWATCH_DTR: in->dtr_cb = nullptr; return true;
  case SIO_CTL_READ_DTR: put_state(p, in->line_state & 1u); return true;
  case SIO_CTL_READ_RTS: put_state(p, in->line_state & 2u); return true;
  case SIO_CTL_CARRIER_ON: al_ser_acm_update_serial_state_param(in, HSU_AL_SER_ACM_DCD, true); return true;
  case SIO_CTL_CARRIER_OFF: al_ser_acm_update_serial_state_param(in, HSU_AL_SER_ACM_DCD, false); return true;
  case SIO_CTL_READ_CARRIER: put_state(p, in->serial_state & HSU_AL_SER_ACM_DCD); return true;
  case SIO_CTL_DSR_ON: al_ser_acm_update_serial_state_param(in, HSU_AL_SER_ACM_DSR, true); return true;
  case SIO_CTL_DSR_OFF: al_ser_acm_update_serial_state_param(in, HSU_AL_SER_ACM_DSR, false); return true;
  case SIO_CTL_RING_ON: al_ser_acm_update_serial_state_param(in, HSU_AL_SER_ACM_RI, true); return true;
  case SIO_CTL_RING_OFF: al_ser_acm_update_serial_state_param(in, HSU_AL_SER_ACM_RI, false); return true;
  case SIO_CTL_READ_RING: put_state(p, in->serial_state & HSU_AL_SER_ACM_RI); return true;
  case SIO_CTL_AUTODETECT_ON: return true;
  case SIO_CTL_SET_ESCAPE_CB:
    // The escape sequence exists only on a raw data stream.
    if (in->mode != SIO_MODE_RAW) return false;
    in->esc.cb = p ? p->callback : nullptr;
    return true;
  default: return false;
  }
}

// The new mode's record, once the transmit path is empty.
void apply_mode(instance *in, const sio_open_type *o) {
  if (in->mode == SIO_MODE_DETECT && o->stream_mode != SIO_MODE_DETECT && in->rx_queue)
    dsm_empty_queue(in->rx_queue, __FILE_NAME__, __LINE__);
  const bool was_raw = in->mode == SIO_MODE_RAW;
  in->mode = o->stream_mode;
  in->rx_func = o->rx_func_ptr;
  in->rx_queue = o->rx_func_ptr ? nullptr : o->rx_queue;
  in->tx_queue = o->tx_queue;
  if (is_modem(in)) {
    if (in->mode == SIO_MODE_RAW && !was_raw) esc_seq_start(in);
    else if (in->mode != SIO_MODE_RAW && was_raw) esc_seq_stop(in);
  }
}

std::atomic<int> *g_mode_flushed;  // the mode change waiting for its flush
void mode_flushed() {
  if (g_mode_flushed) g_mode_flushed->store(1);
}

// ---- SIO entries --------------------------------------------------------------

int32_t base_open(instance *in, sio_open_type *open) {
  if (!in->ctx) return HSU_AL_SER_BAD_PORT;
  // Whatever an earlier stream left is not this stream's.
  drop_held(in);
  free_all(in->held);
  in->stream = open->stream_id;
  in->mode = open->stream_mode;
  in->rx_func = open->rx_func_ptr;
  in->rx_queue = open->rx_func_ptr ? nullptr : open->rx_queue;
  in->tx_queue = open->tx_queue;
  in->tx_flow = open->tx_flow;
  in->rx_flow = open->rx_flow;
  in->dun_cnt = 0;
  in->closing = false;
  in->stats = hsu_al_ser_stats{};
  if (in->mode != SIO_MODE_ALT_POOL && !in->flow_ref && g_pool == &dsm_large_item_pool) {
    hsu_al_dsm_utils_flow_register(g_pool);
    in->flow_ref = true;
  }
  if (!in->rx_timer)
    in->rx_timer = hsu_timer_init((uint8_t)(kRxTimerId + in->slot), HSU_TIMER_F_GIANT, rx_timer, in->slot);
  start_read(in);
  return HSU_AL_SER_OPENED;
}

int32_t al_ser_acm_open(instance *in, sio_open_type *open) {
  const int32_t rc = base_open(in, open);
  if (rc != HSU_AL_SER_OPENED) return rc;
  if (in->mode == SIO_MODE_RAW) esc_seq_start(in);
  return rc;
}

// BAM mode (open_param's third word, KELP's trace port its one user): the
// data does not pass the CPU, so the stream's queues and callbacks are not
// the port's.
int32_t al_ser_obex_open(instance *in, sio_open_type *open) {
  in->bam.mode = (uint8_t)hsu_al_obex_bam_selected(open);
  if (!in->bam.mode) return base_open(in, open);
  sio_open_type bare = *open;
  bare.rx_func_ptr = nullptr;
  bare.rx_queue = nullptr;
  bare.tx_queue = nullptr;
  const int32_t rc = base_open(in, &bare);
  if (rc != HSU_AL_SER_OPENED) return rc;
  in->bam.ctx = in->ctx;
  if (in->enabled && !hsu_al_obex_enable_bam(&in->bam)) ERR_FATAL(in->slot, 0, 0);
  return rc;
}

int32_t ser_open(sio_open_type *open) {
  hsu_giant_guard hold;
  for (uint32_t i = 0; i < HSU_AL_SER_ACM_INSTANCES; i++) {
    if (kPorts[i] != open->port_id) continue;
    instance *in = &g_inst[i];
    if (!in->ctx || in->stream != kClosed || in->closing) {
      SER_LOG("%s, acm_slot_empty");
      return HSU_AL_SER_NO_SLOT;
    }
    const int32_t rc = al_ser_acm_open(in, open);
    if (rc != HSU_AL_SER_OPENED) SER_LOG("%s, VCX_open_fail");
    return rc;
  }
  instance *in = by_port(open->port_id);
  if (!in || !in->ctx) {
    SER_LOG("%s, port_id_not_present_in_comp, port_id %u", (unsigned)open->port_id);
    return HSU_AL_SER_BAD_PORT;
  }
  if (in->stream != kClosed || in->closing) return HSU_AL_SER_BAD_PORT;
  return al_ser_obex_open(in, open);
}

void base_transmit(instance *in, dsm_item_type *chain) {
  if (in->tx_queue) {
    dsm_enqueue(in->tx_queue, &chain, __FILE_NAME__, __LINE__);
    // A chain past the watermark's limit was dropped there (counted by it).
    if (chain) dsm_free_packet(&chain, __FILE_NAME__, __LINE__);
  } else {
    in->held.push_back(chain);
  }
  kick(in);
}

// No host on the line: an OBEX port whose function the host has not
// enabled, or a modem port with DTR low, drops what is written rather than
// holding the pool's items for a host that may never come.
void al_ser_acm_transmit(instance *in, dsm_item_type *chain) {
  if (!(in->line_state & 1u)) {
    SER_LOG("%s, hsu_drop_dun_packet, stream_id %u", (unsigned)in->stream);
    in->stats.dropped++;
    dsm_free_packet(&chain, __FILE_NAME__, __LINE__);
    return;
  }
  base_transmit(in, chain);
}

void al_ser_obex_transmit(instance *in, dsm_item_type *chain) {
  if (in->bam.mode) {
    dsm_free_packet(&chain, __FILE_NAME__, __LINE__);  // the BAM carries this port's data
    return;
  }
  if (!in->enabled) {
    SER_LOG("%s, hsu_drop_dun_packet, stream_id %u", (unsigned)in->stream);
    in->stats.dropped++;
    dsm_free_packet(&chain, __FILE_NAME__, __LINE__);
    return;
  }
  base_transmit(in, chain);
}

void ser_transmit(sio_stream_id, sio_port_id port, dsm_item_type *chain) {
  hsu_giant_guard hold;
  instance *in = by_port(port);
  if (!in || !in->ctx || in->stream == kClosed || in->closing) {
    dsm_free_packet(&chain, __FILE_NAME__, __LINE__);
    return;
  }
  if (in->obex)
    al_ser_obex_transmit(in, chain);
  else
    al_ser_acm_transmit(in, chain);
}

void al_ser_acm_close(instance *in, void (*done)(void)) {
  esc_seq_stop(in);
  hsu_al_ser_base::close(in, true, done);
}

void al_ser_obex_close(instance *in, void (*done)(void)) {
  hsu_al_ser_base::close(in, true, done);
  in->dtr_cb = nullptr;
}

void ser_close_done(sio_stream_id, sio_port_id port, void (*done)(void)) {
  instance *in = nullptr;
  {
    hsu_giant_guard hold;
    in = by_port(port);
    if (in && in->stream != kClosed && !in->closing) {
      if (in->obex) {
        al_ser_obex_close(in, done);
      } else {
        in->dtr_cb = nullptr;
        al_ser_acm_close(in, done);
      }
      return;
    }
  }
  if (done) done();
}

void ser_close(sio_stream_id stream, sio_port_id port) { ser_close_done(stream, port, nullptr); }

void ser_ioctl(sio_stream_id, sio_port_id port, sio_ioctl_cmd cmd, sio_ioctl_param *p) {
  if (cmd == SIO_CTL_SET_MODE) {
    if (!p || !p->open) return;
    hsu_giant_guard hold;
    instance *in = by_port(port);
    if (!in || in->stream == kClosed) return;
    if (in->in_flight || tx_waiting(in)) {
      // What was written in the old mode goes first. The flush ends by
      // itself at the latest with its abort; the caller sleeps without the
      // giant mutex meanwhile, so that the stack can complete it.
      std::atomic<int> flushed{0};
      g_mode_flushed = &flushed;
      hsu_al_ser_base::flush(in, mode_flushed);
      while (!flushed.load()) hsu_os_sleep_ms(1);
      g_mode_flushed = nullptr;
      in = by_port(port);
      if (!in || in->stream == kClosed) return;
    }
    apply_mode(in, p->open);
    return;
  }
  hsu_giant_guard hold;
  instance *in = by_port(port);
  if (!in) return;
  if (base_ioctl(in, cmd, p)) return;
  if (in->obex ? al_ser_obex_ioctl(in, cmd, p) : al_ser_acm_ioctl(in, cmd, p)) return;
  SER_LOG("%s, hsu_al_ser_ioctl, ioctl_not_supported, cmd 0x%8X", (unsigned)cmd);
}

void hsu_al_ser_acm_flush_tx(instance *in, sio_done_cb done) {
  if (!in->ctx) {
    if (done) done();
    return;
  }
  hsu_al_ser_base::flush(in, done);
}

void ser_flush_tx(sio_stream_id, sio_port_id port, sio_done_cb done) {
  {
    hsu_giant_guard hold;
    instance *in = by_port(port);
    if (in && in->ctx && in->stream != kClosed) {
      hsu_al_ser_acm_flush_tx(in, done);
      return;
    }
  }
  if (done) done();
}

const hsu_al_ser_functions kFunctions = {ser_open, ser_transmit, ser_close, nullptr, ser_close_done};
const hsu_al_ser_line_functions kLines = {ser_ioctl, ser_flush_tx};
hsu_al_ser_functions g_functions;

}  // namespace

extern "C" {

int al_ser_acm_init(cdc_ctx_t *ctx, cdc_callbacks_t *cbs, cdc_init_info_t *info, cdc_appctx_t *app_ctx,
                    uint8_t n) {
  if (!ctx || !cbs || !info || !app_ctx) return HSU_CORE_EINVAL;
  if (n >= HSU_AL_SER_ACM_INSTANCES) return HSU_CORE_EINVAL;
  instance *in = &g_inst[n];
  in->slot = n;
  in->port = kPorts[n];
  if (!in->tx_timer) in->tx_timer = hsu_timer_init((uint8_t)(kTxTimerId + n), HSU_TIMER_F_GIANT, tx_timer, n);
  if (!in->tx_timer) return HSU_CORE_ENOMEM;
  in->ctx = ctx;
  *app_ctx = in;
  cbs->enabled_h = enabled;
  cbs->disabled_h = disabled;
  cbs->uninit_h = uninit;
  cbs->resumed_h = resumed;
  cbs->encap_command_h = encap_command;
  cbs->read_multi_complete_h = read_done;
  cbs->write_multi_complete_h = write_done;
  cbs->set_line_coding_h = set_line_coding;
  cbs->get_line_coding_h = get_line_coding;
  cbs->set_control_line_state_h = al_ser_acm_set_control_line_state_cb;
  cbs->serial_state_comp_h = al_ser_acm_notify_serial_state_cb;
  // Single vendor-class interface without functional descriptors; the
  // requests carry their own buffers (copied into the stack's DMA memory).
  info->flags = CDC_INIT_SINGLE_INTERFACE | CDC_INIT_VENDOR_SPECIFIC_CLASS | CDC_INIT_NO_CLASS_DESC;
  info->zlp_terminator = 1;
  info->vendor_subclass = 0xFF;
  info->vendor_protocol = 0xFF;
  info->capabilities = 0x32;
  return 0;
}

int al_ser_obex_init(cdc_ctx_t *ctx, cdc_callbacks_t *cbs, obex_class_request_fn *class_request,
                     cdc_init_info_t *info, cdc_appctx_t *app_ctx, uint8_t n) {
  if (!ctx || !cbs || !class_request || !info || !app_ctx) return HSU_CORE_EINVAL;
  if (n >= HSU_AL_SER_OBEX_INSTANCES) return HSU_CORE_EINVAL;
  uint8_t type = 0;
  const sio_port_id port = obex_port(n, &type);
  if (!port) return HSU_CORE_EINVAL;
  const uint32_t slot = HSU_AL_SER_ACM_INSTANCES + n;
  instance *in = &g_inst[slot];
  in->slot = slot;
  if (!in->tx_timer)
    in->tx_timer = hsu_timer_init((uint8_t)(kTxTimerId + slot), HSU_TIMER_F_GIANT, tx_timer, slot);
  if (!in->tx_timer) return HSU_CORE_ENOMEM;
  in->ctx = ctx;
  in->bam.ctx = ctx;
  in->port = port;
  in->obex = true;
  in->in_only = type == kTraceType;
  if (in->in_only &&
      hsu_bus_mode_register(0, hsu_al_ser_obex::hsu_al_ser_obex_suspend_resume_mode_changed_cb, in) != 1)
    ERR_FATAL(slot, 0, 0);
  *app_ctx = in;
  cbs->enabled_h = obex_enabled;
  cbs->disabled_h = obex_disabled;
  cbs->uninit_h = obex_uninit;
  cbs->resumed_h = obex_resumed;
  cbs->read_multi_complete_h = read_done;
  cbs->write_multi_complete_h = write_done;
  *class_request = obex_class_request;
  // One vendor-class interface, no class descriptors, no alternate
  // setting; the trace function has no OUT pipe. The port's buffers are
  // not the stack's DMA memory, so the requests are copied as the ACM's.
  info->flags = CDC_INIT_SINGLE_INTERFACE | CDC_INIT_VENDOR_SPECIFIC_CLASS |
                CDC_INIT_NO_CLASS_DESC | CDC_INIT_NO_ALT_SETTINGS | (in->in_only ? CDC_INIT_NO_BULK_OUT : 0);
  info->zlp_terminator = 1;
  info->vendor_subclass = 0xFF;
  info->vendor_protocol = 0xFF;
  return 0;
}

void hsu_al_ser_acm_start(dsm_pool_id pool) {
  g_pool = pool;
  g_functions = kFunctions;
  g_functions.pool = pool;
  cdc_acm_set_app_init(al_ser_acm_init);
  cdc_obex_set_app_init(al_ser_obex_init);
  hsu_al_dsm_utils_resume_hook_set(hsu_al_ser_base::pool_resume);
  hsu_al_ser_line_functions_set(&kLines);
  hsu_al_ser_functions_set(&g_functions);
}

void hsu_al_ser_acm_stop(void) {
  hsu_al_ser_functions_set(nullptr);
  hsu_al_ser_line_functions_set(nullptr);
  cdc_acm_set_app_init(nullptr);
  cdc_obex_set_app_init(nullptr);
  hsu_al_dsm_utils_resume_hook_set(nullptr);
  for (instance &in : g_inst) {
    drop_held(&in);
    free_all(in.flight);
    if (in.flow_ref) hsu_al_dsm_utils_flow_unregister(g_pool);
    in.flow_ref = false;
    in.waiting_pool = false;
    in.in_flight = 0;
    // The timers go with the OS layer's reset at the next boot.
    for (hsu_timer_handle_type *t : {&in.tx_timer, &in.rx_timer, &in.esc.timer}) {
      if (*t) hsu_timer_cancel(t);
      *t = 0;
    }
    in.tx_armed = in.rx_armed = false;
    in.esc.running = false;
    in.stream = kClosed;
    in.closing = false;
    in.rx_func = nullptr;
    in.rx_queue = nullptr;
    in.tx_queue = nullptr;
    in.dtr_cb = nullptr;
    in.close_done = nullptr;
    in.flush_running = false;
    in.flush_count = 0;
    in.line_state = in.serial_state = in.serial_sent = in.serial_acked = 0;
    in.vdtr = 0;
  }
}

uint16_t hsu_al_ser_acm_control_line_state(sio_port_id port) {
  hsu_giant_guard hold;
  instance *in = by_port(port);
  return in ? in->line_state : 0;
}

void hsu_al_ser_acm_set_dtr_cb(sio_port_id port, void (*cb)(void)) {
  hsu_giant_guard hold;
  if (instance *in = by_port(port)) in->dtr_cb = cb;
}

int hsu_al_ser_acm_set_serial_state(sio_port_id port, uint16_t bits) {
  hsu_giant_guard hold;
  instance *in = by_port(port);
  if (!in || !in->ctx || !in->enabled) return -6;
  const uint16_t mask = HSU_AL_SER_ACM_DCD | HSU_AL_SER_ACM_DSR | HSU_AL_SER_ACM_RI;
  al_ser_acm_update_serial_state_param(in, (uint16_t)(in->serial_state & mask & ~bits), false);
  al_ser_acm_update_serial_state_param(in, (uint16_t)(bits & mask), true);
  return 0;
}

uint32_t hsu_al_ser_acm_held(sio_port_id port) {
  hsu_giant_guard hold;
  instance *in = by_port(port);
  return in ? held_packets(in) : 0;
}

uint32_t hsu_al_ser_acm_in_flight(sio_port_id port) {
  hsu_giant_guard hold;
  instance *in = by_port(port);
  return in ? in->in_flight : 0;
}

int hsu_al_ser_acm_get_stats(sio_port_id port, hsu_al_ser_stats *out) {
  hsu_giant_guard hold;
  instance *in = by_port(port);
  if (!in || !out) return -1;
  *out = in->stats;
  return 0;
}

}  // extern "C"
