// G-Link serial ports: SIO's driver for majors 4 and 7. Each port is a data
// and a control stream, each a G-Link channel to the modem. SIO's entry
// points and G-Link's callbacks only record and queue work; the task opens,
// closes and sends, and only while the link is up. Packets travel as DSM
// chains both ways; the control lines ride in the channel's signal word.
#include "glink_sio.h"

#include <stdio.h>
#include <string.h>

#include "dsm_pool.h"
#include "dsm_queue.h"
#include "err.h"
#include "glink.h"
#include "glink_internal.h"
#include "glink_sio_escape.h"
#include "memheap.h"
#include "sio.h"
#include "timer.h"

namespace {

constexpr uint32_t kMinors = 52;
constexpr uint32_t kPreallocatedWork = 64;
constexpr uint16_t kTaskPriority = 0x2F;
constexpr uint32_t kTaskStack = 0x2000;
constexpr uint32_t kCoalesceLimit = 4096;
constexpr uint32_t kSmallItemBelow = 512;  // a large item while more than this is missing

constexpr uint32_t kSigDtr = 0x80000000u, kSigFlow = 0x40000000u, kSigCd = 0x20000000u, kSigRi = 0x10000000u;
// The lines a control stream raises from the start: 0x80000000 + 0x40000000 + 0x20000000, which is
// DTR, flow and CD, without RI. A data stream starts with none.
constexpr uint32_t kControlSigs = 0xE0000000u;
constexpr uint8_t kEscapeKind = 0x1A;

// ---- the port table ----------------------------------------------------------------

char g_data_names[kMinors + 1][16];
// Indexed by minor, with entry 0 unused and an empty data name for a minor without a channel. A
// data name has at most 15 characters, so with "_CNTL" it needs 21 bytes and fits the 24 here and
// in the stream record.
char g_cntl_names[kMinors + 1][24];
bool g_names_made;

// Fills the tables once; later calls return at the flag. Minors 5 to 7 get no name, so open_stream
// refuses them although port_valid accepts them.
void make_names() {
  if (g_names_made) return;
  auto set = [](uint32_t minor, const char *data) {
    snprintf(g_data_names[minor], sizeof g_data_names[minor], "%s", data);
    snprintf(g_cntl_names[minor], sizeof g_cntl_names[minor], "%s_CNTL", data);
  };
  set(1, "DS");
  // Three minors share one name, so the way back from name to port is not unique;
  // glink_sio_port_of returns the lowest.
  for (uint32_t m = 2; m <= 4; m++) set(m, "DIAG");
  set(8, "BT");
  set(9, "CONTROL");
  set(10, "MCPY_RVD");
  // Minor 11 becomes DATA1 and minor 50 becomes DATA40.
  for (uint32_t m = 11; m <= 50; m++) {
    char n[16];
    snprintf(n, sizeof n, "DATA%u", m - 10);
    set(m, n);
  }
  set(51, "GPSNMEA");
  // Written by hand because the control name is DIAG_CNTL_2, which the helper's suffix rule would
  // not produce.
  snprintf(g_data_names[52], sizeof g_data_names[52], "DIAG_2");
  snprintf(g_cntl_names[52], sizeof g_cntl_names[52], "DIAG_CNTL_2");
  g_names_made = true;
}

// The range check that stream_of relies on for its table index.
bool port_valid(sio_port_id port) {
  uint32_t major = SIO_PORT_MAJOR(port), minor = SIO_PORT_MINOR(port);
  return (major == 4 || major == 7) && minor >= 1 && minor <= kMinors;
}

// ---- records ----------------------------------------------------------------------------

struct pkt_node {
  pkt_node *next;
  dsm_item_type *chain;
};

// State of one direction pair, made at the first open and kept after a close, so that queued work
// and G-Link's callbacks can still point at it. The fields that change are guarded by g.lock.
struct glink_sio_stream {
  sio_open_type open;
  // Private copy of the caller's open_param words; open.open_param is redirected to it.
  uint32_t sub[4];
  bool control;
  glink_handle_type handle;
  sio_done_cb close_done, flush_done;
  void (*dtr_event)(void);
  void (*escape_cb)(void);
  void (*dtr_change)(void *), (*cd_change)(void *), (*ri_change)(void *);
  void *dtr_data, *cd_data, *ri_data;
  // opening stays set from the start of open_work until the close is done or the open fails, so it
  // also covers the connected time. close_requested tells a close by the SIO client from one
  // caused by the remote.
  bool is_open, opening, close_requested;
  // flow_blocked is the local client's wish to hold back sending; drop_on_failure frees packets of
  // an unopened stream instead of keeping them.
  bool flow_blocked, drop_on_failure;
  // Follows the remote's flow bit and starts as true, so sending does not wait for a first signal
  // word.
  bool remote_ready;
  bool coalesce;
  uint32_t local_sigs, remote_sigs;
  // Size of the largest receive intent still owed to the remote, 0 when none is.
  uint32_t pending_intent;
  // Packets accepted by transmit and not yet finished: those in txq, the one in pending and those
  // handed to G-Link. A flush is complete when it reaches 0.
  uint32_t in_flight;
  uint8_t escape_state;
  bool timer_defined;
  timer_type escape_timer;
  uint32_t *packet_size;
  // A packet already taken from txq that could not be sent yet. It goes out before txq, which
  // keeps the order.
  dsm_item_type *pending;
  pkt_node *txq, *txq_tail;
  char name[24];
};

glink_sio_stream *g_streams[2][2][kMinors];  // [control][major row][minor - 1]

typedef void (*work_fn)(glink_sio_stream *s);
// A queued call of fn(arg). allocated marks an item from the heap, which is freed after use and
// not returned to the free list.
struct work {
  work *next;
  work_fn fn;
  glink_sio_stream *arg;
  bool allocated;
};

// The module's shared state. queue_work takes work_lock and is often called with lock held, so the
// order is lock first, then work_lock; the reverse order could deadlock.
struct state {
  bool ready;
  vekt_mutex_t lock;       // the stream records
  vekt_mutex_t work_lock;  // the work queues
  vekt_signal_t sig;
  work pool[kPreallocatedWork];
  work *free_list, *pending, *pending_tail;
  // While true, the task leaves the queue as it is; work still collects and runs when the link is
  // up.
  bool link_down;
  bool hold_level_made;  // the small pool's level whose recovery queues held intents
};
state g;

glink_sio_stream *stream_of(sio_port_id port, bool control, bool create) {
  if (!port_valid(port)) return nullptr;
  uint32_t row = SIO_PORT_MAJOR(port) == 4 ? 0 : 1;
  // A reference to the table slot, so that creating the record also stores it. open_stream creates
  // under g.lock.
  glink_sio_stream *&s = g_streams[control][row][SIO_PORT_MINOR(port) - 1];
  if (!s && create) s = static_cast<glink_sio_stream *>(sys_calloc(1, sizeof(glink_sio_stream)));
  return s;
}

// For entry points that need an earlier open: a port without a record is a caller's error and
// stops the system.
glink_sio_stream *must_stream(sio_port_id port, bool control) {
  glink_sio_stream *s = stream_of(port, control, false);
  if (!s) ERR_FATAL(port, control, 0);
  return s;
}

// ---- the task's work queue ------------------------------------------------------------

void queue_work(work_fn fn, glink_sio_stream *arg, bool allow_duplicates = false) {
  // Adds a call at the tail unless the same function and stream are already waiting. The task
  // unlinks an item before running it, so a request made during the run is queued again and not
  // lost.
  vekt_pimutex_lock(&g.work_lock);
  bool dup = false;
  if (!allow_duplicates)
    for (work *w = g.pending; w && !dup; w = w->next) dup = w->fn == fn && w->arg == arg;
  if (!dup) {
    work *w = g.free_list;
    if (w) {
      g.free_list = w->next;
    } else {
      // The 64 pool items are used up, so this one comes from the heap; running out there is fatal
      // because dropped work would stall a stream.
      w = static_cast<work *>(sys_calloc(1, sizeof(work)));
      if (!w) ERR_FATAL(0, 0, 0);
      w->allocated = true;
    }
    w->fn = fn;
    w->arg = arg;
    w->next = nullptr;
    if (g.pending_tail) g.pending_tail->next = w;
    else g.pending = w;
    g.pending_tail = w;
  }
  vekt_pimutex_unlock(&g.work_lock);
  // Signalled for a duplicate too, which at worst wakes the task for nothing.
  vekt_signal_set(&g.sig, 1);
}

void *task_main(void *) {
  for (;;) {
    // The signal is cleared on waking, before the queue is drained. Work added during the drain
    // sets it again, so no item is left behind while the task sleeps.
    vekt_signal_wait(&g.sig, 1, VEKT_SIGNAL_ANY | VEKT_SIGNAL_CLEAR);
    for (;;) {
      vekt_pimutex_lock(&g.work_lock);
      // With the link down this ends the drain but keeps the items; on_link signals the task when
      // the link is up.
      work *w = g.link_down ? nullptr : g.pending;
      if (w) {
        g.pending = w->next;
        if (!g.pending) g.pending_tail = nullptr;
      }
      vekt_pimutex_unlock(&g.work_lock);
      if (!w) break;
      // Run without work_lock, since most work functions queue further work.
      w->fn(w->arg);
      if (w->allocated) {
        sys_free(w);
      } else {
        vekt_pimutex_lock(&g.work_lock);
        w->next = g.free_list;
        g.free_list = w;
        vekt_pimutex_unlock(&g.work_lock);
      }
    }
  }
  return nullptr;
}

// ---- DSM chains -----------------------------------------------------------------------------

dsm_item_type *alloc_chain(uint32_t size) {
  // tail points at the link to fill next, so the first item needs no special case. A size of 0
  // gives nullptr, which callers cannot tell from lack of memory.
  dsm_item_type *head = nullptr, **tail = &head;
  uint32_t missing = size;
  while (missing) {
    // With 600 bytes missing a large item is tried first, with 512 or fewer a small one; the other
    // pool is the fallback for that item.
    dsm_pool_id first = missing > kSmallItemBelow ? &dsm_large_item_pool : &dsm_small_item_pool;
    dsm_pool_id second = first == &dsm_large_item_pool ? &dsm_small_item_pool : &dsm_large_item_pool;
    dsm_item_type *item = dsm_new_buffer(first, __FILE_NAME__, __LINE__);
    if (!item) item = dsm_new_buffer(second, __FILE_NAME__, __LINE__);
    if (!item) {
      // The partly built chain hangs from head, so this returns each item taken so far.
      dsm_free_packet(&head, __FILE_NAME__, __LINE__);
      return nullptr;
    }
    item->used = 0;
    *tail = item;
    tail = &item->next;
    // Capped at what is missing, so the unsigned count ends at 0 when the last item is larger than
    // needed.
    missing -= item->size < missing ? item->size : missing;
  }
  return head;
}

// Gives G-Link the contiguous bytes at an offset. With items of 100 and 50 bytes, offset 120 lands
// in the second item: data + 20, with 30 bytes left. Empty items are passed over, and an offset at
// the end gives nullptr and size 0.
void *dsm_provider(void *iovec, size_t offset, size_t *size) {
  size_t at = 0;
  for (auto *i = static_cast<dsm_item_type *>(iovec); i; i = i->next) {
    if (offset < at + i->used) {
      *size = at + i->used - offset;
      return i->data + (offset - at);
    }
    at += i->used;
  }
  *size = 0;
  return nullptr;
}

// ---- sending (task) ----------------------------------------------------------------------------

void check_flush(glink_sio_stream *s) {
  // The callback is taken and cleared under the lock, so it runs once per flush, and is called
  // after the lock is released so that it may enter this driver again.
  sio_done_cb cb = nullptr;
  {
    vekt_mutex_guard l(&g.lock);
    if (!s->txq && !s->pending && s->in_flight == 0 && s->flush_done) {
      cb = s->flush_done;
      s->flush_done = nullptr;
    }
  }
  if (cb) cb();
}

// Stream lock held. Frees the queue node and hands the chain to the caller; in_flight is left for
// the caller to adjust.
dsm_item_type *take_next(glink_sio_stream *s) {
  pkt_node *n = s->txq;
  if (!n) return nullptr;
  s->txq = n->next;
  if (!s->txq) s->txq_tail = nullptr;
  dsm_item_type *c = n->chain;
  sys_free(n);
  return c;
}

// Stream lock held. Frees what has not been handed to G-Link; packets already there come back
// through tx_finished.
void drop_all(glink_sio_stream *s) {
  dsm_item_type *c;
  if (s->pending) {
    dsm_free_packet(&s->pending, __FILE_NAME__, __LINE__);
    s->in_flight--;
  }
  while ((c = take_next(s))) {
    dsm_free_packet(&c, __FILE_NAME__, __LINE__);
    s->in_flight--;
  }
}

// Sends until the queue is empty or something holds it up. It runs in the task, which makes the
// task the one place that takes packets out, so order is kept without holding the lock during
// glink_txv.
void send_work(glink_sio_stream *s) {
  for (;;) {
    dsm_item_type *p;
    {
      vekt_mutex_guard l(&g.lock);
      p = s->pending;
      s->pending = nullptr;
      if (!p) p = take_next(s);
      if (!p) return;
      if (s->coalesce) {
        p->priority = 0;
        uint32_t total = dsm_length_packet(p);
        while (s->txq) {
          dsm_item_type *next = s->txq->chain;
          uint32_t n = dsm_length_packet(next);
          // Packets of 3000 and 1000 bytes merge into 4000; a following 200 would make 4200, above
          // 4096, and starts the next send.
          if (total + n > kCoalesceLimit) {
            next->priority = DSM_PRIORITY_URGENT;
            break;
          }
          take_next(s);
          dsm_append(&p, &next, __FILE_NAME__, __LINE__);
          // The merged packet will be reported as finished together with the first one, so it
          // leaves the count now.
          s->in_flight--;
          total += n;
        }
      }
      if (!s->is_open) {
        s->pending = p;
        // Without drop_on_failure the packet waits in pending until connected_work sends again.
        if (!s->drop_on_failure) return;
        drop_all(s);
        break;
      }
      // The remote has lowered its flow line. notify_rx_sigs queues this work again when the line
      // rises.
      if (!s->remote_ready) {
        s->pending = p;
        return;
      }
    }
    uint32_t len = dsm_length_packet(p);
    // An empty packet is finished on the spot, as G-Link will report nothing for it; the count
    // drops and a waiting flush is checked.
    if (len == 0) {
      dsm_free_packet(&p, __FILE_NAME__, __LINE__);
      vekt_mutex_guard l(&g.lock);
      s->in_flight--;
      queue_work(check_flush, s);
      continue;
    }
    // The chain is passed both as the data and as the packet's private pointer, so that
    // tx_finished gets it back to free it.
    glink_err_type rc = glink_txv(s->handle, p, p, len, dsm_provider, nullptr, GLINK_TX_REQ_INTENT);
    if (rc != GLINK_STATUS_SUCCESS) {
      vekt_mutex_guard l(&g.lock);
      // G-Link did not take the packet, so it is kept as the first to go. A new intent, a finished
      // packet or another transmit queues the next attempt.
      s->pending = p;
      if (s->drop_on_failure && !s->is_open) {
        drop_all(s);
        queue_work(check_flush, s);
      }
      return;
    }
  }
  queue_work(check_flush, s);
}

// ---- escape detection (data streams in stream modes 1 and 2) -----------------------------

void restart_guard(glink_sio_stream *s) {
  // Does nothing without a timer, which is the case for control streams and after a close.
  if (s->timer_defined) timer_set32(&s->escape_timer, glink_sio_escape::kGuardMs, 0, TIMER_UNIT_MSEC);
}

// The timer passes the stream as a 32-bit value. The callback is picked under the lock and called
// after it, as in check_flush.
void escape_expired(timer_cb_data_type data) {
  auto *s = reinterpret_cast<glink_sio_stream *>((uintptr_t)data);
  void (*cb)(void) = nullptr;
  {
    vekt_mutex_guard l(&g.lock);
    bool escape = false;
    s->escape_state = glink_sio_escape::on_expiry(s->escape_state, &escape);
    if (escape) {
      cb = s->escape_cb;
      restart_guard(s);
    }
  }
  if (cb) cb();
}

// Control streams are left out; data streams qualify in raw and packet mode.
bool detects_escape(const glink_sio_stream *s) {
  return !s->control && (s->open.stream_mode == SIO_MODE_RAW || s->open.stream_mode == SIO_MODE_PACKET);
}

// Stream lock held.
void detect_escape(glink_sio_stream *s, dsm_item_type *chain) {
  for (dsm_item_type *i = chain; i; i = i->next) {
    // The state carries over from item to item and from packet to packet, so a sequence split
    // between buffers is still followed.
    s->escape_state = glink_sio_escape::on_item(s->escape_state, i->data, i->used);
    i->kind = kEscapeKind;
  }
  // Each packet restarts the guard time, so on_expiry is reached after a quiet period without
  // received data.
  restart_guard(s);
}

// ---- G-Link callbacks (the transport's receive context; they queue work) --------------------

void open_work(glink_sio_stream *s);

// Completes an open. Lines set before the connection were just recorded by port_ioctl, so the
// whole word is sent now, followed by the packets that queued up meanwhile.
void connected_work(glink_sio_stream *s) {
  uint32_t sigs;
  {
    vekt_mutex_guard l(&g.lock);
    s->is_open = true;
    sigs = s->local_sigs;
  }
  glink_sigs_set(s->handle, sigs);
  if (!s->flow_blocked) send_work(s);
}

// The end of a close, whoever caused it. If the client asked, the record is reset for the next
// open and the client is told; if the remote went away, the stream opens again and keeps its local
// lines.
void close_done_work(glink_sio_stream *s) {
  sio_done_cb cb = nullptr;
  bool reopen = false;
  {
    vekt_mutex_guard l(&g.lock);
    // Both must be false before open_work, which returns at once while opening is set.
    s->is_open = s->opening = false;
    s->handle = nullptr;
    // Packets not yet handed over do not survive into the next connection.
    drop_all(s);
    if (s->timer_defined) {
      // Cleared before it is undefined; open_work defines the timer again for a data stream.
      timer_clr32(&s->escape_timer, TIMER_UNIT_MSEC);
      timer_undef(&s->escape_timer);
      s->timer_defined = false;
    }
    if (s->close_requested) {
      s->close_requested = false;
      s->local_sigs = s->control ? kControlSigs : 0;
      s->remote_ready = true;
      s->remote_sigs = 0;
      cb = s->close_done;
    } else {
      reopen = true;
    }
  }
  if (cb) cb();
  // Called after the guard has ended, because open_work takes the same lock.
  if (reopen) open_work(s);
}

// The remote closed its side. is_open goes false first to stop new sends, and the local close then
// leads to GLINK_LOCAL_DISCONNECTED and close_done_work, which opens the stream again unless the
// client has asked to close.
void gone_work(glink_sio_stream *s) {
  glink_handle_type h;
  {
    vekt_mutex_guard l(&g.lock);
    s->is_open = false;
    s->pending_intent = 0;
    h = s->handle;
  }
  if (h) glink_close(h);
}

void notify_state(glink_handle_type h, const void *priv, uint32_t event) {
  auto *s = static_cast<glink_sio_stream *>(const_cast<void *>(priv));
  {
    vekt_mutex_guard l(&g.lock);
    // Stored here as well as in open_work, since an event may arrive before glink_open has
    // returned there.
    s->handle = h;
  }
  if (event == GLINK_CONNECTED) queue_work(connected_work, s);
  else if (event == GLINK_LOCAL_DISCONNECTED) queue_work(close_done_work, s);
  else if (event == GLINK_REMOTE_DISCONNECTED) queue_work(gone_work, s);
}

// pkt_priv is the chain that was queued with the intent. The received bytes are copied into it, it
// goes to the client, and the transport's buffer is given back.
void notify_rx(glink_handle_type h, const void *priv, const void *pkt_priv, const void *ptr, size_t size, size_t) {
  auto *s = static_cast<glink_sio_stream *>(const_cast<void *>(priv));
  auto *chain = static_cast<dsm_item_type *>(const_cast<void *>(pkt_priv));
  // Nobody is there to take the data, so the chain is freed; the intent is still returned below.
  if (!s->open.rx_func_ptr && !s->open.rx_queue) {
    dsm_free_packet(&chain, __FILE_NAME__, __LINE__);
  } else {
    const uint8_t *p = static_cast<const uint8_t *>(ptr);
    size_t left = size;
    for (dsm_item_type *i = chain; i; i = i->next) {
      // Each item is filled to its size. 1500 bytes over items of 1000 give 1000 and 500, and any
      // further item gets used = 0.
      uint16_t n = (uint16_t)(left < i->size ? left : i->size);
      memcpy(i->data, p, n);
      i->used = n;
      p += n;
      left -= n;
    }
    {
      vekt_mutex_guard l(&g.lock);
      if (detects_escape(s)) detect_escape(s, chain);
    }
    // The chain now belongs to the receiver. The callback wins if both a callback and a queue are
    // set.
    if (s->open.rx_func_ptr) s->open.rx_func_ptr(&chain);
    else dsm_enqueue(s->open.rx_queue, &chain, __FILE_NAME__, __LINE__);
  }
  // Comes after the copy, as ptr must not be read once the buffer is returned.
  glink_rx_done(h, ptr, 0);
}

// Done and aborted packets end alike: the chain is freed and the count drops. pending is set here
// only when an earlier send could not complete, so that attempt is repeated.
void tx_finished(glink_sio_stream *s, const void *pkt_priv) {
  auto *chain = static_cast<dsm_item_type *>(const_cast<void *>(pkt_priv));
  dsm_free_packet(&chain, __FILE_NAME__, __LINE__);
  bool more;
  {
    vekt_mutex_guard l(&g.lock);
    s->in_flight--;
    more = s->is_open && !s->flow_blocked && s->pending;
  }
  queue_work(check_flush, s);
  if (more) queue_work(send_work, s);
}

void notify_tx_done(glink_handle_type, const void *priv, const void *pkt_priv, const void *, size_t) {
  tx_finished(static_cast<glink_sio_stream *>(const_cast<void *>(priv)), pkt_priv);
}
void notify_tx_abort(glink_handle_type, const void *priv, const void *pkt_priv) {
  tx_finished(static_cast<glink_sio_stream *>(const_cast<void *>(priv)), pkt_priv);
}
// The intent will not be filled, so the chain that was allocated for it is released.
void notify_rx_abort(glink_handle_type, const void *, const void *pkt_priv) {
  auto *chain = static_cast<dsm_item_type *>(const_cast<void *>(pkt_priv));
  dsm_free_packet(&chain, __FILE_NAME__, __LINE__);
}

// Intents of a stream without a receive queue stop here, short of the
// shared small items: the rest stays with the other serial users (a UART's
// receive above all), and the modem's packet waits for the pool's recovery.
constexpr int32_t kRxHoldLevel = 12;
constexpr uint16_t kRxHoldItems = 32;

// 31 free small items count as short, 32 do not.
bool rx_memory_short() { return dsm_small_item_pool.free_count < kRxHoldItems; }

void held_intents_work(glink_sio_stream *);

// Pool lock held: only queues the work.
void rx_memory_back(dsm_pool_id, int32_t, int32_t) { queue_work(held_intents_work, nullptr); }

// Global lock held.
void hold_intent(glink_sio_stream *s, uint32_t size) {
  // One value covers the stream: after requests for 100 and 400 bytes, 400 is held, and a later
  // 200 changes nothing.
  if (size > s->pending_intent) s->pending_intent = size;
  // The pool's level and its callback are registered once, when the first intent has to be held.
  if (!g.hold_level_made) {
    dsm_reg_mem_event_level(&dsm_small_item_pool, kRxHoldLevel, kRxHoldItems);
    dsm_reg_mem_event_cb(&dsm_small_item_pool, kRxHoldLevel, DSM_MEM_OP_MANY, rx_memory_back);
    g.hold_level_made = true;
  }
  // Recovered since the check: the recovery's event has passed already.
  if (!rx_memory_short()) queue_work(held_intents_work, nullptr);
}

// Returns 1 to grant the remote's request and 0 to refuse it. A stream that receives by callback
// is also held back when small items run low; one with a receive queue just depends on the
// allocation.
int notify_rx_intent_req(glink_handle_type h, const void *priv, size_t size) {
  auto *s = static_cast<glink_sio_stream *>(const_cast<void *>(priv));
  const bool by_callback = !s->open.rx_queue, short_of_items = by_callback && rx_memory_short();
  dsm_item_type *chain = short_of_items ? nullptr : alloc_chain((uint32_t)size);
  if (chain) {
    // After success the chain is G-Link's until notify_rx or notify_rx_abort hands it back.
    if (glink_queue_rx_intent(h, chain, size) == GLINK_STATUS_SUCCESS) return 1;
    dsm_free_packet(&chain, __FILE_NAME__, __LINE__);
    return 0;
  }
  char text[96];
  snprintf(text, sizeof text,
           short_of_items ? "intent_req: holding req (size=%d) for stream: %d"
                          : "intent_req: DSM alloc (size=%d) failed for stream: %d",
           (int)size, s->open.stream_id);
  ULogFront_String(glink_err_log, text);
  vekt_mutex_guard l(&g.lock);
  // Granted and held rather than refused: a refused request loses the
  // modem's packet (a burst of one-character echoes lost every third one).
  if (by_callback) hold_intent(s, (uint32_t)size);
  else if (size > s->pending_intent) s->pending_intent = (uint32_t)size;
  // Granted although no intent is queued yet; gone_empty_work queues it later from pending_intent.
  return 1;
}

// Retries an owed intent, either when the receive queue has run empty or when small items are
// back. The size is taken and zeroed under the lock, so a new request during the allocation is
// recorded separately.
void gone_empty_work(glink_sio_stream *s) {
  uint32_t size;
  glink_handle_type h;
  {
    vekt_mutex_guard l(&g.lock);
    size = s->pending_intent;
    s->pending_intent = 0;
    h = s->handle;
  }
  if (!size || !h) return;
  char text[96];
  snprintf(text, sizeof text, "gone_empty: Trying to allocate DSM (size=%d) for stream: %d", (int)size,
           s->open.stream_id);
  ULogFront_String(glink_err_log, text);
  dsm_item_type *chain = alloc_chain(size);
  const char *failed = nullptr;
  if (!chain) failed = "gone_empty: Allocate DSM (size=%d) failed for stream: %d";
  else if (glink_queue_rx_intent(h, chain, size) != GLINK_STATUS_SUCCESS)
    failed = "gone_empty: Queue intent (size=%d) failed for stream: %d";
  if (!failed) return;
  snprintf(text, sizeof text, failed, (int)size, s->open.stream_id);
  ULogFront_String(glink_err_log, text);
  // The allocation worked but the intent was not accepted, so the chain is still ours to free.
  if (chain) dsm_free_packet(&chain, __FILE_NAME__, __LINE__);
  vekt_mutex_guard l(&g.lock);
  // The debt is restored without lowering a newer one: if 1000 failed and 2000 arrived meanwhile,
  // 2000 stays.
  if (size > s->pending_intent) s->pending_intent = size;
}

// The small items are back: each held intent of a stream without a receive
// queue is queued, while they last.
void held_intents_work(glink_sio_stream *) {
  for (auto &c : g_streams)
    for (auto &row : c)
      for (glink_sio_stream *s : row) {
        // Checked again for each stream, because each intent queued below uses up items.
        if (!s || rx_memory_short()) continue;
        bool held;
        {
          // The guard ends before gone_empty_work, which takes the lock itself.
          vekt_mutex_guard l(&g.lock);
          held = s->pending_intent && !s->open.rx_queue;
        }
        if (held) gone_empty_work(s);
      }
}

// Called from the queue's own context, so the allocation is left to the task.
void rx_queue_gone_empty(dsm_watermark_type *, void *data) {
  queue_work(gone_empty_work, static_cast<glink_sio_stream *>(data));
}

// The remote has offered a buffer, which is what a send kept in pending may have been waiting for.
void notify_rx_intent(glink_handle_type, const void *priv, size_t) {
  auto *s = static_cast<glink_sio_stream *>(const_cast<void *>(priv));
  bool go;
  {
    vekt_mutex_guard l(&g.lock);
    go = s->is_open && !s->flow_blocked;
  }
  if (go) queue_work(send_work, s);
}

// This and the three helpers below run in the task and test the callback there, since it may have
// been removed after the work was queued.
void call_dtr_event(glink_sio_stream *s) {
  if (s->dtr_event) s->dtr_event();
}
void call_dtr_change(glink_sio_stream *s) {
  if (s->dtr_change) s->dtr_change(s->dtr_data);
}
void call_cd_change(glink_sio_stream *s) {
  if (s->cd_change) s->cd_change(s->cd_data);
}
void call_ri_change(glink_sio_stream *s) {
  if (s->ri_change) s->ri_change(s->ri_data);
}

void notify_rx_sigs(glink_handle_type, const void *priv, uint32_t, uint32_t curr) {
  auto *s = static_cast<glink_sio_stream *>(const_cast<void *>(priv));
  uint32_t changed;
  bool resume = false;
  {
    vekt_mutex_guard l(&g.lock);
    // The exclusive-or leaves the bits that differ: from 0xC0000000 to 0x80000000 gives
    // 0x40000000, so just the flow line is handled, and it fell.
    changed = s->remote_sigs ^ curr;
    s->remote_sigs = curr;
    if (changed & kSigFlow) {
      bool ready = (curr & kSigFlow) != 0;
      // Work is queued only on the change from held to ready. The first raised flow bit after an
      // open finds remote_ready already true and queues nothing.
      resume = ready && !s->remote_ready;
      s->remote_ready = ready;
    }
  }
  if (changed & kSigDtr) {
    if (!(curr & kSigDtr)) {
      vekt_mutex_guard l(&g.lock);
      s->escape_state = 1;
    }
    // Callbacks go through the task, so client code does not run in the transport's receive
    // context.
    queue_work(call_dtr_event, s);
    queue_work(call_dtr_change, s);
  }
  if (resume) queue_work(send_work, s);
  if (changed & kSigCd) queue_work(call_cd_change, s);
  if (changed & kSigRi) queue_work(call_ri_change, s);
}

// ---- opening and closing (task) -----------------------------------------------------------------

void open_work(glink_sio_stream *s) {
  {
    vekt_mutex_guard l(&g.lock);
    // A second open of a stream that is opening or connected ends here, so there is one G-Link
    // channel per stream.
    if (s->opening) return;
    s->opening = true;
    // Data streams alone need the guard timer. The flag keeps it from being defined twice.
    if (!s->control && !s->timer_defined) {
      if (timer_def(&s->escape_timer, nullptr, TIMER_NOTIFY_DATA_CB, reinterpret_cast<void *>(escape_expired),
                    (uint32_t)(uintptr_t)s) != TIMER_OK)
        ERR_FATAL(s->open.port_id, 0, 0);
      s->timer_defined = true;
    }
    if (s->open.rx_queue) {
      // When the client has emptied its queue, an intent that failed for lack of memory is tried
      // again.
      s->open.rx_queue->on_gone_empty = rx_queue_gone_empty;
      s->open.rx_queue->gone_empty_data = s;
    }
  }
  glink_open_config_type cfg{};
  cfg.transport = "SMEM";
  cfg.remote_ss = "mpss";
  cfg.name = s->name;
  cfg.priv = s;
  cfg.notify_rx = notify_rx;
  cfg.notify_tx_done = notify_tx_done;
  cfg.notify_state = notify_state;
  cfg.notify_rx_intent_req = notify_rx_intent_req;
  cfg.notify_rx_intent = notify_rx_intent;
  cfg.notify_rx_sigs = notify_rx_sigs;
  cfg.notify_rx_abort = notify_rx_abort;
  cfg.notify_tx_abort = notify_tx_abort;
  glink_handle_type h = nullptr;
  // Called without g.lock, because notify_state takes that lock and may be called before this
  // returns.
  glink_err_type rc = glink_open(&cfg, &h);
  vekt_mutex_guard l(&g.lock);
  if (rc != GLINK_STATUS_SUCCESS) {
    // Lets a later open try again; a set flag would block it.
    s->opening = false;
    return;
  }
  s->handle = h;
}

// With a handle the close is finished later, when notify_state reports GLINK_LOCAL_DISCONNECTED.
void close_work(glink_sio_stream *s) {
  glink_handle_type h;
  {
    vekt_mutex_guard l(&g.lock);
    h = s->handle;
  }
  if (h) {
    glink_close(h);
    return;
  }
  // Never opened at the G-Link level: the close completes here.
  close_done_work(s);
}

// ---- SIO's entry points ------------------------------------------------------------------------

sio_status open_stream(sio_open_type *o, bool control) {
  if (!o || !port_valid(o->port_id)) return SIO_OPEN_BAD_PORT;
  const char *name = glink_sio_channel_name(SIO_PORT_MINOR(o->port_id), control);
  // A minor the table lacks is refused like an invalid port: registered
  // with SIO, but no channel carries it.
  if (!name) return SIO_OPEN_BAD_PORT;
  glink_sio_stream *s = nullptr;
  {
    vekt_mutex_guard l(&g.lock);
    s = stream_of(o->port_id, control, true);
    if (!s) return SIO_OPEN_UNAVAILABLE;
    // Taken by value, so the caller's structure need not outlive the call; the parameter words are
    // copied for the same reason and the pointer is turned to the copy.
    s->open = *o;
    if (o->open_param) {
      memcpy(s->sub, o->open_param, sizeof s->sub);
      s->open.open_param = s->sub;
    }
    s->control = control;
    snprintf(s->name, sizeof s->name, "%s", name);
    // Major 4 with minor 1, DS, and minor 21, DATA11 (0x15 = 21). Their packets are merged in
    // send_work.
    s->coalesce = o->port_id == 0x401 || o->port_id == 0x415;
    s->remote_ready = true;
    // A repeated open of a live stream must not reset lines the client has set since.
    if (!s->is_open && !s->opening) s->local_sigs = control ? kControlSigs : 0;
  }
  // The client gets its answer before the channel exists. Packets it sends until then wait in txq.
  queue_work(open_work, s);
  return SIO_OPEN_OK;
}

sio_status data_open(sio_open_type *o) { return open_stream(o, false); }
sio_status cntl_open(sio_open_type *o) { return open_stream(o, true); }

void close_stream(sio_port_id port, bool control, sio_done_cb done) {
  glink_sio_stream *s = must_stream(port, control);
  {
    vekt_mutex_guard l(&g.lock);
    s->close_done = done;
    // Set before the work is queued, so close_done_work sees a client's close and does not open
    // the stream again.
    s->close_requested = true;
  }
  queue_work(close_work, s);
}
void data_close(sio_stream_id, sio_port_id port, sio_done_cb done) { close_stream(port, false, done); }
void cntl_close(sio_stream_id, sio_port_id port, sio_done_cb done) { close_stream(port, true, done); }

void transmit(sio_port_id port, bool control, dsm_item_type *chain) {
  glink_sio_stream *s = must_stream(port, control);
  // Allocated before the lock is taken. The node carries the chain, which belongs to the stream
  // from here on.
  auto *n = static_cast<pkt_node *>(sys_malloc(sizeof(pkt_node)));
  if (!n) ERR_FATAL(port, 0, 0);
  bool go;
  {
    vekt_mutex_guard l(&g.lock);
    n->chain = chain;
    n->next = nullptr;
    if (s->txq_tail) s->txq_tail->next = n;
    else s->txq = n;
    s->txq_tail = n;
    // Counted whether or not it can go now, so a flush also waits for packets of a stream that is
    // not open yet.
    s->in_flight++;
    go = s->is_open && !s->flow_blocked;
  }
  // If the stream is closed or blocked, no work is queued; connected_work or the unblocking
  // command picks the packet up.
  if (go) queue_work(send_work, s);
}
void data_transmit(sio_stream_id, sio_port_id port, dsm_item_type *chain) { transmit(port, false, chain); }
void cntl_transmit(sio_stream_id, sio_port_id port, dsm_item_type *chain) { transmit(port, true, chain); }

void flush_tx(sio_stream_id, sio_port_id port, sio_done_cb done) {
  if (!done) ERR_FATAL(port, 0, 0);
  glink_sio_stream *s = must_stream(port, false);
  {
    vekt_mutex_guard l(&g.lock);
    // There is one slot, shared with SIO_CTL_FLUSH_TX, so a second flush replaces the callback of
    // one still waiting.
    s->flush_done = done;
  }
  // Needed for an idle stream: no packet will finish later to trigger the check.
  queue_work(check_flush, s);
}

void disable_device(sio_port_id) {}

// Stream lock held: a new stream mode, receive queue and receive callback.
void change_mode(glink_sio_stream *s, const sio_open_type *o) {
  s->open.stream_mode = o->stream_mode;
  if (o->rx_queue != s->open.rx_queue) {
    if (s->open.rx_queue) {
      // The old queue is detached before it is emptied, so that emptying it does not count as the
      // client having read everything. Its packets are discarded.
      s->open.rx_queue->on_gone_empty = nullptr;
      dsm_empty_queue(s->open.rx_queue, __FILE_NAME__, __LINE__);
    }
    s->escape_state = 0;
    s->open.rx_queue = o->rx_queue;
    char text[96];
    if (!o->rx_queue) {
      snprintf(text, sizeof text, "change_mode: RX Queue disabled for stream: %d", s->open.stream_id);
      ULogFront_String(glink_err_log, text);
    } else {
      o->rx_queue->on_gone_empty = rx_queue_gone_empty;
      o->rx_queue->gone_empty_data = s;
      // A queue with packets will report itself empty later. An empty one would not, so the retry
      // of an owed intent is queued here.
      if (o->rx_queue->count) {
        snprintf(text, sizeof text, "change_mode: RX Queue contains some packets for stream: %d", s->open.stream_id);
        ULogFront_String(glink_err_log, text);
      } else {
        queue_work(gone_empty_work, s);
      }
    }
  }
  s->open.rx_func_ptr = o->rx_func_ptr;
}

// The G-Link ports' own control commands, beside the serial layer's.
constexpr sio_ioctl_cmd kCtlDropOnFailure = 39;
constexpr sio_ioctl_cmd kCtlReadDropOnFailure = 40;
constexpr sio_ioctl_cmd kCtlSetFlowBlocked = 50;
constexpr sio_ioctl_cmd kCtlReadFlowBlocked = 51;

void port_ioctl(sio_port_id port, bool control, sio_ioctl_cmd cmd, sio_ioctl_param *param) {
  glink_sio_stream *s = must_stream(port, control);
  // Held for the whole switch, so client callbacks must not be called from a case; they are queued
  // for the task instead.
  vekt_pimutex_lock(&g.lock);
  // Clearing CD in 0xE0000000 leaves 0xC0000000. On a stream that is not open the word is just
  // stored, and connected_work sends it later.
  auto set_local = [&](uint32_t bit, bool on) {
    s->local_sigs = on ? s->local_sigs | bit : s->local_sigs & ~bit;
    if (s->is_open && s->handle) glink_sigs_set(s->handle, s->local_sigs);
  };
  // Reads the remote's last signal word, not our own lines, and writes nothing if the caller gave
  // no place for the answer.
  auto report = [&](uint32_t bit) {
    if (param && param->state) *param->state = (s->remote_sigs & bit) ? 1 : 0;
  };
  switch (cmd) {
  case SIO_CTL_CARRIER_ON: set_local(kSigCd, true); break;
  case SIO_CTL_CARRIER_OFF: set_local(kSigCd, false); break;
  case SIO_CTL_READ_CARRIER: report(kSigCd); break;
  case SIO_CTL_RING_ON: set_local(kSigRi, true); break;
  case SIO_CTL_RING_OFF: set_local(kSigRi, false); break;
  case SIO_CTL_READ_RING: report(kSigRi); break;
  case SIO_CTL_WATCH_DTR:
    s->dtr_event = param ? param->callback : nullptr;
    // Runs the new callback once without a change of the line, so the watcher can read the present
    // state.
    queue_work(call_dtr_event, s);
    break;
  case SIO_CTL_UNWATCH_DTR: s->dtr_event = nullptr; break;
  case SIO_CTL_RX_FLOW_ON: set_local(kSigFlow, true); break;
  case SIO_CTL_RX_FLOW_OFF: set_local(kSigFlow, false); break;
  case SIO_CTL_DSR_ON: set_local(kSigDtr, true); break;
  case SIO_CTL_DSR_OFF: set_local(kSigDtr, false); break;
  case SIO_CTL_READ_DTR: report(kSigDtr); break;
  case SIO_CTL_READ_RTS: report(kSigFlow); break;
  case SIO_CTL_AUTODETECT_ON: s->open.stream_mode = SIO_MODE_DETECT; break;
  case SIO_CTL_SET_ESCAPE_CB: {
    if (!param || !param->callback) ERR_FATAL(port, cmd, 0);
    s->escape_cb = param->callback;
    if (s->open.stream_mode != SIO_MODE_RAW && s->open.stream_mode != SIO_MODE_PACKET) {
      char text[128];
      snprintf(text, sizeof text,
               "glink_sio_ioctl_cmd: %d stream mode is not supported for Escape detect (port_id=%d).",
               s->open.stream_mode, port);
      ULogFront_String(glink_err_log, text);
    }
    break;
  }
  case SIO_CTL_SET_PACKET_CB:
    if (s->open.stream_mode == SIO_MODE_DETECT && param && param->state) s->packet_size = reinterpret_cast<uint32_t *>(param->state);
    break;
  case SIO_CTL_SET_MODE:
    if (param && param->open) change_mode(s, param->open);
    break;
  case SIO_CTL_FLUSH_TX:
    if (!param || !param->callback) ERR_FATAL(port, cmd, 0);
    s->flush_done = reinterpret_cast<sio_done_cb>(param->callback);
    queue_work(check_flush, s);
    break;
  case SIO_CTL_WATCH_DTR_ARG:
  case SIO_CTL_WATCH_CARRIER_ARG:
  case SIO_CTL_WATCH_RING_ARG: {
    if (!param || !param->cb_arg.fn) ERR_FATAL(port, cmd, 0);
    // The three commands differ in the slot they fill, so the pair of pointers is chosen first and
    // the assignment is shared. The queued call then reports once, as for SIO_CTL_WATCH_DTR.
    void (**fn)(void *) = cmd == SIO_CTL_WATCH_DTR_ARG ? &s->dtr_change : cmd == SIO_CTL_WATCH_CARRIER_ARG ? &s->cd_change : &s->ri_change;
    void **data = cmd == SIO_CTL_WATCH_DTR_ARG ? &s->dtr_data : cmd == SIO_CTL_WATCH_CARRIER_ARG ? &s->cd_data : &s->ri_data;
    *fn = param->cb_arg.fn;
    *data = param->cb_arg.user;
    queue_work(cmd == SIO_CTL_WATCH_DTR_ARG ? call_dtr_change : cmd == SIO_CTL_WATCH_CARRIER_ARG ? call_cd_change : call_ri_change, s);
    break;
  }
  case SIO_CTL_UNWATCH_DTR_ARG: s->dtr_change = nullptr; break;
  case SIO_CTL_UNWATCH_CARRIER_ARG: s->cd_change = nullptr; break;
  case SIO_CTL_UNWATCH_RING_ARG: s->ri_change = nullptr; break;
  case kCtlDropOnFailure: s->drop_on_failure = true; break;
  case kCtlReadDropOnFailure:
    if (param && param->state) *param->state = s->drop_on_failure;
    break;
  case kCtlSetFlowBlocked: {
    bool was = s->flow_blocked;
    s->flow_blocked = param && param->state && *param->state;
    // Only the change to unblocked needs work: transmit queued none while the stream was blocked.
    if (was && !s->flow_blocked) queue_work(send_work, s);
    break;
  }
  case kCtlReadFlowBlocked:
    if (param && param->state) *param->state = s->flow_blocked;
    break;
  default: break;
  }
  vekt_pimutex_unlock(&g.lock);
}
void data_ioctl(sio_stream_id, sio_port_id port, sio_ioctl_cmd cmd, sio_ioctl_param *p) { port_ioctl(port, false, cmd, p); }
void cntl_ioctl(sio_stream_id, sio_port_id port, sio_ioctl_cmd cmd, sio_ioctl_param *p) { port_ioctl(port, true, cmd, p); }

// One table serves all registered ports; the port id passed to each function selects the stream.
const sio_port_driver_fns kDriver = {
    .open = data_open,
    .close = data_close,
    .ioctl = data_ioctl,
    .transmit = data_transmit,
    .flush_tx = flush_tx,
    .disable_device = disable_device,
    .control_open = cntl_open,
    .control_close = cntl_close,
    .control_ioctl = cntl_ioctl,
    .control_transmit = cntl_transmit,
};

void on_link(glink_link_info_type *info, void *) {
  vekt_pimutex_lock(&g.work_lock);
  // Written under work_lock because the task reads it there when it decides whether to take an
  // item.
  g.link_down = info->link_state != GLINK_LINK_STATE_UP;
  vekt_pimutex_unlock(&g.work_lock);
  // Wakes the task for the work that collected while the link was down.
  if (!g.link_down) vekt_signal_set(&g.sig, 1);
}

void register_port(uint32_t port) {
  sio_device_registration reg{};
  reg.port_id = port;
  reg.driver_available = 1;
  reg.driver_list = &kDriver;
  // A return value of 0 means that SIO refused the driver.
  if (sio_register_device_driver(&reg) == 0) ERR_FATAL(port, 0, 0);
}

}  // namespace

