// The PDP-context API over the data-service API. A cid's data call is made
// by the first handle that activates it; the handles that activate it
// later join the cid's list and share the call, and every handle of the
// list hears of the call's events. The last handle's deactivation stops
// the call.
#include "nimb_pdp.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>

#include "f3_msg.h"
#include "m2m_nexo_at.h"
#include "nexo_client.h"
#include "netmgr_nexo_msgs.h"
#include "nimb_list.h"
#include "nimb_os.h"
#include "tx_api.h"
#include "tx_port.h"
#include "zubo_dss.h"

#define PDP_TRACE(fmt) F3_MSG(F3_SSID_DFLT, F3_LVL_LOW, fmt)
#define PDP_TRACE_1(fmt, a) F3_MSG_1(F3_SSID_DFLT, F3_LVL_LOW, fmt, a)
#define PDP_TRACE_2(fmt, a, b) F3_MSG_2(F3_SSID_DFLT, F3_LVL_LOW, fmt, a, b)

struct nimb_pdp_record {
  nimb_pdp_cb callback;
  void *user_data;
  // Events are told outside the module's lock: a handle being told holds
  // a reference, and a deinit meanwhile leaves its freeing to the last one.
  uint32_t refs;
  uint8_t released;
};

namespace {

constexpr uint8_t kStatsCids = 8;

struct cid_entry {
  uint8_t state;
  zubo_DSS_Hndl dss;
};

cid_entry g_cids[NIMB_PDP_CIDS];
nimbList_record *g_lists[NIMB_PDP_CIDS];
nimb_pdp_stats_t g_last[NIMB_PDP_CIDS];
bool g_dss_started;
bool g_at_client_up;
TX_MUTEX g_pdp_lock;
bool g_pdp_lock_made;
nexo_client_type g_wds_client;
TX_MUTEX g_wds_lock;
bool g_wds_lock_made;
unsigned long g_run;  // the kernel run whose locks, client, calls and lists these are

// A new kernel run (a test booting a fresh board) starts as a power-on
// does: the locks, the modem's client, the calls and the handle lists went
// with the earlier run's kernel and heap. Called with interrupts masked,
// so that the first callers of a run never both forget.
void forget_earlier_run() {
  if (!tx_port_first_in_run(&g_run)) return;
  for (cid_entry &c : g_cids) c = cid_entry{};
  for (nimbList_record *&list : g_lists) list = nullptr;
  for (nimb_pdp_stats_t &last : g_last) last = nimb_pdp_stats_t{};
  g_dss_started = false;
  g_at_client_up = false;
  g_pdp_lock_made = false;
  g_wds_client = 0;
  g_wds_lock_made = false;
}

// For the readers that take no lock: the cid table of an earlier run names
// calls of its kernel.
void fresh_run() {
  UINT posture = tx_interrupt_control(TX_INT_DISABLE);
  forget_earlier_run();
  tx_interrupt_control(posture);
}

// The cid table and the handle lists are reached from the applications'
// threads and the data-call thread: a list is made, looked up and
// destroyed, and a handle linked and released, only under this lock.
TX_MUTEX *pdp_mutex() {
  UINT posture = tx_interrupt_control(TX_INT_DISABLE);
  forget_earlier_run();
  if (!g_pdp_lock_made) {
    g_pdp_lock_made = true;
    tx_mutex_create(&g_pdp_lock, const_cast<CHAR *>("nimb pdp"), TX_INHERIT);
  }
  tx_interrupt_control(posture);
  return &g_pdp_lock;
}

class pdp_lock_guard {
 public:
  pdp_lock_guard() { tx_mutex_get(pdp_mutex(), TX_WAIT_FOREVER); }
  ~pdp_lock_guard() { tx_mutex_put(pdp_mutex()); }
  pdp_lock_guard(const pdp_lock_guard &) = delete;
  pdp_lock_guard &operator=(const pdp_lock_guard &) = delete;
};

int32_t same_handle(uintptr_t key, uintptr_t item) { return key && item && key == item ? 0 : -1; }
// The handles are their owners': a list never frees one.
void unlinked(uintptr_t item) { PDP_TRACE_1("nimb_pdp: handle %p unlinked", reinterpret_cast<void *>(item)); }
nimbList_callbacks g_list_callbacks = {same_handle, unlinked};

void tell(nimb_pdp_handle h, uint32_t event, uint8_t cid) {
  if (h && h->callback) h->callback(h, event, cid, h->user_data);
}

// Tells a handle taken from a list, unless its owner has let it go since,
// and gives its reference back: the last one frees a released handle.
void tell_held(nimb_pdp_handle h, uint32_t event, uint8_t cid) {
  bool gone;
  {
    pdp_lock_guard hold;
    gone = h->released != 0;
  }
  if (!gone) tell(h, event, cid);
  pdp_lock_guard hold;
  if (--h->refs == 0 && h->released) nimb_os_free(h);
}

constexpr int32_t kToldMax = 32;

// The handles of the cid's list, each held by a reference, are called
// outside the lock: a callback may well deactivate the cid itself, and
// another thread may deinit a handle meanwhile. With detach the list
// leaves the cid before anyone is told, so nobody else reaches it.
void tell_all(uint8_t cid, uint32_t event, bool detach) {
  nimb_pdp_handle handles[kToldMax];
  int32_t n = 0;
  nimbList_record *detached = nullptr;
  {
    pdp_lock_guard hold;
    nimbList_record *list = g_lists[cid];
    if (!list) return;
    const int32_t count = nimbList_count(list);
    for (int32_t i = 0; i < count && n < kToldMax; i++) {
      auto *h = reinterpret_cast<nimb_pdp_handle>(nimbList_getAt(list, i));
      if (!h) continue;
      h->refs++;
      handles[n++] = h;
    }
    if (detach) {
      detached = list;
      g_lists[cid] = nullptr;
    }
  }
  for (int32_t i = 0; i < n; i++) tell_held(handles[i], event, cid);
  if (detached) {
    while (nimbList_count(detached) > 0) nimbList_unlinkAt(detached, 0);
    nimbList_destroy(&detached);
  }
}

uint8_t _nimb_pdp_dss_to_cid(zubo_DSS_Hndl dss) {
  if (!dss) return 255;
  for (uint8_t c = 0; c < NIMB_PDP_CIDS; c++)
    if (g_cids[c].dss == dss) return c;
  return 255;
}

zubo_DSS_Hndl _nimb_pdp_get_dss(uint8_t cid) {
  fresh_run();
  if (cid < NIMB_PDP_CIDS) return g_cids[cid].dss;
  PDP_TRACE_1("_nimb_pdp_get_dss: cid %d out of range", cid);
  return 0;
}

uint8_t _nimb_pdp_get_status_cid(uint8_t cid) {
  fresh_run();
  return cid < NIMB_PDP_CIDS ? g_cids[cid].state : 0;
}

void save_counters(uint8_t cid, zubo_DSS_Hndl dss) {
  netmgr_data_stats s{};
  uint32_t mtu = 0;
  if (zubo_DSS_Get_Pkt_Stats(dss, &s) != 0 || zubo_DSS_Get_Link_Mtu(dss, &mtu) != 0) return;
  g_last[cid] = nimb_pdp_stats_t{s.bytes_tx, s.bytes_rx, s.pkts_tx, s.pkts_rx, mtu};
}

void nimb_pdp_event_cb(zubo_DSS_Hndl dss, void *, int32_t event, dss_evt_payload *, int32_t) {
  uint8_t cid;
  {
    pdp_lock_guard hold;
    cid = _nimb_pdp_dss_to_cid(dss);
    if (cid != 255 && event == DSS_EVT_NET_IS_CONN) g_cids[cid].state = 1;
  }
  if (cid == 255) {
    PDP_TRACE_2("nimb_pdp_event_cb: no cid for handle 0x%x, event %d", dss, event);
    return;
  }
  switch (event) {
  case DSS_EVT_NET_IS_CONN: tell_all(cid, NIMB_PDP_UP, false); break;
  case DSS_EVT_NET_NO_NET:
  case DSS_EVT_NET_DELADDR: {
    tell_all(cid, NIMB_PDP_DOWN, true);
    // This call's own handle: an activation told of the end may already
    // have made the cid a new one.
    save_counters(cid, dss);
    zubo_DSS_Rel_Data_Srvc_Hndl(dss);
    pdp_lock_guard hold;
    if (g_cids[cid].dss == dss) g_cids[cid] = cid_entry{0, 0};
    break;
  }
  default:
    PDP_TRACE_2("nimb_pdp_event_cb: cid %d event %d ignored", cid, event);
    break;
  }
}

// ---- the modem's packet-data profiles

struct nimb_pdp_profile_settings {
  uint8_t has_apn;
  char apn[151];
  uint8_t has_username;
  char username[150];
  uint8_t has_password;
  char password[150];
  uint8_t has_pdp_type;
  uint32_t pdp_type;
  uint8_t has_apn_class;
  uint8_t apn_class;
  uint8_t has_apn_disabled;
  uint8_t apn_disabled;
  uint8_t has_profile_name;
  char profile_name[51];
  uint8_t has_auth_type;
  uint8_t auth_type;
};

constexpr uint32_t kProfileTimeoutMs = 5000;

// The shared client of the modem's wireless data service: made at its
// first use and kept (its requests are synchronous, one at a time).
nexo_client_type shared_client() {
  {
    UINT posture = tx_interrupt_control(TX_INT_DISABLE);
    forget_earlier_run();
    if (!g_wds_lock_made) {
      g_wds_lock_made = true;
      tx_mutex_create(&g_wds_lock, const_cast<CHAR *>("nimb wds"), TX_INHERIT);
    }
    tx_interrupt_control(posture);
  }
  nexo_client_type &client = g_wds_client;
  tx_mutex_get(&g_wds_lock, TX_WAIT_FOREVER);
  if (!client) {
    nexo_client_os_params os{};
    os.sig = 1;
    os.timer_sig = 2;
    nexo_client_type notifier = 0;
    if (nexo_client_notifier_init(&nm_msgs::kWds, &os, &notifier) == 0) {
      if (nexo_client_init_instance(&nm_msgs::kWds, 0, nullptr, nullptr, &os, kProfileTimeoutMs, &client) != 0)
        client = 0;
      nexo_client_release(notifier);
    }
  }
  const nexo_client_type c = client;
  tx_mutex_put(&g_wds_lock);
  return c;
}

// 0, or -1 when the request could not be sent or answered.
template <typename Req, typename Resp>
int32_t ask_wds(uint32_t msg_id, Req *req, Resp *resp) {
  const nexo_client_type c = shared_client();
  if (!c) return -1;
  return nexo_client_send_msg_sync(c, msg_id, req, req ? sizeof *req : 0, resp, sizeof *resp, kProfileTimeoutMs) == 0
             ? 0
             : -1;
}

bool no_such_profile(const nm_std_resp &r, uint8_t ext_valid, uint16_t ext) {
  return r.result == 1 && r.error == NM_ERR_EXTENDED && ext_valid && ext == NM_EXT_ERR_NO_PROFILE;
}

void copy_field(char *out, size_t size, const char *in, size_t in_max) {
  const size_t n = std::min(strnlen(in, in_max), size - 1);
  memcpy(out, in, n);
  out[n] = 0;
}

// The profile list of the modem's wireless data service (request 0xF1):
// the profile reads, writes and activations start from entry cid.
int32_t cid_entry_of(uint8_t cid, nm_profile_key *entry) {
  auto list = std::make_unique<nm_wds_profile_list_resp>();
  if (ask_wds(NM_WDS_GET_PROFILE_LIST, static_cast<int *>(nullptr), list.get()) != 0) return -2;
  if (list->resp.result != 0) return -3;
  if (list->list_valid != 1) {
    if (list->list_error_valid) PDP_TRACE_1("_nimb_cid2APNIP: profile list error %d", list->list_error);
    return -4;
  }
  if (cid < 1 || cid > list->list_len) {
    PDP_TRACE_2("_nimb_cid2APNIP: out of range cid %d profile list len %d \r\n", cid, (int)list->list_len);
    return -5;
  }
  *entry = list->list[cid - 1];
  return 0;
}

int32_t _nimb_cid2APNIP(uint8_t cid, char *apn, uint32_t *ip_type) {
  nm_profile_key entry{};
  const int32_t r = cid_entry_of(cid, &entry);
  if (r != 0) return r;
  copy_field(apn, 151, entry.apn, NM_APN_MAX);
  *ip_type = entry.ip_type;
  return 0;
}

int32_t _nimb_pdp_getProfileSetting(uint8_t cid, nimb_pdp_profile_settings *p) {
  memset(p, 0, sizeof *p);
  auto req = std::make_unique<nm_wds_profile_by_apn_req>();
  const int32_t r = cid_entry_of(cid, &req->key);
  if (r != 0) return r;
  auto resp = std::make_unique<nm_wds_profile_settings_resp>();
  if (ask_wds(NM_WDS_GET_PROFILE_BY_APN, req.get(), resp.get()) != 0) return -1;
  if (resp->resp.result != 0) return -1;
  const nm_profile_settings &s = resp->settings;
  p->has_pdp_type = 1;
  p->pdp_type = s.pdp_type_valid ? s.pdp_type : req->key.ip_type;
  p->has_apn = 1;
  copy_field(p->apn, sizeof p->apn, s.apn_valid ? s.apn : req->key.apn, NM_APN_MAX);
  if (s.apn_class_valid) {
    p->has_apn_class = 1;
    p->apn_class = s.apn_class;
  }
  if (s.apn_disabled_valid) {
    p->has_apn_disabled = 1;
    p->apn_disabled = s.apn_disabled;
  }
  if (s.username_valid) {
    p->has_username = 1;
    copy_field(p->username, sizeof p->username, s.username, NM_TEXT_MAX);
  }
  if (s.auth_type_valid) {
    p->has_auth_type = 1;
    p->auth_type = s.auth_type;
  }
  return 0;
}

int32_t _nimb_pdp_setProfileSetting(uint8_t cid, const nimb_pdp_profile_settings *p) {
  auto req = std::make_unique<nm_wds_modify_profile_req>();
  const int32_t r = cid_entry_of(cid, &req->key);
  if (r != 0) return r;
  nm_profile_settings &s = req->settings;
  if (p->has_pdp_type && p->pdp_type != req->key.ip_type) {
    s.pdp_type_valid = 1;
    s.pdp_type = p->pdp_type;
  }
  if (p->has_apn && strncmp(p->apn, req->key.apn, NM_APN_MAX) != 0) {
    s.apn_valid = 1;
    copy_field(s.apn, sizeof s.apn, p->apn, sizeof p->apn);
  }
  if (p->has_apn_class) {
    s.apn_class_valid = 1;
    s.apn_class = p->apn_class;
  }
  if (p->has_apn_disabled) {
    s.apn_disabled_valid = 1;
    s.apn_disabled = p->apn_disabled;
  }
  if (p->has_username) {
    s.username_valid = 1;
    copy_field(s.username, sizeof s.username, p->username, sizeof p->username);
  }
  if (p->has_password) {
    s.password_valid = 1;
    copy_field(s.password, sizeof s.password, p->password, sizeof p->password);
  }
  if (p->has_auth_type) {
    s.auth_type_valid = 1;
    s.auth_type = p->auth_type;
  }
  nm_wds_ext_error_resp resp{};
  const int32_t sent = ask_wds(NM_WDS_MODIFY_PROFILE_BY_APN, req.get(), &resp);
  // The request held the password: it leaves no copy behind.
  memset(req.get(), 0, sizeof *req);
  if (sent != 0) return -1;
  if (resp.resp.result != 0) {
    if (resp.ext_error_valid) PDP_TRACE_1("_nimb_pdp_setProfileSetting: extended error %d", resp.ext_error);
    return -2;
  }
  return 0;
}

bool copy_text(char *out, uint16_t length, const char *text) {
  const size_t n = strlen(text);
  if (!out || n + 1 > length) return false;
  memcpy(out, text, n + 1);
  return true;
}

void put_text(char *field, size_t size, uint8_t *present, const char *text) {
  if (!text || !*text) return;
  strncpy(field, text, size - 1);
  field[size - 1] = 0;
  *present = 1;
}

void settings_of(nimb_pdp_profile_settings *p, const char *apn, const char *username, const char *password,
                 uint8_t ip_version) {
  memset(p, 0, sizeof *p);
  put_text(p->apn, sizeof p->apn, &p->has_apn, apn);
  put_text(p->username, sizeof p->username, &p->has_username, username);
  put_text(p->password, sizeof p->password, &p->has_password, password);
  p->has_pdp_type = 1;
  p->pdp_type = ip_version == NIMB_PDP_IPV6 ? 2 : ip_version == NIMB_PDP_IPV4V6 ? 3 : 0;
  // Never the password: only what the record names.
  PDP_TRACE_2("nimb_pdp profile: apn set %d, username set %d", p->has_apn, p->has_username);
}

uint32_t ip_family_of(uint8_t ip_version) {
  return ip_version == NIMB_PDP_IPV6 ? NETMGR_FAMILY_V6 : ip_version == NIMB_PDP_IPV4V6 ? NETMGR_FAMILY_V4V6
                                                                                        : NETMGR_FAMILY_V4;
}

zubo_DSS_Hndl wait_for_dss(nimb_pdp_handle handle) {
  zubo_DSS_Hndl dss = 0;
  while (zubo_DSS_Get_Data_Srvc_Hndl(nimb_pdp_event_cb, handle, &dss) != 0 || !dss) tx_thread_sleep(50);
  return dss;
}

// Steps common to both activations, from the data-call library's start on.
int32_t start_call(nimb_pdp_handle handle, uint8_t cid, const char *apn, uint8_t ip_version, int profile_index) {
  if (_nimb_init_dss() != 1) return 0;
  if (cid >= NIMB_PDP_CIDS) return 0;
  const zubo_DSS_Hndl dss = wait_for_dss(handle);
  netmgr_param_info tech{reinterpret_cast<const void *>(0), 0};
  zubo_DSS_Set_Data_Call_Param(dss, NETMGR_PARAM_TECHNOLOGY, &tech);
  // The profile list names the cid's APN and IP family; a cid the list
  // does not hold takes what the caller gave.
  char listed[151];
  uint32_t listed_ip = 0;
  const char *use_apn = apn ? apn : "";
  uint32_t family = ip_family_of(ip_version);
  if (profile_index < 0 && _nimb_cid2APNIP(cid, listed, &listed_ip) == 0) {
    use_apn = listed;
    family = listed_ip;
  }
  netmgr_param_info v_apn{use_apn, static_cast<int32_t>(strlen(use_apn))};
  if (*use_apn) zubo_DSS_Set_Data_Call_Param(dss, NETMGR_PARAM_APN, &v_apn);
  netmgr_param_info v_family{nullptr, static_cast<int32_t>(family)};
  zubo_DSS_Set_Data_Call_Param(dss, NETMGR_PARAM_IP_FAMILY, &v_family);
  if (profile_index >= 0) {
    netmgr_param_info v_profile{nullptr, profile_index};
    if (zubo_DSS_Set_Data_Call_Param(dss, NETMGR_PARAM_PROFILE_3GPP, &v_profile) != 0) {
      zubo_DSS_Rel_Data_Srvc_Hndl(dss);
      return 0;
    }
  }
  {
    pdp_lock_guard hold;
    g_cids[cid].dss = dss;
  }
  return zubo_DSS_Start_Data_Call(dss) == 0 ? 1 : 0;
}

void start_at_client() {
  if (!g_at_client_up && m2m_nexo_at_client_start() == 0) g_at_client_up = true;
}

// The settings of 3GPP profile number index (request 0x2B): 0 with them,
// 1 when the profile does not exist, -1 when the request fails.
int32_t profile_numbered(uint8_t index, nm_wds_profile_settings_resp *resp) {
  nm_wds_profile_settings_req req{};
  req.id = {0, index};
  if (ask_wds(NM_WDS_GET_PROFILE_SETTINGS, &req, resp) != 0) return -1;
  if (no_such_profile(resp->resp, resp->ext_error_valid, resp->ext_error)) return 1;
  return resp->resp.result == 0 ? 0 : -1;
}

}  // namespace

