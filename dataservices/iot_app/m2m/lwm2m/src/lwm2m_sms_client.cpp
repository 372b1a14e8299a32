// The client of the modem's SMS service: the report of mobile-terminated
// messages, the message kept for the client thread (bit 0x8000), its
// acknowledgement, the raw read of a message the modem stored, and the
// service centre's address. The indication runs on the NEXO client's
// thread and only writes the kept message and raises the bit.
#include <stdlib.h>
#include <string.h>

#include "iot_dss.h"
#include "lwm2m_client_conn.h"
#include "lwm2m_service.h"
#include "nimb_sms_nexo.h"
#include "nexo_client.h"

#define WMS_FILE "iotapp_nexo_wms"
#define WMS_INFO(...) iotapp_log_printf(WMS_FILE, __LINE__, IOTAPP_LOG_INFO, __VA_ARGS__)
#define WMS_ERR(...) iotapp_log_printf(WMS_FILE, __LINE__, IOTAPP_LOG_ERROR, __VA_ARGS__)

extern "C" {
iotapp_wms_state iotapp_wms;
}

namespace {

constexpr uint32_t kWaitMs = 10000;
constexpr uint32_t kAnyInstance = 0xFFFF;

int32_t send(uint32_t msg, const void *req, uint32_t reqLen, void *resp, uint32_t respLen) {
  if (iotapp_wms.handle == 0) return -1;
  return nexo_client_send_msg_sync(iotapp_wms.handle, msg, req, reqLen, resp, respLen, kWaitMs);
}

void raise_sms() {
  if (lwm2m_services.signal != nullptr) lwm2m_services.signal(LWM2M_SIG_SMS);
}

}  // namespace

