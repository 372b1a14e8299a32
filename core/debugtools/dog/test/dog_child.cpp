// A small image for the watchdog tests: boots the timer services, the
// watchdog and the error services through a start-up table, then lets a
// client starve or stalls the watchdog task, and ends in the board's reset.
// Usage: dog_child MODE DIR; the dump lands in DIR/var/dump. Notes
// (key=value) go to stdout.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "board.h"
#include "board_wdog.h"
#include "child_boot.h"
#include "dal.h"
#include "dog.h"
#include "dsr.h"
#include "dsr_internal.h"
#include "dsr_rcinit.h"
#include "err.h"
#include "err_action.h"
#include "intctl.h"
#include "kernel_fixture.h"
#include "rcevt.h"
#include "rcinit.h"
#include "rcinit_internal.h"
#include "rcinit_table_build.h"
#include "timer.h"
#include "timer_rcinit.h"
#include "vekt.h"

namespace {

TIMER_RCINIT_ENTRIES;
RCINIT_INIT(dloadwritemagic, dloadwritemagic);
RCINIT_INIT(dsr, dsr_init);
DSR_RCINIT_WORKERS;
RCINIT_TASK(dog, dog_task, 10, 0x1000);
RCINIT_INIT(dog_init, dog_init);
RCINIT_INIT(err_init, err_init);
void stall_before_err_init();
RCINIT_INIT(stall_before_err_init, stall_before_err_init);

constexpr const rcinit_info *group_0[] = {TIMER_RCINIT_REFS,   RCINIT_REF(dloadwritemagic), RCINIT_REF(dsr),
                                          DSR_RCINIT_WORKER_REFS, RCINIT_REF(dog),             RCINIT_REF(dog_init),
                                          nullptr};
constexpr const rcinit_info *group_1[] = {RCINIT_REF(stall_before_err_init), RCINIT_REF(err_init), nullptr};
constexpr const rcinit_info *none[] = {nullptr};
RCINIT_TABLE(table, group_0, group_1, none, none, none, none, none, none);

const char *g_mode = "";
uint32_t g_cb_order[3];  // the two callbacks' turns, then the board time (ms) of the first
uint32_t g_cb_count;
void cb_a() {
  g_cb_order[0] = ++g_cb_count;
  g_cb_order[2] = (uint32_t)(board_clock_now() / BOARD_COUNTS_PER_MS);
}
void cb_b() { g_cb_order[1] = ++g_cb_count; }

using child_boot::note;

void sleep_ms(uint32_t ms) { timer_sleep(ms, TIMER_UNIT_MSEC, 1); }

// The client reports while it works, then stops: it blocks for ever on a
// signal nobody sets, so board time moves on without it.
void starve(uint32_t timeout_ms) {
  dog_handle h = dog_register((uint32_t)(uintptr_t)tx_thread_identify(), timeout_ms);
  note("slot", h ^ DOG_HANDLE_XOR);
  for (int i = 0; i < 5; i++) {
    dog_client_report(h);
    sleep_ms(400);
  }
  note("stopped_ms", (uint32_t)(board_clock_now() / BOARD_COUNTS_PER_MS));
  vekt_signal_t never;
  vekt_signal_init(&never);
  vekt_signal_wait(&never, 1, VEKT_SIGNAL_ANY);
}

// A client that reports, then declares itself blocked and waits for 5 s
// without reporting, then is released and stops: it is judged only from
// its release on.
void blocked_then_released() {
  dog_handle h = dog_register((uint32_t)(uintptr_t)tx_thread_identify(), 1000);
  note("slot", h ^ DOG_HANDLE_XOR);
  for (int i = 0; i < 3; i++) {
    dog_client_report(h);
    sleep_ms(400);
  }
  dog_set_blocked(h);
  note("blocked_ms", (uint32_t)(board_clock_now() / BOARD_COUNTS_PER_MS));
  sleep_ms(5000);
  dog_set_unblocked(h);
  note("stopped_ms", (uint32_t)(board_clock_now() / BOARD_COUNTS_PER_MS));
  vekt_signal_t never;
  vekt_signal_init(&never);
  vekt_signal_wait(&never, 1, VEKT_SIGNAL_ANY);
}

void stall_dog() {
  vekt_thread_t dog = rcinit_lookup_tcb("dog");
  note("kicks_before", board_wdog_kicks());
  vekt_thread_suspend(dog);
  note("stalled_ms", (uint32_t)(board_clock_now() / BOARD_COUNTS_PER_MS));
  vekt_signal_t never;
  vekt_signal_init(&never);
  vekt_signal_wait(&never, 1, VEKT_SIGNAL_ANY);
}

void disable_bark() {
  DalDeviceHandle *intc = nullptr;
  DalDev_AttachById(DALDEVICEID_INTERRUPTCONTROLLER, &intc);
  IntCtl_Disable(intc, DOG_BARK_IRQ);
}

// Long start-up work before the error services are initialised (as the
// module manager's is in the image) that keeps the watchdog task from
// kicking: the bite comes before err_init.
void stall_before_err_init() {
  if (!strcmp(g_mode, "startup_39s")) {
    // Start-up ends within the watchdog's 40 s guard.
    sleep_ms(39000);
    note("startup_done_ms", (uint32_t)(board_clock_now() / BOARD_COUNTS_PER_MS));
    return;
  }
  if (!strcmp(g_mode, "startup_never")) {
    vekt_signal_t never;
    vekt_signal_init(&never);
    vekt_signal_wait(&never, 1, VEKT_SIGNAL_ANY);
  }
  if (strcmp(g_mode, "early_bite") != 0) return;
  disable_bark();
  stall_dog();
}

void run_mode() {
  err_crash_cb_register(cb_a);
  err_crash_cb_register(cb_b);
  // A busy client takes a slot first, so the starving one is not slot 0.
  dog_register(0x1234, 0);
  if (!strcmp(g_mode, "starve")) {
    starve(1000);
  } else if (!strcmp(g_mode, "starve_dload")) {
    err_action_set(ERR_ACTION_DLOAD);
    starve(2500);
  } else if (!strcmp(g_mode, "bark")) {
    stall_dog();
  } else if (!strcmp(g_mode, "bite")) {
    // No bark handler answers: the counter runs on to the bite.
    disable_bark();
    stall_dog();
  } else if (!strcmp(g_mode, "spin_masked")) {
    // Waits for hardware that never answers, with interrupts masked: the
    // watchdog task never runs again and the bark is never taken.
    // Two seconds, far past the bite time, so that a board that never
    // bites ends the child rather than the test's patience.
    note("kicks_before", board_wdog_kicks());
    UINT previous = tx_interrupt_control(TX_INT_DISABLE);
    for (uint64_t end = board_clock_now() + 2000 * BOARD_COUNTS_PER_MS; board_clock_now() < end;)
      board_busy_wait(BOARD_COUNTS_PER_MS);
    tx_interrupt_control(previous);
    note("unbitten", 1);
  } else if (!strcmp(g_mode, "suspended")) {
    // Reports, then its thread is suspended: it has not declared itself
    // blocked, so it is overdue like any other.
    dog_handle h = dog_register((uint32_t)(uintptr_t)tx_thread_identify(), 1000);
    note("slot", h ^ DOG_HANDLE_XOR);
    for (int i = 0; i < 3; i++) {
      sleep_ms(400);
      dog_client_report(h);
    }
    note("stopped_ms", (uint32_t)(board_clock_now() / BOARD_COUNTS_PER_MS));
    sleep_ms(300);
    tx_thread_suspend(tx_thread_identify());
  } else if (!strcmp(g_mode, "blocked")) {
    blocked_then_released();
  } else if (!strcmp(g_mode, "bad_period") || !strcmp(g_mode, "bad_block") || !strcmp(g_mode, "bad_unblock") ||
             !strcmp(g_mode, "bad_deregister") || !strcmp(g_mode, "bad_report")) {
    // The first handle past the table; a report with it is ignored.
    const dog_handle past = DOG_CLIENT_SLOTS ^ DOG_HANDLE_XOR;
    if (!strcmp(g_mode, "bad_period")) dog_get_report_period(past);
    if (!strcmp(g_mode, "bad_block")) dog_set_blocked(past);
    if (!strcmp(g_mode, "bad_unblock")) dog_set_unblocked(past);
    if (!strcmp(g_mode, "bad_deregister")) dog_deregister(past);
    if (!strcmp(g_mode, "bad_report")) {
      dog_client_report(past);
      note("reported", 1);
    }
  } else if (!strcmp(g_mode, "sixteen")) {
    for (uint32_t key = 1; key <= DOG_CLIENT_SLOTS; key++) dog_register(key, 1000);
  } else if (!strcmp(g_mode, "report")) {
    // Reporting every 900 ms keeps a 1 s client alive.
    dog_handle h = dog_register((uint32_t)(uintptr_t)tx_thread_identify(), 1000);
    for (int i = 0; i < 20; i++) {
      dog_client_report(h);
      sleep_ms(900);
    }
    note("alive", 1);
    note("kicks", board_wdog_kicks());
  }
}

}  // namespace

int main(int argc, char **argv) {
  g_mode = child_boot::mode(argc, argv);
  if (!g_mode) return 2;
  child_boot::boot(&table, run_mode, [] { board_retain_region("child_callbacks", g_cb_order, sizeof g_cb_order); });
  return 1;
}
