// The location stack's message framework: every request and report is a
// LocMsg posted to a MsgTask and run there, one at a time, in posting
// order, on the task's own thread. State that only messages touch needs no
// lock.
#ifndef LOC_MSG_TASK_H
#define LOC_MSG_TASK_H

#include <stdint.h>

#include "loc_os.h"

class MsgTask;

struct LocMsg : LocHeapObject {
  const MsgTask *mTask = nullptr;  // set when posted
  uint8_t mDelayed = 0;            // a held-back copy: not held back again
  virtual ~LocMsg() = default;
  virtual void proc() const = 0;
  virtual void log() const {}
};

class LocRunnable : public LocHeapObject {
public:
  virtual ~LocRunnable() = default;
  // True to be called again.
  virtual bool run() = 0;
  virtual void prerun() {}
  virtual void postrun() {}
};

// Makes the OS thread for a LocThread in place of the location OS layer.
typedef loc_os_thread (*LocThreadCreator)(const char *name, void *(*start)(void *), void *arg);

struct LocThreadDelegate;

class LocThread : public LocHeapObject {
  LocThreadDelegate *mThread = nullptr;

public:
  virtual ~LocThread();
  // False when already started or when no thread could be made.
  bool start(const char *name, LocRunnable *runnable, bool joinable = true, LocThreadCreator creator = nullptr);
  // Ends the loop after the current run; joins a joinable thread.
  void stop();
};

class MsgTask : public LocRunnable {
  void *mQ = nullptr;
  LocThread *mThread = nullptr;
  uint32_t mPending = 0;

public:
  MsgTask(const char *name, bool joinable = true);
  virtual ~MsgTask();
  bool run() override;
  void prerun() override {}
  void postrun() override {}
  void sendMsg(const LocMsg *msg) const;
  // Unblocks the queue and stops the thread (the thread's end deletes the
  // task); a task without a thread deletes itself.
  void destroy();
  bool hasThread() const { return mThread != nullptr; }
  uint32_t pending() const { return mPending; }
};

#endif