// The non-IP data calls read the profile numbered cid: its APN and PDP
// type; -1 when it does not exist or cannot be read.
extern "C" int32_t nimb_pdp_profile_apn_type(uint8_t cid, char *apn, uint32_t *pdp_type) {
  auto resp = std::make_unique<nm_wds_profile_settings_resp>();
  if (profile_numbered(cid, resp.get()) != 0) return -1;
  const nm_profile_settings &s = resp->settings;
  copy_field(apn, 151, s.apn_valid ? s.apn : "", NM_APN_MAX);
  *pdp_type = s.pdp_type_valid ? s.pdp_type : 0;
  return 0;
}


extern "C" int32_t _nimb_init_dss(void) {
  fresh_run();
  if (!g_dss_started) {
    if (zubo_DSS_Init(0) == 0)
      g_dss_started = true;
    else
      PDP_TRACE("_nimb_init_dss failed !! \r\n");
  }
  return 1;
}

extern "C" int32_t nimb_pdp_init(nimb_pdp_handle *handle, nimb_pdp_cb callback, void *user_data) {
  if (!handle) return 0;
  auto *h = static_cast<nimb_pdp_record *>(nimb_os_calloc(1, sizeof(nimb_pdp_record)));
  *handle = h;
  if (!h) return 0;
  h->callback = callback;
  h->user_data = user_data;
  PDP_TRACE_1("nimb_pdp_init: handle %p", h);
  return 1;
}

