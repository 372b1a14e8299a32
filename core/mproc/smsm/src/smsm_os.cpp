// SMSM's interrupt layer: which remote processors ring this one and on which
// lines, the handler that only queues the remote's deferred routine, and the
// routine that rings a remote through the IPC interrupt device.
#include "smsm_os.h"

#include <string.h>

#include "dal.h"
#include "dalprop.h"
#include "dsr.h"
#include "err.h"
#include "intctl.h"
#include "ipcint.h"
#include "memheap.h"
#include "smsm.h"

namespace {

// Enabled hosts from the device property become rows of a table the caller owns, and each row with
// an incoming line gets an interrupt handler and a deferred routine. The row index is the thread
// through it all: it is registered as the handler's context, passed on to the deferred routine and
// ends in smsm_host_isr. smsm_intr_config must fill the table before smsm_intr_init reads it, and
// init must attach the IPC device before a row is rung. The handles and deferred routines stay in
// file statics until smsm_os_reset_state.
constexpr uint32_t kTriggerRising = INTCTL_TRIGGER_RISING;

struct remote_row {
  uint32_t remote, out_target, out_intr, in_intr;
};
// Remote entries 0 to 3; entry 0 is this processor and never rings.
constexpr remote_row kRows[] = {
    {0, 0, kSmsmNoIntr, kSmsmNoIntr},
    {1, 2, 1, 58},
    {2, 6, 1, 189},
    {3, 9, 3, 176},
};

DalDeviceHandle *g_ipcint;
DalDeviceHandle *g_intc;
dsr_obj *g_dsr[kSmsmIntrEntries];

void deferred(dsr_obj *, void *, void *argument) {
  uint32_t index = (uint32_t)(uintptr_t)argument;
  if (index >= kSmsmIntrEntries) ERR_FATAL(index, 0, 0);
  smsm_host_isr(index);
}

}  // namespace

void smsm_intr_config(smsm_intr_info *table) {
  // Every row starts as absent, including index 4, which has no entry in kRows, so init and send
  // skip whatever the property leaves out.
  for (uint32_t i = 0; i < kSmsmIntrEntries; i++)
    table[i] = smsm_intr_info{kSmsmNoProc, kSmsmNoProc, 0, kSmsmNoIntr, 0, kSmsmNoIntr};
  DalPropHandle props{};
  DalPropValue v{};
  if (DalProp_GetHandleByName("/core/mproc/smsm", &props) != DAL_SUCCESS ||
      DalProp_GetValue(&props, "smsm_intr_enabled", 0, &v) != DAL_SUCCESS)
    ERR_FATAL(0, 0, 0);
  const uint8_t *enabled = reinterpret_cast<const uint8_t *>(v.value);
  for (uint32_t i = 0; i < v.length && i < sizeof kRows / sizeof kRows[0]; i++) {
    if (!enabled[i]) continue;
    const remote_row &r = kRows[i];
    table[i] = smsm_intr_info{(uint8_t)smsm_get_entry(1), (uint8_t)r.remote, r.out_target, r.out_intr, 0, r.in_intr};
  }
}

void smsm_intr_init(smsm_intr_info *table) {
  if (!g_ipcint && DalDev_AttachById(DALDEVICEID_IPCINT, &g_ipcint) != DAL_SUCCESS) ERR_FATAL(DALDEVICEID_IPCINT, 0, 0);
  if (!g_intc && DalDev_AttachById(DALDEVICEID_INTERRUPTCONTROLLER, &g_intc) != DAL_SUCCESS)
    ERR_FATAL(DALDEVICEID_INTERRUPTCONTROLLER, 0, 0);
  for (uint32_t i = 0; i < kSmsmIntrEntries; i++) {
    const smsm_intr_info &e = table[i];
    if (e.local_proc != smsm_get_entry(1) || e.in_intr == kSmsmNoIntr) continue;
    // The deferred routine has to exist before the line is hooked, since smsm_isr treats a missing
    // one as fatal. One left from an earlier call is reused.
    if (!g_dsr[i] && !dsr_create(&g_dsr[i], deferred, nullptr, DSR_PRI_HIGH, DSR_CONTEXT_ISR)) ERR_FATAL(i, 0, 0);
    if (IntCtl_RegisterIsr(g_intc, e.in_intr, smsm_isr, reinterpret_cast<void *>((uintptr_t)i),
                           INTCTL_CONFIG(0, kTriggerRising)) != DAL_SUCCESS)
      ERR_FATAL(e.in_intr, i, 0);
  }
}

void smsm_isr(void *context) {
  uint32_t index = (uint32_t)(uintptr_t)context;
  if (index >= kSmsmIntrEntries || !g_dsr[index]) ERR_FATAL(index, 0, 0);
  dsr_enqueue(g_dsr[index], context);
}

void smsm_send_interrupt(const smsm_intr_info *entry) {
  if (entry->out_intr == kSmsmNoIntr) return;
  IPCInt_Trigger(g_ipcint, entry->out_target, entry->out_intr);
}

// A failed allocation ends in ERR_FATAL, so callers such as smsm_mutex_create use the result
// unchecked.
void *smsm_malloc(uint32_t size) {
  void *p = sys_malloc(size);
  if (!p) ERR_FATAL(size, 0, 0);
  return p;
}

void smsm_free(void *p) { sys_free(p); }

vekt_mutex_t *smsm_mutex_create(void) {
  auto *m = static_cast<vekt_mutex_t *>(smsm_malloc(sizeof(vekt_mutex_t)));
  memset(m, 0, sizeof *m);
  if (vekt_pimutex_init(m) != 0) ERR_FATAL(0, 0, 0);
  return m;
}

void smsm_mutex_lock(vekt_mutex_t *m) { vekt_pimutex_lock(m); }
void smsm_mutex_unlock(vekt_mutex_t *m) { vekt_pimutex_unlock(m); }

void smsm_mutex_destroy(vekt_mutex_t *m) {
  vekt_pimutex_destroy(m);
  smsm_free(m);
}

void smsm_os_reset_state(void) {
  // Lines are deregistered before the deferred routines go, or a late interrupt would find a null
  // g_dsr slot. Clearing the handles below makes the next init attach again.
  if (g_intc) {
    for (const remote_row &r : kRows)
      if (r.in_intr != kSmsmNoIntr) IntCtl_DeregisterIsr(g_intc, r.in_intr);
    DalDev_Detach(g_intc);
  }
  if (g_ipcint) DalDev_Detach(g_ipcint);
  for (dsr_obj *&d : g_dsr) {
    if (d) dsr_destroy(d);
    d = nullptr;
  }
  g_intc = nullptr;
  g_ipcint = nullptr;
}
