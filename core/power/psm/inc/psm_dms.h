/* The modem's device-management service (DMS, service 2, IDL 1) as far as
 * the PSM daemon uses it: operating-mode reports, PSM status and
 * configuration indications, the PSM configuration and capability, the
 * active time and the enter-PSM request. The modem peer serves it from the
 * same tables. */
#ifndef PSM_DMS_H
#define PSM_DMS_H

#include <stddef.h>
#include <stdint.h>

#include "nexo_idl.h"
#include "nexo_service_objects.h"

// Describes each device-management message twice: as a C struct that callers fill or read and, for
// C++ only, as a byte table telling the IDL library where each field lies in that struct. A
// service row ties a message id to an index into kMessages, whose entry holds the struct's size
// and field table, and kService gathers the request, response and indication rows. An optional
// field is a pair of members, a valid flag and a value, and its table entry records the distance
// between them. A struct, its field table, its message index and the counts in kService must
// therefore change together.
#define DMS_SERVICE_ID 2u
#define DMS_SET_EVENT_REPORT 0x0001u  /* request, and the operating-mode indication */
#define DMS_INDICATION_REGISTER 0x0003u
#define DMS_GET_OPERATING_MODE 0x002Du
#define DMS_GET_PSM_CONFIG 0x0060u
#define DMS_ENTER_PSM 0x0061u
#define DMS_PSM_STATUS_IND 0x0062u
#define DMS_SET_PSM_CONFIG 0x0066u
#define DMS_PSM_CONFIG_CHANGE_IND 0x0067u
#define DMS_GET_CAPABILITY 0x006Au

/* PSM statuses of DMS_PSM_STATUS_IND. */
#define DMS_PSM_STATUS_ENTERED 0u
#define DMS_PSM_STATUS_REJECTED 1u
#define DMS_PSM_STATUS_READY 2u
#define DMS_PSM_STATUS_OOS 3u
#define DMS_PSM_STATUS_LIMITED_SERVICE 4u
// psm_core_handle_auto_ready compares the status in its payload with the plain number 5, so a
// change of this value has to be made there too.
#define DMS_PSM_STATUS_AUTO_READY 5u

#ifdef __cplusplus
extern "C" {
#endif

// Each longer response struct starts with this pair, so the fields of its own begin at offset 8.
typedef struct {
  int32_t result;
  int32_t error;
} dms_std_resp;

// The valid byte lies at offset 9 and its value at 10; the filler on both sides has no entry in
// kEventReportReq and only holds the size at 21 bytes.
typedef struct {
  uint8_t unused[9];
  uint8_t report_oprt_mode_valid;
  uint8_t report_oprt_mode;
  uint8_t unused_tail[10];
} dms_set_event_report_req;

// The valid byte is at 32 and three pad bytes put the value at 36, so the two are 4 apart.
typedef struct {
  uint8_t unused[32];
  uint8_t oprt_mode_valid;
  uint8_t pad[3];
  uint32_t oprt_mode; /* 0 online */
} dms_event_report_ind;

// Leaving a valid byte at 0 leaves the switch out of the message, which is not the same as sending
// the switch with the value 0.
typedef struct {
  uint8_t report_psm_status_valid;
  uint8_t report_psm_status;
  uint8_t report_psm_cfg_change_valid;
  uint8_t report_psm_cfg_change;
  uint8_t unused[8];
} dms_indication_register_req;

typedef struct {
  dms_std_resp resp;
  uint32_t oprt_mode;
} dms_get_operating_mode_resp;

// A value means something only when its own valid byte is set, so a reader tests each pair by
// itself. The distance from flag to value is not uniform: psm_enabled is 1 byte after its flag,
// threshold 2 (10 to 12), and the later timers 4.
typedef struct {
  dms_std_resp resp;
  uint8_t psm_enabled_valid;
  uint8_t psm_enabled;
  uint8_t threshold_valid;
  uint8_t pad0;
  uint32_t threshold;
  uint8_t oos_duration_valid;
  uint8_t pad1[3];
  uint32_t oos_duration;
  uint8_t randomization_window_valid;
  uint8_t pad2[3];
  uint32_t randomization_window;
  uint8_t active_timer_valid;
  uint8_t pad3[3];
  uint32_t active_timer;
  uint8_t periodic_update_timer_valid;
  uint8_t pad4[3];
  uint32_t periodic_update_timer;
  uint8_t bootup_adjustment_valid;
  uint8_t pad5[3];
  uint32_t bootup_adjustment;
} dms_get_psm_config_resp;

// The duration's flag is a full word, not a byte, so duration sits at offset 4; the status pair
// follows at 8 and 9.
typedef struct {
  uint32_t duration_valid; /* 1 only with ready */
  uint32_t duration;
  uint8_t status_valid;
  uint8_t status; /* 1 ready, 0 reject */
  uint8_t pad[2];
} dms_enter_psm_req;

// The status has no valid member because it is mandatory; the reason and the timer behind it are
// optional.
typedef struct {
  uint32_t status;
  uint8_t reason_valid;
  uint8_t pad0[3];
  uint32_t reason;
  uint8_t periodic_update_timer_valid;
  uint8_t pad1[3];
  uint32_t periodic_update_timer;
} dms_psm_status_ind;

/* The set-configuration request and the configuration-change indication
 * share one shape. */
typedef struct {
  // One pad byte puts active_timer at 4, only 2 bytes after its flag at 2, while
  // periodic_update_timer at 12 is 4 after its flag.
  uint8_t psm_enabled_valid;
  uint8_t psm_enabled;
  uint8_t active_timer_valid;
  uint8_t pad0;
  uint32_t active_timer;
  uint8_t periodic_update_timer_valid;
  uint8_t pad1[3];
  uint32_t periodic_update_timer;
} dms_psm_config;

typedef struct {
  uint32_t version_valid;
  uint32_t version; /* 2: the PSM capability query */
} dms_get_capability_req;

typedef struct {
  dms_std_resp resp;
  uint8_t psm_version_valid;
  uint8_t pad[3];
  uint32_t psm_version; /* 1 the application side controls PSM, 2 the modem */
} dms_get_capability_resp;

/* The device management service's object for exactly IDL 1.70 and library
 * version 6, else null. */
const nexo_idl_service_object *dms_service_object_v01(uint32_t major, uint32_t minor, uint32_t library);

#ifdef __cplusplus
}