extern "C" int32_t nimb_pdp_deinit(nimb_pdp_handle handle) {
  if (!handle) return 0;
  pdp_lock_guard hold;
  // A handle still linked to a cid leaves its list first: the list would
  // otherwise call a freed handle at the cid's next event.
  for (nimbList_record *list : g_lists) {
    if (!list) continue;
    const int32_t at = nimbList_find(list, reinterpret_cast<uintptr_t>(handle));
    if (at >= 0) nimbList_unlinkAt(list, at);
  }
  // A handle being told of an event goes when its telling is done.
  if (handle->refs) {
    handle->released = 1;
    return 1;
  }
  nimb_os_free(handle);
  return 1;
}

namespace {

enum class pdp_join : uint8_t { failed, joined, first };

// Links the handle to the cid, making the cid's list when it has none. A
// joiner of a cid that is up hears so before the lock goes, so that an
// end of the call on the data-call thread is told after it, never before.
// The lock is the caller's own (it is recursive): its callback may
// deactivate the cid.
pdp_join join_cid(nimb_pdp_handle handle, uint8_t cid) {
  const uintptr_t key = reinterpret_cast<uintptr_t>(handle);
  pdp_lock_guard hold;
  nimbList_record *&list = g_lists[cid];
  if (list) {
    if (nimbList_find(list, key) < 0 && nimbList_add(list, key) < 0) return pdp_join::failed;
    if (g_cids[cid].state == 1) tell(handle, NIMB_PDP_UP, cid);
    return pdp_join::joined;
  }
  list = nimbList_create(NIMBLIST_UNIQUE, &g_list_callbacks);
  if (!list) return pdp_join::failed;
  return nimbList_add(list, key) < 0 ? pdp_join::failed : pdp_join::first;
}

}  // namespace