extern "C" {

// What an event report carries, kept for the client thread.
void nexo_wms_keep_event(const wms_event_report_ind *ind) {
  if (ind->stored_valid && ind->index_valid) {
    iotapp_wms.storageType = ind->storage;
    iotapp_wms.storageIndex = ind->index;
    iotapp_wms.stored = 1;
    raise_sms();
    return;
  }
  if (!ind->data_valid) return;
  iotapp_wms.ackIndicator = 0;
  iotapp_wms.transactionId = ind->transaction_valid ? ind->transaction : 0;
  iotapp_wms.format = ind->format_valid ? ind->format : 0;
  if (ind->data_len > sizeof iotapp_wms.data) {
    WMS_ERR(" trans_msg_ind.data_len cannot be > 255 : Current value is %d\n", static_cast<int>(ind->data_len));
    return;
  }
  WMS_INFO(" trans_msg_ind.data_len:%d\n", static_cast<int>(ind->data_len));
  memcpy(iotapp_wms.data, ind->data, ind->data_len);
  iotapp_wms.dataLen = static_cast<uint16_t>(ind->data_len);
  iotapp_wms.stored = 0;
  iotapp_wms.present = 1;
  raise_sms();
}

void nexo_wms_client_ind_cb(uint32_t handle, uint32_t msgId, const void *buffer, uint32_t length, void *) {
  WMS_INFO(" nexo_wms_client_ind_cb ....!!! \n");
  if (msgId != WMS_SET_EVENT_REPORT) return;
  WMS_INFO(" nexo_wms_client_ind_cb 2.... sleep state %d !!! \n", lwm2m_sleep_state);
  if (length > 1852) return;
  wms_event_report_ind ind{};
  const int32_t rc =
      nexo_client_message_decode(handle, NEXO_IDL_INDICATION, msgId, buffer, length, &ind, sizeof ind);
  if (rc != 0) {
    WMS_ERR("IOT_COMMON: nexo_client_message_decode failed err :%d \n", static_cast<int>(rc));
    return;
  }
  WMS_INFO(" nexo_wms_client_ind_cb ....!!! %d \n", ind.stored_valid);
  nexo_wms_keep_event(&ind);
}

int iotapp_nexo_wms_init(void) {
  WMS_INFO("iotapp_nexo_wms_init\n");
  if (iotapp_wms.handle != 0) return static_cast<int>(iotapp_wms.handle);
  // The SMS service's messages are those the modem serves.
  const nexo_idl_service_object *svc = &sms_wms::kService;
  nexo_client_os_params os{};
  os.sig = 1;
  os.timer_sig = 2;
  nexo_client_type h = 0;
  const int32_t rc = nexo_client_init_instance(
      svc, kAnyInstance,
      [](nexo_client_type c, uint32_t id, const void *p, uint32_t n, void *d) { nexo_wms_client_ind_cb(c, id, p, n, d); },
      nullptr, &os, kWaitMs, &h);
  if (rc != 0) {
    WMS_ERR("\n %s() :  failed, err %d\n", __func__, static_cast<int>(rc));
    return rc < 0 ? rc : -1;
  }
  iotapp_wms.handle = h;
  return 0;
}

void iotapp_nexo_wms_release(void) {
  if (iotapp_wms.handle == 0) return;
  if (nexo_client_release(iotapp_wms.handle) == 0) {
    iotapp_wms.handle = 0;
    WMS_INFO("IOT_COMMON: WMS release success \n");
  }
}

int iotapp_nexo_wms_set_event_report(void) {
  wms_set_event_report_req req{1, 1};
  wms_std_resp resp{};
  if (send(WMS_SET_EVENT_REPORT, &req, sizeof req, &resp, sizeof resp) != 0 || resp.result != 0) return -1;
  WMS_INFO(" WMS set mt_message report event success ....!!! \n");
  return 0;
}

int iotapp_nexo_wms_send_ack(void) {
  if (iotapp_wms.handle == 0) {
    WMS_ERR("WMS Handle is not valid.\n");
    return -1;
  }
  wms_send_ack_req req{};
  req.transaction = iotapp_wms.transactionId;
  req.success = 1;
  // The message protocol (GSM/WCDMA when the format is not 0) is the
  // service's only one here.
  wms_std_resp resp{};
  if (send(WMS_SEND_ACK, &req, sizeof req, &resp, sizeof resp) != 0 || resp.result != 0) return -1;
  WMS_INFO("LWM2M_LOG: WMS mt_message ack sent.\n");
  return 0;
}

int nexo_wms_raw_read_msg(void) {
  auto *resp = static_cast<wms_raw_read_resp *>(calloc(1, sizeof(wms_raw_read_resp)));
  if (resp == nullptr) {
    WMS_ERR(" memory allocation failed in func :%s\n", __func__);
    return -1;
  }
  wms_raw_read_req req{};
  req.index = iotapp_wms.storageIndex;
  req.storage = static_cast<uint8_t>(iotapp_wms.storageType);
  const int32_t rc = send(WMS_RAW_READ, &req, sizeof req, resp, sizeof *resp);
  if (rc != 0) {
    WMS_ERR(" nexo_client_send_msg_sync failed in func :%s nexo_err :%d\n", __func__, static_cast<int>(rc));
    free(resp);
    return -1;
  }
  if (resp->resp.result != 0 || resp->data_len > sizeof resp->data) {
    free(resp);
    return -1;
  }
  WMS_INFO(" Tag type :%d\n", static_cast<int>(resp->tag));
  WMS_INFO(" Format :%d\n", 1);
  memcpy(iotapp_wms.data, resp->data, resp->data_len);
  iotapp_wms.dataLen = static_cast<uint16_t>(resp->data_len);
  iotapp_wms.present = 1;
  iotapp_wms.stored = 0;
  free(resp);
  return static_cast<int>(iotapp_wms.dataLen);
}

int iotapp_nexo_wms_set_smsc(const char *address) {
  if (address == nullptr || address[0] == '\0') {
    WMS_ERR("No data available to request for setting the smsc address.");
    return -1;
  }
  const size_t n = strlen(address);
  if (n >= 22) {
    WMS_ERR("Too large SMSC address.");
    return -1;
  }
  wms_set_smsc_req req{};
  req.digits_len = static_cast<uint32_t>(n);
  memcpy(req.digits, address, n);
  wms_std_resp resp{};
  const int32_t rc = send(WMS_SET_SMSC_ADDRESS, &req, sizeof req, &resp, sizeof resp);
  if (rc != 0 || resp.result != 0) {
    WMS_ERR("Failed to get the response of setting the smsc address from nexo nexo_err = %d.",
            static_cast<int>(rc != 0 ? rc : resp.error));
    return -1;
  }
  return 0;
}

char *iotapp_nexo_wms_get_smsc(void) {
  wms_get_smsc_resp resp{};
  const int32_t rc = send(WMS_GET_SMSC_ADDRESS, nullptr, 0, &resp, sizeof resp);
  if (rc != 0 || resp.resp.result != 0) {
    WMS_ERR("NEXO error while fetching SMSC address. error = %d", static_cast<int>(rc != 0 ? rc : resp.resp.error));
    return nullptr;
  }
  size_t n = resp.digits_len < 20 ? resp.digits_len : 20;
  char *text = static_cast<char *>(malloc(n + 1));
  if (text == nullptr) return nullptr;
  memcpy(text, resp.digits, n);
  text[n] = '\0';
  return text;
}

}  // extern "C"
