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
  kTimeRequest = 0x25,
  kSpryDataRequest = 0x26,
  kGetSpryServers = 0x2b,
  kInjectTime = 0x2d,
  kSetSpryVersionCheck = 0x44,
  kGeofenceBreach = 0x35,
  kAddGeofence = 0x36,
  kRemoveGeofence = 0x37,
  kGetZppFix = 0x38,
  kInitBatching = 0x3c,
  kStartBatching = 0x3d,
  kBatchFull = 0x3e,
  kReadBatch = 0x3f,
  kStopBatching = 0x40,
  kReleaseBatching = 0x41,
  kGetBestAvailablePosition = 0x42,
  kStartDistanceTracking = 0x47,
  kDistanceTrackingPosition = 0x48,
  kStopDistanceTracking = 0x4a,
  kOrvikWwanSwitch = 0x2f,
  kInjectSpryData = 0x4e,
  kInjectPcid = 0x4f,
  kOrvikWwanDataService = 0x54,
  kOrvikWwanCellIdList = 0x55,
  kOrvikWwanInject = 0x56,
  kOrvikWwanBsObsList = 0x5e,
  kGetSupportedFeatures = 0x50,
  kGetSpryConfigInfo = 0x51,
  kGetBackoffTime = 0x61,
  kGetEnergyConsumed = 0x62,
  kNmea = 0x60,
  kSvReport = 0x63,
};

// Event-mask bits of request 0x21.
constexpr uint64_t kEvtPosition = 0x1, kEvtSv = 0x2, kEvtNmea = 0x4, kEvtGeofenceBreach = 0x200,
                   kEvtBatchFull = 0x400, kEvtOrvikWwanDataService = 0x10000;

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

// 0x36: a circular geofence; each optional value follows its valid byte.
constexpr uint32_t kAddGeofenceBytes = 64;
namespace add_gf {
constexpr uint32_t kTransaction = 0;          // u32
constexpr uint32_t kLat = 8, kLon = 16;       // f64 degrees
constexpr uint32_t kRadius = 24;              // u32 m
constexpr uint32_t kBreachMask = 28;          // u8: 1 entering, 2 leaving
constexpr uint32_t kIncludePosition = 29;     // u8
constexpr uint32_t kResponsivenessValid = 30, kResponsiveness = 32;  // u32 level
constexpr uint32_t kConfidenceValid = 36, kConfidence = 40;          // u32 1 to 3
constexpr uint32_t kCustomRespValid = 44, kCustomResp = 46;          // u16 s
constexpr uint32_t kDwellTimeValid = 48, kDwellTime = 52;            // u32 s
constexpr uint32_t kDwellTypeValid = 56, kDwellType = 57;            // u8
}  // namespace add_gf
// 0x36 response indication: status, transaction id, the new geofence id.
constexpr uint32_t kAddGeofenceIndBytes = 16;
namespace add_gf_ind {
constexpr uint32_t kStatus = 0, kTransaction = 4, kIdValid = 8, kId = 12;
}  // namespace add_gf_ind

// 0x37: geofence id and transaction id (u32 each); its response
// indication: status, geofence id, transaction id.
constexpr uint32_t kRemoveGeofenceBytes = 8;
constexpr uint32_t kRemoveGeofenceIndBytes = 12;

