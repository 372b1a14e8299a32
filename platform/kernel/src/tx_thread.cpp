// Thread services: creation, the states a thread moves through, priorities,
// preemption thresholds, sleeping and termination.
#include <string.h>

#include "tx_internal.h"

using namespace txk;

namespace {

bool thread_valid(TX_THREAD *t) { return t && t->tx_thread_id == kThreadId; }

// List and count change together here, and tx_thread_delete undoes both.
void created_thread_link(TX_THREAD *t) {
  created_link(k.created_threads, t, &TX_THREAD::tx_thread_created_next, &TX_THREAD::tx_thread_created_previous);
  k.created_thread_count++;
}

// Common end of a thread that is terminated, by itself or another.
void terminate_locked(TX_THREAD *t) {
  // The state tells which list the thread is on. A ready thread is on a ready list, a suspended
  // one is on neither kind, and whatever remains is a wait that has to be unlinked.
  if (t->tx_thread_state == TX_READY) {
    ready_remove(t);
  } else if (t->tx_thread_state != TX_SUSPENDED) {
    // Both fields are copied before unlink_wait, so the cleanup gets the object the thread was
    // waiting for, whatever the unlink does to the record.
    VOID (*cleanup)(TX_THREAD *, VOID *) = t->tx_thread_suspend_cleanup;
    VOID *control_block = t->tx_thread_suspend_control_block;
    unlink_wait(t);
    if (cleanup) cleanup(t, control_block);
  }
  timeout_deactivate(&t->tx_thread_timer);
  preempted_remove(t);
  t->tx_thread_state = TX_TERMINATED;
  // No wait is left whose end could carry out a delayed suspension, so the request is dropped.
  t->tx_thread_delayed_suspend = 0;
  // Mutexes are given back last, when the thread is already marked terminated and has neither a
  // wait nor a time-out pending.
  mutex_release_all(t);
}

}  // namespace

extern "C" UINT tx_thread_create(TX_THREAD *thread_ptr, CHAR *name_ptr, VOID (*entry_function)(ULONG),
                                 ULONG entry_input, VOID *stack_start, ULONG stack_size, UINT priority,
                                 UINT preempt_threshold, ULONG time_slice, UINT auto_start) {
  // These checks need only the arguments, so they come before the service is entered.
  if (!thread_ptr) return TX_THREAD_ERROR;
  if (!stack_start || !entry_function) return TX_PTR_ERROR;
  if (stack_size < TX_MIN_STACK) return TX_SIZE_ERROR;
  if (priority >= TX_MAX_PRIORITIES) return TX_PRIORITY_ERROR;
  // Smaller numbers are more urgent, so a threshold may equal the priority or lie below it. At
  // priority 10, a threshold of 10 has no extra effect, while 5 also keeps out threads of
  // priorities 5 to 9.
  if (preempt_threshold > priority) return TX_THRESH_ERROR;
  if (auto_start > TX_AUTO_START) return TX_START_ERROR;
  service s;
  if (isr_or_timer_thread()) return TX_CALLER_ERROR;
  if (thread_valid(thread_ptr) && created_in_run(k.created_threads, thread_ptr, &TX_THREAD::tx_thread_created_next))
    return TX_THREAD_ERROR;  // already created

  // The caller's record may carry the RTOS layer's extension words already
  // filled in; the kernel sets only its own fields.
  TX_THREAD *t = thread_ptr;
  // Clearing stops right after tx_thread_host, so fields declared behind it survive creation. A
  // new kernel field must be declared before that point or it will start with whatever the
  // caller's memory held.
  size_t kernel_part = offsetof(TX_THREAD, tx_thread_host) + sizeof(t->tx_thread_host);
  memset(t, 0, kernel_part);
  t->tx_thread_id = kThreadId;
  t->tx_thread_name = name_ptr;
  t->tx_thread_priority = t->tx_thread_user_priority = priority;
  t->tx_thread_preempt_threshold = t->tx_thread_user_preempt_threshold = preempt_threshold;
  t->tx_thread_time_slice = t->tx_thread_new_time_slice = time_slice;
  t->tx_thread_stack_start = stack_start;
  t->tx_thread_stack_size = stack_size;
  // Address of the last byte, not one past it: a stack at 0x1000 of size 0x400 ends at 0x13FF.
  t->tx_thread_stack_end = static_cast<UCHAR *>(stack_start) + stack_size - 1;
  t->tx_thread_entry = entry_function;
  t->tx_thread_entry_parameter = entry_input;
  // thread_timeout casts this value back to the thread pointer, so each thread's own timer
  // identifies the thread to wake.
  t->tx_thread_timer.timeout_param = reinterpret_cast<ULONG>(t);
  t->tx_thread_saved_interrupt_posture = TX_INT_ENABLE;
  t->tx_thread_state = TX_SUSPENDED;
  t->tx_thread_timer.timeout_function = thread_timeout;
  // The thread is not on the created list or a ready list yet, so on failure clearing the id is
  // all the kernel has to undo, and the block can be used for another create.
  if (!host_create(t)) {
    t->tx_thread_id = 0;
    return TX_NO_MEMORY;
  }
  created_thread_link(t);
  // Without auto_start the thread stays in TX_SUSPENDED until tx_thread_resume makes it ready.
  if (auto_start) {
    t->tx_thread_state = TX_READY;
    ready_insert_tail(t);
  }
  return TX_SUCCESS;
}

