// The backhaul's two calls: their bring-up and bring-down through the
// data-service API, and the per-family state machine that follows their
// events and re-arms the retry when autoconnect is on.
#include <string.h>
#include <strings.h>

#include "dhcps.h"
#include "ds_log.h"
#include "err.h"
#include "memheap.h"
#include "net_resolv.h"
#include "parvo.h"
#include "parvo_cfg.h"
#include "zubo_dnsc.h"

namespace {

// One family's view of parvo_cm_cb: the pointers lead into the global control block, so a write
// through state, call or dev changes the manager itself. Copies of this struct are cheap and share
// that state, which lets bring_up, bring_down and on_event serve both families with one body.
struct family {
  uint32_t ip;          // 4 or 6
  uint8_t *state;
  parvo_call_rec *call;
  char *dev;
  uint32_t call_type;
};

family v4() { return {4, &parvo_cm_cb.v4_state, &parvo_cm_cb.v4_call, parvo_cm_cb.v4_dev, PARVO_CALL_V4}; }
family v6() { return {6, &parvo_cm_cb.v6_state, &parvo_cm_cb.v6_call, parvo_cm_cb.v6_dev, PARVO_CALL_V6}; }

// Sends a numeric parameter, leaving the record's pointer member null. The result is not looked
// at, so a refused parameter does not keep bring_up from starting the call.
void set_num(zubo_DSS_Hndl h, uint8_t id, int32_t value) {
  netmgr_param_info info{nullptr, value};
  zubo_DSS_Set_Data_Call_Param(h, id, &info);
}

// The profile, the technology and the family from the configuration.
void set_call_params(zubo_DSS_Hndl h, uint32_t ip) {
  const int32_t profile = parvo_cfg.profile;
  // Profile numbers share one range: 1 to 1000 go out unchanged as 3GPP profiles, and larger ones
  // are 3GPP2 profiles with 1000 taken off, so 1001 is sent as 3GPP2 profile 1. Zero or a negative
  // number sets no profile.
  if (profile >= 1 && profile <= 1000) set_num(h, NETMGR_PARAM_PROFILE_3GPP, profile);
  else if (profile > 1000) set_num(h, NETMGR_PARAM_PROFILE_3GPP2, profile - 1000);
  struct tech {
    const char *name;
    int32_t value;
  };
  static constexpr tech kTechs[] = {{"auto", 0}, {"umts", 1}, {"lte", 16}, {"cdma", 2}};
  // The match ignores case, so "LTE" sends 16. A name outside the table sets no technology
  // parameter at all, which is different from "auto", which sends 0.
  for (const tech &t : kTechs)
    if (strcasecmp(parvo_cfg.tech, t.name) == 0) set_num(h, NETMGR_PARAM_TECHNOLOGY, t.value);
  set_num(h, NETMGR_PARAM_IP_FAMILY, (int32_t)ip);
}

// Returns 0 both for a call already up and for a new request; *parvo_errno tells them apart
// (PARVO_ERR_CONNECTED or PARVO_ERR_IN_PROGRESS). The result of a new request comes later, as an
// event handled by on_event.
int bring_up(const family &f, int *parvo_errno, int *error) {
  const uint8_t state = *f.state;
  if (state == PARVO_WAN_CONNECTED) {
    *parvo_errno = PARVO_ERR_CONNECTED;
    *error = PARVO_CE_NO_EFFECT;
    DS_LOG("PARVO Backhaul already connected");
    return 0;
  }
  // Only IPv4 counts a stop under way as an outstanding request.
  if (state == PARVO_WAN_CONNECTING || (f.ip == 4 && state == PARVO_WAN_DISCONNECTING)) {
    *parvo_errno = PARVO_ERR_NOT_NOW;
    *error = PARVO_CE_NO_EFFECT;
    DS_LOG("PARVO has outstanding backhaul request");
    return -1;
  }
  // Each attempt gets a new service handle. The old one is released before the record is wiped,
  // because the record holds the only copy used here; if the next step fails, the record stays at
  // handle 0, meaning none.
  if (f.call->handle) zubo_DSS_Rel_Data_Srvc_Hndl(f.call->handle);
  memset(f.call, 0, sizeof *f.call);
  zubo_DSS_Hndl h = 0;
  // The address of the record's handle goes along as the callback's user data. It lies in the
  // global control block, so it outlives this function.
  if (zubo_DSS_Get_Data_Srvc_Hndl(parvo_dss_net_cb_fcn, &f.call->handle, &h) != 0 || h == 0) {
    *parvo_errno = PARVO_ERR_NOT_NOW;
    *error = PARVO_CE_INVALID_HANDLE;
    DS_LOG(f.ip == 4 ? "bring_up_ipv4_wwan: Can not get dss net handle"
                     : "bring_up_ipv6_wwan: Can not get ipv6 dss net handle");
    return -1;
  }
  // The handle has to be in the record before the call starts, since parvo_process_dss_net_evt
  // finds the family by comparing it with the event's handle.
  f.call->handle = h;
  if (f.ip == 6) DS_LOG("bring_up_ipv6_wwan: ipv6_dss_net_handle %X", (unsigned)h);
  // The parameters are set on the handle ahead of the start, so that the call is started with
  // them.
  set_call_params(h, f.ip);
  if (zubo_DSS_Start_Data_Call(h) == 0) *f.state = PARVO_WAN_CONNECTING;
  *parvo_errno = PARVO_ERR_IN_PROGRESS;
  return 0;
}

// Returns 0 only when the family has nothing to bring down. A stop that was sent, or is still
// running during a disable, returns -1 with *parvo_errno set to PARVO_ERR_IN_PROGRESS, so callers
// need the errno to tell it from a refusal.
int bring_down(const family &f, uint32_t handle, int *parvo_errno, int *error) {
  const char *fam = f.ip == 4 ? "IPV4" : "IPV6";
  if (handle != parvo_cm_cb.handle) {
    *parvo_errno = PARVO_ERR_BAD_HANDLE;
    *error = PARVO_CE_INVALID_HANDLE;
    DS_LOG("Wrong PARVO Handle");
    return -1;
  }
  const uint8_t state = *f.state;
  const bool disabling = parvo_cm_cb.disable_in_progress != 0;
  if (state <= PARVO_WAN_ENABLE) {
    *parvo_errno = PARVO_ERR_NOT_CONNECTED;
    *error = PARVO_CE_NO_EFFECT;
    DS_LOG("PARVO %s WAN is not connected", fam);
    return 0;
  }
  // A disable in progress passes this check: it may cut off a call that is still connecting, and
  // it may meet one that is already stopping. Otherwise the caller has to wait for the pending
  // request to end.
  if ((state == PARVO_WAN_CONNECTING || state == PARVO_WAN_DISCONNECTING) && !disabling) {
    *parvo_errno = PARVO_ERR_NOT_NOW;
    *error = PARVO_CE_NO_EFFECT;
    DS_LOG("PARVO has outstanding backhaul request");
    return -1;
  }
  if (state == PARVO_WAN_CONNECTED || (state == PARVO_WAN_CONNECTING && disabling)) {
    if (f.call->handle) {
      DS_LOG(f.ip == 4 ? "Bring down IPv4 WAN" : "Bring down IPv6 WAN");
      *f.state = PARVO_WAN_DISCONNECTING;
      // The state is already DISCONNECTING here, so the no-network event that ends the call is
      // taken as a requested stop and not as a lost connection that would re-arm autoconnect.
      zubo_DSS_Stop_Data_Call(f.call->handle);
      *parvo_errno = PARVO_ERR_IN_PROGRESS;
    } else {
      *parvo_errno = PARVO_ERR_INVALID;
      *error = PARVO_CE_INVALID_HANDLE;
      DS_LOG(f.ip == 4 ? "Invalid Handle: Cannot bring down IPv4" : "Invalid Handle: Cannot bring down IPv6");
    }
  } else if (state == PARVO_WAN_DISCONNECTING) {
    // No second stop is sent. When the running one ends, on_event sees disable_in_progress and
    // calls parvo_disable again.
    DS_LOG("%s call in disconnecting state: Disable process", fam);
    *parvo_errno = PARVO_ERR_IN_PROGRESS;
  } else {
    *parvo_errno = PARVO_ERR_INVALID;
    *error = PARVO_CE_NO_EFFECT;
    DS_LOG("Cannot bring down %s wwan because of invalid state %d", fam, state);
  }
  DS_LOG("PARVO AP Handle %04x tear down backhaul.", (unsigned)handle);
  return -1;
}

void notify(uint32_t event, const zubo_DSS_Call_End_Reason *reason) {
  if (parvo_cm_cb.event_cb) parvo_cm_cb.event_cb(parvo_cm_cb.handle, event, parvo_cm_cb.user_data, reason);
}

// Decides what follows a failed or lost call. A pending disable comes first and is carried on
// through parvo_disable, so no retry is started under it; otherwise the retry is armed, but only
// with autoconnect on.
void rearm(uint32_t ip) {
  int e = 0, ce = 0;
  if (parvo_cm_cb.disable_in_progress) {
    parvo_disable(parvo_cm_cb.handle, &e, &ce);
    return;
  }
  if (!parvo_mgr->autoconnect) return;
  // Two things can restart the call: the timer, and a system-information indication that shows
  // service. Indications are turned on first, and the timer starts only if that worked.
  const int rc = parvo_nas_sys_info_reg(1);
  if (rc != 0) {
    DS_LOG("Failed to register to NAS indications %d", rc);
    return;
  }
  DS_LOG("Start autoconnect");
  parvo_start_auto_timer(ip);
}

// The device name and the DNS servers of a call that came up.
void take_call(const family &f) {
  char name[16] = {};
  int rc = zubo_DSS_Get_Device_Name(f.call->handle, name, PARVO_DEV_NAME_LEN);
  if (rc != 0) {
    DS_LOG(f.ip == 4 ? "Couldn't get ipv4 rmnet name. rval %d" : "Couldn't get ipv6 rmnet name. rval %d", rc);
    // The fallback takes 12 bytes with its terminator, so it fits the 14 that are copied into the
    // family's saved name.
    strcpy(name, "rmnet_data0");
  }
  memcpy(f.dev, name, PARVO_DEV_NAME_LEN);
  // The saved name is always terminated, even if the service filled all 14 bytes;
  // parvo_get_dev_name falls back on this copy.
  f.dev[PARVO_DEV_NAME_LEN - 1] = 0;
  netmgr_addr_record addr{};
  rc = f.ip == 4 ? zubo_DSS_Get_IP_Addr(f.call->handle, &addr, 1)
                 : zubo_DSS_Get_IP_Addr_per_family(f.call->handle, &addr, 6);
  // Without an address record there are no DNS servers to add, but the call still counts as
  // connected: on_event does not look at any result from here.
  if (rc != 0) {
    DS_LOG(f.ip == 4 ? "Couldn't get ipv4 ip_addr. rval %d" : "Couldn't get ipv6 ip_addr. rval %d", rc);
    return;
  }
  if (f.ip == 4) parvo_add_v4_dns_servers(&addr);
  else parvo_add_v6_dns_servers(&addr);
}

// One family's state machine; the IPv6 twin differs only in its events,
// its logs and where the reason is read.
void on_event(const family &f, uint8_t event) {
  const bool v6 = f.ip == 6;
  zubo_DSS_Call_End_Reason reason{};
  auto read_reason = [&]() -> const zubo_DSS_Call_End_Reason * {
    // The reason is copied into on_event's own frame, so the pointer given to the client callback
    // is valid only during that callback. It is null when the reason could not be read.
    return zubo_DSS_Get_Call_End_Reason(f.call->handle, &reason, v6 ? 1 : 0) == 0 ? &reason : nullptr;
  };
  const uint32_t ev_connected = v6 ? PARVO_EVENT_WAN_IPV6_CONNECTED : PARVO_EVENT_WAN_CONNECTED;
  const uint32_t ev_fail = v6 ? PARVO_EVENT_WAN_IPV6_CONNECTING_FAIL : PARVO_EVENT_WAN_CONNECTING_FAIL;
  const uint32_t ev_down = v6 ? PARVO_EVENT_WAN_IPV6_DISCONNECTED : PARVO_EVENT_WAN_DISCONNECTED;
  const uint32_t ev_reconf = v6 ? PARVO_EVENT_WAN_IPV6_ADDR_RECONFIGURED : PARVO_EVENT_WAN_ADDR_RECONFIGURED;
  int rc = 0;
  switch (*f.state) {
  case PARVO_WAN_ENABLE:
    if (event == DSS_EVT_NET_IS_CONN) {
      *f.state = PARVO_WAN_CONNECTED;
      if ((rc = parvo_nas_sys_info_reg(0)) != 0) {
        DS_LOG("Failed to deregister from NAS indications %d", rc);
        break;
      }
      notify(ev_connected, nullptr);
    } else if (event == DSS_EVT_NET_NO_NET) {
      if (!v6) DS_LOG("PARVO AP Handle 0x%04x IPv4 Backhaul Connecting Fail", (unsigned)parvo_cm_cb.handle);
      notify(ev_fail, nullptr);
    }
    break;
  case PARVO_WAN_CONNECTING:
    if (event == DSS_EVT_NET_IS_CONN) {
      *f.state = PARVO_WAN_CONNECTED;
      // Stopping a running timer also puts its backoff back to 1 second, so a later loss starts
      // with a short wait again.
      parvo_stop_auto_timer(f.ip);
      // The device name and DNS servers are taken before the client hears of the connection, so
      // they are in place when its callback runs.
      take_call(f);
      DS_LOG(v6 ? "PARVO AP Handle 0x%04x IPv6 WAN Connected" : "PARVO AP Handle 0x%04x IPv4 WAN Connected",
             (unsigned)parvo_cm_cb.handle);
      if ((rc = parvo_nas_sys_info_reg(0)) != 0) {
        DS_LOG("Failed to deregister from NAS indications %d", rc);
        break;
      }
      notify(ev_connected, nullptr);
    } else if (event == DSS_EVT_NET_NO_NET) {
      *f.state = PARVO_WAN_ENABLE;
      // The reason is read before rearm, which may run parvo_disable, while the record still holds
      // the handle this event came for. IPv6 re-arms before it notifies, IPv4 after.
      const zubo_DSS_Call_End_Reason *r = read_reason();
      if (v6) {
        rearm(f.ip);
        notify(ev_fail, r);
      } else {
        notify(ev_fail, r);
        rearm(f.ip);
      }
    }
    break;
  case PARVO_WAN_CONNECTED:
    if (event == DSS_EVT_NET_NO_NET) {
      *f.state = PARVO_WAN_ENABLE;
      if (!v6) DS_LOG("PARVO AP Handle 0x%04x IPv4 Backhaul Disconnected", (unsigned)parvo_cm_cb.handle);
      notify(ev_down, read_reason());
      rearm(f.ip);
    } else if (event == DSS_EVT_NET_RECONFIGURED) {
      // A new address leaves the state at CONNECTED; the client is told and the call goes on.
      notify(ev_reconf, nullptr);
    }
    break;
  case PARVO_WAN_DISCONNECTING:
    if (event == DSS_EVT_NET_NO_NET) {
      *f.state = PARVO_WAN_ENABLE;
      // This is the end of a requested stop, so the retry timer is stopped and rearm is not
      // called: autoconnect does not undo a disconnect the client asked for.
      parvo_stop_auto_timer(f.ip);
      notify(ev_down, read_reason());
      if (parvo_cm_cb.disable_in_progress) {
        int e = 0, ce = 0;
        parvo_disable(parvo_cm_cb.handle, &e, &ce);
      }
    }
    break;
  default: break;
  }
}

}  // namespace

