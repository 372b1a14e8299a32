// The local lock around the shared-memory hardware spinlocks. A thread that
// holds a hardware lock runs at priority 0 until its last unlock, so no other
// thread of this processor can preempt it while a remote processor spins.
#include "spinlock_local.h"

#include <cstring>

#include "err.h"
#include "tx_api.h"
#include "vekt.h"

namespace {

constexpr uint32_t kPriorityMask = 0xFFFF;
constexpr uint32_t kNestShift = 16;

struct {
  uint32_t saved; /* low half: holder's priority before the raise; high half: nesting */
  vekt_mutex_t mutex;
} local;

uint32_t nesting() { return local.saved >> kNestShift; }

}  // namespace

extern "C" void spinlock_local_init(void) {
  // The whole record, mutex included: the kernel refuses to create a mutex
  // over a record that still reads as a live one.
  std::memset(&local, 0, sizeof local);
  if (vekt_pimutex_init(&local.mutex) != VEKT_OK) ERR_FATAL(0, 0, 0);
}

extern "C" void spinlock_local_lock(void) {
  if (vekt_pimutex_lock(&local.mutex) != VEKT_OK) ERR_FATAL(0, 0, 0);
  if (nesting() == 0) {
    UINT old_priority = 0;
    if (tx_thread_priority_change(tx_thread_identify(), 0, &old_priority) != TX_SUCCESS) ERR_FATAL(0, 0, 0);
    local.saved = old_priority & kPriorityMask;
  }
  local.saved += 1u << kNestShift;
}

extern "C" void spinlock_local_unlock(void) {
  // Only the holder may unlock, and only as often as it locked.
  if (nesting() == 0) ERR_FATAL(local.saved, 0, 0);
  local.saved -= 1u << kNestShift;
  if (nesting() == 0) {
    UINT ignored = 0;
    if (tx_thread_priority_change(tx_thread_identify(), local.saved & kPriorityMask, &ignored) != TX_SUCCESS)
      ERR_FATAL(local.saved, 0, 0);
  }
  if (vekt_pimutex_unlock(&local.mutex) != VEKT_OK) ERR_FATAL(0, 0, 0);
}
