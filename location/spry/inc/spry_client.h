// The Spry assistance-data client: it keeps the modem's GNSS engine
// supplied with the predicted-orbit file, its integrity companion and
// network time. Decisions run on the location message task; downloads run
// on "SpryNtpDownloadMsgTask" so that a slow server never holds the
// location context; results come back as messages.
#ifndef SPRY_CLIENT_H
#define SPRY_CLIENT_H

#include <stdint.h>

#include "loc_msg_task.h"
#include "loc_net_iface.h"
#include "spry_adapter.h"
#include "spry_config.h"
#include "spry_data_request.h"
#include "spry_time_request.h"
#include "spry_timer.h"

namespace ravel_spry {

// The state of each of the three requests.
enum SpryReqState : uint8_t {
  SPRY_REQ_IDLE = 0,
  SPRY_REQ_WAIT_DATA_CALL = 1,
  SPRY_REQ_SUSPENDED = 2,   // until the next retry
  SPRY_REQ_GPS_DISABLED = 3,
  SPRY_REQ_IN_PROGRESS = 4,
};

// Who asked: the engine directly (it passes the MP-only blocks), the
// integrity timer (and the adapters' session delay), or the client itself.
constexpr uint32_t kSpryFromEngine = 2;
constexpr uint32_t kSpryFromIntTimer = 3;
constexpr uint32_t kSpryInternal = 0xFFFF;

// The engine-status values the client reports in its metadata records.
enum SpryEngineStatus : uint8_t {
  SPRY_STATUS_DATA_CALL_UP = 1,
  SPRY_STATUS_DATA_CALL_DOWN = 2,
  SPRY_STATUS_DATA_DOWNLOADED = 3,
  SPRY_STATUS_DATA_FAILED = 4,
  SPRY_STATUS_RATE_REFUSED = 5,
  SPRY_STATUS_TIME_DOWNLOADED = 6,
  SPRY_STATUS_TIME_FAILED = 7,
};

enum SpryKind : uint8_t { SPRY_KIND_DATA = 0, SPRY_KIND_INTEGRITY = 1, SPRY_KIND_NONE = 0xFF };

class SpryClient : public LocHeapObject {
public:
  SpryClient();
  ~SpryClient();
  SpryClient(const SpryClient &) = delete;
  SpryClient &operator=(const SpryClient &) = delete;

  // Requests (location message task, timers, the adapter).
  void requestSpryData(bool isRetry, uint32_t source);
  // 1 when a download was started, else 0.
  uint32_t requestSpryIntegrity(bool isRetry, uint32_t source, bool isBlocking);
  void requestNtpTime(bool isRetry, uint32_t source);
  void setSpryServers(const SpryServerList &list);
  void setNtpServers(const SpryServerList &list);

  // Scheduling: when downloads become due and whether they are allowed.
  void onEngineUp();
  void onReceiveSpryConfigInfo(uint32_t status, uint32_t source, uint32_t mask, uint16_t absAgeHours, uint64_t relAge,
                               uint8_t timeRequest, uint16_t prefValidAgeHours,
                               const SpryServerList &ntpServers, const SpryServerList &spryServers);
  void onGpsLockStatus(bool enabled);
  void onGpsEnabledChange(bool enabled);
  void onConnectionStatusChange(bool connected);
  static void onDataCallEvent(int connected, void *client);
  bool checkRequestRate(bool isEngineRequest, uint32_t type);
  // An empty or null server asks for the type's total.
  bool checkRetryThrottle(const char *server, uint32_t type);
  // Seconds until an integrity download is due, 0 for now, -1 for not now.
  int32_t getMinTimeToNextSpryIntDload();

  // Results, on the download task. The data moves into the result
  // message: the task then holds none of it through its pause.
  void onSpryDownloadResult(int32_t status, StringBuffer &&data);
  void onSpryIntegrityResult(int32_t status, StringBuffer &&data);
  void onNtpDownloadResult(bool success, uint64_t utcTimeMs, uint64_t referenceTimeMs, uint64_t uncertaintyMs);
  void reportEngineStatusEvent(uint8_t status);
  void reportEngineStatus(uint8_t status);

