// Starting and stopping a handle's calls through the call manager, one
// start or stop a family. Lock order: the service lock, then the call lock.
#include "netmgr_service.h"

#include <cstring>

#include "ds_log.h"
#include "netmgr_service_internal.h"

using namespace netmgr_svc;

namespace {

bool wants_non_ip(const netmgr_store &s) {
  return (s.params.ext_tech_pref_valid && s.params.ext_tech_pref == NETMGR_NON_IP_TECH) ||
         (s.params.ip_family_pref_valid && s.params.ip_family_pref == NETMGR_FAMILY_NON_IP);
}

bool netmgr_nipd_is_match_link_up(const netmgr_store &s) {
  for (const auto &e : ctx.stores) {
    if (!e.in_use || !e.store || e.link_id >= NETMGR_MAX_LINKS || !e.link || !e.link->call_flag[NETMGR_IDX_NON_IP])
      continue;
    if (strcmp(e.store->params.apn, s.params.apn) == 0) return true;
  }
  return false;
}

int netmgr_service_bring_up_call(netmgr_store_entry &e) {
  netmgr_store &s = *e.store;
  vekt_mutex_guard call(&ctx.call_lock);
  netmgr_link_info *link = ctx.call_mgr && ctx.call_mgr->link_create ? ctx.call_mgr->link_create(&s, 0) : nullptr;
  if (!link) {  // also a service layer started without the call manager's table
    DS_LOG("Client interface initialization failed");
    return -1;
  }
  e.link = link;
  if (!s.params.ip_family_pref_valid) {
    if (link->non_ip) {
      s.call_family = NETMGR_FAMILY_NON_IP;
      s.params.ip_family_pref = NETMGR_FAMILY_NON_IP;
      DS_LOG("IP family not specified, defaulting to Non IP for st_info[%p]", (void *)&s);
    } else {
      s.call_family = NETMGR_FAMILY_V4;
      s.params.ip_family_pref = NETMGR_FAMILY_V4;
      DS_LOG("IP family not specified, defaulting to IPv4 for st_info[%p]", (void *)&s);
    }
    s.params.ip_family_pref_valid = 1;
  }
  // One start a family, each with its own preference.
  int32_t prefs[2];
  int n = 0;
  if (carries_v4(s.call_family)) {
    reset_reason(s.end_reason[NETMGR_IDX_V4]);
    prefs[n++] = NETMGR_FAMILY_V4;
  }
  if (carries_v6(s.call_family)) {
    reset_reason(s.end_reason[NETMGR_IDX_V6]);
    prefs[n++] = NETMGR_FAMILY_V6;
  }
  if (s.call_family == NETMGR_FAMILY_NON_IP) {
    reset_reason(s.end_reason[NETMGR_IDX_NON_IP]);
    prefs[n++] = NETMGR_FAMILY_NON_IP;
  }
  for (int i = 0; i < n; ++i) {
    if (ctx.call_mgr->start_iface(link, &s, prefs[i], 1) == 0) continue;
    DS_LOG("Start network interface failed for IP version[%d]", (int)prefs[i]);
    if (ctx.call_mgr->release_clients(link) == 0 && !any_flag(link)) {
      ctx.call_mgr->link_free(link);
      e.link = nullptr;
      e.link_id = -1;
    }
    return -1;
  }
  return 0;
}

int netmgr_service_teardown_calls(netmgr_store_entry &e) {
  vekt_mutex_guard service(&ctx.service_lock);
  vekt_mutex_guard call(&ctx.call_lock);
  if (!e.link) {
    DS_LOG("Net manager handle[%p] attached to invalid link id[%d]", (void *)(uintptr_t)e.store->handle,
           (int)e.link_id);
    return -1;
  }
  netmgr_store &s = *e.store;
  struct {
    int idx;
    bool carried;
    const char *name;
  } order[] = {{NETMGR_IDX_V4, carries_v4(s.call_family), "IPv4"},
               {NETMGR_IDX_V6, carries_v6(s.call_family), "IPv6"},
               {NETMGR_IDX_NON_IP, s.call_family == NETMGR_FAMILY_NON_IP, "Non IP"}};
  s.stop_asked = 1;
  for (const auto &f : order) {
    if (!f.carried || !e.link->call_flag[f.idx]) continue;
    reset_reason(s.end_reason[f.idx]);
    if (!ctx.call_mgr || ctx.call_mgr->stop_iface(e.link, &s, f.idx) != 0) {
      DS_LOG("Failed to stop %s data call for link info[%p]", f.name, (void *)e.link);
      return -1;
    }
  }
  return 0;
}

}  // namespace

extern "C" int netmgr_service_start_data_call(netmgr_hndl handle) {
  if (!initialised()) return -1;
  vekt_mutex_guard guard(&ctx.service_lock);
  netmgr_store_entry *e = find_entry(handle);
  if (!e) return -1;
  if (e->link_id != -1) {
    DS_LOG("Link id[%d] already attached the netmgr_hndl[%p], call in progress", (int)e->link_id,
           (void *)(uintptr_t)handle);
    return 0;
  }
  netmgr_store &s = *e->store;
  if (s.params.mo_exception_valid && s.mo_exception_type == NETMGR_MO_EXCEPTION_NON_IP && s.params.ext_tech_pref_valid &&
      s.params.ext_tech_pref != NETMGR_NON_IP_TECH) {
    DS_LOG("Invalid MO exception Non-IP data configuration for netmgr_hndl[%p]", (void *)(uintptr_t)handle);
    return -1;
  }
  if (!s.params.ip_family_pref_valid) s.call_family = NETMGR_FAMILY_NONE;
  else if (s.params.ip_family_pref == NETMGR_FAMILY_V4 || s.params.ip_family_pref == NETMGR_FAMILY_V6 ||
           s.params.ip_family_pref == NETMGR_FAMILY_NON_IP)
    s.call_family = s.params.ip_family_pref;
  else s.call_family = NETMGR_FAMILY_V4V6;
  if (wants_non_ip(s) && netmgr_nipd_is_match_link_up(s)) {
    DS_LOG("Match NIPD link already up, no further NIPD call allowed");
    return -1;
  }
  const int rc = netmgr_service_bring_up_call(*e);
  if (rc == 0) DS_LOG("Call bring up success for netmgr_hndl[%p]", (void *)(uintptr_t)handle);
  else DS_LOG("Call bring up failed for netmgr_hndl[%p]", (void *)(uintptr_t)handle);
  return rc;
}

extern "C" int netmgr_service_stop_data_call(netmgr_hndl handle) {
  if (!initialised()) return -1;
  vekt_mutex_guard guard(&ctx.service_lock);
  netmgr_store_entry *e = find_entry(handle);
  if (!e) return -1;
  netmgr_link_info *link = e->link;
  const int rc = netmgr_service_teardown_calls(*e);
  if (rc == 0) DS_LOG("Call teardown success on Link info %p", (void *)link);
  else DS_LOG("Call teardown failure on Link info %p", (void *)link);
  return rc;
}
