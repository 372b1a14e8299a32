// The single-runner scheduler. Every kernel thread is a host thread, but
// only the one in k.current runs: the others wait on their own condition
// variable until the processor is handed to them, so kernel threads never
// race, as on the single Cortex-A7. Interrupts are taken at preemption
// points (service entry and exit, register access) on the running host
// thread, or by the idle loop when nothing is ready.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <new>
#include <vector>

#include "tx_internal.h"

// The host side of a kernel thread.
struct tx_host_thread {
  sem_t wake;  // posted whenever the thread is made current or killed
  pid_t tid;   // the host thread's id, for the debug-build blocking check
  TX_THREAD *thread;
  jmp_buf *exit_point;  // in the host thread's own frame, once it runs
  bool killed;
  // Posts made after the machine lock was released: the record must outlive
  // them, or a thread ending meanwhile destroys the semaphore under sem_post.
  std::atomic<UINT> posts_in_flight;
  // Every live host thread, so that the end of a run reaches them without
  // reading thread records: the record of a thread that completed may be
  // gone by then (a caller's stack frame that has returned).
  tx_host_thread *live_next, *live_prev;
  // For the record of a chip reset: the host thread, whether it waits for
  // its turn, and the board count when it last got the processor (its host
  // CPU time is read at the reset only: a switch does not pay for it).
  pthread_t self;
  bool parked;
  uint64_t resumed_at;
};

