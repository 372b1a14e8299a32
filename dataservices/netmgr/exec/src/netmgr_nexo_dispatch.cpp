// The message dispatcher on the command thread: the clients' answers and
// indications routed by kind and id, the call's own commands posted for
// the state machine.
#include <string.h>
#include <strings.h>

#include "ds_log.h"
#include "ds_util.h"
#include "netmgr_exec.h"

namespace {

// The call manager's start and stop answer give the link its index from
// the modem's mux id; until it does, the link keeps the name it was
// created with.
int link_index_of(const netmgr_link_info *link) {
  uint8_t idx = 0xff;
  ds_iface_name_to_idx(link->name, &idx);
  return idx < NETMGR_MAX_LINKS ? idx : -1;
}

// The family whose WDS client the message came on, or -1.
int family_of(const netmgr_link_info *link, nexo_client_type client) {
  if (!client) return -1;
  if (link->non_ip) return client == link->wds[0] ? NETMGR_IDX_NON_IP : -1;
  if (client == link->wds[0]) return NETMGR_IDX_V4;
  if (client == link->wds[1]) return NETMGR_IDX_V6;
  return -1;
}

int post(uint8_t type, const netmgr_nexo_msg_cmd *msg, int link_index, int family, const void *body, uint32_t len) {
  netmgr_cmd *cmd = netmgr_exec_get_cmd();
  if (!cmd) return -1;
  cmd->type = type;
  cmd->link_index = (uint8_t)link_index;
  cmd->link = msg->link;
  cmd->sm_instance = (uint8_t)NETMGR_SM_INSTANCE(link_index, family);
  cmd->kind = (uint8_t)msg->kind;
  cmd->client = msg->client;
  cmd->msg_id = msg->msg_id;
  if (body) memcpy(cmd->body.bytes, body, len < sizeof cmd->body ? len : sizeof cmd->body);
  if (netmgr_exec_put_cmd(cmd) != 0) {
    netmgr_exec_release_cmd(cmd);
    return -1;
  }
  return 0;
}

// The global lock across response processing, a link's lock across
// indication processing (global first), when the start-up made them.
struct ctx_lock {
  vekt_mutex_t *m = nullptr;
  explicit ctx_lock(vekt_mutex_t *mutex) : m(g_netmgr_ctx.initialised ? mutex : nullptr) {
    if (m) vekt_pimutex_lock(m);
  }
  ~ctx_lock() {
    if (m) vekt_pimutex_unlock(m);
  }
  ctx_lock(const ctx_lock &) = delete;
  ctx_lock &operator=(const ctx_lock &) = delete;
};

int start_response(const netmgr_nexo_msg_cmd *msg) {
  if (!msg->data || msg->data_len < sizeof(nm_wds_start_resp)) {
    DS_LOG("Invalid parameters rsp_data[%p], usr_hndl[%p]", msg->data, (void *)(uintptr_t)msg->client);
    return -1;
  }
  nm_wds_start_resp rsp;
  memcpy(&rsp, msg->data, sizeof rsp);
  int32_t status = 0, error = 0;
  if (rsp.resp.result != 0) {
    const bool same_policy = (rsp.verbose_reason_valid && rsp.verbose_reason.reason == 236) ||
                             (rsp.call_end_reason_valid && rsp.call_end_reason == 236);
    if (same_policy) {
      DS_LOG("Call with the same policy(APN + IP) is already active.Treating this as call bring up success");
      rsp.resp = {0, 0};
    } else {
      DS_LOG("Async start response NEXO error[%d] for link info[%p]", (int)rsp.resp.error, (void *)msg->link);
      status = -2;
      error = rsp.resp.error;
    }
  }
  return netmgr_call_mgr_start_rsp(msg->client, status, error, &rsp, msg->link);
}

int stop_response(const netmgr_nexo_msg_cmd *msg) {
  if (!msg->data || msg->data_len < sizeof(nm_std_resp)) {
    DS_LOG("Invalid parameters rsp_data[%p], usr_hndl[%p]", msg->data, (void *)(uintptr_t)msg->client);
    return -1;
  }
  nm_std_resp rsp;
  memcpy(&rsp, msg->data, sizeof rsp);
  int32_t status = 0, error = 0;
  if (rsp.result != 0) {
    DS_LOG("Async stop response NEXO error[%d] for link info[%p]", (int)rsp.error, (void *)msg->link);
    status = -2;
    error = rsp.error;
  }
  return netmgr_call_mgr_stop_rsp(msg->client, status, error, msg->link);
}

void put_v4(uint8_t *to, uint32_t host_order) {
  const uint32_t n = __builtin_bswap32(host_order);
  memcpy(to, &n, 4);
}

void log_v4(const char *what, const uint8_t *a) { DS_LOG("%s [%d.%d.%d.%d]", what, a[0], a[1], a[2], a[3]); }

// The settings of a connected IP family, from the indication into the link.
int take_settings(netmgr_link_info *l, int f, nm_wds_pkt_srvc_status_ind &ind) {
  if (f != NETMGR_IDX_V4 && f != NETMGR_IDX_V6) {
    DS_LOG("Invalid parameters, info[%p] ip_family[%d]", (void *)l, f);
    return -1;
  }
  // The modem's own record of the call's IPv6 address, where it keeps one,
  // wins over the indication's.
  nm_ipv6_addr saved{};
  bool have_saved = false;
  if (f == NETMGR_IDX_V6) {
    have_saved = netmgr_wds_get_ext_ipv6_addr(l->wds[NETMGR_IDX_V6], l->link_index, &saved) == 0;
    if (!have_saved) DS_LOG("Failed to query the modem information for link_id[%d]!", (int)l->link_index);
  }
  if (l->call_state[f] == NETMGR_STATE_UP) ind.state.reconfiguration_required = 1;
  const uint16_t mask = ind.changed_valid ? ind.changed : 0;
  if (mask & NM_CHANGED_MTU) {
    if (!ind.mtu_valid) {
      DS_LOG("MTU size information undefined for link info[%p]", (void *)l);
      return -1;
    }
    l->mtu[f] = ind.mtu;
  }
  if ((mask & NM_CHANGED_FAMILY) && !ind.ip_family_valid) {
    DS_LOG("IP family information undefined for link info[%p]", (void *)l);
    return -1;
  }
  netmgr_addr_record r = l->addr[f];
  r.family = f == NETMGR_IDX_V4 ? 4 : 6;
  if (mask & NM_CHANGED_ADDR) {
    if (f == NETMGR_IDX_V4 && ind.ipv4_addr_valid) {
      memset(r.addr, 0, sizeof r.addr);
      put_v4(r.addr, ind.ipv4_addr);
      r.prefix_len = 32;
      log_v4("Link IPv4 addressIPv4 addr", r.addr);
    } else if (f == NETMGR_IDX_V6 && ind.ipv6_addr_valid && !have_saved) {
      memcpy(r.addr, ind.ipv6_addr.addr, 16);
      r.prefix_len = ind.ipv6_addr.prefix_len;
      DS_LOG("Link IPv6 address prefix length [%d]", (int)r.prefix_len);
    } else if (f == NETMGR_IDX_V6 && have_saved) {
      memcpy(r.addr, saved.addr, 16);
      r.prefix_len = saved.prefix_len;
      DS_LOG("Link context saved IPv6 address prefix length [%d]", (int)r.prefix_len);
    } else {
      DS_LOG("Modem iface IP address undefined for link info[%p]", (void *)l);
      return -1;
    }
  }
  if (mask & NM_CHANGED_GATEWAY) {
    if (f == NETMGR_IDX_V4 && ind.ipv4_subnet_valid) {
      l->ipv4_mask = __builtin_bswap32(ind.ipv4_subnet);
      uint32_t m = ind.ipv4_subnet;
      r.prefix_len = (uint8_t)__builtin_popcount(m);
    }
    if (f == NETMGR_IDX_V4 && ind.ipv4_gateway_valid) {
      memset(r.gateway, 0, sizeof r.gateway);
      put_v4(r.gateway, ind.ipv4_gateway);
      log_v4("Link IPv4 gateway addr", r.gateway);
    } else if (f == NETMGR_IDX_V6 && ind.ipv6_gateway_valid) {
      memcpy(r.gateway, ind.ipv6_gateway.addr, 16);
    } else {
      DS_LOG("Gateway IP address undefined for link info[%p]", (void *)l);
      return -1;
    }
  }
  if (mask & NM_CHANGED_DNS) {
    memset(r.dns_primary, 0, sizeof r.dns_primary);
    memset(r.dns_secondary, 0, sizeof r.dns_secondary);
    if (f == NETMGR_IDX_V4 && ind.dns4_primary_valid) put_v4(r.dns_primary, ind.dns4_primary);
    else if (f == NETMGR_IDX_V6 && ind.dns6_primary_valid) memcpy(r.dns_primary, ind.dns6_primary, 16);
    else DS_LOG("Primary DNS address undefined for link info[%p]", (void *)l);
    if (f == NETMGR_IDX_V4 && ind.dns4_secondary_valid) put_v4(r.dns_secondary, ind.dns4_secondary);
    else if (f == NETMGR_IDX_V6 && ind.dns6_secondary_valid) memcpy(r.dns_secondary, ind.dns6_secondary, 16);
    else DS_LOG("Secondary DNS address undefined for link info[%p]", (void *)l);
    if (f == NETMGR_IDX_V4) log_v4("Link IPv4 primary DNS addr", r.dns_primary);
  }
  r.valid = 1;
  l->addr[f] = r;
  return 0;
}

int non_ip_mtu(netmgr_link_info *l, int idx, const nm_wds_pkt_srvc_status_ind &ind) {
  uint32_t cap = 0;
  if (netmgr_nipd_get_capability(l->nipd, &cap) != 0) {
    DS_LOG("Failed to get MTU data for link id[%d]", idx);
    return -1;
  }
  if (!ind.changed_valid || !(ind.changed & NM_CHANGED_MTU)) {
    DS_LOG("NIPD MTU not available since MTU mask is not set for link id[%d], link info [0x%x]", idx,
           (unsigned)(uintptr_t)l);
    return -1;
  }
  if (!ind.mtu_valid) {
    DS_LOG("Failed to get MTU from Pkt srv ind for link id[%d]", idx);
    return -1;
  }
  DS_LOG("MTU size[%d], Interconnect size[%d] for link id[%d]", (int)ind.mtu, (int)cap, idx);
  l->mtu[NETMGR_IDX_NON_IP] = ind.mtu < cap ? ind.mtu : cap;
  DS_LOG("MTU size is [%d] bytes for link id[%d] link info [0x%x]", (int)l->mtu[NETMGR_IDX_NON_IP], idx,
         (unsigned)(uintptr_t)l);
  return 0;
}

bool carries(int32_t family, int f) {
  if (f == NETMGR_IDX_V4) return family == NETMGR_FAMILY_V4 || family == NETMGR_FAMILY_V4V6;
  if (f == NETMGR_IDX_V6) return family == NETMGR_FAMILY_V6 || family == NETMGR_FAMILY_V4V6;
  return family == NETMGR_FAMILY_NON_IP;
}

int pkt_srvc_status(const netmgr_nexo_msg_cmd *msg) {
  if (!msg->data || msg->data_len < sizeof(nm_wds_pkt_srvc_status_ind)) {
    DS_LOG("Invalid parameters, ind_data[%p] usr_hndl[%p] link_info [%p]", msg->data,
           (void *)(uintptr_t)msg->client, (void *)msg->link);
    return -1;
  }
  nm_wds_pkt_srvc_status_ind ind;
  memcpy(&ind, msg->data, sizeof ind);
  netmgr_link_info *l = msg->link;
  const int idx = link_index_of(l);
  if (idx < 0) {
    DS_LOG("Link Id is invalid [%d]", idx);
    return -1;
  }
  ctx_lock guard(&g_netmgr_ctx.links[idx].lock);
  const int family = family_of(l, msg->client);
  if (family < 0) {
    DS_LOG("Invalid handle in packet status indication for link[%d]/handle[%p]", idx,
           (void *)(uintptr_t)msg->client);
    return -1;
  }
  DS_LOG("Packet service status indication - status[%d] ipfamily[%d] link_id[%d] reconfig[%d] call_tech[%d]",
         (int)ind.state.status, family, idx, (int)ind.state.reconfiguration_required,
         ind.tech_valid ? (int)ind.tech : 0);
  if (ind.state.status == 2) {
    if (!l->non_ip) {
      if (take_settings(l, family, ind) != 0) {
        DS_LOG("Failed to query link info from the modem for link info[%p] and ip family[%d]", (void *)l, family);
        return -1;
      }
    } else if (non_ip_mtu(l, idx, ind) != 0) {
      return -1;
    }
    l->technology = ind.tech_valid ? (int32_t)ind.tech : 0x7fffffff;
    if (post(NETMGR_WDS_CONNECTED_EV, msg, idx, family, &ind, sizeof ind) != 0) {
      DS_LOG("Posting connected event for link[%d] with handle [%p] failed", idx, (void *)(uintptr_t)msg->client);
      return -1;
    }
    return 0;
  }
  if (ind.state.status == 1) {
    for (auto &e : g_netmgr_ctx.stores) {
      if (!e.in_use || !e.store || e.link != l || !carries(e.store->call_family, family)) continue;
      int32_t refs = 0;
      const bool counted = netmgr_call_mgr_link_live(l);
      if (counted && netmgr_call_mgr_ref_get(idx, family, &refs) == 0 && refs > 1) {
        // Another handle still uses the call: only this one's use goes.
        netmgr_call_mgr_ref_dec(idx, family);
        netmgr_iface_config_bringdown(msg->client, l, 0);
        return 0;
      }
      if (counted) netmgr_call_mgr_ref_dec(idx, family);
      netmgr_call_mgr_set_end_reason(e.store, family, ind.verbose_reason_valid, &ind.verbose_reason);
    }
    l->technology = 0x7fffffff;
    l->mtu[family] = 0;
    if (post(NETMGR_WDS_DISCONNECTED_EV, msg, idx, family, &ind, sizeof ind) != 0) {
      DS_LOG("Posting disconnected event for link[%d] with handle [%p] failed", idx, (void *)(uintptr_t)msg->client);
      return -1;
    }
    return 0;
  }
  DS_LOG("Ignoring connection status[%d] received for link_id[%d]", (int)ind.state.status, idx);
  return 0;
}

void add_counters(netmgr_data_stats &to, const nm_wds_event_report_ind &r) {
  if (r.tx_ok_valid) to.pkts_tx += r.tx_ok;
  if (r.rx_ok_valid) to.pkts_rx += r.rx_ok;
  if (r.tx_bytes_valid) to.bytes_tx += r.tx_bytes;
  if (r.rx_bytes_valid) to.bytes_rx += r.rx_bytes;
  if (r.tx_dropped_valid) to.pkts_dropped_tx += r.tx_dropped;
  if (r.rx_dropped_valid) to.pkts_dropped_rx += r.rx_dropped;
}

// The modem's packet counters of a call, into its APN's entry; a call
// several handles share is not counted (whose APN it is is not one answer).
int pkt_statistics(const netmgr_nexo_msg_cmd *msg) {
  if (!msg->data || msg->data_len < sizeof(nm_wds_event_report_ind)) {
    DS_LOG("Invalid parameters, ind_data[%p] usr_hndl[%p] link_info [%p]", msg->data,
           (void *)(uintptr_t)msg->client, (void *)msg->link);
    return -1;
  }
  nm_wds_event_report_ind r;
  memcpy(&r, msg->data, sizeof r);
  netmgr_link_info *l = msg->link;
  const int idx = link_index_of(l), family = family_of(l, msg->client);
  if (idx < 0 || family < 0 || family == NETMGR_IDX_NON_IP) return 0;
  ctx_lock guard(&g_netmgr_ctx.links[idx].lock);
  for (const auto &e : g_netmgr_ctx.stores) {
    if (!e.in_use || !e.store || e.link != l || !carries(e.store->call_family, family)) continue;
    int32_t refs = 0;
    if (netmgr_call_mgr_ref_get(idx, family, &refs) != 0 || refs != 1) continue;
    for (netmgr_apn_stats_entry *a = g_netmgr_ctx.apn_stats; a; a = a->next) {
      if (a->link_id != idx || strcasecmp(a->apn, e.store->params.apn) != 0) continue;
      netmgr_data_stats &c = a->saved[family];
      DS_LOG("link id %d Pkts tx %lu Pkts rx %lu Bytes tx %lu Bytes rx %lu", idx, (unsigned long)c.pkts_tx,
             (unsigned long)c.pkts_rx, (unsigned long)c.bytes_tx, (unsigned long)c.bytes_rx);
      add_counters(c, r);
      a->valid = 1;
      DS_LOG("link id %d Pkts tx %lu Pkts rx %lu Bytes tx %lu Bytes rx %lu", idx, (unsigned long)c.pkts_tx,
             (unsigned long)c.pkts_rx, (unsigned long)c.bytes_tx, (unsigned long)c.bytes_rx);
      return 0;
    }
    return 0;
  }
  return 0;
}

int nipd_dl_data(const netmgr_nexo_msg_cmd *msg) {
  if (!msg->data || msg->data_len < sizeof(nm_nipd_data)) {
    DS_LOG("Invalid parameters, ind_data[%p] usr_hndl[%p] link_info [%p]", msg->data,
           (void *)(uintptr_t)msg->client, (void *)msg->link);
    return -1;
  }
  const auto *d = static_cast<const nm_nipd_data *>(msg->data);
  const int idx = link_index_of(msg->link);
  ctx_lock guard(idx >= 0 ? &g_netmgr_ctx.links[idx].lock : nullptr);
  const uint32_t n = d->length < NM_NIPD_DATA_MAX ? d->length : NM_NIPD_DATA_MAX;
  // Only the first handle bound to the link gets the data.
  for (const auto &e : g_netmgr_ctx.stores)
    if (e.in_use && e.store && e.link == msg->link) {
      netmgr_event_post(e.store->handle, DSS_EVT_NIPD_DL_DATA, idx, d->data, n);
      return 0;
    }
  return 0;
}

}  // namespace

