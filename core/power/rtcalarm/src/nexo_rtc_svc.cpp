// The RTC alarm service: the modem arms and cancels a wake-up alarm in the
// PMIC RTC (alarm 1) and is told when its time has come. The stored expiry
// is the only shared state, under one mutex.
#include "nexo_rtc_svc.h"

#include "f3_msg.h"
#include "memheap.h"
#include "nexo_rtc_service_v01.h"
#include "pm.h"
#include "vekt.h"

namespace {
// The expiry is kept as the modem sent it, in seconds from the time of the request, so it can't be
// compared with the clock. It serves to tell whether an alarm is armed; the due time itself is
// read back from the PMIC.
struct rtc_svc_state {
  bool ready;
  vekt_mutex_t mutex;
  uint32_t expiration = NEXO_RTC_NO_ALARM;
  nexo_csi_service_handle handle;
};
rtc_svc_state g;

// The first call makes the mutex, and ready is tested without protection, so that call must not
// run beside another. nexo_rtc_svc_init makes it before it registers the handlers.
void lock() {
  if (!g.ready) {
    vekt_pimutex_init(&g.mutex);
    g.ready = true;
  }
  vekt_pimutex_lock(&g.mutex);
}
void unlock() { vekt_pimutex_unlock(&g.mutex); }

void store(uint32_t expiration) {
  lock();
  g.expiration = expiration;
  unlock();
}

// Writes *out only on success, so callers must check the result before they use the seconds.
int rtc_seconds(uint32_t *out) {
  pm_rtc_julian j{};
  int rc = pm_rtc_rw_cmd(1, &j);
  if (rc == PM_ERR_FLAG_SUCCESS) *out = pm_rtc_app_julian_to_secs(&j);
  return rc;
}

// The set request's failed send has a log line of its own.
uint32_t send(nexo_csi_req_handle req, uint32_t msg_id, const void *resp, uint32_t len, bool set) {
  const uint32_t rc = nexo_csi_send_resp(req, msg_id, resp, len);
  if (rc == NEXO_CSI_NO_ERR) return NEXO_CSI_CB_NO_ERR;
  if (set)
    F3_MSG_1(0, F3_LVL_ERROR, "nexo_rtc_svc:nexo_rtc_set_alarm_time: nexo_csi_send_resp returned error: %d\n", rc);
  else
    F3_MSG_1(0, F3_LVL_ERROR, "nexo_rtc_svc:nexo_csi_send_resp returned error: %d\n", rc);
  return NEXO_CSI_CB_INTERNAL_ERR;
}

uint32_t on_set(void *, nexo_csi_req_handle req, uint32_t msg_id, void *st, uint32_t len, void *) {
  nexo_rtc_alarm_resp r{};
  // A request of the wrong length is passed on as null, so the modem still gets an answer, with
  // the failed status, and the payload is never read as a struct it doesn't fill.
  nexo_rtc_svc_set_alarm(len == sizeof(nexo_rtc_set_alarm_req) ? static_cast<nexo_rtc_set_alarm_req *>(st) : nullptr,
                         &r);
  return send(req, msg_id, &r, sizeof r, true);
}

uint32_t on_delete(void *, nexo_csi_req_handle req, uint32_t msg_id, void *, uint32_t, void *) {
  nexo_rtc_alarm_resp r{};
  nexo_rtc_svc_delete_alarm(&r);
  return send(req, msg_id, &r, sizeof r, false);
}

// Answers with result and error 0 and touches neither the alarm nor the stored expiry.
uint32_t on_third(void *, nexo_csi_req_handle req, uint32_t msg_id, void *, uint32_t, void *) {
  nexo_rtc_third_resp r{};
  return send(req, msg_id, &r, sizeof r, false);
}

uint32_t on_connect(nexo_csi_client_handle client, void *, void **connection) {
  if (!connection) return NEXO_CSI_CB_CONN_REFUSED;
  // The connection's record is a heap block that holds the client's handle. It belongs to the
  // connection until on_disconnect frees it.
  auto *rec = static_cast<nexo_csi_client_handle *>(sys_calloc(1, sizeof(nexo_csi_client_handle)));
  if (!rec) return NEXO_CSI_CB_NO_MEM;
  *rec = client;
  *connection = rec;
  return NEXO_CSI_CB_NO_ERR;
}

void on_disconnect(void *connection, void *) { sys_free(connection); }

const nexo_csi_req_handler_entry kHandlers[] = {
    {NEXO_RTC_SET_ALARM, 1, 0, on_set}, {NEXO_RTC_DELETE_ALARM, 1, 0, on_delete}, {NEXO_RTC_THIRD, 1, 0, on_third}};

}  // namespace

