// Spry: its data file injected in parts, its version check, and the servers
// and configuration asked of the engine.
#include "loc_api_v02_internal.h"

#include <string.h>

#include "loc_platform.h"
#include "loc_log.h"

namespace ravel_core {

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

}  // namespace ravel_core
