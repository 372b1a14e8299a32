/* Sample application of the device-management agent's API (family 25):
 * it opens a handle, enables the module maker's own agent on the APN class
 * of its settings ("/datatx/lwm2m_app.ini", hx_settings.h: `port` is taken
 * as the APN class, 1 without one) and waits for the answer; the agent then
 * registers with the servers its stored objects name. It reads the agent's
 * /3303/0/5750 through the API until a server has written "stop" there,
 * then disables the agent, which deregisters, and closes its handle. Where a user starts from: the handle's init, an
 * enable, the answers on the callback thread, a disable.
 *
 * What it got goes to "/datatx/lwm2m.out" as words:
 *   0 context opened (0), 1 init (1), 2 enable posted (1, asked again
 *   while the agent's queue is not there yet), 3 the enable
 *   answer's result byte (0 done), 4 disable posted (1), 5 the disable
 *   answer's result byte, 6 deinit (1), 7 the count of events delivered.
 * It prints "lwm2m_app: enabled" once the enable answer came (or "lwm2m_app:
 * not enabled:" and the step that failed with its result) and at the end
 * "lwm2m_app: done" with what it did, or "lwm2m_app: failed:", the first
 * step that failed and its result. */
/* An agent event (116 bytes) and its record fit the delivery area. */
#define NIMB_APP_AREA_SIZE 192
#include "hx_app.h"
#include "hx_io.h"
#include "hx_print.h"
#include "hx_settings.h"

__attribute__((section(".hx_mailbox"), used)) hx_mailbox hx_mb;

#define HANDLE 0x2501u
#define NONE 0xFFFFFFFFu

static nimb_app app;
static uint32_t out[8];
static char out_path[] = "/datatx/lwm2m.out";
static char settings_path[] = "/datatx/lwm2m_app.ini";
static hx_settings settings = {.host = "", .apn = "", .port = 1};
static volatile uint32_t enable_result = NONE, disable_result = NONE, read_done = NONE, events;

static uint32_t on_delivery(uint32_t id, uint32_t descriptor, uint32_t record) {
  (void)id;
  (void)descriptor;
  const nimb_module_request *r = (const nimb_module_request *)record;
  if (r->family == NIMB_FAMILY_LWM2M && r->request) {
    const nimb_lwm2m_app_event *ev = (const nimb_lwm2m_app_event *)r->request;
    if (ev->head.event == 0 && ev->head.event_size) enable_result = ev->payload[0];
    if (ev->head.event == 1 && ev->head.event_size) disable_result = ev->payload[0];
    if (ev->head.event == 3 && ev->head.event_size) read_done = ev->payload[0];
    events++;
  }
  return 0;
}


static uint32_t lwm2m(uint16_t sub, nimb_lwm2m_req *req) {
  nimb_rm_word_resp resp = {sizeof resp, 0, 0};
  req->size = sizeof *req;
  req->handle = HANDLE;
  int32_t rc = nimb_app_request(&app, NIMB_FAMILY_LWM2M, sub, req, &resp);
  return rc == 0 ? resp.result : 0xEE00u + (uint32_t)rc;
}

static int wait_for(volatile uint32_t *word, uint32_t ms) {
  for (uint32_t t = 0; t < ms && *word == NONE; t += 50) hx_sleep_ms(50);
  return *word != NONE;
}

static void write_out(void) {
  hx_file_write(out_path, out, sizeof out);
}

/* The steps in order, and what each gives when it works. */
static const struct {
  uint8_t word;
  uint32_t want;
  const char *what;
} steps[] = {{0, 0, "opening the nimb API"},
             {1, 1, "the agent API's init (asked for 60 s)"},
             {2, 1, "posting the enable (asked for 60 s)"},
             {3, 0, "the enable's answer"},
             {4, 1, "posting the disable"},
             {5, 0, "the disable's answer"},
             {6, 1, "the deinit"}};

