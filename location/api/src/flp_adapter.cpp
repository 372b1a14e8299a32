// The fused location adapter. The engine runs one time-based fix session
// for all time-based clients, at the smallest interval asked; distance-based
// and batching sessions go to the engine one by one; single shots answer
// from a GNSS fix or, for low-power requests, from the zero-power or WWAN
// position, and time out on a 5-second timer that checks every request.
#include "flp_adapter.h"

#include <string.h>

#include "loc_log.h"
#include "loc_nmea.h"
#include "spry_timer.h"
#include "system_status.h"

using ravel_core::RavelApiBase;

namespace {

constexpr uint32_t kEventMask = 0x180d;
constexpr uint32_t kSingleShotTimerSeconds = 5;

// Each sentence goes to the clients as it is made: one a report, since a
// joined text would not fit a client's record.
struct nmea_report {
  FlpLocationAdapter *adapter;
  uint8_t source;
};

void put_nmea(void *ctx, const char *sentence, uint32_t length) {
  auto *r = static_cast<nmea_report *>(ctx);
  r->adapter->reportNmea(sentence, length, r->source);
}


}  // namespace

struct FlpMsg : LocMsg {
  FlpLocationAdapter *mAdapter;
  FlpCmd mCmd;
  LocationAPI *mClient = nullptr;
  uint32_t mId = 0;
  uint32_t mCount = 0;
  uint8_t mFlag = 0;
  LocationOptions mOptions{};
  SingleShotOptions mSingleShot{};
  LocationCallbacks mCbs{};
  LocationControlCallbacks mControlCbs{};
  LocAdapterShutdown *mDone = nullptr;
  FlpMsg(FlpLocationAdapter *a, FlpCmd cmd) : mAdapter(a), mCmd(cmd) { a->holdForMsg(); }
  ~FlpMsg() override { mAdapter->releaseFromMsg(); }
  void proc() const override {
    if (!mAdapter->retired()) mAdapter->handle(*this);
  }
};

// The messages with names of their own; the rest are FlpMsg of their kind.
struct FlpConfig : FlpMsg {
  explicit FlpConfig(FlpLocationAdapter *a) : FlpMsg(a, FlpCmd::config) {}
};
struct FlpInitialize : FlpMsg {
  explicit FlpInitialize(FlpLocationAdapter *a) : FlpMsg(a, FlpCmd::initialize) {}
};
struct FlpCleanUp : FlpMsg {
  explicit FlpCleanUp(FlpLocationAdapter *a) : FlpMsg(a, FlpCmd::clean_up) {}
};
struct MsgEnableGnss : FlpMsg {
  explicit MsgEnableGnss(FlpLocationAdapter *a) : FlpMsg(a, FlpCmd::enable_tech) {}
};
struct MsgDisableGnss : FlpMsg {
  explicit MsgDisableGnss(FlpLocationAdapter *a) : FlpMsg(a, FlpCmd::disable_tech) {}
};
struct MsgSetControlCallbacks : FlpMsg {
  explicit MsgSetControlCallbacks(FlpLocationAdapter *a) : FlpMsg(a, FlpCmd::set_control_callbacks) {}
};

FlpTimer::FlpTimer(FlpLocationAdapter *adapter, uint8_t type, uint32_t waitSeconds, bool keepRunning)
    : mWaitMs(waitSeconds * 1000), mKeepRunning(keepRunning ? 1 : 0), mAdapter(adapter), mType(type) {
  LOC_LOGD("FlpSingleShotTimer created - adapter %p type %d", (void *)adapter, (int)type);
}

void FlpTimer::start() {
  LOC_LOGD("SS timer start: %u millis", (unsigned)mWaitMs);
  if (mWaitMs == 0) {
    LOC_LOGE("Invalid SS time wait duration.");
    return;
  }
  mStarted = 1;
  LocTimer::start(mWaitMs);
}

void FlpTimer::stop() {
  if (!mStarted) {
    LOC_LOGD("SS timer not started");
    return;
  }
  LOC_LOGD("SS timer stop");
  mStarted = 0;
  LocTimer::stop();
}

void FlpTimer::timeOutCallback() {
  LOC_LOGD("SS timer timeout");
  if (!mKeepRunning) {
    LocTimer::stop();
    mStarted = 0;
  }
  if (!mAdapter) {
    LOC_LOGE("Flp Adapter null !");
    return;
  }
  mAdapter->timerExpired(mType);
}

FlpLocationAdapter::FlpLocationAdapter(const FlpSettings &settings)
    : RavelAdapterBase(kEventMask, ravel_core::LocDualContext::getLocFgContext("LocHalWorker"), settings.sessionDelay,
                       settings.maxDelays),
      mSettings(settings) {
  ravel_core::SystemStatus::getInstance(this);
  mTimer = new FlpTimer(this, FLP_TIMER_TYPE_SINGLE_SHOT, kSingleShotTimerSeconds, true);
  configCommand();
}

void FlpLocationAdapter::configCommand() { post(new FlpConfig(this)); }

FlpLocationAdapter::~FlpLocationAdapter() {
  if (mTimer) mTimer->stop();
  delete mTimer;
}

void FlpLocationAdapter::post(FlpMsg *m) {
  if (!m) {
    LOC_LOGE("no memory for a command");
    return;
  }
  sendMsg(m);
}

FlpLocationAdapter::client_row *FlpLocationAdapter::findClient(LocationAPI *client) {
  for (uint32_t i = 0; i < mClientCount; i++)
    if (mClients[i].client == client) return &mClients[i];
  return nullptr;
}

void FlpLocationAdapter::respond(LocationAPI *client, uint32_t err, uint32_t id) {
  client_row *c = findClient(client);
  if (c && c->cbs.responseCb) c->cbs.responseCb(client, err, id);
}

