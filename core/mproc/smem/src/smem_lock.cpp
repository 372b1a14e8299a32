// The hardware mutexes as this processor's threads take them: one OS mutex
// serialises every holder on this processor, and a holder runs at priority 0
// until its last lock goes, so another processor never spins on a mutex
// whose holder here was preempted.
#include "smem.h"

#include "err.h"
#include "hwmutex.h"
#include "smem_internal.h"
#include "vekt.h"
#include "vekt_intlock.h"

namespace {

vekt_mutex_t g_os_lock;
bool g_os_lock_ready;
// Nesting levels in the upper half (0x10000 each), the holder's saved
// priority in the lower half.
uint32_t g_nesting;

void os_lock_ready() {
  // Created once with interrupts masked, so two first callers cannot both
  // create it.
  vekt_int_lock_guard masked;
  if (!g_os_lock_ready) {
    vekt_pimutex_init(&g_os_lock);
    g_os_lock_ready = true;
  }
}

void check_index(uint32_t n) {
  if (n >= SMEM_SPINLOCK_COUNT) ERR_FATAL(n, SMEM_SPINLOCK_COUNT, 0);
}

}  // namespace

extern "C" void smem_spin_lock_raw(uint32_t n) {
  check_index(n);
  hwmutex_lock(n);
}

extern "C" void smem_spin_unlock_raw(uint32_t n) {
  check_index(n);
  uint32_t owner = hwmutex_owner_get(n);
  if (owner != HWMUTEX_THIS_PROC) ERR_FATAL(n, owner, 0);
  hwmutex_unlock(n);
}

extern "C" void smem_spin_lock(uint32_t n) {
  check_index(n);
  os_lock_ready();
  vekt_pimutex_lock(&g_os_lock);
  if ((g_nesting >> 16) == 0) {
    vekt_thread_t self = vekt_thread_get_id();
    g_nesting = (uint32_t)vekt_thread_get_priority(self) & 0xFFFFu;
    vekt_thread_set_priority(self, 0);
  }
  g_nesting += 0x10000;
  hwmutex_lock(n);
}

extern "C" void smem_spin_unlock(uint32_t n) {
  smem_spin_unlock_raw(n);
  g_nesting -= 0x10000;
  if ((g_nesting >> 16) == 0) {
    vekt_thread_set_priority(vekt_thread_get_id(), (uint16_t)(g_nesting & 0xFFFFu));
    g_nesting = 0;
  }
  vekt_pimutex_unlock(&g_os_lock);
}

void smem_lock_reset_state(void) {
  g_os_lock_ready = false;
  g_nesting = 0;
}
