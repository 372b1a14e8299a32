// Deferred work items, run by the one task thread in due-time order under
// the giant mutex. The list and the item states are guarded by the
// interrupt lock, so any thread may schedule or stop an item.
#include "err.h"
#include "hsu_log.h"
#include "hsu_os.h"
#include "hsu_os_internal.h"
#include "jos_mem.h"
#include "vekt.h"

// Runs callbacks at a due time on one thread, from a list sorted by that time. jtask_schedule_d
// links an item and wakes the thread, which sleeps until the head is due, unlinks it and calls it
// without the interrupt lock. The item's state settles what happens when a schedule or stop meets
// a running callback: it is queued again, or the stopper waits until the callback is over. The
// task thread and the stoppers sleep on the same wait channel. jos_sync_init has to come first,
// and itself needs hsu_os_sync_init, which marks the channels and mutexes free.
struct jtask {
  jtask *next;
  hsu_os_time due;
  uint8_t thread_index;
  jthread_func callback;
  uint32_t arg;
  uint8_t state;
  const char *file;
  uint32_t line;
  uint32_t spare;
};
// Holds with 4-byte pointers and an 8-byte time; thread_index and state each take 4 bytes with
// their padding.
static_assert(sizeof(jtask) == 40, "a work item is 40 bytes");

namespace {

constexpr uint32_t kFlagChannel = 0x1, kFlagCreated = 0x2, kFlagRunning = 0x4, kFlagExited = 0x8, kFlagPass = 0x10;
constexpr uint32_t kStopWaitMs = 50;
// A 55 ms sleep is rounded up to 60 ms, so a million polls give the thread about 16 hours 40
// minutes to exit before the fatal error.
constexpr uint32_t kUninitPollMs = 55;
constexpr uint32_t kUninitPolls = 1000000;

struct task_thread_rec {
  uint32_t channel;
  jtask *head;
  uint32_t flags;
  uint8_t state; // 1 sleeping, 2 working
  uint32_t passes;
  hsu_os_time last_run;
  jtask *running;
  uint32_t identity;
};

task_thread_rec g_tt;
hsu_os_spinlock_t g_lock;
uint32_t g_jos_mutex;
bool g_jos_mutex_ready;

// The caller holds the interrupt lock. An item that is not on the list is left untouched.
void unlink(jtask *t) {
  for (jtask **at = &g_tt.head; *at; at = &(*at)->next)
    if (*at == t) {
      *at = t->next;
      t->next = nullptr;
      return;
    }
}

bool later(const hsu_os_time &a, const hsu_os_time &b) {
  return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec > b.tv_usec);
}

bool on_task_thread() { return hsu_os_current_thread() == g_tt.identity; }

void wake_thread() {
  if (g_tt.flags & kFlagChannel) hsu_os_wakeup(g_tt.channel);
}

void task_stop_wait(jtask *t) {
  // An item turns idle only after its callback returns, so waiting for it on the task thread would
  // never end.
  if (on_task_thread()) {
    HSU_ULOG_FN(HSU_LOG_DBG_E, "%s, DJOS_SYNC, task_tying_to_stop_itself");
    return;
  }
  while (t->state != JTASK_IDLE) {
    HSU_ULOG_FN(HSU_LOG_DBG_E, "%s, DJOS_SYNC, waiting_for_task 0x%08X, to stop %d (cont)",
                static_cast<uint32_t>(reinterpret_cast<uintptr_t>(t)), t->state);
    HSU_ULOG_FN(HSU_LOG_DBG_E, "%s, DJOS_SYNC, [0x%X: 0x%X]", hsu_os_current_thread(), g_tt.identity);
    // Sleeping gives up the giant mutex, which the callback may need in order to finish. A wake-up
    // pulse sent just before the sleep is missed by a thread without a slot; the time-out then
    // brings it round to test the state again.
    hsu_os_msleep(g_tt.channel, kStopWaitMs);
  }
}

// Milliseconds until the head is due; 0 for an empty list.
int32_t wait_ms(const hsu_os_time &now) {
  if (g_tt.head == nullptr) return 0;
  const hsu_os_time &due = g_tt.head->due;
  // Now 5 s 900000 us and due 6 s 100000 us give 1000 - 800 = 200. An overdue head gives a
  // negative value or 0, and less than 1 ms ahead also gives 0.
  return static_cast<int32_t>((int64_t)((int64_t)due.tv_sec - now.tv_sec) * 1000 +
                              ((int64_t)due.tv_usec - now.tv_usec) / 1000);
}

