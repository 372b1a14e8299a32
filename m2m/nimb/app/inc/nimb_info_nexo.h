// The modem's NEXO services that the information API asks: device
// management (2: the identity texts 33 to 37 and the version 81), the SIM
// (11: transparent reads, 32) and the non-volatile items (0x2A, opened
// with the others; its messages are the NV API's). The modem peer serves
// them from the same tables.
#ifndef NIMB_INFO_NEXO_H
#define NIMB_INFO_NEXO_H

#include <stddef.h>
#include <stdint.h>

#include "nexo_idl.h"
#include "nexo_service_objects.h"
#include "nimb_nv_nexo.h"

#define NIMB_DMS_SERVICE_ID 2u
#define NIMB_SIM_SERVICE_ID 11u

#define NIMB_DMS_GET_MANUFACTURER 33u
#define NIMB_DMS_GET_MODEL 34u
#define NIMB_DMS_GET_REVISION 35u
#define NIMB_DMS_GET_MSISDN 36u
#define NIMB_DMS_GET_SERIAL 37u
#define NIMB_DMS_GET_VERSION 81u
#define NIMB_SIM_READ_TRANSPARENT 32u
#define NIMB_SIM_GET_CARD_STATUS 47u
/* Card states and PIN1 states of the card status. */
#define NIMB_SIM_CARD_PRESENT 1u
#define NIMB_SIM_PIN_NOT_VERIFIED 1u
#define NIMB_SIM_PIN_VERIFIED 2u
#define NIMB_SIM_PIN_DISABLED 3u
#define NIMB_SIM_PIN_BLOCKED 4u
#define NIMB_SIM_PIN_PERM_BLOCKED 5u

#define NIMB_DMS_TEXT_MAX 200u
#define NIMB_DMS_IMEI_MAX 20u
#define NIMB_SIM_PATH_MAX 4u
#define NIMB_SIM_CONTENT_MAX 255u
/* Errors the services answer with. */
#define NIMB_NEXO_ERR_NOT_PROVISIONED 16u

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  int32_t result;
  int32_t error;
} nimb_nexo_std_resp;

/* 33 to 36 and 81: one text. */
typedef struct {
  nimb_nexo_std_resp resp;
  uint8_t text_valid;
  char text[NIMB_DMS_TEXT_MAX + 1];
} nimb_dms_text_resp;

/* 37: the IMEI and the IMEI software version. */
typedef struct {
  nimb_nexo_std_resp resp;
  uint8_t imei_valid;
  char imei[NIMB_DMS_IMEI_MAX + 1];
  uint8_t imeisv_valid;
  char imeisv[NIMB_DMS_IMEI_MAX + 1];
} nimb_dms_serial_resp;

/* 32: a whole file (length 0) under a path of 16-bit elements, low byte
 * first. */
typedef struct {
  uint8_t session_type;
  uint16_t file_id;
  uint32_t path_len;
  uint8_t path[NIMB_SIM_PATH_MAX];
  uint16_t offset;
  uint16_t length;
} nimb_sim_read_req;

typedef struct {
  nimb_nexo_std_resp resp;
  uint8_t content_valid;
  uint32_t content_len;
  uint8_t content[NIMB_SIM_CONTENT_MAX];
} nimb_sim_read_resp;

/* 47: the card status of the primary card. */
typedef struct {
  uint8_t bytes[2];
} nimb_sim_card_status_req;
typedef struct {
  nimb_nexo_std_resp resp;
  uint8_t status_valid;
  uint8_t card_state;
  uint8_t pin1_state;
} nimb_sim_card_status_resp;

#ifdef __cplusplus
}

