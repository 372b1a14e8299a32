// The zubo PWM kernel calls: an application reserves a channel and gets a
// handle of its own table in place of the driver's channel id, so it can
// neither guess another application's id nor use its own after release.
#include "dal.h"
#include "pwm.h"
#include "vekt.h"
#include "zubo_handles.h"
#include "zubo_registry.h"

namespace {

constexpr int32_t kNotReady = ZUBO_PWM_ERR_NOT_READY, kBad = ZUBO_PWM_ERR_PARAM;
constexpr uint32_t kKind = 5, kDevices = 3;

struct reserved {
  uint32_t device;
  uint32_t pwm_id;
};

struct state {
  bool usable;
  zubo_handles::family_lock lock;
  DalDeviceHandle *dev[kDevices];
  zubo_handles::table<reserved, 8, 10, kKind> handles;
};
state g;

const char *const kNames[kDevices] = {"PWM_0", "PWM_1", "PWM_2"};

int32_t get_id(uint32_t index, uint32_t channel, uint32_t out) {
  index &= 0xFF;
  channel &= 0xFF;
  if (index >= kDevices) return kBad;
  if (!g.dev[index] && DalDev_AttachByName(kNames[index], &g.dev[index]) != 0) {
    g.dev[index] = nullptr;
    return kNotReady;
  }
  if (channel >= 10 || !zubo_handles::in_app_memory(out, 4)) return kBad;
  uint32_t id = 0;
  if (PWM_GetPWMId(g.dev[index], channel, &id) != 0) return kNotReady;
  uint32_t handle = g.handles.add(zubo_handles::caller_module(), reserved{index, id});
  if (!handle || vekt_user_copy(reinterpret_cast<void *>(static_cast<uintptr_t>(out)), 4, &handle, 4) != 0) {
    if (handle) g.handles.remove(zubo_handles::caller_module(), handle);
    PWM_ReleasePWMId(g.dev[index], id);
    return handle ? kBad : kNotReady;
  }
  return 0;
}

}  // namespace

extern "C" int32_t zubo_PWM_Handler(uint32_t id, uint32_t a1, uint32_t a2, uint32_t w0, uint32_t, uint32_t, uint32_t,
                                    uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
  if (!g.usable) return kNotReady;
  zubo_handles::guard l(g.lock);
  if (id == ZUBO_PWM_GET_ID) return get_id(a1, a2, w0);
  if (id < ZUBO_PWM_RELEASE || id > ZUBO_PWM_GET_CLOCK) return kNotReady;
  reserved *r = g.handles.find(zubo_handles::caller_module(), a1);
  if (!r || !g.dev[r->device]) return kBad;
  DalDeviceHandle *h = g.dev[r->device];
  int rc;
  switch (id) {
  case ZUBO_PWM_RELEASE:
    rc = PWM_ReleasePWMId(h, r->pwm_id);
    if (rc == 0) g.handles.remove(zubo_handles::caller_module(), a1);
    break;
  case ZUBO_PWM_ENABLE: rc = PWM_Enable(h, r->pwm_id, a2 & 0xFF); break;
  case ZUBO_PWM_SET_FREQ: rc = PWM_SetFrequency(h, r->pwm_id, a2); break;
  case ZUBO_PWM_SET_DUTY: rc = PWM_SetDutyCycle(h, r->pwm_id, a2); break;
  default: {
    if (!zubo_handles::in_app_memory(a2, 4)) return kBad;
    uint32_t hz = 0;
    rc = PWM_GetClockFrequency(h, r->pwm_id, &hz);
    if (rc == 0 && vekt_user_copy(reinterpret_cast<void *>(static_cast<uintptr_t>(a2)), 4, &hz, 4) != 0) return kBad;
    break;
  }
  }
  return rc == 0 ? 0 : kNotReady;
}

extern "C" void zubo_pwm(void) {
  if (g.usable) return;
  for (DalDeviceHandle *&h : g.dev) h = nullptr;
  g.handles.reset();
  zubo_register_handler_range(ZUBO_PWM_ID_BASE, ZUBO_PWM_ID_COUNT, zubo_PWM_Handler);
  g.usable = true;
}

extern "C" void zubo_pwm_deinit(void) {
  for (DalDeviceHandle *&h : g.dev) {
    if (h) DalDev_Detach(h);
    h = nullptr;
  }
  if (g.lock.ready) vekt_pimutex_destroy(&g.lock.mutex);
  g.lock.ready = false;
  g.usable = false;
}