// The order is handle, then network service, then call type, so a wrong type is reported only if
// service is there. The timer retries and both NAS paths come through here too, which gives them
// the same service and roaming checks.
extern "C" int parvo_connect_backhaul(uint32_t handle, uint32_t call_type, int *parvo_errno, int *error) {
  if (handle != parvo_cm_cb.handle) {
    *parvo_errno = PARVO_ERR_BAD_HANDLE;
    *error = PARVO_CE_INVALID_HANDLE;
    DS_LOG("Wrong PARVO CM Handle");
    return -1;
  }
  // Asks the modem and waits for the answer, up to 15 seconds, so the calling task can block here.
  // On failure the errno and error values are already filled in.
  if (get_nas_config(handle, parvo_errno, error) != 0) {
    DS_LOG("get_nas_config() returned error!!");
    return -1;
  }
  *parvo_errno = PARVO_ERR_IN_PROGRESS;
  int rc = 0;
  // One family per request: the values are compared whole, so both bits together (3) is an invalid
  // call type.
  if (call_type == PARVO_CALL_V4) {
    rc = bring_up_ipv4_wwan(parvo_errno, error);
    if (rc != 0) DS_LOG("bring_up_ipv4_wwan() returned error!!");
  } else if (call_type == PARVO_CALL_V6) {
    rc = bring_up_ipv6_wwan(parvo_errno, error);
    if (rc != 0) DS_LOG("bring_up_ipv6_wwan() returned error!!");
  } else {
    *parvo_errno = PARVO_ERR_INVALID;
    *error = PARVO_CE_INVALID_CALL_TYPE;
    DS_LOG("ConnectBackhaul() Invalid Call Type!!");
    rc = -1;
  }
  DS_LOG("PARVO AP Handle 0x%04x Connecting Backhaul.", (unsigned)handle);
  return rc;
}

