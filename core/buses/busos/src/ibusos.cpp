// The SPI stack's OS layer: events on bit 0x1, heap and contiguous memory,
// busy-waits, and per bus the interrupt hooks split into an interrupt half
// and a deferred half.
#include <string.h>

#include "busos_common.h"
#include "dalprop.h"
#include "dsr.h"
#include "ibusos.h"
#include "intctl.h"
#include "memheap.h"
extern "C" int32_t IBUSPLAT_GetBusIndex(uint32_t id);
#include "timetick.h"
#include "ulog.h"

using busos::event;

namespace {

constexpr uint32_t kBuses = 12;

struct hook {
  IBUSOS_IST_FN isr, ist;
  void *isr_arg, *ist_arg;
  uint32_t irq, trigger;
  dsr_obj *dsr;
};

struct hooks_state {
  hook *table[kBuses];
  DalDeviceHandle *intc;
};
hooks_state g;

void on_interrupt(void *context) {
  auto *h = static_cast<hook *>(context);
  if (h->isr) h->isr(h->isr_arg);
  dsr_enqueue(h->dsr, nullptr);
}

void on_deferred(dsr_obj *, void *context, void *) {
  auto *h = static_cast<hook *>(context);
  if (h->ist) h->ist(h->ist_arg);
}

}  // namespace

extern "C" uint32_t IBUSOS_Malloc(void **out, uint32_t size) {
  if (!out) return IBUSOS_ERROR_MEM_MALLOC_FAILED;
  *out = sys_malloc(size);
  return *out ? 0 : IBUSOS_ERROR_MEM_MALLOC_FAILED;
}

extern "C" uint32_t IBUSOS_Free(void *p) {
  sys_free(p);
  return 0;
}

extern "C" uint32_t IBUSOS_Memset(void *p, int value, uint32_t size) {
  memset(p, value, size);
  return 0;
}

extern "C" uint32_t IBUSOS_Memcpy(void *dst, uint32_t dst_size, const void *src, uint32_t size) {
  return busos::copy(dst, dst_size, src, size) ? 0 : IBUSOS_ERROR_SHORT_COPY;
}

extern "C" uint32_t IBUSOS_CreateEvent(IBUSOS_EVENT_HANDLE *out) {
  if (!out) return IBUSOS_ERROR_NULL_PTR;
  *out = nullptr;
  *out = busos::event_new();
  if (!*out) {
    if (ULogHandle log = ULogCore_FindLog("SPI_Log")) ULogFront_Printf(log, 0, "IBUSOS_CreateEvent: Malloc failure\n");
    return IBUSOS_ERROR_MEM_MALLOC_FAILED;
  }
  return 0;
}

extern "C" uint32_t IBUSOS_SetEvent(IBUSOS_EVENT_HANDLE h) {
  if (!h) return IBUSOS_ERROR_NULL_PTR;
  vekt_signal_set(&static_cast<event *>(h)->second, 0x1);
  return 0;
}

extern "C" uint32_t IBUSOS_ClearEvent(IBUSOS_EVENT_HANDLE h) {
  if (!h) return IBUSOS_ERROR_NULL_PTR;
  auto *e = static_cast<event *>(h);
  vekt_signal_clear(&e->first, 0x1);
  vekt_signal_clear(&e->second, 0x1);
  return 0;
}

// Bounded, so that a transfer whose completion never comes cannot hold its
// caller (and the SPI work loop behind it) for ever.
extern "C" uint32_t IBUSOS_Wait(IBUSOS_EVENT_HANDLE h, uint32_t timeout_ms) {
  if (!h) return IBUSOS_ERROR_NULL_PTR;
  int rc = busos::event_wait(static_cast<event *>(h), 0x1, timeout_ms);
  return rc == 0 ? 0 : rc == 1 ? IBUSOS_ERROR_TIMEOUT : IBUSOS_ERROR_NULL_PTR;
}

extern "C" uint32_t IBUSOS_CloseHandle(IBUSOS_HANDLE h) {
  if (!h) return IBUSOS_ERROR_NULL_PTR;
  switch (*static_cast<uint8_t *>(h)) {
  case busos::kKindEvent: busos::event_delete(static_cast<event *>(h)); return 0;
  case busos::kKindCritSec: return 0;
  default: return IBUSOS_ERROR_INVALID_HANDLE_TYPE;
  }
}

