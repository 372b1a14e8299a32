// The zubo GPIO interrupt kernel calls: loaded applications reach the
// controller through the handle the start-up attached. An application's
// routine is never called from interrupt context: the controller calls a
// firmware routine, which queues the application's routine, with its
// context word, to the application's own callback thread.
#include <stdint.h>

#include "dal.h"
#include "gpioint.h"
#include "gpioint_internal.h"
#include "txm_module.h"
#include "vekt.h"
#include "vekt_intlock.h"
#include "vekt_mem.h"
#include "zubo_registry.h"

namespace {

// The module callback type of application GPIO interrupts; the pin is the
// binding's identity, so each pin of an application has its own slot.
constexpr uint32_t kCallbackType = 56;

// One per pin that an application has registered.
struct app_pin {
  const void *owner;  // the module instance, null when no application holds the pin
  zubo_callback_fn callback;
  uint32_t context;
};

struct zubo_state {
  DalDeviceHandle *handle;
  bool ready;
  vekt_mutex_t lock;  // application table updates, one kernel call at a time
  app_pin pins[64];
};
zubo_state g;
static_assert(sizeof g.pins / sizeof g.pins[0] >= 63, "one entry per pin");


const void *caller_module() {
  TX_THREAD *self = tx_thread_identify();
  return self ? self->tx_thread_module_instance_ptr : nullptr;
}

// Interrupt context (the summary routine or the interrupt controller's
// dispatch): the call is only queued to the application.
void app_isr(void *context) {
  const app_pin *p = static_cast<const app_pin *>(context);
  zubo_callback_fn cb = p->callback;
  if (cb) cb(p->context, 0, 0, 0, 0, 0, 0, 0);
}

bool valid_pin(uint32_t pin) { return pin < sizeof g.pins / sizeof g.pins[0]; }

// An application changes only pins it registered itself: the pins of
// firmware drivers and of other applications are not its to touch.
bool owned_by_caller(uint32_t pin) {
  const void *m = caller_module();
  return m && valid_pin(pin) && g.pins[pin].owner == m;
}

void unbind(uint32_t pin) {
  TXM_CALLBACK_ENTRY none = nullptr;
  txm_module_manager_callback_bind(kCallbackType, pin, ZUBO_CALLBACK_KIND, nullptr, nullptr, &none);
}

int32_t app_register(uint32_t pin, uint32_t routine, uint32_t context, uint32_t trigger) {
  if (trigger > GPIOINT_TRIGGER_DUAL_EDGE) return ZUBO_GPIOINT_ERR_PARAM;
  const void *m = caller_module();
  if (!m || !routine || !vekt_module_code_ptr_in_range(routine)) return ZUBO_GPIOINT_ERR_PARAM;
  // An unknown pin gets the controller's own refusal and log line.
  if (!valid_pin(pin)) return GPIOIntr_RegisterIsr(g.handle, pin, trigger, app_isr, nullptr);

  vekt_mutex_guard lock(&g.lock);
  app_pin &p = g.pins[pin];
  if (p.owner && p.owner != m) return ZUBO_GPIOINT_ERR;
  bool had = p.owner != nullptr;
  zubo_callback_fn cb = nullptr;
  int32_t st = zubo_callback_create(kCallbackType, pin, 0, nullptr, reinterpret_cast<void *>(routine), &cb, nullptr);
  if (st == 3) return ZUBO_GPIOINT_ERR_PARAM;
  if (st != 0 || !cb) return ZUBO_GPIOINT_ERR;
  {
    vekt_int_lock_guard irq;
    p.owner = m;
    p.callback = cb;
    p.context = context;
  }
  if (GPIOIntr_RegisterIsr(g.handle, pin, trigger, app_isr, &p) == DAL_SUCCESS) return ZUBO_GPIOINT_OK;
  if (!had) {
    {
      vekt_int_lock_guard irq;
      p = app_pin{};
    }
    unbind(pin);
  }
  return ZUBO_GPIOINT_ERR;
}

int32_t app_deregister(uint32_t pin) {
  vekt_mutex_guard lock(&g.lock);
  if (!owned_by_caller(pin)) return ZUBO_GPIOINT_ERR;
  if (GPIOIntr_DeregisterIsr(g.handle, pin, app_isr) != DAL_SUCCESS) return ZUBO_GPIOINT_ERR;
  {
    vekt_int_lock_guard irq;
    g.pins[pin] = app_pin{};
  }
  unbind(pin);
  return ZUBO_GPIOINT_OK;
}

int32_t app_is_pending(uint32_t pin, uint32_t out) {
  if (!out) return ZUBO_GPIOINT_ERR_PARAM;
  if (!vekt_module_ptr_in_range(out) || !vekt_module_ptr_in_range(out + sizeof(uint32_t) - 1))
    return ZUBO_GPIOINT_ERR_PARAM;
  uint32_t flag = 0;
  if (GPIOIntr_IsInterruptPending(g.handle, pin, &flag) != DAL_SUCCESS) return ZUBO_GPIOINT_ERR;
  void *dst = reinterpret_cast<void *>(static_cast<uintptr_t>(out));
  return vekt_user_copy(dst, sizeof flag, &flag, sizeof flag) == 0 ? ZUBO_GPIOINT_OK : ZUBO_GPIOINT_ERR_PARAM;
}

}  // namespace