void task_thread(uint32_t) {
  g_tt.identity = hsu_os_current_thread();
  while (g_tt.flags & kFlagRunning) {
    hsu_os_time now;
    hsu_os_get_time(&now);
    hsu_os_spinlock_lock(g_lock);
    int32_t wait = wait_ms(now);
    bool empty = g_tt.head == nullptr;
    hsu_os_spinlock_unlock(g_lock);
    // With an empty list the time-out is 0, which sleeps until a wake-up; an overdue head skips
    // the sleep.
    if (wait > 0 || empty) {
      g_tt.state = 1;
      hsu_os_msleep(g_tt.channel, empty ? 0 : static_cast<uint32_t>(wait));
    }
    g_tt.state = 2;
    g_tt.passes++;
    g_tt.flags &= ~kFlagPass;

    // Time and head are read afresh, since the list may have changed during the sleep and a
    // wake-up can come before the head is due.
    hsu_os_get_time(&now);
    hsu_os_spinlock_lock(g_lock);
    jtask *t = g_tt.head;
    if (t == nullptr || (t->state == JTASK_PENDING && later(t->due, now))) {
      hsu_os_spinlock_unlock(g_lock);
      continue;
    }
    if (t->state != JTASK_PENDING) {
      uint8_t st = t->state;
      hsu_os_spinlock_unlock(g_lock);
      HSU_ULOG_FN(HSU_LOG_DBG_E, "%s, DJOS_SYNC, task_on_list_not_in_pending_state_but_in_state %d", st);
      if (st > JTASK_STOPPING) ERR_FATAL(st, 0, 0);
      continue;
    }
    if (t->callback == nullptr) ERR_FATAL(0, 0, 0);
    g_tt.running = t;
    // Unlinked and marked running in one locked step, so a schedule or stop from now on sees a
    // running item and not one on the list.
    g_tt.head = t->next;
    t->next = nullptr;
    t->state = JTASK_RUNNING;
    g_tt.last_run = now;
    hsu_os_spinlock_unlock(g_lock);

    // The interrupt lock is free here, so the callback may schedule its own item again. The item's
    // state is read after the return, so its memory must outlive the callback.
    t->callback(t->arg);

    hsu_os_spinlock_lock(g_lock);
    g_tt.running = nullptr;
    bool stopper = false;
    switch (t->state) {
    case JTASK_RUNNING: t->state = JTASK_IDLE; break;
    // jtask_schedule_d has already linked the item with its new due time; only the state is left
    // to change.
    case JTASK_RUNNING_PENDING: t->state = JTASK_PENDING; break;
    case JTASK_STOPPING:
      t->state = JTASK_IDLE;
      stopper = true;
      break;
    default: ERR_FATAL(t->state, 0, 0);
    }
    hsu_os_spinlock_unlock(g_lock);
    // Wakes the stopper. If the task thread is not asleep, the wake-up is also banked and its next
    // sleep returns at once.
    if (stopper) wake_thread();
  }
  g_tt.flags |= kFlagExited;
}

void task_thread_uninit() {
  hsu_os_spinlock_lock(g_lock);
  bool left = g_tt.head != nullptr;
  // Items belong to whoever created them, so they are unlinked and set idle, not freed.
  for (jtask *t = g_tt.head; t;) {
    jtask *n = t->next;
    t->next = nullptr;
    t->state = JTASK_IDLE;
    t = n;
  }
  g_tt.head = nullptr;
  hsu_os_spinlock_unlock(g_lock);
  if (left) HSU_ULOG_FN(HSU_LOG_DBG_E, "%s, DJOS_SYNC, task_tread %u, have_task_left", 0u);
  if (g_tt.flags & kFlagCreated) {
    // Cleared before the wake-up, so that the thread finds it clear when it tests its loop
    // condition.
    g_tt.flags &= ~kFlagRunning;
    wake_thread();
    for (uint32_t polls = 0; !(g_tt.flags & kFlagExited); polls++) {
      if (polls >= kUninitPolls) ERR_FATAL(polls, 0, 0);
      // This sleep gives up the giant mutex, which the thread has to retake before it can leave
      // its loop.
      hsu_os_sleep_ms(kUninitPollMs);
    }
  }
  if (g_tt.flags & kFlagChannel) {
    // Cleared first, so wake_thread does nothing from here on: waking a freed channel is fatal.
    g_tt.flags &= ~kFlagChannel;
    hsu_os_msleep_uninit(g_tt.channel);
  }
  g_tt.flags = 0;
}

int task_thread_init() {
  g_tt = task_thread_rec{};
  int rc = hsu_os_msleep_init(&g_tt.channel);
  if (rc != 0) return rc;
  g_tt.state = 1;
  // Set before the thread exists, because its loop ends at once if the running flag is clear.
  g_tt.flags = kFlagChannel | kFlagRunning;
  hsu_os_thread_handle h = 0;
  rc = hsu_os_thread_create(task_thread, 0, 0, &h);
  if (rc != 0) return rc;
  g_tt.flags |= kFlagCreated;
  return 0;
}

} // namespace

extern "C" int jtask_init(jtask_h **task, uint32_t thread_index) {
  if (thread_index != 0) ERR_FATAL(thread_index, 0, 0);
  if (task == nullptr) return HSU_OS_EINVAL;
  auto *t = static_cast<jtask *>(JOS_MALLOC(sizeof(jtask)));
  if (t == nullptr) return HSU_OS_ENOMEM;
  *task = t;
  return 0;
}

