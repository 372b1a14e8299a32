// Start-up of the request manager: the nimb memory pool from the system
// heap, the request-support tasks, readiness item 2, and the kernel entry
// of request 0x50000.
#include "f3_msg.h"
#include "memheap.h"
#include "nimb_rm.h"
#include "tx_port.h"
#include "zubo_registry.h"

namespace {

// The kernel run whose request path has been started: the support tasks
// are made once a run, whoever asks first.
ULONG g_init_run = ~0ul;

int32_t nimb_request(uint32_t operation, uint32_t descriptor, uint32_t record) {
  return nimb_rm_module_request(operation, descriptor, record);
}

}  // namespace

extern "C" uint32_t nimb_rm_init(void) {
  if (!tx_port_first_in_run(&g_init_run)) return 1;
  if (nimb_rm_support_init() != 0) {
    F3_MSG(F3_SSID_DFLT, F3_LVL_ERROR, "nimb_rm: request-support tasks not started");
    return 1;
  }
  nimb_rm_mark_ready();
  return 1;
}

extern "C" void nimb_rm_startup(void) {
  void *memory = sys_malloc(NIMB_OS_MEM_POOL_SIZE);
  if (!memory || nimb_os_mem_pool_init(memory, NIMB_OS_MEM_POOL_SIZE) != 0) {
    F3_MSG(F3_SSID_DFLT, F3_LVL_ERROR, "nimb_rm: no nimb memory pool, no application requests");
    return;
  }
  nimb_rm_init();
  // Without its support tasks the path stays closed to applications.
  if (!nimb_rm_is_ready(2)) return;
  zubo_nimb_stop_hook_set(nimb_rm_module_stopped);
  zubo_nimb_words_hook_set(nimb_rm_module_request_words);
  zubo_nimb_request_hook_set(nimb_request);
}
