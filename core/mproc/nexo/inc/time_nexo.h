/* The modem's time service (service 0x16, IDL 1) as the time services use
 * it: a base's offset sent to the modem (0x20), the start request (0x21)
 * and the offsets the modem reports (indications 0x27, 0x28, 0x2D, 0x2E).
 * The modem peer serves it from the same tables. */
#ifndef TIME_NEXO_H
#define TIME_NEXO_H

#include <stddef.h>
#include <stdint.h>

#include "nexo_idl.h"
#include "nexo_service_objects.h"

#define TIME_NEXO_SERVICE_ID 0x16u
#define TIME_NEXO_SET_BASE 0x20u
#define TIME_NEXO_START 0x21u
#define TIME_NEXO_IND_BASE_A 0x27u
#define TIME_NEXO_IND_BASE_B 0x28u
#define TIME_NEXO_IND_BASE_C 0x2Du
#define TIME_NEXO_IND_BASE_D 0x2Eu

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  int32_t result;
  int32_t error;
} time_nexo_std_resp;

/* 0x20's request and every indication. */
typedef struct {
  uint32_t base_id;
  uint32_t pad;
  int64_t offset_ms;
} time_nexo_base_offset;

typedef struct {
  uint32_t word; /* 1 */
} time_nexo_start_req;

typedef struct {
  time_nexo_std_resp resp;
  uint8_t time_valid;
  uint8_t pad[7];
  int64_t time_ms;
  uint8_t reserved[32];
} time_nexo_start_resp;

/* Start-up initialiser of the NEXO time client (group 2). */
void nexo_time_client_init(void);
/* The time IPC task's part: connects when the notifier said the service came. */
void nexo_time_client_connect(void);
/* The remote update of a base whose offset changed by more than 10 ms. */
void nexo_time_send_base(uint32_t base_id, int64_t offset_ms);
void nexo_time_reset_state(void);
/* The time service's description for IDL 1.7 and library 6, else null. */
const nexo_idl_service_object *time_service_object_v01(uint32_t major, uint32_t minor, uint32_t library);

#ifdef __cplusplus
}

static_assert(sizeof(time_nexo_base_offset) == 16 && sizeof(time_nexo_start_resp) == 56, "time service shapes");

namespace time_nexo {
inline const uint8_t kStdRespType[] = {0x05, 0x00, 0x05, 0x04, 0x20};
inline const uint8_t kStdResp[] = {0x82, 0x07, 0x00, 0x00, 0x00};
inline const uint8_t kBaseOffset[] = {0x01, 0x02, 0x00, 0x82, 0x03, 0x08};
inline const uint8_t kStartReq[] = {0x81, 0x02, 0x00};
inline const uint8_t kStartResp[] = {0x02, 0x07, 0x00, 0x00, 0x00, 0x80 | 0x40 | 8, 0x10, 0x03, 16};
inline const nexo_idl_type_table_entry kTypes[] = {{sizeof(time_nexo_std_resp), kStdRespType}};
inline const nexo_idl_message_table_entry kMessages[] = {{sizeof(time_nexo_base_offset), kBaseOffset},
                                                         {sizeof(time_nexo_start_req), kStartReq},
                                                         {sizeof(time_nexo_std_resp), kStdResp},
                                                         {sizeof(time_nexo_start_resp), kStartResp}};
inline const nexo_idl_type_table_object kTable = {1, 4, 1, kTypes, kMessages, nullptr, nullptr};
NEXO_COMMON_TABLE_LIST(kTables, kTable);
inline const nexo_idl_service_message_table_entry kReqs[] = {NEXO_COMMON_REQ_ENTRIES, {TIME_NEXO_SET_BASE, 0, 32},
                                                             {TIME_NEXO_START, 1, 16}};
inline const nexo_idl_service_message_table_entry kResps[] = {NEXO_COMMON_RESP_ENTRIES, {TIME_NEXO_SET_BASE, 2, 16},
                                                              {TIME_NEXO_START, 3, 32}};
inline const nexo_idl_service_message_table_entry kInds[] = {{TIME_NEXO_IND_BASE_A, 0, 32},
                                                             {TIME_NEXO_IND_BASE_B, 0, 32},
                                                             {TIME_NEXO_IND_BASE_C, 0, 32},
                                                             {TIME_NEXO_IND_BASE_D, 0, 32}};
inline const nexo_idl_service_object kService = {6, 1, TIME_NEXO_SERVICE_ID, 8204, {4, 4, 4}, {kReqs, kResps, kInds},
                                                 &kTables, 7, nullptr};
}  // namespace time_nexo
#endif

#endif
