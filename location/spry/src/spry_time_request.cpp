// The Spry time request over SNTP.
#include "spry_time_request.h"

#include <string.h>

#include "loc_log.h"
#include "loc_net_iface.h"
#include "loc_platform.h"
#include "spry_config.h"
#include "spry_timer.h"
#include "zubo_socket.h"

namespace ravel_spry {

namespace {
constexpr int64_t kClockSetSecs = 315360000;
constexpr uint64_t kWeekMs = 604800000ull;
constexpr int32_t kReplyWaitMs = 30000;

int64_t local_ms(const loc_timeval &tv) { return tv.tv_sec * 1000 + tv.tv_usec / 1000; }
}  // namespace

namespace sntp {

void toTimestamp(int64_t secs, int64_t usecs, uint8_t out[8]) {
  const uint32_t s = (uint32_t)(secs + (int64_t)kUnixOffset);
  const uint32_t f = (uint32_t)((((uint64_t)usecs << 32) + 500000) / 1000000);
  for (int i = 0; i < 4; i++) {
    out[i] = (uint8_t)(s >> (24 - 8 * i));
    out[4 + i] = (uint8_t)(f >> (24 - 8 * i));
  }
}

int64_t toMs(const uint8_t in[8]) {
  uint32_t s = 0, f = 0;
  for (int i = 0; i < 4; i++) {
    s = s << 8 | in[i];
    f = f << 8 | in[4 + i];
  }
  // Rounded to the nearest millisecond: truncating lost one in a round trip
  // of a local time through a timestamp.
  return ((int64_t)s - (int64_t)kUnixOffset) * 1000 + (int64_t)(((uint64_t)f * 1000 + 0x80000000u) >> 32);
}

int64_t toMs(const uint8_t in[8], int64_t nearMs) {
  // The era (2^32 s) that puts the time within 68 years of nearMs; a clock
  // not yet set stands for 2026, so a server's time up to 2094 is read.
  constexpr int64_t kEraMs = (int64_t)(1ull << 32) * 1000, kFloorMs = 1767225600000;
  if (nearMs < kFloorMs) nearMs = kFloorMs;
  int64_t ms = toMs(in);
  if (nearMs > ms) ms += (nearMs - ms + kEraMs / 2) / kEraMs * kEraMs;
  return ms;
}

void buildRequest(uint8_t packet[kPacket], int64_t secs, int64_t usecs) {
  memset(packet, 0, kPacket);
  packet[0] = 0x23;  // leap 0, version 4, client
  toTimestamp(secs, usecs, packet + 40);
}

bool evaluate(const uint8_t request[kPacket], const uint8_t *reply, uint32_t length, int64_t t1Ms, int64_t t4Ms,
              SntpResult &out) {
  if (length < kPacket) {
    LOC_LOGE("SNTP reply of %u bytes", (unsigned)length);
    return false;
  }
  if (memcmp(reply + 24, request + 40, 8) != 0) {
    LOC_LOGE("SNTP reply to another request");
    return false;
  }
  const uint8_t version = (reply[0] >> 3) & 7, mode = reply[0] & 7;
  if (version != 4 || mode != 4) LOC_LOGI("SNTP reply version %u mode %u", version, mode);
  // The timestamps' seconds wrap every 136 years (next in 2036): each is
  // read in the era nearest the request's local time.
  const int64_t T1 = toMs(reply + 24, t1Ms), T2 = toMs(reply + 32, t1Ms), T3 = toMs(reply + 40, t1Ms);
  const int64_t rtt = t4Ms - t1Ms;
  const int64_t R = t1Ms + rtt;
  const int64_t delay = rtt - (T3 - T2);
  const int64_t offset = ((T3 - R) + (T2 - T1)) / 2;
  out.utcTimeMs = (uint64_t)(R + offset);
  out.uncertaintyMs = (uint64_t)(delay / 2);
  out.referenceTimeMs = (uint64_t)t4Ms;
  return true;
}

}  // namespace sntp

SpryTimeRequest::SpryTimeRequest(const SpryConfig *config, ISpryInfoCache *cache, LocNetIface *net)
    : mConfig(config), mCache(cache), mNet(net) {}

bool SpryTimeRequest::download(SntpResult &out) {
  uint64_t since = secondsSinceLastDownload();
  if (since >= mConfig->ntpInterval() && mCache && mCache->isConnected() && !mConfig->ntpServers().empty()) {
    SntpResult r;
    if (request(mConfig->ntpServers()[0].c_str(), r, mNet)) {
      mSntpUtcMs = r.utcTimeMs;
      mSntpUncertaintyMs = r.uncertaintyMs;
      mSntpReferenceMs = r.referenceTimeMs;
      mLastDownloadSecs = (uint64_t)loc_os_get_time_sec();
    }
  } else {
    LOC_LOGD("no SNTP exchange: %llu s since the last, connected %d",
             (unsigned long long)since, mCache ? (int)mCache->isConnected() : 0);
  }
  since = secondsSinceLastDownload();
  if (since >= mConfig->ntpInterval()) return false;
  out.utcTimeMs = mSntpUtcMs;
  out.referenceTimeMs = mSntpReferenceMs;
  out.uncertaintyMs = mSntpUncertaintyMs;
  return true;
}

int SpryTimeRequest::request(const char *host, SntpResult &result, LocNetIface *net) {
  LOC_LOGI("Resolving hostname for SNTP server %s.", host);
  uint8_t addr[4];
  if (LocNetIface::LocNetIface_gethostbyname(net, host, addr) != 0) {
    LOC_LOGE("DNS resolution on %s failed..", host);
    return 0;
  }
  const int32_t sock = zubo_socket(ZUBO_AF_INET, ZUBO_SOCK_DGRAM, 0);
  if (sock < 0) return 0;
  zubo_sockaddr_in to{};
  to.sin_family = ZUBO_AF_INET;
  to.sin_port = (uint16_t)((sntp::kPort >> 8) | (sntp::kPort << 8));
  memcpy(&to.sin_addr, addr, 4);
  loc_timeval t1{};
  loc_os_get_timeval(&t1);
  uint8_t req[sntp::kPacket];
  sntp::buildRequest(req, t1.tv_sec, t1.tv_usec);
  int ok = 0;
  if (zubo_sendto(sock, req, sizeof req, 0, &to, sizeof to) == (int32_t)sizeof req) {
    zubo_fd_set_t set;
    zubo_fd_zero(&set);
    zubo_fd_set(sock, &set);
    if (zubo_select(&set, nullptr, nullptr, kReplyWaitMs) > 0) {
      uint8_t reply[128];
      zubo_sockaddr_in from{};
      uint32_t fromLen = sizeof from;
      const int32_t n = zubo_recvfrom(sock, reply, sizeof reply, 0, &from, &fromLen);
      loc_timeval t4{};
      loc_os_get_timeval(&t4);
      if (n > 0 && from.sin_addr == to.sin_addr && from.sin_port == to.sin_port &&
          sntp::evaluate(req, reply, (uint32_t)n, local_ms(t1), local_ms(t4), result)) {
        LOC_LOGI("SNTP time %llu ms, uncertainty %llu ms",
                 (unsigned long long)result.utcTimeMs, (unsigned long long)result.uncertaintyMs);
        ok = 1;
      } else if (n > 0 && (from.sin_addr != to.sin_addr || from.sin_port != to.sin_port)) {
        LOC_LOGE("SNTP reply from another address");
      }
    } else {
      LOC_LOGE("no SNTP reply in %d ms", (int)kReplyWaitMs);
    }
  }
  zubo_socketclose(sock);
  return ok;
}

uint64_t SpryTimeRequest::secondsSinceLastDownload() const {
  const int64_t now = loc_os_get_time_sec();
  if (now < kClockSetSecs && mLastDownloadSecs == 0) {
    LOC_LOGD("clock not set and no exchange yet");
    return 0xFFFFFFFFu;
  }
  if (mLastDownloadSecs == 0) return 0xFFFFFFFFu;  // never downloaded
  if ((uint64_t)now >= mLastDownloadSecs) return (uint64_t)now - mLastDownloadSecs;
  LOC_LOGE("the clock went back past the last exchange");
  return 0xFFFFFFFFu;
}

bool SpryTimeRequest::getCachedTime(uint64_t &time, uint64_t &reference) const {
  const uint64_t now = (uint64_t)loc_get_time_ms();
  auto in_week = [now](uint64_t stamp) { return stamp < now && stamp + kWeekMs > now; };
  if (mEngineUtcMs && in_week(mEngineLocalMs)) {
    time = mEngineUtcMs;
    reference = mEngineLocalMs;
    return true;
  }
  if (mSntpUtcMs && in_week(mSntpReferenceMs)) {
    time = mSntpUtcMs;
    reference = mSntpReferenceMs;
    return true;
  }
  return false;
}

void SpryTimeRequest::setEngineTime(uint64_t utcMs) {
  if (utcMs <= mEngineUtcMs) return;
  mEngineUtcMs = utcMs;
  mEngineLocalMs = (uint64_t)loc_get_time_ms();
}

}  // namespace ravel_spry
