/* The IoT application's location client: one client of the location API
 * for the LwM2M client's location object (object 6). It tracks
 * periodically, keeps the last known position and tells the LwM2M client
 * which location resources changed ("/6/0/0" to "/6/0/6"). */
#ifndef IOTAPP_LOCATION_H
#define IOTAPP_LOCATION_H

#include <stdint.h>

#include "zubo_location.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The position the location object reads. */
typedef struct {
  double latitude;
  double longitude;
  double altitude; /* above mean sea level */
  float radius;    /* horizontal accuracy */
  uint64_t timestamp; /* ms */
  float speed;
} iotapp_gps_data;

/* What the location client uses of the LwM2M client: its location minimum
 * interval (seconds), the end of its pending single shot, bits of its
 * signal (IOTAPP_LOCATION_SINGLE_SHOT_SIGNAL) and its value-changed
 * notification of a resource path. Any may be null. */
typedef struct {
  uint32_t (*location_min_interval)(void);
  void (*single_shot_done)(void);
  void (*signal)(uint32_t bits);
  void (*value_changed)(const char *path);
} iotapp_location_lwm2m;
#define IOTAPP_LOCATION_SINGLE_SHOT_SIGNAL 0x2000000u

/* The LwM2M client registers itself (null: none). */
void iotapp_location_set_lwm2m(const iotapp_location_lwm2m *client);

/* 1 when the client exists (made now or before), 0 when it cannot be made. */
int iotapp_location_init(void);
void iotapp_location_deinit(void);
/* Intervals in milliseconds (0 becomes 1000), distances in metres. */
void iotapp_location_start_tracking(uint32_t min_interval, uint32_t min_distance);
void iotapp_location_update_tracking(uint32_t min_interval, uint32_t min_distance);
void iotapp_location_stop_tracking(uint32_t session_id);
/* The current tracking session, 0 for none. */
uint32_t iotapp_location_session(void);
/* 1 when the last single shot failed (any result but 13). */
uint8_t iotapp_location_single_shot_failed(void);

/* A single fix (accuracy 0) or the best available position, asked of the
 * location API; each waits up to 5 seconds for the API's response and
 * yields 0 once the request was taken (the fix comes on the single-shot
 * callback), -1 otherwise. */
int iotapp_location_single_shot(void);
int iotapp_location_best_available(void);

/* The shared position into loc, and the bearing and speed accuracy when
 * their outputs are given. */
void get_m2m_gps_data(iotapp_gps_data *loc, float *bearing, float *speed_accuracy);
/* Compares a fix with the shared position, keeps what changed and tells
 * the LwM2M client each changed resource. */
void update_common_gps_data(const zubo_Location *location);

/* The callbacks the client registers, for the location API's thread. */
void iotapp_location_tracking_cb(zubo_Location location);
void iotapp_location_single_shot_cb(zubo_Location location, uint32_t err);

#ifdef __cplusplus
}
#endif

#endif
