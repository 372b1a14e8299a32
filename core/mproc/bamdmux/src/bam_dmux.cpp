// The multiplexer: channels, buffer descriptors, the power state as the
// multiplexer sees it, and the layer over the two BAM pipes to the modem's
// data engine. Lock order: channel, then multiplexer or mask, then pipe.
// Clients are called with no lock held.
#include <string.h>

#include "bam.h"
#include "bam_dmux.h"
#include "bam_dmux_internal.h"
#include "err.h"
#include "memheap.h"
#include "smem.h"
#include "timer.h"
#include "vekt.h"
#include "vekt_mem.h"

ULogHandle bam_dmux_info_log, bam_dmux_dbg_log;

namespace {

using namespace bam_dmux_wire;

// Both pipes draw their descriptor FIFO from one shared-memory item: two times 2048 bytes fill its
// 4096 exactly, so a larger FIFO or a third pipe needs a larger item as well.
constexpr uint32_t kDescs = 16, kFifoBytes = 2048, kLogSize = 8192;
constexpr uint32_t kBamPa = 0x04044000u, kBamIrq = 61, kTxPipe = 4, kRxPipe = 5;
constexpr uint32_t kPipeOptions = 0x39, kXferFlags = 0xC00;
constexpr uint32_t kFifoItem = 472, kFifoItemSize = 4096, kInactivityMs = 500;
// Rounding the buffer up to a 64-byte boundary costs at most 63 bytes, which leaves at least 4161
// of the 4224 usable. A change to the receive size has to stay within that.
constexpr uint32_t kRxAlloc = 4224;

// States of the local side only. The remote side is held as 0 for closed and 2 for open, with no
// states between, because it changes when a whole command arrives.
enum : uint8_t { kClosed = 0, kOpening = 1, kOpen = 2, kClosing = 3 };

struct channel_rec;

// One transfer in either direction. The same pair of links serves the free list, a channel's queue
// and the list of submitted receives, so a descriptor may be on one list at a time.
struct bufdesc {
  // Set while a channel is using the descriptor and cleared when it is released or resubmitted.
  // The completion code finds its channel through it.
  channel_rec *ch;
  void (*done)(bufdesc *);
  uint8_t *va;
  uint32_t pa;
  uint16_t len;
  void *cookie;
  int8_t status;
  bufdesc *prev, *next;
  // Tells enable_bam_locked to leave the buffer alone after a power cycle, and lets
  // bam_dmux_rx_done refuse a token that was already returned.
  bool held; // receive: handed to a client
};

struct desc_list {
  bufdesc *head, *tail;
  uint32_t count;
  void push(bufdesc *d) {
    d->next = nullptr;
    d->prev = tail;
    if (tail) tail->next = d;
    else head = d;
    tail = d;
    count++;
  }
  // The descriptor must be on this very list, as nothing checks it: one from another list would
  // spoil the head, tail and count of both. A middle element goes as easily as an end one.
  void unlink(bufdesc *d) {
    if (d->prev) d->prev->next = d->next;
    else head = d->next;
    if (d->next) d->next->prev = d->prev;
    else tail = d->prev;
    d->prev = d->next = nullptr;
    count--;
  }
  // Gives null on an empty list, which queue_tx takes to mean that all 16 transmit descriptors are
  // in use.
  bufdesc *pop() {
    bufdesc *d = head;
    if (d) unlink(d);
    return d;
  }
};

}  // namespace

// A record exists as soon as either side opens the channel. Zeroed memory is a valid start, since
// 0 means closed for both sides. The mutex covers everything below it; the pending and blocked
// flags are mirrored as bits in the multiplexer's masks so that after_tx need not visit every
// channel.
struct bam_dmux_channel {
  uint8_t id;
  vekt_mutex_t mutex;
  uint8_t local, remote;
  void *priv;
  bam_dmux_event_cb event_cb;
  bam_dmux_tx_done_cb tx_done_cb;
  bam_dmux_rx_cb rx_cb;
  uint8_t remote_pc, remote_announced;
  uint16_t remote_max_rx_buf_size;
  // Header of a command that found no descriptor or failed to go out. The channel owns the buffer
  // while it is here; once queued, the transfer owns it until cmd_done.
  uint8_t *pending_cmd;
  uint8_t tx_blocked;
  desc_list txq;
  uint32_t tx_outstanding, tx_total, rx_held, rx_total;
};

