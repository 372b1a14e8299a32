/* The AT-parser service (NEXO service 236) this processor offers the modem,
 * registered and served by the service thread "NEXO_AT_PARSER_SVC". */
#ifndef NEXO_AT_PARSER_SVC_H
#define NEXO_AT_PARSER_SVC_H

#include <stdint.h>

#include "nexo_csi.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NEXO_AT_PARSER_SVC_ID 236u
#define NEXO_AT_PARSER_SVC_STACK 8192u
#define NEXO_AT_PARSER_SVC_SIG 0x10000u

/* The service object for exactly IDL 1.1 and library version 6, else null. */
const nexo_idl_service_object *at_parser_service_object_v01(uint32_t major, uint32_t minor, uint32_t library);

/* Registers the service with the thread's signal parameters: its handle,
 * or 0 when it cannot be registered. */
nexo_csi_service_handle nexo_at_parser_svc_register(const nexo_csi_os_params *os_params);

/* Starts the thread "NEXO_AT_PARSER_SVC", which registers and serves it. */
void nexo_at_parser_service_start(void);

#ifdef __cplusplus
}
#endif

#endif
