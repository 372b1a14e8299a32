// The subsystem-control service's messages (SSCTL, service 43, IDL 2.4):
// the structures and their generated description, shared by the system
// monitor (its service and its client of the modem's) and the modem peer.
#ifndef SSCTL_V02_H
#define SSCTL_V02_H

#include <stddef.h>
#include <stdint.h>

#include "nexo_idl.h"

#define SSCTL_SERVICE_ID_V02 43u
#define SSCTL_RESTART_V02 0x20u
#define SSCTL_SHUTDOWN_V02 0x21u
#define SSCTL_GET_FAILURE_REASON_V02 0x22u
#define SSCTL_SUBSYS_EVENT_V02 0x23u
#define SSCTL_HIBERNATION_V02 0x24u
#define SSCTL_MODEM_INSTANCE_V02 34u
#define SSCTL_ERROR_MSG_LEN_V02 90u
#define SSCTL_SUBSYS_NAME_LEN_V02 15u

typedef struct {
  int32_t result;
  int32_t error;
} ssctl_resp_v02;

typedef struct {
  uint8_t unused;
} ssctl_empty_req_v02;

typedef struct {
  ssctl_resp_v02 resp;
} ssctl_result_resp_v02;

typedef struct {
  ssctl_resp_v02 resp;
  uint8_t error_msg_valid;
  uint32_t error_msg_len;
  char error_msg[SSCTL_ERROR_MSG_LEN_V02];
} ssctl_get_failure_reason_resp_v02;

/* Event 0 before power-up, 1 after power-up, 2 before shutdown, 3 after
 * shutdown. */
typedef struct {
  uint32_t subsys_name_len;
  char subsys_name[SSCTL_SUBSYS_NAME_LEN_V02];
  int32_t event;
  uint8_t evt_driven_valid;
  uint32_t evt_driven;
} ssctl_subsys_event_req_v02;

static_assert(sizeof(ssctl_result_resp_v02) == 8 && sizeof(ssctl_get_failure_reason_resp_v02) == 108 &&
                  sizeof(ssctl_subsys_event_req_v02) == 32,
              "the structures of the generated description");

namespace ssctl_v02 {

#define SSCTL_OFF(s, f) static_cast<uint8_t>(offsetof(s, f))
// The result record: two 32-bit enumerations coded in two bytes each.
inline const uint8_t kResultType[] = {0x05, 0x00, 0x05, 0x04, 0x20};
inline const uint8_t kResult[] = {0x82, 0x07, 0x00, 0x00, 0x00};
inline const uint8_t kFailureReason[] = {
    0x02, 0x07, 0x00, 0x00, 0x00,
    (uint8_t)(0xC0 | (offsetof(ssctl_get_failure_reason_resp_v02, error_msg) -
                      offsetof(ssctl_get_failure_reason_resp_v02, error_msg_valid))),
    0x10, 0x50, SSCTL_OFF(ssctl_get_failure_reason_resp_v02, error_msg), SSCTL_ERROR_MSG_LEN_V02,
    SSCTL_OFF(ssctl_get_failure_reason_resp_v02, error_msg) - SSCTL_OFF(ssctl_get_failure_reason_resp_v02, error_msg_len)};
inline const uint8_t kSubsysEvent[] = {
    0x01, 0x50, SSCTL_OFF(ssctl_subsys_event_req_v02, subsys_name), SSCTL_SUBSYS_NAME_LEN_V02,
    SSCTL_OFF(ssctl_subsys_event_req_v02, subsys_name) - SSCTL_OFF(ssctl_subsys_event_req_v02, subsys_name_len),
    0x02, 0x02, SSCTL_OFF(ssctl_subsys_event_req_v02, event),
    (uint8_t)(0xC0 | (offsetof(ssctl_subsys_event_req_v02, evt_driven) -
                      offsetof(ssctl_subsys_event_req_v02, evt_driven_valid))),
    0x10, 0x02, SSCTL_OFF(ssctl_subsys_event_req_v02, evt_driven)};
#undef SSCTL_OFF

inline const nexo_idl_type_table_entry kTypes[] = {{sizeof(ssctl_resp_v02), kResultType}};
inline const nexo_idl_message_table_entry kMessages[] = {
    {sizeof(ssctl_empty_req_v02), nullptr},
    {sizeof(ssctl_result_resp_v02), kResult},
    {sizeof(ssctl_get_failure_reason_resp_v02), kFailureReason},
    {sizeof(ssctl_subsys_event_req_v02), kSubsysEvent},
};
inline const nexo_idl_type_table_object kTable = {1, 4, 1, kTypes, kMessages, nullptr, nullptr};
inline const nexo_idl_service_message_table_entry kReqs[] = {
    {SSCTL_RESTART_V02, 0, 0},        {SSCTL_SHUTDOWN_V02, 0, 0},     {SSCTL_GET_FAILURE_REASON_V02, 0, 0},
    {SSCTL_SUBSYS_EVENT_V02, 3, 33},  {SSCTL_HIBERNATION_V02, 0, 0}};
inline const nexo_idl_service_message_table_entry kResps[] = {
    {SSCTL_RESTART_V02, 1, 7},        {SSCTL_SHUTDOWN_V02, 1, 7},     {SSCTL_GET_FAILURE_REASON_V02, 2, 101},
    {SSCTL_SUBSYS_EVENT_V02, 1, 7},   {SSCTL_HIBERNATION_V02, 1, 7}};
inline const nexo_idl_service_message_table_entry kInds[] = {
    {SSCTL_RESTART_V02, 0, 0}, {SSCTL_SHUTDOWN_V02, 0, 0}, {SSCTL_SUBSYS_EVENT_V02, 0, 0}, {SSCTL_HIBERNATION_V02, 0, 0}};
inline const nexo_idl_service_object kObject = {6, 2, SSCTL_SERVICE_ID_V02, 101, {5, 5, 4}, {kReqs, kResps, kInds},
                                                &kTable, 4, nullptr};

}  // namespace ssctl_v02

#endif
