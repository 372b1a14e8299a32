/* Sample application of the nimb SMS family: opens an SMS handle through
 * family 2, sends one SMS-SUBMIT to +15551234567 ("hello"), waits for the
 * modem's answer (event 1: error byte, message reference) and writes
 * "sms init R send R answer E ref N" and CR LF on the first UART through
 * family 16, then "end". The console says "sms_app: done" and the message
 * reference, or "sms_app: failed:", the call that failed and its result. */
#include "hx_app.h"
#include "hx_print.h"

__attribute__((section(".hx_mailbox"), used)) hx_mailbox hx_mb;

#define SMS_HANDLE 1u
#define SMS_EV_SEND 1u

static nimb_app app;
static char path[] = "/dev/tty0";
static char line[96];
static char end_line[] = "end\r\n";
/* The modem's own service centre (length 0), then the TPDU. */
static uint8_t pdu[] = {0x00, 0x01, 0x00, 0x0B, 0x91, 0x51, 0x55, 0x21, 0x43, 0x65, 0xF7,
                        0x00, 0x00, 0x05, 0xE8, 0x32, 0x9B, 0xFD, 0x06};
static volatile uint32_t answered, answer_error, answer_ref;

static uint32_t on_delivery(uint32_t id, uint32_t descriptor, uint32_t record) {
  (void)id;
  (void)descriptor;
  const nimb_module_request *r = (const nimb_module_request *)record;
  if (r->family != NIMB_FAMILY_SMS || r->subfamily != SMS_EV_SEND || !r->request) return 0;
  const nimb_event20 *head = (const nimb_event20 *)r->request;
  const uint8_t *answer = (const uint8_t *)(head + 1);
  if (head->event_size >= 4) {
    answer_error = answer[0];
    answer_ref = (uint32_t)answer[2] | (uint32_t)answer[3] << 8;
  }
  answered = 1;
  return 0;
}

static int32_t uart_call(uint16_t sub, uint32_t handle, uint32_t length, void *pointer) {
  nimb_dev_req req = {sizeof req, 0, handle, 0, length, (uint32_t)pointer, 0};
  nimb_rm_word_resp resp = {sizeof resp, 0, 0xFFFFFFFFu};
  if (nimb_app_request(&app, NIMB_FAMILY_UART, sub, &req, &resp) != 0) return -1;
  return (int32_t)resp.result;
}

static int32_t sms_call(uint16_t sub, uint32_t arg0, uint32_t arg1) {
  nimb_sms_req req = {sizeof req, 0, SMS_HANDLE, {arg0, arg1, 0, 0, 0, 0, 0, 0}};
  nimb_rm_word_resp resp = {sizeof resp, 0, 0xFFFFFFFFu};
  if (nimb_app_request(&app, NIMB_FAMILY_SMS, sub, &req, &resp) != 0) return -1;
  return (int32_t)(resp.result & 0xFFu);
}

static void sleep_10ms(void) {
  uint32_t sleep_args[10] = {2 /* milliseconds */, 1 /* not deferrable */};
  hx_kernel_call(ZUBO_TIMER_ID_SLEEP, 10, 0, sleep_args);
}

static uint32_t append(uint32_t at, const char *s) {
  while (*s && at < sizeof line - 3) line[at++] = *s++;
  return at;
}

static uint32_t number(uint32_t at, int32_t v) {
  char digits[12];
  uint32_t n = 0, u = v < 0 ? (uint32_t)-v : (uint32_t)v;
  if (v < 0 && at < sizeof line - 3) line[at++] = '-';
  do {
    digits[n++] = (char)('0' + u % 10);
    u /= 10;
  } while (u && n < sizeof digits);
  while (n && at < sizeof line - 3) line[at++] = digits[--n];
  return at;
}

void hx_module_start(uint32_t param) {
  (void)param;
  hx_mb.magic = HX_MAILBOX_MAGIC;
  nimb_app_init(&app, on_delivery);
  const int32_t opened = nimb_app_open(&app);
  if (opened < 0) {
    hx_print("sms_app: failed: opening the nimb API, result %d", (int)opened);
    return;
  }
  int32_t uart = uart_call(NIMB_UART_SUB_OPEN, 0, 0, path);
  hx_mb.result = (uint32_t)uart;
  if (uart == -1) {
    hx_print("sms_app: failed: opening the first UART, result %d", (int)uart);
    return;
  }
  const int32_t init = sms_call(NIMB_SMS_SUB_INIT, 0, 0);
  const int32_t send = init == 1 ? sms_call(NIMB_SMS_SUB_SEND, (uint32_t)pdu, sizeof pdu) : -1;
  for (int i = 0; send == 1 && i < 800 && !answered; i++) sleep_10ms();
  uint32_t at = append(0, "sms init ");
  at = number(at, init);
  at = append(at, " send ");
  at = number(at, send);
  if (answered) {
    at = append(at, " answer ");
    at = number(at, (int32_t)answer_error);
    at = append(at, " ref ");
    at = number(at, (int32_t)answer_ref);
  }
  line[at++] = '\r';
  line[at++] = '\n';
  uart_call(NIMB_UART_SUB_WRITE, (uint32_t)uart, at, line);
  sms_call(NIMB_SMS_SUB_DEINIT, 0, 0);
  uart_call(NIMB_UART_SUB_WRITE, (uint32_t)uart, 5, end_line);
  hx_mb.state = 1;
  if (init != 1)
    hx_print("sms_app: failed: the SMS handle's init, result %d", (int)init);
  else if (send != 1)
    hx_print("sms_app: failed: sending the SMS, result %d", (int)send);
  else if (!answered)
    hx_print("sms_app: failed: no answer from the modem in 8 s");
  else if (answer_error)
    hx_print("sms_app: failed: the modem's answer, error %d", (int)answer_error);
  else
    hx_print("sms_app: done: an SMS went to +15551234567, message reference %d", (int)answer_ref);
}
