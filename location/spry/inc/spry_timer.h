// The Spry client's one-shot timers, and the cache of the conditions the
// rest of the system tells it about: a data connection up, GPS enabled
// (not locked), Spry enabled.
#ifndef SPRY_TIMER_H
#define SPRY_TIMER_H

#include <stdint.h>

#include "loc_os.h"
#include "loc_timer.h"

namespace ravel_spry {

class SpryTimer : public LocTimer {
public:
  typedef void (*Callback)(void *arg);
  explicit SpryTimer(const char *name);
  ~SpryTimer() override;
  void set(uint32_t seconds, Callback cb, void *arg);
  void start();
  void start(uint32_t seconds);
  void restart(uint32_t seconds);
  void stop();
  bool isRunning() const { return mRunning != 0; }
  void timeOutCallback() override;

private:
  const char *mName;  // a literal: it outlives every timer
  uint32_t mDurationMs = 0;
  Callback mCb = nullptr;
  void *mArg = nullptr;
  uint8_t mRunning = 0;
};

class ISpryInfoCache {
public:
  virtual ~ISpryInfoCache() = default;
  virtual void updateConnectionStatus(bool connected) = 0;
  virtual bool isConnected() = 0;
  virtual void updateGpsLockStatus(bool locked) = 0;
  virtual bool isGpsEnabled() = 0;
  virtual void setSpryEnabled(bool enabled) = 0;
  virtual bool isSpryEnabled() = 0;
};

class ConcurrentSpryInfoCache : public ISpryInfoCache {
public:
  ConcurrentSpryInfoCache();
  ~ConcurrentSpryInfoCache() override;
  static ConcurrentSpryInfoCache *getInstance();
  void updateConnectionStatus(bool connected) override;
  bool isConnected() override { return mConnected != 0; }
  void updateGpsLockStatus(bool locked) override;
  bool isGpsEnabled() override { return mGpsEnabled != 0; }
  void setSpryEnabled(bool enabled) override;
  bool isSpryEnabled() override { return mSpryEnabled != 0; }

private:
  volatile uint8_t mConnected = 0;
  volatile uint8_t mGpsEnabled = 1;
  volatile uint8_t mSpryEnabled = 0;
  loc_os_mutex mLock;
};

}  // namespace ravel_spry

#endif