extern "C" int parvo_disconnect_backhaul(uint32_t handle, uint32_t call_type, int *parvo_errno, int *error) {
  if (handle != parvo_cm_cb.handle) {
    *parvo_errno = PARVO_ERR_BAD_HANDLE;
    *error = PARVO_CE_INVALID_HANDLE;
    DS_LOG("Wrong PARVO CM Handle");
    return -1;
  }
  // With both families down this returns before the call type is looked at, so even an invalid
  // type gives 0 and PARVO_ERR_NOT_CONNECTED. If just one is up, bring_down makes the same check
  // for the family asked for.
  if (parvo_cm_cb.v4_state <= PARVO_WAN_ENABLE && parvo_cm_cb.v6_state <= PARVO_WAN_ENABLE) {
    *parvo_errno = PARVO_ERR_NOT_CONNECTED;
    *error = PARVO_CE_NO_EFFECT;
    DS_LOG("PARVO WAN is not connected");
    return 0;
  }
  if (call_type == PARVO_CALL_V4) {
    if (bring_down_ipv4_wwan(handle, parvo_errno, error) != 0) {
      DS_LOG("bring_down_ipv4_wwan() returned error!!");
      return -1;
    }
    return 0;
  }
  if (call_type == PARVO_CALL_V6) {
    if (bring_down_ipv6_wwan(handle, parvo_errno, error) != 0) {
      DS_LOG("bring_down_ipv6_wwan() returned error!!");
      return -1;
    }
    return 0;
  }
  *parvo_errno = PARVO_ERR_INVALID;
  *error = PARVO_CE_INVALID_CALL_TYPE;
  DS_LOG("DisconnectBackhaul() Invalid Call Type!!");
  return -1;
}