void FlpLocationAdapter::reportControlResponse(uint32_t err, uint32_t id) {
  LOC_LOGD("reportControlResponse err %u id %u", (unsigned)err, (unsigned)id);
  if (mControlCbs.responseCb) mControlCbs.responseCb(nullptr, err, id);
}

bool FlpLocationAdapter::gnssSingleShotPending() const {
  for (uint32_t i = 0; i < mSingleShots.count; i++)
    if (!mSingleShots.rows[i].value.powerFlag) return true;
  return false;
}

const LocTable<LocationOptions, FlpLocationAdapter::kMaxSessions>::row *FlpLocationAdapter::smallestInterval(
    LocationAPI *skipClient, uint32_t skipId) const {
  const LocTable<LocationOptions, kMaxSessions>::row *best = nullptr;
  for (uint32_t i = 0; i < mTimeBased.count; i++) {
    const auto &r = mTimeBased.rows[i];
    if (skipId && r.client == skipClient && r.id == skipId) continue;
    if (!best || r.value.minInterval < best->value.minInterval) best = &r;
  }
  return best;
}

uint32_t FlpLocationAdapter::startTimeBasedMultiplex(const LocationOptions &options) {
  if (gnssSingleShotPending()) {
    LOC_LOGD("startTimeBasedTrackingMultiplex: single shot active, engine left alone");
    return LOCATION_ERROR_SUCCESS;
  }
  const auto *smallest = smallestInterval();
  if (!smallest || options.minInterval < smallest->value.minInterval)
    return engine()->startTracking(options, mSettings.accuracy);
  return LOCATION_ERROR_SUCCESS;
}

uint32_t FlpLocationAdapter::updateTimeBasedMultiplex(const LocationOptions &oldOptions,
                                                      const LocationOptions &newOptions) {
  LOC_LOGD("updateTimeBasedTrackingMultiplex()");
  if (gnssSingleShotPending()) {
    LOC_LOGD("Single shot request active, ignore update multiplex request.");
    return LOCATION_ERROR_SUCCESS;
  }
  const auto *smallest = smallestInterval();  // the updated session is out of the table
  uint32_t err = LOCATION_ERROR_SUCCESS;
  if (smallest && smallest->value.minInterval <= oldOptions.minInterval &&
      smallest->value.minInterval <= newOptions.minInterval)
    return err;
  if (!smallest || newOptions.minInterval <= smallest->value.minInterval)
    err = engine()->startTracking(newOptions, mSettings.accuracy);
  else
    err = engine()->startTracking(smallest->value, mSettings.accuracy);
  if (err) LOC_LOGE("updateTimeBasedTrackingMultiplex failed, err %d", (int)err);
  return err;
}

uint32_t FlpLocationAdapter::stopTimeBasedMultiplex(LocationAPI *client, uint32_t id) {
  if (gnssSingleShotPending()) return LOCATION_ERROR_SUCCESS;
  if (mTimeBased.count == 1) return engine()->stopFix();
  const auto *smallest = smallestInterval();
  if (smallest && smallest->client == client && smallest->id == id) {
    const auto *next = smallestInterval(client, id);
    if (next) return engine()->startTracking(next->value, mSettings.accuracy);
  }
  return LOCATION_ERROR_SUCCESS;
}

void FlpLocationAdapter::restartMultiplex() {
  if (const auto *smallest = smallestInterval()) engine()->startTracking(smallest->value, mSettings.accuracy);
}

void FlpLocationAdapter::finishSingleShots() {
  mSingleShots.count = 0;
  if (mTimer) mTimer->stop();
  restartMultiplex();
}

bool FlpLocationAdapter::zppUsable(const Location &zpp, uint32_t err) const {
  return err == 0 && zpp.accuracy != 0 && zpp.accuracy < (float)mSettings.wwanAccuracyThreshold;
}

void FlpLocationAdapter::answerPoweredSingleShots(const Location &location) {
  for (uint32_t i = 0; i < mSingleShots.count;) {
    auto &r = mSingleShots.rows[i];
    if (!r.value.powerFlag) {
      i++;
      continue;
    }
    LocationAPI *client = r.client;
    uint32_t id = r.id;
    mSingleShots.erase(client, id);
    client_row *c = findClient(client);
    if (c && c->cbs.singleShotCb) c->cbs.singleShotCb(client, location, LOCATION_ERROR_SUCCESS);
  }
  if (mSingleShots.count == 0 && mTimer) mTimer->stop();
}

// Commands: each copies its arguments into a message and posts it.

void FlpLocationAdapter::addClientCommand(LocationAPI *client, const LocationCallbacks &callbacks) {
  auto *m = new FlpMsg(this, FlpCmd::add_client);
  if (m) {
    m->mClient = client;
    m->mCbs = callbacks;
  }
  post(m);
}

void FlpLocationAdapter::removeClientCommand(LocationAPI *client) {
  auto *m = new FlpMsg(this, FlpCmd::remove_client);
  if (m) m->mClient = client;
  post(m);
}

void FlpLocationAdapter::initializeCommand(uint32_t batchSize) {
  auto *m = new FlpInitialize(this);
  if (m) m->mCount = batchSize;
  post(m);
}

static FlpMsg *session_msg(FlpLocationAdapter *a, FlpCmd cmd, LocationAPI *client, uint32_t id) {
  auto *m = new FlpMsg(a, cmd);
  if (m) {
    m->mClient = client;
    m->mId = id;
  }
  return m;
}

uint32_t FlpLocationAdapter::startTrackingCommand(LocationAPI *client, const LocationOptions &options, bool gnssData) {
  uint32_t id = ravel_core::generateSessionId();
  FlpMsg *m = session_msg(this, FlpCmd::start_tracking, client, id);
  if (!m) return 0;
  m->mOptions = options;
  m->mFlag = gnssData ? 1 : 0;
  post(m);
  return id;
}

