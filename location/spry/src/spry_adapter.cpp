// The Spry adapter, the function message and the Spry entry point.
#include "spry_adapter.h"

#include <new>
#include <utility>

#include "loc_log.h"
#include "spry_client.h"

namespace ravel_spry {

LocMsgWrapper::LocMsgWrapper(Function function, void *arg)
    : mFunction(function), mArg(arg), mCheck((uintptr_t)function + (uintptr_t)arg) {
  LOC_LOGD("LocMsgWrapper %p %p %p", (void *)(uintptr_t)function, arg, (void *)mCheck);
}

void LocMsgWrapper::proc() const {
  if ((uintptr_t)mFunction + (uintptr_t)mArg != mCheck) {
    LOC_LOGE("LocMsgWrapper corrupted: %p %p %p", (void *)(uintptr_t)mFunction, mArg, (void *)mCheck);
    return;
  }
  mFunction(mArg);
}

namespace {

struct HandleEngineUpEventMsg : LocMsg {
  SpryClient *mClient;
  explicit HandleEngineUpEventMsg(SpryClient *c) : mClient(c) {}
  void proc() const override {
    if (SpryApis::client() == mClient) mClient->onEngineUp();
    else LOC_LOGE("HandleEngineUpEventMsg: stale client");
  }
};

struct RequestSpryConfigInfo : LocMsg {
  ravel_core::RavelApiBase *mApi;
  uint32_t mFlag, mSource;
  RequestSpryConfigInfo(ravel_core::RavelApiBase *api, uint32_t flag, uint32_t source)
      : mApi(api), mFlag(flag), mSource(source) {}
  void proc() const override { mApi->requestSpryConfigInfo(mFlag, mSource); }
};

struct RequestSpryServersAndDataMsg : LocMsg {
  ravel_core::RavelApiBase *mApi;
  SpryClient *mClient;
  uint32_t mSource;
  RequestSpryServersAndDataMsg(ravel_core::RavelApiBase *api, SpryClient *c, uint32_t source)
      : mApi(api), mClient(c), mSource(source) {}
  void proc() const override {
    mApi->requestSpryServers();
    if (SpryApis::client() == mClient) mClient->requestSpryData(false, mSource);
  }
};

struct TimeArgs : LocHeapObject {
  SpryRavelAdapter *adapter;
  SpryClient *client;
  uint64_t timeMs, referenceMs, uncertaintyMs;
};

void log_inject(const char *what, uint32_t rc) {
  switch (rc) {
  case 0: LOC_LOGD("%s: success", what); break;
  case 1: LOC_LOGE("%s: failure", what); break;
  case 2: LOC_LOGE("%s: invalid argument", what); break;
  default: LOC_LOGE("%s: result %u", what, (unsigned)rc);
  }
}

// An injection and the file it carries, which goes with the message
// whether it ran or the queue refused it. The adapter lives in the
// client: a message that outlived its client (the shutdown deletes it) is
// dropped.
struct InjectMsg : LocMsg {
  SpryRavelAdapter *mAdapter;
  SpryClient *mClient;
  StringBuffer mData;
  bool mIntegrity;
  InjectMsg(SpryRavelAdapter *a, SpryClient *c, StringBuffer &&d, bool integrity)
      : mAdapter(a), mClient(c), mData(std::move(d)), mIntegrity(integrity) {}
  void proc() const override {
    if (SpryApis::client() != mClient) {
      LOC_LOGE("inject: stale client");
      return;
    }
    const uint32_t rc = mAdapter->engineApi()->injectSpryData(mData.data(), mData.length());
    log_inject(mIntegrity ? "injectSpryIntegrity" : "injectSpryData", rc);
    if (!mIntegrity) return;
    if (mClient->integrityReinjected() == 0 && rc != 0) {
      // One fresh download for a refused integrity file, not a loop.
      mClient->setIntegrityReinjected(1);
      mClient->requestSpryIntegrity(true, kSpryInternal, false);
    } else if (mClient->integrityReinjected()) {
      mClient->setIntegrityReinjected(0);
    }
  }
};

void run_time(void *arg) {
  auto *a = static_cast<TimeArgs *>(arg);
  if (SpryApis::client() != a->client) {
    LOC_LOGE("injectTime: stale client");
    delete a;
    return;
  }
  const uint32_t unc = a->uncertaintyMs > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)a->uncertaintyMs;
  log_inject("injectTime", a->adapter->engineApi()->injectTime(a->timeMs, a->referenceMs, unc));
  delete a;
}

void run_version_check(void *arg) {
  SpryClient *c = SpryApis::client();
  if (!c || &c->adapter() != arg) {
    LOC_LOGE("setSpryVersionCheck: stale client");
    return;
  }
  log_inject("setSpryVersionCheck", c->adapter().engineApi()->setSpryVersionCheck(c->config().versionCheck() & 0xFF));
}

// The engine's fields hold no more than a list item; one longer is cut.
SpryServerList non_empty(const char *const s[3]) {
  SpryServerList out;
  for (int i = 0; i < 3; i++)
    if (s && s[i] && s[i][0]) {
      out.item[out.count++] = SpryUrl(s[i]);
    }
  return out;
}

}  // namespace

