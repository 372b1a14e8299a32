// The sorted list of armed timers with its expiry bins, the records that
// carry armed timers, the first non-deferrable timer and the programming of
// the system timer's match.
#include <string.h>

#include "err.h"
#include "timer_internal.h"

// Keeps armed timers in a linked list sorted by expiry and indexes it with bins, each covering a
// range of expiries, so that an insertion can start near its place. A timer is carried by a record
// from a fixed pool; the record is taken, linked into a list, unlinked and only then freed.
// Insertion and removal also keep the earliest non-deferrable timer current and signal the
// watchers when its expiry changes. The head's expiry is what gets programmed as the match.
// Everything works on the shared timer_state, and records and lists need the main lock held.
timer_state_type timer_state;

namespace {
timer_state_type &g = timer_state;

void set_first_non_defer(timer_active_struct *r);
}  // namespace

void timer_lock_prepare() {
  // Timers may be defined before timer_init: the first of the two creates
  // the locks. Both run on the start-up worker, one after the other.
  if (g.lock_ready) return;
  vekt_pimutex_init(&g.lock);
  vekt_pimutex_init(&g.trace_lock);
  g.lock_ready = true;
}

// Before the image registers the system timer its attach fails: the
// services cannot count, which is fatal as a missing device always was.
static void *system_timer() {
  if (!g.timetick && kernel_system_timer()->attach(&g.timetick) != 0) ERR_FATAL(0, 0, 0);
  return g.timetick;
}

uint64_t timer_now() {
  uint64_t now = 0;
  kernel_system_timer()->read_count(system_timer(), &now);
  return now;
}

uint64_t timer_to_ticks(uint64_t value, timer_unit_type unit) {
  uint64_t ticks = value;
  kernel_system_timer()->to_ticks(system_timer(), value, (uint32_t)unit, &ticks);
  return ticks;
}

uint64_t timer_from_ticks(uint64_t ticks, timer_unit_type unit) {
  uint64_t value = ticks;
  kernel_system_timer()->from_ticks(system_timer(), ticks, (uint32_t)unit, &value);
  return value;
}

void timer_lists_prepare() {
  if (g.lists_ready) return;
  g.lists_ready = true;
  g.active.head = g.active.tail = nullptr;
  // A group may have joined the ring before this runs, so an anchor that is already linked keeps
  // its links.
  if (!g.active.next) g.active.next = &g.active;
  g.free_bins = nullptr;
  for (uint32_t i = kTimerBins; i-- > 0;) {
    g.bins[i] = timer_bin_type{};
    g.bins[i].next = g.free_bins;
    g.free_bins = &g.bins[i];
  }
  g.bins_head = g.bins_tail = nullptr;
  g.active_count = 0;
  g.first_non_defer = nullptr;
  g.match_follows_all = 1;
  g.task_warn_ticks = 19200;
  g.task_fatal_ticks = 0;
  g.slave_warn_ticks = 4687;
  g.slave_fatal_ticks = 0;
}

void timer_pool_prepare() {
  if (g.pool_ready) return;
  g.pool_ready = true;
  queue_init(&g.free_records);
  for (uint32_t i = 0; i < kTimerRecords; i++) {
    timer_active_struct &r = g.records[i];
    memset(&r, 0, sizeof r);
    r.index = i;
    r.record_word = kRecordFree;
    queue_put(&g.free_records, &r);
  }
  g.in_use_count = 0;
}

// ---- records ---------------------------------------------------------------

timer_active_struct *timer_record_of(const timer_type *timer) {
  // The handle is the caller's word: it names a record only when that
  // record is in use and carries this very timer.
  if (!g.pool_ready || timer->handle < 1 || timer->handle > (int32_t)kTimerRecords) return nullptr;
  // Handles count from one: handle 1 names records[0] and 64 names records[63], so a zeroed timer
  // or the -1 left by an expiry names none.
  timer_active_struct *r = &g.records[timer->handle - 1];
  if (r->record_word != kRecordInUse || r->timer != timer) return nullptr;
  return r;
}

