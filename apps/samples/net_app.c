/* Sample application of the nimb network-information API (family 9): makes
 * a handle, asks the registration status (the answer comes to its
 * delivery function as event 6 with the registration record), the signal,
 * the error rate, the operator, the cells, the networks around and the
 * eDRX settings (set, then read back), enables the registration indication
 * (7) and prints "net_app: ready" and what it got; each change of the
 * modem's registration then comes as event 7. Once one has come it asks the
 * signal again, writes what it got to "/datatx/net.out" and prints
 * "net_app: done" and the new registration. When the handle or the
 * indication cannot be had it writes the file at once and prints
 * "net_app: failed:", the call and its result.
 *
 * Words: 0 context opened (0), 1 init (1), 2 the status query (1), 3 the
 * answer's result byte (0), 4 its state, 5 its RAT, 6 the indication
 * enabled (1), 7 the indication's state, 8 its RAT, 9 the signal query
 * (1), 10 indication mode 2 refused (0), 11 the events delivered, 12
 * deinit (1); then 13 the signal's RAT, 14 its RSSI (signed), 15 its
 * RSRP; 16 the error rate's RAT; 17 the operator's MCC, 18 MNC, 19 RAT;
 * 20 the number of cells, 21 the serving cell's PCI, 22 its RSRP (dB), 23
 * the first neighbour's PCI; 24 the number of networks, 25 the first's
 * availability, 26 its RAT; 27 the eDRX set accepted, 28 the eDRX value
 * read back; 29 the RSSI of the signal asked after the change; 30
 * indication 3 refused (0), 31 the indication mode after the refused
 * mode 2 (0). The indication is enabled with the value 5 (above 1 counts
 * as 1). */
#define NIMB_APP_AREA_SIZE 1024
#include "hx_app.h"
#include "hx_io.h"
#include "hx_print.h"

__attribute__((section(".hx_mailbox"), used)) hx_mailbox hx_mb;

#define HANDLE 0x2001u
#define EVENTS 11u
#define PAYLOAD_MAX 512u

static nimb_app app;
static uint32_t out[32];
static uint8_t mode_now = 0xEE;
static char out_path[] = "/datatx/net.out";
static volatile uint32_t events, got_ind;
/* The last payload of each event and how many of it came. */
static uint8_t payload[EVENTS][PAYLOAD_MAX];
static volatile uint32_t seen[EVENTS];
static nimb_net_app_reg ind;

static uint32_t on_delivery(uint32_t id, uint32_t descriptor, uint32_t record) {
  (void)id;
  (void)descriptor;
  const nimb_module_request *r = (const nimb_module_request *)record;
  if (r->family != NIMB_FAMILY_NET || !r->request) return 0;
  const nimb_event20 *ev = (const nimb_event20 *)r->request;
  events++;
  if (ev->handle != HANDLE || ev->event >= EVENTS || ev->event_size > PAYLOAD_MAX) return 0;
  const uint8_t *p = (const uint8_t *)(ev + 1);
  for (uint32_t i = 0; i < ev->event_size; i++) payload[ev->event][i] = p[i];
  if (ev->event == 7 && !got_ind) {
    ind = *(const nimb_net_app_reg *)p;
    got_ind = 1;
  }
  seen[ev->event]++;
  return 0;
}

/* Not deferrable: a deferrable sleep lasts until something else wakes the
 * board from its low-power mode. */

static uint32_t net4(uint16_t sub, uint8_t id, uint8_t value, uint8_t technology, uint8_t mode) {
  nimb_net_req req = {0};
  nimb_rm_word_resp resp = {sizeof resp, 0, 0};
  req.size = sizeof req;
  req.handle = HANDLE;
  req.id = id;
  req.value = value;
  req.technology = technology;
  req.mode = mode;
  int32_t rc = nimb_app_request(&app, NIMB_FAMILY_NET, sub, &req, &resp);
  return rc == 0 ? resp.result : 0xEE00u + (uint32_t)rc;
}

static uint32_t net(uint16_t sub, uint8_t id, uint8_t value) { return net4(sub, id, value, 0, 0); }

/* Asks and waits for the answer's event; the payload, or 0 when none came. */
static const uint8_t *ask(uint16_t sub, uint32_t event, uint8_t technology, uint8_t value, uint8_t mode) {
  const uint32_t before = seen[event];
  if (net4(sub, 0, value, technology, mode) != 1) return 0;
  for (int i = 0; i < 200 && seen[event] == before; i++) hx_sleep_ms(50);
  return seen[event] != before ? payload[event] : 0;
}

static void write_out(void) {
  hx_file_write(out_path, out, sizeof out);
}

static uint16_t u16_at(const uint8_t *p, uint32_t at) { return (uint16_t)(p[at] | p[at + 1] << 8); }

static void signal_words(const uint8_t *p, uint32_t *rat, uint32_t *rssi, uint32_t *rsrp) {
  if (!p) return;
  const nimb_net_app_signal *s = (const nimb_net_app_signal *)p;
  *rat = s->rat;
  *rssi = (uint32_t)(int32_t)(int8_t)s->rssi;
  if (rsrp && s->extra && s->extra_size == 6) *rsrp = (uint32_t)(int32_t)(int16_t)u16_at(p, s->extra + 2);
}

