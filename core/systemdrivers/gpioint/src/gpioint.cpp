// The GPIO interrupt controller: pins of the pin controller get their
// routines either on a direct-connect line of the interrupt controller or
// on the shared summary line, whose routine finds the latched pins and calls
// theirs; pins mapped to MPM wake-up inputs are kept programmed there too.
#include <string.h>

#include "dal_drivers.h"
#include "dal_stub.h"
#include "dalprop.h"
#include "err.h"
#include "gpioint.h"
#include "gpioint_hal.h"
#include "gpioint_internal.h"
#include "hwio.h"
#include "intctl.h"
#include "memheap.h"
#include "mpmint.h"
#include "npa.h"
#include "timetick.h"
#include "ulog.h"
#include "vekt.h"

#define GPIOINT_FATAL(p1, p2, p3) ERR_FATAL_FILE("GPIOInt.c", p1, p2, p3)

using namespace gpioint;

namespace {

static_assert(sizeof(pin_record) == 36, "a pin record is 36 bytes");
static_assert(sizeof(history_entry) == 16, "a history entry is 16 bytes");

constexpr uint32_t kMaxDirectConnect = 8;
constexpr uint32_t kLogSize = 512;
constexpr uint32_t kLogFlags = 0x10301;
constexpr uint32_t kSummaryConfig = INTCTL_TRIGGER_LEVEL_HIGH;
constexpr uint32_t kSettleUs = 5;

}  // namespace

// The controller's device context: what its operations and the XO vote share.
struct gpioint_state {
  DalDeviceHandle *intc;
  DalDeviceHandle *timer;
  DalDeviceHandle *hwio;
  vekt_mutex_t lock;
  npa_client_handle xo_client;  // null until the XO resource is there
  uint32_t armed_unmapped;
  uint32_t processor;
  const char *xo_resource;
  uint32_t phys_base;
  uint32_t platform;
  uint32_t dc_count;
  uint32_t summary_line;
  GPIOIntConfigMap map[kMaxDirectConnect];  // the driver's own copy: entries are handed out
  pin_record *pins;
  history_entry history[kHistoryEntries];
  uint32_t history_next;
};

