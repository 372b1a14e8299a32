// The firmware-update state lock, made on first use from the system heap.
#include "fota_stat_lock.h"

#include "err.h"
#include "memheap.h"

namespace {
// The block the lock takes; the mutex record must fit it.
constexpr size_t kLockBytes = 64;
static_assert(sizeof(vekt_mutex_t) <= kLockBytes);
}  // namespace

vekt_mutex_t *fota_stat_lock;

// Its one caller runs once on the start-up worker, so no lock guards the
// pointer itself.
extern "C" void fota_stat_lock_init(void) {
  if (fota_stat_lock != nullptr) return;
  auto *lock = static_cast<vekt_mutex_t *>(sys_malloc(kLockBytes));
  if (lock == nullptr) return;
  // Published only once created, so no caller can lock a half-made lock.
  if (vekt_pimutex_init(lock) != VEKT_OK) ERR_FATAL(lock, 0, 0);
  fota_stat_lock = lock;
}
