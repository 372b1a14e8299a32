/* What the threads of the NEXO services this processor offers the modem
 * share: their priority, their start and their service loop. Each service's
 * owner runs its own thread; the image's start-up entry "nexo_fw_service"
 * (group 1) starts them in order. */
#ifndef NEXO_FW_SERVICE_H
#define NEXO_FW_SERVICE_H

#include <stdint.h>

#include "nexo_csi.h"
#include "vekt.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NEXO_SVC_THREAD_PRIORITY 10u

/* Creates the thread's signal and then the thread (its name, priority 10 and
 * the stack given); nothing is started when the signal cannot be made. */
void nexo_svc_thread_start(vekt_signal_t *signal, vekt_thread_t *thread, const char *name, uint32_t stack,
                           void *(*entry)(void *));

/* The service loop of a thread whose service is registered: waits for the
 * bit, clears it and lets the framework serve what the transport queued. */
void nexo_svc_thread_loop(nexo_csi_service_handle handle, const nexo_csi_os_params *os_params);

#ifdef __cplusplus
}
#endif

#endif
