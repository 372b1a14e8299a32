// DCVS's kernel: the main timer and four timer slots for the algorithms and
// the monitor (one-shot timers of the timer services, periods in ms), and
// the load measurement from the idle thread's run-time accounting.
#include <string.h>

#include "core_utils.h"
#include "dcvs_internal.h"
#include "err.h"
#include "fs_lib.h"

namespace {

// Owns the timer records of a DCVS context and routes its timer, load and NV calls through g_ops,
// which dcvs_platform_set can point elsewhere. dcvs_kernel_start has to run first, because it
// allocates the record the other calls look up. A caller registers a callback, gets a slot number
// and arms that slot. The expiry travels back by slot index to dcvs_kernel_expire, which runs the
// callback; the callback arms its slot again if it wants another period.
const dcvs_platform_ops *g_ops = &dcvs_platform_default;

void expired(uint32_t, timer_cb_data_type data) {
  auto *slot = reinterpret_cast<dcvs_timer_slot *>(static_cast<uintptr_t>(data));
  dcvs_kernel_expire(dcvs_context(), slot->index);
}

uint32_t timer_arm(dcvs_timer_slot *slot, uint32_t period_ms) {
  // A null group marks a timer that is not defined yet, so the definition happens at the first
  // arming and later ones only set the period. This relies on dcvs_kernel_start zeroing the
  // record.
  if (!slot->timer.group &&
      timer_def(&slot->timer, nullptr, TIMER_NOTIFY_TIME_CB, reinterpret_cast<void *>(expired),
                static_cast<timer_cb_data_type>(reinterpret_cast<uintptr_t>(slot))) != TIMER_OK)
    return 0;
  return timer_set(&slot->timer, period_ms, 0, TIMER_UNIT_MSEC) == TIMER_OK ? 1 : 0;
}

void timer_stop(dcvs_timer_slot *slot) {
  if (slot->timer.group) timer_clr(&slot->timer, TIMER_UNIT_MSEC, nullptr);
}

// Slot 0 is the main timer and n maps to slots[n - 1], so 3 reads slots[2] and 5 gives null. A
// numbered slot nobody registered also gives null.
dcvs_timer_slot *slot_of(dcvs_ctx *ctx, uint32_t slot) {
  if (!ctx->kernel) return nullptr;
  if (slot == 0) return &ctx->kernel->main;
  if (slot > DCVS_TIMER_SLOTS) return nullptr;
  dcvs_timer_slot *s = &ctx->kernel->slots[slot - 1];
  return s->callback ? s : nullptr;
}

}  // namespace

const dcvs_platform_ops dcvs_platform_default = {
    .idle_ticks = vekt_thread_runtime_get,
    .sys_ticks = vekt_thread_runtime_since_resume,
    .reset_idle = vekt_idle_runtime_reset,
    .arm = timer_arm,
    .stop = timer_stop,
    .nv_get = efs_get,
    .nv_put = efs_put,
};

void dcvs_platform_set(const dcvs_platform_ops *ops) { g_ops = ops ? ops : &dcvs_platform_default; }
const dcvs_platform_ops *dcvs_platform(void) { return g_ops; }

dcvs_load_sample dcvs_load_now(void) {
  // No idle thread (yet) reads as no time at all.
  int64_t idle = g_ops->idle_ticks(), sys = g_ops->sys_ticks();
  return {idle > 0 ? (uint64_t)idle : 0, sys > 0 ? (uint64_t)sys : 0};
}

void dcvs_kernel_start(dcvs_ctx *ctx) {
  // A second call keeps the registered callbacks and only restarts the idle accounting.
  if (!ctx->kernel) {
    ctx->kernel = static_cast<dcvs_kernel *>(Core_Malloc(sizeof(dcvs_kernel)));
    if (!ctx->kernel) ERR_FATAL(0, 0, 0);
    memset(ctx->kernel, 0, sizeof(dcvs_kernel));
    if (vekt_pimutex_init(&ctx->kernel->mutex) != VEKT_OK) ERR_FATAL(0, 0, 0);
    for (uint32_t i = 0; i < DCVS_TIMER_SLOTS; i++) ctx->kernel->slots[i].index = i + 1;
  }
  g_ops->reset_idle();
}

void dcvs_kernel_start_main(dcvs_ctx *ctx, dcvs_timer_cb callback, uint32_t period_ms) {
  dcvs_kernel *k = ctx->kernel;
  if (!k) ERR_FATAL(0, 0, 0);
  vekt_pimutex_lock(&k->mutex);
  // The callback is stored before the timer is armed, so an early expiry finds it.
  k->main.callback = callback;
  if (!g_ops->arm(&k->main, period_ms)) ERR_FATAL(period_ms, 0, 0);
  vekt_pimutex_unlock(&k->mutex);
}

// Returns 1 to 4, or 0 without a kernel, a callback or a free slot. The same callback registered
// twice takes two slots.
uint32_t dcvs_kernel_register_timer(dcvs_ctx *ctx, dcvs_timer_cb callback) {
  dcvs_kernel *k = ctx->kernel;
  if (!k || !callback) return 0;
  uint32_t slot = 0;
  vekt_pimutex_lock(&k->mutex);
  for (uint32_t i = 0; i < DCVS_TIMER_SLOTS && !slot; i++) {
    if (k->slots[i].callback) continue;
    k->slots[i].callback = callback;
    slot = i + 1;
  }
  vekt_pimutex_unlock(&k->mutex);
  return slot;
}

uint32_t dcvs_kernel_start_timer(dcvs_ctx *ctx, uint32_t slot, uint32_t period_ms) {
  // Slot 0 is refused, which leaves dcvs_kernel_start_main as the way to arm the main timer.
  dcvs_timer_slot *s = slot ? slot_of(ctx, slot) : nullptr;
  return s ? g_ops->arm(s, period_ms) : 0;
}

void dcvs_kernel_stop_timer(dcvs_ctx *ctx, uint32_t slot) {
  dcvs_timer_slot *s = slot ? slot_of(ctx, slot) : nullptr;
  if (s) g_ops->stop(s);
}

void dcvs_kernel_expire(dcvs_ctx *ctx, uint32_t slot) {
  dcvs_timer_slot *s = slot_of(ctx, slot);
  if (s && s->callback) s->callback(ctx);
}
