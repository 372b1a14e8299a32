// Location timers: an RTOS timer whose expiry is posted as a message to the
// shared task "LocTimerMsgTask", so that every timeOutCallback runs there,
// on a thread, never in the timer services' context.
#ifndef LOC_TIMER_H
#define LOC_TIMER_H

#include <stdint.h>

#include "loc_os.h"
#include "timer.h"

class LocTimer : public LocHeapObject {
  timer_type mTimer{};
  // On the list of live timers, with the serial of its current arm: an
  // expiry names the arm it came from, so one of a timer gone since, or of
  // an arm stopped since, finds no timer of that serial and runs nothing.
  LocTimer *mNextLive = nullptr;
  uint32_t mSerial = 0;

  // The expiry's data word is the serial of the arm that fired.
  static void expired(timer_cb_data_type serial);
  void define();

public:
  // Runs the callback of the live timer whose arm has that serial, if any.
  static void runExpiry(uint32_t serial);

  LocTimer();
  virtual ~LocTimer();
  virtual void timeOutCallback() = 0;
  // False (with an error log) while the timer runs: the first expiry stays.
  bool start(uint32_t timeOutInMs);
  bool stop();
  bool running();
};

class LocUtilTimer : public LocTimer {
public:
  typedef void (*Callback)(void *arg);

private:
  char mName[32];
  uint32_t mTimeoutMs = 0;
  Callback mCb = nullptr;
  void *mCbArg = nullptr;
  uint8_t mStarted = 0;

public:
  explicit LocUtilTimer(const char *name);
  virtual ~LocUtilTimer();
  void set(uint32_t seconds, Callback cb, void *arg);
  bool start(uint32_t seconds);
  bool start();
  void stop();
  bool isStarted() const { return mStarted != 0; }
  void timeOutCallback() override;
};

// The shared timer task, made by the first timer.
class MsgTask;
MsgTask *loc_timer_task();
// A new run of the kernel: the task and the live timers of the run before
// went with its heap and threads, and are forgotten, not freed.
void loc_timer_reset_state();

#endif
