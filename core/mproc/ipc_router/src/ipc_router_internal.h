// The router core's own records: nodes, ports and their flow-control and
// affinity state, the name table and the router's global state.
#ifndef IPC_ROUTER_INTERNAL_H
#define IPC_ROUTER_INTERNAL_H

#include <stdint.h>

#include "ipc_router.h"
#include "ipc_router_xport.h"

#define IPC_ROUTER_DEFAULT_QUOTA 10u
#define IPC_ROUTER_DEFAULT_CONFIRM 5u
#define IPC_ROUTER_DEFAULT_SCOPE 2u
#define IPC_ROUTER_DEFAULT_LINK_LEVEL 2u

struct ipc_router_waiter {
  ipc_router_waiter *next;
  ipc_router_address addr;
};

enum class ipc_router_affinity : uint8_t { none, one, several };

struct ipc_router_port {
  ipc_router_port *next; // in its node's bucket
  ipc_router_address addr;
  uint32_t scope;
  uint64_t tag;
  ipc_router_rx_cb rx_cb;
  void *rx_cookie;
  ipc_router_event_cb event_cb;
  void *event_cookie;
  ipc_router_xport *xport; // null for a port of this node
  uint16_t tx_quota;
  uint16_t confirm_threshold;
  uint16_t tx_count;
  ipc_router_waiter *waiters;
  void *quota_mutex;
  void *affinity_mutex;
  ipc_router_affinity affinity;
  ipc_router_xport *affinity_link; // with affinity one; null: this node
  int32_t ref_count; // the database's own counts as 0
};

struct ipc_router_node {
  ipc_router_node *next;
  uint32_t id;
  ipc_router_xport *xport; // null for this node
  ipc_router_port *buckets[4];
  uint32_t counts[4];
};

struct ipc_router_server_entry {
  ipc_router_server_entry *next;
  ipc_router_name name;
  ipc_router_address addr;
  ipc_router_xport *xport; // null for a server of this node
};

// Name table (ipc_router_names.cpp). Adding the same name and address
// twice is 7; removal answers whether the entry was there.
int ipc_router_names_add(const ipc_router_name *name, const ipc_router_address *addr, ipc_router_xport *xport);
bool ipc_router_names_remove(const ipc_router_name *name, const ipc_router_address *addr,
                             const ipc_router_xport *only_link);
// A fresh list of copies, freed with ipc_router_names_free.
ipc_router_server_entry *ipc_router_names_by_name(const ipc_router_name *name, uint32_t instance_mask);
ipc_router_server_entry *ipc_router_names_by_address(const ipc_router_address *addr);
ipc_router_server_entry *ipc_router_names_all(void);
void ipc_router_names_free(ipc_router_server_entry *list);
void ipc_router_names_init(void);
void ipc_router_names_reset(void);

// Logging of the core: an error-level message of the router and the SMEM
// event-log records.
void ipc_router_log_event(const char *text, uint32_t value);

// Forgets every node, port, name and transport and the router's locks, so
// that a test starts as from reset.
void ipc_router_core_reset_state(void);

// A test's chip reset: what the router held was in the heap and the kernel
// of the boot before, both made anew, so it is dropped, not freed, and the
// next ipc_router_init() starts the router again.
void ipc_router_names_forget(void);
void ipc_router_core_forget(void);
void ipcr_forget(void);
void ipc_router_forget_boot(void);

#endif
