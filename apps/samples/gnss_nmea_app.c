/* Sample application of the location API's NMEA sentences: starts a
 * tracking session of one fix a second (module calls 0x10000 up) and
 * writes every sentence its NMEA callback gets, as it came (GGA, RMC, GSA,
 * VTG and GSV, each ending in CR LF), on the first UART through family
 * 16, where a GNSS daemon reading that serial port takes it for a
 * receiver. It runs until the module is stopped. */
#include "hx_app.h"
#include "hx_io.h"
#include "hx_print.h"

__attribute__((section(".hx_mailbox"), used)) hx_mailbox hx_mb;

static nimb_app app;
static uint8_t area[256];
static char path[] = "/dev/tty0";

/* The callbacks run on the module's callback thread; the sentences wait in
 * a ring for the start thread, which alone writes the UART. */
static uint8_t loc_buffer[512];
static char ring[4096];
static volatile uint32_t ring_head, ring_tail;
static volatile uint32_t dropped;
static uint32_t loc_callbacks[12];

static void loc_capabilities(uint32_t mask) { (void)mask; }
static void loc_response(uint32_t result, uint32_t id) {
  (void)result;
  (void)id;
}
static void loc_collective(uint32_t count, uint32_t results, uint32_t ids) {
  (void)count;
  (void)results;
  (void)ids;
}
static void loc_tracking(uint32_t location) { (void)location; }

/* A zubo_Gnss_Nmea_Notification: the sentence's address at 16, its length
 * at 20. */
static void loc_nmea(uint32_t notification) {
  const uint32_t *w = (const uint32_t *)notification;
  const char *s = (const char *)w[4];
  const uint32_t n = w[5];
  const uint32_t used = ring_head - ring_tail;
  if (n > sizeof ring - used) {
    dropped++;
    return;
  }
  for (uint32_t i = 0; i < n; i++) ring[(ring_head + i) % sizeof ring] = s[i];
  ring_head += n;
}

static uint32_t on_delivery(uint32_t id, uint32_t descriptor, uint32_t record) {
  (void)id;
  (void)descriptor;
  (void)record;
  return 0;
}

static int32_t call(uint16_t family, uint16_t sub, uint32_t handle, uint32_t command, uint32_t length, void *pointer) {
  nimb_dev_req req = {sizeof req, 0, handle, command, length, (uint32_t)pointer, 0};
  nimb_rm_word_resp resp = {sizeof resp, 0, 0xFFFFFFFFu};
  if (nimb_app_request(&app, family, sub, &req, &resp) != 0) return -1;
  return (int32_t)resp.result;
}


static char out[512];

void hx_module_start(uint32_t param) {
  (void)param;
  hx_mb.magic = HX_MAILBOX_MAGIC;
  nimb_app_init(&app, on_delivery);
  app.descriptor.area = (uint32_t)area;
  app.descriptor.area_size = sizeof area;
  const int32_t opened = nimb_app_open(&app);
  if (opened < 0) {
    hx_print("gnss_nmea_app: failed: opening the nimb API, result %d", (int)opened);
    return;
  }
  int32_t uart = call(NIMB_FAMILY_UART, NIMB_UART_SUB_OPEN, 0, 0, 0, path);
  if (uart == -1) {
    hx_print("gnss_nmea_app: failed: opening the first UART, result %d", (int)uart);
    return;
  }
  uint32_t none[10] = {0};
  uint32_t client = 0, session = 0;
  loc_callbacks[0] = 44;
  loc_callbacks[1] = (uint32_t)loc_capabilities;
  loc_callbacks[2] = (uint32_t)loc_response;
  loc_callbacks[3] = (uint32_t)loc_collective;
  loc_callbacks[4] = (uint32_t)loc_tracking;
  loc_callbacks[10] = (uint32_t)loc_nmea;
  int32_t rc = hx_kernel_call(0x10000, (uint32_t)&client, (uint32_t)loc_callbacks, none);
  if (rc != 0) {
    hx_print("gnss_nmea_app: failed: the location API's client, result %d", (int)rc);
    return;
  }
  uint32_t size_args[10] = {sizeof loc_buffer};
  rc = hx_kernel_call(0x10010, client, (uint32_t)loc_buffer, size_args);
  if (rc != 0) {
    hx_print("gnss_nmea_app: failed: giving the location API its buffer, result %d", (int)rc);
    return;
  }
  static uint32_t options[3] = {12, 1000, 0}; /* size, interval ms, distance m */
  uint32_t session_args[10] = {(uint32_t)&session};
  rc = hx_kernel_call(0x10002, client, (uint32_t)options, session_args);
  if (rc != 0) {
    hx_print("gnss_nmea_app: failed: the tracking session, result %d", (int)rc);
    return;
  }
  hx_mb.state = 1;
  hx_print("gnss_nmea_app: tracking one fix a second: its NMEA sentences go to the first UART");
  for (;;) {
    uint32_t n = 0;
    while (ring_tail != ring_head && n < sizeof out) out[n++] = ring[ring_tail++ % sizeof ring];
    if (n) call(NIMB_FAMILY_UART, NIMB_UART_SUB_WRITE, (uint32_t)uart, 0, n, out);
    else hx_sleep_ms(20);
  }
}
