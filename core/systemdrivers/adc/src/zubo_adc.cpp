// The zubo ADC and TSENS kernel calls: an application's handle is an entry
// of its own table holding an attach of the device of its own, which its
// close detaches (a TSENS attach holds one of the driver's three client
// blocks), as does the module's stop. Nothing of the kernel is written into
// the application's memory: a threshold's callback object stays here, and
// the driver calls a firmware routine that hands the call on to the
// application's callback thread.
#include <string.h>

#include "adc.h"
#include "dal.h"
#include "tsens.h"
#include "txm_module.h"
#include "vekt.h"
#include "zubo_handles.h"
#include "zubo_registry.h"

namespace {

constexpr uint32_t kAdcKind = 6, kTsensKind = 7;
constexpr uint32_t kMaxName = 64;
// Module callback types: the ADC's two callback calls, a TSENS threshold.
constexpr uint32_t kAdcCallbackA = 57, kAdcCallbackB = 58, kThresholdCallback = 62;

struct open_device {
  DalDeviceHandle *h;
  uint32_t identity;  // ADC: of its callback objects, unique among the opens
  uint8_t bound;      // ADC: bit 0 type 57 bound, bit 1 type 58
  int client;         // TSENS: the driver's client block
};

// What a threshold's crossing hands on to the application, one per client
// block, sensor and type: its callback object, its context word and its
// event buffer. The client block names it, as only one open holds a block.
struct threshold_call {
  zubo_callback_fn callback;
  uint32_t context;
  uint32_t buffer;
};

struct state {
  zubo_handles::family_lock lock;
  zubo_handles::table<open_device, 8, 4, kAdcKind> adc;
  zubo_handles::table<open_device, 8, 3, kTsensKind> tsens;
  uint32_t next_identity;
  threshold_call calls[TSENS_MAX_CLIENTS][TSENS_MAX_SENSORS][2];
};
state g;

int32_t adc_status(int code) {
  switch (code) {
  case 0: return 0;
  case ADC_ERROR_DEVICE: return ZUBO_ADC_ERR_DEVICE;
  case ADC_ERROR_CHANNEL: return ZUBO_ADC_ERR_CHANNEL;
  case ADC_ERROR_NULL:
  case 5: return ZUBO_ADC_ERR_PARAM;
  case 4: return -190017;
  case 10: return -190018;
  case 12: return -190019;
  case 13: return -190020;
  case -20:
  case -21:
  case -22: return ZUBO_ADC_ERR_PARAM;
  case -42: return ZUBO_ADC_ERR_NOT_SUPPORTED;
  case -60: return -3;
  case -120: return -6;
  default: return ZUBO_ADC_ERROR;
  }
}

int32_t tsens_status(int code) {
  switch (code) {
  case 0: return 0;
  case TSENS_ERROR_UNCALIBRATED: return ZUBO_TSENS_ERR_UNCALIBRATED;
  case 2: return -9;
  case TSENS_ERROR_INVALID: return ZUBO_ADC_ERR_PARAM;
  case TSENS_ERROR_SENSOR:
  case -42: return ZUBO_ADC_ERR_NOT_SUPPORTED;
  case 5: return -200017;
  case -60: return -3;
  case -120: return -6;
  default: return ZUBO_ADC_ERROR;
  }
}

bool copy_out(uint32_t dst, const void *src, uint32_t n) {
  return zubo_handles::in_app_memory(dst, n) &&
         vekt_user_copy(reinterpret_cast<void *>(static_cast<uintptr_t>(dst)), n, src, n) == 0;
}

void *ptr(uint32_t word) { return reinterpret_cast<void *>(static_cast<uintptr_t>(word)); }

// The application's function (and the callback data the object takes with
// it) lie in its code, as the callback objects take them.
bool app_function(uint32_t fn, uint32_t data) {
  return fn && vekt_module_code_ptr_in_range(fn) && (!data || vekt_module_code_ptr_in_range(data));
}

// On the application's thread: its slot of that key, or none.
void unbind(uint32_t type, uint32_t identity) {
  TXM_CALLBACK_ENTRY none = nullptr;
  txm_module_manager_callback_bind(type, identity, ZUBO_CALLBACK_KIND, nullptr, nullptr, &none);
}

uint32_t threshold_identity(int client, uint32_t sensor, uint32_t type) {
  return (uint32_t)client << 8 | sensor << 1 | type;
}

// A client block's hand-ons go; with the module's thread the slots are
// unbound too (a stopped module's the manager has unbound already).
void forget_thresholds(int client, bool unbind_slots) {
  if (client < 0 || client >= (int)TSENS_MAX_CLIENTS) return;
  for (uint32_t s = 0; s < TSENS_MAX_SENSORS; s++)
    for (uint32_t t = 0; t < 2; t++) {
      threshold_call &c = g.calls[client][s][t];
      if (c.callback && unbind_slots) unbind(kThresholdCallback, threshold_identity(client, s, t));
      c = threshold_call{};
    }
}

// The driver's threshold service, once the event is in the buffer: the
// call goes to the application's callback thread with (context, buffer).
// The family lock keeps a close or a new setting from tearing the record.
void threshold_fired(void *record, tsens_event *) {
  threshold_call c;
  {
    zubo_handles::guard l(g.lock);
    c = *static_cast<const threshold_call *>(record);
  }
  if (c.callback) c.callback(c.context, c.buffer, 0, 0, 0, 0, 0, 0);
}

// The device's own part of a release: the ADC's callback objects, the
// TSENS block's hand-ons, then the attach (which disarms the block's
// thresholds and drops its event buffers under the driver's mutex).
void release(open_device &d, bool tsens, bool on_module_thread) {
  if (tsens) {
    DalDev_Detach(d.h);
    forget_thresholds(d.client, on_module_thread);
  } else {
    if (on_module_thread && (d.bound & 1)) unbind(kAdcCallbackA, d.identity);
    if (on_module_thread && (d.bound & 2)) unbind(kAdcCallbackB, d.identity);
    DalDev_Detach(d.h);
  }
}

template <typename Table>
int32_t open(Table &t, DalDeviceId id, uint32_t version, uint32_t out) {
  if (!zubo_handles::in_app_memory(out, 4)) return ZUBO_ADC_ERR_PARAM;
  DalDeviceHandle *h = nullptr;
  if (DalDev_AttachByIdChecked(0, id, version, &h) != 0 || !h) return ZUBO_ADC_ERROR;
  open_device d{h, 0, 0, -1};
  if (id == DALDEVICEID_TSENS) d.client = tsens_client_index(h);
  else d.identity = ++g.next_identity;
  uint32_t handle = t.add(zubo_handles::caller_module(), d);
  if (!handle || !copy_out(out, &handle, 4)) {
    if (handle) t.remove(zubo_handles::caller_module(), handle);
    DalDev_Detach(h);
    return handle ? ZUBO_ADC_ERR_PARAM : ZUBO_ADC_ERROR;
  }
  return 0;
}

template <typename Table>
int32_t close(Table &t, uint32_t handle, bool tsens) {
  open_device *found = t.find(zubo_handles::caller_module(), handle);
  if (!found) return ZUBO_ADC_ERR_PARAM;
  open_device d = *found;
  t.remove(zubo_handles::caller_module(), handle);
  release(d, tsens, true);
  return 0;
}

// 0x101FA and 0x101FC: the callback object is made (and kept with the
// handle until it closes), but the device has no use for it.
int32_t adc_callback(open_device &d, uint32_t record, uint32_t data, uint32_t type, uint8_t bit) {
  uint32_t words[3];
  if (!zubo_handles::in_app_memory(record, sizeof words)) return ZUBO_ADC_ERR_PARAM;
  memcpy(words, ptr(record), sizeof words);
  if (!app_function(words[2], data)) return ZUBO_ADC_ERROR;
  zubo_callback_fn cb = nullptr;
  if (zubo_callback_create(type, d.identity, 0, ptr(data), ptr(words[2]), &cb, nullptr) != 0 || !cb) return ZUBO_ADC_ERROR;
  d.bound |= bit;
  return ZUBO_ADC_ERR_NOT_SUPPORTED;
}

int32_t set_threshold(const open_device *d, uint32_t sensor, uint32_t type_word, int32_t degrees, uint32_t fn,
                      uint32_t context, uint32_t data, uint32_t buffer) {
  // What the callback object would refuse comes first; a handle's faults
  // after it, in the driver's order.
  if (!app_function(fn, data)) return ZUBO_ADC_ERROR;
  if (!d || d->client < 0) return tsens_status(TSENS_ERROR_INVALID);
  if (d->client >= (int)TSENS_MAX_CLIENTS) return tsens_status(TSENS_ERROR_INVALID);
  uint32_t count = 0;
  if (Tsens_GetNumSensors(d->h, &count) != 0 || sensor >= count || sensor >= TSENS_MAX_SENSORS)
    return tsens_status(TSENS_ERROR_SENSOR);
  tsens_range range{};
  int rc = Tsens_GetTempRange(d->h, sensor, &range);
  if (rc != 0) return tsens_status(rc == TSENS_ERROR_SENSOR ? TSENS_ERROR_SENSOR : TSENS_ERROR_INVALID);
  uint32_t type = type_word & 0xFF;
  if (type > TSENS_THRESHOLD_UPPER) return tsens_status(TSENS_ERROR_INVALID);
  if (degrees != TSENS_NO_THRESHOLD && (degrees < range.min || degrees > range.max))
    return tsens_status(TSENS_ERROR_INVALID);
  if (!zubo_handles::in_app_memory(buffer, sizeof(tsens_event))) return tsens_status(TSENS_ERROR_INVALID);

  uint32_t identity = threshold_identity(d->client, sensor, type);
  zubo_callback_fn cb = nullptr;
  if (zubo_callback_create(kThresholdCallback, identity, 0, ptr(data), ptr(fn), &cb, nullptr) != 0 || !cb)
    return ZUBO_ADC_ERROR;
  // The hand-on first: a crossing may be serviced before the setting returns.
  threshold_call &call = g.calls[d->client][sensor][type];
  call = threshold_call{cb, context, buffer};
  tsens_set_event_buffer(d->h, sensor, type, static_cast<tsens_event *>(ptr(buffer)));
  rc = Tsens_SetThreshold(d->h, sensor, type, degrees, threshold_fired, &call);
  if (rc != 0) {
    tsens_set_event_buffer(d->h, sensor, type, nullptr);
    call = threshold_call{};
    unbind(kThresholdCallback, identity);
  }
  return tsens_status(rc);
}

}  // namespace