extern "C" const nexo_idl_service_object *rtc_service_object_v01(uint32_t major, uint32_t minor, uint32_t library) {
  if (major != 1 || minor != 0 || library != 6) return nullptr;
  return &rtc_service_v01::kObject;
}

extern "C" nexo_csi_service_handle nexo_rtc_svc_init(const nexo_csi_os_params *os_params) {
  const nexo_idl_service_object *object = rtc_service_object_v01(1, 0, 6);
  if (!object || !os_params) return 0;
  lock();  // the mutex is made here, on the service's thread, before any request
  unlock();
  nexo_csi_options opts{};
  opts.options_set = NEXO_CSI_OPT_INSTANCE_ID | NEXO_CSI_OPT_REQ_HANDLER_CB;
  opts.instance_id = NEXO_RTC_INSTANCE;
  opts.req_handler_tbl = kHandlers;
  opts.req_handler_tbl_entries = sizeof kHandlers / sizeof kHandlers[0];
  nexo_csi_service_handle h = 0;
  // The handle is kept only after a successful registration. Until then g.handle is 0 and
  // nexo_rtc_svc_send_alarm_ind returns -1 without a send.
  if (nexo_csi_register(object, on_connect, on_disconnect, nullptr, nullptr, os_params, &opts, &h) != 0) return 0;
  g.handle = h;
  return h;
}

extern "C" nexo_csi_service_handle rtc_svc_register(const nexo_csi_os_params *os_params) {
  return nexo_rtc_svc_init(os_params);
}
extern "C" int rtc_svc_broadcast_ind(uint32_t msg_id, uint32_t value) {
  return nexo_rtc_svc_send_alarm_ind(msg_id, value);
}
extern "C" int rtc_svc_alarm_status(uint8_t *armed, uint8_t *expired) { return nexo_rtc_svc_check_alarm(armed, expired); }

// The answer starts out as failed, so every early return below reports a failure without further
// code. Result and error stay 0 even then: the status alone tells the modem how the request went.
extern "C" void nexo_rtc_svc_set_alarm(const nexo_rtc_set_alarm_req *req, nexo_rtc_alarm_resp *resp) {
  *resp = nexo_rtc_alarm_resp{0, 0, NEXO_RTC_STATUS_FAILED};
  if (!req) {
    F3_MSG(0, F3_LVL_ERROR, "nexo_rtc_svc: nexo_rtc_set_alarm_time: req_msg NULL");
    return;
  }
  if (req->expiration == 0) {
    F3_MSG(0, F3_LVL_ERROR, "nexo_rtc_svc: nexo_rtc_set_alarm_time: expiration time must be greater then zero");
    return;
  }
  // The old alarm is cleared before the new time is worked out and written, and a failed reset
  // ends the request with the PMIC's alarm time not rewritten.
  int rc = pm_reset_rtc_alarm(1);
  F3_MSG_1(0, F3_LVL_MED, "nexo_rtc_svc: nexo_rtc_set_alarm_time: pm_reset_rtc_alarm returns %d", rc);
  if (rc != PM_ERR_FLAG_SUCCESS) return;
  uint32_t now = 0;
  if (rtc_seconds(&now) != PM_ERR_FLAG_SUCCESS) return;
  F3_MSG_1(0, F3_LVL_MED, "nexo_rtc_svc: nexo_rtc_set_alarm_time: RTC in seconds %u", now);
  pm_rtc_julian at{};
  // The PMIC wants a calendar time, so the delay is added to the clock first. With the clock at
  // 1000 and a request of 60, the alarm is set for 1060, while the stored expiry below is 60.
  pm_rtc_app_rtc_secs_to_julian(now + req->expiration, &at);
  rc = pm_rtc_alarm_rw_cmd(0, 1, &at);
  F3_MSG_1(0, F3_LVL_MED, "nexo_rtc_svc: nexo_rtc_set_alarm_time: pm_rtc_alarm_rw_cmd returns %d", rc);
  // An alarm the PMIC did not take is no alarm: the modem is told so and
  // nothing is stored, or it would wait for a wake-up that never comes.
  if (rc != PM_ERR_FLAG_SUCCESS) return;
  store(req->expiration);
  resp->status = NEXO_RTC_STATUS_SET;
}

