// The giant mutex, the USB stack thread, sleeping mutexes, the interrupt
// lock, the wait channels and the time base. Wait-channel state is guarded
// by masking interrupts, so timer callbacks and other threads can wake a
// sleeper; sleeping gives the giant mutex up completely.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "err.h"
#include "hsu_log.h"
#include "hsu_os.h"
#include "hsu_os_internal.h"
#include "rcinit.h"
#include "timetick.h"
#include "vekt.h"
#include "vekt_intlock.h"

namespace {

constexpr uint32_t kWokenBit = 0x1u;
constexpr uint32_t kKickBit = 0x1u;
constexpr uint8_t kTimerIdWait = 14;
constexpr uint16_t kDefaultPriority = 40;
constexpr uint32_t kDefaultStack = 0x2000;

enum : uint8_t { kReasonNone = 0, kReasonTimedOut = 1, kReasonWoken = 2 };

struct thread_slot {
  vekt_thread_t thread;
  vekt_signal_t signal;
  void (*entry)(uint32_t);
  uint32_t arg;
  char name[12];
  bool taken;
};

struct waiter {
  thread_slot *thread;
  hsu_timer_handle_type timer;
  uint8_t timer_created;
  uint8_t reason;
};

struct channel {
  uint8_t free; // 1 = free
  int32_t count;
  uint32_t next;
  waiter waiters[HSU_OS_WAITERS];
  vekt_signal_t kick; // threads without a slot wait here
  bool kick_ready;
};

struct hsu_os_sync_state {
  uint8_t initialised;
  thread_slot slot;
  channel channels[HSU_OS_WAIT_CHANNELS];
  struct {
    uint8_t free, locked;
  } mutexes[HSU_OS_MUTEXES];
  uint32_t int_saved, int_depth;
  vekt_mutex_t giant;
  bool giant_ready;
  uint32_t depth;
  struct {
    const char *file;
    uint32_t line;
    vekt_thread_t thread;
  } holder;
  uint32_t last_ms;
  uint64_t offset;
  uint32_t timeouts_without_timeout;
};

hsu_os_sync_state g;

void not_in_isr() {
  if (vekt_isr_context()) ERR_FATAL(0, 0, 0);
}

thread_slot *my_slot() {
  return g.slot.taken && g.slot.thread == vekt_thread_get_id() ? &g.slot : nullptr;
}

void *thread_body(void *arg) {
  auto *slot = static_cast<thread_slot *>(arg);
  HSU_GIANT_LOCK();
  slot->entry(slot->arg);
  slot->entry = nullptr;
  slot->arg = 0;
  HSU_GIANT_UNLOCK();
  slot->taken = false;
  return nullptr;
}

channel &channel_at(uint32_t index) {
  if (index >= HSU_OS_WAIT_CHANNELS || g.channels[index].free) ERR_FATAL(index, 0, 0);
  return g.channels[index];
}

// The time-out of a waiter: arg is channel << 8 | waiter.
void msleep_timed_out(uint32_t arg) {
  channel &ch = g.channels[(arg >> 8) & 0xFF];
  waiter &w = ch.waiters[arg & 0xFF];
  uint32_t saved = vekt_int_lock();
  thread_slot *t = w.thread;
  if (t != nullptr) w.reason = kReasonTimedOut;
  vekt_int_unlock(saved);
  if (t != nullptr) vekt_signal_set(&t->signal, kWokenBit);
}

uint32_t giant_release_all() {
  uint32_t d = g.depth;
  for (uint32_t i = 0; i < d; i++) hsu_os_giant_unlock();
  return d;
}

void giant_retake(uint32_t d) {
  for (uint32_t i = 0; i < d; i++) HSU_GIANT_LOCK();
}

// A thread without a slot (one that stops a work item from outside the
// task thread) has no signal of its own: it waits for the next wake-up
// pulse of the channel or the time-out, and leaves the count and the
// waiter slots alone.
int msleep_without_slot(channel &ch, uint32_t timeout_ms) {
  uint32_t d = hsu_os_giant_is_held() ? giant_release_all() : 0;
  uint32_t bits = 0;
  int rc = vekt_signal_wait_timed(&ch.kick, kKickBit, VEKT_SIGNAL_ANY, &bits,
                                  timeout_ms ? (uint64_t)timeout_ms * VEKT_COUNTS_PER_MS : VEKT_WAIT_FOREVER);
  giant_retake(d);
  return rc == 0 ? 0 : HSU_OS_ETIMEDOUT;
}

} // namespace

// ---- giant mutex ------------------------------------------------------------

