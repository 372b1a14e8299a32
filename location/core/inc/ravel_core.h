// The spine of the location stack: one context that owns the engine API
// and names the shared message task, the engine API base that keeps the
// registered adapters and fans engine reports out to them, and the adapter
// base every location adapter derives from.
#ifndef RAVEL_CORE_H
#define RAVEL_CORE_H

#include <stdint.h>

#include "loc_msg_task.h"
#include "loc_timer.h"
#include "loc_types.h"
#include "orvik_wwan_types.h"

namespace ravel_core {

class RavelAdapterBase;
class RavelApiBase;

class ContextBase : public LocHeapObject {
protected:
  const MsgTask *mMsgTask;
  RavelApiBase *mLocApi;

public:
  ContextBase(const MsgTask *task, uint32_t excludedMask);
  virtual ~ContextBase();
  const MsgTask *getMsgTask() const { return mMsgTask; }
  // Null while no location engine is there: every engine request fails.
  RavelApiBase *getLocApi() const { return mLocApi; }
  // The engine API of a new context: the registered maker's, or none.
  static RavelApiBase *createLocApi(const MsgTask *task, uint32_t excludedMask, ContextBase *context);
};

class LocDualContext : public ContextBase {
public:
  LocDualContext(const MsgTask *task, uint32_t excludedMask) : ContextBase(task, excludedMask) {}
  virtual ~LocDualContext() = default;
  static ContextBase *getLocFgContext(const char *name);
  // The orderly shutdown's last word to the engine: the shared engine API
  // is closed on the message task (its client released) and opens no more.
  // False when the close did not run within timeoutMs.
  static bool shutdownLocFgContext(uint32_t timeoutMs);
  // Forgets the shared context and its task: a new run of the kernel, whose
  // heap and threads they went with.
  static void resetLocFgContext();
};

// The engine API a context makes. The NEXO location engine registers its
// maker here when it starts; until then a context has no engine API.
typedef RavelApiBase *(*LocApiMaker)(const MsgTask *task, uint32_t excludedMask, ContextBase *context);
void setLocApiMaker(LocApiMaker maker);

constexpr uint32_t kMaxAdapters = 10;

// The assistance-data (Spry) client above this layer: its entry point
// registers these once (spry_entry_register), and the engine API and the
// adapters reach the client only through them.
struct SpryEntryOps {
  // Creates the client on its first call; later calls only enable it.
  void (*init)();
  // False while no client exists; else seconds to the next integrity
  // download, 0 for now, -1 for not now.
  bool (*minTimeToNextIntDload)(int32_t *seconds);
  // A blocking integrity request from the engine side (source 3).
  void (*triggerIntDload)();
  // The orderly shutdown, on the message task before the engine closes:
  // the client goes with its timers, its download task and its data call.
  void (*shutdown)();
};
void setSpryEntry(const SpryEntryOps *ops);
const SpryEntryOps *getSpryEntry();

class RavelApiBase : public LocHeapObject {
protected:
  const MsgTask *mMsgTask;
  RavelAdapterBase *mAdapters[kMaxAdapters];
  ContextBase *mContext;
  uint32_t mMask = 0;
  uint32_t mExcludedMask;
  loc_os_mutex mAdaptersLock;  // table changes against the fan-outs
  // Set on the message task by the shutdown: no open after it, so no
  // client outlives the image (a late open or a service restart's).
  bool mShutDown = false;

public:
  RavelApiBase(const MsgTask *task, uint32_t excludedMask, ContextBase *context);
  virtual ~RavelApiBase();