SpryRavelAdapter::SpryRavelAdapter(SpryClient *client)
    : RavelAdapterBase(0x20, ravel_core::LocDualContext::getLocFgContext("spry-loc-api"), 0, 0), mClient(client) {
  LOC_LOGD("SpryRavelAdapter created");
  handleEngineUpEvent();
}

bool SpryRavelAdapter::reportPosition(const Location &location, const LocationExtended &, uint32_t) {
  mClient->timeRequest().setEngineTime(location.timestamp);
  return true;
}

void SpryRavelAdapter::handleEngineUpEvent() {
  LocMsg *m = new HandleEngineUpEventMsg(mClient);
  if (m) sendMsg(m);
}

bool SpryRavelAdapter::onReceiveSpryServers(const char *server1, const char *server2, const char *server3) {
  LOC_LOGD("onReceiveSpryServers server1=%s server2=%s server3=%s", server1 ? server1 : "", server2 ? server2 : "",
           server3 ? server3 : "");
  const char *const s[3] = {server1, server2, server3};
  mClient->setSpryServers(non_empty(s));
  return true;
}

bool SpryRavelAdapter::onEngineRequestSpryData() {
  if (!mClient->checkRequestRate(true, 0)) {
    LOC_LOGE("engine Spry request refused by the rate check");
    mClient->reportEngineStatusEvent(SPRY_STATUS_RATE_REFUSED);
    return false;
  }
  mClient->requestSpryData(false, kSpryFromEngine);
  return true;
}

bool SpryRavelAdapter::onEngineRequestTime() {
  mClient->requestNtpTime(false, kSpryFromEngine);
  return true;
}

bool SpryRavelAdapter::onReceiveSpryConfigInfo(uint32_t status, uint32_t source, uint32_t mask, uint16_t absAgeHours,
                                               uint64_t relAge, uint8_t timeRequest, uint16_t prefValidAgeHours,
                                               const char *const ntpServers[3], const char *const spryServers[3]) {
  mClient->onReceiveSpryConfigInfo(status, source, mask, absAgeHours, relAge, timeRequest, prefValidAgeHours,
                                   non_empty(ntpServers), non_empty(spryServers));
  return true;
}

bool SpryRavelAdapter::isIntegritySupported() {
  mIntegritySupported = 1;
  LOC_LOGD("isIntegritySupported %d", (int)mIntegritySupported);
  return mIntegritySupported != 0;
}

bool SpryRavelAdapter::getBackoffTime(LocationMetaData &metaData) {
  LOC_LOGD("SpryRavelAdapter::getBackoffTime()");
  return engine()->getBackoffTime(metaData) == 0;
}

void SpryRavelAdapter::reportEngineStatus(const LocationMetaData &metaData) { engine()->reportEngineStatus(&metaData); }