namespace txk {

constinit thread_local TX_THREAD *tls_self = nullptr;
constinit thread_local bool tls_unlocked_service = false;

kernel_state k;

namespace {

// Host stacks: the firmware's own sizes are far too small for host code
// (libc, the sanitizers), but a fixed megabyte would leave room for only
// about 3,500 threads in a 32-bit address space.
constexpr size_t kHostStackMin = 256 * 1024;
constexpr size_t kHostStackMax = 1024 * 1024;
size_t host_stack_bytes(ULONG firmware_bytes) {
  size_t want = (size_t)firmware_bytes * 8;
  if (want < kHostStackMin) want = kHostStackMin;
  if (want > kHostStackMax) want = kHostStackMax;
  return (want + 0xFFFF) & ~(size_t)0xFFFF;
}

thread_local tx_host_thread *tls_host;
thread_local bool tls_is_scheduler;  // the host thread inside tx_port_kernel_run
pthread_cond_t g_sched_cv = PTHREAD_COND_INITIALIZER;
UINT g_live_hosts;
tx_host_thread *g_live_head;

// Host threads that left the kernel but may still be finishing their exit
// (their thread-local objects, the sanitizers' records). The run joins them
// all before it returns, so that nothing of it executes afterwards; a new
// thread reaps those already gone on the way, so that a long run does not
// keep their stacks.
std::vector<pthread_t> g_exiting;

void reap_exited() {
  size_t kept = 0;
  for (pthread_t t : g_exiting)
    if (pthread_tryjoin_np(t, nullptr) != 0) g_exiting[kept++] = t;
  g_exiting.resize(kept);
}

void join_exiting() {
  for (pthread_t t : g_exiting) pthread_join(t, nullptr);
  g_exiting.clear();
}

void live_link(tx_host_thread *h) {
  h->live_prev = nullptr;
  h->live_next = g_live_head;
  if (g_live_head) g_live_head->live_prev = h;
  g_live_head = h;
  g_live_hosts++;
}

void live_unlink(tx_host_thread *h) {
  if (h->live_prev) h->live_prev->live_next = h->live_next;
  else g_live_head = h->live_next;
  if (h->live_next) h->live_next->live_prev = h->live_prev;
  h->live_next = h->live_prev = nullptr;
  g_live_hosts--;
}

[[noreturn]] void fatal(const char *what) {
  fprintf(stderr, "kernel: %s\n", what);
  abort();
}

bool holds_processor() {
  if (!k.running) return true;  // before the kernel runs and after it stopped
  if (k.isr_depth) return true;
  if (tls_is_scheduler) return k.current == nullptr;
  return tls_self != nullptr && tls_self == k.current;
}

UINT posture() { return board_cpsr_read() & TX_INT_DISABLE; }

void set_posture(UINT p) { board_cpsr_write((board_cpsr_read() & ~TX_INT_DISABLE) | (p & TX_INT_DISABLE)); }

// Runs one interrupt in the context of whoever holds the processor: a
// pending run-end request of the board first, then the IRQ entry.
void take_interrupt() {
  uint32_t saved = board_cpsr_read();
  board_cpsr_write((saved & ~BOARD_CPSR_MODE_MASK) | BOARD_CPSR_MODE_IRQ | BOARD_CPSR_I);
  k.isr_depth++;
  VOID (*entry)(VOID) = board_get_irq_entry();
  if (k.run_end_handler && board_run_end_take_locked()) entry = k.run_end_handler;
  board_unlock();
  entry();
  board_lock();
  k.isr_depth--;
  board_cpsr_write(saved);
}

bool interrupt_due() {
  // The board's models run whatever the processor's posture: a bite is no
  // interrupt, and a thread spinning with interrupts masked must not hold
  // it off.
  board_poll_locked();
  if (k.isr_depth || (posture() & BOARD_CPSR_I)) return false;
  return board_irq_cpu_asserted() || (k.run_end_handler && board_run_end_pending_locked());
}

// The host thread to wake once the machine lock is released: posting it
// while the lock is still held would wake it only to wait for the lock.
tx_host_thread *g_wake_after_unlock;

void unlock_and_wake() {
  tx_host_thread *w = g_wake_after_unlock;
  g_wake_after_unlock = nullptr;
  if (w) w->posts_in_flight.fetch_add(1, std::memory_order_relaxed);
  board_unlock();
  if (w) {
    sem_post(&w->wake);
    // The last touch of the record: from here its thread may free it.
    w->posts_in_flight.fetch_sub(1, std::memory_order_release);
  }
}

uint64_t thread_cpu_ns(clockid_t clock) {
  timespec ts;
  if (clock_gettime(clock, &ts) != 0) return 0;
  return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

// The calling host thread has the processor again.
void note_resumed(tx_host_thread *h) {
  h->resumed_at = board_clock_now();
}

// The calling host thread waits until the processor is handed back to it.
// Once the thread is ended its record may already be gone, so the wait
// reads only the host record, never the thread record.
void park(TX_THREAD *self) {
  tx_host_thread *h = tls_host;
  for (;;) {
    if (h->killed) host_exit_self();
    if (k.current == self) {
      if (h->parked) {
        h->parked = false;
        note_resumed(h);
      }
      return;
    }
    h->parked = true;
    unlock_and_wake();
    while (sem_wait(&h->wake) != 0) {
    }
    board_lock();
  }
}

// Gives the processor from the current thread to next (null: the idle
// loop, which wake_idle tells the scheduler thread to run) without waiting
// for it to come back.
void hand_over(TX_THREAD *next, bool wake_idle = true) {
  hold_lock();
  TX_THREAD *self = k.current;
  k.next = next;
  if (k.switch_hook) k.switch_hook();
  if (self) {
    self->tx_thread_saved_interrupt_posture = posture();
    // A thread that gives way to its equals (relinquish, end of its time
    // slice) queues behind them; only one pushed aside by a better thread
    // resumes ahead of them.
    if (self->tx_thread_state == TX_READY && !k.yield_pending &&
        self->tx_thread_preempt_threshold < self->tx_thread_priority && !self->tx_thread_preempted) {
      self->tx_thread_preempted = 1;
      self->tx_thread_preempted_next = k.preempted;
      k.preempted = self;
    }
  }
  if (next && next->tx_thread_preempted) preempted_remove(next);
  __atomic_store_n(&k.current, next, __ATOMIC_RELAXED);
  k.handed_at = board_clock_now();
  k.yield_pending = false;
  if (next) {
    set_posture(next->tx_thread_saved_interrupt_posture);
    next->tx_thread_run_count++;
    // A wake still owed from an earlier hand-over is paid now.
    if (g_wake_after_unlock && g_wake_after_unlock != next->tx_thread_host) sem_post(&g_wake_after_unlock->wake);
    g_wake_after_unlock = next->tx_thread_host;
  } else {
    set_posture(TX_INT_ENABLE);
    if (wake_idle) pthread_cond_signal(&g_sched_cv);
  }
}

// A thread that gave the processor up with nothing else ready runs the
// idle loop itself (the scheduler thread's own loop, step for step) rather
// than waking the scheduler thread for it: when its own wait ends first it
// goes on with no host switch at all, and another thread made ready is
// handed the processor directly. Only a stop goes back to the scheduler
// thread, which ends the run.
tx_host_thread *g_idler;

void idle_here(TX_THREAD *self) {
  tx_host_thread *h = tls_host;
  g_idler = h;
  while (!h->killed) {
    board_poll_locked();
    if (board_stop_requested_locked()) break;
    if (interrupt_due()) {
      take_interrupt();
      continue;
    }
    if (TX_THREAD *next = pick_next()) {
      g_idler = nullptr;
      hand_over(next);
      if (next == self) {
        g_wake_after_unlock = nullptr;  // the wake it was owed is this
        note_resumed(h);
        return;
      }
      park(self);
      return;
    }
    board_idle_wait_locked();
  }
  g_idler = nullptr;
  pthread_cond_signal(&g_sched_cv);
  park(self);
}

// Hands the processor from the caller to next and waits for its turn. The
// idle loop does not park: it pays the wake at once.
void switch_to(TX_THREAD *next) {
  hold_lock();
  TX_THREAD *self = k.current;
  if (next == self) return;
  if (self && !next && k.running && !k.isr_depth && tls_self == self && !tls_host->killed &&
      !board_stop_requested_locked()) {
    hand_over(nullptr, false);
    idle_here(self);
    return;
  }
  hand_over(next);
  if (self) {
    park(self);
  } else if (tx_host_thread *w = g_wake_after_unlock) {
    g_wake_after_unlock = nullptr;
    sem_post(&w->wake);
  }
}

// Once the run is ending, a thread that reaches a preemption point gives
// the processor to the idle loop, which stops everything.
void stop_check() {
  if (k.current && !k.isr_depth && board_stop_requested_locked() && tls_self == k.current) {
    host_kill(k.current);
    switch_to(nullptr);
  }
}

// The host record, not the thread record, is what the host thread is given:
// the thread may be ended, and its record reused, before this one first runs.
void *host_main(void *arg) {
  tx_host_thread *h = static_cast<tx_host_thread *>(arg);
  jmp_buf exit_point;
  board_lock();
  TX_THREAD *t = h->thread;
  h->tid = (pid_t)syscall(SYS_gettid);
  h->self = pthread_self();
  h->parked = true;  // until its first turn
  tls_self = t;
  tls_host = h;
  if (setjmp(exit_point) != 0) {  // the thread was ended
    fault_thread_teardown();
    return nullptr;
  }
  tls_host->exit_point = &exit_point;
  fault_thread_setup();
  park(t);
  VOID (*notify)(TX_THREAD *, UINT) = t->tx_thread_entry_exit_notify;
  VOID (*entry)(ULONG) = t->tx_thread_entry;
  ULONG param = t->tx_thread_entry_parameter;
  board_unlock();
  if (notify) notify(t, TX_THREAD_ENTRY);
  entry(param);

  // The entry returned: the thread has completed.
  board_lock();
  if (t->tx_thread_state == TX_READY) ready_remove(t);
  preempted_remove(t);
  t->tx_thread_state = TX_COMPLETED;
  mutex_release_all(t);
  notify = t->tx_thread_entry_exit_notify;
  board_unlock();
  if (notify) notify(t, TX_THREAD_EXIT);
  board_lock();
  host_exit_self();
}

}  // namespace


bool isr_or_timer_thread() { return k.isr_depth != 0 || k.current == tx_port_timer_thread(); }

void preempted_remove(TX_THREAD *t) {
  if (!t->tx_thread_preempted) return;
  for (TX_THREAD **p = &k.preempted; *p; p = &(*p)->tx_thread_preempted_next) {
    if (*p == t) {
      *p = t->tx_thread_preempted_next;
      break;
    }
  }
  t->tx_thread_preempted = 0;
  t->tx_thread_preempted_next = nullptr;
}

void switch_away() { switch_to(pick_next()); }


bool ending(const TX_THREAD *t) {
  return t->tx_thread_state == TX_COMPLETED || t->tx_thread_state == TX_TERMINATED;
}

bool can_block() {
  return k.current && !k.isr_depth && k.current != tx_port_timer_thread() && !ending(k.current);
}

void preempt_point_slow() {
  hold_lock();
  for (;;) {
    stop_check();
    if (!interrupt_due()) break;
    take_interrupt();
  }
  if (k.current && !k.isr_depth && tls_self == k.current) reschedule();
}

void reschedule() {
  k.resched = false;
  TX_THREAD *cur = k.current;
  TX_THREAD *best = best_ready();
  // A thread on its way out (its exit notification runs) finishes first.
  if (!cur || ending(cur)) return;
  if (cur->tx_thread_state != TX_READY) {
    switch_to(pick_next());
  } else if (best && best != cur && (k.yield_pending || best->tx_thread_priority < cur->tx_thread_preempt_threshold)) {
    switch_to(best);
  }
}

int unlocked_access_check() {
  if (!holder_with_nothing_pending()) return 0;
  count_point();
  return 1;
}

void hold_lock() {
  if (!tls_unlocked_service) return;
  tls_unlocked_service = false;
  board_lock();
}

bool in_unlocked_service() { return tls_unlocked_service; }

void enter_slow() {
  board_lock();
  if (!holds_processor()) {
    board_unlock();
    fatal("a kernel service was called from a host thread that does not hold the processor");
  }
  preempt_point_locked();
}

void leave_slow(bool unlocked) {
  if (unlocked) board_lock();
  preempt_point_locked();
  board_unlock();
}

// ---- ready lists --------------------------------------------------------

void ready_insert_tail(TX_THREAD *t) {
  k.resched = true;
  UINT p = t->tx_thread_priority;
  TX_THREAD *&head = k.ready_head[p];
  if (!head) {
    head = t;
    t->tx_thread_ready_next = t->tx_thread_ready_previous = t;
    k.ready_map[p / 32] |= 1ul << (p % 32);
  } else {
    TX_THREAD *last = head->tx_thread_ready_previous;
    t->tx_thread_ready_next = head;
    t->tx_thread_ready_previous = last;
    last->tx_thread_ready_next = t;
    head->tx_thread_ready_previous = t;
  }
}

void ready_insert_head(TX_THREAD *t) {
  ready_insert_tail(t);
  k.ready_head[t->tx_thread_priority] = t;
}

void ready_remove(TX_THREAD *t) {
  if (t == k.current) k.resched = true;
  UINT p = t->tx_thread_priority;
  TX_THREAD *&head = k.ready_head[p];
  if (t->tx_thread_ready_next == t) {
    head = nullptr;
    k.ready_map[p / 32] &= ~(1ul << (p % 32));
  } else {
    t->tx_thread_ready_previous->tx_thread_ready_next = t->tx_thread_ready_next;
    t->tx_thread_ready_next->tx_thread_ready_previous = t->tx_thread_ready_previous;
    if (head == t) head = t->tx_thread_ready_next;
  }
  t->tx_thread_ready_next = t->tx_thread_ready_previous = nullptr;
}

TX_THREAD *pick_next() {
  TX_THREAD *best = best_ready();
  while (TX_THREAD *p = k.preempted) {
    if (p->tx_thread_state != TX_READY) {
      preempted_remove(p);
      continue;
    }
    if (best && best->tx_thread_priority >= p->tx_thread_preempt_threshold) return p;
    break;
  }
  return best;
}

TX_THREAD *best_ready() {
  for (UINT w = 0; w < TX_MAX_PRIORITIES / 32; w++) {
    if (k.ready_map[w]) return k.ready_head[w * 32 + (UINT)__builtin_ctzl(k.ready_map[w])];
  }
  return nullptr;
}

void set_effective_priority(TX_THREAD *t, UINT priority) {
  if (t->tx_thread_priority == priority) return;
  k.resched = true;
  bool ready = t->tx_thread_state == TX_READY;
  if (ready) ready_remove(t);
  t->tx_thread_priority = priority;
  t->tx_thread_preempt_threshold =
      t->tx_thread_user_preempt_threshold < priority ? t->tx_thread_user_preempt_threshold : priority;
  if (ready) {
    // The running thread keeps its turn at its new level; others queue.
    if (t == k.current) ready_insert_head(t);
    else ready_insert_tail(t);
  }
}

// ---- waits ----------------------------------------------------------------

void susp_append(TX_THREAD **list, TX_THREAD *t) {
  if (!*list) {
    *list = t;
    t->tx_thread_suspended_next = t->tx_thread_suspended_previous = t;
  } else {
    TX_THREAD *last = (*list)->tx_thread_suspended_previous;
    t->tx_thread_suspended_next = *list;
    t->tx_thread_suspended_previous = last;
    last->tx_thread_suspended_next = t;
    (*list)->tx_thread_suspended_previous = t;
  }
}

void susp_remove(TX_THREAD **list, TX_THREAD *t) {
  if (t->tx_thread_suspended_next == t) {
    *list = nullptr;
  } else {
    t->tx_thread_suspended_previous->tx_thread_suspended_next = t->tx_thread_suspended_next;
    t->tx_thread_suspended_next->tx_thread_suspended_previous = t->tx_thread_suspended_previous;
    if (*list == t) *list = t->tx_thread_suspended_next;
  }
  t->tx_thread_suspended_next = t->tx_thread_suspended_previous = nullptr;
}

TX_THREAD *susp_highest(TX_THREAD *list) {
  if (!list) return nullptr;
  TX_THREAD *best = list;
  for (TX_THREAD *t = list->tx_thread_suspended_next; t != list; t = t->tx_thread_suspended_next)
    if (t->tx_thread_priority < best->tx_thread_priority) best = t;
  return best;
}

void susp_move_to_front(TX_THREAD **list, TX_THREAD *t) {
  if (!t || *list == t) return;
  susp_remove(list, t);
  susp_append(list, t);
  *list = t;
}

UINT block_current(UINT state, TX_THREAD **list, UINT *count, VOID *control_block, ULONG wait_option,
                   UINT timeout_status, VOID (*cleanup)(TX_THREAD *, VOID *)) {
  wait_begin(state, list, count, control_block, wait_option, timeout_status, cleanup);
  return wait_finish();
}

void wait_begin(UINT state, TX_THREAD **list, UINT *count, VOID *control_block, ULONG wait_option,
                UINT timeout_status, VOID (*cleanup)(TX_THREAD *, VOID *)) {
  TX_THREAD *t = k.current;
  ready_remove(t);
  t->tx_thread_state = state;
  t->tx_thread_suspend_control_block = control_block;
  t->tx_thread_suspend_list = list;
  t->tx_thread_timeout_status = timeout_status;
  t->tx_thread_suspend_cleanup = cleanup;
  t->tx_thread_suspend_status = TX_NOT_DONE;
  if (list) {
    susp_append(list, t);
    if (count) (*count)++;
  }
  t->tx_thread_suspend_count = count;
  if (wait_option != TX_WAIT_FOREVER) {
    ULONG ticks = wait_option;
    t->tx_thread_timer.re_initialize_ticks = 0;
    if (ticks & kDeferrableMark) {
      ticks &= ~kDeferrableMark;
      t->tx_thread_timer.re_initialize_ticks = kDeferrableMark;
    }
    timeout_activate(&t->tx_thread_timer, ticks ? ticks : 1);
  }
}

UINT wait_finish() {
  TX_THREAD *t = k.current;
  switch_to(pick_next());
  return t->tx_thread_suspend_status;
}

void unlink_wait(TX_THREAD *t) {
  timeout_deactivate(&t->tx_thread_timer);
  if (t->tx_thread_suspend_list) {
    susp_remove(t->tx_thread_suspend_list, t);
    UINT *count = t->tx_thread_suspend_count;
    if (count && *count) (*count)--;
  }
  t->tx_thread_suspend_list = nullptr;
  t->tx_thread_suspend_count = nullptr;
  t->tx_thread_suspend_control_block = nullptr;
  t->tx_thread_suspend_cleanup = nullptr;
}

void wake(TX_THREAD *t, UINT status) {
  unlink_wait(t);
  t->tx_thread_suspend_status = status;
  if (t->tx_thread_delayed_suspend) {
    t->tx_thread_delayed_suspend = 0;
    t->tx_thread_state = TX_SUSPENDED;
  } else {
    t->tx_thread_state = TX_READY;
    ready_insert_tail(t);
  }
}

void wake_all(TX_THREAD **list, UINT *count, UINT status) {
  while (*list) wake(*list, status);
  if (count) *count = 0;
}

// ---- host threads -------------------------------------------------------

bool host_create(TX_THREAD *t) {
  hold_lock();
  reap_exited();
  // Room for this thread's exit to be recorded without allocating then.
  size_t room = g_exiting.size() + g_live_hosts + 1;
  if (g_exiting.capacity() < room) {
    try {
      g_exiting.reserve(2 * room);
    } catch (const std::bad_alloc &) {
      return false;
    }
  }
  tx_host_thread *h = new (std::nothrow) tx_host_thread();
  if (!h) return false;
  sem_init(&h->wake, 0, 0);
  h->thread = t;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, host_stack_bytes(t->tx_thread_stack_size));
  pthread_t tid;
  int rc = pthread_create(&tid, &attr, host_main, h);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    sem_destroy(&h->wake);
    delete h;
    return false;
  }
  t->tx_thread_host = h;
  live_link(h);
  return true;
}