timer_active_struct *timer_record_take() {
  auto *r = static_cast<timer_active_struct *>(queue_get(&g.free_records));
  if (!r) ERR_FATAL(kTimerRecords, g.in_use_count, 0);
  uint32_t index = r->index;
  memset(r, 0, sizeof *r);
  r->index = index;
  r->record_word = kRecordInUse;
  g.in_use_count = kTimerRecords - (uint32_t)queue_cnt(&g.free_records);
  return r;
}

void timer_record_free(timer_active_struct *r) {
  if (r->record_word != kRecordInUse) ERR_FATAL(r->index, r->record_word, 0);
  // Must come before the wipe, because set_first_non_defer still reads the old record's expiry to
  // decide whether to signal the watchers.
  if (g.first_non_defer == r) timer_first_non_defer_recompute();
  uint32_t index = r->index;
  memset(r, 0, sizeof *r);
  r->index = index;
  r->record_word = kRecordFree;
  queue_put(&g.free_records, r);
  g.in_use_count = kTimerRecords - (uint32_t)queue_cnt(&g.free_records);
}

// ---- bins ------------------------------------------------------------------

namespace {

// The caller passes neighbours with prev->upper < e < next->lower, so clipping to them never cuts
// e off. With prev ending at 0x493E00, e = 0x4A0000 gives lower 0x020000 and upper 0x4B3E00, and
// the clip then raises lower to 0x493E01. The upper bound is taken before that clip.
timer_bin_type *bin_new(uint64_t e, timer_bin_type *prev, timer_bin_type *next) {
  timer_bin_type *b = g.free_bins;
  if (!b) ERR_FATAL(kTimerBins, 0, 0);
  g.free_bins = b->next;
  *b = timer_bin_type{};
  b->lower = e & ~kBinBits;
  b->upper = b->lower | kBinBits;
  if (prev && b->lower <= prev->upper) b->lower = prev->upper + 1;
  if (next && b->upper >= next->lower) b->upper = next->lower - 1;
  b->prev = prev;
  b->next = next;
  if (prev) prev->next = b; else g.bins_head = b;
  if (next) next->prev = b; else g.bins_tail = b;
  return b;
}

// Bins are in ascending order and do not overlap, so the first one that starts above e shows that
// e lies in a gap, and a new bin goes in front of it.
timer_bin_type *bin_for(uint64_t e) {
  timer_bin_type *b = g.bins_head;
  for (; b; b = b->next) {
    if (b->lower <= e && e <= b->upper) return b;
    if (e < b->lower) return bin_new(e, b->prev, b);
  }
  return bin_new(e, g.bins_tail, nullptr);
}

// On equal expiries first keeps the older record and last takes the newer one, matching the order
// in the list.
void bin_add(timer_bin_type *b, timer_active_struct *r) {
  if (!b->first || r->expiry < b->first->expiry) b->first = r;
  if (!b->last || b->last->expiry <= r->expiry) b->last = r;
  b->count++;
  r->bin = b;
}

// Reads r->next and r->prev, so it must run before the record is unlinked. With more than one
// record in the bin, the neighbour on the inner side belongs to the same bin. An emptied bin goes
// back to the free list.
void bin_remove(timer_active_struct *r) {
  timer_bin_type *b = r->bin;
  if (!b) return;
  r->bin = nullptr;
  if (b->count == 1) {
    b->first = b->last = nullptr;
  } else {
    if (b->first == r) b->first = r->next;
    if (b->last == r) b->last = r->prev;
  }
  if (--b->count > 0) return;
  if (b->prev) b->prev->next = b->next; else g.bins_head = b->next;
  if (b->next) b->next->prev = b->prev; else g.bins_tail = b->prev;
  b->prev = nullptr;
  b->next = g.free_bins;
  g.free_bins = b;
}

// Where a sorted insertion into the active list starts looking.
timer_active_struct *bin_start(uint64_t e) {
  timer_active_struct *t = g.active.head;
  while (t && !t->bin) t = t->next;
  if (!t) return g.active.head;
  timer_bin_type *from = t->bin;
  // The first record of the first bin that reaches e is a valid start even when it expires after
  // e: the bins before it end below e, so the new record then goes directly in front of it.
  for (timer_bin_type *b = from; b; b = b->next)
    if (b->upper >= e) return b->first;
  for (timer_bin_type *b = g.bins_head; b && b != from; b = b->next)
    if (b->upper >= e) return b->first;
  return g.active.head;
}

// ---- the first non-deferrable timer ------------------------------------------

uint64_t expiry_of(const timer_active_struct *r) { return r ? r->expiry : TIMER_NO_EXPIRY; }

void tell_watchers() {
  for (uint32_t i = 0; i < g.watcher_count; i++) {
    const timer_watcher &w = g.watchers[i];
    if (!w.object) ERR_FATAL(i, w.kind, 0);
    switch (w.kind) {
    case TIMER_NOTIFY_SIGNAL: vekt_signal_set(static_cast<vekt_signal_t *>(w.object), w.mask); break;
    case TIMER_NOTIFY_OBJECT_ONLY: break;
    default: ERR_FATAL(i, w.kind, 0);
    }
  }
}

// Compares expiries, not records: swapping one timer for another with the same expiry signals
// nobody, and having no timer counts as TIMER_NO_EXPIRY.
void set_first_non_defer(timer_active_struct *r) {
  uint64_t before = expiry_of(g.first_non_defer);
  g.first_non_defer = r;
  if (expiry_of(r) != before) tell_watchers();
}

}  // namespace