void FlpLocationAdapter::stopTrackingCommand(LocationAPI *client, uint32_t id, bool gnssData) {
  FlpMsg *m = session_msg(this, FlpCmd::stop_tracking, client, id);
  if (m) m->mFlag = gnssData ? 1 : 0;
  post(m);
}

void FlpLocationAdapter::updateTrackingOptionsCommand(LocationAPI *client, uint32_t id, const LocationOptions &options) {
  FlpMsg *m = session_msg(this, FlpCmd::update_tracking, client, id);
  if (m) m->mOptions = options;
  post(m);
}

uint32_t FlpLocationAdapter::startBatchingCommand(LocationAPI *client, const LocationOptions &options) {
  uint32_t id = ravel_core::generateSessionId();
  FlpMsg *m = session_msg(this, FlpCmd::start_batching, client, id);
  if (!m) return 0;
  m->mOptions = options;
  post(m);
  return id;
}

void FlpLocationAdapter::stopBatchingCommand(LocationAPI *client, uint32_t id) {
  post(session_msg(this, FlpCmd::stop_batching, client, id));
}

void FlpLocationAdapter::updateBatchingOptionsCommand(LocationAPI *client, uint32_t id, const LocationOptions &options) {
  FlpMsg *m = session_msg(this, FlpCmd::update_batching, client, id);
  if (m) m->mOptions = options;
  post(m);
}

void FlpLocationAdapter::getBatchedLocationsCommand(LocationAPI *client, uint32_t id, uint32_t count) {
  FlpMsg *m = session_msg(this, FlpCmd::get_batched, client, id);
  if (m) m->mCount = count;
  post(m);
}

uint32_t FlpLocationAdapter::getSingleShotCommand(LocationAPI *client, const SingleShotOptions &options) {
  uint32_t id = ravel_core::generateSessionId();
  LOC_LOGD("getSingleShotCommand(): client %p id %u mode %u power %u timeout %u", (void *)client, (unsigned)id,
           (unsigned)options.mode, (unsigned)options.powerFlag, (unsigned)options.timeout);
  FlpMsg *m = session_msg(this, FlpCmd::get_single_shot, client, id);
  if (!m) return 0;
  m->mSingleShot = options;
  post(m);
  return id;
}

void FlpLocationAdapter::cancelSingleShotCommand(LocationAPI *client, uint32_t id) {
  post(session_msg(this, FlpCmd::cancel_single_shot, client, id));
}

uint32_t FlpLocationAdapter::getBestAvailablePositionCommand(LocationAPI *client) {
  uint32_t id = ravel_core::generateSessionId();
  LOC_LOGD("getBestAvailablePositionCommand(): client %p, id %u", (void *)client, (unsigned)id);
  FlpMsg *m = session_msg(this, FlpCmd::best_available, client, id);
  if (!m) return 0;
  post(m);
  return id;
}

uint32_t FlpLocationAdapter::getBackoffTimeCommand(LocationAPI *client) {
  uint32_t id = ravel_core::generateSessionId();
  LOC_LOGD("getBackoffTimeCommand() client %p sessionId %d", (void *)client, (int)id);
  FlpMsg *m = session_msg(this, FlpCmd::backoff_time, client, id);
  if (!m) return 0;
  post(m);
  return id;
}

uint32_t FlpLocationAdapter::getGnssEnergyConsumedCommand(LocationAPI *client) {
  uint32_t id = ravel_core::generateSessionId();
  LOC_LOGD("getGnssEnergyConsumedCommand() client %p sessionId %d", (void *)client, (int)id);
  FlpMsg *m = session_msg(this, FlpCmd::energy_consumed, client, id);
  if (!m) return 0;
  post(m);
  return id;
}

void FlpLocationAdapter::enableOrvikWwanCommand() {
  LOC_LOGD("enableOrvikWwanCommand");
  if (mContext) post(new FlpMsg(this, FlpCmd::enable_wwan));
}

void FlpLocationAdapter::disableOrvikWwanCommand() {
  LOC_LOGD("disableOrvikWwanCommand");
  if (mContext) post(new FlpMsg(this, FlpCmd::disable_wwan));
}

void FlpLocationAdapter::setControlCallbacksCommand(const LocationControlCallbacks &callbacks) {
  auto *m = new MsgSetControlCallbacks(this);
  if (m) m->mControlCbs = callbacks;
  post(m);
}

void FlpLocationAdapter::enableCommand(LocationTechnologyType type) {
  auto *m = new MsgEnableGnss(this);
  if (m) m->mCount = type;
  post(m);
}

void FlpLocationAdapter::disableCommand(LocationTechnologyType type) {
  auto *m = new MsgDisableGnss(this);
  if (m) m->mCount = type;
  post(m);
}

void FlpLocationAdapter::cleanUpCommand(LocAdapterShutdown *done) {
  auto *m = new FlpCleanUp(this);
  if (!m) {
    // The front end waits for this adapter: it must not wait for ever.
    LOC_LOGE("no memory for the clean-up; adapter stopped in place");
    done->signal();
    return;
  }
  m->mDone = done;
  post(m);
}

void FlpLocationAdapter::timerExpired(uint8_t type) {
  if (type != FLP_TIMER_TYPE_SINGLE_SHOT) {
    LOC_LOGE("Invalid flp_timer_type %d", (int)type);
    return;
  }
  post(new FlpMsg(this, FlpCmd::single_shot_timeout));
}

void FlpLocationAdapter::handleEngineUpEvent() { post(new FlpMsg(this, FlpCmd::engine_up)); }

// Messages, on the message task.