extern "C" int jtask_schedule_d(jtask_h *t, uint32_t timeout_ms, jthread_func cb, uint32_t arg, const char *file,
                                uint32_t line) {
  if (t == nullptr) return HSU_OS_EINVAL;
  if (t->thread_index != 0) ERR_FATAL(t->thread_index, 0, 0);
  // The clock is read just before the lock: the timer device is not read
  // with interrupts masked.
  hsu_os_time now;
  hsu_os_get_time(&now);
  hsu_os_spinlock_lock(g_lock);
  // Each item is on the list at most once. A running item was already unlinked by the thread,
  // while a pending one is moved to its new due time.
  switch (t->state) {
  case JTASK_IDLE: t->state = JTASK_PENDING; break;
  case JTASK_RUNNING: t->state = JTASK_RUNNING_PENDING; break;
  case JTASK_PENDING:
  case JTASK_RUNNING_PENDING: unlink(t); break;
  default:
    hsu_os_spinlock_unlock(g_lock);
    HSU_ULOG_FN(HSU_LOG_DBG_E, "%s, DJOS_SYNC, schedule_a_stopping_task");
    return HSU_OS_EINVAL;
  }
  t->file = file;
  t->line = line;
  t->callback = cb;
  t->arg = arg;
  // At 5 s 900000 us a delay of 250 ms gives 1150000 us, so the item is due at 6 s 150000 us. The
  // 64-bit sum holds even the longest delay.
  uint64_t usec = (uint64_t)now.tv_usec + (uint64_t)timeout_ms * 1000;
  t->due.tv_sec = now.tv_sec + static_cast<uint32_t>(usec / 1000000);
  t->due.tv_usec = static_cast<uint32_t>(usec % 1000000);
  // Goes behind items with the same due time, so these run in the order they were scheduled.
  jtask **at = &g_tt.head;
  while (*at && !later((*at)->due, t->due)) at = &(*at)->next;
  t->next = *at;
  *at = t;
  hsu_os_spinlock_unlock(g_lock);
  // The task thread needs no wake-up from itself: it looks at the list again before it next
  // sleeps.
  if (!on_task_thread() && g_tt.head != nullptr) wake_thread();
  return 0;
}

extern "C" void jtask_stop(jtask_h *t) {
  if (t == nullptr) return;
  bool wait = false;
  hsu_os_spinlock_lock(g_lock);
  switch (t->state) {
  case JTASK_RUNNING:
    t->state = JTASK_STOPPING;
    wait = true;
    break;
  case JTASK_PENDING:
    unlink(t);
    t->state = JTASK_IDLE;
    break;
  case JTASK_RUNNING_PENDING:
    // A callback that is still running had been scheduled again; that next run is dropped and only
    // the current one is waited for.
    unlink(t);
    t->state = JTASK_STOPPING;
    wait = true;
    break;
  default: break;
  }
  hsu_os_spinlock_unlock(g_lock);
  if (wait) task_stop_wait(t);
  // Lets the task thread work out its sleep again from the new head.
  wake_thread();
}

// An item scheduled again while it runs does not count as pending here, although it is on the
// list.
extern "C" int jtask_is_pending(jtask_h *t) { return t != nullptr && t->state == JTASK_PENDING; }
extern "C" uint8_t jtask_state(jtask_h *t) { return t ? t->state : 0; }

extern "C" void jtask_uninit(jtask_h *t) {
  if (t == nullptr) return;
  if (t->state == JTASK_STOPPING) HSU_ULOG_FN(HSU_LOG_DBG_E, "%s, DJOS_SYNC, req_uninit_task_pending_a_stop");
  // Stopped first, so that the list holds no pointer to the freed item.
  jtask_stop(t);
  JOS_FREE(t);
}

extern "C" int jos_sync_init(void) {
  hsu_os_spinlock_init(&g_lock);
  int rc = task_thread_init();
  if (rc != 0) {
    // Works on a half-done start too, since the flags tell which of the channel and the thread
    // exist.
    task_thread_uninit();
    hsu_os_spinlock_uninit(g_lock);
    return rc;
  }
  rc = hsu_os_mutex_init(&g_jos_mutex);
  if (rc != 0) {
    task_thread_uninit();
    hsu_os_spinlock_uninit(g_lock);
    return rc;
  }
  g_jos_mutex_ready = true;
  return 0;
}

extern "C" void jos_sync_uninit(void) {
  // The thread has to be gone before the lock it uses is given up.
  task_thread_uninit();
  hsu_os_spinlock_uninit(g_lock);
  if (g_jos_mutex_ready) hsu_os_mutex_uninit(g_jos_mutex);
  g_jos_mutex_ready = false;
}

// Waits by sleeping with the giant mutex given up. No holder is recorded, so a thread that locks
// it twice waits for ever.
extern "C" void jos_mutex_lock(void) { hsu_os_mutex_lock(g_jos_mutex); }
extern "C" void jos_mutex_unlock(void) { hsu_os_mutex_unlock(g_jos_mutex); }

// Only forgets the records: it neither stops the thread nor sets listed items idle.
extern "C" void jos_task_reset(void) {
  g_tt = task_thread_rec{};
  g_jos_mutex_ready = false;
}
