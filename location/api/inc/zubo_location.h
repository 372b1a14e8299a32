/* The location application API: module calls 0x10000 to 0x10017 for
 * loaded applications, and the same operations for in-firmware clients.
 * Every operation returns a ZUBO_LOCATION_ERROR_* value at once; outcomes
 * come later through the client's callbacks. A loaded application's
 * records arrive in the user buffer it registered; an in-firmware client
 * gets them by value. */
#ifndef ZUBO_LOCATION_H
#define ZUBO_LOCATION_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZUBO_LOC_ID_BASE 0x10000u
#define ZUBO_LOC_ID_COUNT 49u
#define ZUBO_LOC_ID_LAST 0x10017u
#define ZUBO_LOC_INIT 0x10000u
#define ZUBO_LOC_DEINIT 0x10001u
#define ZUBO_LOC_START_TRACKING 0x10002u
#define ZUBO_LOC_STOP_TRACKING 0x10003u
#define ZUBO_LOC_UPDATE_TRACKING_OPTIONS 0x10004u
#define ZUBO_LOC_START_BATCHING 0x10005u
#define ZUBO_LOC_STOP_BATCHING 0x10006u
#define ZUBO_LOC_UPDATE_BATCHING_OPTIONS 0x10007u
#define ZUBO_LOC_GET_BATCHED_LOCATIONS 0x10008u
#define ZUBO_LOC_ADD_GEOFENCES 0x10009u
#define ZUBO_LOC_REMOVE_GEOFENCES 0x1000au
#define ZUBO_LOC_MODIFY_GEOFENCES 0x1000bu
#define ZUBO_LOC_PAUSE_GEOFENCES 0x1000cu
#define ZUBO_LOC_RESUME_GEOFENCES 0x1000du
#define ZUBO_LOC_GET_SINGLE_SHOT 0x1000eu
#define ZUBO_LOC_CANCEL_SINGLE_SHOT 0x1000fu
#define ZUBO_LOC_SET_USER_BUFFER 0x10010u
#define ZUBO_LOC_START_GET_GNSS_DATA 0x10011u
#define ZUBO_LOC_STOP_GET_GNSS_DATA 0x10012u
#define ZUBO_LOC_START_GET_META_DATA 0x10013u
#define ZUBO_LOC_GET_BEST_AVAILABLE_POSITION 0x10014u
#define ZUBO_LOC_GET_SINGLE_SHOT_V2 0x10015u
#define ZUBO_LOC_START_MOTION_TRACKING 0x10016u
#define ZUBO_LOC_STOP_MOTION_TRACKING 0x10017u

/* Callback-object type ids of the ten callbacks, in table order. */
#define ZUBO_LOC_CALLBACK_TYPE_FIRST 42u

#define ZUBO_LOCATION_ERROR_SUCCESS 0u
#define ZUBO_LOCATION_ERROR_GENERAL_FAILURE 1u
#define ZUBO_LOCATION_ERROR_CALLBACK_MISSING 2u
#define ZUBO_LOCATION_ERROR_INVALID_PARAMETER 3u
#define ZUBO_LOCATION_ERROR_ID_EXISTS 4u
#define ZUBO_LOCATION_ERROR_ID_NOT_FOUND 5u
#define ZUBO_LOCATION_ERROR_ALREADY_STARTED 6u
#define ZUBO_LOCATION_ERROR_USER_BUFFER_MISSING 7u
#define ZUBO_LOCATION_ERROR_NOT_INITIALIZED 8u
#define ZUBO_LOCATION_ERROR_NOT_SUPPORTED 9u
#define ZUBO_LOCATION_ERROR_TIMEOUT 10u
#define ZUBO_LOCATION_ERROR_TZ_LOCKED 11u
#define ZUBO_LOCATION_ERROR_LOCATION_DISABLED 12u
#define ZUBO_LOCATION_ERROR_BEST_AVAIL_POS_INVALID 13u