// Batching. 0x3c: a u32 1 and the batch size asked (u32). 0x3d: each
// value a u32 after its valid byte. 0x40: a u32 0, the request id's valid
// byte and the id. 0x41: a u32 1. Their response indications: the status
// and a value (the engine's batch size, the request id, or 0).
constexpr uint32_t kInitBatchingBytes = 8;
constexpr uint32_t kStartBatchingBytes = 48;
namespace start_batch {
constexpr uint32_t kIntervalValid = 0, kInterval = 4;  // ms
constexpr uint32_t kAccuracyValid = 8, kAccuracy = 12;
constexpr uint32_t kTimeoutValid = 16, kTimeout = 20;
constexpr uint32_t kDistanceValid = 24, kDistance = 28;  // m
constexpr uint32_t kBatchAllValid = 32, kBatchAll = 36;
constexpr uint32_t kRequestIdValid = 40, kRequestId = 44;
}  // namespace start_batch
constexpr uint32_t kStopBatchingBytes = 12;
constexpr uint32_t kReleaseBatchingBytes = 4;
constexpr uint32_t kBatchIndBytes = 8;
// 0x3e: the number of fixes in the batch (u32).
constexpr uint32_t kBatchFullBytes = 4;
// 0x3f: the count (u32) and, when it is not 0, a valid byte and a u32 1.
// Its response indication: status, the list's valid byte, its count and
// at most five entries (newest first).
constexpr uint32_t kReadBatchBytes = 12;
constexpr uint32_t kBatchEntryBytes = 48;
constexpr uint32_t kBatchEntriesMax = 5;
constexpr uint32_t kReadBatchIndBytes = 12 + kBatchEntriesMax * kBatchEntryBytes;
namespace batch {
constexpr uint32_t kStatus = 0, kListValid = 4, kCount = 8, kEntries = 12;
// Within an entry: the valid bits (u32: 0x1 position, 0x2 altitude, 0x4
// speed, 0x8 heading, 0x10 accuracy, 0x20 time), then the values.
constexpr uint32_t kValid = 0, kLat = 8, kLon = 16, kTime = 24, kAlt = 32, kHunc = 36, kSpeed = 40, kHeading = 44;
}  // namespace batch

// 0x4f: the pseudo client identifier (u64); its response indication: the
// status (u32).
constexpr uint32_t kInjectPcidBytes = 8;
constexpr uint32_t kInjectPcidIndBytes = 4;

