/* The worker facility of the router's transports on this processor: a
 * thread per transport that handles the transport's events, or, with no
 * stack size configured, the events handled inline by the signalling
 * caller. Event 8 stops a worker. */
#ifndef IPC_ROUTER_WORKER_H
#define IPC_ROUTER_WORKER_H

#include <stdint.h>

#include "ipc_router_xport.h"

#ifdef __cplusplus
extern "C" {
#endif

#define IPC_ROUTER_WORKER_EVENT_STOP 8u

struct ipc_router_worker;

typedef struct {
  uint32_t stack_size; /* 0: no thread, events handled inline */
  uint16_t priority;
  /* With a thread: its body, which takes events with
   * ipc_router_os_worker_wait and returns once it has seen event 8. */
  void (*worker)(ipc_router_xport *xport, struct ipc_router_worker *worker);
  /* Inline: called with each event as it is signalled. */
  void (*event)(ipc_router_xport *xport, uint32_t event);
} ipc_router_worker_config;

/* A signal and the bits to set on it. */
typedef struct {
  void *signal; /* a vekt_signal_t */
  uint32_t bits;
} ipc_router_os_signal_pair;

/* 0, or -1 when the worker cannot be made. */
int ipc_router_os_worker_start(ipc_router_xport *xport, const ipc_router_worker_config *config);
/* Sets bit (1 << event) for the worker: collected until it runs. */
void ipc_router_os_worker_signal(ipc_router_xport *xport, uint32_t event);
/* The worker's wait: the bits collected since the last one, cleared. */
uint32_t ipc_router_os_worker_wait(struct ipc_router_worker *worker);
/* Joins the worker's thread (inline: waits until event 8 was seen) and
 * frees the worker. */
void ipc_router_os_worker_stop(ipc_router_xport *xport);
/* A null signal is fatal. */
void ipc_router_os_signal_set(const ipc_router_os_signal_pair *pair);

#ifdef __cplusplus
}
#endif

#endif
