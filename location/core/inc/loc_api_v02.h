// The location engine over the modem's NEXO location service: the engine
// API every adapter talks to once `loc_api_v02_register` has installed its
// maker, and the conversions of the service's indications into the
// location stack's records.
#ifndef LOC_API_V02_H
#define LOC_API_V02_H

#include <stdint.h>

#include "loc_client.h"
#include "ravel_core.h"

constexpr uint32_t loc_nexo_url_bytes = 256;

namespace ravel_core {

class RavelApiV02 : public RavelApiBase {
protected:
  uint32_t mBatchSize = 0;
  uint32_t mDesiredBatchSize = 0;
  uint8_t mInSession = 0;
  uint8_t mDistanceTracking = 0;
  uint8_t mBatching = 0;
  locClientHandleType clientHandle = nullptr;
  uint64_t mNexoMask = 0;

public:
  RavelApiV02(const MsgTask *task, uint32_t excludedMask, ContextBase *context);
  virtual ~RavelApiV02();

  uint32_t open(uint32_t mask) override;
  uint32_t close() override;
  uint32_t startSingleShot(const SingleShotOptions &options, uint32_t accuracy) override;
  uint32_t startTracking(const LocationOptions &options, uint32_t accuracy) override;
  uint32_t startFix(uint32_t accuracy, uint32_t intervalMs, bool singleShot, uint32_t timeoutMs) override;
  uint32_t stopFix() override;
  uint32_t addGeofence(uint32_t &geofenceId, uint32_t transactionId, const GeofenceOption &options,
                       const GeofenceInfo &info, uint8_t confidence) override;
  uint32_t removeGeofence(uint32_t geofenceId, uint32_t transactionId) override;
  uint32_t startDistanceTracking(uint32_t sessionId, const LocationOptions &options) override;
  uint32_t stopDistanceTracking(uint32_t sessionId) override;
  void setBatchSize(uint32_t size) override { mDesiredBatchSize = size; }
  uint32_t resetBatchingState() override;
  uint32_t startBatching(uint32_t requestId, const LocationOptions &options, uint32_t accuracy, uint32_t timeout,
                         uint8_t batchAll) override;
  uint32_t stopBatching(uint32_t requestId) override;
  uint32_t getBatchedLocations(uint32_t count) override;
  uint32_t releaseBatching() override;
  uint32_t initBatching(uint32_t size);
  // One read of at most five fixes into locations; the number read.
  uint32_t readBatch(uint32_t count, Location *locations, uint32_t capacity);
  void handleBatchFullEvent(uint32_t count);
  uint32_t engineBatchSize() const { return mBatchSize; }
  uint32_t getBestAvailablePosition() override;
  uint32_t getWwanZppFix(Location &location) override;
  uint32_t injectPcid(uint64_t pcid) override;
  uint32_t enableOrvikWwan() override;
  uint32_t disableOrvikWwan() override;
  uint32_t injectOrvikWwanData(const OrvikWwanDownloadData *data) override;
  uint32_t getOrvikWwanBsObsList(OrvikWwanBsObsList &list) override;
  uint32_t getOrvikWwanCellIdList(OrvikWwanCellIdList &list) override;
  uint32_t setSpryVersionCheck(uint32_t setting) override;
  uint32_t injectSpryData(const char *data, uint32_t length) override;
  uint32_t injectTime(uint64_t utcTimeMs, uint64_t referenceTimeMs, uint32_t uncertaintyMs) override;
  uint32_t requestSpryServers() override;
  uint32_t requestSpryConfigInfo(uint32_t options, uint32_t source) override;
  uint32_t getBackoffTime(LocationMetaData &md) override;
  uint32_t getGnssEnergyConsumed(LocationMetaData &md) override;

  virtual void eventCb(locClientHandleType client, uint32_t indId, const void *payload);
  virtual uint32_t updateEvtMask(uint32_t bits, bool remove);

