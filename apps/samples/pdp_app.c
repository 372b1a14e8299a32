/* Sample application of the nimb PDP-context API (family 4): two handles
 * of the module activate cid 1 on the APN of its settings
 * ("/datatx/pdp_app.ini", hx_settings.h; without one "internet"), so that
 * both share the one data call; once the call is up it reads the cid's
 * state, IPv4 address and DNS servers, then each handle deactivates in
 * turn: the first is told the cid is down at once while the call stays up
 * for the second, whose deactivation stops the call, the end reaching it
 * as the call's own event. Where a user starts from: the handle's init
 * and an activation, the events on the callback thread, a deactivation.
 *
 * What it got goes to "/datatx/pdp.out" as words:
 *   0 context opened (0), 1 and 2 the two inits (1), 3 the first
 *   activation (1), 4 the second (1), 5 bits of the UP events (bit 0 the
 *   first handle, bit 1 the second) once both came, 6 the state (1), 7
 *   the address query (1), 8 the address, 9 the DNS query, 10 the first
 *   deactivation (1), 11 bits of the DOWN events once the first's came, 12 the
 *   second deactivation (1), 13 bits of the DOWN events at the end, 14 the
 *   state after the end (0), 15 the dispatcher's answer to an activation
 *   whose APN lies outside the module (11), 16 the result of a request on
 *   a handle the module never made (0), 17 the class-to-cid of class 7
 *   (1) and 18 its cid (6), 19 the count of every event delivered, 20
 *   the state once the first handle was told down (1: the second still
 *   holds the call).
 * and it prints "pdp_app: done" and the address on the console, or
 * "pdp_app: failed:", the first step that failed and its result. */
#include "hx_app.h"
#include "hx_io.h"
#include "hx_print.h"
#include "hx_settings.h"

__attribute__((section(".hx_mailbox"), used)) hx_mailbox hx_mb;

#define FIRST 0x1001u
#define SECOND 0x1002u
#define CID 1u

static nimb_app app;
static uint32_t out[21];
static char out_path[] = "/datatx/pdp.out";
static char settings_path[] = "/datatx/pdp_app.ini";
static hx_settings settings = {.host = "10.0.2.2", .apn = "internet"};
static volatile uint32_t up_bits, down_bits, events;

static uint32_t bit_of(uint32_t handle) { return handle == FIRST ? 1u : handle == SECOND ? 2u : 4u; }

static uint32_t on_delivery(uint32_t id, uint32_t descriptor, uint32_t record) {
  (void)id;
  (void)descriptor;
  const nimb_module_request *r = (const nimb_module_request *)record;
  if (r->family == NIMB_FAMILY_PDP && r->request) {
    const nimb_event20 *ev = (const nimb_event20 *)r->request;
    if (ev->value == CID && ev->event == NIMB_PDP_EV_UP) up_bits |= bit_of(ev->handle);
    if (ev->value == CID && ev->event == NIMB_PDP_EV_DOWN) down_bits |= bit_of(ev->handle);
    events++;
  }
  return 0;
}

/* Not deferrable: a deferrable sleep lasts until something else wakes the
 * board from its low-power mode. */

/* The response's result, or 0xEE00 + the dispatcher's answer when it
 * refused the request. */
static uint32_t pdp(uint16_t sub, nimb_pdp_req *req) {
  nimb_rm_word_resp resp = {sizeof resp, 0, 0};
  req->size = sizeof *req;
  int32_t rc = nimb_app_request(&app, NIMB_FAMILY_PDP, sub, req, &resp);
  return rc == 0 ? resp.result : 0xEE00u + (uint32_t)rc;
}

static nimb_pdp_req on(uint32_t handle) {
  nimb_pdp_req req = {0};
  req.handle = handle;
  req.cid = CID;
  return req;
}

static int wait_for(volatile uint32_t *bits, uint32_t want, uint32_t ms) {
  for (uint32_t t = 0; t < ms && (*bits & want) != want; t += 50) hx_sleep_ms(50);
  return (*bits & want) == want;
}

static void write_out(void) {
  hx_file_write(out_path, out, sizeof out);
}

/* The steps in order, and what each gives when it works (the bad requests'
 * answers are the file's to show). */
static const struct {
  uint8_t word;
  uint32_t want;
  const char *what;
} steps[] = {{0, 0, "opening the nimb API"},
             {1, 1, "the first handle's init"},
             {2, 1, "the second handle's init"},
             {3, 1, "the first activation of cid 1"},
             {4, 1, "the second activation"},
             {5, 3, "waiting for both handles to be told up (the events seen)"},
             {6, 1, "the cid's state (1 up)"},
             {7, 1, "the IPv4 address query"},
             {9, 1, "the DNS query"},
             {10, 1, "the first deactivation"},
             {11, 1, "the first handle told down alone (the events seen)"},
             {20, 1, "the call kept up for the second handle (the state)"},
             {12, 1, "the second deactivation"},
             {13, 3, "both handles told down (the events seen)"},
             {14, 0, "the cid's state after the end (0 down)"}};

