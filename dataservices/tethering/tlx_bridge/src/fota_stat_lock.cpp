// The firmware-update state lock, made on first use from the system heap.
#include "fota_stat_lock.h"

#include "err.h"
#include "flash_part.h"
#include "memheap.h"
#include "tx_port.h"

namespace {
// The block the lock takes; the mutex record must fit it.
constexpr size_t kLockBytes = 64;
static_assert(sizeof(vekt_mutex_t) <= kLockBytes);
}  // namespace

vekt_mutex_t *fota_stat_lock;

namespace {
uint32_t g_fota_running;
unsigned long g_run; // the kernel run whose heap holds the lock

// A new kernel run (a test booting a fresh board) starts as a power-on
// does: no lock (the earlier one went with its heap), no update running.
void forget_earlier_run() {
  if (!tx_port_first_in_run(&g_run)) return;
  fota_stat_lock = nullptr;
  g_fota_running = 0;
}
}  // namespace

// Its one caller runs once on the start-up worker, so no lock guards the
// pointer itself.
extern "C" void fota_stat_lock_init(void) {
  forget_earlier_run();
  if (fota_stat_lock != nullptr) return;
  auto *lock = static_cast<vekt_mutex_t *>(sys_malloc(kLockBytes));
  if (lock == nullptr) return;
  // Published only once created, so no caller can lock a half-made lock.
  if (vekt_pimutex_init(lock) != VEKT_OK) ERR_FATAL(lock, 0, 0);
  fota_stat_lock = lock;
}

namespace {
// The record's validity as the update writes it: the magic "higi" at 244
// and the complement of the state at 2.
constexpr uint32_t kRecordBytes = 248;
uint16_t le16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
}  // namespace

extern "C" void fota_running_set(void) {
  forget_earlier_run();
  g_fota_running = 1;
}
extern "C" uint32_t fota_running_get(void) {
  forget_earlier_run();
  return g_fota_running;
}

extern "C" uint32_t tlx_bridge_fota_state_check(void) {
  fota_stat_lock_init();
  if (fota_stat_lock) vekt_pimutex_lock(fota_stat_lock);
  uint8_t rec[kRecordBytes];
  bool read = false;
  for (int tries = 0; tries < 9 && !read; tries++) {
    flash_part_handle h = nullptr;
    // The boot chain's table may name it as the update's own layer does.
    if (flash_part_open(&h, "0:T_FOTA_STAT") != 0 && flash_part_open(&h, "t_fota_stat") != 0) continue;
    read = flash_part_read_bytes(h, 0, kRecordBytes, rec) == 0;
    flash_part_close(&h);
  }
  if (fota_stat_lock) vekt_pimutex_unlock(fota_stat_lock);
  if (!read) return 0;
  uint32_t magic = (uint32_t)le16(rec + 244) | (uint32_t)le16(rec + 246) << 16;
  uint16_t state = le16(rec);
  if (magic == 0x69676968u && le16(rec + 2) == (uint16_t)~state && state < 0xF001u) fota_running_set();
  return 1;
}
