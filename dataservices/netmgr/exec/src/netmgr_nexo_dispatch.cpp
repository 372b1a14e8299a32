// The message dispatcher on the command thread: the clients' answers and
// indications routed by kind and id, the call's own commands posted for
// the state machine.
#include <string.h>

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
  if (rsp.resp.result != 0) {
    if (rsp.call_end_reason_valid && rsp.call_end_reason == 236) {
      DS_LOG("Call with the same policy(APN + IP) is already active.Treating this as call bring up success");
      rsp.resp = {0, 0};
    } else {
      DS_LOG("Async start response NEXO error[%d] for link info[%p]", (int)rsp.resp.error, (void *)msg->link);
      // The call-end reason, DSS_EVT_NET_NO_NET and the release of the link
      // record once no family is left wait for the network-manager call
      // manager.
      return 0;
    }
  }
  const int idx = link_index_of(msg->link), family = family_of(msg->link, msg->client);
  if (idx < 0) {
    DS_LOG("Invalid params, link_id[%d]", idx);
    return -1;
  }
  if (family < 0) {
    DS_LOG("Invalid handle in async start response callback for link info[%p]", (void *)msg->link);
    return -1;
  }
  // The binding of the family's DFS or NIPD client to the mux id, the store
  // slot's link index and a call another handle already holds wait for the
  // network-manager call manager.
  if (post(NETMGR_CALL_CONNECT_CMD, msg, idx, family, &rsp, sizeof rsp) != 0) {
    DS_LOG("Posting IPv%s call connect command for link failed", family == NETMGR_IDX_V6 ? "6" : "4");
    return -1;
  }
  msg->link->call_state[family] = NETMGR_STATE_COMING_UP;
  return 0;
}

int stop_response(const netmgr_nexo_msg_cmd *msg) {
  if (!msg->data || msg->data_len < sizeof(nm_std_resp)) {
    DS_LOG("Invalid parameters rsp_data[%p], usr_hndl[%p]", msg->data, (void *)(uintptr_t)msg->client);
    return -1;
  }
  nm_std_resp rsp;
  memcpy(&rsp, msg->data, sizeof rsp);
  const int idx = link_index_of(msg->link), family = family_of(msg->link, msg->client);
  if (rsp.result != 0) {
    DS_LOG("Async stop response NEXO error[%d] for link info[%p]", (int)rsp.error, (void *)msg->link);
    return 0;
  }
  if (idx < 0 || family < 0) {
    DS_LOG("Invalid handle in async start response callback for link[%d]", idx);
    return -1;
  }
  // A call other handles still share only drops this handle's use; the
  // reference counts wait for the network-manager call manager.
  if (post(NETMGR_CALL_DISCONNECT_CMD, msg, idx, family, &rsp, sizeof rsp) != 0) {
    DS_LOG("Unable to post command for disconnect cmd");
    return -1;
  }
  msg->link->call_state[family] = NETMGR_STATE_GOING_DOWN;
  return 0;
}

int pkt_srvc_status(const netmgr_nexo_msg_cmd *msg) {
  if (!msg->data || msg->data_len < sizeof(nm_wds_pkt_srvc_status_ind)) {
    DS_LOG("Invalid parameters, ind_data[%p] usr_hndl[%p] link_info [%p]", msg->data,
           (void *)(uintptr_t)msg->client, (void *)msg->link);
    return -1;
  }
  nm_wds_pkt_srvc_status_ind ind;
  memcpy(&ind, msg->data, sizeof ind);
  const int idx = link_index_of(msg->link);
  if (idx < 0) {
    DS_LOG("Link Id is invalid [%d]", idx);
    return -1;
  }
  ctx_lock guard(&g_netmgr_ctx.links[idx].lock);
  const int family = family_of(msg->link, msg->client);
  if (family < 0) {
    DS_LOG("Invalid handle in packet status indication for link[%d]/handle[%p]", idx,
           (void *)(uintptr_t)msg->client);
    return -1;
  }
  DS_LOG("Packet service status indication - status[%d] ipfamily[%d] link_id[%d] reconfig[%d] call_tech[%d]",
         (int)ind.state.status, family, idx, (int)ind.state.reconfiguration_required, 0);
  if (ind.state.status == 2) {
    // The addresses, DNS servers and MTU of the family (and for a non-IP
    // call the NIPD capability) wait for the network-manager indication
    // processing.
    if (msg->link->call_state[family] == NETMGR_STATE_UP) ind.state.reconfiguration_required = 1;
    if (post(NETMGR_WDS_CONNECTED_EV, msg, idx, family, &ind, sizeof ind) != 0) {
      DS_LOG("Posting connected event for link[%d] with handle [%p] failed", idx, (void *)(uintptr_t)msg->client);
      return -1;
    }
    return 0;
  }
  if (ind.state.status == 1) {
    // The shared call's reference counts and the handles' call-end reasons
    // wait for the network-manager call manager.
    msg->link->mtu[family] = 0;
    if (post(NETMGR_WDS_DISCONNECTED_EV, msg, idx, family, &ind, sizeof ind) != 0) {
      DS_LOG("Posting disconnected event for link[%d] with handle [%p] failed", idx, (void *)(uintptr_t)msg->client);
      return -1;
    }
    return 0;
  }
  DS_LOG("Ignoring connection status[%d] received for link_id[%d]", (int)ind.state.status, idx);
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
  switch (msg->kind) {
  case NETMGR_NEXO_KIND_IND:
    if (msg->msg_id == NM_WDS_PKT_SRVC_STATUS_IND) return pkt_srvc_status(msg);
    // The packet-statistics indication (the per-APN counters) waits for the
    // network-manager indication processing.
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
    // The downlink data to the first bound handle (DSS_EVT_NIPD_DL_DATA)
    // waits for the network-manager indication processing.
    DS_LOG("Ignoring NIPD indication[%d] received for link info[%p]", (int)msg->msg_id, (void *)msg->link);
    return 0;
  default:
    DS_LOG("Received unknown command type[%d]", (int)msg->kind);
    return -1;
  }
}