void FlpLocationAdapter::handle(const FlpMsg &m) {
  switch (m.mCmd) {
  case FlpCmd::config: break;
  case FlpCmd::add_client: {
    client_row *c = findClient(m.mClient);
    if (!c && mClientCount < kMaxClients) c = &mClients[mClientCount++];
    if (!c) {
      LOC_LOGE("addClient: client table full, %p not added", (void *)m.mClient);
      break;
    }
    *c = client_row{m.mClient, m.mCbs, 0};
    break;
  }
  case FlpCmd::remove_client: onRemoveClient(m); break;
  case FlpCmd::initialize:
    LOC_LOGD("initialize: batch size %u", (unsigned)m.mCount);
    mBatchSize = m.mCount;
    engine()->setBatchSize(m.mCount);
    break;
  case FlpCmd::start_tracking: onStartTracking(m); break;
  case FlpCmd::stop_tracking: onStopTracking(m); break;
  case FlpCmd::update_tracking: onUpdateTracking(m); break;
  case FlpCmd::start_batching: onStartBatching(m); break;
  case FlpCmd::stop_batching: onStopBatching(m); break;
  case FlpCmd::update_batching: onUpdateBatching(m); break;
  case FlpCmd::get_batched: onGetBatched(m); break;
  case FlpCmd::get_single_shot: onGetSingleShot(m); break;
  case FlpCmd::cancel_single_shot: onCancelSingleShot(m); break;
  case FlpCmd::best_available: onBestAvailable(m); break;
  case FlpCmd::backoff_time:
  case FlpCmd::energy_consumed: onMetaQuery(m); break;
  case FlpCmd::enable_wwan: reportControlResponse(engine()->enableOrvikWwan() ? 1 : 0, 0); break;
  case FlpCmd::disable_wwan: reportControlResponse(engine()->disableOrvikWwan() ? 1 : 0, 0); break;
  case FlpCmd::set_control_callbacks: mControlCbs = m.mControlCbs; break;
  case FlpCmd::enable_tech:
    if (m.mCount == LOCATION_TECHNOLOGY_TYPE_GNSS) {
      ravel_spry::ConcurrentSpryInfoCache::getInstance()->updateGpsLockStatus(false);
      reportControlResponse(LOCATION_ERROR_SUCCESS, 0);
    } else if (m.mCount == LOCATION_TECHNOLOGY_TYPE_WWAN) {
      if (engine()->enableOrvikWwan()) LOC_LOGE("enable WWAN failed");
      reportControlResponse(LOCATION_ERROR_SUCCESS, 0);
    } else {
      reportControlResponse(LOCATION_ERROR_INVALID_PARAMETER, 0);
    }
    break;
  case FlpCmd::disable_tech:
    if (m.mCount == LOCATION_TECHNOLOGY_TYPE_GNSS) {
      ravel_spry::ConcurrentSpryInfoCache::getInstance()->updateGpsLockStatus(true);
      reportControlResponse(LOCATION_ERROR_SUCCESS, 0);
    } else if (m.mCount == LOCATION_TECHNOLOGY_TYPE_WWAN) {
      reportControlResponse(LOCATION_ERROR_NOT_SUPPORTED, 0);
    } else {
      reportControlResponse(LOCATION_ERROR_INVALID_PARAMETER, 0);
    }
    break;
  case FlpCmd::clean_up: onCleanUp(m); break;
  case FlpCmd::single_shot_timeout: onSingleShotTimeout(); break;
  case FlpCmd::engine_up: onEngineUp(); break;
  }
}

// A session start waits while an integrity download is due; its delayed
// copy runs once the pending timer has run out, without asking again.
bool FlpLocationAdapter::heldForSpry(const FlpMsg &m, const char *what) {
  if (m.mDelayed) return false;
  const uint32_t delay = getSessionDelay();
  if (delay == 0) return false;
  auto *copy = new FlpMsg(this, m.mCmd);
  if (!copy) {
    LOC_LOGE("%s: no memory to hold the session back, started now", what);
    return false;
  }
  *copy = m;
  LOC_LOGD("FLP %s pending on SPRY INT, wait %d sec", what, (int)delay);
  addPendingMsg(copy);
  return true;
}

void FlpLocationAdapter::onStartTracking(const FlpMsg &m) {
  if (heldForSpry(m, "Start Tracking")) return;
  client_row *c = findClient(m.mClient);
  uint32_t err = LOCATION_ERROR_SUCCESS;
  if (!c || !c->cbs.trackingCb) {
    err = LOCATION_ERROR_CALLBACK_MISSING;
  } else if (m.mOptions.size == 0) {
    err = LOCATION_ERROR_INVALID_PARAMETER;
  } else {
    auto &table = m.mOptions.minDistance == 0 ? mTimeBased : mDistanceBased;
    if (table.full()) {
      LOC_LOGE("startTracking: session table full, id %u refused", (unsigned)m.mId);
      err = LOCATION_ERROR_GENERAL_FAILURE;
    } else {
      if (m.mOptions.minDistance == 0) {
        mGnssDataSession = m.mFlag;
        err = startTimeBasedMultiplex(m.mOptions);
      } else {
        err = engine()->startDistanceTracking(m.mId, m.mOptions);
      }
      // Kept even when the engine refused, so that a stop finds it.
      table.put(m.mClient, m.mId, m.mOptions);
    }
  }
  respond(m.mClient, err, m.mId);
  if (c) c->firstFixSent = 0;
}

