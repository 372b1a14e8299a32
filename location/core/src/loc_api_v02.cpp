// The NEXO location engine: client lifetime and event registration, fix
// sessions, and the indications turned into report messages. Requests run
// on the location message task; indications arrive on the NEXO callback
// thread and only post messages from there.
#include "loc_api_v02_internal.h"

#include <stdlib.h>
#include <string.h>

#include "loc_platform.h"
#include "loc_log.h"

namespace ravel_core {
namespace {

// The cookie is the engine pointer that open gave to locClientOpen as this; the cast back is right
// only while that stays so.
void globalEventCb(locClientHandleType client, uint32_t id, const void *payload, void *cookie) {
  if (!cookie) {
    LOC_LOGE("globalEventCb: no engine");
    return;
  }
  static_cast<RavelApiV02 *>(cookie)->eventCb(client, id, payload);
}

// Answers take one of two ways: the best available position becomes a report through
// bestAvailablePositionCb, and the others go to the sync layer, where loc_sync_send_req waits for
// them.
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

}  // namespace

void loc_api_v02_register() { setLocApiMaker(make_v02); }

// Keeps its own copy, since nmea points into the indication's payload (see convertNmea). If malloc
// fails, mNmea is null while mLength still holds the length, so test mNmea before sending or
// reading the message.
MsgReportNmea::MsgReportNmea(RavelApiBase *api, const char *nmea, uint32_t length)
    : mLocApi(api), mNmea(static_cast<char *>(malloc(length + 1))), mLength(length) {
  if (!mNmea) return;
  memcpy(mNmea, nmea, length);
  mNmea[length] = '\0';
}
MsgReportNmea::~MsgReportNmea() { free(mNmea); }

RavelApiV02::RavelApiV02(const MsgTask *task, uint32_t excludedMask, ContextBase *context)
    : RavelApiBase(task, excludedMask, context) {
  // Must come before open, which sends a sync request as soon as it has a client.
  loc_sync_req_init();
}

RavelApiV02::~RavelApiV02() { close(); }

// Takes out the event bits that are wanted only while a fix session runs. mNexoMask keeps the
// unfiltered mask, so the same mask can be registered again when mInSession changes: 0x105 goes
// out as 0x100 when idle and as 0x105 in a session.
uint64_t RavelApiV02::filterEventMask(uint64_t mask) const {
  if (!mInSession) mask &= ~(uint64_t)(0x1 | 0x2 | 0x4 | 0x40 | 0x4000);
  return mask;
}

// Changes neither mMask nor mNexoMask. The callers that change the mask store the new one only
// after this returns true, so a refused registration can be tried again.
bool RavelApiV02::registerEventMask(uint64_t mask) {
  mask = filterEventMask(mask);
  LOC_LOGD("registerEventMask: 0x%x", (unsigned)mask);
  return locClientRegisterEventMask(clientHandle, mask);
}

// Opens the client on the first call and only widens the mask on later ones. Returns 0 on success
// and 101 on failure.
uint32_t RavelApiV02::open(uint32_t mask) {
  // Excluded bits are taken from the request, not from what is already held: with mMask 0x2, a
  // request of 0x5 and 0x4 excluded, the result is 0x3.
  const uint32_t newMask = mMask | (mask & ~mExcludedMask);
  const uint64_t nexoMask = convertEventMask(newMask);
  if (!clientHandle) {
    // Shutdown is checked only where a new client would be opened, so a late call can't bring the
    // engine back.
    if (mShutDown) {
      LOC_LOGE("open: the engine is shut down");
      return 101;
    }
    loc_client_callbacks cbs{sizeof(loc_client_callbacks), globalEventCb, globalRespCb, globalErrorCb};
    const uint64_t filtered = filterEventMask(nexoMask);
    // The 64-bit mask travels as two halves, low word first. It is filtered here because this path
    // doesn't go through registerEventMask.
    uint32_t st = locClientOpen((uint32_t)filtered, (uint32_t)(filtered >> 32), &cbs, &clientHandle, this);
    if (st != eLOC_CLIENT_SUCCESS) {
      LOC_LOGE("locClientOpen failed, status = %s", loc_get_v02_client_status_name(st));
      clientHandle = nullptr;
      mMask = 0;
      mNexoMask = 0;
      return 101;
    }
    // Both masks are stored before handleEngineUpEvent runs, so whatever it sets off already finds
    // the client open with its mask.
    mMask = newMask;
    mNexoMask = nexoMask;
    uint8_t features[loc_nexo::kFeaturesBytes] = {};
    uint8_t req = 0;
    // The features are only logged. If this request fails, open still succeeds.
    if (loc_sync_send_req(clientHandle, loc_nexo::kGetSupportedFeatures, &req, 1000, loc_nexo::kGetSupportedFeatures,
                          features) == eLOC_CLIENT_SUCCESS &&
        get<uint32_t>(features, 0) == 0) {
      // The count comes from the message, so it is capped at kFeaturesMax before it indexes the
      // features array.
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

// The handle, mask and session flag are cleared even if locClientClose fails, so a later open
// starts from an empty mask with a new client. With no client open this returns 0, which lets the
// destructor call it at any point.
uint32_t RavelApiV02::close() {
  uint32_t rc = 0;
  if (clientHandle && locClientClose(&clientHandle) != eLOC_CLIENT_SUCCESS) rc = 101;
  clientHandle = nullptr;
  mMask = 0;
  mInSession = 0;
  return rc;
}

// Adding bits goes through open, which leaves out excluded bits and opens the client if there is
// none. Removing bits needs an open client and gives 101 without one.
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

// Shared by tracking and single shots. An optional field counts only when its valid byte is set;
// the request starts zeroed, so whatever isn't filled in below is marked absent. Returns 0 once
// the start request is accepted; the fixes themselves arrive later through eventCb.
uint32_t RavelApiV02::startFix(uint32_t accuracy, uint32_t intervalMs, bool singleShot, uint32_t timeoutMs) {
  namespace s = loc_nexo::start;
  // Set before registering, because filterEventMask would otherwise strip the very events that
  // carry the session's fixes. The failure paths below set it back.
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
  // The engine counts accuracy from 1: 0, 1 and 2 become 1, 2 and 3, and larger values are held at
  // 3.
  loc_nexo::put<uint32_t>(req, s::kAccuracy, accuracy <= 2 ? accuracy + 1 : 3);
  req[s::kConfigValid] = 1;
  loc_nexo::put<uint32_t>(req, s::kConfig, 1);
  if (!singleShot) {
    req[s::kIntervalValid] = 1;
    loc_nexo::put<uint32_t>(req, s::kInterval, intervalMs);
  }
  req[s::kPowerValid] = 1;
  loc_nexo::put<uint32_t>(req, s::kPower, 2);
  // The interval goes into a second field as well for tracking. A single shot has no interval and
  // sends its timeout instead.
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

// If the stop request is refused, the session still counts as running and its events stay
// registered.
uint32_t RavelApiV02::stopFix() {
  uint8_t session = 1;
  if (locClientSendReq(clientHandle, loc_nexo::kStop, &session) != eLOC_CLIENT_SUCCESS) return 1;
  // Cleared before registering, so that filterEventMask now drops the session-only events; in the
  // other order they would keep coming.
  mInSession = 0;
  return registerEventMask(mNexoMask) ? 0 : 1;
}
// Sends the fence and waits up to 1000 ms for the engine's answer. geofenceId is written only on
// success, so the caller must not use it when this returns 1.
uint32_t RavelApiV02::addGeofence(uint32_t &geofenceId, uint32_t transactionId, const GeofenceOption &o,
                                  const GeofenceInfo &info, uint8_t confidence) {
  namespace a = loc_nexo::add_gf;
  uint8_t req[loc_nexo::kAddGeofenceBytes] = {};
  loc_nexo::put<uint32_t>(req, a::kTransaction, transactionId);
  loc_nexo::put<double>(req, a::kLat, info.latitude);
  loc_nexo::put<double>(req, a::kLon, info.longitude);
  // A radius past the field's range is cut to it, not wrapped round.
  const double radius = info.radius >= 4294967295.0 ? 4294967295.0 : info.radius;
  // A negative or NaN radius fails the comparison and is sent as 0; fractions are cut off, so 12.9
  // becomes 12.
  loc_nexo::put<uint32_t>(req, a::kRadius, radius > 0 ? (uint32_t)radius : 0);
  req[a::kBreachMask] = (uint8_t)(((o.breachTypeMask & 0x1) ? 1 : 0) | ((o.breachTypeMask & 0x2) ? 2 : 0));
  req[a::kIncludePosition] = 1;
  req[a::kResponsivenessValid] = 1;
  loc_nexo::put<uint32_t>(req, a::kResponsiveness, 5);
  req[a::kConfidenceValid] = 1;
  // A confidence outside 1 to 3 is sent as 1.
  loc_nexo::put<uint32_t>(req, a::kConfidence, confidence >= 1 && confidence <= 3 ? confidence : 1);
  req[a::kCustomRespValid] = 1;
  // Whole seconds from milliseconds, rounded down but never below 1: 4500 gives 4 and 300 gives 1.
  loc_nexo::put<uint16_t>(req, a::kCustomResp, o.responsiveness < 1000 ? 1 : (uint16_t)(o.responsiveness / 1000));
  if (o.dwellTime) {
    req[a::kDwellTimeValid] = 1;
    loc_nexo::put<uint32_t>(req, a::kDwellTime, o.dwellTime);
    req[a::kDwellTypeValid] = 1;
    // Dwell has its own two-bit field, so bits 0x4 and 0x8 move down to 1 and 2: a breachTypeMask
    // of 0xC gives 3. With no dwell time neither dwell field is marked valid, and these bits have
    // no effect.
    req[a::kDwellType] = (uint8_t)(((o.breachTypeMask & 0x4) ? 1 : 0) | ((o.breachTypeMask & 0x8) ? 2 : 0));
  }
  uint8_t ind[loc_nexo::kAddGeofenceIndBytes] = {};
  uint32_t st = loc_sync_send_req(clientHandle, loc_nexo::kAddGeofence, req, 1000, loc_nexo::kAddGeofence, ind);
  namespace r = loc_nexo::add_gf_ind;
  // Three things must hold: the request got its answer, the engine reports status 0, and the
  // answer really carries an identifier. ind starts zeroed, so after a failed send the logged ind
  // status may be just 0.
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
  // 0 stands for "no identifier" in getPcid, so it is never sent. The result 2 tells this case
  // from an engine failure, which gives 1.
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
uint32_t RavelApiV02::injectTime(uint64_t utcTimeMs, uint64_t referenceTimeMs, uint32_t uncertaintyMs) {
  loc_timeval tv{};
  loc_os_get_timeval(&tv);
  const uint64_t now = (uint64_t)(tv.tv_sec * 1000 + tv.tv_usec / 1000);
  uint64_t utc = utcTimeMs;
  // Moves the time on by what has passed since it was taken: with a reference of 5000 ms and now
  // at 5200 ms, 200 ms are added. The test also keeps the unsigned subtraction from wrapping when
  // the reference lies ahead of now.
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
// Runs on the callback thread. Payloads are converted into records or copies here, before the
// message is posted, so the message task doesn't read the engine's buffer.
void RavelApiV02::eventCb(locClientHandleType, uint32_t id, const void *payload) {
  const auto *ind = static_cast<const uint8_t *>(payload);
  switch (id) {
  case loc_nexo::kPositionReport: {
    Location l;
    LocationExtended e;
    uint32_t status = 0;
    // False means there is nothing to report. A failed session still returns true, with an empty
    // location and its status, and is posted like a fix.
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
    // This indication yields only a Location, so the extended record goes out empty apart from its
    // size.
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
    // The report is freed here whether or not it was converted and posted.
    free(r);
    return;
  }
  case loc_nexo::kNmea: {
    const char *s = nullptr;
    uint32_t n = 0;
    if (!convertNmea(ind, loc_nexo::kNmeaBytes, s, n)) return;
    LOC_LOGD("Sending NMEA string: %s", s);
    auto *m = new MsgReportNmea(this, s, n);
    // The message can exist without its text when its malloc failed; it is then deleted rather
    // than sent.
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
    // The message gets the pointer itself, so r is freed here only when no message could be made.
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
    // The servers are passed on before the data request, so they are known by the time the
    // adapters act on it. The urls array lives only until this case returns.
    onReceiveSpryServers(urls[0], urls[1], urls[2]);
    onEngineRequestSpryData();
    return;
  }
  default: LOC_LOGD("eventCb: indication 0x%x ignored", (unsigned)id);
  }
}

// Errors other than a service restart are ignored. A restart is played as down, then up, so what
// is done when the engine comes up is done again for the restarted service.
void RavelApiV02::errorCb(locClientHandleType, uint32_t error) {
  if (error != kLocClientServiceRestart) return;
  handleEngineDownEvent();
  handleEngineUpEvent();
}

}  // namespace ravel_core
