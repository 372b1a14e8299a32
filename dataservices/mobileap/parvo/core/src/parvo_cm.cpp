// The connection manager: enables the access point (both families leave
// DISABLE together), disables it once both families are idle, and turns the
// backhaul's events into client indications, NAT switching and the IPv6
// relay's router messages.
#include <string.h>

#include "ds_log.h"
#include "err.h"
#include "ip6_relay.h"
#include "ipv6.h"
#include "nat.h"
#include "net_iface.h"
#include "parvo.h"

parvo_cm_cb_t parvo_cm_cb = {};

namespace {

struct cm_init {
  cm_init() { parvo_cm_cb.handle = 1; }
} g_cm_init;

void clear_call(parvo_call_rec *call) { memset(call, 0, sizeof *call); }

void release_nas() {
  if (parvo_cm_cb.nas_notifier) {
    const int32_t rc = nexo_client_release(parvo_cm_cb.nas_notifier);
    if (rc != NEXO_NO_ERR) DS_LOG("Can not release client nas notifier %d", (int)rc);
  }
  parvo_cm_cb.nas_notifier = 0;
  if (parvo_cm_cb.nas_client) {
    const int32_t rc = nexo_client_release(parvo_cm_cb.nas_client);
    if (rc != NEXO_NO_ERR) DS_LOG("Can not release client nas handle %d", (int)rc);
  }
  parvo_cm_cb.nas_client = 0;
}

void release_dss(parvo_call_rec *call) {
  if (call->handle) zubo_DSS_Rel_Data_Srvc_Hndl(call->handle);
  clear_call(call);
}

uint32_t reason_type(const zubo_DSS_Call_End_Reason *reason) {
  switch (reason->type) {
  case 1: case 2: case 3: case 6: case 7: case 8: case 9: return (uint32_t)reason->type;
  default: return 255;
  }
}

}  // namespace

extern "C" uint32_t parvo_enable(parvo_cm_event_fn callback, void *user_data, int *parvo_errno, int *error) {
  if (!callback || !parvo_errno || !error) ERR_FATAL(0, 0, 0);
  if (!parvo_cm_cb.init_done) {
    vekt_pimutex_init(&parvo_cm_cb.mutex);
    parvo_cm_cb.init_done = 1;
  }
  if (parvo_cm_cb.disable_in_progress) {
    *parvo_errno = PARVO_ERR_NOT_NOW;
    *error = PARVO_CE_NO_EFFECT;
    DS_LOG("parvo_enable fail because disable still in progress");
    return (uint32_t)-1;
  }
  if ((parvo_cm_cb.v4_call.handle && parvo_cm_cb.v4_state != PARVO_WAN_DISABLE) ||
      (parvo_cm_cb.v6_call.handle && parvo_cm_cb.v6_state != PARVO_WAN_DISABLE)) {
    *parvo_errno = PARVO_ERR_NONE;
    *error = PARVO_CE_NO_EFFECT;
    DS_LOG("parvo_enable : already enabled");
    return parvo_cm_cb.handle;
  }
  parvo_cm_cb.event_cb = callback;
  parvo_cm_cb.user_data = user_data;
  clear_call(&parvo_cm_cb.v4_call);
  clear_call(&parvo_cm_cb.v6_call);
  if (parvo_nas_init() != 0) {
    *parvo_errno = PARVO_ERR_NOT_NOW;
    *error = PARVO_CE_INTERNAL;
    DS_LOG("Unable to initialize NEXO NAS service in PARVO.");
    return 0;
  }
  parvo_cm_cb.v4_state = parvo_cm_cb.v6_state = PARVO_WAN_ENABLE;
  DS_LOG("Enable: STATES V4 %d V6 %d", parvo_cm_cb.v4_state, parvo_cm_cb.v6_state);
  DS_LOG("PARVO AP Handle 0x%04x Enabled", (unsigned)parvo_cm_cb.handle);
  callback(parvo_cm_cb.handle, PARVO_EVENT_ENABLED, user_data, nullptr);
  return parvo_cm_cb.handle;
}

