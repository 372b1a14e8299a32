/* The IPC router: a datagram network between the processors of the chip.
 * A node is a processor, a port an endpoint on it; servers are known by a
 * name (service, instance) across every node. This is the interface of the
 * router's users (the NEXO transports and the socket layer). */
#ifndef IPC_ROUTER_H
#define IPC_ROUTER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define IPC_ROUTER_LOCAL_NODE_ID 2u
#define IPC_ROUTER_CONTROL_PORT 0xFFFFFFFEu
#define IPC_ROUTER_PORT_RESERVED 0xFFFFFFF0u /* this id and above cannot be opened */
#define IPC_ROUTER_ALL_NODES 0xFFFFFFFFu

/* Results of the core. */
#define IPC_ROUTER_STATUS_SUCCESS 0
#define IPC_ROUTER_STATUS_FAILURE 1
#define IPC_ROUTER_STATUS_INVALID_PARAM 2
#define IPC_ROUTER_STATUS_NO_MEM 5
#define IPC_ROUTER_STATUS_INVALID_MEM 6  /* no transport for the node */
#define IPC_ROUTER_STATUS_NO_ROUTE 7     /* also: server entry already present */
#define IPC_ROUTER_STATUS_BUSY 8         /* destination busy (send), address in use (open) */
#define IPC_ROUTER_STATUS_INVALID_ADDR 11 /* no such destination port */

/* Port events. */
#define IPC_ROUTER_EVENT_NEW_SERVER 1
#define IPC_ROUTER_EVENT_REMOVE_SERVER 2
#define IPC_ROUTER_EVENT_REMOVE_CLIENT 3
#define IPC_ROUTER_EVENT_RESUME_TX 4
#define IPC_ROUTER_EVENT_CLOSED 5

typedef struct {
  uint32_t node_id;
  uint32_t port_id;
} ipc_router_address;

typedef struct {
  uint32_t service;
  uint32_t instance;
} ipc_router_name;

/* The data of events 1 and 2; events 3 to 5 carry an ipc_router_address. */
typedef struct {
  ipc_router_name name;
  ipc_router_address addr;
} ipc_router_server_event;

/* One entry of ipc_router_core_find_all_servers. */
typedef struct {
  uint32_t service;
  uint32_t instance;
  uint32_t node_id;
  uint32_t port_id;
} ipc_router_server_info;

struct ipc_router_port;
typedef struct ipc_router_port *ipc_router_port_handle;
struct ipc_router_packet;

/* The callee owns the packet (trimmed to the payload). */
typedef void (*ipc_router_rx_cb)(ipc_router_port_handle port, void *cookie, struct ipc_router_packet *packet,
                                 const ipc_router_address *source, uint32_t size, uint32_t confirm_rx);
typedef void (*ipc_router_event_cb)(ipc_router_port_handle port, void *cookie, uint32_t event, const void *data);

/* Options of a port: bit 0 a scope level in word 1 (at most 3), bit 1 a
 * 64-bit tag in words 2 and 3. */
#define IPC_ROUTER_OPT_SCOPE 0x1u
#define IPC_ROUTER_OPT_TAG 0x2u
typedef struct {
  uint32_t flags;
  uint32_t scope;
  uint32_t tag_lo;
  uint32_t tag_hi;
} ipc_router_port_options;

int ipc_router_core_open(ipc_router_port_handle *handle, uint32_t port_id, ipc_router_rx_cb rx_cb, void *rx_cookie,
                         ipc_router_event_cb event_cb, void *event_cookie, const ipc_router_port_options *options);
int ipc_router_core_close(ipc_router_port_handle handle);
int ipc_router_core_send(ipc_router_port_handle handle, const ipc_router_address *dest, const void *data,
                         uint32_t size);
/* On failure the caller keeps the packet. */
int ipc_router_core_send_packet(ipc_router_port_handle handle, const ipc_router_address *dest,
                                struct ipc_router_packet *packet);
int ipc_router_core_send_to_name(ipc_router_port_handle handle, const ipc_router_name *name, const void *data,
                                 uint32_t size);
int ipc_router_core_reg_server(ipc_router_port_handle handle, const ipc_router_name *name);
int ipc_router_core_dereg_server(ipc_router_port_handle handle, const ipc_router_name *name);
/* 0 when a server matches, else 1; count in: room, out: written. */
int ipc_router_core_find_all_servers(ipc_router_port_handle handle, const ipc_router_name *name,
                                     ipc_router_server_info *servers, uint32_t *count, uint32_t *total,
                                     uint32_t instance_mask);
int ipc_router_core_read_done(ipc_router_port_handle handle, const ipc_router_address *source);
/* The address of an open port. */
ipc_router_address ipc_router_core_port_address(ipc_router_port_handle handle);

#ifdef __cplusplus
}
#endif

#endif
