// The modem's location service (0x10) as the GNSS API asks it: event
// registration (33), start (34) and stop (35) of a fix session, and the
// position report indication (36). The messages carry the byte layouts
// the GNSS API builds and reads, one TLV each. The modem peer serves it
// from the same tables.
#ifndef NIMB_GNSS_NEXO_H
#define NIMB_GNSS_NEXO_H

#include <stdint.h>

#include "nexo_idl.h"
#include "nimb_gnss.h"
#include "nimb_info_nexo.h"

#define NIMB_LOC_SERVICE_ID 80u
#define NIMB_LOC_REPORT_BYTES 192u

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  uint8_t bytes[16];
} nimb_loc_reg_req;
typedef struct {
  uint8_t bytes[NIMB_LOC_START_BYTES];
} nimb_loc_start_req;
typedef struct {
  uint8_t session;
} nimb_loc_stop_req;
/* The decoded report: status word at 0, session byte at 4, the fields at
 * the offsets the GNSS API reads. */
typedef struct {
  uint8_t bytes[NIMB_LOC_REPORT_BYTES];
} nimb_loc_report_ind;

/* The location layer over the modem's service; NMEA tracking through the
 * location API (zubo_location.h). */
const nimb_gnss_location_ops *nimb_gnss_nexo_location(void);
/* The location service's object for exactly IDL 2.4 and library version 6,
 * and the SIM service's for exactly IDL 1.58, else null. */
const nexo_idl_service_object *loc_service_object_v02(uint32_t major, uint32_t minor, uint32_t library);
const nexo_idl_service_object *uim_service_object_v01(uint32_t major, uint32_t minor, uint32_t library);

#ifdef __cplusplus
}

namespace nimb_loc_idl {

inline const uint8_t kStdRespType[] = {0x05, 0x00, 0x05, 0x04, 0x20};
inline const nexo_idl_type_table_entry kTypes[] = {{sizeof(nimb_nexo_std_resp), kStdRespType}};
inline const uint8_t kRegReq[] = {0x81, 0x40, 0x00, 16};
inline const uint8_t kStartReq[] = {0x81, 0x40, 0x00, NIMB_LOC_START_BYTES};
inline const uint8_t kStopReq[] = {0x81, 0x00, 0x00};
inline const uint8_t kStdResp[] = {0x82, 0x07, 0x00, 0x00, 0x00};
inline const uint8_t kReportInd[] = {0x81, 0x40, 0x00, NIMB_LOC_REPORT_BYTES};
inline const nexo_idl_message_table_entry kMessages[] = {{sizeof(nimb_loc_reg_req), kRegReq},
                                                         {sizeof(nimb_loc_start_req), kStartReq},
                                                         {sizeof(nimb_loc_stop_req), kStopReq},
                                                         {sizeof(nimb_nexo_std_resp), kStdResp},
                                                         {sizeof(nimb_loc_report_ind), kReportInd}};
inline const nexo_idl_type_table_object kTable = {
    .n_types = 1,
    .n_messages = 5,
    .reserved = 1,
    .types = kTypes,
    .messages = kMessages,
    .referenced_tables = nullptr,
    .range_checks = nullptr,
};
inline const nexo_idl_service_message_table_entry kReqs[] = {
    {NIMB_LOC_REG_EVENTS, 0, 3 + 16}, {NIMB_LOC_START, 1, 3 + NIMB_LOC_START_BYTES}, {NIMB_LOC_STOP, 2, 3 + 1}};
inline const nexo_idl_service_message_table_entry kResps[] = {
    {NIMB_LOC_REG_EVENTS, 3, 7}, {NIMB_LOC_START, 3, 7}, {NIMB_LOC_STOP, 3, 7}};
inline const nexo_idl_service_message_table_entry kInds[] = {{NIMB_LOC_POSITION_REPORT, 4, 3 + NIMB_LOC_REPORT_BYTES}};
inline const nexo_idl_service_object kLoc = {
    .library_version = 6,
    .idl_version = 2,
    .service_id = NIMB_LOC_SERVICE_ID,
    .max_msg_len = 4301,
    .n_msgs = {3, 3, 1},
    .msgid_to_msg = {kReqs, kResps, kInds},
    .type_table = &kTable,
    .idl_minor_version = 4,
    .parent_service_obj = nullptr,
};

}  // namespace nimb_loc_idl
#endif

#endif