extern "C" int bring_up_ipv4_wwan(int *parvo_errno, int *error) { return bring_up(v4(), parvo_errno, error); }
extern "C" int bring_up_ipv6_wwan(int *parvo_errno, int *error) { return bring_up(v6(), parvo_errno, error); }
extern "C" int bring_down_ipv4_wwan(uint32_t handle, int *parvo_errno, int *error) {
  return bring_down(v4(), handle, parvo_errno, error);
}
extern "C" int bring_down_ipv6_wwan(uint32_t handle, int *parvo_errno, int *error) {
  return bring_down(v6(), handle, parvo_errno, error);
}

// Takes over the event record and frees it. A null record or handle 0 is fatal; a zero would
// otherwise match a family whose record holds no call.
extern "C" void parvo_process_dss_net_evt(parvo_dss_evt *ev) {
  if (!ev || ev->handle == 0) ERR_FATAL(0, 0, 0);
  DS_LOG("parvo_process_dss_net_evt: dss_nethandle 0x%x evt %d parvo_cb.state (V4) %d ", (unsigned)ev->handle,
         ev->event, parvo_cm_cb.v4_state);
  DS_LOG("parvo_process_dss_net_evt: parvo_cb.state (V6) %d ", parvo_cm_cb.v6_state);
  const zubo_DSS_Hndl h = ev->handle;
  const uint8_t event = ev->event;
  sys_free(ev);
  // An event for a handle that bring_up has since replaced matches neither record and is dropped,
  // so a late event from an old call cannot move the state.
  if (h == parvo_cm_cb.v4_call.handle) on_event(v4(), event);
  else if (h == parvo_cm_cb.v6_call.handle) on_event(v6(), event);
}