namespace {
void host_kill_record(tx_host_thread *h) {
  if (h->killed) return;
  h->killed = true;
  if (g_wake_after_unlock == h) g_wake_after_unlock = nullptr;
  sem_post(&h->wake);
}
}  // namespace

void host_kill(TX_THREAD *t) {
  hold_lock();
  tx_host_thread *h = t->tx_thread_host;
  if (!h) return;
  t->tx_thread_host = nullptr;
  host_kill_record(h);
}

void host_exit_self() {
  hold_lock();
  TX_THREAD *t = tls_self;
  tx_host_thread *h = tls_host;
  jmp_buf *exit_point = h->exit_point;
  // A thread that ends itself hands the processor on first. One ended by
  // another never holds it, even when its record has been created again
  // and runs as a new thread by now.
  if (k.current == t && !h->killed) {
    t->tx_thread_host = nullptr;
    hand_over(board_stop_requested_locked() ? nullptr : pick_next());
  }
  if (g_wake_after_unlock == h) g_wake_after_unlock = nullptr;
  // Another host thread may still be inside its sem_post to this one (it
  // handed the processor over, released the lock and was descheduled before
  // posting); that post needs no lock to finish.
  while (h->posts_in_flight.load(std::memory_order_acquire)) sched_yield();
  sem_destroy(&h->wake);
  live_unlink(h);
  delete h;
  g_exiting.push_back(pthread_self());
  tls_self = nullptr;
  tls_host = nullptr;
  pthread_cond_broadcast(&g_sched_cv);
  unlock_and_wake();
  if (exit_point) longjmp(*exit_point, 1);
  pthread_exit(nullptr);
}

}  // namespace txk

