// RTOS-layer timers: a kernel timer object with a copy of its attributes and
// a deferred call, so that callbacks never run in the kernel's timer context.
#include "vekt_timer.h"

#include <stddef.h>
#include <string.h>

#include "err.h"
#include "f3_msg.h"
#include "memheap.h"

static_assert(sizeof(vekt_timer_attr_t) == 40, "timer attributes are 40 bytes");
static_assert(offsetof(vekt_timer_attr_t, option) == 24 && offsetof(vekt_timer_attr_t, target) == 32 &&
                  offsetof(vekt_timer_attr_t, arg_or_mask) == 36,
              "timer attribute layout");
// The record follows the kernel's timer object, whatever its size.
static_assert(offsetof(vekt_timer_record, kernel) == 0 && offsetof(vekt_timer_record, attr) == sizeof(TX_TIMER) &&
                  offsetof(vekt_timer_record, dsr) == sizeof(TX_TIMER) + sizeof(vekt_timer_attr_t),
              "timer record layout");

namespace {

char g_kernel_timer_name[] = "vekt_timer";

uint64_t to_kernel_ticks(uint64_t counts) {
  uint64_t ticks = counts / VEKT_TIMER_TICK_COUNTS;
  if (counts % VEKT_TIMER_TICK_COUNTS >= VEKT_TIMER_TICK_COUNTS / 2) ticks++;
  return ticks;
}

vekt_timer_attr_t *checked(vekt_timer_attr_t *attr) {
  if (!attr) ERR_FATAL(0, 0, 0);
  return attr;
}

// Runs on a deferred-call worker of the interrupt kind.
void run_callback(dsr_obj *, void *context, void *) {
  auto *timer = static_cast<vekt_timer_record *>(context);
  if (!timer) ERR_FATAL(0, 0, 0);
  if (timer->attr.notify_kind == VEKT_TIMER_NOTIFY_CALLBACK && timer->attr.target.callback)
    timer->attr.target.callback(timer->attr.arg_or_mask);
}

// Runs in the kernel's timer context, which may not wait.
void expired(ULONG param) {
  auto *timer = reinterpret_cast<vekt_timer_record *>(param);
  if (!timer) ERR_FATAL(0, 0, 0);
  switch (timer->attr.notify_kind) {
  case VEKT_TIMER_NOTIFY_CALLBACK:
    // Already pending: the one call still to run serves this expiry too.
    dsr_enqueue(timer->dsr, nullptr);
    break;
  case VEKT_TIMER_NOTIFY_SIGNAL:
    vekt_signal_set(timer->attr.target.signal, timer->attr.arg_or_mask);
    break;
  default:
    ERR_FATAL(timer, timer->attr.notify_kind, 0);
  }
}

// The kernel knows its own timer objects by their identity word.
bool is_timer(vekt_timer_record *timer) {
  return timer && tx_timer_info_get(&timer->kernel, nullptr, nullptr, nullptr, nullptr, nullptr) == TX_SUCCESS;
}

}  // namespace

extern "C" void vekt_timer_attr_set_duration(vekt_timer_attr_t *attr, uint64_t duration) {
  checked(attr)->duration = to_kernel_ticks(duration);
}

extern "C" void vekt_timer_attr_set_reload(vekt_timer_attr_t *attr, uint64_t reload) {
  checked(attr)->reload = to_kernel_ticks(reload);
}

extern "C" void vekt_timer_attr_set_callback(vekt_timer_attr_t *attr, vekt_timer_cb_t callback, uint32_t argument) {
  checked(attr)->notify_kind = VEKT_TIMER_NOTIFY_CALLBACK;
  attr->target.callback = callback;
  attr->arg_or_mask = argument;
}

extern "C" void vekt_timer_attr_set_signal(vekt_timer_attr_t *attr, vekt_signal_t *signal, uint32_t mask) {
  checked(attr)->notify_kind = VEKT_TIMER_NOTIFY_SIGNAL;
  attr->target.signal = signal;
  attr->arg_or_mask = mask;
}

