/* The NEXO service transport over the IPC router: a router port per
 * registered service, its name (service id, instance id << 8 | IDL major
 * version) registered with the router's name service. */
#ifndef NEXO_CSI_XPORT_IPC_H
#define NEXO_CSI_XPORT_IPC_H

#include "nexo_csi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Registered by the start-up entry "nexo_fw" with no transport data. */
extern const nexo_csi_xport_ops nexo_csi_xport_ipc_ops;

#ifdef __cplusplus
}
#endif

#endif