extern "C" void hsu_os_giant_lock(const char *file, uint32_t line) {
  not_in_isr();
  vekt_pimutex_lock(&g.giant);
  g.depth++;
  g.holder = {file, line, vekt_thread_get_id()};
}

extern "C" void hsu_os_giant_unlock(void) {
  if (vekt_isr_context() || g.depth == 0) ERR_FATAL(g.depth, 0, 0);
  if (g.depth == 1) g.holder = {nullptr, 0, nullptr};
  g.depth--;
  vekt_pimutex_unlock(&g.giant);
}

extern "C" int hsu_os_giant_is_held(void) {
  return g.depth > 0 && !vekt_isr_context() && g.holder.thread == vekt_thread_get_id();
}

extern "C" uint32_t hsu_os_giant_depth(void) { return g.depth; }

// ---- threads, time and delays -------------------------------------------

extern "C" uint32_t hsu_os_current_thread(void) {
  return vekt_isr_context() ? 0 : static_cast<uint32_t>(reinterpret_cast<uintptr_t>(vekt_thread_get_id()));
}

extern "C" int hsu_os_thread_create(void (*entry)(uint32_t), uint32_t arg, uint32_t priority,
                                    hsu_os_thread_handle *handle) {
  (void)priority; // the start-up table decides
  not_in_isr();
  if (handle == nullptr) return 0;
  if (g.slot.taken || entry == nullptr) ERR_FATAL(g.slot.taken, 0, 0);
  int16_t prio = rcinit_lookup_prio("hs_usb_0");
  uint32_t stack = rcinit_lookup_stksz("hs_usb_0");
  thread_slot &s = g.slot;
  s.taken = true;
  s.entry = entry;
  s.arg = arg;
  if (vekt_signal_init(&s.signal) != 0) ERR_FATAL(0, 0, 0);
  vekt_thread_attr_t attr;
  vekt_thread_attr_init(&attr);
  vekt_thread_attr_set_name(&attr, s.name);
  vekt_thread_attr_set_priority(&attr, prio > 0 ? static_cast<uint16_t>(prio) : kDefaultPriority);
  vekt_thread_attr_set_stack_size(&attr, stack ? stack : kDefaultStack);
  if (vekt_thread_create(&s.thread, &attr, thread_body, &s) != 0) ERR_FATAL(0, 0, 0);
  *handle = 1;
  return 0;
}

extern "C" void hsu_os_delay_us(uint32_t us) { busywait_us(us); }

// The kernel sleeps in whole 10 ms ticks, rounded to the nearest: a delay
// under 5 ms came back at once, without the processor given up or board
// time passing, so that a loop of short delays (a poll for a mutex's
// holder, a thread waiting on the host) spun and the stack's timers never
// came due. A delay is rounded up to whole ticks instead, and is not
// deferrable: the stack waits on its controller and on the host, which do
// not wait for the processor to wake for something else.
namespace {
void sleep_at_least(uint32_t ms) {
  constexpr uint64_t kTickMs = 10;
  const uint64_t ticks = ((uint64_t)ms + kTickMs - 1) / kTickMs;
  vekt_timer_sleep_nondeferrable(ticks * kTickMs * VEKT_COUNTS_PER_MS);
}
} // namespace

extern "C" void hsu_os_delay_ms(uint32_t ms) {
  not_in_isr();
  sleep_at_least(ms);
}

extern "C" void hsu_os_sleep_ms(uint32_t ms) {
  not_in_isr();
  HSU_GIANT_LOCK();
  uint32_t d = giant_release_all();
  sleep_at_least(ms);
  giant_retake(d - 1);
}

extern "C" void hsu_os_get_time(hsu_os_time *out) {
  if (out == nullptr) ERR_FATAL(0, 0, 0);
  uint32_t now = timetick_get_ms(); // the timer device is not read with interrupts masked
  uint32_t saved = vekt_int_lock();
  if (now < g.last_ms) g.offset += 1ull << 32;
  g.last_ms = now;
  uint64_t t = g.offset + now;
  vekt_int_unlock(saved);
  out->tv_sec = static_cast<uint32_t>(t / 1000);
  out->tv_usec = static_cast<uint32_t>(t % 1000) * 1000;
}

extern "C" void *jos_memcpy(void *dst, const void *src, uint32_t n) { return memcpy(dst, src, n); }
extern "C" void *jos_memset(void *dst, int value, uint32_t n) { return memset(dst, value, n); }
extern "C" uint32_t jos_strlen(const char *s) { return static_cast<uint32_t>(strlen(s)); }

extern "C" int jos_snprintf(char *buffer, uint32_t size, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int n = vsnprintf(buffer, size, format, args);
  va_end(args);
  return n < 0 || static_cast<uint32_t>(n) >= size ? -1 : n;
}

