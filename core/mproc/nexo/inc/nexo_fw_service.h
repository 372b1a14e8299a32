/* The start-up entry "nexo_fw_service" (group 1): the threads of the NEXO
 * services this processor offers the modem. */
#ifndef NEXO_FW_SERVICE_H
#define NEXO_FW_SERVICE_H

#include <stdint.h>

#include "nexo_csi.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NEXO_SVC_THREAD_PRIORITY 10u
#define NEXO_FS_SVC_STACK 16384u
#define NEXO_FS_SVC_SIG 0x4000000u
#define NEXO_RTC_SVC_STACK 2048u
#define NEXO_RTC_SVC_SIG 0x4000000u

void nexo_fw_service_init(void);

/* The service loop of a thread whose service is registered: waits for the
 * bit, clears it and lets the framework serve what the transport queued. */
void nexo_svc_thread_loop(nexo_csi_service_handle handle, const nexo_csi_os_params *os_params);

#ifdef __cplusplus
}
#endif

#endif