extern "C" int32_t nimb_pdp_activate(nimb_pdp_handle handle, uint8_t cid, const char *apn, const char *username,
                                     const char *password, uint8_t ip_version) {
  PDP_TRACE_2("nimb_pdp_activate: cid %d ip version %d", cid, ip_version);
  if (cid >= NIMB_PDP_CIDS) return 0;
  switch (join_cid(handle, cid)) {
  case pdp_join::failed: return 0;
  case pdp_join::joined: return 1;
  case pdp_join::first: break;
  }
  nimb_pdp_profile_settings p;
  settings_of(&p, apn, username, password, ip_version);
  _nimb_pdp_setProfileSetting(cid, &p);
  const int32_t r = start_call(handle, cid, apn, ip_version, -1);
  PDP_TRACE_2("nimb_pdp_activate: cid %d result %d", cid, r);
  return r;
}

extern "C" int32_t nimb_pdp_activateProfile(nimb_pdp_handle handle, uint8_t cid, const char *apn,
                                            const char *username, const char *password, uint8_t ip_version,
                                            uint8_t profile) {
  PDP_TRACE_2("nimb_pdp_activateProfile: cid %d profile %d", cid, profile);
  nimb_pdp_profile_settings p;
  settings_of(&p, apn, username, password, ip_version);
  _nimb_pdp_setProfileSetting(profile, &p);
  return start_call(handle, cid, apn, ip_version, cid);
}