// ---- sleeping mutexes -------------------------------------------------------

extern "C" int hsu_os_mutex_init(uint32_t *index) {
  if (index == nullptr) ERR_FATAL(0, 0, 0);
  for (uint32_t i = 0; i < HSU_OS_MUTEXES; i++)
    if (g.mutexes[i].free) {
      g.mutexes[i] = {0, 0};
      *index = i;
      return 0;
    }
  ERR_FATAL(HSU_OS_MUTEXES, 0, 0);
}

extern "C" void hsu_os_mutex_uninit(uint32_t index) {
  if (index >= HSU_OS_MUTEXES || g.mutexes[index].free || g.mutexes[index].locked) ERR_FATAL(index, 0, 0);
  g.mutexes[index].free = 1;
}

// The test and set rely on the giant mutex, which every caller holds.
extern "C" void hsu_os_mutex_lock(uint32_t index) {
  if (index >= HSU_OS_MUTEXES || g.mutexes[index].free) ERR_FATAL(index, 0, 0);
  while (g.mutexes[index].locked) hsu_os_sleep_ms(3);
  g.mutexes[index].locked = 1;
}

extern "C" void hsu_os_mutex_unlock(uint32_t index) {
  if (index >= HSU_OS_MUTEXES || g.mutexes[index].free) ERR_FATAL(index, 0, 0);
  g.mutexes[index].locked = 0;
}

// ---- interrupt lock ---------------------------------------------------------

constexpr hsu_os_spinlock_t kTheSpinlock = 1;

extern "C" void hsu_os_spinlock_init(hsu_os_spinlock_t *handle) {
  if (handle == nullptr) ERR_FATAL(0, 0, 0);
  *handle = kTheSpinlock;
}

extern "C" void hsu_os_spinlock_uninit(hsu_os_spinlock_t handle) {
  if (handle != kTheSpinlock) ERR_FATAL(handle, 0, 0);
}

extern "C" void hsu_os_spinlock_lock(hsu_os_spinlock_t handle) {
  if (handle != kTheSpinlock) ERR_FATAL(handle, 0, 0);
  uint32_t saved = vekt_int_lock();
  if (g.int_depth++ == 0) g.int_saved = saved;
}

extern "C" void hsu_os_spinlock_unlock(hsu_os_spinlock_t handle) {
  if (handle != kTheSpinlock || g.int_depth == 0) ERR_FATAL(handle, g.int_depth, 0);
  if (--g.int_depth == 0) vekt_int_unlock(g.int_saved);
}

// ---- wait channels ----------------------------------------------------------

extern "C" int hsu_os_msleep_init(uint32_t *index) {
  if (index == nullptr) ERR_FATAL(0, 0, 0);
  for (uint32_t i = 0; i < HSU_OS_WAIT_CHANNELS; i++) {
    channel &ch = g.channels[i];
    if (!ch.free) continue;
    ch.free = 0;
    ch.count = 0;
    ch.next = 0;
    for (waiter &w : ch.waiters) w.thread = nullptr, w.reason = kReasonNone;
    if (!ch.kick_ready) ch.kick_ready = vekt_signal_init(&ch.kick) == 0;
    *index = i;
    return 0;
  }
  return HSU_OS_ENOMEM;
}

extern "C" void hsu_os_msleep_uninit(uint32_t index) {
  channel &ch = channel_at(index);
  if (ch.count < 0) ERR_FATAL(index, ch.count, 0);
  for (waiter &w : ch.waiters) {
    if (w.timer_created) hsu_timer_cancel(&w.timer);
    w.thread = nullptr;
    w.reason = kReasonNone;
  }
  ch.free = 1;
}

