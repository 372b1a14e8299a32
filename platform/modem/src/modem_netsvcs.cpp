// The modem's data-call services for the network manager: WDS (1), NIPD
// (72), DFS (48), WDA (26) and DPM (47), answering from the scenario:
//   wds.apns          the APNs a call may use (words; unset: any)
//   wds.start.error   the error a start is refused with (unset: started)
//   wds.start.hold    1: a start is never answered (the call hangs in the network)
//   wds.start.refuse_family  4 or 6: the starts of that IP family are refused
//   wds.abort.error   the error an abort answers (default 22, nothing to abort)
//   wds.stats         "TXPKTS RXPKTS TXBYTES RXBYTES TXDROP RXDROP" (unset: what the gateway carried)
//   wds.stats.error   the error a statistics query is refused with
//   wds.bearer.ext    "TECHNOLOGY RAT SO_MASK"; wds.bearer "NETWORK RAT_MASK SO_MASK"
//   wds.splmn_rc      "ENABLED MAX_MESSAGES" (unset: not in the answer)
//   wds.apn_rc        "ENABLED MAX_UPLINK_RATE TIME_UNIT" (unset: not in the answer)
//   nipd.flow         "suspended" refuses uplink data with error 44
//   nipd.max_ul       the largest uplink datagram (default 1500)
//   wda.format        "LL_PROT UL_AGGR DL_AGGR DL_DATAGRAMS DL_SIZE"; wda.reject 1 refuses a set
//   dpm.up            0: the service is not offered until it becomes 1
//   dpm.open.fail     how many port opens to refuse first
//   wds.mux           the mux id a started call is given (default 1: rmnet_data0)
//   wds.mtu           the MTU a connected call is given (default 1500)
//   wds.ipv6.ext      "ADDR/PREFIX ..." the IPv6 addresses kept for a call (unset: the query is refused)
//   wds.report.error  the error a set-event-report is refused with
//   dfs.add.error     the error every filter is refused with (unset: taken)
//   wda.ul_limits     "MAX_DATAGRAMS MAX_SIZE" of the uplink aggregation (unset: not in the answer)
//   wda.wendel.error  the error a Wendel setting is refused with
//   wds.profiles      the 3GPP profiles, "INDEX,APN,PDPTYPE[,NUMBER]" words (PDP type 0
//                     IPv4, 2 IPv6, 3 IPv4v6, 4 non-IP; unset: profiles 1 to 6,
//                     no APN, IPv4; NUMBER the number a client gave the
//                     profile); reads, writes and creations change the
//                     peer's running copy
//   wds.attach_apn    the LTE attach APN (unset: not in the answer)
//   wds.apn.malformed 1: the IoT application's profile search and state
//                     query are answered with their last byte cut off
// The IoT application's APN profile creation, change (0xEE in its own
// shape, told apart from the change by APN by its profile index) and new
// APN name change the running copy too. Its profile search (0xF1 naming a
// profile type, where the network manager's list names nothing) and state
// query (0xF0 naming a PDN code and an APN, not a list entry) read it.
// A started call is answered with its packet-data handle and mux id and
// then, once the gateway's BAM-DMUX channel is open on both sides, told
// "connected" in a packet-service status indication that carries the
// packet gateway's addresses for the family it asked for
// (modem_gateway.h); its packets then go through the gateway.
// Control: "netsvc" (OK wds N nipd N dfs N wda N dpm N|down: requests
// served), "netsvc wds status 1|2" (a status indication to every WDS
// client), "netsvc nipd dl TEXT" (downlink data to every NIPD client),
// "netsvc nipd ul" (OK COUNT TEXT: the uplink data taken, the last one),
// "netsvc wds transfer" (OK STATUS: the data-transfer status last set, -1 none),
// "netsvc wds events" (OK N PERIOD MASK BEARER: the event reports asked for, the last one),
// "netsvc dfs" (OK N HANDLE/FAMILY...: the filters held, each with its client's family),
// "netsvc wda wendel" (OK IBFC: the in-band flow control last set, -1 none),
// "netsvc wds report" (OK N: the counters of wds.stats reported to the N
// clients with a call), "netsvc wds abort" (OK HELD ABORTED: the transaction of the start left
// unanswered and the one the last abort named, -1 none).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <arpa/inet.h>

#include <algorithm>
#include <map>
#include <memory>
#include <sstream>
#include <vector>

#include "modem_gateway.h"
#include "modem_nexo_service.h"
#include "modem_peer.h"
#include "modem_scenario.h"
#include "netmgr_nexo_msgs.h"

