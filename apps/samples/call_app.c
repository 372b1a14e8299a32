/* Sample application that makes kernel calls in a loop, as many as the
 * mailbox's param asks, to measure the round trip of one. */
#include "hx_app.h"

__attribute__((section(".hx_mailbox"), used)) hx_mailbox hx_mb;

void hx_module_start(uint32_t param) {
  (void)param;
  hx_mb.magic = HX_MAILBOX_MAGIC;
  uint32_t args[10] = {0};
  zubo_timer_info_type info = {ZUBO_TIMER_INFO_REMAINING, 2};
  uint32_t value[2];
  for (;;) {
    while (hx_mb.counter < hx_mb.param) {
      /* Handle 0 is no timer: the family refuses it after its checks. */
      hx_mb.result = (uint32_t)hx_kernel_call(ZUBO_TIMER_ID_GET_INFO, 0, (uint32_t)&info, args);
      (void)value;
      hx_mb.counter++;
    }
    hx_mb.state = 1;
    uint32_t sleep_args[10] = {2, 0};
    hx_kernel_call(ZUBO_TIMER_ID_SLEEP, 1, 0, sleep_args); /* 1 ms */
  }
}