using namespace txk;

// ---- the run --------------------------------------------------------------

// Lock held: the board takes it once for the access and its point.
static void register_access_point(void) {
  if (!k.running || k.isr_depth || tls_self == nullptr || tls_self != k.current) return;
  preempt_point_locked();
}

#ifndef NDEBUG
// Debug builds: a firmware thread must never block in a host system call
// while it holds the processor (everything else would stop with it; host
// I/O belongs to board models). A monitor samples the running thread; one
// found in a host wait other than the machine lock, a board wait or its
// own hand-over, with no preemption point passed over three samples, is a
// fault of the firmware.
namespace {
pthread_t g_monitor;
bool g_monitor_stop;
pthread_mutex_t g_monitor_mx = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_monitor_cv = PTHREAD_COND_INITIALIZER;

// The system call the host thread is blocked in, and its first argument;
// false when it is running.
bool blocked_in(pid_t tid, long *nr, uintptr_t *arg0) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%d/syscall", (int)tid);
  FILE *f = fopen(path, "r");
  if (!f) return false;
  unsigned long a0 = 0;
  int got = fscanf(f, "%ld %lx", nr, &a0);
  fclose(f);
  *arg0 = a0;
  return got == 2 && *nr >= 0;
}

void *monitor_main(void *) {
  TX_THREAD *last = nullptr;
  ULONG64 last_progress = 0;
  int strikes = 0;
  for (;;) {
    pthread_mutex_lock(&g_monitor_mx);
    if (!g_monitor_stop) {
      timespec ts;
      clock_gettime(CLOCK_REALTIME, &ts);
      ts.tv_nsec += 200 * 1000 * 1000;
      if (ts.tv_nsec >= 1000000000) {
        ts.tv_sec++;
        ts.tv_nsec -= 1000000000;
      }
      pthread_cond_timedwait(&g_monitor_cv, &g_monitor_mx, &ts);
    }
    bool stop = g_monitor_stop;
    pthread_mutex_unlock(&g_monitor_mx);
    if (stop) break;
    board_lock();
    TX_THREAD *cur = k.isr_depth ? nullptr : k.current;
    tx_host_thread *h = cur ? cur->tx_thread_host : nullptr;
    pid_t tid = h ? h->tid : 0;
    uintptr_t own = reinterpret_cast<uintptr_t>(h ? &h->wake : nullptr);
    ULONG64 progress = k.progress;
    const char *name = cur ? cur->tx_thread_name : nullptr;
    board_unlock();
    long nr = -1;
    uintptr_t arg0 = 0;
    bool suspect = tid && blocked_in(tid, &nr, &arg0) && !(arg0 >= own && arg0 < own + sizeof(sem_t)) &&
                   !board_is_wait_address(arg0);
    board_lock();
    if (suspect && cur == last && progress == last_progress && k.current == cur) {
      if (++strikes >= 3) {
        fprintf(stderr, "kernel: thread \"%s\" is blocked in host system call %ld while it holds the processor\n",
                name ? name : "?", nr);
        abort();
      }
    } else {
      strikes = 0;
    }
    last = cur;
    last_progress = progress;
    board_unlock();
  }
  return nullptr;
}

