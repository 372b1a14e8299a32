/* Sample application of the nimb network-information API (family 9): makes
 * a handle, asks the registration status (the answer comes to its
 * delivery function as event 6 with the registration record), enables the
 * registration indication (7) and prints "net_app: ready"; each change of
 * the modem's registration then comes as event 7. Once one has come it
 * writes what it got to "/datatx/net.out" and prints "net_app: done".
 *
 * Words: 0 context opened (0), 1 init (1), 2 the status query (1), 3 the
 * answer's result byte (0), 4 its state, 5 its RAT, 6 the indication
 * enabled (1), 7 the indication's state, 8 its RAT, 9 a signal query (0:
 * not available), 10 indication mode 2 refused (0), 11 the events
 * delivered, 12 deinit (1). */
#include "hx_app.h"
#include "hx_print.h"

__attribute__((section(".hx_mailbox"), used)) hx_mailbox hx_mb;

#define HANDLE 0x2001u

static nimb_app app;
static uint32_t out[13];
static char out_path[] = "/datatx/net.out";
static volatile uint32_t got_status, got_ind, events;
static nimb_net_app_reg status, ind;

static uint32_t on_delivery(uint32_t id, uint32_t descriptor, uint32_t record) {
  (void)id;
  (void)descriptor;
  const nimb_module_request *r = (const nimb_module_request *)record;
  if (r->family != NIMB_FAMILY_NET || !r->request) return 0;
  const nimb_event20 *ev = (const nimb_event20 *)r->request;
  const nimb_net_app_reg *reg = (const nimb_net_app_reg *)(ev + 1);
  events++;
  if (ev->handle != HANDLE || ev->event_size != sizeof *reg) return 0;
  if (ev->event == 6 && !got_status) {
    status = *reg;
    got_status = 1;
  } else if (ev->event == 7 && !got_ind) {
    ind = *reg;
    got_ind = 1;
  }
  return 0;
}

/* Not deferrable: a deferrable sleep lasts until something else wakes the
 * board from its low-power mode. */
static void sleep_ms(uint32_t ms) {
  uint32_t args[10] = {2 /* milliseconds */, 1};
  hx_kernel_call(ZUBO_TIMER_ID_SLEEP, ms, 0, args);
}

static uint32_t net(uint16_t sub, uint8_t id, uint8_t value) {
  nimb_net_req req = {0};
  nimb_rm_word_resp resp = {sizeof resp, 0, 0};
  req.size = sizeof req;
  req.handle = HANDLE;
  req.id = id;
  req.value = value;
  int32_t rc = nimb_app_request(&app, NIMB_FAMILY_NET, sub, &req, &resp);
  return rc == 0 ? resp.result : 0xEE00u + (uint32_t)rc;
}

static void write_out(void) {
  int32_t handle = -1, done = 0;
  uint32_t open_args[10] = {(uint32_t)&handle};
  if (hx_kernel_call(ZUBO_FS_OPEN, (uint32_t)out_path, ZUBO_FS_O_WRONLY | ZUBO_FS_O_CREAT | ZUBO_FS_O_TRUNC,
                     open_args) != ZUBO_FS_OK)
    return;
  uint32_t write_args[10] = {sizeof out, (uint32_t)&done};
  hx_kernel_call(ZUBO_FS_WRITE, (uint32_t)handle, (uint32_t)out, write_args);
  uint32_t none[10] = {0};
  hx_kernel_call(ZUBO_FS_CLOSE, (uint32_t)handle, 0, none);
}

void hx_module_start(uint32_t param) {
  (void)param;
  hx_mb.magic = HX_MAILBOX_MAGIC;
  nimb_app_init(&app, on_delivery);
  out[0] = (uint32_t)nimb_app_open(&app);
  out[1] = net(NIMB_NET_SUB_INIT, 0, 0);
  out[2] = net(NIMB_NET_SUB_REG_STATUS, 0, 0);
  for (int i = 0; i < 200 && !got_status; i++) sleep_ms(50);
  out[3] = got_status ? status.result : 0xFF;
  out[4] = status.state;
  out[5] = status.rat;
  out[6] = net(NIMB_NET_SUB_ENABLE_IND, 7, 1);
  out[9] = net(NIMB_NET_SUB_SIGNAL, 0, 0);
  out[10] = net(NIMB_NET_SUB_CONF, 1, 2);
  hx_print("net_app: ready");
  /* The change is the user's (or the test's): waited for as long as the
   * module runs. */
  while (!got_ind) sleep_ms(50);
  out[7] = ind.state;
  out[8] = ind.rat;
  out[11] = events;
  out[12] = net(NIMB_NET_SUB_DEINIT, 0, 0);
  write_out();
  hx_mb.state = 1;
  sleep_ms(1100); /* the console shows two lines a second */
  hx_print("net_app: done");
}
