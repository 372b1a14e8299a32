// The Orvik WWAN service: its switch, the cell observations and cell lists the
// engine reports, and the downloaded data injected back.
#include "loc_api_v02_internal.h"

#include <string.h>

#include "loc_log.h"

namespace ravel_core {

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

}  // namespace ravel_core
