// The zubo PMIC RTC kernel calls: argument checks, the call into the RTC
// application layer and its results as the application interface's status.
#include <string.h>

#include "pm.h"
#include "vekt.h"
#include "zubo_handles.h"

namespace {

// Status by the layer's result, per call (0x1044D to 0x10450).
int32_t status_of(uint32_t id, int rc) {
  if (rc == PM_ERR_FLAG_SUCCESS) return ZUBO_PM_RTC_OK;
  if (rc == PM_ERR_FLAG_NOT_AVAILABLE) return ZUBO_PM_RTC_ERR_NOT_AVAILABLE;
  if (rc == PM_ERR_FLAG_PARAMETER_OUT_OF_RANGE)
    return id == ZUBO_PM_SET_RTC_DISPLAY_MODE ? ZUBO_PM_RTC_ERR_PARAM : ZUBO_PM_RTC_ERR;
  if (rc == 1)
    return id == ZUBO_PM_RTC_READ_TIME || id == ZUBO_PM_RTC_ALARM_RW_CMD ? ZUBO_PM_RTC_ERR_PARAM : ZUBO_PM_RTC_ERR;
  return ZUBO_PM_RTC_ERR;
}

// The record passes through a kernel copy, so the layer never touches the
// application's memory itself.
int32_t with_record(uint32_t id, uint32_t address, bool in, bool out, int (*fn)(pm_rtc_julian *, void *),
                    void *ctx) {
  if (!zubo_handles::in_app_memory(address, sizeof(pm_rtc_julian))) return ZUBO_PM_RTC_ERR_PARAM;
  void *user = reinterpret_cast<void *>(static_cast<uintptr_t>(address));
  pm_rtc_julian j{};
  if (in) memcpy(&j, user, sizeof j);  // checked above to lie in the application's memory
  int rc = fn(&j, ctx);
  if (rc == PM_ERR_FLAG_SUCCESS && out && vekt_user_copy(user, sizeof j, &j, sizeof j) != 0) return ZUBO_PM_RTC_ERR_PARAM;
  return status_of(id, rc);
}

}  // namespace

extern "C" int32_t zubo_PM_RTC_Handler(uint32_t id, uint32_t a1, uint32_t a2, uint32_t w0, uint32_t, uint32_t,
                                       uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
  switch (id) {
  case ZUBO_PM_RESET_RTC_ALARM: return status_of(id, pm_reset_rtc_alarm(1));
  case ZUBO_PM_SET_RTC_DISPLAY_MODE: return status_of(id, pm_set_rtc_display_mode((uint8_t)a1));
  case ZUBO_PM_RTC_READ_TIME:
    return with_record(id, a1, false, true, [](pm_rtc_julian *j, void *) { return pm_rtc_rw_cmd(1, j); }, nullptr);
  case ZUBO_PM_RTC_ALARM_RW_CMD: {
    uint32_t args[2] = {a1 & 0xFF, a2 & 0xFF};
    bool read = args[0] == 1;
    return with_record(
        id, w0, !read, read,
        [](pm_rtc_julian *j, void *ctx) {
          const uint32_t *a = static_cast<const uint32_t *>(ctx);
          return pm_rtc_alarm_rw_cmd(a[0], a[1], j);
        },
        args);
  }
  default: return 0;  // the rest of the family's block does nothing
  }
}