extern "C" int32_t nimb_pdp_deactivate(nimb_pdp_handle handle, uint8_t cid) {
  PDP_TRACE_1("nimb_pdp_deactivate: cid %d", cid);
  if (cid >= NIMB_PDP_CIDS) return 0;
  zubo_DSS_Hndl dss;
  {
    pdp_lock_guard hold;
    nimbList_record *list = g_lists[cid];
    if (list && nimbList_count(list) >= 2) {
      // Told and unlinked in one hold: the call's own end, on the
      // data-call thread, does not tell this handle a second time.
      if (g_cids[cid].state != 1) return 1;
      tell(handle, NIMB_PDP_DOWN, cid);
      const int32_t at = nimbList_find(list, reinterpret_cast<uintptr_t>(handle));
      return at >= 0 && nimbList_unlinkAt(list, at) != 0 ? 1 : 0;
    }
    dss = g_cids[cid].dss;
  }
  // Stopped outside the lock: the end comes back as an event.
  if (dss) zubo_DSS_Stop_Data_Call(dss);
  return 1;
}

extern "C" int32_t nimb_pdp_get_status(nimb_pdp_handle, uint8_t cid, uint8_t *state) {
  if (state) *state = _nimb_pdp_get_status_cid(cid);
  return 1;
}

namespace {

bool address_record(uint8_t cid, uint8_t ip_version, netmgr_addr_record *r) {
  fresh_run();
  if (cid >= NIMB_PDP_CIDS || !g_cids[cid].dss) return false;
  return zubo_DSS_Get_IP_Addr_per_family(g_cids[cid].dss, r,
                                         ip_version == NIMB_PDP_IPV6 ? NETMGR_FAMILY_V6 : NETMGR_FAMILY_V4) == 0;
}

bool nonzero(const uint8_t *a, uint32_t n) {
  for (uint32_t i = 0; i < n; i++)
    if (a[i]) return true;
  return false;
}

}  // namespace

