// What the device core's own files share: its log line, its allocation,
// and the remote wake-up task the transfer side schedules.
#ifndef HSU_CORE_INTERNAL_H
#define HSU_CORE_INTERNAL_H

#include <stdint.h>

#include "hsu_core.h"
#include "hsu_log.h"
#include "jos_mem.h"

#define CORE_LOG(...) HSU_ULOG_FN(HSU_LOG_DBG_E, __VA_ARGS__)

namespace hsu_core_internal {

template <class T>
T *alloc_array(uint32_t n) {
  return n ? static_cast<T *>(JOS_MALLOC(sizeof(T) * n)) : nullptr;
}

inline uint32_t u(uintptr_t v) { return static_cast<uint32_t>(v); }

inline bool core_ok(const core_t *core) { return core && core->dcd_ops; }

// Whether the interface of that index in the current configuration is
// function-suspended.
bool iface_func_suspended(core_t *core, uint8_t index);
// Runs when the host has not resumed the bus in time after a wake-up.
void core_remote_wakeup_task(uint32_t arg);

}  // namespace hsu_core_internal

#endif