void monitor_start() {
  g_monitor_stop = false;
  pthread_create(&g_monitor, nullptr, monitor_main, nullptr);
}

void monitor_stop() {
  pthread_mutex_lock(&g_monitor_mx);
  g_monitor_stop = true;
  pthread_cond_signal(&g_monitor_cv);
  pthread_mutex_unlock(&g_monitor_mx);
  pthread_join(g_monitor, nullptr);
}
}  // namespace
#endif

namespace {
// Up to size bytes of a /proc file of the host thread tid, NUL-terminated;
// the length, 0 when it cannot be read. No allocation: a reset may come
// from a fault in the heap.
size_t read_task_file(pid_t tid, const char *name, char *buf, size_t size) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%d/%s", (int)tid, name);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  ssize_t n = read(fd, buf, size - 1);
  close(fd);
  if (n <= 0) return 0;
  buf[n] = 0;
  return (size_t)n;
}

// The host's view of a host thread: its scheduling state, the CPU it was
// last on, the system call it is blocked in (not asked of the caller's own,
// which is reading the file), and its time spent waiting for a CPU since it
// started.
int describe_host_thread(pid_t tid, bool own, char *out, size_t size) {
  char buf[1024];
  char state = '?';
  long cpu = -1;
  if (read_task_file(tid, "stat", buf, sizeof buf)) {
    // The name in parentheses may hold anything; the fields follow the last
    // closing one: the state is the 3rd, the processor the 39th.
    if (const char *p = strrchr(buf, ')')) {
      if (p[1] == ' ' && p[2]) state = p[2];
      int field = 2;
      for (; *p && field < 39; p++)
        if (*p == ' ') field++;
      if (field == 39) cpu = strtol(p, nullptr, 10);
    }
  }
  long call = -1;
  if (!own && read_task_file(tid, "syscall", buf, sizeof buf) && buf[0] >= '0' && buf[0] <= '9')
    call = strtol(buf, nullptr, 10);
  double waited = -1;
  if (read_task_file(tid, "schedstat", buf, sizeof buf)) {
    char *end = nullptr;
    strtoull(buf, &end, 10);
    if (end && *end == ' ') waited = (double)strtoull(end + 1, nullptr, 10) / 1e6;
  }
  char blocked[48] = "";
  if (call >= 0) snprintf(blocked, sizeof blocked, ", blocked in system call %ld", call);
  return snprintf(out, size, "host thread %d%s in state %c on CPU %ld%s, %.3f ms waiting for a CPU in all", (int)tid,
                  own ? " (the resetting one)" : "", state, cpu, blocked, waited);
}

