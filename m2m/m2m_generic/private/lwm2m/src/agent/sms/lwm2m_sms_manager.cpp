// The SMS manager: SMS API events to decoded records, one SMS task that
// sorts them, the APN activation and agent enable a firmware-update
// message asks for.
#define LWM2M_SRC "lwm2m_sms_manager"
#include "lwm2m_sms_manager.h"

#include <stdio.h>
#include <string.h>

#include <atomic>

#include "lwm2m_sms_complex.h"
#include "nimb_lwm2m.h"
#include "nimb_os.h"
#include "nimb_os_task.h"
#include "ostra_lwm2m_sms_push.h"
#include "ostra_lwm2m_utils_debug.h"
#include "tx_api.h"

namespace {

const lwm2m_sms_api_ops kNone = {};
std::atomic<const lwm2m_sms_api_ops *> g_ops{&kNone};

struct manager {
  uint32_t sms_handle;
  bool sms_open;
  bool pdp_open;
  NIMB_LWM2M_HANDLE lwm2m;
  char imei[21];
  char sw_version[64];
  uint8_t apn_class;
  nimb_os_mtx_t fa1_mutex;
  bool task_created;
  uint32_t messages;
  nimb_os_q_t queue;
  nimb_os_sem_t push_sem;
  nimb_task_record *task;
  char task_name[24];
};
manager g_m;
std::atomic<uint32_t> g_rx_count{0};
std::atomic<uint8_t> g_rx_paused{0};
// Records queued and not yet handled: the tests wait on it.
std::atomic<uint32_t> g_in_work{0};

void empty_event(void *, uint32_t, uint32_t, void *, void *) {}

const lwm2m_sms_api_ops *ops() { return g_ops.load(); }

nimb_os_mtx_t make_mutex(const char *name) {
  nimb_os_attr_t attr = nullptr;
  nimb_os_mtx_t m = nullptr;
  if (nimb_os_mtx_setAttrItem(&attr, 3, NIMB_OS_ATTR_CREATE, NIMB_OS_ITEM_KERNEL_NAME, NIMB_OS_MTX_ITEM_INHERIT, 0u,
                              reinterpret_cast<uint32_t>(name), 1u) != 0) {
    LWM2M_ERR("fa1_mutex setAttr FAIL");
    return nullptr;
  }
  if (nimb_os_mtx_init(&m, &attr) != 0) {
    LWM2M_ERR("fa1_mutex init FAIL");
    m = nullptr;
  }
  if (attr) nimb_os_mtx_setAttrItem(&attr, 1, NIMB_OS_ATTR_DELETE, 0u);
  return m;
}

void log_pdu(const uint8_t *pdu, uint32_t n) {
  char line[101];
  uint32_t at = 0;
  for (uint32_t i = 0; i < n; i++) {
    snprintf(line + at, sizeof line - at, "%02X", pdu[i]);
    at += 2;
    if (at == 100 || i + 1 == n) {
      LWM2M_DBG("PDU is %s", line);
      at = 0;
    }
  }
}

SmsRecord *decode(const uint8_t *pdu, uint32_t length, int32_t index) {
  auto *rec = static_cast<SmsRecord *>(nimb_os_calloc(1, sizeof(SmsRecord)));
  if (!rec) return nullptr;
  if (pdu) log_pdu(pdu, length);
  uint8_t wap = 0;
  pduToPayload(rec, pdu, length, &wap);
  // A WAP push carries its payload length; others none.
  if (!wap) rec->wap_length = 0;
  rec->storage_index = static_cast<int16_t>(index < 0 ? -1 : index);
  LWM2M_DBG("SMS from %s: %u characters", rec->sender, rec->data_length);
  return rec;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

// "FOTA_START:" and this device's IMEI, written as hexadecimal text.
bool is_fota_trigger(const SmsRecord *r) {
  if (r->alphabet != SMS_ALPHA_GSM7) return false;
  uint32_t n = r->data_length;
  if (n == 0 || n % 2) return false;
  char bytes[SMS_DATA_SIZE / 2 + 1] = {};
  for (uint32_t i = 0; i < n / 2; i++)
    bytes[i] = static_cast<char>(hex_value(static_cast<char>(r->data[2 * i])) << 4 |
                                 hex_value(static_cast<char>(r->data[2 * i + 1])));
  const char kPrefix[] = "FOTA_START:";
  if (n / 2 < sizeof kPrefix - 1 || memcmp(bytes, kPrefix, sizeof kPrefix - 1) != 0) return false;
  size_t rest = n / 2 - (sizeof kPrefix - 1);
  return g_m.imei[0] && rest == strlen(g_m.imei) && memcmp(bytes + sizeof kPrefix - 1, g_m.imei, rest) == 0;
}

void handle(SmsRecord *r) {
  if (is_fota_trigger(r)) {
    lwm2m_sms_manager_delete(r->storage_index);
    if (lwm2m_sms_accepted()) lwm2m_sms_manager_activate_apn();
    return;
  }
  char text[SMS_DATA_SIZE] = {};
  if (r->alphabet == SMS_ALPHA_GSM7) memcpy(text, r->data, r->data_length);
  if (lwm2m_sms_check_complex(text, "F01,")) {
    lwm2m_sms_manager_delete(r->storage_index);
    if (lwm2m_sms_accepted()) lwm2m_sms_manager_activate_apn();
    return;
  }
  if (lwm2m_sms_check_complex(text, "FA1,")) {
    lwm2m_sms_manager_delete(r->storage_index);
    return;
  }
  int32_t handles[1] = {-1};
  uint32_t count = 1;
  if (!r->sender[0] || !ostra_lwm2m_sms_push_match(r->sender, handles, &count)) {
    LWM2M_LOG("SMS from %s not whitelisted: left in storage", r->sender[0] ? r->sender : "?");
    return;
  }
  if (r->alphabet == SMS_ALPHA_UCS2) {
    LWM2M_LOG("UCS2 SMS not queued");
    return;
  }
  lwm2m_sms_manager_delete(r->storage_index);
  if (r->wap_length)
    SMS_push_add(handles[0], SMS_PUSH_BINARY, r->data, r->wap_length);
  else if (r->alphabet == SMS_ALPHA_8BIT)
    SMS_push_add(handles[0], SMS_PUSH_BINARY, r->data, r->data_length);
  else
    SMS_push_add(handles[0], SMS_PUSH_HEX_TEXT, r->data, r->data_length);
}

void lwm2m_sms_task(ULONG) {
  for (;;) {
    SmsRecord *r = nullptr;
    if (nimb_os_q_rx(g_m.queue, &r, TX_WAIT_FOREVER) != 0) continue;
    if (!r) continue;
    nimb_os_sem_get(g_m.push_sem, TX_WAIT_FOREVER);
    handle(r);
    nimb_os_free(r);
    nimb_os_sem_put(g_m.push_sem);
    g_in_work.fetch_sub(1);
  }
}

bool make_task() {
  nimb_os_attr_t attr = nullptr;
  uint32_t r = nimb_os_q_setAttrItem(&attr, 4, NIMB_OS_ATTR_CREATE, NIMB_OS_ITEM_KERNEL_NAME, NIMB_OS_Q_ITEM_WORDS,
                                     NIMB_OS_Q_ITEM_BUFFER_SIZE, 0u, reinterpret_cast<uint32_t>("SMSTaskQueue"), 1u,
                                     1200u);
  if (r != 0) {
    LWM2M_ERR("SMSTask : Create queue attributes failed; error %d", (int)r);
    return false;
  }
  r = nimb_os_q_init(&g_m.queue, &attr);
  nimb_os_q_setAttrItem(&attr, 1, NIMB_OS_ATTR_DELETE, 0u);
  if (r != 0 || !g_m.queue) {
    LWM2M_ERR("SMSTask : Queue init failed; error %d", (int)r);
    g_m.queue = nullptr;
    return false;
  }
  attr = nullptr;
  if (nimb_os_sem_setAttrItem(&attr, 3, NIMB_OS_ATTR_CREATE, NIMB_OS_ITEM_KERNEL_NAME, NIMB_OS_SEM_ITEM_COUNT, 0u,
                              reinterpret_cast<uint32_t>("smsPushSem"), 1u) != 0 ||
      nimb_os_sem_init(&g_m.push_sem, &attr) != 0) {
    LWM2M_ERR("Could not init SMS event. Exit");
    if (attr) nimb_os_sem_setAttrItem(&attr, 1, NIMB_OS_ATTR_DELETE, 0u);
    return false;
  }
  nimb_os_sem_setAttrItem(&attr, 1, NIMB_OS_ATTR_DELETE, 0u);
  snprintf(g_m.task_name, sizeof g_m.task_name, "ChSMS_Task%u", (unsigned)g_m.messages);
  r = nimb_os_task_create(&g_m.task, g_m.task_name, lwm2m_sms_task, 0, 32768, 231, 231);
  if (r != 0) {
    LWM2M_ERR("Thread creation failed; error %d", (int)r);
    return false;
  }
  return true;
}

void enable_cb_none(void *, uint32_t, uint32_t, void *, void *) {}

}  // namespace

extern "C" void lwm2m_sms_manager_ops_set(const lwm2m_sms_api_ops *o) { g_ops.store(o ? o : &kNone); }

extern "C" int32_t lwm2m_sms_manager_init(const uint8_t *apn_class) {
  if (apn_class) g_m.apn_class = *apn_class;
  const lwm2m_sms_api_ops *o = ops();
  if (!o->device_info)
    LWM2M_ERR("Info init FAIL");
  else if (o->device_info(13, g_m.imei, sizeof g_m.imei) == 0)
    LWM2M_LOG("Device IMEI is %s", g_m.imei);
  else
    LWM2M_ERR("getImei FAIL");
  if (o->device_info && o->device_info(2, g_m.sw_version, sizeof g_m.sw_version) == 0) {
    char *eol = strstr(g_m.sw_version, "\r\n");
    if (eol) *eol = 0;
    LWM2M_LOG("SW VERSION is %s", g_m.sw_version);
  } else {
    LWM2M_ERR("SW VERSION FAIL");
  }
  lwm2m_sms_complex_set_device(g_m.imei, g_m.sw_version);
  if (!g_m.fa1_mutex) g_m.fa1_mutex = make_mutex("fa1_mutex");
  lwm2m_sms_complex_set_mutex(g_m.fa1_mutex);
  if (!o->init || o->init(&g_m.sms_handle, lwm2m_sms_manager_callback, nullptr) != 0) {
    LWM2M_ERR("nimb_sms_init failed");
    return -1;
  }
  g_m.sms_open = true;
  LWM2M_LOG("nimb_sms_init succeeded");
  if (o->enable_ind && o->enable_ind(g_m.sms_handle, LWM2M_SMS_EV_INCOMING) == 0)
    LWM2M_LOG("NIMB_SMS_INCOMING_IND enabled");
  for (uint8_t c = 0; c < LWM2M_SMS_CLASSES; c++) {
    uint8_t storage = 0, action = 0;
    if (o->get_route && o->get_route(g_m.sms_handle, c, &storage, &action) == 0 && o->set_route) {
      o->set_route(g_m.sms_handle, c, storage, action);
      LWM2M_DBG("*******nimb_lwm2m_init storage:%d, action:%d", storage, action);
    }
  }
  g_m.pdp_open = o->pdp_init && o->pdp_init() == 0;
  if (nimb_lwm2m_init(&g_m.lwm2m, enable_cb_none, nullptr) == 1)
    LWM2M_LOG("nimb_lwm2m_init succeeded");
  else
    LWM2M_ERR("nimb_lwm2m_init FAIL");
  (void)empty_event;
  return 0;
}

extern "C" void lwm2m_sms_manager_callback(uint32_t, uint32_t event, const void *response, void *) {
  if (!response) {
    LWM2M_ERR("*******ERROR: event %d has resp_struct = NULL", (int)event);
    return;
  }
  const lwm2m_sms_api_ops *o = ops();
  switch (event) {
    case LWM2M_SMS_EV_INCOMING: {
      const auto *in = static_cast<const lwm2m_sms_incoming *>(response);
      LWM2M_LOG("## MESSAGE RECEIVED: storage %d, index %ld, PDU len %ld, transactionID: %ld", in->storage,
                (long)in->index, (long)in->pdu_length, (long)in->transaction);
      if (!g_rx_paused.load()) g_rx_count.fetch_add(1);
      if (in->index < 0) {
        SmsRecord *r = decode(in->pdu, in->pdu_length, -1);
        if (in->transaction >= 0 && o->ack) {
          int32_t ar = o->ack(g_m.sms_handle, in->transaction);
          LWM2M_DBG("Ack request res %d, transactionID: %ld", (int)ar, (long)in->transaction);
        }
        startTask(r);
      } else {
        int32_t sr = o->set_storage ? o->set_storage(g_m.sms_handle, in->storage) : -1;
        LWM2M_DBG("nimb_sms_set_storage() result is %d", (int)sr);
        LWM2M_DBG("Read request of stored SMS (storage=%d,index=%d)", in->storage, (int)in->index);
        int32_t rr = o->read ? o->read(g_m.sms_handle, in->index) : -1;
        LWM2M_DBG("nimb_sms_read() result is %d", (int)rr);
      }
      break;
    }
    case LWM2M_SMS_EV_READ_RESP: {
      const auto *rd = static_cast<const lwm2m_sms_read_resp *>(response);
      LWM2M_LOG("## MESSAGE READ RESP: err %d, index %ld, PDU len %ld, tag: %d", (int)rd->error, (long)rd->index,
                (long)rd->pdu_length, rd->tag);
      if (rd->error == 0) startTask(decode(rd->pdu, rd->pdu_length, rd->index));
      break;
    }
    case LWM2M_SMS_EV_ACK_RESP:
      LWM2M_DBG("ACK RESP");
      break;
    case LWM2M_SMS_EV_DELETE_RESP:
      LWM2M_DBG("DELETE RESP");
      break;
    default:
      LWM2M_ERR("Unexpected callback (%d)", (int)event);
      break;
  }
}

extern "C" int32_t startTask(SmsRecord *record) {
  if (!record) {
    LWM2M_ERR("NULL SMS struct. Nothing to do");
    return -1;
  }
  if (!g_m.task_created) {
    if (!make_task()) {
      nimb_os_free(record);
      return -1;
    }
    g_m.task_created = true;
  }
  LWM2M_DBG("SMSTask : SENDING A MESSAGE!!!");
  g_in_work.fetch_add(1);
  uint32_t r = nimb_os_q_tx(g_m.queue, &record, TX_NO_WAIT, 0);
  if (r != 0) {
    LWM2M_ERR("Send message to SMSTask queue failed; error %d", (int)r);
    g_in_work.fetch_sub(1);
    nimb_os_free(record);
    return -1;
  }
  g_m.messages++;
  return 0;
}

extern "C" void lwm2m_sms_manager_enable_lwm2m(void) {
  NIMB_LWM2M_ENABLE_PARAMS_T p = {0, g_m.apn_class, 15, 20, 0};
  LWM2M_LOG("ENABLE: apnclass=%d guardRequestEventSecs=%d guardReleaseEventSecs=%d mode=%d", p.apn_class,
            p.guard_request_s, p.guard_release_s, p.mode);
  if (g_m.lwm2m && nimb_lwm2m_enable(g_m.lwm2m, &p) == 1)
    LWM2M_LOG("nimb_lwm2m_enable succeeded");
  else
    LWM2M_ERR("nimb_lwm2m_enable FAIL");
}

extern "C" void lwm2m_sms_manager_activate_apn(void) {
  const lwm2m_sms_api_ops *o = ops();
  if (!g_m.pdp_open || !o->pdp_cid || !o->pdp_status || !o->pdp_activate) {
    LWM2M_ERR("pdpHandle NOT VALID");
    return;
  }
  uint8_t cid = 0;
  if (o->pdp_cid(g_m.apn_class, &cid) != 0) {
    LWM2M_ERR("Failed to get cid for APN class %d", g_m.apn_class);
    return;
  }
  uint8_t st = 0;
  if (o->pdp_status(cid, &st) != 0) {
    LWM2M_ERR("Failed to get the PDP status for cid %d", cid);
    return;
  }
  LWM2M_DBG("pdp_status for cid %d is: %d", cid, st);
  if (st == 1) {
    lwm2m_sms_manager_enable_lwm2m();
    return;
  }
  int32_t version = -1;
  uint8_t ip = LWM2M_SMS_IP_V4V6;
  if (!o->pdp_ip_version || o->pdp_ip_version(cid, &version) != 0) {
    LWM2M_ERR("Failed to get PDP type, using IPV4V6 type as default");
  } else if (version == LWM2M_SMS_IP_V4 || version == LWM2M_SMS_IP_V6 || version == LWM2M_SMS_IP_V4V6) {
    ip = static_cast<uint8_t>(version);
  } else {
    LWM2M_ERR("Could not get IP version, using IPV4V6 as default");
  }
  char apn[33] = {};
  if (!o->pdp_apn || o->pdp_apn(cid, apn, sizeof apn) != 0) {
    LWM2M_ERR("Failed to get APN for cid %d", cid);
    return;
  }
  LWM2M_LOG("Activating APN %s for cid %d", apn, cid);
  if (o->pdp_activate(cid, apn, ip) != 0) LWM2M_ERR("Failed to activate APN for cid %d", cid);
}

extern "C" void lwm2m_sms_manager_pdp_callback(uint32_t event, uint8_t cid) {
  if (event == LWM2M_PDP_EV_ACTIVATED) {
    lwm2m_sms_manager_enable_lwm2m();
    return;
  }
  LWM2M_DBG("PDP event %d for cid %d", (int)event, cid);
}

extern "C" void lwm2m_sms_manager_delete(int32_t index) {
  if (index < 0) {
    LWM2M_DBG("no need to delete SMS");
    return;
  }
  LWM2M_DBG("Delete request of stored SMS (index=%d)", (int)index);
  const lwm2m_sms_api_ops *o = ops();
  int32_t r = o->remove ? o->remove(g_m.sms_handle, index) : -1;
  LWM2M_DBG("nimb_sms_delete() result is %d", (int)r);
}

extern "C" uint32_t lwm2m_sms_get_rx_count(void) { return g_rx_count.load(); }
extern "C" void lwm2m_sms_reset_rx_count(void) { g_rx_count.store(0); }
extern "C" void lwm2m_sms_set_rx_count_paused(uint8_t paused) { g_rx_paused.store(paused ? 1 : 0); }

extern "C" void lwm2m_sms_manager_drain(void) {
  while (g_in_work.load() != 0) tx_thread_sleep(1);
}

extern "C" void lwm2m_sms_manager_reset_state(void) {
  if (g_m.task) nimb_os_task_delete(g_m.task);
  if (g_m.queue) nimb_os_q_deinit(g_m.queue);
  if (g_m.push_sem) nimb_os_sem_deinit(g_m.push_sem);
  if (g_m.fa1_mutex) nimb_os_mtx_deinit(g_m.fa1_mutex);
  g_m = manager{};
  lwm2m_sms_complex_set_mutex(nullptr);
  g_rx_count.store(0);
  g_rx_paused.store(0);
  g_in_work.store(0);
}
