/* The SMS manager's SMS API over the modem's SMS service (NEXO service 5):
 * the report of mobile-terminated messages, raw read, delete and
 * acknowledgement. Every call but the client's creation is asynchronous:
 * the indication arrives on the NEXO receive context, which must not wait
 * for a response. */
#ifndef LWM2M_SMS_WMS_CLIENT_H
#define LWM2M_SMS_WMS_CLIENT_H

#include "lwm2m_sms_manager.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The table for lwm2m_sms_manager_ops_set; its device and PDP entries are
 * the caller's (a copy with them added). */
const lwm2m_sms_api_ops *lwm2m_sms_wms_ops(void);
/* Tests: the client released. */
void lwm2m_sms_wms_reset_state(void);

#ifdef __cplusplus
}
#endif

#endif