// Orvik WWAN positioning. 0x2f: one byte of the switch sequence, sent
// five times: the code the modem expects before a switch, then 1 on or 0
// off.
constexpr uint32_t kOrvikWwanSwitchBytes = 1;
inline const uint8_t kOrvikWwanSwitchCode[4] = {0x4f, 0x52, 0x56, 0x4b};
// 0x54: the engine asks for WWAN data; each value after its valid byte.
constexpr uint32_t kOrvikWwanServiceBytes = 612;
namespace orvik_svc {
constexpr uint32_t kVersionValid = 0, kMajor = 1, kMinor = 2;
constexpr uint32_t kModemSwValid = 3, kModemSw = 4;  // 256 bytes, NUL-terminated
constexpr uint32_t kHomeCarrierValid = 260, kMncValid = 261, kMcc = 264, kMnc = 268;
constexpr uint32_t kGpsTimeValid = 272, kGpsWeek = 274, kGpsMs = 276;  // u16, u32
constexpr uint32_t kCdmaRealmValid = 280, kCdmaRealm = 281;             // 256 bytes
constexpr uint32_t kMaxRecordsValid = 540, kMaxRecords = 542;           // u16
constexpr uint32_t kCellValid = 544, kCellType = 548, kCellIds = 552;   // u32 each, ids 1 to 4
constexpr uint32_t kDataTypesValid = 568, kDataTypes = 569;
constexpr uint32_t kRegionVersionValid = 570, kRegionVersion = 571;
constexpr uint32_t kBestValid = 572, kBestLat = 576, kBestLon = 584, kBestValues = 592, kBestSource = 604;
}  // namespace orvik_svc
// 0x55 and 0x5e: a byte 1 and a u16 1 at 2. Their response indications:
// status (u32), count (u32), at most ten entries from 8.
constexpr uint32_t kOrvikWwanListReqBytes = 4;
constexpr uint32_t kOrvikWwanMaxEntries = 10;
constexpr uint32_t kOrvikCellEntryBytes = 20;  // type, id1 to id4 (u32 each)
constexpr uint32_t kOrvikWwanCellIdIndBytes = 252;
namespace orvik_cells {
constexpr uint32_t kStatus = 0, kCount = 4, kEntries = 8;
constexpr uint32_t kBestValid = 208, kBestLat = 216, kBestLon = 224, kBestValues = 232, kBestSource = 244;
}  // namespace orvik_cells
constexpr uint32_t kOrvikObsEntryBytes = 88;
constexpr uint32_t kOrvikWwanBsObsIndBytes = 8 + kOrvikWwanMaxEntries * kOrvikObsEntryBytes;
namespace orvik_obs {
constexpr uint32_t kStatus = 0, kCount = 4, kEntries = 8;
// Within an entry. The valid bits: 0x1 week, 0x2 ms, 0x4 latitude, 0x8
// longitude, 0x10 horizontal, 0x20 altitude, 0x40 altitude uncertainty.
constexpr uint32_t kValid = 0, kModemWord = 4, kType = 8, kIds = 12, kGpsWeek = 28, kGpsMs = 32, kValue32 = 36,
                   kValue16 = 40, kLat = 48, kLon = 56, kHunc = 64, kAlt = 68, kAltUnc = 72, kSource = 76;
}  // namespace orvik_obs
// 0x56: the server's answer for the engine; its response indication: the
// status (u32).
constexpr uint32_t kOrvikInjectCellBytes = 64;
constexpr uint32_t kOrvikWwanInjectBytes = 972;
namespace orvik_inject {
constexpr uint32_t kStatus = 0;  // i32
// Controls: valid byte, value.
constexpr uint32_t kCcValid = 4, kCc = 6, kMaxUpValid = 8, kMaxUp = 10, kMinTimeValid = 12, kMinTime = 14,
                   kRegionVersionValid = 16, kRegionVersion = 17, kMaxDownValid = 18, kMaxDown = 20,
                   kMaxReqValid = 22, kMaxReq = 24, kPosDeltaValid = 26, kPosDelta = 28;
constexpr uint32_t kRegionsValid = 32, kRegionCount = 36, kRegions = 40;  // 20 of {MNC valid, MCC, MNC} in 12
constexpr uint32_t kCellCount = 280, kCells = 284;
// Within a cell.
constexpr uint32_t kCellValid = 0, kCellType = 4, kCellIds = 8, kCellLat = 24, kCellLon = 32, kCellHunc = 40,
                   kCellAlt = 44, kCellAltUnc = 48, kCellByte = 52, kCellWord = 56;
constexpr uint32_t kSecondValid = 924, kSecondCount = 928, kSecond = 932;  // u32 each
}  // namespace orvik_inject
// Assistance data (Spry) and time. A URL or server name is a 256-byte
// NUL-padded entry; at most three travel in one message.
constexpr uint32_t kSpryUrlBytes = 256;
constexpr uint32_t kSpryUrlsMax = 3;
// 0x25 (the engine asks for time): one reserved word.
constexpr uint32_t kTimeRequestBytes = 4;
// 0x26 (the engine asks for data) and the 0x2b response indication: the
// status (u32, 0 in 0x26), the list's valid byte at 4, its count at 5 and
// the URLs from 8.
constexpr uint32_t kSpryServersBytes = 8 + kSpryUrlsMax * kSpryUrlBytes;
namespace servers {
constexpr uint32_t kStatus = 0, kValid = 4, kCount = 5, kUrls = 8;
}  // namespace servers
// 0x2d: UTC time (u64 ms) and its uncertainty (u32 ms).
constexpr uint32_t kInjectTimeBytes = 16;
// 0x44: the version-check setting (u32). 0x51: the request flag (u32).
// 0x61: a u32 1. Each is one word.
constexpr uint32_t kWordBytes = 4;
// Response indications that carry only the status (u32).
constexpr uint32_t kStatusIndBytes = 4;
// 0x4e: one part of the data file.
constexpr uint32_t kSpryPartMax = 1024;
constexpr uint32_t kInjectSpryBytes = 1040;
namespace spry_part {
constexpr uint32_t kTotalSize = 0;   // u32
constexpr uint32_t kTotalParts = 4;  // u16
constexpr uint32_t kPart = 6;        // u16, 1 first
constexpr uint32_t kLength = 8;      // u32
constexpr uint32_t kData = 12;       // up to 1024 bytes
constexpr uint32_t kFormatValid = 1036, kFormat = 1037;
}  // namespace spry_part
// 0x4e response indication: status (u32), part valid (u8 at 4), part (u16 at 6).
constexpr uint32_t kInjectSpryIndBytes = 8;
// 0x51 response indication: the report. Mask bits: 0x1 absolute age, 0x2
// relative age, 0x4 Spry URLs, 0x8 NTP names, 0x10 time-request flag, 0x20
// preferred valid age.
constexpr uint32_t kSpryConfigIndBytes = 24 + 2 * kSpryUrlsMax * kSpryUrlBytes;
namespace spry_cfg {
constexpr uint32_t kStatus = 0, kMask = 4;  // u32
constexpr uint32_t kAbsAge = 8;             // u16 hours
constexpr uint32_t kTimeRequest = 10;       // u8
constexpr uint32_t kPrefAge = 12;           // u16 hours
constexpr uint32_t kRelAge = 16;            // u64
constexpr uint32_t kNtp = 24;               // three names
constexpr uint32_t kSpry = 24 + kSpryUrlsMax * kSpryUrlBytes;  // three URLs
}  // namespace spry_cfg
// 0x61 response indication: status, back-off (valid byte at 4, u32 ms at
// 8), distance to the nearest geofence (valid byte at 12, u32 m at 16).
constexpr uint32_t kBackoffIndBytes = 20;

