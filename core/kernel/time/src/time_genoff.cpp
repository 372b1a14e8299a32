// The time bases: offsets from the time since boot, each relative to the
// RTC's base 0, kept in item files by the time IPC task, and the time of
// day the rest of the firmware reads.
#include "time_genoff.h"

#include <stdio.h>
#include <string.h>

#include "board.h"
#include "f3_msg.h"
#include "err.h"
#include "memheap.h"
#include "rcecb.h"
#include "rcinit.h"
#include "time_svc.h"
#include "time_ts.h"
#include "kernel_platform.h"
#include "timer.h"
#include "vekt.h"

namespace {
constexpr uint32_t kSigWrite = 0x20;
constexpr uint32_t kSigTimeOfDay = 0x1000;
constexpr uint32_t kSigService = 0x2000;  // the modem's time service came or went
// Compared with a strict "greater than": a change of exactly 10 ms is neither reported nor passed
// to g_remote.
constexpr int64_t kReportMs = 10;
// A base 0 less than one minute past the epoch counts as an RTC that holds no time; see init_base.
constexpr int64_t kRtcValidMs = 60000;
constexpr uint32_t kBases = TIME_GENOFF_BASES;

// One slot per base, holding only the latest offset: several changes before the time IPC task runs
// end in one write.
struct persist_slot {
  char name[20];
  uint8_t buffer[8];
  bool queued;
};

struct genoff_state {
  time_genoff_base bases[kBases];
  time_genoff_hooks hooks;
  bool hooks_set;
  uint32_t reset_mask;
  uint8_t rtc_stopped;
  persist_slot slots[kBases];
  vekt_signal_t signal;
  bool signal_ready;
  vekt_mutex_t lock;
  bool lock_ready;
};
genoff_state g;

// The modem's time service registers these at its start, outside the state
// a test boot renews; until then a change goes nowhere and the service bit
// is not raised.
void (*g_remote)(uint32_t base_id, int64_t offset_ms);
void (*g_on_service)(void);

// The mutex is created on first use; time_genoff_reset_state clears lock_ready, so the next run
// creates it again.
void lock() {
  if (!g.lock_ready) {
    vekt_pimutex_init(&g.lock);
    g.lock_ready = true;
  }
  vekt_pimutex_lock(&g.lock);
}
void unlock() { vekt_pimutex_unlock(&g.lock); }

// Also called with 0, which sets no bit but makes sure the signal object is initialised.
void raise(uint32_t bits) {
  if (!g.signal_ready) {
    vekt_signal_init(&g.signal);
    g.signal_ready = true;
  }
  vekt_signal_set(&g.signal, bits);
}

// An id outside the table is fatal here, so callers that take ids from elsewhere check them first,
// as time_genoff_remote_set does.
time_genoff_base &base(uint32_t id) {
  if (id >= kBases) ERR_FATAL(id, 0, 0);
  return g.bases[id];
}

void item_path(char *out, size_t size, const char *name) { snprintf(out, size, TIME_GENOFF_ITEM_DIR "/%s", name); }

int file_get(const char *name, int64_t *offset) {
  if (!g.hooks.file_get) {
    F3_MSG(F3_SSID_TIME, F3_LVL_ERROR, "time: no item-file read hook");
    return -1;
  }
  char path[64];
  item_path(path, sizeof path, name);
  // Only a read of all 8 bytes counts; a short read is treated like a missing file.
  return g.hooks.file_get(path, offset, sizeof *offset) == (int)sizeof *offset ? 0 : -1;
}

int file_put(const char *name, const void *data) {
  if (!g.hooks.file_put) {
    F3_MSG(F3_SSID_TIME, F3_LVL_ERROR, "time: no item-file write hook");
    return -1;
  }
  char path[64];
  item_path(path, sizeof path, name);
  return g.hooks.file_put(path, data, 8, 0x80040, 0x1FF);
}

// Adds up the own offsets along the reference chain. With base 0 at 1000000 ms and a base on it at
// 500 ms, the total is 1000500. It reads own_offset rather than the total of the referenced base,
// so the order in which bases are recomputed does not matter. The hop limit ends the walk if
// references form a loop.
void recompute(time_genoff_base &b) {
  int64_t total = b.own_offset;
  const time_genoff_base *p = &b;
  for (uint32_t hops = 0; p->has_reference && hops < kBases; hops++) {
    p = &base(p->reference);
    total += p->own_offset;
  }
  b.total_offset = total;
}

// The delta is ignored: the total is summed afresh instead of being adjusted.
void recompute_cb(void *argument, int64_t) { recompute(*static_cast<time_genoff_base *>(argument)); }

void call_callbacks(time_genoff_base &b, int64_t delta) {
  for (uint8_t i = 0; i < b.callback_count; i++) b.callbacks[i].fn(b.callbacks[i].argument, delta);
}

// Queued for the time IPC task: the thread that changed the offset does not
// wait for the flash.
void persist(const time_genoff_base &b) {
  persist_slot &s = g.slots[b.base_id];
  lock();
  // At most 19 characters are taken, which leaves room for the terminating zero.
  const size_t n = strnlen(b.file_name, sizeof s.name - 1);
  memcpy(s.name, b.file_name, n);
  s.name[n] = 0;
  memcpy(s.buffer, &b.own_offset, sizeof s.buffer);
  s.queued = true;
  unlock();
  raise(kSigWrite);
}

uint64_t uptime_ms(const time_genoff_args *a) {
  // With the marker set, the caller's own tick count replaces the present one, so a moment already
  // captured can be converted. No start count is subtracted from it here.
  if (a && a->marker == TIME_GENOFF_COUNT_MARKER) return a->count / VEKT_COUNTS_PER_MS;
  return time_get_uptime_ms();
}

int64_t now_ms(const time_genoff_base &b, const time_genoff_args *a) {
  return (int64_t)uptime_ms(a) + b.total_offset;
}

void report_base1(int64_t before, int64_t after) {
  char name[VEKT_THREAD_NAME_LEN] = {};
  vekt_thread_get_name(name, sizeof name);
  F3_MSG_SPRINTF(F3_SSID_TIME, F3_LVL_HIGH, "time: base 1 changed by %lld ms (%s)", (long long)(after - before), name);
}

// Turns the given time into milliseconds and moves own_offset by its distance from what the base
// reads now. If the base reads 5000 and is set to 7000, delta is 2000, and the next read gives
// 7000 plus the time passed since. Callbacks, storage, the modem and the mirror base follow from
// that change.
void set_base(time_genoff_base &b, const time_genoff_args *a) {
  int64_t value = 0;
  switch (a->format) {
  case TIME_FMT_TIMESTAMP: {
    // Works on a copy, because time_ts_to_ms converts in place and would overwrite the caller's
    // time stamp.
    qword_type ts = *static_cast<const qword_type *>(a->value);
    time_ts_to_ms(&ts);
    value = (int64_t)((uint64_t)ts.high << 32 | ts.low);
    break;
  }
  case TIME_FMT_MS: value = *static_cast<const int64_t *>(a->value); break;
  // Widened before the multiplication: from 4294968 seconds on, the milliseconds no longer fit 32
  // bits.
  case TIME_FMT_SECS: value = (int64_t)*static_cast<const uint32_t *>(a->value) * 1000; break;
  case TIME_FMT_JULIAN: value = (int64_t)time_jul_to_secs(static_cast<const time_julian_type *>(a->value)) * 1000; break;
  default: F3_MSG_1(F3_SSID_TIME, F3_LVL_ERROR, "time: format %d cannot be set", a->format); return;
  }
  int64_t current = now_ms(b, a);
  int64_t delta = value - current;
  if (delta < 0) F3_MSG(F3_SSID_TIME, F3_LVL_MED, "time: base set backwards");
  b.own_offset += delta;
  call_callbacks(b, delta);
  recompute(b);
  int64_t magnitude = delta < 0 ? -delta : delta;
  if (b.base_id == 1 && magnitude > kReportMs) report_base1(current, value);
  // Changes up to the threshold stay in memory and reach the file with a later larger change or
  // through shutdown_writer.
  if (b.persistent && (uint64_t)magnitude > b.persist_threshold_ms) persist(b);
  if (magnitude > kReportMs && g_remote) g_remote(b.base_id, b.own_offset);
  // Once base 8 has been set, setting base 12 no longer carries over to base 1; this lasts until
  // the bases are initialised again.
  if (b.base_id == 8) base(12).mirror = TIME_GENOFF_NO_MIRROR;
  b.valid = 1;
  // The mirror takes over both offsets, which fits because time_genoff_init_bases gives the two
  // bases the same reference. Its callbacks are not run and its own mirror is not followed.
  if (b.mirror != TIME_GENOFF_NO_MIRROR && b.mirror < kBases) {
    time_genoff_base &m = base(b.mirror);
    int64_t old = m.own_offset;
    m.own_offset = b.own_offset;
    m.total_offset = b.total_offset;
    if (m.base_id == 1 && old != m.own_offset && (old - m.own_offset > kReportMs || m.own_offset - old > kReportMs))
      report_base1(old, m.own_offset);
    // Measured from the mirror's old offset, not from delta, since the two bases may have stood
    // apart. A 5 ms change here can move the mirror by seconds, and then only the mirror is stored
    // and sent.
    const uint64_t moved = (uint64_t)(old > m.own_offset ? old - m.own_offset : m.own_offset - old);
    if (m.persistent && moved > m.persist_threshold_ms) persist(m);
    if (moved > (uint64_t)kReportMs && g_remote) g_remote(m.base_id, m.own_offset);
    m.valid = 1;
  }
}

void get_base(const time_genoff_base &b, const time_genoff_args *a) {
  if (!b.initialised) {
    // A base not yet initialised answers zeros, and the size follows the format so that a caller's
    // 4-byte seconds variable is not overrun.
    memset(a->value, 0, a->format == TIME_FMT_SECS ? 4 : a->format == TIME_FMT_JULIAN ? sizeof(time_julian_type) : 8);
    return;
  }
  int64_t ms = now_ms(b, a);
  switch (a->format) {
  case TIME_FMT_TIMESTAMP: {
    qword_type q{(uint32_t)ms, (uint32_t)((uint64_t)ms >> 32)};
    time_ms_to_ts(&q);
    *static_cast<qword_type *>(a->value) = q;
    break;
  }
  case TIME_FMT_MS: *static_cast<int64_t *>(a->value) = ms; break;
  case TIME_FMT_SECS: *static_cast<uint32_t *>(a->value) = (uint32_t)(ms / 1000); break;
  case TIME_FMT_JULIAN: time_jul_from_secs((uint32_t)(ms / 1000), static_cast<time_julian_type *>(a->value)); break;
  // Counts 20 ms frames. The offsets are summed here and added as ticks, so the uptime source 1
  // selects keeps its resolution below a millisecond.
  case TIME_FMT_20MS_FRAME: {
    int64_t own = 0;
    for (const time_genoff_base *p = &b;; p = &base(p->reference)) {
      own += p->own_offset;
      if (!p->has_reference) break;
    }
    uint64_t ticks = a->source == 1 ? kernel_system_timer()->sclk_now() * 586ull : uptime_ms(a) * VEKT_COUNTS_PER_MS;
    qword_type ts{0, 0};
    // A negative offset wraps in the unsigned product, and the addition wraps it back, so the sum
    // comes out right as long as it is not negative itself.
    time_ts_add_ticks(&ts, ticks + (uint64_t)own * VEKT_COUNTS_PER_MS);
    // The time stamp counts 1.25 ms units from bit 16 up; four more bits divide by 16, giving 20
    // ms steps. 100 ms is 80 units, which answers 5.
    uint64_t v = ((uint64_t)ts.high << 32 | ts.low) >> 20;
    *static_cast<uint64_t *>(a->value) = v;
    break;
  }
  default: F3_MSG_1(F3_SSID_TIME, F3_LVL_ERROR, "time: format %d not known", a->format); break;
  }
}

// Without a check hook every record passes; with one, only the answer 1 does.
bool julian_ok(const time_julian_type &j) {
  return !g.hooks.check_julian || g.hooks.check_julian(1, &j) == 1;
}

// Base 0 starts on a second boundary: the RTC is read until its seconds
// move. A stopped RTC never moves, so the wait is bounded; the RTC is
// reported stopped and the time of day is left to the modem's time.
void rtc_init_hook(time_genoff_base *b) {
  time_julian_type j{};
  bool ok = false;
  int rc = -1;
  if (g.hooks.set_display_mode) g.hooks.set_display_mode(1);
  if (g.hooks.rtc_rw) {
    rc = g.hooks.rtc_rw(1, &j);
    ok = rc == 0 && julian_ok(j);
  }
  bool stopped = rc == TIME_GENOFF_RTC_HALTED;
  if (ok) {
    const uint32_t first = time_jul_to_secs(&j);
    bool moved = false;
    for (uint32_t waited = 0; waited < TIME_GENOFF_RTC_SETTLE_MS && !moved; waited++) {
      // Each pass waits 1 ms, so waited counts milliseconds. The watchdog hook is called in every
      // pass because the wait may run up to the full settle time.
      kernel_system_timer()->busywait_us(1000);
      if (time_platform()->kick_watchdog) time_platform()->kick_watchdog();
      time_julian_type again{};
      // A failed or invalid second read leaves moved false, so the RTC is then treated as stopped.
      if (g.hooks.rtc_rw(1, &again) != 0 || !julian_ok(again)) break;
      if (time_jul_to_secs(&again) != first) {
        j = again;
        moved = true;
      }
    }
    stopped = !moved;
  }
  if (stopped) {
    // A stopped RTC keeps its count for whoever sets it (the modem's time
    // will): it is neither waited for nor written over.
    g.rtc_stopped = 1;
    F3_MSG(F3_SSID_TIME, F3_LVL_ERROR, "time: the RTC is stopped; the time of day waits for the modem");
    board_trace("time: the RTC is stopped at %u s; the time of day waits for the modem",
                ok ? (unsigned)time_jul_to_secs(&j) : 0u);
  } else if (!ok) {
    F3_MSG(F3_SSID_TIME, F3_LVL_ERROR, "time: the RTC cannot be read; set to 1980-01-06");
    // This is the epoch itself, a Sunday, which agrees with the offset of 0 stored below.
    j = time_julian_type{1980, 1, 6, 0, 0, 0, 6};
    if (!g.hooks.rtc_rw || g.hooks.rtc_rw(0, &j) != 0)
      F3_MSG(F3_SSID_TIME, F3_LVL_ERROR, "time: the RTC cannot be written");
  }
  // A stopped but readable RTC still supplies its offset, yet the base is not marked valid. A
  // reading of 1980-01-07 00:00:00 gives 86400000 ms.
  b->own_offset = ok ? (int64_t)time_jul_to_secs(&j) * 1000 : 0;
  b->valid = ok && !stopped ? 1 : 0;
}

// Base 0 must have been through here before the others, because they test its offset and add it to
// their totals.
void init_base(time_genoff_base &b) {
  if (b.init_hook) b.init_hook(&b);
  if (b.persistent && file_get(b.file_name, &b.own_offset) != 0)
    F3_MSG_1(F3_SSID_TIME, F3_LVL_MED, "time: base %d has no stored offset", b.base_id);
  if (b.base_id != 0) {
    // Stored offsets are relative to the RTC, so they mean nothing once it has lost its time. The
    // offset is cleared in memory and in the file, and the base's bit is set in reset_mask: base 3
    // sets 0x8.
    if (base(0).own_offset < kRtcValidMs) {
      b.own_offset = 0;
      b.total_offset = 0;
      g.reset_mask |= 1u << b.base_id;
      file_put(b.file_name, &b.own_offset);
      F3_MSG_1(F3_SSID_TIME, F3_LVL_HIGH, "time: base %d reset: the RTC holds no time", b.base_id);
    }
    // When base 0 moves later, through time_genoff_remote_set, this callback brings the base's
    // total up to date.
    time_genoff_register_cb(0, recompute_cb, &b);
  }
  recompute(b);
  b.initialised = 1;
}

void write_queued() {
  for (persist_slot &s : g.slots) {
    // The slot is copied under the lock and written after it is released, so persist does not wait
    // for the file. As queued is cleared before the write, a change that arrives meanwhile queues
    // itself again.
    lock();
    bool queued = s.queued;
    uint8_t data[8];
    char name[sizeof s.name];
    memcpy(data, s.buffer, sizeof data);
    memcpy(name, s.name, sizeof name);
    s.queued = false;
    unlock();
    if (queued && file_put(name, data) != 0) F3_MSG(F3_SSID_TIME, F3_LVL_ERROR, "time: an offset could not be written");
  }
}

// Writes directly, without the queue or the threshold, so changes too small for persist and writes
// still queued are stored as well.
void shutdown_writer(void *) {
  if (!g.hooks.file_put) {
    F3_MSG(F3_SSID_TIME, F3_LVL_ERROR, "time: no item-file write hook at shutdown");
    return;
  }
  for (time_genoff_base &b : g.bases) {
    if (!b.persistent) continue;
    int rc = file_put(b.file_name, &b.own_offset);
    F3_MSG_2(F3_SSID_TIME, F3_LVL_MED, "time: base %d written at shutdown: %d", b.base_id, rc);
  }
}

timer_type g_heap_timer;
// The system heap's counters once a second, read under the heap's lock.
void heap_stats(timer_cb_data_type) {
  memheap_stats_type st{};
  memheap_get_stats(sysheap_get(), &st);
  F3_MSG_SPRINTF(F3_SSID_TIME, F3_LVL_LOW, "heap: total %u used %u blocks %u free %u slack %u largest %u",
                 st.total_bytes, st.used_bytes, st.allocated_blocks, st.free_bytes, st.slack_bytes,
                 st.largest_free_block);
}
}  // namespace

