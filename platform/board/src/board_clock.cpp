// The chip's 19.2 MHz count, the alarms that models arm on it, and the wait
// the processor makes when it has nothing to run. On the virtual clock time
// moves only here: by the idle jump to the next expiry (passing over the
// kernel's tick to its next time-out), by busy-waits and by the fixed cost
// of each register access.
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <limits>

#include "board_internal.h"

pthread_mutex_t *board_machine_mutex();
void board_lock_mark_released();
void board_lock_mark_taken();

namespace board_clock_state {
board_clock_mode mode;
alignas(8) uint64_t virtual_now;
std::atomic<uint32_t> access_debt;
}  // namespace board_clock_state

namespace {
board_clock_mode &g_mode = board_clock_state::mode;
uint64_t g_idle_entries;
uint64_t g_base_ns;
board_alarm *g_alarms;
pthread_cond_t g_event;
bool g_event_ready;
uint64_t (*g_horizon)(void);
int g_holds;
// Register access time not yet charged to the clock: below one charge, and
// added to also without the lock by the thread that holds the processor.
std::atomic<uint32_t> &g_access_debt = board_clock_state::access_debt;
// No alarm is due before this count. Lowered as alarms are set, raised
// again only when the alarms are walked; a stale low value costs a walk.
uint64_t g_earliest = UINT64_MAX;

// The real clock moves by itself: a watcher thread sleeps until the
// earliest deadline and raises the alarm bit, so that the processor's
// preemption points never read the host clock.
pthread_t g_watcher;
bool g_watcher_running;
bool g_watcher_quit;
pthread_cond_t g_watch;
// The watcher's last raise, for a reset's record: a raise late against its
// deadline is a host that did not run the watcher; one on time that no poll
// followed is a processor that did not reach a preemption point.
uint64_t g_raised_for;
uint64_t g_raised_at;

void set_earliest(uint64_t e) {
  bool earlier = e < g_earliest;
  g_earliest = e;
  if (earlier && g_watcher_running) pthread_cond_signal(&g_watch);
}

// The virtual count is stored whole (one 64-bit store) under the lock and
// only ever moved forward; board_clock_virtual_now reads it without the lock.
void virtual_store(uint64_t counts) {
  __atomic_store_n(&board_clock_state::virtual_now, counts, __ATOMIC_SEQ_CST);
}

uint64_t virtual_now() { return board_clock_virtual_now(); }

// The host time of a count, for a timed wait. A count beyond what the
// host's time_t can say (a compare value at the counter's far end, a
// century on) is the latest time it can say: wrapped, it would lie in the
// past and every wait towards it would end at once.
timespec host_deadline(uint64_t counts) {
  constexpr uint64_t kMaxSec = (uint64_t)std::numeric_limits<time_t>::max();
  uint64_t sec = g_base_ns / 1000000000ull + counts / BOARD_COUNTS_PER_SECOND;
  uint64_t ns = g_base_ns % 1000000000ull + counts % BOARD_COUNTS_PER_SECOND * 625 / 12;
  sec += ns / 1000000000ull;
  timespec ts;
  if (sec >= kMaxSec) {
    ts.tv_sec = std::numeric_limits<time_t>::max();
    ts.tv_nsec = 0;
  } else {
    ts.tv_sec = (time_t)sec;
    ts.tv_nsec = (long)(ns % 1000000000ull);
  }
  return ts;
}

void *watcher_main(void *) {
  board_lock_guard lock;
  while (!g_watcher_quit) {
    bool raised = board_attention & BOARD_ATTENTION_ALARM;
    const uint64_t now = board_clock_now();
    if (!raised && g_earliest != UINT64_MAX && now >= g_earliest) {
      g_raised_for = g_earliest;
      g_raised_at = now;
      board_attention_raise_locked(BOARD_ATTENTION_ALARM);
      board_kick_locked();
      continue;
    }
    board_lock_mark_released();
    if (raised || g_earliest == UINT64_MAX) {
      // The bit is up and not yet seen, or nothing is armed: wait for a change.
      pthread_cond_wait(&g_watch, board_machine_mutex());
    } else {
      timespec ts = host_deadline(g_earliest);
      pthread_cond_timedwait(&g_watch, board_machine_mutex(), &ts);
    }
    board_lock_mark_taken();
  }
  return nullptr;
}

void recompute_earliest() {
  uint64_t e = UINT64_MAX;
  for (board_alarm *a = g_alarms; a; a = a->next)
    if (a->armed && a->deadline < e) e = a->deadline;
  set_earliest(e);
}

void note_time_moved() {
  if (virtual_now() >= g_earliest) board_attention_raise_locked(BOARD_ATTENTION_ALARM);
}

uint64_t host_ns() { return board_host_ns(); }

// 19.2 counts per microsecond is 12 counts per 625 ns.
uint64_t ns_to_counts(uint64_t ns) { return ns * 12 / 625; }

bool earliest_deadline(uint64_t *out, bool skip_ticks) {
  bool found = false;
  for (board_alarm *a = g_alarms; a; a = a->next) {
    if (skip_ticks && a->idle_skip) continue;
    if (a->armed && (!found || a->deadline < *out)) {
      *out = a->deadline;
      found = true;
    }
  }
  return found;
}
}  // namespace