// 0x38 (the zero-power position: the engine's last fix, no session
// needed) carries a reserved word; 0x42 (the best available position,
// answered later) its transaction id. Both answer with this record: the
// status, the transaction (0x42 only), then each value after its valid
// byte.
constexpr uint32_t kBestPositionIndBytes = 120;
namespace best_pos {
constexpr uint32_t kStatus = 0;
constexpr uint32_t kTransactionValid = 4, kTransaction = 8;
constexpr uint32_t kLatValid = 12, kLat = 16;  // f64 degrees
constexpr uint32_t kLonValid = 24, kLon = 32;  // f64 degrees
constexpr uint32_t kHuncValid = 40, kHunc = 44;  // f32 m, circular
constexpr uint32_t kAltValid = 48, kAlt = 52;    // f32 m above the ellipsoid
constexpr uint32_t kMslValid = 56, kMsl = 60;
constexpr uint32_t kSpeedValid = 64, kSpeed = 68;  // f32 m/s
constexpr uint32_t kHeadingValid = 72, kHeading = 76;
constexpr uint32_t kVuncValid = 80, kVunc = 84;
constexpr uint32_t kSpeedUncValid = 88, kSpeedUnc = 92;
constexpr uint32_t kHeadingUncValid = 96, kHeadingUnc = 100;
constexpr uint32_t kTimeValid = 104, kTime = 112;  // u64 UTC ms
}  // namespace best_pos