extern "C" void vekt_timer_attr_set_option(vekt_timer_attr_t *attr, uint32_t option) { checked(attr)->option = option; }

extern "C" int vekt_timer_create(vekt_timer_t *out, vekt_timer_attr_t *attr) {
  if (!out || !attr) return VEKT_ERR_INVALID;
  if ((attr->option & VEKT_TIMER_ONESHOT) && attr->reload) return VEKT_ERR_INVALID;
  auto *timer = static_cast<vekt_timer_record *>(sys_malloc(sizeof(vekt_timer_record)));
  if (!timer) return VEKT_ERR_NO_MEMORY;
  memset(timer, 0, sizeof *timer);
  if (!dsr_create(&timer->dsr, run_callback, timer, DSR_PRI_HIGH, DSR_CONTEXT_ISR)) {
    F3_MSG_2(F3_SSID_DFLT, F3_LVL_FATAL, "FATAL:OS:%d:0x%X: dsr_create failed.", VEKT_ERR_REFUSED, (uintptr_t)timer);
    sys_free(timer);
    return VEKT_ERR_REFUSED;
  }
  timer->attr = *attr;
  UINT activate = (attr->option & VEKT_TIMER_CREATE_STOPPED) ? TX_NO_ACTIVATE : TX_AUTO_ACTIVATE;
  if (tx_timer_create(&timer->kernel, g_kernel_timer_name, expired, reinterpret_cast<ULONG>(timer),
                      (ULONG)attr->duration, (ULONG)attr->reload, activate) != TX_SUCCESS) {
    dsr_destroy(timer->dsr);
    sys_free(timer);
    return VEKT_ERR_REFUSED;
  }
  *out = timer;
  return VEKT_OK;
}

extern "C" int vekt_timer_start(vekt_timer_t timer) {
  if (!timer) return VEKT_ERR_INVALID;
  return tx_timer_activate(&timer->kernel) == TX_SUCCESS ? VEKT_OK : VEKT_ERR_REFUSED;
}

extern "C" int vekt_timer_stop(vekt_timer_t timer) {
  if (!timer) return VEKT_ERR_INVALID;
  return tx_timer_deactivate(&timer->kernel) == TX_SUCCESS ? VEKT_OK : VEKT_ERR_REFUSED;
}

extern "C" int vekt_timer_restart(vekt_timer_t timer, uint64_t duration) {
  if (!timer) return VEKT_ERR_INVALID;
  uint64_t ticks = to_kernel_ticks(duration);
  if (tx_timer_deactivate(&timer->kernel) != TX_SUCCESS ||
      tx_timer_change(&timer->kernel, (ULONG)ticks, 0) != TX_SUCCESS)
    return VEKT_ERR_REFUSED;
  timer->attr.duration = ticks;
  timer->attr.reload = 0;
  return tx_timer_activate(&timer->kernel) == TX_SUCCESS ? VEKT_OK : VEKT_ERR_REFUSED;
}

extern "C" int vekt_timer_get_attr(vekt_timer_t timer, vekt_timer_attr_t *attr) {
  if (!timer || !attr) return VEKT_ERR_INVALID;
  ULONG remaining = 0;
  if (tx_timer_info_get(&timer->kernel, nullptr, nullptr, &remaining, nullptr, nullptr) != TX_SUCCESS)
    return VEKT_ERR_REFUSED;
  attr->duration = timer->attr.duration;
  attr->reload = timer->attr.reload;
  attr->option = timer->attr.option;
  attr->notify_kind = timer->attr.notify_kind;
  attr->target = timer->attr.target;
  attr->arg_or_mask = timer->attr.arg_or_mask;
  attr->remaining = (uint64_t)remaining * VEKT_TIMER_TICK_COUNTS;
  return VEKT_OK;
}

extern "C" int vekt_timer_delete(vekt_timer_t timer) {
  if (!is_timer(timer)) return VEKT_ERR_INVALID;
  UINT status = tx_timer_delete(&timer->kernel);
  dsr_destroy(timer->dsr);
  sys_free(timer);
  return status == TX_SUCCESS ? VEKT_OK : VEKT_ERR_REFUSED;
}