void FlpLocationAdapter::onStopTracking(const FlpMsg &m) {
  uint32_t err;
  if (mTimeBased.find(m.mClient, m.mId)) {
    err = stopTimeBasedMultiplex(m.mClient, m.mId);
    if (m.mFlag) mGnssDataSession = 0;
  } else if (mDistanceBased.find(m.mClient, m.mId)) {
    err = engine()->stopDistanceTracking(m.mId);
  } else {
    LOC_LOGE("Unknown session ID %d for client %p", (int)m.mId, (void *)m.mClient);
    respond(m.mClient, LOCATION_ERROR_ID_UNKNOWN, m.mId);
    return;
  }
  if (err == LOCATION_ERROR_SUCCESS) {
    mTimeBased.erase(m.mClient, m.mId);
    mDistanceBased.erase(m.mClient, m.mId);
  }
  respond(m.mClient, err, m.mId);
}

void FlpLocationAdapter::onUpdateTracking(const FlpMsg &m) {
  if (mSingleShots.find(m.mClient, m.mId)) {
    LOC_LOGD("updateTrackingOptions: id %u is a single shot", (unsigned)m.mId);
    return;
  }
  auto *timeRow = mTimeBased.find(m.mClient, m.mId);
  auto *distRow = mDistanceBased.find(m.mClient, m.mId);
  if (!timeRow && !distRow) {
    LOC_LOGE("Unknown session ID %d for client %p", (int)m.mId, (void *)m.mClient);
    respond(m.mClient, LOCATION_ERROR_ID_UNKNOWN, m.mId);
    return;
  }
  if (m.mOptions.size == 0) {
    respond(m.mClient, LOCATION_ERROR_INVALID_PARAMETER, m.mId);
    return;
  }
  const LocationOptions &n = m.mOptions;
  uint32_t err;
  if (timeRow && n.minDistance != 0) {
    err = stopTimeBasedMultiplex(m.mClient, m.mId);
    mTimeBased.erase(m.mClient, m.mId);
    if (!err) err = engine()->startDistanceTracking(m.mId, n);
  } else if (distRow && n.minDistance == 0) {
    err = engine()->stopDistanceTracking(m.mId);
    mDistanceBased.erase(m.mClient, m.mId);
    if (!err) err = startTimeBasedMultiplex(n);
  } else if (timeRow) {
    LocationOptions old = timeRow->value;
    mTimeBased.erase(m.mClient, m.mId);
    err = updateTimeBasedMultiplex(old, n);
    if (err) mTimeBased.put(m.mClient, m.mId, old);
  } else {
    err = engine()->stopDistanceTracking(m.mId);
    if (!err) err = engine()->startDistanceTracking(m.mId, n);
  }
  if (err == LOCATION_ERROR_SUCCESS) {
    if (n.minDistance == 0) {
      mTimeBased.put(m.mClient, m.mId, n);
      mGnssDataSession = 0;
    } else {
      mDistanceBased.put(m.mClient, m.mId, n);
    }
  }
  respond(m.mClient, err, m.mId);
}

void FlpLocationAdapter::onStartBatching(const FlpMsg &m) {
  if (heldForSpry(m, "Start Batching")) return;
  client_row *c = findClient(m.mClient);
  uint32_t err;
  if (!c || !c->cbs.batchingCb) {
    err = LOCATION_ERROR_CALLBACK_MISSING;
  } else if (m.mOptions.size == 0) {
    err = LOCATION_ERROR_INVALID_PARAMETER;
  } else if (mBatching.full()) {
    err = LOCATION_ERROR_GENERAL_FAILURE;
  } else {
    err = engine()->startBatching(m.mId, m.mOptions, mSettings.accuracy, mSettings.batchSessionTimeout,
                                  (uint8_t)mSettings.batchAllPos)
              ? LOCATION_ERROR_GENERAL_FAILURE
              : LOCATION_ERROR_SUCCESS;
    if (!err) mBatching.put(m.mClient, m.mId, m.mOptions);
  }
  respond(m.mClient, err, m.mId);
  if (c) c->firstFixSent = 0;
}

void FlpLocationAdapter::onStopBatching(const FlpMsg &m) {
  uint32_t err = LOCATION_ERROR_ID_UNKNOWN;
  if (mBatching.find(m.mClient, m.mId)) {
    err = engine()->stopBatching(m.mId) ? LOCATION_ERROR_GENERAL_FAILURE : LOCATION_ERROR_SUCCESS;
    if (!err) mBatching.erase(m.mClient, m.mId);
  }
  respond(m.mClient, err, m.mId);
}

void FlpLocationAdapter::onUpdateBatching(const FlpMsg &m) {
  uint32_t err;
  if (!mBatching.find(m.mClient, m.mId)) {
    err = LOCATION_ERROR_ID_UNKNOWN;
  } else if (m.mOptions.size == 0) {
    err = LOCATION_ERROR_INVALID_PARAMETER;
  } else {
    engine()->stopBatching(m.mId);
    err = engine()->startBatching(m.mId, m.mOptions, mSettings.accuracy, mSettings.batchSessionTimeout,
                                  (uint8_t)mSettings.batchAllPos)
              ? LOCATION_ERROR_GENERAL_FAILURE
              : LOCATION_ERROR_SUCCESS;
    if (!err) mBatching.put(m.mClient, m.mId, m.mOptions);
  }
  respond(m.mClient, err, m.mId);
}

void FlpLocationAdapter::onGetBatched(const FlpMsg &m) {
  client_row *c = findClient(m.mClient);
  uint32_t err;
  if (!c || !c->cbs.batchingCb) err = LOCATION_ERROR_CALLBACK_MISSING;
  else if (!mBatching.find(m.mClient, m.mId)) err = LOCATION_ERROR_ID_UNKNOWN;
  else err = engine()->getBatchedLocations(m.mCount);
  respond(m.mClient, err, m.mId);
}