extern "C" int32_t zubo_adc_handler(uint32_t id, uint32_t a1, uint32_t a2, uint32_t w0, uint32_t w1, uint32_t w2,
                                    uint32_t w3, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
  zubo_handles::guard l(g.lock);
  if (id == ZUBO_ADC_OPEN) return open(g.adc, DALDEVICEID_ADC, ADC_INTERFACE_VERSION, a1);
  if (id < ZUBO_ADC_CLOSE || id > ZUBO_ADC_CALLBACK_B) return ZUBO_ADC_ERROR;
  if (id == ZUBO_ADC_CLOSE) return close(g.adc, a1, false);
  open_device *d = g.adc.find(zubo_handles::caller_module(), a1);
  if (!d) return ZUBO_ADC_ERR_PARAM;
  switch (id) {
  case ZUBO_ADC_GET_PROPERTIES: {
    uint32_t size = w0 < kMaxName ? w0 : kMaxName;
    if (!a2 || !w1 || size == 0 || !zubo_handles::in_app_memory(a2, size) ||
        !zubo_handles::in_app_memory(w1, sizeof(adc_input_props)))
      return ZUBO_ADC_ERR_PARAM;
    char name[kMaxName + 1] = {};
    memcpy(name, ptr(a2), size);
    adc_input_props props{};
    int rc = Adc_GetInputProperties(d->h, name, size, &props);
    if (rc == 0 && !copy_out(w1, &props, sizeof props)) return ZUBO_ADC_ERR_PARAM;
    return adc_status(rc);
  }
  case ZUBO_ADC_READ: {
    if (!a2 || !w0 || !zubo_handles::in_app_memory(a2, sizeof(adc_input_props)) ||
        !zubo_handles::in_app_memory(w0, sizeof(adc_result)))
      return ZUBO_ADC_ERR_PARAM;
    adc_input_props props;
    memcpy(&props, ptr(a2), sizeof props);
    adc_result r{};
    int rc = Adc_Read(d->h, &props, &r);
    if (rc == 0 && !copy_out(w0, &r, sizeof r)) return ZUBO_ADC_ERR_PARAM;
    return adc_status(rc);
  }
  // (handle, record, three more, callback data) and (handle, record, two
  // more, callback data).
  case ZUBO_ADC_CALLBACK_A: return adc_callback(*d, a2, w3, kAdcCallbackA, 1);
  case ZUBO_ADC_CALLBACK_B: return adc_callback(*d, a2, w2, kAdcCallbackB, 2);
  // The device takes no threshold requests.
  default: return ZUBO_ADC_ERR_NOT_SUPPORTED;
  }
}

