// The UART serial port driver's receive side: bytes from the DAL device into
// DSM items, escape and autodetect scans, and the line events.
#include "siors_mdd_internal.h"

#include "err.h"
#include "f3_msg.h"
#include "uart_log.h"

namespace siors_mdd {

// Moves received bytes from the device into DSM items and reacts to line events. One path reads
// straight into items, the other gathers bytes in a ring and cuts them at the tail character; both
// add their items to a batch. Depending on the stream mode, items are scanned for an escape or
// autodetect sequence, whose progress is kept in the port so that it spans items. Delivery then
// uses the callback, else the queue, else frees the item. When no item can be had, pending input
// is thrown away.
constexpr const char *kFile = "siors232_mdd_rx.cpp";
#define LOG1(a) uart_log_event(UART_LOG_FILE_SIO, __LINE__, (uint32_t)(a))

// ---- receive -----------------------------------------------------------------------------

void siors_mdd_escape_scan(siors_mdd_port *p, const dsm_item_type *item) {
  for (uint32_t i = 0; i < item->used && p->rx.escape_count; i++) {
    if (p->rx.escape_count <= 3 && item->data[i] == '+')
      p->rx.escape_count++;
    else
      p->rx.escape_count = 0;
  }
}

void siors_mdd_autodetect_stop(siors_mdd_port *p) {
  if (p->rx.mode != SIO_MODE_DETECT) return;
  p->rx.autodetect_state = siors_autodetect::stopped;
  p->rx.autodetect_count = 0;
}

void siors_mdd_autodetect_found(siors_mdd_port *p) {
  // Back to idle rather than found, so the scan can start over with the next item.
  p->rx.autodetect_state = siors_autodetect::idle;
  if (p->rx.autodetect_cb) p->rx.autodetect_cb();
}

// Looks for "AT" or "A/" in either case, followed by one more byte. "AT\r" goes idle, got_a,
// got_at, found; "AAT" works too, because a repeated A stays in got_a. The state outlives the
// item, so the letters may arrive in separate items.
void siors_mdd_autodetect_scan(siors_mdd_port *p, dsm_item_type *item) {
  siors_autodetect &s = p->rx.autodetect_state;
  for (uint32_t i = 0; i < item->used && s != siors_autodetect::found && s != siors_autodetect::stopped; i++) {
    uint8_t c = item->data[i];
    p->rx.autodetect_count++;
    switch (s) {
    case siors_autodetect::idle:
      // Leaves the switch, not the loop: line ends before the first letter are skipped.
      if (c == '\r' || c == '\n') break;
      if (c == 'A' || c == 'a') s = siors_autodetect::got_a;
      else if (c == '~') {
        // A '~' is reported at once, and the item that carried it is emptied, including bytes
        // after it.
        item->used = 0;
        siors_mdd_autodetect_found(p);
        return;
      } else
        s = siors_autodetect::stopped;
      break;
    case siors_autodetect::got_a:
      if (c == '/' || c == 'T' || c == 't') s = siors_autodetect::got_at;
      else if (c != 'A' && c != 'a') s = siors_autodetect::stopped;
      break;
    case siors_autodetect::got_at: s = siors_autodetect::found; break;
    default: break;
    }
  }
  // Once stopped, later items skip the loop and are emptied here as well, until detection is armed
  // again.
  if (s == siors_autodetect::stopped) {
    item->used = 0;
    siors_mdd_autodetect_stop(p);
  }
}

void siors_mdd_rx_deliver(const rx_target &t, dsm_item_type *item) {
  if (t.mode == SIO_MODE_DETECT || t.mode == SIO_MODE_RAW) item->kind = 26;
  // This is how a scan discards input: it sets used to 0 and the item is freed here instead of
  // being passed on.
  if (item->used == 0) {
    dsm_free_packet(&item, kFile, __LINE__);
    return;
  }
  if (t.callback)
    t.callback(&item);
  else if (t.queue)
    dsm_enqueue(t.queue, &item, kFile, __LINE__);
  else
    dsm_free_packet(&item, kFile, __LINE__);
}

void inspect(siors_mdd_port *p, dsm_item_type *item) {
  if (p->rx.mode == SIO_MODE_RAW) siors_mdd_escape_scan(p, item);
  else if (p->rx.mode == SIO_MODE_DETECT) siors_mdd_autodetect_scan(p, item);
}

// The device lost bytes to a full FIFO since the last read: said at once,
// since the line has no flow control that would have held them back.
void note_overruns(siors_mdd_port *p, uint32_t over) {
  if (!over) return;
  p->rx.overruns += over;
  F3_MSG_2(F3_SSID_DFLT, F3_LVL_ERROR, "UART device %d: receive overrun, %d so far", p->device, p->rx.overruns);
}

// No item to put bytes in: what is pending goes, so the line keeps moving.
void discard_input(siors_mdd_port *p) {
  uint32_t got = 0, over = 0;
  // The ring serves as scratch space, which overwrites its contents, so head and count are reset
  // afterwards. A read shorter than the ring means the device is empty.
  do {
    got = 0;
    if (DalUart_Read(p->dal, p->rx.ring.data, kSiorsRingSize, &got, &over) != 0) break;
    note_overruns(p, over);
  } while (got == kSiorsRingSize);
  p->rx.ring.head = p->rx.ring.count = 0;
  LOG1(p->device);
}

void rx_direct(siors_mdd_port *p, rx_batch &out) {
  for (;;) {
    dsm_item_type *item = p->rx.pool ? dsm_new_buffer(p->rx.pool, kFile, __LINE__) : nullptr;
    if (!item) {
      discard_input(p);
      return;
    }
    uint32_t got = 0, over = 0, size = item->size;
    if (DalUart_Read(p->dal, item->data, size, &got, &over) != 0) got = 0;
    note_overruns(p, over);
    item->used = (uint16_t)got;
    out.add(p, item);
    // A full read may have left more behind, so another item follows. With 128-byte items, 300
    // bytes arrive as 128, 128 and 44; 256 bytes end with an empty item.
    if (got < size) return;
  }
}

// Fills the ring's free space from the device, at most two spans; true when
// both spans were filled (there may be more).
bool ring_fill(siors_mdd_port *p) {
  uart_rx_ring &r = p->rx.ring;
  for (int pass = 0; pass < 2; pass++) {
    uint32_t tail = (r.head + r.count) % kSiorsRingSize;
    // The free run stops at the buffer's end or at head. In a ring of 8 with head 2 and count 3,
    // tail is 5 and the span 3; the second pass starts at 0 with span 2. A full ring has tail
    // equal to head, like an empty one, so count is tested first.
    uint32_t span = r.count == kSiorsRingSize ? 0 : (tail >= r.head ? kSiorsRingSize - tail : r.head - tail);
    // No room on the second pass means that the first filled the ring, so the device may hold
    // more.
    if (span == 0) return pass == 1;
    uint32_t got = 0, over = 0;
    if (DalUart_Read(p->dal, r.data + tail, span, &got, &over) != 0) got = 0;
    note_overruns(p, over);
    r.count += got;
    if (got < span) return false;
  }
  return true;
}

// Copies the ring into items, each ended by the tail character or by being
// full; false when the pool had no item.
bool ring_drain(siors_mdd_port *p, rx_batch &out) {
  uart_rx_ring &r = p->rx.ring;
  uint32_t pos = 0, taken = 0;
  dsm_item_type *item = nullptr;
  bool ok = true;
  while (pos < r.count) {
    if (!item) {
      item = p->rx.pool ? dsm_new_buffer(p->rx.pool, kFile, __LINE__) : nullptr;
      if (!item) {
        ok = false;
        break;
      }
      item->used = 0;
    }
    uint8_t c = r.data[(r.head + pos) % kSiorsRingSize];
    item->data[item->used++] = c;
    pos++;
    if (item->used == item->size || c == p->rx.tail_char) {
      out.add(p, item);
      item = nullptr;
      taken = pos;
    }
  }
  if (item) {
    // A full ring without a final tail character is passed on unfinished, since otherwise there
    // would be no room for the rest of the line.
    if (pos >= kSiorsRingSize) {
      out.add(p, item);
      taken = pos;
    } else {
      // The line is not ended yet: its bytes wait in the ring.
      dsm_free_packet(&item, kFile, __LINE__);
    }
  }
  r.head = (r.head + taken) % kSiorsRingSize;
  r.count -= taken;
  return ok;
}

void rx_ring(siors_mdd_port *p, rx_batch &out) {
  for (;;) {
    bool more = ring_fill(p);
    if (!ring_drain(p, out)) {
      discard_input(p);
      return;
    }
    if (!more) return;
  }
}

siors_mdd_port *port_for_data(void *data) {
  int32_t dev = uart_port_to_device(data_port(data));
  return dev >= 0 && dev < (int32_t)SIORS_DEVICE_COUNT ? &g.ports[dev] : nullptr;
}

// ---- line events ---------------------------------------------------------------------------

void call_line_wakeup(siors_mdd_port *p) {
  sio_done_cb cb;
  {
    // The callback is copied under the lock, called outside it and left registered, so the start
    // and the end of a break are both reported.
    vekt_mutex_guard l(&p->rx.lock);
    cb = p->rx.line_wakeup_cb;
  }
  if (cb) cb();
}

void event_dsr(dsr_obj *, void *context, void *) {
  auto *p = static_cast<siors_mdd_port *>(context);
  uint32_t words[kSiorsEventQueue];
  // Cleared before the words are taken, so an event that arrives meanwhile can queue the DSR
  // again; clearing later could erase that mark.
  p->event_queued = false;
  uint32_t n = event_take_all(&p->events, words);
  uart_device_config cfg = uart_get_device_config(p->device);
  for (uint32_t i = 0; i < n; i++) {
    uint32_t e = words[i];
    uart_log_event2(UART_LOG_FILE_SIO_EVENTS, __LINE__, p->device, e);
    if (e & DALUART_EVENT_TX_COMPLETE) {
      vekt_mutex_guard l(&p->tx.lock);
      // A pending flush moves on to draining only when no queued, current or in-flight data is
      // left.
      if (p->tx.open && p->tx.state == SIORS_TX_FLUSH_PENDING && !tx_outstanding(p)) start_drain(p);
    }
    if (e & DALUART_EVENT_RX_FELL_ASLEEP) {
      sio_done_cb cb = nullptr;
      bool open;
      {
        vekt_mutex_guard l(&p->rx.lock);
        open = p->rx.open;
        if (open) {
          cb = p->rx.line_wakeup_cb;
          // Taken out of the port, so this wakeup is reported once per registration, and only
          // after the device is awake.
          p->rx.line_wakeup_cb = nullptr;
        }
      }
      if (open) {
        siors_mdd_wakeup(p);
        if (cb) cb();
      }
    }
    // Start is handled before end, so a word carrying both leaves the device awake.
    if ((e & DALUART_EVENT_BREAK_START) && cfg.present) {
      siors_mdd_powerdown(p, SIORS_PD_LINE);
      call_line_wakeup(p);
    }
    if ((e & DALUART_EVENT_BREAK_END) && cfg.present) {
      siors_mdd_wakeup(p);
      call_line_wakeup(p);
    }
  }
}

}  // namespace siors_mdd
