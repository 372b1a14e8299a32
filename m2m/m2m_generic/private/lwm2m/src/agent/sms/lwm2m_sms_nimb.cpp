// The SMS manager's SMS API and device services in the image.
#define LWM2M_SRC "lwm2m_sms_nimb"
#include "lwm2m_sms_nimb.h"

#include <stdio.h>
#include <string.h>

#include <atomic>

#include "lwm2m_sms_wms_client.h"
#include "nimb_info.h"
#include "nimb_pdp.h"
#include "ostra_lwm2m_utils_debug.h"

namespace {

std::atomic<nimb_pdp_handle> g_pdp{nullptr};

int32_t device_info(uint32_t item, char *out, uint32_t size) {
  nimb_info_handle h = nullptr;
  if (!out || size == 0 || nimb_info_init(&h) != 1) return -1;
  const char *text = nullptr;
  const bool read = nimb_info_get(h, item, &text) == 1 && text;
  if (read) snprintf(out, size, "%s", text);
  nimb_info_deinit(h);
  return read ? 0 : -1;
}

void on_pdp(nimb_pdp_handle, uint32_t event, uint8_t cid, void *) {
  lwm2m_sms_manager_pdp_callback(event == NIMB_PDP_UP ? LWM2M_PDP_EV_ACTIVATED : event, cid);
}

int32_t pdp_init() {
  if (g_pdp.load()) return 0;
  nimb_pdp_handle h = nullptr;
  if (nimb_pdp_init(&h, on_pdp, nullptr) != 1 || !h) return -1;
  nimb_pdp_handle none = nullptr;
  if (!g_pdp.compare_exchange_strong(none, h)) nimb_pdp_deinit(h);
  return 0;
}

int32_t pdp_cid(uint8_t apn_class, uint8_t *cid) {
  return nimb_pdp_apnclass2cid(g_pdp.load(), apn_class, cid) == 1 ? 0 : -1;
}

int32_t pdp_status(uint8_t cid, uint8_t *state) { return nimb_pdp_get_status(g_pdp.load(), cid, state) == 1 ? 0 : -1; }

// The profile's PDP types: 0 IPv4, 2 IPv6, 3 IPv4v6 (1, PPP, has no IP
// version of its own).
int32_t pdp_ip_version(uint8_t cid, int32_t *version) {
  uint8_t type = 0;
  if (nimb_pdp_type_get(g_pdp.load(), cid, &type) != 1) return -1;
  switch (type) {
    case 0: *version = LWM2M_SMS_IP_V4; break;
    case 2: *version = LWM2M_SMS_IP_V6; break;
    case 3: *version = LWM2M_SMS_IP_V4V6; break;
    default: *version = 100 + type; break;
  }
  return 0;
}

int32_t pdp_apn(uint8_t cid, char *apn, uint16_t size) {
  return nimb_pdp_APN_get(g_pdp.load(), cid, apn, size) == 1 ? 0 : -1;
}

int32_t pdp_activate(uint8_t cid, const char *apn, uint8_t ip_version) {
  static constexpr uint8_t kVersion[] = {NIMB_PDP_IPV4, NIMB_PDP_IPV6, NIMB_PDP_IPV4V6};
  const uint8_t v = ip_version < sizeof kVersion ? kVersion[ip_version] : NIMB_PDP_IPV4V6;
  return nimb_pdp_activate(g_pdp.load(), cid, apn, "", "", v) == 1 ? 0 : -1;
}

lwm2m_sms_api_ops make_ops() {
  lwm2m_sms_api_ops o = *lwm2m_sms_wms_ops();
  o.device_info = device_info;
  o.pdp_init = pdp_init;
  o.pdp_cid = pdp_cid;
  o.pdp_status = pdp_status;
  o.pdp_ip_version = pdp_ip_version;
  o.pdp_apn = pdp_apn;
  o.pdp_activate = pdp_activate;
  return o;
}

}  // namespace

// Made on first use: the SMS client's table is another unit's.
extern "C" const lwm2m_sms_api_ops *lwm2m_sms_nimb_ops(void) {
  static const lwm2m_sms_api_ops ops = make_ops();
  return &ops;
}