// 0x47: a distance-based tracking session, reported once the device moved
// the distance along its track.
constexpr uint32_t kStartDistanceBytes = 28;
namespace start_dist {
constexpr uint32_t kRequestId = 0;                   // u8
constexpr uint32_t kDistance = 4;                    // u32 m
constexpr uint32_t kDistanceType = 8;                // u32, 1 along the track
constexpr uint32_t kOrigin = 12;                     // u8
constexpr uint32_t kLatencyValid = 13, kLatency = 16;  // u32 s
constexpr uint32_t kUsageValid = 20, kUsage = 24;      // u32
}  // namespace start_dist
// 0x4a: the request id (u8). The response indications of 0x47 and 0x4a:
// the status (u32), the request id's valid byte and the id.
constexpr uint32_t kStopDistanceBytes = 1;
constexpr uint32_t kDistanceIndBytes = 8;
namespace dist_ind {
constexpr uint32_t kStatus = 0, kRequestIdValid = 4, kRequestId = 5;
}  // namespace dist_ind
// 0x48: the position that ended a distance.
constexpr uint32_t kDistancePositionBytes = 64;
namespace dist_pos {
constexpr uint32_t kRequestId = 0;             // u8
constexpr uint32_t kTime = 8;                  // u64 UTC ms
constexpr uint32_t kLat = 16, kLon = 24;       // f64 degrees
constexpr uint32_t kUncMajor = 32, kUncMinor = 36;  // f32 m
constexpr uint32_t kAltValid = 40, kAlt = 44;       // f32 m
constexpr uint32_t kSpeedValid = 48, kSpeed = 52;   // f32 m/s
constexpr uint32_t kHeadingValid = 56, kHeading = 60;
}  // namespace dist_pos

// 0x62 (no payload) response indication: the status, the GNSS energy
// consumed since the last boot and since the first (u64 each, in units of
// 0.1 mWs).
constexpr uint32_t kEnergyIndBytes = 24;
namespace energy {
constexpr uint32_t kStatus = 0, kSinceLastBoot = 8, kSinceFirstBoot = 16;
}  // namespace energy