namespace {

gpioint_state *g_state;
ULogHandle g_log;
// Set by the start-up initialiser before its attach: no client may bring
// the device up earlier.
bool g_ready;
DalDeviceHandle *g_startup_handle;

template <typename... Args>
void log(const char *format, Args... args) {
  ULogFront_Printf(g_log, sizeof...(Args), format, static_cast<uint32_t>(args)...);
}

bool known(uint32_t gpio) { return g_state && gpio < gpioint_hal::pin_count(); }
bool direct(const pin_record &p) { return p.dir_conn != kSummaryPath; }
uint32_t line_of(const pin_record &p) { return g_state->map[p.dir_conn].line; }

// Platform kinds 1 and 2 present active-low and falling-edge direct lines
// inverted by the pin controller's direct-connect polarity bit.
bool inverts_low() { return g_state->platform == 1 || g_state->platform == 2; }

bool direct_polarity_high(uint32_t trigger) {
  return trigger == GPIOINT_TRIGGER_HIGH || trigger == GPIOINT_TRIGGER_RISING || !inverts_low();
}

uint32_t intctl_trigger(uint32_t trigger) {
  switch (trigger) {
  case GPIOINT_TRIGGER_HIGH: return INTCTL_TRIGGER_LEVEL_HIGH;
  case GPIOINT_TRIGGER_LOW: return inverts_low() ? INTCTL_TRIGGER_LEVEL_HIGH : INTCTL_TRIGGER_LEVEL_LOW;
  case GPIOINT_TRIGGER_RISING: return INTCTL_TRIGGER_RISING;
  case GPIOINT_TRIGGER_FALLING: return inverts_low() ? INTCTL_TRIGGER_RISING : INTCTL_TRIGGER_FALLING;
  default: return 0;
  }
}

uint32_t mpm_processor_code() { return g_state->processor == 4 ? 1 : 2; }

void program_wakeup(uint32_t gpio, const pin_record &p) {
  static const struct {
    uint32_t detection, polarity;
  } kWakeup[] = {
      {MPMINT_DETECT_LEVEL, MPMINT_POLARITY_HIGH}, {MPMINT_DETECT_LEVEL, MPMINT_POLARITY_LOW},
      {MPMINT_DETECT_EDGE, MPMINT_POLARITY_HIGH},  {MPMINT_DETECT_EDGE, MPMINT_POLARITY_LOW},
      {MPMINT_DETECT_EDGE, MPMINT_POLARITY_BOTH},
  };
  if (p.trigger > GPIOINT_TRIGGER_DUAL_EDGE) return;
  mpmint_config_gpio_wakeup(gpio, kWakeup[p.trigger].detection, kWakeup[p.trigger].polarity, mpm_processor_code());
}

// Pins that are armed but mapped to no wake-up input keep the crystal
// oscillator on, since they could not wake the chip from XO shutdown.
void armed_add(int delta) {
  g_state->armed_unmapped += delta;
  gpioint_vote_update(g_state);
}

// Called once the XO resource exists: from Init when it already did, else
// on the thread that defines it later.
void xo_available(void *, unsigned int, void *, unsigned int) {
  gpioint_state *s = g_state;
  if (!s || s->xo_client) return;
  npa_client_handle client = npa_create_sync_client(s->xo_resource, "tramp_gpio", NPA_CLIENT_REQUIRED, 0, nullptr);
  if (!client) GPIOINT_FATAL(s->xo_resource, 0, 0);
  {
    vekt_mutex_guard lock(&s->lock);
    s->xo_client = client;
  }
  // Pins armed before the resource came are voted for now.
  gpioint_vote_update(s);
}

// ---- configuring a pin ---------------------------------------------------------

// The pin's own direct-connect entry, else the first free one, which it
// takes; kMaxDirectConnect when none is left.
uint32_t take_direct_entry(uint32_t gpio) {
  gpioint_state *s = g_state;
  for (uint32_t i = 0; i < s->dc_count; i++)
    if (s->map[i].gpio == gpio) return i;
  for (uint32_t i = 0; i < s->dc_count; i++) {
    if (s->map[i].gpio == GPIOINT_MAP_FREE) {
      s->map[i].gpio = gpio;
      return i;
    }
  }
  return kMaxDirectConnect;
}

// Gives the pin's direct-connect line back: the line loses the routine and
// the entry is free for the next pin.
void release_direct(uint32_t gpio, pin_record &p) {
  gpioint_state *s = g_state;
  IntCtl_DeregisterIsr(s->intc, line_of(p));
  s->map[p.dir_conn].gpio = GPIOINT_MAP_FREE;
  gpioint_hal::unroute_direct(gpio);
  p.dir_conn = kSummaryPath;
}

int configure(uint32_t gpio, uint32_t trigger, uint32_t config) {
  gpioint_state *s = g_state;
  pin_record &p = s->pins[gpio];
  bool needs_direct = config & GPIOINT_CFG_DIRECT_CONNECT;
  uint32_t entry = kMaxDirectConnect;
  // Both edges cannot be presented on a direct line: a pin registered again
  // with them leaves its line, or that line would go on calling the routine
  // with the old trigger (and after deregistration too).
  if (trigger != GPIOINT_TRIGGER_DUAL_EDGE) {
    entry = take_direct_entry(gpio);
  } else if (direct(p)) {
    release_direct(gpio, p);
  }
  if (entry == kMaxDirectConnect && needs_direct && trigger != GPIOINT_TRIGGER_DUAL_EDGE) return DAL_ERROR;

  p.trigger = (uint8_t)trigger;
  if (entry != kMaxDirectConnect) {
    p.dir_conn = entry;
    gpioint_hal::route_direct(gpio, entry, direct_polarity_high(trigger));
    uint32_t priority = needs_direct ? (config >> 16) & 0xFFu : 0;
    if (IntCtl_RegisterIsr(s->intc, s->map[entry].line, p.isr, p.context,
                           INTCTL_CONFIG(priority, intctl_trigger(trigger))) != DAL_SUCCESS) {
      gpioint_hal::unroute_direct(gpio);
      s->map[entry].gpio = GPIOINT_MAP_FREE;
      p.dir_conn = kSummaryPath;
      return DAL_ERROR;
    }
  } else {
    p.dir_conn = kSummaryPath;
    gpioint_hal::route_to_processor(gpio);
    gpioint_hal::set_trigger(gpio, trigger);
    busywait_us(kSettleUs);
    gpioint_hal::clear_status(gpio);
    gpioint_hal::enable(gpio);
  }

  bool was_registered = p.flags & kFlagRegistered;
  if (p.flags & kFlagMapped) {
    p.flags |= kFlagWakeupConfigured;
    program_wakeup(gpio, p);
  } else if (!was_registered) {
    armed_add(1);
  }
  p.flags |= kFlagRegistered;
  return DAL_SUCCESS;
}

// ---- the summary routine ---------------------------------------------------------

uint64_t now() {
  uint64_t t = 0;
  Timetick_GetTimetick64(g_state->timer, &t);
  return t;
}

// Interrupt context, without the mutex: only pin records, the history and
// the pin registers are touched.
void summary_isr(void *) {
  gpioint_state *s = g_state;
  uint32_t gpio = 0;
  while (gpioint_hal::next_pending(&gpio)) {
    pin_record &p = s->pins[gpio];
    uint32_t trigger = gpioint_hal::get_trigger(gpio);
    uint64_t t = now();
    history_entry &h = s->history[s->history_next];
    h.timestamp = t;
    h.gpio = gpio;
    s->history_next = (s->history_next + 1) % kHistoryEntries;
    p.count++;
    p.last_timestamp = (uint32_t)t;

    // An edge is cleared first so that the next one is not lost while the
    // routine runs; a level only once its source has been served.
    bool edge = gpioint_hal::is_edge(trigger);
    if (edge) gpioint_hal::clear_status(gpio);
    if (p.isr) {
      p.isr(p.context);
    } else {
      p.unhandled++;
      gpioint_hal::disable(gpio);
    }
    if (!edge) gpioint_hal::clear_status(gpio);
  }
}

// ---- operations, slots 9 to 25 -------------------------------------------------

int set_trigger(DalDeviceHandle *, uint32_t gpio, uint32_t trigger) {
  if (!known(gpio) || trigger > GPIOINT_TRIGGER_DUAL_EDGE) {
    log("GPIOIntr_SetTrigger : This GPIO %d is invalid", gpio);
    return DAL_ERROR;
  }
  gpioint_state *s = g_state;
  vekt_mutex_guard lock(&s->lock);
  pin_record &p = s->pins[gpio];
  if (direct(p)) {
    if (trigger == GPIOINT_TRIGGER_DUAL_EDGE) return DAL_ERROR;
    uint32_t line = line_of(p);
    IntCtl_Disable(s->intc, line);
    gpioint_hal::set_direct_polarity(p.dir_conn, direct_polarity_high(trigger));
    IntCtl_SetTrigger(s->intc, line, intctl_trigger(trigger));
    IntCtl_Clear(s->intc, line);
    IntCtl_Enable(s->intc, line);
  } else {
    gpioint_hal::set_trigger(gpio, trigger);
  }
  p.trigger = (uint8_t)trigger;
  if (p.flags & kFlagMapped) {
    p.flags |= kFlagWakeupConfigured;
    program_wakeup(gpio, p);
  }
  return DAL_SUCCESS;
}

int register_isr_ex(DalDeviceHandle *, uint32_t gpio, uint32_t trigger, gpioint_isr isr, void *context,
                    uint32_t config) {
  if (!known(gpio) || trigger > GPIOINT_TRIGGER_DUAL_EDGE) {
    log("GPIOIntr_RegisterIsr : This GPIO %d is not supported", gpio);
    return DAL_ERROR;
  }
  gpioint_state *s = g_state;
  vekt_mutex_guard lock(&s->lock);
  pin_record &p = s->pins[gpio];
  if (p.isr && p.isr != isr) {
    log("GPIOIntr_RegisterIsr:This GPIO %d is already assigned", gpio);
    return DAL_ERROR;
  }
  p.isr = isr;
  p.context = context;
  if (configure(gpio, trigger, config) != DAL_SUCCESS) {
    p.isr = nullptr;
    p.context = nullptr;
    log("GPIOIntr_RegisterIsr:GPIO Configuration failed! for gpio %d", gpio);
    return DAL_ERROR;
  }
  return DAL_SUCCESS;
}

int register_isr(DalDeviceHandle *h, uint32_t gpio, uint32_t trigger, gpioint_isr isr, void *context) {
  return register_isr_ex(h, gpio, trigger, isr, context, 0);
}

int deregister_isr(DalDeviceHandle *, uint32_t gpio, gpioint_isr isr) {
  if (!known(gpio)) {
    log("GPIOIntr_DeregisterIsr : invalid GPIO %d", gpio);
    return DAL_ERROR;
  }
  gpioint_state *s = g_state;
  vekt_mutex_guard lock(&s->lock);
  pin_record &p = s->pins[gpio];
  if (p.isr != isr) {
    log("GPIO Interrupt Controller: : invalid GPIO %d", gpio);
    return DAL_ERROR;
  }
  p.isr = nullptr;
  p.context = nullptr;
  if (direct(p)) release_direct(gpio, p);
  gpioint_hal::disable(gpio);
  bool was_registered = p.flags & kFlagRegistered;
  p.flags &= (uint16_t)~(kFlagRegistered | kFlagWakeupConfigured);
  if (!(p.flags & kFlagMapped)) {
    if (was_registered) armed_add(-1);
  } else {
    mpmint_disable_gpio_wakeup(gpio);
  }
  return DAL_SUCCESS;
}

int is_interrupt_enabled(DalDeviceHandle *, uint32_t gpio, uint32_t *enabled) {
  if (!known(gpio) || !enabled) {
    log("GPIOIntr_IsInterruptEnabled : invalid GPIO %d", gpio);
    return DAL_ERROR;
  }
  vekt_mutex_guard lock(&g_state->lock);
  const pin_record &p = g_state->pins[gpio];
  if (direct(p)) return IntCtl_IsEnabled(g_state->intc, line_of(p), enabled);
  *enabled = gpioint_hal::is_enabled(gpio) ? 1 : 0;
  return DAL_SUCCESS;
}

int is_interrupt_pending(DalDeviceHandle *, uint32_t gpio, uint32_t *pending) {
  if (!known(gpio) || !pending) {
    log("GPIOIntr_IsInterruptPending : invalid GPIO %d", gpio);
    return DAL_ERROR;
  }
  vekt_mutex_guard lock(&g_state->lock);
  const pin_record &p = g_state->pins[gpio];
  if (direct(p)) return IntCtl_IsPending(g_state->intc, line_of(p), pending);
  *pending = gpioint_hal::is_pending(gpio) ? 1 : 0;
  return DAL_SUCCESS;
}

int answer_error(DalDeviceHandle *) { return DAL_ERROR; }
int answer_success(DalDeviceHandle *) { return DAL_SUCCESS; }

int disable_interrupt(DalDeviceHandle *, uint32_t gpio) {
  if (!known(gpio)) {
    log("GPIOIntr_DisableInterrupt :This GPIO %d to be triggered is not supported", gpio);
    return DAL_ERROR;
  }
  gpioint_state *s = g_state;
  vekt_mutex_guard lock(&s->lock);
  const pin_record &p = s->pins[gpio];
  if (direct(p)) return IntCtl_Disable(s->intc, line_of(p));
  gpioint_hal::disable(gpio);
  return DAL_SUCCESS;
}

int enable_interrupt(DalDeviceHandle *, uint32_t gpio) {
  if (!known(gpio)) {
    log("GPIO Interrupt Controller: This GPIO %d to be triggered is not supported", gpio);
    return DAL_ERROR;
  }
  gpioint_state *s = g_state;
  vekt_mutex_guard lock(&s->lock);
  pin_record &p = s->pins[gpio];
  int st = DAL_SUCCESS;
  if (direct(p)) st = IntCtl_Enable(s->intc, line_of(p));
  else gpioint_hal::enable(gpio);
  if (p.flags & kFlagMapped) {
    p.flags |= kFlagWakeupConfigured;
    program_wakeup(gpio, p);
  }
  return st;
}

int map_mpm_interrupts(DalDeviceHandle *, uint32_t gpio, uint32_t wakeup) {
  if (!known(gpio) || wakeup >= MPMINT_NUM_INTS) {
    log("GPIOIntr_MapMPMInterrupts: This GPIO %d is not supported", gpio);
    return DAL_ERROR;
  }
  gpioint_state *s = g_state;
  vekt_mutex_guard lock(&s->lock);
  pin_record &p = s->pins[gpio];
  bool was_mapped = p.flags & kFlagMapped;
  p.wakeup = wakeup;
  p.flags |= kFlagMapped;
  if (p.flags & kFlagRegistered) {
    p.flags |= kFlagWakeupConfigured;
    program_wakeup(gpio, p);
    if (!was_mapped) armed_add(-1);
  }
  return DAL_SUCCESS;
}

int trigger_interrupt(DalDeviceHandle *, uint32_t gpio) {
  if (!known(gpio)) {
    log("GPIO Interrupt Controller: This GPIO %d is not supported", gpio);
    return DAL_ERROR;
  }
  gpioint_state *s = g_state;
  vekt_mutex_guard lock(&s->lock);
  const pin_record &p = s->pins[gpio];
  if (!p.isr) {
    log("GPIOIntr_TriggerInterrupt:This GPIO %d does not have a client ", gpio);
    return DAL_ERROR;
  }
  if (direct(p)) return IntCtl_Trigger(s->intc, line_of(p));
  gpioint_hal::set_status(gpio);
  return DAL_SUCCESS;
}

int clear_interrupt(DalDeviceHandle *, uint32_t gpio) {
  if (!known(gpio)) {
    log("GPIOIntr_ClearInterrupt : This GPIO %d is not supported", gpio);
    return DAL_ERROR;
  }
  gpioint_state *s = g_state;
  vekt_mutex_guard lock(&s->lock);
  const pin_record &p = s->pins[gpio];
  if (direct(p)) return IntCtl_Clear(s->intc, line_of(p));
  gpioint_hal::clear_status(gpio);
  return DAL_SUCCESS;
}

int is_interrupt_set(DalDeviceHandle *, uint32_t gpio, uint32_t *set) {
  if (!known(gpio) || !set) {
    log("GPIOIntr_IsInterruptPending : invalid GPIO %d", gpio);
    return DAL_ERROR;
  }
  vekt_mutex_guard lock(&g_state->lock);
  const pin_record &p = g_state->pins[gpio];
  if (direct(p)) *set = IntCtl_Status(g_state->intc, line_of(p)) == DAL_SUCCESS ? 1 : 0;
  else *set = gpioint_hal::status(gpio) ? 1 : 0;
  return DAL_SUCCESS;
}

// ---- device initialisation ---------------------------------------------------------

bool read_word(const DalPropHandle &props, const char *name, uint32_t *out) {
  DalPropValue v{};
  if (DalProp_GetValue(&props, name, 0, &v) != DAL_SUCCESS) return false;
  *out = v.value;
  return true;
}

int fail(const char *message) {
  log(message);
  return DAL_ERROR;
}

int read_config(gpioint_state *s) {
  // Both ids of the device read the one block of 0x20000AB.
  DalPropHandle props{};
  if (DalProp_GetHandleById(DALDEVICEID_GPIOINT, &props) != DAL_SUCCESS)
    return fail("GPIO Interrupt Controller: Target Data is corrupt");
  DalPropValue v{};
  if (!read_word(props, "PROCESSOR", &s->processor) ||
      DalProp_GetValue(&props, "XO_SHUTDOWN_RSRC", 0, &v) != DAL_SUCCESS || !v.value)
    return fail("GPIO Interrupt Controller: Target Data is corrupt");
  s->xo_resource = reinterpret_cast<const char *>(static_cast<uintptr_t>(v.value));
  if (!read_word(props, "GPIOINT_PHYSICAL_ADDRESS", &s->phys_base))
    return fail("GPIO Interrupt Controller: could not get a base address for GPIOInt");
  if (!read_word(props, "INTERRUPT_PLATFORM", &s->platform))
    return fail("GPIO Interrupt Controller: could not the main interrupt controller for GPIOInt");
  if (!read_word(props, "NUMBER_OF_DIRECT_CONNECT_INTERRUPTS", &s->dc_count)) s->dc_count = 0;
  if (s->dc_count > gpioint_hal::kTarget.pins || s->dc_count > kMaxDirectConnect)
    return fail("GPIO Interrupt Controller: Invalid Config Data ");
  if (!read_word(props, "SUMMARY_INTR_ID", &s->summary_line))
    return fail("GPIO Interrupt Controller: summary intr id is corrupt");
  if (s->dc_count) {
    if (DalProp_GetValue(&props, "DIRECT_CONNECT_CONFIG_MAP", 0, &v) != DAL_SUCCESS || !v.value ||
        v.length < s->dc_count * sizeof(GPIOIntConfigMap))
      return fail("GPIO Interrupt Controller: gpioint_config_map is corrupt");
    memcpy(s->map, reinterpret_cast<const void *>(static_cast<uintptr_t>(v.value)),
           s->dc_count * sizeof(GPIOIntConfigMap));
  }
  return DAL_SUCCESS;
}

// The pin controller's interrupt registers as this address space sees them;
// the physical base itself without the register-mapping device.
uint32_t map_base(gpioint_state *s) {
  if (DalDev_AttachById(DALDEVICEID_HWIO, &s->hwio) != DAL_SUCCESS || !s->hwio) {
    s->hwio = nullptr;
    return s->phys_base;
  }
  uint32_t virt = 0;
  if (HWIO_MapRegionByAddress(s->hwio, s->phys_base, &virt) != DAL_SUCCESS || !virt) return s->phys_base;
  return virt;
}

void release(gpioint_state *s) {
  if (s->hwio) DalDev_Detach(s->hwio);
  if (s->timer) DalDev_Detach(s->timer);
  if (s->intc) DalDev_Detach(s->intc);
  vekt_pimutex_destroy(&s->lock);
  sys_free(s->pins);
  sys_free(s);
}

int device_init(DalDeviceHandle *) {
  if (g_state) return DAL_SUCCESS;
  int st = ULogFront_CreateLog(&g_log, "GPIOInt Log", kLogSize, kLogFlags, ULOG_LOCK_INT);
  if (st == ULOG_SUCCESS || st == ULOG_ERR_ALREADY_CREATED)
    ULogCore_SetHeader(g_log, "Content-Type: text/tagged-log-1.0;");
  if (!g_ready) return fail("GPIO Interrupt Controller: Client cannot attach before GPIOInt_Init ");

  auto *s = static_cast<gpioint_state *>(sys_calloc(1, sizeof(gpioint_state)));
  auto *pins = static_cast<pin_record *>(sys_calloc(gpioint_hal::kTarget.pins, sizeof(pin_record)));
  if (!s || !pins || vekt_pimutex_init(&s->lock) != 0) GPIOINT_FATAL(0, 0, 0);
  s->pins = pins;
  if (DalDev_AttachById(DALDEVICEID_INTERRUPTCONTROLLER, &s->intc) != DAL_SUCCESS ||
      DalDev_AttachByName("SystemTimer", &s->timer) != DAL_SUCCESS || read_config(s) != DAL_SUCCESS) {
    release(s);
    return DAL_ERROR;
  }
  gpioint_hal::init(gpioint_hal::kTarget, map_base(s), s->processor);
  for (uint32_t i = 0; i < gpioint_hal::pin_count(); i++) pins[i].dir_conn = kSummaryPath;
  g_state = s;
  if (IntCtl_RegisterIsr(s->intc, s->summary_line, summary_isr, s, kSummaryConfig) != DAL_SUCCESS) {
    g_state = nullptr;
    release(s);
    return DAL_ERROR;
  }
  // Only a controller that is up waits for the XO resource: NPA keeps the
  // callback for good, so it must not outlive a failed Init's state.
  npa_resource_available(s->xo_resource, xo_available, nullptr);
  return DAL_SUCCESS;
}

// ---- the device's stub ------------------------------------------------------------

// The heap client of each attach: the framework's record and two words.
struct gpioint_client {
  DalClientContext base;
  uint32_t reserved[2];
};
static_assert(sizeof(gpioint_client) == 36, "the controller's client is 36 bytes");

DalDeviceContext g_device;
DalDriverContext g_driver = {
    .driver_init = nullptr,
    .driver_deinit = nullptr,
    .device_count = 1,
    .device_size = sizeof(DalDeviceContext),
    .initialised = 0,
    .refs = 0,
    .devices = &g_device,
};

extern const GPIOIntInterface kInterface;
int attach(const char *name, DalDeviceId id, DalDeviceHandle **h);
// The controller stays for the life of the system once initialised.
constexpr dal_stub_desc kStub = {
    .driver = &g_driver,
    .client = nullptr,
    .client_size = sizeof(gpioint_client),
    .iface = &kInterface.base,
    .version = GPIOINT_INTERFACE_VERSION,
    .device_init = device_init,
    .device_deinit = nullptr,
    .sys_request_status = DAL_ERROR,
    .no_props = true,
};
constexpr GPIOIntInterface kInterface = {
    .base = dal_stub<kStub>::with_attach(attach),
    .SetTrigger = set_trigger,
    .RegisterIsr = register_isr,
    .DeregisterIsr = deregister_isr,
    .IsInterruptEnabled = is_interrupt_enabled,
    .IsInterruptPending = is_interrupt_pending,
    .Reserved14 = answer_error,
    .Reserved15 = answer_success,
    .DisableInterrupt = disable_interrupt,
    .EnableInterrupt = enable_interrupt,
    .Reserved18 = answer_error,
    .Reserved19 = answer_error,
    .MapMPMInterrupts = map_mpm_interrupts,
    .Reserved21 = answer_error,
    .TriggerInterrupt = trigger_interrupt,
    .ClearInterrupt = clear_interrupt,
    .IsInterruptSet = is_interrupt_set,
    .RegisterIsrEx = register_isr_ex,
};
static_assert(sizeof(GPIOIntInterface) == 26 * sizeof(void *), "slots 0 to 25");

const DalDeviceId kIds[] = {DALDEVICEID_GPIOINT, DALDEVICEID_GPIOINT_ALT};

// Both ids reach the one device, which is known by its first id.
int attach(const char *, DalDeviceId, DalDeviceHandle **h) {
  return dal_stub_attach(kStub, nullptr, DALDEVICEID_GPIOINT, h);
}

const GPIOIntInterface *ops(DalDeviceHandle *h) {
  return reinterpret_cast<const GPIOIntInterface *>(DalDev_Iface(h, DALDEVICEID_GPIOINT));
}

}  // namespace

