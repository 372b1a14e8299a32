// When Spry, integrity and time downloads become due (timers, engine
// reports, GPS and connection events) and whether the daily rate limits,
// the per-server throttles and the integrity schedule allow them.
#include "loc_log.h"
#include "loc_platform.h"
#include "spry_client.h"

namespace ravel_spry {

namespace {

ConcurrentSpryInfoCache *cache() { return ConcurrentSpryInfoCache::getInstance(); }

struct ReceiveSpryConfigMsg : LocMsg {
  SpryClient *mClient;
  uint32_t mStatus, mSource, mMask;
  uint8_t mTimeRequest;
  ReceiveSpryConfigMsg(SpryClient *c, uint32_t status, uint32_t source, uint32_t mask, uint8_t timeRequest)
      : mClient(c), mStatus(status), mSource(source), mMask(mask), mTimeRequest(timeRequest) {}
  void proc() const override {
    if (SpryApis::client() == mClient) mClient->processConfigInfo(mStatus, mSource, mMask, mTimeRequest);
    else LOC_LOGE("ReceiveSpryConfigMsg: stale client");
  }
};

}  // namespace

bool SpryClient::checkRequestRate(bool isEngineRequest, uint32_t type) {
  LOC_LOGD("checkRequestRate: engine request %d, type %u", (int)isEngineRequest, (unsigned)type);
  if (type == SPRY_KIND_INTEGRITY) return getMinTimeToNextSpryIntDload() == 0;
  if (!mConfig.throttleEnabled()) return true;
  if (!loc_os_time_is_set()) {
    LOC_LOGD("Valid time unavailable, don't download.");
    return false;
  }
  return mNvItems.dailyCount("spry_request_rate", loc_get_time_ms()) < 1;
}

bool SpryClient::checkRetryThrottle(const char *server, uint32_t type) {
  if (!mConfig.throttleEnabled()) return true;
  const bool total = !server || !server[0];
  const uint32_t limit = total ? 6 : 2;
  const uint32_t count = mNvItems.dailyCount(SpryNvItems::attemptKey(server, type), loc_get_time_ms());
  const bool allow = count < limit;
  LOC_LOGD("SPRY retry throttle Server:%s retryLimit:%d CurCnt:%d limitAllow:%d type:%d",
           total ? "NULL" : server, (int)limit, (int)count, (int)allow, (int)type);
  return allow;
}

int32_t SpryClient::getMinTimeToNextSpryIntDload() {
  if (!mConfig.throttleEnabled()) return 0;
  if (!loc_os_time_is_set()) {
    LOC_LOGD("Valid time unavailable, enforce rate check.");
    return -1;
  }
  if (!mConfig.integrityEnabled()) {
    LOC_LOGD("SPRY INT DL not allowed.");
    return -1;
  }
  const uint32_t M = mConfig.intRateCheckMinPerDay() ? mConfig.intRateCheckMinPerDay() : 1440;
  const uint32_t F = mConfig.fileDurationHours() * 3600u;
  const int64_t L = mNvItems.lastSpryDownloadTime();
  const int64_t Li = mNvItems.lastIntegrityDownloadTime();
  const uint32_t N = (uint32_t)loc_os_get_time_sec();
  const uint32_t K = mNvItems.integrityDownloadCount();
  // Unsigned, as the stored times are: an absent time reads as -1.
  const uint32_t secsSinceSpry = N - (uint32_t)L, secsSinceInt = N - (uint32_t)Li;
  const uint32_t fileDays = F / 86400u;
  const uint32_t daysSinceSpry = (secsSinceSpry / 60u) / M, daysSinceInt = (secsSinceInt / 60u) / M;
  LOC_LOGD("spryFileDur %d, latestSpryDlTime %d, latestSpryIntDlTime %d, currTime %d, spryIntDlCnt %d", (int)F,
           (int)L, (int)Li, (int)N, (int)K);
  LOC_LOGD("secsSinceSpryDl %d, secsSinceSpryIntDl %d, spryFileDur %d, daysSinceSpryDl %d, daysSinceSpryIntDl %d",
           (int)secsSinceSpry, (int)secsSinceInt, (int)F, (int)daysSinceSpry, (int)daysSinceInt);
  if (L == -1) {
    LOC_LOGD("latestSpryDloadTime invalid, no use for Integrity.");
    return -1;
  }
  if ((uint32_t)L + F - 86400u < N || daysSinceSpry >= fileDays - 1) {
    LOC_LOGD("SPRY file duration expired, no use for Integrity.");
    return -1;
  }
  uint32_t maxCount, minDays;
  switch (fileDays) {
  case 7: maxCount = 2; minDays = 3; break;
  case 3: maxCount = 1; minDays = 1; break;
  case 1: maxCount = 0; minDays = 1; break;
  default: LOC_LOGE("Invalid spry file duration %d sec", (int)F); return -1;
  }
  if (K < maxCount && daysSinceSpry >= minDays && daysSinceInt >= 2) {
    LOC_LOGD("SPRY INT can be downloaded right away.");
    return 0;
  }
  int32_t result = -1;
  if (K < maxCount) {
    if (daysSinceSpry < minDays) result = (int32_t)((uint32_t)L + minDays * M * 60u - N);
    else if (daysSinceInt < 2) result = (int32_t)((uint32_t)Li + 2u * M * 60u - N);
    else result = 0;
  }
  LOC_LOGD("getMinTimeToNextSpryIntDload(): %d", (int)result);
  return result;
}

void SpryClient::onEngineUp() {
  if (!mFirstEngineUp) return;
  int32_t t = getMinTimeToNextSpryIntDload();
  if (t == 0) t = 5;
  if (t > 0) {
    LOC_LOGD("mSpryIntTimer start : %d sec", (int)t);
    mSpryIntTimer.start((uint32_t)t);
  }
  mFirstEngineUp = 0;
}

void SpryClient::onGpsLockStatus(bool enabled) {
  if (!mBootDelayStarted) {
    mBootDelayStarted = 1;
    mBootDelayTimer.start();
    return;
  }
  onGpsEnabledChange(enabled);
}

void SpryClient::onBootDelayTimerExpired(void *arg) {
  auto *c = static_cast<SpryClient *>(arg);
  LOC_LOGD("onBootDelayTimerExpired");
  c->onGpsEnabledChange(cache()->isGpsEnabled());
}

void SpryClient::stopAllTimers() {
  SpryTimer *all[] = {&mSpryTimer,     &mRetryTimer, &mBootDelayTimer, &mSpryIntTimer,
                      &mIntRetryTimer, &mNtpTimer,   &mNtpRetryTimer,  &mNtpDelayTimer};
  for (SpryTimer *t : all)
    if (t->isRunning()) t->stop();
}

void SpryClient::onGpsEnabledChange(bool enabled) {
  if (mBootDelayTimer.isRunning()) mBootDelayTimer.stop();
  if (!enabled) {
    stopAllTimers();
    return;
  }
  if (!mSpryDataKnown && mSpryState == SPRY_REQ_IDLE) {
    firstStart();
    return;
  }
  if (mIntState == SPRY_REQ_GPS_DISABLED) {
    mIntState = SPRY_REQ_IDLE;
    if (mSpryState != SPRY_REQ_GPS_DISABLED) requestSpryIntegrity(false, kSpryInternal, false);
  }
  if (mSpryState == SPRY_REQ_GPS_DISABLED) {
    mSpryState = SPRY_REQ_IDLE;
    requestSpryData(false, kSpryInternal);
  }
}

void SpryClient::firstStart() {
  mAdapter.setSpryVersionCheck();
  mAdapter.requestSpryConfigInfo(1, 0);
  const int64_t L = mNvItems.lastSpryDownloadTime();
  const int64_t N = loc_os_get_time_sec();
  uint32_t remaining = mConfig.spryInterval();
  if (L != -1) remaining = N - L < (int64_t)mConfig.spryInterval() ? (uint32_t)(mConfig.spryInterval() - (N - L)) : 0;
  LOC_LOGD("mSpryTimer start : %d sec", (int)remaining);
  mSpryTimer.restart(remaining);
  if (!mConfig.noPeriodicNtp()) mNtpTimer.restart(mConfig.ntpInterval());
}

void SpryClient::onDataCallEvent(int connected, void *arg) {
  auto *c = static_cast<SpryClient *>(arg);
  if (SpryApis::client() != c) {
    LOC_LOGE("onDataCallEvent: stale client");
    return;
  }
  if (connected) {
    cache()->updateConnectionStatus(true);
    return;
  }
  if (c->mSpryState != SPRY_REQ_WAIT_DATA_CALL && c->mIntState != SPRY_REQ_WAIT_DATA_CALL &&
      c->mNtpState != SPRY_REQ_WAIT_DATA_CALL) {
    LOC_LOGD("onDataCallEvent: down, no download waited for it");
    return;
  }
  c->reportEngineStatusEvent(SPRY_STATUS_DATA_CALL_DOWN);
}

// Runs under the info cache's lock, on the data call's thread: it must not
// update the cache again, and its engine statuses go through the message
// task.
void SpryClient::onConnectionStatusChange(bool connected) {
  if (!connected) return;
  if (mIntState == SPRY_REQ_WAIT_DATA_CALL) {
    mIntState = SPRY_REQ_IDLE;
    if (mSpryState != SPRY_REQ_WAIT_DATA_CALL) requestSpryIntegrity(false, kSpryInternal, true);
  }
  if (mSpryState == SPRY_REQ_WAIT_DATA_CALL) {
    reportEngineStatusEvent(SPRY_STATUS_DATA_CALL_UP);
    mSpryState = SPRY_REQ_IDLE;
    requestSpryData(false, mLastSprySource);
    mLastSprySource = kSpryInternal;
  }
  if (mNtpState == SPRY_REQ_WAIT_DATA_CALL) {
    reportEngineStatusEvent(SPRY_STATUS_DATA_CALL_UP);
    mNtpState = SPRY_REQ_IDLE;
    mNtpDelayTimer.restart(2);
  }
}

void SpryClient::onNtpDelayTimerExpired(void *arg) {
  auto *c = static_cast<SpryClient *>(arg);
  LOC_LOGD("onNtpDelayTimerExpired");
  c->requestNtpTime(true, c->mLastNtpSource);
  c->mLastNtpSource = kSpryInternal;
}

void SpryClient::onReceiveSpryConfigInfo(uint32_t status, uint32_t source, uint32_t mask, uint16_t absAgeHours,
                                         uint64_t relAge, uint8_t timeRequest, uint16_t prefValidAgeHours,
                                         const SpryServerList &ntpServers,
                                         const SpryServerList &spryServers) {
  if (mask & 0x4) setSpryServers(spryServers);
  if (mask & 0x8) setNtpServers(ntpServers);
  mAbsAge = (mask & 0x1) ? absAgeHours : 0;
  mRelAge = (mask & 0x2) ? relAge : 0;
  if ((mask & 0x20) && prefValidAgeHours < 169) mConfig.setPreferredValidAge(prefValidAgeHours);
  LocMsg *m = new ReceiveSpryConfigMsg(this, status, source, mask, timeRequest);
  if (m) mAdapter.sendMsg(m);
}

void SpryClient::processConfigInfo(uint32_t status, uint32_t source, uint32_t mask, uint8_t timeRequest) {
  if (status == 3) {
    mAbsAge = 0;
    mRelAge = 0;
    mSpryDataKnown = 1;
    return;
  }
  if (status == 0) {
    if (((mask & 0x10) && timeRequest == 1 && source == 0) || (!(mask & 0x1) && (mask & 0x2))) {
      mLastNtpSource = source;
      requestNtpTime(false, source);
    }
    if (!(mask & 0x1) && !(mask & 0x2)) requestSpryData(false, source);
    else if (mask & 0x1) ageCheck(source);
    return;
  }
  mAbsAge = 0;
  mRelAge = 0;
  if (source == 0) {
    requestNtpTime(false, kSpryFromEngine);
    mAdapter.onRequestSpryServersAndData(0);
  }
}

void SpryClient::ageCheck(uint32_t source) {
  if (mAbsAge <= mConfig.preferredValidAge()) {
    const uint32_t hours = mConfig.spryInterval() / 3600u;
    const uint32_t secs = mAbsAge > hours ? 0 : (hours - mAbsAge) * 3600u;
    LOC_LOGD("mSpryTimer restart : %d sec", (int)secs);
    mSpryTimer.restart(secs);
    mSpryDataKnown = 1;
  } else {
    requestSpryData(false, source);
  }
  mAbsAge = 0;
  mRelAge = 0;
}

void SpryClient::onSpryTimerExpired(void *arg) {
  auto *c = static_cast<SpryClient *>(arg);
  LOC_LOGD("onSpryTimerExpired");
  if (!c->checkRequestRate(false, 0)) {
    LOC_LOGD("onSpryTimerExpired: refused by the rate check");
    return;
  }
  c->requestSpryData(false, kSpryInternal);
}

void SpryClient::onSpryRetryTimerExpired(void *arg) {
  auto *c = static_cast<SpryClient *>(arg);
  LOC_LOGD("onSpryRetryTimerExpired");
  c->mSpryState = SPRY_REQ_IDLE;
  c->requestSpryData(true, kSpryInternal);
}

void SpryClient::onSpryIntTimerExpired(void *arg) {
  LOC_LOGD("onSpryIntTimerExpired");
  static_cast<SpryClient *>(arg)->requestSpryIntegrity(false, kSpryFromIntTimer, false);
}

void SpryClient::onSpryIntRetryTimerExpired(void *arg) {
  auto *c = static_cast<SpryClient *>(arg);
  LOC_LOGD("onSpryIntRetryTimerExpired");
  if (!cache()->isSpryEnabled()) return;
  if (!cache()->isGpsEnabled() && c->mIntState != SPRY_REQ_IN_PROGRESS) {
    c->mIntState = SPRY_REQ_GPS_DISABLED;
    return;
  }
  if (c->mIntState == SPRY_REQ_SUSPENDED) c->mIntState = SPRY_REQ_IDLE;
  c->requestSpryIntegrity(true, kSpryInternal, false);
}

void SpryClient::onNtpTimerExpired(void *arg) {
  LOC_LOGD("onNtpTimerExpired");
  static_cast<SpryClient *>(arg)->requestNtpTime(false, kSpryInternal);
}

void SpryClient::onNtpRetryTimerExpired(void *arg) {
  LOC_LOGD("onNtpRetryTimerExpired");
  static_cast<SpryClient *>(arg)->requestNtpTime(true, kSpryInternal);
}

}  // namespace ravel_spry
