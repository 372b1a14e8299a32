// The context, the engine API base and the adapter base. Adapters register
// on the caller's thread while fan-outs walk the table on the message task,
// so the table has its own lock, held through a fan-out: an adapter removed
// is never called again.
#include "ravel_core.h"

#include <stdlib.h>

#include "loc_log.h"

namespace ravel_core {
namespace {

// Builds one shared foreground context, with its message task and engine API, and connects
// adapters to that engine. An adapter's constructor enters it in the engine's table and queues an
// open message with its event mask; engine reports then come back through the fan-out macros,
// either to every adapter or until one accepts. An adapter can also hold sessions back until a
// single timer releases them. The maker must be set before the first getLocFgContext, because the
// engine API is made inside the context's constructor.
LocApiMaker g_maker = nullptr;
loc_os_mutex g_context_lock;
// Also tells shutdownLocFgContext whether a context was ever asked for: the mutex may not be
// locked before it is initialised.
bool g_context_lock_ready = false;
MsgTask *g_msg_task = nullptr;
ContextBase *g_fg_context = nullptr;
// An alias of g_fg_context, not a second object, so it must not be deleted on its own.
ContextBase *g_inject_context = nullptr;
uint32_t g_session_id = 2;
// Held by pointer, so the table must outlive its use here. The table and its entries may be null,
// which is why callers test both before a call.
const SpryEntryOps *g_spry = nullptr;

// The Spry entry point's start, run on the adapter's message task.
struct SpryInitMessage : LocMsg {
  void proc() const override {
    if (g_spry && g_spry->init) g_spry->init();
    else LOC_LOGD("SpryInitMessage: no assistance-data client in this build");
  }
};

}  // namespace

void setLocApiMaker(LocApiMaker maker) { g_maker = maker; }
void setSpryEntry(const SpryEntryOps *ops) { g_spry = ops; }
const SpryEntryOps *getSpryEntry() { return g_spry; }

// The NEXO location engine is the one maker (loc_api_v02_register).
RavelApiBase *ContextBase::createLocApi(const MsgTask *task, uint32_t excludedMask, ContextBase *context) {
  return g_maker ? g_maker(task, excludedMask, context) : nullptr;
}

// The maker receives this context while it is still being built: it may keep the pointer, but
// getLocApi() has no value until the maker returns.
ContextBase::ContextBase(const MsgTask *task, uint32_t excludedMask)
    : mMsgTask(task), mLocApi(createLocApi(task, excludedMask, this)) {}

// The context owns its engine API but leaves the message task alone.
ContextBase::~ContextBase() { delete mLocApi; }

// Only the call that creates the task uses its name; later callers share that task and context
// whatever name they pass.
ContextBase *LocDualContext::getLocFgContext(const char *name) {
  if (!g_context_lock_ready) {
    loc_os_mutex_init(&g_context_lock);
    g_context_lock_ready = true;
  }
  loc_os_lock_guard hold(&g_context_lock);
  if (!g_msg_task) g_msg_task = new MsgTask(name, false);
  if (!g_fg_context && g_msg_task) g_fg_context = new LocDualContext(g_msg_task, 0);
  if (!g_inject_context) g_inject_context = g_fg_context;
  return g_fg_context;
}

namespace {

// The shutdown's message and its hand-shake. The hand-shake is static: a
// waiter that gave up leaves the late message something to signal.
vekt_signal_t g_shutdown_done;
bool g_shutdown_done_ready = false;

// The signal is set last, so a waiter wakes only after both the Spry entry and the engine have
// been shut down.
struct LocShutdownMsg : LocMsg {
  RavelApiBase *mLocApi;
  explicit LocShutdownMsg(RavelApiBase *api) : mLocApi(api) {}
  void proc() const override {
    if (g_spry && g_spry->shutdown) g_spry->shutdown();
    mLocApi->shutDown();
    vekt_signal_set(&g_shutdown_done, 1);
  }
};

}  // namespace

// Queues the close and waits for it. Calling this from the task that runs the message would use up
// the whole timeout, as the message could not start meanwhile.
bool LocDualContext::shutdownLocFgContext(uint32_t timeoutMs) {
  ContextBase *ctx = nullptr;
  if (g_context_lock_ready) {
    loc_os_lock_guard hold(&g_context_lock);
    ctx = g_fg_context;
  }
  // No adapter ever came, or no engine: nothing was opened.
  if (!ctx || !ctx->getLocApi()) return true;
  if (!g_shutdown_done_ready) {
    vekt_signal_init(&g_shutdown_done);
    g_shutdown_done_ready = true;
  }
  // Cleared before the send: a bit left by an earlier shutdown that outlived its waiter would end
  // this wait at once, and clearing later could wipe out this message's own signal.
  vekt_signal_clear(&g_shutdown_done, 1);
  LocMsg *m = new LocShutdownMsg(ctx->getLocApi());
  if (!m) {
    LOC_LOGE("shutdown: no memory for the engine's close");
    return false;
  }
  ctx->getLocApi()->sendMsg(m);
  uint32_t bits = 0;
  // The timeout is widened before the multiplication so that a long one does not overflow 32 bits.
  // Success is read from bit 0 of bits, which starts at 0.
  vekt_signal_wait_timed(&g_shutdown_done, 1, VEKT_SIGNAL_ANY, &bits, (uint64_t)timeoutMs * VEKT_COUNTS_PER_MS);
  if (!(bits & 1)) {
    LOC_LOGE("shutdown: the engine was not closed within %u ms", (unsigned)timeoutMs);
    return false;
  }
  return true;
}

// Forgets the objects without freeing them. The next getLocFgContext initialises the lock again
// and builds a new task and context; the maker, the Spry table and the session counter keep their
// values.
void LocDualContext::resetLocFgContext() {
  g_context_lock_ready = false;
  g_msg_task = nullptr;
  g_fg_context = nullptr;
  g_inject_context = nullptr;
  g_shutdown_done_ready = false;
}

// Ids run from 2 to 0xFFFFFFFE. The first call returns 3; after 0xFFFFFFFE the counter reaches
// 0xFFFFFFFF, which is replaced by 2 and so is never handed out.
uint32_t generateSessionId() {
  uint32_t id = ++g_session_id;
  if (id == 0xFFFFFFFFu) id = g_session_id = 2;
  return id;
}

RavelApiBase::RavelApiBase(const MsgTask *task, uint32_t excludedMask, ContextBase *context)
    : mMsgTask(task), mContext(context), mExcludedMask(excludedMask) {
  // The table is kept packed: used slots come first and the first null ends every walk, so a gap
  // would hide the adapters behind it.
  for (auto &a : mAdapters) a = nullptr;
  loc_os_mutex_init(&mAdaptersLock);
}

RavelApiBase::~RavelApiBase() { loc_os_mutex_destroy(&mAdaptersLock); }

// These defaults serve an engine that lacks the operation. They return 0 and leave reference
// parameters untouched, so a caller cannot count on an output being filled. The PCID message, for
// one, logs 0 as success.
uint32_t RavelApiBase::addGeofence(uint32_t &, uint32_t, const GeofenceOption &, const GeofenceInfo &, uint8_t) {
  return 0;
}
uint32_t RavelApiBase::removeGeofence(uint32_t, uint32_t) { return 0; }
uint32_t RavelApiBase::pauseGeofence(uint32_t, uint32_t) { return 0; }
uint32_t RavelApiBase::open(uint32_t) { return 0; }
uint32_t RavelApiBase::close() { return 0; }
void RavelApiBase::setBatchSize(uint32_t) {}
uint32_t RavelApiBase::resetBatchingState() { return 0; }
uint32_t RavelApiBase::startSingleShot(const SingleShotOptions &, uint32_t) { return 0; }
uint32_t RavelApiBase::startTracking(const LocationOptions &, uint32_t) { return 0; }
uint32_t RavelApiBase::startFix(uint32_t, uint32_t, bool, uint32_t) { return 0; }
uint32_t RavelApiBase::stopFix() { return 0; }
uint32_t RavelApiBase::startDistanceTracking(uint32_t, const LocationOptions &) { return 0; }
uint32_t RavelApiBase::stopDistanceTracking(uint32_t) { return 0; }
uint32_t RavelApiBase::startBatching(uint32_t, const LocationOptions &, uint32_t, uint32_t, uint8_t) { return 0; }
uint32_t RavelApiBase::stopBatching(uint32_t) { return 0; }
uint32_t RavelApiBase::getBatchedLocations(uint32_t) { return 0; }
uint32_t RavelApiBase::releaseBatching() { return 0; }
uint32_t RavelApiBase::getBestAvailablePosition() { return 0; }
uint32_t RavelApiBase::getWwanZppFix(Location &) { return 0; }
uint32_t RavelApiBase::setSpryVersionCheck(uint32_t) { return 0; }
uint32_t RavelApiBase::injectPcid(uint64_t) { return 0; }
uint32_t RavelApiBase::injectSpryData(const char *, uint32_t) { return 0; }
uint32_t RavelApiBase::injectTime(uint64_t, uint64_t, uint32_t) { return 0; }
uint32_t RavelApiBase::requestSpryServers() { return 0; }
uint32_t RavelApiBase::requestSpryConfigInfo(uint32_t, uint32_t) { return 0; }
uint32_t RavelApiBase::enableOrvikWwan() { return 0; }
uint32_t RavelApiBase::disableOrvikWwan() { return 0; }
uint32_t RavelApiBase::injectOrvikWwanData(const OrvikWwanDownloadData *) { return 0; }
uint32_t RavelApiBase::getOrvikWwanBsObsList(OrvikWwanBsObsList &) { return 0; }
uint32_t RavelApiBase::getOrvikWwanCellIdList(OrvikWwanCellIdList &) { return 0; }
uint32_t RavelApiBase::getBackoffTime(LocationMetaData &) { return 0; }
uint32_t RavelApiBase::getGnssEnergyConsumed(LocationMetaData &) { return 0; }

void RavelApiBase::reportEngineStatus(const LocationMetaData *metaData) {
  loc_os_lock_guard hold(&mAdaptersLock);
  for (uint32_t i = 0; i < kMaxAdapters && mAdapters[i]; i++) mAdapters[i]->reportEngineStatus(metaData);
}

// A duplicate and a full table both leave added false: no open message is sent, yet the Spry start
// is still queued.
void RavelApiBase::addAdapter(RavelAdapterBase *adapter) {
  bool added = false;
  {
    loc_os_lock_guard hold(&mAdaptersLock);
    for (uint32_t i = 0; i < kMaxAdapters; i++) {
      // As the table is packed, an adapter already present is met before the first free slot.
      if (mAdapters[i] == adapter) break;
      if (!mAdapters[i]) {
        mAdapters[i] = adapter;
        added = true;
        break;
      }
    }
  }
  if (added) {
    LocMsg *m = new LocOpenMsg(this, adapter->getEvtMask());
    if (m) sendMsg(m);
  } else {
    LOC_LOGD("addAdapter: %p not added", (void *)adapter);
  }
  initSpryIfNot(adapter);
}

// Keeps no record of an earlier start: each addAdapter call queues another message, so init can
// run several times.
void RavelApiBase::initSpryIfNot(RavelAdapterBase *adapter) {
  LocMsg *m = new SpryInitMessage();
  if (m) adapter->sendMsg(m);
  else LOC_LOGE("initSpryIfNot: no memory");
}

void RavelApiBase::removeAdapter(RavelAdapterBase *adapter) {
  loc_os_lock_guard hold(&mAdaptersLock);
  uint32_t last = 0;
  while (last < kMaxAdapters && mAdapters[last]) last++;
  for (uint32_t i = 0; i < last; i++) {
    if (mAdapters[i] != adapter) continue;
    // The last adapter fills the gap, which keeps the table packed but changes its order: removing
    // A from A, B, C leaves C, B. That also changes who is asked first in FAN_OUT_UNTIL. If the
    // adapter is itself the last, it is copied onto itself and then cleared.
    mAdapters[i] = mAdapters[last - 1];
    mAdapters[last - 1] = nullptr;
    break;
  }
}

// The call's text is pasted into the loop, so its arguments are evaluated again for each adapter,
// under the lock. An argument named i or hold would pick up the macro's own variable.
#define FAN_OUT_ALL(call)                                                      \
  do {                                                                         \
    loc_os_lock_guard hold(&mAdaptersLock);                                    \
    for (uint32_t i = 0; i < kMaxAdapters && mAdapters[i]; i++) mAdapters[i]->call; \
  } while (0)
// An adapter that returns true consumes the event and those behind it do not see it; false passes
// it on.
#define FAN_OUT_UNTIL(call)                                                    \
  do {                                                                         \
    loc_os_lock_guard hold(&mAdaptersLock);                                    \
    for (uint32_t i = 0; i < kMaxAdapters && mAdapters[i]; i++)                \
      if (mAdapters[i]->call) break;                                           \
  } while (0)

void RavelApiBase::handleEngineUpEvent() { FAN_OUT_ALL(handleEngineUpEvent()); }

void RavelApiBase::handleEngineDownEvent() {
  // Queued before the adapters are told, and outside the table lock.
  LocMsg *m = new LocSsrMsg(this);
  if (m) sendMsg(m);
  FAN_OUT_ALL(handleEngineDownEvent());
}

void RavelApiBase::reportLocations(const Location *locations, uint32_t count) {
  FAN_OUT_UNTIL(reportLocations(locations, count));
}
void RavelApiBase::reportPosition(const Location &location, const LocationExtended &extended, uint32_t status) {
  FAN_OUT_ALL(reportPosition(location, extended, status));
}
void RavelApiBase::reportWwanZppFix(const Location &location, uint8_t wwanFailed, uint32_t status) {
  FAN_OUT_UNTIL(reportWwanZppFix(location, wwanFailed, status));
}
void RavelApiBase::reportGeofenceBreach(uint32_t id, const Location &location, uint8_t type, uint64_t timestamp) {
  FAN_OUT_UNTIL(reportGeofenceBreach(id, location, type, timestamp));
}
void RavelApiBase::reportNmea(const char *nmea, uint32_t length) { FAN_OUT_UNTIL(reportNmea(nmea, length, 4)); }
void RavelApiBase::reportSv(const GnssSvReport &report) { FAN_OUT_UNTIL(reportSv(report)); }
void RavelApiBase::reportOrvikWwanDataService(const OrvikWwanDataServiceRequest &request) {
  FAN_OUT_UNTIL(reportOrvikWwanDataService(request));
}

// The record must come from the malloc family and belong to this message alone, since it is
// released here with free.
MsgReportOrvikWwanDataService::~MsgReportOrvikWwanDataService() { free(mRequest); }
void RavelApiBase::onReceiveSpryServers(const char *server1, const char *server2, const char *server3) {
  FAN_OUT_UNTIL(onReceiveSpryServers(server1, server2, server3));
}
void RavelApiBase::onEngineRequestSpryData() { FAN_OUT_UNTIL(onEngineRequestSpryData()); }
void RavelApiBase::onEngineRequestTime() { FAN_OUT_UNTIL(onEngineRequestTime()); }
void RavelApiBase::onReceiveSpryConfigInfo(uint32_t status, uint32_t source, uint32_t mask, uint16_t absAgeHours,
                                           uint64_t relAge, uint8_t timeRequest, uint16_t prefValidAgeHours,
                                           const char *const ntpServers[3], const char *const spryServers[3]) {
  FAN_OUT_UNTIL(onReceiveSpryConfigInfo(status, source, mask, absAgeHours, relAge, timeRequest, prefValidAgeHours,
                                        ntpServers, spryServers));
}

// A null context is allowed: the adapter then has neither engine nor task, and mAbsent is created
// in the engine's place.
RavelAdapterBase::RavelAdapterBase(uint32_t mask, ContextBase *context, uint32_t sessionDelay, uint32_t maxDelays)
    : mEvtMask(mask),
      mContext(context),
      mLocApi(context ? context->getLocApi() : nullptr),
      mMsgTask(context ? context->getMsgTask() : nullptr),
      mSessionDelay(sessionDelay),
      mMaxDelays(maxDelays) {
  loc_os_mutex_init(&mPendingLock);
  // From here on a fan-out may reach this adapter, and addAdapter itself uses its mask and message
  // task, so those and the pending lock are set up first.
  if (mLocApi) mLocApi->addAdapter(this);
  else mAbsent = new LocApiAbsent();
}

// Leaves the table first, so no report arrives during the teardown, and drops the timer before the
// messages it would send. Sessions still held are deleted without running. After retire the
// removal simply finds nothing.
RavelAdapterBase::~RavelAdapterBase() {
  if (mLocApi) mLocApi->removeAdapter(this);
  delete mPendingTimer;
  for (uint32_t i = 0; i < mPendingCount; i++) delete mPending[i];
  loc_os_mutex_destroy(&mPendingLock);
  delete mAbsent;
}

// Static because it may delete the object, which must therefore come from new. While mQueued is
// not 0 the adapter is only marked and still exists on return. Callers must not use the pointer
// afterwards.
void RavelAdapterBase::retire(RavelAdapterBase *adapter) {
  if (!adapter) return;
  if (adapter->mLocApi) adapter->mLocApi->removeAdapter(adapter);
  adapter->mRetired = true;
  if (adapter->mQueued == 0) delete adapter;
}

// Takes over the message: with no task it is deleted here, so the caller must not touch it again.
void RavelAdapterBase::sendMsg(const LocMsg *msg) const {
  if (mMsgTask) {
    mMsgTask->sendMsg(msg);
  } else {
    LOC_LOGE("sendMsg: adapter %p has no message task", (const void *)this);
    delete msg;
  }
}

// Asking does not use up a delay; the count grows when the pending timer fires. With a limit of 3,
// sessions may be delayed until the third firing, and with a limit of 0, as the PCID adapter
// passes, this returns 0 every time.
uint32_t RavelAdapterBase::getSessionDelay() {
  if (mDelayCount >= mMaxDelays) {
    LOC_LOGD("Delayed GNSS session for INT DL %d times. Limit Reached.", (int)mDelayCount);
    return 0;
  }
  // Starts at -1 so that an entry that returns true without writing a value is not taken for a
  // download due now.
  int32_t due = -1;
  if (g_spry && g_spry->minTimeToNextIntDload && g_spry->minTimeToNextIntDload(&due) && due == 0)
    return mSessionDelay;
  return 0;
}

void RavelAdapterBase::triggerSpryIntDload() {
  if (g_spry && g_spry->triggerIntDload) g_spry->triggerIntDload();
}

// Takes ownership of msg, which must not be null. One timer serves the whole list: with a delay of
// 1000, a session added 600 after the first waits only the remaining 400.
void RavelAdapterBase::addPendingMsg(LocMsg *msg) {
  msg->mDelayed = 1;
  bool first = false;
  {
    loc_os_lock_guard hold(&mPendingLock);
    if (mPendingCount == sizeof mPending / sizeof mPending[0]) {
      // A full list runs the session now rather than losing it.
      LOC_LOGE("addPendingMsg: %u sessions held already, this one runs now", (unsigned)mPendingCount);
    } else {
      mPending[mPendingCount++] = msg;
      // Null now means that the list owns the message; anything else is sent once the lock is
      // released.
      msg = nullptr;
    }
    if (!mPendingTimer) mPendingTimer = new LocUtilTimer("ravel_adapter_pending_msg_timer");
    first = mPendingTimer && !mPendingTimer->isStarted();
  }
  if (msg) sendMsg(msg);
  if (!first) {
    LOC_LOGD("Pending msg timer already running");
    return;
  }
  triggerSpryIntDload();
  mPendingTimer->set(mSessionDelay, sPendingMsgTimerCallback, this);
  mPendingTimer->start();
}

void RavelAdapterBase::sPendingMsgTimerCallback(void *adapter) {
  static_cast<RavelAdapterBase *>(adapter)->pendingMsgTimerCallback();
}

// The list is emptied under the lock but sent after it, in the order the sessions were added.
void RavelAdapterBase::pendingMsgTimerCallback() {
  LocMsg *held[sizeof mPending / sizeof mPending[0]];
  uint32_t n = 0;
  {
    loc_os_lock_guard hold(&mPendingLock);
    // Counts firings, not sessions: five sessions released together use up one delay.
    mDelayCount++;
    for (; n < mPendingCount; n++) held[n] = mPending[n];
    // Setting the count to 0 hands the messages over to held, so the destructor cannot delete them
    // a second time.
    mPendingCount = 0;
  }
  for (uint32_t i = 0; i < n; i++) sendMsg(held[i]);
}

}  // namespace ravel_core
