// The nimb GPIO API over the pin controller's zubo calls (which keep the
// pin reserved for its owner) and the GPIO interrupt controller. An
// interrupt routine may not take a mutex or wait, and a handle's callback
// may do both, so the routine only marks the pin and wakes the API's task,
// which calls the callback.
#include "nimb_gpio.h"

#include <string.h>

#include "dal.h"
#include "nimb_io_common.h"
#include "gpioint.h"
#include "tlmm.h"
#include "tx_api.h"
#include "tx_port.h"
#include "vekt_intlock.h"

struct nimb_gpio_record {
  bool in_use;
  uint32_t pin;
  uint32_t id;  // the pin controller's reservation
  uint32_t trigger;
  bool armed;
  nimb_gpio_cb callback;
  void *user;
};

namespace {

constexpr uint32_t kTaskPriority = 60;
constexpr uint32_t kTaskStack = 4096;

struct state {
  nimb_gpio_record records[NIMB_GPIO_PINS];
  uint64_t pending;  // a bit a record: its interrupt came and is not yet served
  DalDeviceHandle *gpioint;
  TX_THREAD task;
  TX_SEMAPHORE wake;
  TX_MUTEX lock;
  alignas(8) uint8_t stack[kTaskStack];
  bool task_made;
};

state g;
ULONG g_run = ~0ul;

void fresh_run() { nimb_io::fresh_run(g, g_run, "nimb_gpio"); }

struct hold : nimb_io::locked {
  hold() : locked(g.lock) {}
};

nimb_gpio_record *record_of(nimb_gpio_handle h) {
  fresh_run();
  return nimb_io::live_record(g.records, h);
}

uint32_t index_of(const nimb_gpio_record *r) { return static_cast<uint32_t>(r - g.records); }

// Interrupt context: only marks and wakes.
void pin_isr(void *context) {
  auto *r = static_cast<nimb_gpio_record *>(context);
  {
    vekt_int_lock_guard lock;
    g.pending |= 1ull << index_of(r);
  }
  tx_semaphore_put(&g.wake);
}

void task_main(ULONG) {
  for (;;) {
    if (tx_semaphore_get(&g.wake, TX_WAIT_FOREVER) != TX_SUCCESS) return;
    uint64_t served;
    {
      vekt_int_lock_guard lock;
      served = g.pending;
      g.pending = 0;
    }
    for (uint32_t i = 0; i < NIMB_GPIO_PINS; i++) {
      if (!(served & (1ull << i))) continue;
      nimb_gpio_cb cb = nullptr;
      void *user = nullptr;
      {
        hold l;
        nimb_gpio_record &r = g.records[i];
        // A pin closed or disarmed since its interrupt reports nothing.
        if (r.in_use && r.armed) cb = r.callback, user = r.user;
      }
      if (cb) cb(&g.records[i], NIMB_GPIO_EVENT_IRQ, 0, nullptr, user);
    }
  }
}

bool task_ready() {
  if (g.task_made) return true;
  if (tx_semaphore_create(&g.wake, const_cast<CHAR *>("nimb_gpio_wake"), 0) != TX_SUCCESS) return false;
  if (tx_thread_create(&g.task, const_cast<CHAR *>("nimb_gpio"), task_main, 0, g.stack, sizeof g.stack,
                       kTaskPriority, kTaskPriority, TX_NO_TIME_SLICE, TX_AUTO_START) != TX_SUCCESS) {
    tx_semaphore_delete(&g.wake);
    return false;
  }
  g.task_made = true;
  return true;
}

DalDeviceHandle *gpioint() {
  if (!g.gpioint && DalDev_AttachById(DALDEVICEID_GPIOINT, &g.gpioint) != DAL_SUCCESS) g.gpioint = nullptr;
  return g.gpioint;
}

int32_t disarm(nimb_gpio_record &r) {
  if (!r.armed) return 0;
  r.armed = false;
  {
    vekt_int_lock_guard lock;
    g.pending &= ~(1ull << index_of(&r));
  }
  return gpioint() && GPIOIntr_DeregisterIsr(g.gpioint, r.pin, pin_isr) == DAL_SUCCESS ? 0 : NIMB_GPIO_ERR_PIN;
}

int32_t arm(nimb_gpio_record &r) {
  if (!r.callback) return NIMB_GPIO_ERR_PARAM;
  if (!task_ready() || !gpioint()) return NIMB_GPIO_ERR_PIN;
  if (r.armed) {
    // A new trigger on an armed pin.
    return GPIOIntr_SetTrigger(g.gpioint, r.pin, r.trigger) == DAL_SUCCESS ? 0 : NIMB_GPIO_ERR_PIN;
  }
  if (GPIOIntr_RegisterIsr(g.gpioint, r.pin, r.trigger, pin_isr, &r) != DAL_SUCCESS) return NIMB_GPIO_ERR_PIN;
  r.armed = true;
  return 0;
}

zubo_TLMM_Config pin_config(const nimb_gpio_record &r) { return {r.pin, 0, 0, 0, 0}; }

int32_t configure(nimb_gpio_record &r, const nimb_gpio_cfg &c) {
  if (c.direction > NIMB_GPIO_DIR_OUTPUT || c.pull > NIMB_GPIO_PULL_UP || c.drive > 7) return NIMB_GPIO_ERR_PARAM;
  // An output starts at its level, not at whatever the pin last drove.
  if (c.direction == NIMB_GPIO_DIR_OUTPUT && zubo_TLMM_DriveGpio(r.id, r.pin, c.level ? 1 : 0) != ZUBO_TLMM_OK)
    return NIMB_GPIO_ERR_PIN;
  const zubo_TLMM_Config z = {r.pin, 0, c.direction, c.pull, c.drive};
  return zubo_TLMM_ConfigGpio(r.id, &z) == ZUBO_TLMM_OK ? 0 : NIMB_GPIO_ERR_PIN;
}

// "/dev/GPIO" and the pin in decimal, nothing else.
bool pin_of(const char *path, uint32_t *pin) {
  static const char kPrefix[] = "/dev/GPIO";
  if (!path || strncmp(path, kPrefix, sizeof kPrefix - 1) != 0) return false;
  const char *digits = path + sizeof kPrefix - 1;
  size_t n = strlen(digits);
  if (n < 1 || n > 2) return false;
  uint32_t v = 0;
  for (size_t i = 0; i < n; i++) {
    if (digits[i] < '0' || digits[i] > '9') return false;
    v = v * 10 + static_cast<uint32_t>(digits[i] - '0');
  }
  if (v >= NIMB_GPIO_PINS) return false;
  *pin = v;
  return true;
}

}  // namespace

