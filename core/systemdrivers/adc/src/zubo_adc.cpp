// The zubo ADC and TSENS kernel calls: an application's handle is an entry
// of its own table holding an attach of the device of its own, which its
// close detaches (a TSENS attach holds one of the driver's three client
// blocks). Nothing of the kernel is written into the application's memory.
#include <string.h>

#include "adc.h"
#include "dal.h"
#include "tsens.h"
#include "vekt.h"
#include "zubo_handles.h"

namespace {

constexpr uint32_t kAdcKind = 6, kTsensKind = 7;
constexpr uint32_t kMaxName = 64;

struct open_device {
  DalDeviceHandle *h;
};

struct state {
  zubo_handles::family_lock lock;
  zubo_handles::table<open_device, 8, 4, kAdcKind> adc;
  zubo_handles::table<open_device, 8, 3, kTsensKind> tsens;
};
state g;

int32_t adc_status(int code) {
  switch (code) {
  case 0: return 0;
  case 1: return -190015;
  case 2: return -190016;
  case 3:
  case 5: return -2;
  case 4: return -190017;
  case 10: return -190018;
  case 12: return -190019;
  case 13: return -190020;
  case -20:
  case -21:
  case -22: return -2;
  case -42: return -8;
  case -60: return -3;
  case -120: return -6;
  default: return -1;
  }
}

int32_t tsens_status(int code) {
  switch (code) {
  case 0: return 0;
  case 1: return -200016;
  case 2: return -9;
  case 3: return -2;
  case 4:
  case -42: return -8;
  case 5: return -200017;
  case -60: return -3;
  case -120: return -6;
  default: return -1;
  }
}

bool copy_out(uint32_t dst, const void *src, uint32_t n) {
  return zubo_handles::in_app_memory(dst, n) &&
         vekt_user_copy(reinterpret_cast<void *>(static_cast<uintptr_t>(dst)), n, src, n) == 0;
}

template <typename Table>
int32_t open(Table &t, DalDeviceId id, uint32_t version, uint32_t out) {
  if (!zubo_handles::in_app_memory(out, 4)) return -2;
  DalDeviceHandle *h = nullptr;
  if (DalDev_AttachByIdChecked(0, id, version, &h) != 0 || !h) return -1;
  uint32_t handle = t.add(zubo_handles::caller_module(), open_device{h});
  if (!handle || !copy_out(out, &handle, 4)) {
    if (handle) t.remove(zubo_handles::caller_module(), handle);
    DalDev_Detach(h);
    return handle ? -2 : -1;
  }
  return 0;
}

template <typename Table>
int32_t close(Table &t, uint32_t handle) {
  open_device *d = t.find(zubo_handles::caller_module(), handle);
  if (!d) return -2;
  DalDeviceHandle *h = d->h;
  t.remove(zubo_handles::caller_module(), handle);
  DalDev_Detach(h);
  return 0;
}

}  // namespace

extern "C" int32_t zubo_adc_handler(uint32_t id, uint32_t a1, uint32_t a2, uint32_t w0, uint32_t w1, uint32_t,
                                    uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
  zubo_handles::guard l(g.lock);
  if (id == ZUBO_ADC_OPEN) return open(g.adc, DALDEVICEID_ADC, ADC_INTERFACE_VERSION, a1);
  if (id < ZUBO_ADC_CLOSE || id > 0x101FCu) return -1;
  open_device *d = g.adc.find(zubo_handles::caller_module(), a1);
  if (id == ZUBO_ADC_CLOSE) return close(g.adc, a1);
  if (!d) return -2;
  switch (id) {
  case ZUBO_ADC_GET_PROPERTIES: {
    uint32_t size = w0 < kMaxName ? w0 : kMaxName;
    if (!a2 || !w1 || size == 0 || !zubo_handles::in_app_memory(a2, size) ||
        !zubo_handles::in_app_memory(w1, sizeof(adc_input_props)))
      return -2;
    char name[kMaxName + 1] = {};
    memcpy(name, reinterpret_cast<const void *>(static_cast<uintptr_t>(a2)), size);
    adc_input_props props{};
    int rc = Adc_GetInputProperties(d->h, name, size, &props);
    if (rc == 0 && !copy_out(w1, &props, sizeof props)) return -2;
    return adc_status(rc);
  }
  case ZUBO_ADC_READ: {
    if (!a2 || !w0 || !zubo_handles::in_app_memory(a2, sizeof(adc_input_props)) ||
        !zubo_handles::in_app_memory(w0, sizeof(adc_result)))
      return -2;
    adc_input_props props;
    memcpy(&props, reinterpret_cast<const void *>(static_cast<uintptr_t>(a2)), sizeof props);
    adc_result r{};
    int rc = Adc_Read(d->h, &props, &r);
    if (rc == 0 && !copy_out(w0, &r, sizeof r)) return -2;
    return adc_status(rc);
  }
  // The device takes no application callbacks and no threshold requests:
  // those calls are refused, and nothing is made for them.
  default: return -8;
  }
}

extern "C" int32_t zubo_tsens_handler(uint32_t id, uint32_t a1, uint32_t a2, uint32_t w0, uint32_t, uint32_t,
                                      uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
  zubo_handles::guard l(g.lock);
  if (id == ZUBO_TSENS_OPEN) return open(g.tsens, DALDEVICEID_TSENS, TSENS_INTERFACE_VERSION, a1);
  if (id == ZUBO_TSENS_CLOSE) return close(g.tsens, a1);
  if (id < ZUBO_TSENS_NUM_SENSORS || id > ZUBO_TSENS_ENABLE || id == ZUBO_TSENS_SET_THRESHOLD) return -1;
  open_device *d = g.tsens.find(zubo_handles::caller_module(), a1);
  if (!d) return -2;
  switch (id) {
  case ZUBO_TSENS_NUM_SENSORS: {
    uint32_t n = 0;
    int rc = Tsens_GetNumSensors(d->h, &n);
    if (rc == 0 && !copy_out(a2, &n, 4)) return -2;
    return tsens_status(rc);
  }
  case ZUBO_TSENS_GET_TEMP: {
    if (!w0) return -1;
    int32_t deg = 0;
    int rc = Tsens_GetTemp(d->h, a2, &deg);
    if (rc == 0 && !copy_out(w0, &deg, 4)) return -2;
    return tsens_status(rc);
  }
  case ZUBO_TSENS_CHECK_CAL: return tsens_status(Tsens_CheckCalibration(d->h, a2));
  default: return tsens_status(Tsens_SetEnableThresholds(d->h, a2));
  }
}

extern "C" void zubo_adc_reset_state(void) {
  g.adc.reset();
  g.tsens.reset();
  if (g.lock.ready) vekt_pimutex_destroy(&g.lock.mutex);
  g.lock.ready = false;
}
