// Kernel internals: the single-runner scheduler, wait and wake primitives and
// time-outs shared by the service files. Not for use outside platform/kernel.
#ifndef TX_INTERNAL_H
#define TX_INTERNAL_H

#include "board.h"
#include "tx_api.h"

namespace txk {

// Ids stamped into created objects; a record without its id was never
// created or has been deleted.
constexpr ULONG kThreadId = 0x54485244;     // "THRD"
constexpr ULONG kSemaphoreId = 0x53454D41;  // "SEMA"
constexpr ULONG kMutexId = 0x4D555445;      // "MUTE"
constexpr ULONG kEventsId = 0x4556454E;     // "EVEN"
constexpr ULONG kQueueId = 0x51554555;      // "QUEU"
constexpr ULONG kBytePoolId = 0x42595445;   // "BYTE"
constexpr ULONG kBlockPoolId = 0x424C4F43;  // "BLOC"
constexpr ULONG kTimerId = 0x54494D45;      // "TIME"

constexpr ULONG kDeferrableMark = 0x80000000ul;

// Kernel state. Everything here is guarded by the board's machine lock.
struct kernel_state {
  TX_THREAD *current;       // thread holding the processor; null when idle
  TX_THREAD *next;          // the one the scheduler is switching to
  uint64_t handed_at;       // board count of the last hand-over, for a reset's record
  UINT isr_depth;
  bool running;             // tx_port_kernel_run is between define and stop
  bool yield_pending;       // current gives way to its equals at the next point
  bool resched;             // the ready set changed: the next point looks at it
  ULONG64 ticks;
  uint64_t tick_anchor;     // board count at which the tick count last stepped
  bool tick_seen;           // the tick source has called in this run
  alignas(8) ULONG64 progress; // preemption points passed (debug builds), stored whole
  TX_THREAD *ready_head[TX_MAX_PRIORITIES];
  ULONG ready_map[TX_MAX_PRIORITIES / 32];
  TX_THREAD *preempted;     // threads preempted inside their threshold, latest first
  TX_THREAD *created_threads;
  ULONG created_thread_count;
  TX_TIMER_INTERNAL *timeouts;  // active time-outs, by expiry then arrival
  VOID (*switch_hook)(VOID);
  VOID (*run_end_handler)(VOID);
  // Exceptions: the handler thread waiting in tx_port_exception_wait, and
  // the faults not yet handed to it.
  TX_THREAD *exception_handler;
  TX_THREAD *fault_thread;
  ULONG fault_instruction;
  ULONG fault_address;
};
extern kernel_state k;

// k.current for a reader without the lock: it can only learn whether it is
// the current thread itself. Every store to k.current is atomic for that.
inline TX_THREAD *current_unlocked() { return __atomic_load_n(&k.current, __ATOMIC_RELAXED); }

// The kernel thread this host thread is, and whether the service it is in
// was entered without the machine lock. Constant-initialised, so a read in
// another file is a plain load, with no call to a wrapper.
extern constinit thread_local TX_THREAD *tls_self;
extern constinit thread_local bool tls_unlocked_service;
inline TX_THREAD *host_self() { return tls_self; }

// Kernel state is changed only by the thread that holds the processor (and
// the interrupts it takes, and the idle loop when no thread holds it); other
// host threads take the lock to read it, or to touch the host records, the
// board and its models. So the holder, with no interrupt, alarm or stop
// waiting at its point and no better thread made ready, runs a service
// without the lock, and takes it only where the service reaches further
// (a switch, a host thread made or ended, a slow preemption point).
inline bool holder_with_nothing_pending() {
  TX_THREAD *self = tls_self;
  return self && k.running && !k.isr_depth && current_unlocked() == self && !k.resched &&
         !board_attention_pending_locked();
}

inline void count_point() {
#ifndef NDEBUG
  // Read by the debug monitor under the lock: a torn read only resets its count.
  __atomic_store_n(&k.progress, k.progress + 1, __ATOMIC_RELAXED);
#endif
}

// Enter and leave a service: take the machine lock and pass a preemption
// point, where pending interrupts are taken and a better thread may run.
// The unlocked holder's point is inline: every mutex get and put of the
// heap, the pools, NPA and the logs passes here.
void enter_slow();
void leave_slow(bool unlocked);
inline void enter() {
  if (holder_with_nothing_pending()) {
    tls_unlocked_service = true;
    count_point();
    return;
  }
  enter_slow();
}
inline void leave() {
  if (tls_unlocked_service) {
    tls_unlocked_service = false;
    if (!k.resched && !board_attention_pending_locked()) {
      count_point();
      return;
    }
    leave_slow(true);
    return;
  }
  leave_slow(false);
}
// A service entered without the lock (see enter) takes it here before it
// reaches anything beyond the kernel's own state; a no-op otherwise.
void hold_lock();
bool in_unlocked_service();
// The board's check before a register read without the lock.
int unlocked_access_check();
void preempt_point_slow();
inline void preempt_point_locked() {
#ifndef NDEBUG
  k.progress++;
#endif
  // The common case: nothing appeared since the last point.
  if (k.resched || board_attention_pending_locked()) preempt_point_slow();
}

// Context tests, lock held.
inline bool in_isr() { return k.isr_depth != 0; }
// Thread management is refused here as in an interrupt: the timer thread
// runs callbacks that must not block or reshape the thread set.
bool isr_or_timer_thread();
bool can_block();  // a thread, not an interrupt, not the kernel's timer thread
inline bool no_wait(ULONG wait_option) {  // 0 ticks, deferrable or not
  return wait_option == TX_NO_WAIT || wait_option == kDeferrableMark;
}
bool ending(const TX_THREAD *t);  // completed or terminated

// Ready lists.
void ready_insert_tail(TX_THREAD *t);
void ready_insert_head(TX_THREAD *t);
void ready_remove(TX_THREAD *t);
TX_THREAD *best_ready();
// The thread to run when the processor is free: the best ready one, unless
// a thread preempted inside its threshold keeps it out.
TX_THREAD *pick_next();
// Changes a thread's effective priority, moving it in the ready lists.
void set_effective_priority(TX_THREAD *t, UINT priority);
// Takes a thread off the list of those preempted inside their threshold
// (it ends, or gives way to its equals).
void preempted_remove(TX_THREAD *t);

// Blocks the current thread on a suspension list (null for a sleep) with
// the given state and wait option; returns the status its waker or its
// time-out gave it. Lock held on entry and return.
UINT block_current(UINT state, TX_THREAD **list, UINT *count, VOID *control_block, ULONG wait_option,
                   UINT timeout_status, VOID (*cleanup)(TX_THREAD *, VOID *));
// The two halves of block_current, for a service that must act once the
// caller is on the list (a mutex lends its priority) before it switches.
void wait_begin(UINT state, TX_THREAD **list, UINT *count, VOID *control_block, ULONG wait_option,
                UINT timeout_status, VOID (*cleanup)(TX_THREAD *, VOID *));
UINT wait_finish();
// Ends a thread's wait with a status and makes it ready (or suspended, when
// a suspend was asked during the wait).
void wake(TX_THREAD *t, UINT status);
// Ends a thread's wait without readying it (for termination).
void unlink_wait(TX_THREAD *t);
// Suspension-list helpers.
void susp_append(TX_THREAD **list, TX_THREAD *t);
void susp_remove(TX_THREAD **list, TX_THREAD *t);
TX_THREAD *susp_highest(TX_THREAD *list);
void susp_move_to_front(TX_THREAD **list, TX_THREAD *t);
void wake_all(TX_THREAD **list, UINT *count, UINT status);

// Time-outs.
void thread_timeout(ULONG thread_ptr);  // the handler of every thread's wait time-out
void timeout_activate(TX_TIMER_INTERNAL *t, ULONG ticks);
void timeout_deactivate(TX_TIMER_INTERNAL *t);
ULONG timeout_remaining(const TX_TIMER_INTERNAL *t);
// The board count of the kernel's next time-out, UINT64_MAX when none: where
// the virtual clock's idle jump stops.
uint64_t idle_horizon();

// Scheduling decisions: switch to the best ready thread if the current one
// may not go on. Lock held.
void reschedule();

// Mutexes a thread still holds are released when it ends.
void mutex_release_all(TX_THREAD *t);
// A thread's effective priority is recomputed from its own and its mutex
// waiters'; when it changes and the thread itself waits on an inheriting
// mutex, that mutex's owner follows, and so on along the chain. Called on
// every change of a waiter's priority or wait.
void priority_chain_update(TX_THREAD *t);

// Faults: the host signals of kernel threads become kernel exceptions.
void fault_handlers_install();
void fault_thread_setup();    // per host thread: the signal stack
void fault_thread_teardown();
void switch_away();  // the current thread is no longer ready: run the next

// Thread host side. host_create fails (false) when the host has no room
// for another thread.
bool host_create(TX_THREAD *t);
void host_kill(TX_THREAD *t);     // another thread's host thread ends
[[noreturn]] void host_exit_self();  // the calling thread's host thread ends
void thread_start_timer_thread();
void timer_reset();
void timer_kick();  // tick found expired timers for the timer thread

// Created lists, generic over the object types' link fields.
template <typename T>
void created_link(T *&head, T *obj, T *T::*next, T *T::*prev) {
  if (!head) {
    head = obj;
    obj->*next = obj;
    obj->*prev = obj;
  } else {
    T *last = head->*prev;
    obj->*next = head;
    obj->*prev = last;
    last->*next = obj;
    head->*prev = obj;
  }
}
template <typename T>
void created_unlink(T *&head, T *obj, T *T::*next, T *T::*prev) {
  if (obj->*next == obj) {
    head = nullptr;
  } else {
    (obj->*prev)->*next = obj->*next;
    (obj->*next)->*prev = obj->*prev;
    if (head == obj) head = obj->*next;
  }
  obj->*next = nullptr;
  obj->*prev = nullptr;
}

// Whether obj is on its kind's created list of this run. An object whose id
// still says created but that an earlier run made (a process that boots the
// kernel again, as the tests do; a power-on clears RAM) is free to be
// created again: only one of this run is created twice.
template <typename T>
bool created_in_run(T *head, const T *obj, T *T::*next) {
  for (T *o = head; o;) {
    if (o == obj) return true;
    o = o->*next;
    if (o == head) break;
  }
  return false;
}

// Created lists of the other object kinds, kept for info_get's "next" and
// for a reset between runs.
extern TX_SEMAPHORE *created_semaphores;
extern TX_MUTEX *created_mutexes;
extern TX_EVENT_FLAGS_GROUP *created_event_groups;
extern TX_QUEUE *created_queues;
extern TX_BYTE_POOL *created_byte_pools;
extern TX_BLOCK_POOL *created_block_pools;
extern TX_TIMER *created_timers;
void objects_reset();

// RAII for a service body: enter on construction, leave on destruction.
struct service {
  service() { enter(); }
  ~service() { leave(); }
  service(const service &) = delete;
  service &operator=(const service &) = delete;
};

}  // namespace txk

#endif
