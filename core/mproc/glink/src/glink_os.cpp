// G-Link's platform layer: locks, events, memory, its threads, the incoming
// interrupt (its routine run as a deferred call) and the outgoing IPC
// interrupt. Failures here leave the link unusable, so they are fatal.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "dal.h"
#include "dsr.h"
#include "err.h"
#include "glink_internal.h"
#include "intctl.h"
#include "ipcint.h"
#include "memheap.h"

namespace {

constexpr uint32_t kEventBit = 0x1;
constexpr uint16_t kThreadPriority = 46;
constexpr uint32_t kThreadStack = 4096;

// Logs the text with the interrupt number before stopping, so the log tells which line failed.
void dal_fatal(const char *text, uint32_t line) {
  glink_log_error(text, line);
  GLINK_FATAL(line, 0, 0);
}

// Both handles are attached on first use and then shared by all interrupts.
DalDeviceHandle *g_intc;
DalDeviceHandle *g_ipc;

}  // namespace

// One record per incoming line. It is the context of both the interrupt entry and the deferred
// call, so it must outlive the registration.
struct glink_os_irq {
  uint32_t line;
  void (*isr)(void *);
  void *arg;
  dsr_obj *dsr;
};

void glink_os_mutex_init(glink_os_mutex *m) {
  if (vekt_pimutex_init(&m->m) != VEKT_OK) GLINK_FATAL(0, 0, 0);
}
void glink_os_mutex_lock(glink_os_mutex *m) { vekt_pimutex_lock(&m->m); }
void glink_os_mutex_unlock(glink_os_mutex *m) { vekt_pimutex_unlock(&m->m); }
void glink_os_mutex_destroy(glink_os_mutex *m) { vekt_pimutex_destroy(&m->m); }

void glink_os_event_init(glink_os_event *e) {
  if (vekt_signal_init(&e->s) != VEKT_OK) GLINK_FATAL(0, 0, 0);
}
void glink_os_event_set(glink_os_event *e) { vekt_signal_set(&e->s, kEventBit); }
void glink_os_event_clear(glink_os_event *e) { vekt_signal_clear(&e->s, kEventBit); }
// The wait does not ask for the bit to be cleared, so an event stays set until
// glink_os_event_clear and a later wait returns at once.
void glink_os_event_wait(glink_os_event *e) { vekt_signal_wait(&e->s, kEventBit, VEKT_SIGNAL_ANY); }

glink_err_type glink_os_event_wait_timed(glink_os_event *e, uint32_t ms) {
  uint32_t bits = 0;
  // Widened before the multiplication, so that a long timeout does not overflow 32 bits. A timeout
  // is the one failure handed back to the caller.
  int rc = vekt_signal_wait_timed(&e->s, kEventBit, VEKT_SIGNAL_ANY, &bits, (uint64_t)ms * VEKT_COUNTS_PER_MS);
  if (rc == VEKT_ERR_TIMEOUT) return GLINK_STATUS_TIMEOUT;
  if (rc != VEKT_OK) {
    glink_log_error("Unable to wait on an OS event (status = %d ).", (uint32_t)rc);
    GLINK_FATAL(rc, 0, 0);
  }
  return GLINK_STATUS_SUCCESS;
}
void glink_os_event_destroy(glink_os_event *e) { vekt_signal_destroy(&e->s); }

void *glink_os_calloc(size_t size) { return sys_calloc(1, size); }
void glink_os_free(void *p) { sys_free(p); }

namespace {
struct thread_start {
  void (*entry)(void *);
  void *arg;
};
void *thread_main(void *p) {
  // Copied to the stack and freed before the entry runs, because the entry may never return.
  thread_start s = *static_cast<thread_start *>(p);
  sys_free(p);
  s.entry(s.arg);
  return nullptr;
}
}  // namespace