void FlpLocationAdapter::onGetSingleShot(const FlpMsg &m) {
  if (heldForSpry(m, "Get Singleshot")) return;
  client_row *c = findClient(m.mClient);
  const SingleShotOptions &o = m.mSingleShot;
  uint32_t err;
  bool answered = false;
  Location zpp{};
  if (!c || !c->cbs.singleShotCb) {
    err = LOCATION_ERROR_CALLBACK_MISSING;
  } else if (o.size == 0 || o.timeout == 0) {
    err = LOCATION_ERROR_INVALID_PARAMETER;
  } else if (mSingleShots.full()) {
    err = LOCATION_ERROR_GENERAL_FAILURE;
  } else if (!o.powerFlag) {
    err = engine()->startSingleShot(o, mSettings.accuracy);
  } else {
    uint32_t zppErr = 1;
    if (!mSettings.noZppBeforeWwan) zppErr = engine()->getWwanZppFix(zpp);
    if (zppUsable(zpp, zppErr)) {
      answered = true;
      err = LOCATION_ERROR_SUCCESS;
    } else {
      // A WWAN fix, reported later through reportWwanZppFix.
      err = engine()->getBestAvailablePosition();
    }
  }
  if (err == LOCATION_ERROR_SUCCESS) {
    mSingleShots.put(m.mClient, m.mId, single_shot{loc_os_time_ms(), o.timeout, o, o.powerFlag});
    if (!answered && mTimer && !mTimer->started()) mTimer->start();
  }
  respond(m.mClient, err, m.mId);
  if (answered) answerPoweredSingleShots(zpp);
  if (c) c->firstFixSent = 0;
}

void FlpLocationAdapter::onCancelSingleShot(const FlpMsg &m) {
  if (!mSingleShots.erase(m.mClient, m.mId)) {
    LOC_LOGE("cancelSingleShot: unknown id %u for client %p", (unsigned)m.mId, (void *)m.mClient);
    respond(m.mClient, LOCATION_ERROR_ID_UNKNOWN, m.mId);
    return;
  }
  uint32_t err = LOCATION_ERROR_SUCCESS;
  if (!gnssSingleShotPending()) {
    if (const auto *smallest = smallestInterval()) err = engine()->startTracking(smallest->value, mSettings.accuracy);
    else err = engine()->stopFix();
  }
  if (mSingleShots.count == 0 && mTimer) mTimer->stop();
  respond(m.mClient, err, m.mId);
}

void FlpLocationAdapter::onBestAvailable(const FlpMsg &m) {
  client_row *c = findClient(m.mClient);
  if (!c || !c->cbs.singleShotCb) {
    respond(m.mClient, LOCATION_ERROR_CALLBACK_MISSING, m.mId);
    return;
  }
  Location l{};
  uint32_t err = engine()->getWwanZppFix(l);
  if (err) LOC_LOGE("Failed to get ZPP fix, err %d", (int)err);
  respond(m.mClient, err, m.mId);
  if (err == LOCATION_ERROR_SUCCESS || err == LOCATION_ERROR_BEST_AVAIL_POS_INVALID) {
    l.flags |= LOCATION_BEST_AVAIL_POS_BIT;
    c->cbs.singleShotCb(m.mClient, l, err);
  }
}

void FlpLocationAdapter::onMetaQuery(const FlpMsg &m) {
  bool backoff = m.mCmd == FlpCmd::backoff_time;
  LocationMetaData md{};
  uint32_t err = backoff ? engine()->getBackoffTime(md) : (engine()->getGnssEnergyConsumed(md) ? 1u : 0u);
  respond(m.mClient, err, m.mId);
  if (err) {
    if (backoff) LOC_LOGE("Failed to get backoff time, err %d", (int)err);
    else LOC_LOGE("Failed to get gnss energy consumed, err %d", (int)err);
    return;
  }
  client_row *c = findClient(m.mClient);
  if (!c || !c->cbs.metaDataCb) {
    if (backoff) LOC_LOGE("No metaDataCb to report backoff time.");
    else LOC_LOGE("No metaDataCb to report gnss energy consumed.");
    return;
  }
  if (!backoff)
    LOC_LOGD("Reporting metaDataCb: Size: %u, Flags:%p, Backoff: %u, NrstGf: %u, energy lastboot 0x%x%x frstboot 0x%x%x",
             (unsigned)md.size, (void *)(uintptr_t)md.flags, (unsigned)md.backoffTimeMillis,
             (unsigned)md.nearestGeofenceMeters, (unsigned)(md.energySinceLastBoot >> 32),
             (unsigned)md.energySinceLastBoot, (unsigned)(md.energySinceFirstBoot >> 32),
             (unsigned)md.energySinceFirstBoot);
  c->cbs.metaDataCb(m.mClient, md);
}

void FlpLocationAdapter::onRemoveClient(const FlpMsg &m) {
  LocationAPI *client = m.mClient;
  for (uint32_t i = 0; i < mTimeBased.count;) {
    auto &r = mTimeBased.rows[i];
    if (r.client != client) {
      i++;
      continue;
    }
    uint32_t id = r.id;
    if (stopTimeBasedMultiplex(client, id) == 0) {
      mTimeBased.erase(client, id);
    } else {
      LOC_LOGE("removeClient: stopping session %u failed", (unsigned)id);
      i++;
    }
  }
  for (uint32_t i = 0; i < mDistanceBased.count;) {
    auto &r = mDistanceBased.rows[i];
    if (r.client == client && engine()->stopDistanceTracking(r.id) == 0) {
      mDistanceBased.erase(client, r.id);
      continue;
    }
    if (r.client == client) LOC_LOGE("removeClient: stopping session %u failed", (unsigned)r.id);
    i++;
  }
  for (uint32_t i = 0; i < mBatching.count;) {
    auto &r = mBatching.rows[i];
    if (r.client == client && engine()->stopBatching(r.id) == 0) {
      mBatching.erase(client, r.id);
      continue;
    }
    if (r.client == client) LOC_LOGE("removeClient: stopping batch %u failed", (unsigned)r.id);
    i++;
  }
  for (uint32_t i = 0; i < mClientCount; i++) {
    if (mClients[i].client != client) continue;
    for (uint32_t j = i + 1; j < mClientCount; j++) mClients[j - 1] = mClients[j];
    mClientCount--;
    break;
  }
}

