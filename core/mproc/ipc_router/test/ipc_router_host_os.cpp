// The router's system glue on a plain host process, for the fuzz entries
// that run without a booted board: the C heap and recursive std mutexes.
#include <stdlib.h>

#include <mutex>

#include "ipc_router_os.h"

void *ipc_router_os_mutex_create(void) { return new std::recursive_mutex; }
void ipc_router_os_mutex_lock(void *m) { static_cast<std::recursive_mutex *>(m)->lock(); }
void ipc_router_os_mutex_unlock(void *m) { static_cast<std::recursive_mutex *>(m)->unlock(); }
void ipc_router_os_mutex_destroy(void *m) { delete static_cast<std::recursive_mutex *>(m); }
void *ipc_router_os_calloc(size_t size) { return calloc(1, size); }
void ipc_router_os_free(void *p) { free(p); }
void ipc_router_os_smem_log(uint32_t, const uint32_t *, uint32_t) {}
uint32_t ipc_router_os_thread_id(void) { return 0; }
uint32_t ipc_router_os_thread_name4(void) { return 0; }

// The core's error messages go nowhere on the host.
#include "f3_msg.h"
void f3_msg_send1(const f3_msg_const *, uint32_t) {}
void f3_msg_send2(const f3_msg_const *, uint32_t, uint32_t) {}
void f3_msg_send3(const f3_msg_const *, uint32_t, uint32_t, uint32_t) {}