// Only total sizes are pinned here. The tables below take their offsets from offsetof and follow a
// moved field by themselves, but two fields swapped within the same size would pass unnoticed.
static_assert(sizeof(dms_set_event_report_req) == 21 && sizeof(dms_event_report_ind) == 40 &&
              sizeof(dms_indication_register_req) == 12 && sizeof(dms_get_operating_mode_resp) == 12 &&
              sizeof(dms_get_psm_config_resp) == 56 && sizeof(dms_enter_psm_req) == 12 &&
              sizeof(dms_psm_status_ind) == 20 && sizeof(dms_psm_config) == 16 &&
              sizeof(dms_get_capability_req) == 8 && sizeof(dms_get_capability_resp) == 16,
              "the DMS message shapes");

namespace psm_dms {

// The cast keeps one byte, so a described field must lie below offset 256; the largest struct here
// is 56 bytes.
#define DMS_OFF(s, f) static_cast<uint8_t>(offsetof(s, f))
// Builds the first byte of an optional field's entry: 0x80 marks the last field of the message,
// 0x40 an optional one, and the low bits hold how far the value lies behind its flag. For
// report_oprt_mode that is 0x80 | 0x40 | (10 - 9) = 0xC1. The distance must stay below 0x40 or it
// would run into the marks.
#define DMS_OPT(last, s, valid, value) \
  static_cast<uint8_t>((last ? 0x80 : 0x00) | 0x40 | (offsetof(s, value) - offsetof(s, valid)))

// Type 0: the standard response, two 2-byte enums on the wire.
inline const uint8_t kStdRespType[] = {0x05, 0x00, 0x05, 0x04, 0x20};
// These are the bytes that also open the longer responses, except that the first has 0x80 set,
// since here nothing follows.
inline const uint8_t kStdResp[] = {0x82, 0x07, 0x00, 0x00, 0x00};
inline const uint8_t kEventReportReq[] = {
    DMS_OPT(1, dms_set_event_report_req, report_oprt_mode_valid, report_oprt_mode), 0x14, 0x00,
    DMS_OFF(dms_set_event_report_req, report_oprt_mode)};
// The flag at 32 and the value at 36 give 0x80 | 0x40 | 4 = 0xC4 as the first byte.
inline const uint8_t kEventReportInd[] = {DMS_OPT(1, dms_event_report_ind, oprt_mode_valid, oprt_mode), 0x14, 0x02,
                                          DMS_OFF(dms_event_report_ind, oprt_mode)};
// Only the second entry passes 1 for last. A field added at the end must take that mark over, or
// the table would end too early.
inline const uint8_t kIndicationRegisterReq[] = {
    DMS_OPT(0, dms_indication_register_req, report_psm_status_valid, report_psm_status), 0x10, 0x00,
    DMS_OFF(dms_indication_register_req, report_psm_status),
    DMS_OPT(1, dms_indication_register_req, report_psm_cfg_change_valid, report_psm_cfg_change), 0x11, 0x00,
    DMS_OFF(dms_indication_register_req, report_psm_cfg_change)};
inline const uint8_t kOperatingModeResp[] = {0x02, 0x07, 0x00, 0x00, 0x00,
                                             0x81, 0x02, DMS_OFF(dms_get_operating_mode_resp, oprt_mode)};
// Each entry is four bytes: the DMS_OPT byte, the field's tag, its element type (0x00 for the
// single byte, 0x02 for the 32-bit values) and its offset. The threshold entry, for example,
// starts with 0x40 | (12 - 10) = 0x42.
inline const uint8_t kPsmConfigResp[] = {
    0x02, 0x07, 0x00, 0x00, 0x00,
    DMS_OPT(0, dms_get_psm_config_resp, psm_enabled_valid, psm_enabled), 0x10, 0x00,
    DMS_OFF(dms_get_psm_config_resp, psm_enabled),
    DMS_OPT(0, dms_get_psm_config_resp, threshold_valid, threshold), 0x11, 0x02,
    DMS_OFF(dms_get_psm_config_resp, threshold),
    DMS_OPT(0, dms_get_psm_config_resp, oos_duration_valid, oos_duration), 0x12, 0x02,
    DMS_OFF(dms_get_psm_config_resp, oos_duration),
    DMS_OPT(0, dms_get_psm_config_resp, randomization_window_valid, randomization_window), 0x13, 0x02,
    DMS_OFF(dms_get_psm_config_resp, randomization_window),
    DMS_OPT(0, dms_get_psm_config_resp, active_timer_valid, active_timer), 0x14, 0x02,
    DMS_OFF(dms_get_psm_config_resp, active_timer),
    DMS_OPT(0, dms_get_psm_config_resp, periodic_update_timer_valid, periodic_update_timer), 0x15, 0x02,
    DMS_OFF(dms_get_psm_config_resp, periodic_update_timer),
    DMS_OPT(1, dms_get_psm_config_resp, bootup_adjustment_valid, bootup_adjustment), 0x16, 0x02,
    DMS_OFF(dms_get_psm_config_resp, bootup_adjustment)};
inline const uint8_t kEnterPsmReq[] = {
    DMS_OPT(0, dms_enter_psm_req, duration_valid, duration), 0x10, 0x02, DMS_OFF(dms_enter_psm_req, duration),
    DMS_OPT(1, dms_enter_psm_req, status_valid, status), 0x11, 0x00, DMS_OFF(dms_enter_psm_req, status)};
// The mandatory status comes first and needs three bytes only, as it has no flag whose distance
// would have to be given.
inline const uint8_t kPsmStatusInd[] = {
    0x01, 0x02, DMS_OFF(dms_psm_status_ind, status),
    DMS_OPT(0, dms_psm_status_ind, reason_valid, reason), 0x10, 0x02, DMS_OFF(dms_psm_status_ind, reason),
    DMS_OPT(1, dms_psm_status_ind, periodic_update_timer_valid, periodic_update_timer), 0x11, 0x02,
    DMS_OFF(dms_psm_status_ind, periodic_update_timer)};
// Serves both DMS_SET_PSM_CONFIG requests and DMS_PSM_CONFIG_CHANGE_IND, so an edit changes what
// is sent and what is received.
inline const uint8_t kPsmConfig[] = {
    DMS_OPT(0, dms_psm_config, psm_enabled_valid, psm_enabled), 0x10, 0x00, DMS_OFF(dms_psm_config, psm_enabled),
    DMS_OPT(0, dms_psm_config, active_timer_valid, active_timer), 0x11, 0x02, DMS_OFF(dms_psm_config, active_timer),
    DMS_OPT(1, dms_psm_config, periodic_update_timer_valid, periodic_update_timer), 0x12, 0x02,
    DMS_OFF(dms_psm_config, periodic_update_timer)};
inline const uint8_t kCapabilityReq[] = {DMS_OPT(1, dms_get_capability_req, version_valid, version), 0x10, 0x02,
                                         DMS_OFF(dms_get_capability_req, version)};
inline const uint8_t kCapabilityResp[] = {0x02, 0x07, 0x00, 0x00, 0x00,
                                          DMS_OPT(1, dms_get_capability_resp, psm_version_valid, psm_version), 0x10,
                                          0x02, DMS_OFF(dms_get_capability_resp, psm_version)};

// These numbers are positions in kMessages, so both lists must keep the same order.
enum : uint16_t {
  kMsgEventReportReq,
  kMsgIndicationRegisterReq,
  // Shared by the two requests that have no body, the operating-mode and the configuration query.
  kMsgEmpty,
  kMsgEnterPsmReq,
  kMsgPsmConfig,
  kMsgCapabilityReq,
  kMsgStdResp,
  kMsgOperatingModeResp,
  kMsgPsmConfigResp,
  kMsgCapabilityResp,
  kMsgEventReportInd,
  kMsgPsmStatusInd,
  kMessageCount,
};

inline const nexo_idl_type_table_entry kTypes[] = {{sizeof(dms_std_resp), kStdRespType}};
inline const nexo_idl_message_table_entry kMessages[] = {
    {sizeof(dms_set_event_report_req), kEventReportReq},
    {sizeof(dms_indication_register_req), kIndicationRegisterReq},
    {0, nullptr},
    {sizeof(dms_enter_psm_req), kEnterPsmReq},
    {sizeof(dms_psm_config), kPsmConfig},
    {sizeof(dms_get_capability_req), kCapabilityReq},
    {sizeof(dms_std_resp), kStdResp},
    {sizeof(dms_get_operating_mode_resp), kOperatingModeResp},
    {sizeof(dms_get_psm_config_resp), kPsmConfigResp},
    {sizeof(dms_get_capability_resp), kCapabilityResp},
    {sizeof(dms_event_report_ind), kEventReportInd},
    {sizeof(dms_psm_status_ind), kPsmStatusInd},
};
// Catches a missing or extra row, but not two rows in the wrong order.
static_assert(sizeof kMessages / sizeof kMessages[0] == kMessageCount);
inline const nexo_idl_type_table_object kTable = {1, kMessageCount, 1, kTypes, kMessages, nullptr, nullptr};
constexpr uint16_t kMaxLen = 96;
NEXO_COMMON_TABLE_LIST(kTables, kTable);
// The same message ids appear in kReqs and kResps with different message indexes, so the kind of
// message decides the shape. The rows written out here run in rising id order.
inline const nexo_idl_service_message_table_entry kReqs[] = {
    {DMS_SET_EVENT_REPORT, kMsgEventReportReq, kMaxLen},   {DMS_INDICATION_REGISTER, kMsgIndicationRegisterReq, kMaxLen},
    NEXO_COMMON_REQ_ENTRIES,
    {DMS_GET_OPERATING_MODE, kMsgEmpty, kMaxLen},          {DMS_GET_PSM_CONFIG, kMsgEmpty, kMaxLen},
    {DMS_ENTER_PSM, kMsgEnterPsmReq, kMaxLen},             {DMS_SET_PSM_CONFIG, kMsgPsmConfig, kMaxLen},
    {DMS_GET_CAPABILITY, kMsgCapabilityReq, kMaxLen}};
inline const nexo_idl_service_message_table_entry kResps[] = {
    {DMS_SET_EVENT_REPORT, kMsgStdResp, kMaxLen},        {DMS_INDICATION_REGISTER, kMsgStdResp, kMaxLen},
    NEXO_COMMON_RESP_ENTRIES,
    {DMS_GET_OPERATING_MODE, kMsgOperatingModeResp, kMaxLen}, {DMS_GET_PSM_CONFIG, kMsgPsmConfigResp, kMaxLen},
    {DMS_ENTER_PSM, kMsgStdResp, kMaxLen},               {DMS_SET_PSM_CONFIG, kMsgStdResp, kMaxLen},
    {DMS_GET_CAPABILITY, kMsgCapabilityResp, kMaxLen}};
inline const nexo_idl_service_message_table_entry kInds[] = {{DMS_SET_EVENT_REPORT, kMsgEventReportInd, kMaxLen},
                                                             {DMS_PSM_STATUS_IND, kMsgPsmStatusInd, kMaxLen},
                                                             {DMS_PSM_CONFIG_CHANGE_IND, kMsgPsmConfig, kMaxLen}};
// The three counts in braces are the lengths of kReqs, kResps and kInds and are written by hand,
// so a new row needs its count raised. Seven request rows are spelled out; NEXO_COMMON_REQ_ENTRIES
// makes up the rest of the nine.
inline const nexo_idl_service_object kService = {6,     1, DMS_SERVICE_ID, 12311, {9, 9, 3}, {kReqs, kResps, kInds},
                                                 &kTables, 70, nullptr};

#undef DMS_OFF
#undef DMS_OPT

}  // namespace psm_dms
#endif

#endif