// Any ip value other than 6 is read as IPv4. The caller's buffer must hold 16 bytes, since that
// many are written whatever the name's length.
extern "C" int parvo_get_dev_name(uint32_t handle, uint32_t ip, char name[16], int *parvo_errno) {
  if (handle != parvo_cm_cb.handle) {
    *parvo_errno = PARVO_ERR_BAD_HANDLE;
    return -1;
  }
  const family f = ip == 6 ? v6() : v4();
  if (*f.state < PARVO_WAN_CONNECTING || f.call->handle == 0) {
    *parvo_errno = PARVO_ERR_NOT_NOW;
    return -1;
  }
  char buf[16] = {};
  const int rc = zubo_DSS_Get_Device_Name(f.call->handle, buf, PARVO_DEV_NAME_LEN);
  if (rc != 0) {
    DS_LOG("Couldn't get ipv4 rmnet name. rval %d . Using saved device", rc);
    // The name saved when the call came up stands in. The function still returns 0 then, with the
    // service's error code in *parvo_errno.
    memcpy(buf, f.dev, PARVO_DEV_NAME_LEN);
    *parvo_errno = rc;
  }
  buf[15] = 0;
  memcpy(name, buf, 16);
  return 0;
}

namespace {

// Succeeds if at least one server was added: a set primary and an all-zero secondary give added =
// 1 and return 0. Family 2 means 4 address bytes, family 3 means 16.
int add_dns(const netmgr_addr_record *r, int family, void (*set_present)(uint8_t), const char *fail_text) {
  int added = 0;
  const uint8_t *servers[] = {r->dns_primary, r->dns_secondary};
  const size_t len = family == 2 ? 4 : 16;
  for (const uint8_t *s : servers) {
    bool present = false;
    // An address made up entirely of zero bytes counts as not given and is skipped without an
    // error.
    for (size_t i = 0; i < len; i++) present |= s[i] != 0;
    if (!present) continue;
    char text[48];
    if (!net_inet_ntop(family, s, text, sizeof text)) continue;
    if (zubo_dnsc_add_server_default(text, 0xFFFF) == 0) added++;
  }
  if (added) {
    // The DNS relay's flag is only ever raised here; a call that brings no servers leaves it as it
    // was.
    set_present(1);
    return 0;
  }
  DS_LOG(fail_text, -1);
  return -1;
}

}  // namespace

extern "C" int parvo_add_v4_dns_servers(const netmgr_addr_record *r) {
  return add_dns(r, 2, dns_relay_set_v4_dns_present, "Couldn't add v4 dns srvr. rval %d");
}

extern "C" int parvo_add_v6_dns_servers(const netmgr_addr_record *r) {
  return add_dns(r, 3, dns_relay_set_v6_dns_present, "Couldn't add v6 dns srvr. rval %d");
}
