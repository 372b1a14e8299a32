/* What the router core needs of the system it runs on: mutexes, memory,
 * the event log and who the calling thread is. The firmware's glue is
 * ipc_router_os.cpp; a peer process that links the core (the modem) gives
 * its own, together with f3_msg_send3 for the core's error messages. */
#ifndef IPC_ROUTER_OS_H
#define IPC_ROUTER_OS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Recursive for its owner. Creation failing is fatal. */
void *ipc_router_os_mutex_create(void);
void ipc_router_os_mutex_lock(void *mutex);
void ipc_router_os_mutex_unlock(void *mutex);
void ipc_router_os_mutex_destroy(void *mutex);

void *ipc_router_os_calloc(size_t size);
void ipc_router_os_free(void *p);

/* A record of three or six words in SMEM event log 0. */
void ipc_router_os_smem_log(uint32_t id, const uint32_t *data, uint32_t words);
/* The calling thread and the first four bytes of its name, as the event
 * log's records carry them. */
uint32_t ipc_router_os_thread_id(void);
uint32_t ipc_router_os_thread_name4(void);

#ifdef __cplusplus
}
#endif

#endif
