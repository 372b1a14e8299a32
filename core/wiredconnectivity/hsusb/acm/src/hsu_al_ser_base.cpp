// The ACM and OBEX ports' data engine: reads into the pool's items, handed
// to the stream on the adaptation task; writes with at most five in flight,
// the flush, close with its aborts, and the small-packet throttle of the
// modem ports.
#include <string.h>

#include "err.h"
#include "hsu_al_dsm_utils.h"
#include "hsu_al_ser_port.h"
#include "hsu_al_task.h"

namespace hsu_al_ser_base {

instance g_inst[kInstances];
dsm_pool_id g_pool;

instance *by_port(sio_port_id port) {
  for (uint32_t i = 0; i < HSU_AL_SER_ACM_INSTANCES; i++)
    if (kPorts[i] == port) return &g_inst[i];
  for (uint32_t i = HSU_AL_SER_ACM_INSTANCES; i < kInstances; i++)
    if (g_inst[i].port == port && (g_inst[i].ctx || g_inst[i].stream != kClosed)) return &g_inst[i];
  return nullptr;
}

void free_all(std::deque<dsm_item_type *> &q) {
  for (dsm_item_type *c : q)
    if (c) dsm_free_packet(&c, __FILE_NAME__, __LINE__);
  q.clear();
}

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
  // A chain still on its way to the stream holds the next read back, so
  // that a stream that turns the flow off stops the host in time.
  if (in->reading || in->rx_armed || !in->enabled || in->in_only || in->stream == kClosed || in->rx_flow_off ||
      in->closing || in->rx_queued)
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

void tell(const flush_waiter &w) {
  if (w.flag) {
    w.flag->store(1);
    return;
  }
  SER_LOG("%s, hsu_al_ser_base_i_tx_done, cb_invote, flush_tx_complete_cb 0x%8X", fhex(w.done));
  if (w.done) w.done();
}

void flush_done_now(instance *in) {
  // Taken first: a waiter's callback may start the next flush.
  std::deque<flush_waiter> waiters;
  waiters.swap(in->flush_waiters);
  in->flush_running = false;
  in->flush_elapsed = 0;
  for (const flush_waiter &w : waiters) tell(w);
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

void flush(instance *in, sio_done_cb done, std::atomic<int> *flag) {
  if (in->ctx && in->in_flight) cdc_handle_tx_completion(in->ctx);
  const flush_waiter w{done, flag};
  if (in->flush_running) {
    SER_LOG("%s, hsu_al_ser_base_flush_tx, already_called, cb 0x%8X", fhex(done));
    // Every caller learns of the one flush's end.
    in->flush_waiters.push_back(w);
    return;
  }
  if (!in->in_flight && !tx_waiting(in)) {
    SER_LOG("%s, hsu_al_ser_base_flush_tx, cb_called, cb 0x%8X", fhex(done));
    tell(w);
    return;
  }
  in->flush_running = true;
  in->flush_elapsed = 0;
  in->flush_waiters.push_back(w);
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
  in->stream_gen++;  // what the task still holds for this stream is dropped
  in->rx_queued = 0;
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
      hsu_al_ser_acm::al_ser_acm_rx_hook(in, static_cast<const uint8_t *>(bufs[i]), size);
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
    // The stream gets it on the adaptation task, never in the completion's
    // context; the item names its instance and stream until then.
    chain->app_word = in->slot;
    chain->aux_word = in->stream_gen;
    in->rx_queued++;
    if (in->rx_flow_off)
      hsu_al_task_put_serial_rx_flow(chain);
    else
      hsu_al_task_put_serial_rx(chain);
  }
  if (again) start_read(in);
}

namespace {

// The instance a queued chain was received for, while the same stream is
// open; null when the stream closed since.
instance *rx_owner(const dsm_item_type *chain) {
  if (chain->app_word >= kInstances) return nullptr;
  instance *in = &g_inst[chain->app_word];
  if (in->stream == kClosed || in->closing || chain->aux_word != in->stream_gen) return nullptr;
  return in;
}

void rx_forward(void *item) {
  dsm_item_type *chain = static_cast<dsm_item_type *>(item);
  hsu_giant_guard hold;
  instance *in = rx_owner(chain);
  if (!in) {
    SER_LOG("%s, hsu_status_error, data_ptr 0x%08X", hex(chain));
    dsm_free_packet(&chain, __FILE_NAME__, __LINE__);
    return;
  }
  if (in->rx_queued) in->rx_queued--;
  chain->app_word = chain->aux_word = 0;
  if (in->rx_func) {
    in->rx_func(&chain);
  } else if (in->rx_queue) {
    dsm_enqueue(in->rx_queue, &chain, __FILE_NAME__, __LINE__);
  } else {
    SER_LOG("%s, hsu_status_error, data_ptr 0x%08X", hex(chain));
    in->stats.dropped++;
  }
  if (chain) dsm_free_packet(&chain, __FILE_NAME__, __LINE__);
  start_read(in);
}

// A chain of a closed stream is let through, to be freed.
int rx_enabled(void *item) {
  hsu_giant_guard hold;
  const instance *in = rx_owner(static_cast<dsm_item_type *>(item));
  return !in || !in->rx_flow_off;
}

void rx_free(void *item) {
  dsm_item_type *chain = static_cast<dsm_item_type *>(item);
  dsm_free_packet(&chain, __FILE_NAME__, __LINE__);
}

}  // namespace

void rx_forwarders_start() {
  const hsu_al_task_serial_forwarders f{rx_forward, rx_enabled};
  hsu_al_task_serial_forwarders_set(&f);
}

// Without the giant mutex: a forwarder that runs takes it.
void rx_forwarders_stop() {
  hsu_al_task_serial_forwarders_set(nullptr);
  hsu_al_task_serial_drain(rx_free);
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

}  // namespace hsu_al_ser_base
