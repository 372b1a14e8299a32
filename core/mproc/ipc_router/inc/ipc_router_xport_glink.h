/* The router's transport to the modem over one G-Link channel ("IPCRTR" on
 * "SMEM" to "mpss"), and the start-up entry "ipc_router" that brings the
 * router, its sockets and this transport up. */
#ifndef IPC_ROUTER_XPORT_GLINK_H
#define IPC_ROUTER_XPORT_GLINK_H

#include <stdint.h>

#include "ipc_router_xport.h"

#ifdef __cplusplus
extern "C" {
#endif

#define IPC_ROUTER_GLINK_MAX_POOLS 4u

typedef struct {
  uint32_t size;
  uint32_t count;
} ipc_router_glink_intent_pool;

typedef struct {
  const char *xport;
  const char *remote_ss;
  const char *channel;
  uint32_t options;
  uint16_t priority;
  uint32_t stack_size;
  /* Up to four pools, ended by a zero entry. */
  ipc_router_glink_intent_pool pools[IPC_ROUTER_GLINK_MAX_POOLS + 1];
} ipc_router_glink_config;

extern const ipc_router_glink_config ipc_router_glink_modem_config;
extern const ipc_router_xport_ops ipc_router_glink_ops;

/* The start-up entry "ipc_router" (group 0): runs once. */
void ipc_router_init(void);
/* The transport "APSS" it registered, or null before it ran. */
ipc_router_xport *ipc_router_glink_xport(void);

#ifdef __cplusplus
}
#endif

#endif