extern "C" void time_genoff_set_hooks(const time_genoff_hooks *hooks) {
  // The hooks are copied, so the caller's structure may be a local one, as in time_init_conf.
  g.hooks = hooks ? *hooks : time_genoff_hooks{};
  g.hooks_set = hooks != nullptr;
}

extern "C" time_genoff_base *time_genoff_get_base(uint32_t id) { return &base(id); }

extern "C" int time_genoff_register_cb(uint32_t id, time_genoff_cb fn, void *argument) {
  time_genoff_base &b = base(id);
  // The callback table has room for 16; a further one is refused with -1.
  if (!fn || b.callback_count >= 16) return -1;
  b.callbacks[b.callback_count++] = {fn, argument};
  return 0;
}

extern "C" uint32_t time_genoff_reset_mask(void) { return g.reset_mask; }
extern "C" uint8_t time_genoff_rtc_stopped(void) { return g.rtc_stopped; }

extern "C" void time_genoff_opr(time_genoff_args *a) {
  if (!a) return;
  switch (a->operation) {
  case TIME_OPR_SET:
    // Base 0 is what the other bases are counted from, so requests to set it are silently ignored.
    if (a->base_id == 0) return;
    set_base(base(a->base_id), a);
    return;
  case TIME_OPR_SET_PTR:
    if (a->base && a->base->base_id != 0) set_base(*a->base, a);
    return;
  case TIME_OPR_GET: get_base(base(a->base_id), a); return;
  case TIME_OPR_GET_PTR:
    if (a->base) get_base(*a->base, a);
    return;
  case TIME_OPR_PREPARE:
    if (a->base) {
      *a->base = time_genoff_base{};
      a->base->base_id = 0x1000000;
      a->base->reference = 0;
      a->base->mirror = TIME_GENOFF_NO_MIRROR;
    }
    return;
  default: F3_MSG_1(F3_SSID_TIME, F3_LVL_ERROR, "time: operation 0x%x not known", a->operation); return;
  }
}

