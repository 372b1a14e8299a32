// The Spry client's time reference: one SNTP exchange (version 4, client
// mode, UDP port 123) with the first configured NTP server, the last
// sample with the local time it was taken at, and the latest UTC time of
// the engine's own position reports.
#ifndef SPRY_TIME_REQUEST_H
#define SPRY_TIME_REQUEST_H

#include <stdint.h>

class LocNetIface;

namespace ravel_spry {

class SpryConfig;
class ISpryInfoCache;

struct SntpResult {
  uint64_t utcTimeMs = 0;
  uint64_t uncertaintyMs = 0;
  uint64_t referenceTimeMs = 0;
};

// 48-byte SNTP packets and their timestamps (seconds since 1900 and a
// binary fraction).
namespace sntp {
constexpr uint32_t kPacket = 48;
constexpr uint64_t kUnixOffset = 2208988800ull;
constexpr uint16_t kPort = 123;
// Local seconds and microseconds as a timestamp.
void toTimestamp(int64_t secs, int64_t usecs, uint8_t out[8]);
// A timestamp of NTP era 0 (1900 to 2036) as signed milliseconds since 1970.
int64_t toMs(const uint8_t in[8]);
// A timestamp in the era that puts it nearest nearMs (ms since 1970).
int64_t toMs(const uint8_t in[8], int64_t nearMs);
void buildRequest(uint8_t packet[kPacket], int64_t secs, int64_t usecs);
// The result of a reply to the request sent at t1 (ms), received at t4
// (ms); false when the reply's originate timestamp is not the request's.
bool evaluate(const uint8_t request[kPacket], const uint8_t *reply, uint32_t length, int64_t t1Ms, int64_t t4Ms,
              SntpResult &out);
}  // namespace sntp

class SpryTimeRequest {
public:
  SpryTimeRequest(const SpryConfig *config, ISpryInfoCache *cache, LocNetIface *net);
  // A fresh sample when the last is NTP_INTERVAL old or more and a
  // connection is up, else the last one; false when none younger than
  // NTP_INTERVAL exists. The client reports the outcome to the engine.
  bool download(SntpResult &out);
  // One exchange with host: 1 with result, or 0.
  int request(const char *host, SntpResult &result, LocNetIface *net);
  uint64_t secondsSinceLastDownload() const;
  // A time pair (UTC ms, local ms) at most 7 days old, the engine's own
  // time first.
  bool getCachedTime(uint64_t &time, uint64_t &reference) const;
  void setEngineTime(uint64_t utcMs);

private:
  const SpryConfig *mConfig;
  ISpryInfoCache *mCache;
  LocNetIface *mNet;
  uint64_t mSntpUtcMs = 0;
  uint64_t mSntpUncertaintyMs = 0;
  uint64_t mSntpReferenceMs = 0;
  uint64_t mLastDownloadSecs = 0;
  uint64_t mEngineUtcMs = 0;
  uint64_t mEngineLocalMs = 0;
};

}  // namespace ravel_spry

#endif
