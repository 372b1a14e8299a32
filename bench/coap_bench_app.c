/* The module of bench_coap_call: starts a data call on APN "internet" and,
 * once it has its address, opens a CoAP session and a connection to
 * 10.0.2.2 (the gateway's way to the host's loopback) at the port the
 * mailbox's param names. Then it sends confirmable GETs of "/" one after
 * another, each on the answer to the one before, while the benchmark holds
 * words[0] at 1; words[1] counts the answered ones, words[2] the failed
 * ones; words[3] the last set-up step reached (1 the call asked for, 2 its
 * address came, 3 the session, 4 the connection). State 1 once connected,
 * 9 when the set-up failed. Its records live
 * in its own byte pool, as the CoAP family wants. */
#include "coap_packet.h"
#include "hx_app.h"
#include "zubo_coap.h"

__attribute__((section(".hx_mailbox"), used)) hx_mailbox hx_mb;

#define POOL_SIZE 16384u

static char host[] = "10.0.2.2";
static char apn[] = "internet";
static char path_root[] = "/";
static zubo_dss_payload region[8];
static uint32_t handle, cid;
static int started;
static uint32_t pool_record[HX_BYTE_POOL_RECORD_SIZE / 4];
static uint8_t pool_area[POOL_SIZE] __attribute__((aligned(8)));
static uint32_t user_data[10];
static coap_session_config session_cfg;
static coap_connection_config conn_cfg;
static coap_send_params send_params;

static int32_t call(uint32_t id, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5) {
  uint32_t args[10] = {a3, a4, a5};
  return hx_kernel_call(id, a1, a2, args);
}

static void on_answer(uint32_t client_id, void *report, void *response);

/* The next request while the benchmark wants them: 1 sent. */
static int send_next(void) {
  if (hx_mb.words[0] == 0) return 0;
  void *m = 0;
  if (call(ZUBO_COAP_INIT_MESSAGE, cid, (uint32_t)&m, COAP_TYPE_CON, COAP_GET, 0) != 0) return 0;
  if (call(ZUBO_COAP_SET_HEADER, cid, (uint32_t)m, ZUBO_COAP_HDR_URI_PATH, (uint32_t)path_root, 0) != 0) {
    call(ZUBO_COAP_FREE_MESSAGE, cid, (uint32_t)m, 0, 0, 0);
    return 0;
  }
  __builtin_memset(&send_params, 0, sizeof send_params);
  send_params.transaction_cb = (uint32_t)on_answer;
  if (call(ZUBO_COAP_SEND_MESSAGE, cid, (uint32_t)m, (uint32_t)&send_params, 0, 0) != 0) {
    call(ZUBO_COAP_FREE_MESSAGE, cid, (uint32_t)m, 0, 0, 0);
    return 0;
  }
  return 1;
}

static void on_answer(uint32_t client_id, void *report, void *response) {
  (void)client_id;
  const coap_transaction_report *r = (const coap_transaction_report *)report;
  call(ZUBO_COAP_FREE_MESSAGE, cid, (uint32_t)r->message, 0, 0, 0);
  if (response && ((coap_packet *)response)->code == COAP_CODE(2, 5)) hx_mb.words[1]++;
  else hx_mb.words[2]++;
  if (response) call(ZUBO_COAP_FREE_MESSAGE, cid, (uint32_t)response, 0, 0, 0);
  if (!send_next()) hx_mb.state = 2; /* stopped, or a request could not be sent */
}

static void on_receive(uint32_t client_id, void *message_in, uint32_t app) {
  (void)client_id;
  (void)app;
  call(ZUBO_COAP_FREE_MESSAGE, cid, (uint32_t)message_in, 0, 0, 0);
}

static void open_session(void) {
  session_cfg.max_retransmit = 4;
  session_cfg.ack_timeout = 2;
  session_cfg.ack_random_factor = 1.5;
  session_cfg.max_latency = 100;
  session_cfg.receive_cb = (uint32_t)on_receive;
  if (call(ZUBO_COAP_CREATE_SESSION, (uint32_t)&cid, (uint32_t)&session_cfg, 0, 0, 0) != 0) {
    hx_mb.state = 9;
    return;
  }
  hx_mb.words[3] = 3;
  user_data[9] = (uint32_t)pool_record;
  call(NET_SHM_ID_REGISTER, cid, 10, (uint32_t)user_data, 0, 0);
  conn_cfg.family = ZUBO_AF_INET;
  conn_cfg.sec_mode = ZUBO_COAP_SEC_NONE;
  conn_cfg.data_call_handle = handle;
  conn_cfg.peer_ip = (uint32_t)host;
  conn_cfg.peer_port = (uint16_t)hx_mb.param;
  hx_mb.state = call(ZUBO_COAP_CREATE_CONNECTION, cid, (uint32_t)&conn_cfg, 0, 0, 0) == 0 ? 1 : 9;
  hx_mb.words[3] = 4;
  if (hx_mb.state == 1 && !send_next()) hx_mb.state = 9;
}

static void on_event(unsigned long h, unsigned long user, unsigned long event, unsigned long payload,
                     unsigned long link) {
  (void)h;
  (void)user;
  (void)payload;
  (void)link;
  hx_mb.last_data = (uint32_t)event;
  /* Up (the IPv4 call's own event) or its address: the session opens once. */
  if ((event == ZUBO_DSS_EVT_NET_IS_CONN || event == ZUBO_DSS_EVT_NET_NEWADDR) && !started) {
    started = 1;
    hx_mb.words[3] = 2;
    open_session();
  }
}

void hx_module_start(uint32_t param) {
  (void)param;
  hx_mb.magic = HX_MAILBOX_MAGIC;
  if (call(HX_BYTE_POOL_CREATE_CALL, (uint32_t)pool_record, (uint32_t)pool_area, sizeof pool_area, 0, 0) != 0) {
    hx_mb.state = 9;
    return;
  }
  call(ZUBO_DSS_ID_GET_HNDL, (uint32_t)on_event, 0x5A5Au, (uint32_t)&handle, 0, 0);
  call(NET_SHM_ID_REGISTER, handle, ZUBO_DSS_APP_TYPE, (uint32_t)region, 0, 0);
  zubo_dss_param_value v_apn = {(uint32_t)apn, (int32_t)(sizeof apn - 1)}, v_family = {0, ZUBO_DSS_IP_FAMILY_V4};
  call(ZUBO_DSS_ID_SET_PARAM, handle, ZUBO_DSS_PARAM_APN, (uint32_t)&v_apn, 0, 0);
  call(ZUBO_DSS_ID_SET_PARAM, handle, ZUBO_DSS_PARAM_IP_FAMILY, (uint32_t)&v_family, 0, 0);
  if (call(ZUBO_DSS_ID_START, handle, 0, 0, 0, 0) != 0) {
    hx_mb.state = 9;
    return;
  }
  hx_mb.words[3] = 1;
}
