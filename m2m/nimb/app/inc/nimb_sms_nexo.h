/* The modem's SMS service (WMS, service 5) as the nimb SMS API and the
 * LwM2M client use it: the report of mobile-terminated messages (stored by
 * the modem, or delivered by transfer route with a transaction to
 * acknowledge), raw send, write, read and delete, the send of a stored
 * message, tags, the routes of the message classes, the stores' use and
 * indexes, the acknowledgement and the service centre's address. The
 * modem peer serves it from the same tables. */
#ifndef NIMB_SMS_NEXO_H
#define NIMB_SMS_NEXO_H

#include <stddef.h>
#include <stdint.h>

#include "nexo_idl.h"
#include "nexo_service_objects.h"

#define WMS_SERVICE_ID 5u
#define WMS_SET_EVENT_REPORT 0x0001u /* request, and the MT-message indication */
#define WMS_RAW_READ 0x0022u
#define WMS_DELETE 0x0024u
#define WMS_SEND_ACK 0x0037u
#define WMS_GET_SMSC_ADDRESS 0x0034u
#define WMS_SET_SMSC_ADDRESS 0x0035u
#define WMS_RAW_SEND 0x0020u
#define WMS_RAW_WRITE 0x0021u
#define WMS_MODIFY_TAG 0x0023u
#define WMS_LIST_MESSAGES 0x0031u
#define WMS_SET_ROUTES 0x0032u
#define WMS_GET_ROUTES 0x0033u
#define WMS_SEND_FROM_STORE 0x0042u
#define WMS_GET_STORE_SIZE 0x0046u
#define WMS_DATA_MAX 255u
#define WMS_SMSC_DIGITS_MAX 21u
#define WMS_INDEXES_MAX 50u

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  int32_t result;
  int32_t error;
} wms_std_resp;

typedef struct {
  uint8_t report_mt_valid;
  uint8_t report_mt;
} wms_set_event_report_req;

/* Stored: storage and index; transfer route: transaction, format, data. */
typedef struct {
  uint8_t stored_valid;
  uint8_t storage;
  uint8_t index_valid;
  uint8_t pad0;
  uint32_t index;
  uint8_t transaction_valid;
  uint8_t pad1[3];
  uint32_t transaction;
  uint8_t format_valid;
  uint8_t pad2[3];
  uint32_t format;
  uint8_t data_valid;
  uint8_t pad3[3];
  uint32_t data_len;
  uint8_t data[WMS_DATA_MAX];
} wms_event_report_ind;

typedef struct {
  uint32_t index;
  uint8_t storage;
} wms_raw_read_req;

typedef struct {
  wms_std_resp resp;
  uint32_t tag;
  uint32_t data_len;
  uint8_t data[WMS_DATA_MAX];
} wms_raw_read_resp;

typedef struct {
  uint32_t index;
  uint8_t storage;
} wms_delete_req;

typedef struct {
  uint32_t transaction;
  uint8_t success;
} wms_send_ack_req;

/* The service centre's address: its type and digits. */
typedef struct {
  wms_std_resp resp;
  uint32_t type;
  uint32_t digits_len;
  char digits[WMS_SMSC_DIGITS_MAX];
} wms_get_smsc_resp;

typedef struct {
  uint32_t digits_len;
  char digits[WMS_SMSC_DIGITS_MAX];
} wms_set_smsc_req;

/* A mobile-originated SMS-SUBMIT TPDU; the answer is the network's
 * message reference. */
typedef struct {
  uint32_t data_len;
  uint8_t data[WMS_DATA_MAX];
} wms_raw_send_req;

typedef struct {
  wms_std_resp resp;
  uint32_t message_ref;
} wms_send_resp;

typedef struct {
  uint32_t storage;
  uint32_t tag;
  uint32_t data_len;
  uint8_t data[WMS_DATA_MAX];
} wms_raw_write_req;

/* The index a write stored its message under. */
typedef struct {
  wms_std_resp resp;
  uint32_t index;
} wms_index_resp;

typedef struct {
  uint32_t storage;
  uint32_t index;
} wms_send_from_store_req;

typedef struct {
  uint32_t storage;
  uint32_t index;
  uint32_t tag;
} wms_modify_tag_req;