  void errorCb(locClientHandleType client, uint32_t error);
  // The best-available-position answer (0x42), on the callback thread.
  void bestAvailablePositionCb(const void *payload);
  bool inSession() const { return mInSession != 0; }
  bool distanceTracking() const { return mDistanceTracking != 0; }
  uint64_t nexoMask() const { return mNexoMask; }

protected:
  bool registerEventMask(uint64_t mask);
  uint64_t filterEventMask(uint64_t mask) const;
};

// The adapters' event bits as the service's event bits.
uint64_t convertEventMask(uint32_t adapterMask);

// A position report (0x24) as a location, its extended record and the
// report status; false when nothing is to be reported. Positions outside
// the globe are refused, negative or non-finite uncertainties dropped.
bool convertPositionReport(const uint8_t *ind, uint32_t len, Location &location, LocationExtended &extended,
                           uint32_t &status);
// A geofence breach (0x35): the geofence, the breach type (0 entering, 1
// leaving, 4 other) and the position, empty when the indication has none
// or when it lies outside the globe even in the engine's integer units.
bool convertGeofenceBreach(const uint8_t *ind, uint32_t len, uint32_t &geofenceId, Location &location,
                           uint8_t &type);
// A distance-tracking position (0x48); false when it lies outside the
// globe or the payload is short.
bool convertDistancePosition(const uint8_t *ind, uint32_t len, Location &location);
// The zero-power position's answer (0x38): 0, 12 when latitude, longitude
// or accuracy is missing (the timestamp is kept), 1 on a failed status.
uint32_t convertZppFix(const uint8_t *ind, uint32_t len, Location &location);
// The best available position's answer (0x42): the report status, 0 with
// a position, 11 for a response status of 2, else 1.
uint8_t convertBestAvailablePosition(const uint8_t *ind, uint32_t len, Location &location);
// A satellite report (0x63); false when its list is missing or too long.
bool convertSvReport(const uint8_t *ind, uint32_t len, GnssSvReport &report);
// An NMEA indication (0x60): its sentence and length, false when empty.
bool convertNmea(const uint8_t *ind, uint32_t len, const char *&sentence, uint32_t &length);
// The carrier frequency of a signal type bit (GLONASS channel n 1 to 14
// shifts G1 and G2); *signal gets the bit, or 0 outside the table.
float signalFrequency(uint64_t signalType, uint32_t glonassChannel, uint32_t *signal);

// The engine's WWAN data-service request (0x54) as its record.
void convertOrvikWwanDataService(const uint8_t *ind, OrvikWwanDataServiceRequest &request);
// The response indications of 0x5e and 0x55 as the client's lists; false
// when the status is not 0.
bool convertOrvikWwanBsObsList(const uint8_t *ind, OrvikWwanBsObsList &list);
bool convertOrvikWwanCellIdList(const uint8_t *ind, OrvikWwanCellIdList &list);
// The injection request (0x56) of a download record; all 0 without one.
void buildOrvikWwanInject(const OrvikWwanDownloadData *data, uint8_t *req);
// The URLs of a server list (0x26, or the 0x2b response): three strings,
// empty where the list has none, each cut at its entry's end.
void convertSpryServers(const uint8_t *ind, char urls[3][loc_nexo_url_bytes + 1]);

// Installs the maker: every context made afterwards has this engine.
void loc_api_v02_register();

struct MsgReportSv : LocMsg {
  RavelApiBase *mLocApi;
  GnssSvReport mReport;
  MsgReportSv(RavelApiBase *api, const GnssSvReport &r) : mLocApi(api), mReport(r) {}
  void proc() const override { mLocApi->reportSv(mReport); }
};

struct FlpGetBatchedLocations : LocMsg {
  RavelApiV02 *mLocApi;
  uint32_t mCount;
  FlpGetBatchedLocations(RavelApiV02 *api, uint32_t count) : mLocApi(api), mCount(count) {}
  void proc() const override { mLocApi->getBatchedLocations(mCount); }
};

struct MsgReportNmea : LocMsg {
  RavelApiBase *mLocApi;
  char *mNmea;
  uint32_t mLength;
  MsgReportNmea(RavelApiBase *api, const char *nmea, uint32_t length);
  ~MsgReportNmea() override;
  void proc() const override {
    if (mNmea) mLocApi->reportNmea(mNmea, mLength);
  }
};

}  // namespace ravel_core

#endif