extern "C" int32_t nimb_pdp_get_my_ip(nimb_pdp_handle, uint8_t cid, uint8_t ip_version, void *address) {
  if (ip_version > NIMB_PDP_IPV6 || !address) return 0;
  netmgr_addr_record r{};
  if (!address_record(cid, ip_version, &r) || !r.valid) return 0;
  memcpy(address, r.addr, ip_version == NIMB_PDP_IPV6 ? 16 : 4);
  return 1;
}

extern "C" int32_t nimb_pdp_get_DNS(nimb_pdp_handle, uint8_t cid, uint8_t ip_version, void *primary,
                                    void *secondary) {
  if (ip_version > NIMB_PDP_IPV6 || !primary || !secondary) return 0;
  const uint32_t n = ip_version == NIMB_PDP_IPV6 ? 16 : 4;
  netmgr_addr_record r{};
  if (!address_record(cid, ip_version, &r)) return 0;
  // The record marks no server valid on its own: a server is there when
  // its address is not all zeros.
  const bool p = nonzero(r.dns_primary, n), s = nonzero(r.dns_secondary, n);
  if (!p && !s) return 0;
  memset(primary, 0, n);
  memset(secondary, 0, n);
  if (p) memcpy(primary, r.dns_primary, n);
  if (s) memcpy(secondary, r.dns_secondary, n);
  return 1;
}

