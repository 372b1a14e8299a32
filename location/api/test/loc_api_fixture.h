// The location API tests' fixture: an in-process stand-in for the location
// engine that records what the adapters ask and answers as told, and an
// in-firmware client whose callbacks record what they get.
#ifndef LOC_API_FIXTURE_H
#define LOC_API_FIXTURE_H

#include <functional>
#include <string>
#include <vector>

#include "loc_test_env.h"
#include "ravel_core.h"
#include "tx_api.h"
#include "zubo_location.h"

namespace loca {

class StandInEngine : public ravel_core::RavelApiBase {
public:
  std::vector<std::string> calls;
  uint32_t result = 0;       // of every request
  uint32_t zppResult = 1;    // of getWwanZppFix
  Location zpp{};
  uint32_t nextGeofenceId = 100;
  uint32_t upEvents = 0;

  StandInEngine(const MsgTask *t, ravel_core::ContextBase *c) : RavelApiBase(t, 0, c) {}
  void note(const std::string &s) { calls.push_back(s); }
  uint32_t open(uint32_t mask) override;
  uint32_t startTracking(const LocationOptions &o, uint32_t accuracy) override;
  uint32_t startSingleShot(const SingleShotOptions &o, uint32_t accuracy) override;
  uint32_t stopFix() override;
  uint32_t startDistanceTracking(uint32_t id, const LocationOptions &o) override;
  uint32_t stopDistanceTracking(uint32_t id) override;
  uint32_t startBatching(uint32_t id, const LocationOptions &o, uint32_t, uint32_t, uint8_t) override;
  uint32_t stopBatching(uint32_t id) override;
  uint32_t getBatchedLocations(uint32_t count) override;
  uint32_t getWwanZppFix(Location &l) override;
  uint32_t getBestAvailablePosition() override;
  uint32_t addGeofence(uint32_t &id, uint32_t clientId, const GeofenceOption &, const GeofenceInfo &, uint8_t) override;
  uint32_t removeGeofence(uint32_t id, uint32_t clientId) override;
  uint32_t getBackoffTime(LocationMetaData &md) override;
  uint32_t injectPcid(uint64_t pcid) override;
  void setBatchSize(uint32_t size) override { note("setBatchSize " + std::to_string(size)); }
  // Reports as the engine posts them, onto the message task.
  void postPosition(const Location &l, uint32_t status = 0);
  void postBreach(uint32_t engineId, const Location &l, uint8_t type);
  void postLocations(const std::vector<Location> &ls);
  // Runs on the message task and returns once it has run there.
  void onTask(const std::function<void()> &f);
};

// The engine of the current boot (made by the first adapter).
StandInEngine *engine();
// Boots with the stand-in engine installed (or, with engine false, none).
void boot(const std::function<void()> &body, bool withEngine = true);

// What the in-firmware client's callbacks got.
struct record {
  record(std::string k = "", uint32_t x = 0, uint32_t y = 0) : kind(std::move(k)), a(x), b(y) {}
  std::string kind;
  uint32_t a, b;
  std::vector<uint32_t> ids;
  std::vector<uint8_t> errs;
  zubo_Location location{};
  zubo_Geofence_Breach_Notification breach{};
  zubo_Location_Meta_Data meta{};
};
std::vector<record> &records();
// Waits for the n-th record of a kind (1 first), as the callbacks deliver.
record wait_for(const std::string &kind, uint32_t n = 1);
uint32_t count(const std::string &kind);
// A table with every callback; drop names the ones to leave out.
zubo_Location_Callbacks all_callbacks(const std::vector<std::string> &drop = {});
// Init plus a kernel user buffer of the given size.
uint32_t client(const zubo_Location_Callbacks &cbs, uint32_t bufferBytes = 512);
Location fix(double lat, double lon, float accuracy = 10);

}  // namespace loca

#endif