// 0x35: a breach, with the position that made it.
constexpr uint32_t kBreachBytes = 64;
namespace breach {
constexpr uint32_t kId = 0;                   // u32
constexpr uint32_t kType = 4;                 // u8: 1 entering, 2 leaving
constexpr uint32_t kPositionValid = 5;        // u8
constexpr uint32_t kTime = 8;                 // u64 UTC ms
constexpr uint32_t kLat = 16, kLon = 24;      // f64 degrees (or 180/2^25 units)
constexpr uint32_t kUncMajor = 32, kUncMinor = 36, kAlt = 40;  // f32 m
constexpr uint32_t kSpeedValid = 44, kSpeed = 48;              // f32 m/s
constexpr uint32_t kHeadingValid = 52, kHeading = 56;          // f32 degrees
}  // namespace breach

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
inline const uint8_t kAddGf[] = {0x81, 0x40, 0x00, kAddGeofenceBytes};
inline const uint8_t kAddGfInd[] = {0x81, 0x40, 0x00, kAddGeofenceIndBytes};
inline const uint8_t kRemoveGf[] = {0x81, 0x40, 0x00, kRemoveGeofenceBytes};
inline const uint8_t kRemoveGfInd[] = {0x81, 0x40, 0x00, kRemoveGeofenceIndBytes};
inline const uint8_t kBreachD[] = {0x81, 0x40, 0x00, kBreachBytes};
inline const uint8_t kPcid[] = {0x81, 0x40, 0x00, kInjectPcidBytes};
inline const uint8_t kPcidInd[] = {0x81, 0x40, 0x00, kInjectPcidIndBytes};
inline const uint8_t kInitB[] = {0x81, 0x40, 0x00, kInitBatchingBytes};
inline const uint8_t kStartB[] = {0x81, 0x40, 0x00, kStartBatchingBytes};
inline const uint8_t kStopB[] = {0x81, 0x40, 0x00, kStopBatchingBytes};
inline const uint8_t kReleaseB[] = {0x81, 0x40, 0x00, kReleaseBatchingBytes};
inline const uint8_t kBatchInd[] = {0x81, 0x40, 0x00, kBatchIndBytes};
inline const uint8_t kBatchFullD[] = {0x81, 0x40, 0x00, kBatchFullBytes};
inline const uint8_t kReadB[] = {0x81, 0x40, 0x00, kReadBatchBytes};
inline const uint8_t kReadBInd[] = {0x81, 0x60, 0x00, kReadBatchIndBytes & 0xff, kReadBatchIndBytes >> 8};
inline const uint8_t kOrvikSwitch[] = {0x81, 0x40, 0x00, kOrvikWwanSwitchBytes};
inline const uint8_t kOrvikSvc[] = {0x81, 0x60, 0x00, kOrvikWwanServiceBytes & 0xff, kOrvikWwanServiceBytes >> 8};
inline const uint8_t kOrvikListReq[] = {0x81, 0x40, 0x00, kOrvikWwanListReqBytes};
inline const uint8_t kOrvikCells[] = {0x81, 0x40, 0x00, kOrvikWwanCellIdIndBytes};
inline const uint8_t kOrvikObs[] = {0x81, 0x60, 0x00, kOrvikWwanBsObsIndBytes & 0xff, kOrvikWwanBsObsIndBytes >> 8};
inline const uint8_t kOrvikInject[] = {0x81, 0x60, 0x00, kOrvikWwanInjectBytes & 0xff, kOrvikWwanInjectBytes >> 8};
inline const uint8_t kWordD[] = {0x81, 0x40, 0x00, kWordBytes};
inline const uint8_t kServersD[] = {0x81, 0x60, 0x00, kSpryServersBytes & 0xff, kSpryServersBytes >> 8};
inline const uint8_t kTimeD[] = {0x81, 0x40, 0x00, kInjectTimeBytes};
inline const uint8_t kSpryD[] = {0x81, 0x60, 0x00, kInjectSpryBytes & 0xff, kInjectSpryBytes >> 8};
inline const uint8_t kSpryIndD[] = {0x81, 0x40, 0x00, kInjectSpryIndBytes};
inline const uint8_t kSpryCfgD[] = {0x81, 0x60, 0x00, kSpryConfigIndBytes & 0xff, kSpryConfigIndBytes >> 8};
inline const uint8_t kBackoffD[] = {0x81, 0x40, 0x00, kBackoffIndBytes};
inline const uint8_t kBestPosD[] = {0x81, 0x40, 0x00, kBestPositionIndBytes};
inline const uint8_t kStartDistD[] = {0x81, 0x40, 0x00, kStartDistanceBytes};
inline const uint8_t kStopDistD[] = {0x81, 0x40, 0x00, kStopDistanceBytes};
inline const uint8_t kDistIndD[] = {0x81, 0x40, 0x00, kDistanceIndBytes};
inline const uint8_t kDistPosD[] = {0x81, 0x40, 0x00, kDistancePositionBytes};
inline const uint8_t kEnergyD[] = {0x81, 0x40, 0x00, kEnergyIndBytes};
inline const nexo_idl_message_table_entry kMessages[] = {
    {kRegBytes, kReg},           {kStartBytes, kStartD}, {kStopBytes, kStopD}, {sizeof(StdResp), kResp},
    {kPositionBytes, kPos},      {0, nullptr},           {kFeaturesBytes, kFeat},
    {kSvBytes, kSv},             {kNmeaBytes, kNmeaD},   {kAddGeofenceBytes, kAddGf},
    {kAddGeofenceIndBytes, kAddGfInd}, {kRemoveGeofenceBytes, kRemoveGf},
    {kRemoveGeofenceIndBytes, kRemoveGfInd}, {kBreachBytes, kBreachD},
    {kInjectPcidBytes, kPcid},   {kInjectPcidIndBytes, kPcidInd},
    {kInitBatchingBytes, kInitB}, {kStartBatchingBytes, kStartB}, {kStopBatchingBytes, kStopB},
    {kReleaseBatchingBytes, kReleaseB}, {kBatchIndBytes, kBatchInd}, {kBatchFullBytes, kBatchFullD},
    {kReadBatchBytes, kReadB},   {kReadBatchIndBytes, kReadBInd},
    {kWordBytes, kWordD},        {kSpryServersBytes, kServersD}, {kInjectTimeBytes, kTimeD},
    {kInjectSpryBytes, kSpryD},  {kInjectSpryIndBytes, kSpryIndD}, {kSpryConfigIndBytes, kSpryCfgD},
    {kBackoffIndBytes, kBackoffD},
    // Orvik WWAN: 31 to 36.
    {kOrvikWwanSwitchBytes, kOrvikSwitch}, {kOrvikWwanServiceBytes, kOrvikSvc},
    {kOrvikWwanListReqBytes, kOrvikListReq}, {kOrvikWwanCellIdIndBytes, kOrvikCells},
    {kOrvikWwanBsObsIndBytes, kOrvikObs}, {kOrvikWwanInjectBytes, kOrvikInject},
    // Positions without a session, distance tracking, energy: 37 to 42.
    {kBestPositionIndBytes, kBestPosD}, {kStartDistanceBytes, kStartDistD}, {kStopDistanceBytes, kStopDistD},
    {kDistanceIndBytes, kDistIndD}, {kDistancePositionBytes, kDistPosD}, {kEnergyIndBytes, kEnergyD}};
