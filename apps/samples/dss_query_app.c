/* Sample application of the data-service calls that act on a call that is
 * up: once told both families of its dual-stack call are up it sets the
 * data-transfer status, adds an IPv4 and an IPv6 exception-data filter and
 * removes one, each also with a record the kernel must refuse;
 * then it stops the call and, told it is down, releases the handle. The
 * call's APN is "internet", or the one "/datatx/dss_query_app.ini" names
 * (hx_settings.h). The console says what it starts and, at the end,
 * "dss_query_app: done", or "dss_query_app: failed:", the step that failed
 * and its result.
 *
 * Mailbox: state 1 once done (2 if the call went down without coming up);
 * words[0] handle, words[1] the status 3 (out of range), words[2] the
 * status 1, words[3] the filters' add, words[4] the filters taken,
 * words[5] the removal of the first, words[6] an add whose response lies
 * outside the module, words[7] a removal of 256 handles, words[8] the stop;
 * result the release. */
#include "hx_app.h"
#include "hx_print.h"
#include "hx_settings.h"

__attribute__((section(".hx_mailbox"), used)) hx_mailbox hx_mb;

static zubo_dss_payload region[8];
static char settings_path[] = "/datatx/dss_query_app.ini";
static hx_settings settings = {.apn = "internet"};
static zubo_dss_filter_req add_req;
static zubo_dss_filter_rsp add_rsp;
static zubo_dss_filter_remove_req remove_req;

static int32_t call(uint32_t id, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4) {
  uint32_t args[10] = {a3, a4};
  return hx_kernel_call(id, a1, a2, args);
}

static void queries(uint32_t handle) {
  hx_mb.words[1] = (uint32_t)call(ZUBO_DSS_ID_SET_TRANSFER_STATUS, handle, 3, 0, 0);
  hx_mb.words[2] = (uint32_t)call(ZUBO_DSS_ID_SET_TRANSFER_STATUS, handle, 1, 0, 0);
  add_req.list_valid = 1;
  add_req.count = 2;
  add_req.filters[0].ip_version = 4;
  add_req.filters[0].protocol = 17;
  add_req.filters[0].dst_port = 5683;
  add_req.filters[1].ip_version = 6;
  add_req.filters[1].protocol = 17;
  add_req.filters[1].dst_port = 5683;
  hx_mb.words[3] = (uint32_t)call(ZUBO_DSS_ID_ADD_FILTERS, handle, (uint32_t)&add_req, (uint32_t)&add_rsp, 0);
  hx_mb.words[4] = add_rsp.handle_count;
  remove_req.count = 1;
  remove_req.handles[0] = add_rsp.handles[0];
  hx_mb.words[5] = (uint32_t)call(ZUBO_DSS_ID_REMOVE_FILTERS, handle, (uint32_t)&remove_req, 0, 0);
  hx_mb.words[6] = (uint32_t)call(ZUBO_DSS_ID_ADD_FILTERS, handle, (uint32_t)&add_req, 0x1000, 0);
  remove_req.count = ZUBO_DSS_FILTERS_MAX + 1;
  hx_mb.words[7] = (uint32_t)call(ZUBO_DSS_ID_REMOVE_FILTERS, handle, (uint32_t)&remove_req, 0, 0);
}

/* The steps a user's sample takes, and what each gives when it works (the
 * refused records are the mailbox's to show). */
static const struct {
  uint8_t word;
  uint32_t want;
  const char *what;
} steps[] = {{2, 0, "setting the data-transfer status 1"},
             {3, 0, "adding the two exception-data filters"},
             {4, 2, "the filters taken"},
             {5, 0, "removing the first filter"},
             {8, 0, "the stop"}};

static void say(void) {
  if (!(hx_mb.counter & (1u << ZUBO_DSS_EVT_NET_IS_CONN))) {
    hx_print("dss_query_app: failed: the call on APN %s went down without coming up", settings.apn);
    return;
  }
  for (uint32_t i = 0; i < sizeof steps / sizeof steps[0]; i++)
    if (hx_mb.words[steps[i].word] != steps[i].want) {
      hx_print("dss_query_app: failed: %s, result %d", steps[i].what, (int)hx_mb.words[steps[i].word]);
      return;
    }
  if (hx_mb.result)
    hx_print("dss_query_app: failed: the handle's release, result %d", (int)hx_mb.result);
  else
    hx_print("dss_query_app: done: the status set, two filters added and one removed, the call down again");
}

static void on_event(unsigned long handle, unsigned long user_data, unsigned long event, unsigned long payload,
                     unsigned long link) {
  (void)user_data;
  (void)payload;
  (void)link;
  if (event < 32) hx_mb.counter |= 1u << event;
  hx_mb.callbacks++;
  if (event == ZUBO_DSS_EVT_NET_NEWADDR) {
    queries((uint32_t)handle);
    hx_mb.words[8] = (uint32_t)call(ZUBO_DSS_ID_STOP, handle, 0, 0, 0);
  } else if (event == ZUBO_DSS_EVT_NET_NO_NET) {
    hx_mb.result = (uint32_t)call(ZUBO_DSS_ID_REL_HNDL, handle, 0, 0, 0);
    hx_mb.state = (hx_mb.counter & (1u << ZUBO_DSS_EVT_NET_IS_CONN)) ? 1 : 2;
    say();
  }
}

void hx_module_start(uint32_t param) {
  (void)param;
  hx_mb.magic = HX_MAILBOX_MAGIC;
  uint32_t handle = 0;
  int32_t rc = call(ZUBO_DSS_ID_GET_HNDL, (uint32_t)on_event, 0, (uint32_t)&handle, 0);
  hx_mb.words[0] = rc == 0 ? handle : 0;
  call(NET_SHM_ID_REGISTER, handle, ZUBO_DSS_APP_TYPE, (uint32_t)region, 0);
  hx_settings_read(settings_path, &settings);
  uint32_t apn_length = 0;
  while (settings.apn[apn_length]) apn_length++;
  zubo_dss_param_value v_apn = {(uint32_t)settings.apn, (int32_t)apn_length},
                       v_family = {0, ZUBO_DSS_IP_FAMILY_V4V6};
  call(ZUBO_DSS_ID_SET_PARAM, handle, ZUBO_DSS_PARAM_APN, (uint32_t)&v_apn, 0);
  call(ZUBO_DSS_ID_SET_PARAM, handle, ZUBO_DSS_PARAM_IP_FAMILY, (uint32_t)&v_family, 0);
  hx_print("dss_query_app: starting a dual-stack data call on APN %s", settings.apn);
  const int32_t started = call(ZUBO_DSS_ID_START, handle, 0, 0, 0);
  if (started != 0) {
    hx_mb.state = 2;
    hx_print("dss_query_app: failed: the call's start, result %d", (int)started);
  }
}
