// A small image for the system monitor's end of the run: the timer services,
// G-Link with the RPM's transport and the RPM client, NPA and the system
// monitor; one client acknowledges "ssr:shutdown", then the image asks for a
// hibernation, itself or over the diag task's test command. The RPM's
// power-down ends the run.
// Usage: sys_m_child MODE DIR. Notes (key=value) go to stdout.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "board.h"
#include "board_rpm.h"
#include "child_boot.h"
#include "chippower.h"
#include "dal.h"
#include "diag.h"
#include "diagdiag.h"
#include "dog.h"
#include "dsr.h"
#include "dsr_internal.h"
#include "dsr_rcinit.h"
#include "err.h"
#include "glink.h"
#include "kernel_fixture.h"
#include "npa.h"
#include "rcevt.h"
#include "pm.h"
#include "rcinit.h"
#include "rcinit_internal.h"
#include "rcinit_table_build.h"
#include "rpm.h"
#include "smsm.h"
#include "sys_m.h"
#include "sys_m_internal.h"
#include "timer.h"
#include "timer_rcinit.h"
#include "vekt.h"
#include "xport_rpm.h"

namespace {

TIMER_RCINIT_ENTRIES;
RCINIT_INIT(dsr, dsr_init);
DSR_RCINIT_WORKERS;
RCINIT_INIT(npa, npa_init);
RCINIT_INIT(glink, glink_init);
RCINIT_INIT(xport_rpm, xport_rpm_init);
RCINIT_INIT(rpm, rpm_init);
// The power key's handler is the system monitor's: the PMIC comes up first.
RCINIT_INIT(pm, pm_init);
RCINIT_TASK(sys_m, sys_m_task, 20, 0x1000);
RCINIT_INIT(sys_m_init, sys_m_init);
RCINIT_INIT(dog_init, dog_init);
RCINIT_TASK(diag, diag_task, DIAG_TASK_PRIORITY, DIAG_TASK_STACK_SIZE);
RCINIT_INIT(err_init, err_init);

constexpr const rcinit_info *group_0[] = {TIMER_RCINIT_REFS, RCINIT_REF(dsr),   DSR_RCINIT_WORKER_REFS,
                                          RCINIT_REF(npa),   RCINIT_REF(glink), RCINIT_REF(xport_rpm),
                                          RCINIT_REF(rpm),   RCINIT_REF(pm), RCINIT_REF(sys_m), RCINIT_REF(dog_init),
                                          nullptr};
constexpr const rcinit_info *group_1[] = {RCINIT_REF(err_init), RCINIT_REF(diag), RCINIT_REF(sys_m_init), nullptr};
constexpr const rcinit_info *none[] = {nullptr};
RCINIT_TABLE(table, group_0, group_1, none, none, none, none, none, none);

using child_boot::note;
using child_boot::now_ms;

// A client of the shutdown: it acknowledges, and notes when it was told.
vekt_signal_t g_client_sig;
rcevt_sigex_t g_client = {&g_client_sig, 1};
vekt_thread_t g_client_thread;
void *client(void *) {
  vekt_signal_wait(&g_client_sig, 1, VEKT_SIGNAL_ANY);
  note("told_ms", now_ms());
  rcevt_signal_name("ssr:ack");
  return nullptr;
}

const char *g_mode = "";

void answered(const void *response, uint32_t length, void *) {
  if (length) note("answer_subsys", static_cast<const uint8_t *>(response)[1]);
}

void run_mode() {
  if (!strcmp(g_mode, "modem_bite")) {
    // The modem's watchdog bites: its line rises on this processor.
    board_lock();
    board_irq_pulse(SYS_M_MODEM_WDOG_IRQ);
    board_unlock();
    for (int i = 0; i < 10; i++) kt::preemption_point();
    note("not_taken", 1);
    return;
  }
  if (!strcmp(g_mode, "usb_started")) {
    // The USB configuration selector's signal at the end of its start.
    note("events_before", sys_m_pm_events());
    pm_app_event_signal(PM_APP_EVENT_USB_STARTED);
    timer_sleep(200, TIMER_UNIT_MSEC, 1);
    note("events", sys_m_pm_events());
    note("shutting_down", sys_m_shutting_down());
    note("still_running", 1);
    return;
  }
  vekt_signal_init(&g_client_sig);
  rcevt_register_sigex_name("ssr:shutdown", RCEVT_SIGEX_TYPE_SIGNAL, &g_client);
  vekt_thread_attr_t attr;
  vekt_thread_attr_init(&attr);
  vekt_thread_attr_set_name(&attr, "ssr_client");
  vekt_thread_attr_set_priority(&attr, 30);
  vekt_thread_attr_set_stack_size(&attr, 0x1000);
  vekt_thread_create(&g_client_thread, &attr, client, nullptr);
  const bool host = !strncmp(g_mode, "host:", 5);
  if (!strcmp(g_mode, "reset") || !strcmp(g_mode, "poweroff") || host) {
    // The device's reset operation raises its bit in the shared state.
    smsm_init();
    // The chip power device's callbacks say which of its operations ran.
    DalDeviceHandle *power = nullptr;
    if (DalDev_AttachById(DALDEVICEID_CHIPPOWER, &power) != DAL_SUCCESS) _exit(20);
    DalChipPower_RegisterCallback(
        power, [](void *, uint32_t reset, uint32_t, uint32_t) { note("power_callback", 10 + reset); }, nullptr);
    if (host) {
      // The host's text as its receive path hands it over.
      sys_m_host_receive(g_mode + 5, (uint32_t)strlen(g_mode + 5));
    } else if (!strcmp(g_mode, "reset")) {
      sys_m_request_reset();
    } else {
      sys_m_request_poweroff();
    }
    vekt_signal_t never;
    vekt_signal_init(&never);
    vekt_signal_wait(&never, 1, VEKT_SIGNAL_ANY);
  }
  if (!strcmp(g_mode, "diag")) {
    // Subsystem 37, code (image id << 8) + 14: 9 s is too short, 20 s is not.
    const uint8_t id = diagdiag_image_id();
    const uint8_t too_short[] = {75, 37, 14, id, 9}, hibernate[] = {75, 37, 14, id, 20};
    diag_queue_request(too_short, sizeof too_short, answered, nullptr);
    timer_sleep(100, TIMER_UNIT_MSEC, 1);
    note("shutting_down", sys_m_shutting_down());
    note("asked_ms", now_ms());
    diag_queue_request(hibernate, sizeof hibernate, answered, nullptr);
    vekt_signal_t never;
    vekt_signal_init(&never);
    vekt_signal_wait(&never, 1, VEKT_SIGNAL_ANY);
  }
  note("short", sys_m_hibernation(SYS_M_SHUTDOWN_TIMEOUT_MS));
  note("asked_ms", now_ms());
  // "limit": one millisecond above the shutdown time-out is long enough.
  note("done", sys_m_hibernation(!strcmp(g_mode, "limit") ? SYS_M_SHUTDOWN_TIMEOUT_MS + 1 : 20000));
}

} // namespace

int main(int argc, char **argv) {
  g_mode = child_boot::mode(argc, argv);
  if (!g_mode) return 2;
  child_boot::boot(&table, run_mode);
  note("exit_status", (uint32_t)board_exit_status());
  note("end_ms", now_ms());
  note("hibernation_ticks", board_rpm_hibernation_ticks());
  return 1;
}