void hx_module_start(uint32_t param) {
  (void)param;
  hx_mb.magic = HX_MAILBOX_MAGIC;
  nimb_app_init(&app, on_delivery);
  for (uint32_t i = 13; i < 32; i++) out[i] = 0xEEEEu;
  out[0] = (uint32_t)nimb_app_open(&app);
  out[1] = net(NIMB_NET_SUB_INIT, 0, 0);
  const uint8_t *p = ask(NIMB_NET_SUB_REG_STATUS, 6, 0, 0, 0);
  out[2] = p ? 1 : 0;
  out[3] = p ? ((const nimb_net_app_reg *)p)->result : 0xFF;
  out[4] = p ? ((const nimb_net_app_reg *)p)->state : 0xFF;
  out[5] = p ? ((const nimb_net_app_reg *)p)->rat : 0xFF;
  p = ask(NIMB_NET_SUB_SIGNAL, 1, 0, 0, 0);
  out[9] = p ? 1 : 0;
  signal_words(p, &out[13], &out[14], &out[15]);
  if ((p = ask(NIMB_NET_SUB_BER, 2, 0, 0, 0))) out[16] = p[1];
  if ((p = ask(NIMB_NET_SUB_OPERATOR, 3, 0, 0, 0))) {
    const nimb_net_app_operator *o = (const nimb_net_app_operator *)p;
    out[17] = o->mcc;
    out[18] = o->mnc;
    out[19] = o->rat;
  }
  if ((p = ask(NIMB_NET_SUB_CELLS, 4, 0, 0, 0))) {
    const nimb_net_app_list *l = (const nimb_net_app_list *)p;
    out[20] = l->count;
    if (l->first) {
      const nimb_net_app_cell *c = (const nimb_net_app_cell *)(p + l->first);
      /* The LTE serving cell: u16 PCI at 16, i16 RSRP at 20. */
      out[21] = u16_at(p, c->record + 16);
      out[22] = (uint32_t)(int32_t)(int16_t)u16_at(p, c->record + 20);
      /* An LTE neighbour: u16 PCI at 4. */
      if (c->next) out[23] = u16_at(p, ((const nimb_net_app_cell *)(p + c->next))->record + 4);
    }
  }
  if ((p = ask(NIMB_NET_SUB_SCAN, 5, 0, 0, 0))) {
    const nimb_net_app_list *l = (const nimb_net_app_list *)p;
    out[24] = l->count;
    if (l->first) {
      const nimb_net_app_network *n = (const nimb_net_app_network *)(p + l->first);
      out[25] = n->availability;
      out[26] = n->rat;
    }
  }
  if ((p = ask(NIMB_NET_SUB_EDRX_SET, 9, 8, 0x47, 1))) out[27] = p[1];
  if ((p = ask(NIMB_NET_SUB_EDRX_GET, 8, 8, 0, 0))) out[28] = p[2];
  out[30] = net(NIMB_NET_SUB_ENABLE_IND, 3, 1);
  out[6] = net(NIMB_NET_SUB_ENABLE_IND, 7, 5);
  out[10] = net(NIMB_NET_SUB_CONF, 1, 2);
  {
    nimb_net_req req = {0};
    nimb_rm_word_resp resp = {sizeof resp, 0, 0};
    req.size = sizeof req;
    req.handle = HANDLE;
    req.out = (uint32_t)&mode_now;
    if (nimb_app_request(&app, NIMB_FAMILY_NET, NIMB_NET_SUB_CONF_GET, &req, &resp) == 0 && resp.result == 1)
      out[31] = mode_now;
  }
  const char *failed = out[0] != 0 ? "opening the nimb API"
                       : out[1] != 1 ? "the network API's init"
                       : out[6] != 1 ? "enabling the registration indication"
                                     : 0;
  if (failed) {
    /* No change will come to wait for. */
    out[11] = events;
    write_out();
    hx_mb.state = 1;
    hx_print("net_app: failed: %s, result %d", failed,
             (int)(out[0] != 0 ? out[0] : out[1] != 1 ? out[1] : out[6]));
    return;
  }
  hx_print("net_app: ready: registration state %d (RAT %d), RSSI %d dBm, operator %u-%u; waiting for a change",
           (int)out[4], (int)out[5], (int)out[14], (unsigned)out[17], (unsigned)out[18]);
  /* The change is the user's (or the test's): waited for as long as the
   * module runs. */
  while (!got_ind) hx_sleep_ms(50);
  out[7] = ind.state;
  out[8] = ind.rat;
  uint32_t rat = 0;
  signal_words(ask(NIMB_NET_SUB_SIGNAL, 1, 0, 0, 0), &rat, &out[29], 0);
  out[11] = events;
  out[12] = net(NIMB_NET_SUB_DEINIT, 0, 0);
  write_out();
  hx_mb.state = 1;
  hx_sleep_ms(1100); /* the console shows two lines a second */
  hx_print("net_app: done: the registration changed to state %u (RAT %u), RSSI now %d dBm", (unsigned)out[7],
           (unsigned)out[8], (int)out[29]);
}