extern "C" int parvo_disable(uint32_t handle, int *parvo_errno, int *error) {
  if (handle != parvo_cm_cb.handle) {
    *parvo_errno = PARVO_ERR_BAD_HANDLE;
    *error = PARVO_CE_INVALID_HANDLE;
    DS_LOG("Wrong PARVO CM Handle");
    return -1;
  }
  if (parvo_cm_cb.v4_state == PARVO_WAN_DISABLE && parvo_cm_cb.v6_state == PARVO_WAN_DISABLE) {
    *parvo_errno = PARVO_ERR_NOT_CONNECTED;
    *error = PARVO_CE_NO_EFFECT;
    DS_LOG("Already disconnected...");
    return 0;
  }
  if (parvo_cm_cb.v4_state <= PARVO_WAN_ENABLE && parvo_cm_cb.v6_state <= PARVO_WAN_ENABLE) {
    parvo_cm_cb.v4_state = parvo_cm_cb.v6_state = PARVO_WAN_DISABLE;
    DS_LOG("Disable: STATES V4 %d V6 %d", parvo_cm_cb.v4_state, parvo_cm_cb.v6_state);
    // The autoconnect timers belong to an enabled access point: one left
    // running would connect a disabled one at its expiry.
    parvo_stop_auto_timer(4);
    parvo_stop_auto_timer(6);
    release_nas();
    release_dss(&parvo_cm_cb.v6_call);
    release_dss(&parvo_cm_cb.v4_call);
    parvo_cm_cb.disable_in_progress = 0;
    *parvo_errno = PARVO_ERR_DISABLED;
    if (parvo_cm_cb.event_cb) parvo_cm_cb.event_cb(handle, PARVO_EVENT_DISABLED, parvo_cm_cb.user_data, nullptr);
    DS_LOG("PARVO AP Handle 0x%04x Disabled", (unsigned)handle);
    return 0;
  }
  parvo_cm_cb.disable_in_progress = 1;
  if (parvo_cm_cb.v4_state > PARVO_WAN_ENABLE &&
      parvo_disconnect_backhaul(handle, PARVO_CALL_V4, parvo_errno, error) != 0 &&
      *parvo_errno != PARVO_ERR_IN_PROGRESS) {
    DS_LOG("IPV4 backhaul disconnecting failed: Error %x", (unsigned)*parvo_errno);
    return -1;
  }
  if (parvo_cm_cb.v6_state >= PARVO_WAN_CONNECTING &&
      parvo_disconnect_backhaul(handle, PARVO_CALL_V6, parvo_errno, error) != 0 &&
      *parvo_errno != PARVO_ERR_IN_PROGRESS) {
    DS_LOG("IPV6 backhaul disconnecting failed: Error %x", (unsigned)*parvo_errno);
    return -1;
  }
  return 0;
}

