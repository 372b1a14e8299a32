// The WWAN positioning client's two settings from the location
// configuration file, and its persistent items (retry count, blacklist and
// retry-after times) in a key-and-value database of its own.
#ifndef ORVIK_WWAN_CONFIG_H
#define ORVIK_WWAN_CONFIG_H

#include <stdint.h>

#include "loc_os.h"
#include "loc_text.h"

#define ORVIK_WWAN_NV_FILE "/location/readonly/orvikwwan_nv_items.db"
#define ORVIK_WWAN_DEFAULT_URL "https://wwan.orvik-positioning.net"

namespace ravel_orvikwwan {

// getBlackListTime without a stored time: read as no blacklist.
constexpr uint64_t kOrvikNoBlackList = 0xFFFFFFFFull;
// Settings and items are read into 256-byte buffers, their end included.
constexpr size_t kOrvikValueBytes = 256;
using OrvikText = LocText<kOrvikValueBytes - 1>;

class OrvikWwanConfig : public LocHeapObject {
  uint32_t mInterval = 10;  // seconds
  OrvikText mUrl;

public:
  explicit OrvikWwanConfig(const char *path);
  ~OrvikWwanConfig() = default;
  uint32_t interval() const { return mInterval; }
  const OrvikText &url() const { return mUrl; }
};

class OrvikWwanNvItems : public LocHeapObject {
  const char *mFile;

public:
  explicit OrvikWwanNvItems(const char *file = ORVIK_WWAN_NV_FILE);
  ~OrvikWwanNvItems();
  // The value, or an empty text when the item or the file is missing.
  OrvikText readItem(const char *name);
  void saveItem(const char *name, const char *value);
  uint64_t getBlackListTime();
  void setBlackListTime(uint64_t seconds);
  void setRetryNumber(uint64_t value);
  void setRetryAfterTime(uint64_t seconds);

private:
  void saveNumber(const char *name, uint64_t value);
};

}  // namespace ravel_orvikwwan

#endif
