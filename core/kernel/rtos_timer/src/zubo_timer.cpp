// The zubo timer API: timer objects from the heap, carried by the timer
// services. The services serialise the calls; there is no lock here.
#include "zubo_timer.h"

#include <stddef.h>
#include <string.h>

#include "memheap.h"
#include "timer.h"
#include "zubo_time.h"

static_assert(sizeof(timer_type) == 64, "an application timer object is 64 bytes");
static_assert(offsetof(timer_type, owner_word) == 56, "the object's first 56 bytes are the services' state");

namespace {

timer_type *object_of(zubo_timer_handle_t handle) { return static_cast<timer_type *>(handle); }

// Kind 9 is no kind at all: timer_def refuses it.
uint32_t kind_of(uint8_t notify_type) {
  switch (notify_type) {
  case ZUBO_TIMER_NOTIFY_NONE:
    return TIMER_NOTIFY_NONE;
  case ZUBO_TIMER_NOTIFY_SIGNAL:
    return TIMER_NOTIFY_SIGNAL;
  case ZUBO_TIMER_NOTIFY_CALLBACK:
    return TIMER_NOTIFY_DATA_CB;
  default:
    return 9;
  }
}

}  // namespace

extern "C" int timer_obj_def(zubo_timer_handle_t *handle, zubo_timer_def_attr *attr, uint32_t owner_word,
                             uint32_t caller_tag) {
  if (!handle || !attr || !owner_word) return ZUBO_TIMER_ERR_PARAM;
  auto *timer = static_cast<timer_type *>(sys_malloc(sizeof(timer_type)));
  if (!timer) return ZUBO_TIMER_ERR_NO_MEMORY;
  memset(timer, 0, offsetof(timer_type, owner_word));
  timer->owner_word = owner_word;
  timer->caller_tag = caller_tag;
  timer_group_type *group = attr->deferrable == 1 ? &timer_default_group : &timer_non_defer_group;
  if (timer_def(timer, group, kind_of(attr->notify_type), attr->cb_or_obj, attr->data_or_mask) != TIMER_OK) {
    sys_free(timer);
    *handle = nullptr;
    return ZUBO_TIMER_ERR_REFUSED;
  }
  *handle = timer;
  return ZUBO_TIMER_OK;
}

extern "C" int timer_obj_undef(zubo_timer_handle_t handle) {
  timer_type *timer = object_of(handle);
  if (!timer) return ZUBO_TIMER_ERR_PARAM;
  timer_error_type status = timer_undef(timer);
  sys_free(timer);
  if (status == TIMER_ERR_NOT_ACTIVE) return ZUBO_TIMER_ERR_UNDEF_NOT_ARMED;
  return status == TIMER_OK ? ZUBO_TIMER_OK : ZUBO_TIMER_ERR_REFUSED;
}

extern "C" int zubo_Timer_Def(zubo_timer_handle_t *handle, zubo_timer_def_attr *attr) {
  return timer_obj_def(handle, attr, TIMER_OWNER_WORD, TIMER_CALLER_FIRMWARE);
}

extern "C" int zubo_Timer_Undef(zubo_timer_handle_t handle) { return timer_obj_undef(handle); }

extern "C" int zubo_Timer_Set(zubo_timer_handle_t handle, zubo_timer_set_attr *attr) {
  if (!handle || !attr || attr->unit >= ZUBO_TIMER_UNITS) return ZUBO_TIMER_ERR_PARAM;
  return timer_set(object_of(handle), attr->time, attr->reload, (timer_unit_type)attr->unit) == TIMER_OK
             ? ZUBO_TIMER_OK
             : ZUBO_TIMER_ERR_REFUSED;
}

extern "C" int zubo_Timer_Set_Absolute(zubo_timer_handle_t handle, uint64_t when) {
  if (!handle || when == 0) return ZUBO_TIMER_ERR_PARAM;
  return timer_set_absolute(object_of(handle), when) == TIMER_OK ? ZUBO_TIMER_OK : ZUBO_TIMER_ERR_REFUSED;
}

extern "C" int zubo_Timer_Get_Timer_Info(zubo_timer_handle_t handle, zubo_timer_info_type *info, uint64_t *value) {
  if (!handle || !info || !value) return ZUBO_TIMER_ERR_PARAM;
  timer_type *timer = object_of(handle);
  if (!timer_is_active(timer)) {
    *value = 0;
    return ZUBO_TIMER_ERR_NOT_ARMED;
  }
  switch (info->type) {
  case ZUBO_TIMER_INFO_EXPIRES_AT:
    *value = timer_expires_at(timer);
    return ZUBO_TIMER_OK;
  case ZUBO_TIMER_INFO_DURATION:
    *value = timer_get_duration(timer, (timer_unit_type)info->unit);
    return ZUBO_TIMER_OK;
  case ZUBO_TIMER_INFO_REMAINING:
    *value = timer_get_64(timer, (timer_unit_type)info->unit);
    return ZUBO_TIMER_OK;
  default:
    *value = 0;
    return ZUBO_TIMER_ERR_INFO_TYPE;
  }
}

extern "C" int zubo_Timer_Stop(zubo_timer_handle_t handle) {
  if (!handle) return ZUBO_TIMER_ERR_PARAM;
  return timer_clr(object_of(handle), TIMER_UNIT_TICK, nullptr) == TIMER_OK ? ZUBO_TIMER_OK : ZUBO_TIMER_ERR_REFUSED;
}

extern "C" int zubo_Timer_Sleep(uint64_t time, uint32_t unit, uint8_t non_deferrable) {
  if (unit >= ZUBO_TIMER_UNITS) return ZUBO_TIMER_ERR_PARAM;
  timer_sleep(time, (timer_unit_type)unit, non_deferrable);
  return ZUBO_TIMER_OK;
}

extern "C" int zubo_Time_Get(uint32_t format, void *buffer) {
  return zubo_time_get_body(format, buffer, TIMER_CALLER_FIRMWARE);
}
