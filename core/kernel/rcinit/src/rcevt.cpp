// Named events and the name space under them: records and waiters in pools
// of 16 that are never returned, found through 31 hash buckets.
#include <string.h>

#include "err.h"
#include "memheap.h"
#include "rcevt_internal.h"
#include "rcinit_hash.h"

namespace {

template <typename T>
struct rcevt_pool {
  rcevt_pool *next;
  T items[kRcevtPoolSize];
};

struct rcevt_globals {
  uint32_t marker; // kRcevtRecordMarker once the one-time set-up has run
  bool heap_pools;
  vekt_mutex_t pool_lock;
  vekt_mutex_t create_lock; // serialises name creation; taken before pool_lock
  rcevt_record *buckets[kRcevtBuckets];
  rcevt_record *free_records;
  rcevt_waiter *free_waiters;
  rcevt_pool<rcevt_record> *record_pools; // newest first, kept for post-mortem
  rcevt_pool<rcevt_waiter> *waiter_pools;
};

rcevt_globals g;
rcevt_pool<rcevt_record> g_record_pool0;
rcevt_pool<rcevt_waiter> g_waiter_pool0;

void chain_records(rcevt_pool<rcevt_record> *pool) {
  for (rcevt_record &r : pool->items) {
    memset(&r, 0, sizeof r);
    r.marker = kRcevtRecordMarker;
    vekt_pimutex_init(&r.lock);
    r.bucket_next = g.free_records;
    g.free_records = &r;
  }
  pool->next = g.record_pools;
  g.record_pools = pool;
}

void chain_waiters(rcevt_pool<rcevt_waiter> *pool) {
  for (rcevt_waiter &w : pool->items) {
    memset(&w, 0, sizeof w);
    w.kind = kWaiterFree;
    w.marker = kRcevtWaiterMarker;
    w.next = g.free_waiters;
    g.free_waiters = &w;
  }
  pool->next = g.waiter_pools;
  g.waiter_pools = pool;
}

// Pool lock held. Running out of both the static pool and the heap leaves
// the rendezvous points of start-up unusable: nothing can go on.
template <typename T>
rcevt_pool<T> *grow() {
  if (!g.heap_pools) ERR_FATAL(0, 0, 0);
  auto *pool = static_cast<rcevt_pool<T> *>(sys_malloc(sizeof(rcevt_pool<T>)));
  if (!pool) ERR_FATAL(sizeof(rcevt_pool<T>), 0, 0);
  return pool;
}

rcevt_record *record_alloc() {
  vekt_pimutex_lock(&g.pool_lock);
  if (!g.free_records) chain_records(grow<rcevt_record>());
  rcevt_record *r = g.free_records;
  g.free_records = r->bucket_next;
  r->bucket_next = nullptr;
  vekt_pimutex_unlock(&g.pool_lock);
  return r;
}

void record_free(rcevt_record *r) {
  vekt_pimutex_lock(&g.pool_lock);
  r->name = nullptr;
  r->bucket_next = g.free_records;
  g.free_records = r;
  vekt_pimutex_unlock(&g.pool_lock);
}

void one_time_init() {
  vekt_pimutex_init(&g.pool_lock);
  vekt_pimutex_init(&g.create_lock);
  g.heap_pools = true;
  memset(g.buckets, 0, sizeof g.buckets);
  chain_records(&g_record_pool0);
  chain_waiters(&g_waiter_pool0);
}

} // namespace

void rcevt_ensure_init() {
  if (g.marker == kRcevtRecordMarker) return;
  // Creating the mutexes is a kernel call and so a preemption point; with
  // preemption held off no other thread can start a second set-up meanwhile.
  TX_THREAD *self = tx_thread_identify();
  UINT old = 0;
  if (self) tx_thread_preemption_change(self, 0, &old);
  if (g.marker != kRcevtRecordMarker) {
    one_time_init();
    g.marker = kRcevtRecordMarker;
  }
  if (self) tx_thread_preemption_change(self, old, &old);
}

rcevt_record *rcevt_find(const char *name) {
  if (!name) return nullptr;
  rcevt_ensure_init();
  vekt_pimutex_lock(&g.pool_lock);
  rcevt_record *r = g.buckets[rcinit_elf_hash(name) % kRcevtBuckets];
  // Names compare with their terminator, so "rci:term:1" never finds a
  // record named "rci:term:10" or the other way round.
  for (; r; r = r->bucket_next)
    if (r->name == name || strcmp(r->name, name) == 0) break;
  vekt_pimutex_unlock(&g.pool_lock);
  return r;
}

