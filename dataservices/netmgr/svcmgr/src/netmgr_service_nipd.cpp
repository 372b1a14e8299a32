// Non-IP data and the modem's exception-data controls of a call: the receive
// callback, the uplink send, MO exception filters, the transfer status and
// the rate controls.
#include "netmgr_service.h"

#include <cstring>

#include "ds_log.h"
#include "memheap.h"
#include "netmgr_service_internal.h"

using namespace netmgr_svc;

extern "C" int netmgr_nipd_register_callback(netmgr_hndl handle, dss_client_record *const *pair) {
  if (!initialised()) return -1;
  vekt_mutex_guard guard(&ctx.service_lock);
  netmgr_store_entry *e = find_entry(handle);
  if (!e || !pair || !*pair) return -1;
  e->store->client->nipd_rx_cb = (*pair)->nipd_rx_cb;
  e->store->client->nipd_user_data = (*pair)->nipd_user_data;
  DS_LOG("Register NIPD callback success");
  return 0;
}

extern "C" int netmgr_service_nipd_send(netmgr_hndl handle, const void *data, uint32_t length, uint32_t data_type) {
  if (!initialised()) return -1;
  vekt_mutex_guard guard(&ctx.service_lock);
  netmgr_store_entry *e = bound_entry(handle, data);
  if (!e) return -1;
  vekt_mutex_guard link(&ctx.links[e->link_id].lock);
  netmgr_link_info *l = e->link;
  if (!up(l, NETMGR_IDX_NON_IP)) {
    DS_LOG("Net manager data call is not connected for link id[%d]", (int)e->link_id);
    return -1;
  }
  const uint32_t mtu = l->mtu[NETMGR_IDX_NON_IP];
  if (length > mtu || length > NETMGR_NIPD_MAX) {
    DS_LOG("Net manager non-ip payload data size (%d) is greater than the allowed MTU size(%d) for link id[%d]",
           (int)length, (int)mtu, (int)e->link_id);
    return -1;
  }
  if (!l->nipd || !l->clients || !l->clients->nipd_send) {
    DS_LOG("Invalid NIPD handle - failed to send uplink data for netmgr_hndl[%p] and link id[%d]",
           (void *)(uintptr_t)handle, (int)e->link_id);
    return -1;
  }
  auto *req = static_cast<netmgr_nipd_send_req *>(sys_malloc(sizeof(netmgr_nipd_send_req)));
  if (!req) return -1;
  memset(req, 0, sizeof *req);
  req->length = length;
  memcpy(req->payload, data, length);
  if (data_type == 2) req->mo_exception_valid = req->mo_exception = 1;
  const int rc = l->clients->nipd_send(l, req);
  sys_free(req);
  return rc;
}

namespace {

// The family whose WDS client carries a request about the call: IPv4 when
// its client is there and its call up, else IPv6 the same way, else (where
// the request allows it) the non-IP call's client.
int wds_family(const netmgr_link_info *l, bool non_ip) {
  if (l->wds[NETMGR_IDX_V4] && !l->non_ip && up(l, NETMGR_IDX_V4)) return NETMGR_IDX_V4;
  if (l->wds[NETMGR_IDX_V6] && up(l, NETMGR_IDX_V6)) return NETMGR_IDX_V6;
  if (non_ip && l->non_ip && l->wds[NETMGR_IDX_V4] && up(l, NETMGR_IDX_NON_IP)) return NETMGR_IDX_NON_IP;
  return -1;
}

}  // namespace