// Takes an offset, not a time, and may change base 0 too. It neither queues a write nor calls
// g_remote, so the modem's own value is not sent back to it.
extern "C" void time_genoff_remote_set(uint32_t id, int64_t offset) {
  if (id >= kBases) {
    F3_MSG_1(F3_SSID_TIME, F3_LVL_ERROR, "time: the modem named base %d", id);
    return;
  }
  time_genoff_base &b = base(id);
  int64_t delta = offset - b.own_offset;
  b.own_offset = offset;
  // The new offset must be stored before this call, because the callbacks registered on base 0
  // read it to rebuild their totals.
  call_callbacks(b, delta);
  recompute(b);
  b.valid = 1;
  if (id == 1) raise(kSigTimeOfDay);
}

extern "C" void time_get(qword_type *out) {
  time_genoff_args a{};
  // An own offset of 0 in base 1 is taken as "not set", and base 2 answers instead.
  a.base_id = base(1).own_offset == 0 ? 2 : 1;
  a.value = out;
  a.format = TIME_FMT_TIMESTAMP;
  a.operation = TIME_OPR_GET;
  time_genoff_opr(&a);
}

extern "C" void time_get_ms(qword_type *out) {
  time_get(out);
  time_ts_to_ms(out);
}

extern "C" uint64_t time_get_ms_native(void) {
  qword_type q{};
  time_get_ms(&q);
  return (uint64_t)q.high << 32 | q.low;
}