// The stamps are read without the lock: one taken after now reads as 0.
double ms_since(uint64_t now, uint64_t then) { return now > then ? (double)(now - then) / BOARD_COUNTS_PER_MS : 0.0; }

const char *name_of(const TX_THREAD *t) { return t && t->tx_thread_name ? t->tx_thread_name : "?"; }

// The kernel's part of a reset's record: who holds the processor, since
// when, and what its host thread does. Read without the machine lock,
// which the resetting thread may hold or not.
void describe_cpu(char *out, size_t size) {
  const uint64_t now = board_clock_now();
  TX_THREAD *cur = current_unlocked();
  const double since = ms_since(now, k.handed_at);
  tx_host_thread *h = cur ? cur->tx_thread_host : g_idler;
  size_t used = 0;
  auto put = [&](int n) {
    if (n > 0) used += (size_t)n < size - used ? (size_t)n : size - used - 1;
  };
  if (cur) {
    put(snprintf(out, size, "processor: thread \"%s\" for %.3f ms, interrupt depth %u; its ", name_of(cur), since,
                 k.isr_depth));
  } else if (h) {
    put(snprintf(out, size, "processor: idle for %.3f ms, interrupt depth %u; idling on the ", since, k.isr_depth));
    put(snprintf(out + used, size - used, "\"%s\" ", name_of(h->thread)));
  } else {
    put(snprintf(out, size, "processor: idle for %.3f ms, interrupt depth %u; idling on the scheduler's host thread",
                 since, k.isr_depth));
  }
  if (h) {
    put(describe_host_thread(h->tid, h == tls_host, out + used, size - used));
    if (h->parked) {
      put(snprintf(out + used, size - used, ", parked for its turn"));
    } else if (cur) {
      clockid_t clock = CLOCK_THREAD_CPUTIME_ID;
      bool known = h == tls_host || pthread_getcpuclockid(h->self, &clock) == 0;
      const uint64_t cpu = known ? thread_cpu_ns(clock) : 0;
      put(snprintf(out + used, size - used, ", its turn begun %.3f ms ago, %.3f ms of host CPU in all",
                   ms_since(now, h->resumed_at), (double)cpu / 1e6));
    }
  }
  if (h != tls_host) {
    if (tls_self) put(snprintf(out + used, size - used, "; the reset is on the host thread of \"%s\"", name_of(tls_self)));
    else put(snprintf(out + used, size - used, "; the reset is on a host thread of the board's"));
  }
  snprintf(out + used, size - used, "\n");
}
}  // namespace