uint32_t board_attention;

uint64_t board_host_ns(void) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

void board_clock_last_raise(uint64_t *due, uint64_t *raised) {
  *due = g_raised_for;
  *raised = g_raised_at;
}

void board_clock_init(const board_config *cfg) {
  g_mode = cfg->clock;
  g_base_ns = host_ns();
  virtual_store(0);
  g_idle_entries = 0;
  g_alarms = nullptr;
  g_holds = 0;
  g_access_debt.store(0);
  g_earliest = UINT64_MAX;
  g_raised_for = g_raised_at = 0;
  board_attention = 0;
  if (!g_event_ready) {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&g_event, &attr);
    pthread_cond_init(&g_watch, &attr);
    pthread_condattr_destroy(&attr);
    g_event_ready = true;
  }
  if (g_mode == BOARD_CLOCK_REAL && !g_watcher_running) {
    g_watcher_quit = false;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    g_watcher_running = pthread_create(&g_watcher, &attr, watcher_main, nullptr) == 0;
    pthread_attr_destroy(&attr);
    if (!g_watcher_running) board_fatal("board: cannot start the clock's alarm watcher");
  }
}

void board_clock_fini(void) {
  g_alarms = nullptr;
  if (g_watcher_running) {
    // Called with the machine lock held, which the watcher needs to end.
    g_watcher_quit = true;
    pthread_cond_signal(&g_watch);
    board_unlock();
    pthread_join(g_watcher, nullptr);
    board_lock();
    g_watcher_running = false;
  }
}

extern "C" uint64_t board_clock_now(void) {
  if (g_mode == BOARD_CLOCK_VIRTUAL) return virtual_now();
  return ns_to_counts(host_ns() - g_base_ns);
}

extern "C" board_clock_mode board_clock_get_mode(void) { return g_mode; }

extern "C" void board_clock_advance_locked(uint64_t counts) {
  if (g_mode != BOARD_CLOCK_VIRTUAL) return;
  virtual_store(virtual_now() + counts);
  note_time_moved();
}

void board_clock_register_access_locked(void) {
  if (g_mode != BOARD_CLOCK_VIRTUAL) return;
  uint32_t debt = g_access_debt.fetch_add(BOARD_REGISTER_ACCESS_COUNTS) + (uint32_t)BOARD_REGISTER_ACCESS_COUNTS;
  if (debt >= BOARD_REGISTER_CHARGE_COUNTS) {
    g_access_debt.fetch_sub(debt);
    board_clock_advance_locked(debt);
  }
}

extern "C" void board_busy_wait(uint64_t counts) {
  if (g_mode == BOARD_CLOCK_VIRTUAL) {
    board_lock();
    board_clock_advance_locked(counts);
    board_unlock();
  } else {
    uint64_t start = board_clock_now();
    while (board_clock_now() - start < counts) board_preempt_point();
  }
  board_preempt_point();
}

extern "C" void board_clock_hold_locked(void) { g_holds++; }

extern "C" void board_clock_release_locked(void) {
  if (g_holds > 0) g_holds--;
  board_kick_locked();
}

extern "C" int board_clock_holds_locked(void) { return g_holds; }

extern "C" void board_set_idle_horizon(uint64_t (*horizon)(void)) { g_horizon = horizon; }

extern "C" void board_alarm_add(board_alarm *alarm) {
  for (board_alarm *a = g_alarms; a; a = a->next)
    if (a == alarm) return;
  alarm->next = g_alarms;
  g_alarms = alarm;
}