namespace nimb_info_idl {

#define NIMB_OFF(s, f) static_cast<uint8_t>(offsetof(s, f))
#define NIMB_VALID(s, flag, field) static_cast<uint8_t>(0x40 | (offsetof(s, field) - offsetof(s, flag)))

// Type 0: the standard response, two 2-byte enums on the wire.
inline const uint8_t kStdRespType[] = {0x05, 0x00, 0x05, 0x04, 0x20};
inline const nexo_idl_type_table_entry kTypes[] = {{sizeof(nimb_nexo_std_resp), kStdRespType}};

inline const uint8_t kTextResp[] = {0x02, 0x07, 0x00, 0x00, 0x00,
                                    (uint8_t)(0x80 | NIMB_VALID(nimb_dms_text_resp, text_valid, text)), 0x10, 0x46,
                                    NIMB_OFF(nimb_dms_text_resp, text), NIMB_DMS_TEXT_MAX};
inline const uint8_t kSerialResp[] = {0x02, 0x07, 0x00, 0x00, 0x00,
                                      NIMB_VALID(nimb_dms_serial_resp, imei_valid, imei), 0x10, 0x46,
                                      NIMB_OFF(nimb_dms_serial_resp, imei), NIMB_DMS_IMEI_MAX,
                                      (uint8_t)(0x80 | NIMB_VALID(nimb_dms_serial_resp, imeisv_valid, imeisv)), 0x11,
                                      0x46, NIMB_OFF(nimb_dms_serial_resp, imeisv), NIMB_DMS_IMEI_MAX};
inline const uint8_t kReadReq[] = {0x01, 0x00, NIMB_OFF(nimb_sim_read_req, session_type),
                                   0x02, 0x01, NIMB_OFF(nimb_sim_read_req, file_id),
                                   0x03, 0x50, NIMB_OFF(nimb_sim_read_req, path), NIMB_SIM_PATH_MAX,
                                   NIMB_OFF(nimb_sim_read_req, path) - NIMB_OFF(nimb_sim_read_req, path_len),
                                   0x04, 0x01, NIMB_OFF(nimb_sim_read_req, offset),
                                   0x85, 0x01, NIMB_OFF(nimb_sim_read_req, length)};
inline const uint8_t kReadResp[] = {
    0x02, 0x07, 0x00, 0x00, 0x00, (uint8_t)(0x80 | NIMB_VALID(nimb_sim_read_resp, content_valid, content)), 0x10,
    0x50, NIMB_OFF(nimb_sim_read_resp, content), NIMB_SIM_CONTENT_MAX,
    NIMB_OFF(nimb_sim_read_resp, content) - NIMB_OFF(nimb_sim_read_resp, content_len)};

inline const uint8_t kCardStatusReq[] = {0x81, 0x40, 0x00, 2};
inline const uint8_t kCardStatusResp[] = {
    0x02, 0x07, 0x00, 0x00, 0x00,
    (uint8_t)(0x80 | NIMB_VALID(nimb_sim_card_status_resp, status_valid, card_state)), 0x10, 0x40,
    NIMB_OFF(nimb_sim_card_status_resp, card_state), 2};

// Messages: 0 no TLVs, 1 a text, 2 the serial numbers, 3 a read request,
// 4 its answer, 5 the card status request, 6 its answer.
inline const nexo_idl_message_table_entry kMessages[] = {{0, nullptr},
                                                         {sizeof(nimb_dms_text_resp), kTextResp},
                                                         {sizeof(nimb_dms_serial_resp), kSerialResp},
                                                         {sizeof(nimb_sim_read_req), kReadReq},
                                                         {sizeof(nimb_sim_read_resp), kReadResp},
                                                         {sizeof(nimb_sim_card_status_req), kCardStatusReq},
                                                         {sizeof(nimb_sim_card_status_resp), kCardStatusResp}};
inline const nexo_idl_type_table_object kTable = {
    .n_types = 1,
    .n_messages = 7,
    .reserved = 1,
    .types = kTypes,
    .messages = kMessages,
    .referenced_tables = nullptr,
    .range_checks = nullptr,
};

constexpr uint16_t kTextLen = 7 + 3 + NIMB_DMS_TEXT_MAX;
constexpr uint16_t kSerialLen = 7 + 2 * (3 + NIMB_DMS_IMEI_MAX);
inline const nexo_idl_service_message_table_entry kDmsReqs[] = {
    {NIMB_DMS_GET_MANUFACTURER, 0, 0}, {NIMB_DMS_GET_MODEL, 0, 0},  {NIMB_DMS_GET_REVISION, 0, 0},
    {NIMB_DMS_GET_MSISDN, 0, 0},       {NIMB_DMS_GET_SERIAL, 0, 0}, {NIMB_DMS_GET_VERSION, 0, 0}};
inline const nexo_idl_service_message_table_entry kDmsResps[] = {
    {NIMB_DMS_GET_MANUFACTURER, 1, kTextLen}, {NIMB_DMS_GET_MODEL, 1, kTextLen},
    {NIMB_DMS_GET_REVISION, 1, kTextLen},     {NIMB_DMS_GET_MSISDN, 1, kTextLen},
    {NIMB_DMS_GET_SERIAL, 2, kSerialLen},     {NIMB_DMS_GET_VERSION, 1, kTextLen}};
inline const nexo_idl_service_object kDms = {
    .library_version = 6,
    .idl_version = 1,
    .service_id = NIMB_DMS_SERVICE_ID,
    .max_msg_len = 512,
    .n_msgs = {6, 6, 0},
    .msgid_to_msg = {kDmsReqs, kDmsResps, nullptr},
    .type_table = &kTable,
    .idl_minor_version = 0,
    .parent_service_obj = nullptr,
};

// The SIM service takes the common messages 0x1E and 0x1F from the shared table.
NEXO_COMMON_TABLE_LIST(kSimTables, kTable);
inline const nexo_idl_service_message_table_entry kSimReqs[] = {
    NEXO_COMMON_REQ_ENTRIES,
    {NIMB_SIM_READ_TRANSPARENT, 3, 3 + 1 + 3 + 2 + 3 + 1 + NIMB_SIM_PATH_MAX + 3 + 2 + 3 + 2},
    {NIMB_SIM_GET_CARD_STATUS, 5, 3 + 2}};
inline const nexo_idl_service_message_table_entry kSimResps[] = {
    NEXO_COMMON_RESP_ENTRIES,
    {NIMB_SIM_READ_TRANSPARENT, 4, 7 + 3 + 1 + NIMB_SIM_CONTENT_MAX}, {NIMB_SIM_GET_CARD_STATUS, 6, 7 + 3 + 2}};
inline const nexo_idl_service_object kSim = {
    .library_version = 6,
    .idl_version = 1,
    .service_id = NIMB_SIM_SERVICE_ID,
    .max_msg_len = 8204,
    .n_msgs = {4, 4, 0},
    .msgid_to_msg = {kSimReqs, kSimResps, nullptr},
    .type_table = &kSimTables,
    .idl_minor_version = 58,
    .parent_service_obj = nullptr,
};

// Opened with the others so that a handle is whole; the NV API asks it.
inline const nexo_idl_service_object &kNv = nimb_nv_idl::kService;

#undef NIMB_OFF
#undef NIMB_VALID

}  // namespace nimb_info_idl
#endif

#endif