extern "C" UINT tx_thread_delete(TX_THREAD *thread_ptr) {
  service s;
  if (!thread_valid(thread_ptr)) return TX_THREAD_ERROR;
  if (isr_or_timer_thread()) return TX_CALLER_ERROR;
  // Only a thread that has ended may be deleted; a live one must be terminated first. Until it is
  // deleted, an ended thread stays on the created list, and tx_thread_create refuses its block.
  if (!ending(thread_ptr)) return TX_DELETE_ERROR;
  preempted_remove(thread_ptr);
  created_unlink(k.created_threads, thread_ptr, &TX_THREAD::tx_thread_created_next,
                 &TX_THREAD::tx_thread_created_previous);
  k.created_thread_count--;
  thread_ptr->tx_thread_id = 0;
  return TX_SUCCESS;
}

extern "C" UINT tx_thread_entry_exit_notify(TX_THREAD *thread_ptr, VOID (*notify)(TX_THREAD *, UINT)) {
  service s;
  if (!thread_valid(thread_ptr)) return TX_THREAD_ERROR;
  // Null switches the notification off, as tx_thread_terminate tests the pointer before calling
  // it.
  thread_ptr->tx_thread_entry_exit_notify = notify;
  return TX_SUCCESS;
}

extern "C" TX_THREAD *tx_thread_identify(VOID) {
  // The thread that holds the processor is the only one that can give it
  // away, and the only one that takes interrupts while it holds it, so it
  // learns both without the lock. Others (the idle loop, host threads that
  // are no kernel threads) ask under the lock.
  if (TX_THREAD *self = host_self(); self && current_unlocked() == self) return k.isr_depth ? nullptr : self;
  board_lock();
  // During an interrupt k.current may still name the interrupted thread, so isr_depth decides
  // first and the answer is null.
  TX_THREAD *t = k.isr_depth ? nullptr : k.current;
  board_unlock();
  return t;
}

extern "C" UINT tx_thread_info_get(TX_THREAD *thread_ptr, CHAR **name, UINT *state, ULONG *run_count, UINT *priority,
                                   UINT *preemption_threshold, ULONG *time_slice, TX_THREAD **next_thread,
                                   TX_THREAD **next_suspended_thread) {
  service s;
  if (!thread_valid(thread_ptr)) return TX_THREAD_ERROR;
  if (name) *name = thread_ptr->tx_thread_name;
  if (state) *state = thread_ptr->tx_thread_state;
  if (run_count) *run_count = thread_ptr->tx_thread_run_count;
  // Priority and threshold are the values in force, which mutex inheritance may have moved away
  // from the ones the user set.
  if (priority) *priority = thread_ptr->tx_thread_priority;
  if (preemption_threshold) *preemption_threshold = thread_ptr->tx_thread_preempt_threshold;
  if (time_slice) *time_slice = thread_ptr->tx_thread_time_slice;
  if (next_thread) *next_thread = thread_ptr->tx_thread_created_next;
  if (next_suspended_thread) *next_suspended_thread = thread_ptr->tx_thread_suspended_next;
  return TX_SUCCESS;
}