extern "C" nimb_gpio_handle nimb_gpio_open(const char *path, uint32_t, ...) {
  uint32_t pin = 0;
  if (!pin_of(path, &pin)) return NIMB_GPIO_HANDLE_INVALID;
  fresh_run();
  hold l;
  nimb_gpio_record &r = g.records[pin];
  if (r.in_use) return NIMB_GPIO_HANDLE_INVALID;
  const zubo_TLMM_Config z = {pin, 0, 0, 0, 0};
  uint32_t id = 0;
  if (zubo_TLMM_GetGpioId(&z, &id) != ZUBO_TLMM_OK) return NIMB_GPIO_HANDLE_INVALID;
  r = nimb_gpio_record{};
  r.in_use = true;
  r.pin = pin;
  r.id = id;
  r.trigger = NIMB_GPIO_TRIGGER_RISING;
  return &r;
}

extern "C" int32_t nimb_gpio_close(nimb_gpio_handle h) {
  nimb_gpio_record *r = record_of(h);
  if (!r) return NIMB_GPIO_ERR_PARAM;
  hold l;
  if (!r->in_use) return NIMB_GPIO_ERR_PARAM;
  disarm(*r);
  const zubo_TLMM_Config z = pin_config(*r);
  // The record goes even when the reservation went before it (a stopped
  // application's pins are freed with it).
  zubo_TLMM_ReleaseGpioId(&z, r->id);
  *r = nimb_gpio_record{};
  return 0;
}

extern "C" int32_t nimb_gpio_read(nimb_gpio_handle h, void *buffer, uint32_t size) {
  nimb_gpio_record *r = record_of(h);
  if (!r || !buffer || !size) return NIMB_GPIO_ERR_PARAM;
  uint32_t level = 0;
  if (zubo_TLMM_ReadGpio(r->id, r->pin, &level) != ZUBO_TLMM_OK) return NIMB_GPIO_ERR_PIN;
  *static_cast<uint8_t *>(buffer) = level ? 1 : 0;
  return 1;
}

extern "C" int32_t nimb_gpio_write(nimb_gpio_handle h, const void *buffer, uint32_t length) {
  nimb_gpio_record *r = record_of(h);
  if (!r || !buffer || !length) return NIMB_GPIO_ERR_PARAM;
  const uint32_t value = *static_cast<const uint8_t *>(buffer) ? 1 : 0;
  return zubo_TLMM_DriveGpio(r->id, r->pin, value) == ZUBO_TLMM_OK ? 1 : NIMB_GPIO_ERR_PIN;
}

extern "C" int32_t nimb_gpio_ioctl(nimb_gpio_handle h, uint32_t command, uintptr_t argument) {
  nimb_gpio_record *r = record_of(h);
  if (!r) return NIMB_GPIO_ERR_PARAM;
  hold l;
  if (!r->in_use) return NIMB_GPIO_ERR_PARAM;
  switch (command) {
  case NIMB_GPIO_IOCTL_CONFIG:
    if (!argument) return NIMB_GPIO_ERR_PARAM;
    return configure(*r, *reinterpret_cast<const nimb_gpio_cfg *>(argument));
  case NIMB_GPIO_IOCTL_CONFIG_IRQ: {
    if (!argument) return NIMB_GPIO_ERR_PARAM;
    const nimb_gpio_irq_cfg c = *reinterpret_cast<const nimb_gpio_irq_cfg *>(argument);
    if (!c.callback) {
      int32_t result = disarm(*r);
      r->callback = nullptr;
      r->user = nullptr;
      return result;
    }
    if (c.trigger > NIMB_GPIO_TRIGGER_BOTH) return NIMB_GPIO_ERR_PARAM;
    r->trigger = c.trigger;
    r->callback = c.callback;
    r->user = c.user;
    return arm(*r);
  }
  case NIMB_GPIO_IOCTL_SET_CALLBACK:
    r->callback = reinterpret_cast<nimb_gpio_cb>(argument);
    // An armed pin without a callback would only count interrupts.
    if (!r->callback) return disarm(*r);
    return 0;
  case NIMB_GPIO_IOCTL_SET_TRIGGER:
    if (argument > NIMB_GPIO_TRIGGER_BOTH) return NIMB_GPIO_ERR_PARAM;
    r->trigger = static_cast<uint32_t>(argument);
    return r->armed ? arm(*r) : 0;
  case NIMB_GPIO_IOCTL_SET_USER: r->user = reinterpret_cast<void *>(argument); return 0;
  case NIMB_GPIO_IOCTL_IRQ_ENABLE:
    r->user = reinterpret_cast<void *>(argument);
    return arm(*r);
  case NIMB_GPIO_IOCTL_IRQ_DISABLE: return disarm(*r);
  default: return NIMB_GPIO_ERR_PARAM;
  }
}