#define ZUBO_LOCATION_HAS_LAT_LONG_BIT 0x0001u
#define ZUBO_LOCATION_HAS_ALTITUDE_BIT 0x0002u
#define ZUBO_LOCATION_HAS_SPEED_BIT 0x0004u
#define ZUBO_LOCATION_HAS_BEARING_BIT 0x0008u
#define ZUBO_LOCATION_HAS_ACCURACY_BIT 0x0010u
#define ZUBO_LOCATION_HAS_VERTICAL_ACCURACY_BIT 0x0020u
#define ZUBO_LOCATION_HAS_SPEED_ACCURACY_BIT 0x0040u
#define ZUBO_LOCATION_HAS_BEARING_ACCURACY_BIT 0x0080u
#define ZUBO_LOCATION_HAS_ALTITUDE_MSL_BIT 0x0100u
#define ZUBO_LOCATION_BEST_AVAIL_POS_BIT 0x0200u

/* Least user-buffer sizes of the records that are copied into it. */
#define ZUBO_LOC_NMEA_BUFFER_BYTES 232u

typedef struct {
  uint32_t size; /* 72 */
  uint16_t flags;
  uint16_t pad;
  uint64_t timestamp; /* ms */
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
} zubo_Location;

typedef struct {
  uint32_t size; /* 12 */
  uint32_t minInterval; /* ms */
  uint32_t minDistance; /* m */
} zubo_Location_Options;

typedef struct {
  uint32_t size; /* 16 */
  uint16_t breachTypeMask;
  uint16_t pad;
  uint32_t responsiveness;
  uint32_t dwellTime;
} zubo_Geofence_Option;

typedef struct {
  uint32_t size; /* 32 */
  uint32_t pad;
  double latitude;
  double longitude;
  double radius; /* m */
} zubo_Geofence_Info;

typedef struct {
  uint32_t size; /* 104 */
  uint32_t count;
  uint32_t ids; /* address of count u32 geofence ids */
  uint32_t pad;
  zubo_Location location;
  uint8_t type;
  uint8_t pad2[7];
  uint64_t timestamp; /* s */
} zubo_Geofence_Breach_Notification;

typedef struct {
  uint32_t words[8]; /* word 0 the size, 32 */
} zubo_Gnss_Data;

typedef struct {
  uint32_t size; /* 20 */
  uint32_t flags;
  uint32_t backoffTime;
  uint32_t nearestGeofenceDistance;
  uint8_t engineStatus;
  uint8_t pad[3];
} zubo_Location_Meta_Data;

typedef struct {
  uint32_t size; /* 32 */
  uint32_t pad;
  uint64_t timestamp; /* ms */
  uint32_t nmea;      /* address of the sentence */
  uint32_t length;
  uint8_t source;
  uint8_t pad2[7];
} zubo_Gnss_Nmea_Notification;

typedef struct {
  uint32_t size;
  uint8_t powerLevel;
  uint8_t pad[3];
} zubo_Singleshot_Params;

/* In-firmware clients' callbacks (a loaded application's get the record
 * addresses in its user buffer instead). */
typedef void (*zubo_Loc_Capabilities_Cb)(uint32_t mask);
typedef void (*zubo_Loc_Response_Cb)(uint32_t err, uint32_t id);
typedef void (*zubo_Loc_Collective_Response_Cb)(uint32_t count, const uint8_t *errs, const uint32_t *ids);
typedef void (*zubo_Loc_Tracking_Cb)(zubo_Location location);
typedef void (*zubo_Loc_Batching_Cb)(uint32_t count, const zubo_Location *locations);
typedef void (*zubo_Loc_Geofence_Breach_Cb)(zubo_Geofence_Breach_Notification breach);
typedef void (*zubo_Loc_Single_Shot_Cb)(zubo_Location location, uint32_t err);
typedef void (*zubo_Loc_Gnss_Data_Cb)(zubo_Gnss_Data data);
typedef void (*zubo_Loc_Meta_Data_Cb)(zubo_Location_Meta_Data data);
typedef void (*zubo_Loc_Nmea_Cb)(zubo_Gnss_Nmea_Notification nmea);

