// Short histories of the GNSS engine's status items, taken from its
// "$PQWM1" status sentence among the engine's NMEA sentences.
#ifndef SYSTEM_STATUS_H
#define SYSTEM_STATUS_H

#include <stddef.h>
#include <stdint.h>

#include <array>

#include "loc_os.h"

namespace ravel_core {

// The newest N items, oldest first: a full list drops its oldest.
template <typename T, size_t N>
class SystemStatusHistory {
  std::array<T, N> mItem{};
  size_t mCount = 0;

public:
  size_t size() const { return mCount; }
  bool empty() const { return mCount == 0; }
  void clear() { mCount = 0; }
  // Up to N items; new ones are default items.
  void resize(size_t n) {
    if (n > N) n = N;
    for (size_t i = mCount; i < n; i++) mItem[i] = T{};
    mCount = n;
  }
  void push_back(const T &item) {
    if (mCount == N) {
      for (size_t i = 1; i < N; i++) mItem[i - 1] = mItem[i];
      mCount--;
    }
    mItem[mCount++] = item;
  }
  T &operator[](size_t i) { return mItem[i]; }
  const T &operator[](size_t i) const { return mItem[i]; }
  T &front() { return mItem[0]; }
  const T &front() const { return mItem[0]; }
  T &back() { return mItem[mCount - 1]; }
  const T &back() const { return mItem[mCount - 1]; }
};

class SystemStatusItemBase {
public:
  virtual ~SystemStatusItemBase() = default;
  virtual void dump() const {}
};

// The fields of one status sentence: the name first, the checksum left out;
// none for any other sentence. The sentence's own text holds them, ended by
// the comma that follows each; the first kMaxFields are found again by
// their offsets, the others only counted.
class SystemStatusNmeaBase {
protected:
  static constexpr size_t kMaxFields = 32;
  const char *mText = nullptr;
  std::array<uint32_t, kMaxFields> mStart{};
  size_t mCount = 0;
  // The decimal number field i starts with (0 for none), as strtoul reads it.
  uint32_t number(size_t i) const;

public:
  // text stays the parser's while it lives.
  SystemStatusNmeaBase(const char *text, uint32_t len);
  size_t fieldCount() const { return mCount; }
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
constexpr size_t kSystemStatusMaxItems = 5;
struct SystemStatusReports {
  SystemStatusHistory<SystemStatusTimeAndClock, kSystemStatusMaxItems> mTimeAndClock;
  SystemStatusHistory<SystemStatusRfAndParams, kSystemStatusMaxItems> mRfAndParams;
};

class SystemStatus {
  loc_os_mutex mLock;
  SystemStatusReports mReport;
  SystemStatus();

public:
  static constexpr size_t kMaxItems = kSystemStatusMaxItems;
  ~SystemStatus();
  // The first call with an owner makes the instance; null before that.
  static SystemStatus *getInstance(const void *owner);
  static void destroyInstance();
  // A new run of the kernel: what the run before made went with its heap
  // and threads, and is forgotten, not freed.
  static void resetInstance();
  bool setNmeaString(const char *text, uint32_t len);
  void getReport(SystemStatusReports &out, bool latestOnly);
  template <typename T> bool setIteminReport(SystemStatusHistory<T, kMaxItems> &list, const T &item);
};

}  // namespace ravel_core

#endif
