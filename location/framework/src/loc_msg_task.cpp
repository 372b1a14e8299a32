// Message tasks and the threads that run them. A thread's delegate is
// shared by the thread function and the owner: each drops one reference,
// and the last one frees it, whichever side ends first.
#include "loc_msg_task.h"

#include <string.h>

#include "loc_log.h"
#include "loc_msg_q.h"

namespace {
constexpr uint32_t kPendingWarn = 10;
}  // namespace

struct LocThreadDelegate : LocHeapObject {
  LocRunnable *volatile mRunnable;
  uint8_t mJoinable;
  loc_os_thread mThread = nullptr;
  loc_os_mutex mMutex;
  uint32_t mRefCount = 2;  // the thread function's and the owner's

  LocThreadDelegate(LocRunnable *r, bool joinable) : mRunnable(r), mJoinable(joinable) { loc_os_mutex_init(&mMutex); }
  ~LocThreadDelegate() {
    loc_os_mutex_destroy(&mMutex);
    loc_os_thread_release(mThread);
  }

  void drop() {
    loc_os_mutex_lock(&mMutex);
    uint32_t left = --mRefCount;
    loc_os_mutex_unlock(&mMutex);
    if (left == 0) delete this;
  }

  static void *threadMain(void *arg) {
    auto *d = static_cast<LocThreadDelegate *>(arg);
    LocRunnable *r = d->mRunnable;
    if (r) {
      r->prerun();
      while (d->mRunnable && r->run()) {
      }
      if (d->mRunnable) r->postrun();
      delete r;
    }
    d->drop();
    return nullptr;
  }
};

LocThread::~LocThread() { stop(); }

bool LocThread::start(const char *name, LocRunnable *runnable, bool joinable, LocThreadCreator creator) {
  if (mThread) return false;
  auto *d = new LocThreadDelegate(runnable, joinable);
  if (!d) return false;
  if (creator) {
    d->mThread = creator(name ? name : "LocThread", LocThreadDelegate::threadMain, d);
  } else if (loc_os_thread_create(&d->mThread, nullptr, LocThreadDelegate::threadMain, d) != LOC_OS_OK) {
    d->mThread = nullptr;
  }
  if (!d->mThread) {
    delete d;
    return false;
  }
  if (!joinable) loc_os_thread_detach(d->mThread);
  mThread = d;
  return true;
}

void LocThread::stop() {
  LocThreadDelegate *d = mThread;
  if (!d) return;
  mThread = nullptr;
  d->mRunnable = nullptr;
  if (d->mJoinable) {
    d->mJoinable = 0;
    loc_os_thread_join(d->mThread);
  }
  d->drop();
}

namespace {
void delete_msg(void *m) { delete static_cast<LocMsg *>(m); }
}  // namespace

MsgTask::MsgTask(const char *name, bool joinable) {
  msg_q_init(&mQ);
  mThread = new LocThread();
  if (mThread && !mThread->start(name, this, joinable)) {
    delete mThread;
    mThread = nullptr;
  }
}

MsgTask::~MsgTask() {
  msg_q_flush(mQ);
  msg_q_destroy(&mQ);
}

void MsgTask::sendMsg(const LocMsg *msg) const {
  if (!msg) {
    LOC_LOGE("sendMsg: msg is null");
    return;
  }
  if (!mThread) {
    LOC_LOGE("sendMsg: task has no thread, msg %p dropped", (const void *)msg);
    delete msg;
    return;
  }
  const_cast<LocMsg *>(msg)->mTask = this;
  auto *self = const_cast<MsgTask *>(this);
  if (msg_q_snd(mQ, const_cast<LocMsg *>(msg), delete_msg) != eMSG_Q_SUCCESS) {
    // A refused message would otherwise be lost with its memory.
    LOC_LOGE("sendMsg: queue refused msg %p", (const void *)msg);
    delete msg;
    return;
  }
  uint32_t pending = ++self->mPending;
  if (pending > kPendingWarn) LOC_LOGE("sendMsg: %u messages pending", (unsigned)pending);
}

bool MsgTask::run() {
  void *data = nullptr;
  int rv = msg_q_rcv(mQ, &data);
  if (rv != eMSG_Q_SUCCESS) {
    LOC_LOGE("fail receiving msg: %s", loc_get_msg_q_status(rv));
    return false;
  }
  auto *msg = static_cast<LocMsg *>(data);
  if (msg->mTask != this) {
    LOC_LOGE("run: msg %p belongs to task %p", data, (const void *)msg->mTask);
    delete msg;
    return false;
  }
  msg->log();
  msg->proc();
  delete msg;
  mPending = mPending - 1;
  return true;
}

void MsgTask::destroy() {
  msg_q_unblock(mQ);
  if (mThread) {
    LocThread *t = mThread;
    mThread = nullptr;
    // The thread function deletes this task once its loop has ended.
    t->stop();
    delete t;
  } else {
    delete this;
  }
}
