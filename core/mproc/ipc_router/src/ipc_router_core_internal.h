// What the core's files share: the global state and the steps that ports,
// links and the name service call in each other.
#ifndef IPC_ROUTER_CORE_INTERNAL_H
#define IPC_ROUTER_CORE_INTERNAL_H

#include "ipc_router_internal.h"

struct ipc_router_state {
  uint32_t local_node;
  void *global_mutex;  // hello processing and server registration
  void *port_id_mutex;
  void *db_mutex;      // nodes and their ports
  void *xport_mutex;   // the transport list
  uint32_t next_port_id;
  ipc_router_node *nodes;
  ipc_router_xport *xports;
};
extern ipc_router_state g_ipcr;

// Ports: lookups take a reference, ipcr_release_port drops it.
ipc_router_port *ipcr_find_port(const ipc_router_address *addr);
ipc_router_port *ipcr_find_or_create_port(const ipc_router_address *addr, ipc_router_xport *xport);
void ipcr_release_port(ipc_router_port *p);
ipc_router_xport *ipcr_link_of_node(uint32_t node_id);
void ipcr_note_affinity(ipc_router_port *p, ipc_router_xport *link);
void ipcr_notify_port(const ipc_router_address *addr, uint32_t event, const void *data);
void ipcr_notify_local_ports(uint32_t event, const void *data, const ipc_router_address *except);
void ipcr_reset_quota(ipc_router_port *p);
int ipcr_remove_client(const ipc_router_address *addr);
uint32_t ipcr_ports_of_link(ipc_router_xport *link, ipc_router_address *out, uint32_t room);
void ipcr_forget_nodes_of(ipc_router_xport *link);

// Delivery; each takes the packet.
int ipcr_deliver_local(ipc_router_port *dst, const ipc_router_header *h, ipc_router_packet *packet);
int ipcr_deliver_to_name(ipc_router_port *sender, const ipc_router_header *h, ipc_router_packet *packet,
                         ipc_router_xport *arriving);

// Links. ipcr_link_send leaves the packet with the caller on failure (the
// header it put in front taken off again) and clears it on success.
int ipcr_link_send(ipc_router_xport *x, ipc_router_header *h, ipc_router_packet **packet);
int ipcr_send_ctrl(ipc_router_xport *x, const ipc_router_ctrl_msg *m, const ipc_router_address *dest);
// To every link whose bit is not in exclude_bits and whose level the scope
// reaches (scope 0 counts as 3).
void ipcr_broadcast_ctrl(const ipc_router_ctrl_msg *m, uint32_t exclude_bits, uint32_t scope);
int ipcr_register_server(const ipc_router_name *name, const ipc_router_address *addr, ipc_router_xport *arriving);

void ipcr_log_packet(uint32_t direction, const ipc_router_header *h, const ipc_router_xport *xport);
void ipcr_log_ctrl(uint32_t direction, const ipc_router_ctrl_msg *m);

#endif