// Minor 11 gives DATA1, or DATA1_CNTL for control. Minor 0, minors above 52 and those without a
// name give nullptr.
extern "C" const char *glink_sio_channel_name(uint32_t minor, int control) {
  make_names();
  if (minor == 0 || minor > kMinors || !g_data_names[minor][0]) return nullptr;
  return control ? g_cntl_names[minor] : g_data_names[minor];
}

// Accepts data and control names and returns the first match under major 4: DATA1 gives 0x40B,
// DIAG gives 0x402 though minors 3 and 4 share it. Unknown names give 0.
extern "C" uint16_t glink_sio_port_of(const char *name) {
  make_names();
  if (!name) return 0;
  for (uint32_t m = 1; m <= kMinors; m++)
    if (g_data_names[m][0] && (strcmp(g_data_names[m], name) == 0 || strcmp(g_cntl_names[m], name) == 0))
      return (uint16_t)(0x400 | m);
  return 0;
}

extern "C" void glink_sio_init(void) {
  make_names();
  for (auto &c : g_streams)
    for (auto &row : c)
      for (glink_sio_stream *&s : row) s = nullptr;  // a fresh boot (tests) starts without streams
  g = state{};
  // The task holds its queue until on_link reports the link as up.
  g.link_down = true;
  // The locks and the signal come before the registrations below, whose callbacks use them.
  if (vekt_pimutex_init(&g.lock) != VEKT_OK || vekt_pimutex_init(&g.work_lock) != VEKT_OK ||
      vekt_signal_init(&g.sig) != VEKT_OK)
    ERR_FATAL(0, 0, 0);
  // Chains the 64 preallocated items into the free list, the last one ending up at its head.
  for (uint32_t i = 0; i < kPreallocatedWork; i++) {
    g.pool[i].next = g.free_list;
    g.free_list = &g.pool[i];
  }
  // 0x401 to 0x434 are the 52 minors of major 4. Unnamed ones are registered too and refused on
  // open.
  for (uint32_t port = 0x401; port <= 0x434; port++) register_port(port);
  register_port(0x702);
  glink_link_id_type id{GLINK_LINK_ID_VER, "SMEM", "mpss", on_link, nullptr};
  if (glink_register_link_state_cb(&id, nullptr) != GLINK_STATUS_SUCCESS) ERR_FATAL(0, 0, 0);
  vekt_thread_attr_t attr;
  vekt_thread_attr_init(&attr);
  vekt_thread_attr_set_name(&attr, "glink_sio_task");
  vekt_thread_attr_set_priority(&attr, kTaskPriority);
  vekt_thread_attr_set_stack_size(&attr, kTaskStack);
  vekt_thread_t t;
  // Started after the registrations; work and signals raised before this point stay pending until
  // the task first waits.
  if (vekt_thread_create(&t, &attr, task_main, nullptr) != VEKT_OK) ERR_FATAL(0, 0, 0);
  g.ready = true;
}