extern "C" UINT tx_thread_preemption_change(TX_THREAD *thread_ptr, UINT new_threshold, UINT *old_threshold) {
  service s;
  if (!thread_valid(thread_ptr)) return TX_THREAD_ERROR;
  if (!old_threshold) return TX_PTR_ERROR;
  // The limit is the user's own priority, not an inherited one, so the result does not depend on
  // which mutexes the thread happens to hold.
  if (new_threshold > thread_ptr->tx_thread_user_priority) return TX_THRESH_ERROR;
  *old_threshold = thread_ptr->tx_thread_user_preempt_threshold;
  thread_ptr->tx_thread_user_preempt_threshold = new_threshold;
  // The threshold in force must not be less urgent than the priority in force. With user priority
  // 10 raised to 5 by inheritance, a new threshold of 8 takes effect as 5, and one of 3 as 3. The
  // user's value is stored unclamped.
  UINT p = thread_ptr->tx_thread_priority;
  thread_ptr->tx_thread_preempt_threshold = new_threshold < p ? new_threshold : p;
  k.resched = true;  // a lowered threshold may let a waiting thread in
  return TX_SUCCESS;
}

extern "C" UINT tx_thread_priority_change(TX_THREAD *thread_ptr, UINT new_priority, UINT *old_priority) {
  service s;
  if (!thread_valid(thread_ptr)) return TX_THREAD_ERROR;
  if (new_priority >= TX_MAX_PRIORITIES) return TX_PRIORITY_ERROR;
  if (!old_priority) return TX_PTR_ERROR;
  if (isr_or_timer_thread()) return TX_CALLER_ERROR;
  *old_priority = thread_ptr->tx_thread_user_priority;
  thread_ptr->tx_thread_user_priority = new_priority;
  // A priority change drops any earlier threshold. A thread at priority 10 with threshold 5 that
  // moves to 15 gets threshold 15, which also keeps the threshold from exceeding the priority.
  thread_ptr->tx_thread_user_preempt_threshold = new_priority;
  // An inherited priority above the new one stays until the mutex goes
  // back; a waiter's change reaches the owners it lends its priority to.
  priority_chain_update(thread_ptr);
  return TX_SUCCESS;
}

extern "C" VOID tx_thread_relinquish(VOID) {
  service s;
  TX_THREAD *cur = k.current;
  if (!cur || in_isr() || cur->tx_thread_state != TX_READY) return;
  // The ready list is a ring, so a thread that is its own successor has nobody to yield to and
  // keeps the processor.
  if (cur->tx_thread_ready_next != cur) {
    ready_remove(cur);
    ready_insert_tail(cur);
    k.yield_pending = true;
  }
}

extern "C" UINT tx_thread_resume(TX_THREAD *thread_ptr) {
  service s;
  if (!thread_valid(thread_ptr)) return TX_THREAD_ERROR;
  // A suspended thread becomes ready. For a waiting thread, only the pending suspension is
  // cancelled and the wait itself goes on. With neither to undo, as for a thread that is already
  // ready, the call fails.
  if (thread_ptr->tx_thread_state == TX_SUSPENDED) {
    thread_ptr->tx_thread_state = TX_READY;
    ready_insert_tail(thread_ptr);
    return TX_SUCCESS;
  }
  if (thread_ptr->tx_thread_delayed_suspend) {
    thread_ptr->tx_thread_delayed_suspend = 0;
    return TX_SUCCESS;
  }
  return TX_RESUME_ERROR;
}

