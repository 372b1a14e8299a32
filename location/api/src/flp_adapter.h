// The fused location adapter: tracking (time- and distance-based), batching,
// single shots, the best available position, GNSS data and metadata for
// every client of the front end. Commands run on the caller's thread and
// post a message; the tables are read and changed only on the message task.
#ifndef FLP_ADAPTER_H
#define FLP_ADAPTER_H

#include "loc_adapter_shutdown.h"
#include "loc_table.h"
#include "ravel_core.h"

class FlpLocationAdapter;

class FlpTimer : public LocTimer {
  uint32_t mWaitMs = 0;
  uint8_t mStarted = 0;
  uint8_t mKeepRunning;
  FlpLocationAdapter *mAdapter;
  uint8_t mType;

public:
  FlpTimer(FlpLocationAdapter *adapter, uint8_t type, uint32_t waitSeconds, bool keepRunning);
  virtual ~FlpTimer() = default;
  void start();
  void stop();
  bool started() const { return mStarted != 0; }
  void timeOutCallback() override;
};

#define FLP_TIMER_TYPE_SINGLE_SHOT 1u

struct FlpSettings {
  uint32_t batchSessionTimeout, accuracy, intermediatePos, wwanAccuracyThreshold, nmeaProvider, batchAllPos,
      sessionDelay, maxDelays, noZppBeforeWwan, disableNmeaTimeCheck, nmeaForIntermediatePos;
};

enum class FlpCmd : uint8_t {
  config,
  add_client,
  remove_client,
  initialize,
  start_tracking,
  stop_tracking,
  update_tracking,
  start_batching,
  stop_batching,
  update_batching,
  get_batched,
  get_single_shot,
  cancel_single_shot,
  best_available,
  backoff_time,
  energy_consumed,
  enable_wwan,
  disable_wwan,
  set_control_callbacks,
  enable_tech,
  disable_tech,
  clean_up,
  single_shot_timeout,
  engine_up,
};

struct FlpMsg;

class FlpLocationAdapter : public ravel_core::RavelAdapterBase {
public:
  static constexpr uint32_t kMaxClients = 16;
  static constexpr uint32_t kMaxSessions = 32;
  static constexpr uint32_t kMaxSingleShots = 16;

  struct client_row {
    LocationAPI *client;
    LocationCallbacks cbs;
    uint8_t firstFixSent;
  };
  struct single_shot {
    uint64_t startMs;
    uint32_t timeout;
    SingleShotOptions options;
    uint8_t powerFlag;
  };

private:
  FlpSettings mSettings;
  uint32_t mBatchSize = 0;
  client_row mClients[kMaxClients];
  uint32_t mClientCount = 0;
  LocTable<LocationOptions, kMaxSessions> mTimeBased;
  LocTable<LocationOptions, kMaxSessions> mDistanceBased;
  LocTable<LocationOptions, kMaxSessions> mBatching;
  LocTable<single_shot, kMaxSingleShots> mSingleShots;
  LocationControlCallbacks mControlCbs{};
  uint8_t mGnssDataSession = 0;
  uint8_t mEngineSeenUp = 0;
  FlpTimer *mTimer;
  LocationExtended mExtended{};

  friend struct FlpMsg;
  void post(FlpMsg *m);
  client_row *findClient(LocationAPI *client);
  void respond(LocationAPI *client, uint32_t err, uint32_t id);
  void reportControlResponse(uint32_t err, uint32_t id);
  bool gnssSingleShotPending() const;
  const LocTable<LocationOptions, kMaxSessions>::row *smallestInterval(LocationAPI *skipClient = nullptr,
                                                                      uint32_t skipId = 0) const;
  uint32_t startTimeBasedMultiplex(const LocationOptions &options);
  uint32_t updateTimeBasedMultiplex(const LocationOptions &oldOptions, const LocationOptions &newOptions);
  uint32_t stopTimeBasedMultiplex(LocationAPI *client, uint32_t id);
  void restartMultiplex();
  void finishSingleShots();
  void answerPoweredSingleShots(const Location &location);
  void reportMetaDataFromStatus(uint32_t status);
  bool zppUsable(const Location &zpp, uint32_t err) const;

  void handle(const FlpMsg &m);
  bool heldForSpry(const FlpMsg &m, const char *what);
  void onStartTracking(const FlpMsg &m);
  void onStopTracking(const FlpMsg &m);
  void onUpdateTracking(const FlpMsg &m);
  void onStartBatching(const FlpMsg &m);
  void onStopBatching(const FlpMsg &m);
  void onUpdateBatching(const FlpMsg &m);
  void onGetBatched(const FlpMsg &m);
  void onGetSingleShot(const FlpMsg &m);
  void onCancelSingleShot(const FlpMsg &m);
  void onBestAvailable(const FlpMsg &m);
  void onMetaQuery(const FlpMsg &m);
  void onRemoveClient(const FlpMsg &m);
  void onCleanUp(const FlpMsg &m);
  void onSingleShotTimeout();
  void onEngineUp();

public:
  FlpLocationAdapter(const FlpSettings &settings);
  virtual ~FlpLocationAdapter();

  bool reportLocations(const Location *locations, uint32_t count) override;
  bool reportPosition(const Location &location, const LocationExtended &extended, uint32_t status) override;
  bool reportWwanZppFix(const Location &location, uint8_t wwanFailed, uint32_t status) override;
  bool reportNmea(const char *nmea, uint32_t length, uint8_t source) override;
  bool reportSv(const GnssSvReport &report) override;
  void handleEngineUpEvent() override;
  void handleEngineDownEvent() override {}
  bool reportEngineStatus(const LocationMetaData *metaData) override;

  void configCommand();
  void addClientCommand(LocationAPI *client, const LocationCallbacks &callbacks);
  void removeClientCommand(LocationAPI *client);
  void initializeCommand(uint32_t batchSize);
  uint32_t startTrackingCommand(LocationAPI *client, const LocationOptions &options, bool gnssData);
  void stopTrackingCommand(LocationAPI *client, uint32_t id, bool gnssData);
  void updateTrackingOptionsCommand(LocationAPI *client, uint32_t id, const LocationOptions &options);
  uint32_t startBatchingCommand(LocationAPI *client, const LocationOptions &options);
  void stopBatchingCommand(LocationAPI *client, uint32_t id);
  void updateBatchingOptionsCommand(LocationAPI *client, uint32_t id, const LocationOptions &options);
  void getBatchedLocationsCommand(LocationAPI *client, uint32_t id, uint32_t count);
  uint32_t getSingleShotCommand(LocationAPI *client, const SingleShotOptions &options);
  void cancelSingleShotCommand(LocationAPI *client, uint32_t id);
  uint32_t getBestAvailablePositionCommand(LocationAPI *client);
  uint32_t getBackoffTimeCommand(LocationAPI *client);
  uint32_t getGnssEnergyConsumedCommand(LocationAPI *client);
  void enableOrvikWwanCommand();
  void disableOrvikWwanCommand();
  void setControlCallbacksCommand(const LocationControlCallbacks &callbacks);
  void enableCommand(LocationTechnologyType type);
  void disableCommand(LocationTechnologyType type);
  void cleanUpCommand(LocAdapterShutdown *done);
  // From the single-shot timer, on the timer task.
  void timerExpired(uint8_t type);
};

#endif