void SpryRavelAdapter::inject(StringBuffer &&data, bool integrity) {
  LocMsg *m = new InjectMsg(this, mClient, std::move(data), integrity);
  if (!m) {
    LOC_LOGE("inject: no memory");
    return;  // the caller's buffer still holds the file and frees it
  }
  sendMsg(m);
}

void SpryRavelAdapter::injectSpryData(StringBuffer &&data) { inject(std::move(data), false); }
void SpryRavelAdapter::injectSpryIntegrity(StringBuffer &&data) { inject(std::move(data), true); }

void SpryRavelAdapter::injectTime(uint64_t timeMs, uint64_t referenceMs, uint64_t uncertaintyMs) {
  auto *a = new TimeArgs();
  if (!a) {
    LOC_LOGE("injectTime: no memory");
    return;
  }
  a->adapter = this;
  a->client = mClient;
  a->timeMs = timeMs;
  a->referenceMs = referenceMs;
  a->uncertaintyMs = uncertaintyMs;
  postFunction(run_time, a);
}

void SpryRavelAdapter::setSpryVersionCheck() { postFunction(run_version_check, this); }

void SpryRavelAdapter::requestSpryConfigInfo(uint32_t flag, uint32_t source) {
  ConcurrentSpryInfoCache *cache = ConcurrentSpryInfoCache::getInstance();
  if (!cache->isSpryEnabled() || !cache->isGpsEnabled()) {
    LOC_LOGD("requestSpryConfigInfo: Spry %d, GPS %d: not asked", (int)cache->isSpryEnabled(),
             (int)cache->isGpsEnabled());
    return;
  }
  LocMsg *m = new RequestSpryConfigInfo(engine(), flag, source);
  if (m) sendMsg(m);
}

void SpryRavelAdapter::onRequestSpryServersAndData(uint32_t source) {
  LocMsg *m = new RequestSpryServersAndDataMsg(engine(), mClient, source);
  if (m) sendMsg(m);
}

void SpryRavelAdapter::postFunction(LocMsgWrapper::Function function, void *arg) {
  LocMsg *m = new LocMsgWrapper(function, arg);
  if (m) sendMsg(m);
  else LOC_LOGE("postFunction: no memory");
}

namespace {

SpryApis *g_apis = nullptr;

bool entry_min_time(int32_t *seconds) {
  SpryClient *c = SpryApis::client();
  if (!c) return false;
  *seconds = c->getMinTimeToNextSpryIntDload();
  return true;
}

void entry_trigger() {
  if (SpryClient *c = SpryApis::client()) c->requestSpryIntegrity(false, kSpryFromIntTimer, true);
}

const ravel_core::SpryEntryOps kEntry = {
    .init = SpryApis::init,
    .minTimeToNextIntDload = entry_min_time,
    .triggerIntDload = entry_trigger,
    .shutdown = SpryApis::shutdown,
};

}  // namespace

void SpryApis::reset() { g_apis = nullptr; }

void SpryApis::init() {
  LOC_LOGD("SpryApis::init");
  ConcurrentSpryInfoCache::getInstance()->setSpryEnabled(true);
  if (g_apis) return;
  // Made once and kept: every client message checks it against its own.
  alignas(SpryApis) static unsigned char storage[sizeof(SpryApis)];
  auto *apis = new (storage) SpryApis();
  apis->mPcidAdapter = new ravel_pcid::RavelPcidAdapter();
  g_apis = apis;
  apis->mClient = new SpryClient();
  if (!apis->mClient) LOC_LOGE("SpryApis::init: no memory for the client");
  if (apis->mPcidAdapter) apis->mPcidAdapter->handleEngineUpEvent();
}

void SpryApis::shutdown() {
  if (!g_apis || !g_apis->mClient) return;
  SpryClient *c = g_apis->mClient;
  g_apis->mClient = nullptr;
  c->nvItems().skipCloseMark();
  delete c;
}

SpryClient *SpryApis::client() { return g_apis ? g_apis->mClient : nullptr; }

void spry_entry_register() { ravel_core::setSpryEntry(&kEntry); }

}  // namespace ravel_spry