typedef struct {
  uint32_t storage;
} wms_storage_req;

typedef struct {
  wms_std_resp resp;
  uint32_t count;
  uint32_t index[WMS_INDEXES_MAX];
} wms_list_resp;

typedef struct {
  wms_std_resp resp;
  uint32_t capacity;
  uint32_t used;
} wms_store_size_resp;

typedef struct {
  uint32_t msg_class;
} wms_get_route_req;

typedef struct {
  wms_std_resp resp;
  uint32_t storage;
  uint32_t action;
} wms_get_route_resp;

typedef struct {
  uint32_t msg_class;
  uint32_t storage;
  uint32_t action;
} wms_set_route_req;

#ifdef __cplusplus
}

namespace sms_wms {

#define WMS_OFF(s, f) static_cast<uint8_t>(offsetof(s, f))
#define WMS_OPT(last, s, valid, value) \
  static_cast<uint8_t>((last ? 0x80 : 0x00) | 0x40 | (offsetof(s, value) - offsetof(s, valid)))
/* A variable byte array of WMS_DATA_MAX with its 32-bit count 4 bytes
 * before it. */
#define WMS_BYTES(s, f) 0x70, WMS_OFF(s, f), WMS_DATA_MAX & 0xFF, WMS_DATA_MAX >> 8, 4

#define WMS_DIGITS(s, f) 0x70, WMS_OFF(s, f), WMS_SMSC_DIGITS_MAX, 0, 4
inline const uint8_t kGetSmscResp[] = {0x02, 0x07, 0x00, 0x00, 0x00, 0x01, 0x02, WMS_OFF(wms_get_smsc_resp, type),
                                       0x83, WMS_DIGITS(wms_get_smsc_resp, digits)};
inline const uint8_t kSetSmscReq[] = {0x81, WMS_DIGITS(wms_set_smsc_req, digits)};
inline const uint8_t kStdRespType[] = {0x05, 0x00, 0x05, 0x04, 0x20};
inline const uint8_t kStdResp[] = {0x82, 0x07, 0x00, 0x00, 0x00};
inline const uint8_t kEventReportReq[] = {
    WMS_OPT(1, wms_set_event_report_req, report_mt_valid, report_mt), 0x10, 0x00,
    WMS_OFF(wms_set_event_report_req, report_mt)};
inline const uint8_t kEventReportInd[] = {
    WMS_OPT(0, wms_event_report_ind, stored_valid, storage), 0x10, 0x00, WMS_OFF(wms_event_report_ind, storage),
    WMS_OPT(0, wms_event_report_ind, index_valid, index), 0x11, 0x02, WMS_OFF(wms_event_report_ind, index),
    WMS_OPT(0, wms_event_report_ind, transaction_valid, transaction), 0x12, 0x02,
    WMS_OFF(wms_event_report_ind, transaction),
    WMS_OPT(0, wms_event_report_ind, format_valid, format), 0x13, 0x02, WMS_OFF(wms_event_report_ind, format),
    WMS_OPT(1, wms_event_report_ind, data_valid, data), 0x14, WMS_BYTES(wms_event_report_ind, data)};
inline const uint8_t kRawReadReq[] = {0x01, 0x02, WMS_OFF(wms_raw_read_req, index),
                                      0x82, 0x00, WMS_OFF(wms_raw_read_req, storage)};
inline const uint8_t kRawReadResp[] = {0x02, 0x07, 0x00, 0x00, 0x00,
                                       0x01, 0x02, WMS_OFF(wms_raw_read_resp, tag),
                                       0x83, WMS_BYTES(wms_raw_read_resp, data)};
inline const uint8_t kDeleteReq[] = {0x01, 0x02, WMS_OFF(wms_delete_req, index),
                                     0x82, 0x00, WMS_OFF(wms_delete_req, storage)};
#define WMS_U32(id, s, f) id, 0x02, WMS_OFF(s, f)
#define WMS_RESP_THEN(last_id) 0x02, 0x07, 0x00, 0x00, 0x00, last_id
inline const uint8_t kRawSendReq[] = {0x81, WMS_BYTES(wms_raw_send_req, data)};
inline const uint8_t kSendResp[] = {WMS_RESP_THEN(0x81), 0x02, WMS_OFF(wms_send_resp, message_ref)};
inline const uint8_t kRawWriteReq[] = {WMS_U32(0x01, wms_raw_write_req, storage), WMS_U32(0x03, wms_raw_write_req, tag),
                                       0x84, WMS_BYTES(wms_raw_write_req, data)};
inline const uint8_t kIndexResp[] = {WMS_RESP_THEN(0x81), 0x02, WMS_OFF(wms_index_resp, index)};
inline const uint8_t kSendFromStoreReq[] = {WMS_U32(0x01, wms_send_from_store_req, storage),
                                            WMS_U32(0x83, wms_send_from_store_req, index)};
inline const uint8_t kModifyTagReq[] = {WMS_U32(0x01, wms_modify_tag_req, storage),
                                        WMS_U32(0x03, wms_modify_tag_req, index),
                                        WMS_U32(0x84, wms_modify_tag_req, tag)};
inline const uint8_t kStorageReq[] = {WMS_U32(0x81, wms_storage_req, storage)};
/* The indexes: a variable array of u32 with its 32-bit count before it. */
inline const uint8_t kListResp[] = {WMS_RESP_THEN(0x81), 0x72, WMS_OFF(wms_list_resp, index), WMS_INDEXES_MAX, 0, 4};
inline const uint8_t kStoreSizeResp[] = {WMS_RESP_THEN(0x01), 0x02, WMS_OFF(wms_store_size_resp, capacity),
                                         WMS_U32(0x83, wms_store_size_resp, used)};
inline const uint8_t kGetRouteReq[] = {WMS_U32(0x81, wms_get_route_req, msg_class)};
inline const uint8_t kGetRouteResp[] = {WMS_RESP_THEN(0x01), 0x02, WMS_OFF(wms_get_route_resp, storage),
                                        WMS_U32(0x83, wms_get_route_resp, action)};
inline const uint8_t kSetRouteReq[] = {WMS_U32(0x01, wms_set_route_req, msg_class),
                                       WMS_U32(0x03, wms_set_route_req, storage),
                                       WMS_U32(0x84, wms_set_route_req, action)};
inline const uint8_t kSendAckReq[] = {0x01, 0x02, WMS_OFF(wms_send_ack_req, transaction),
                                      0x82, 0x00, WMS_OFF(wms_send_ack_req, success)};

enum : uint16_t {
  kMsgEventReportReq,
  kMsgRawReadReq,
  kMsgDeleteReq,
  kMsgSendAckReq,
  kMsgStdResp,
  kMsgRawReadResp,
  kMsgEventReportInd,
  kMsgGetSmscResp,
  kMsgSetSmscReq,
  kMsgRawSendReq,
  kMsgSendResp,
  kMsgRawWriteReq,
  kMsgIndexResp,
  kMsgSendFromStoreReq,
  kMsgModifyTagReq,
  kMsgStorageReq,
  kMsgListResp,
  kMsgStoreSizeResp,
  kMsgGetRouteReq,
  kMsgGetRouteResp,
  kMsgSetRouteReq,
  kMessageCount,
};

inline const nexo_idl_type_table_entry kTypes[] = {{sizeof(wms_std_resp), kStdRespType}};
inline const nexo_idl_message_table_entry kMessages[] = {
    {sizeof(wms_set_event_report_req), kEventReportReq}, {sizeof(wms_raw_read_req), kRawReadReq},
    {sizeof(wms_delete_req), kDeleteReq},                {sizeof(wms_send_ack_req), kSendAckReq},
    {sizeof(wms_std_resp), kStdResp},                    {sizeof(wms_raw_read_resp), kRawReadResp},
    {sizeof(wms_event_report_ind), kEventReportInd},
    {sizeof(wms_get_smsc_resp), kGetSmscResp},           {sizeof(wms_set_smsc_req), kSetSmscReq},
    {sizeof(wms_raw_send_req), kRawSendReq},             {sizeof(wms_send_resp), kSendResp},
    {sizeof(wms_raw_write_req), kRawWriteReq},           {sizeof(wms_index_resp), kIndexResp},
    {sizeof(wms_send_from_store_req), kSendFromStoreReq}, {sizeof(wms_modify_tag_req), kModifyTagReq},
    {sizeof(wms_storage_req), kStorageReq},              {sizeof(wms_list_resp), kListResp},
    {sizeof(wms_store_size_resp), kStoreSizeResp},       {sizeof(wms_get_route_req), kGetRouteReq},
    {sizeof(wms_get_route_resp), kGetRouteResp},         {sizeof(wms_set_route_req), kSetRouteReq},
};
static_assert(sizeof kMessages / sizeof kMessages[0] == kMessageCount);
inline const nexo_idl_type_table_object kTable = {1, kMessageCount, 1, kTypes, kMessages, nullptr, nullptr};
constexpr uint16_t kMaxLen = 320;
NEXO_COMMON_TABLE_LIST(kTables, kTable);
// Each list in the order of the message ids: the codec looks them up by halves.
inline const nexo_idl_service_message_table_entry kReqs[] = {
    {WMS_SET_EVENT_REPORT, kMsgEventReportReq, kMaxLen},  NEXO_COMMON_REQ_ENTRIES,
    {WMS_RAW_SEND, kMsgRawSendReq, kMaxLen},              {WMS_RAW_WRITE, kMsgRawWriteReq, kMaxLen},
    {WMS_RAW_READ, kMsgRawReadReq, kMaxLen},              {WMS_MODIFY_TAG, kMsgModifyTagReq, kMaxLen},
    {WMS_DELETE, kMsgDeleteReq, kMaxLen},                 {WMS_LIST_MESSAGES, kMsgStorageReq, kMaxLen},
    {WMS_SET_ROUTES, kMsgSetRouteReq, kMaxLen},           {WMS_GET_ROUTES, kMsgGetRouteReq, kMaxLen},
    {WMS_GET_SMSC_ADDRESS, 0x1000u | 0u, 0u},             {WMS_SET_SMSC_ADDRESS, kMsgSetSmscReq, kMaxLen},
    {WMS_SEND_ACK, kMsgSendAckReq, kMaxLen},              {WMS_SEND_FROM_STORE, kMsgSendFromStoreReq, kMaxLen},
    {WMS_GET_STORE_SIZE, kMsgStorageReq, kMaxLen}};
inline const nexo_idl_service_message_table_entry kResps[] = {
    {WMS_SET_EVENT_REPORT, kMsgStdResp, kMaxLen},     NEXO_COMMON_RESP_ENTRIES,
    {WMS_RAW_SEND, kMsgSendResp, kMaxLen},            {WMS_RAW_WRITE, kMsgIndexResp, kMaxLen},
    {WMS_RAW_READ, kMsgRawReadResp, kMaxLen},         {WMS_MODIFY_TAG, kMsgStdResp, kMaxLen},
    {WMS_DELETE, kMsgStdResp, kMaxLen},               {WMS_LIST_MESSAGES, kMsgListResp, kMaxLen},
    {WMS_SET_ROUTES, kMsgStdResp, kMaxLen},           {WMS_GET_ROUTES, kMsgGetRouteResp, kMaxLen},
    {WMS_GET_SMSC_ADDRESS, kMsgGetSmscResp, kMaxLen}, {WMS_SET_SMSC_ADDRESS, kMsgStdResp, kMaxLen},
    {WMS_SEND_ACK, kMsgStdResp, kMaxLen},             {WMS_SEND_FROM_STORE, kMsgSendResp, kMaxLen},
    {WMS_GET_STORE_SIZE, kMsgStoreSizeResp, kMaxLen}};
inline const nexo_idl_service_message_table_entry kInds[] = {{WMS_SET_EVENT_REPORT, kMsgEventReportInd, kMaxLen}};
template <typename T, size_t N>
constexpr uint16_t count_of(const T (&)[N]) {
  return static_cast<uint16_t>(N);
}
inline const nexo_idl_service_object kService = {
    6, 1, WMS_SERVICE_ID, kMaxLen, {count_of(kReqs), count_of(kResps), count_of(kInds)}, {kReqs, kResps, kInds},
    &kTables, 25, nullptr};

#undef WMS_OFF
#undef WMS_OPT
#undef WMS_BYTES
#undef WMS_DIGITS
#undef WMS_U32
#undef WMS_RESP_THEN

}  // namespace sms_wms
#endif

#endif
