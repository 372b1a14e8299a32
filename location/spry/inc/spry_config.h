// The Spry assistance-data client's settings (read once from
// "/location/location.conf") and its persisted items (the NV database
// "/location/readonly/spry_nv_items.db": times of the last downloads, daily
// counters, the modem boot time, the last image versions sent).
#ifndef SPRY_CONFIG_H
#define SPRY_CONFIG_H

#include <stdint.h>

#include "loc_cfg.h"
#include "loc_text.h"

namespace ravel_spry {

// The engine hands at most three servers a list, each in a 256-byte field.
constexpr size_t kSpryUrlBytes = 256;
constexpr size_t kSpryServersMax = 3;
using SpryUrl = LocText<kSpryUrlBytes>;
using SpryServerList = LocTextList<kSpryUrlBytes, kSpryServersMax>;
// Settings and NV values come through the configuration reader's string.
using SpryValue = LocText<LOC_MAX_PARAM_STRING - 1>;
// A download URL: a server's, or its integrity file's beside it.
constexpr size_t kSpryDownloadUrlBytes = kSpryUrlBytes + 16;
// A daily counter's key: a download URL with its "_time" or "_num" ending.
using SpryNvKey = LocText<kSpryDownloadUrlBytes + 8>;

// The positioning service's time server: the default of NTP_SERVER.
extern const char *const kDefaultNtpServer;

#define SPRY_NV_DB "/location/readonly/spry_nv_items.db"
#define SPRY_DEFAULT_CA_PATH "/location/security/cacerts/ca_list.bin"

class SpryConfig {
public:
  explicit SpryConfig(const char *path = "/location/location.conf");
  ~SpryConfig() = default;

  const SpryServerList &spryServers() const { return mSpryServers; }
  const SpryServerList &ntpServers() const { return mNtpServers; }
  void setSpryServers(const SpryServerList &list);
  void setNtpServers(const SpryServerList &list);
  void setPreferredValidAge(uint16_t hours) { mPreferredValidAge = hours; }
  void setModemBootTime(uint64_t secs) { mModemBootTime = secs; }
  // The file duration in hours: the setting, else by device profile.
  uint32_t fileDurationHours() const;