void FlpLocationAdapter::onCleanUp(const FlpMsg &m) {
  if (mTimeBased.count || gnssSingleShotPending()) engine()->stopFix();
  for (uint32_t i = 0; i < mDistanceBased.count; i++) engine()->stopDistanceTracking(mDistanceBased.rows[i].id);
  for (uint32_t i = 0; i < mBatching.count; i++) engine()->stopBatching(mBatching.rows[i].id);
  mTimeBased.count = mDistanceBased.count = mBatching.count = mSingleShots.count = 0;
  if (mTimer) mTimer->stop();
  engine()->releaseBatching();
  if (m.mDone) m.mDone->signal();
}

void FlpLocationAdapter::onSingleShotTimeout() {
  uint64_t now = loc_os_time_ms();
  for (uint32_t i = 0; i < mSingleShots.count;) {
    auto r = mSingleShots.rows[i];
    if (now - r.value.startMs < r.value.timeout) {
      i++;
      continue;
    }
    mSingleShots.erase(r.client, r.id);
    Location l{};
    uint32_t err = LOCATION_ERROR_TIMEOUT;
    if (r.value.powerFlag) {
      Location zpp{};
      uint32_t zppErr = engine()->getWwanZppFix(zpp);
      if (zppUsable(zpp, zppErr)) {
        LOC_LOGI("Providing best avail pos on singleshot timeout, accuracy %d", (int)zpp.accuracy);
        l = zpp;
        err = LOCATION_ERROR_SUCCESS;
      }
    }
    client_row *c = findClient(r.client);
    if (c && c->cbs.singleShotCb) c->cbs.singleShotCb(r.client, l, err);
  }
  if (!gnssSingleShotPending()) restartMultiplex();
  if (mSingleShots.count == 0 && mTimer) mTimer->stop();
}

void FlpLocationAdapter::onEngineUp() {
  if (!mEngineSeenUp) {
    mEngineSeenUp = 1;
    return;
  }
  engine()->resetBatchingState();
  if (!gnssSingleShotPending()) restartMultiplex();
  for (uint32_t i = 0; i < mDistanceBased.count; i++)
    engine()->startDistanceTracking(mDistanceBased.rows[i].id, mDistanceBased.rows[i].value);
  for (uint32_t i = 0; i < mBatching.count; i++)
    engine()->startBatching(mBatching.rows[i].id, mBatching.rows[i].value, mSettings.accuracy,
                            mSettings.batchSessionTimeout, (uint8_t)mSettings.batchAllPos);
}

// Reports from the engine API's fan-out, on the message task.

bool FlpLocationAdapter::reportLocations(const Location *locations, uint32_t count) {
  for (uint32_t i = 0; i < mClientCount; i++) {
    client_row &c = mClients[i];
    if (c.cbs.batchingCb && mBatching.has_client(c.client)) c.cbs.batchingCb(c.client, count, locations);
  }
  return true;
}

void FlpLocationAdapter::reportMetaDataFromStatus(uint32_t status) {
  uint8_t engineStatus;
  switch (status) {
  case 0:
  case 1: engineStatus = LOCATION_ENGINE_STATUS_FIX_SUCCESS; break;
  case 2: engineStatus = LOCATION_ENGINE_STATUS_FIX_FAILED; break;
  case 4: engineStatus = LOCATION_ENGINE_STATUS_POS_ACC_CHECK_FAILED; break;
  default: return;
  }
  for (uint32_t i = 0; i < mClientCount; i++) {
    client_row &c = mClients[i];
    if (!c.cbs.metaDataCb) continue;
    bool sessions = mTimeBased.has_client(c.client) || mDistanceBased.has_client(c.client) ||
                    mSingleShots.has_client(c.client) || mBatching.has_client(c.client);
    if (!sessions) continue;
    if (engineStatus == LOCATION_ENGINE_STATUS_FIX_SUCCESS) {
      if (c.firstFixSent) continue;
      c.firstFixSent = 1;
    }
    LocationMetaData md{};
    md.size = sizeof md;
    md.flags = LOCATION_META_DATA_ENGINE_STATUS;
    md.engineStatus = engineStatus;
    c.cbs.metaDataCb(c.client, md);
  }
}