extern "C" void board_alarm_remove(board_alarm *alarm) {
  for (board_alarm **p = &g_alarms; *p; p = &(*p)->next) {
    if (*p == alarm) {
      *p = alarm->next;
      alarm->next = nullptr;
      return;
    }
  }
}

extern "C" void board_alarm_set(board_alarm *alarm, uint64_t deadline) {
  alarm->deadline = deadline;
  alarm->armed = 1;
  if (deadline < g_earliest) set_earliest(deadline);
  if (deadline <= board_clock_now()) board_attention_raise_locked(BOARD_ATTENTION_ALARM);
  // A waiter sleeping towards a later deadline must look again.
  board_kick_locked();
}

extern "C" void board_alarm_clear(board_alarm *alarm) { alarm->armed = 0; }

extern "C" void board_poll_locked(void) {
  // The watcher waits for the bit it raised to be seen before it watches
  // the next deadline.
  if ((board_attention & BOARD_ATTENTION_ALARM) && g_watcher_running) pthread_cond_signal(&g_watch);
  board_attention_drop_locked(BOARD_ATTENTION_ALARM);
  uint64_t now = board_clock_now();
  if (now < g_earliest) return;
  // An expire callback may re-arm its own or another alarm, so walk again
  // until nothing is due.
  bool fired = true;
  while (fired) {
    fired = false;
    for (board_alarm *a = g_alarms; a; a = a->next) {
      if (a->armed && a->deadline <= now) {
        a->armed = 0;
        a->expire(a);
        fired = true;
        break;
      }
    }
  }
  recompute_earliest();
  // A deadline reached while the callbacks ran is looked at next time.
  if (board_clock_now() >= g_earliest) board_attention_raise_locked(BOARD_ATTENTION_ALARM);
}

extern "C" void board_kick_locked(void) { pthread_cond_broadcast(&g_event); }

void board_wait_enter_locked(const void *object, size_t size);
void board_wait_leave_locked(const void *object);

void board_wait_event_locked(const uint64_t *deadline_counts) {
  board_wait_enter_locked(&g_event, sizeof g_event);
  board_lock_mark_released();
  if (deadline_counts) {
    timespec ts = host_deadline(*deadline_counts);
    pthread_cond_timedwait(&g_event, board_machine_mutex(), &ts);
  } else {
    pthread_cond_wait(&g_event, board_machine_mutex());
  }
  board_lock_mark_taken();
  board_wait_leave_locked(&g_event);
}

extern "C" uint64_t board_idle_count_locked(void) { return g_idle_entries; }

extern "C" int board_idle_wait_locked(void) {
  board_poll_locked();
  if (board_stop_requested_locked()) return 1;
  // The caller has held the lock since it last looked, so nothing can have
  // changed unseen: a model that raises a line or arms an alarm from a host
  // thread does it under the lock, and its kick ends the wait below.
  if (board_irq_cpu_asserted() || board_run_end_pending_locked()) return 0;
  g_idle_entries++;
  uint64_t deadline = 0;
  bool have;
  if (g_mode == BOARD_CLOCK_VIRTUAL && g_horizon) {
    // Tickless: the kernel's tick matters only at its next time-out. One
    // already due (the tick has not caught up yet) leaves the tick in.
    uint64_t horizon = g_horizon();
    uint64_t now = virtual_now();
    if (horizon <= now) {
      have = earliest_deadline(&deadline, false);
    } else {
      have = earliest_deadline(&deadline, true);
      if (horizon != UINT64_MAX && (!have || horizon < deadline)) {
        deadline = horizon;
        have = true;
      }
    }
  } else {
    have = earliest_deadline(&deadline, false);
  }
  if (g_mode == BOARD_CLOCK_VIRTUAL && have && g_holds == 0) {
    g_access_debt.store(0);
    if (deadline > virtual_now()) virtual_store(deadline);
    note_time_moved();
  } else if (g_mode == BOARD_CLOCK_VIRTUAL) {
    // A model is delivering work (or nothing is armed): time stands still
    // until it releases the clock or raises its line.
    board_wait_event_locked(nullptr);
  } else {
    board_wait_event_locked(have ? &deadline : nullptr);
  }
  board_poll_locked();
  return board_stop_requested_locked();
}