  uint32_t versionCheck() const { return mVersionCheck; }
  bool noPeriodicNtp() const { return mCapabilityNoNtpTimer; }
  bool testMode() const { return mTestMode; }
  uint32_t spryInterval() const { return mSpryInterval; }
  uint32_t spryIntInterval() const { return mSpryIntInterval; }
  uint32_t ntpInterval() const { return mNtpInterval; }
  uint32_t ntpDelay() const { return mNtpDelay; }
  uint32_t retryIntervalBase() const { return mRetryIntervalBase; }
  uint32_t retryLongInterval() const { return mRetryLongInterval; }
  uint32_t spryRetryInterval() const { return mSpryRetryInterval; }
  uint32_t ntpRetryInterval() const { return mNtpRetryInterval; }
  uint32_t spryRetryTimesCap() const { return mSpryRetryTimesCap; }
  uint32_t ntpRetryTimesCap() const { return mNtpRetryTimesCap; }
  const SpryValue &uaManufacturer() const { return mUaManufacturer; }
  const SpryValue &uaModel() const { return mUaModel; }
  const SpryValue &uaCarrier() const { return mUaCarrier; }
  const SpryValue &uaBrand() const { return mUaBrand; }
  bool throttleEnabled() const { return mThrottle; }
  bool systemTimeInject() const { return mSystemTimeInject; }
  const SpryValue &caPath() const { return mCaPath; }
  uint16_t preferredValidAge() const { return mPreferredValidAge; }
  bool configRequest() const { return mConfigRequest; }
  uint64_t modemBootTime() const { return mModemBootTime; }
  bool spryMpOnly() const { return mSpryMpOnly; }
  bool ntpMpOnly() const { return mNtpMpOnly; }
  bool forceHttp() const { return mForceHttp; }
  bool forceHttps() const { return mForceHttps; }
  bool integrityEnabled() const { return mIntegrityEnabled; }
  uint32_t deviceProfileType() const { return mDeviceProfileType; }
  uint32_t fileDurationSetting() const { return mFileDurationHours; }
  bool urlDurationUpdate() const { return mUrlDurationUpdate; }
  bool urlRegionUpdate() const { return mUrlRegionUpdate; }
  uint32_t intRateCheckMinPerDay() const { return mIntRateCheckMinPerDay; }
  uint32_t intBackoffRetryInterval() const { return mIntBackoffRetryInterval; }

private:
  SpryServerList mSpryServers;
  SpryServerList mNtpServers;
  uint32_t mVersionCheck = 0;
  bool mCapabilityNoNtpTimer = false;
  bool mTestMode = false;
  uint32_t mSpryInterval = 604800;
  uint32_t mSpryIntInterval = 87300;
  uint32_t mNtpInterval = 86400;
  uint32_t mNtpDelay = 2;
  uint32_t mRetryIntervalBase = 240;
  uint32_t mRetryLongInterval = 86400;
  uint32_t mSpryRetryInterval = 300;
  uint32_t mNtpRetryInterval = 240;
  uint32_t mSpryRetryTimesCap = 12;
  uint32_t mNtpRetryTimesCap = 3;
  SpryValue mUaManufacturer, mUaModel, mUaCarrier, mUaBrand;
  bool mThrottle = true;
  bool mSystemTimeInject = false;
  SpryValue mCaPath{SPRY_DEFAULT_CA_PATH};
  uint16_t mPreferredValidAge = 120;
  bool mConfigRequest = true;
  uint64_t mModemBootTime = 0;
  bool mSpryMpOnly = true, mNtpMpOnly = true, mForceHttp = false, mForceHttps = false, mIntegrityEnabled = false;
  uint32_t mDeviceProfileType = 0;
  uint32_t mFileDurationHours = 0;
  bool mUrlDurationUpdate = true, mUrlRegionUpdate = true;
  uint32_t mIntRateCheckMinPerDay = 1440;
  uint32_t mIntBackoffRetryInterval = 3600;
};

class SpryNvItems {
public:
  // Makes "/location/" and "/location/readonly/" and marks the database open.
  explicit SpryNvItems(const char *db = SPRY_NV_DB);
  // Marks the database closed, unless the orderly shutdown said not to.
  ~SpryNvItems();
  // The file system may already hold writes back at the orderly shutdown,
  // which would then wait for the client's last write.
  void skipCloseMark() { mSkipCloseMark = true; }

  // A missing item reads as empty text.
  SpryValue readItem(const char *key) const;
  void saveItem(const char *key, const char *value);

  uint64_t modemBootTime() const;
  void setModemBootTime(uint64_t secs);
  int64_t lastSpryDownloadTime() const;
  void setLastSpryDownloadTime(int64_t secs);
  int64_t lastIntegrityDownloadTime() const;
  void setLastIntegrityDownloadTime(int64_t secs);
  uint32_t integrityDownloadCount() const;
  void resetIntegrityDownloadCount();
  void incrementIntegrityDownloadCount();
  SpryValue imageVersions() const { return readItem("imageverions"); }
  void setImageVersions(const char *text) { saveItem("imageverions", text); }

  // Daily counters: today's count of key K, 0 on a new day.
  uint32_t dailyCount(const char *key, int64_t nowMs) const;
  void incrementDailyCount(const char *key, int64_t nowMs);
  // The attempt counters: per server URL, or per type with an empty name.
  static const char *attemptKey(const char *server, uint32_t type);

private:
  // No host allocation: the orderly shutdown may stop the database's last
  // write part-way (the file system going), and nothing may leak then.
  char mDb[96] = {};
  bool mSkipCloseMark = false;
};

}  // namespace ravel_spry

#endif
