/* The RTC alarm service the modem uses (service 234, IDL 1): arm and cancel
 * a wake-up alarm in the PMIC RTC, and the indication when its time has
 * come. The handlers compute each answer here; the service's registration
 * and its sends go through the NEXO service framework. */
#ifndef NEXO_RTC_SVC_H
#define NEXO_RTC_SVC_H

#include <stdint.h>

#include "nexo_csi.h"
#include "nexo_rtc_service_v01.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The service's description for IDL 1.0 and library 6, else null. */
const nexo_idl_service_object *rtc_service_object_v01(uint32_t major, uint32_t minor, uint32_t library);

/* Registers the service with its thread's signal: the service's handle, or
 * 0 when it cannot be registered. */
nexo_csi_service_handle nexo_rtc_svc_init(const nexo_csi_os_params *os_params);

/* The answers to a set and a delete request (the response to send). */
void nexo_rtc_svc_set_alarm(const nexo_rtc_set_alarm_req *req, nexo_rtc_alarm_resp *resp);
void nexo_rtc_svc_delete_alarm(nexo_rtc_alarm_resp *resp);

/* armed: an alarm is stored; expired: armed and the RTC is at or past the
 * alarm's time. The OR of the two reads' results. */
int nexo_rtc_svc_check_alarm(uint8_t *armed, uint8_t *expired);
/* Forgets the stored alarm after an indication of status 3; the result of
 * the broadcast. */
int nexo_rtc_svc_send_alarm_ind(uint32_t msg_id, uint32_t status);
/* 1 and the stored expiry when an alarm is stored, else 0. */
int nexo_rtc_svc_stored_expiry(uint32_t *expiration);

/* The same three as the service thread calls them. */
nexo_csi_service_handle rtc_svc_register(const nexo_csi_os_params *os_params);
int rtc_svc_broadcast_ind(uint32_t msg_id, uint32_t value);
int rtc_svc_alarm_status(uint8_t *armed, uint8_t *expired);

#define NEXO_RTC_SVC_STACK 2048u
#define NEXO_RTC_SVC_SIG 0x4000000u

/* Starts the service thread "NEXO_RTC_SVC", which registers and serves it. */
void rtc_nexo_svc_start(void);

void nexo_rtc_svc_reset_state(void); /* test boots */

#ifdef __cplusplus
}
#endif

#endif
