// The system status: the engine's status sentences parsed under the status
// lock, each list keeping only items that differ from their predecessor.
#include "system_status.h"

#include <stdlib.h>
#include <string.h>

#include "loc_log.h"

namespace ravel_core {
namespace {

// Turns status sentences into two short histories, one for time and clock and one for radio
// values. setNmeaString checks and copies the text, parses it under the instance's lock and
// appends a record to each list whose last item differs. getReport copies the lists out under the
// same lock. The single instance has a separate lock of its own, used when it is created or
// destroyed.
constexpr uint32_t kMaxSentence = 4096;
SystemStatus *g_instance = nullptr;
loc_os_mutex g_instance_lock;
bool g_instance_lock_ready = false;

// The minimum of 6 covers the whole "$PQWM1" tag that setNmeaString compares later. A length of
// 4096 passes and 4097 is refused.
bool is_status_sentence(const char *text, uint32_t len) {
  return text && len >= 6 && len <= kMaxSentence && strncmp(text, "$PQW", 4) == 0;
}

}  // namespace

// Records where fields start without copying them, so the text must outlive the parser.
// "$PQWM1,7,,9*5A" gives starts 0, 7, 9 and 10, four fields in all, the third empty. Without a '*'
// nothing closes the last field, and it is not counted: "$PQWM1,7" has one field.
SystemStatusNmeaBase::SystemStatusNmeaBase(const char *text, uint32_t len) {
  if (!is_status_sentence(text, len)) return;
  mText = text;
  const uint32_t n = (uint32_t)strnlen(text, len);
  // The checksum's '*' ends the last field as a comma would.
  uint32_t star = n;
  // Searches from the end, so only the last '*' counts as the checksum's.
  for (uint32_t i = n; i > 0; i--)
    if (text[i - 1] == '*') {
      star = i - 1;
      break;
    }
  uint32_t at = 0;
  for (uint32_t i = 0; i < n; i++) {
    if (text[i] != ',' && i != star) continue;  // what follows the last comma is the checksum
    // The count goes on past the array's room although no more starts are stored, which is why
    // number() checks both limits.
    if (mCount < kMaxFields) mStart[mCount] = at;
    mCount++;
    at = i + 1;
  }
}

// An absent field and an empty one both read as 0, so callers cannot tell them from a real zero.
// strtoul accepts a minus sign, and "-5" comes out as 4294967291.
uint32_t SystemStatusNmeaBase::number(size_t i) const {
  // A field ends at a comma or the '*', where the digits stop.
  if (i >= mCount || i >= kMaxFields) return 0;
  const char *f = mText + mStart[i];
  if (*f == ',' || *f == '*') return 0;
  return (uint32_t)strtoul(f, nullptr, 10);
}

// Field 0 is the sentence's tag, so values begin at 1. With too few fields nothing is read, and
// setNmeaString uses a zero record instead. The narrowing casts keep the low bits: a week of 65536
// would become 0.
SystemStatusPQWM1parser::SystemStatusPQWM1parser(const char *text, uint32_t len) : SystemStatusNmeaBase(text, len) {
  if (mCount < kFields) {
    LOC_LOGE("PQWM1parser - invalid size=%zu", mCount);
    return;
  }
  auto to_u32 = [this](size_t i) { return number(i); };
  mM1.mGpsWeek = (uint16_t)to_u32(1);
  mM1.mGpsTowMs = to_u32(2);
  mM1.mTimeValid = (uint8_t)to_u32(3);
  mM1.mTimeSource = (uint8_t)to_u32(4);
  mM1.mTimeUnc = to_u32(5);
  mM1.mClockFreqBias = to_u32(6);
  mM1.mClockFreqBiasUnc = to_u32(7);
  mM1.mXoState = (uint8_t)to_u32(8);
  // Ten targets for fields 9 to 18 in order; moving an entry shifts which field it receives.
  uint32_t *nine[] = {&mM1.mPgaGain,  &mM1.mGpsBpAmpI, &mM1.mGpsBpAmpQ, &mM1.mJammerGps,      &mM1.mJammerGlo,
                      &mM1.mJammerBds, &mM1.mJammerGal, &mM1.mJammerQzss, &mM1.mRfField17, &mM1.mField18};
  for (size_t i = 0; i < 10; i++) *nine[i] = to_u32(9 + i);
  // Reading resumes at field 23 and ends at 30; fields 19 to 22 are not used.
  uint32_t *late[] = {&mM1.mLeapSeconds, &mM1.mLeapSecUnc, &mM1.mGloBpAmpI, &mM1.mGloBpAmpQ,
                      &mM1.mBdsBpAmpI,   &mM1.mBdsBpAmpQ,  &mM1.mGalBpAmpI, &mM1.mGalBpAmpQ};
  for (size_t i = 0; i < 8; i++) *late[i] = to_u32(23 + i);
}

SystemStatusTimeAndClock::SystemStatusTimeAndClock(const SystemStatusPQWM1 &m)
    : mGpsWeek(m.mGpsWeek),
      mGpsTowMs(m.mGpsTowMs),
      mTimeValid(m.mTimeValid),
      mTimeSource(m.mTimeSource),
      mTimeUnc(m.mTimeUnc),
      mClockFreqBias(m.mClockFreqBias),
      mClockFreqBiasUnc(m.mClockFreqBiasUnc),
      mLeapSeconds(m.mLeapSeconds),
      mLeapSecUnc(m.mLeapSecUnc) {}

// The time of week takes part, so a sentence that differs only in its time still makes a new item.
bool SystemStatusTimeAndClock::equals(const SystemStatusTimeAndClock &o) const {
  return mGpsWeek == o.mGpsWeek && mGpsTowMs == o.mGpsTowMs && mTimeValid == o.mTimeValid &&
         mTimeSource == o.mTimeSource && mTimeUnc == o.mTimeUnc && mClockFreqBias == o.mClockFreqBias &&
         mClockFreqBiasUnc == o.mClockFreqBiasUnc && mLeapSeconds == o.mLeapSeconds && mLeapSecUnc == o.mLeapSecUnc;
}

void SystemStatusTimeAndClock::dump() const {
  LOC_LOGD("TimeAndClock: week=%u tow=%u valid=%u src=%u unc=%u bias=%u biasunc=%u leap=%u leapunc=%u",
           (unsigned)mGpsWeek, (unsigned)mGpsTowMs, (unsigned)mTimeValid, (unsigned)mTimeSource, (unsigned)mTimeUnc,
           (unsigned)mClockFreqBias, (unsigned)mClockFreqBiasUnc, (unsigned)mLeapSeconds, (unsigned)mLeapSecUnc);
}

// Neither mXoState nor mField18 is copied here or into the time record, so a change in those alone
// reports nothing new.
SystemStatusRfAndParams::SystemStatusRfAndParams(const SystemStatusPQWM1 &m)
    : mPgaGain(m.mPgaGain),
      mGpsBpAmpI(m.mGpsBpAmpI),
      mGpsBpAmpQ(m.mGpsBpAmpQ),
      mJammerGps(m.mJammerGps),
      mJammerGlo(m.mJammerGlo),
      mJammerBds(m.mJammerBds),
      mJammerGal(m.mJammerGal),
      mJammerQzss(m.mJammerQzss),
      mRfField17(m.mRfField17),
      mGloBpAmpI(m.mGloBpAmpI),
      mGloBpAmpQ(m.mGloBpAmpQ),
      mBdsBpAmpI(m.mBdsBpAmpI),
      mBdsBpAmpQ(m.mBdsBpAmpQ),
      mGalBpAmpI(m.mGalBpAmpI),
      mGalBpAmpQ(m.mGalBpAmpQ) {}

bool SystemStatusRfAndParams::equals(const SystemStatusRfAndParams &o) const {
  return mPgaGain == o.mPgaGain && mGpsBpAmpI == o.mGpsBpAmpI && mGpsBpAmpQ == o.mGpsBpAmpQ &&
         mJammerGps == o.mJammerGps && mJammerGlo == o.mJammerGlo && mJammerBds == o.mJammerBds &&
         mJammerGal == o.mJammerGal && mJammerQzss == o.mJammerQzss && mRfField17 == o.mRfField17 &&
         mAgcGlo == o.mAgcGlo && mAgcBds == o.mAgcBds && mAgcGal == o.mAgcGal && mAgcQzss == o.mAgcQzss &&
         mGloBpAmpI == o.mGloBpAmpI && mGloBpAmpQ == o.mGloBpAmpQ && mBdsBpAmpI == o.mBdsBpAmpI &&
         mBdsBpAmpQ == o.mBdsBpAmpQ && mGalBpAmpI == o.mGalBpAmpI && mGalBpAmpQ == o.mGalBpAmpQ;
}

void SystemStatusRfAndParams::dump() const {
  LOC_LOGD("RfAndParams: pga=%u gpsI=%u gpsQ=%u jgps=%u jglo=%u jbds=%u jgal=%u", (unsigned)mPgaGain,
           (unsigned)mGpsBpAmpI, (unsigned)mGpsBpAmpQ, (unsigned)mJammerGps, (unsigned)mJammerGlo,
           (unsigned)mJammerBds, (unsigned)mJammerGal);
}

SystemStatus::SystemStatus() { loc_os_mutex_init(&mLock); }
SystemStatus::~SystemStatus() { loc_os_mutex_destroy(&mLock); }

// The owner is only tested, not kept: null means look up without creating, and any other pointer
// allows creation.
SystemStatus *SystemStatus::getInstance(const void *owner) {
  if (!g_instance_lock_ready) {
    loc_os_mutex_init(&g_instance_lock);
    g_instance_lock_ready = true;
  }
  loc_os_lock_guard hold(&g_instance_lock);
  if (!g_instance) {
    if (!owner) {
      LOC_LOGE("SystemStatus::getInstance: no instance yet");
      return nullptr;
    }
    g_instance = new SystemStatus();
  }
  return g_instance;
}

// Unlike destroyInstance this deletes nothing; it only makes the next getInstance start afresh,
// lock included.
void SystemStatus::resetInstance() {
  g_instance = nullptr;
  g_instance_lock_ready = false;
}

// Pointers obtained earlier from getInstance dangle after this. The lock stays usable, so a later
// call with an owner creates a new instance.
void SystemStatus::destroyInstance() {
  if (!g_instance_lock_ready) return;
  loc_os_lock_guard hold(&g_instance_lock);
  delete g_instance;
  g_instance = nullptr;
}

// Looks only at the newest item, so A, B, A is kept as three. The caller must hold mLock.
template <typename T> bool SystemStatus::setIteminReport(SystemStatusHistory<T, kMaxItems> &list, const T &item) {
  if (!list.empty() && list.back().equals(item)) {
    LOC_LOGD("setIteminReport() returns false");
    return false;
  }
  list.push_back(item);  // the oldest goes once five are kept
  return true;
}

// True means that at least one list grew. Other "$PQW" sentences pass the check but store nothing
// and return false, as does a failed allocation.
bool SystemStatus::setNmeaString(const char *text, uint32_t len) {
  if (!is_status_sentence(text, len)) {
    LOC_LOGD("setNmeaString: not a status sentence");
    return false;
  }
  // The zeroed spare bytes end the copy even when all 4096 characters are used, so number() can
  // hand its fields to strtoul.
  char *buf = static_cast<char *>(calloc(1, kMaxSentence + 4));
  if (!buf) return false;
  memcpy(buf, text, strnlen(text, len));
  bool changed = false;
  {
    loc_os_lock_guard hold(&mLock);
    if (strncmp(buf, "$PQWM1", 6) == 0) {
      SystemStatusPQWM1parser p(buf, len);
      const SystemStatusPQWM1 zero{};
      // A sentence cut short counts as a record of zeros: it is appended once, and repeats of it
      // then equal their predecessor.
      const SystemStatusPQWM1 &m = p.fieldCount() < SystemStatusPQWM1parser::kFields ? zero : p.get();
      changed = setIteminReport(mReport.mTimeAndClock, SystemStatusTimeAndClock(m));
      // The call has to stand left of the ||. The other way round, a changed time record would
      // skip it and the radio record would be lost.
      changed = setIteminReport(mReport.mRfAndParams, SystemStatusRfAndParams(m)) || changed;
    }
  }
  // The parser points into this buffer, so it is freed only after the parser's scope has ended.
  free(buf);
  return changed;
}

// With latestOnly the caller's lists are emptied first and then receive at most one item each,
// which is also logged.
void SystemStatus::getReport(SystemStatusReports &out, bool latestOnly) {
  loc_os_lock_guard hold(&mLock);
  if (!latestOnly) {
    out = mReport;
    return;
  }
  out.mTimeAndClock.clear();
  out.mRfAndParams.clear();
  if (!mReport.mTimeAndClock.empty()) {
    out.mTimeAndClock.push_back(mReport.mTimeAndClock.back());
    out.mTimeAndClock.back().dump();
  }
  if (!mReport.mRfAndParams.empty()) {
    out.mRfAndParams.push_back(mReport.mRfAndParams.back());
    out.mRfAndParams.back().dump();
  }
}

}  // namespace ravel_core
