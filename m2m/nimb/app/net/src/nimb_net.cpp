// The network-information API over a NEXO client of the modem's network
// access service, one client a handle. The registration status is asked
// with the system-information query (0x4D) and told by its indication
// (0x4E) once the handle enables it.
#include "nimb_net.h"

#include <string.h>

#include <atomic>

#include "f3_msg.h"
#include "nexo_client.h"
#include "nimb_list.h"
#include "nimb_os.h"
#include "psm_nas.h"

#define NET_TRACE(fmt) F3_MSG(F3_SSID_DFLT, F3_LVL_LOW, fmt)
#define NET_TRACE_2(fmt, a, b) F3_MSG_2(F3_SSID_DFLT, F3_LVL_LOW, fmt, a, b)

namespace {

constexpr uint32_t kConnectMs = 5000;
constexpr uint8_t kDelivering = 1u, kIndEnabled = 2u;

}  // namespace

struct nimb_net_record {
  nexo_client_type client;
  nimb_net_cb callback;
  void *user_data;
  std::atomic<uint8_t> outstanding;
  uint8_t requested_ind;
  nimb_net_reg_status reg;
  nimb_net_reg_status ind;
  uint8_t ind_set[2];
  std::atomic<uint8_t> flags;
  uint8_t ind_mode;
  nas_get_sys_info_resp sys_info_resp;
  nas_std_resp ind_resp;
};

namespace {

nimbList_record *g_handles;
int32_t same(uintptr_t key, uintptr_t item) { return key == item ? 0 : -1; }
nimbList_callbacks g_callbacks = {same, nullptr};

bool listed(nimb_net_handle h) { return h && g_handles && nimbList_find(g_handles, reinterpret_cast<uintptr_t>(h)) >= 0; }

// The registration state of one RAT's service status (27.007 numbering).
uint8_t state_of(const nas_rat_status &s) {
  switch (s.srv.srv_status) {
  case NAS_SRV_NONE: return 0;  // the service domain (4: camped) is not in the modem's answer
  case NAS_SRV_LIMITED: return 2;
  case NAS_SRV_FULL: return s.roam_status_valid && s.roam_status == 1 ? 5 : 1;
  default: return 4;
  }
}

// The first RAT in the order GSM, UMTS, LTE with a service status; lte_rat
// is the LTE value the event gives.
void registration(const nas_sys_info &info, nimb_net_reg_status *r, uint8_t lte_rat, bool indication) {
  const nas_rat_status *rats[3] = {&info.gsm, &info.wcdma, &info.lte};
  const uint8_t rat_values[3] = {0, 2, lte_rat};
  for (int i = 0; i < 3; i++) {
    if (!rats[i]->srv.srv_status_valid) continue;
    r->state = state_of(*rats[i]);
    if (!indication || r->state == 1 || r->state == 5) r->rat = rat_values[i];
    return;
  }
}

void sys_info_answer(nexo_client_type, uint32_t msg_id, void *resp, uint32_t, void *data, int32_t error) {
  auto *h = static_cast<nimb_net_record *>(data);
  if (!h) {
    NET_TRACE("nimb_net: an answer without its handle");
    return;
  }
  if (error != 0 || !resp || msg_id != NAS_GET_SYS_INFO) {
    if (h->callback) h->callback(h, NIMB_NET_EV_FAILED, 0, nullptr, h->user_data);
  } else {
    nimb_net_reg_status &r = h->reg;
    r = nimb_net_reg_status{};
    r.state = 2;
    r.rat = 0xFF;
    r.result = h->sys_info_resp.resp.result == 0 ? 0 : 1;
    // The modem's answer carries no CIoT operating mode: LTE is 9.
    if (r.result == 0) registration(h->sys_info_resp.info, &r, 9, false);
    if (h->callback) h->callback(h, NIMB_NET_EV_REG_STATUS, sizeof r, &r, h->user_data);
  }
  h->outstanding--;
}

void ind_answer(nexo_client_type, uint32_t msg_id, void *resp, uint32_t, void *data, int32_t error) {
  auto *h = static_cast<nimb_net_record *>(data);
  if (!h) return;
  if (error != 0 || !resp || msg_id != NAS_INDICATION_REGISTER) {
    if (h->callback) h->callback(h, NIMB_NET_EV_FAILED, 0, nullptr, h->user_data);
  } else {
    const bool ok = h->ind_resp.result == 0;
    if (ok) h->flags = static_cast<uint8_t>(h->requested_ind ? (h->flags | kIndEnabled) : (h->flags & ~kIndEnabled));
    h->ind_set[0] = ok ? 1 : 0;
    if (h->callback) h->callback(h, NIMB_NET_EV_IND_SET, 2, h->ind_set, h->user_data);
  }
  h->outstanding--;
}

void on_ind(nexo_client_type client, uint32_t msg_id, const void *payload, uint32_t len, void *data) {
  auto *h = static_cast<nimb_net_record *>(data);
  if (!h || msg_id != NAS_SYS_INFO_IND) {
    NET_TRACE_2("nimb_net: indication 0x%x of handle %p ignored", msg_id, h);
    return;
  }
  nas_sys_info info{};
  if (nexo_client_message_decode(client, NEXO_IDL_INDICATION, msg_id, payload, len, &info, sizeof info) != 0) return;
  if (!(h->flags & kIndEnabled)) return;
  nimb_net_reg_status r{};
  r.state = 4;
  r.rat = 0xFF;
  registration(info, &r, 7, true);
  h->ind = r;
  h->flags |= kDelivering;
  if (h->callback) h->callback(h, NIMB_NET_EV_REG_IND, sizeof h->ind, &h->ind, h->user_data);
  h->flags &= static_cast<uint8_t>(~kDelivering & 0xFFu);
}

}  // namespace

