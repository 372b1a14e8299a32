/* Sample application that makes nimb requests (7/262, the tick length) in
 * a loop, as many as the mailbox's param asks, to measure the round trip of
 * one through request 0x50000. */
#include "hx_app.h"

__attribute__((section(".hx_mailbox"), used)) hx_mailbox hx_mb;

static nimb_app app;

static uint32_t on_delivery(uint32_t id, uint32_t descriptor, uint32_t record) {
  (void)id;
  (void)descriptor;
  (void)record;
  return 0;
}

void hx_module_start(uint32_t param) {
  (void)param;
  hx_mb.magic = HX_MAILBOX_MAGIC;
  nimb_app_init(&app, on_delivery);
  hx_mb.result = (uint32_t)nimb_app_open(&app);
  nimb_os_plain_req req = {sizeof req, 0};
  nimb_rm_word_resp resp = {sizeof resp, 0, 0};
  for (;;) {
    while (hx_mb.counter < hx_mb.param) {
      hx_mb.result = (uint32_t)nimb_app_request(&app, NIMB_FAMILY_OS, NIMB_OS_SUB_TICK_LENGTH, &req, &resp);
      hx_mb.counter++;
    }
    hx_mb.state = 1;
    uint32_t sleep_args[10] = {2, 0};
    hx_kernel_call(ZUBO_TIMER_ID_SLEEP, 1, 0, sleep_args); /* 1 ms */
  }
}
