// The agent's client of the modem's SMS service.
#define LWM2M_SRC "lwm2m_sms_wms"
#include "lwm2m_sms_wms_client.h"

#include <string.h>

#include "lwm2m_sms_wms.h"
#include "nexo_client.h"
#include "nimb_os.h"
#include "ostra_lwm2m_utils_debug.h"

namespace {

constexpr uint32_t kWaitMs = 10000;

nexo_client_type g_client;
lwm2m_sms_api_cb g_cb;
void *g_user;

void on_ind(nexo_client_type h, uint32_t msg_id, const void *payload, uint32_t len, void *) {
  if (msg_id != WMS_SET_EVENT_REPORT || !g_cb) return;
  auto *ind = static_cast<wms_event_report_ind *>(nimb_os_calloc(1, sizeof(wms_event_report_ind)));
  if (!ind) return;
  if (nexo_client_message_decode(h, NEXO_IDL_INDICATION, msg_id, payload, len, ind, sizeof *ind) != 0) {
    LWM2M_ERR("SMS report not decoded");
    nimb_os_free(ind);
    return;
  }
  lwm2m_sms_incoming in = {};
  in.storage = ind->storage;
  in.index = ind->stored_valid && ind->index_valid ? static_cast<int32_t>(ind->index) : -1;
  in.transaction = ind->transaction_valid ? static_cast<int32_t>(ind->transaction) : -1;
  in.pdu_length = ind->data_valid ? ind->data_len : 0;
  in.pdu = ind->data;
  if (in.index >= 0 || ind->data_valid) g_cb(1, LWM2M_SMS_EV_INCOMING, &in, g_user);
  nimb_os_free(ind);
}

struct pending {
  void *req;
  void *resp;
  int32_t index;
};

void free_pending(pending *p) {
  nimb_os_free(p->req);
  nimb_os_free(p->resp);
  nimb_os_free(p);
}

template <typename Req, typename Resp>
int32_t send_async(uint32_t msg_id, const Req &req, int32_t index, nexo_client_recv_msg_async_cb done) {
  if (!g_client) return -1;
  auto *p = static_cast<pending *>(nimb_os_calloc(1, sizeof(pending)));
  if (!p) return -1;
  p->req = nimb_os_calloc(1, sizeof(Req));
  p->resp = nimb_os_calloc(1, sizeof(Resp));
  p->index = index;
  if (!p->req || !p->resp) {
    free_pending(p);
    return -1;
  }
  memcpy(p->req, &req, sizeof req);
  nexo_txn_handle txn = nullptr;
  if (nexo_client_send_msg_async(g_client, msg_id, p->req, sizeof(Req), p->resp, sizeof(Resp), done, p, &txn) != 0) {
    free_pending(p);
    return -1;
  }
  return 0;
}

void read_done(nexo_client_type, uint32_t, void *resp, uint32_t, void *data, int32_t result) {
  auto *p = static_cast<pending *>(data);
  const auto *r = static_cast<const wms_raw_read_resp *>(resp);
  lwm2m_sms_read_resp rd = {};
  rd.error = result != 0 ? result : r->resp.result;
  rd.index = p->index;
  rd.pdu_length = rd.error == 0 ? r->data_len : 0;
  rd.tag = static_cast<uint8_t>(r->tag);
  rd.pdu = r->data;
  if (g_cb) g_cb(1, LWM2M_SMS_EV_READ_RESP, &rd, g_user);
  free_pending(p);
}

void std_done(uint32_t event) {
  wms_std_resp none = {};
  if (g_cb) g_cb(1, event, &none, g_user);
}
void delete_done(nexo_client_type, uint32_t, void *, uint32_t, void *data, int32_t) {
  free_pending(static_cast<pending *>(data));
  std_done(LWM2M_SMS_EV_DELETE_RESP);
}
void ack_done(nexo_client_type, uint32_t, void *, uint32_t, void *data, int32_t) {
  free_pending(static_cast<pending *>(data));
  std_done(LWM2M_SMS_EV_ACK_RESP);
}

int32_t wms_init(uint32_t *handle, lwm2m_sms_api_cb cb, void *user) {
  if (!handle) return -1;
  g_cb = cb;
  g_user = user;
  if (!g_client) {
    nexo_client_os_params os{};
    int32_t rc = nexo_client_init_instance(&sms_wms::kService, 0, on_ind, nullptr, &os, kWaitMs, &g_client);
    if (rc != 0) {
      LWM2M_ERR("SMS service not reached, err %d", (int)rc);
      g_client = 0;
      return -1;
    }
  }
  *handle = 1;
  return 0;
}

int32_t wms_enable(uint32_t, uint32_t event) {
  if (!g_client || event != LWM2M_SMS_EV_INCOMING) return -1;
  wms_set_event_report_req req = {1, 1};
  wms_std_resp resp = {};
  return nexo_client_send_msg_sync(g_client, WMS_SET_EVENT_REPORT, &req, sizeof req, &resp, sizeof resp, kWaitMs) == 0 &&
                 resp.result == 0
             ? 0
             : -1;
}

int32_t wms_storage(uint32_t, uint8_t) { return 0; }

int32_t wms_read(uint32_t, int32_t index) {
  if (index < 0) return -1;
  wms_raw_read_req req = {static_cast<uint32_t>(index), 1};
  return send_async<wms_raw_read_req, wms_raw_read_resp>(WMS_RAW_READ, req, index, read_done);
}

int32_t wms_remove(uint32_t, int32_t index) {
  if (index < 0) return -1;
  wms_delete_req req = {static_cast<uint32_t>(index), 1};
  return send_async<wms_delete_req, wms_std_resp>(WMS_DELETE, req, index, delete_done);
}

int32_t wms_ack(uint32_t, int32_t transaction) {
  if (transaction < 0) return -1;
  wms_send_ack_req req = {static_cast<uint32_t>(transaction), 1};
  return send_async<wms_send_ack_req, wms_std_resp>(WMS_SEND_ACK, req, -1, ack_done);
}

// The device services are the caller's (lwm2m_sms_nimb.h in the image).
lwm2m_sms_api_ops make_ops() {
  lwm2m_sms_api_ops o = {};
  o.init = wms_init;
  o.enable_ind = wms_enable;
  o.set_storage = wms_storage;
  o.read = wms_read;
  o.remove = wms_remove;
  o.ack = wms_ack;
  return o;
}

}  // namespace

extern "C" const lwm2m_sms_api_ops *lwm2m_sms_wms_ops(void) {
  static const lwm2m_sms_api_ops ops = make_ops();
  return &ops;
}

extern "C" void lwm2m_sms_wms_reset_state(void) {
  if (g_client) nexo_client_release(g_client);
  g_client = 0;
  g_cb = nullptr;
  g_user = nullptr;
}