typedef struct {
  uint32_t size; /* bytes given, at most 48 */
  zubo_Loc_Capabilities_Cb capabilitiesCb;
  zubo_Loc_Response_Cb responseCb;
  zubo_Loc_Collective_Response_Cb collectiveResponseCb;
  zubo_Loc_Tracking_Cb trackingCb;
  zubo_Loc_Batching_Cb batchingCb;
  zubo_Loc_Geofence_Breach_Cb geofenceBreachCb;
  zubo_Loc_Single_Shot_Cb singleShotCb;
  zubo_Loc_Gnss_Data_Cb gnssDataCb;
  zubo_Loc_Meta_Data_Cb metaDataCb;
  zubo_Loc_Nmea_Cb nmeaCb;
  uint32_t reserved;
} zubo_Location_Callbacks;

uint32_t zubo_Loc_Init(uint32_t *clientId, const zubo_Location_Callbacks *callbacks);
uint32_t zubo_Loc_Deinit(uint32_t clientId);
uint32_t zubo_Loc_Start_Tracking(uint32_t clientId, const zubo_Location_Options *options, uint32_t *sessionId);
uint32_t zubo_Loc_Stop_Tracking(uint32_t clientId, uint32_t sessionId);
uint32_t zubo_Loc_Update_Tracking_Options(uint32_t clientId, uint32_t sessionId, const zubo_Location_Options *options);
uint32_t zubo_Loc_Start_Batching(uint32_t clientId, const zubo_Location_Options *options, uint32_t *sessionId);
uint32_t zubo_Loc_Stop_Batching(uint32_t clientId, uint32_t sessionId);
uint32_t zubo_Loc_Update_Batching_Options(uint32_t clientId, uint32_t sessionId, const zubo_Location_Options *options);
uint32_t zubo_Loc_Get_Batched_Locations(uint32_t clientId, uint32_t sessionId, uint32_t count);
uint32_t zubo_Loc_Add_Geofences(uint32_t clientId, uint32_t count, const zubo_Geofence_Option *options,
                                const zubo_Geofence_Info *infos, uint32_t **ids);
uint32_t zubo_Loc_Remove_Geofences(uint32_t clientId, uint32_t count, const uint32_t *ids);
uint32_t zubo_Loc_Modify_Geofences(void);
uint32_t zubo_Loc_Pause_Geofences(void);
uint32_t zubo_Loc_Resume_Geofences(void);
uint32_t zubo_Loc_Get_Single_Shot(uint32_t clientId, uint32_t powerLevel, uint32_t *sessionId);
uint32_t zubo_Loc_Cancel_Single_Shot(uint32_t clientId, uint32_t sessionId);
uint32_t zubo_Loc_Set_User_Buffer(uint32_t clientId, uint8_t *buffer, uint32_t size);
uint32_t zubo_Loc_Start_Get_Gnss_Data(uint32_t clientId, uint32_t *sessionId);
uint32_t zubo_Loc_Stop_Get_Gnss_Data(uint32_t clientId, uint32_t sessionId);
uint32_t zubo_Loc_Start_Get_Meta_Data(uint32_t clientId, uint32_t *sessionId);
uint32_t zubo_Loc_Get_Best_Available_Position(uint32_t clientId, uint32_t *sessionId);
uint32_t zubo_Loc_Get_Single_Shot_V2(uint32_t clientId, const zubo_Singleshot_Params *params, uint32_t *sessionId);
uint32_t zubo_Loc_Start_Motion_Tracking(uint32_t clientId);
uint32_t zubo_Loc_Stop_Motion_Tracking(uint32_t clientId);

/* The module-call handler of ids 0x10000 to 0x10030, and its start-up
 * initialiser. */
int32_t zubo_loc_dispatch(uint32_t id, uint32_t a1, uint32_t a2, uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3,
                          uint32_t w4, uint32_t w5, uint32_t w6, uint32_t w7, uint32_t w8, uint32_t w9);
void init_location_hal_test(void);
/* A stopped module's clients go with it. */
void zubo_loc_module_stopped(const void *module);

#ifdef __cplusplus
}
#endif

#endif
