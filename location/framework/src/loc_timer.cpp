// Location timers over the timer services. The expiry runs in the timer
// services' context; it only posts a message, and the timer's callback
// runs on "LocTimerMsgTask".
#include "loc_timer.h"

#include <string.h>

#include "loc_log.h"
#include "loc_msg_task.h"

namespace {

MsgTask *g_timer_task = nullptr;
loc_os_mutex g_timer_task_lock;
bool g_timer_task_lock_ready = false;

// The live timers. The lock is recursive and held through a callback, so a
// timer's destructor, start or stop on another thread waits for its running
// callback, while a callback may still start, stop or delete timers itself.
loc_os_mutex g_live_lock;
bool g_live_lock_ready = false;
LocTimer *g_live = nullptr;
uint32_t g_serial = 0;

struct live_hold {
  live_hold() {
    if (!g_live_lock_ready) {
      loc_os_mutex_init(&g_live_lock);
      g_live_lock_ready = true;
    }
    loc_os_mutex_lock(&g_live_lock);
  }
  ~live_hold() { loc_os_mutex_unlock(&g_live_lock); }
  live_hold(const live_hold &) = delete;
  live_hold &operator=(const live_hold &) = delete;
};

struct LocTimerMsg : LocMsg {
  uint32_t mSerial;
  explicit LocTimerMsg(uint32_t serial) : mSerial(serial) {}
  void proc() const override { LocTimer::runExpiry(mSerial); }
};

}  // namespace

MsgTask *loc_timer_task() {
  // Timers are made on callers' threads; the first two must not both make
  // the task. Threads run one at a time, but a task's creation blocks.
  if (!g_timer_task_lock_ready) {
    loc_os_mutex_init(&g_timer_task_lock);
    g_timer_task_lock_ready = true;
  }
  loc_os_lock_guard hold(&g_timer_task_lock);
  if (!g_timer_task) g_timer_task = new MsgTask("LocTimerMsgTask", false);
  return g_timer_task;
}

void loc_timer_reset_state() {
  g_timer_task = nullptr;
  g_timer_task_lock_ready = false;
  g_live_lock_ready = false;
  g_live = nullptr;
}

void LocTimer::runExpiry(uint32_t serial) {
  live_hold hold;
  for (LocTimer *t = g_live; t; t = t->mNextLive) {
    if (t->mSerial != serial) continue;
    t->timeOutCallback();
    break;
  }
}

void LocTimer::expired(timer_cb_data_type serial) {
  MsgTask *task = loc_timer_task();
  LocMsg *m = new LocTimerMsg(serial);
  if (!task || !m) {
    LOC_LOGE("timer expiry %u lost", (unsigned)serial);
    delete m;
    return;
  }
  task->sendMsg(m);
}

void LocTimer::define() {
  timer_def(&mTimer, nullptr, TIMER_NOTIFY_DATA_CB, reinterpret_cast<void *>(&LocTimer::expired), mSerial);
}

LocTimer::LocTimer() {
  loc_timer_task();
  live_hold hold;
  mSerial = ++g_serial;
  mNextLive = g_live;
  g_live = this;
  define();
}

LocTimer::~LocTimer() {
  live_hold hold;
  for (LocTimer **p = &g_live; *p; p = &(*p)->mNextLive) {
    if (*p == this) {
      *p = mNextLive;
      break;
    }
  }
  timer_undef(&mTimer);
}

bool LocTimer::running() { return timer_is_active(&mTimer) != 0; }

bool LocTimer::start(uint32_t timeOutInMs) {
  // The look and the arm are one step: two starts that both found the
  // timer stopped (waiting for its callback to end) would otherwise both
  // arm it, and redefining an armed timer is fatal.
  live_hold hold;
  if (running()) {
    LOC_LOGE("timer %p already running", (void *)this);
    return false;
  }
  // The arm carries its serial in the expiry's data word, as it fired: an
  // expiry still waiting in the timer services when the arm is stopped
  // reads no later serial there, and runs nothing.
  mSerial = ++g_serial;
  define();
  return timer_set32(&mTimer, timeOutInMs, timeOutInMs, TIMER_UNIT_MSEC) == TIMER_OK;
}

bool LocTimer::stop() {
  // The clear and the new serial are one step: a start let in between
  // would arm the timer with a serial that the stop then retires, and the
  // timer would go on firing expiries that run nothing.
  live_hold hold;
  timer_clr32(&mTimer, TIMER_UNIT_MSEC);
  // Expiries already queued carry the old serial and run nothing: a
  // blocking wait's time-out queued behind other work would otherwise end
  // the next wait the timer is started for, or run a second time.
  mSerial = ++g_serial;
  return true;
}

LocUtilTimer::LocUtilTimer(const char *name) {
  strncpy(mName, name ? name : "", sizeof mName - 1);
  mName[sizeof mName - 1] = '\0';
  LOC_LOGD("LocUtilTimer %s created.", mName);
}

LocUtilTimer::~LocUtilTimer() {
  if (mStarted) stop();
}

void LocUtilTimer::set(uint32_t seconds, Callback cb, void *arg) {
  mTimeoutMs = seconds * 1000;
  mCb = cb;
  mCbArg = arg;
}

bool LocUtilTimer::start(uint32_t seconds) {
  mTimeoutMs = seconds * 1000;
  return start();
}

// The started flag changes only under the lock that the expiry's serial
// compare and callback run under, in the same step as the arm or the stop:
// an arm that expires before its start has set the flag would otherwise
// leave a stopped timer marked started for good.
bool LocUtilTimer::start() {
  LOC_LOGD("start timer %s, waiting %ld ms...", mName, (long)mTimeoutMs);
  live_hold hold;
  // A running timer keeps its expiry and its started flag.
  if (!LocTimer::start(mTimeoutMs)) return false;
  mStarted = 1;
  return true;
}

void LocUtilTimer::stop() {
  live_hold hold;
  if (!mStarted) {
    LOC_LOGE("timer [%s] not started yet", mName);
    return;
  }
  LOC_LOGD("stop timer %s ", mName);
  LocTimer::stop();
  mStarted = 0;
}

void LocUtilTimer::timeOutCallback() {
  LOC_LOGD("timer %s timeout", mName);
  LocTimer::stop();  // under runExpiry's hold, with the serial it matched
  mStarted = 0;
  if (mCb) mCb(mCbArg);
}