extern "C" int32_t nimb_pdp_APN_set(nimb_pdp_handle, uint8_t cid, const char *apn) {
  nimb_pdp_profile_settings p{};
  put_text(p.apn, sizeof p.apn, &p.has_apn, apn);
  return _nimb_pdp_setProfileSetting(cid, &p) == 0 ? 1 : 0;
}

extern "C" int32_t nimb_pdp_APN_get(nimb_pdp_handle, uint8_t cid, char *apn, uint16_t length) {
  nimb_pdp_profile_settings p;
  const bool read = _nimb_pdp_getProfileSetting(cid, &p) == 0 && p.has_apn;
  return copy_text(apn, length, read ? p.apn : "") ? 1 : 0;
}

extern "C" int32_t nimb_pdp_apnclass2cid(nimb_pdp_handle, uint8_t apn_class, uint8_t *cid) {
  static const int8_t kCidOfClass[8] = {0, 1, 2, 3, 4, -1, 5, 6};
  if (apn_class > 7 || kCidOfClass[apn_class] < 0) {
    PDP_TRACE_1("_nimb_pdp_class_to_cid failed apnclass %d \r\n", apn_class);
    return 0;
  }
  if (cid) *cid = static_cast<uint8_t>(kCidOfClass[apn_class]);
  return 1;
}

extern "C" int32_t nimb_pdp_createProfile(nimb_pdp_handle, uint8_t cid, uint8_t *profile) {
  // A 3GPP profile whose PDP context number and APN class are the cid.
  nm_wds_create_profile_req req{};
  req.profile_type = 0;
  req.pdp_context_valid = req.apn_class_valid = 1;
  req.pdp_context = req.apn_class = cid;
  nm_wds_create_profile_resp resp{};
  int32_t r = ask_wds(NM_WDS_CREATE_PROFILE, &req, &resp);
  if (r == 0 && (resp.resp.result != 0 || !resp.profile_valid)) r = -2;
  PDP_TRACE_2("nimb_pdp_createProfile: cid %d result %d", cid, r);
  if (profile) *profile = r == 0 ? resp.profile.profile_index : 0;
  return r == 0 ? 1 : 0;
}

extern "C" int32_t nimb_pdp_cid2Profile(nimb_pdp_handle, uint8_t cid, uint8_t *profile) {
  auto resp = std::make_unique<nm_wds_profile_settings_resp>();
  for (uint8_t n = 1; n <= 20; n++) {
    *resp = nm_wds_profile_settings_resp{};
    if (profile_numbered(n, resp.get()) != 0) continue;
    if (resp->settings.pdp_context_valid && resp->settings.pdp_context == cid) {
      if (profile) *profile = n;
      return 1;
    }
  }
  if (profile) *profile = 0;
  return 0;
}

namespace {

int32_t _nimb_pdp_set_type(uint8_t cid, uint8_t type) {
  if (type == 1) return -1;
  nimb_pdp_profile_settings p{};
  p.has_pdp_type = 1;
  p.pdp_type = type;
  return _nimb_pdp_setProfileSetting(cid, &p) == 0 ? 1 : 0;
}

}  // namespace

extern "C" int32_t nimb_pdp_type_set(nimb_pdp_handle, uint8_t cid, uint8_t type) { return _nimb_pdp_set_type(cid, type); }

extern "C" int32_t nimb_pdp_type_get(nimb_pdp_handle, uint8_t cid, uint8_t *type) {
  if (!type) return 0;
  nimb_pdp_profile_settings p;
  _nimb_pdp_getProfileSetting(cid, &p);
  if (!p.has_pdp_type) return 0;
  *type = static_cast<uint8_t>(p.pdp_type);
  return 1;
}

extern "C" int32_t nimb_pdp_authtype_set(nimb_pdp_handle, uint8_t cid, uint8_t type) {
  nimb_pdp_profile_settings p{};
  p.has_auth_type = 1;
  p.auth_type = type;
  return _nimb_pdp_setProfileSetting(cid, &p) == 0 ? 1 : 0;
}

extern "C" int32_t nimb_pdp_authtype_get(nimb_pdp_handle, uint8_t cid, uint8_t *type) {
  if (!type) return 0;
  nimb_pdp_profile_settings p;
  _nimb_pdp_getProfileSetting(cid, &p);
  *type = p.has_auth_type ? p.auth_type : 0;
  return 1;
}