static void say(void) {
  for (uint32_t i = 0; i < sizeof steps / sizeof steps[0]; i++)
    if (out[steps[i].word] != steps[i].want) {
      hx_print("pdp_app: failed: %s, result %d", steps[i].what, (int)out[steps[i].word]);
      return;
    }
  hx_print("pdp_app: done: cid 1 was up for both handles at %u.%u.%u.%u and went down with the second",
           (unsigned)(out[8] & 0xFF), (unsigned)(out[8] >> 8 & 0xFF), (unsigned)(out[8] >> 16 & 0xFF),
           (unsigned)(out[8] >> 24));
}

void hx_module_start(uint32_t param) {
  (void)param;
  hx_mb.magic = HX_MAILBOX_MAGIC;
  hx_settings_read(settings_path, &settings);
  hx_print("pdp_app: two handles activate cid 1 on APN %s", settings.apn);
  nimb_app_init(&app, on_delivery);
  out[0] = (uint32_t)nimb_app_open(&app);

  nimb_pdp_req req = on(FIRST);
  out[1] = pdp(NIMB_PDP_SUB_INIT, &req);
  req = on(SECOND);
  out[2] = pdp(NIMB_PDP_SUB_INIT, &req);

  req = on(FIRST);
  req.apn = (uint32_t)settings.apn;
  req.ip_version = 0;
  out[3] = pdp(NIMB_PDP_SUB_ACTIVATE, &req);
  wait_for(&up_bits, 1u, 60000);
  req = on(SECOND);
  req.apn = (uint32_t)settings.apn;
  out[4] = pdp(NIMB_PDP_SUB_ACTIVATE, &req);
  wait_for(&up_bits, 3u, 5000);
  out[5] = up_bits;

  uint8_t state = 0xFF;
  req = on(FIRST);
  req.out = (uint32_t)&state;
  pdp(NIMB_PDP_SUB_GET_STATUS, &req);
  out[6] = state;
  uint32_t address = 0, dns[2] = {0, 0};
  req = on(FIRST);
  req.out = (uint32_t)&address;
  out[7] = pdp(NIMB_PDP_SUB_GET_MY_IP, &req);
  out[8] = address;
  req = on(FIRST);
  req.out = (uint32_t)&dns[0];
  req.out2 = (uint32_t)&dns[1];
  out[9] = pdp(NIMB_PDP_SUB_GET_DNS, &req);

  req = on(FIRST);
  out[10] = pdp(NIMB_PDP_SUB_DEACTIVATE, &req);
  wait_for(&down_bits, 1u, 10000);
  out[11] = down_bits;
  req = on(SECOND);
  req.out = (uint32_t)&state;
  pdp(NIMB_PDP_SUB_GET_STATUS, &req);
  out[20] = state;
  req = on(SECOND);
  out[12] = pdp(NIMB_PDP_SUB_DEACTIVATE, &req);
  wait_for(&down_bits, 3u, 10000);
  out[13] = down_bits;
  /* The call's end is told before the cid's state is cleared. */
  for (int i = 0; i < 100 && state != 0; i++) {
    req = on(FIRST);
    req.out = (uint32_t)&state;
    pdp(NIMB_PDP_SUB_GET_STATUS, &req);
    if (state) hx_sleep_ms(20);
  }
  out[14] = state;

  /* Bad input: an APN in the firmware's memory, a handle never made. */
  req = on(FIRST);
  req.apn = 0x1000u;
  out[15] = pdp(NIMB_PDP_SUB_ACTIVATE, &req);
  req = on(0x7777u);
  req.out = (uint32_t)&state;
  out[16] = pdp(NIMB_PDP_SUB_GET_STATUS, &req);
  uint8_t cid = 0xFF;
  req = on(FIRST);
  req.value = 7;
  req.out = (uint32_t)&cid;
  out[17] = pdp(NIMB_PDP_SUB_APNCLASS2CID, &req);
  out[18] = cid;
  out[19] = events;

  req = on(FIRST);
  pdp(NIMB_PDP_SUB_DEINIT, &req);
  req = on(SECOND);
  pdp(NIMB_PDP_SUB_DEINIT, &req);
  write_out();
  hx_mb.state = 1;
  say();
}
