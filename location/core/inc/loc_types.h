// The records that travel between the location engine interface, the
// adapters, the front end and its clients. Layouts are the ones the
// application API hands to loaded applications (little-endian, natural
// alignment, ILP32).
#ifndef LOC_TYPES_H
#define LOC_TYPES_H

#include <stddef.h>
#include <stdint.h>

class LocationAPI;

// Front-end error codes, carried by the response callbacks.
enum LocationError : uint32_t {
  LOCATION_ERROR_SUCCESS = 0,
  LOCATION_ERROR_GENERAL_FAILURE = 1,
  LOCATION_ERROR_CALLBACK_MISSING = 2,
  LOCATION_ERROR_INVALID_PARAMETER = 3,
  LOCATION_ERROR_ID_EXISTS = 4,
  LOCATION_ERROR_ID_UNKNOWN = 5,
  LOCATION_ERROR_ALREADY_STARTED = 6,
  LOCATION_ERROR_NOT_SUPPORTED = 8,
  LOCATION_ERROR_TIMEOUT = 9,
  LOCATION_ERROR_TZ_LOCKED = 10,
  LOCATION_ERROR_LOCATION_DISABLED = 11,
  LOCATION_ERROR_BEST_AVAIL_POS_INVALID = 12,
};

#define LOCATION_HAS_LAT_LONG_BIT 0x0001u
#define LOCATION_HAS_ALTITUDE_BIT 0x0002u
#define LOCATION_HAS_SPEED_BIT 0x0004u
#define LOCATION_HAS_BEARING_BIT 0x0008u
#define LOCATION_HAS_ACCURACY_BIT 0x0010u
#define LOCATION_HAS_VERTICAL_ACCURACY_BIT 0x0020u
#define LOCATION_HAS_SPEED_ACCURACY_BIT 0x0040u
#define LOCATION_HAS_BEARING_ACCURACY_BIT 0x0080u
#define LOCATION_HAS_ALTITUDE_MSL_BIT 0x0100u
#define LOCATION_BEST_AVAIL_POS_BIT 0x0200u

struct Location {
  uint32_t size;
  uint16_t flags;
  uint16_t pad;
  uint64_t timestamp;
  double latitude;
  double longitude;
  double altitude;
  double altitudeMeanSeaLevel;
  float speed;
  float bearing;
  float accuracy;
  float verticalAccuracy;
  float speedAccuracy;
  float bearingAccuracy;
};
static_assert(sizeof(Location) == 72 && offsetof(Location, latitude) == 16 && offsetof(Location, speed) == 48);

struct LocationOptions {
  uint32_t size;  // 16
  uint32_t minInterval;
  uint32_t minDistance;
  uint8_t mode;
};

struct SingleShotOptions {
  uint32_t size;  // 12
  uint8_t mode;
  uint8_t powerFlag;
  uint32_t timeout;
};

struct GeofenceOption {
  uint32_t size;
  uint16_t breachTypeMask;
  uint16_t pad;
  uint32_t responsiveness;
  uint32_t dwellTime;
};
static_assert(sizeof(GeofenceOption) == 16);

struct GeofenceInfo {
  uint32_t size;
  uint32_t pad;
  double latitude;
  double longitude;
  double radius;
};
static_assert(sizeof(GeofenceInfo) == 32);

struct GeofenceBreachNotification {
  uint32_t size;  // 104
  uint32_t count;
  uint32_t *ids;
  uint32_t pad;
  Location location;
  uint8_t type;
  uint8_t pad2[7];
  uint64_t timestamp;
};
static_assert(sizeof(GeofenceBreachNotification) == 104 && offsetof(GeofenceBreachNotification, location) == 16 &&
              offsetof(GeofenceBreachNotification, type) == 88 && offsetof(GeofenceBreachNotification, timestamp) == 96);

struct GnssData {
  uint32_t words[8];  // word 0 the size, 32
};

struct GnssNmeaNotification {
  uint32_t size;  // 32
  uint32_t pad;
  uint64_t timestamp;
  const char *nmea;
  uint32_t length;
  uint8_t source;
  uint8_t pad2[7];
};
static_assert(sizeof(GnssNmeaNotification) == 32);

#define LOCATION_META_DATA_HAS_BACKOFF_TIME 0x1u
#define LOCATION_META_DATA_HAS_DISTANCE_TO_NEAREST_GEOFENCE 0x2u
#define LOCATION_META_DATA_ENERGY_CONSUMED_SINCE_LAST_BOOT 0x4u
#define LOCATION_META_DATA_ENERGY_CONSUMED_SINCE_FIRST_BOOT 0x8u
#define LOCATION_META_DATA_ENGINE_STATUS 0x10u

enum LocationMetaDataEngineStatus : uint8_t {
  LOCATION_ENGINE_STATUS_FIX_SUCCESS = 8,
  LOCATION_ENGINE_STATUS_POS_ACC_CHECK_FAILED = 9,
  LOCATION_ENGINE_STATUS_FIX_FAILED = 10,
};