void timer_first_non_defer_recompute() {
  // The list is sorted, so the first hit is the earliest. A record without a group counts as
  // non-deferrable.
  timer_active_struct *r = g.active.head;
  while (r && r->group && r->group->deferrable) r = r->next;
  set_first_non_defer(r);
}

// ---- lists -------------------------------------------------------------------

void timer_list_insert(timer_active_struct *r, timer_group_type *list) {
  uint64_t now = timer_now();
  r->list = list;
  if (r->timer) r->timer->last_armed = now;
  timer_active_struct *at;
  if (list == &g.active) {
    g.active_count++;
    at = bin_start(r->expiry);
  } else {
    at = list->head;
  }
  // Starting from the head only lengthens the walk; the place found is the same.
  if (at && at->bin && at->bin->lower < now && now < at->bin->upper && at->expiry < now) at = list->head;
  // Equal expiries go behind the ones already there: they expire in the
  // order in which they were armed.
  while (at && r->expiry >= at->expiry) at = at->next;
  r->next = at;
  // With no later record the new one goes to the end, so the old tail has to be read before it is
  // replaced below.
  r->prev = at ? at->prev : list->tail;
  if (r->prev) r->prev->next = r; else list->head = r;
  if (at) at->prev = r; else list->tail = r;
  if (list == &g.active) bin_add(bin_for(r->expiry), r);
  // A disabled group's list counts as well: its timer becomes the sleep
  // code's answer as it would in the active list.
  if (r->group && !r->group->deferrable && (!g.first_non_defer || g.first_non_defer->expiry > r->expiry))
    set_first_non_defer(r);
  g.ring_arm.put({r->timer, now, r->expiry});
}

// Keeps no order and touches neither bins nor active_count, so it is not for the active list:
// timer_list_remove would lower a count that was never raised here.
void timer_list_append(timer_active_struct *r, timer_group_type *list) {
  r->list = list;
  r->next = nullptr;
  r->prev = list->tail;
  if (list->tail) list->tail->next = r; else list->head = r;
  list->tail = r;
}

