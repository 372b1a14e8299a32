/* Sample application of the nimb GNSS API: starts a position fix through
 * family 3 and writes the first report's latitude and longitude, each as
 * the 16 hexadecimal digits of its double (most significant first), on the
 * first UART through family 16: "fix LAT LON", or "fix ERROR", then "end". */
#include "hx_app.h"

__attribute__((section(".hx_mailbox"), used)) hx_mailbox hx_mb;

static nimb_app app;
/* A report's record (164 bytes) and its request record need more than the
 * helper's own area. */
static uint8_t area[512];
static char path[] = "/dev/tty0";
static char line[64];
static uint32_t gnss;
static volatile uint32_t got;
static uint8_t lat[8], lon[8];

static uint32_t on_delivery(uint32_t id, uint32_t descriptor, uint32_t record) {
  (void)id;
  (void)descriptor;
  const nimb_module_request *r = (const nimb_module_request *)record;
  if (r->family != NIMB_FAMILY_GNSS || !r->request) return 0;
  const nimb_gnss_event *ev = (const nimb_gnss_event *)r->request;
  if (ev->head.event != 0 || got) return 0;
  for (int i = 0; i < 8; i++) {
    lat[i] = ev->report[8 + i];
    lon[i] = ev->report[24 + i];
  }
  got = 1;
  return 0;
}

static int32_t call(uint16_t family, uint16_t sub, uint32_t handle, uint32_t command, uint32_t length, void *pointer) {
  nimb_dev_req req = {sizeof req, 0, handle, command, length, (uint32_t)pointer, 0};
  nimb_rm_word_resp resp = {sizeof resp, 0, 0xFFFFFFFFu};
  if (nimb_app_request(&app, family, sub, &req, &resp) != 0) return -1;
  return (int32_t)resp.result;
}

static uint32_t hex(uint32_t at, const uint8_t *d) {
  static const char digits[] = "0123456789ABCDEF";
  for (int i = 7; i >= 0; i--) {
    line[at++] = digits[d[i] >> 4];
    line[at++] = digits[d[i] & 15];
  }
  return at;
}

void hx_module_start(uint32_t param) {
  (void)param;
  hx_mb.magic = HX_MAILBOX_MAGIC;
  nimb_app_init(&app, on_delivery);
  app.descriptor.area = (uint32_t)area;
  app.descriptor.area_size = sizeof area;
  if (nimb_app_open(&app) < 0) return;
  int32_t uart = call(NIMB_FAMILY_UART, NIMB_UART_SUB_OPEN, 0, 0, 0, path);
  if (uart == -1) return;
  int ok = call(NIMB_FAMILY_GNSS, NIMB_GNSS_SUB_INIT, 0, 0, 0, &gnss) == 1 &&
           call(NIMB_FAMILY_GNSS, NIMB_GNSS_SUB_ENABLE, gnss, 0, 0, 0) == 1 &&
           call(NIMB_FAMILY_GNSS, NIMB_GNSS_SUB_START, gnss, 0, 0, 0) == 1;
  for (int i = 0; ok && i < 500 && !got; i++) {
    uint32_t sleep_args[10] = {2, 0};
    hx_kernel_call(ZUBO_TIMER_ID_SLEEP, 10, 0, sleep_args); /* 10 ms */
  }
  uint32_t at = 0;
  const char *head = "fix ";
  while (*head) line[at++] = *head++;
  if (got) {
    at = hex(at, lat);
    line[at++] = ' ';
    at = hex(at, lon);
  } else {
    const char *e = "ERROR";
    while (*e) line[at++] = *e++;
  }
  line[at++] = '\r';
  line[at++] = '\n';
  line[at++] = 'e';
  line[at++] = 'n';
  line[at++] = 'd';
  line[at++] = '\r';
  line[at++] = '\n';
  call(NIMB_FAMILY_UART, NIMB_UART_SUB_WRITE, (uint32_t)uart, 0, at, line);
  if (ok) call(NIMB_FAMILY_GNSS, NIMB_GNSS_SUB_STOP, gnss, 0, 0, 0);
  hx_mb.state = 1;
}