/* The first step, up to last, that did not work; -1 when all did. */
static int failed_step(uint8_t last) {
  for (uint32_t i = 0; i < sizeof steps / sizeof steps[0] && steps[i].word <= last; i++)
    if (out[steps[i].word] != steps[i].want) return (int)i;
  return -1;
}

void hx_module_start(uint32_t param) {
  (void)param;
  hx_mb.magic = HX_MAILBOX_MAGIC;
  hx_settings_read(settings_path, &settings);
  nimb_app_init(&app, on_delivery);
  out[0] = (uint32_t)nimb_app_open(&app);
  /* Until the agent's API is up the family is not available (0xEE04). */
  nimb_lwm2m_req req = {0};
  for (uint32_t t = 0; t < 60000; t += 250) {
    req = (nimb_lwm2m_req){0};
    out[1] = lwm2m(NIMB_LWM2M_SUB_INIT, &req);
    if (out[1] == 1) break;
    hx_sleep_ms(250);
  }
  /* mode 0 (no acknowledgement), the APN class, guards of 5 s, enable. */
  static uint8_t params[5] = {0, 1, 5, 5, 0};
  params[1] = (uint8_t)settings.port;
  /* The agent's queue is there once its task has started: until then the
   * enable is not posted (0) and is asked again. */
  for (uint32_t t = 0; t < 60000; t += 250) {
    req = (nimb_lwm2m_req){0};
    req.pointer = (uint32_t)params;
    out[2] = lwm2m(NIMB_LWM2M_SUB_ENABLE, &req);
    if (out[2] == 1) break;
    hx_sleep_ms(250);
  }
  wait_for(&enable_result, 60000);
  out[3] = enable_result;
  int failed = failed_step(3);
  if (failed < 0)
    hx_print("lwm2m_app: enabled on APN class %u: waiting for a server to write \"stop\" in /3303/0/5750",
             (unsigned)settings.port);
  else
    hx_print("lwm2m_app: not enabled: %s, result %d", steps[failed].what, (int)out[steps[failed].word]);
  /* The agent's value of /3303/0/5750, read through the API until a server
   * has written "stop" there. */
  /* In the module's data, where the dispatcher takes what it names from. */
  static uint8_t uri[10] = {3, 0, 0xE7, 0x0C, 0, 0, 0x76, 0x16, 0, 0}; /* length 3, 3303, 0, 5750 */
  static char value[16];
  int stopped = 0;
  for (uint32_t t = 0; t < 300000; t += 250) {
    for (int k = 0; k < 16; k++) value[k] = 0;
    read_done = NONE;
    req = (nimb_lwm2m_req){0};
    req.pointer = (uint32_t)uri;
    req.buffer = (uint32_t)value;
    req.length = sizeof value - 1;
    if (lwm2m(NIMB_LWM2M_SUB_READ, &req) == 1 && wait_for(&read_done, 5000) && read_done == 0 &&
        value[0] == 's' && value[1] == 't' && value[2] == 'o' && value[3] == 'p') {
      stopped = 1;
      break;
    }
    hx_sleep_ms(250);
  }
  req = (nimb_lwm2m_req){0};
  out[4] = lwm2m(NIMB_LWM2M_SUB_DISABLE, &req);
  wait_for(&disable_result, 60000);
  out[5] = disable_result;
  req = (nimb_lwm2m_req){0};
  out[6] = lwm2m(NIMB_LWM2M_SUB_DEINIT, &req);
  out[7] = events;
  write_out();
  hx_mb.state = 1;
  failed = failed_step(6);
  if (failed >= 0)
    hx_print("lwm2m_app: failed: %s, result %d", steps[failed].what, (int)out[steps[failed].word]);
  else if (!stopped)
    hx_print("lwm2m_app: failed: no server wrote \"stop\" in /3303/0/5750 in 300 s; the agent is disabled");
  else
    hx_print("lwm2m_app: done: a server wrote \"stop\", the agent is disabled (%u events)", (unsigned)out[7]);
}
