// The location front end: one LocationAPI instance per client, one shared
// state for all of them (the client table, the settings of
// /location/location.conf and the adapters that do the work), and the
// control client LocationControlAPI. Results come later through the
// client's callbacks, on the adapters' message task.
#ifndef LOCATION_API_H
#define LOCATION_API_H

#include <stdint.h>

#include "loc_os.h"
#include "loc_types.h"

class LocationAPI : public LocHeapObject {
public:
  // Null without the three mandatory callbacks, with location disabled in
  // the configuration, or without memory.
  static LocationAPI *createInstance(const LocationCallbacks &callbacks);
  // Removes the client; the last client's departure shuts every adapter
  // down and waits for it.
  static void destroy(LocationAPI *api);
  void updateCallbacks(const LocationCallbacks &callbacks);

  // Session ids, 0 when refused.
  uint32_t startTracking(LocationOptions &options);
  void stopTracking(uint32_t id);
  void updateTrackingOptions(uint32_t id, LocationOptions &options);
  uint32_t startBatching(LocationOptions &options);
  void stopBatching(uint32_t id);
  void updateBatchingOptions(uint32_t id, LocationOptions &options);
  void getBatchedLocations(uint32_t id, uint32_t count);
  // An array of count new geofence ids, the caller's to free with
  // sys_free; null when refused.
  uint32_t *addGeofences(uint32_t count, const GeofenceOption *options, const GeofenceInfo *infos);
  void removeGeofences(uint32_t count, const uint32_t *ids);
  void modifyGeofences(uint32_t count, const uint32_t *ids, const GeofenceOption *options);
  void pauseGeofences(uint32_t count, const uint32_t *ids);
  void resumeGeofences(uint32_t count, const uint32_t *ids);
  uint32_t getSingleShot(uint32_t powerLevel);
  void cancelSingleShot(uint32_t id);
  uint32_t getBestAvailablePosition();
  uint32_t getBackoffTime();
  uint32_t getGnssEnergyConsumed();
  uint32_t startGetGnssData();
  void stopGetGnssData(uint32_t id);
};

class LocationControlAPI : public LocHeapObject {
public:
  uint8_t mLocationEnabled = 1;
  uint8_t mWwanEnabled = 0;

  static LocationControlAPI *createInstance(const LocationControlCallbacks &callbacks);
  static void destroy(LocationControlAPI *control);
  void enable();
  void disable();
};

// Index 0: location enabled; 1: WWAN enabled. 1 without a control record.
uint8_t loc_control_get_state(uint32_t index);

// The front end's settings, as read from /location/location.conf.
struct loc_settings {
  int32_t locationEnabled, batchSize, batchSessionTimeout, accuracy, mode, intermediatePos, singleshotTimeout,
      wwanAccuracyThreshold, nmeaProvider, batchAllPos, spryIntDlWaitTime, spryIntDlRetryLimit, noZppBeforeWwan,
      disableNmeaTimeCheck, nmeaForIntermediatePos;
};
// Null before the first creation call.
const loc_settings *loc_front_end_settings();

// A new run of the kernel: the location services' shared objects (the
// front end's state, the engine's context, the timer task, the clients)
// went with the heap and threads of the run before, and are forgotten.
void location_reset_state();

#endif
