// The kernel's application-define hook and the first two threads: "Idle",
// which reclaims ended threads and puts the processor to sleep, and
// "kernel_root", which starts the kernel-call registry and the start-up
// framework.
#include "board.h"
#include "err.h"
#include "memheap.h"
#include "rcinit.h"
#include "tick_timer.h"
#include "tx_api.h"
#include "tx_port.h"
#include "vekt.h"
#include "vekt_boot.h"
#include "vekt_mem.h"
#include "zubo_registry.h"

namespace {

vekt_thread_t g_idle;
vekt_thread_t g_root;
void (*volatile g_idle_hook)(uint64_t);
void (*g_start_hook)(void);
uint64_t g_sleep_start;

constexpr uint64_t kNoLimit = 0xFFFFFFFFFFFFFFFFull;
constexpr uint64_t kNoLimit32 = 0x00000000FFFFFFFFull;

}  // namespace

extern "C" void *vekt_idle_main(void *) {
  for (;;) {
    vekt_thread_reap();
    UINT posture = tx_interrupt_control(TX_INT_DISABLE);
    // The RTOS timers (the kernel's application timers) and the threads'
    // non-deferrable waits: whichever comes first bounds the sleep.
    uint64_t t = vekt_thread_min_timeout();
    ULONG timers = tx_port_next_timeout(0);
    if (timers != 0xFFFFFFFFul && timers < t) t = timers;
    void (*hook)(uint64_t) = g_idle_hook;
    if (!hook) {
      // Nothing may put the processor to sleep: wait for the next interrupt,
      // with interrupts still masked so that none slips in before the wait.
      board_cpu_wfi();
      tx_interrupt_control(posture);
      continue;
    }
    if (t != kNoLimit && t != kNoLimit32) t *= 192000ull;
    tick_timer_read_count(&g_sleep_start);
    tick_timer_enable(0);
    hook(t);
  }
  return nullptr;
}

namespace {

// The board's run-end request (its --for time is up) is served by a thread
// of the boot path: shut the system down in order, then end the run. It is
// the one event on this host that ends the firmware's life short of a reset.
vekt_signal_t g_run_end_signal;
constexpr uint32_t kRunEnd = 1u;
constexpr uint32_t kShutdownTimeoutMs = 9500;  // above the framework's 8500 ms bailout

void *run_end_main(void *) {
  vekt_signal_wait(&g_run_end_signal, kRunEnd, VEKT_SIGNAL_ANY | VEKT_SIGNAL_CLEAR);
  rcinit_request_shutdown(kShutdownTimeoutMs);
  // The firmware heap lies in board memory, where the host's leak check
  // does not look: its own check runs once everything has shut down.
  sysheap_debug_check();
  tx_port_kernel_stop(0);
  return nullptr;
}

void *root_main(void *) {
  zubo_registry_init();
  rcinit_bootstrap();
  err_exception_monitor();
  // Not reached: the monitor never returns.
  vekt_signal_t never;
  vekt_signal_init(&never);
  for (;;) vekt_signal_wait(&never, 1u, VEKT_SIGNAL_ANY);
  return nullptr;
}

vekt_thread_t create(const char *name, uint16_t priority, uint32_t stack, void *(*entry)(void *)) {
  vekt_thread_attr_t attr;
  vekt_thread_attr_init(&attr);
  vekt_thread_attr_set_name(&attr, name);
  vekt_thread_attr_set_priority(&attr, priority);
  vekt_thread_attr_set_stack_size(&attr, stack);
  vekt_thread_t t = nullptr;
  if (vekt_thread_create(&t, &attr, entry, nullptr) != VEKT_OK) ERR_FATAL(priority, stack, 0);
  return t;
}

// The board's --for time is up (interrupt context): "kernel_root" shuts the
// system down in order, then stops the run.
void run_end(void) { vekt_signal_set(&g_run_end_signal, kRunEnd); }

}  // namespace

extern "C" void vekt_idle_hook_set(void (*hook)(uint64_t)) { g_idle_hook = hook; }
extern "C" void vekt_start_hook_set(void (*hook)(void)) { g_start_hook = hook; }
extern "C" uint64_t vekt_idle_sleep_start(void) { return g_sleep_start; }

extern "C" VOID tx_application_define(VOID *) {
  vekt_thread_init();
  if (g_start_hook) g_start_hook();
  vekt_tls_init();
  if (vekt_mem_heap_region_init() != 0) ERR_FATAL(0, 0, 0);
  g_idle = create("Idle", 255, 2048, vekt_idle_main);
  g_root = create("kernel_root", 1, 1024, root_main);
  vekt_signal_init(&g_run_end_signal);
  create("board_run_end", 2, 1024, run_end_main);
  tx_port_run_end_handler_set(run_end);
}

extern "C" int boot_main(void) {
  tx_application_define_set(tx_application_define);
  tx_kernel_enter();
  return -1;
}
