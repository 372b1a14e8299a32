// What every Spry download tells the server about the device: platform
// facts read once from the chip-information device, the test-mode settings,
// the device's pseudo client identifier, the time of day and the time since
// the modem's boot.
#ifndef SPRY_USER_AGENT_H
#define SPRY_USER_AGENT_H

#include <stdint.h>

#include "spry_config.h"

namespace ravel_spry {

// A platform or setting field as the user agent carries it.
using SpryField = SpryValue;
// A field escaped: each character at most three.
using SpryEscaped = LocText<3 * SpryField::capacity>;
// Six fields escaped, three plain, three decimal numbers of 64 bits, the
// tags and the separators.
constexpr size_t kSpryAgentBytes = 6 * SpryEscaped::capacity + 3 * SpryField::capacity + 3 * 20 + 64;
using SpryAgentText = LocText<kSpryAgentBytes>;

// The software line's identification in the user agent.
extern const char *const kSpryProductTag;
extern const char *const kSpryImageVersions;

class SpryPlatform {
public:
  virtual ~SpryPlatform() = default;
  virtual SpryField release(const char *def);
  virtual SpryField field2(const char *def);
  virtual SpryField field3(const char *def);
  virtual SpryField field4(const char *def);
  virtual SpryField board(const char *def);
  virtual SpryField field6(const char *def);
  virtual SpryField field7(const char *def);
  virtual SpryField field8(const char *def);
  virtual uint64_t getTimeOfDay();
  // Reads the chip version and identifier; retried by the next getter
  // while the device cannot be attached.
  void load();
  bool loaded() const { return mLoaded != 0; }

private:
  uint32_t mLoaded = 0;
  SpryField mRelease, mField2, mField3, mField4, mBoard, mField6, mField7, mField8;
  static SpryField pick(const SpryField &field, const char *def) { return field.empty() ? SpryField(def) : field; }
};

class SpryUserAgent {
public:
  // Fixes the modem boot time: the first value seen stays.
  SpryUserAgent(SpryConfig *config, SpryNvItems *nv);
  void build(SpryAgentText &text, SpryField &imageVersions);
  const char *getImageVersions() const;
  void saveImageVersions(const char *text);
  SpryPlatform &platform() { return mPlatform; }

  // "/" "+" "|" "%" as %2F %2B %7C %25.
  static SpryEscaped escape(const SpryField &text);

private:
  SpryConfig *mConfig;
  SpryNvItems *mNv;
  SpryPlatform mPlatform;
};

}  // namespace ravel_spry

#endif
