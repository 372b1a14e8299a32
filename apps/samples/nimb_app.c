/* Sample application of the nimb API: opens its context, asks the OS
 * family for the tick length, runs a periodic hardware timer whose
 * expiries the firmware delivers to its callback thread, stops it after
 * five, and writes what it got to "/datatx/nimb.out": nine words, the
 * results of open, tick length (and the float's bits), timer create (and
 * the timer's own result), timer stop, the period the timer reports, the
 * expiries counted, and the tick length's bits asked through the file
 * system's id of the same request. */
#include "hx_app.h"
#include "hx_io.h"
#include "hx_print.h"

__attribute__((section(".hx_mailbox"), used)) hx_mailbox hx_mb;

static nimb_app app;
static nimb_hwtmr_app_attr timer_attr;
static uint32_t out[9];
static char out_path[] = "/datatx/nimb.out";

static uint32_t on_delivery(uint32_t id, uint32_t descriptor, uint32_t record) {
  (void)id;
  (void)descriptor;
  const nimb_module_request *r = (const nimb_module_request *)record;
  if (r->family == NIMB_FAMILY_HW_TIMER && r->request) {
    const nimb_event8 *ev = (const nimb_event8 *)r->request;
    if (ev->timer == (uint32_t)&timer_attr) hx_mb.callbacks++;
  }
  return 0;
}


static int32_t timer_call(uint16_t sub, uint32_t selector, uint32_t *value, uint32_t *result) {
  nimb_hwtmr_req req = {0};
  nimb_rm_word_resp resp = {sizeof resp, 0, 0};
  req.size = sizeof req;
  req.timer = (uint32_t)&timer_attr;
  req.period_us = 100000;
  req.periodic = 1;
  req.auto_start = 1;
  req.flags_given = 1;
  req.selector = selector;
  req.out = (uint32_t)value;
  int32_t rc = nimb_app_request(&app, NIMB_FAMILY_HW_TIMER, sub, &req, &resp);
  *result = resp.result;
  return rc;
}

static void write_out(void) {
  hx_file_write(out_path, out, sizeof out);
}

void hx_module_start(uint32_t param) {
  (void)param;
  hx_mb.magic = HX_MAILBOX_MAGIC;
  nimb_app_init(&app, on_delivery);
  out[0] = (uint32_t)nimb_app_open(&app);

  nimb_os_plain_req tick_req = {sizeof tick_req, 0};
  nimb_rm_word_resp tick = {sizeof tick, 0, 0};
  out[1] = (uint32_t)nimb_app_request(&app, NIMB_FAMILY_OS, NIMB_OS_SUB_TICK_LENGTH, &tick_req, &tick);
  out[2] = tick.result; /* 10.185 as a float's bits */

  uint32_t unused = 0;
  out[3] = (uint32_t)timer_call(NIMB_HWTMR_SUB_CREATE, 0, &unused, &out[4]);
  hx_mb.state = 1;
  for (int i = 0; i < 100 && hx_mb.callbacks < 5; i++) hx_nap_ms(50);
  uint32_t stopped = 0;
  timer_call(NIMB_HWTMR_SUB_STOP, 0, &unused, &stopped);
  out[5] = stopped;
  uint32_t period = 0, got = 0;
  timer_call(NIMB_HWTMR_SUB_GET_ITEM, 8, &period, &got);
  out[6] = got == 0 ? period : 0xFFFFFFFFu;
  out[7] = hx_mb.callbacks;

  /* The same request through the file system's id: the block is the record. */
  nimb_rm_word_resp again = {sizeof again, 0, 0};
  nimb_module_request *r = &app.record;
  r->source = app.context;
  r->family = NIMB_FAMILY_OS;
  r->subfamily = NIMB_OS_SUB_TICK_LENGTH;
  r->request = (uint32_t)&tick_req;
  r->response = (uint32_t)&again;
  if (hx_kernel_call(ZUBO_FS_NIMB_REQUEST, NIMB_RM_OP_SUBMIT, (uint32_t)&app.descriptor, (const uint32_t *)r) == 0)
    out[8] = again.result;
  hx_mb.state = 2;
  write_out();
  static const struct {
    uint8_t word;
    const char *what;
  } steps[] = {{0, "opening the nimb API"},     {1, "asking for the tick length"}, {3, "asking for the timer"},
               {4, "the timer's creation"},     {5, "stopping the timer"}};
  for (uint32_t i = 0; i < sizeof steps / sizeof steps[0]; i++)
    if (out[steps[i].word]) {
      hx_print("nimb_app: failed: %s, result %d", steps[i].what, (int)out[steps[i].word]);
      return;
    }
  if (out[7] < 5)
    hx_print("nimb_app: failed: %u of the timer's five expiries came in 5 s", (unsigned)out[7]);
  else
    hx_print("nimb_app: done: the tick length read and a periodic timer of %u us ran to %u expiries",
             (unsigned)out[6], (unsigned)out[7]);
}