namespace {

namespace m = nm_msgs;

modem_nexo_service *g_wds, *g_nipd, *g_dfs, *g_wda, *g_dpm;
uint32_t g_next_pdh = 0x1000;
uint32_t g_dpm_opens;
long g_transfer_status = -1;
long g_held_txn = -1, g_abort_txn = -1;  // the start left unanswered, the start an abort named
uint32_t g_ul_count;
std::string g_ul_last;
uint64_t g_ul_bytes, g_dl_count, g_dl_bytes, g_ul_dropped;
uint32_t g_reports;
nm_wds_event_report_req g_last_report;
long g_wendel = -1;
// The filters held: handle -> (client, IP version); each DFS client's bound family.
uint32_t g_next_filter = 0x100;
std::map<uint32_t, std::pair<std::pair<uint32_t, uint32_t>, uint8_t>> g_filters;
std::map<std::pair<uint32_t, uint32_t>, int32_t> g_dfs_family;
constexpr uint16_t kErrInvalidHandle = 0x1A;   // no such filter of this client
constexpr uint16_t kErrWrongFamily = 0x30;     // the filter's IP version is not the client's

std::vector<unsigned long long> numbers(const std::string &key, const std::string &fallback) {
  std::istringstream in(modem_scenario_get(key, fallback));
  std::vector<unsigned long long> out;
  for (std::string w; in >> w;) out.push_back(strtoull(w.c_str(), nullptr, 0));
  return out;
}
unsigned long long at(const std::vector<unsigned long long> &v, size_t i) { return i < v.size() ? v[i] : 0; }

bool apn_allowed(const nm_wds_start_req &req) {
  const std::string list = modem_scenario_get("wds.apns");
  if (list.empty()) return true;
  const std::string apn = req.apn_valid ? std::string(req.apn, strnlen(req.apn, NM_APN_MAX)) : "";
  std::istringstream in(list);
  for (std::string w; in >> w;)
    if (w == apn) return true;
  return false;
}

// The 3GPP profiles, in the order of their numbers.
struct profile {
  uint8_t index;
  std::string apn;
  uint32_t pdp_type = 0;
  uint8_t pdp_context = 0, apn_class = 0, apn_disabled = 0, auth_type = 0;
  std::string username, password, name;
  int number = -1;  // the number a client gave the profile, -1 none
};
std::vector<profile> g_profiles;
bool g_profiles_read;

std::vector<profile> &profiles() {
  if (g_profiles_read) return g_profiles;
  g_profiles_read = true;
  std::istringstream in(modem_scenario_get("wds.profiles", "1,,0 2,,0 3,,0 4,,0 5,,0 6,,0"));
  for (std::string w; in >> w && g_profiles.size() < NM_PROFILES_MAX;) {
    const size_t a = w.find(','), b = w.find(',', a == std::string::npos ? a : a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    profile p;
    p.index = (uint8_t)strtoul(w.c_str(), nullptr, 10);
    p.apn = w.substr(a + 1, b - a - 1).substr(0, NM_APN_MAX);
    char *end = nullptr;
    p.pdp_type = (uint32_t)strtoul(w.c_str() + b + 1, &end, 10);
    if (*end == ',') p.number = (int)strtoul(end + 1, nullptr, 10);
    p.pdp_context = p.index;
    if (p.index) g_profiles.push_back(p);
  }
  std::sort(g_profiles.begin(), g_profiles.end(), [](const profile &x, const profile &y) { return x.index < y.index; });
  return g_profiles;
}

profile *profile_numbered(uint32_t index) {
  for (profile &p : profiles())
    if (p.index == index) return &p;
  return nullptr;
}

// The IP family a call on the profile takes: the list's IP type.
uint32_t family_of(uint32_t pdp_type) {
  switch (pdp_type) {
  case 2: return 6;
  case 3: return 10;
  case 4: return 0;
  default: return 4;
  }
}

std::string text_of(const char *field, size_t max) { return std::string(field, strnlen(field, max)); }

// The entry's profile when its number, APN and IP type still match.
profile *profile_of_key(const nm_profile_key &k) {
  profile *p = profile_numbered(k.profile_index);
  if (!p || p->apn != text_of(k.apn, NM_APN_MAX) || family_of(p->pdp_type) != k.ip_type) return nullptr;
  return p;
}

void put(char *out, size_t size, const std::string &text) {
  const size_t n = std::min(text.size(), size - 1);
  memcpy(out, text.data(), n);
  out[n] = 0;
}

// The settings a read answers: never the password.
void settings_of(const profile &p, nm_profile_settings &s) {
  s.apn_valid = 1;
  put(s.apn, sizeof s.apn, p.apn);
  s.pdp_type_valid = 1;
  s.pdp_type = p.pdp_type;
  s.pdp_context_valid = 1;
  s.pdp_context = p.pdp_context;
  s.apn_class_valid = 1;
  s.apn_class = p.apn_class;
  s.apn_disabled_valid = 1;
  s.apn_disabled = p.apn_disabled;
  s.username_valid = !p.username.empty();
  put(s.username, sizeof s.username, p.username);
  s.auth_type_valid = 1;
  s.auth_type = p.auth_type;
  s.profile_name_valid = !p.name.empty();
  put(s.profile_name, sizeof s.profile_name, p.name);
  s.profile_number_valid = p.number >= 0;
  s.profile_number = (uint8_t)(p.number >= 0 ? p.number : 0);
}

void apply(profile &p, const nm_profile_settings &s) {
  if (s.apn_valid) p.apn = text_of(s.apn, NM_APN_MAX);
  if (s.pdp_type_valid) p.pdp_type = s.pdp_type;
  if (s.pdp_context_valid) p.pdp_context = s.pdp_context;
  if (s.apn_class_valid) p.apn_class = s.apn_class;
  if (s.apn_disabled_valid) p.apn_disabled = s.apn_disabled;
  if (s.username_valid) p.username = text_of(s.username, NM_TEXT_MAX);
  if (s.password_valid) p.password = text_of(s.password, NM_TEXT_MAX);
  if (s.auth_type_valid) p.auth_type = s.auth_type;
  if (s.profile_name_valid) p.name = text_of(s.profile_name, NM_PROFILE_NAME_MAX);
  if (s.profile_number_valid) p.number = s.profile_number;
}

template <typename Resp>
void respond_no_profile(modem_nexo_service *svc, const modem_nexo_request &req, Resp &out) {
  out.resp = {1, NM_ERR_EXTENDED};
  out.ext_error_valid = 1;
  out.ext_error = NM_EXT_ERR_NO_PROFILE;
  modem_nexo_respond(svc, req, &out, sizeof out);
}

// The IoT application's APN profiles: a creation (its PDP type, APN,
// credentials and disabled flag), a change of the profile of an index, a
// new APN name for the profile of an index.
void iot_apn_request(modem_nexo_service *svc, const modem_nexo_request &req) {
  nm_wds_ext_error_resp out{};
  const auto texts = [](profile &p, uint8_t apn_valid, const char *apn, uint8_t disabled_valid, uint8_t disabled,
                        uint8_t auth_valid, uint8_t auth, uint8_t user_valid, const char *user, uint8_t pass_valid,
                        const char *pass) {
    if (apn_valid) p.apn = text_of(apn, NM_APN_MAX);
    if (disabled_valid) p.apn_disabled = disabled;
    if (auth_valid) p.auth_type = auth;
    if (user_valid) p.username = text_of(user, NM_TEXT_MAX);
    if (pass_valid) p.password = text_of(pass, NM_TEXT_MAX);
  };
  switch (req.msg_id) {
  case NM_WDS_CREATE_APN_PROFILE: {
    auto in = std::make_unique<nm_wds_create_apn_req>();
    if (nexo_idl_message_decode(&m::kWdsIot, NEXO_IDL_REQUEST, req.msg_id, req.body.data(), (uint32_t)req.body.size(),
                                in.get(), sizeof *in) != 0)
      break;
    std::vector<profile> &all = profiles();
    if (all.size() >= NM_PROFILES_MAX) {
      out.resp = {1, NM_ERR_EXTENDED};
      out.ext_error_valid = 1;
      out.ext_error = 1;  // no room for another profile
      modem_nexo_respond(svc, req, &out, sizeof out);
      return;
    }
    profile p;
    p.index = (uint8_t)(all.empty() ? 1 : all.back().index + 1);
    p.pdp_context = p.index;
    p.pdp_type = in->pdn_code;
    texts(p, in->apn_valid, in->apn, in->disabled_valid, in->disabled, in->auth_valid, in->auth, in->username_valid,
          in->username, in->password_valid, in->password);
    all.push_back(p);
    modem_nexo_respond(svc, req, &out, sizeof out);
    return;
  }
  case NM_WDS_MODIFY_APN_PROFILE: {
    auto in = std::make_unique<nm_wds_modify_apn_req>();
    if (nexo_idl_message_decode(&m::kWdsIot, NEXO_IDL_REQUEST, req.msg_id, req.body.data(), (uint32_t)req.body.size(),
                                in.get(), sizeof *in) != 0)
      break;
    profile *p = profile_numbered(in->profile_index);
    if (!p) {
      respond_no_profile(svc, req, out);
      return;
    }
    if (in->pdn_code_valid) p->pdp_type = in->pdn_code;
    texts(*p, in->apn_valid, in->apn, in->disabled_valid, in->disabled, in->auth_valid, in->auth, in->username_valid,
          in->username, in->password_valid, in->password);
    modem_nexo_respond(svc, req, &out, sizeof out);
    return;
  }
  case NM_WDS_UPDATE_APN_NAME: {
    nm_wds_update_apn_req in{};
    if (modem_nexo_decode(svc, req, &in, sizeof in) != 0) break;
    profile *p = profile_numbered(in.number);
    if (!p) {
      respond_no_profile(svc, req, out);
      return;
    }
    if (in.apn_valid) p->apn = text_of(in.apn, NM_APN_MAX);
    modem_nexo_respond(svc, req, &out, sizeof out);
    return;
  }
  default: break;
  }
  modem_nexo_respond_error(svc, req, kNexoErrMalformed);
}

// The IoT application's answers are in its own shapes; a scenario may cut
// them short, as a modem that sent a broken message would.
void iot_respond(modem_nexo_service *svc, const modem_nexo_request &req, const void *out, uint32_t len) {
  if (!modem_scenario_number("wds.apn.malformed", 0)) {
    modem_nexo_respond_as(svc, &m::kWdsIot, req, out, len);
    return;
  }
  uint32_t max = 0, n = 0;
  std::vector<uint8_t> body;
  if (nexo_idl_get_max_message_len(&m::kWdsIot, NEXO_IDL_RESPONSE, req.msg_id, &max) == 0) body.resize(max);
  if (body.empty() ||
      nexo_idl_message_encode(&m::kWdsIot, NEXO_IDL_RESPONSE, req.msg_id, out, len, body.data(), max, &n) != 0) {
    modem_nexo_respond_error(svc, req, kNexoErrMalformed);
    return;
  }
  body.resize(n ? n - 1 : 0);
  modem_nexo_respond_body(svc, req, body);
}

// The search: every 3GPP profile with its PDN code, APN and number.
void iot_find_profiles(modem_nexo_service *svc, const modem_nexo_request &req) {
  nm_wds_find_apn_req in{};
  if (nexo_idl_message_decode(&m::kWdsIot, NEXO_IDL_REQUEST, req.msg_id, req.body.data(), (uint32_t)req.body.size(),
                              &in, sizeof in) != 0) {
    modem_nexo_respond_error(svc, req, kNexoErrMalformed);
    return;
  }
  auto out = std::make_unique<nm_wds_find_apn_resp>();
  out->list_valid = 1;
  if (in.profile_type == 0)
    for (const profile &p : profiles()) {
      if (out->list_len >= NM_APN_PROFILES_MAX) break;
      nm_apn_profile_entry &e = out->list[out->list_len++];
      e.pdn_code = p.pdp_type;
      put(e.apn, sizeof e.apn, p.apn);
      e.profile_index = p.index;
    }
  iot_respond(svc, req, out.get(), sizeof *out);
}

// The query: the profile of the APN with the PDN code named, else an IPv4v6
// one that carries the single family named.
void iot_profile_state(modem_nexo_service *svc, const modem_nexo_request &req) {
  auto in = std::make_unique<nm_wds_apn_state_req>();
  if (nexo_idl_message_decode(&m::kWdsIot, NEXO_IDL_REQUEST, req.msg_id, req.body.data(), (uint32_t)req.body.size(),
                              in.get(), sizeof *in) != 0) {
    modem_nexo_respond_error(svc, req, kNexoErrMalformed);
    return;
  }
  const std::string apn = in->apn_valid ? text_of(in->apn, NM_APN_MAX) : "";
  const profile *exact = nullptr, *covering = nullptr;
  for (const profile &p : profiles()) {
    if (p.apn != apn) continue;
    if (p.pdp_type == in->pdn_code && !exact) exact = &p;
    if (p.pdp_type == 3 && (in->pdn_code == 0 || in->pdn_code == 2) && !covering) covering = &p;
  }
  const profile *p = exact ? exact : covering;
  nm_wds_apn_state_resp out{};
  if (!p) {
    out.resp = {1, NM_ERR_EXTENDED};
    out.ext_error_valid = 1;
    out.ext_error = NM_EXT_ERR_NO_PROFILE;
  } else {
    out.disabled_valid = 1;
    out.disabled = p->apn_disabled;
  }
  iot_respond(svc, req, &out, sizeof out);
}

void profile_request(modem_nexo_service *svc, const modem_nexo_request &req) {
  switch (req.msg_id) {
  case NM_WDS_LIST_PROFILES:
  case NM_WDS_GET_PROFILE_LIST: {
    if (req.msg_id == NM_WDS_FIND_APN_PROFILES && !req.body.empty()) {
      iot_find_profiles(svc, req);
      return;
    }
    if (req.msg_id == NM_WDS_LIST_PROFILES) {
      nm_wds_list_profiles_req in{};
      if (modem_nexo_decode(svc, req, &in, sizeof in) < 0) break;
      // Only the 3GPP profiles are kept: another type lists none.
      if (in.profile_type_valid && in.profile_type != 0) {
        auto none = std::make_unique<nm_wds_profile_list_resp>();
        none->list_valid = 1;
        modem_nexo_respond(svc, req, none.get(), sizeof *none);
        return;
      }
    }
    auto out = std::make_unique<nm_wds_profile_list_resp>();
    out->list_valid = 1;
    for (const profile &p : profiles()) {
      nm_profile_key &k = out->list[out->list_len++];
      k.profile_index = p.index;
      put(k.apn, sizeof k.apn, p.apn);
      k.ip_type = family_of(p.pdp_type);
    }
    modem_nexo_respond(svc, req, out.get(), sizeof *out);
    return;
  }
  case NM_WDS_GET_PROFILE_SETTINGS:
  case NM_WDS_GET_PROFILE_BY_APN: {
    profile *p = nullptr;
    if (req.msg_id == NM_WDS_GET_PROFILE_SETTINGS) {
      nm_wds_profile_settings_req in{};
      if (modem_nexo_decode(svc, req, &in, sizeof in) < 0) break;
      if (in.id.profile_type == 0) p = profile_numbered(in.id.profile_index);
    } else {
      auto in = std::make_unique<nm_wds_profile_by_apn_req>();
      if (modem_nexo_decode(svc, req, in.get(), sizeof *in) < 0) {
        iot_profile_state(svc, req);
        return;
      }
      p = profile_of_key(in->key);
    }
    auto out = std::make_unique<nm_wds_profile_settings_resp>();
    if (!p) {
      respond_no_profile(svc, req, *out);
      return;
    }
    settings_of(*p, out->settings);
    modem_nexo_respond(svc, req, out.get(), sizeof *out);
    return;
  }
  case NM_WDS_MODIFY_PROFILE_BY_APN: {
    auto in = std::make_unique<nm_wds_modify_profile_req>();
    // The IoT application's change of an APN profile shares the id: its
    // profile is a bare index, not a list entry.
    if (modem_nexo_decode(svc, req, in.get(), sizeof *in) < 0) {
      iot_apn_request(svc, req);
      return;
    }
    nm_wds_ext_error_resp out{};
    profile *p = profile_of_key(in->key);
    if (!p) {
      respond_no_profile(svc, req, out);
      return;
    }
    apply(*p, in->settings);
    modem_nexo_respond(svc, req, &out, sizeof out);
    return;
  }
  case NM_WDS_MODIFY_PROFILE_SETTINGS: {
    auto in = std::make_unique<nm_wds_modify_settings_req>();
    if (modem_nexo_decode(svc, req, in.get(), sizeof *in) < 0) break;
    nm_wds_ext_error_resp out{};
    profile *p = in->id.profile_type == 0 ? profile_numbered(in->id.profile_index) : nullptr;
    if (!p) {
      respond_no_profile(svc, req, out);
      return;
    }
    apply(*p, in->settings);
    modem_nexo_respond(svc, req, &out, sizeof out);
    return;
  }
  case NM_WDS_CREATE_PROFILE: {
    nm_wds_create_profile_req in{};
    if (modem_nexo_decode(svc, req, &in, sizeof in) < 0) break;
    nm_wds_create_profile_resp out{};
    std::vector<profile> &all = profiles();
    if (in.profile_type != 0 || all.size() >= NM_PROFILES_MAX) {
      out.resp = {1, NM_ERR_EXTENDED};
      out.ext_error_valid = 1;
      out.ext_error = 1;  // no room for another profile
      modem_nexo_respond(svc, req, &out, sizeof out);
      return;
    }
    profile p;
    p.index = (uint8_t)(all.empty() ? 1 : all.back().index + 1);
    p.pdp_context = in.pdp_context_valid ? in.pdp_context : p.index;
    if (in.apn_class_valid) p.apn_class = in.apn_class;
    all.push_back(p);
    out.profile_valid = 1;
    out.profile = {0, p.index};
    modem_nexo_respond(svc, req, &out, sizeof out);
    return;
  }
  case NM_WDS_GET_LTE_ATTACH_PARAMS: {
    auto out = std::make_unique<nm_wds_attach_params_resp>();
    const std::string apn = modem_scenario_get("wds.attach_apn");
    if (!apn.empty()) {
      out->apn_valid = out->ip_type_valid = 1;
      put(out->apn, sizeof out->apn, apn);
      out->ip_type = 4;
    }
    modem_nexo_respond(svc, req, out.get(), sizeof *out);
    return;
  }
  default: modem_nexo_respond_error(svc, req, kNexoErrNotSupported); return;
  }
  modem_nexo_respond_error(svc, req, kNexoErrMalformed);
}

// The family each client's call asked for (4 or 6), by client.
std::map<std::pair<uint32_t, uint32_t>, uint8_t> g_calls;
std::pair<uint32_t, uint32_t> key_of(const ipc_router_address &a) { return {a.node_id, a.port_id}; }
// Started calls whose "connected" waits for the data channel to open on
// both sides.
std::vector<ipc_router_address> g_connect_waiting;

uint32_t v4(const char *text) {
  in_addr a;
  inet_pton(AF_INET, text, &a);
  return ntohl(a.s_addr);
}
void v6(const char *text, uint8_t *out) { inet_pton(AF_INET6, text, out); }

// The connected call's settings: the gateway's network for its family.
void fill_settings(nm_wds_pkt_srvc_status_ind &ind, uint8_t family) {
  ind.ip_family_valid = 1;
  ind.ip_family = family;
  ind.tech_valid = 1;
  ind.tech = 0x8004;
  ind.changed_valid = 1;
  ind.changed = NM_CHANGED_MTU | NM_CHANGED_FAMILY | NM_CHANGED_ADDR | NM_CHANGED_GATEWAY | NM_CHANGED_DNS;
  ind.mtu_valid = 1;
  ind.mtu = (uint32_t)modem_scenario_number("wds.mtu", MODEM_GW_MTU);
  if (family == 6) {
    ind.ipv6_addr_valid = ind.ipv6_gateway_valid = ind.dns6_primary_valid = 1;
    v6(MODEM_GW_GUEST6, ind.ipv6_addr.addr);
    ind.ipv6_addr.prefix_len = MODEM_GW_PREFIX6;
    v6(MODEM_GW_HOST6, ind.ipv6_gateway.addr);
    ind.ipv6_gateway.prefix_len = MODEM_GW_PREFIX6;
    v6(MODEM_GW_DNS6, ind.dns6_primary);
    return;
  }
  ind.ipv4_addr_valid = ind.ipv4_gateway_valid = ind.ipv4_subnet_valid = ind.dns4_primary_valid = 1;
  ind.ipv4_addr = v4(MODEM_GW_GUEST4);
  ind.ipv4_gateway = v4(MODEM_GW_HOST4);
  ind.ipv4_subnet = v4(MODEM_GW_MASK4);
  ind.dns4_primary = v4(MODEM_GW_DNS4);
}

void status_one(const ipc_router_address &client, uint8_t status, uint8_t family) {
  nm_wds_pkt_srvc_status_ind ind{};
  ind.state.status = status;
  if (status == 1) {
    ind.call_end_reason_valid = 1;
    ind.call_end_reason = 2;
    ind.verbose_reason_valid = 1;
    ind.verbose_reason = {2, 2};  // ended by the network
  } else {
    fill_settings(ind, family);
  }
  modem_nexo_indicate_to(g_wds, client, NM_WDS_PKT_SRVC_STATUS_IND, &ind, sizeof ind);
}

// To one client, or to every client with a call (every client when none has one).
void status_to(const ipc_router_address *client, uint8_t status) {
  if (client) {
    const auto it = g_calls.find(key_of(*client));
    status_one(*client, status, it == g_calls.end() ? 4 : it->second);
    if (status == 1) g_calls.erase(key_of(*client));
    return;
  }
  if (g_calls.empty()) {
    nm_wds_pkt_srvc_status_ind ind{};
    ind.state.status = status;
    if (status == 1) {
      ind.call_end_reason_valid = 1;
      ind.call_end_reason = 2;
    } else {
      fill_settings(ind, 4);
    }
    modem_nexo_indicate(g_wds, NM_WDS_PKT_SRVC_STATUS_IND, &ind, sizeof ind);
    return;
  }
  for (const auto &c : g_calls) status_one(ipc_router_address{c.first.first, c.first.second}, status, c.second);
  if (status == 1) g_calls.clear();
}

void wds_request(modem_nexo_service *svc, const modem_nexo_request &req) {
  const nm_std_resp ok{0, 0};
  switch (req.msg_id) {
  case NM_WDS_START_NETWORK: {
    nm_wds_start_req in{};
    if (modem_nexo_decode(svc, req, &in, sizeof in) < 0) break;
    if (modem_scenario_number("wds.start.hold", 0)) {
      g_held_txn = req.txn;
      return;
    }
    const unsigned long family = in.ip_family_pref_valid ? (unsigned long)in.ip_family_pref : 0;
    const unsigned long refused = modem_scenario_number("wds.start.error", 0) ||
                                          (family && modem_scenario_number("wds.start.refuse_family", 0) == family)
                                      ? modem_scenario_number("wds.start.error", 14)
                                      : 0;
    if (refused || !apn_allowed(in)) {
      nm_wds_start_resp out{};
      out.resp = {1, (int32_t)(refused ? refused : 14)};
      out.call_end_reason_valid = 1;
      out.call_end_reason = 1;
      out.verbose_reason_valid = 1;
      out.verbose_reason = {3, (uint16_t)out.resp.error};  // refused by the modem's call manager
      modem_nexo_respond(svc, req, &out, sizeof out);
      return;
    }
    const uint8_t mux = (uint8_t)modem_scenario_number("wds.mux", 1);
    nm_wds_start_resp out{};
    out.pkt_data_handle_valid = 1;
    out.pkt_data_handle = g_next_pdh++;
    out.mux_id_valid = 1;
    out.mux_id = mux;
    g_calls[key_of(req.client)] = in.ip_family_pref_valid && in.ip_family_pref == 6 ? 6 : 4;
    modem_gateway_call_up(mux);
    modem_nexo_respond(svc, req, &out, sizeof out);
    // A call is connected once its packets can flow: the channel's open
    // travels through BAM-DMUX, not with this answer, and a packet sent on
    // the call before the other side has it open would be refused there.
    if (modem_gateway_call_ready())
      status_to(&req.client, 2);
    else
      g_connect_waiting.push_back(req.client);
    return;
  }
  case NM_WDS_STOP_NETWORK:
    modem_nexo_respond(svc, req, &ok, sizeof ok);
    status_to(&req.client, 1);
    return;
  case NM_WDS_ABORT: {
    nm_wds_abort_req in{};
    if (modem_nexo_decode(svc, req, &in, sizeof in) < 0) break;
    g_abort_txn = in.txn_id;
    const unsigned long e = modem_scenario_number("wds.abort.error", NM_ERR_NO_EFFECT);
    if (e) modem_nexo_respond_error(svc, req, (uint16_t)e);
    else modem_nexo_respond(svc, req, &ok, sizeof ok);
    return;
  }
  case NM_WDS_GET_PKT_STATS: {
    if (const unsigned long e = modem_scenario_number("wds.stats.error", 0)) {
      modem_nexo_respond_error(svc, req, (uint16_t)e);
      return;
    }
    const auto v = numbers("wds.stats", modem_gateway_stats());
    nm_wds_stats_resp out{};
    out.tx_ok_valid = out.rx_ok_valid = out.tx_bytes_valid = out.rx_bytes_valid = 1;
    out.tx_dropped_valid = out.rx_dropped_valid = 1;
    out.tx_ok = (uint32_t)at(v, 0);
    out.rx_ok = (uint32_t)at(v, 1);
    out.tx_bytes = at(v, 2);
    out.rx_bytes = at(v, 3);
    out.tx_dropped = (uint32_t)at(v, 4);
    out.rx_dropped = (uint32_t)at(v, 5);
    modem_nexo_respond(svc, req, &out, sizeof out);
    return;
  }
  case NM_WDS_RESET_PKT_STATS:
  case NM_WDS_BIND_MUX_DATA_PORT: modem_nexo_respond(svc, req, &ok, sizeof ok); return;
  case NM_WDS_SET_DATA_TRANSFER_STATUS: {
    nm_wds_transfer_status_req in{};
    if (modem_nexo_decode(svc, req, &in, sizeof in) < 0) break;
    g_transfer_status = in.status;
    modem_nexo_respond(svc, req, &ok, sizeof ok);
    return;
  }
  case NM_WDS_GET_SPLMN_RATE_CONTROL: {
    nm_wds_splmn_rc_resp out{};
    const auto v = numbers("wds.splmn_rc", "");
    if (!v.empty()) {
      out.rate_control_valid = 1;
      out.rate_control = {(uint8_t)at(v, 0), (uint32_t)at(v, 1)};
    }
    modem_nexo_respond(svc, req, &out, sizeof out);
    return;
  }
  case NM_WDS_GET_APN_RATE_CONTROL: {
    nm_wds_apn_rc_resp out{};
    const auto v = numbers("wds.apn_rc", "");
    if (!v.empty()) {
      out.rate_control_valid = 1;
      out.rate_control = {(uint8_t)at(v, 0), (uint32_t)at(v, 1), (uint32_t)at(v, 2)};
    }
    modem_nexo_respond(svc, req, &out, sizeof out);
    return;
  }
  case NM_WDS_SET_EVENT_REPORT: {
    nm_wds_event_report_req in{};
    if (modem_nexo_decode(svc, req, &in, sizeof in) < 0) break;
    if (const unsigned long e = modem_scenario_number("wds.report.error", 0)) {
      modem_nexo_respond_error(svc, req, (uint16_t)e);
      return;
    }
    g_reports++;
    g_last_report = in;
    modem_nexo_respond(svc, req, &ok, sizeof ok);
    return;
  }
  case NM_WDS_GET_EXT_IPV6_ADDR: {
    const std::string list = modem_scenario_get("wds.ipv6.ext");
    if (list.empty()) {
      modem_nexo_respond_error(svc, req, kNexoErrNotSupported);
      return;
    }
    nm_wds_ext_ipv6_resp out{};
    std::istringstream in(list);
    for (std::string w; in >> w && out.addrs_len < NM_EXT_IPV6_MAX;) {
      const size_t slash = w.find('/');
      nm_ipv6_addr &a = out.addrs[out.addrs_len];
      if (inet_pton(AF_INET6, w.substr(0, slash).c_str(), a.addr) != 1) continue;
      a.prefix_len = (uint8_t)(slash == std::string::npos ? 64 : strtoul(w.c_str() + slash + 1, nullptr, 10));
      out.addrs_len++;
    }
    out.addrs_valid = out.addrs_len > 0;
    modem_nexo_respond(svc, req, &out, sizeof out);
    return;
  }
  case NM_WDS_GET_EXT_BEARER: {
    const auto v = numbers("wds.bearer.ext", "0x8004 0 0");
    nm_wds_ext_bearer_resp out{};
    out.bearer_valid = 1;
    out.bearer = {(int32_t)at(v, 0), (uint32_t)at(v, 1), at(v, 2)};
    modem_nexo_respond(svc, req, &out, sizeof out);
    return;
  }
  case NM_WDS_GET_CURRENT_BEARER: {
    const auto v = numbers("wds.bearer", "1 0 0");
    nm_wds_cur_bearer_resp out{};
    out.bearer_valid = 1;
    out.bearer = {(int32_t)at(v, 0), (uint32_t)at(v, 1), (uint32_t)at(v, 2)};
    modem_nexo_respond(svc, req, &out, sizeof out);
    return;
  }
  case NM_WDS_CREATE_APN_PROFILE:
  case NM_WDS_UPDATE_APN_NAME: iot_apn_request(svc, req); return;
  case NM_WDS_GET_PROFILE_LIST:
  case NM_WDS_LIST_PROFILES:
  case NM_WDS_MODIFY_PROFILE_SETTINGS:
  case NM_WDS_GET_PROFILE_SETTINGS:
  case NM_WDS_GET_PROFILE_BY_APN:
  case NM_WDS_MODIFY_PROFILE_BY_APN:
  case NM_WDS_CREATE_PROFILE:
  case NM_WDS_GET_LTE_ATTACH_PARAMS: profile_request(svc, req); return;
  default: modem_nexo_respond_error(svc, req, kNexoErrNotSupported); return;
  }
  modem_nexo_respond_error(svc, req, kNexoErrMalformed);
}

void nipd_request(modem_nexo_service *svc, const modem_nexo_request &req) {
  const nm_std_resp ok{0, 0};
  switch (req.msg_id) {
  case NM_NIPD_REGISTER_DL:
  case NM_NIPD_BIND_CLIENT: modem_nexo_respond(svc, req, &ok, sizeof ok); return;
  case NM_NIPD_GET_CAPABILITY: {
    nm_nipd_capability_resp out{};
    out.max_ul_size_valid = 1;
    out.max_ul_size = (uint32_t)modem_scenario_number("nipd.max_ul", 1500);
    modem_nexo_respond(svc, req, &out, sizeof out);
    return;
  }
  case NM_NIPD_SEND_UL: {
    auto in = std::make_unique<nm_nipd_data>();
    if (modem_nexo_decode(svc, req, in.get(), sizeof *in) < 0) {
      modem_nexo_respond_error(svc, req, kNexoErrMalformed);
      return;
    }
    if (modem_scenario_get("nipd.flow") == "suspended") {
      g_ul_dropped++;
      modem_nexo_respond_error(svc, req, NM_ERR_FLOW_SUSPENDED);
      return;
    }
    g_ul_count++;
    g_ul_bytes += in->length;
    g_ul_last.assign(reinterpret_cast<const char *>(in->data), in->length);
    modem_nonip_uplink(in->data, in->length);
    modem_nexo_respond(svc, req, &ok, sizeof ok);
    return;
  }
  case NM_NIPD_GET_BINDING_STATS: {
    nm_nipd_binding_stats_resp out{};
    out.stats_valid = 1;
    out.stats = {g_ul_count, g_ul_bytes, (uint32_t)g_dl_count, g_dl_bytes, (uint32_t)g_ul_dropped};
    modem_nexo_respond(svc, req, &out, sizeof out);
    return;
  }
  default: modem_nexo_respond_error(svc, req, kNexoErrNotSupported); return;
  }
}

// Filters are each client's own: a client removes only what it added, and
// a client bound to one IP family takes only that family's filters.
void dfs_add(modem_nexo_service *svc, const modem_nexo_request &req) {
  auto in = std::make_unique<nm_dfs_add_req>();
  if (modem_nexo_decode(svc, req, in.get(), sizeof *in) < 0 || !in->filters_valid) {
    modem_nexo_respond_error(svc, req, kNexoErrMalformed);
    return;
  }
  auto out = std::make_unique<nm_dfs_add_resp>();
  *out = nm_dfs_add_resp{};
  const auto bound = g_dfs_family.find(key_of(req.client));
  const unsigned long refused = modem_scenario_number("dfs.add.error", 0);
  for (uint32_t i = 0; i < in->filters_len && i < NM_DFS_FILTERS_MAX; i++) {
    const uint8_t version = in->filters[i].ip_version;
    uint32_t error = (uint32_t)refused;
    if (!error && bound != g_dfs_family.end() && bound->second != version) error = kErrWrongFamily;
    if (error) {
      out->result.errors[out->result.errors_len++] = {i, error};
      continue;
    }
    const uint32_t h = g_next_filter++;
    g_filters[h] = {key_of(req.client), version};
    out->result.handles[out->result.handles_len++].handle = h;
  }
  out->result.handles_valid = out->result.handles_len > 0;
  out->result.errors_valid = out->result.errors_len > 0;
  if (!out->result.handles_len) out->resp = {1, (int32_t)out->result.errors[0].error};
  modem_nexo_respond(svc, req, out.get(), sizeof *out);
}

void dfs_remove(modem_nexo_service *svc, const modem_nexo_request &req) {
  auto in = std::make_unique<nm_dfs_remove_req>();
  if (modem_nexo_decode(svc, req, in.get(), sizeof *in) < 0 || !in->handles_valid) {
    modem_nexo_respond_error(svc, req, kNexoErrMalformed);
    return;
  }
  for (uint32_t i = 0; i < in->handles_len; i++) {
    const auto it = g_filters.find(in->handles[i].handle);
    if (it == g_filters.end() || it->second.first != key_of(req.client)) {
      modem_nexo_respond_error(svc, req, kErrInvalidHandle);
      return;
    }
  }
  for (uint32_t i = 0; i < in->handles_len; i++) g_filters.erase(in->handles[i].handle);
  const nm_std_resp ok{0, 0};
  modem_nexo_respond(svc, req, &ok, sizeof ok);
}

void dfs_request(modem_nexo_service *svc, const modem_nexo_request &req) {
  if (req.msg_id == NM_DFS_ADD_FILTERS) return dfs_add(svc, req);
  if (req.msg_id == NM_DFS_REMOVE_FILTERS) return dfs_remove(svc, req);
  if (req.msg_id != NM_DFS_BIND_CLIENT) {
    modem_nexo_respond_error(svc, req, kNexoErrNotSupported);
    return;
  }
  nm_bind_req in{};
  if (modem_nexo_decode(svc, req, &in, sizeof in) < 0 || !in.ip_pref_valid) {
    modem_nexo_respond_error(svc, req, kNexoErrMalformed);
    return;
  }
  g_dfs_family[key_of(req.client)] = in.ip_pref;
  const nm_std_resp ok{0, 0};
  modem_nexo_respond(svc, req, &ok, sizeof ok);
}

nm_wda_format scenario_format() {
  const auto v = numbers("wda.format", "2 5 5 32 32768");
  nm_wda_format f{};
  f.ll_prot_valid = f.ul_aggr_valid = f.dl_aggr_valid = f.dl_max_datagrams_valid = f.dl_max_size_valid = 1;
  f.ll_prot = (uint32_t)at(v, 0);
  f.ul_aggr = (uint32_t)at(v, 1);
  f.dl_aggr = (uint32_t)at(v, 2);
  f.dl_max_datagrams = (uint32_t)at(v, 3);
  f.dl_max_size = (uint32_t)at(v, 4);
  return f;
}

void wda_request(modem_nexo_service *svc, const modem_nexo_request &req) {
  if (req.msg_id == NM_WDA_SET_WENDEL) {
    nm_wda_wendel_req in{};
    if (modem_nexo_decode(svc, req, &in, sizeof in) < 0 || !in.ibfc_valid) {
      modem_nexo_respond_error(svc, req, kNexoErrMalformed);
      return;
    }
    if (const unsigned long e = modem_scenario_number("wda.wendel.error", 0)) {
      modem_nexo_respond_error(svc, req, (uint16_t)e);
      return;
    }
    g_wendel = in.ibfc;
    const nm_std_resp ok{0, 0};
    modem_nexo_respond(svc, req, &ok, sizeof ok);
    return;
  }
  if (req.msg_id != NM_WDA_GET_DATA_FORMAT && req.msg_id != NM_WDA_SET_DATA_FORMAT) {
    modem_nexo_respond_error(svc, req, kNexoErrNotSupported);
    return;
  }
  nm_wda_format_resp out{};
  out.format = scenario_format();
  const auto limits = numbers("wda.ul_limits", "");
  if (limits.size() >= 2) {
    out.ul_max_datagrams_valid = out.ul_max_size_valid = 1;
    out.ul_max_datagrams = (uint32_t)limits[0];
    out.ul_max_size = (uint32_t)limits[1];
  }
  if (req.msg_id == NM_WDA_SET_DATA_FORMAT) {
    nm_wda_format_req in{};
    if (modem_nexo_decode(svc, req, &in, sizeof in) < 0) {
      modem_nexo_respond_error(svc, req, kNexoErrMalformed);
      return;
    }
    if (modem_scenario_number("wda.reject", 0)) out.resp = {1, kNexoErrNotSupported};
    else out.format = in.format;
  }
  modem_nexo_respond(svc, req, &out, sizeof out);
}

void dpm_request(modem_nexo_service *svc, const modem_nexo_request &req) {
  if (req.msg_id != NM_DPM_OPEN_PORT) {
    modem_nexo_respond_error(svc, req, kNexoErrNotSupported);
    return;
  }
  nm_dpm_open_req in{};
  if (modem_nexo_decode(svc, req, &in, sizeof in) < 0 || !in.ports_valid || in.ports_len != 1) {
    modem_nexo_respond_error(svc, req, kNexoErrMalformed);
    return;
  }
  if (g_dpm_opens++ < modem_scenario_number("dpm.open.fail", 0)) {
    modem_nexo_respond_error(svc, req, kNexoErrMalformed);
    return;
  }
  const nm_std_resp ok{0, 0};
  modem_nexo_respond(svc, req, &ok, sizeof ok);
}

void offer_dpm() {
  if (!g_dpm && !(g_dpm = modem_nexo_service_add(&m::kDpm, 0, dpm_request)))
    fprintf(stderr, "modem: the DPM service has no port\n");
}

std::string served(modem_nexo_service *s) { return s ? std::to_string(modem_nexo_served(s)) : "down"; }

}  // namespace

void modem_netsvcs_start(void) {
  g_connect_waiting.clear();
  g_wds = modem_nexo_service_add(&m::kWdsPeer, 0, wds_request);
  g_nipd = modem_nexo_service_add(&m::kNipd, 0, nipd_request);
  g_dfs = modem_nexo_service_add(&m::kDfs, 0, dfs_request);
  g_wda = modem_nexo_service_add(&m::kWda, 0, wda_request);
  if (!g_wds || !g_nipd || !g_dfs || !g_wda) fprintf(stderr, "modem: a data-call service has no port\n");
  if (modem_scenario_number("dpm.up", 1)) offer_dpm();
  modem_scenario_watch("dpm.up", [](const std::string &v) {
    if (strtoul(v.c_str(), nullptr, 0)) offer_dpm();
  });
}

void modem_netsvcs_data_path_check(void) {
  if (g_connect_waiting.empty() || !modem_gateway_call_ready()) return;
  const std::vector<ipc_router_address> waiting = std::move(g_connect_waiting);
  g_connect_waiting.clear();
  // A call stopped meanwhile is not told.
  for (const ipc_router_address &c : waiting)
    if (g_calls.count(key_of(c))) status_to(&c, 2);
}

int modem_netsvcs_nipd_downlink(const uint8_t *data, uint32_t length) {
  if (!g_nipd) return 0;
  auto ind = std::make_unique<nm_nipd_data>();
  ind->length = std::min<uint32_t>(length, NM_NIPD_DATA_MAX);
  memcpy(ind->data, data, ind->length);
  const int sent = modem_nexo_indicate(g_nipd, NM_NIPD_DL_DATA_IND, ind.get(), sizeof *ind);
  if (sent > 0) {
    g_dl_count++;
    g_dl_bytes += ind->length;
  }
  return sent;
}

std::string modem_netsvcs_command(const std::vector<std::string> &w) {
  if (w.size() == 1)
    return "OK wds " + served(g_wds) + " nipd " + served(g_nipd) + " dfs " + served(g_dfs) + " wda " + served(g_wda) +
           " dpm " + served(g_dpm);
  if (w.size() == 4 && w[1] == "wds" && w[2] == "status" && g_wds && (w[3] == "1" || w[3] == "2")) {
    status_to(nullptr, (uint8_t)(w[3][0] - '0'));
    return "OK";
  }
  if (w.size() >= 4 && w[1] == "nipd" && w[2] == "dl" && g_nipd) {
    std::string text = w[3];
    for (size_t i = 4; i < w.size(); i++) text += " " + w[i];
    return "OK " + std::to_string(modem_netsvcs_nipd_downlink(reinterpret_cast<const uint8_t *>(text.data()),
                                                              (uint32_t)text.size()));
  }
  if (w.size() == 3 && w[1] == "wds" && w[2] == "transfer") return "OK " + std::to_string(g_transfer_status);
  if (w.size() == 3 && w[1] == "wds" && w[2] == "calls") return "OK " + std::to_string(g_calls.size());
  if (w.size() == 3 && w[1] == "wds" && w[2] == "events")
    return "OK " + std::to_string(g_reports) + " " + std::to_string(g_last_report.stats.period) + " " +
           std::to_string(g_last_report.stats.mask) + " " + std::to_string(g_last_report.bearer);
  if (w.size() == 2 && w[1] == "dfs") {
    std::string out = "OK " + std::to_string(g_filters.size());
    for (const auto &f : g_filters) {
      out += ' ';
      out += std::to_string(f.first);
      out += '/';
      out += std::to_string(f.second.second);
    }
    return out;
  }
  if (w.size() == 3 && w[1] == "wda" && w[2] == "wendel") return "OK " + std::to_string(g_wendel);
  if (w.size() == 3 && w[1] == "wds" && w[2] == "report" && g_wds) {
    const auto v = numbers("wds.stats", modem_gateway_stats());
    nm_wds_event_report_ind r{};
    r.tx_ok_valid = r.rx_ok_valid = r.tx_bytes_valid = r.rx_bytes_valid = r.tx_dropped_valid = r.rx_dropped_valid = 1;
    r.tx_ok = (uint32_t)at(v, 0);
    r.rx_ok = (uint32_t)at(v, 1);
    r.tx_bytes = at(v, 2);
    r.rx_bytes = at(v, 3);
    r.tx_dropped = (uint32_t)at(v, 4);
    r.rx_dropped = (uint32_t)at(v, 5);
    int sent = 0;
    for (const auto &c : g_calls)
      sent += modem_nexo_indicate_to(g_wds, ipc_router_address{c.first.first, c.first.second}, NM_WDS_SET_EVENT_REPORT,
                                     &r, sizeof r);
    return "OK " + std::to_string(sent);
  }
  if (w.size() == 3 && w[1] == "wds" && w[2] == "abort")
    return "OK " + std::to_string(g_held_txn) + " " + std::to_string(g_abort_txn);
  if (w.size() == 3 && w[1] == "nipd" && w[2] == "ul") return "OK " + std::to_string(g_ul_count) + " " + g_ul_last;
  if (w.size() == 4 && w[1] == "wds" && w[2] == "profile") {
    const profile *p = profile_numbered((uint32_t)strtoul(w[3].c_str(), nullptr, 10));
    if (!p) return "ERROR no profile " + w[3];
    auto word = [](const std::string &t) { return t.empty() ? std::string("-") : t; };
    return "OK " + word(p->apn) + " " + std::to_string(p->pdp_type) + " " + std::to_string(p->pdp_context) + " " +
           std::to_string(p->apn_class) + " " + word(p->username) + " " + std::to_string(p->auth_type) + " " +
           (p->password.empty() ? "0" : "1");
  }
  return "ERROR commands: netsvc | netsvc wds status 1|2 | netsvc wds transfer | netsvc nipd dl TEXT | netsvc nipd ul";
}