rcevt_record *rcevt_find_or_create(const char *name) {
  if (!name) return nullptr;
  rcevt_ensure_init();
  vekt_pimutex_lock(&g.create_lock);
  rcevt_record *r = rcevt_find(name);
  if (!r) {
    r = record_alloc();
    size_t len = strlen(name) + 1;
    char *copy = static_cast<char *>(sys_malloc(len));
    if (!copy) {
      record_free(r);
      r = nullptr;
    } else {
      memcpy(copy, name, len);
      r->name = copy;
      r->count = 0;
      r->state = r->prev_state = 0;
      r->waiters = nullptr;
      vekt_pimutex_lock(&g.pool_lock);
      rcevt_record **bucket = &g.buckets[rcinit_elf_hash(name) % kRcevtBuckets];
      r->bucket_next = *bucket;
      *bucket = r;
      vekt_pimutex_unlock(&g.pool_lock);
    }
  }
  vekt_pimutex_unlock(&g.create_lock);
  return r;
}

rcevt_waiter *rcevt_waiter_alloc() {
  rcevt_ensure_init();
  vekt_pimutex_lock(&g.pool_lock);
  if (!g.free_waiters) chain_waiters(grow<rcevt_waiter>());
  rcevt_waiter *w = g.free_waiters;
  g.free_waiters = w->next;
  vekt_pimutex_unlock(&g.pool_lock);
  w->next = nullptr;
  w->threshold = 0;
  memset(&w->u, 0, sizeof w->u);
  return w;
}

void rcevt_waiter_free(rcevt_waiter *w) {
  vekt_pimutex_lock(&g.pool_lock);
  w->kind = kWaiterFree;
  w->next = g.free_waiters;
  g.free_waiters = w;
  vekt_pimutex_unlock(&g.pool_lock);
}

void rcevt_waiter_unlink(rcevt_record *rec, rcevt_waiter *w) {
  for (rcevt_waiter **p = &rec->waiters; *p; p = &(*p)->next) {
    if (*p == w) {
      *p = w->next;
      w->next = nullptr;
      return;
    }
  }
}

rcevt_waiter *rcevt_sig_register_locked(rcevt_record *rec, uint8_t kind, vekt_signal_t *signal, uint32_t mask,
                                        rcesn_compare_fn compare, uint32_t threshold) {
  for (rcevt_waiter *w = rec->waiters; w; w = w->next) {
    if (w->kind == kind && w->u.sig.signal == signal) {
      w->u.sig.mask = mask;
      w->u.sig.compare = compare;
      w->threshold = threshold;
      return w;
    }
  }
  rcevt_waiter *w = rcevt_waiter_alloc();
  w->kind = kind;
  w->threshold = threshold;
  w->u.sig.signal = signal;
  w->u.sig.mask = mask;
  w->u.sig.compare = compare;
  w->next = rec->waiters;
  rec->waiters = w;
  return w;
}

bool rcevt_sig_unregister_locked(rcevt_record *rec, uint8_t kind, const vekt_signal_t *signal) {
  for (rcevt_waiter *w = rec->waiters; w; w = w->next) {
    if (w->kind == kind && w->u.sig.signal == signal) {
      rcevt_waiter_unlink(rec, w);
      rcevt_waiter_free(w);
      return true;
    }
  }
  return false;
}

ULONG rcevt_ms_to_ticks(uint32_t ms) {
  constexpr uint32_t ms_per_tick = TX_PORT_COUNTS_PER_TICK / VEKT_COUNTS_PER_MS;
  ULONG ticks = ms / ms_per_tick + (ms % ms_per_tick ? 1 : 0);
  return ticks ? ticks : 1;
}

uint32_t rcevt_timer_remaining_ms(TX_TIMER *timer) {
  UINT active = 0;
  ULONG remaining = 0;
  if (tx_timer_info_get(timer, nullptr, &active, &remaining, nullptr, nullptr) != TX_SUCCESS || !active) return 0;
  return remaining * (TX_PORT_COUNTS_PER_TICK / VEKT_COUNTS_PER_MS);
}

// The guard is a kernel timer, not one of the timer services: the framework
// guards its lists from the first group on, before it has started those
// services (it starts them itself), and a kernel timer is never deferred,
// which is what a dedicated non-deferrable group gives.
void rcevt_guard_start(rcevt_record *rec, uint32_t limit_ms, void (*on_expiry)(ULONG)) {
  UINT rc = tx_timer_create(&rec->timer, rec->name, on_expiry, reinterpret_cast<ULONG>(rec),
                            rcevt_ms_to_ticks(limit_ms), 0, TX_AUTO_ACTIVATE);
  if (rc != TX_SUCCESS) ERR_FATAL(rec, rc, limit_ms);
}

uint32_t rcevt_guard_stop(rcevt_record *rec, uint32_t limit_ms) {
  uint32_t left = rcevt_timer_remaining_ms(&rec->timer);
  tx_timer_deactivate(&rec->timer);
  tx_timer_delete(&rec->timer);
  return left < limit_ms ? left : limit_ms;
}

void rcevt_reset() {
  memset(&g, 0, sizeof g);
  memset(&g_record_pool0, 0, sizeof g_record_pool0);
  memset(&g_waiter_pool0, 0, sizeof g_waiter_pool0);
}

