// osal's timers: the timer services' records, defined to set bits of a
// task's signal or to call a callback, armed and cleared under the layer's
// critical section; the last refusal of the timer services is kept.
#include <string.h>

#include "osal.h"
#include "osal_internal.h"

namespace {

// Defines, arms, clears and deletes timers by passing each request to the timer services and
// reducing the answer to 0 or 1. A timer is defined first, either on a task's signal or on a
// callback, and then armed. Arming, clearing and deleting hold the layer's critical section until
// they return, and a refusal leaves its code in a shared byte.
timer_group_type g_osal_group;
uint8_t g_last_error;

int noted(timer_error_type r) {
  // Success does not reset the code, so it tells of the latest refusal and not of the latest call.
  if (r != TIMER_OK) g_last_error = (uint8_t)r;
  return r == TIMER_OK ? OSAL_SUCCESS : OSAL_FAILURE;
}

int define(timer_type *timer, timer_group_type *group, uint32_t kind, void *target, uint32_t bits_or_data) {
  // The caller's record may be uninitialised stack memory, so it is zeroed before timer_def reads
  // it.
  memset(timer, 0, sizeof *timer);
  return noted(timer_def(timer, group, kind, target, bits_or_data));
}

}  // namespace

extern "C" int osal_def_timer(timer_type *timer, osal_tcb_type *task, uint32_t bits) {
  if (!timer || !task) return OSAL_NULL_PTR;
  // The timer is given the address of the signal inside the task record, so that record must
  // outlive the timer.
  return define(timer, &timer_default_group, TIMER_NOTIFY_SIGNAL, &task->signal, bits);
}

extern "C" int osal_def_timer_ex(timer_type *timer, osal_tcb_type *task, uint32_t bits) {
  if (!timer || !task) return OSAL_NULL_PTR;
  return define(timer, &g_osal_group, TIMER_NOTIFY_SIGNAL, &task->signal, bits);
}

// The task is ignored and may be null, since the callback is the whole target.
extern "C" int osal_def_timer_cb(timer_type *timer, osal_tcb_type *, timer_t1_cb_type callback) {
  if (!timer || !callback) return OSAL_NULL_PTR;
  return define(timer, &g_osal_group, TIMER_NOTIFY_DATA_CB, reinterpret_cast<void *>(callback), 0);
}

extern "C" int osal_def_timer_cb_default(timer_type *timer, osal_tcb_type *, timer_t1_cb_type callback) {
  if (!timer || !callback) return OSAL_NULL_PTR;
  return define(timer, &timer_default_group, TIMER_NOTIFY_DATA_CB, reinterpret_cast<void *>(callback), 0);
}

extern "C" int osal_set_timer(timer_type *timer, uint64_t milliseconds) {
  if (!timer) return OSAL_NULL_PTR;
  vekt_mutex_guard section(osal_crit_sect());
  return noted(timer_set(timer, (uint32_t)milliseconds, 0, TIMER_UNIT_MSEC));
}

extern "C" int osal_clr_timer(timer_type *timer) {
  if (!timer) return OSAL_NULL_PTR;
  vekt_mutex_guard section(osal_crit_sect());
  timer_error_type r = timer_clr(timer, TIMER_UNIT_MSEC, nullptr);
  // Clearing an unarmed timer counts as done and leaves the last error alone.
  if (r == TIMER_ERR_NOT_ACTIVE) return OSAL_SUCCESS;
  return noted(r);
}

extern "C" int osal_delete_timer(timer_type *timer) {
  if (!timer) return OSAL_NULL_PTR;
  vekt_mutex_guard section(osal_crit_sect());
  timer_error_type r = timer_undef(timer);
  // Undefining a timer that was not armed is no failure.
  return noted(r == TIMER_ERR_NOT_ACTIVE ? TIMER_OK : r);
}

extern "C" uint64_t osal_get_timer(timer_type *timer) { return timer ? timer_get_64(timer, TIMER_UNIT_TICK) : 0; }

extern "C" uint32_t osal_timed_wait(osal_tcb_type *task, uint32_t mask, timer_type *timer, uint64_t milliseconds) {
  if (!task || !timer) return 0;
  osal_set_timer(timer, milliseconds);
  // Any bit of mask ends the wait, and the timer is not cleared here. With mask 0x5 and a timer on
  // 0x4, an early 0x1 returns while the timer still runs.
  return osal_wait(task, mask);
}

extern "C" uint8_t osal_timer_last_error(void) { return g_last_error; }
