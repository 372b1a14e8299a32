// The modem's thermal-mitigation-device service (24, IDL 1.2): the list of
// its mitigation devices (0x20) and a level for one of them (0x21). The
// modem peer serves it from the same tables.
#ifndef THERMAL_TMD_H
#define THERMAL_TMD_H

#include <stddef.h>
#include <stdint.h>

#include "nexo_idl.h"
#include "nexo_service_objects.h"

#define TMD_SERVICE_ID 24u
#define TMD_GET_DEVICE_LIST 0x20u
#define TMD_SET_LEVEL 0x21u
#define TMD_DEVICE_ID_MAX 32u
#define TMD_DEVICES_MAX 32u

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  int32_t result;
  int32_t error;
} tmd_std_resp;

typedef struct {
  char device_id[TMD_DEVICE_ID_MAX + 1];
  uint8_t max_level;
} tmd_device_entry;

typedef struct {
  tmd_std_resp resp;
  uint8_t list_valid;
  uint32_t list_len;
  tmd_device_entry list[TMD_DEVICES_MAX];
} tmd_device_list_resp;

typedef struct {
  char device_id[TMD_DEVICE_ID_MAX + 1];
  uint8_t level;
} tmd_set_level_req;

/* The thermal mitigation service's description for IDL 1.2 and library 6,
 * else null. */
const nexo_idl_service_object *tmd_service_object_v01(uint32_t major, uint32_t minor, uint32_t library);

#ifdef __cplusplus
}
#endif

// The message shapes must stay as the service defines them: the list's
// answer is 1104 bytes, a level request 34.
static_assert(sizeof(tmd_device_list_resp) == 1104, "TMD list response shape");
static_assert(sizeof(tmd_set_level_req) == 34, "TMD level request shape");

namespace thermal_tmd {

#define TMD_OFF(s, f) static_cast<uint8_t>(offsetof(s, f))

// Type 0: the standard response, two 2-byte enums on the wire. Type 1: a
// device entry, a counted string and its top level.
inline const uint8_t kStdRespType[] = {0x05, 0x00, 0x05, 0x04, 0x20};
inline const uint8_t kDeviceType[] = {0x46, TMD_OFF(tmd_device_entry, device_id), TMD_DEVICE_ID_MAX, 0x00,
                                      TMD_OFF(tmd_device_entry, max_level), 0x20};
inline const uint8_t kListResp[] = {
    0x02, 0x07, 0x00, 0x00, 0x00,
    (uint8_t)(0x80 | 0x40 | (offsetof(tmd_device_list_resp, list) - offsetof(tmd_device_list_resp, list_valid))),
    0x10, 0x57, TMD_OFF(tmd_device_list_resp, list), TMD_DEVICES_MAX,
    TMD_OFF(tmd_device_list_resp, list) - TMD_OFF(tmd_device_list_resp, list_len), 0x01, 0x00};
inline const uint8_t kSetReq[] = {0x01, 0x46, TMD_OFF(tmd_set_level_req, device_id), TMD_DEVICE_ID_MAX,
                                  0x82, 0x00, TMD_OFF(tmd_set_level_req, level)};
inline const uint8_t kStdResp[] = {0x82, 0x07, 0x00, 0x00, 0x00};

inline const nexo_idl_type_table_entry kTypes[] = {{sizeof(tmd_std_resp), kStdRespType},
                                                   {sizeof(tmd_device_entry), kDeviceType}};
inline const nexo_idl_message_table_entry kMessages[] = {{0, nullptr},
                                                         {sizeof(tmd_set_level_req), kSetReq},
                                                         {sizeof(tmd_device_list_resp), kListResp},
                                                         {sizeof(tmd_std_resp), kStdResp}};
inline const nexo_idl_type_table_object kTable = {2, 4, 1, kTypes, kMessages, nullptr, nullptr};
NEXO_COMMON_TABLE_LIST(kTables, kTable);
inline const nexo_idl_service_message_table_entry kReqs[] = {NEXO_COMMON_REQ_ENTRIES, {TMD_GET_DEVICE_LIST, 0, 0},
                                                             {TMD_SET_LEVEL, 1, 3 + TMD_DEVICE_ID_MAX + 4}};
inline const nexo_idl_service_message_table_entry kResps[] = {
    NEXO_COMMON_RESP_ENTRIES, {TMD_GET_DEVICE_LIST, 2, 7 + 3 + 1 + TMD_DEVICES_MAX * (1 + TMD_DEVICE_ID_MAX + 1)}, {TMD_SET_LEVEL, 3, 7}};
inline const nexo_idl_service_object kService = {6,     1, TMD_SERVICE_ID, 8204, {4, 4, 0}, {kReqs, kResps, nullptr},
                                                 &kTables, 2, nullptr};

#undef TMD_OFF

}  // namespace thermal_tmd

#endif
