// The modem's location service (80, IDL 2.4) as the location engine and the
// modem peer speak it: the message ids, the byte layouts of the messages
// (one TLV each, little-endian, at the offsets below) and the service's
// description for the codec. The GNSS API's registration, start, stop and
// position report (nimb_gnss_nexo.h) are the same messages.
#ifndef LOC_NEXO_V02_H
#define LOC_NEXO_V02_H

#include <stdint.h>
#include <string.h>

#include "nexo_idl.h"

namespace loc_nexo {

constexpr uint32_t kServiceId = 80;

enum MsgId : uint16_t {
  kRegEvents = 0x21,
  kStart = 0x22,
  kStop = 0x23,
  kPositionReport = 0x24,
  kGetSupportedFeatures = 0x50,
  kNmea = 0x60,
  kSvReport = 0x63,
};

// Event-mask bits of request 0x21.
constexpr uint64_t kEvtPosition = 0x1, kEvtSv = 0x2, kEvtNmea = 0x4;

// 0x21: the 64-bit mask at 0.
constexpr uint32_t kRegBytes = 16;

// 0x22: each value is a u32 after its valid byte.
constexpr uint32_t kStartBytes = 72;
namespace start {
constexpr uint32_t kSession = 0;
constexpr uint32_t kRecurrenceValid = 1, kRecurrence = 4;  // 1 periodic, 2 single
constexpr uint32_t kConfigValid = 8, kConfig = 12;
constexpr uint32_t kAccuracyValid = 16, kAccuracy = 20;  // 1 low, 2 medium, 3 high
constexpr uint32_t kIntervalValid = 24, kInterval = 28;  // ms
constexpr uint32_t kPowerValid = 32, kPower = 36;
constexpr uint32_t kInterval2Valid = 40, kInterval2 = 44;
constexpr uint32_t kTimeoutValid = 48, kTimeout = 52;  // ms
}  // namespace start

// 0x23: the session byte.
constexpr uint32_t kStopBytes = 1;

// 0x24: each value follows its valid byte at the next aligned offset.
constexpr uint32_t kPositionBytes = 192;
constexpr uint32_t kMaxUsedSvs = 11;
namespace pos {
constexpr uint32_t kStatus = 0;  // u32: 0 success, 1 in progress, 2, 3, 8 failures
constexpr uint32_t kSession = 4;
constexpr uint32_t kLatValid = 5, kLat = 8;     // f64 degrees
constexpr uint32_t kLonValid = 16, kLon = 24;   // f64 degrees
constexpr uint32_t kHuncValid = 32, kHunc = 36; // f32 m, circular
constexpr uint32_t kMslValid = 40, kMsl = 44;   // f32 m
constexpr uint32_t kVuncValid = 48, kVunc = 52;
constexpr uint32_t kHeadingValid = 56, kHeading = 60;  // f32 degrees
constexpr uint32_t kSpeedUncValid = 64, kSpeedUnc = 68;
constexpr uint32_t kSpeedValid = 72, kSpeed = 76;  // f32 m/s
constexpr uint32_t kDopValid = 80, kPdop = 84, kHdop = 88, kVdop = 92;
constexpr uint32_t kAltValid = 96, kAlt = 100;  // f32 m above the ellipsoid
constexpr uint32_t kHeadingUncValid = 104, kHeadingUnc = 108;
constexpr uint32_t kVertSpeedValid = 120, kVertSpeed = 124;
constexpr uint32_t kEllipseValid = 128, kSemiMajor = 132, kSemiMinor = 136, kAzimuth = 140;
constexpr uint32_t kTechValid = 144, kTech = 148;  // u32
constexpr uint32_t kUsedValid = 152, kUsedCount = 153, kUsed = 154;  // u16 ids
constexpr uint32_t kTimeValid = 176, kTime = 184;  // u64 UTC ms
}  // namespace pos

// 0x63: list valid (u8), count (u16 at 2), entries from 4.
constexpr uint32_t kSvEntryBytes = 24;
constexpr uint32_t kSvWireMax = 80;
constexpr uint32_t kSvBytes = 4 + kSvWireMax * kSvEntryBytes;
namespace sv {
constexpr uint32_t kValid = 0, kCount = 2, kEntries = 4;
// Within an entry: id u16, system u8 (1 GPS, 2 Galileo, 3 SBAS, 4 and 6
// BeiDou, 5 GLONASS, 7 QZSS), flags u8, C/N0, elevation, azimuth (f32),
// signal type (u64, one bit).
constexpr uint32_t kId = 0, kSystem = 2, kFlags = 3, kCn0 = 4, kElevation = 8, kAzimuth = 12, kSignal = 16;
}  // namespace sv

// 0x60: expanded flag (u8), basic text (200 + terminator), expanded text.
constexpr uint32_t kNmeaBasicMax = 200;
constexpr uint32_t kNmeaExpandedMax = 2047;
constexpr uint32_t kNmeaBasic = 1, kNmeaExpanded = 1 + kNmeaBasicMax + 1;
constexpr uint32_t kNmeaBytes = kNmeaExpanded + kNmeaExpandedMax + 1;

// 0x50 response indication: status (u32), count (u8), features.
constexpr uint32_t kFeaturesMax = 100;
constexpr uint32_t kFeaturesBytes = 108;

// The result of every request: result and error words.
struct StdResp {
  uint32_t result;
  uint32_t error;
};

template <typename T> inline T get(const uint8_t *b, uint32_t at) {
  T v;
  memcpy(&v, b + at, sizeof v);
  return v;
}
template <typename T> inline void put(uint8_t *b, uint32_t at, T v) { memcpy(b + at, &v, sizeof v); }

namespace idl {
inline const uint8_t kStdRespType[] = {0x05, 0x00, 0x05, 0x04, 0x20};
inline const nexo_idl_type_table_entry kTypes[] = {{sizeof(StdResp), kStdRespType}};
inline const uint8_t kReg[] = {0x81, 0x40, 0x00, kRegBytes};
inline const uint8_t kStartD[] = {0x81, 0x40, 0x00, kStartBytes};
inline const uint8_t kStopD[] = {0x81, 0x40, 0x00, kStopBytes};
inline const uint8_t kResp[] = {0x82, 0x07, 0x00, 0x00, 0x00};
inline const uint8_t kPos[] = {0x81, 0x40, 0x00, kPositionBytes};
inline const uint8_t kFeat[] = {0x81, 0x40, 0x00, kFeaturesBytes};
inline const uint8_t kSv[] = {0x81, 0x60, 0x00, kSvBytes & 0xff, kSvBytes >> 8};
inline const uint8_t kNmeaD[] = {0x81, 0x60, 0x00, kNmeaBytes & 0xff, kNmeaBytes >> 8};
inline const nexo_idl_message_table_entry kMessages[] = {
    {kRegBytes, kReg},           {kStartBytes, kStartD}, {kStopBytes, kStopD}, {sizeof(StdResp), kResp},
    {kPositionBytes, kPos},      {0, nullptr},           {kFeaturesBytes, kFeat},
    {kSvBytes, kSv},             {kNmeaBytes, kNmeaD}};
inline const nexo_idl_type_table_object kTable = {
    .n_types = 1,
    .n_messages = 9,
    .reserved = 1,
    .types = kTypes,
    .messages = kMessages,
    .referenced_tables = nullptr,
    .range_checks = nullptr,
};
inline const nexo_idl_service_message_table_entry kReqs[] = {{kRegEvents, 0, 3 + kRegBytes},
                                                             {kStart, 1, 3 + kStartBytes},
                                                             {kStop, 2, 3 + kStopBytes},
                                                             {kGetSupportedFeatures, 5, 0}};
inline const nexo_idl_service_message_table_entry kResps[] = {
    {kRegEvents, 3, 7}, {kStart, 3, 7}, {kStop, 3, 7}, {kGetSupportedFeatures, 3, 7}};
inline const nexo_idl_service_message_table_entry kInds[] = {{kPositionReport, 4, 3 + kPositionBytes},
                                                             {kGetSupportedFeatures, 6, 3 + kFeaturesBytes},
                                                             {kNmea, 8, 3 + kNmeaBytes},
                                                             {kSvReport, 7, 3 + kSvBytes}};
inline const nexo_idl_service_object kService = {
    .library_version = 6,
    .idl_version = 2,
    .service_id = kServiceId,
    .max_msg_len = 4301,
    .n_msgs = {4, 4, 4},
    .msgid_to_msg = {kReqs, kResps, kInds},
    .type_table = &kTable,
    .idl_minor_version = 4,
    .parent_service_obj = nullptr,
};
}  // namespace idl

}  // namespace loc_nexo

#endif
