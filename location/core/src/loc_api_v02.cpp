// The NEXO location engine: client lifetime and event registration, fix
// sessions, and the indications turned into report messages. Requests run
// on the location message task; indications arrive on the NEXO callback
// thread and only post messages from there.
#include "loc_api_v02.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "loc_platform.h"
#include "loc_log.h"
#include "loc_nexo_v02.h"

namespace ravel_core {
namespace {

using loc_nexo::get;

void globalEventCb(locClientHandleType client, uint32_t id, const void *payload, void *cookie) {
  if (!cookie) {
    LOC_LOGE("globalEventCb: no engine");
    return;
  }
  static_cast<RavelApiV02 *>(cookie)->eventCb(client, id, payload);
}

void globalRespCb(locClientHandleType client, uint32_t id, const void *payload, void *cookie) {
  if (!cookie) {
    LOC_LOGE("globalRespCb: no engine");
    return;
  }
  // The best available position is sent without a waiter: its answer is
  // a report of its own.
  if (id == loc_nexo::kGetBestAvailablePosition && payload) {
    static_cast<RavelApiV02 *>(cookie)->bestAvailablePositionCb(payload);
    return;
  }
  loc_sync_process_ind(client, id, payload);
}

void globalErrorCb(locClientHandleType client, uint32_t error, void *cookie) {
  if (!cookie) {
    LOC_LOGE("globalErrorCb: no engine");
    return;
  }
  static_cast<RavelApiV02 *>(cookie)->errorCb(client, error);
}

RavelApiBase *make_v02(const MsgTask *task, uint32_t excludedMask, ContextBase *context) {
  return new RavelApiV02(task, excludedMask, context);
}

bool finite_f(float v) { return isfinite(v) != 0; }

// An uncertainty is kept only when it is a real, non-negative number.
bool uncertainty(const uint8_t *ind, uint32_t validAt, uint32_t at, float &out) {
  if (!ind[validAt]) return false;
  float v = get<float>(ind, at);
  if (!finite_f(v) || v < 0) return false;
  out = v;
  return true;
}

void used_bit(LocationExtended &e, uint16_t id) {
  if (id >= 1 && id <= 32) e.gpsUsedMask |= 1ull << (id - 1);
  else if (id >= 65 && id <= 96) e.gloUsedMask |= 1ull << (id - 65);
  else if (id >= 301 && id <= 336) e.galUsedMask |= 1ull << (id - 301);
  else if (id >= 201 && id <= 235) e.bdsUsedMask |= 1ull << (id - 201);
  else if (id >= 193 && id <= 197) e.qzssUsedMask |= 1ull << (id - 193);
}

}  // namespace

uint64_t convertEventMask(uint32_t m) {
  uint64_t n = 0;
  if (m & 0x1) n |= loc_nexo::kEvtPosition;
  // The NMEA bit takes the satellite reports too: its GSV sentences are
  // made from them.
  if (m & (0x2 | 0x8)) n |= loc_nexo::kEvtSv;
  if (m & (0x4 | 0x8)) n |= loc_nexo::kEvtNmea;
  if (m & 0x20) n |= 0x8 | 0x10 | 0x20;
  if (m & 0x100) n |= 0x40;
  if (m & (0x1 | 0x8)) n |= 0x100;
  // A geofence client alone would otherwise never hear of its breaches.
  if (m & (0x2 | 0x8 | 0x2000)) n |= loc_nexo::kEvtGeofenceBreach;
  if (m & (0x1 | 0x4 | 0x8)) n |= 0x1000;
  if (m & 0x800) n |= loc_nexo::kEvtBatchFull;
  if (m & 0x1000) n |= 0x800;
  if (m & 0x80000) n |= 0x10000;
  return n;
}

bool convertPositionReport(const uint8_t *ind, uint32_t len, Location &l, LocationExtended &e, uint32_t &status) {
  namespace p = loc_nexo::pos;
  memset(&l, 0, sizeof l);
  memset(&e, 0, sizeof e);
  l.size = sizeof l;
  e.size = sizeof e;
  if (!ind || len < loc_nexo::kPositionBytes) return false;
  const uint32_t session = get<uint32_t>(ind, p::kStatus);
  if (session == 2 || session == 3 || session == 8) {
    status = session == 8 ? 4 : session;
    return true;
  }
  if (session != 0 && session != 1) {
    LOC_LOGW("position report with session status %u not reported", (unsigned)session);
    return false;
  }
  if (!ind[p::kLatValid] || !ind[p::kLonValid]) return false;
  const double lat = get<double>(ind, p::kLat), lon = get<double>(ind, p::kLon);
  if (!(lat >= -90.0 && lat <= 90.0) || !(lon >= -180.0 && lon <= 180.0)) {
    LOC_LOGE("position report outside the globe refused");
    return false;
  }
  l.flags |= LOCATION_HAS_LAT_LONG_BIT;
  l.latitude = lat;
  l.longitude = lon;
  if (ind[p::kTimeValid]) l.timestamp = get<uint64_t>(ind, p::kTime);
  float v;
  if (ind[p::kAltValid] && finite_f(v = get<float>(ind, p::kAlt))) {
    l.flags |= LOCATION_HAS_ALTITUDE_BIT;
    l.altitude = v;
  }
  if (ind[p::kMslValid] && finite_f(v = get<float>(ind, p::kMsl))) {
    l.flags |= LOCATION_HAS_ALTITUDE_MSL_BIT;
    l.altitudeMeanSeaLevel = v;
    e.flags |= LOCATION_EXTENDED_HAS_ALTITUDE_MSL;
    e.altitudeMeanSeaLevel = v;
  }
  if (ind[p::kSpeedValid] && finite_f(v = get<float>(ind, p::kSpeed)) && v >= 0) {
    l.flags |= LOCATION_HAS_SPEED_BIT;
    l.speed = v;
  }
  if (ind[p::kHeadingValid] && finite_f(v = get<float>(ind, p::kHeading))) {
    l.flags |= LOCATION_HAS_BEARING_BIT;
    l.bearing = fmodf(v, 360.0f) < 0 ? fmodf(v, 360.0f) + 360.0f : fmodf(v, 360.0f);
  }
  float major = 0, minor = 0;
  const bool ellipse = ind[p::kEllipseValid] != 0;
  const bool hasMajor = ellipse && uncertainty(ind, p::kEllipseValid, p::kSemiMajor, major);
  const bool hasMinor = ellipse && uncertainty(ind, p::kEllipseValid, p::kSemiMinor, minor);
  if (uncertainty(ind, p::kHuncValid, p::kHunc, v)) {
    l.flags |= LOCATION_HAS_ACCURACY_BIT;
    l.accuracy = v;
  } else if (hasMajor && hasMinor) {
    l.flags |= LOCATION_HAS_ACCURACY_BIT;
    l.accuracy = sqrtf(minor * minor + major * major);
  }
  if (uncertainty(ind, p::kVuncValid, p::kVunc, v)) {
    l.flags |= LOCATION_HAS_VERTICAL_ACCURACY_BIT;
    l.verticalAccuracy = e.vertUncertainty = v;
    e.flags |= LOCATION_EXTENDED_HAS_VERT_UNC;
  }
  if (uncertainty(ind, p::kSpeedUncValid, p::kSpeedUnc, v)) {
    l.flags |= LOCATION_HAS_SPEED_ACCURACY_BIT;
    l.speedAccuracy = e.speedUncertainty = v;
    e.flags |= LOCATION_EXTENDED_HAS_SPEED_UNC;
  }
  if (uncertainty(ind, p::kHeadingUncValid, p::kHeadingUnc, v)) {
    l.flags |= LOCATION_HAS_BEARING_ACCURACY_BIT;
    l.bearingAccuracy = e.bearingUncertainty = v;
    e.flags |= LOCATION_EXTENDED_HAS_BEARING_UNC;
  }
  if (ind[p::kDopValid]) {
    e.flags |= LOCATION_EXTENDED_HAS_DOP;
    e.pdop = get<float>(ind, p::kPdop);
    e.hdop = get<float>(ind, p::kHdop);
    e.vdop = get<float>(ind, p::kVdop);
  }
  if (hasMajor) {
    e.flags |= LOCATION_EXTENDED_HAS_SEMI_MAJOR;
    e.semiMajor = major;
  }
  if (hasMinor) {
    e.flags |= LOCATION_EXTENDED_HAS_SEMI_MINOR;
    e.semiMinor = minor;
  }
  if (ellipse && finite_f(v = get<float>(ind, p::kAzimuth))) {
    e.flags |= LOCATION_EXTENDED_HAS_AZIMUTH;
    e.azimuth = v;
  }
  const uint32_t used = ind[p::kUsedCount];
  if (ind[p::kUsedValid] && used) {
    e.flags |= LOCATION_EXTENDED_HAS_USED_SVS;
    for (uint32_t i = 0; i < used && i < loc_nexo::kMaxUsedSvs; i++) used_bit(e, get<uint16_t>(ind, p::kUsed + 2 * i));
  }
  if (ind[p::kTechValid]) {
    e.flags |= LOCATION_EXTENDED_HAS_TECH;
    e.techMask = get<uint32_t>(ind, p::kTech) & 0xff;
  }
  status = session == 1 ? 1 : 0;
  return true;
}

bool convertGeofenceBreach(const uint8_t *ind, uint32_t len, uint32_t &id, Location &l, uint8_t &type) {
  namespace b = loc_nexo::breach;
  memset(&l, 0, sizeof l);
  l.size = sizeof l;
  if (!ind || len < loc_nexo::kBreachBytes) return false;
  id = get<uint32_t>(ind, b::kId);
  const uint8_t t = ind[b::kType];
  type = t == 1 ? 0 : t == 2 ? 1 : 4;
  if (!ind[b::kPositionValid]) {
    LOC_LOGW("geofence breach %u without a position", (unsigned)id);
    return true;
  }
  double lat = get<double>(ind, b::kLat), lon = get<double>(ind, b::kLon);
  auto on_globe = [](double la, double lo) { return la >= -90.0 && la <= 90.0 && lo >= -180.0 && lo <= 180.0; };
  if (!on_globe(lat, lon)) {
    // The engine's integer units, 180/2^25 of a degree.
    lat *= 5.364418e-06;
    lon *= 5.364418e-06;
  }
  if (!on_globe(lat, lon)) {
    LOC_LOGE("geofence breach %u: position outside the globe dropped", (unsigned)id);
    return true;
  }
  l.flags = LOCATION_HAS_LAT_LONG_BIT | LOCATION_HAS_ALTITUDE_BIT;
  l.timestamp = get<uint64_t>(ind, b::kTime);
  l.latitude = lat;
  l.longitude = lon;
  float v = get<float>(ind, b::kAlt);
  l.altitude = finite_f(v) ? v : 0;
  if (ind[b::kSpeedValid] && finite_f(v = get<float>(ind, b::kSpeed)) && v >= 0) {
    l.flags |= LOCATION_HAS_SPEED_BIT;
    l.speed = v;
  }
  if (ind[b::kHeadingValid] && finite_f(v = get<float>(ind, b::kHeading))) {
    l.flags |= LOCATION_HAS_BEARING_BIT;
    l.bearing = v;
  }
  const float major = get<float>(ind, b::kUncMajor), minor = get<float>(ind, b::kUncMinor);
  const float acc = sqrtf(major * major + minor * minor);
  if (finite_f(acc)) {
    l.flags |= LOCATION_HAS_ACCURACY_BIT;
    l.accuracy = acc;
  }
  return true;
}

float signalFrequency(uint64_t t, uint32_t n, uint32_t *signal) {
  struct row {
    uint32_t bit;
    float hz;
  };
  static const row kRows[] = {{0x1, 1575420000.f},    {0x2, 1575420000.f},    {0x4, 1227600000.f},
                              {0x8, 1176450000.f},    {0x10, 1602000000.f},   {0x20, 1246000000.f},
                              {0x40, 1575420000.f},   {0x80, 1176450000.f},   {0x100, 1207140000.f},
                              {0x200, 1561098000.f},  {0x400, 1575420000.f},  {0x800, 1207140000.f},
                              {0x1000, 1176450000.f}, {0x2000, 1575420000.f}, {0x4000, 1575420000.f},
                              {0x8000, 1227600000.f}, {0x10000, 1176450000.f}, {0x20000, 1575420000.f}};
  if (signal) *signal = 0;
  for (const row &r : kRows) {
    if (t != r.bit) continue;
    if (signal) *signal = r.bit;
    float hz = r.hz;
    if (n >= 1 && n <= 14) {
      if (r.bit == 0x10) hz = 1602000000.f + ((float)n - 8) * 562500.f;
      if (r.bit == 0x20) hz = 1246000000.f + ((float)n - 8) * 437500.f;
    }
    return hz;
  }
  LOC_LOGD("Unsupported signalType 0x%x%x", (unsigned)(t >> 32), (unsigned)t);
  return 0;
}

bool convertSvReport(const uint8_t *ind, uint32_t len, GnssSvReport &r) {
  namespace s = loc_nexo::sv;
  if (!ind || len < loc_nexo::kSvBytes) {
    LOC_LOGE("Empty SV info reported");
    return false;
  }
  const uint32_t n = get<uint16_t>(ind, s::kCount);
  if (!ind[s::kValid] || n >= GNSS_SV_MAX) {
    LOC_LOGE("Invalid SV info indication reported SVList_Valid = %d SVList_Len = %d", (int)ind[s::kValid], (int)n);
    return false;
  }
  memset(&r, 0, sizeof r);
  r.size = sizeof r;
  r.count = n;
  for (uint32_t i = 0; i < n; i++) {
    const uint8_t *w = ind + s::kEntries + i * loc_nexo::kSvEntryBytes;
    GnssSvEntry &e = r.svs[i];
    e.size = sizeof e;
    e.svId = get<uint16_t>(w, s::kId);
    switch (w[s::kSystem]) {
    case 1: e.constellation = 1; break;
    case 2: e.constellation = 6; break;
    case 3: e.constellation = 2; break;
    case 4:
    case 6: e.constellation = 5; break;
    case 5: e.constellation = 3; break;
    case 7: e.constellation = 4; break;
    default: LOC_LOGD("Unsupported System type  = %d", (int)w[s::kSystem]); e.constellation = 0;
    }
    e.cN0 = get<float>(w, s::kCn0);
    e.elevation = get<float>(w, s::kElevation);
    e.azimuth = get<float>(w, s::kAzimuth);
    e.options = w[s::kFlags];
    const uint64_t signal = get<uint64_t>(w, s::kSignal);
    e.carrierFrequency = signalFrequency(signal, 0, &e.signalType);
    if (!e.signalType) LOC_LOGD("signalType 0x%x%x", (unsigned)(signal >> 32), (unsigned)signal);
  }
  return true;
}

bool convertNmea(const uint8_t *ind, uint32_t len, const char *&sentence, uint32_t &length) {
  if (!ind || len < loc_nexo::kNmeaBytes) return false;
  const char *text = reinterpret_cast<const char *>(ind + (ind[0] ? loc_nexo::kNmeaExpanded : loc_nexo::kNmeaBasic));
  const uint32_t max = ind[0] ? loc_nexo::kNmeaExpandedMax : loc_nexo::kNmeaBasicMax;
  length = (uint32_t)strnlen(text, max);
  sentence = text;
  return length != 0;
}

void loc_api_v02_register() { setLocApiMaker(make_v02); }

MsgReportNmea::MsgReportNmea(RavelApiBase *api, const char *nmea, uint32_t length)
    : mLocApi(api), mNmea(static_cast<char *>(malloc(length + 1))), mLength(length) {
  if (!mNmea) return;
  memcpy(mNmea, nmea, length);
  mNmea[length] = '\0';
}
MsgReportNmea::~MsgReportNmea() { free(mNmea); }

RavelApiV02::RavelApiV02(const MsgTask *task, uint32_t excludedMask, ContextBase *context)
    : RavelApiBase(task, excludedMask, context) {
  loc_sync_req_init();
}

RavelApiV02::~RavelApiV02() { close(); }

uint64_t RavelApiV02::filterEventMask(uint64_t mask) const {
  if (!mInSession) mask &= ~(uint64_t)(0x1 | 0x2 | 0x4 | 0x40 | 0x4000);
  return mask;
}

bool RavelApiV02::registerEventMask(uint64_t mask) {
  mask = filterEventMask(mask);
  LOC_LOGD("registerEventMask: 0x%x", (unsigned)mask);
  return locClientRegisterEventMask(clientHandle, mask);
}

uint32_t RavelApiV02::open(uint32_t mask) {
  const uint32_t newMask = mMask | (mask & ~mExcludedMask);
  const uint64_t nexoMask = convertEventMask(newMask);
  if (!clientHandle) {
    if (mShutDown) {
      LOC_LOGE("open: the engine is shut down");
      return 101;
    }
    loc_client_callbacks cbs{sizeof(loc_client_callbacks), globalEventCb, globalRespCb, globalErrorCb};
    const uint64_t filtered = filterEventMask(nexoMask);
    uint32_t st = locClientOpen((uint32_t)filtered, (uint32_t)(filtered >> 32), &cbs, &clientHandle, this);
    if (st != eLOC_CLIENT_SUCCESS) {
      LOC_LOGE("locClientOpen failed, status = %s", loc_get_v02_client_status_name(st));
      clientHandle = nullptr;
      mMask = 0;
      mNexoMask = 0;
      return 101;
    }
    mMask = newMask;
    mNexoMask = nexoMask;
    uint8_t features[loc_nexo::kFeaturesBytes] = {};
    uint8_t req = 0;
    if (loc_sync_send_req(clientHandle, loc_nexo::kGetSupportedFeatures, &req, 1000, loc_nexo::kGetSupportedFeatures,
                          features) == eLOC_CLIENT_SUCCESS &&
        get<uint32_t>(features, 0) == 0) {
      const uint32_t n = features[4] < loc_nexo::kFeaturesMax ? features[4] : loc_nexo::kFeaturesMax;
      for (uint32_t i = 0; i < n; i++) LOC_LOGD("supported feature %u: 0x%x", (unsigned)i, (unsigned)features[5 + i]);
    }
    handleEngineUpEvent();
    return 0;
  }
  if (newMask == mMask) return 0;
  if (!registerEventMask(nexoMask)) return 101;
  mMask = newMask;
  mNexoMask = nexoMask;
  return 0;
}

uint32_t RavelApiV02::close() {
  uint32_t rc = 0;
  if (clientHandle && locClientClose(&clientHandle) != eLOC_CLIENT_SUCCESS) rc = 101;
  clientHandle = nullptr;
  mMask = 0;
  mInSession = 0;
  return rc;
}

uint32_t RavelApiV02::updateEvtMask(uint32_t bits, bool remove) {
  if (remove) {
    // A narrower mask is registered as it stands: open only widens.
    const uint32_t newMask = mMask & ~bits;
    if (!clientHandle) return 101;
    if (newMask == mMask) return 0;
    if (!registerEventMask(convertEventMask(newMask))) return 101;
    mMask = newMask;
    mNexoMask = convertEventMask(newMask);
    return 0;
  }
  return open(mMask | bits);
}

uint32_t RavelApiV02::startFix(uint32_t accuracy, uint32_t intervalMs, bool singleShot, uint32_t timeoutMs) {
  namespace s = loc_nexo::start;
  mInSession = 1;
  if (!clientHandle || !registerEventMask(mNexoMask)) {
    LOC_LOGE("startFix: event registration failed");
    mInSession = 0;
    return 1;
  }
  uint8_t req[loc_nexo::kStartBytes] = {};
  req[s::kSession] = 1;
  req[s::kRecurrenceValid] = 1;
  loc_nexo::put<uint32_t>(req, s::kRecurrence, singleShot ? 2 : 1);
  req[s::kAccuracyValid] = 1;
  loc_nexo::put<uint32_t>(req, s::kAccuracy, accuracy <= 2 ? accuracy + 1 : 3);
  req[s::kConfigValid] = 1;
  loc_nexo::put<uint32_t>(req, s::kConfig, 1);
  if (!singleShot) {
    req[s::kIntervalValid] = 1;
    loc_nexo::put<uint32_t>(req, s::kInterval, intervalMs);
  }
  req[s::kPowerValid] = 1;
  loc_nexo::put<uint32_t>(req, s::kPower, 2);
  if (!singleShot) {
    req[s::kInterval2Valid] = 1;
    loc_nexo::put<uint32_t>(req, s::kInterval2, intervalMs);
  } else {
    req[s::kTimeoutValid] = 1;
    loc_nexo::put<uint32_t>(req, s::kTimeout, timeoutMs);
  }
  uint32_t st = locClientSendReq(clientHandle, loc_nexo::kStart, req);
  if (st != eLOC_CLIENT_SUCCESS) {
    LOC_LOGE("startFix: start failed, status %s", loc_get_v02_client_status_name(st));
    mInSession = 0;
    return 1;
  }
  return 0;
}

uint32_t RavelApiV02::startTracking(const LocationOptions &o, uint32_t accuracy) {
  return startFix(accuracy, o.minInterval, false, 0);
}

uint32_t RavelApiV02::startSingleShot(const SingleShotOptions &o, uint32_t accuracy) {
  return startFix(accuracy, 0, true, o.timeout);
}

uint32_t RavelApiV02::stopFix() {
  uint8_t session = 1;
  if (locClientSendReq(clientHandle, loc_nexo::kStop, &session) != eLOC_CLIENT_SUCCESS) return 1;
  mInSession = 0;
  return registerEventMask(mNexoMask) ? 0 : 1;
}

uint32_t RavelApiV02::addGeofence(uint32_t &geofenceId, uint32_t transactionId, const GeofenceOption &o,
                                  const GeofenceInfo &info, uint8_t confidence) {
  namespace a = loc_nexo::add_gf;
  uint8_t req[loc_nexo::kAddGeofenceBytes] = {};
  loc_nexo::put<uint32_t>(req, a::kTransaction, transactionId);
  loc_nexo::put<double>(req, a::kLat, info.latitude);
  loc_nexo::put<double>(req, a::kLon, info.longitude);
  // A radius past the field's range is cut to it, not wrapped round.
  const double radius = info.radius >= 4294967295.0 ? 4294967295.0 : info.radius;
  loc_nexo::put<uint32_t>(req, a::kRadius, radius > 0 ? (uint32_t)radius : 0);
  req[a::kBreachMask] = (uint8_t)(((o.breachTypeMask & 0x1) ? 1 : 0) | ((o.breachTypeMask & 0x2) ? 2 : 0));
  req[a::kIncludePosition] = 1;
  req[a::kResponsivenessValid] = 1;
  loc_nexo::put<uint32_t>(req, a::kResponsiveness, 5);
  req[a::kConfidenceValid] = 1;
  loc_nexo::put<uint32_t>(req, a::kConfidence, confidence >= 1 && confidence <= 3 ? confidence : 1);
  req[a::kCustomRespValid] = 1;
  loc_nexo::put<uint16_t>(req, a::kCustomResp, o.responsiveness < 1000 ? 1 : (uint16_t)(o.responsiveness / 1000));
  if (o.dwellTime) {
    req[a::kDwellTimeValid] = 1;
    loc_nexo::put<uint32_t>(req, a::kDwellTime, o.dwellTime);
    req[a::kDwellTypeValid] = 1;
    req[a::kDwellType] = (uint8_t)(((o.breachTypeMask & 0x4) ? 1 : 0) | ((o.breachTypeMask & 0x8) ? 2 : 0));
  }
  uint8_t ind[loc_nexo::kAddGeofenceIndBytes] = {};
  uint32_t st = loc_sync_send_req(clientHandle, loc_nexo::kAddGeofence, req, 1000, loc_nexo::kAddGeofence, ind);
  namespace r = loc_nexo::add_gf_ind;
  if (st != eLOC_CLIENT_SUCCESS || loc_nexo::get<uint32_t>(ind, r::kStatus) != 0 || !ind[r::kIdValid]) {
    LOC_LOGE("addGeofence failed, status %s, ind status %u", loc_get_v02_client_status_name(st),
             (unsigned)loc_nexo::get<uint32_t>(ind, r::kStatus));
    return 1;
  }
  geofenceId = loc_nexo::get<uint32_t>(ind, r::kId);
  return 0;
}

uint32_t RavelApiV02::removeGeofence(uint32_t geofenceId, uint32_t transactionId) {
  uint8_t req[loc_nexo::kRemoveGeofenceBytes] = {};
  loc_nexo::put<uint32_t>(req, 0, geofenceId);
  loc_nexo::put<uint32_t>(req, 4, transactionId);
  uint8_t ind[loc_nexo::kRemoveGeofenceIndBytes] = {};
  uint32_t st = loc_sync_send_req(clientHandle, loc_nexo::kRemoveGeofence, req, 1000, loc_nexo::kRemoveGeofence, ind);
  if (st != eLOC_CLIENT_SUCCESS || loc_nexo::get<uint32_t>(ind, 0) != 0) {
    LOC_LOGE("removeGeofence %u failed, status %s", (unsigned)geofenceId, loc_get_v02_client_status_name(st));
    return 1;
  }
  return 0;
}

uint32_t RavelApiV02::injectPcid(uint64_t pcid) {
  if (pcid == 0) return 2;
  uint8_t req[loc_nexo::kInjectPcidBytes] = {};
  loc_nexo::put<uint64_t>(req, 0, pcid);
  uint8_t ind[loc_nexo::kInjectPcidIndBytes] = {};
  uint32_t st = loc_sync_send_req(clientHandle, loc_nexo::kInjectPcid, req, 1000, loc_nexo::kInjectPcid, ind);
  if (st != eLOC_CLIENT_SUCCESS || loc_nexo::get<uint32_t>(ind, 0) != 0) {
    LOC_LOGE("injectPcid failed, status %s", loc_get_v02_client_status_name(st));
    return 1;
  }
  return 0;
}

uint32_t RavelApiV02::resetBatchingState() {
  mBatchSize = 0;
  mInSession = mDistanceTracking = mBatching = 0;
  return 0;
}

uint32_t RavelApiV02::initBatching(uint32_t size) {
  uint8_t req[loc_nexo::kInitBatchingBytes] = {};
  loc_nexo::put<uint32_t>(req, 0, 1);
  loc_nexo::put<uint32_t>(req, 4, size);
  uint8_t ind[loc_nexo::kBatchIndBytes] = {};
  uint32_t st = loc_sync_send_req(clientHandle, loc_nexo::kInitBatching, req, 1000, loc_nexo::kInitBatching, ind);
  if (st != eLOC_CLIENT_SUCCESS || loc_nexo::get<uint32_t>(ind, 0) != 0) {
    LOC_LOGE("initBatching failed, status %s", loc_get_v02_client_status_name(st));
    mBatchSize = 0;
    return 1;
  }
  mBatchSize = loc_nexo::get<uint32_t>(ind, 4);
  return mBatchSize ? 0 : 1;
}

uint32_t RavelApiV02::startBatching(uint32_t requestId, const LocationOptions &o, uint32_t accuracy,
                                    uint32_t timeout, uint8_t batchAll) {
  namespace b = loc_nexo::start_batch;
  if (mBatchSize == 0 && initBatching(mDesiredBatchSize) != 0) return 1;
  uint8_t req[loc_nexo::kStartBatchingBytes] = {};
  if (o.minInterval != 0xFFFFFFFFu) {
    req[b::kIntervalValid] = 1;
    loc_nexo::put<uint32_t>(req, b::kInterval, o.minInterval);
  }
  req[b::kAccuracyValid] = 1;
  loc_nexo::put<uint32_t>(req, b::kAccuracy, accuracy <= 2 ? accuracy + 1 : 1);
  if (timeout) {
    req[b::kTimeoutValid] = 1;
    loc_nexo::put<uint32_t>(req, b::kTimeout, timeout);
  }
  if (o.minDistance != 0xFFFFFFFFu) {
    LOC_LOGD("Batching distance is %d.", (int)o.minDistance);
    req[b::kDistanceValid] = 1;
    loc_nexo::put<uint32_t>(req, b::kDistance, o.minDistance);
  }
  req[b::kBatchAllValid] = 1;
  loc_nexo::put<uint32_t>(req, b::kBatchAll, batchAll);
  req[b::kRequestIdValid] = 1;
  loc_nexo::put<uint32_t>(req, b::kRequestId, requestId);
  uint8_t ind[loc_nexo::kBatchIndBytes] = {};
  uint32_t st = loc_sync_send_req(clientHandle, loc_nexo::kStartBatching, req, 1000, loc_nexo::kStartBatching, ind);
  if (st != eLOC_CLIENT_SUCCESS || loc_nexo::get<uint32_t>(ind, 0) != 0) {
    LOC_LOGE("startBatching %u failed, status %s", (unsigned)requestId, loc_get_v02_client_status_name(st));
    return 1;
  }
  mBatching = 1;
  return 0;
}

uint32_t RavelApiV02::stopBatching(uint32_t requestId) {
  uint8_t req[loc_nexo::kStopBatchingBytes] = {};
  req[4] = 1;
  loc_nexo::put<uint32_t>(req, 8, requestId);
  uint8_t ind[loc_nexo::kBatchIndBytes] = {};
  uint32_t st = loc_sync_send_req(clientHandle, loc_nexo::kStopBatching, req, 1000, loc_nexo::kStopBatching, ind);
  if (st != eLOC_CLIENT_SUCCESS || loc_nexo::get<uint32_t>(ind, 0) != 0) {
    LOC_LOGE("stopBatching %u failed, status %s", (unsigned)requestId, loc_get_v02_client_status_name(st));
    return 1;
  }
  mBatching = 0;
  return 0;
}

uint32_t RavelApiV02::releaseBatching() {
  if (mBatchSize == 0) return 1;
  uint8_t req[loc_nexo::kReleaseBatchingBytes] = {};
  loc_nexo::put<uint32_t>(req, 0, 1);
  uint8_t ind[loc_nexo::kBatchIndBytes] = {};
  uint32_t st =
      loc_sync_send_req(clientHandle, loc_nexo::kReleaseBatching, req, 1000, loc_nexo::kReleaseBatching, ind);
  if (st != eLOC_CLIENT_SUCCESS || loc_nexo::get<uint32_t>(ind, 0) != 0) return 1;
  mBatchSize = 0;
  return 0;
}

uint32_t RavelApiV02::readBatch(uint32_t count, Location *out, uint32_t capacity) {
  namespace b = loc_nexo::batch;
  uint8_t req[loc_nexo::kReadBatchBytes] = {};
  loc_nexo::put<uint32_t>(req, 0, count);
  if (count) {
    req[4] = 1;
    loc_nexo::put<uint32_t>(req, 8, 1);
  }
  static uint8_t ind[loc_nexo::kReadBatchIndBytes];  // only the message task reads
  memset(ind, 0, sizeof ind);
  uint32_t st = loc_sync_send_req(clientHandle, loc_nexo::kReadBatch, req, 1000, loc_nexo::kReadBatch, ind);
  if (st != eLOC_CLIENT_SUCCESS || get<uint32_t>(ind, b::kStatus) != 0 || !ind[b::kListValid]) return 0;
  // Never more than asked, nor than the message holds.
  uint32_t n = get<uint32_t>(ind, b::kCount);
  n = n < capacity ? n : capacity;
  n = n < loc_nexo::kBatchEntriesMax ? n : loc_nexo::kBatchEntriesMax;
  for (uint32_t i = 0; i < n; i++) {
    const uint8_t *e = ind + b::kEntries + i * loc_nexo::kBatchEntryBytes;
    const uint32_t valid = get<uint32_t>(e, b::kValid);
    Location &l = out[i];
    memset(&l, 0, sizeof l);
    l.size = sizeof l;
    const double lat = get<double>(e, b::kLat), lon = get<double>(e, b::kLon);
    if ((valid & 0x1) && lat >= -90 && lat <= 90 && lon >= -180 && lon <= 180) {
      l.flags |= LOCATION_HAS_LAT_LONG_BIT;
      l.latitude = lat;
      l.longitude = lon;
    }
    float v;
    if ((valid & 0x2) && finite_f(v = get<float>(e, b::kAlt))) {
      l.flags |= LOCATION_HAS_ALTITUDE_BIT;
      l.altitude = v;
    }
    if (valid & 0x20) l.timestamp = get<uint64_t>(e, b::kTime);
    if ((valid & 0x10) && finite_f(v = get<float>(e, b::kHunc)) && v >= 0) {
      l.flags |= LOCATION_HAS_ACCURACY_BIT;
      l.accuracy = v;
    }
    if ((valid & 0x4) && finite_f(v = get<float>(e, b::kSpeed)) && v >= 0) {
      l.flags |= LOCATION_HAS_SPEED_BIT;
      l.speed = v;
    }
    if ((valid & 0x8) && finite_f(v = get<float>(e, b::kHeading))) {
      l.flags |= LOCATION_HAS_BEARING_BIT;
      l.bearing = v;
    }
  }
  return n;
}

uint32_t RavelApiV02::getBatchedLocations(uint32_t count) {
  const uint32_t n = mBatchSize < count ? mBatchSize : count;
  if (n == 0) {
    LOC_LOGD("getBatchedLocations: no batch");
    reportLocations(nullptr, 0);
    return 0;
  }
  auto *all = static_cast<Location *>(sys_calloc(n + 1, sizeof(Location)));
  auto *chunk = static_cast<Location *>(sys_calloc(loc_nexo::kBatchEntriesMax, sizeof(Location)));
  if (!all || !chunk) {
    LOC_LOGE("getBatchedLocations: no memory for %u fixes", (unsigned)n);
    sys_free(all);
    sys_free(chunk);
    return 0;
  }
  uint32_t read = 0;
  uint32_t want = n < loc_nexo::kBatchEntriesMax ? n : loc_nexo::kBatchEntriesMax;
  while (want) {
    memset(chunk, 0, loc_nexo::kBatchEntriesMax * sizeof(Location));
    const uint32_t got = readBatch(want, chunk, want);
    // The engine gives the newest first: the array ends with the oldest.
    for (uint32_t j = 0; j < got; j++) all[n - (read + j)] = chunk[j];
    read += got;
    if (got == 0) break;
    want = n - read < loc_nexo::kBatchEntriesMax ? n - read : loc_nexo::kBatchEntriesMax;
  }
  sys_free(chunk);
  reportLocations(read ? all + n - read + 1 : nullptr, read);
  sys_free(all);
  return 0;
}

void RavelApiV02::handleBatchFullEvent(uint32_t count) {
  LocMsg *m = new FlpGetBatchedLocations(this, count);
  if (m) sendMsg(m);
  else LOC_LOGE("no memory for a batch-full event");
}

namespace {

// The engine numbers air interfaces with a gap after 3; the protocol's
// numbering has none.
int32_t airFromEngine(uint32_t t) { return (int32_t)(t > 3 ? t + 2 : t); }
uint32_t airToEngine(int32_t t) { return (uint32_t)(t > 5 ? t - 2 : t); }

uint32_t orvikSwitch(locClientHandleType client, uint8_t on) {
  for (uint32_t i = 0; i < 5; i++) {
    uint8_t b = i < 4 ? loc_nexo::kOrvikWwanSwitchCode[i] : on;
    uint32_t st = locClientSendReq(client, loc_nexo::kOrvikWwanSwitch, &b);
    if (st != eLOC_CLIENT_SUCCESS) {
      LOC_LOGE("Orvik WWAN switch byte %u failed, status %s", (unsigned)i, loc_get_v02_client_status_name(st));
      return 1;
    }
  }
  return 0;
}

void copyText(char *out, const uint8_t *in, uint32_t size) {
  memcpy(out, in, size);
  out[size - 1] = 0;
}

}  // namespace

void convertOrvikWwanDataService(const uint8_t *ind, OrvikWwanDataServiceRequest &r) {
  namespace o = loc_nexo::orvik_svc;
  memset(&r, 0, sizeof r);
  if (!ind) return;
  if (ind[o::kVersionValid]) {
    r.version_valid = 1;
    r.orvikClientSwMajorVersion = ind[o::kMajor];
    r.orvikClientSwMinorVersion = ind[o::kMinor];
    LOC_LOGD("Orvik client version %u.%u", (unsigned)r.orvikClientSwMajorVersion, (unsigned)r.orvikClientSwMinorVersion);
  }
  if (ind[o::kModemSwValid]) {
    r.modemSwVersion_valid = 1;
    copyText(r.modemSwVersion, ind + o::kModemSw, sizeof r.modemSwVersion);
    LOC_LOGD("modem sw version %s", r.modemSwVersion);
  }
  if (ind[o::kHomeCarrierValid]) {
    r.homeCarrierId.mcc = get<uint32_t>(ind, o::kMcc);
    if (ind[o::kMncValid]) {
      r.homeCarrierId.mnc_valid = 1;
      r.homeCarrierId.mnc = get<uint32_t>(ind, o::kMnc);
    }
    LOC_LOGD("home carrier mcc %u mnc %u", (unsigned)r.homeCarrierId.mcc, (unsigned)r.homeCarrierId.mnc);
  }
  if (ind[o::kGpsTimeValid]) {
    r.gpsWeek = get<uint16_t>(ind, o::kGpsWeek);
    r.gpsMilliseconds = get<uint32_t>(ind, o::kGpsMs);
    LOC_LOGD("gps week %u ms %u", (unsigned)r.gpsWeek, (unsigned)r.gpsMilliseconds);
  }
  if (ind[o::kCdmaRealmValid]) {
    copyText(r.cdmaRealm, ind + o::kCdmaRealm, sizeof r.cdmaRealm);
    LOC_LOGD("cdma realm %s", r.cdmaRealm);
  }
  if (ind[o::kMaxRecordsValid]) {
    r.orvikMaxNumRecordsAccepted_valid = 1;
    r.orvikMaxNumRecordsAccepted = get<uint16_t>(ind, o::kMaxRecords);
    LOC_LOGD("max records %u", (unsigned)r.orvikMaxNumRecordsAccepted);
  }
  if (ind[o::kCellValid]) {
    r.currentCellId_valid = 1;
    r.currentCellId.airInterfaceType = airFromEngine(get<uint32_t>(ind, o::kCellType));
    r.currentCellId.id1 = get<uint32_t>(ind, o::kCellIds);
    r.currentCellId.id2 = get<uint32_t>(ind, o::kCellIds + 4);
    r.currentCellId.id3 = get<uint32_t>(ind, o::kCellIds + 8);
    r.currentCellId.id4 = get<uint32_t>(ind, o::kCellIds + 12);
    LOC_LOGD("current cell %d %u %u %u %u", (int)r.currentCellId.airInterfaceType, (unsigned)r.currentCellId.id1,
             (unsigned)r.currentCellId.id2, (unsigned)r.currentCellId.id3, (unsigned)r.currentCellId.id4);
  }
  if (ind[o::kDataTypesValid]) {
    r.requestedDataTypes_valid = 1;
    r.requestedDataTypes = ind[o::kDataTypes];
    LOC_LOGD("requested data types %u", (unsigned)r.requestedDataTypes);
  }
  if (ind[o::kRegionVersionValid]) {
    r.restrictedRegionVersion_valid = 1;
    r.restrictedRegionVersion = ind[o::kRegionVersion];
    LOC_LOGD("restricted region version %u", (unsigned)r.restrictedRegionVersion);
  }
  if (ind[o::kBestValid]) {
    r.bsBestPosition.valid = 1;
    r.bsBestPosition.latitude = get<double>(ind, o::kBestLat);
    r.bsBestPosition.longitude = get<double>(ind, o::kBestLon);
    memcpy(r.bsBestPosition.values, ind + o::kBestValues, sizeof r.bsBestPosition.values);
    memcpy(r.bsBestPosition.source, ind + o::kBestSource, sizeof r.bsBestPosition.source);
    LOC_LOGD("best bs position valid");
  }
}

bool convertOrvikWwanBsObsList(const uint8_t *ind, OrvikWwanBsObsList &list) {
  namespace o = loc_nexo::orvik_obs;
  memset(&list, 0, sizeof list);
  if (get<uint32_t>(ind, o::kStatus) != 0) return false;
  uint32_t n = get<uint32_t>(ind, o::kCount);
  if (n > ORVIK_WWAN_MAX_CELLS) n = ORVIK_WWAN_MAX_CELLS;
  list.count = n;
  for (uint32_t i = 0; i < n; i++) {
    const uint8_t *e = ind + o::kEntries + i * loc_nexo::kOrvikObsEntryBytes;
    OrvikWwanBsObs &b = list.obs[i];
    b.validMask = get<uint32_t>(e, o::kValid);
    b.modemWord = get<uint32_t>(e, o::kModemWord);
    b.airInterfaceType = airFromEngine(get<uint32_t>(e, o::kType));
    b.id1 = get<uint32_t>(e, o::kIds);
    b.id2 = get<uint32_t>(e, o::kIds + 4);
    b.id3 = get<uint32_t>(e, o::kIds + 8);
    b.id4 = get<uint32_t>(e, o::kIds + 12);
    b.obsValue32 = get<uint32_t>(e, o::kValue32);
    b.obsValue16 = (int16_t)(get<uint32_t>(e, o::kValue16) & 0xffff);
    if (b.validMask & ORVIK_OBS_GPS_WEEK) b.gpsWeek = get<uint16_t>(e, o::kGpsWeek);
    if (b.validMask & ORVIK_OBS_GPS_MSEC) b.gpsTimeOfWeekMs = get<uint32_t>(e, o::kGpsMs);
    if (b.validMask & ORVIK_OBS_LATITUDE) b.latitude = get<double>(e, o::kLat);
    if (b.validMask & ORVIK_OBS_LONGITUDE) b.longitude = get<double>(e, o::kLon);
    if (b.validMask & ORVIK_OBS_HOR_UNC) b.horUnc = get<float>(e, o::kHunc);
    if (b.validMask & ORVIK_OBS_ALTITUDE) b.altitude = get<float>(e, o::kAlt);
    if (b.validMask & ORVIK_OBS_ALT_UNC) b.altUnc = get<float>(e, o::kAltUnc);
    memcpy(b.locationSource, e + o::kSource, sizeof b.locationSource);
  }
  return true;
}

bool convertOrvikWwanCellIdList(const uint8_t *ind, OrvikWwanCellIdList &list) {
  namespace o = loc_nexo::orvik_cells;
  memset(&list, 0, sizeof list);
  if (get<uint32_t>(ind, o::kStatus) != 0) return false;
  uint32_t n = get<uint32_t>(ind, o::kCount);
  if (n > ORVIK_WWAN_MAX_CELLS) n = ORVIK_WWAN_MAX_CELLS;
  list.count = n;
  for (uint32_t i = 0; i < n; i++) {
    const uint8_t *e = ind + o::kEntries + i * loc_nexo::kOrvikCellEntryBytes;
    list.cells[i].airInterfaceType = airFromEngine(get<uint32_t>(e, 0));
    list.cells[i].id1 = get<uint32_t>(e, 4);
    list.cells[i].id2 = get<uint32_t>(e, 8);
    list.cells[i].id3 = get<uint32_t>(e, 12);
    list.cells[i].id4 = get<uint32_t>(e, 16);
  }
  if (ind[o::kBestValid]) {
    list.bestPosition.valid = 1;
    list.bestPosition.latitude = get<double>(ind, o::kBestLat);
    list.bestPosition.longitude = get<double>(ind, o::kBestLon);
    memcpy(list.bestPosition.values, ind + o::kBestValues, sizeof list.bestPosition.values);
    memcpy(list.bestPosition.source, ind + o::kBestSource, sizeof list.bestPosition.source);
  }
  return true;
}

void buildOrvikWwanInject(const OrvikWwanDownloadData *d, uint8_t *req) {
  namespace o = loc_nexo::orvik_inject;
  using loc_nexo::put;
  memset(req, 0, loc_nexo::kOrvikWwanInjectBytes);
  if (!d) return;
  put<int32_t>(req, o::kStatus, d->downloadStatus);
  if ((req[o::kCcValid] = d->clientControlsValid)) put<uint16_t>(req, o::kCc, d->clientControls);
  if ((req[o::kMaxUpValid] = d->maxNumUploadCellsValid)) put<uint16_t>(req, o::kMaxUp, d->maxNumUploadCells);
  if ((req[o::kMinTimeValid] = d->minTimeBtwRequestsValid)) put<uint16_t>(req, o::kMinTime, d->minTimeBtwRequests);
  if ((req[o::kRegionVersionValid] = d->restrictedRegionVersionValid)) req[o::kRegionVersion] = d->restrictedRegionVersion;
  if ((req[o::kMaxDownValid] = d->maxNumDownloadCellsValid)) put<uint16_t>(req, o::kMaxDown, d->maxNumDownloadCells);
  if ((req[o::kMaxReqValid] = d->maxNumRequestsPerDayValid)) put<uint16_t>(req, o::kMaxReq, d->maxNumRequestsPerDay);
  if ((req[o::kPosDeltaValid] = d->posDeltaTimeThresholdValid))
    put<uint32_t>(req, o::kPosDelta, d->posDeltaTimeThreshold);
  if ((req[o::kRegionsValid] = d->restrictedRegionListValid)) {
    const uint32_t n = d->numRestrictedRegions < ORVIK_WWAN_MAX_REGIONS ? d->numRestrictedRegions : ORVIK_WWAN_MAX_REGIONS;
    put<uint32_t>(req, o::kRegionCount, n);
    for (uint32_t i = 0; i < n; i++) {
      uint8_t *e = req + o::kRegions + 12 * i;
      e[0] = d->regions[i].mncValid;
      put<uint32_t>(e, 4, d->regions[i].mcc);
      put<uint32_t>(e, 8, d->regions[i].mnc);
    }
  }
  const uint32_t n = d->numCells < ORVIK_WWAN_MAX_CELLS ? d->numCells : ORVIK_WWAN_MAX_CELLS;
  put<uint32_t>(req, o::kCellCount, n);
  for (uint32_t i = 0; i < n; i++) {
    const OrvikWwanCell &c = d->cells[i];
    uint8_t *e = req + o::kCells + i * loc_nexo::kOrvikInjectCellBytes;
    put<uint32_t>(e, o::kCellValid, c.validMask);
    put<uint32_t>(e, o::kCellType, airToEngine(c.airInterfaceType));
    put<uint32_t>(e, o::kCellIds, c.id1);
    put<uint32_t>(e, o::kCellIds + 4, c.id2);
    put<uint32_t>(e, o::kCellIds + 8, c.id3);
    put<uint32_t>(e, o::kCellIds + 12, c.id4);
    put<double>(e, o::kCellLat, c.latitude);
    put<double>(e, o::kCellLon, c.longitude);
    put<float>(e, o::kCellHunc, c.horUnc);
    if (c.validMask & 0x1) put<float>(e, o::kCellAlt, c.altitude);
    if (c.validMask & 0x2) put<float>(e, o::kCellAltUnc, c.altUnc);
    if (c.validMask & 0x4) e[o::kCellByte] = c.byteField;
    if (c.validMask & 0x8) put<uint32_t>(e, o::kCellWord, c.wordField);
  }
  req[o::kSecondValid] = 1;
  put<uint32_t>(req, o::kSecondCount, n);
  for (uint32_t i = 0; i < n; i++) put<uint32_t>(req, o::kSecond + 4 * i, 4);
}

uint32_t RavelApiV02::enableOrvikWwan() { return orvikSwitch(clientHandle, 1); }
uint32_t RavelApiV02::disableOrvikWwan() { return orvikSwitch(clientHandle, 0); }

uint32_t RavelApiV02::getOrvikWwanBsObsList(OrvikWwanBsObsList &list) {
  uint8_t req[loc_nexo::kOrvikWwanListReqBytes] = {1, 0, 1, 0};
  auto *ind = static_cast<uint8_t *>(calloc(1, loc_nexo::kOrvikWwanBsObsIndBytes));
  if (!ind) return 1;
  uint32_t st = loc_sync_send_req(clientHandle, loc_nexo::kOrvikWwanBsObsList, req, 1000, loc_nexo::kOrvikWwanBsObsList, ind);
  const bool ok = st == eLOC_CLIENT_SUCCESS && convertOrvikWwanBsObsList(ind, list);
  free(ind);
  if (!ok) LOC_LOGE("getOrvikWwanBsObsList failed, status %s", loc_get_v02_client_status_name(st));
  return ok ? 0 : 1;
}

uint32_t RavelApiV02::getOrvikWwanCellIdList(OrvikWwanCellIdList &list) {
  uint8_t req[loc_nexo::kOrvikWwanListReqBytes] = {1, 0, 1, 0};
  uint8_t ind[loc_nexo::kOrvikWwanCellIdIndBytes] = {};
  uint32_t st = loc_sync_send_req(clientHandle, loc_nexo::kOrvikWwanCellIdList, req, 1000, loc_nexo::kOrvikWwanCellIdList, ind);
  const bool ok = st == eLOC_CLIENT_SUCCESS && convertOrvikWwanCellIdList(ind, list);
  if (!ok) LOC_LOGE("getOrvikWwanCellIdList failed, status %s", loc_get_v02_client_status_name(st));
  return ok ? 0 : 1;
}

uint32_t RavelApiV02::injectOrvikWwanData(const OrvikWwanDownloadData *data) {
  auto *req = static_cast<uint8_t *>(calloc(1, loc_nexo::kOrvikWwanInjectBytes));
  if (!req) {
    LOC_LOGE("injectOrvikWwanData: no memory");
    return 0;
  }
  buildOrvikWwanInject(data, req);
  uint8_t ind[loc_nexo::kInjectPcidIndBytes] = {};
  uint32_t st = loc_sync_send_req(clientHandle, loc_nexo::kOrvikWwanInject, req, 1000, loc_nexo::kOrvikWwanInject, ind);
  free(req);
  LOC_LOGI("injectOrvikWwanData status %s, result %u", loc_get_v02_client_status_name(st),
           (unsigned)get<uint32_t>(ind, 0));
  return 0;
}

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

// Spry: the data file goes up in parts, each answered with its number.
uint32_t RavelApiV02::injectSpryData(const char *data, uint32_t length) {
  namespace p = loc_nexo::spry_part;
  if (!data || length == 0) return 2;
  const uint32_t parts = (length - 1) / loc_nexo::kSpryPartMax + 1;
  if (parts > 0xFFFF) {
    LOC_LOGE("injectSpryData: %u bytes are more parts than a request counts", (unsigned)length);
    return 2;
  }
  auto *req = static_cast<uint8_t *>(sys_calloc(1, loc_nexo::kInjectSpryBytes));
  if (!req) {
    LOC_LOGE("injectSpryData: no memory");
    return 1;
  }
  uint32_t rc = 0;
  for (uint32_t n = 1; n <= parts && rc == 0; n++) {
    const uint32_t at = (n - 1) * loc_nexo::kSpryPartMax;
    const uint32_t len = length - at < loc_nexo::kSpryPartMax ? length - at : loc_nexo::kSpryPartMax;
    memset(req, 0, loc_nexo::kInjectSpryBytes);
    loc_nexo::put<uint32_t>(req, p::kTotalSize, length);
    loc_nexo::put<uint16_t>(req, p::kTotalParts, (uint16_t)parts);
    loc_nexo::put<uint16_t>(req, p::kPart, (uint16_t)n);
    loc_nexo::put<uint32_t>(req, p::kLength, len);
    memcpy(req + p::kData, data + at, len);
    req[p::kFormatValid] = 1;
    req[p::kFormat] = 0;
    uint8_t ind[loc_nexo::kInjectSpryIndBytes] = {};
    const uint32_t st =
        loc_sync_send_req(clientHandle, loc_nexo::kInjectSpryData, req, 1000, loc_nexo::kInjectSpryData, ind);
    if (st != eLOC_CLIENT_SUCCESS || get<uint32_t>(ind, 0) != 0 || !ind[4] || get<uint16_t>(ind, 6) != n) {
      LOC_LOGE("injectSpryData: part %u of %u failed, status %s", (unsigned)n, (unsigned)parts,
               loc_get_v02_client_status_name(st));
      rc = 1;
    }
  }
  sys_free(req);
  return rc;
}

uint32_t RavelApiV02::setSpryVersionCheck(uint32_t setting) {
  if (setting > 3) return 2;
  uint8_t req[loc_nexo::kWordBytes] = {};
  loc_nexo::put<uint32_t>(req, 0, setting);
  uint8_t ind[loc_nexo::kStatusIndBytes] = {};
  const uint32_t st = loc_sync_send_req(clientHandle, loc_nexo::kSetSpryVersionCheck, req, 1000,
                                        loc_nexo::kSetSpryVersionCheck, ind);
  return st == eLOC_CLIENT_SUCCESS && get<uint32_t>(ind, 0) == 0 ? 0 : 1;
}

uint32_t RavelApiV02::injectTime(uint64_t utcTimeMs, uint64_t referenceTimeMs, uint32_t uncertaintyMs) {
  loc_timeval tv{};
  loc_os_get_timeval(&tv);
  const uint64_t now = (uint64_t)(tv.tv_sec * 1000 + tv.tv_usec / 1000);
  uint64_t utc = utcTimeMs;
  if (now > referenceTimeMs) utc += now - referenceTimeMs;
  else LOC_LOGD("injectTime: reference %llu ms not before now %llu ms, time sent as it is",
                (unsigned long long)referenceTimeMs, (unsigned long long)now);
  uint8_t req[loc_nexo::kInjectTimeBytes] = {};
  loc_nexo::put<uint64_t>(req, 0, utc);
  loc_nexo::put<uint32_t>(req, 8, uncertaintyMs);
  uint8_t ind[loc_nexo::kStatusIndBytes] = {};
  const uint32_t st =
      loc_sync_send_req(clientHandle, loc_nexo::kInjectTime, req, 1000, loc_nexo::kInjectTime, ind);
  return st == eLOC_CLIENT_SUCCESS && get<uint32_t>(ind, 0) == 0 ? 0 : 1;
}

void convertSpryServers(const uint8_t *ind, char urls[3][loc_nexo_url_bytes + 1]) {
  namespace s = loc_nexo::servers;
  for (uint32_t i = 0; i < 3; i++) urls[i][0] = 0;
  if (!ind || !ind[s::kValid]) return;
  const uint32_t n = ind[s::kCount] < loc_nexo::kSpryUrlsMax ? ind[s::kCount] : loc_nexo::kSpryUrlsMax;
  for (uint32_t i = 0; i < n; i++) {
    const uint8_t *u = ind + s::kUrls + i * loc_nexo::kSpryUrlBytes;
    const size_t len = strnlen(reinterpret_cast<const char *>(u), loc_nexo::kSpryUrlBytes);
    memcpy(urls[i], u, len);
    urls[i][len] = 0;
  }
}

uint32_t RavelApiV02::requestSpryServers() {
  auto *ind = static_cast<uint8_t *>(sys_calloc(1, loc_nexo::kSpryServersBytes));
  if (!ind) return 1;
  const uint32_t st =
      loc_sync_send_req(clientHandle, loc_nexo::kGetSpryServers, nullptr, 1000, loc_nexo::kGetSpryServers, ind);
  uint32_t rc = 1;
  if (st == eLOC_CLIENT_SUCCESS && get<uint32_t>(ind, loc_nexo::servers::kStatus) == 0 &&
      ind[loc_nexo::servers::kValid] && ind[loc_nexo::servers::kCount]) {
    char urls[3][loc_nexo_url_bytes + 1];
    convertSpryServers(ind, urls);
    onReceiveSpryServers(urls[0], urls[1], urls[2]);
    rc = 0;
  } else {
    LOC_LOGE("requestSpryServers failed, status %s", loc_get_v02_client_status_name(st));
  }
  sys_free(ind);
  return rc;
}

uint32_t RavelApiV02::requestSpryConfigInfo(uint32_t options, uint32_t source) {
  namespace c = loc_nexo::spry_cfg;
  uint8_t req[loc_nexo::kWordBytes] = {};
  loc_nexo::put<uint32_t>(req, 0, (options & 0x1) ? 1 : 0);
  auto *ind = static_cast<uint8_t *>(sys_calloc(1, loc_nexo::kSpryConfigIndBytes));
  // Each string is cut at its entry's end, so none reads past the message.
  static char names[6][loc_nexo_url_bytes + 1];  // only the message task asks
  memset(names, 0, sizeof names);
  const char *ntp[3] = {names[0], names[1], names[2]};
  const char *spry[3] = {names[3], names[4], names[5]};
  if (!ind) {
    onReceiveSpryConfigInfo(1, source, 0, 0, 0, 0, 0, ntp, spry);
    return 1;
  }
  const uint32_t st =
      loc_sync_send_req(clientHandle, loc_nexo::kGetSpryConfigInfo, req, 1000, loc_nexo::kGetSpryConfigInfo, ind);
  const uint32_t status = get<uint32_t>(ind, c::kStatus), mask = get<uint32_t>(ind, c::kMask);
  uint32_t rc = 1;
  if (st == eLOC_CLIENT_SUCCESS && status == 0 && mask != 0) {
    for (uint32_t i = 0; i < 3; i++) {
      if (mask & 0x8)
        memcpy(names[i], ind + c::kNtp + i * loc_nexo::kSpryUrlBytes, loc_nexo::kSpryUrlBytes);
      if (mask & 0x4)
        memcpy(names[3 + i], ind + c::kSpry + i * loc_nexo::kSpryUrlBytes, loc_nexo::kSpryUrlBytes);
    }
    onReceiveSpryConfigInfo(0, source, mask, (mask & 0x1) ? get<uint16_t>(ind, c::kAbsAge) : 0,
                            (mask & 0x2) ? get<uint64_t>(ind, c::kRelAge) : 0,
                            (mask & 0x10) ? ind[c::kTimeRequest] : 0,
                            (mask & 0x20) ? get<uint16_t>(ind, c::kPrefAge) : 0,
                            ntp, spry);
    rc = 0;
  } else if (st == eLOC_CLIENT_SUCCESS && status == 11) {
    LOC_LOGD("requestSpryConfigInfo: the engine has no Spry configuration");
    onReceiveSpryConfigInfo(3, source, 0, 0, 0, 0, 0, ntp, spry);
  } else {
    LOC_LOGE("requestSpryConfigInfo failed, status %s, ind status %u", loc_get_v02_client_status_name(st),
             (unsigned)status);
    onReceiveSpryConfigInfo(1, source, 0, 0, 0, 0, 0, ntp, spry);
  }
  sys_free(ind);
  return rc;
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

void RavelApiV02::eventCb(locClientHandleType, uint32_t id, const void *payload) {
  const auto *ind = static_cast<const uint8_t *>(payload);
  switch (id) {
  case loc_nexo::kPositionReport: {
    Location l;
    LocationExtended e;
    uint32_t status = 0;
    if (!convertPositionReport(ind, loc_nexo::kPositionBytes, l, e, status)) return;
    LocMsg *m = new MsgReportLocation(this, l, e, status);
    if (m) sendMsg(m);
    else LOC_LOGE("no memory for a position report");
    return;
  }
  case loc_nexo::kGeofenceBreach: {
    uint32_t gf = 0;
    Location l;
    uint8_t type = 4;
    if (!convertGeofenceBreach(ind, loc_nexo::kBreachBytes, gf, l, type)) return;
    LocMsg *m = new MsgGeofenceBreach(this, gf, l, type, loc_os_get_time_sec());
    if (m) sendMsg(m);
    else LOC_LOGE("no memory for a geofence breach");
    return;
  }
  case loc_nexo::kDistanceTrackingPosition: {
    Location l;
    if (!convertDistancePosition(ind, loc_nexo::kDistancePositionBytes, l)) return;
    LocationExtended e;
    memset(&e, 0, sizeof e);
    e.size = sizeof e;
    LocMsg *m = new MsgReportLocation(this, l, e, 0);
    if (m) sendMsg(m);
    else LOC_LOGE("no memory for a distance-tracking position");
    return;
  }
  case loc_nexo::kBatchFull:
    handleBatchFullEvent(get<uint32_t>(ind, 0));
    return;
  case loc_nexo::kSvReport: {
    auto *r = static_cast<GnssSvReport *>(calloc(1, sizeof(GnssSvReport)));
    if (!r) {
      LOC_LOGE("Memory allocation failed for SV info");
      return;
    }
    if (convertSvReport(ind, loc_nexo::kSvBytes, *r)) {
      LocMsg *m = new MsgReportSv(this, *r);
      if (m) sendMsg(m);
      else LOC_LOGE("Memory allocation failed for SV info");
    }
    free(r);
    return;
  }
  case loc_nexo::kNmea: {
    const char *s = nullptr;
    uint32_t n = 0;
    if (!convertNmea(ind, loc_nexo::kNmeaBytes, s, n)) return;
    LOC_LOGD("Sending NMEA string: %s", s);
    auto *m = new MsgReportNmea(this, s, n);
    if (m && m->mNmea) sendMsg(m);
    else delete m;
    return;
  }
  case loc_nexo::kOrvikWwanDataService: {
    LOC_LOGI("Got Orvik WWAN service Req");
    auto *r = static_cast<OrvikWwanDataServiceRequest *>(calloc(1, sizeof(OrvikWwanDataServiceRequest)));
    if (!r) {
      LOC_LOGE("no memory for an Orvik WWAN service request");
      return;
    }
    convertOrvikWwanDataService(ind, *r);
    LocMsg *m = new MsgReportOrvikWwanDataService(this, r);
    if (m) sendMsg(m);
    else free(r);
    return;
  }
  case loc_nexo::kTimeRequest:
    // The engine's asks for assistance reach the adapters on this thread.
    onEngineRequestTime();
    return;
  case loc_nexo::kSpryDataRequest: {
    char urls[3][loc_nexo_url_bytes + 1];
    convertSpryServers(ind, urls);
    onReceiveSpryServers(urls[0], urls[1], urls[2]);
    onEngineRequestSpryData();
    return;
  }
  default: LOC_LOGD("eventCb: indication 0x%x ignored", (unsigned)id);
  }
}

void RavelApiV02::errorCb(locClientHandleType, uint32_t error) {
  if (error != kLocClientServiceRestart) return;
  handleEngineDownEvent();
  handleEngineUpEvent();
}

}  // namespace ravel_core
