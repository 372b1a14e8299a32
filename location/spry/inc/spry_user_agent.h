// What every Spry download tells the server about the device: platform
// facts read once from the chip-information device, the test-mode settings,
// the device's pseudo client identifier, the time of day and the time since
// the modem's boot.
#ifndef SPRY_USER_AGENT_H
#define SPRY_USER_AGENT_H

#include <stdint.h>

#include <string>

namespace ravel_spry {

class SpryConfig;
class SpryNvItems;

// The software line's identification in the user agent.
extern const char *const kSpryProductTag;
extern const char *const kSpryImageVersions;

class SpryPlatform {
public:
  virtual ~SpryPlatform() = default;
  virtual std::string release(const std::string &def);
  virtual std::string field2(const std::string &def);
  virtual std::string field3(const std::string &def);
  virtual std::string field4(const std::string &def);
  virtual std::string board(const std::string &def);
  virtual std::string field6(const std::string &def);
  virtual std::string field7(const std::string &def);
  virtual std::string field8(const std::string &def);
  virtual uint64_t getTimeOfDay();
  // Reads the chip version and identifier; retried by the next getter
  // while the device cannot be attached.
  void load();
  bool loaded() const { return mLoaded != 0; }

private:
  uint32_t mLoaded = 0;
  std::string mRelease, mField2, mField3, mField4, mBoard, mField6, mField7, mField8;
  static std::string pick(const std::string &field, const std::string &def) { return field.empty() ? def : field; }
};

class SpryUserAgent {
public:
  // Fixes the modem boot time: the first value seen stays.
  SpryUserAgent(SpryConfig *config, SpryNvItems *nv);
  void build(std::string &text, std::string &imageVersions);
  std::string getImageVersions() const;
  void saveImageVersions(const std::string &text);
  SpryPlatform &platform() { return mPlatform; }

  // "/" "+" "|" "%" as %2F %2B %7C %25.
  static std::string escape(const std::string &text);

private:
  SpryConfig *mConfig;
  SpryNvItems *mNv;
  SpryPlatform mPlatform;
};

}  // namespace ravel_spry

#endif
