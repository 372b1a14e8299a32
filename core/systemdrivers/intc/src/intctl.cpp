// Interrupt controller driver: one record per line with its routine,
// priority, trigger and wake-up mapping; the distributor programmed to
// match; the dispatcher the kernel's interrupt entry calls with each line.
#include "intctl.h"

#include <string.h>

#include "dal_drivers.h"
#include "dal_stub.h"
#include "dalprop.h"
#include "err.h"
#include "hwio.h"
#include "intctl_gic.h"
#include "memheap.h"
#include "mpmint.h"
#include "vekt.h"
#include "vekt_intlock.h"

namespace {

#define INTCTL_FATAL(p1, p2, p3) ERR_FATAL_FILE("DALInterruptController.c", p1, p2, p3)

constexpr uint8_t kFlagMapped = 1u << 0;
constexpr uint8_t kFlagRegistered = 1u << 3;
constexpr uint8_t kTargetCpu0 = 1;
constexpr uint32_t kLogSize = 512;
constexpr uint32_t kLogFlags = 0x10301;
constexpr uint32_t kSaveRestoreKind = 1;
constexpr uint32_t kNoPendingLow = 1022;

struct intctl_record {
  uint8_t wakeup;
  uint8_t trigger;
  uint8_t flags;
  uint8_t reserved0;
  uint32_t priority;
  intctl_isr isr;
  void *context;
  const char *name;
  uint32_t reserved[5];
};
static_assert(sizeof(intctl_record) == 40, "an interrupt record is 40 bytes");
static_assert(sizeof(IntCtlNamedLine) == 12, "a named line is 12 bytes");
static_assert(sizeof(IntCtlHwDesc) == 20, "the hardware description is five words");
static_assert(sizeof(IntCtlConfigData) == 16, "the interrupt configuration is four words");

struct intctl_state {
  DalDeviceHandle *hwio;
  DalDeviceContext *device;
  intctl_record *records;
  const IntCtlConfigData *config;
};

intctl_state *g_state;
ULogHandle g_log;

// The dispatcher reads these two without a lock: Init sets them before it
// installs the hook.
intctl_record *g_records;
uint32_t g_line_count;

bool valid(uint32_t line) { return g_state && line != INTCTL_INVALID_LINE && line < g_line_count; }

// An invalid line: logs the operation's message when it has one, and says no.
int refuse(const char *message, uint32_t line) {
  if (message) ULogFront_Printf(g_log, 1, message, line);
  return DAL_ERROR;
}

bool is_edge_trigger(uint32_t trigger) {
  return trigger == INTCTL_TRIGGER_RISING || trigger == INTCTL_TRIGGER_FALLING;
}

// The wake-up controller's view of a trigger: detection and polarity. Only
// triggers 2 to 5 have one.
int program_wakeup_trigger(const intctl_record &r, uint32_t trigger) {
  if (trigger < INTCTL_TRIGGER_LEVEL_HIGH || trigger > INTCTL_TRIGGER_FALLING) return DAL_ERROR;
  uint32_t detection = is_edge_trigger(trigger) ? MPMINT_DETECT_EDGE : MPMINT_DETECT_LEVEL;
  bool high = trigger == INTCTL_TRIGGER_LEVEL_HIGH || trigger == INTCTL_TRIGGER_RISING;
  mpmint_config_int(r.wakeup, detection, high ? MPMINT_POLARITY_HIGH : MPMINT_POLARITY_LOW);
  return DAL_SUCCESS;
}

// Kernel interrupt hook: an array lookup and one call, nothing more.
void IntCtl_Dispatch(uint32_t line) {
  if (line >= g_line_count) return;
  intctl_record &r = g_records[line];
  if (r.isr) {
    r.isr(r.context);
    return;
  }
  // A line without a routine would fire for ever.
  intctl_gic::disable(line);
}

// ---- operations, slots 9 to 27 ---------------------------------------------

int register_isr(DalDeviceHandle *, uint32_t line, intctl_isr isr, void *context, uint32_t config) {
  if (!valid(line) || !isr)
    return refuse("Interrupt Controller: Invalid interrupt. Could not Register Interrupt for interrupt id %d", line);
  intctl_record &r = g_records[line];
  vekt_int_lock_guard lock;
  uint32_t priority = config >> 24;
  if (priority) r.priority = priority;
  uint32_t trigger = config & 7u;
  if (!trigger) trigger = r.trigger;
  if (r.flags & kFlagMapped) {
    program_wakeup_trigger(r, trigger);
    mpmint_enable_int(r.wakeup);
  }
  // A second registration replaces the routine but keeps the priority the
  // line was first given.
  if (!(r.flags & kFlagRegistered)) intctl_gic::set_priority(line, (uint8_t)r.priority);
  r.isr = isr;
  r.context = context;
  r.flags |= kFlagRegistered;
  r.trigger = (uint8_t)trigger;
  intctl_gic::set_edge(line, is_edge_trigger(trigger));
  intctl_gic::set_target(line, kTargetCpu0);
  intctl_gic::clear_pending(line);
  intctl_gic::enable(line);
  return DAL_SUCCESS;
}

int deregister_isr(DalDeviceHandle *, uint32_t line) {
  if (!valid(line)) return refuse("Interrupt Controller: Invalid interrupt data. Could not Unregister Interrupt", line);
  intctl_record &r = g_records[line];
  vekt_int_lock_guard lock;
  intctl_gic::clear_pending(line);
  intctl_gic::disable(line);
  r.isr = nullptr;
  r.context = nullptr;
  // Only a mapped line has a wake-up input of its own to switch off.
  if ((r.flags & kFlagRegistered) && (r.flags & kFlagMapped)) mpmint_disable_int(r.wakeup);
  r.flags &= (uint8_t)~kFlagRegistered;
  return DAL_SUCCESS;
}

int interrupt_done(DalDeviceHandle *, uint32_t line) {
  if (!valid(line)) return refuse("Interrupt Controller: Invalid interrupt. Could not clear it.", line);
  vekt_int_lock_guard lock;
  intctl_gic::clear_pending(line);
  return DAL_SUCCESS;
}

int enable(DalDeviceHandle *, uint32_t line) {
  if (!valid(line)) return refuse("Interrupt Controller: Invalid interrupt. Could not Enable it", line);
  vekt_int_lock_guard lock;
  intctl_gic::enable(line);
  return DAL_SUCCESS;
}

int disable(DalDeviceHandle *, uint32_t line) {
  if (!valid(line)) return refuse("Interrupt Controller: Invalid interrupt. Could not Disable it", line);
  vekt_int_lock_guard lock;
  intctl_gic::disable(line);
  return DAL_SUCCESS;
}

int trigger(DalDeviceHandle *, uint32_t line) {
  if (!valid(line)) return DAL_ERROR;
  vekt_int_lock_guard lock;
  if (line < intctl_gic::kSgiLines) {
    intctl_gic::send_sgi(line);
  } else {
    intctl_gic::set_pending(line);
  }
  return DAL_SUCCESS;
}

int clear(DalDeviceHandle *, uint32_t line) {
  if (!valid(line)) return refuse("Interrupt Controller: Invalid interrupt. Could not clear it.", line);
  vekt_int_lock_guard lock;
  intctl_gic::clear_pending(line);
  return DAL_SUCCESS;
}

int status(DalDeviceHandle *, uint32_t line) {
  if (!valid(line)) return refuse("Interrupt Controller: Invalid interrupt. Could not get its status.", line);
  return intctl_gic::is_pending(line) ? DAL_SUCCESS : DAL_ERROR;
}

int reserved17(DalDeviceHandle *) { return DAL_ERROR; }

int set_trigger(DalDeviceHandle *, uint32_t line, uint32_t trigger) {
  if (!valid(line)) return refuse("Interrupt Controller: Invalid interrupt. Could not set the trigger for it", line);
  intctl_record &r = g_records[line];
  vekt_int_lock_guard lock;
  bool was_enabled = intctl_gic::is_enabled(line);
  if (was_enabled) intctl_gic::disable(line);
  r.trigger = (uint8_t)trigger;
  intctl_gic::set_edge(line, is_edge_trigger(trigger));
  if (was_enabled) {
    // A level that changed to an edge may have left a stale pending state.
    intctl_gic::clear_pending(line);
    intctl_gic::enable(line);
  }
  if (r.flags & kFlagMapped) return program_wakeup_trigger(r, trigger);
  return DAL_SUCCESS;
}

int is_pending(DalDeviceHandle *, uint32_t line, uint32_t *pending) {
  if (!valid(line) || !pending)
    return refuse("Interrupt Controller: Invalid interrupt. Could not get its pending status.", line);
  *pending = (intctl_gic::is_pending(line) && intctl_gic::is_enabled(line)) ? 1 : 0;
  return DAL_SUCCESS;
}

int is_enabled(DalDeviceHandle *, uint32_t line, uint32_t *enabled) {
  if (!valid(line) || !enabled)
    return refuse("Interrupt Controller: Invalid interrupt. Could not get its enabled status.", line);
  *enabled = intctl_gic::is_enabled(line) ? 1 : 0;
  return DAL_SUCCESS;
}

int map_wakeup(DalDeviceHandle *, uint32_t line, uint32_t wakeup) {
  if (!valid(line))
    return refuse("Interrupt Controller: Invalid interrupt. Could not map it as an MPM interrupt for interrupt id %d.",
                  line);
  intctl_record &r = g_records[line];
  vekt_int_lock_guard lock;
  r.wakeup = (uint8_t)wakeup;
  r.flags |= kFlagMapped;
  program_wakeup_trigger(r, intctl_gic::is_edge(line) ? INTCTL_TRIGGER_RISING : INTCTL_TRIGGER_LEVEL_HIGH);
  if (r.flags & kFlagRegistered) mpmint_enable_int(r.wakeup);
  return DAL_SUCCESS;
}

int is_any_pending(DalDeviceHandle *, uint32_t *pending) {
  if (!pending) return DAL_ERROR;
  *pending = intctl_gic::highest_pending() < kNoPendingLow ? 1 : 0;
  return DAL_SUCCESS;
}

// The controller keeps its state across the low-power modes of this
// system, so the save and restore steps have nothing to do.
void save_step() {}
void restore_step() {}

int save(DalDeviceHandle *, uint32_t kind) {
  if (kind == kSaveRestoreKind) save_step();
  return DAL_SUCCESS;
}

int restore(DalDeviceHandle *, uint32_t kind) {
  if (kind == kSaveRestoreKind) restore_step();
  return DAL_SUCCESS;
}

int get_trigger(DalDeviceHandle *, uint32_t line, uint32_t *trigger) {
  if (!valid(line) || !trigger)
    return refuse("Interrupt Controller: Invalid interrupt data Could not get the trigger for interrupt id %d", line);
  *trigger = g_records[line].trigger;
  return DAL_SUCCESS;
}

int get_interrupt_id(DalDeviceHandle *, const char *name, uint32_t *line) {
  if (!g_state || !name || !line) return DAL_ERROR;
  for (uint32_t i = 0; i < g_line_count; i++) {
    if (g_records[i].name && strcmp(g_records[i].name, name) == 0) {
      *line = i;
      return DAL_SUCCESS;
    }
  }
  return DAL_ERROR;
}

int log_state(DalDeviceHandle *, ULogHandle log) {
  ULogFront_Printf(log, 0, "Interrupt State log ");
  ULogFront_Printf(log, 0,
                   "This log contains Interrupt state of those interrupts that are either fired (i.e. Raw hw status "
                   "shows the interrupt has fired) or enabled");
  for (uint32_t i = 0; g_state && i < g_line_count; i++) {
    bool on = intctl_gic::is_enabled(i);
    bool fired = intctl_gic::is_pending(i);
    if (on || fired)
      ULogFront_Printf(log, 4, "Interrupt: %d Enabled:%d Fired: %d Trigger: %d ", i, on ? 1 : 0, fired ? 1 : 0,
                       g_records[i].trigger);
  }
  return DAL_SUCCESS;
}

// ---- device initialisation -------------------------------------------------

const IntCtlConfigData *read_config(DalDeviceContext *dev) {
  DalPropValue v{};
  if (DalProp_GetValue(&dev->prop, "INTERRUPT_CONFIG_DATA", 0, &v) != DAL_SUCCESS || !v.value) INTCTL_FATAL(0, 0, 0);
  return reinterpret_cast<const IntCtlConfigData *>(static_cast<uintptr_t>(v.value));
}

// The controller's base as this address space sees it; the physical base
// itself when the register-mapping device is not there.
uint32_t map_base(intctl_state *s, uint32_t phys) {
  if (DalDev_AttachById(DALDEVICEID_HWIO, &s->hwio) != DAL_SUCCESS || !s->hwio) {
    s->hwio = nullptr;
    return phys;
  }
  uint32_t virt = 0;
  if (HWIO_MapRegionByAddress(s->hwio, phys, &virt) != DAL_SUCCESS || !virt) INTCTL_FATAL(phys, 0, 0);
  return virt;
}

int device_init(DalDeviceHandle *h) {
  int st = ULogFront_CreateLog(&g_log, "Interrupt Controller Log", kLogSize, kLogFlags, ULOG_LOCK_INT);
  if (st == ULOG_SUCCESS || st == ULOG_ERR_ALREADY_CREATED)
    ULogCore_SetHeader(g_log, "Content-Type: text/tagged-log-1.0;");

  DalDeviceContext *dev = dal_stub_device(h);
  const IntCtlConfigData *config = read_config(dev);
  if (!config->line_count) INTCTL_FATAL(0, 0, 0);
  auto *s = static_cast<intctl_state *>(sys_calloc(1, sizeof(intctl_state)));
  auto *records = static_cast<intctl_record *>(sys_calloc(config->line_count, sizeof(intctl_record)));
  if (!s || !records) INTCTL_FATAL(config->line_count, 0, 0);
  s->device = dev;
  s->records = records;
  s->config = config;

  for (uint32_t i = 0; i < config->line_count; i++) {
    records[i].priority = INTCTL_DEFAULT_PRIORITY;
    records[i].trigger = INTCTL_TRIGGER_LEVEL_HIGH;
  }
  for (const IntCtlNamedLine *n = config->lines; n && n->line != INTCTL_INVALID_LINE; n++) {
    if (n->line >= config->line_count) continue;
    records[n->line].priority = n->priority;
    records[n->line].name = n->name;
  }

  const IntCtlHwDesc *hw = config->hw;
  if (!hw) INTCTL_FATAL(0, 0, 0);
  uint32_t base = map_base(s, hw->base);
  intctl_gic::set_blocks(base + hw->distributor_offset, base + hw->cpu_offset, base + hw->third_offset,
                         base + hw->fourth_offset);

  g_records = records;
  g_line_count = config->line_count;
  g_state = s;
  vekt_isr_hook_set(IntCtl_Dispatch);
  intctl_gic::init(config->two_groups == 1);
  return DAL_SUCCESS;
}

// The controller, its records and the hook stay for the life of the
// system; only the register-mapping handle goes with the last client, so
// that the mapping device can shut down too (the mapping is fixed).
int device_deinit(DalDeviceHandle *) {
  if (g_state && g_state->hwio) {
    DalDev_Detach(g_state->hwio);
    g_state->hwio = nullptr;
  }
  return DAL_SUCCESS;
}

// ---- the device's stub ------------------------------------------------------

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
DalClientContext g_client;

extern const IntCtlInterface kInterface;
constexpr dal_stub_desc kStub = {
    .driver = &g_driver,
    .client = &g_client,
    .client_size = 0,
    .iface = &kInterface.base,
    .version = INTCTL_INTERFACE_VERSION,
    .device_init = device_init,
    .device_deinit = device_deinit,
    .sys_request_status = DAL_ERROR,
    .no_props = false,
};
constexpr IntCtlInterface kInterface = {
    .base = dal_stub<kStub>::base,
    .RegisterIsr = register_isr,
    .DeregisterIsr = deregister_isr,
    .InterruptDone = interrupt_done,
    .Enable = enable,
    .Disable = disable,
    .Trigger = trigger,
    .Clear = clear,
    .Status = status,
    .Reserved17 = reserved17,
    .SetTrigger = set_trigger,
    .IsPending = is_pending,
    .IsEnabled = is_enabled,
    .MapWakeupInterrupt = map_wakeup,
    .IsAnyPending = is_any_pending,
    .Save = save,
    .Restore = restore,
    .GetTrigger = get_trigger,
    .GetInterruptId = get_interrupt_id,
    .LogState = log_state,
};
static_assert(sizeof(IntCtlInterface) == 28 * sizeof(void *), "slots 0 to 27");

const DalDeviceId kIds[] = {DALDEVICEID_INTERRUPTCONTROLLER};

const IntCtlInterface *ops(DalDeviceHandle *h) {
  return reinterpret_cast<const IntCtlInterface *>(DalDev_Iface(h, DALDEVICEID_INTERRUPTCONTROLLER));
}

}  // namespace