extern "C" void nexo_rtc_svc_delete_alarm(nexo_rtc_alarm_resp *resp) {
  int rc = pm_reset_rtc_alarm(1);
  F3_MSG_1(0, F3_LVL_MED, "nexo_rtc_svc: nexo_rtc_del_alarm_time() pm_reset_rtc_alarm returns %d", rc);
  *resp = nexo_rtc_alarm_resp{0, 0, rc == PM_ERR_FLAG_SUCCESS ? NEXO_RTC_STATUS_DELETED : NEXO_RTC_STATUS_FAILED};
  // The stored expiry is dropped whatever the reset returned, so after a delete
  // nexo_rtc_svc_check_alarm reports neither armed nor expired, even when the answer says failed.
  store(NEXO_RTC_NO_ALARM);
}

extern "C" int nexo_rtc_svc_check_alarm(uint8_t *armed, uint8_t *expired) {
  uint32_t stored = NEXO_RTC_NO_ALARM;
  // This call takes and releases the lock itself, so the lock is not held during the PMIC reads
  // that follow.
  nexo_rtc_svc_stored_expiry(&stored);
  *armed = stored != NEXO_RTC_NO_ALARM;
  *expired = 0;
  uint32_t now = 0;
  int rc = rtc_seconds(&now);
  pm_rtc_julian j{};
  int rc2 = pm_rtc_alarm_rw_cmd(1, 1, &j);
  // All the conditions are needed: without a stored expiry, an old time left in the PMIC would
  // count as expired, and after a failed read the times mean nothing. The moment itself counts, so
  // an alarm for 1060 has expired when the clock reads 1060.
  if (*armed && rc == PM_ERR_FLAG_SUCCESS && rc2 == PM_ERR_FLAG_SUCCESS && now >= pm_rtc_app_julian_to_secs(&j))
    *expired = 1;
  // Two different error codes merge into one value here, so a caller can't tell from it which read
  // failed.
  return rc | rc2;
}

// An expired alarm is forgotten even when no client heard of it: it has
// rung, and the next check must not ring it again.
extern "C" int nexo_rtc_svc_send_alarm_ind(uint32_t msg_id, uint32_t status) {
  F3_MSG_2(0, F3_LVL_MED, "nexo_rtc_svc:sending RTC alarm indication: indication_id = %d, status = %d", msg_id, status);
  nexo_rtc_alarm_ind ind{0, 0, status};
  const int ret = g.handle ? (int)nexo_csi_send_broadcast_ind(g.handle, msg_id, &ind, sizeof ind) : -1;
  // The expiry is cleared after the broadcast and regardless of its result. An indication with
  // another status leaves the alarm armed.
  if (status == NEXO_RTC_STATUS_EXPIRED) store(NEXO_RTC_NO_ALARM);
  F3_MSG_1(0, F3_LVL_MED, "nexo_rtc_svc:sent RTC alarm indication: ret = %d", ret);
  return ret;
}

extern "C" int nexo_rtc_svc_stored_expiry(uint32_t *expiration) {
  lock();
  // The value is copied once under the lock, so the returned flag and *expiration agree even if
  // another thread stores a new expiry meanwhile. A null pointer is allowed when the flag is
  // enough.
  uint32_t e = g.expiration;
  unlock();
  if (expiration) *expiration = e;
  return e != NEXO_RTC_NO_ALARM;
}

// This also clears ready and the handle, so the next lock() makes the mutex anew. No thread may
// hold or wait for the mutex at this point.
extern "C" void nexo_rtc_svc_reset_state(void) { g = rtc_svc_state{}; }
