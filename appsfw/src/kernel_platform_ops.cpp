// The drivers the kernel's timers, tick, time services, trace limiter and
// start-up framework run on: the system timer, the interrupt controller,
// the device configuration's properties, the PMIC's RTC, the item files
// and the watchdog, handed to the kernel before the boot.
#include <string.h>

#include "appsfw_image.h"
#include "dal.h"
#include "dalprop.h"
#include "dog.h"
#include "fs_lib.h"
#include "intctl.h"
#include "kernel_platform.h"
#include "pm.h"
#include "time_genoff.h"
#include "timetick.h"

namespace {

DalDeviceHandle *handle(void *h) { return static_cast<DalDeviceHandle *>(h); }

// ---- the system timer ---------------------------------------------------------

int timer_attach(void **timer) {
  DalDeviceHandle *h = nullptr;
  int rc = DalDev_AttachByName(TIMETICK_DEVICE_NAME, &h);
  if (rc == DAL_SUCCESS) *timer = h;
  return rc;
}
int timer_detach(void *timer) { return DalDev_Detach(handle(timer)); }
int timer_read(void *timer, uint64_t *count) { return timetick_read_count64(handle(timer), count); }
int timer_frequency(void *timer, uint32_t *hz) { return timetick_get_freq(handle(timer), hz); }
int timer_to_ticks(void *timer, uint64_t value, uint32_t unit, uint64_t *ticks) {
  return Timetick_CvtToTimetick64(handle(timer), value, unit, ticks);
}
int timer_from_ticks(void *timer, uint64_t ticks, uint32_t unit, uint64_t *value) {
  return Timetick_CvtFromTimetick64(handle(timer), ticks, unit, value);
}
int timer_program(void *timer, uint64_t match, uint64_t now, uint64_t *programmed) {
  return timetick_program_match64(handle(timer), match, now, programmed);
}
int timer_enable(void *timer, uint32_t enable) { return timetick_match_interrupt_enable(handle(timer), enable); }
int timer_min_rearm(void *timer, uint32_t *ticks) { return timetick_min_rearm_ticks(handle(timer), ticks); }
int timer_noop(void *timer) { return timetick_noop(handle(timer)); }

const kernel_system_timer_ops kSystemTimer = {
    .attach = timer_attach,
    .detach = timer_detach,
    .read_count = timer_read,
    .get_frequency = timer_frequency,
    .to_ticks = timer_to_ticks,
    .from_ticks = timer_from_ticks,
    .program_match = timer_program,
    .match_interrupt_enable = timer_enable,
    .min_rearm_ticks = timer_min_rearm,
    .noop = timer_noop,
    .sclk_now = timetick_get_sclk64,
    .busywait_us = busywait_us,
};

// ---- the interrupt controller ----------------------------------------------------

int intc_attach(void **intc) {
  DalDeviceHandle *h = nullptr;
  int rc = DalDev_AttachById(DALDEVICEID_INTERRUPTCONTROLLER, &h);
  if (rc == DAL_SUCCESS) *intc = h;
  return rc;
}
int intc_detach(void *intc) { return DalDev_Detach(handle(intc)); }
int intc_is_controller(void *intc) {
  return handle(intc)->client->device->id == DALDEVICEID_INTERRUPTCONTROLLER;
}
int intc_register(void *intc, uint32_t line, void (*isr)(void *), void *context, uint32_t trigger) {
  return IntCtl_RegisterIsr(handle(intc), line, isr, context, trigger);
}
int intc_deregister(void *intc, uint32_t line) { return IntCtl_DeregisterIsr(handle(intc), line); }

const kernel_interrupt_ops kInterrupts = {
    .attach = intc_attach,
    .detach = intc_detach,
    .is_controller = intc_is_controller,
    .register_isr = intc_register,
    .deregister_isr = intc_deregister,
};

// ---- the device configuration's properties -------------------------------------------

static_assert(sizeof(DalPropHandle) <= sizeof(kernel_prop_set) && alignof(DalPropHandle) <= alignof(kernel_prop_set),
              "a property set holds the driver's handle");

int prop_open_by_id(uint32_t device_id, kernel_prop_set *set) {
  return DalProp_GetHandleById(device_id, reinterpret_cast<DalPropHandle *>(set));
}
int prop_open_by_name(const char *name, kernel_prop_set *set) {
  return DalProp_GetHandleByName(name, reinterpret_cast<DalPropHandle *>(set));
}
int prop_read_u32(const void *set, const char *name, uint32_t *value) {
  DalPropValue v{};
  int rc = DalProp_GetValue(static_cast<const DalPropHandle *>(set), name, 0, &v);
  if (rc == 0) *value = v.value;
  return rc;
}

const kernel_prop_ops kProps = {
    .open_by_id = prop_open_by_id,
    .open_by_name = prop_open_by_name,
    .read_u32 = prop_read_u32,
};

// ---- the time services' RTC, item files and watchdog ------------------------------------

int rtc_rw(uint32_t command, time_julian_type *j) {
  static_assert(sizeof(pm_rtc_julian) == sizeof(time_julian_type));
  return pm_rtc_rw_cmd(command, reinterpret_cast<pm_rtc_julian *>(j));
}
int rtc_status(uint8_t *running) {
  static_assert(PM_ERR_FLAG_RTC_HALTED == TIME_GENOFF_RTC_HALTED);
  return pm_rtc_get_status(0, running);
}
int file_get(const char *path, void *data, uint32_t length) { return efs_get(path, data, length); }
int file_put(const char *path, const void *data, uint32_t length, int oflag, int mode) {
  return efs_put(path, data, length, oflag | EFS_O_AUTODIR, (uint16_t)mode);
}

const time_platform_ops kTimePlatform = {
    .set_rtc_display_mode = pm_set_rtc_display_mode,
    .rtc_rw = rtc_rw,
    .rtc_status = rtc_status,
    .file_get = file_get,
    .file_put = file_put,
    .kick_watchdog = dog_hw_kick,
};

}  // namespace

extern "C" void appsfw_kernel_platform_register(void) {
  kernel_system_timer_ops_set(&kSystemTimer);
  kernel_interrupt_ops_set(&kInterrupts);
  kernel_prop_ops_set(&kProps);
  time_platform_ops_set(&kTimePlatform);
}
