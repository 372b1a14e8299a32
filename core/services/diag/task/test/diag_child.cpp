// A small image for the diag task's ends: the timer services, the watchdog,
// the error services, the diag task and its fault-injection commands; then an
// idle diag task that the watchdog must find alive, a stalled one it must
// catch, or a fault injected through queued requests.
// Usage: diag_child MODE DIR; the dump lands in DIR/var/dump. Notes
// (key=value) go to stdout.
#include <stdio.h>
#include <string.h>

#include <initializer_list>
#include <unistd.h>

#include "board.h"
#include "board_rpm.h"
#include "child_boot.h"
#include "dal.h"
#include "diag.h"
#include "diagdiag.h"
#include "err_action.h"
#include "glink.h"
#include "rpm.h"
#include "xport_rpm.h"
#include "dog.h"
#include "dsr.h"
#include "dsr_internal.h"
#include "dsr_rcinit.h"
#include "err.h"
#include "kernel_fixture.h"
#include "npa.h"
#include "rcevt.h"
#include "rcinit.h"
#include "rcinit_internal.h"
#include "rcinit_table_build.h"
#include "timer.h"
#include "timer_rcinit.h"
#include "tx_api.h"
#include "vekt.h"

namespace {

TIMER_RCINIT_ENTRIES;
RCINIT_INIT(dsr, dsr_init);
DSR_RCINIT_WORKERS;
RCINIT_INIT(npa, npa_init);
RCINIT_INIT(glink, glink_init);
RCINIT_INIT(xport_rpm, xport_rpm_init);
RCINIT_INIT(rpm, rpm_init);
RCINIT_TASK(dog, dog_task, 10, 0x1000);
RCINIT_INIT(dog_init, dog_init);
RCINIT_INIT(err_init, err_init);
RCINIT_TASK(diag, diag_task, DIAG_TASK_PRIORITY, DIAG_TASK_STACK_SIZE);
RCINIT_INIT(dloadwritemagic, dloadwritemagic);
RCINIT_INIT(err_inject_crash_init, err_inject_crash_init);
RCINIT_INIT(tms_edl_init, tms_edl_init);
RCINIT_INIT(eic_rpm_init, eic_rpm_init);

constexpr const rcinit_info *group_0[] = {TIMER_RCINIT_REFS, RCINIT_REF(dloadwritemagic), RCINIT_REF(dsr),
                                          DSR_RCINIT_WORKER_REFS, RCINIT_REF(npa), RCINIT_REF(glink),
                                          RCINIT_REF(xport_rpm), RCINIT_REF(rpm), RCINIT_REF(dog),
                                          RCINIT_REF(dog_init), nullptr};
constexpr const rcinit_info *group_1[] = {RCINIT_REF(err_init), RCINIT_REF(diag), nullptr};
constexpr const rcinit_info *group_2[] = {RCINIT_REF(err_inject_crash_init), RCINIT_REF(tms_edl_init),
                                          RCINIT_REF(eic_rpm_init), nullptr};
constexpr const rcinit_info *none[] = {nullptr};
RCINIT_TABLE(table, group_0, group_1, group_2, none, none, none, none, none);

const char *g_mode = "";
uint32_t g_crash_ms; // board time of the crash callback
void crash_cb() { g_crash_ms = (uint32_t)(board_clock_now() / BOARD_COUNTS_PER_MS); }

using child_boot::note;
using child_boot::now_ms;

// The diag task's slot, found by the name it registered under.
int diag_slot() {
  for (uint32_t i = 0; i < DOG_CLIENT_SLOTS; i++)
    if (!strcmp(dog_client_table[i].name, DIAG_TASK_NAME)) return (int)i;
  return -1;
}

void block_forever() {
  vekt_signal_t never;
  vekt_signal_init(&never);
  vekt_signal_wait(&never, 1, VEKT_SIGNAL_ANY);
}

// Queued requests' answers: how many came.
uint32_t g_answers;
void answered(const void *response, uint32_t length, void *) {
  if (!length) return;
  g_answers++;
  note("answer_code", *static_cast<const uint8_t *>(response));
  note("answer_ms", now_ms());
}

void ask(std::initializer_list<uint8_t> request) {
  uint8_t bytes[16];
  size_t n = 0;
  for (uint8_t b : request) bytes[n++] = b;
  diag_queue_request(bytes, (uint32_t)n, answered, nullptr);
}

// The kernel's exception handler thread, as the image runs it.
TX_THREAD g_monitor;
ULONG g_monitor_stack[4096];
void monitor_entry(ULONG) { err_exception_monitor(); }

void inject_mode() {
  const uint8_t id = diagdiag_image_id();
  tx_thread_create(&g_monitor, const_cast<CHAR *>("kernel_root"), monitor_entry, 0, g_monitor_stack,
                   sizeof g_monitor_stack, 1, 1, TX_NO_TIME_SLICE, TX_AUTO_START);
  if (!strcmp(g_mode, "crash")) {
    // A fatal error 2 s from now; the bite asked for next is refused, as a
    // crash is armed.
    ask({75, 37, 3, id, 0, 2});
    ask({75, 37, 3, id, 1, 0});
    timer_sleep(500, TIMER_UNIT_MSEC, 1);
    note("answers", g_answers);
    note("asked_ms", now_ms());
  } else if (!strcmp(g_mode, "bite")) {
    ask({75, 37, 3, id, 1});
  } else if (!strcmp(g_mode, "abort")) {
    ask({75, 37, 3, id, 2});
  } else if (!strcmp(g_mode, "divide")) {
    ask({75, 37, 3, id, 3, 1});
  } else if (!strcmp(g_mode, "rpm_abort")) {
    // One abort 2 s from now; a second while it is pending and one with an
    // option other than 0 are only answered.
    ask({75, 37, 13, id, 0, 2});
    ask({75, 37, 13, id, 0, 0});
    timer_sleep(1000, TIMER_UNIT_MSEC, 1);
    note("aborts_1s", board_rpm_abort_count());
    timer_sleep(2000, TIMER_UNIT_MSEC, 1);
    note("aborts_3s", board_rpm_abort_count());
    ask({75, 37, 13, id, 1, 0});
    timer_sleep(100, TIMER_UNIT_MSEC, 1);
    note("aborts_end", board_rpm_abort_count());
    note("answers", g_answers);
    return;
  } else if (!strcmp(g_mode, "dload")) {
    ask({58});
    note("asked_ms", now_ms());
  } else if (!strcmp(g_mode, "edl")) {
    ask({75, 101, 1, 0, 20});
    note("asked_ms", now_ms());
  }
  block_forever();
}

void run_mode() {
  err_crash_cb_register(crash_cb);
  if (!strcmp(g_mode, "crash") || !strcmp(g_mode, "bite") || !strcmp(g_mode, "abort") ||
      !strcmp(g_mode, "divide") || !strcmp(g_mode, "rpm_abort") || !strcmp(g_mode, "edl") ||
      !strcmp(g_mode, "dload")) {
    inject_mode();
    return;
  }
  int slot = diag_slot();
  note("slot", (uint32_t)slot);
  if (slot < 0) return;
  note("timeout", dog_client_table[slot].timeout);
  if (!strcmp(g_mode, "idle")) {
    // Nothing asks the task for anything: only its report timer wakes it.
    timer_sleep(150000, TIMER_UNIT_MSEC, 1);
    note("alive", 1);
  } else if (!strcmp(g_mode, "stall")) {
    vekt_thread_suspend(rcinit_lookup_tcb("diag"));
    note("stalled_ms", now_ms());
    block_forever();
  }
}

} // namespace

int main(int argc, char **argv) {
  g_mode = child_boot::mode(argc, argv);
  if (!g_mode) return 2;
  child_boot::boot(&table, run_mode, [] { board_retain_region("child_crash_ms", &g_crash_ms, sizeof g_crash_ms); });
  return 1;
}
