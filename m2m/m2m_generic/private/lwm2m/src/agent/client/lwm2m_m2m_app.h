/* The application layer's main task as far as the device-management agent
 * goes: the agent's operations given to its users, the application API's
 * own handle, and the service task "lwm2m". */
#ifndef LWM2M_M2M_APP_H
#define LWM2M_M2M_APP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LWM2M_SERVICE_PRIORITY 220u
#define LWM2M_SERVICE_STACK 32768u

#define M2M_APP_PRIORITY 230u
#define M2M_APP_STACK 0x8000u

/* The start-up table's "m2m_app": creates the application layer's main
 * task, which starts the agent. */
void m2m_app_rcinit(void);
/* What the task does before its handshake, for tests: 0, or -1 when the
 * service task could not be made. */
int32_t m2m_app_start_agent(void);

#ifdef __cplusplus
}
#endif

#endif