extern "C" int hsu_os_msleep(uint32_t index, uint32_t timeout_ms) {
  channel &ch = channel_at(index);
  not_in_isr();
  thread_slot *me = my_slot();
  if (me == nullptr) return msleep_without_slot(ch, timeout_ms);
  if (vekt_signal_get(&me->signal) & kWokenBit) ERR_FATAL(index, 0, 0);

  uint32_t saved = vekt_int_lock();
  if (ch.count > 0) {
    ch.count = 0; // the banked wake-up
    vekt_int_unlock(saved);
    hsu_log_sync_event(376 + index, 0);
    return 0;
  }
  if (ch.count <= -static_cast<int32_t>(HSU_OS_WAITERS)) ERR_FATAL(index, ch.count, 0);
  uint32_t slot = HSU_OS_WAITERS;
  for (uint32_t i = 0; i < HSU_OS_WAITERS; i++)
    if (ch.waiters[i].thread == nullptr) {
      slot = i;
      break;
    }
  if (slot == HSU_OS_WAITERS) ERR_FATAL(index, ch.count, 0);
  waiter &w = ch.waiters[slot];
  w.thread = me;
  ch.count--;
  vekt_int_unlock(saved);

  if (timeout_ms != 0) {
    if (!w.timer_created) {
      w.timer = hsu_timer_init(kTimerIdWait, HSU_TIMER_F_GIANT, msleep_timed_out, index << 8 | slot);
      w.timer_created = 1;
    }
    hsu_timer_set(&w.timer, timeout_ms, HSU_TIMER_UNIT_MS);
  }
  hsu_log_sync_event(377 + index, timeout_ms);
  uint32_t d = giant_release_all();
  vekt_signal_wait(&me->signal, kWokenBit, VEKT_SIGNAL_ANY);
  giant_retake(d);

  int rc = 0;
  bool stray = false;
  saved = vekt_int_lock();
  if (w.reason == kReasonWoken) {
    rc = 0;
  } else if (w.reason == kReasonTimedOut) {
    rc = HSU_OS_ETIMEDOUT;
    if (timeout_ms == 0) {
      g.timeouts_without_timeout++;
      stray = true;
    }
  } else {
    ERR_FATAL(index, w.reason, 0);
  }
  if (w.thread == me) { // timed out: nobody took the slot
    w.thread = nullptr;
    ch.count++;
  }
  w.reason = kReasonNone;
  vekt_int_unlock(saved);
  if (stray) HSU_ULOG_FN(HSU_LOG_DATA, "%s, hsu_os_sync_mlseed_timer_expired, msec 0");
  if (w.timer_created) hsu_timer_cancel(&w.timer);
  vekt_signal_clear(&me->signal, kWokenBit);
  hsu_log_sync_event(378 + index, static_cast<uint32_t>(rc));
  return rc;
}

extern "C" void hsu_os_wakeup(uint32_t index) {
  channel &ch = channel_at(index);
  thread_slot *wake = nullptr;
  uint32_t saved = vekt_int_lock();
  if (ch.count > 1) ERR_FATAL(index, ch.count, 0);
  if (ch.count == 0) {
    ch.count = 1;
  } else if (ch.count < 0) {
    for (uint32_t n = 0; n < HSU_OS_WAITERS && wake == nullptr; n++) {
      waiter &w = ch.waiters[ch.next];
      if (w.thread != nullptr) {
        wake = w.thread;
        w.thread = nullptr;
        ch.count++;
        w.reason = kReasonWoken;
      }
      ch.next = (ch.next + 1) % HSU_OS_WAITERS;
    }
    if (wake == nullptr) ERR_FATAL(index, ch.count, 0);
  }
  vekt_int_unlock(saved);
  hsu_log_sync_event(379 + index, static_cast<uint32_t>(ch.count));
  if (wake != nullptr) vekt_signal_set(&wake->signal, kWokenBit);
  // The pulse reaches the threads without a slot that wait here.
  if (ch.kick_ready) {
    vekt_signal_set(&ch.kick, kKickBit);
    vekt_signal_clear(&ch.kick, kKickBit);
  }
}

extern "C" int32_t hsu_os_msleep_count(uint32_t index) {
  return index < HSU_OS_WAIT_CHANNELS ? g.channels[index].count : 0;
}

// ---- start and end ----------------------------------------------------------

extern "C" void hsu_os_sync_init(void) {
  if (!g.initialised) {
    g.slot = thread_slot{};
    if (jos_snprintf(g.slot.name, sizeof g.slot.name, "HS_USB_%u", 0u) < 0) ERR_FATAL(0, 0, 0);
    g.initialised = 1;
  }
  if (!g.giant_ready) {
    vekt_pimutex_init(&g.giant);
    g.giant_ready = true;
  }
  g.depth = 0;
  HSU_GIANT_LOCK();
  for (channel &ch : g.channels) {
    ch.free = 1;
    ch.count = 0;
    ch.next = 0;
    for (waiter &w : ch.waiters) w.reason = kReasonNone;
  }
  for (auto &m : g.mutexes) m = {1, 0};
  g.int_depth = 0;
}

extern "C" void hsu_os_sync_uninit(void) {
  for (channel &ch : g.channels)
    if (!ch.free) ERR_FATAL(ch.count, 0, 0);
}

extern "C" uint32_t hsu_os_sync_timeouts_without_timeout(void) { return g.timeouts_without_timeout; }

extern "C" void hsu_os_sync_reset(void) {
  for (channel &ch : g.channels)
    if (ch.kick_ready) vekt_signal_destroy(&ch.kick);
  if (g.giant_ready) vekt_pimutex_destroy(&g.giant);
  g = hsu_os_sync_state{};
}
