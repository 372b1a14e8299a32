/* Sample application: arms an application timer through the timer kernel
 * calls, first expiry after 10 ms and then every second, counts its expiry
 * callbacks in the mailbox and prints each tick: the console shows "txm:
 * module timer_app.mbn print: tick N (id 1)" beside the module manager's
 * "ran callback N" line. */
#include "hx_app.h"

__attribute__((section(".hx_mailbox"), used)) hx_mailbox hx_mb;

static void on_expiry(uint32_t data) {
  hx_mb.callbacks++;
  hx_mb.last_data = data;
  hx_print("tick %lu", (unsigned long)hx_mb.callbacks);
}

void hx_module_start(uint32_t param) {
  (void)param;
  hx_mb.magic = HX_MAILBOX_MAGIC;
  uint32_t handle = 0;
  zubo_timer_def_attr def = {0, ZUBO_TIMER_NOTIFY_CALLBACK, (void *)on_expiry, 0x5A5A0001u};
  uint32_t args[10] = {ZUBO_TIMER_APP_OWNER_WORD};
  hx_mb.result = (uint32_t)hx_kernel_call(ZUBO_TIMER_ID_DEF, (uint32_t)&handle, (uint32_t)&def, args);
  if (hx_mb.result != 0) return;
  zubo_timer_set_attr set = {10, 1000, 2 /* ms */};
  hx_mb.result = (uint32_t)hx_kernel_call(ZUBO_TIMER_ID_SET, handle, (uint32_t)&set, args);
  hx_mb.state = 1; /* armed */
}