const DalDriverInfo gpioint_driver_info = {.attach = attach, .id_count = 2, .ids = kIds};

namespace gpioint {

const pin_record *pin(uint32_t gpio) { return known(gpio) ? &g_state->pins[gpio] : nullptr; }

const history_entry *history(uint32_t *next) {
  if (!g_state) return nullptr;
  if (next) *next = g_state->history_next;
  return g_state->history;
}

uint32_t armed_unmapped() { return g_state ? g_state->armed_unmapped : 0; }

void shutdown() {
  zubo_shutdown();
  if (g_startup_handle) DalDev_Detach(g_startup_handle);
  g_startup_handle = nullptr;
  if (g_state) {
    IntCtl_DeregisterIsr(g_state->intc, g_state->summary_line);
    if (g_state->xo_client) npa_destroy_client(g_state->xo_client);
    release(g_state);
  }
  g_state = nullptr;
  g_log = nullptr;
  g_ready = false;
}

}  // namespace gpioint

// Under the mutex, so that the request follows the latest count even when
// two changes race; a controller without its client keeps no vote.
extern "C" void gpioint_vote_update(gpioint_state *device) {
  if (!device->xo_client) return;
  vekt_mutex_guard hold(&device->lock);
  if (device->armed_unmapped) npa_issue_request(device->xo_client, 1);
  else npa_cancel_request(device->xo_client);
}