extern "C" int netmgr_service_add_mo_exception_ipdata_filters(netmgr_hndl handle, const netmgr_filter_req *request,
                                                              netmgr_filter_rsp *response) {
  if (!initialised()) return -1;
  vekt_mutex_guard guard(&ctx.service_lock);
  netmgr_store_entry *e = bound_entry(handle, response);
  if (!e) return -1;
  if (!request || request->count > NETMGR_FILTERS_MAX) {
    DS_LOG("Invalid params, netmgr_hndl[%p], filter req[%p]", (void *)(uintptr_t)handle, (const void *)request);
    return -1;
  }
  vekt_mutex_guard link(&ctx.links[e->link_id].lock);
  if (!any_up(*e)) return -1;
  memset(response, 0, sizeof *response);
  auto *rsp = static_cast<netmgr_filter_rsp *>(sys_malloc(sizeof(netmgr_filter_rsp)));
  if (!rsp) {
    DS_LOG("Net manager allocating memory for adding filter response failed for netmgr_hndl[%p]",
           (void *)(uintptr_t)handle);
    return -1;
  }
  auto *req = static_cast<netmgr_filter_req *>(sys_malloc(sizeof(netmgr_filter_req)));
  if (!req) {
    DS_LOG("Net manager allocating memory for adding filter req failed for netmgr_hndl[%p]",
           (void *)(uintptr_t)handle);
    sys_free(rsp);
    return -1;
  }
  netmgr_link_info *l = e->link;
  const int32_t family = e->store->call_family;
  for (uint32_t i = 0; i < request->count; ++i) {
    const netmgr_filter &f = request->filters[i];
    int idx = -1;
    if (f.ip_version == 4 && carries_v4(family)) idx = NETMGR_IDX_V4;
    else if (f.ip_version == 6 && carries_v6(family)) idx = NETMGR_IDX_V6;
    if (idx < 0) continue;  // a family the call does not carry
    memset(req, 0, sizeof *req);
    req->list_valid = 1;
    req->count = 1;
    req->filters[0] = f;
    memset(rsp, 0, sizeof *rsp);
    const int rc = l->clients && l->clients->dfs_add_filters ? l->clients->dfs_add_filters(l, idx, req, rsp) : -1;
    if (rc == 0 && rsp->handles_valid && rsp->handle_count > 0) {
      response->handles[i] = rsp->handles[0];
      response->handles_valid = 1;
      response->handle_count++;
      continue;
    }
    if (rc != 0 && idx == NETMGR_IDX_V4)
      DS_LOG("Failed to add IPv4 filters for netmgr_hndl[%p] and link id[%d]", (void *)(uintptr_t)handle,
             (int)e->link_id);
    else if (rc != 0)
      DS_LOG("Failed to add IPv6 filters for netmgr_hndl[%p] and link id[%d]", (void *)(uintptr_t)handle,
             (int)e->link_id);
    if (rsp->errors_valid && rsp->error_count > 0) {
      response->errors[i] = rsp->errors[0];
      response->errors_valid = rsp->errors_valid;
      response->error_count++;
    }
  }
  sys_free(req);
  sys_free(rsp);
  return response->handle_count > 0 ? 0 : -1;
}

extern "C" int netmgr_service_remove_mo_exception_ipdata_filters(netmgr_hndl handle,
                                                                 const netmgr_filter_remove_req *request) {
  if (!initialised()) return -1;
  vekt_mutex_guard guard(&ctx.service_lock);
  netmgr_store_entry *e = bound_entry(handle, request);
  if (!e) return -1;
  if (request->count > NETMGR_FILTERS_MAX) {
    DS_LOG("Invalid params, netmgr_hndl[%p], filter count[%u]", (void *)(uintptr_t)handle, (unsigned)request->count);
    return -1;
  }
  vekt_mutex_guard link(&ctx.links[e->link_id].lock);
  if (!any_up(*e)) return -1;
  netmgr_link_info *l = e->link;
  if (!l->clients || !l->clients->dfs_remove_filters) return -1;
  auto *one = static_cast<netmgr_filter_remove_req *>(sys_malloc(sizeof(netmgr_filter_remove_req)));
  if (!one) return -1;
  int result = 0;
  for (uint32_t i = 0; i < request->count && result == 0; ++i) {
    memset(one, 0, sizeof *one);
    one->count = 1;
    one->handles[0] = request->handles[i];
    if (l->clients->dfs_remove_filters(l, NETMGR_IDX_V4, one) == 0) continue;
    if (l->clients->dfs_remove_filters(l, NETMGR_IDX_V6, one) == 0) continue;
    DS_LOG("Failed to remove filters for netmgr_hndl[%p] and link id[%d]", (void *)(uintptr_t)handle,
           (int)e->link_id);
    result = -1;
  }
  sys_free(one);
  return result;
}