extern "C" uint32_t time_get_secs(void) {
  qword_type q{};
  time_get(&q);
  return time_ts_to_secs(&q);
}

extern "C" void time_get_julian(time_julian_type *out) { time_jul_from_secs(time_get_secs(), out); }

extern "C" void time_set_julian(const time_julian_type *j) {
  time_genoff_args a{};
  a.base_id = 1;
  // The cast only fits the argument structure; set_base reads the record and does not write it.
  a.value = const_cast<time_julian_type *>(j);
  a.format = TIME_FMT_JULIAN;
  a.operation = TIME_OPR_SET;
  time_genoff_opr(&a);
}

extern "C" void time_genoff_init_bases(void) {
  for (uint32_t i = 0; i < kBases; i++) {
    time_genoff_base &b = g.bases[i];
    b = time_genoff_base{};
    b.base_id = i;
    b.mirror = TIME_GENOFF_NO_MIRROR;
    if (i == 0) {
      b.init_hook = rtc_init_hook;
    } else {
      b.has_reference = 1;
      b.reference = 0;
      b.persistent = 1;
      snprintf(b.file_name, sizeof b.file_name, "ats_%d", (int)i);
      b.persist_threshold_ms = 10;
      if (i >= 7) b.mirror = 1;
    }
  }
  // A second loop, because init_base looks at base 0 and needs the table filled in; ascending
  // order brings base 0 first.
  for (time_genoff_base &b : g.bases) init_base(b);
}

