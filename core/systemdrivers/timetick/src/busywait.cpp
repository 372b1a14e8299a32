// The busy-wait delay: spins on the low word of the system timer's count,
// for drivers that wait with interrupts off or locks held. On the virtual
// clock the board moves its clock on by the time asked instead: spinning
// there would only add register accesses.
#include "board.h"
#include "dalprop.h"
#include "hwio.h"
#include "timetick.h"
#include "timetick_internal.h"

namespace {
uint32_t g_counter; // 0 until "busywait" has run
DalDeviceHandle *g_timer;
DalDeviceHandle *g_hwio;

bool read_prop(const DalPropHandle &props, const char *name, uint32_t *out) {
  DalPropValue v{};
  if (DalProp_GetValue(&props, name, 0, &v) != DAL_SUCCESS) return false;
  *out = v.value;
  return true;
}
} // namespace

extern "C" int busywait_init(void) {
  int st = DalDev_AttachByName(TIMETICK_DEVICE_NAME, &g_timer);
  if (st != DAL_SUCCESS) return st;
  DalPropHandle props{};
  uint32_t base = 0, offset = 0;
  if (DalProp_GetHandleByName(TIMETICK_DEVICE_NAME, &props) != DAL_SUCCESS ||
      !read_prop(props, timetick_prop::kBase, &base))
    return DAL_ERROR;
  // Without the register-mapping device the block is reached at its
  // physical address.
  if (DalDev_AttachById(DALDEVICEID_HWIO, &g_hwio) == DAL_SUCCESS) {
    if (HWIO_MapRegionByAddress(g_hwio, base, &base) != DAL_SUCCESS) return DAL_ERROR;
  } else {
    g_hwio = nullptr;
  }
  if (!read_prop(props, timetick_prop::kFrameOffset, &offset)) return DAL_ERROR;
  g_counter = base + offset;
  return DAL_SUCCESS;
}

extern "C" void busywait(void) { (void)busywait_init(); }

extern "C" void busywait_us(uint32_t microseconds) {
  uint32_t counter = g_counter;
  if (!counter) return;
  uint64_t ticks = (uint64_t)microseconds * 19200u / 1000u;
  if (board_clock_get_mode() == BOARD_CLOCK_VIRTUAL) {
    board_busy_wait(ticks);
    return;
  }
  uint32_t first = board_reg_read32(counter);
  while ((uint64_t)(uint32_t)(board_reg_read32(counter) - first) < ticks) {
  }
}

void busywait_reset() {
  g_counter = 0;
  if (g_hwio) DalDev_Detach(g_hwio);
  if (g_timer) DalDev_Detach(g_timer);
  g_hwio = g_timer = nullptr;
}
