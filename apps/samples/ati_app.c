/* Sample application of the nimb AT-instance API: opens AT instance 0
 * through family 21, sends "ATI" and writes the AT parser's answer on the
 * first UART through family 16, as "ati" and CR LF, the answer, then
 * "end" (or "ati ERROR" when the instance does not open). The console says
 * "ati_app: done" and the answer's length, or "ati_app: failed:", the call
 * that failed and its result. */
#include "hx_app.h"
#include "hx_print.h"

__attribute__((section(".hx_mailbox"), used)) hx_mailbox hx_mb;

static nimb_app app;
static char path[] = "/dev/tty0";
static char command[] = "ATI\r";
static char answer[512];
static char head[] = "ati\r\n";
static char failed[] = "ati ERROR\r\n";
static char end_line[] = "end\r\n";
static volatile uint32_t responses;

static uint32_t on_delivery(uint32_t id, uint32_t descriptor, uint32_t record) {
  (void)id;
  (void)descriptor;
  const nimb_module_request *r = (const nimb_module_request *)record;
  if (r->family == NIMB_FAMILY_ATI && r->request) responses++;
  return 0;
}

static int32_t uart_call(uint16_t sub, uint32_t handle, uint32_t length, void *pointer) {
  nimb_dev_req req = {sizeof req, 0, handle, 0, length, (uint32_t)pointer, 0};
  nimb_rm_word_resp resp = {sizeof resp, 0, 0xFFFFFFFFu};
  if (nimb_app_request(&app, NIMB_FAMILY_UART, sub, &req, &resp) != 0) return -1;
  return (int32_t)resp.result;
}

static int32_t ati_call(uint16_t sub, uint32_t length, void *buffer) {
  nimb_ati_req req = {sizeof req, 0, 0xA71, (uint32_t)buffer, length};
  nimb_rm_word_resp resp = {sizeof resp, 0, 0xFFFFFFFFu};
  if (nimb_app_request(&app, NIMB_FAMILY_ATI, sub, &req, &resp) != 0) return -1;
  return (int32_t)resp.result;
}

/* The answer ends with the parser's final result code. */
static int finished(uint32_t n) {
  return (n >= 4 && answer[n - 4] == 'O' && answer[n - 3] == 'K') ||
         (n >= 7 && answer[n - 7] == 'E' && answer[n - 3] == 'R');
}

void hx_module_start(uint32_t param) {
  (void)param;
  hx_mb.magic = HX_MAILBOX_MAGIC;
  nimb_app_init(&app, on_delivery);
  const int32_t opened = nimb_app_open(&app);
  if (opened < 0) {
    hx_print("ati_app: failed: opening the nimb API, result %d", (int)opened);
    return;
  }
  /* The first UART may still be the serial bridge's a moment after start. */
  int32_t uart = -1;
  for (int i = 0; i < 500 && uart == -1; i++) {
    uart = uart_call(NIMB_UART_SUB_OPEN, 0, 0, path);
    if (uart == -1) {
      uint32_t sleep_args[10] = {2, 0};
      hx_kernel_call(ZUBO_TIMER_ID_SLEEP, 10, 0, sleep_args); /* 10 ms */
    }
  }
  hx_mb.result = (uint32_t)uart;
  if (uart == -1) {
    hx_print("ati_app: failed: opening the first UART (asked for 5 s), result %d", (int)uart);
    return;
  }
  uint32_t have = 0;
  const int32_t init = ati_call(NIMB_ATI_SUB_INIT, 0, 0);
  const int32_t sent = init == 1 ? ati_call(NIMB_ATI_SUB_SEND, 4, command) : -1;
  int ok = init == 1 && sent == 1;
  for (int i = 0; ok && i < 1000 && !finished(have); i++) {
    int32_t n = ati_call(NIMB_ATI_SUB_RECEIVE, sizeof answer - have, answer + have);
    if (n > 0) {
      have += (uint32_t)n;
      continue;
    }
    uint32_t sleep_args[10] = {2, 0};
    hx_kernel_call(ZUBO_TIMER_ID_SLEEP, 10, 0, sleep_args); /* 10 ms */
  }
  hx_mb.counter = responses;
  if (ok && finished(have)) {
    uart_call(NIMB_UART_SUB_WRITE, (uint32_t)uart, sizeof head - 1, head);
    uart_call(NIMB_UART_SUB_WRITE, (uint32_t)uart, have, answer);
  } else {
    uart_call(NIMB_UART_SUB_WRITE, (uint32_t)uart, sizeof failed - 1, failed);
  }
  uart_call(NIMB_UART_SUB_WRITE, (uint32_t)uart, sizeof end_line - 1, end_line);
  if (ok) ati_call(NIMB_ATI_SUB_DEINIT, 0, 0);
  hx_mb.state = 1;
  if (init != 1)
    hx_print("ati_app: failed: opening AT instance 0, result %d", (int)init);
  else if (sent != 1)
    hx_print("ati_app: failed: sending ATI, result %d", (int)sent);
  else if (!finished(have))
    hx_print("ati_app: failed: no final result code came in 10 s (%u bytes)", (unsigned)have);
  else
    hx_print("ati_app: done: ATI answered (%u bytes), written on the first UART", (unsigned)have);
}
