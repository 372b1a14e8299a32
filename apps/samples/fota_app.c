/* Sample application of the nimb firmware-update API (family 23): it brings
 * cid 1 up through family 4, has the module download the update package
 * "/pkg.bin" of the HTTP server of its settings ("/datatx/fota_app.ini",
 * hx_settings.h; without one 10.0.2.2, port 8000) into the package area,
 * checks the stored package and starts the update; the module's next
 * starts apply it. Where a user starts from: the handle's init, a download
 * whose end comes on the callback thread, the check and the start.
 *
 * What it got goes to "/datatx/fota.out" as words:
 *   0 context opened (0), 1 the PDP init (1), 2 the activation (1), 3 the
 *   UP event seen (1), 4 the FOTA init (1), 5 the download started (1),
 *   6 the download's end seen (1), 7 its event (0, HTTP), 8 its result
 *   (0), 9 the package check (1), 10 the start (1), 11 the stored state (0)
 * and it prints "fota_app: update started: ..." once the update is started,
 * else "fota_app: failed at" the step that failed. It orders the update
 * once: "/datatx/fota_app.done" marks it ordered, and at the later starts
 * (the new firmware's too) it says so and does nothing more. */
#include "hx_app.h"
#include "hx_io.h"
#include "hx_print.h"
#include "hx_settings.h"

__attribute__((section(".hx_mailbox"), used)) hx_mailbox hx_mb;

#define PDP_HANDLE 0x1001u
#define FOTA_HANDLE 0x2301u
#define CID 1u

/* The HTTP download request of the API (its layout, 0x410 bytes). */
typedef struct {
  uint8_t cid;
  char host[257];
  uint16_t port;
  char resource[768];
  uint32_t timeout;
  uint8_t tls;
  uint32_t tls_request;
} fota_http_request;
_Static_assert(sizeof(fota_http_request) == 0x410, "the API's request record");

static nimb_app app;
static uint32_t out[12];
static char out_path[] = "/datatx/fota.out";
static char settings_path[] = "/datatx/fota_app.ini";
static hx_settings settings = {.host = "10.0.2.2", .port = 8000, .apn = "internet"};
static fota_http_request request;
static volatile uint32_t up, ended, end_event, end_result;

static uint32_t on_delivery(uint32_t id, uint32_t descriptor, uint32_t record) {
  (void)id;
  (void)descriptor;
  const nimb_module_request *r = (const nimb_module_request *)record;
  if (!r->request) return 0;
  const nimb_event20 *ev = (const nimb_event20 *)r->request;
  if (r->family == NIMB_FAMILY_PDP && ev->value == CID && ev->event == NIMB_PDP_EV_UP) up = 1;
  if (r->family == NIMB_FAMILY_FOTA && ev->handle == FOTA_HANDLE) {
    end_event = ev->event;
    end_result = ev->value;
    ended = 1;
  }
  return 0;
}

/* Not deferrable: a deferrable sleep lasts until something else wakes the
 * board from its low-power mode. */

static int wait_for(volatile uint32_t *flag, uint32_t ms) {
  for (uint32_t t = 0; t < ms && !*flag; t += 50) hx_sleep_ms(50);
  return *flag != 0;
}

/* The response's result, or 0xEE00 + the dispatcher's answer when it
 * refused the request. */
static uint32_t ask(uint16_t family, uint16_t sub, void *req) {
  nimb_rm_word_resp resp = {sizeof resp, 0, 0};
  int32_t rc = nimb_app_request(&app, family, sub, req, &resp);
  return rc == 0 ? resp.result : 0xEE00u + (uint32_t)rc;
}

static uint32_t fota(uint16_t sub, uint32_t command, uint32_t pointer, uint32_t length) {
  nimb_dev_req req = {0};
  req.size = sizeof req;
  req.handle = FOTA_HANDLE;
  req.command = command;
  req.pointer = pointer;
  req.length = length;
  return ask(NIMB_FAMILY_FOTA, sub, &req);
}

static void write_out(void) {
  hx_file_write(out_path, out, sizeof out);
}

/* What run() was doing when it stopped, for the console. */
static const char *step = "opening the nimb API";

