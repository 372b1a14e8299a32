// Short histories of the GNSS engine's status items, taken from its
// "$PQWM1" status sentence among the engine's NMEA sentences.
#ifndef SYSTEM_STATUS_H
#define SYSTEM_STATUS_H

#include <stdint.h>

#include <deque>
#include <string>
#include <vector>

#include "loc_os.h"

namespace ravel_core {

class SystemStatusItemBase {
public:
  virtual ~SystemStatusItemBase() = default;
  virtual void dump() const {}
};

// The fields of one status sentence: the name first, the checksum left out;
// empty for any other sentence.
class SystemStatusNmeaBase {
protected:
  std::vector<std::string> mField;

public:
  SystemStatusNmeaBase(const char *text, uint32_t len);
  size_t fieldCount() const { return mField.size(); }
};

struct SystemStatusPQWM1 {
  uint16_t mGpsWeek;
  uint32_t mGpsTowMs;
  uint8_t mTimeValid, mTimeSource;
  uint32_t mTimeUnc, mClockFreqBias, mClockFreqBiasUnc;
  uint8_t mXoState;
  uint32_t mPgaGain, mGpsBpAmpI, mGpsBpAmpQ, mJammerGps, mJammerGlo, mJammerBds, mJammerGal, mJammerQzss,
      mRfField17, mField18;
  double mAgcGlo, mAgcBds, mAgcGal, mAgcQzss;
  uint32_t mLeapSeconds, mLeapSecUnc, mGloBpAmpI, mGloBpAmpQ, mBdsBpAmpI, mBdsBpAmpQ, mGalBpAmpI, mGalBpAmpQ;
};

class SystemStatusPQWM1parser : public SystemStatusNmeaBase {
  SystemStatusPQWM1 mM1{};

public:
  static constexpr size_t kFields = 31;
  SystemStatusPQWM1parser(const char *text, uint32_t len);
  const SystemStatusPQWM1 &get() const { return mM1; }
};

class SystemStatusTimeAndClock : public SystemStatusItemBase {
public:
  uint32_t mGpsWeek = 0, mGpsTowMs = 0;
  uint8_t mTimeValid = 0, mTimeSource = 0;
  uint32_t mTimeUnc = 0, mClockFreqBias = 0, mClockFreqBiasUnc = 0, mLeapSeconds = 0, mLeapSecUnc = 0;
  SystemStatusTimeAndClock() = default;
  explicit SystemStatusTimeAndClock(const SystemStatusPQWM1 &m);
  bool equals(const SystemStatusTimeAndClock &o) const;
  void dump() const override;
};

class SystemStatusRfAndParams : public SystemStatusItemBase {
public:
  uint32_t mPgaGain = 0, mGpsBpAmpI = 0, mGpsBpAmpQ = 0, mJammerGps = 0, mJammerGlo = 0, mJammerBds = 0,
           mJammerGal = 0, mJammerQzss = 0, mRfField17 = 0;
  double mAgcGlo = 0, mAgcBds = 0, mAgcGal = 0, mAgcQzss = 0;
  uint32_t mGloBpAmpI = 0, mGloBpAmpQ = 0, mBdsBpAmpI = 0, mBdsBpAmpQ = 0, mGalBpAmpI = 0, mGalBpAmpQ = 0;
  SystemStatusRfAndParams() = default;
  explicit SystemStatusRfAndParams(const SystemStatusPQWM1 &m);
  bool equals(const SystemStatusRfAndParams &o) const;
  void dump() const override;
};

// The lists the status sentence fills; each keeps the newest five.
struct SystemStatusReports {
  std::deque<SystemStatusTimeAndClock> mTimeAndClock;
  std::deque<SystemStatusRfAndParams> mRfAndParams;
};

class SystemStatus {
  loc_os_mutex mLock;
  SystemStatusReports mReport;
  SystemStatus();

public:
  static constexpr size_t kMaxItems = 5;
  ~SystemStatus();
  // The first call with an owner makes the instance; null before that.
  static SystemStatus *getInstance(const void *owner);
  static void destroyInstance();
  // A new run of the kernel: what the run before made went with its heap
  // and threads, and is forgotten, not freed.
  static void resetInstance();
  bool setNmeaString(const char *text, uint32_t len);
  void getReport(SystemStatusReports &out, bool latestOnly);
  template <typename T> bool setIteminReport(std::deque<T> &list, const T &item);
};

}  // namespace ravel_core

#endif