inline const nexo_idl_type_table_object kTable = {
    .n_types = 1,
    .n_messages = sizeof kMessages / sizeof kMessages[0],
    .reserved = 1,
    .types = kTypes,
    .messages = kMessages,
    .referenced_tables = nullptr,
    .range_checks = nullptr,
};
inline const nexo_idl_service_message_table_entry kReqs[] = {
    {kRegEvents, 0, 3 + kRegBytes},
    {kStart, 1, 3 + kStartBytes},
    {kStop, 2, 3 + kStopBytes},
    {kGetSpryServers, 5, 0},
    {kInjectTime, 26, 3 + kInjectTimeBytes},
    {kOrvikWwanSwitch, 31, 3 + kOrvikWwanSwitchBytes},
    {kAddGeofence, 9, 3 + kAddGeofenceBytes},
    {kRemoveGeofence, 11, 3 + kRemoveGeofenceBytes},
    {kGetZppFix, 24, 3 + kWordBytes},
    {kInitBatching, 16, 3 + kInitBatchingBytes},
    {kStartBatching, 17, 3 + kStartBatchingBytes},
    {kReadBatch, 22, 3 + kReadBatchBytes},
    {kStopBatching, 18, 3 + kStopBatchingBytes},
    {kReleaseBatching, 19, 3 + kReleaseBatchingBytes},
    {kGetBestAvailablePosition, 24, 3 + kWordBytes},
    {kSetSpryVersionCheck, 24, 3 + kWordBytes},
    {kStartDistanceTracking, 38, 3 + kStartDistanceBytes},
    {kStopDistanceTracking, 39, 3 + kStopDistanceBytes},
    {kInjectSpryData, 27, 3 + kInjectSpryBytes},
    {kInjectPcid, 14, 3 + kInjectPcidBytes},
    {kGetSupportedFeatures, 5, 0},
    {kGetSpryConfigInfo, 24, 3 + kWordBytes},
    {kOrvikWwanCellIdList, 33, 3 + kOrvikWwanListReqBytes},
    {kOrvikWwanInject, 36, 3 + kOrvikWwanInjectBytes},
    {kOrvikWwanBsObsList, 33, 3 + kOrvikWwanListReqBytes},
    {kGetBackoffTime, 24, 3 + kWordBytes},
    {kGetEnergyConsumed, 5, 0}};
