// The Spry client's timers and its info cache.
#include "spry_timer.h"

#include <new>

#include "loc_log.h"
#include "spry_client.h"
#include "tx_api.h"
#include "tx_port.h"

namespace ravel_spry {

SpryTimer::SpryTimer(const char *name) : mName(name ? name : "") {
  LOC_LOGD("SpryTimer %s created.", mName);
}

SpryTimer::~SpryTimer() { stop(); }

void SpryTimer::set(uint32_t seconds, Callback cb, void *arg) {
  mDurationMs = seconds * 1000u;
  mCb = cb;
  mArg = arg;
}

void SpryTimer::start() {
  LOC_LOGD("start timer %s, waiting %ld ms...", mName, (long)mDurationMs);
  mRunning = 1;
  // "Now" is the shortest delay the timer services keep, not none.
  LocTimer::start(mDurationMs ? mDurationMs : 1);
}

void SpryTimer::start(uint32_t seconds) {
  mDurationMs = seconds * 1000u;
  start();
}

void SpryTimer::restart(uint32_t seconds) {
  stop();
  start(seconds);
}

void SpryTimer::stop() {
  if (!mRunning) {
    LOC_LOGD("spry timer [%s] not started yet", mName);
    return;
  }
  LOC_LOGD("stop timer %s ", mName);
  LocTimer::stop();
  mRunning = 0;
}

void SpryTimer::timeOutCallback() {
  LOC_LOGD("timer %s timeout", mName);
  LocTimer::stop();
  mRunning = 0;
  if (mCb) mCb(mArg);
}

ConcurrentSpryInfoCache::ConcurrentSpryInfoCache() { loc_os_mutex_init(&mLock); }

ConcurrentSpryInfoCache::~ConcurrentSpryInfoCache() { loc_os_mutex_destroy(&mLock); }

ConcurrentSpryInfoCache *ConcurrentSpryInfoCache::getInstance() {
  // Made on the first call of a kernel run, which the location message task
  // makes before any other thread asks; it lives as long as the run. The
  // next run starts with the defaults and a lock of its own, as a power-on
  // does: the last run's lock may name a thread that is gone.
  alignas(ConcurrentSpryInfoCache) static unsigned char storage[sizeof(ConcurrentSpryInfoCache)];
  static ConcurrentSpryInfoCache *instance;
  static ULONG instance_run;
  if (!instance || instance_run != tx_port_run_count()) {
    instance = new (storage) ConcurrentSpryInfoCache();
    instance_run = tx_port_run_count();
  }
  return instance;
}

void ConcurrentSpryInfoCache::updateConnectionStatus(bool connected) {
  LOC_LOGD("connection %d", (int)connected);
  loc_os_lock_guard l(&mLock);
  mConnected = connected ? 1 : 0;
  // Under the lock, so that two connection changes reach the client in
  // the order they were stored.
  if (SpryClient *c = SpryApis::client()) c->onConnectionStatusChange(connected);
}

void ConcurrentSpryInfoCache::updateGpsLockStatus(bool locked) {
  LOC_LOGD("gps locked %d", (int)locked);
  mGpsEnabled = locked ? 0 : 1;
  if (SpryClient *c = SpryApis::client()) c->onGpsLockStatus(!locked);
}

void ConcurrentSpryInfoCache::setSpryEnabled(bool enabled) {
  LOC_LOGD("spry enabled %d", (int)enabled);
  mSpryEnabled = enabled ? 1 : 0;
}

}  // namespace ravel_spry