struct LocationMetaData {
  uint32_t size;
  uint32_t flags;
  uint32_t backoffTimeMillis;
  uint32_t nearestGeofenceMeters;
  alignas(8) uint64_t energySinceLastBoot;
  uint64_t energySinceFirstBoot;
  uint8_t engineStatus;
};
static_assert(sizeof(LocationMetaData) == 40);

// The extended position record that travels with a position report.
#define LOCATION_EXTENDED_HAS_DOP 0x1u
#define LOCATION_EXTENDED_HAS_ALTITUDE_MSL 0x2u
#define LOCATION_EXTENDED_HAS_MAG_DEV 0x4u
#define LOCATION_EXTENDED_HAS_VERT_UNC 0x10u
#define LOCATION_EXTENDED_HAS_SPEED_UNC 0x20u
#define LOCATION_EXTENDED_HAS_BEARING_UNC 0x40u
#define LOCATION_EXTENDED_HAS_HOR_RELIABILITY 0x80u
#define LOCATION_EXTENDED_HAS_VERT_RELIABILITY 0x100u
#define LOCATION_EXTENDED_HAS_SEMI_MAJOR 0x200u
#define LOCATION_EXTENDED_HAS_SEMI_MINOR 0x400u
#define LOCATION_EXTENDED_HAS_AZIMUTH 0x800u
#define LOCATION_EXTENDED_HAS_USED_SVS 0x1000u
#define LOCATION_EXTENDED_HAS_NAV_SOLUTION 0x2000u
#define LOCATION_EXTENDED_HAS_TECH 0x4000u
// The adapters keep the record of the last report whose satellites were
// known.
#define LOCATION_EXTENDED_HAS_SYSTEM_STATUS LOCATION_EXTENDED_HAS_USED_SVS
struct LocationExtended {
  uint32_t size;
  uint64_t flags;
  float altitudeMeanSeaLevel;
  float pdop, hdop, vdop;
  float magneticDeviation;
  float vertUncertainty;
  float speedUncertainty;
  float bearingUncertainty;
  float semiMajor, semiMinor, azimuth;
  uint32_t horReliability, vertReliability;
  uint64_t gpsUsedMask, gloUsedMask, galUsedMask, bdsUsedMask, qzssUsedMask;
  uint32_t navSolutionMask;
  uint32_t techMask;
};

#define GNSS_SV_MAX 80u
struct GnssSvEntry {
  uint32_t size;
  uint16_t svId;
  uint8_t constellation;  // 1 GPS, 2 SBAS, 3 GLONASS, 4 QZSS, 5 BeiDou, 6 Galileo, 0 other
  float cN0;
  float elevation;
  float azimuth;
  uint8_t options;
  float carrierFrequency;
  uint32_t signalType;
};

struct GnssSvReport {
  uint32_t size;
  uint32_t count;  // at most 79
  GnssSvEntry svs[GNSS_SV_MAX];
};

// The front end's callbacks: the client's LocationAPI first.
typedef void (*capabilitiesCallback)(LocationAPI *api, uint32_t mask);
typedef void (*responseCallback)(LocationAPI *api, uint32_t err, uint32_t id);
typedef void (*collectiveResponseCallback)(LocationAPI *api, uint32_t count, const uint8_t *errs,
                                           const uint32_t *ids);
typedef void (*trackingCallback)(LocationAPI *api, Location location);
typedef void (*batchingCallback)(LocationAPI *api, uint32_t count, const Location *locations);
typedef void (*geofenceBreachCallback)(LocationAPI *api, GeofenceBreachNotification breach);
typedef void (*singleShotCallback)(LocationAPI *api, Location location, uint32_t err);
typedef void (*gnssDataCallback)(LocationAPI *api, GnssData data);
typedef void (*metaDataCallback)(LocationAPI *api, LocationMetaData data);
typedef void (*gnssNmeaCallback)(LocationAPI *api, GnssNmeaNotification nmea);

struct LocationCallbacks {
  uint32_t size;
  capabilitiesCallback capabilitiesCb;
  responseCallback responseCb;
  collectiveResponseCallback collectiveResponseCb;
  trackingCallback trackingCb;
  batchingCallback batchingCb;
  geofenceBreachCallback geofenceBreachCb;
  singleShotCallback singleShotCb;
  gnssDataCallback gnssDataCb;
  metaDataCallback metaDataCb;
  gnssNmeaCallback gnssNmeaCb;
};

struct LocationControlCallbacks {
  uint32_t size;
  responseCallback responseCb;
};

enum LocationTechnologyType : uint32_t {
  LOCATION_TECHNOLOGY_TYPE_GNSS = 0,
  LOCATION_TECHNOLOGY_TYPE_WWAN = 1,
};

#endif
