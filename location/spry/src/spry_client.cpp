// The Spry client: requests, the download task and result processing.
// Requests and results run on the location message task; the network
// exchanges run on "SpryNtpDownloadMsgTask" and post their results back.
#include "spry_client.h"

#include <string.h>

#include <utility>

#include "loc_log.h"
#include "loc_platform.h"
#include "vekt.h"

namespace ravel_spry {

namespace {

constexpr uint32_t kDataCallWaitSecs = 60;
constexpr uint32_t kDataCallStopSecs = 5;
constexpr uint64_t kBackoffNoSessionMs = 65535000ull;
constexpr uint32_t kIntegrityRetrySecs = 300;
constexpr uint64_t kCachedTimeUncertaintyMs = 12000;

ConcurrentSpryInfoCache *cache() { return ConcurrentSpryInfoCache::getInstance(); }

// A client message checks that its client is still the entry point's.
bool current(const SpryClient *c, const char *what) {
  if (SpryApis::client() == c) return true;
  LOC_LOGE("%s: stale client %p dropped", what, (const void *)c);
  return false;
}

struct SpryDownloadResultMsg : LocMsg {
  SpryClient *mClient;
  int32_t mStatus;
  mutable StringBuffer mData;
  SpryDownloadResultMsg(SpryClient *c, int32_t s, StringBuffer &&d) : mClient(c), mStatus(s), mData(std::move(d)) {}
  void proc() const override {
    if (current(mClient, "SpryDownloadResultMsg")) mClient->processSpryResult(mStatus, mData);
  }
};

struct SpryIntDownloadResultMsg : LocMsg {
  SpryClient *mClient;
  int32_t mStatus;
  mutable StringBuffer mData;
  SpryIntDownloadResultMsg(SpryClient *c, int32_t s, StringBuffer &&d)
      : mClient(c), mStatus(s), mData(std::move(d)) {}
  void proc() const override {
    if (current(mClient, "SpryIntDownloadResultMsg")) mClient->processIntegrityResult(mStatus, mData);
  }
};

struct NtpDownloadResultMsg : LocMsg {
  SpryClient *mClient;
  bool mSuccess;
  uint64_t mUtc, mReference, mUncertainty;
  NtpDownloadResultMsg(SpryClient *c, bool ok, uint64_t utc, uint64_t ref, uint64_t unc)
      : mClient(c), mSuccess(ok), mUtc(utc), mReference(ref), mUncertainty(unc) {}
  void proc() const override {
    if (current(mClient, "NtpDownloadResultMsg")) mClient->processNtpResult(mSuccess, mUtc, mReference, mUncertainty);
  }
};

struct SpryReportEngineStatusMsg : LocMsg {
  SpryClient *mClient;
  uint8_t mStatus;
  SpryReportEngineStatusMsg(SpryClient *c, uint8_t s) : mClient(c), mStatus(s) {}
  void proc() const override {
    if (current(mClient, "SpryReportEngineStatusMsg")) mClient->reportEngineStatus(mStatus);
  }
};

// Each download kind has its own continuations, so that a Spry request and
// an integrity request posted one after the other each run their own kind
// rather than both the kind the later one left in the shared member.
void dispatch_data(void *c) { SpryClient::dispatchKind(static_cast<SpryClient *>(c), SPRY_KIND_DATA); }
void dispatch_integrity(void *c) { SpryClient::dispatchKind(static_cast<SpryClient *>(c), SPRY_KIND_INTEGRITY); }
void run_data(void *c) { SpryClient::runKind(static_cast<SpryClient *>(c), SPRY_KIND_DATA); }
void run_integrity(void *c) { SpryClient::runKind(static_cast<SpryClient *>(c), SPRY_KIND_INTEGRITY); }

}  // namespace

SpryClient::SpryClient()
    : mNetIface(onDataCallEvent, this),
      mDataRequest(&mConfig, &mNvItems, &mNetIface, this),
      mTimeRequest(&mConfig, cache(), &mNetIface),
      mAdapter(this) {
  mSpryTimer.set(mConfig.spryInterval(), onSpryTimerExpired, this);
  mRetryTimer.set(mConfig.retryIntervalBase(), onSpryRetryTimerExpired, this);
  mBootDelayTimer.set(3, onBootDelayTimerExpired, this);
  mSpryIntTimer.set(0, onSpryIntTimerExpired, this);
  mIntRetryTimer.set(mConfig.retryIntervalBase(), onSpryIntRetryTimerExpired, this);
  mNtpTimer.set(mConfig.ntpInterval(), onNtpTimerExpired, this);
  mNtpRetryTimer.set(mConfig.retryIntervalBase(), onNtpRetryTimerExpired, this);
  mNtpDelayTimer.set(2, onNtpDelayTimerExpired, this);
  LOC_LOGD("SpryClient created: %u Spry servers, %u NTP servers", (unsigned)mConfig.spryServers().size(),
           (unsigned)mConfig.ntpServers().size());
}

SpryClient::~SpryClient() {
  if (mDownloadTask) mDownloadTask->destroy();
}

uint32_t SpryClient::jitter() {
  static uint32_t seed = 0x2545F491u;
  seed = (seed * 1103515245u + 12345u) ^ (uint32_t)loc_os_get_time_of_day();
  return (seed >> 8) % 60;
}

void SpryClient::setSpryServers(const SpryServerList &list) {
  for (size_t i = 0; i < list.size(); i++) LOC_LOGD("Spry server %u: %s", (unsigned)i, list[i].c_str());
  mConfig.setSpryServers(list);
}

void SpryClient::setNtpServers(const SpryServerList &list) {
  LOC_LOGD("setNtpServers: %u servers", (unsigned)list.size());
  if (list.empty()) {
    LOC_LOGD("setNtpServers: empty list ignored");
    return;
  }
  mConfig.setNtpServers(list);
}

void SpryClient::requestSpryData(bool isRetry, uint32_t source) {
  if (!isRetry && source != kSpryFromEngine && mConfig.spryMpOnly()) {
    LOC_LOGD("SPRY request blocked, only MP requests allowed.");
    return;
  }
  if (mSpryState == SPRY_REQ_IN_PROGRESS || mSpryState == SPRY_REQ_WAIT_DATA_CALL ||
      mSpryState == SPRY_REQ_SUSPENDED) {
    LOC_LOGD("requestSpryData: state %d, request ignored", (int)mSpryState);
    return;
  }
  if (!cache()->isSpryEnabled()) {
    LOC_LOGD("requestSpryData: Spry disabled");
    return;
  }
  if (source != kSpryFromEngine && !cache()->isGpsEnabled()) {
    mSpryState = SPRY_REQ_GPS_DISABLED;
    return;
  }
  if (!checkRequestRate(source == kSpryFromEngine, 0)) {
    LOC_LOGD("Failed SPRY request rate limit check, ignore download request.");
    return;
  }
  if (isRetry && !(mConfig.spryRetryTimesCap() > mSpryRetryCount)) {
    LOC_LOGD("Max SPRY retries done, ignore this retry");
    return;
  }
  if (source != kSpryInternal) mLastSprySource = source;
  if (!isRetry && mRetryTimer.isRunning()) {
    mRetryTimer.stop();
    mSpryRetryCount = 0;
  }
  mSpryState = SPRY_REQ_IN_PROGRESS;
  mCurrentKind = SPRY_KIND_DATA;
  mAdapter.postFunction(dispatch_data, this);
}

uint32_t SpryClient::requestSpryIntegrity(bool isRetry, uint32_t source, bool isBlocking) {
  LOC_LOGD("ON REQUEST SPRY INTEGRITY");
  LOC_LOGD("state:%d retry:%d curReqSource:%d newreqSource:0x%x isCon:%d isIntegritySupported:%d isBlocking %d",
           (int)mIntState, (int)isRetry, (int)mLastSprySource, (unsigned)source, (int)cache()->isConnected(),
           (int)mConfig.integrityEnabled(), (int)isBlocking);
  if (!mAdapter.isIntegritySupported() || !mConfig.integrityEnabled()) {
    LOC_LOGD("SPRY INT DL not supported.");
    return 0;
  }
  const int32_t t = getMinTimeToNextSpryIntDload();
  if (t > 0) {
    LOC_LOGD("SPRY INT DL not required now.");
    mSpryIntTimer.restart((uint32_t)t);
    return 0;
  }
  if (mIntState == SPRY_REQ_IN_PROGRESS) return 0;
  LocationMetaData md;
  memset(&md, 0, sizeof md);
  mAdapter.getBackoffTime(md);
  if (!isBlocking && md.backoffTimeMillis >= kBackoffNoSessionMs) {
    LOC_LOGD("No GNSS session on Modem, retry INT dl after %d sec", (int)mConfig.intBackoffRetryInterval());
    if (mConfig.intBackoffRetryInterval() != 0) mSpryIntTimer.restart(mConfig.intBackoffRetryInterval());
    return 0;
  }
  if (source != kSpryInternal) mLastSprySource = source;
  if (mIntState == SPRY_REQ_WAIT_DATA_CALL || mIntState == SPRY_REQ_SUSPENDED) {
    LOC_LOGD("requestSpryIntegrity: state %d, request ignored", (int)mIntState);
    return 0;
  }
  if (!cache()->isSpryEnabled()) return 0;
  if (!cache()->isGpsEnabled()) {
    mIntState = SPRY_REQ_GPS_DISABLED;
    return 0;
  }
  if (!isRetry && mIntRetryTimer.isRunning()) {
    mIntRetryTimer.stop();
    mIntRetryCount = 0;
  }
  mIntState = SPRY_REQ_IN_PROGRESS;
  mCurrentKind = SPRY_KIND_INTEGRITY;
  mAdapter.postFunction(dispatch_integrity, this);
  return 1;
}

void SpryClient::requestNtpTime(bool isRetry, uint32_t source) {
  if (!isRetry && mConfig.ntpMpOnly() && source != kSpryFromEngine && source != 0) {
    LOC_LOGD("NTP request blocked, only MP requests allowed.");
    return;
  }
  if (mConfig.ntpServers().empty()) return;
  if (source != kSpryInternal) mLastNtpSource = source;
  uint64_t time = 0, reference = 0;
  if (!isRetry && mConfig.systemTimeInject() && mTimeRequest.getCachedTime(time, reference))
    mAdapter.injectTime(time, reference, kCachedTimeUncertaintyMs);
  if (mNtpState == SPRY_REQ_IN_PROGRESS || mNtpState == SPRY_REQ_WAIT_DATA_CALL) return;
  if (!cache()->isSpryEnabled()) return;
  if (mLastNtpSource != kSpryFromEngine && !cache()->isGpsEnabled()) {
    LOC_LOGD("requestNtpTime: GPS not enabled");
    if (mAbsAge == 0 && mRelAge != 0) mRelAge = 0;
    return;
  }
  if (!isRetry && mNtpRetryTimer.isRunning()) {
    mNtpRetryTimer.stop();
    mNtpRetryCount = 0;
  }
  mNtpState = SPRY_REQ_IN_PROGRESS;
  mAdapter.postFunction(dispatchNtpDownload, this);
}

bool SpryClient::postToDownloadTask(void (*fn)(void *)) {
  if (!mDownloadTask) {
    mDownloadTask = new MsgTask("SpryNtpDownloadMsgTask", false);
    if (!mDownloadTask || !mDownloadTask->hasThread()) {
      LOC_LOGE("SpryNtpDownloadMsgTask not created");
      if (mDownloadTask) mDownloadTask->destroy();
      mDownloadTask = nullptr;
      return false;
    }
  }
  LocMsg *m = new LocMsgWrapper(fn, this);
  if (!m) return false;
  mDownloadTask->sendMsg(m);
  return true;
}

void SpryClient::dispatchSpryDownload(void *arg) {
  auto *c = static_cast<SpryClient *>(arg);
  dispatchKind(c, c->mCurrentKind);
}

void SpryClient::dispatchKind(SpryClient *c, uint8_t kind) {
  if (!current(c, "dispatchSpryDownload")) return;
  if (c->mConfig.spryServers().empty()) {
    LOC_LOGE("dispatchSpryDownload: no Spry server");
    c->stateOf(kind) = SPRY_REQ_IDLE;
    return;
  }
  if (!cache()->isSpryEnabled() || !cache()->isGpsEnabled()) {
    LOC_LOGD("dispatchSpryDownload: Spry %d, GPS %d", (int)cache()->isSpryEnabled(), (int)cache()->isGpsEnabled());
    return;
  }
  if (!c->postToDownloadTask(kind == SPRY_KIND_INTEGRITY ? run_integrity : run_data))
    LOC_LOGE("dispatchSpryDownload: not posted");
}

void SpryClient::dispatchNtpDownload(void *arg) {
  auto *c = static_cast<SpryClient *>(arg);
  if (!current(c, "dispatchNtpDownload")) return;
  if (!cache()->isSpryEnabled() || !cache()->isGpsEnabled()) {
    LOC_LOGD("dispatchNtpDownload: Spry %d, GPS %d", (int)cache()->isSpryEnabled(), (int)cache()->isGpsEnabled());
    return;
  }
  if (!c->postToDownloadTask(runNtpDownload)) LOC_LOGE("dispatchNtpDownload: not posted");
}

void SpryClient::runSpryDownload(void *arg) {
  auto *c = static_cast<SpryClient *>(arg);
  runKind(c, c->mCurrentKind);
}

void SpryClient::runKind(SpryClient *c, uint8_t kind) {
  if (!current(c, "runSpryDownload")) return;
  c->mCurrentKind = kind;
  if (!cache()->isSpryEnabled() || !cache()->isGpsEnabled()) {
    LOC_LOGD("runSpryDownload: Spry %d, GPS %d", (int)cache()->isSpryEnabled(), (int)cache()->isGpsEnabled());
    return;
  }
  if (cache()->isConnected()) {
    c->mDataRequest.download(kind);
    return;
  }
  c->stateOf(kind) = SPRY_REQ_WAIT_DATA_CALL;
  if (c->mNetIface.startDataCallBlocking(kDataCallWaitSecs) != 0) {
    LOC_LOGE("runSpryDownload: the data call did not come up");
    if (kind == SPRY_KIND_INTEGRITY) c->onSpryIntegrityResult(SPRY_DOWNLOAD_CONNECT_FAILED, StringBuffer());
    else c->onSpryDownloadResult(SPRY_DOWNLOAD_CONNECT_FAILED, StringBuffer());
  }
}

void SpryClient::runNtpDownload(void *arg) {
  auto *c = static_cast<SpryClient *>(arg);
  if (!current(c, "runNtpDownload")) return;
  if (!cache()->isSpryEnabled() || !cache()->isGpsEnabled()) {
    LOC_LOGD("runNtpDownload: Spry %d, GPS %d", (int)cache()->isSpryEnabled(), (int)cache()->isGpsEnabled());
    return;
  }
  if (cache()->isConnected()) {
    SntpResult r;
    const bool ok = c->mTimeRequest.download(r);
    c->onNtpDownloadResult(ok, r.utcTimeMs, r.referenceTimeMs, r.uncertaintyMs);
    return;
  }
  c->mNtpState = SPRY_REQ_WAIT_DATA_CALL;
  if (c->mNetIface.startDataCallBlocking(kDataCallWaitSecs) != 0) {
    LOC_LOGE("runNtpDownload: the data call did not come up");
    c->onNtpDownloadResult(false, 0, 0, 0);
  }
}

void SpryClient::releaseDataCall() {
  mNetIface.stopDataCallBlocking(kDataCallStopSecs);
  cache()->updateConnectionStatus(false);
}

void SpryClient::onSpryDownloadResult(int32_t status, StringBuffer &&data) {
  if (mNtpState == SPRY_REQ_IDLE && mIntState == SPRY_REQ_IDLE) releaseDataCall();
  LocMsg *m = new SpryDownloadResultMsg(this, status, std::move(data));
  if (m) mAdapter.sendMsg(m);
  vekt_timer_sleep(500ull * VEKT_COUNTS_PER_MS);
}

void SpryClient::onSpryIntegrityResult(int32_t status, StringBuffer &&data) {
  if (mNtpState == SPRY_REQ_IDLE && mSpryState == SPRY_REQ_IDLE) releaseDataCall();
  LocMsg *m = new SpryIntDownloadResultMsg(this, status, std::move(data));
  if (m) mAdapter.sendMsg(m);
  vekt_timer_sleep(500ull * VEKT_COUNTS_PER_MS);
}

void SpryClient::onNtpDownloadResult(bool success, uint64_t utcTimeMs, uint64_t referenceTimeMs,
                                     uint64_t uncertaintyMs) {
  if (mSpryState == SPRY_REQ_IDLE && mIntState == SPRY_REQ_IDLE) releaseDataCall();
  LocMsg *m = new NtpDownloadResultMsg(this, success, utcTimeMs, referenceTimeMs, uncertaintyMs);
  if (m) mAdapter.sendMsg(m);
  vekt_timer_sleep(500ull * VEKT_COUNTS_PER_MS);
}

void SpryClient::reportEngineStatusEvent(uint8_t status) {
  LocMsg *m = new SpryReportEngineStatusMsg(this, status);
  if (m) mAdapter.sendMsg(m);
}

void SpryClient::reportEngineStatus(uint8_t status) {
  LocationMetaData md;
  memset(&md, 0, sizeof md);
  md.size = sizeof md;
  md.flags = 0x10;
  md.engineStatus = status;
  mAdapter.reportEngineStatus(md);
}

void SpryClient::processSpryResult(int32_t status, StringBuffer &data) {
  mSpryState = SPRY_REQ_IDLE;
  mSpryDataKnown = 1;
  mAbsAge = 0;
  mRelAge = 0;
  if (status == SPRY_DOWNLOAD_SUCCESS) {
    mAdapter.injectSpryData(std::move(data));
    mNvItems.setLastSpryDownloadTime(loc_os_get_time_sec());
    mNvItems.incrementDailyCount("spry_request_rate", loc_get_time_ms());
    LOC_LOGD("mSpryTimer restart : %d sec", (int)mConfig.spryInterval());
    mSpryTimer.restart(mConfig.spryInterval());
    mSpryRetryCount = 0;
    mNvItems.resetIntegrityDownloadCount();
    const int32_t t = getMinTimeToNextSpryIntDload();
    LOC_LOGD("Time to next SPRY INT : %d sec", (int)t);
    if (t > 0) mSpryIntTimer.restart((uint32_t)t);
    reportEngineStatus(SPRY_STATUS_DATA_DOWNLOADED);
    return;
  }
  reportEngineStatus(SPRY_STATUS_DATA_FAILED);
  uint32_t delay;
  switch (status) {
  case SPRY_DOWNLOAD_THROTTLED:
    mSpryRetryCount = 0;
    delay = mConfig.retryLongInterval();
    break;
  case SPRY_DOWNLOAD_BAD_URL:
  case SPRY_DOWNLOAD_DNS_FAILED:
  case SPRY_DOWNLOAD_SOCKET_FAILED:
  case SPRY_DOWNLOAD_CONNECT_FAILED:
    delay = mSpryRetryCount < mConfig.spryRetryTimesCap() ? mConfig.spryRetryInterval() : mConfig.retryLongInterval();
    mSpryRetryCount++;
    break;
  case SPRY_DOWNLOAD_HTTP_CLIENT_ERROR:
    mSpryState = SPRY_REQ_SUSPENDED;
    mSpryRetryCount = 0;
    delay = mConfig.retryLongInterval();
    break;
  default:
    if (mSpryRetryCount < mConfig.spryRetryTimesCap()) {
      mSpryRetryCount++;
      delay = (mConfig.retryIntervalBase() + jitter()) * mSpryRetryCount;
    } else {
      mSpryRetryCount = 0;
      delay = mConfig.retryLongInterval();
    }
  }
  LOC_LOGD("SPRY download failed: status %d, retry in %u sec, count %u", (int)status, (unsigned)delay,
           (unsigned)mSpryRetryCount);
  mRetryTimer.restart(delay);
}

void SpryClient::computeRetryDelay(int32_t status, uint32_t &count, uint8_t &state, uint32_t &delay,
                                   bool isIntegrity) {
  switch (status) {
  case SPRY_DOWNLOAD_THROTTLED:
    count = 0;
    delay = mConfig.retryLongInterval();
    break;
  case SPRY_DOWNLOAD_BAD_URL:
  case SPRY_DOWNLOAD_DNS_FAILED:
  case SPRY_DOWNLOAD_SOCKET_FAILED:
  case SPRY_DOWNLOAD_CONNECT_FAILED:
    delay = mConfig.spryRetryTimesCap() > count ? kIntegrityRetrySecs : mConfig.retryLongInterval();
    count++;
    break;
  case SPRY_DOWNLOAD_HTTP_CLIENT_ERROR:
  case SPRY_DOWNLOAD_HTTP_SERVER_ERROR:
    state = SPRY_REQ_SUSPENDED;
    count = 0;
    delay = mConfig.retryLongInterval();
    break;
  default:
    if (count == mConfig.spryRetryTimesCap()) {
      count = 0;
      delay = mConfig.retryLongInterval();
    } else {
      count++;
      delay = (mConfig.retryIntervalBase() + jitter()) * count;
    }
  }
  (isIntegrity ? mIntRetryTimer : mRetryTimer).restart(delay);
}

void SpryClient::processIntegrityResult(int32_t status, StringBuffer &data) {
  mIntState = SPRY_REQ_IDLE;
  if (status != SPRY_DOWNLOAD_SUCCESS) {
    uint32_t delay = 0;
    computeRetryDelay(status, mIntRetryCount, mIntState, delay, true);
    LOC_LOGD("SPRY INTEGRITY download failed: status %d, retry in %u sec, count %u", (int)status, (unsigned)delay,
             (unsigned)mIntRetryCount);
    return;
  }
  LOC_LOGD("SPRY INTEGRITY DOWNLOAD SUCCESS, inject data into modem.");
  mAdapter.injectSpryIntegrity(std::move(data));
  mNvItems.setLastIntegrityDownloadTime(loc_os_get_time_sec());
  mNvItems.incrementIntegrityDownloadCount();
  if (mSpryDataKnown && mConfig.throttleEnabled())
    mNvItems.incrementDailyCount("spry_int_request_rate", loc_get_time_ms());
  const int32_t t = getMinTimeToNextSpryIntDload();
  LOC_LOGD("mSpryIntTimer next dload in %d sec", (int)t);
  if (t > 0) mSpryIntTimer.restart((uint32_t)t);
  mIntRetryCount = 0;
  if (mIntRetryTimer.isRunning()) mIntRetryTimer.stop();
}

void SpryClient::processNtpResult(bool success, uint64_t utcTimeMs, uint64_t referenceTimeMs,
                                  uint64_t uncertaintyMs) {
  mNtpState = SPRY_REQ_IDLE;
  if (!success) {
    if (mNtpRetryCount < mConfig.ntpRetryTimesCap()) {
      mNtpRetryCount++;
      mNtpRetryTimer.restart((mConfig.ntpRetryInterval() + jitter()) * mNtpRetryCount);
    } else {
      mNtpRetryCount = 0;
      mNtpRetryTimer.restart(mConfig.ntpInterval());
    }
    reportEngineStatus(SPRY_STATUS_TIME_FAILED);
    return;
  }
  mAdapter.injectTime(utcTimeMs, referenceTimeMs, uncertaintyMs);
  if (!mConfig.noPeriodicNtp()) mNtpTimer.restart(mConfig.ntpInterval());
  mNtpRetryCount = 0;
  reportEngineStatus(SPRY_STATUS_TIME_DOWNLOADED);
}

}  // namespace ravel_spry
