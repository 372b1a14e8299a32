/* Sample application of the nimb information API: asks for the IMSI, the
 * IMEI, the ICCID and the manufacturer through family 10 and writes each,
 * as "NAME TEXT" (or "NAME ERROR") and CR LF, on the first UART through
 * family 16, then "end". The console says "info_app: done" and how many
 * came, or "info_app: failed:", the call that failed and its result. */
#include "hx_app.h"
#include "hx_print.h"

__attribute__((section(".hx_mailbox"), used)) hx_mailbox hx_mb;

static nimb_app app;
static char path[] = "/dev/tty0";
static char text[128];
static char line[160];
static uint32_t info;
static char end_line[] = "end\r\n";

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

static uint32_t append(uint32_t at, const char *s) {
  while (*s && at < sizeof line - 3) line[at++] = *s++;
  return at;
}

void hx_module_start(uint32_t param) {
  (void)param;
  hx_mb.magic = HX_MAILBOX_MAGIC;
  nimb_app_init(&app, on_delivery);
  const int32_t opened = nimb_app_open(&app);
  if (opened < 0) {
    hx_print("info_app: failed: opening the nimb API, result %d", (int)opened);
    return;
  }
  int32_t uart = call(NIMB_FAMILY_UART, NIMB_UART_SUB_OPEN, 0, 0, 0, path);
  hx_mb.result = (uint32_t)uart;
  if (uart == -1) {
    hx_print("info_app: failed: opening the first UART, result %d", (int)uart);
    return;
  }
  static const struct {
    const char *name;
    uint32_t selector;
  } items[] = {{"imsi", 7}, {"imei", 0}, {"iccid", 12}, {"manufacturer", 3}};
  int32_t ok = call(NIMB_FAMILY_INFO, NIMB_INFO_SUB_INIT, 0, 0, 0, &info);
  uint32_t got = 0;
  const char *missing = 0;
  for (uint32_t i = 0; i < sizeof items / sizeof items[0]; i++) {
    uint32_t at = append(0, items[i].name);
    line[at++] = ' ';
    text[0] = 0;
    if (ok == 1 && call(NIMB_FAMILY_INFO, NIMB_INFO_SUB_GET, info, items[i].selector, sizeof text, text) == 1) {
      at = append(at, text);
      got++;
    } else {
      at = append(at, "ERROR");
      if (!missing) missing = items[i].name;
    }
    line[at++] = '\r';
    line[at++] = '\n';
    call(NIMB_FAMILY_UART, NIMB_UART_SUB_WRITE, (uint32_t)uart, 0, at, line);
    hx_mb.counter++;
  }
  call(NIMB_FAMILY_UART, NIMB_UART_SUB_WRITE, (uint32_t)uart, 0, 5, end_line);
  hx_mb.state = 1;
  if (ok != 1)
    hx_print("info_app: failed: the information API's init, result %d", (int)ok);
  else if (missing)
    hx_print("info_app: failed: asking for the %s (%u of 4 came)", missing, (unsigned)got);
  else
    hx_print("info_app: done: the IMSI, IMEI, ICCID and manufacturer written on the first UART");
}