extern "C" int netmgr_service_set_data_transfer_status(netmgr_hndl handle, uint32_t status) {
  if (!initialised()) return -1;
  vekt_mutex_guard guard(&ctx.service_lock);
  netmgr_store_entry *e = bound_entry(handle, &handle);
  if (!e) return -1;
  if (status > 2) {
    DS_LOG("Invalid params, netmgr_hndl[%p], status[%u]", (void *)(uintptr_t)handle, (unsigned)status);
    return -1;
  }
  vekt_mutex_guard link(&ctx.links[e->link_id].lock);
  netmgr_link_info *l = e->link;
  if (!l || (!l->wds[NETMGR_IDX_V4] && !l->wds[NETMGR_IDX_V6])) {
    DS_LOG("Net manager IPv4 and IPv6 WDS handles for link id[%d] are invalid", (int)e->link_id);
    return -1;
  }
  const int idx = wds_family(l, false);
  if (idx < 0 || !l->clients || !l->clients->set_transfer_status ||
      l->clients->set_transfer_status(l, idx, status) != 0) {
    DS_LOG("Failed to set data transfer status for netmgr_hndl[%p] and link id[%d]", (void *)(uintptr_t)handle,
           (int)e->link_id);
    return -1;
  }
  return 0;
}

extern "C" int netmgr_service_get_apn_rate_control(netmgr_hndl handle, netmgr_apn_rate_control *out) {
  if (!initialised()) return -1;
  vekt_mutex_guard guard(&ctx.service_lock);
  netmgr_store_entry *e = bound_entry(handle, out);
  if (!e) return -1;
  vekt_mutex_guard link(&ctx.links[e->link_id].lock);
  netmgr_link_info *l = e->link;
  const int idx = l ? wds_family(l, true) : -1;
  if (idx < 0) {
    DS_LOG("Net manager data call is not connected for link id[%d]", (int)e->link_id);
    return -1;
  }
  netmgr_apn_rate_control rc{};
  if (!l->clients || !l->clients->get_apn_rate_control || l->clients->get_apn_rate_control(l, idx, &rc) != 0) {
    DS_LOG("Failed to get APN rate control for netmgr_hndl[%p] and link id[%d]", (void *)(uintptr_t)handle,
           (int)e->link_id);
    return -1;
  }
  *out = rc;
  return 0;
}

extern "C" int netmgr_service_get_splmn_rate_control(netmgr_hndl handle, uint32_t *out) {
  if (!initialised()) return -1;
  vekt_mutex_guard guard(&ctx.service_lock);
  netmgr_store_entry *e = bound_entry(handle, out);
  if (!e) return -1;
  vekt_mutex_guard link(&ctx.links[e->link_id].lock);
  netmgr_link_info *l = e->link;
  const int idx = l ? wds_family(l, true) : -1;
  if (idx < 0) {
    DS_LOG("Net manager data call is not connected for link id[%d]", (int)e->link_id);
    return -1;
  }
  uint32_t value = 0;
  if (!l->clients || !l->clients->get_splmn_rate_control || l->clients->get_splmn_rate_control(l, idx, &value) != 0) {
    DS_LOG("Failed to get serving PLMN rate control for netmgr_hndl[%p] and link id[%d]", (void *)(uintptr_t)handle,
           (int)e->link_id);
    return -1;
  }
  *out = value;
  return 0;
}
