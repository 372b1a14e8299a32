// The RTC alarm service: the modem arms and cancels a wake-up alarm in the
// PMIC RTC (alarm 1) and is told when its time has come. The stored expiry
// is the only shared state, under one mutex.
#include "nexo_rtc_svc.h"

#include "f3_msg.h"
#include "pm.h"
#include "vekt.h"

namespace {
struct rtc_svc_state {
  bool ready;
  vekt_mutex_t mutex;
  uint32_t expiration = NEXO_RTC_NO_ALARM;
};
rtc_svc_state g;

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

int rtc_seconds(uint32_t *out) {
  pm_rtc_julian j{};
  int rc = pm_rtc_rw_cmd(1, &j);
  if (rc == PM_ERR_FLAG_SUCCESS) *out = pm_rtc_app_julian_to_secs(&j);
  return rc;
}
}  // namespace

// The service registers with the NEXO service framework and answers through
// it; both wait for the framework, so there is no handle to give yet.
extern "C" void *nexo_rtc_svc_init(void *os_params) {
  (void)os_params;
  return nullptr;
}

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
  int rc = pm_reset_rtc_alarm(1);
  F3_MSG_1(0, F3_LVL_MED, "nexo_rtc_svc: nexo_rtc_set_alarm_time: pm_reset_rtc_alarm returns %d", rc);
  if (rc != PM_ERR_FLAG_SUCCESS) return;
  uint32_t now = 0;
  if (rtc_seconds(&now) != PM_ERR_FLAG_SUCCESS) return;
  F3_MSG_1(0, F3_LVL_MED, "nexo_rtc_svc: nexo_rtc_set_alarm_time: RTC in seconds %u", now);
  pm_rtc_julian at{};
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
  store(NEXO_RTC_NO_ALARM);
}

extern "C" int nexo_rtc_svc_check_alarm(uint8_t *armed, uint8_t *expired) {
  uint32_t stored = NEXO_RTC_NO_ALARM;
  nexo_rtc_svc_stored_expiry(&stored);
  *armed = stored != NEXO_RTC_NO_ALARM;
  *expired = 0;
  uint32_t now = 0;
  int rc = rtc_seconds(&now);
  pm_rtc_julian j{};
  int rc2 = pm_rtc_alarm_rw_cmd(1, 1, &j);
  if (*armed && rc == PM_ERR_FLAG_SUCCESS && rc2 == PM_ERR_FLAG_SUCCESS && now >= pm_rtc_app_julian_to_secs(&j))
    *expired = 1;
  return rc | rc2;
}

// The broadcast waits for the service's registration with the NEXO service
// framework (its thread "NEXO_RTC_SVC"): it fails (-1), but an expired
// alarm is forgotten all the same.
extern "C" int nexo_rtc_svc_send_alarm_ind(uint32_t msg_id, uint32_t status) {
  F3_MSG_2(0, F3_LVL_MED, "nexo_rtc_svc:sending RTC alarm indication: indication_id = %d, status = %d", msg_id, status);
  int ret = -1;
  if (status == NEXO_RTC_STATUS_EXPIRED) store(NEXO_RTC_NO_ALARM);
  F3_MSG_1(0, F3_LVL_MED, "nexo_rtc_svc:sent RTC alarm indication: ret = %d", ret);
  return ret;
}

extern "C" int nexo_rtc_svc_stored_expiry(uint32_t *expiration) {
  lock();
  uint32_t e = g.expiration;
  unlock();
  if (expiration) *expiration = e;
  return e != NEXO_RTC_NO_ALARM;
}

extern "C" void nexo_rtc_svc_reset_state(void) { g = rtc_svc_state{}; }
