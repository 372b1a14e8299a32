// The first byte picks an indication id (some the client does not know)
// or the status sentence parser,
// the rest is its TLVs as the modem would send them. Whatever the bytes,
// the decoder answers 0 or a codec status and the conversion stays inside
// the record it is given (exact-size allocations, so ASan sees a step past
// them); what it reports lies on the globe with no negative accuracy.
#include "loc_ind_fuzz.h"

#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include "loc_api_v02.h"
#include "loc_client.h"
#include "loc_nexo_v02.h"
#include "system_status.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

const uint16_t kIds[] = {loc_nexo::kPositionReport, loc_nexo::kNmea,           loc_nexo::kSvReport,
                         loc_nexo::kGetSupportedFeatures, loc_nexo::kGeofenceBreach, loc_nexo::kAddGeofence,
                         loc_nexo::kRemoveGeofence, loc_nexo::kInjectPcid,    loc_nexo::kBatchFull,
                         loc_nexo::kReadBatch,      loc_nexo::kStartBatching, loc_nexo::kSpryDataRequest,
                         loc_nexo::kGetSpryServers, loc_nexo::kTimeRequest,   loc_nexo::kGetSpryConfigInfo,
                         loc_nexo::kInjectSpryData, loc_nexo::kGetBackoffTime, 0x7777,
                         // After the seeds' ids, so that their first bytes keep their meaning.
                         loc_nexo::kDistanceTrackingPosition, loc_nexo::kGetZppFix,
                         loc_nexo::kGetBestAvailablePosition, loc_nexo::kStartDistanceTracking,
                         loc_nexo::kGetEnergyConsumed};

bool on_globe(const Location &l) {
  if (!(l.flags & LOCATION_HAS_LAT_LONG_BIT)) return true;
  return l.latitude >= -90 && l.latitude <= 90 && l.longitude >= -180 && l.longitude <= 180;
}

}  // namespace

void loc_ind_fuzz_input(const uint8_t *data, size_t size) {
  if (size < 1 || size > 20000) return;
  if (data[0] % 8 == 7) {
    // The rest as a status sentence after "$PQWM1": parsed or refused, and
    // each list never past its five items.
    static int owner;
    ravel_core::SystemStatus *ss = ravel_core::SystemStatus::getInstance(&owner);
    std::string text = "$PQWM1" + std::string(reinterpret_cast<const char *>(data + 1), size - 1);
    ss->setNmeaString(text.c_str(), (uint32_t)text.size());
    ravel_core::SystemStatusReports r;
    ss->getReport(r, false);
    check(r.mTimeAndClock.size() <= ravel_core::SystemStatus::kMaxItems);
    check(r.mRfAndParams.size() <= ravel_core::SystemStatus::kMaxItems);
    return;
  }
  const uint16_t id = kIds[data[0] % (sizeof kIds / sizeof kIds[0])];
  const uint32_t size_known = locClientGetSizeAndTypeByIndId(id, nullptr);
  uint32_t len = 0;
  const int32_t lrc = nexo_idl_get_message_c_struct_len(&loc_nexo::idl::kService, NEXO_IDL_INDICATION, id, &len);
  check((lrc == 0) == (size_known != 0));
  if (lrc != 0) return;
  check(len == size_known);
  const uint32_t n = (uint32_t)size - 1;
  std::unique_ptr<uint8_t[]> wire(new uint8_t[n ? n : 1]);
  memcpy(wire.get(), data + 1, n);
  std::unique_ptr<uint8_t[]> s(new uint8_t[len]());
  const int32_t rc = nexo_idl_message_decode(&loc_nexo::idl::kService, NEXO_IDL_INDICATION, id,
                                             n ? wire.get() : nullptr, n, s.get(), len);
  // Decoded or not, the record's bytes go through the conversions.
  (void)rc;
  Location l;
  LocationExtended e;
  uint32_t status = 0;
  if (id == loc_nexo::kPositionReport && ravel_core::convertPositionReport(s.get(), len, l, e, status)) {
    check(status <= 4);
    if (l.flags & LOCATION_HAS_LAT_LONG_BIT) check(l.latitude >= -90 && l.latitude <= 90 && l.longitude >= -180 && l.longitude <= 180);
    if (l.flags & LOCATION_HAS_ACCURACY_BIT) check(l.accuracy >= 0);
  }
  uint32_t gf = 0;
  uint8_t type = 0;
  if (id == loc_nexo::kGeofenceBreach && ravel_core::convertGeofenceBreach(s.get(), len, gf, l, type)) {
    check(type == 0 || type == 1 || type == 4);
    if (l.flags & LOCATION_HAS_LAT_LONG_BIT) check(l.latitude >= -90 && l.latitude <= 90 && l.longitude >= -180 && l.longitude <= 180);
    if (l.flags & LOCATION_HAS_ACCURACY_BIT) check(l.accuracy >= 0);
  }
  if (id == loc_nexo::kSpryDataRequest || id == loc_nexo::kGetSpryServers) {
    // Each URL ends inside its own entry.
    char urls[3][loc_nexo_url_bytes + 1];
    ravel_core::convertSpryServers(s.get(), urls);
    for (auto &u : urls) check(strlen(u) <= loc_nexo_url_bytes);
  }
  if (id == loc_nexo::kDistanceTrackingPosition && ravel_core::convertDistancePosition(s.get(), len, l)) {
    check(on_globe(l));
    if (l.flags & LOCATION_HAS_ACCURACY_BIT) check(l.accuracy >= 0);
  }
  if (id == loc_nexo::kGetZppFix) {
    const uint32_t rc = ravel_core::convertZppFix(s.get(), len, l);
    check(rc == 0 || rc == 1 || rc == 12);
    check(on_globe(l) && (rc == 0) == ((l.flags & 0x11) == 0x11) && !(l.accuracy < 0));
  }
  if (id == loc_nexo::kGetBestAvailablePosition) {
    const uint8_t rc = ravel_core::convertBestAvailablePosition(s.get(), len, l);
    check(rc == 0 || rc == 1 || rc == 11);
    check(on_globe(l) && (rc == 0) == ((l.flags & 0x11) == 0x11) && !(l.accuracy < 0));
  }
  if (id == loc_nexo::kSvReport) {
    std::unique_ptr<GnssSvReport> r(new GnssSvReport());
    if (ravel_core::convertSvReport(s.get(), len, *r)) check(r->count < GNSS_SV_MAX);
  }
  if (id == loc_nexo::kNmea) {
    const char *text = nullptr;
    uint32_t tl = 0;
    if (ravel_core::convertNmea(s.get(), len, text, tl)) check(tl <= loc_nexo::kNmeaExpandedMax && text);
  }
}