  // Result processing and the posted continuations (location message task).
  // A success's data moves on to the engine's injection.
  void processSpryResult(int32_t status, StringBuffer &data);
  void processIntegrityResult(int32_t status, StringBuffer &data);
  void processNtpResult(bool success, uint64_t utcTimeMs, uint64_t referenceTimeMs, uint64_t uncertaintyMs);
  void processConfigInfo(uint32_t status, uint32_t source, uint32_t mask, uint8_t timeRequest);
  static void dispatchSpryDownload(void *client);
  static void dispatchNtpDownload(void *client);
  static void runSpryDownload(void *client);
  static void runNtpDownload(void *client);
  static void dispatchKind(SpryClient *client, uint8_t kind);
  static void runKind(SpryClient *client, uint8_t kind);

  // Timer expiries (on "LocTimerMsgTask").
  static void onSpryTimerExpired(void *client);
  static void onSpryRetryTimerExpired(void *client);
  static void onBootDelayTimerExpired(void *client);
  static void onSpryIntTimerExpired(void *client);
  static void onSpryIntRetryTimerExpired(void *client);
  static void onNtpTimerExpired(void *client);
  static void onNtpRetryTimerExpired(void *client);
  static void onNtpDelayTimerExpired(void *client);

  SpryConfig &config() { return mConfig; }
  SpryNvItems &nvItems() { return mNvItems; }
  LocNetIface *netIface() { return &mNetIface; }
  SpryRavelAdapter &adapter() { return mAdapter; }
  SpryTimeRequest &timeRequest() { return mTimeRequest; }
  SpryDataRequest &dataRequest() { return mDataRequest; }
  uint8_t integrityReinjected() const { return mIntReinjection; }
  void setIntegrityReinjected(uint8_t flag) { mIntReinjection = flag; }
  uint8_t spryState() const { return mSpryState; }
  uint8_t integrityState() const { return mIntState; }
  uint8_t ntpState() const { return mNtpState; }
  const SpryTimer &spryTimer() const { return mSpryTimer; }
  const SpryTimer &spryIntTimer() const { return mSpryIntTimer; }
  const SpryTimer &retryTimer() const { return mRetryTimer; }
  const SpryTimer &ntpTimer() const { return mNtpTimer; }

private:
  uint8_t mSpryState = SPRY_REQ_IDLE;
  uint8_t mIntState = SPRY_REQ_IDLE;
  uint8_t mNtpState = SPRY_REQ_IDLE;
  SpryNvItems mNvItems;
  // The settings come before the download objects, whose user agent
  // writes the modem boot time into them.
  SpryConfig mConfig;
  LocNetIface mNetIface;
  SpryDataRequest mDataRequest;
  SpryTimeRequest mTimeRequest;
  SpryRavelAdapter mAdapter;
  SpryTimer mSpryTimer{"spry timer"};
  SpryTimer mRetryTimer{"spry retry timer"};
  SpryTimer mBootDelayTimer{"bootup_delay_timer"};
  SpryTimer mSpryIntTimer{"spry integrity timer"};
  SpryTimer mIntRetryTimer{"spry integrity retry timer"};
  SpryTimer mNtpTimer{"ntp timer"};
  SpryTimer mNtpRetryTimer{"ntp retry timer"};
  SpryTimer mNtpDelayTimer{"ntp delay timer"};
  uint32_t mSpryRetryCount = 0;
  uint32_t mIntRetryCount = 0;
  uint32_t mNtpRetryCount = 0;
  uint16_t mAbsAge = 0;
  uint64_t mRelAge = 0;
  uint32_t mLastNtpSource = kSpryInternal;
  uint32_t mLastSprySource = kSpryInternal;
  MsgTask *mDownloadTask = nullptr;
  uint8_t mIntReinjection = 0;
  uint8_t mFirstEngineUp = 1;
  uint8_t mCurrentKind = SPRY_KIND_NONE;
  uint8_t mSpryDataKnown = 0;
  uint8_t mBootDelayStarted = 0;

  void firstStart();
  void ageCheck(uint32_t source);
  void stopAllTimers();
  void computeRetryDelay(int32_t status, uint32_t &count, uint8_t &state, uint32_t &delay, bool isIntegrity);
  bool postToDownloadTask(void (*fn)(void *));
  void releaseDataCall();
  static uint32_t jitter();
  uint8_t &stateOf(uint8_t kind) { return kind == SPRY_KIND_INTEGRITY ? mIntState : mSpryState; }
};

}  // namespace ravel_spry

#endif
