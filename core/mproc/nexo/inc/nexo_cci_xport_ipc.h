/* The NEXO client transport over the IPC router: each client connection
 * is a router port, services are router names (type: service id;
 * instance: instance id << 8 | IDL major version). */
#ifndef NEXO_CCI_XPORT_IPC_H
#define NEXO_CCI_XPORT_IPC_H

#include "nexo_client.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Registered by the start-up entry "nexo_fw" with no transport data. */
extern const nexo_client_xport_ops nexo_cci_xport_ipc_ops;

#ifdef __cplusplus
}
#endif

#endif