void glink_os_thread_create(const char *name, void (*entry)(void *), void *arg) {
  // The start record lives on the heap, as the creator may have returned before the new thread
  // reads it; thread_main frees it.
  auto *s = static_cast<thread_start *>(sys_malloc(sizeof(thread_start)));
  if (!s) GLINK_FATAL(0, 0, 0);
  *s = {entry, arg};
  vekt_thread_attr_t attr;
  vekt_thread_attr_init(&attr);
  vekt_thread_attr_set_name(&attr, name);
  vekt_thread_attr_set_priority(&attr, kThreadPriority);
  vekt_thread_attr_set_stack_size(&attr, kThreadStack);
  vekt_thread_t t;
  int rc = vekt_thread_create(&t, &attr, thread_main, s);
  if (rc != VEKT_OK) {
    glink_log_error("Thread create failed!, err=%d.", (uint32_t)rc);
    GLINK_FATAL(rc, 0, 0);
  }
}

namespace {
// The registered routine runs here, in the deferred call, not in the interrupt itself.
void irq_deferred(dsr_obj *, void *context, void *) {
  auto *irq = static_cast<glink_os_irq *>(context);
  irq->isr(irq->arg);
}
// Interrupt context: nothing but the hand-over to the deferred call.
void irq_entry(void *context) {
  auto *irq = static_cast<glink_os_irq *>(context);
  dsr_enqueue(irq->dsr, nullptr);
}
}  // namespace

glink_os_irq *glink_os_irq_register(uint32_t line, void (*isr)(void *), void *arg) {
  if (!g_intc && (DalDev_AttachById(DALDEVICEID_INTERRUPTCONTROLLER, &g_intc) != DAL_SUCCESS || !g_intc))
    dal_fatal("GLink DAL: Error attaching incomming interrupt %d.", line);
  auto *irq = static_cast<glink_os_irq *>(glink_os_calloc(sizeof(glink_os_irq)));
  if (!irq) GLINK_FATAL(line, 0, 0);
  *irq = {line, isr, arg, nullptr};
  // The deferred call must exist before the interrupt is registered, since irq_entry enqueues
  // irq->dsr as soon as it runs.
  if (!dsr_create(&irq->dsr, irq_deferred, irq, DSR_PRI_HIGH, DSR_CONTEXT_ISR)) GLINK_FATAL(line, 0, 0);
  // Unlike the other steps, a refused registration is not fatal: both resources are released and
  // the caller gets nullptr.
  if (IntCtl_RegisterIsr(g_intc, line, irq_entry, irq, INTCTL_TRIGGER_RISING) != DAL_SUCCESS) {
    glink_log_error("GLink DAL: Error registering incomming interrupt %d.", line);
    dsr_destroy(irq->dsr);
    glink_os_free(irq);
    return nullptr;
  }
  return irq;
}

// Separate from registration, so the caller can store the returned record before the first
// interrupt is enabled here.
void glink_os_irq_enable(glink_os_irq *irq) {
  if (IntCtl_Enable(g_intc, irq->line) != DAL_SUCCESS)
    dal_fatal("GLink DAL: Error enabling incomming interrupt %d.", irq->line);
}

void glink_os_irq_disable(glink_os_irq *irq) {
  if (IntCtl_Disable(g_intc, irq->line) != DAL_SUCCESS)
    dal_fatal("GLink DAL: Error disabling incomming interrupt %d.", irq->line);
}

void glink_os_send_interrupt(uint32_t target, uint32_t interrupt) {
  // The handle is checked as well as the result, so a successful attach that yields no handle also
  // stops here.
  if (!g_ipc && (DalDev_AttachById(DALDEVICEID_IPCINT, &g_ipc) != DAL_SUCCESS || !g_ipc))
    dal_fatal("GLink DAL: Error attaching outgoing interrupt %d.", interrupt);
  __sync_synchronize();  // the FIFO contents before the doorbell
  if (IPCInt_Trigger(g_ipc, target, interrupt) != DAL_SUCCESS)
    dal_fatal("GLink DAL: Error sending interrupt %d.", interrupt);
}

// A fresh boot in the same process (tests) attaches again.
void glink_os_forget(void) {
  // With the handles null, the next registration and the next outgoing interrupt attach again.
  g_intc = nullptr;
  g_ipc = nullptr;
}