// A record on no list is left alone, so a second removal does nothing.
void timer_list_remove(timer_active_struct *r) {
  timer_group_type *list = r->list;
  if (!list) return;
  if (list == &g.active) {
    bin_remove(r);
    g.active_count--;
  }
  if (r->prev) r->prev->next = r->next; else list->head = r->next;
  if (r->next) r->next->prev = r->prev; else list->tail = r->prev;
  r->next = r->prev = nullptr;
  r->list = nullptr;
  // A record that leaves the active list must not stay the sleep code's
  // answer.
  if (g.first_non_defer == r) timer_first_non_defer_recompute();
}

// ---- groups ------------------------------------------------------------------

bool timer_group_in_ring(const timer_group_type *group) {
  const timer_group_type *p = &g.active;
  do {
    if (p == group) return true;
    p = p->next;
  } while (p && p != &g.active);
  return false;
}

timer_group_type *timer_group_resolve(timer_group_type *group) {
  if (!group) group = &timer_default_group;
  // The anchor must point at itself first; otherwise a joining group would inherit a null next and
  // still look as if it had never joined.
  if (!g.active.next) g.active.next = &g.active;
  if (!group->next) {
    group->next = g.active.next;
    g.active.next = group;
  } else if (group->next->disabled > 1 || group->next->deferrable > 1) {
    ERR_FATAL(group, group->next, 0);  // the ring is corrupt
  }
  return group;
}

// ---- the match ---------------------------------------------------------------

void timer_match_update(timer_match_reason reason) {
  // During a pass the list is still changing, and expiry_pass programs the match itself at its
  // end.
  if (!g.match_follows_all || g.processing) return;
  uint64_t now = timer_now();
  // The programmed match has been reached: its interrupt is due.
  if (now - g.last_prog_time >= g.last_match - g.last_prog_time) return;
  uint32_t min_rearm = 0;
  kernel_system_timer()->min_rearm_ticks(g.timetick, &min_rearm);
  // A match closer than the device can be rearmed is left to fire; with 100 ticks to go and a
  // minimum of 150, nothing is changed.
  if (min_rearm >= g.last_match - now) return;
  uint64_t e = expiry_of(g.active.head);
  if (e == g.last_match) return;
  // An overdue head is programmed for the present count, not for one already passed.
  if (e < now) e = now;
  timer_match_program(e, now, false, reason, g.active.head ? g.active.head->timer : nullptr);
}

// Forcing skips the comparison with the current match but not a deferral, during which only the
// attempt's time is noted. The value is compared with both the requested match and the one the
// device reported, since these can differ.
void timer_match_program(uint64_t value, uint64_t now, bool forced, timer_match_reason reason, timer_type *timer) {
  if ((!forced && (value == g.last_match || value == g.device_match)) || g.defer_count > 0) {
    if (g.defer_count > 0)
      F3_MSG_2(TIMER_F3_SSID, F3_LVL_LOW, "timer: match %x not programmed during deferral %d", (uint32_t)value,
               (uint32_t)g.defer_count);
    g.last_attempt_time = now;
    return;
  }
  // Taken before put advances next, so that count_after can be filled in once the device has been
  // programmed.
  timer_match_prog &p = g.ring_match_prog.entries[g.ring_match_prog.next];
  g.ring_match_prog.put({0, value, timer, now, value, reason});
  const kernel_system_timer_ops *device = kernel_system_timer();
  device->program_match(g.timetick, value, now, &g.device_match);
  // timer_isr turns the match interrupt off each time it runs; this turns it on again for the new
  // match.
  device->match_interrupt_enable(g.timetick, 1);
  uint64_t after = timer_now();
  p.count_after = after;
  {
    // The timer task also writes this ring without holding the main lock, hence a lock of its own.
    vekt_pimutex_lock(&g.trace_lock);
    g.ring_match_events.put({3, after, g.device_match});
    vekt_pimutex_unlock(&g.trace_lock);
  }
  g.last_prog_time = now;
  g.last_match = value;
  g.last_attempt_time = now;
}