extern "C" int32_t nimb_pdp_profile_name_set(nimb_pdp_handle, uint8_t, const char *) { return 0; }
extern "C" int32_t nimb_pdp_profile_name_get(nimb_pdp_handle, uint8_t, char *, uint16_t) { return 0; }

extern "C" int32_t nimb_pdp_stats(nimb_pdp_handle handle, uint8_t cid, uint32_t action, nimb_pdp_stats_t *stats) {
  if (!handle || cid < 1 || cid > kStatsCids) return -1;
  fresh_run();
  const zubo_DSS_Hndl dss = g_cids[cid].dss;
  switch (action) {
  case NIMB_PDP_STATS_RESET:
    if (dss) return zubo_DSS_Reset_Pkt_Stats(dss) == 0 ? 1 : 0;
    g_last[cid] = nimb_pdp_stats_t{};
    return 1;
  case NIMB_PDP_STATS_GET_SESSION: {
    if (!stats) return -1;
    if (!dss) {
      *stats = g_last[cid];
      return 1;
    }
    netmgr_data_stats s{};
    uint32_t mtu = 0;
    if (zubo_DSS_Get_Pkt_Stats(dss, &s) != 0 || zubo_DSS_Get_Link_Mtu(dss, &mtu) != 0) return 0;
    *stats = nimb_pdp_stats_t{s.bytes_tx, s.bytes_rx, s.pkts_tx, s.pkts_rx, mtu};
    return 1;
  }
  default:
    return -1;
  }
}

extern "C" int32_t nimb_pdp_datavol_get(nimb_pdp_handle handle, uint8_t cid, uint32_t action, uint32_t *sent,
                                        uint32_t *received) {
  if (!handle || !sent || !received) return -1;
  start_at_client();
  if (cid >= 9) return -1;
  if (action == 0) {
    const int32_t r = nimb_pdp_stats(handle, cid, NIMB_PDP_STATS_RESET, nullptr);
    if (r == 1) *sent = *received = 0;
    return r;
  }
  if (action != 1 && action != 2) return -1;
  if (cid < 1) return -1;
  nimb_pdp_stats_t s{};
  const int32_t r = nimb_pdp_stats(handle, cid, NIMB_PDP_STATS_GET_SESSION, &s);
  if (r == 1) {
    *sent = static_cast<uint32_t>(s.byteTX);
    *received = static_cast<uint32_t>(s.byteRX);
  }
  return r;
}

extern "C" int32_t nimb_pdp_default_cid_get(nimb_pdp_handle handle, uint8_t *cid) {
  if (!handle || !cid) return -1;
  start_at_client();
  char reply[256];
  if (m2m_nexo_at_send_line("at#getdefcid", reply, sizeof reply) != 0) return 0;
  // The reply may open with the empty line a port shows before it.
  const char *at = reply;
  while (*at == '\r' || *at == '\n') at++;
  if (strncmp(at, "#getdefcid: ", 12) != 0 && strncmp(at, "#GETDEFCID: ", 12) != 0) {
    PDP_TRACE("nimb_pdp_default_cid_get - wrong response\r\n");
    return 0;
  }
  *cid = static_cast<uint8_t>(strtoul(at + 12, nullptr, 10));
  return 1;
}

extern "C" int32_t nimb_pdp_get_attach_APN(nimb_pdp_handle, char *apn, uint16_t length) {
  auto resp = std::make_unique<nm_wds_attach_params_resp>();
  if (ask_wds(NM_WDS_GET_LTE_ATTACH_PARAMS, static_cast<int *>(nullptr), resp.get()) != 0 || resp->resp.result != 0)
    return 0;
  char text[NM_APN_MAX + 1];
  copy_field(text, sizeof text, resp->apn_valid ? resp->apn : "", NM_APN_MAX);
  return copy_text(apn, length, text) ? 1 : 0;
}

extern "C" int32_t nimb_pdp_get_device_name(uint8_t cid, char *name, uint32_t length) {
  if (cid == 0 || cid > 20) return -1;
  return zubo_DSS_Get_Device_Name(_nimb_pdp_get_dss(cid), name, length);
}

extern "C" void nimb_pdp_release(nimb_pdp_handle handle) {
  if (!handle) return;
  for (uint8_t c = 0; c < NIMB_PDP_CIDS; c++) {
    bool linked;
    {
      pdp_lock_guard hold;
      linked = g_lists[c] && nimbList_find(g_lists[c], reinterpret_cast<uintptr_t>(handle)) >= 0;
    }
    if (linked) nimb_pdp_deactivate(handle, c);
  }
  nimb_pdp_deinit(handle);
}
