// The RTC alarm service's generated description (service 234, IDL 1.0):
// shared by the service and by the modem peer's client that drives it.
#ifndef NEXO_RTC_SERVICE_V01_H
#define NEXO_RTC_SERVICE_V01_H

#include <stddef.h>
#include <stdint.h>

#include "nexo_idl.h"

#define NEXO_RTC_SERVICE_ID 234u
#define NEXO_RTC_INSTANCE 1u
#define NEXO_RTC_SET_ALARM 0x0000u
#define NEXO_RTC_DELETE_ALARM 0x0001u
// The third request and the alarm indication share the number 2. They don't clash, because
// requests and indications are looked up in separate tables.
#define NEXO_RTC_THIRD 0x0002u
#define NEXO_RTC_ALARM_IND 0x0002u
#define NEXO_RTC_NO_ALARM 0xFFFFFFFFu
#define NEXO_RTC_POLL_MS 650u

/* Statuses of the answers and of the indication. */
#define NEXO_RTC_STATUS_FAILED (-1)
#define NEXO_RTC_STATUS_SET 1
#define NEXO_RTC_STATUS_DELETED 2
#define NEXO_RTC_STATUS_EXPIRED 3

typedef struct {
  uint32_t expiration; /* seconds from now */
} nexo_rtc_set_alarm_req;

typedef struct {
  uint16_t result;
  uint16_t error;
  int32_t status;
} nexo_rtc_alarm_resp;

// The status is unsigned here but signed in the answers. Padding after reserved0 puts reserved1 at
// offset 4.
typedef struct {
  uint8_t reserved0;
  uint32_t reserved1;
  uint32_t status;
} nexo_rtc_alarm_ind;

typedef struct {
  uint16_t result;
  uint16_t error;
} nexo_rtc_third_resp;

#ifdef __cplusplus
namespace rtc_service_v01 {

inline const uint8_t kResultType[] = {0x01, 0x00, 0x01, 0x02, 0x20};
inline const uint8_t kSetReq[] = {0x81, 0x02, 0x00};
// The offset comes from offsetof so that the description follows the struct when its fields move.
// It has to fit in one byte.
inline const uint8_t kAlarmResp[] = {0x02, 0x07, 0x00, 0x00, 0x00, 0x83, 0x02, offsetof(nexo_rtc_alarm_resp, status)};
inline const uint8_t kResultOnly[] = {0x82, 0x07, 0x00, 0x00, 0x00};
inline const uint8_t kAlarmInd[] = {0x01, 0x00, 0x00, 0x02, 0x02, offsetof(nexo_rtc_alarm_ind, reserved1),
                                    0x83, 0x02, offsetof(nexo_rtc_alarm_ind, status)};

inline const nexo_idl_type_table_entry kTypes[] = {{4, kResultType}};
// The service tables below refer to these entries by position: 0 is the set request, 1 the alarm
// answer, 2 the empty payload, 3 the bare result and 4 the indication. A new entry in the middle
// would shift the others.
inline const nexo_idl_message_table_entry kMessages[] = {
    {sizeof(nexo_rtc_set_alarm_req), kSetReq},   {sizeof(nexo_rtc_alarm_resp), kAlarmResp},
    {0, nullptr},                                 {sizeof(nexo_rtc_third_resp), kResultOnly},
    {sizeof(nexo_rtc_alarm_ind), kAlarmInd}};
// The leading 1 and 5 are the entry counts of kTypes and kMessages and must change with them.
inline const nexo_idl_type_table_object kTable = {1, 5, 1, kTypes, kMessages, nullptr, nullptr};
// The third request's payload is not read; up to 7 bytes of it are taken.
inline const nexo_idl_service_message_table_entry kReqs[] = {
    {NEXO_RTC_SET_ALARM, 0, 7}, {NEXO_RTC_DELETE_ALARM, 2, 0}, {NEXO_RTC_THIRD, 2, 7}};
inline const nexo_idl_service_message_table_entry kResps[] = {
    {NEXO_RTC_SET_ALARM, 1, 14}, {NEXO_RTC_DELETE_ALARM, 1, 14}, {NEXO_RTC_THIRD, 3, 7}};
inline const nexo_idl_service_message_table_entry kInds[] = {{NEXO_RTC_ALARM_IND, 4, 18}};
// The counts {3, 3, 1} must match the lengths of kReqs, kResps and kInds. The 18 equals the
// largest size in those tables, the indication's.
inline const nexo_idl_service_object kObject = {6, 1, NEXO_RTC_SERVICE_ID, 18, {3, 3, 1}, {kReqs, kResps, kInds},
                                                &kTable, 0, nullptr};

}  // namespace rtc_service_v01
#endif

#endif
