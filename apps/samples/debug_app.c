/* Sample application for the module debug server: a loop that calls one
 * function a debugger can stop in, and tells where that function lies. */
#include "hx_app.h"

__attribute__((section(".hx_mailbox"), used)) hx_mailbox hx_mb;

/* Not inlined, so that a breakpoint on its first word stops every round. */
__attribute__((noinline)) void debug_app_tick(uint32_t step) {
  hx_mb.counter += step;
  __asm__ volatile("" ::: "memory");
}

void hx_module_start(uint32_t param) {
  (void)param;
  hx_mb.last_data = (uint32_t)&debug_app_tick;
  hx_mb.magic = HX_MAILBOX_MAGIC;
  for (;;) {
    debug_app_tick(1);
    hx_mb.state = 1;
    uint32_t sleep_args[10] = {2, 0};
    hx_kernel_call(ZUBO_TIMER_ID_SLEEP, 1, 0, sleep_args); /* 1 ms */
  }
}