extern "C" int32_t zubo_tsens_handler(uint32_t id, uint32_t a1, uint32_t a2, uint32_t w0, uint32_t w1, uint32_t w2,
                                      uint32_t w3, uint32_t w4, uint32_t w5, uint32_t, uint32_t, uint32_t,
                                      uint32_t) {
  zubo_handles::guard l(g.lock);
  if (id == ZUBO_TSENS_OPEN) return open(g.tsens, DALDEVICEID_TSENS, TSENS_INTERFACE_VERSION, a1);
  if (id == ZUBO_TSENS_CLOSE) return close(g.tsens, a1, true);
  if (id < ZUBO_TSENS_NUM_SENSORS || id > ZUBO_TSENS_ENABLE) return ZUBO_ADC_ERROR;
  open_device *d = g.tsens.find(zubo_handles::caller_module(), a1);
  // (handle, sensor, type, degrees, callback, context, callback data, event
  // buffer): an unknown handle is the driver's invalid handle.
  if (id == ZUBO_TSENS_SET_THRESHOLD) return set_threshold(d, a2, w0, (int32_t)w1, w2, w3, w4, w5);
  if (!d) return ZUBO_ADC_ERR_PARAM;
  switch (id) {
  case ZUBO_TSENS_NUM_SENSORS: {
    uint32_t n = 0;
    int rc = Tsens_GetNumSensors(d->h, &n);
    if (rc == 0 && !copy_out(a2, &n, 4)) return ZUBO_ADC_ERR_PARAM;
    return tsens_status(rc);
  }
  case ZUBO_TSENS_GET_TEMP: {
    if (!w0) return ZUBO_ADC_ERROR;
    int32_t deg = 0;
    int rc = Tsens_GetTemp(d->h, a2, &deg);
    if (rc == 0 && !copy_out(w0, &deg, 4)) return ZUBO_ADC_ERR_PARAM;
    return tsens_status(rc);
  }
  case ZUBO_TSENS_CHECK_CAL: return tsens_status(Tsens_CheckCalibration(d->h, a2));
  default: return tsens_status(Tsens_SetEnableThresholds(d->h, a2));
  }
}

// The module manager has unbound the module's callback slots; no thread of
// it runs any more, so none is inside these calls.
extern "C" void zubo_adc_module_stopped(const void *module) {
  if (!module) return;
  zubo_handles::guard l(g.lock);
  g.adc.remove_module(module, [](open_device &d) { release(d, false, false); });
}

extern "C" void zubo_tsens_module_stopped(const void *module) {
  if (!module) return;
  zubo_handles::guard l(g.lock);
  g.tsens.remove_module(module, [](open_device &d) { release(d, true, false); });
}

extern "C" void zubo_adc_reset_state(void) {
  g.adc.reset();
  g.tsens.reset();
  if (g.lock.ready) vekt_pimutex_destroy(&g.lock.mutex);
  g.lock.ready = false;
  g.next_identity = 0;
  memset(g.calls, 0, sizeof g.calls);
}