uint32_t rcevt_init(void) {
  rcevt_ensure_init();
  return 1;
}

rcevt_handle rcevt_create_name(const char *name) { return rcevt_find_or_create(name); }
rcevt_handle rcevt_search_name(const char *name) { return rcevt_find(name); }
uint32_t rcevt_exists_name(const char *name) { return rcevt_find(name) ? 1 : 0; }

uint32_t rcevt_getcount_handle(rcevt_handle record) {
  rcevt_record *rec = record;
  if (!rec) return 0;
  vekt_pimutex_lock(&rec->lock);
  uint32_t count = rec->count;
  vekt_pimutex_unlock(&rec->lock);
  return count;
}

uint32_t rcevt_getcount_name(const char *name) { return rcevt_getcount_handle(rcevt_find_or_create(name)); }

uint32_t rcevt_getregistrants_handle(rcevt_handle record) {
  rcevt_record *rec = record;
  if (!rec) return 0;
  uint32_t n = 0;
  vekt_pimutex_lock(&rec->lock);
  for (rcevt_waiter *w = rec->waiters; w; w = w->next)
    if (w->kind == kWaiterSignal) ++n;
  vekt_pimutex_unlock(&rec->lock);
  return n;
}

uint32_t rcevt_getregistrants_name(const char *name) {
  return rcevt_getregistrants_handle(rcevt_find_or_create(name));
}

rcevt_handle rcevt_register_sigex_handle(rcevt_handle record, uint32_t kind, const rcevt_sigex_t *waiter) {
  rcevt_record *rec = record;
  if (!rec || kind != RCEVT_SIGEX_TYPE_SIGNAL || !waiter || !waiter->signal) return nullptr;
  vekt_pimutex_lock(&rec->lock);
  rcevt_waiter *w = rcevt_sig_register_locked(rec, kWaiterSignal, waiter->signal, waiter->mask, nullptr, 1);
  vekt_pimutex_unlock(&rec->lock);
  return w ? rec : nullptr;
}

rcevt_handle rcevt_register_sigex_name(const char *name, uint32_t kind, const rcevt_sigex_t *waiter) {
  return rcevt_register_sigex_handle(rcevt_find_or_create(name), kind, waiter);
}

rcevt_handle rcevt_unregister_sigex_handle(rcevt_handle record, uint32_t kind, const rcevt_sigex_t *waiter) {
  rcevt_record *rec = record;
  if (!rec || kind != RCEVT_SIGEX_TYPE_SIGNAL || !waiter) return nullptr;
  vekt_pimutex_lock(&rec->lock);
  bool removed = rcevt_sig_unregister_locked(rec, kWaiterSignal, waiter->signal);
  vekt_pimutex_unlock(&rec->lock);
  return removed ? rec : nullptr;
}

rcevt_handle rcevt_unregister_sigex_name(const char *name, uint32_t kind, const rcevt_sigex_t *waiter) {
  return rcevt_unregister_sigex_handle(rcevt_find_or_create(name), kind, waiter);
}

rcevt_handle rcevt_signal_handle(rcevt_handle record) {
  rcevt_record *rec = record;
  if (!rec) return nullptr;
  vekt_pimutex_lock(&rec->lock);
  rec->count += 1;
  for (rcevt_waiter *w = rec->waiters; w; w = w->next)
    if (w->kind == kWaiterSignal && w->threshold <= rec->count) vekt_signal_set(w->u.sig.signal, w->u.sig.mask);
  vekt_pimutex_unlock(&rec->lock);
  return rec;
}

rcevt_handle rcevt_signal_name(const char *name) { return rcevt_signal_handle(rcevt_find_or_create(name)); }

rcevt_handle rcevt_wait_count_handle(rcevt_handle record, uint32_t value) {
  rcevt_record *rec = record;
  if (!rec) return nullptr;
  auto *signal = static_cast<vekt_signal_t *>(sys_malloc(sizeof(vekt_signal_t)));
  if (!signal) return nullptr;
  if (vekt_signal_init(signal) != 0) {
    sys_free(signal);
    return nullptr;
  }
  vekt_pimutex_lock(&rec->lock);
  bool waiting = rec->count < value && rcevt_sig_register_locked(rec, kWaiterSignal, signal, 1, nullptr, value);
  vekt_pimutex_unlock(&rec->lock);
  // A signal between the unlock and the wait has already set the bit.
  if (waiting) {
    vekt_signal_wait(signal, 1, VEKT_SIGNAL_ANY | VEKT_SIGNAL_CLEAR);
    vekt_pimutex_lock(&rec->lock);
    rcevt_sig_unregister_locked(rec, kWaiterSignal, signal);
    vekt_pimutex_unlock(&rec->lock);
  }
  vekt_signal_destroy(signal);
  sys_free(signal);
  return waiting ? rec : nullptr;
}

rcevt_handle rcevt_wait_count_name(const char *name, uint32_t value) {
  return rcevt_wait_count_handle(rcevt_find_or_create(name), value);
}