static void stop_all_threads() {
  for (tx_host_thread *h = g_live_head; h; h = h->live_next) host_kill_record(h);
  while (g_live_hosts) board_cond_wait_locked(&g_sched_cv);
}

static void kernel_reset() {
  memset(&k, 0, sizeof k);
  timer_reset();
  objects_reset();
}

static ULONG g_run_count;

extern "C" ULONG tx_port_run_count(VOID) { return g_run_count; }

extern "C" UINT tx_port_first_in_run(ULONG *seen) {
  if (*seen == g_run_count) return 0;
  *seen = g_run_count;
  return 1;
}

namespace {
// The run's threads take turns on the one processor, whichever the clock.
// Kept on one host CPU, a hand-over wakes the next thread where the last
// one is about to sleep; spread over several, almost every hand-over wakes
// an idle CPU, which on a virtual machine costs about ten times a switch
// on one CPU, and on a loaded host waits for a CPU besides: on the real
// clock too, where a request through the modem peer is a chain of such
// hand-overs. The threads of the run inherit the scheduler thread's CPU
// when they are created; the board's own host threads, started before the
// run, stay free.
struct run_cpu {
  bool pinned;
  cpu_set_t saved;
};
run_cpu g_run_cpu;

void run_cpu_pin() {
  g_run_cpu.pinned = false;
  const int cpu = sched_getcpu();
  if (cpu < 0 || pthread_getaffinity_np(pthread_self(), sizeof g_run_cpu.saved, &g_run_cpu.saved) != 0) return;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  g_run_cpu.pinned = pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0;
}

void run_cpu_release() {
  if (g_run_cpu.pinned) pthread_setaffinity_np(pthread_self(), sizeof g_run_cpu.saved, &g_run_cpu.saved);
  g_run_cpu.pinned = false;
}
}  // namespace

