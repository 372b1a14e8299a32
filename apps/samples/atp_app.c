/* Sample application of the nimb AT parser API: registers the command
 * "+HXAPP" through family 12 and answers the first one a terminal types
 * with "+HXAPP: " and its first parameter, and OK. The console says when it
 * waits for the command and when it answered, or which call failed and its
 * result. */
#include "hx_app.h"
#include "hx_print.h"

__attribute__((section(".hx_mailbox"), used)) hx_mailbox hx_mb;

static nimb_app app;
/* A forwarded command's record (164 bytes) needs more than the helper's
 * own area. */
static uint8_t area[512];
static char name[] = "+HXAPP";
static char answer[160];
static char param[128];
static volatile uint32_t got;

static uint32_t on_delivery(uint32_t id, uint32_t descriptor, uint32_t record) {
  (void)id;
  (void)descriptor;
  const nimb_module_request *r = (const nimb_module_request *)record;
  if (r->family != NIMB_FAMILY_ATP || !r->request || got) return 0;
  const nimb_atp_event *ev = (const nimb_atp_event *)r->request;
  if (ev->head.event != 1) return 0;
  uint32_t i = 0;
  for (; i < sizeof param - 1 && ev->params[i]; i++) param[i] = ev->params[i];
  param[i] = 0;
  got = 1;
  return 0;
}

static int32_t atp_call(uint16_t sub, uint32_t length, void *text, uint32_t value) {
  nimb_atp_req req = {sizeof req, 0, 0xA7B, (uint32_t)text, length, value};
  nimb_rm_word_resp resp = {sizeof resp, 0, 0xFFFFFFFFu};
  if (nimb_app_request(&app, NIMB_FAMILY_ATP, sub, &req, &resp) != 0) return -1;
  return (int32_t)resp.result;
}

void hx_module_start(uint32_t param_word) {
  (void)param_word;
  hx_mb.magic = HX_MAILBOX_MAGIC;
  nimb_app_init(&app, on_delivery);
  app.descriptor.area = (uint32_t)area;
  app.descriptor.area_size = sizeof area;
  const int32_t opened = nimb_app_open(&app);
  if (opened < 0) {
    hx_print("atp_app: failed: opening the nimb API, result %d", (int)opened);
    return;
  }
  const int32_t init = atp_call(NIMB_ATP_SUB_INIT, 0, 0, 0);
  const int32_t registered = init == 1 ? atp_call(NIMB_ATP_SUB_REGISTER, sizeof name - 1, name, 0) : -1;
  if (init != 1 || registered != 1) {
    hx_mb.result = 1;
    hx_print("atp_app: failed: %s, result %d", init != 1 ? "the AT parser API's init" : "registering +HXAPP",
             (int)(init != 1 ? init : registered));
    return;
  }
  hx_mb.state = 2; /* registered */
  hx_print("atp_app: +HXAPP registered: waiting 300 s for a terminal to type it");
  for (int i = 0; i < 30000 && !got; i++) {
    uint32_t sleep_args[10] = {2, 0};
    hx_kernel_call(ZUBO_TIMER_ID_SLEEP, 10, 0, sleep_args); /* 10 ms */
  }
  if (!got) {
    hx_print("atp_app: failed: no +HXAPP came in 300 s");
    return;
  }
  uint32_t at = 0;
  for (const char *p = "+HXAPP: "; *p; p++) answer[at++] = *p;
  for (const char *p = param; *p && at < sizeof answer - 1; p++) answer[at++] = *p;
  const int32_t answered = atp_call(NIMB_ATP_SUB_MSGOUT, at, answer, 0);
  const int32_t released = atp_call(NIMB_ATP_SUB_RELEASE, 0, 0, 1);
  hx_mb.state = 1;
  if (answered != 1 || released != 1)
    hx_print("atp_app: failed: %s, result %d", answered != 1 ? "the answer" : "the final OK",
             (int)(answered != 1 ? answered : released));
  else
    hx_print("atp_app: done: +HXAPP answered with its first parameter and OK");
}