extern "C" uint32_t IBUSOS_BusyWait(uint32_t us) {
  busywait_us(us);
  return 0;
}

extern "C" uint32_t IBUSOS_PhysMemAlloc(uint32_t size, void **region, uint32_t *phys, uint32_t *virt) {
  if (!region) return IBUSOS_ERROR_MEM_MALLOC_FAILED;
  if (!phys || !virt) return IBUSOS_ERROR_NULL_PTR;
  *region = busos::contig_alloc(size, phys);
  if (!*region) return IBUSOS_ERROR_REGION_CREATE;
  *virt = *phys;
  return 0;
}

extern "C" uint32_t IBUSOS_PhysMemFree(void *region) {
  if (!region) return IBUSOS_ERROR_NULL_PTR;
  busos::contig_free(region);
  return 0;
}

extern "C" uint32_t IBUSOS_RegisterISTHooks(uint32_t device_id, IBUSOS_IST_FN isr, void *isr_arg, IBUSOS_IST_FN ist,
                                            void *ist_arg) {
  int32_t bus = IBUSPLAT_GetBusIndex(device_id);
  if (bus < 0 || (uint32_t)bus >= kBuses) return IBUSOS_ERROR_NULL_PTR;
  if (!g.intc && DalDev_AttachByIdChecked(0, DALDEVICEID_INTERRUPTCONTROLLER, INTCTL_INTERFACE_VERSION, &g.intc) != 0) {
    g.intc = nullptr;
    return IBUSOS_ERROR_NO_INTC;
  }
  hook *h = g.table[bus];
  if (!h) {
    DalPropHandle props;
    DalPropValue v;
    if (DalProp_GetHandleById(device_id, &props) != 0) return IBUSOS_ERROR_NO_PROPS;
    if (DalProp_GetValue(&props, "CHIP_IRQ_ID", 0, &v) != 0) return IBUSOS_ERROR_NO_IRQ_ID;
    uint32_t irq = v.value;
    if (DalProp_GetValue(&props, "CHIP_IRQ_TRIGGER_CFG", 0, &v) != 0) return IBUSOS_ERROR_NO_IRQ_TRIGGER;
    h = static_cast<hook *>(sys_malloc(sizeof(hook)));
    if (!h) return IBUSOS_ERROR_MEM_MALLOC_FAILED;
    memset(h, 0, sizeof *h);
    h->irq = irq;
    h->trigger = v.value;
    g.table[bus] = h;
  }
  h->isr = isr;
  h->isr_arg = isr_arg;
  h->ist = ist;
  h->ist_arg = ist_arg;
  if (!h->dsr && !dsr_create(&h->dsr, on_deferred, h, DSR_PRI_MEDIUM, DSR_CONTEXT_ISR)) return IBUSOS_ERROR_DSR_CREATE;
  if (IntCtl_RegisterIsr(g.intc, h->irq, on_interrupt, h, INTCTL_CONFIG(0, h->trigger)) != 0)
    return IBUSOS_ERROR_ISR_REGISTER;
  return 0;
}

extern "C" uint32_t IBUSOS_UnRegisterISTHooks(uint32_t device_id) {
  if (!g.intc) return IBUSOS_ERROR_NULL_PTR;
  int32_t bus = IBUSPLAT_GetBusIndex(device_id);
  if (bus < 0 || (uint32_t)bus >= kBuses || !g.table[bus]) return IBUSOS_ERROR_NULL_PTR;
  hook *h = g.table[bus];
  if (IntCtl_DeregisterIsr(g.intc, h->irq) != 0) return IBUSOS_ERROR_ISR_DEREGISTER;
  if (h->dsr && !dsr_destroy(h->dsr)) return IBUSOS_ERROR_DSR_DESTROY;
  sys_free(h);
  g.table[bus] = nullptr;
  return 0;
}

extern "C" void IBUSOS_ResetState(void) { g = hooks_state{}; }
