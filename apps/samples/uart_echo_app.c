/* Sample application of the nimb UART API: opens the first UART through
 * family 16 and echoes every line typed on it (up to CR or LF, at most 127
 * bytes) back with CR LF. The mailbox counts the lines (counter) and holds
 * the open's handle (result; -1 when the UART could not be opened). */
#include "hx_app.h"
#include "hx_print.h"

__attribute__((section(".hx_mailbox"), used)) hx_mailbox hx_mb;

static nimb_app app;
static char path[] = "/dev/tty0";
static char line[130];
static char in[32];

static uint32_t on_delivery(uint32_t id, uint32_t descriptor, uint32_t record) {
  (void)id;
  (void)descriptor;
  (void)record;
  return 0;
}

static int32_t uart_call(uint16_t sub, uint32_t handle, uint32_t length, void *pointer, uint32_t value) {
  nimb_dev_req req = {sizeof req, 0, handle, 0, length, (uint32_t)pointer, value};
  nimb_rm_word_resp resp = {sizeof resp, 0, 0xFFFFFFFFu};
  if (nimb_app_request(&app, NIMB_FAMILY_UART, sub, &req, &resp) != 0) return -1;
  return (int32_t)resp.result;
}

void hx_module_start(uint32_t param) {
  (void)param;
  hx_mb.magic = HX_MAILBOX_MAGIC;
  nimb_app_init(&app, on_delivery);
  const int32_t opened = nimb_app_open(&app);
  if (opened < 0) {
    hx_print("uart_echo_app: failed: opening the nimb API, result %d", (int)opened);
    return;
  }
  int32_t uart = uart_call(NIMB_UART_SUB_OPEN, 0, 0, path, 0);
  hx_mb.result = (uint32_t)uart;
  if (uart == -1) {
    hx_print("uart_echo_app: failed: opening the first UART, result %d", (int)uart);
    return;
  }
  hx_mb.state = 1;
  hx_print("uart_echo_app: echoing every line typed on the first UART");
  uint32_t used = 0;
  for (;;) {
    /* Without a callback a read waits for the bytes. */
    int32_t n = uart_call(NIMB_UART_SUB_READ, (uint32_t)uart, sizeof in, in, 0);
    if (n <= 0) continue;
    for (int32_t i = 0; i < n; i++) {
      char c = in[i];
      if (c == '\r' || c == '\n') {
        if (used == 0) continue;
        line[used++] = '\r';
        line[used++] = '\n';
        uart_call(NIMB_UART_SUB_WRITE, (uint32_t)uart, used, line, 0);
        hx_mb.counter++;
        used = 0;
      } else if (used < sizeof line - 3) {
        line[used++] = c;
      }
    }
  }
}