extern "C" int32_t nimb_net_init(nimb_net_handle *handle, nimb_net_cb callback, void *user_data) {
  if (!handle) return 0;
  *handle = nullptr;
  if (!callback) return 0;
  auto *h = static_cast<nimb_net_record *>(nimb_os_calloc(1, sizeof(nimb_net_record)));
  if (!h) return 0;
  h->callback = callback;
  h->user_data = user_data;
  nexo_client_os_params os{};
  os.sig = 1;
  os.timer_sig = 2;
  if (nexo_client_init_instance(&psm_nas::kService, 0, on_ind, h, &os, kConnectMs, &h->client) != 0) {
    NET_TRACE("Error: NET not initialized.");
    nimb_os_free(h);
    return 0;
  }
  if ((!g_handles && !(g_handles = nimbList_create(NIMBLIST_UNIQUE, &g_callbacks))) ||
      nimbList_add(g_handles, reinterpret_cast<uintptr_t>(h)) < 0) {
    nexo_client_release(h->client);
    nimb_os_free(h);
    return 0;
  }
  *handle = h;
  return 1;
}

extern "C" int32_t nimb_net_deinit(nimb_net_handle h) {
  if (!g_handles) return 0;
  nimbList_lock(g_handles);
  const int32_t at = h ? nimbList_find(g_handles, reinterpret_cast<uintptr_t>(h)) : -1;
  if (at < 0 || (h->flags & kDelivering) || h->outstanding) {
    nimbList_unlock(g_handles);
    return 0;
  }
  const bool released = nexo_client_release(h->client) == 0;
  nimbList_unlinkAt(g_handles, at);
  nimbList_unlock(g_handles);
  nimb_os_free(h);
  return released ? 1 : 0;
}

extern "C" int32_t nimb_net_conf(nimb_net_handle h, uint32_t, uint32_t id, uint32_t value) {
  if (!h) return -1;
  if (id == NIMB_NET_CONF_IND_MODE) {
    if (value > 1) return 0;
    h->ind_mode = static_cast<uint8_t>(value);
    return 1;
  }
  if (id == NIMB_NET_CONF_GET_IND_MODE) {
    if (!value) return 0;
    *reinterpret_cast<uint8_t *>(value) = h->ind_mode;
    return 1;
  }
  return 1;
}

extern "C" int32_t nimb_net_enable_ind(nimb_net_handle h, uint32_t indication, uint32_t enable) {
  if (!listed(h) || indication != NIMB_NET_EV_REG_IND || (h->flags & kDelivering)) return 0;
  const uint8_t on = enable ? 1 : 0;
  nas_indication_register_req req{};
  req.sys_info_valid = 1;
  req.sys_info = on;
  if (h->ind_mode == 0) {
    nas_std_resp resp{};
    if (nexo_client_send_msg_sync(h->client, NAS_INDICATION_REGISTER, &req, sizeof req, &resp, sizeof resp, 0) == 0)
      h->flags = static_cast<uint8_t>(on ? (h->flags | kIndEnabled) : (h->flags & ~kIndEnabled));
    NET_TRACE_2("nimb_net_enable_ind: result %d error %d", resp.result, resp.error);
    return 1;
  }
  h->requested_ind = on;
  h->outstanding++;
  nexo_txn_handle txn = 0;
  if (nexo_client_send_msg_async(h->client, NAS_INDICATION_REGISTER, &req, sizeof req, &h->ind_resp,
                                 sizeof h->ind_resp, ind_answer, h, &txn) != 0)
    h->outstanding--;
  return 1;
}

extern "C" int32_t nimb_net_get_reg_status_info(nimb_net_handle h) {
  if (!listed(h)) return 0;
  h->outstanding++;
  nexo_txn_handle txn = 0;
  if (nexo_client_send_msg_async(h->client, NAS_GET_SYS_INFO, nullptr, 0, &h->sys_info_resp, sizeof h->sys_info_resp,
                                 sys_info_answer, h, &txn) != 0) {
    h->outstanding--;
    return 0;
  }
  return 1;
}

// The client's description of the network access service carries the
// system information alone; the signal (0x4F), error rate (0x52), cell
// location (0x43), scan (0x21) and eDRX (0xC0, 0xC1) messages, and the
// network identity the operator query reads from the system information,
// wait for that description and the modem peer to carry them: the queries
// send nothing and fail.
extern "C" int32_t nimb_net_get_signal_info(nimb_net_handle) { return 0; }
extern "C" int32_t nimb_net_get_ber(nimb_net_handle) { return 0; }
extern "C" int32_t nimb_net_get_current_operator_info(nimb_net_handle) { return 0; }
extern "C" int32_t nimb_net_get_current_cell_list(nimb_net_handle) { return 0; }
extern "C" int32_t nimb_net_get_available_nw_list(nimb_net_handle) { return 0; }
extern "C" int32_t nimb_net_get_edrx_info(nimb_net_handle, uint8_t) { return 0; }
extern "C" int32_t nimb_net_set_edrx_info(nimb_net_handle, uint8_t, uint8_t, uint8_t) { return 0; }