// The slots were unbound by the module manager before this runs; a pin's
// edge that comes in meanwhile finds a dead handle and reaches nobody.
extern "C" void zubo_gpioint_module_stopped(const void *module) {
  if (!g.ready || !module) return;
  vekt_mutex_guard lock(&g.lock);
  for (uint32_t pin = 0; pin < sizeof g.pins / sizeof g.pins[0]; pin++) {
    if (g.pins[pin].owner != module) continue;
    GPIOIntr_DeregisterIsr(g.handle, pin, app_isr);
    vekt_int_lock_guard irq;
    g.pins[pin] = app_pin{};
  }
}

extern "C" uint32_t zubo_gpioint_module_pins(const void *module) {
  uint32_t n = 0;
  for (const app_pin &p : g.pins)
    if (module && p.owner == module) n++;
  return n;
}

extern "C" void zubo_gpioint_init(void) {
  vekt_pimutex_init(&g.lock);
  if (DalDev_AttachById(DALDEVICEID_GPIOINT, &g.handle) == DAL_SUCCESS && g.handle) g.ready = true;
}

namespace gpioint {

void zubo_shutdown() {
  if (g.handle) DalDev_Detach(g.handle);
  vekt_pimutex_destroy(&g.lock);
  g = zubo_state{};
}

}  // namespace gpioint

// Arguments: a1 the application's handle word (the controller is reached
// through the start-up's handle, so it is never used), a2 the pin, then the
// argument block's words.
extern "C" int32_t zubo_gpioint_handler(uint32_t id, uint32_t, uint32_t pin, uint32_t w0, uint32_t w1, uint32_t w2,
                                        uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
  if (!g.ready) return ZUBO_GPIOINT_ERR;
  switch (id) {
  case ZUBO_GPIOINT_ID_REGISTER:
    return app_register(pin, w0, w1, w2);
  case ZUBO_GPIOINT_ID_DEREGISTER:
    return app_deregister(pin);
  case ZUBO_GPIOINT_ID_SET_TRIGGER: {
    if (w0 > GPIOINT_TRIGGER_DUAL_EDGE) return ZUBO_GPIOINT_ERR_PARAM;
    vekt_mutex_guard lock(&g.lock);
    if (!owned_by_caller(pin)) return ZUBO_GPIOINT_ERR;
    return GPIOIntr_SetTrigger(g.handle, pin, w0) == DAL_SUCCESS ? ZUBO_GPIOINT_OK : ZUBO_GPIOINT_ERR;
  }
  case ZUBO_GPIOINT_ID_ENABLE:
  case ZUBO_GPIOINT_ID_DISABLE:
  case ZUBO_GPIOINT_ID_TRIGGER: {
    vekt_mutex_guard lock(&g.lock);
    if (!owned_by_caller(pin)) return ZUBO_GPIOINT_ERR;
    int st = id == ZUBO_GPIOINT_ID_ENABLE    ? GPIOIntr_EnableInterrupt(g.handle, pin)
             : id == ZUBO_GPIOINT_ID_DISABLE ? GPIOIntr_DisableInterrupt(g.handle, pin)
                                             : GPIOIntr_TriggerInterrupt(g.handle, pin);
    return st == DAL_SUCCESS ? ZUBO_GPIOINT_OK : ZUBO_GPIOINT_ERR;
  }
  case ZUBO_GPIOINT_ID_IS_PENDING:
    return app_is_pending(pin, w0);
  default:
    return ZUBO_GPIOINT_ERR;
  }
}
