// The system's service objects of the SMS, PDC, DSD and service-50 modem
// services, and the shared table of the common messages 0x1E and 0x1F. The
// identity of each object (service id, versions, largest message) is the
// service's; an object carries the messages this image codes for it.
#include "nexo_service_objects.h"

#include <stddef.h>

namespace {

constexpr uint8_t lo(size_t v) { return static_cast<uint8_t>(v & 0xFF); }
constexpr uint8_t hi(size_t v) { return static_cast<uint8_t>(v >> 8); }

// The result pair: two 16-bit values on the wire in 32-bit fields.
const uint8_t kRespType[] = {0x05, 0x00, 0x05, 0x04, 0x20};

// 0x1E's response: the result, then TLV 0x10, the mask with a 16-bit count.
constexpr size_t kMsgsAt = offsetof(nexo_get_supported_msgs_resp, supported_msgs);
const uint8_t kSupportedMsgsResp[] = {
    0x02, 0x07, 0x00, 0x00, 0x00,
    0x80 | 0x40 | (kMsgsAt - offsetof(nexo_get_supported_msgs_resp, supported_msgs_valid)), 0x10,
    0xF0, lo(kMsgsAt), hi(kMsgsAt), lo(NEXO_SUPPORTED_MSGS_MAX), hi(NEXO_SUPPORTED_MSGS_MAX),
    kMsgsAt - offsetof(nexo_get_supported_msgs_resp, supported_msgs_len)};

// 0x1F's request: the message id in TLV 0x01.
const uint8_t kSupportedFieldsReq[] = {0x81, 0x01, 0x00};

// 0x1F's response: the result, then the three field masks in TLVs 0x10 to
// 0x12, each a byte array with an 8-bit count.
#define NEXO_FIELDS_TLV(last, type, member)                                                              \
  (last) | 0x40 | (offsetof(nexo_supported_fields, fields) - offsetof(nexo_supported_fields, valid)), type, \
      0x50, offsetof(nexo_get_supported_fields_resp, member) + offsetof(nexo_supported_fields, fields),    \
      NEXO_SUPPORTED_FIELDS_MAX, offsetof(nexo_supported_fields, fields) - offsetof(nexo_supported_fields, len)
const uint8_t kSupportedFieldsResp[] = {0x02, 0x07, 0x00, 0x00, 0x00,
                                        NEXO_FIELDS_TLV(0x00, 0x10, request_fields),
                                        NEXO_FIELDS_TLV(0x00, 0x11, response_fields),
                                        NEXO_FIELDS_TLV(0x80, 0x12, indication_fields)};
#undef NEXO_FIELDS_TLV

const nexo_idl_type_table_entry kCommonTypes[] = {{sizeof(nexo_common_resp), kRespType}};
const nexo_idl_message_table_entry kCommonMessages[] = {
    {1, nullptr},
    {sizeof(nexo_get_supported_msgs_resp), kSupportedMsgsResp},
    {sizeof(nexo_get_supported_fields_req), kSupportedFieldsReq},
    {sizeof(nexo_get_supported_fields_resp), kSupportedFieldsResp}};
extern const nexo_idl_type_table_object *const kCommonRefs[];
const nexo_idl_type_table_object *const kCommonRefs[] = {&nexo_common_msgs_type_table};

// Encoded lengths: the empty request, the result TLV (7) plus the mask's
// TLV (3 + 2 + 8192), the id's TLV, and the result plus three masks.
constexpr uint16_t kSupportedMsgsReqLen = 0, kSupportedMsgsRespLen = 7 + 3 + 2 + NEXO_SUPPORTED_MSGS_MAX,
                   kSupportedFieldsReqLen = 3 + 2, kSupportedFieldsRespLen = 7 + 3 * (3 + 1 + NEXO_SUPPORTED_FIELDS_MAX);
// Message references into the shared table, the second of the object's list.
constexpr uint16_t kShared = 0x1000;
const nexo_idl_service_message_table_entry kCommonReqs[] = {
    {NEXO_MSG_GET_SUPPORTED_MSGS, kShared | 0, kSupportedMsgsReqLen},
    {NEXO_MSG_GET_SUPPORTED_FIELDS, kShared | 2, kSupportedFieldsReqLen}};
const nexo_idl_service_message_table_entry kCommonResps[] = {
    {NEXO_MSG_GET_SUPPORTED_MSGS, kShared | 1, kSupportedMsgsRespLen},
    {NEXO_MSG_GET_SUPPORTED_FIELDS, kShared | 3, kSupportedFieldsRespLen}};

// An object's own table when all its messages are the common ones: no types
// or messages of its own, the shared table as its second.
extern const nexo_idl_type_table_object kCommonOnlyTable;
const nexo_idl_type_table_object *const kCommonOnlyRefs[] = {&kCommonOnlyTable, &nexo_common_msgs_type_table};
const nexo_idl_type_table_object kCommonOnlyTable = {0, 0, 1, nullptr, nullptr, kCommonOnlyRefs, nullptr};
const nexo_idl_type_table_object kNoMessagesTable = {0, 0, 1, nullptr, nullptr, nullptr, nullptr};

constexpr nexo_idl_service_object common_only(uint32_t id, uint32_t major, uint32_t minor, uint32_t max_len) {
  return {6, major, id, max_len, {2, 2, 0}, {kCommonReqs, kCommonResps, nullptr}, &kCommonOnlyTable, minor, nullptr};
}
constexpr nexo_idl_service_object no_messages(uint32_t id, uint32_t major, uint32_t minor, uint32_t max_len) {
  return {6, major, id, max_len, {0, 0, 0}, {nullptr, nullptr, nullptr}, &kNoMessagesTable, minor, nullptr};
}

const nexo_idl_service_object kWms = common_only(5, 1, 25, 46422);
const nexo_idl_service_object kPdc = common_only(36, 1, 9, 32920);
const nexo_idl_service_object kDsd = no_messages(42, 1, 23, 7419);
const nexo_idl_service_object kSvc50 = common_only(50, 1, 5, 8204);

const nexo_idl_service_object *versioned(const nexo_idl_service_object &o, uint32_t major, uint32_t minor,
                                         uint32_t library) {
  if (major != o.idl_version || minor != o.idl_minor_version || library != o.library_version) return nullptr;
  return &o;
}

}  // namespace

extern "C" const nexo_idl_type_table_object nexo_common_msgs_type_table = {1, 4, 1, kCommonTypes, kCommonMessages,
                                                                           kCommonRefs, nullptr};

extern "C" const nexo_idl_service_object *wms_service_object_v01(uint32_t major, uint32_t minor, uint32_t library) {
  return versioned(kWms, major, minor, library);
}
extern "C" const nexo_idl_service_object *pdc_service_object_v01(uint32_t major, uint32_t minor, uint32_t library) {
  return versioned(kPdc, major, minor, library);
}
extern "C" const nexo_idl_service_object *dsd_service_object_v01(uint32_t major, uint32_t minor, uint32_t library) {
  return versioned(kDsd, major, minor, library);
}
extern "C" const nexo_idl_service_object *svc50_service_object_v01(uint32_t major, uint32_t minor, uint32_t library) {
  return versioned(kSvc50, major, minor, library);
}