extern "C" VOID tx_port_kernel_run(VOID (*define)(VOID *), VOID *arg) {
  run_cpu_pin();
  board_lock();
  g_run_count++;
  // An object a test made between two runs is of no run: the lists start
  // empty, as its creation may go again in this run.
  objects_reset();
  tls_is_scheduler = true;
  k.tick_anchor = board_clock_now();
  k.handed_at = k.tick_anchor;
  thread_start_timer_thread();
  board_unlock();

  board_set_preempt_hook(register_access_point);
  board_set_unlocked_access_check(unlocked_access_check);
  board_set_idle_horizon(idle_horizon);
  board_set_cpu_describer(describe_cpu);
  fault_handlers_install();
#ifndef NDEBUG
  monitor_start();
#endif
  define(arg);

  board_lock();
  k.running = true;
  set_posture(TX_INT_ENABLE);
  for (;;) {
    board_poll_locked();
    if (board_stop_requested_locked()) break;
    if (interrupt_due()) {
      take_interrupt();
      continue;
    }
    TX_THREAD *next = pick_next();
    if (next) {
      switch_to(next);
      // Also after a stop: the running thread hands over at its next
      // preemption point, and only then may the others be ended.
      while (k.current || g_idler) board_cond_wait_locked(&g_sched_cv);
      continue;
    }
    board_idle_wait_locked();
  }
  stop_all_threads();
  board_unlock();
#ifndef NDEBUG
  monitor_stop();
#endif
  join_exiting();
  board_lock();
  k.running = false;
  board_set_preempt_hook(nullptr);
  board_set_unlocked_access_check(nullptr);
  board_set_idle_horizon(nullptr);
  board_set_cpu_describer(nullptr);
  board_run_end_supported(0);
  kernel_reset();
  board_cpsr_write(board_cpsr_read() | TX_INT_DISABLE);
  tls_is_scheduler = false;
  board_unlock();
  run_cpu_release();
}

extern "C" VOID tx_port_kernel_stop(INT exit_status) {
  board_lock();
  board_request_stop_locked(exit_status);
  pthread_cond_broadcast(&g_sched_cv);
  if (k.running && k.current && !k.isr_depth && tls_self == k.current) preempt_point_locked();
  board_unlock();
}

extern "C" VOID tx_port_run_end_handler_set(VOID (*handler)(VOID)) {
  board_lock();
  k.run_end_handler = handler;
  board_run_end_supported(handler != nullptr);
  board_unlock();
}

extern "C" UINT tx_port_in_interrupt(VOID) { return k.isr_depth != 0; }

extern "C" VOID tx_port_switch_hook_set(VOID (*hook)(VOID)) {
  board_lock();
  k.switch_hook = hook;
  board_unlock();
}

extern "C" TX_THREAD *tx_port_thread_next(VOID) { return k.next; }

extern "C" TX_THREAD *tx_port_created_threads(VOID) { return k.created_threads; }

extern "C" UINT tx_interrupt_control(UINT new_posture) {
  board_lock();
  UINT old = board_cpsr_read() & TX_INT_DISABLE;
  set_posture(new_posture);
  // Unmasking is where an interrupt raised meanwhile gets its turn.
  if (k.running) preempt_point_locked();
  board_unlock();
  return old;
}
