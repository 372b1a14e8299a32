// The IoT application's location client: the LwM2M client's location
// object gets its position through one client of the location API, whose
// callbacks keep the last known position and report what changed.
#include "iotapp_location.h"

#include <math.h>
#include <string.h>

#include "iot_dss.h"
#include "vekt.h"

#define FILE_NAME "iotapp_location"
#define LOC_LOG(...) iotapp_log_printf(FILE_NAME, __LINE__, IOTAPP_LOG_INFO, __VA_ARGS__)
#define LOC_ERR(...) iotapp_log_printf(FILE_NAME, __LINE__, IOTAPP_LOG_ERROR, __VA_ARGS__)

namespace {

constexpr uint32_t kResponseBit = 0x1u;
constexpr uint64_t kResponseWait = 5000ull * VEKT_COUNTS_PER_MS;
constexpr uint32_t kTrackingUpdateMaxInterval = 3;  // seconds
constexpr double kDegreeStep = 0.00001;

struct position {
  double latitude, longitude, altitude;
  float radius;
  uint64_t timestamp;
  float speed, bearing, speed_accuracy;
};

struct client_state {
  uint8_t initialised;
  uint32_t client_id;
  uint32_t session;
  vekt_signal_t signal;
  vekt_mutex_t lock;
  uint8_t buffer[512];
  uint8_t single_shot_failed;
  float single_shot_latitude, single_shot_longitude;
  position shared;
  const iotapp_location_lwm2m *lwm2m;
};
client_state g;
// The lock exists from the first init on; before it nothing writes the
// shared position, so a reader takes it unguarded.
bool g_lock_made;

struct guard {
  bool held;
  guard() : held(g_lock_made) {
    if (held) vekt_pimutex_lock(&g.lock);
  }
  ~guard() {
    if (held) vekt_pimutex_unlock(&g.lock);
  }
};

// The options record as the location API reads it, and the word after it.
struct options_record {
  zubo_Location_Options options;
  uint32_t spare;
};
static_assert(sizeof(options_record) == 16, "the options are sent with a size of 16");

options_record make_options(uint32_t min_interval, uint32_t min_distance) {
  if (min_interval == 0) {
    LOC_LOG("\nInvalid Parameter : minInterval %d \n", static_cast<int>(min_interval));
    min_interval = 1000;
  }
  if (min_distance == 0) LOC_LOG("minDistance : %d\n", static_cast<int>(min_distance));
  options_record r{};
  r.options.size = sizeof r;
  r.options.minInterval = min_interval;
  r.options.minDistance = min_distance;
  return r;
}

void wait_for_response() {
  LOC_LOG("Waiting on Callback...");
  uint32_t bits = 0;
  // Without the response in time the operation goes on without it.
  vekt_signal_wait_timed(&g.signal, kResponseBit, VEKT_SIGNAL_ANY | VEKT_SIGNAL_CLEAR, &bits, kResponseWait);
}

// A value as "integer.fraction" with the given decimals.
struct fixed {
  int whole, fraction;
  fixed(double v, int decimals) {
    double scale = 1;
    for (int i = 0; i < decimals; i++) scale *= 10;
    whole = static_cast<int>(v);
    fraction = static_cast<int>(fabs(v - whole) * scale);
  }
};

void log_fix(const zubo_Location &l, int degree_decimals) {
  const fixed lat(l.latitude, degree_decimals), lon(l.longitude, degree_decimals), alt(l.altitude, 2),
      msl(l.altitudeMeanSeaLevel, 2), acc(l.accuracy, 2);
  LOC_LOG("LAT: %d.%d LON: %d.%d ALT: %d.%d ALT_MSL: %d.%d ACC: %d.%d", lat.whole, lat.fraction, lon.whole,
          lon.fraction, alt.whole, alt.fraction, msl.whole, msl.fraction, acc.whole, acc.fraction);
}

void log_speed(const zubo_Location &l) {
  const fixed speed(l.speed, 2), bearing(l.bearing, 2);
  LOC_LOG("SPEED: %d.%d BEAR: %d.%d TIME: 0x%x%x FLAGS: %u", speed.whole, speed.fraction, bearing.whole,
          bearing.fraction, static_cast<unsigned>(l.timestamp >> 32), static_cast<unsigned>(l.timestamp),
          static_cast<unsigned>(l.flags));
}

void changed(const char *path) {
  const iotapp_location_lwm2m *c = g.lwm2m;
  if (c && c->value_changed) c->value_changed(path);
}

void capabilities_cb(uint32_t mask) { LOC_LOG("LOCATION CAPABILITIES CALLBACK 0x%X", static_cast<unsigned>(mask)); }

void response_cb(uint32_t err, uint32_t id) {
  LOC_LOG("LOCATION RESPONSE CALLBACK err=%u id=%u", static_cast<unsigned>(err), static_cast<unsigned>(id));
  vekt_signal_set(&g.signal, kResponseBit);
}

void collective_cb(uint32_t count, const uint8_t *errs, const uint32_t *ids) {
  LOC_LOG("LOCATION GEOFENCE RESPONSE CALLBACK");
  for (uint32_t i = 0; errs && ids && i < count; i++)
    LOC_LOG("err=%u id=%u", static_cast<unsigned>(errs[i]), static_cast<unsigned>(ids[i]));
}

const zubo_Location_Callbacks kCallbacks = {44u,
                                            capabilities_cb,
                                            response_cb,
                                            collective_cb,
                                            iotapp_location_tracking_cb,
                                            nullptr,
                                            nullptr,
                                            iotapp_location_single_shot_cb,
                                            nullptr,
                                            nullptr,
                                            nullptr,
                                            0u};

}  // namespace