extern "C" UINT tx_thread_sleep(ULONG timer_ticks) {
  service s;
  // Checked before the tick count, so a caller that may not block gets an error even for a sleep
  // that would not wait.
  if (!can_block()) return TX_CALLER_ERROR;
  if (no_wait(timer_ticks)) return TX_SUCCESS;
  // A sleeper is on no object's list. Its time-out is the normal end of the wait, hence TX_SUCCESS
  // where tx_semaphore_get gives TX_NO_INSTANCE.
  return block_current(TX_SLEEP, nullptr, nullptr, nullptr, timer_ticks, TX_SUCCESS, nullptr);
}

extern "C" UINT tx_thread_suspend(TX_THREAD *thread_ptr) {
  service s;
  if (!thread_valid(thread_ptr)) return TX_THREAD_ERROR;
  switch (thread_ptr->tx_thread_state) {
  case TX_READY:
    // This restricts only a thread that suspends itself. An interrupt may suspend the thread it
    // interrupted, although that is k.current too.
    if (thread_ptr == k.current && !in_isr() && !can_block()) return TX_CALLER_ERROR;
    ready_remove(thread_ptr);
    thread_ptr->tx_thread_state = TX_SUSPENDED;
    return TX_SUCCESS;  // leaving the service switches away from it
  case TX_SUSPENDED:
    return TX_SUCCESS;
  case TX_COMPLETED:
  case TX_TERMINATED:
    return TX_SUSPEND_ERROR;
  default:
    // Waiting: it is suspended once the wait ends.
    thread_ptr->tx_thread_delayed_suspend = 1;
    return TX_SUCCESS;
  }
}

extern "C" UINT tx_thread_terminate(TX_THREAD *thread_ptr) {
  service s;
  if (!thread_valid(thread_ptr)) return TX_THREAD_ERROR;
  if (isr_or_timer_thread()) return TX_CALLER_ERROR;
  // Ending a thread twice is no error, and the second call does not notify again.
  if (ending(thread_ptr)) return TX_SUCCESS;
  hold_lock();
  terminate_locked(thread_ptr);
  // Read while the lock is still held, because the record may change once it is released.
  VOID (*notify)(TX_THREAD *, UINT) = thread_ptr->tx_thread_entry_exit_notify;
  if (thread_ptr != k.current) host_kill(thread_ptr);
  // The callback runs without the lock, so it can call kernel services itself. The lock is taken
  // again afterwards for the rest of the call.
  board_unlock();
  if (notify) notify(thread_ptr, TX_THREAD_EXIT);
  board_lock();
  // A thread that terminates itself goes last, since it has to run its own notification first.
  if (thread_ptr == k.current) host_exit_self();
  return TX_SUCCESS;
}

extern "C" UINT tx_thread_time_slice_change(TX_THREAD *thread_ptr, ULONG new_time_slice, ULONG *old_time_slice) {
  service s;
  if (!thread_valid(thread_ptr)) return TX_THREAD_ERROR;
  if (!old_time_slice) return TX_PTR_ERROR;
  *old_time_slice = thread_ptr->tx_thread_new_time_slice;
  // Sets the running slice as well as the value it is refilled from, so the change counts at once.
  // The caller gets back the old refill value, not what was left of the slice.
  thread_ptr->tx_thread_new_time_slice = thread_ptr->tx_thread_time_slice = new_time_slice;
  return TX_SUCCESS;
}

extern "C" UINT tx_thread_wait_abort(TX_THREAD *thread_ptr) {
  service s;
  if (!thread_valid(thread_ptr)) return TX_THREAD_ERROR;
  UINT state = thread_ptr->tx_thread_state;
  // None of these states is a wait, so there is nothing to abort.
  if (state == TX_READY || state == TX_SUSPENDED || ending(thread_ptr)) return TX_WAIT_ABORT_ERROR;
  // Copied before the wake, as in thread_timeout, since the cleanup runs once the thread has left
  // its wait.
  VOID (*cleanup)(TX_THREAD *, VOID *) = thread_ptr->tx_thread_suspend_cleanup;
  VOID *control_block = thread_ptr->tx_thread_suspend_control_block;
  wake(thread_ptr, TX_WAIT_ABORTED);
  if (cleanup) cleanup(thread_ptr, control_block);
  return TX_SUCCESS;
}