static int run(void) {
  nimb_pdp_req pdp = {0};
  pdp.size = sizeof pdp;
  pdp.handle = PDP_HANDLE;
  pdp.cid = CID;
  step = "the data call's init";
  if ((out[1] = ask(NIMB_FAMILY_PDP, NIMB_PDP_SUB_INIT, &pdp)) != 1) return 0;
  pdp.apn = (uint32_t)settings.apn;
  step = "the data call's activation";
  if ((out[2] = ask(NIMB_FAMILY_PDP, NIMB_PDP_SUB_ACTIVATE, &pdp)) != 1) return 0;
  step = "waiting 60 s for the data call";
  if (!(out[3] = (uint32_t)wait_for(&up, 60000))) return 0;

  step = "the update API's init";
  if ((out[4] = fota(NIMB_FOTA_SUB_INIT, 0, 0, 0)) != 1) return 0;
  request.cid = CID;
  for (uint32_t i = 0; i < sizeof request.host - 1 && settings.host[i]; i++) request.host[i] = settings.host[i];
  request.port = (uint16_t)settings.port;
  const char resource[] = "/pkg.bin";
  for (uint32_t i = 0; i < sizeof resource; i++) request.resource[i] = resource[i];
  request.timeout = 60000;
  step = "starting the download";
  if ((out[5] = fota(NIMB_FOTA_SUB_GET_DELTA, 0 /* HTTP */, (uint32_t)&request, sizeof request)) != 1) return 0;
  step = "waiting 120 s for the download's end";
  if (!(out[6] = (uint32_t)wait_for(&ended, 120000))) return 0;
  out[7] = end_event;
  out[8] = end_result;
  step = "the download (see its result)";
  if (end_result != 0) return 0;
  step = "the package check (a package its key does not verify, or damaged)";
  if ((out[9] = fota(NIMB_FOTA_SUB_PACKAGE_CHECK, 0 /* source */, 0, 0)) != 1) return 0;
  step = "the update's start";
  if ((out[10] = fota(NIMB_FOTA_SUB_START, 0, 0, 0)) != 1) return 0;
  step = "the stored update state";
  uint32_t state = 0xFFFFFFFFu;
  fota(NIMB_FOTA_SUB_STATE_GET, 0, (uint32_t)&state, sizeof state);
  out[11] = state;
  return state == 0;
}

/* Whether the file is there (it opens for reading). */
static int exists(const char *path) {
  int32_t handle = -1;
  uint32_t open_args[10] = {(uint32_t)&handle};
  if (hx_kernel_call(ZUBO_FS_OPEN, (uint32_t)path, 0, open_args) != ZUBO_FS_OK) return 0;
  uint32_t none[10] = {0};
  hx_kernel_call(ZUBO_FS_CLOSE, (uint32_t)handle, 0, none);
  return 1;
}

/* The update is ordered once: the module restarts into it, and on the new
 * firmware the same order would download the same package again. */
static char done_path[] = "/datatx/fota_app.done";

static void mark_done(void) {
  int32_t handle = -1;
  uint32_t open_args[10] = {(uint32_t)&handle};
  if (hx_kernel_call(ZUBO_FS_OPEN, (uint32_t)done_path, ZUBO_FS_O_WRONLY | ZUBO_FS_O_CREAT | ZUBO_FS_O_TRUNC,
                     open_args) != ZUBO_FS_OK)
    return;
  uint32_t none[10] = {0};
  hx_kernel_call(ZUBO_FS_CLOSE, (uint32_t)handle, 0, none);
}

void hx_module_start(uint32_t param) {
  (void)param;
  hx_mb.magic = HX_MAILBOX_MAGIC;
  if (exists(done_path)) {
    hx_mb.state = 1;
    hx_print("fota_app: an update was ordered already (%s): nothing to do", done_path);
    return;
  }
  hx_settings_read(settings_path, &settings);
  hx_print("fota_app: downloading http://%s:%u/pkg.bin", settings.host, (unsigned)settings.port);
  nimb_app_init(&app, on_delivery);
  out[0] = (uint32_t)nimb_app_open(&app);
  const int started = out[0] == 0 && run();
  write_out();
  if (started) mark_done();
  hx_mb.state = 1;
  if (started)
    hx_print("fota_app: update started: the module restarts into it");
  else if (end_result != 0 && ended)
    hx_print("fota_app: failed at %s: event %u, result %d", step, (unsigned)end_event, (int)end_result);
  else
    hx_print("fota_app: failed at %s", step);
}