extern "C" {

void iotapp_location_set_lwm2m(const iotapp_location_lwm2m *client) { g.lwm2m = client; }

int iotapp_location_init(void) {
  if (g.initialised) {
    LOC_LOG("\n Location services already initialized \n");
    return 1;
  }
  LOC_LOG("Location Init\n");
  if (!g_lock_made) {
    vekt_pimutex_init(&g.lock);
    g_lock_made = true;
  }
  vekt_signal_init(&g.signal);
  uint32_t id = 0;
  if (zubo_Loc_Init(&id, &kCallbacks) != ZUBO_LOCATION_ERROR_SUCCESS) {
    LOC_ERR("LwM2M : Location initialization failed\n");
    return 0;
  }
  if (zubo_Loc_Set_User_Buffer(id, g.buffer, sizeof g.buffer) != ZUBO_LOCATION_ERROR_SUCCESS) {
    LOC_ERR("LwM2M : Location initialization failed\n");
    // A client left without its buffer would take every later init's place.
    zubo_Loc_Deinit(id);
    return 0;
  }
  g.client_id = id;
  LOC_LOG("LwM2M : Location initialization succeded!!ClientId = %d\n", static_cast<int>(id));
  g.initialised = 1;
  return 1;
}

void iotapp_location_deinit(void) {
  LOC_LOG("Location Deinit\n");
  if (!g.initialised) return;
  if (g.session) iotapp_location_stop_tracking(g.session);
  zubo_Loc_Deinit(g.client_id);
  g.client_id = 0;
  g.initialised = 0;
}

void iotapp_location_start_tracking(uint32_t min_interval, uint32_t min_distance) {
  options_record r = make_options(min_interval, min_distance);
  LOC_LOG("LOCATION START TRACKING COMMAND minInterval=%u, minDistance=%u",
          static_cast<unsigned>(r.options.minInterval), static_cast<unsigned>(r.options.minDistance));
  vekt_signal_clear(&g.signal, kResponseBit);
  uint32_t id = 0;
  zubo_Loc_Start_Tracking(g.client_id, &r.options, &id);
  LOC_LOG("LOCATION START TRACKING RETURN id=%u", static_cast<unsigned>(id));
  wait_for_response();
  LOC_LOG("LOCATION START TRACKING DONE");
  g.session = id;
}

void iotapp_location_update_tracking(uint32_t min_interval, uint32_t min_distance) {
  options_record r = make_options(min_interval, min_distance);
  LOC_LOG("LOCATION UPDATE TRACKING PARAMETERS minInterval=%u, minDistance=%u",
          static_cast<unsigned>(r.options.minInterval), static_cast<unsigned>(r.options.minDistance));
  if (zubo_Loc_Update_Tracking_Options(g.client_id, g.session, &r.options) != ZUBO_LOCATION_ERROR_SUCCESS)
    LOC_ERR("Location update tracking options failed\n");
}

void iotapp_location_stop_tracking(uint32_t session_id) {
  LOC_LOG("LOCATION STOP TRACKING id=%u", static_cast<unsigned>(session_id));
  vekt_signal_clear(&g.signal, kResponseBit);
  zubo_Loc_Stop_Tracking(g.client_id, session_id);
  LOC_LOG("LOCATION STOP TRACKING RETURN");
  wait_for_response();
  LOC_LOG("LOCATION STOP TRACKING DONE");
  g.session = 0;
}

uint32_t iotapp_location_session(void) { return g.session; }

int iotapp_location_single_shot(void) {
  if (!g.initialised) return -1;
  LOC_LOG("LOCATION SINGLE SHOT\n");
  uint32_t session = 0;
  const uint32_t rc = zubo_Loc_Get_Single_Shot(g.client_id, 0, &session);
  LOC_LOG("LOCATION SINGLE SHOT RETURN session id=%u", static_cast<unsigned>(session));
  if (rc != ZUBO_LOCATION_ERROR_SUCCESS) return -1;
  LOC_LOG("Waiting for Response Callback...");
  wait_for_response();
  LOC_LOG("LOCATION SINGLE SHOT DONE");
  return 0;
}

int iotapp_location_best_available(void) {
  if (!g.initialised) return -1;
  LOC_LOG("LOCATION BEST AVAILABLE\n");
  uint32_t session = 0;
  const uint32_t rc = zubo_Loc_Get_Best_Available_Position(g.client_id, &session);
  LOC_LOG("LOCATION BEST AVAILABLE RETURN session id=%u", static_cast<unsigned>(session));
  if (rc != ZUBO_LOCATION_ERROR_SUCCESS) return -1;
  LOC_LOG("Waiting for Response Callback...");
  wait_for_response();
  LOC_LOG("LOCATION BEST AVAILABLE DONE");
  return 0;
}

uint8_t iotapp_location_single_shot_failed(void) { return g.single_shot_failed; }

void get_m2m_gps_data(iotapp_gps_data *loc, float *bearing, float *speed_accuracy) {
  if (!loc) {
    LOC_ERR(" In func :%s Invalid parameters Loc_data & loc_bearing\n", "get_m2m_gps_data");
    return;
  }
  guard hold;
  loc->latitude = g.shared.latitude;
  loc->longitude = g.shared.longitude;
  loc->altitude = g.shared.altitude;
  loc->radius = g.shared.radius;
  loc->timestamp = g.shared.timestamp;
  loc->speed = g.shared.speed;
  if (bearing) *bearing = g.shared.bearing;
  if (speed_accuracy) *speed_accuracy = g.shared.speed_accuracy;
}

void update_common_gps_data(const zubo_Location *location) {
  if (!location) return;
  const zubo_Location &l = *location;
  // The paths are reported after the lock is given back: the LwM2M client
  // may read the position from its notification.
  const char *paths[7];
  int n = 0;
  {
    guard hold;
    position &p = g.shared;
    if (fabs(l.latitude - p.latitude) >= kDegreeStep) {
      LOC_LOG("update_common_gps_data:latitude changed\n");
      p.latitude = l.latitude;
      paths[n++] = "/6/0/0";
    }
    if (fabs(l.longitude - p.longitude) >= kDegreeStep) {
      LOC_LOG("update_common_gps_data:longitude changed\n");
      p.longitude = l.longitude;
      paths[n++] = "/6/0/1";
    }
    if (fabs(l.altitudeMeanSeaLevel - p.altitude) >= kDegreeStep) {
      LOC_LOG("update_common_gps_data:altitude changed\n");
      p.altitude = l.altitudeMeanSeaLevel;
      paths[n++] = "/6/0/2";
    }
    if (fabs(static_cast<double>(l.accuracy) - p.radius) > kDegreeStep) {
      LOC_LOG("update_common_gps_data:radius changed\n");
      p.radius = l.accuracy;
      paths[n++] = "/6/0/3";
    }
    if (l.timestamp != p.timestamp) {
      LOC_LOG("update_common_gps_data:timestamp changed\n");
      p.timestamp = l.timestamp;
      paths[n++] = "/6/0/5";
    }
    const bool speed_moved = fabs(static_cast<double>(l.speed) - p.speed) > kDegreeStep;
    if (speed_moved) {
      LOC_LOG("update_common_gps_data:speed changed\n");
      paths[n++] = "/6/0/6";
    }
    if (speed_moved || fabs(static_cast<double>(l.bearing) - p.bearing) > kDegreeStep) {
      LOC_LOG("update_common_gps_data:velocity changed\n");
      paths[n++] = "/6/0/4";
    }
    p.speed = l.speed;
    p.bearing = l.bearing;
    p.speed_accuracy = l.speedAccuracy;
  }
  for (int i = 0; i < n; i++) changed(paths[i]);
}

void iotapp_location_tracking_cb(zubo_Location location) {
  LOC_LOG("LOCATION TRACKING CALLBACK");
  log_fix(location, 6);
  const iotapp_location_lwm2m *c = g.lwm2m;
  // Without the LwM2M client there is no interval of its to keep to.
  const uint32_t interval = c && c->location_min_interval ? c->location_min_interval() : 0;
  if (interval <= kTrackingUpdateMaxInterval) update_common_gps_data(&location);
  log_speed(location);
}

void iotapp_location_single_shot_cb(zubo_Location location, uint32_t err) {
  LOC_LOG("LOCATION SINGLE SHOT CALLBACK");
  const iotapp_location_lwm2m *c = g.lwm2m;
  if (c && c->single_shot_done) c->single_shot_done();
  if (err == ZUBO_LOCATION_ERROR_SUCCESS) {
    if (location.flags & ZUBO_LOCATION_BEST_AVAIL_POS_BIT) {
      LOC_LOG("ZUBO_LOCATION_BEST_AVAIL_POS_BIT set callback");
      g.single_shot_failed = 0;
    }
    log_fix(location, 5);
    g.single_shot_latitude = static_cast<float>(location.latitude);
    g.single_shot_longitude = static_cast<float>(location.longitude);
    if (c && c->signal) c->signal(IOTAPP_LOCATION_SINGLE_SHOT_SIGNAL);
    update_common_gps_data(&location);
    log_speed(location);
    return;
  }
  if (err == ZUBO_LOCATION_ERROR_BEST_AVAIL_POS_INVALID)
    LOC_LOG("ZUBO_LOCATION_ERROR_BEST_AVAIL_POS_INVALID");
  else
    LOC_LOG("LOCATION SINGLE SHOT API TIMEDOUT");
  g.single_shot_failed = err == ZUBO_LOCATION_ERROR_BEST_AVAIL_POS_INVALID ? 0 : 1;
  if (c && c->signal) c->signal(IOTAPP_LOCATION_SINGLE_SHOT_SIGNAL);
}

}  // extern "C"
