/* The SMS manager's SMS API and device services over the application
 * API: the nimb SMS API, the info API's items and the PDP API. The agent's
 * start-up gives it to the manager. */
#ifndef LWM2M_SMS_NIMB_H
#define LWM2M_SMS_NIMB_H

#include "lwm2m_sms_manager.h"

#ifdef __cplusplus
extern "C" {
#endif

const lwm2m_sms_api_ops *lwm2m_sms_nimb_ops(void);
/* Tests: the SMS handle closed and the waiting requests dropped. */
void lwm2m_sms_nimb_reset_state(void);

#ifdef __cplusplus
}
#endif

#endif