  // Engine requests; an engine overrides them.
  virtual uint32_t addGeofence(uint32_t &geofenceId, uint32_t clientId, const GeofenceOption &options,
                               const GeofenceInfo &info, uint8_t confidence);
  virtual uint32_t removeGeofence(uint32_t geofenceId, uint32_t clientId);
  virtual uint32_t pauseGeofence(uint32_t geofenceId, uint32_t clientId);
  virtual uint32_t open(uint32_t mask);
  virtual uint32_t close();
  virtual void setBatchSize(uint32_t size);
  virtual uint32_t resetBatchingState();
  virtual uint32_t startSingleShot(const SingleShotOptions &options, uint32_t accuracy);
  virtual uint32_t startTracking(const LocationOptions &options, uint32_t accuracy);
  virtual uint32_t startFix(uint32_t accuracy, uint32_t intervalMs, bool singleShot, uint32_t timeoutMs);
  virtual uint32_t stopFix();
  virtual uint32_t startDistanceTracking(uint32_t sessionId, const LocationOptions &options);
  virtual uint32_t stopDistanceTracking(uint32_t sessionId);
  virtual uint32_t startBatching(uint32_t requestId, const LocationOptions &options, uint32_t accuracy,
                                 uint32_t timeout, uint8_t batchAll);
  virtual uint32_t stopBatching(uint32_t requestId);
  virtual uint32_t getBatchedLocations(uint32_t count);
  virtual uint32_t releaseBatching();
  virtual uint32_t getBestAvailablePosition();
  virtual uint32_t getWwanZppFix(Location &location);
  virtual uint32_t setSpryVersionCheck(uint32_t setting);
  virtual uint32_t injectPcid(uint64_t pcid);
  virtual uint32_t injectSpryData(const char *data, uint32_t length);
  virtual uint32_t injectTime(uint64_t utcTimeMs, uint64_t referenceTimeMs, uint32_t uncertaintyMs);
  virtual uint32_t requestSpryServers();
  virtual uint32_t requestSpryConfigInfo(uint32_t options, uint32_t source);
  virtual uint32_t enableOrvikWwan();
  virtual uint32_t disableOrvikWwan();
  // The WWAN positioning client's exchange with the engine: what the
  // modem measured and sees, and the server's answer. 0 success.
  virtual uint32_t injectOrvikWwanData(const OrvikWwanDownloadData *data);
  virtual uint32_t getOrvikWwanBsObsList(OrvikWwanBsObsList &list);
  virtual uint32_t getOrvikWwanCellIdList(OrvikWwanCellIdList &list);
  virtual uint32_t getBackoffTime(LocationMetaData &metaData);
  virtual uint32_t getGnssEnergyConsumed(LocationMetaData &metaData);
  virtual void reportEngineStatus(const LocationMetaData *metaData);

  void addAdapter(RavelAdapterBase *adapter);
  void removeAdapter(RavelAdapterBase *adapter);
  // Posts the Spry entry point's start to the adapter's message task.
  void initSpryIfNot(RavelAdapterBase *adapter);
  void sendMsg(const LocMsg *msg) const { mMsgTask->sendMsg(msg); }
  uint32_t openMask() const { return mMask; }
  // On the message task: closes the engine for good.
  void shutDown() {
    mShutDown = true;
    close();
  }
  bool isShutDown() const { return mShutDown; }