bool FlpLocationAdapter::reportPosition(const Location &location, const LocationExtended &extended, uint32_t status) {
  if (extended.flags & LOCATION_EXTENDED_HAS_SYSTEM_STATUS) mExtended = extended;
  reportMetaDataFromStatus(status);
  if (status == 3) {
    for (uint32_t i = 0; i < mSingleShots.count; i++) {
      if (mSingleShots.rows[i].value.powerFlag) continue;
      engine()->startSingleShot(mSingleShots.rows[0].value.options, mSettings.accuracy);
      break;
    }
    return false;
  }
  if (status == 2 || status == 4) {
    LOC_LOGD("Ignoring position report with status %d", (int)status);
    return false;
  }
  uint32_t tracking = mTimeBased.count + mDistanceBased.count;
  if (mGnssDataSession && mTimeBased.count < 2 && mSingleShots.count == 0) {
    LOC_LOGD("reportPosition: GNSS data only, time-based %u single shots %u", (unsigned)mTimeBased.count,
             (unsigned)mSingleShots.count);
    return false;
  }
  bool nmeaCb = false;
  for (uint32_t i = 0; i < mClientCount; i++) nmeaCb = nmeaCb || mClients[i].cbs.gnssNmeaCb;
  const bool anySession = mTimeBased.count || mSingleShots.count;
  if (mSettings.nmeaProvider == 0 && nmeaCb && anySession && (status == 0 || mSettings.nmeaForIntermediatePos)) {
    const bool empty = (location.latitude == 0 && location.longitude == 0 && location.timestamp == 0) ||
                       (status == 1 && !mSettings.intermediatePos);
    nmea_report to{this, (uint8_t)(status == 0 ? 1 : 2)};
    loc_nmea_generate_pos(location, extended, !empty, loc_nmea_sink{put_nmea, &to},
                          mSettings.disableNmeaTimeCheck != 0);
  } else {
    LOC_LOGD("Not generating NMEAs. provider %d tracking session %d singleshot session %d CB registered %d",
             (int)mSettings.nmeaProvider, (int)mTimeBased.count, (int)mSingleShots.count, (int)nmeaCb);
  }
  bool deliver = status == 0 || (status == 1 && mSettings.intermediatePos);
  if (!deliver) return false;
  for (uint32_t i = 0; i < mClientCount; i++) {
    client_row &c = mClients[i];
    if (c.cbs.trackingCb && tracking &&
        (mTimeBased.has_client(c.client) || mDistanceBased.has_client(c.client)))
      c.cbs.trackingCb(c.client, location);
  }
  if (mSingleShots.count) {
    for (uint32_t i = 0; i < mClientCount; i++) {
      client_row &c = mClients[i];
      if (c.cbs.singleShotCb && mSingleShots.has_client(c.client))
        c.cbs.singleShotCb(c.client, location, LOCATION_ERROR_SUCCESS);
    }
    finishSingleShots();
  }
  return false;
}

bool FlpLocationAdapter::reportWwanZppFix(const Location &wwan, uint8_t wwanFailed, uint32_t status) {
  Location zpp{};
  uint32_t zppErr = 1;
  if (status == 0 && !mSettings.noZppBeforeWwan) zppErr = engine()->getWwanZppFix(zpp);
  if (wwanFailed && zppErr) {
    LOC_LOGE("WWAN and ZPP both failed !");
    return true;
  }
  const Location *use = &wwan;
  if (wwanFailed || (zppErr == 0 && zpp.accuracy < wwan.accuracy)) use = &zpp;
  if (wwanFailed) LOC_LOGD("ZPP accuracy %d WWAN accuracy NA", (int)zpp.accuracy);
  else LOC_LOGD("ZPP accuracy %d WWAN accuracy %d", (int)zpp.accuracy, (int)wwan.accuracy);
  if (use->accuracy == 0 || use->accuracy > (float)mSettings.wwanAccuracyThreshold) {
    LOC_LOGE("Accuracy unacceptable %d, required %d", (int)use->accuracy, (int)mSettings.wwanAccuracyThreshold);
    return true;
  }
  answerPoweredSingleShots(*use);
  return true;
}

bool FlpLocationAdapter::reportNmea(const char *nmea, uint32_t length, uint8_t source) {
  // The engine's status sentences feed the system status; its newest RF
  // item makes the GNSS data record.
  ravel_core::SystemStatus *status = ravel_core::SystemStatus::getInstance(nullptr);
  if (status) {
    status->setNmeaString(nmea, length);
    ravel_core::SystemStatusReports r;
    status->getReport(r, true);
    if (mGnssDataSession && !r.mRfAndParams.empty()) {
      const ravel_core::SystemStatusRfAndParams &rf = r.mRfAndParams.back();
      GnssData d{};
      d.words[0] = sizeof d;
      d.words[2] = rf.mJammerBds;
      d.words[4] = rf.mJammerGal;
      d.words[6] = rf.mJammerQzss;
      d.words[7] = rf.mRfField17;
      for (uint32_t i = 0; i < mClientCount; i++) {
        client_row &c = mClients[i];
        if (c.cbs.gnssDataCb && mTimeBased.has_client(c.client)) c.cbs.gnssDataCb(c.client, d);
      }
    }
  }
  for (uint32_t i = 0; i < mClientCount; i++) {
    client_row &c = mClients[i];
    if (!c.cbs.gnssNmeaCb) continue;
    GnssNmeaNotification n{};
    n.size = sizeof n;
    n.timestamp = loc_os_time_ms();
    n.nmea = nmea;
    n.length = length;
    n.source = source;
    c.cbs.gnssNmeaCb(c.client, n);
  }
  return true;
}

bool FlpLocationAdapter::reportSv(const GnssSvReport &report) {
  LOC_LOGD("reportSv()");
  bool nmeaCb = false;
  for (uint32_t i = 0; i < mClientCount; i++) nmeaCb = nmeaCb || mClients[i].cbs.gnssNmeaCb;
  if (mSettings.nmeaProvider == 0 && nmeaCb && (mTimeBased.count || mSingleShots.count)) {
    nmea_report to{this, 3};
    loc_nmea_generate_sv(report, loc_nmea_sink{put_nmea, &to});
  } else {
    LOC_LOGD("Not generating NMEAs. provider %d tracking session %d singleshot session %d CB registered %d",
             (int)mSettings.nmeaProvider, (int)mTimeBased.count, (int)mSingleShots.count, (int)nmeaCb);
  }
  return true;
}

bool FlpLocationAdapter::reportEngineStatus(const LocationMetaData *metaData) {
  if (!metaData) return false;
  LOC_LOGD("reportMetaData() flags 0x%x", (unsigned)metaData->flags);
  for (uint32_t i = 0; i < mClientCount; i++) {
    client_row &c = mClients[i];
    if (c.cbs.metaDataCb) c.cbs.metaDataCb(c.client, *metaData);
  }
  return true;
}