extern "C" int netmgr_nexo_init(void) {
  DS_LOG("Net manager NEXO module successfully initialized!");
  return 0;
}

extern "C" int netmgr_nexo_process_cmd(const netmgr_nexo_msg_cmd *msg) {
  if (!msg || !msg->link) {
    DS_LOG("Invalid parameters, ind_data[%p] usr_hndl[%p] link_info [%p]", msg ? msg->data : nullptr,
           msg ? (void *)(uintptr_t)msg->client : nullptr, msg ? (void *)msg->link : nullptr);
    return -1;
  }
  // A record the call manager has freed since the message was queued.
  if (g_netmgr_ctx.call_mgr && !netmgr_call_mgr_link_live(msg->link)) {
    DS_LOG("Invalid link_info received\n");
    return -1;
  }
  switch (msg->kind) {
  case NETMGR_NEXO_KIND_IND:
    if (msg->msg_id == NM_WDS_PKT_SRVC_STATUS_IND) return pkt_srvc_status(msg);
    if (msg->msg_id == NM_WDS_SET_EVENT_REPORT) return pkt_statistics(msg);
    DS_LOG("Ignoring WDS indication[%d] received for link_info[%p]", (int)msg->msg_id, (void *)msg->link);
    return 0;
  case NETMGR_NEXO_KIND_ASYNC_RESP:
    if (msg->msg_id == NM_WDS_START_NETWORK) {
      ctx_lock guard(&g_netmgr_ctx.service_lock);
      if (start_response(msg) == 0) return 0;
      DS_LOG("Net manager start async response processing failed for link info[%p]/handle[%p]!", (void *)msg->link,
             (void *)(uintptr_t)msg->client);
      return -1;
    }
    if (msg->msg_id == NM_WDS_STOP_NETWORK) {
      ctx_lock guard(&g_netmgr_ctx.service_lock);
      if (stop_response(msg) == 0) return 0;
      DS_LOG("Net manager stop async response processing failed for link info[%p]/handle[%p]!", (void *)msg->link,
             (void *)(uintptr_t)msg->client);
      return -1;
    }
    DS_LOG("Ignoring async response[%d] received for link_id[%d]", (int)msg->msg_id, (int)msg->link_index);
    return 0;
  case NETMGR_NEXO_KIND_NIPD_DL:
    if (msg->msg_id == NM_NIPD_DL_DATA_IND) return nipd_dl_data(msg);
    DS_LOG("Ignoring NIPD indication[%d] received for link info[%p]", (int)msg->msg_id, (void *)msg->link);
    return 0;
  default:
    DS_LOG("Received unknown command type[%d]", (int)msg->kind);
    return -1;
  }
}