  void handleEngineUpEvent();
  void handleEngineDownEvent();
  void reportLocations(const Location *locations, uint32_t count);
  void reportPosition(const Location &location, const LocationExtended &extended, uint32_t status);
  void reportWwanZppFix(const Location &location, uint8_t wwanFailed, uint32_t status);
  void reportGeofenceBreach(uint32_t geofenceId, const Location &location, uint8_t type, uint64_t timestamp);
  void reportNmea(const char *nmea, uint32_t length);
  void reportSv(const GnssSvReport &report);
  void reportOrvikWwanDataService(const OrvikWwanDataServiceRequest &request);
  void onReceiveSpryServers(const char *server1, const char *server2, const char *server3);
  void onEngineRequestSpryData();
  void onEngineRequestTime();
  void onReceiveSpryConfigInfo(uint32_t status, uint32_t source, uint32_t mask, uint16_t absAgeHours,
                               uint64_t relAge, uint8_t timeRequest, uint16_t prefValidAgeHours,
                               const char *const ntpServers[3], const char *const spryServers[3]);
};

// The engine's place while no location engine is there: every request
// fails, so that no client is told that a session started.
class LocApiAbsent : public RavelApiBase {
public:
  LocApiAbsent() : RavelApiBase(nullptr, 0, nullptr) {}
  uint32_t addGeofence(uint32_t &, uint32_t, const GeofenceOption &, const GeofenceInfo &, uint8_t) override {
    return 1;
  }
  uint32_t removeGeofence(uint32_t, uint32_t) override { return 1; }
  uint32_t startSingleShot(const SingleShotOptions &, uint32_t) override { return 1; }
  uint32_t startTracking(const LocationOptions &, uint32_t) override { return 1; }
  uint32_t startFix(uint32_t, uint32_t, bool, uint32_t) override { return 1; }
  uint32_t stopFix() override { return 1; }
  uint32_t startDistanceTracking(uint32_t, const LocationOptions &) override { return 1; }
  uint32_t stopDistanceTracking(uint32_t) override { return 1; }
  uint32_t startBatching(uint32_t, const LocationOptions &, uint32_t, uint32_t, uint8_t) override { return 1; }
  uint32_t stopBatching(uint32_t) override { return 1; }
  uint32_t getBatchedLocations(uint32_t) override { return 1; }
  uint32_t releaseBatching() override { return 1; }
  uint32_t getBestAvailablePosition() override { return 1; }
  uint32_t getWwanZppFix(Location &) override { return 1; }
  uint32_t setSpryVersionCheck(uint32_t) override { return 1; }
  uint32_t injectPcid(uint64_t) override { return 1; }
  uint32_t injectSpryData(const char *, uint32_t) override { return 1; }
  uint32_t injectTime(uint64_t, uint64_t, uint32_t) override { return 1; }
  uint32_t requestSpryServers() override { return 1; }
  uint32_t requestSpryConfigInfo(uint32_t, uint32_t) override { return 1; }
  uint32_t enableOrvikWwan() override { return 1; }
  uint32_t disableOrvikWwan() override { return 1; }
  uint32_t injectOrvikWwanData(const OrvikWwanDownloadData *) override { return 1; }
  uint32_t getOrvikWwanBsObsList(OrvikWwanBsObsList &) override { return 1; }
  uint32_t getOrvikWwanCellIdList(OrvikWwanCellIdList &) override { return 1; }
  uint32_t getBackoffTime(LocationMetaData &) override { return 1; }
  uint32_t getGnssEnergyConsumed(LocationMetaData &) override { return 1; }
};

class RavelAdapterBase : public LocHeapObject {
protected:
  uint32_t mEvtMask;
  ContextBase *mContext;
  RavelApiBase *mLocApi;
  const MsgTask *mMsgTask;
  uint32_t mSessionDelay;
  uint32_t mDelayCount = 0;
  uint32_t mMaxDelays;
  LocApiAbsent *mAbsent = nullptr;
  // Messages of this adapter not yet deleted, and whether the front end
  // is done with it: the last of its messages deletes a retired adapter.
  uint32_t mQueued = 0;
  bool mRetired = false;

  // The engine API, or the absent one that refuses every request.
  RavelApiBase *engine() { return mLocApi ? mLocApi : static_cast<RavelApiBase *>(mAbsent); }

public:
  RavelAdapterBase(uint32_t mask, ContextBase *context, uint32_t sessionDelay, uint32_t maxDelays);
  virtual ~RavelAdapterBase();

  // Reports; true when the report was consumed.
  virtual bool reportLocations(const Location *, uint32_t) { return false; }
  virtual bool reportPosition(const Location &, const LocationExtended &, uint32_t) { return false; }
  virtual bool reportWwanZppFix(const Location &, uint8_t, uint32_t) { return false; }
  virtual bool reportGeofenceBreach(uint32_t, const Location &, uint8_t, uint64_t) { return false; }
  virtual bool reportNmea(const char *, uint32_t, uint8_t) { return false; }
  virtual bool reportSv(const GnssSvReport &) { return false; }
  virtual void handleEngineUpEvent() {}
  virtual void handleEngineDownEvent() {}
  virtual bool reportEngineStatus(const LocationMetaData *) { return false; }
  virtual bool reportOrvikWwanDataService(const OrvikWwanDataServiceRequest &) { return false; }
  virtual bool onReceiveSpryServers(const char *, const char *, const char *) { return false; }
  virtual bool onEngineRequestSpryData() { return false; }
  virtual bool onEngineRequestTime() { return false; }
  virtual bool onReceiveSpryConfigInfo(uint32_t, uint32_t, uint32_t, uint16_t, uint64_t, uint8_t, uint16_t,
                                       const char *const[3], const char *const[3]) {
    return false;
  }