extern "C" void parvo_cm_event_cb(uint32_t handle, uint32_t event, void *user_data,
                                  const zubo_DSS_Call_End_Reason *reason) {
  auto *client = static_cast<parvo_client_state_t *>(user_data);
  parvo_wwan_cb_rec *rec = client ? client->cb_rec : nullptr;
  const uint32_t type = reason ? reason_type(reason) : 0;
  const uint32_t code = reason ? reason->code : 0;
  auto wwan = [&](uint32_t status) {
    if (rec && rec->wwan_status_ind) rec->wwan_status_ind(rec, status, type, code);
  };
  char name[16] = {};
  int err = 0;
  switch (event) {
  case PARVO_EVENT_ENABLED:
    if (rec && rec->mobile_ap_status_ind) rec->mobile_ap_status_ind(rec, PARVO_AP_STATUS_ENABLED);
    break;
  case PARVO_EVENT_WAN_CONNECTING: DS_LOG("PARVO_EVENT_WAN_CONNECTING"); break;
  case PARVO_EVENT_WAN_CONNECTING_FAIL: wwan(PARVO_WWAN_CONNECTING_FAIL); break;
  case PARVO_EVENT_WAN_IPV6_CONNECTING_FAIL: wwan(PARVO_WWAN_V6_CONNECTING_FAIL); break;
  case PARVO_EVENT_WAN_CONNECTED:
    if (parvo_get_dev_name(handle, 4, name, &err) != 0) {
      DS_LOG("Couldn't get rmnet name. error %d", err);
      DS_LOG("Interface not found %x", (unsigned)err);
    }
    nat_set_addrs(1, 5, 0);
    wwan(PARVO_WWAN_CONNECTED);
    break;
  case PARVO_EVENT_WAN_IPV6_CONNECTED: {
    ip6_relay_enable(1);
    net_iface *wan = net_if_by_name("rmnet_data0");
    if (ip6_relay.host_connected && wan) nd6_send_router_solicit(wan);
    if (parvo_get_dev_name(handle, 6, name, &err) != 0) DS_LOG("Couldn't get rmnet name. error %d", err);
    wwan(PARVO_WWAN_V6_CONNECTED);
    break;
  }
  case PARVO_EVENT_WAN_DISCONNECTED:
    wwan(PARVO_WWAN_DISCONNECTED);
    nat_flush();
    break;
  case PARVO_EVENT_WAN_IPV6_DISCONNECTED: {
    ip6_relay_enable(0);
    net_iface *ecm = net_if_by_name("ecm5");
    if (ip6_relay.host_connected && ecm) nd6_send_router_advert(ecm);
    ecm_clear_addrs();
    wwan(PARVO_WWAN_V6_DISCONNECTED);
    break;
  }
  case PARVO_EVENT_WAN_ADDR_RECONFIGURED:
  case PARVO_EVENT_WAN_IPV6_ADDR_RECONFIGURED: DS_LOG("PARVO WAN address reconfigured, event %u", (unsigned)event); break;
  case PARVO_EVENT_DISABLED:
    if (rec && rec->mobile_ap_status_ind) rec->mobile_ap_status_ind(rec, PARVO_AP_STATUS_DISABLED);
    if (parvo_mgr) {
      vekt_pimutex_lock(&parvo_mgr->lock);
      parvo_mgr->teardown = 0;
      parvo_mgr->cm_handle = 0;  // DisableHandle
      vekt_pimutex_unlock(&parvo_mgr->lock);
    }
    DS_LOG("Teardown flag=false");
    break;
  default: DS_LOG("PARVO_EVENT_UNKNOWN %08X", (unsigned)event); break;
  }
}

extern "C" int parvo_cm_set_auto_connect(uint32_t handle, int *parvo_errno, uint8_t enable, int *error) {
  if (handle != parvo_cm_cb.handle) {
    *parvo_errno = PARVO_ERR_BAD_HANDLE;
    *error = PARVO_CE_INVALID_HANDLE;
    return -1;
  }
  if (parvo_cm_cb.v4_state == PARVO_WAN_DISABLE && parvo_cm_cb.v6_state == PARVO_WAN_DISABLE) {
    *parvo_errno = PARVO_ERR_NOT_NOW;
    *error = PARVO_CE_NO_EFFECT;
    DS_LOG("PARVO CM disable state");
    return -1;
  }
  parvo_mgr->autoconnect = enable;
  if (!enable) return 0;
  const int rc = parvo_nas_sys_info_reg(1);
  if (rc != 0) {
    DS_LOG("Failed to register to NAS indications %d", rc);
    return -1;
  }
  DS_LOG("Starting backhaul connection due to autoconnect");
  int e = 0, ce = 0;
  if (parvo_cm_cb.v4_state == PARVO_WAN_ENABLE) {
    parvo_stop_auto_timer(4);
    parvo_connect_backhaul(handle, PARVO_CALL_V4, &e, &ce);
  }
  if (parvo_cm_cb.v6_state == PARVO_WAN_ENABLE) {
    parvo_stop_auto_timer(6);
    parvo_connect_backhaul(handle, PARVO_CALL_V6, &e, &ce);
  }
  return 0;
}

extern "C" int parvo_cm_set_roaming(uint32_t handle, int *error, uint8_t enable) {
  if (handle != parvo_cm_cb.handle) {
    *error = PARVO_CE_INVALID_HANDLE;
    return -1;
  }
  if (parvo_cm_cb.v4_state == PARVO_WAN_DISABLE) {
    *error = PARVO_CE_NO_EFFECT;
    DS_LOG("PARVO CM disable state");
    return -1;
  }
  *parvo_roaming_allowed = enable;
  return 0;
}
