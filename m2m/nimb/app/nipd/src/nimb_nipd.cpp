// Non-IP data calls over the data-service API. Each cid has at most one
// call; its data-service handle carries the nimb handle that activated it,
// which hears of the call's events and the data it receives.
#include "nimb_nipd.h"

#include <string.h>

#include "f3_msg.h"
#include "net_dss.h"
#include "nimb_os.h"
#include "nimb_pdp.h"
#include "tx_api.h"
#include "zubo_dss.h"

#define NIPD_TRACE(fmt) F3_MSG(F3_SSID_DFLT, F3_LVL_LOW, fmt)
#define NIPD_TRACE_1(fmt, a) F3_MSG_1(F3_SSID_DFLT, F3_LVL_LOW, fmt, a)

struct nimb_nipd_record {
  nimb_nipd_cb callback;
  void *user_data;
  uint32_t reserved;
};

namespace {

constexpr uint8_t kNoCid = 255;
constexpr uint8_t kExceptionData = 2;

struct cid_entry {
  uint8_t state;
  uint8_t exception;
  zubo_DSS_Hndl dss;
};
cid_entry g_cids[NIMB_NIPD_CIDS];

uint8_t cid_of(zubo_DSS_Hndl dss) {
  if (!dss) return kNoCid;
  for (uint8_t c = 0; c < NIMB_NIPD_CIDS; c++)
    if (g_cids[c].dss == dss) return c;
  return kNoCid;
}

void tell(nimb_nipd_handle h, uint32_t event, const void *data, uint32_t length, uint8_t cid) {
  if (h && h->callback) h->callback(h, event, data, length, cid, h->user_data);
}

}  // namespace

// On the data-call layer's thread.
extern "C" void _nimb_kx_base_nipd_event_cb(zubo_DSS_Hndl dss, void *user, int32_t event, dss_evt_payload *payload) {
  auto h = static_cast<nimb_nipd_handle>(user);
  const uint8_t cid = cid_of(dss);
  switch (event) {
  case DSS_EVT_NET_IS_CONN:
    if (cid < NIMB_NIPD_CIDS) g_cids[cid].state = 1;
    tell(h, NIMB_NIPD_EVENT_UP, nullptr, 0, cid);
    break;
  case DSS_EVT_NET_NO_NET:
  case DSS_EVT_NET_DELADDR:
    tell(h, NIMB_NIPD_EVENT_DOWN, nullptr, 0, cid);
    zubo_DSS_Rel_Data_Srvc_Hndl(dss);
    if (cid < NIMB_NIPD_CIDS) g_cids[cid] = cid_entry{};
    break;
  case DSS_EVT_NIPD_DL_DATA:
    if (payload && payload->data) tell(h, NIMB_NIPD_EVENT_DATA, payload->data, payload->length, cid);
    break;
  default: break;
  }
}

namespace {

void net_event(zubo_DSS_Hndl dss, void *user, int32_t event, dss_evt_payload *payload, int32_t) {
  _nimb_kx_base_nipd_event_cb(dss, user, event, payload);
}

bool set_param(zubo_DSS_Hndl dss, uint8_t id, const void *text, int32_t value) {
  netmgr_param_info p{text, value};
  return zubo_DSS_Set_Data_Call_Param(dss, id, &p) == 0;
}

int32_t _nimb_nipd_act_deact(nimb_nipd_handle h, uint8_t cid, const char *username, const char *password,
                             uint8_t exception, bool up) {
  if (!up) {
    if (cid < NIMB_NIPD_CIDS && g_cids[cid].dss) zubo_DSS_Stop_Data_Call(g_cids[cid].dss);
    return 1;
  }
  char apn[151] = {};
  uint32_t pdp_type = 0;
  // The modem's profile numbered cid must be a non-IP one with an APN.
  const int32_t read = nimb_pdp_profile_apn_type(cid, apn, &pdp_type);
  if (read != 0 || !apn[0] || pdp_type != NIMB_NIPD_PDP_TYPE_NONIP) {
    NIPD_TRACE(" _nimb_init_dss returned with an ERROR");
    return 0;
  }
  if (_nimb_init_dss() != 1) return 0;
  zubo_DSS_Hndl dss = 0;
  while (zubo_DSS_Get_Data_Srvc_Hndl(net_event, h, &dss) != 0) {
    NIPD_TRACE("zubo_DSS_Get_Data_Srvc_Hndl ERR");
    tx_thread_sleep(50);
  }
  if (!dss) return 0;
  // The data received comes through the non-IP callback, not the event one.
  zubo_DSS_Nipd_Register_Callback(dss, h, _nimb_kx_base_nipd_event_cb);
  set_param(dss, NETMGR_PARAM_TECHNOLOGY, nullptr, 0);
  set_param(dss, NETMGR_PARAM_EXT_TECH_PREF, nullptr, 1);
  bool exception_set = false;
  if (exception) exception_set = set_param(dss, NETMGR_PARAM_MO_EXCEPTION, nullptr, 2);
  set_param(dss, NETMGR_PARAM_APN, apn, static_cast<int32_t>(strlen(apn)));
  if (username) set_param(dss, NETMGR_PARAM_USERNAME, username, static_cast<int32_t>(strlen(username)));
  if (password) set_param(dss, NETMGR_PARAM_PASSWORD, password, static_cast<int32_t>(strlen(password)));
  // A handle not kept for the cid would never be released, and the wait
  // above for a free one has no limit.
  if (!set_param(dss, NETMGR_PARAM_PROFILE_3GPP, nullptr, cid) || cid >= NIMB_NIPD_CIDS) {
    zubo_DSS_Rel_Data_Srvc_Hndl(dss);
    return 0;
  }
  g_cids[cid].dss = dss;
  g_cids[cid].exception = exception_set ? 1 : 0;
  return zubo_DSS_Start_Data_Call(dss) == 0 ? 1 : 0;
}

}  // namespace

extern "C" int32_t nimb_nipd_init(nimb_nipd_handle *handle, nimb_nipd_cb callback, void *user_data) {
  if (!handle) return -1;
  auto h = static_cast<nimb_nipd_handle>(nimb_os_calloc(1, sizeof(nimb_nipd_record)));
  *handle = h;
  if (!h) return 0;
  h->callback = callback;
  h->user_data = user_data;
  return 1;
}

extern "C" int32_t nimb_nipd_deinit(nimb_nipd_handle handle) {
  if (!handle) return 0;
  nimb_os_free(handle);
  return 1;
}

extern "C" int32_t nimb_nipd_activate(nimb_nipd_handle handle, uint8_t cid, const char *username,
                                      const char *password, uint8_t exception) {
  return _nimb_nipd_act_deact(handle, cid, username, password, exception, true);
}

extern "C" int32_t nimb_nipd_deactivate(nimb_nipd_handle handle, uint8_t cid) {
  return _nimb_nipd_act_deact(handle, cid, nullptr, nullptr, 0, false);
}

extern "C" int32_t nimb_nipd_send(nimb_nipd_handle, uint8_t cid, const void *data, uint32_t length) {
  if (cid >= NIMB_NIPD_CIDS || !g_cids[cid].dss) return -1;
  return zubo_DSS_Nipd_Send(g_cids[cid].dss, data, length, g_cids[cid].exception ? kExceptionData : 0) == 0 ? 1 : 0;
}

extern "C" int32_t _nimb_nipd_get_status_cid(nimb_nipd_handle, uint8_t cid, uint8_t *state) {
  if (cid >= NIMB_NIPD_CIDS) return -1;
  if (state) *state = g_cids[cid].state;
  return 1;
}