extern "C" void time_genoff_start_extras(void) {
  // Group 7's termination callbacks, joined directly: the start-up
  // framework's own registration takes an initialiser for a stranger.
  rcecb_register_parm_name("rci:tfcb:7", shutdown_writer, nullptr);
  timer_def(&g_heap_timer, &timer_default_group, TIMER_NOTIFY_DATA_CB, reinterpret_cast<void *>(heap_stats), 0);
  timer_set(&g_heap_timer, 1000, 1000, TIMER_UNIT_MSEC);
}

extern "C" vekt_signal_t *time_ipc_signal(void) {
  // Initialises the signal if needed, so the address can be handed out before the task has run.
  raise(0);
  return &g.signal;
}

extern "C" void time_genoff_set_remote(void (*remote)(uint32_t base_id, int64_t offset_ms)) {
  g_remote = remote;
}

extern "C" void time_ipc_service_hook_set(void (*on_service)(void)) { g_on_service = on_service; }

extern "C" void time_ipc_task(uint32_t) {
  raise(0);
  rcinit_handshake_startup();
  for (;;) {
    uint32_t bits = vekt_signal_wait(&g.signal, kSigWrite | kSigTimeOfDay | kSigService, VEKT_SIGNAL_ANY);
    // Cleared before the work is done: a bit raised during a write stays set and wakes the loop
    // again.
    vekt_signal_clear(&g.signal, bits & (kSigWrite | kSigTimeOfDay | kSigService));
    if (bits & kSigWrite) write_queued();
    if ((bits & kSigService) && g_on_service) g_on_service();
  }
}

// Must come before time_genoff_set_hooks, since it drops the hooks. Clearing the ready flags makes
// the mutex and the signal be initialised anew on their next use.
extern "C" void time_genoff_reset_state(void) {
  g.hooks = time_genoff_hooks{};
  g.hooks_set = false;
  g.reset_mask = 0;
  g.rtc_stopped = 0;
  for (persist_slot &s : g.slots) s = persist_slot{};
  g.signal_ready = false;
  g.lock_ready = false;
  for (time_genoff_base &b : g.bases) b = time_genoff_base{};
  g_heap_timer = timer_type{};
}
