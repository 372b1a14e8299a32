// Hardware mutexes of the CORE_TOP_CSR block as this processor holds them:
// a nesting count per mutex, and the register written only by the first
// take and the last release.
#include "hwmutex.h"

#include "board.h"
#include "err.h"
#include "smem_csr.h"

namespace {

constexpr uint32_t kMutexOffset = 0x5000;
constexpr uint32_t kMutexStride = 0x1000;
constexpr uint32_t kOwnerMask = 0xFFu;  // the holder's processor id
constexpr uint32_t kFree = 0;           // written to release the mutex

struct hold {
  uint32_t nesting;
  bool held_here;
};
hold g_holds[HWMUTEX_COUNT];

uint32_t reg(uint32_t n) {
  if (n >= HWMUTEX_COUNT) ERR_FATAL(n, HWMUTEX_COUNT, 0);
  return smem_core_top_csr_base() + kMutexOffset + n * kMutexStride;
}

}  // namespace

extern "C" uint32_t hwmutex_owner_get(uint32_t n) { return board_reg_read32(reg(n)) & kOwnerMask; }

extern "C" uint32_t hwmutex_lock(uint32_t n) {
  uint32_t r = reg(n);
  g_holds[n].nesting++;
  if ((board_reg_read32(r) & kOwnerMask) == HWMUTEX_THIS_PROC) return 1;
  // A write to a mutex another processor holds is ignored, so the write is
  // repeated until the register reads back this processor's id.
  do {
    board_reg_write32(r, HWMUTEX_THIS_PROC);
  } while ((board_reg_read32(r) & kOwnerMask) != HWMUTEX_THIS_PROC);
  g_holds[n].held_here = true;
  return 1;
}

extern "C" void hwmutex_unlock(uint32_t n) {
  uint32_t r = reg(n);
  hold &h = g_holds[n];
  if (h.nesting == 0) return;
  if (--h.nesting == 0 && h.held_here) {
    h.held_here = false;
    board_reg_write32(r, kFree);
  }
}