inline const nexo_idl_service_message_table_entry kResps[] = {
    {kRegEvents, 3, 7},
    {kStart, 3, 7},
    {kStop, 3, 7},
    {kGetSpryServers, 3, 7},
    {kInjectTime, 3, 7},
    {kOrvikWwanSwitch, 3, 7},
    {kAddGeofence, 3, 7},
    {kRemoveGeofence, 3, 7},
    {kGetZppFix, 3, 7},
    {kInitBatching, 3, 7},
    {kStartBatching, 3, 7},
    {kReadBatch, 3, 7},
    {kStopBatching, 3, 7},
    {kReleaseBatching, 3, 7},
    {kGetBestAvailablePosition, 3, 7},
    {kSetSpryVersionCheck, 3, 7},
    {kStartDistanceTracking, 3, 7},
    {kStopDistanceTracking, 3, 7},
    {kInjectSpryData, 3, 7},
    {kInjectPcid, 3, 7},
    {kGetSupportedFeatures, 3, 7},
    {kGetSpryConfigInfo, 3, 7},
    {kOrvikWwanCellIdList, 3, 7},
    {kOrvikWwanInject, 3, 7},
    {kOrvikWwanBsObsList, 3, 7},
    {kGetBackoffTime, 3, 7},
    {kGetEnergyConsumed, 3, 7}};
inline const nexo_idl_service_message_table_entry kInds[] = {
    {kPositionReport, 4, 3 + kPositionBytes},
    {kTimeRequest, 24, 3 + kTimeRequestBytes},
    {kSpryDataRequest, 25, 3 + kSpryServersBytes},
    {kGetSpryServers, 25, 3 + kSpryServersBytes},
    {kInjectTime, 15, 3 + kStatusIndBytes},
    {kGeofenceBreach, 13, 3 + kBreachBytes},
    {kAddGeofence, 10, 3 + kAddGeofenceIndBytes},
    {kRemoveGeofence, 12, 3 + kRemoveGeofenceIndBytes},
    {kGetZppFix, 37, 3 + kBestPositionIndBytes},
    {kInitBatching, 20, 3 + kBatchIndBytes},
    {kStartBatching, 20, 3 + kBatchIndBytes},
    {kBatchFull, 21, 3 + kBatchFullBytes},
    {kReadBatch, 23, 3 + kReadBatchIndBytes},
    {kStopBatching, 20, 3 + kBatchIndBytes},
    {kReleaseBatching, 20, 3 + kBatchIndBytes},
    {kGetBestAvailablePosition, 37, 3 + kBestPositionIndBytes},
    {kSetSpryVersionCheck, 15, 3 + kStatusIndBytes},
    {kStartDistanceTracking, 40, 3 + kDistanceIndBytes},
    {kDistanceTrackingPosition, 41, 3 + kDistancePositionBytes},
    {kStopDistanceTracking, 40, 3 + kDistanceIndBytes},
    {kInjectSpryData, 28, 3 + kInjectSpryIndBytes},
    {kInjectPcid, 15, 3 + kInjectPcidIndBytes},
    {kGetSupportedFeatures, 6, 3 + kFeaturesBytes},
    {kGetSpryConfigInfo, 29, 3 + kSpryConfigIndBytes},
    {kOrvikWwanDataService, 32, 3 + kOrvikWwanServiceBytes},
    {kOrvikWwanCellIdList, 34, 3 + kOrvikWwanCellIdIndBytes},
    {kOrvikWwanInject, 15, 3 + kInjectPcidIndBytes},
    {kOrvikWwanBsObsList, 35, 3 + kOrvikWwanBsObsIndBytes},
    {kNmea, 8, 3 + kNmeaBytes},
    {kGetBackoffTime, 30, 3 + kBackoffIndBytes},
    {kGetEnergyConsumed, 42, 3 + kEnergyIndBytes},
    {kSvReport, 7, 3 + kSvBytes}};
inline const nexo_idl_service_object kService = {
    .library_version = 6,
    .idl_version = 2,
    .service_id = kServiceId,
    .max_msg_len = 4301,
    .n_msgs = {sizeof kReqs / sizeof kReqs[0], sizeof kResps / sizeof kResps[0], sizeof kInds / sizeof kInds[0]},
    .msgid_to_msg = {kReqs, kResps, kInds},
    .type_table = &kTable,
    .idl_minor_version = 4,
    .parent_service_obj = nullptr,
};
}  // namespace idl

}  // namespace loc_nexo

#endif
