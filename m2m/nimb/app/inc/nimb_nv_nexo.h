// The modem's non-volatile item service (0x2A) as the NV API asks it: a
// read answers an item's whole value, a write replaces it. The modem peer
// serves it from the same tables.
#ifndef NIMB_NV_NEXO_H
#define NIMB_NV_NEXO_H

#include <stddef.h>
#include <stdint.h>

#include "nexo_idl.h"
#include "nexo_service_objects.h"

#define NIMB_NV_SERVICE_ID 0x2Au
/* The data-system service shares the id under IDL version 1; the router
 * tells the two apart by the version in the service's name. */
#define NIMB_NV_IDL_VERSION 2u
#define NIMB_NV_READ_ITEM 0x0021u
#define NIMB_NV_WRITE_ITEM 0x0022u
/* The longest item value a message carries. */
#define NIMB_NV_ITEM_MAX 512u
/* Errors the service answers with: no such item, a value longer than the
 * item. */
#define NIMB_NV_ERR_NO_ITEM 0x10u
#define NIMB_NV_ERR_TOO_LONG 0x13u

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  int32_t result;
  int32_t error;
} nimb_nv_std_resp;

typedef struct {
  uint32_t item;
} nimb_nv_read_req;

typedef struct {
  nimb_nv_std_resp resp;
  uint8_t data_valid;
  uint32_t data_len;
  uint8_t data[NIMB_NV_ITEM_MAX];
} nimb_nv_read_resp;

typedef struct {
  uint32_t item;
  uint32_t data_len;
  uint8_t data[NIMB_NV_ITEM_MAX];
} nimb_nv_write_req;

#ifdef __cplusplus
}

namespace nimb_nv_idl {

#define NIMB_NV_OFF(s, f) static_cast<uint8_t>(offsetof(s, f))

// Type 0: the standard response, two 2-byte enums on the wire.
inline const uint8_t kStdRespType[] = {0x05, 0x00, 0x05, 0x04, 0x20};
inline const nexo_idl_type_table_entry kTypes[] = {{sizeof(nimb_nv_std_resp), kStdRespType}};

// A byte array with a 16-bit count on the wire (the value is longer than
// a 1-byte count holds), its count field 4 bytes before it.
inline const uint8_t kReadReq[] = {0x81, 0x02, NIMB_NV_OFF(nimb_nv_read_req, item)};
inline const uint8_t kReadResp[] = {
    0x02, 0x07, 0x00, 0x00, 0x00,
    static_cast<uint8_t>(0x80 | 0x40 | (offsetof(nimb_nv_read_resp, data) - offsetof(nimb_nv_read_resp, data_valid))),
    0x10, 0x70, NIMB_NV_OFF(nimb_nv_read_resp, data), NIMB_NV_ITEM_MAX & 0xFFu, NIMB_NV_ITEM_MAX >> 8,
    NIMB_NV_OFF(nimb_nv_read_resp, data) - NIMB_NV_OFF(nimb_nv_read_resp, data_len)};
inline const uint8_t kWriteReq[] = {0x01, 0x02, NIMB_NV_OFF(nimb_nv_write_req, item),
                                    0x82, 0x70, NIMB_NV_OFF(nimb_nv_write_req, data),
                                    NIMB_NV_ITEM_MAX & 0xFFu, NIMB_NV_ITEM_MAX >> 8,
                                    NIMB_NV_OFF(nimb_nv_write_req, data) - NIMB_NV_OFF(nimb_nv_write_req, data_len)};
inline const uint8_t kStdResp[] = {0x82, 0x07, 0x00, 0x00, 0x00};

// Messages: 0 the read request, 1 its answer, 2 the write request, 3 its
// answer.
inline const nexo_idl_message_table_entry kMessages[] = {{sizeof(nimb_nv_read_req), kReadReq},
                                                         {sizeof(nimb_nv_read_resp), kReadResp},
                                                         {sizeof(nimb_nv_write_req), kWriteReq},
                                                         {sizeof(nimb_nv_std_resp), kStdResp}};
inline const nexo_idl_type_table_object kTable = {
    .n_types = 1,
    .n_messages = 4,
    .reserved = 1,
    .types = kTypes,
    .messages = kMessages,
    .referenced_tables = nullptr,
    .range_checks = nullptr,
};

constexpr uint16_t kReadReqLen = 3 + 4;
constexpr uint16_t kReadRespLen = 7 + 3 + 2 + NIMB_NV_ITEM_MAX;
constexpr uint16_t kWriteReqLen = 3 + 4 + 3 + 2 + NIMB_NV_ITEM_MAX;
constexpr uint16_t kStdRespLen = 7;
inline const nexo_idl_service_message_table_entry kReqs[] = {{NIMB_NV_READ_ITEM, 0, kReadReqLen},
                                                             {NIMB_NV_WRITE_ITEM, 2, kWriteReqLen}};
inline const nexo_idl_service_message_table_entry kResps[] = {{NIMB_NV_READ_ITEM, 1, kReadRespLen},
                                                              {NIMB_NV_WRITE_ITEM, 3, kStdRespLen}};
inline const nexo_idl_service_object kService = {
    .library_version = 6,
    .idl_version = NIMB_NV_IDL_VERSION,
    .service_id = NIMB_NV_SERVICE_ID,
    .max_msg_len = kWriteReqLen + 7,
    .n_msgs = {2, 2, 0},
    .msgid_to_msg = {kReqs, kResps, nullptr},
    .type_table = &kTable,
    .idl_minor_version = 0,
    .parent_service_obj = nullptr,
};

#undef NIMB_NV_OFF

}  // namespace nimb_nv_idl
#endif

#endif
