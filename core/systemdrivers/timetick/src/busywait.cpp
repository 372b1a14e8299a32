// The busy-wait delay: spins on the low word of the system timer's count,
// for drivers that wait with interrupts off or locks held.
#include "board.h"
#include "timetick.h"
#include "timetick_internal.h"

namespace {
uint32_t g_counter; // 0 until "busywait" has run
DalDeviceHandle *g_handle;
} // namespace

extern "C" void busywait(void) {
  if (DalDev_AttachByName(TIMETICK_DEVICE_NAME, &g_handle) != DAL_SUCCESS) return;
  // The property reads and the register-mapping device wait for the device
  // configuration; the board reaches the counter by its physical address.
  g_counter = timetick_prop::kBase + timetick_prop::kFrameOffset;
}

extern "C" void busywait_us(uint32_t microseconds) {
  if (!g_counter) return;
  uint64_t ticks = (uint64_t)microseconds * 19200u / 1000u;
  uint32_t first = board_reg_read32(g_counter);
  while ((uint64_t)(uint32_t)(board_reg_read32(g_counter) - first) < ticks) {
  }
}
