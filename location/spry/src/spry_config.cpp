// The Spry client's settings and persisted items.
#include "spry_config.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "loc_cfg.h"
#include "loc_log.h"
#include "loc_platform.h"
#include "vekt.h"

namespace ravel_spry {

const char *const kDefaultNtpServer = "time.spry-positioning.net";

namespace {

constexpr int64_t kMsPerDay = 86400000;

// Strings go through the reader's string buffer, then into the member.
struct StringSetting {
  char buffer[LOC_MAX_PARAM_STRING];
  void preset(const char *value) {
    strncpy(buffer, value, sizeof buffer - 1);
    buffer[sizeof buffer - 1] = 0;
  }
  int32_t *slot() { return reinterpret_cast<int32_t *>(buffer); }
};

}  // namespace

SpryConfig::SpryConfig(const char *path) {
  int32_t capabilities = 0, versionCheck = 0, spryInterval = 604800, mpOnly = 1, ntpMpOnly = 1, intEnabled = 0,
          profile = 0, fileDuration = 0, urlDuration = 1, urlRegion = 1, testMode = 0, timeInject = 0,
          spryRetry = 300, ntpRetry = 240, spryCap = 12, ntpCap = 3;
  StringSetting ntp, ca;
  ntp.preset(kDefaultNtpServer);
  ca.preset(SPRY_DEFAULT_CA_PATH);
  const loc_param_s_type first[] = {
      {"CAPABILITIES", &capabilities, nullptr, 'n'},
      {"SPRY_VERSION_CHECK", &versionCheck, nullptr, 'n'},
      {"SPRY_INTERVAL", &spryInterval, nullptr, 'n'},
      {"NTP_SERVER", ntp.slot(), nullptr, 's'},
      {"SPRY_CA_PATH", ca.slot(), nullptr, 's'},
      {"SPRY_MP_ONLY", &mpOnly, nullptr, 'n'},
      {"NTP_MP_ONLY", &ntpMpOnly, nullptr, 'n'},
      {"SPRY_INTEGRITY_DOWNLOAD_ENABLED", &intEnabled, nullptr, 'n'},
      {"DEVICE_PROFILE_TYPE", &profile, nullptr, 'n'},
      {"SPRY_FILE_DURATION_HOURS", &fileDuration, nullptr, 'n'},
      {"SPRY_URL_DURATION_UPDATE_ENABLED", &urlDuration, nullptr, 'n'},
      {"SPRY_URL_REGION_UPDATE_ENABLED", &urlRegion, nullptr, 'n'},
      {"SPRY_TEST_ENABLED", &testMode, nullptr, 'n'},
      {"SPRY_SYSTEM_TIME_INJECT", &timeInject, nullptr, 'n'},
      {"SPRY_RETRY_INTERVAL", &spryRetry, nullptr, 'n'},
      {"NTP_RETRY_INTERVAL", &ntpRetry, nullptr, 'n'},
      {"SPRY_RETRY_TIMES_CAP", &spryCap, nullptr, 'n'},
      {"NTP_RETRY_TIMES_CAP", &ntpCap, nullptr, 'n'},
  };
  loc_read_conf(path, first, sizeof first / sizeof first[0]);
  mTestMode = testMode != 0;
  mCapabilityNoNtpTimer = (capabilities & 0x10) != 0;
  mVersionCheck = (uint32_t)versionCheck;
  mSpryInterval = (uint32_t)spryInterval;
  mCaPath = ca.buffer;
  mSpryMpOnly = mpOnly != 0;
  mNtpMpOnly = ntpMpOnly != 0;
  mIntegrityEnabled = intEnabled != 0;
  mDeviceProfileType = (uint32_t)profile;
  mFileDurationHours = (uint32_t)fileDuration;
  mUrlDurationUpdate = urlDuration != 0;
  mUrlRegionUpdate = urlRegion != 0;
  mSystemTimeInject = timeInject != 0;
  mSpryRetryInterval = (uint32_t)spryRetry;
  mNtpRetryInterval = (uint32_t)ntpRetry;
  mSpryRetryTimesCap = (uint32_t)spryCap;
  mNtpRetryTimesCap = (uint32_t)ntpCap;
  if (!mTestMode) {
    if (mSpryRetryInterval < 30) mSpryRetryInterval = 30;
    if (mNtpRetryInterval < 30) mNtpRetryInterval = 30;
  }

  int32_t ntpInterval = 86400, intInterval = 87300, retryBase = 240, retryLong = 86400, throttle = 1, forceHttp = 0,
          forceHttps = 0, minPerDay = 1440, backoff = 3600;
  StringSetting manufacturer, model, carrier, brand;
  manufacturer.preset("");
  model.preset("");
  carrier.preset("");
  brand.preset("");
  if (mTestMode) {
    const loc_param_s_type second[] = {
        {"NTP_INTERVAL", &ntpInterval, nullptr, 'n'},
        {"SPRY_INT_INTERVAL", &intInterval, nullptr, 'n'},
        {"RETRY_INTERVAL_BASE", &retryBase, nullptr, 'n'},
        {"SPRY_RETRY_LONG_INTERVAL", &retryLong, nullptr, 'n'},
        {"SPRY_UA_MANUFACTURER", manufacturer.slot(), nullptr, 's'},
        {"SPRY_UA_MODEL", model.slot(), nullptr, 's'},
        {"SPRY_UA_CARRIER", carrier.slot(), nullptr, 's'},
        {"SPRY_UA_BRAND", brand.slot(), nullptr, 's'},
        {"SPRY_THROTTLE_ENABLED", &throttle, nullptr, 'n'},
        {"SPRY_FORCE_HTTP", &forceHttp, nullptr, 'n'},
        {"SPRY_FORCE_HTTPS", &forceHttps, nullptr, 'n'},
        {"SPRY_INT_RATE_CHECK_MIN_PER_DAY", &minPerDay, nullptr, 'n'},
        {"SPRY_INT_BACKOFF_RETRY_INTERVAL", &backoff, nullptr, 'n'},
    };
    loc_read_conf(path, second, sizeof second / sizeof second[0]);
  } else {
    if (mSpryInterval < 172800 || mSpryInterval > 604800) {
      LOC_LOGE("SPRY_INTERVAL %u out of range, using 604800", (unsigned)mSpryInterval);
      mSpryInterval = 604800;
    }
    if (intInterval < 43200 || intInterval > 87300) intInterval = 87300;
  }
  mNtpInterval = (uint32_t)ntpInterval;
  mSpryIntInterval = (uint32_t)intInterval;
  mRetryIntervalBase = (uint32_t)retryBase;
  mRetryLongInterval = (uint32_t)retryLong;
  mUaManufacturer = manufacturer.buffer;
  mUaModel = model.buffer;
  mUaCarrier = carrier.buffer;
  mUaBrand = brand.buffer;
  mThrottle = throttle != 0;
  mForceHttp = forceHttp != 0;
  mForceHttps = forceHttps != 0;
  mIntRateCheckMinPerDay = (uint32_t)minPerDay;
  mIntBackoffRetryInterval = (uint32_t)backoff;

  SpryServerList ntpList;
  if (ntp.buffer[0]) ntpList.push(ntp.buffer);
  setNtpServers(ntpList);
}

void SpryConfig::setSpryServers(const SpryServerList &list) {
  mSpryServers = list;
  auto at = [&](size_t i) { return i < mSpryServers.size() ? mSpryServers[i].c_str() : ""; };
  LOC_LOGI("SPRY server: %s %s %s", at(0), at(1), at(2));
}

void SpryConfig::setNtpServers(const SpryServerList &list) {
  SpryServerList copy;
  for (const auto &s : list)
    if (!copy.contains(s.c_str())) copy.push(s.c_str());
  if (copy.empty()) copy.push(kDefaultNtpServer);
  mNtpServers = copy;
  auto at = [&](size_t i) { return i < mNtpServers.size() ? mNtpServers[i].c_str() : ""; };
  LOC_LOGI("Ntp server Size:%zu : %s, %s, %s", mNtpServers.size(), at(0), at(1), at(2));
}

uint32_t SpryConfig::fileDurationHours() const {
  if (mFileDurationHours) return mFileDurationHours;
  switch (mDeviceProfileType) {
  case 1:
  case 2: return 168;
  case 3: return 72;
  case 4: return 24;
  default: return 72;
  }
}

SpryNvItems::SpryNvItems(const char *db) {
  strncpy(mDb, db ? db : SPRY_NV_DB, sizeof mDb - 1);
  const bool ok = loc_os_mkdir("/location/", 0660) == 0 && loc_os_mkdir("/location/readonly/", 0660) == 0;
  saveItem("spry_db_opened", "true");
  if (ok)
    LOC_LOGD("NV database %s opened", mDb);
  else
    LOC_LOGE("NV database %s: its folders could not be made", mDb);
}

SpryNvItems::~SpryNvItems() {
  if (!mSkipCloseMark) saveItem("spry_db_opened", "false");
}

SpryValue SpryNvItems::readItem(const char *key) const {
  LOC_LOGD("readItem name=%s", key);
  char value[LOC_MAX_PARAM_STRING];
  if (LocDBIface_read(mDb, key, value, sizeof value) != 0) return SpryValue();
  value[sizeof value - 1] = 0;
  LOC_LOGD("item found value=%s", value);
  return SpryValue(value);
}

void SpryNvItems::saveItem(const char *key, const char *value) {
  LOC_LOGD("save NV item name=%s value=%s", key, value);
  if (LocDBIface_write(mDb, key, value) != 0) LOC_LOGE("saving %s failed", key);
  // Writes are paced: the database file is rewritten whole each time.
  vekt_timer_sleep(50ull * VEKT_COUNTS_PER_MS);
}

namespace {
int64_t number_or(const SpryValue &text, int64_t missing) {
  if (text.empty()) return missing;
  char *end = nullptr;
  const long long v = strtoll(text.c_str(), &end, 10);
  return end && *end == 0 ? (int64_t)v : missing;
}

struct decimal {
  char text[24];
  explicit decimal(int64_t v) { snprintf(text, sizeof text, "%lld", (long long)v); }
  operator const char *() const { return text; }
};

// A daily counter's item: the key with its ending; a key too long for the
// engine's URL field names no item and reads as none.
SpryNvKey counter_item(const char *key, const char *ending) {
  SpryNvKey k;
  if (!k.assign(key) || !k.append(ending)) k.clear();
  return k;
}
}  // namespace

uint64_t SpryNvItems::modemBootTime() const {
  return (uint64_t)number_or(readItem("spry_modem_boot_time"), 4294967295ll);
}
void SpryNvItems::setModemBootTime(uint64_t secs) { saveItem("spry_modem_boot_time", decimal((int64_t)secs)); }
int64_t SpryNvItems::lastSpryDownloadTime() const { return (int32_t)number_or(readItem("sprydownloadtime"), -1); }
void SpryNvItems::setLastSpryDownloadTime(int64_t secs) { saveItem("sprydownloadtime", decimal((int32_t)secs)); }
int64_t SpryNvItems::lastIntegrityDownloadTime() const {
  return (int32_t)number_or(readItem("spryintdownloadtime"), -1);
}
void SpryNvItems::setLastIntegrityDownloadTime(int64_t secs) {
  saveItem("spryintdownloadtime", decimal((int32_t)secs));
}
uint32_t SpryNvItems::integrityDownloadCount() const {
  return (uint32_t)number_or(readItem("spry_int_dload_count"), 0);
}
void SpryNvItems::resetIntegrityDownloadCount() { saveItem("spry_int_dload_count", "0"); }
void SpryNvItems::incrementIntegrityDownloadCount() {
  saveItem("spry_int_dload_count", decimal(integrityDownloadCount() + 1));
}

uint32_t SpryNvItems::dailyCount(const char *key, int64_t nowMs) const {
  const SpryNvKey time = counter_item(key, "_time"), num = counter_item(key, "_num");
  if (time.empty()) return 0;
  const int64_t day = number_or(readItem(time.c_str()), -1);
  if (day != nowMs / kMsPerDay) return 0;
  return (uint32_t)number_or(readItem(num.c_str()), 0);
}

void SpryNvItems::incrementDailyCount(const char *key, int64_t nowMs) {
  const SpryNvKey time = counter_item(key, "_time"), num = counter_item(key, "_num");
  if (time.empty()) return;
  const int64_t today = nowMs / kMsPerDay;
  if (number_or(readItem(time.c_str()), -1) != today) {
    saveItem(time.c_str(), decimal(today));
    saveItem(num.c_str(), "1");
  } else {
    saveItem(num.c_str(), decimal(dailyCount(key, nowMs) + 1));
  }
}

const char *SpryNvItems::attemptKey(const char *server, uint32_t type) {
  if (server && server[0]) return server;
  return type == 0 ? "spry_request_retry" : "spry_int_request_retry";
}

}  // namespace ravel_spry