namespace {

struct channel_rec : bam_dmux_channel {};

struct pipe_rec {
  uint8_t dir;
  uint32_t num, max_bufs, buf_cnt;
  bool enabled;
  bam_pipe_handle h;
  vekt_mutex_t mutex;
};

// The first mutex guards the power state, the channel table and the descriptor lists, and the
// second guards just the two masks. A pipe has its own mutex for its count and enabled flag.
struct mux_state {
  vekt_mutex_t mutex, mask_mutex;
  uint8_t initialised, enabled, pc_allowed, vote, remote_power;
  uint32_t pending_mask, blocked_mask;
  bam_dmux_channel *channels[BAM_DMUX_MAX_CHANNELS];
  bufdesc tx[kDescs], rx[kDescs];
  desc_list tx_free, rx_submitted;
  bool rx_made;
  timer_type inactivity;
  bam_handle dev;
  pipe_rec pipes[2]; // 0 transmit, 1 receive
  uint8_t *fifo_va;
  uint32_t fifo_pa, fifo_used;
};

mux_state g;

uint32_t tid() { return (uint32_t)(uintptr_t)vekt_thread_get_id(); }

// Line and thread id come first in every record, which is why each format begins with %d:0x%X and
// the count is two more than the arguments given: two extra values make four. Every argument is
// cut to 32 bits, so a 64-bit value cannot be logged whole.
template <typename... A>
void logf(ULogHandle h, const char *fmt, uint32_t line, A... a) {
  if (h) ULogFront_Printf(h, 2 + sizeof...(A), fmt, line, tid(), (uint32_t)(uintptr_t)a...);
}
#define INFO(fmt, ...) logf(bam_dmux_info_log, fmt, __LINE__, ##__VA_ARGS__)
#define DBG(fmt, ...) logf(bam_dmux_dbg_log, fmt, __LINE__, ##__VA_ARGS__)
// Code after a FATAL goes on as if the failed condition could not hold, for instance using a
// buffer just tested for null, so it relies on ERR_FATAL not returning.
#define FATAL(fmt, ...)                                                                                              \
  do {                                                                                                               \
    logf(bam_dmux_info_log, fmt, __LINE__, ##__VA_ARGS__);                                                           \
    ERR_FATAL(__LINE__, 0, 0);                                                                                       \
  } while (0)

// Holds the mutex to the end of the enclosing block. The bare braces in the functions below are
// there to end a lock before a callback or before a call that takes the same mutex.
struct lock {
  vekt_mutex_t *m;
  explicit lock(vekt_mutex_t *mx) : m(mx) { vekt_pimutex_lock(m); }
  ~lock() { vekt_pimutex_unlock(m); }
  lock(const lock &) = delete;
  lock &operator=(const lock &) = delete;
};

// Votes alone are not enough: between the last acknowledgement and enable_bam_locked the pipes
// cannot take a descriptor yet. Needs the multiplexer mutex.
bool power_up_locked() { return g.vote == POWER_VOTED_STATE && g.remote_power == POWER_ON && g.enabled; }
bool open_both(const bam_dmux_channel *c) { return c->local == kOpen && c->remote == 2; }

void vote_locked(bool vote);

// --- the pipes ---------------------------------------------------------

uint8_t *uncached_alloc(uint32_t size, uint32_t *pa) {
  if (!g.fifo_va) {
    g.fifo_va = static_cast<uint8_t *>(smem_alloc_item(kFifoItem, kFifoItemSize));
    if (!g.fifo_va) FATAL("FATAL:CORE:%d:0x%X: SMEM_A2_BAM_DESCRIPTOR_FIFO allocation failed smem_size=%d.", kFifoItemSize);
    g.fifo_pa = (uint32_t)(uintptr_t)g.fifo_va;
    g.fifo_used = 0;
  }
  if (size > kFifoItemSize - g.fifo_used)
    FATAL("FATAL:CORE:%d:0x%X: There is sufficient uncached memory smem_size=%d, offset=%d, size=%d.", kFifoItemSize,
          g.fifo_used, size);
  uint8_t *va = g.fifo_va + g.fifo_used;
  *pa = g.fifo_pa + g.fifo_used;
  g.fifo_used += size;
  return va;
}

// Hands a descriptor to a pipe; false when the pipe cannot take it. Unless
// ring is set the engine is not told yet (pipe_ring).
bool pipe_submit(pipe_rec &p, bufdesc *d, bool ring = true) {
  // The pipe mutex stays held until the count has been raised, so a completion on another thread
  // cannot lower it first and find zero.
  lock l(&p.mutex);
  if (!d) FATAL("FATAL:BAM:%d:0x%X: Invalid valid args!, pipe=0x%08X.", &p);
  if (!p.enabled) {
    INFO("WRN:BAM:%d:0x%X: Trying to submit the buffer on disabled pipe dir=%d.", p.dir);
    return false;
  }
  if (p.buf_cnt > p.max_bufs) {
    INFO("WRN:BAM:%d:0x%X: buf_cnt is not valid! buf_cnt=%d, max_bufs=%d.", p.buf_cnt, p.max_bufs);
    return false;
  }
  if (p.buf_cnt == p.max_bufs) {
    INFO("WRN:BAM:%d:0x%X: No space for new buffer descriptor in descriptor FIFO.");
    return false;
  }
  // Writes the CPU's cached bytes to memory before the engine uses the buffer. For a transmit the
  // engine would otherwise send old contents; for a receive a dirty line evicted later could
  // overwrite what the engine had stored.
  if (vekt_mem_cache_clean((uint32_t)(uintptr_t)d->va, d->len, VEKT_CACHE_OP_CLEAN, VEKT_CACHE_DATA) != 0)
    FATAL("FATAL:OS:%d:0x%X: vekt_mem_cache_clean cache flush failed!, va=0x%08X.", d->va);
  // The descriptor's own address travels as user data and comes back in the completion, where
  // tx_cb and rx_cb turn it into a pointer again.
  uint32_t r = bam_pipe_transfer(p.h, d->pa, d->len, ring ? kXferFlags : kXferFlags | BAM_IOVEC_FLAG_NO_SUBMIT,
                                 (uint32_t)(uintptr_t)d);
  if (r != BAM_SUCCESS) FATAL("FATAL:BAM:%d:0x%X: Pipe transfer failed(%d)!, dir=%d.", r, p.dir);
  p.buf_cnt++;
  return true;
}

// Tells the engine of every descriptor queued on the pipe since it was last
// told. Called with no lock of the multiplexer held: the engine may finish
// at once, and its completion takes the locks a transmit holds.
void pipe_ring(pipe_rec &p) {
  // The handle is copied out so that the engine is told after the pipe mutex is released; tx_cb
  // needs that mutex to lower the count.
  bam_pipe_handle h;
  {
    lock l(&p.mutex);
    if (!p.enabled) return;
    h = p.h;
  }
  bam_pipe_submit(h);
}

void rx_cb(bam_result_type r);
void tx_cb(bam_result_type r);

void device_error(bam_result_type r) { FATAL("FATAL:BAM:%d:0x%X: BAM device error! event=%d.", r.event); }

void pipe_setup(pipe_rec &p, uint8_t dir, uint32_t num, bam_callback_fn fn) {
  p.dir = dir;
  p.num = num;
  p.max_bufs = kDescs;
  p.buf_cnt = 0;
  bam_pipe_config_type cfg{};
  cfg.options = kPipeOptions;
  cfg.dir = dir;
  cfg.mode = BAM_MODE_SYSTEM;
  uint32_t pa = 0;
  cfg.desc_base_va = (uint32_t)(uintptr_t)uncached_alloc(kFifoBytes, &pa);
  cfg.desc_base_pa = pa;
  cfg.desc_size = kFifoBytes;
  cfg.evt_thresh = 16;
  bam_callback_type cb{fn, 0};
  p.h = bam_pipe_init(g.dev, num, &cfg, &cb);
  if (!p.h) FATAL("FATAL:BAM:%d:0x%X: bam_pipe_init failed! pipe=%d.", num);
  if (bam_pipe_setirqmode(p.h, 1, kPipeOptions) != BAM_SUCCESS)
    FATAL("FATAL:BAM:%d:0x%X: bam_pipe_setirqmode failed! pipe=%d.", num);
  p.enabled = true;
}

// Runs after a device reset, which discards whatever was queued, so the count starts again from
// zero and the caller has to submit the receive buffers anew.
void pipe_enable(pipe_rec &p) {
  lock l(&p.mutex);
  if (bam_pipe_enable(p.h) != BAM_SUCCESS) FATAL("FATAL:BAM:%d:0x%X: bam_pipe_enable failed! pipe=%d.", p.num);
  p.enabled = true;
  p.buf_cnt = 0;
}

// From here pipe_submit returns false, and a transmit that saw the power as up just before keeps
// its descriptor on the channel's queue for flush_all.
void pipe_disable(pipe_rec &p) {
  lock l(&p.mutex);
  if (bam_pipe_disable(p.h) != BAM_SUCCESS) FATAL("FATAL:BAM:%d:0x%X: bam_pipe_disable failed! pipe=%d.", p.num);
  p.enabled = false;
  p.buf_cnt = 0;
}

// The multiplexer mutex must cover both the push and the submit: rx_cb insists that completions
// arrive in list order, so list and pipe have to be filled in the same order. Overwriting the
// first 8 bytes keeps the header of an earlier packet from being read as a new one.
void rx_submit_locked(bufdesc *d, uint8_t fill) {
  memset(d->va, fill, BAM_DMUX_HDR_SIZE);
  d->len = (uint16_t)kRxBufSize;
  g.rx_submitted.push(d);
  if (!pipe_submit(g.pipes[1], d)) FATAL("FATAL:BAM:%d:0x%X: RX Bufdesc submit failed! bufdesc=0x%08X.", d);
}

// The quiet period starts when the last of the 16 transmit descriptors is back, so queued and
// in-flight transfers both hold it off. Setting the timer again restarts the 500 ms, and the zero
// repeat interval makes it fire once.
void arm_inactivity_locked() {
  if (g.tx_free.count == kDescs && g.pc_allowed) timer_set32(&g.inactivity, kInactivityMs, 0, TIMER_UNIT_MSEC);
}

// Creates the device and pipes the first time and resets and re-enables them on later power-ups;
// both ways end with the receive buffers being submitted. Needs the multiplexer mutex, and the
// vote and remote power must already be on.
void enable_bam_locked() {
  g.enabled = 1;
  if (!g.initialised) {
    g.initialised = 1;
    bam_config_type cfg{};
    cfg.bam_pa = kBamPa;
    cfg.bam_va = kBamPa; // the register block is mapped one to one
    cfg.bam_irq = kBamIrq;
    cfg.reserved[0] = 6;
    cfg.reserved[1] = 0x1000;
    bam_callback_type cb{device_error, 0};
    g.dev = bam_init(&cfg, &cb);
    if (!g.dev) FATAL("FATAL:BAM:%d:0x%X: bam_init failed! pa=0x%08X.", kBamPa);
    pipe_setup(g.pipes[0], BAM_DIR_CONSUMER, kTxPipe, tx_cb);
    pipe_setup(g.pipes[1], BAM_DIR_PRODUCER, kRxPipe, rx_cb);
    if (!g.rx_made) {
      for (bufdesc &d : g.rx) {
        auto *raw = static_cast<uint8_t *>(sys_malloc(kRxAlloc));
        if (!raw)
          FATAL("FATAL:OS:%d:0x%X: Calloc failed count=%d, size=%d, func=%s, line=%d.", 1, kRxAlloc, "enable_bam",
                __LINE__);
        d = bufdesc{};
        // Rounds up to the next multiple of 64, so 0x1004 becomes 0x1040 while 0x1000 stays. The
        // pointer from sys_malloc is not kept, so these buffers stay allocated and are reused over
        // every power cycle.
        d.va = reinterpret_cast<uint8_t *>(((uintptr_t)raw + 63) & ~(uintptr_t)63);
        d.pa = (uint32_t)(uintptr_t)d.va;
        d.cookie = &d;
      }
      g.rx_made = true;
    }
  } else {
    {
      // Both pipe mutexes are held so that nothing is submitted during the reset. They are
      // released before pipe_enable, which takes each of them itself.
      lock a(&g.pipes[0].mutex), b(&g.pipes[1].mutex);
      INFO("INFO:BAM:%d:0x%X: BAM Reseting.");
      if (bam_reset(g.dev) != BAM_SUCCESS) FATAL("FATAL:BAM:%d:0x%X: BAM reset failed!");
      INFO("INFO:BAM:%d:0x%X: BAM Reset done.");
    }
    pipe_enable(g.pipes[0]);
    pipe_enable(g.pipes[1]);
  }
  // The reset emptied the receive pipe, so the list is rebuilt from the array to match what is
  // submitted next.
  g.rx_submitted = desc_list{};
  for (bufdesc &d : g.rx) {
    // A client is still reading this buffer, and giving it to the engine would overwrite the
    // payload. It returns to the pipe later, when bam_dmux_rx_done reaches rx_resubmit.
    if (d.held) {
      INFO("INFO:CORE:%d:0x%X: Client not yet did rx_done! bufdesc=0x%08X, ch=0x%08Xch_id=%d.", &d, d.ch,
           d.ch ? d.ch->id : 0);
      continue;
    }
    d.ch = nullptr;
    rx_submit_locked(&d, 0x4F);
  }
  arm_inactivity_locked();
}

void disable_bam_locked() {
  // Cleared first, before the pipes go down, and also when no device was ever created. A buffer
  // returned from now on is kept out of the pipe by rx_resubmit and picked up again by
  // enable_bam_locked.
  g.enabled = 0;
  if (!g.initialised) return;
  pipe_disable(g.pipes[0]);
  pipe_disable(g.pipes[1]);
  if (bam_reset(g.dev) != BAM_SUCCESS) FATAL("FATAL:BAM:%d:0x%X: BAM reset failed!");
  g.rx_submitted = desc_list{};
}

// --- channels -----------------------------------------------------------

bam_dmux_channel *find_or_make(uint32_t id) {
  lock l(&g.mutex);
  if (!g.channels[id]) {
    auto *c = static_cast<bam_dmux_channel *>(sys_calloc(1, sizeof(bam_dmux_channel)));
    if (!c)
      FATAL("FATAL:OS:%d:0x%X: Calloc failed count=%d, size=%d, func=%s, line=%d.", 1, sizeof(bam_dmux_channel),
            "find_or_make", __LINE__);
    c->id = (uint8_t)id;
    vekt_pimutex_init(&c->mutex);
    g.channels[id] = c;
  }
  return g.channels[id];
}

void destroy(bam_dmux_channel *c) {
  vekt_pimutex_destroy(&c->mutex);
  sys_free(c->pending_cmd);
  sys_free(c);
}

// Clears the client's part and empties the table entry; the caller then
// delivers CLOSED and destroys the record, with no lock held.
struct closed_call {
  bam_dmux_channel *c = nullptr;
  bam_dmux_event_cb cb = nullptr;
  void *priv = nullptr;
};
// The callback and its argument are copied out before the fields are cleared, since CLOSED has to
// be delivered after the channel mutex is released. Once the table entry is empty, a new open of
// the same id builds a fresh record while this one is being finished.
closed_call detach_locked(bam_dmux_channel *c) {
  closed_call out{c, c->event_cb, c->priv};
  c->local = kClosed;
  c->event_cb = nullptr;
  c->tx_done_cb = nullptr;
  c->rx_cb = nullptr;
  c->priv = nullptr;
  {
    lock l(&g.mutex);
    g.channels[c->id] = nullptr;
  }
  {
    lock m(&g.mask_mutex);
    g.pending_mask &= ~(1u << c->id);
    g.blocked_mask &= ~(1u << c->id);
  }
  return out;
}
void finish_close(const closed_call &cc) {
  // The handle is still valid during this callback and is freed right after it. A channel that
  // only the remote had opened has no callback here, so its record simply goes.
  if (cc.cb) cc.cb(cc.c, cc.priv, BAM_DMUX_EVENT_CLOSED, nullptr);
  destroy(cc.c);
}

// Hands the channel's queue to the transmit pipe, the engine told once for
// all of it; channel mutex held. With to_ring the engine is not told: the
// caller rings the pipe once it has let go of its locks, and *to_ring says
// whether there is anything to ring for.
void submit_queue(bam_dmux_channel *c, bool *to_ring = nullptr) {
  bool queued = false;
  // Each descriptor is submitted while still at the head and unlinked only once the pipe has
  // accepted it, so a refused one keeps its place in the order. Its completion needs the channel
  // mutex held here, so the links cannot be reused before the unlink.
  while (bufdesc *d = c->txq.head) {
    if (!pipe_submit(g.pipes[0], d, false)) {
      INFO("WRN:CORE:%d:0x%X: TX FIFO full! channel_id=%d, ch=0x%08X.", c->id, c);
      break;
    }
    c->txq.unlink(d);
    queued = true;
  }
  // This is the only place that writes *to_ring. When the power is down queue_tx never gets here,
  // so the caller must set it to false beforehand.
  if (to_ring) *to_ring = queued;
  else if (queued) pipe_ring(g.pipes[0]);
}

// Queues one transfer; channel mutex held. False when no descriptor was free.
// to_ring as for submit_queue.
bool queue_tx(bam_dmux_channel *c, void (*done)(bufdesc *), uint8_t *buf, uint16_t len, void *cookie,
              bool *to_ring = nullptr) {
  bufdesc *d;
  bool up;
  {
    lock l(&g.mutex);
    up = power_up_locked();
    // Only the unvoted state may vote, because vote_locked treats a request made during an
    // unanswered one as fatal. While an unvote is under way the transfer just waits, and the
    // POWER_OFF event votes again on its behalf.
    if (g.vote == POWER_UNVOTED_STATE) vote_locked(true);
    d = g.tx_free.pop();
    if (!d) {
      INFO("WRN:CORE:%d:0x%X: TX bufdesc get failed, bufdescs are full channel_id=%d.", c->id);
      return false;
    }
    // Stopping the timer under the same lock as the pop closes the gap with an expiry already
    // running: bam_dmux_inactivity_expired then counts 15 free descriptors instead of 16 and
    // leaves the vote in place.
    timer_clr32(&g.inactivity, TIMER_UNIT_MSEC);
  }
  d->ch = static_cast<channel_rec *>(c);
  d->done = done;
  d->va = buf;
  d->pa = (uint32_t)(uintptr_t)buf;
  d->len = len;
  d->cookie = cookie;
  d->status = 0;
  DBG("DBG:CORE:%d:0x%X: TX ch=%d cmd=%d len=%d.", c->id, buf[3], len);
  c->txq.push(d);
  // Without power the transfer stays on the channel's queue and still counts as accepted.
  // flush_all sends it once both votes are on.
  if (up) submit_queue(c, to_ring);
  return true;
}

// Another thread may take the descriptor as soon as the lock is released, so callers copy out
// whatever they still need from it first.
void release_tx(bufdesc *d) {
  lock l(&g.mutex);
  d->ch = nullptr;
  g.tx_free.push(d);
  arm_inactivity_locked();
}

void cmd_done(bufdesc *d);
void data_done(bufdesc *d);

// Sends a control command; channel mutex held.
void tx_cmd(bam_dmux_channel *c, uint8_t cmd, uint8_t options) {
  auto *hdr = static_cast<uint8_t *>(sys_malloc(BAM_DMUX_HDR_SIZE));
  if (!hdr)
    FATAL("FATAL:OS:%d:0x%X: Calloc failed count=%d, size=%d, func=%s, line=%d.", 1, BAM_DMUX_HDR_SIZE, "tx_cmd",
          __LINE__);
  put(hdr, cmd, options, c->id, 0);
  sys_free(c->pending_cmd);
  c->pending_cmd = nullptr;
  if (queue_tx(c, cmd_done, hdr, BAM_DMUX_HDR_SIZE, nullptr)) return;
  c->pending_cmd = hdr;
  lock m(&g.mask_mutex);
  g.pending_mask |= 1u << c->id;
}

// Sends the channel's waiting command again; channel mutex held.
void retry_pending(bam_dmux_channel *c) {
  if (!c->pending_cmd) return;
  // An open that never left while the remote closed meanwhile is not sent
  // to a closed remote; it stays as the mark a local close looks for, and
  // a new remote open is answered afresh.
  if (c->local == kOpening && c->remote != 2) return;
  // The buffer leaves pending_cmd before it is queued, so it belongs to either the channel or the
  // transfer, never both. If queueing fails, pointer and mask bit are put back together.
  uint8_t *hdr = c->pending_cmd;
  c->pending_cmd = nullptr;
  {
    lock m(&g.mask_mutex);
    g.pending_mask &= ~(1u << c->id);
  }
  if (queue_tx(c, cmd_done, hdr, BAM_DMUX_HDR_SIZE, nullptr)) return;
  c->pending_cmd = hdr;
  lock m(&g.mask_mutex);
  g.pending_mask |= 1u << c->id;
}

// The local size is announced only to a remote that announced its own; any other gets options of
// 0.
uint8_t answer_options(const bam_dmux_channel *c) { return c->remote_announced ? BAM_DMUX_OPT_ANSWER : 0; }

bam_dmux_channel *channel_at(uint32_t id) {
  lock l(&g.mutex);
  return g.channels[id];
}

void data_done(bufdesc *d) {
  bam_dmux_channel *c = d->ch;
  // Everything is copied while the descriptor is still ours, because release_tx makes it free for
  // another transmit before the client is called.
  void *cookie = d->cookie, *buf = d->va;
  uint16_t len = d->len;
  int32_t status = d->status;
  bam_dmux_tx_done_cb cb;
  bam_dmux_handle h = c;
  void *priv;
  {
    lock l(&c->mutex);
    // The test keeps an unsigned zero from wrapping to 4294967295.
    if (c->tx_outstanding) c->tx_outstanding--;
    if (status) {
      INFO("ERR:CORE:%d:0x%X: TX failed! ch_id=%d, status=%d.", c->id, status);
      c->tx_blocked = 1;
      lock m(&g.mask_mutex);
      g.blocked_mask |= 1u << c->id;
    }
    cb = c->tx_done_cb;
    priv = c->priv;
  }
  release_tx(d);
  // The pointer and length are those of the whole transfer, header included: a packet sent with
  // data_len 100 is reported here with 108. With no lock held, the client may transmit again from
  // this callback.
  if (cb) cb(h, priv, cookie, buf, len, status);
}

// Moves the channel on once its command has left, finding out which command it was by parsing the
// header again. A finished open turns opening into open, and a finished close removes the channel.
// Events are gathered under the lock and delivered at the end.
void cmd_done(bufdesc *d) {
  bam_dmux_channel *c = d->ch;
  uint8_t *hdr = d->va;
  parsed p = parse(hdr, BAM_DMUX_HDR_SIZE);
  if (p.v != ok || p.hdr.ch_id != c->id || (p.hdr.cmd != 1 && p.hdr.cmd != 2 && p.hdr.cmd != 4))
    FATAL("FATAL:CORE:%d:0x%X: bufdesc or cmd header corrupted! bufdesc=0x%08X.", d);
  bam_dmux_event_cb ev = nullptr;
  void *priv = nullptr;
  uint32_t max = 0;
  closed_call cc;
  {
    lock l(&c->mutex);
    if (d->status) {
      c->pending_cmd = hdr;
      lock m(&g.mask_mutex);
      g.pending_mask |= 1u << c->id;
      release_tx(d);
      return;
    }
    if (c->pending_cmd && c->pending_cmd != hdr)
      FATAL("FATAL:CORE:%d:0x%X: Pending cmd(0x%08X) is not same as current cmd(0x%08X)! channel_id=%d.",
            c->pending_cmd, hdr, c->id);
    c->pending_cmd = nullptr;
    {
      lock m(&g.mask_mutex);
      g.pending_mask &= ~(1u << c->id);
    }
    if (p.hdr.cmd != BAM_DMUX_CMD_CLOSE) {
      if (c->local == kOpening) {
        c->local = kOpen;
        // OPENED needs both sides open. The size is copied to the stack, so the data pointer given
        // to the client is good only during the callback.
        if (c->remote == 2) ev = c->event_cb, priv = c->priv, max = c->remote_max_rx_buf_size;
      } else if (c->local == kClosing) {
        tx_cmd(c, BAM_DMUX_CMD_CLOSE, 0);
      } else {
        FATAL("FATAL:CORE:%d:0x%X: channel local state is invalid! ch=0x%08X, state=%d, cmd=%d.", c, c->local,
              p.hdr.cmd);
      }
    } else {
      if (c->local != kClosing)
        FATAL("FATAL:CORE:%d:0x%X: channel local state is invalid! ch=0x%08X, state=%d, cmd=%d.", c, c->local,
              p.hdr.cmd);
      cc = detach_locked(c);
    }
  }
  // The header and descriptor go back before any event is delivered, so a client that transmits
  // from OPENED can already use that descriptor, and the channel is not destroyed while a
  // descriptor still points to it.
  sys_free(hdr);
  release_tx(d);
  if (ev) ev(c, priv, BAM_DMUX_EVENT_OPENED, &max);
  if (cc.c) finish_close(cc);
}

// After every transmit completion: commands waiting first, then blocked
// channels.
void after_tx() {
  uint32_t pending, blocked;
  {
    // The masks are copied so that no mask lock is held while channel locks are taken. A channel
    // may have changed since, so its own state is tested again under its mutex.
    lock m(&g.mask_mutex);
    pending = g.pending_mask;
    blocked = g.blocked_mask;
  }
  if (pending) {
    for (uint32_t id = 0; id < BAM_DMUX_MAX_CHANNELS; id++) {
      if (!(pending & (1u << id))) continue;
      bam_dmux_channel *c = channel_at(id);
      if (!c) continue;
      lock l(&c->mutex);
      retry_pending(c);
    }
    // Commands get the freed descriptors before data does. Blocked channels are not forgotten: the
    // completion of a retried command comes through here again.
    return;
  }
  if (!blocked) return;
  for (uint32_t id = 0; id < BAM_DMUX_MAX_CHANNELS; id++) {
    if (!(blocked & (1u << id))) continue;
    bam_dmux_channel *c = channel_at(id);
    if (!c) continue;
    bam_dmux_event_cb ev = nullptr;
    void *priv = nullptr;
    {
      lock l(&c->mutex);
      if (!c->tx_blocked) continue;
      // Flag and bit are cleared before the event, so a client whose transmit from TX_RESUME is
      // refused marks itself blocked again and the mark survives.
      c->tx_blocked = 0;
      {
        lock m(&g.mask_mutex);
        g.blocked_mask &= ~(1u << id);
      }
      if (open_both(c)) ev = c->event_cb, priv = c->priv;
    }
    if (ev) ev(c, priv, BAM_DMUX_EVENT_TX_RESUME, nullptr);
  }
}

void tx_cb(bam_result_type r) {
  if (r.event == BAM_EVENT_ERROR) FATAL("FATAL:BAM:%d:0x%X: BAM TX error! event=%d.", r.event);
  if (r.event != BAM_EVENT_EOT) {
    INFO("WRN:BAM:%d:0x%X: TX done callback unhandled event=%d.", r.event);
    return;
  }
  {
    pipe_rec &p = g.pipes[0];
    lock l(&p.mutex);
    if (!p.buf_cnt || p.buf_cnt > p.max_bufs)
      FATAL("FATAL:BAM:%d:0x%X: TX buf_cnt has invalid value. buf_cnt=%d, max_bufs=%d.", p.buf_cnt, p.max_bufs);
    // The slot is given back before the done function runs, so that whatever it or after_tx
    // submits finds room in the pipe.
    p.buf_cnt--;
  }
  auto *d = reinterpret_cast<bufdesc *>((uintptr_t)r.user_data);
  bool mine = d >= g.tx && d < g.tx + kDescs;
  // The engine's report must agree with the descriptor on address and length before its function
  // pointer is followed. The length is in the low 16 bits of the descriptor word.
  if (!mine || !d->done || !d->va || d->pa != r.buf_pa || d->len != (r.desc_word & 0xFFFF) || !d->ch)
    FATAL("FATAL:CORE:%d:0x%X: Invalid bufdesc! bufdesc=0x%08X.", d);
  d->status = 0;
  // Leads to data_done or cmd_done, which release the descriptor, so it must not be touched after
  // this.
  d->done(d);
  after_tx();
}

void rx_resubmit(bufdesc *d) {
  lock l(&g.mutex);
  d->ch = nullptr;
  d->held = false;
  // With the engine off the descriptor is merely marked as not held. The next enable_bam_locked
  // goes through the whole array and submits it.
  if (!g.enabled) {
    INFO("WRN:CORE:%d:0x%X: RX buffer descriptor submit failed due to BAM not ready!bam_state=%d, local_vote=%d, "
         "remote_power=%d",
         g.enabled, g.vote, g.remote_power);
    return;
  }
  memset(d->va, 0x44, BAM_DMUX_HDR_SIZE);
  d->len = (uint16_t)kRxBufSize;
  g.rx_submitted.push(d);
  if (!pipe_submit(g.pipes[1], d)) FATAL("FATAL:CORE:%d:0x%X: RX buffer descriptor submit failed!");
}

// The remote opens first and the local side answers. If no client has opened yet, the record just
// remembers the remote's state until bam_dmux_open sends the answer. A second open without a close
// between is fatal.
void remote_open(const parsed &p) {
  bam_dmux_channel *c = find_or_make(p.hdr.ch_id);
  lock l(&c->mutex);
  if (c->remote == 2)
    FATAL("FATAL:CORE:%d:0x%X: Channel is already opened from remote!  ch_id=%d, ch=0x%08X.", c->id, c);
  c->remote = 2;
  if (p.hdr.cmd == BAM_DMUX_CMD_OPEN) {
    // Remembered so that a later local open answers with the same kind of open command.
    c->remote_pc = 1;
  } else {
    c->remote_pc = 0;
    lock m(&g.mutex);
    // A single channel opened this way stops the idle unvote for the whole multiplexer. Closing
    // the channel does not restore it; only bam_dmux_init sets the flag again.
    g.pc_allowed = 0;
  }
  // With no announcement the limit keeps its value, which is zero on a new record, and bam_dmux_tx
  // then refuses every length.
  if (p.hdr.options & BAM_DMUX_OPT_SIZE_PRESENT) {
    c->remote_announced = 1;
    c->remote_max_rx_buf_size = (uint16_t)p.max_rx; // at most 16384
  }
  if (c->local == kOpening) tx_cmd(c, p.hdr.cmd, answer_options(c));
}

// With no local client the record is removed at once. Otherwise it stays and the client is told,
// so that it can close its own side.
void remote_close(const parsed &p) {
  bam_dmux_channel *c = channel_at(p.hdr.ch_id);
  if (!c)
    FATAL("FATAL:CORE:%d:0x%X: Channel is already closed from remote!  ch_id=%d, bam_dmux_channels[ch_id]=0x%08X.",
          p.hdr.ch_id, c);
  closed_call cc;
  bam_dmux_event_cb ev = nullptr;
  void *priv = nullptr;
  {
    lock l(&c->mutex);
    if (c->remote != 2)
      FATAL("FATAL:CORE:%d:0x%X: Channel is already closed from remote!  ch_id=%d, ch=0x%08X.", c->id, c);
    c->remote = 0;
    if (c->local == kClosed) {
      cc = detach_locked(c);
    } else {
      // A local open still waiting for a descriptor never reached the
      // remote: retries skip it from now on (retry_pending), so that the
      // channel stays "opening, remote closed, command pending" for a close.
      if (c->local == kOpening && c->pending_cmd) {
        // The bit has to go because retry_pending skips this command without clearing it. If it
        // stayed set, after_tx would return at its pending branch every time and blocked channels
        // would never resume.
        lock m(&g.mask_mutex);
        g.pending_mask &= ~(1u << c->id);
      }
      ev = c->event_cb, priv = c->priv;
    }
  }
  if (cc.c) finish_close(cc);
  else if (ev) ev(c, priv, BAM_DMUX_EVENT_REMOTE_CLOSED, nullptr);
}

void rx_cb(bam_result_type r) {
  if (r.event == BAM_EVENT_ERROR) FATAL("FATAL:BAM:%d:0x%X: BAM RX error! event=%d.", r.event);
  if (r.event != BAM_EVENT_EOT) {
    INFO("WRN:BAM:%d:0x%X: RX callback unhandled event=%d.", r.event);
    return;
  }
  {
    pipe_rec &p = g.pipes[1];
    lock l(&p.mutex);
    if (!p.buf_cnt || p.buf_cnt > p.max_bufs)
      FATAL("FATAL:BAM:%d:0x%X: RX buf_cnt has invalid value. buf_cnt=%d, max_bufs=%d.", p.buf_cnt, p.max_bufs);
    p.buf_cnt--;
  }
  auto *d = reinterpret_cast<bufdesc *>((uintptr_t)r.user_data);
  uint32_t received = r.desc_word & 0xFFFF;
  bool mine = d >= g.rx && d < g.rx + kDescs;
  // The engine's length is bounded by the buffer it was given.
  if (!mine || d->pa != r.buf_pa || received < BAM_DMUX_HDR_SIZE || received > kRxBufSize)
    FATAL("FATAL:CORE:%d:0x%X: Invalid bufdesc! bufdesc=0x%08X.", d);
  {
    lock l(&g.mutex);
    // The pipe completes buffers in the order they were submitted, so anything but the oldest
    // means that list and engine no longer agree.
    if (g.rx_submitted.head != d)
      FATAL("FATAL:CORE:%d:0x%X: Head bufdesc is not same as current one! bufdesc=0x%08X, head_bufdesc=0x%08X.", d,
            g.rx_submitted.head);
    g.rx_submitted.unlink(d);
  }
  // Drops cached lines over the received bytes before the first read, or the CPU might parse what
  // was there before the engine wrote. The length was bounded above, so this stays within the
  // buffer.
  if (vekt_mem_cache_clean((uint32_t)(uintptr_t)d->va, received, VEKT_CACHE_OP_INVALIDATE, VEKT_CACHE_DATA) != 0)
    FATAL("FATAL:OS:%d:0x%X: vekt_mem_cache_clean cache invalidate failed!, va=0x%08X.", d->va);
  parsed p = parse(d->va, received);
  if (p.v == bad_header) {
    INFO("ERR:CORE:%d:0x%X: Invalid header! magic=0x%X, ch_id=%d.", p.hdr.magic, p.hdr.ch_id);
    rx_resubmit(d);
    return;
  }
  DBG("DBG:CORE:%d:0x%X: RX magic=0x%X, cmd=%d, pad=%d, ch_id=%d, len=%d.", p.hdr.magic, p.hdr.cmd, p.hdr.pad_len,
      p.hdr.ch_id, p.hdr.len);
  if (p.v == bad_cmd) {
    INFO("ERR:CORE:%d:0x%X: Invalid cmd! cmd=%d.", p.hdr.cmd);
    rx_resubmit(d);
    return;
  }
  // Commands are handled from the parsed copy, and their buffer goes straight back to the pipe.
  // The length verdict is tested only after them, as it concerns data packets.
  if (p.hdr.cmd == BAM_DMUX_CMD_OPEN || p.hdr.cmd == BAM_DMUX_CMD_OPEN_NO_PC) {
    remote_open(p);
    rx_resubmit(d);
    return;
  }
  if (p.hdr.cmd == BAM_DMUX_CMD_CLOSE) {
    remote_close(p);
    rx_resubmit(d);
    return;
  }
  if (p.v == bad_len) {
    INFO("ERR:CORE:%d:0x%X: Data cmd len is not invalid! len=%d, received=%d.", p.hdr.len, received);
    rx_resubmit(d);
    return;
  }
  bam_dmux_channel *c = channel_at(p.hdr.ch_id);
  if (!c) {
    INFO("ERR:CORE:%d:0x%X: Channel is not opened! ch_id=%d.", p.hdr.ch_id);
    rx_resubmit(d);
    return;
  }
  bam_dmux_rx_cb cb = nullptr;
  void *priv = nullptr;
  {
    lock l(&c->mutex);
    if (!open_both(c) || !c->rx_cb) {
      INFO("ERR:CORE:%d:0x%X: Channel is not opened completely! ch_id=%d, local=%d, remote=%d.", c->id, c->local,
           c->remote);
    } else {
      d->ch = static_cast<channel_rec *>(c);
      // Marked under the channel mutex before the client is called, so bam_dmux_rx_done is
      // accepted even from inside the receive callback.
      d->held = true;
      c->rx_held++;
      c->rx_total++;
      cb = c->rx_cb;
      priv = c->priv;
    }
  }
  if (!cb) {
    rx_resubmit(d);
    return;
  }
  // The descriptor serves as the token, and the buffer stays out of the pipe until the client
  // returns it. A client that keeps all 16 leaves the engine nowhere to receive.
  cb(c, priv, d, d->va + BAM_DMUX_HDR_SIZE, (uint16_t)p.payload);
}

// Every channel's queue and waiting command, in channel order.
void flush_all() {
  for (uint32_t id = 0; id < BAM_DMUX_MAX_CHANNELS; id++) {
    bam_dmux_channel *c = channel_at(id);
    if (!c) continue;
    lock l(&c->mutex);
    {
      // Tested afresh for each channel because the power may go while the earlier ones are being
      // served. What is left stays queued for the next power-up.
      lock m(&g.mutex);
      if (!power_up_locked()) return;
    }
    // The queue goes before the waiting command, so that a close does not overtake data accepted
    // ahead of it.
    submit_queue(c);
    retry_pending(c);
  }
}

void power_to_channels(uint8_t on) {
  for (uint32_t id = 0; id < BAM_DMUX_MAX_CHANNELS; id++) {
    bam_dmux_channel *c = channel_at(id);
    if (!c) continue;
    bam_dmux_event_cb ev = nullptr;
    void *priv = nullptr;
    {
      lock l(&c->mutex);
      if (c->local == kOpening || c->local == kOpen) ev = c->event_cb, priv = c->priv;
    }
    // Each client gets its own copy, so one that writes through the pointer does not change what
    // the next one sees.
    uint8_t v = on;
    if (ev) ev(c, priv, BAM_DMUX_EVENT_POWER, &v);
  }
}

// Needs the multiplexer mutex and a settled vote state; callers check for unvoted or voted first,
// since a request during an unanswered one is fatal.
void vote_locked(bool vote) {
  if (g.vote == POWER_VOTING_STATE || g.vote == POWER_UNVOTING_STATE)
    FATAL("FATAL:POWER:%d:0x%X: Last power vote/unvote is not yet acked. local_vote=%d, remote_power=%d", g.vote,
          g.remote_power);
  // The state changes before the request goes out. The acknowledgement is accepted only in the
  // matching voting or unvoting state and would otherwise be dropped as unexpected.
  g.vote = vote ? POWER_VOTING_STATE : POWER_UNVOTING_STATE;
  uint32_t sent = vote ? bam_dmux_power_vote() : bam_dmux_power_unvote();
  // A refused request leaves nothing to wait for.
  if (!sent) g.vote = vote ? POWER_UNVOTED_STATE : POWER_VOTED_STATE;
}

}  // namespace

void bam_dmux_inactivity_expired(void) {
  lock l(&g.mutex);
  // The conditions are tested again because a transmit may have taken a descriptor between the
  // expiry and this lock.
  if (g.tx_free.count == kDescs && g.vote == POWER_VOTED_STATE && g.pc_allowed) vote_locked(false);
}

namespace {

void inactivity_cb(timer_cb_data_type) { bam_dmux_inactivity_expired(); }

const char *event_name(uint32_t e) {
  switch (e) {
  case POWER_OFF: return "POWER_OFF";
  case POWER_ON: return "POWER_ON";
  case POWER_VOTED: return "POWER_VOTED";
  case POWER_UNVOTED: return "POWER_UNVOTED";
  case POWER_FATAL: return "POWER_FATAL";
  default: return "UNKNOWN";
  }
}
const char *vote_name(uint8_t v) {
  // The order must follow the values of the POWER_..._STATE constants, 0 to 3.
  static const char *const kNames[] = {"POWER_UNVOTED", "POWER_UNVOTING", "POWER_VOTING", "POWER_VOTED"};
  return v < 4 ? kNames[v] : "UNKNOWN";
}

}  // namespace

// Joins the two halves of the handshake, in whichever order they come. If a transmit voted first,
// POWER_VOTED only records the vote and the later POWER_ON enables the engine. If the remote came
// first, POWER_ON makes this side vote and POWER_VOTED enables it. Clients and queues are served
// after the mutex is released.
extern "C" void bam_dmux_power_event(uint32_t event) {
  int power_change = -1;
  bool flush = false;
  {
    lock l(&g.mutex);
    INFO("INFO:CORE:%d:0x%X: Power enter event=%s, local_state=%s, remote_state=%s.", event_name(event),
         vote_name(g.vote), g.remote_power ? "POWER_ON" : "POWER_OFF");
    // Has to come before the range check, which would otherwise log 0xDEAD as unknown and ignore
    // it.
    if (event == POWER_FATAL) FATAL("FATAL:CORE:%d:0x%X: Power fatal event! event=%d.", event);
    bool unexpected = (event == POWER_OFF && g.remote_power == POWER_OFF) ||
                      (event == POWER_ON && g.remote_power == POWER_ON) ||
                      (event == POWER_UNVOTED && g.vote != POWER_UNVOTING_STATE) ||
                      (event == POWER_VOTED && g.vote != POWER_VOTING_STATE);
    if (event > POWER_UNVOTED) {
      INFO("ERR:CORE:%d:0x%X: Unknown Power event! event=%d.", event);
      return;
    }
    if (unexpected) {
      INFO("WRN:CORE:%d:0x%X: Unexpected power event=%d, local_vote=%d, remote_power=%d.", event, g.vote,
           g.remote_power);
      return;
    }
    switch (event) {
    case POWER_OFF: g.remote_power = POWER_OFF; break;
    case POWER_ON: g.remote_power = POWER_ON; break;
    case POWER_VOTED: g.vote = POWER_VOTED_STATE; break;
    case POWER_UNVOTED: g.vote = POWER_UNVOTED_STATE; break;
    default: break;
    }
    if (g.remote_power == POWER_ON) {
      if (g.vote == POWER_VOTED_STATE) {
        if (!g.enabled) {
          enable_bam_locked();
          power_change = 1;
        }
        // Set even when the engine was already on: if the remote stayed powered through an unvote
        // and a new vote, transfers queued meanwhile still have to go out.
        flush = true;
      } else if (event == POWER_ON && g.vote == POWER_UNVOTED_STATE) {
        vote_locked(true);
      }
    }
    if (event == POWER_OFF) {
      if (g.enabled) {
        disable_bam_locked();
        power_change = 0;
      }
      // Serves transfers queued while the unvote was in progress, when queue_tx could not vote. If
      // a vote has started since, the state is no longer unvoted and no second request is made.
      if (g.tx_free.count != kDescs && g.vote == POWER_UNVOTED_STATE) vote_locked(true);
    }
    INFO("INFO:CORE:%d:0x%X: Power exit event=%s, local_state=%s, remote_state=%s tx_flush=%d.", event_name(event),
         vote_name(g.vote), g.remote_power ? "POWER_ON" : "POWER_OFF", flush);
  }
  // Clients hear of the power change before queued traffic is released. The value -1 means that
  // the engine's state did not change.
  if (power_change >= 0) power_to_channels((uint8_t)power_change);
  if (flush) flush_all();
}

extern "C" void bam_dmux_init(void) {
  // A heap log must be one ULog manages: without the flag it is refused and
  // every line of the multiplexer and the handshake is lost.
  constexpr uint32_t kLogFlags = ULOG_FLAG_HEAP | ULOG_FLAG_READABLE | ULOG_FLAG_MANAGED;
  ULogFront_CreateLog(&bam_dmux_info_log, "BAM_DMUX_INFO", kLogSize, kLogFlags, ULOG_LOCK_OS);
  ULogFront_CreateLog(&bam_dmux_dbg_log, "BAM_DMUX_DBG", kLogSize, kLogFlags, ULOG_LOCK_OS);
  // The timer service may outlive a kernel run that ended with this timer
  // armed: the timer is let go before it is forgotten, or its record stays
  // in use and fires into this start.
  timer_undef(&g.inactivity);
  // Must come before the mutexes are set up and the free list is filled, as it wipes them along
  // with everything else.
  g = mux_state{};
  vekt_pimutex_init(&g.mask_mutex);
  vekt_pimutex_init(&g.mutex);
  vekt_pimutex_init(&g.pipes[0].mutex);
  vekt_pimutex_init(&g.pipes[1].mutex);
  if (timer_def(&g.inactivity, nullptr, TIMER_NOTIFY_DATA_CB, reinterpret_cast<void *>(inactivity_cb), 0) != TIMER_OK)
    FATAL("FATAL:OS:%d:0x%X: timer_def_osal failed!, cb=0x%X, cb_ctx=0x%X, ret=%d.", inactivity_cb, 0, 1);
  for (bufdesc &d : g.tx) g.tx_free.push(&d);
  g.pc_allowed = 1;
  // Comes last, when the mutexes, timer and free list that a power event relies on are ready.
  bam_dmux_power_init();
}

// Returns 0 once the request is recorded, not once the channel is usable; the client waits for
// OPENED. Returns -1 for a bad argument and -2 when the local side is not closed. The options
// argument is ignored.
extern "C" int32_t bam_dmux_open(uint32_t ch_id, void *priv, uint32_t, bam_dmux_event_cb event_cb,
                                 bam_dmux_tx_done_cb tx_done_cb, bam_dmux_rx_cb rx_cb, bam_dmux_handle *handle) {
  if (ch_id >= BAM_DMUX_MAX_CHANNELS || !event_cb || !tx_done_cb || !rx_cb || !handle) {
    INFO("ERR:CORE:%d:0x%X: Invalid arguments!");
    return -1;
  }
  bam_dmux_channel *c = find_or_make(ch_id);
  {
    lock l(&c->mutex);
    if (c->local != kClosed) {
      INFO("ERR:CORE:%d:0x%X: Channel is already opened!");
      return -2;
    }
    *handle = c;
    c->priv = priv;
    c->event_cb = event_cb;
    c->tx_done_cb = tx_done_cb;
    c->rx_cb = rx_cb;
    c->local = kOpening;
    // Answers a remote that opened first. If it has not, nothing is sent now and remote_open sends
    // the command later.
    if (c->remote == 2) tx_cmd(c, c->remote_pc ? BAM_DMUX_CMD_OPEN : BAM_DMUX_CMD_OPEN_NO_PC, answer_options(c));
  }
  bool up;
  {
    lock l(&g.mutex);
    up = g.vote == POWER_VOTED_STATE && g.remote_power == POWER_ON;
  }
  // power_to_channels reports changes only, so a client that opens while the power is already on
  // is told here.
  if (up) {
    uint8_t on = 1;
    event_cb(c, priv, BAM_DMUX_EVENT_POWER, &on);
  }
  return 0;
}

namespace {

// bam_dmux_tx under the channel mutex; *to_ring as for submit_queue.
int32_t tx_locked(bam_dmux_channel *c, void *cookie, void *data, uint16_t data_len, bool *to_ring) {
  // The limit is the size the remote announced, at most 16384, so adding the 8 header bytes later
  // gives at most 16392 and cannot overflow 16 bits.
  if (data_len > c->remote_max_rx_buf_size) {
    INFO("ERR:CORE:%d:0x%X: Invalid data length! remote_max_rx_buf_size=%d, data_len=%d.", c->remote_max_rx_buf_size,
         data_len);
    return -1;
  }
  uint32_t sig;
  // Copied rather than read through a pointer, since nothing requires the buffer to be aligned. A
  // successful send overwrites the signature with the header, so a client must write it again
  // before reusing the buffer.
  memcpy(&sig, data, 4);
  if (sig != BAM_DMUX_HEADROOM_SIG) {
    INFO("ERR:CORE:%d:0x%X: No headroom is reserverd! resv_sig=0x%08X, expected_sig=0x%08X.", sig,
         BAM_DMUX_HEADROOM_SIG);
    return -4;
  }
  if (!open_both(c)) {
    INFO("ERR:CORE:%d:0x%X: Invalid channel state! local=%d, remote=%d.", c->local, c->remote);
    return -2;
  }
  auto *buf = static_cast<uint8_t *>(data);
  uint8_t reserved[BAM_DMUX_HDR_SIZE];
  memcpy(reserved, buf, sizeof reserved);
  put(buf, BAM_DMUX_CMD_DATA, 0, c->id, data_len);
  if (!queue_tx(c, data_done, buf, (uint16_t)(data_len + BAM_DMUX_HDR_SIZE), cookie, to_ring)) {
    // Refused: the buffer is the caller's again, as it was, so that the
    // same packet can be sent once the channel resumes.
    memcpy(buf, reserved, sizeof reserved);
    c->tx_blocked = 1;
    lock m(&g.mask_mutex);
    g.blocked_mask |= 1u << c->id;
    return -3;
  }
  // Clears an old mark after a successful send, so that the next completion does not send a
  // TX_RESUME nobody is waiting for.
  c->tx_blocked = 0;
  {
    lock m(&g.mask_mutex);
    g.blocked_mask &= ~(1u << c->id);
  }
  // Raised with the channel mutex still held; data_done needs that mutex, so it cannot lower the
  // count first.
  c->tx_outstanding++;
  c->tx_total++;
  return 0;
}

}  // namespace

// On 0 the buffer belongs to the multiplexer until the done callback. On any other result it stays
// with the caller: -1 is a bad argument or length, -2 a channel not open on both sides, -3 no free
// descriptor and a TX_RESUME to wait for, -4 a missing signature.
extern "C" int32_t bam_dmux_tx(bam_dmux_handle c, void *cookie, void *data, uint16_t data_len) {
  if (!c || !data || !data_len) return -1;
  bool to_ring = false;
  int32_t rc;
  {
    lock l(&c->mutex);
    rc = tx_locked(c, cookie, data, data_len, &to_ring);
  }
  // The engine hears of the packet only now: a completion it reports at
  // once finds the channel free instead of waiting for this thread.
  if (to_ring) pipe_ring(g.pipes[0]);
  return rc;
}

extern "C" int32_t bam_dmux_rx_done(bam_dmux_handle c, void *rx_token) {
  auto *d = static_cast<bufdesc *>(rx_token);
  // The token is checked against the descriptor array before it is followed. Returning one twice
  // gives -1, because the first return cleared its channel and held mark.
  bool mine = d >= g.rx && d < g.rx + kDescs;
  if (!c || !d || !mine || !d->va || !d->len || d->ch != c || !d->held) {
    INFO("ERR:CORE:%d:0x%X: Invalid arguments! ch=0x%08X, bufdesc=0x%08X.", c, d);
    return -1;
  }
  {
    lock l(&c->mutex);
    if (c->rx_held) c->rx_held--;
  }
  rx_resubmit(d);
  return 0;
}

// Normally CLOSED arrives later, when the close command has gone out. If the open never left and
// the remote has closed, nothing needs sending, and CLOSED is delivered before this returns.
// Either way the handle is dead after that event. A channel already closing gives -2.
extern "C" int32_t bam_dmux_close(bam_dmux_handle c) {
  if (!c) return -1;
  closed_call cc;
  {
    lock l(&c->mutex);
    if (c->local != kOpening && c->local != kOpen) return -2;
    if (c->local == kOpening && c->remote != 2 && c->pending_cmd) {
      sys_free(c->pending_cmd);
      // Cleared because destroy frees pending_cmd again.
      c->pending_cmd = nullptr;
      cc = detach_locked(c);
    } else {
      c->local = kClosing;
      tx_cmd(c, BAM_DMUX_CMD_CLOSE, 0);
    }
  }
  if (cc.c) finish_close(cc);
  return 0;
}

// These three read without the mutex and give a momentary view, which may have changed by the time
// the caller acts on it.
uint8_t bam_dmux_vote_state(void) { return g.vote; }
uint8_t bam_dmux_remote_power(void) { return g.remote_power; }
uint8_t bam_dmux_bam_enabled(void) { return g.enabled; }