extern "C" void gpioint_init(void) {
  g_ready = true;
  // The start-up reference keeps the controller up for the life of the
  // system; a failed Init leaves the handle null and the device unusable.
  DalDev_AttachById(DALDEVICEID_GPIOINT, &g_startup_handle);
}

// ---- the calls through a handle ---------------------------------------------------

#define GPIOINT_CALL(slot, ...)               \
  const GPIOIntInterface *t = ops(h);         \
  return t ? t->slot(h, __VA_ARGS__) : DAL_ERROR

extern "C" int GPIOIntr_SetTrigger(DalDeviceHandle *h, uint32_t gpio, uint32_t trigger) {
  GPIOINT_CALL(SetTrigger, gpio, trigger);
}
extern "C" int GPIOIntr_RegisterIsr(DalDeviceHandle *h, uint32_t gpio, uint32_t trigger, gpioint_isr isr,
                                    void *context) {
  GPIOINT_CALL(RegisterIsr, gpio, trigger, isr, context);
}
extern "C" int GPIOIntr_RegisterIsrEx(DalDeviceHandle *h, uint32_t gpio, uint32_t trigger, gpioint_isr isr,
                                      void *context, uint32_t config) {
  GPIOINT_CALL(RegisterIsrEx, gpio, trigger, isr, context, config);
}
extern "C" int GPIOIntr_DeregisterIsr(DalDeviceHandle *h, uint32_t gpio, gpioint_isr isr) {
  GPIOINT_CALL(DeregisterIsr, gpio, isr);
}
extern "C" int GPIOIntr_IsInterruptEnabled(DalDeviceHandle *h, uint32_t gpio, uint32_t *enabled) {
  GPIOINT_CALL(IsInterruptEnabled, gpio, enabled);
}
extern "C" int GPIOIntr_IsInterruptPending(DalDeviceHandle *h, uint32_t gpio, uint32_t *pending) {
  GPIOINT_CALL(IsInterruptPending, gpio, pending);
}
extern "C" int GPIOIntr_DisableInterrupt(DalDeviceHandle *h, uint32_t gpio) { GPIOINT_CALL(DisableInterrupt, gpio); }
extern "C" int GPIOIntr_EnableInterrupt(DalDeviceHandle *h, uint32_t gpio) { GPIOINT_CALL(EnableInterrupt, gpio); }
extern "C" int GPIOIntr_MapMPMInterrupts(DalDeviceHandle *h, uint32_t gpio, uint32_t wakeup) {
  GPIOINT_CALL(MapMPMInterrupts, gpio, wakeup);
}
extern "C" int GPIOIntr_TriggerInterrupt(DalDeviceHandle *h, uint32_t gpio) { GPIOINT_CALL(TriggerInterrupt, gpio); }
extern "C" int GPIOIntr_ClearInterrupt(DalDeviceHandle *h, uint32_t gpio) { GPIOINT_CALL(ClearInterrupt, gpio); }
extern "C" int GPIOIntr_IsInterruptSet(DalDeviceHandle *h, uint32_t gpio, uint32_t *set) {
  GPIOINT_CALL(IsInterruptSet, gpio, set);
}
