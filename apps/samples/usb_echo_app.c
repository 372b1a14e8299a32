/* Sample application of the nimb USB serial API: opens "/dev/USB1", the
 * second USB modem port (0x021B), which the default USB composition
 * presents and no service of the image holds, greets the host with
 * "usb_echo_app: hello\r\n" once the host has the port open (DTR up), and
 * writes back every byte the host sends. A write takes what the USB layer
 * keeps and no more: while the host does not read, the sample holds the
 * rest and writes it again later, and reads nothing new meanwhile, so the
 * host is held off and nothing is lost.
 *
 * It prints "usb_echo_app: /dev/USB3 R, read outside D, /dev/USB1 open"
 * (R the open of a device the composition lacks, -1; D the dispatcher's
 * answer to a read into memory that is not the module's, 11), then
 * "usb_echo_app: write held back after N bytes" the first time a host does
 * not read, or "usb_echo_app: failed:" and the call that failed. The
 * mailbox counts the received (counter) and transmitted
 * (callbacks) events delivered to it and the bytes echoed (words[0]). */
#include "hx_app.h"
#include "hx_io.h"

__attribute__((section(".hx_mailbox"), used)) hx_mailbox hx_mb;

static nimb_app app;
static char usb1[] = "/dev/USB1";
static char usb3[] = "/dev/USB3";
static char hello[] = "usb_echo_app: hello\r\n";
static uint8_t buf[512];
static int held_reported;
static uint32_t echoed;

static uint32_t on_delivery(uint32_t id, uint32_t descriptor, uint32_t record) {
  (void)id;
  (void)descriptor;
  const nimb_module_request *r = (const nimb_module_request *)record;
  if (r->family != NIMB_FAMILY_USB || !r->request) return 0;
  const nimb_event20 *ev = (const nimb_event20 *)r->request;
  if (ev->event == 0) hx_mb.counter++;
  else hx_mb.callbacks++;
  return 0;
}

/* Names the module's wish for events; the firmware delivers them to
 * on_delivery instead. */
static void on_usb(void) {}
static uint32_t usb_callback[1];


/* The dispatcher's answer; the call's own result in *result. */
static int32_t usb_call(uint16_t sub, uint32_t handle, uint32_t command, uint32_t length, uint32_t pointer,
                        int32_t *result) {
  nimb_dev_req req = {sizeof req, 0, handle, command, length, pointer, 0};
  nimb_rm_word_resp resp = {sizeof resp, 0, 0xFFFFFFFFu};
  int32_t rc = nimb_app_request(&app, NIMB_FAMILY_USB, sub, &req, &resp);
  *result = (int32_t)resp.result;
  return rc;
}

/* Everything written, however long the host takes to read. */
static int write_all(uint32_t usb, const uint8_t *data, uint32_t length, int report, uint32_t wait_ms) {
  uint32_t done = 0;
  while (done < length) {
    int32_t n = -1;
    if (usb_call(NIMB_USB_SUB_WRITE, usb, 0, length - done, (uint32_t)(data + done), &n) != 0 || n < 0) return -1;
    done += (uint32_t)n;
    if (done == length) break;
    if (report && !held_reported) {
      held_reported = 1;
      hx_print("usb_echo_app: write held back after %u bytes", (unsigned)(echoed + done));
    }
    hx_sleep_ms(wait_ms);
  }
  return 0;
}

void hx_module_start(uint32_t param) {
  (void)param;
  hx_mb.magic = HX_MAILBOX_MAGIC;
  nimb_app_init(&app, on_delivery);
  const int32_t opened = nimb_app_open(&app);
  if (opened < 0) {
    hx_print("usb_echo_app: failed: opening the nimb API, result %d", (int)opened);
    return;
  }
  int32_t missing = 0, usb = -1, got = 0;
  usb_call(NIMB_USB_SUB_OPEN, 0, 0, 0, (uint32_t)usb3, &missing);
  if (missing != -1) usb_call(NIMB_USB_SUB_CLOSE, (uint32_t)missing, 0, 0, 0, &got);
  usb_call(NIMB_USB_SUB_OPEN, 0, 0, 0, (uint32_t)usb1, &usb);
  hx_mb.result = (uint32_t)usb;
  if (usb == -1) {
    hx_print("usb_echo_app: failed: opening /dev/USB1, result %d", (int)usb);
    return;
  }
  /* A read into memory that is not the module's is refused before the
   * device is touched. */
  int32_t outside = usb_call(NIMB_USB_SUB_READ, (uint32_t)usb, 0, 16, 0x10u, &got);
  usb_callback[0] = (uint32_t)on_usb;
  usb_call(NIMB_USB_SUB_IOCTL, (uint32_t)usb, 0, 0, (uint32_t)usb_callback, &got);
  /* One line: the console shows at most two prints a second. */
  hx_print("usb_echo_app: /dev/USB3 %d, read outside %d, /dev/USB1 open", (int)missing, (int)outside);
  hx_mb.state = 1;
  /* Until a host opens the port the write takes nothing. */
  if (write_all((uint32_t)usb, (const uint8_t *)hello, sizeof hello - 1, 0, 100) != 0) {
    hx_print("usb_echo_app: failed: writing the greeting on /dev/USB1");
    return;
  }
  hx_mb.state = 2;
  for (;;) {
    int32_t n = 0;
    if (usb_call(NIMB_USB_SUB_READ, (uint32_t)usb, 0, sizeof buf, (uint32_t)buf, &n) != 0 || n < 0) {
      hx_print("usb_echo_app: failed: reading /dev/USB1 after %u bytes echoed, result %d", (unsigned)echoed, (int)n);
      return;
    }
    if (n == 0) {
      hx_sleep_ms(10);
      continue;
    }
    if (write_all((uint32_t)usb, buf, (uint32_t)n, 1, 10) != 0) {
      hx_print("usb_echo_app: failed: writing the echo on /dev/USB1 after %u bytes", (unsigned)echoed);
      return;
    }
    echoed += (uint32_t)n;
    hx_mb.words[0] = echoed;
  }
}