const DalDriverInfo intctl_driver_info = {.attach = dal_stub<kStub>::attach, .id_count = 1, .ids = kIds};

// ---- the calls through a handle ------------------------------------------------

#define INTCTL_CALL(slot, ...)                  \
  const IntCtlInterface *t = ops(h);            \
  return t ? t->slot(h, __VA_ARGS__) : DAL_ERROR

extern "C" int IntCtl_RegisterIsr(DalDeviceHandle *h, uint32_t line, intctl_isr isr, void *context, uint32_t config) {
  INTCTL_CALL(RegisterIsr, line, isr, context, config);
}
extern "C" int IntCtl_DeregisterIsr(DalDeviceHandle *h, uint32_t line) { INTCTL_CALL(DeregisterIsr, line); }
extern "C" int IntCtl_InterruptDone(DalDeviceHandle *h, uint32_t line) { INTCTL_CALL(InterruptDone, line); }
extern "C" int IntCtl_Enable(DalDeviceHandle *h, uint32_t line) { INTCTL_CALL(Enable, line); }
extern "C" int IntCtl_Disable(DalDeviceHandle *h, uint32_t line) { INTCTL_CALL(Disable, line); }
extern "C" int IntCtl_Trigger(DalDeviceHandle *h, uint32_t line) { INTCTL_CALL(Trigger, line); }
extern "C" int IntCtl_Clear(DalDeviceHandle *h, uint32_t line) { INTCTL_CALL(Clear, line); }
extern "C" int IntCtl_Status(DalDeviceHandle *h, uint32_t line) { INTCTL_CALL(Status, line); }
extern "C" int IntCtl_SetTrigger(DalDeviceHandle *h, uint32_t line, uint32_t trigger) {
  INTCTL_CALL(SetTrigger, line, trigger);
}
extern "C" int IntCtl_IsPending(DalDeviceHandle *h, uint32_t line, uint32_t *pending) {
  INTCTL_CALL(IsPending, line, pending);
}
extern "C" int IntCtl_IsEnabled(DalDeviceHandle *h, uint32_t line, uint32_t *enabled) {
  INTCTL_CALL(IsEnabled, line, enabled);
}
extern "C" int IntCtl_MapWakeupInterrupt(DalDeviceHandle *h, uint32_t line, uint32_t wakeup) {
  INTCTL_CALL(MapWakeupInterrupt, line, wakeup);
}
extern "C" int IntCtl_IsAnyPending(DalDeviceHandle *h, uint32_t *pending) { INTCTL_CALL(IsAnyPending, pending); }
extern "C" int IntCtl_Save(DalDeviceHandle *h, uint32_t kind) { INTCTL_CALL(Save, kind); }
extern "C" int IntCtl_Restore(DalDeviceHandle *h, uint32_t kind) { INTCTL_CALL(Restore, kind); }
extern "C" int IntCtl_GetTrigger(DalDeviceHandle *h, uint32_t line, uint32_t *trigger) {
  INTCTL_CALL(GetTrigger, line, trigger);
}
extern "C" int IntCtl_GetInterruptId(DalDeviceHandle *h, const char *name, uint32_t *line) {
  INTCTL_CALL(GetInterruptId, name, line);
}
extern "C" int IntCtl_LogState(DalDeviceHandle *h, ULogHandle log) { INTCTL_CALL(LogState, log); }
