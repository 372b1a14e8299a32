// The records of the Orvik WWAN positioning exchange: what the engine
// gives the client (its base-station observations, the cells it sees, its
// service request) and what the client gives back (the cells' positions
// and the server's controls).
#ifndef ORVIK_WWAN_TYPES_H
#define ORVIK_WWAN_TYPES_H

#include <stdint.h>

#define ORVIK_WWAN_MAX_CELLS 10u
#define ORVIK_WWAN_MAX_REGIONS 20u

// Validity bits of an observation.
#define ORVIK_OBS_GPS_WEEK 0x01u
#define ORVIK_OBS_GPS_MSEC 0x02u
#define ORVIK_OBS_LATITUDE 0x04u
#define ORVIK_OBS_LONGITUDE 0x08u
#define ORVIK_OBS_HOR_UNC 0x10u
#define ORVIK_OBS_ALTITUDE 0x20u
#define ORVIK_OBS_ALT_UNC 0x40u

struct OrvikWwanBsObs {
  uint32_t validMask;
  uint32_t modemWord;  // from the modem, not sent
  int32_t airInterfaceType;
  uint32_t id1, id2, id3, id4;
  uint16_t gpsWeek;
  uint32_t gpsTimeOfWeekMs;
  uint32_t obsValue32;
  int16_t obsValue16;
  double latitude, longitude;
  float horUnc, altitude, altUnc;
  uint8_t locationSource[6];
};

struct OrvikWwanBsObsList {
  uint32_t count;
  OrvikWwanBsObs obs[ORVIK_WWAN_MAX_CELLS];
};

struct OrvikWwanCellId {
  int32_t airInterfaceType;
  uint32_t id1, id2, id3, id4;
};

struct OrvikWwanCellIdList {
  uint32_t count;
  OrvikWwanCellId cells[ORVIK_WWAN_MAX_CELLS];
  struct {
    uint8_t valid;
    double latitude, longitude;
    float values[3];
    uint8_t source[6];
  } bestPosition;  // not read by the codec
};

// The engine's request for WWAN data; fields without a valid byte are 0
// when the engine did not send them.
struct OrvikWwanDataServiceRequest {
  uint8_t version_valid;
  uint8_t orvikClientSwMajorVersion;
  uint8_t orvikClientSwMinorVersion;
  uint8_t modemSwVersion_valid;
  char modemSwVersion[256];
  struct {
    uint32_t mcc;
    uint8_t mnc_valid;
    uint32_t mnc;
  } homeCarrierId;
  uint16_t gpsWeek;
  uint32_t gpsMilliseconds;
  char cdmaRealm[256];
  uint8_t orvikMaxNumRecordsAccepted_valid;
  uint16_t orvikMaxNumRecordsAccepted;
  uint8_t currentCellId_valid;
  OrvikWwanCellId currentCellId;
  uint8_t requestedDataTypes_valid;
  uint8_t requestedDataTypes;
  uint8_t restrictedRegionVersion_valid;
  uint8_t restrictedRegionVersion;
  struct {
    uint8_t valid;
    double latitude, longitude;
    float values[3];
    uint8_t source[6];
  } bsBestPosition;
};

#define ORVIK_CELL_ALTITUDE_VALID 0x01u
#define ORVIK_CELL_ALT_UNC_VALID 0x02u

struct OrvikWwanCell {
  uint32_t validMask;
  int32_t airInterfaceType;
  uint32_t id1, id2, id3, id4;
  double latitude, longitude;
  float horUnc;  // coverage radius, metres
  uint32_t reserved1[2];
  float altitude, altUnc;
  uint8_t byteField;
  uint32_t wordField;
  uint32_t reserved2;
};

struct OrvikWwanRestrictedRegion {
  uint8_t mncValid;
  uint32_t mcc, mnc;
};

struct OrvikWwanDownloadData {
  uint32_t numCells;
  OrvikWwanCell cells[ORVIK_WWAN_MAX_CELLS];
  int32_t downloadStatus;
  uint8_t cellListValid;
  uint32_t cellListCount;
  uint8_t clientControlsValid;
  uint16_t clientControls;
  uint8_t maxNumUploadCellsValid;
  uint16_t maxNumUploadCells;
  uint8_t minTimeBtwRequestsValid;
  uint16_t minTimeBtwRequests;  // seconds
  uint8_t restrictedRegionVersionValid;
  uint8_t restrictedRegionVersion;
  uint8_t maxNumDownloadCellsValid;
  uint16_t maxNumDownloadCells;
  uint8_t maxNumRequestsPerDayValid;
  uint16_t maxNumRequestsPerDay;
  uint8_t posDeltaTimeThresholdValid;
  uint32_t posDeltaTimeThreshold;
  uint8_t restrictedRegionListValid;
  uint32_t numRestrictedRegions;
  OrvikWwanRestrictedRegion regions[ORVIK_WWAN_MAX_REGIONS];
};

#endif