  void sendMsg(const LocMsg *msg) const;
  uint32_t getEvtMask() const { return mEvtMask; }

  // A message that names this adapter holds it from its creation to its
  // deletion. Threads run one at a time and these make no kernel call, so
  // the count needs no lock.
  void holdForMsg() { mQueued++; }
  void releaseFromMsg() {
    if (--mQueued == 0 && mRetired) delete this;
  }
  bool retired() const { return mRetired; }
  // The front end's last word: out of the engine's table at once (no more
  // reports), deleted once no message names it any more.
  static void retire(RavelAdapterBase *adapter);
  // Seconds a GNSS session start must wait for an assistance-data
  // download, or 0.
  uint32_t getSessionDelay();
  // Holds a delayed copy of a session message back until the pending
  // timer runs out; the first one held also asks for the integrity
  // download the session waits for.
  void addPendingMsg(LocMsg *msg);
  void triggerSpryIntDload();
  static void sPendingMsgTimerCallback(void *adapter);
  void pendingMsgTimerCallback();

private:
  // The held messages: written on the message task, emptied by the timer's
  // expiry on "LocTimerMsgTask", so under their own lock.
  LocMsg *mPending[8] = {};
  uint32_t mPendingCount = 0;
  loc_os_mutex mPendingLock;
  LocUtilTimer *mPendingTimer = nullptr;
};

// One counter for every adapter and client: 3 first, never 0, 1 or
// 0xFFFFFFFF.
uint32_t generateSessionId();

// Engine report messages, run on the message task.
struct LocOpenMsg : LocMsg {
  RavelApiBase *mLocApi;
  uint32_t mMask;
  LocOpenMsg(RavelApiBase *api, uint32_t mask) : mLocApi(api), mMask(mask) {}
  void proc() const override { mLocApi->open(mMask); }
};

struct LocSsrMsg : LocMsg {
  RavelApiBase *mLocApi;
  explicit LocSsrMsg(RavelApiBase *api) : mLocApi(api) {}
  void proc() const override {
    uint32_t mask = mLocApi->openMask();
    mLocApi->close();
    mLocApi->open(mask);
  }
};

struct MsgReportLocation : LocMsg {
  RavelApiBase *mLocApi;
  Location mLocation;
  LocationExtended mExtended;
  uint32_t mStatus;
  MsgReportLocation(RavelApiBase *api, const Location &l, const LocationExtended &e, uint32_t status)
      : mLocApi(api), mLocation(l), mExtended(e), mStatus(status) {}
  void proc() const override { mLocApi->reportPosition(mLocation, mExtended, mStatus); }
};

struct MsgReportWwanZppFix : LocMsg {
  RavelApiBase *mLocApi;
  Location mLocation;
  uint8_t mStatus;
  MsgReportWwanZppFix(RavelApiBase *api, const Location &l, uint8_t status) : mLocApi(api), mLocation(l), mStatus(status) {}
  void proc() const override { mLocApi->reportWwanZppFix(mLocation, mStatus, 0); }
};

struct MsgGeofenceBreach : LocMsg {
  RavelApiBase *mLocApi;
  uint32_t mId;
  Location mLocation;
  uint8_t mType;
  uint64_t mTime;
  MsgGeofenceBreach(RavelApiBase *api, uint32_t id, const Location &l, uint8_t type, uint64_t t)
      : mLocApi(api), mId(id), mLocation(l), mType(type), mTime(t) {}
  void proc() const override { mLocApi->reportGeofenceBreach(mId, mLocation, mType, mTime); }
};

// The engine's request for WWAN data; the record is the message's.
struct MsgReportOrvikWwanDataService : LocMsg {
  RavelApiBase *mLocApi;
  OrvikWwanDataServiceRequest *mRequest;
  MsgReportOrvikWwanDataService(RavelApiBase *api, OrvikWwanDataServiceRequest *request)
      : mLocApi(api), mRequest(request) {}
  ~MsgReportOrvikWwanDataService() override;
  void proc() const override {
    if (mRequest) mLocApi->reportOrvikWwanDataService(*mRequest);
  }
};

}  // namespace ravel_core

#endif
