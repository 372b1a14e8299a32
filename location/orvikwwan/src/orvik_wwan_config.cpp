// The WWAN positioning client's settings and persistent items, both read
// the database way: the first line whose key matches wins.
#include "orvik_wwan_config.h"

#include <string.h>

#include "loc_cfg.h"
#include "loc_log.h"
#include "loc_platform.h"
#include "vekt.h"

namespace ravel_orvikwwan {

namespace {
constexpr uint32_t kValueCapacity = kOrvikValueBytes;
}

OrvikWwanConfig::OrvikWwanConfig(const char *path) : mUrl(ORVIK_WWAN_DEFAULT_URL) {
  char value[kValueCapacity];
  if (LocDBIface_read(path, "ORVIKWWAN_INTERVAL", value, sizeof value) == 0)
    mInterval = (uint32_t)loc_util_string_to_uint64(value);
  if (LocDBIface_read(path, "ORVIK_URL", value, sizeof value) == 0) {
    value[sizeof value - 1] = 0;
    mUrl = value;
  }
  LOC_LOGI("----->check read ORVIK_Server from %s : %s,ORVIKWWAN_DATACALLBACK_INTERVAL = %d", path, mUrl.c_str(),
           (int)mInterval);
}

OrvikWwanNvItems::OrvikWwanNvItems(const char *file) : mFile(file) {
  LOC_LOGI("open DB file=%s", mFile);
  loc_os_mkdir("/location/", 0x1B0);
  loc_os_mkdir("/location/readonly/", 0x1B0);
  saveItem("spry_db_opened", "true");
}

OrvikWwanNvItems::~OrvikWwanNvItems() { saveItem("spry_db_opened", "false"); }

OrvikText OrvikWwanNvItems::readItem(const char *name) {
  LOC_LOGD("readItem name=%s", name);
  char value[kValueCapacity];
  if (LocDBIface_read(mFile, name, value, sizeof value) != 0) return OrvikText();
  value[sizeof value - 1] = 0;
  LOC_LOGD("item found value=%s", value);
  return OrvikText(value);
}

void OrvikWwanNvItems::saveItem(const char *name, const char *value) {
  LOC_LOGD("save NV item name=%s value=%s", name, value);
  if (LocDBIface_write(mFile, name, value) != 0) LOC_LOGE("NV item %s not saved", name);
  vekt_timer_sleep(50ull * VEKT_COUNTS_PER_MS);
}

void OrvikWwanNvItems::saveNumber(const char *name, uint64_t value) {
  char text[24];
  if (loc_util_uint64_to_string(value, text, sizeof text)) saveItem(name, text);
}

uint64_t OrvikWwanNvItems::getBlackListTime() {
  const OrvikText v = readItem("blacklisttime");
  if (v.empty()) {
    LOC_LOGD("Failed to get BlackListTime.");
    return kOrvikNoBlackList;
  }
  return loc_util_string_to_uint64(v.c_str());
}

void OrvikWwanNvItems::setBlackListTime(uint64_t seconds) {
  const uint64_t until = (uint64_t)loc_os_get_time_sec() + seconds;
  LOC_LOGI("setting black list time time %ld", (long)until);
  saveNumber("blacklisttime", until);
}

void OrvikWwanNvItems::setRetryNumber(uint64_t value) { saveNumber("retrynumber", value); }

void OrvikWwanNvItems::setRetryAfterTime(uint64_t seconds) {
  saveNumber("retryaftertime", (uint64_t)loc_os_get_time_sec() + seconds);
}

}  // namespace ravel_orvikwwan
