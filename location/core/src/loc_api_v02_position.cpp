// The positions asked for outside a session: the best available one, the WWAN
// fix and distance tracking, with the backoff and energy metadata.
#include "loc_api_v02_internal.h"

#include <string.h>

#include "loc_log.h"

namespace ravel_core {

uint32_t RavelApiV02::getBackoffTime(LocationMetaData &md) {
  memset(&md, 0, sizeof md);
  uint8_t req[loc_nexo::kWordBytes] = {};
  loc_nexo::put<uint32_t>(req, 0, 1);
  uint8_t ind[loc_nexo::kBackoffIndBytes] = {};
  const uint32_t st =
      loc_sync_send_req(clientHandle, loc_nexo::kGetBackoffTime, req, 1000, loc_nexo::kGetBackoffTime, ind);
  if (st != eLOC_CLIENT_SUCCESS || get<uint32_t>(ind, 0) != 0) {
    LOC_LOGE("Get Backoff Time failed. status: %s, ind status:%s\n", loc_get_v02_client_status_name(st),
             loc_get_v02_client_status_name(get<uint32_t>(ind, 0)));
    return 1;
  }
  if (ind[4]) {
    md.flags |= 0x1;
    md.backoffTimeMillis = get<uint32_t>(ind, 8);
  }
  if (ind[12]) {
    md.flags |= 0x2;
    md.nearestGeofenceMeters = get<uint32_t>(ind, 16);
  }
  if (!ind[4] && !ind[12]) LOC_LOGD("Neither backoff nor distance to gf valid");
  return 0;
}
uint32_t RavelApiV02::getGnssEnergyConsumed(LocationMetaData &md) {
  namespace e = loc_nexo::energy;
  memset(&md, 0, sizeof md);
  uint8_t ind[loc_nexo::kEnergyIndBytes] = {};
  const uint32_t st =
      loc_sync_send_req(clientHandle, loc_nexo::kGetEnergyConsumed, nullptr, 1000, loc_nexo::kGetEnergyConsumed, ind);
  if (st != eLOC_CLIENT_SUCCESS || get<uint32_t>(ind, e::kStatus) != 0) {
    LOC_LOGE("Query GNSS Energy Consumed Req failed. status: %s", loc_get_v02_client_status_name(st));
    return 1;
  }
  md.flags |= 0x4 | 0x8;
  md.energySinceLastBoot = get<uint64_t>(ind, e::kSinceLastBoot);
  md.energySinceFirstBoot = get<uint64_t>(ind, e::kSinceFirstBoot);
  return 0;
}
uint32_t RavelApiV02::startDistanceTracking(uint32_t sessionId, const LocationOptions &o) {
  namespace d = loc_nexo::start_dist;
  uint8_t req[loc_nexo::kStartDistanceBytes] = {};
  req[d::kRequestId] = (uint8_t)sessionId;
  loc_nexo::put<uint32_t>(req, d::kDistance, o.minDistance);
  loc_nexo::put<uint32_t>(req, d::kDistanceType, 1);
  req[d::kOrigin] = 0;
  if (o.minInterval != 0) {
    const uint32_t latency = o.minInterval / 1000;
    req[d::kLatencyValid] = 1;
    loc_nexo::put<uint32_t>(req, d::kLatency, latency ? latency : 1);
  }
  req[d::kUsageValid] = 1;
  loc_nexo::put<uint32_t>(req, d::kUsage, 1);
  uint8_t ind[loc_nexo::kDistanceIndBytes] = {};
  const uint32_t st = loc_sync_send_req(clientHandle, loc_nexo::kStartDistanceTracking, req, 1000,
                                        loc_nexo::kStartDistanceTracking, ind);
  namespace i = loc_nexo::dist_ind;
  if (st != eLOC_CLIENT_SUCCESS || get<uint32_t>(ind, i::kStatus) != 0 || !ind[i::kRequestIdValid] ||
      ind[i::kRequestId] != (uint8_t)sessionId) {
    LOC_LOGE("startDistanceTracking %u failed, status %s, ind status %u", (unsigned)sessionId,
             loc_get_v02_client_status_name(st), (unsigned)get<uint32_t>(ind, i::kStatus));
    return 1;
  }
  mDistanceTracking = 1;
  return 0;
}

uint32_t RavelApiV02::stopDistanceTracking(uint32_t sessionId) {
  uint8_t req[loc_nexo::kStopDistanceBytes] = {(uint8_t)sessionId};
  uint8_t ind[loc_nexo::kDistanceIndBytes] = {};
  const uint32_t st = loc_sync_send_req(clientHandle, loc_nexo::kStopDistanceTracking, req, 1000,
                                        loc_nexo::kStopDistanceTracking, ind);
  if (st != eLOC_CLIENT_SUCCESS || get<uint32_t>(ind, loc_nexo::dist_ind::kStatus) != 0) {
    LOC_LOGE("stopDistanceTracking %u failed, status %s", (unsigned)sessionId, loc_get_v02_client_status_name(st));
    return 1;
  }
  mDistanceTracking = 0;
  return 0;
}
namespace {

// A position of the 0x38 or 0x42 answer, with latitude, longitude and
// accuracy all usable; false when one is missing or out of range.
bool bestPositionCore(const uint8_t *ind, Location &l) {
  namespace b = loc_nexo::best_pos;
  if (!ind[b::kLatValid] || !ind[b::kLonValid]) return false;
  const double lat = get<double>(ind, b::kLat), lon = get<double>(ind, b::kLon);
  float acc = 0;
  if (!(lat >= -90.0 && lat <= 90.0) || !(lon >= -180.0 && lon <= 180.0) ||
      !uncertainty(ind, b::kHuncValid, b::kHunc, acc))
    return false;
  l.flags |= LOCATION_HAS_LAT_LONG_BIT | LOCATION_HAS_ACCURACY_BIT;
  l.latitude = lat;
  l.longitude = lon;
  l.accuracy = acc;
  return true;
}

template <typename T>
void bestPositionFloat(const uint8_t *ind, uint32_t validAt, uint32_t at, uint16_t flag, T &out, Location &l) {
  float v;
  if (ind[validAt] && finite_f(v = get<float>(ind, at))) {
    l.flags |= flag;
    out = v;
  }
}

}  // namespace

uint32_t convertZppFix(const uint8_t *ind, uint32_t len, Location &l) {
  namespace b = loc_nexo::best_pos;
  memset(&l, 0, sizeof l);
  l.size = sizeof l;
  if (!ind || len < loc_nexo::kBestPositionIndBytes || get<uint32_t>(ind, b::kStatus) != 0) return 1;
  if (ind[b::kTimeValid]) l.timestamp = get<uint64_t>(ind, b::kTime);
  if (!bestPositionCore(ind, l)) {
    LOC_LOGE("One of lat/long/accuracy missing.");
    return 12;
  }
  bestPositionFloat(ind, b::kAltValid, b::kAlt, LOCATION_HAS_ALTITUDE_BIT, l.altitude, l);
  bestPositionFloat(ind, b::kMslValid, b::kMsl, LOCATION_HAS_ALTITUDE_MSL_BIT, l.altitudeMeanSeaLevel, l);
  float v;
  if (ind[b::kSpeedValid] && finite_f(v = get<float>(ind, b::kSpeed)) && v >= 0) {
    l.flags |= LOCATION_HAS_SPEED_BIT;
    l.speed = v;
  }
  bestPositionFloat(ind, b::kHeadingValid, b::kHeading, LOCATION_HAS_BEARING_BIT, l.bearing, l);
  if (uncertainty(ind, b::kVuncValid, b::kVunc, v)) {
    l.flags |= LOCATION_HAS_VERTICAL_ACCURACY_BIT;
    l.verticalAccuracy = v;
  }
  if (uncertainty(ind, b::kSpeedUncValid, b::kSpeedUnc, v)) {
    l.flags |= LOCATION_HAS_SPEED_ACCURACY_BIT;
    l.speedAccuracy = v;
  }
  if (uncertainty(ind, b::kHeadingUncValid, b::kHeadingUnc, v)) {
    l.flags |= LOCATION_HAS_BEARING_ACCURACY_BIT;
    l.bearingAccuracy = v;
  }
  return 0;
}

uint8_t convertBestAvailablePosition(const uint8_t *ind, uint32_t len, Location &l) {
  namespace b = loc_nexo::best_pos;
  memset(&l, 0, sizeof l);
  l.size = sizeof l;
  if (!ind || len < loc_nexo::kBestPositionIndBytes) return 1;
  const uint32_t status = get<uint32_t>(ind, b::kStatus);
  if (status == 2) return 11;
  if (status != 0) return 1;
  if (!bestPositionCore(ind, l)) {
    LOC_LOGE("best available position: one of lat/long/accuracy missing");
    memset(&l, 0, sizeof l);
    l.size = sizeof l;
    return 1;
  }
  if (ind[b::kTimeValid]) l.timestamp = get<uint64_t>(ind, b::kTime);
  bestPositionFloat(ind, b::kAltValid, b::kAlt, LOCATION_HAS_ALTITUDE_BIT, l.altitude, l);
  float v;
  if (uncertainty(ind, b::kVuncValid, b::kVunc, v)) {
    l.flags |= LOCATION_HAS_VERTICAL_ACCURACY_BIT;
    l.verticalAccuracy = v;
  }
  return 0;
}

bool convertDistancePosition(const uint8_t *ind, uint32_t len, Location &l) {
  namespace d = loc_nexo::dist_pos;
  memset(&l, 0, sizeof l);
  l.size = sizeof l;
  if (!ind || len < loc_nexo::kDistancePositionBytes) return false;
  const double lat = get<double>(ind, d::kLat), lon = get<double>(ind, d::kLon);
  if (!(lat >= -90.0 && lat <= 90.0) || !(lon >= -180.0 && lon <= 180.0)) {
    LOC_LOGE("distance-tracking position outside the globe refused");
    return false;
  }
  l.flags |= LOCATION_HAS_LAT_LONG_BIT;
  l.timestamp = get<uint64_t>(ind, d::kTime);
  l.latitude = lat;
  l.longitude = lon;
  float v;
  if (ind[d::kAltValid] && finite_f(v = get<float>(ind, d::kAlt))) {
    l.flags |= LOCATION_HAS_ALTITUDE_BIT;
    l.altitude = v;
  }
  if (ind[d::kSpeedValid] && finite_f(v = get<float>(ind, d::kSpeed)) && v >= 0) {
    l.flags |= LOCATION_HAS_SPEED_BIT;
    l.speed = v;
  }
  if (ind[d::kHeadingValid] && finite_f(v = get<float>(ind, d::kHeading))) {
    l.flags |= LOCATION_HAS_BEARING_BIT;
    l.bearing = v;
  }
  // The squares' sum is never negative; an infinite or undefined one is
  // no accuracy at all.
  const float major = get<float>(ind, d::kUncMajor), minor = get<float>(ind, d::kUncMinor);
  const float acc = sqrtf(major * major + minor * minor);
  if (finite_f(acc)) {
    l.flags |= LOCATION_HAS_ACCURACY_BIT;
    l.accuracy = acc;
  }
  return true;
}

uint32_t RavelApiV02::getWwanZppFix(Location &l) {
  uint8_t req[loc_nexo::kWordBytes] = {};
  uint8_t ind[loc_nexo::kBestPositionIndBytes] = {};
  const uint32_t st = loc_sync_send_req(clientHandle, loc_nexo::kGetZppFix, req, 1000, loc_nexo::kGetZppFix, ind);
  if (st != eLOC_CLIENT_SUCCESS) {
    memset(&l, 0, sizeof l);
    l.size = sizeof l;
    LOC_LOGE("getWwanZppFix failed, status %s", loc_get_v02_client_status_name(st));
    return 1;
  }
  return convertZppFix(ind, sizeof ind, l);
}

uint32_t RavelApiV02::getBestAvailablePosition() {
  static uint32_t transaction = 1;  // only the message task asks
  uint8_t req[loc_nexo::kWordBytes] = {};
  loc_nexo::put<uint32_t>(req, 0, transaction++);
  const uint32_t st = locClientSendReq(clientHandle, loc_nexo::kGetBestAvailablePosition, req);
  if (st != eLOC_CLIENT_SUCCESS) {
    LOC_LOGE("getBestAvailablePosition failed, status %s", loc_get_v02_client_status_name(st));
    return 11;
  }
  return 0;
}

void RavelApiV02::bestAvailablePositionCb(const void *payload) {
  Location l;
  const uint8_t status =
      convertBestAvailablePosition(static_cast<const uint8_t *>(payload), loc_nexo::kBestPositionIndBytes, l);
  LocMsg *m = new MsgReportWwanZppFix(this, l, status);
  if (m) sendMsg(m);
  else LOC_LOGE("no memory for a best available position");
}

}  // namespace ravel_core
